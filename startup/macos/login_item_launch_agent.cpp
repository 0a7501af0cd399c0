// The menu bar's start-at-login entry on macOS: a per-user LaunchAgent in
// ~/Library/LaunchAgents, in the console program's form. It is not loaded
// now: loading would start a second menu bar beside the running one. It
// takes effect at the next login. Without KeepAlive, so Quit stays quit.
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/os.hpp"
#include "startup/install_file.hpp"
#include "startup/launch_agent_plist.hpp"
#include "startup/login_item.hpp"
#include "startup/macos/app_location.hpp"
#include "startup/startup.hpp"

namespace lofthaven::startup {
namespace {

constexpr std::string_view MENUBAR_AGENT_LABEL = "app.lofthaven.menubar";
constexpr std::string_view MENUBAR_PLIST_NAME = "app.lofthaven.menubar.plist";
constexpr std::string_view MENUBAR_LOG = "/tmp/lofthaven-menubar.log";

std::filesystem::path agents_folder(const std::filesystem::path& home) {
  return home / std::filesystem::path{std::string{LAUNCH_AGENTS_FOLDER}};
}

}  // namespace

std::string_view login_item_label() { return "Start at login"; }

bool login_item_enabled() {
  const auto home = platform::home_directory();
  if (!home) {
    return false;
  }
  std::error_code ec;
  return std::filesystem::is_regular_file(agents_folder(*home) / std::string{MENUBAR_PLIST_NAME}, ec);
}

void set_login_item(bool enabled, const std::filesystem::path& program) {
  const auto home = platform::home_directory();
  if (!home) {
    throw std::runtime_error{"Start at login: your home folder is unknown (HOME is not set)"};
  }
  const auto folder = agents_folder(*home);
  if (enabled) {
    if (const auto reason = transient_location_reason(program)) {
      throw std::runtime_error{"Start at login could not be turned on: " + *reason};
    }
    const std::string text = launch_agent_plist(
        LaunchAgentEntry{.label = MENUBAR_AGENT_LABEL, .program = utf8(program), .log = MENUBAR_LOG});
    std::ostringstream err;
    if (!install_file(folder, MENUBAR_PLIST_NAME, text, err, "Start at login could not be turned on: ")) {
      std::string reason = err.str();
      while (!reason.empty() && reason.back() == '\n') {
        reason.pop_back();
      }
      throw std::runtime_error{reason};
    }
    return;
  }
  const auto path = folder / std::string{MENUBAR_PLIST_NAME};
  std::error_code ec;
  (void)std::filesystem::remove(path, ec);  // an absent entry is already off
  if (ec) {
    throw std::runtime_error{"Start at login could not be turned off: cannot remove " + utf8(path) + ": " +
                             ec.message()};
  }
}

}  // namespace lofthaven::startup
