#include "platform/os.hpp"

#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;  // NOLINT(readability-redundant-declaration)
#endif

namespace lofthaven::platform {

bool stdout_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

void clear_terminal() {
  if (!stdout_is_terminal()) {
    return;
  }
  std::cout.flush();
#ifdef _WIN32
  // "cls" is built into the command interpreter; it has no program of its own.
  run_program({"cmd", "/c", "cls"});
#else
  run_program({"clear"});
#endif
}

int run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  args.push_back(nullptr);
#ifdef _WIN32
  const auto status = _spawnvp(_P_WAIT, args[0], args.data());
  return static_cast<int>(status);
#else
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

}  // namespace lofthaven::platform
