// The operating-system helpers on POSIX systems (Linux and macOS). Where the
// two differ (the executable's path) see os_linux.cpp and os_macos.cpp.
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "platform/c_argv.hpp"
#include "platform/os.hpp"

// NOLINTNEXTLINE(readability-redundant-declaration,cppcoreguidelines-avoid-non-const-global-variables): the C library's
extern char** environ;

namespace lofthaven::platform {

void use_utf8_console() {}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

void clear_terminal() {
  if (!stdout_is_terminal()) {
    return;
  }
  std::cout.flush();
  run_program({"clear"});
}

int run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return -1;
  }
  auto args = c_argv(argv);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  // Only an interrupted wait is worth repeating; any other failure (say the
  // child was reaped elsewhere) would fail again for ever.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {  // NOLINT(concurrency-mt-unsafe)
    return std::filesystem::path{home};
  }
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path{found->pw_dir};
  }
  return std::nullopt;
}

}  // namespace lofthaven::platform
