#pragma once
// The LaunchAgent property list, shared by the console program's installer
// and the menu bar's start-at-login entry: one form, line by line.

#include <string>
#include <string_view>

namespace lofthaven::startup {

struct LaunchAgentEntry {
  std::string_view label;
  std::string_view program;  // UTF-8, written as XML text
  std::string_view log;      // standard output and standard error
  bool keep_alive = false;   // restarted by launchd whenever it exits
};

// The property list that starts `entry.program` at login (RunAtLoad).
[[nodiscard]] std::string launch_agent_plist(const LaunchAgentEntry& entry);

}  // namespace lofthaven::startup
