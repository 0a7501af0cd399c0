/*
 * Answers questions about the console, the running executable and the home directory, and runs
 * other programs, with preprocessor branches choosing the system calls for each platform. No state
 * is kept between calls. Clearing the terminal builds on the terminal check and the program
 * runner; expected failures come back as -1 or nullopt, so callers must test the result.
 */
#include "platform/os.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;  // NOLINT(readability-redundant-declaration)
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace lofthaven::platform {

void use_utf8_console() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
}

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
  // The child writes to the same terminal directly, so text still held in the stream's buffer
  // would otherwise appear after the screen is cleared.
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
  // One extra place for the closing null pointer: {"clear"} becomes two entries.
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    // The pointers borrow the strings in argv, which must stay unchanged until the spawn call has
    // used them.
    args.push_back(const_cast<char*>(a.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  args.push_back(nullptr);
#ifdef _WIN32
  const auto status = _spawnvp(_P_WAIT, args[0], args.data());
  return static_cast<int>(status);
#else
  pid_t pid = 0;
  // Returns the error number itself rather than setting errno. The two null arguments let the
  // child inherit the standard streams and default attributes.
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
  // An exit with code 3 returns 3; a child killed by a signal has no exit code and returns -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

std::optional<std::filesystem::path> executable_path() {
#ifdef _WIN32
  // Wide characters, so any path the file system allows comes back intact.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return std::nullopt;
    }
    // The length excludes the terminator, so a full fit is smaller than the buffer. With 260
    // characters of room, a result of 260 means the path was cut, and the next try has 520.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path{buffer};
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  // With no room offered, this call only stores the needed size, terminator included.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::nullopt;
  }
  buffer.resize(buffer.find('\0'));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(buffer, ec);
  // If links cannot be resolved, the loader's own path is still returned.
  return ec ? std::filesystem::path{buffer} : resolved;
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) {
    return std::nullopt;
  }
  return path;
#endif
}

std::optional<std::filesystem::path> home_directory() {
#ifdef _WIN32
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile != nullptr && *profile != L'\0') {
    return std::filesystem::path{profile};
  }
  return std::nullopt;
#else
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {  // NOLINT(concurrency-mt-unsafe)
    return std::filesystem::path{home};
  }
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the fallback size.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry yields 0 with a null result, so both are checked. The entry's strings
  // live in buffer, and the returned path copies what it needs.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path{found->pw_dir};
  }
  return std::nullopt;
#endif
}

}  // namespace lofthaven::platform
