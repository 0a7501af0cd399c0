#pragma once
// The console program's command line and the installers of its auto-start
// entry: a value under the per-user Run key on Windows, a LaunchAgent on
// macOS, a systemd user service on Linux.
//
// Threading: call from the main thread before the engine starts; nothing here
// is shared. Nothing here throws: failures are reported on the error stream
// and the program goes on to run the bridge.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lofthaven {

// Installs this system's auto-start entry for the running executable and
// prints a confirmation, or one line on stderr saying what failed: the Run-key
// value on Windows, the LaunchAgent (loaded with launchctl) on macOS, the
// systemd user service on Linux. Each build holds one definition, its
// system's (see cmake/Platform.cmake).
void setup_startup();

namespace startup {

inline constexpr std::string_view PROGRAM_NAME = "bridge";
inline constexpr std::string_view DESCRIPTION = "Lofthaven BLE→TCP Bridge";
// LOFTHAVEN_VERSION comes from the project's version in CMake.
inline constexpr std::string_view VERSION_TEXT = "Lofthaven Bridge " LOFTHAVEN_VERSION;
inline constexpr std::string_view SETUP_STARTUP_HELP = "Install as an auto-start service, then run normally";
inline constexpr std::string_view DIAGNOSE_HELP = "Check the phone link step by step, then exit";

inline constexpr std::string_view RUN_KEY = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
inline constexpr std::string_view RUN_VALUE_NAME = "LofthavenBridge";
inline constexpr std::string_view LAUNCH_AGENTS_FOLDER = "Library/LaunchAgents";  // under the home directory
inline constexpr std::string_view PLIST_NAME = "app.lofthaven.bridge.plist";
inline constexpr std::string_view AGENT_LABEL = "app.lofthaven.bridge";
inline constexpr std::string_view AGENT_LOG = "/tmp/lofthaven-bridge.log";
inline constexpr std::string_view SYSTEMD_USER_FOLDER = "systemd/user";  // under the configuration folder
inline constexpr std::string_view SERVICE_NAME = "app.lofthaven.bridge.service";

struct Options {
  bool setup_startup = false;
  bool diagnose = false;
};

// Parses the arguments after the program name. Returns the exit status when
// the program must end now: 0 after printing the help or the version on
// `out`, 2 after printing the usage line and an error on `err`. Otherwise
// fills `options`. Help and errors call the program `program`.
std::optional<int> parse_command_line(const std::vector<std::string>& args, Options& options, std::ostream& out,
                                      std::ostream& err, std::string_view program = PROGRAM_NAME);

// The name to show for the program started as `argv0`: its file name without
// an extension ("lofthaven-bridge" once installed, "bridge" in the build tree),
// or PROGRAM_NAME when there is none.
[[nodiscard]] std::string program_name(const char* argv0);

struct CommandLineOutcome {
  std::optional<int> exit_status;  // end the program now with this status
  bool installer_printed = false;  // --setup-startup printed lines the golfer must get to read
  bool diagnose = false;           // --diagnose: walk the phone link once instead of running
};

// The first step of main: parses the command line and, when asked, installs
// the auto-start entry for this system followed by one empty line.
CommandLineOutcome handle_command_line(int argc, const char* const* argv);

// `clear` with its first call left out, so the first status screen is drawn
// below the installer's lines on a terminal instead of wiping them (a failed
// installation must stay visible). Later redraws clear as usual.
std::function<void()> keep_installer_lines(std::function<void()> clear);

// `text` as XML character data: "&", "<" and ">" escaped.
[[nodiscard]] std::string xml_escape(std::string_view text);

// The LaunchAgent property list that starts `program` (UTF-8) at login.
[[nodiscard]] std::string launch_agent_plist(std::string_view program);

// The macOS setup_startup with its inputs and outputs given. `home` nullopt means
// the home directory is unknown. Runs `launchctl` from PATH. Returns whether
// the property list was written.
bool install_launch_agent(const std::optional<std::filesystem::path>& home,
                          const std::optional<std::filesystem::path>& program, std::ostream& out, std::ostream& err);

// The Windows setup_startup with its outputs given. Returns whether the value was
// written. Windows only.
bool install_run_key(const std::optional<std::filesystem::path>& program, std::ostream& out, std::ostream& err);

// The ExecStart= value that runs `program` (UTF-8), quoted and escaped so
// systemd reads back exactly that path; nullopt for the rare path it cannot
// be made to run (one that is not UTF-8, or one systemd refuses as an
// executable name and that also holds a "=").
[[nodiscard]] std::optional<std::string> systemd_exec_start(std::string_view program);

// The user service unit that starts `program` at login; nullopt as above.
[[nodiscard]] std::optional<std::string> systemd_user_service_unit(std::string_view program);

// The user's configuration folder: `xdg_config_home` (the value of
// XDG_CONFIG_HOME, or null) when it is an absolute path, else ~/.config;
// nullopt when neither is known.
[[nodiscard]] std::optional<std::filesystem::path> user_config_folder(const char* xdg_config_home,
                                                                      const std::optional<std::filesystem::path>& home);

// The Linux setup_startup with its inputs and outputs given:
// writes the unit under `config_folder`, then runs systemctl from PATH to
// reload and enable it. Returns whether it was enabled.
bool install_systemd_user_service(const std::optional<std::filesystem::path>& config_folder,
                                  const std::optional<std::filesystem::path>& program, std::ostream& out,
                                  std::ostream& err);

}  // namespace startup
}  // namespace lofthaven
