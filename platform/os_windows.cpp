// The operating-system helpers on Windows.
#include <io.h>
#include <process.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/c_argv.hpp"
#include "platform/os.hpp"

namespace lofthaven::platform {

void use_utf8_console() { SetConsoleOutputCP(CP_UTF8); }

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

void clear_terminal() {
  if (!stdout_is_terminal()) {
    return;
  }
  std::cout.flush();
  // "cls" is built into the command interpreter; it has no program of its own.
  run_program({"cmd", "/c", "cls"});
}

int run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return -1;
  }
  auto args = c_argv(argv);
  const auto status = _spawnvp(_P_WAIT, args[0], args.data());
  return static_cast<int>(status);
}

std::optional<std::filesystem::path> executable_path() {
  // Wide characters, so any path the file system allows comes back intact.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return std::nullopt;
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path{buffer};
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

std::optional<std::filesystem::path> home_directory() {
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile != nullptr && *profile != L'\0') {
    return std::filesystem::path{profile};
  }
  return std::nullopt;
}

}  // namespace lofthaven::platform
