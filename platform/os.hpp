#pragma once
// Small operating-system helpers shared by the programs. Thread-safe.

#include <string>
#include <vector>

namespace lofthaven::platform {

// Whether standard output is a terminal.
[[nodiscard]] bool stdout_is_terminal();

// Clears the terminal with the system's own command ("cls" on Windows,
// "clear" elsewhere), only when standard output is a terminal.
void clear_terminal();

// Runs `argv[0]` (searched on PATH) with the given arguments, no shell, and
// waits for it. Returns its exit status, or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv);

}  // namespace lofthaven::platform
