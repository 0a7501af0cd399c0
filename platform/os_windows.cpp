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
  // "cls" is built into the command interpreter; it has no program of its
  // own. The interpreter is named by its full path in the system folder: a
  // search by name looks in the current folder first, where a stray
  // cmd.bat or cmd.exe (say, in Downloads) would run at every redraw.
  std::wstring system(MAX_PATH, L'\0');
  const UINT n = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n == 0 || n >= system.size()) {
    return;  // no system folder to trust: the screen is drawn below instead
  }
  system.resize(n);
  const std::wstring cmd = system + L"\\cmd.exe";
  // The arguments are joined by spaces as they are: the path goes in quoted.
  const std::wstring quoted = L"\"" + cmd + L"\"";
  const wchar_t* args[] = {quoted.c_str(), L"/c", L"cls", nullptr};  // NOLINT(cppcoreguidelines-avoid-c-arrays)
  (void)_wspawnv(_P_WAIT, cmd.c_str(), args);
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
