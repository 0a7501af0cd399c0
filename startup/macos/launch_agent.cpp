// The LaunchAgent installer: a property list in ~/Library/LaunchAgents that
// starts the running executable at login, loaded at once with launchctl.
#include <cerrno>
#include <fstream>
#include <iostream>
#include <system_error>

#include "platform/os.hpp"
#include "startup/install_file.hpp"
#include "startup/launch_agent_plist.hpp"
#include "startup/macos/app_location.hpp"
#include "startup/startup.hpp"

namespace lofthaven::startup {
namespace {

constexpr std::string_view FAILED = "❌  LaunchAgent not installed: ";

}  // namespace

std::string launch_agent_plist(std::string_view program) {
  return launch_agent_plist(
      LaunchAgentEntry{.label = AGENT_LABEL, .program = program, .log = AGENT_LOG, .keep_alive = true});
}

bool install_launch_agent(const std::optional<std::filesystem::path>& home,
                          const std::optional<std::filesystem::path>& program, std::ostream& out, std::ostream& err) {
  if (!home) {
    err << FAILED << "the home directory is unknown (HOME is not set)\n" << std::flush;
    return false;
  }
  if (!program) {
    err << FAILED << "the system did not tell the path of the running program\n" << std::flush;
    return false;
  }
  if (const auto reason = transient_location_reason(*program)) {
    err << FAILED << *reason << "\n" << std::flush;
    return false;
  }

  const auto folder = *home / std::filesystem::path{std::string{LAUNCH_AGENTS_FOLDER}};
  const auto plist_path = install_file(folder, PLIST_NAME, launch_agent_plist(utf8(*program)), err, FAILED);
  if (!plist_path) {
    return false;
  }

  // launchctl writes to the same console: keep our lines in order around it.
  out.flush();
  std::cout.flush();
  std::cerr.flush();
  // Missing or failing, launchctl changes nothing: the agent is in place and
  // loads at the next login all the same.
  (void)platform::run_program({"launchctl", "load", utf8(*plist_path)});

  out << "✅  LaunchAgent installed: " << utf8(*plist_path) << "\n";
  out << "    Lofthaven Bridge will now start automatically at login.\n" << std::flush;
  return true;
}

}  // namespace lofthaven::startup
