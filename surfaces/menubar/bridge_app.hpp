#pragma once
// The menu-bar front end: runs the engine on a background thread and shows
// its status as the menu-bar title and the first menu entry, announces
// itself once with a desktop notification and opens the connect page.
//
// Threading: construct, run and call every member on the UI thread. The
// engine thread meets the UI only in the status record, read here through
// snapshots. Nothing here throws once constructed; the constructor throws
// only when no thread can be started.

#include <functional>
#include <string>
#include <string_view>

#include "engine/status.hpp"
#include "surfaces/menubar/toolkit.hpp"

namespace lofthaven {

// The product's connect page: https, path "/connect", host set at build time.
extern const std::string_view CONNECT_URL;

class BridgeApp {
 public:
  // The engine thread's body. It runs the engine until the process ends.
  using EngineBody = std::function<void()>;

  // Builds the menu, then starts the engine thread and both timers.
  BridgeApp(menubar::MenuBarToolkit& toolkit, EngineBody engine, menubar::OpenUrl open_url,
            const StatusRecord& status = STATE);
  BridgeApp(const BridgeApp&) = delete;
  BridgeApp& operator=(const BridgeApp&) = delete;
  ~BridgeApp() = default;

  // Hands the thread to the toolkit until Quit; returns the exit status.
  int run();

  // The engine thread's body: a failure ends the thread silently, and the
  // menu keeps showing the last status it read.
  static void _run_bridge(const EngineBody& engine) noexcept;

  // The 1 s poll: title and status entry from one status snapshot.
  void _tick();

  // The one-time start notification; stops `timer` at its first firing.
  void _announce(menubar::Timer& timer);

  // The action of "Open status page".
  void open_status();

 private:
  menubar::MenuBarToolkit& toolkit_;
  menubar::OpenUrl open_url_;
  const StatusRecord& status_;
  std::string waiting_text_;
  menubar::MenuItem* status_item = nullptr;
  bool _announced = false;
};

}  // namespace lofthaven
