#pragma once
// Small operating-system helpers shared by the programs: os_posix.cpp with
// os_linux.cpp or os_macos.cpp, or os_windows.cpp. Thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lofthaven::platform {

// Makes the console show the UTF-8 the program prints (emoji, arrows) as
// text. Needed on Windows, whose consoles start in a legacy code page; a
// no-op elsewhere.
void use_utf8_console();

// Whether standard output is a terminal.
[[nodiscard]] bool stdout_is_terminal();

// Clears the terminal with the system's own command ("cls" on Windows,
// "clear" elsewhere), only when standard output is a terminal.
void clear_terminal();

// Runs `argv[0]` (searched on PATH) with the given arguments, no shell, and
// waits for it. Returns its exit status, or -1 when it could not be started,
// did not exit normally, or could not be waited for.
int run_program(const std::vector<std::string>& argv);

// The full path of the running executable, as the operating system knows it
// (never guessed from argv[0]); nullopt when the system cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// The user's home directory: $HOME, else the account database on POSIX
// systems; %USERPROFILE% on Windows. nullopt when neither is known.
[[nodiscard]] std::optional<std::filesystem::path> home_directory();

}  // namespace lofthaven::platform
