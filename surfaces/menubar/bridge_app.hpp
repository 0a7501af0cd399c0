#pragma once
// The menu-bar front end: runs the engine on a background thread and shows
// its status as the menu-bar title and the first menu entry, with the
// newest shot's fate under it, announces itself once with a desktop
// notification, opens the connect page and the golfer's shot page, and
// switches start-at-login.
//
// One engine per user: while another program (a console bridge, the login
// service) runs it, the app runs none, shows that engine's status read from
// its endpoint, and starts its own as soon as its turn comes.
//
// Threading: construct, run and call every member on the UI thread. The
// engine thread meets the UI only in the status record, read here through
// snapshots; the thread that reads another engine's status meets it only in
// what it last read, under a mutex. Nothing here throws once constructed; the constructor throws
// only when no thread can be started.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/status.hpp"
#include "surfaces/menubar/toolkit.hpp"

namespace lofthaven {

// The product's connect page: https, path "/connect", host set at build time.
extern const std::string_view CONNECT_URL;

// The start-at-login entry as the menu shows it: the item's label and how to
// read and switch the entry. Without `enabled` and `set` the menu has no such item.
struct LoginItemControl {
  std::string label;
  std::function<bool()> enabled;
  // Creates or removes the entry; throws std::runtime_error with a reason.
  std::function<void(bool)> set;
};

// One engine per user: whether this app may run it, and meanwhile how to
// read the status of the program that does. Without `my_turn` the app
// always runs its own.
struct EngineTurnControl {
  // True once this app may run the engine; asked on the UI thread at start
  // and at every tick until it says so.
  std::function<bool()> my_turn;
  // The running engine's status, read from its endpoint; nullopt when it
  // cannot be read. Called on a thread of its own (it may block a while).
  std::function<std::optional<StatusSnapshot>()> read_other;
  std::chrono::milliseconds read_period{1000};
};

// The menu line for the newest shot's outcome: "Last shot: accepted by GSPro" and the like.
[[nodiscard]] std::string last_shot_text(const ShotRecord& shot);

class BridgeApp {
 public:
  // The engine thread's body. It runs the engine until the process ends.
  using EngineBody = std::function<void()>;

  // Builds the menu, then starts the engine thread (or, while another program
  // runs the engine, the thread that reads its status) and both timers.
  BridgeApp(menubar::MenuBarToolkit& toolkit, EngineBody engine, menubar::OpenUrl open_url,
            const StatusRecord& status = STATE, LoginItemControl login = {}, EngineTurnControl turn = {});
  BridgeApp(const BridgeApp&) = delete;
  BridgeApp& operator=(const BridgeApp&) = delete;
  // Stops reading another engine's status; the engine thread, if started,
  // runs on (Quit ends the process).
  ~BridgeApp();

  // Hands the thread to the toolkit until Quit; returns the exit status.
  int run();

  // The action of "Open status page".
  void open_status();

  // The action of "Show shots": the golfer's page on the bridge's own endpoint.
  void show_shots();

  // The action of the start-at-login item: switches the entry, tells the
  // golfer when that fails, and sets the check mark to what is now the case.
  void toggle_login();

 private:
  // The engine thread's body: a failure ends the thread silently, and the
  // menu keeps showing the last status it read.
  static void run_bridge(const EngineBody& engine) noexcept;

  // The 1 s poll: title and status entry from one status snapshot, this
  // app's own or, beside another engine, the one last read from it.
  void tick();

  // Starts the engine thread: from now on this app runs the engine.
  void start_engine();

  // Tells the thread that reads another engine's status to stop, if it runs.
  void stop_reading() noexcept;

  // Beside another engine: its status on the menu.
  void tick_beside();

  // The title and status entry for `s`.
  void show_status(const StatusSnapshot& s);

  // Opens `url` in the browser; a failure changes nothing.
  void open(const std::string& url);

  // The one-time start notification; stops `timer` at its first firing.
  void announce(menubar::Timer& timer);

  // Whether the start-at-login entry exists; false when that cannot be told.
  [[nodiscard]] bool login_enabled() const noexcept;

  // The menu: the last-shot line only once there is a shot.
  void show_menu();

  // What the reading thread last read; shared with it, as it may outlive the app.
  struct OtherStatus;

  menubar::MenuBarToolkit& toolkit_;
  EngineBody engine_;
  menubar::OpenUrl open_url_;
  const StatusRecord& status_;
  std::string waiting_text_;
  LoginItemControl login_;
  EngineTurnControl turn_;
  std::shared_ptr<OtherStatus> other_;  // set while another program runs the engine
  menubar::MenuItem* status_item_ = nullptr;
  menubar::MenuItem* beside_item_ = nullptr;  // says so, while another program runs the engine
  menubar::MenuItem* open_item_ = nullptr;
  menubar::MenuItem* shots_item_ = nullptr;
  menubar::MenuItem* last_shot_item_ = nullptr;  // made at the first shot
  menubar::CheckItem* login_item_ = nullptr;
  bool announced_ = false;
};

}  // namespace lofthaven
