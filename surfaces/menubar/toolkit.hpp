#pragma once
// What the menu-bar front end needs of a menu-bar toolkit, and nothing more:
// an application with a name, a title shown in the menu bar, a menu of items
// (plain or with a check mark) and separators, item actions, a quit item, repeating timers on the UI
// thread and a desktop notification. Opening an address in the default
// browser is a separate facility (OpenUrl). Implementations live in
// platform/ (platform/tray on Linux); tests use an in-memory fake.
//
// Threading: every member function is called on the UI thread, the thread
// that calls run(), and every callback (item action, timer) comes back on it.
//
// Failures: notify() throws ToolkitError when the notification cannot be
// posted. Everything else degrades quietly (no tray host, no display): the
// application keeps running.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lofthaven::menubar {

class ToolkitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A menu entry whose text the application changes later. Owned by the toolkit.
class MenuItem {
 public:
  MenuItem() = default;
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;
  virtual ~MenuItem() = default;

  virtual void set_text(std::string_view text) = 0;
};

// A menu entry with a check mark. Picking it calls its action and leaves the
// mark alone: the application sets the mark to what is really the case.
class CheckItem : public MenuItem {
 public:
  virtual void set_checked(bool checked) = 0;
};

// A repeating timer. Owned by the toolkit; stop() may be called from its own callback.
class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  virtual ~Timer() = default;

  virtual void stop() = 0;
};

struct Separator {};
using MenuEntry = std::variant<MenuItem*, Separator>;

class MenuBarToolkit {
 public:
  MenuBarToolkit() = default;
  MenuBarToolkit(const MenuBarToolkit&) = delete;
  MenuBarToolkit& operator=(const MenuBarToolkit&) = delete;
  virtual ~MenuBarToolkit() = default;

  // Creates the application: its name, its initial menu-bar title and the
  // label of the quit item that the toolkit adds to the menu. Called once, first.
  virtual void create_app(std::string_view name, std::string_view title, std::string_view quit_label) = 0;

  virtual void set_title(std::string_view title) = 0;

  // An item with `text`; an empty `action` makes an entry that cannot be picked.
  virtual MenuItem& make_item(std::string_view text, std::function<void()> action) = 0;

  // An item with a check mark, initially `checked`, that calls `action` when picked.
  virtual CheckItem& make_check_item(std::string_view text, bool checked, std::function<void()> action) = 0;

  // The menu, top to bottom; the toolkit places its quit item itself. A later
  // call replaces the menu; items keep their state.
  virtual void set_menu(const std::vector<MenuEntry>& entries) = 0;

  // Calls `tick` every `period` on the UI thread until the timer is stopped.
  // When the first call happens is the toolkit's matter.
  virtual Timer& start_timer(std::chrono::milliseconds period, std::function<void(Timer&)> tick) = 0;

  // Posts a desktop notification. Throws ToolkitError when it cannot.
  virtual void notify(std::string_view title, std::string_view subtitle, std::string_view message) = 0;

  // Hands the calling thread to the toolkit's event loop until the user picks
  // the quit item. Returns the exit status.
  virtual int run() = 0;
};

// Opens `url` in the user's default browser. May throw; callers ignore failures.
using OpenUrl = std::function<void(const std::string& url)>;

}  // namespace lofthaven::menubar
