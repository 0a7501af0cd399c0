// The menu-bar program: wire the platform in, build the menu-bar app, run it.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/bridge.hpp"
#include "platform/central.hpp"
#include "platform/instance_lock/instance_lock.hpp"
#include "platform/menubar_toolkit.hpp"
#include "platform/os.hpp"
#include "startup/login_item.hpp"
#include "surfaces/menubar/bridge_app.hpp"
#include "surfaces/status/status_client.hpp"
#include "surfaces/status/status_server.hpp"

int main(int argc, char** argv) {
  lofthaven::Services services;
  services.status = &lofthaven::STATE;
  services.clear_screen = lofthaven::platform::clear_terminal;
  services.central = lofthaven::platform::make_central();
  services.start_status_server = lofthaven::start_status_server;

  // The entry names this very program, as the system knows its path.
  lofthaven::LoginItemControl login{std::string{lofthaven::startup::login_item_label()},
                                    [] { return lofthaven::startup::login_item_enabled(); },
                                    [](bool enabled) {
                                      const auto program = lofthaven::platform::executable_path();
                                      if (!program) {
                                        throw std::runtime_error{"the system did not tell the path of this program"};
                                      }
                                      lofthaven::startup::set_login_item(enabled, *program);
                                    }};

  // One engine per user. Taken and held on this thread, the UI thread, which
  // lives as long as the process (a Windows mutex is its taker thread's).
  lofthaven::platform::InstanceLock lock;
  lofthaven::EngineTurnControl turn{[&lock] { return lock.may_run(std::cerr); },
                                    [] { return lofthaven::read_status(); }};

  const auto toolkit = lofthaven::platform::make_menubar_toolkit(argc, argv);
  lofthaven::BridgeApp app{*toolkit,
                           [services = std::move(services)] { lofthaven::run_engine({}, services); },
                           lofthaven::platform::open_in_browser,
                           lofthaven::STATE,
                           std::move(login),
                           std::move(turn)};
  const int status = app.run();

  // Quit ends the process at once: the engine thread is not stopped, no
  // connection is closed and no destructor runs under its feet.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
