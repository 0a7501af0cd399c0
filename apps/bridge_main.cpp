// The console program: parse the command line, wire the platform in, run.
#include <iostream>

#include "apps/console.hpp"
#include "engine/bridge.hpp"
#include "platform/central.hpp"
#include "platform/instance_lock/instance_lock.hpp"
#include "platform/os.hpp"
#include "startup/startup.hpp"
#include "surfaces/diagnose/diagnose.hpp"
#include "surfaces/status/status_server.hpp"

namespace {

// Two centrals on one phone fight over it: the check waits for no engine.
constexpr char DIAGNOSE_REFUSED[] =
    "❌  Lofthaven Bridge is running on this computer and holds the phone link.\n"
    "    Quit it (in the menu bar, its window or the login service), then run the check again.\n";

}  // namespace

int main(int argc, char** argv) {
  lofthaven::platform::use_utf8_console();
  const auto command_line = lofthaven::startup::handle_command_line(argc, argv);
  if (command_line.exit_status) {
    return *command_line.exit_status;
  }
  // Held for the rest of the process: only its holder runs the engine or
  // the check, and an engine started meanwhile waits for it.
  lofthaven::platform::InstanceLock lock;
  lofthaven::Services services;
  if (command_line.diagnose) {
    if (!lock.may_run(std::cerr)) {
      std::cerr << DIAGNOSE_REFUSED << std::flush;
      return 1;
    }
    services.central = lofthaven::platform::make_central();
    return lofthaven::startup::run_diagnose(std::move(services));
  }
  services.status = &lofthaven::STATE;
  services.clear_screen = lofthaven::platform::clear_terminal;
  if (command_line.installer_printed) {
    services.clear_screen = lofthaven::startup::keep_installer_lines(std::move(services.clear_screen));
  }
  services.start_status_server = lofthaven::start_status_server;
  services.central = lofthaven::platform::make_central();
  return lofthaven::run_console({}, std::move(services), {[&lock] { return lock.may_run(std::cerr); }});
}
