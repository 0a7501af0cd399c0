// The console program: parse the command line, wire the platform in, run.
#include "apps/console.hpp"
#include "engine/bridge.hpp"
#include "platform/central.hpp"
#include "platform/os.hpp"
#include "startup/startup.hpp"
#include "surfaces/diagnose/diagnose.hpp"
#include "surfaces/status/status_server.hpp"

// Collects the platform's pieces in a Services value and moves it on; the parsed command line
// decides first whether to exit, diagnose or run the console engine.
int main(int argc, char** argv) {
  lofthaven::platform::use_utf8_console();
  const auto command_line = lofthaven::startup::handle_command_line(argc, argv);
  if (command_line.exit_status) {
    return *command_line.exit_status;
  }
  lofthaven::Services services;
  // Diagnosis is given a central alone; the status record, clear_screen and the status server
  // starter keep their defaults.
  if (command_line.diagnose) {
    services.central = lofthaven::platform::make_central();
    return lofthaven::startup::run_diagnose(std::move(services));
  }
  services.status = &lofthaven::STATE;
  services.clear_screen = lofthaven::platform::clear_terminal;
  // Wraps the clear_screen assigned just above, so that assignment has to come first.
  if (command_line.installer_printed) {
    services.clear_screen = lofthaven::startup::keep_installer_lines(std::move(services.clear_screen));
  }
  services.start_status_server = lofthaven::start_status_server;
  services.central = lofthaven::platform::make_central();
  return lofthaven::run_console({}, std::move(services));
}
