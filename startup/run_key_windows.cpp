// The Windows installer: a value under the per-user Run key that starts the
// running executable at login.
#include <iostream>

#include <windows.h>

#include "platform/os.hpp"
#include "startup/startup.hpp"

namespace lofthaven {
namespace startup {
namespace {

constexpr std::string_view FAILED = "❌  Windows startup entry not added: ";

// The system's own text for a Win32 error code, in UTF-8.
std::string error_text(LSTATUS code) {
  wchar_t* text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);  // NOLINT
  std::string result;
  if (n != 0 && text != nullptr) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), result.data(), size, nullptr, nullptr);
  }
  LocalFree(text);
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  return (result.empty() ? std::string{"error"} : result) + " (error " + std::to_string(code) + ")";
}

}  // namespace

bool install_run_key(const std::optional<std::filesystem::path>& program, std::ostream& out, std::ostream& err) {
  if (!program) {
    err << FAILED << "the system did not tell the path of the running program\n" << std::flush;
    return false;
  }
  HKEY key = nullptr;
  LSTATUS status =
      RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) {
    err << FAILED << "cannot open HKCU\\" << RUN_KEY << ": " << error_text(status) << "\n" << std::flush;
    return false;
  }
  // Wide characters, so any path the file system allows is stored intact.
  const std::wstring data = program->wstring();
  const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));  // with the terminating null
  status = RegSetValueExW(key, L"LofthavenBridge", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),  // NOLINT
                          bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    err << FAILED << "cannot write the value " << RUN_VALUE_NAME << " under HKCU\\" << RUN_KEY << ": "
        << error_text(status) << "\n"
        << std::flush;
    return false;
  }
  out << "✅  Added to Windows startup (HKCU\\…\\Run).\n" << std::flush;
  return true;
}

}  // namespace startup

void setup_startup() { (void)startup::install_run_key(platform::executable_path(), std::cout, std::cerr); }

}  // namespace lofthaven
