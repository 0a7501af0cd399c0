// The Windows installer: a value under the per-user Run key that starts the
// running executable at login.
#include <iostream>

#include <windows.h>

#include "platform/os.hpp"
#include "startup/startup.hpp"
#include "startup/windows/run_key.hpp"

namespace lofthaven {
namespace startup {
namespace {

constexpr std::string_view FAILED = "❌  Windows startup entry not added: ";
constexpr const wchar_t* RUN_KEY_W = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_VALUE_W = L"LofthavenBridge";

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

std::string cannot_open(LSTATUS status) {
  return "cannot open HKCU\\" + std::string{RUN_KEY} + ": " + error_text(status);
}

}  // namespace

std::optional<std::string> write_run_value(const std::wstring& command) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY_W, 0, KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) {
    return cannot_open(status);
  }
  // Wide characters, so any path the file system allows is stored intact.
  const auto bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));  // with the terminating null
  status = RegSetValueExW(key, RUN_VALUE_W, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),  // NOLINT
                          bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    return "cannot write the value " + std::string{RUN_VALUE_NAME} + " under HKCU\\" + std::string{RUN_KEY} + ": " +
           error_text(status);
  }
  return std::nullopt;
}

std::optional<std::string> delete_run_value() {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY_W, 0, KEY_SET_VALUE, &key);
  if (status == ERROR_FILE_NOT_FOUND) {
    return std::nullopt;
  }
  if (status != ERROR_SUCCESS) {
    return cannot_open(status);
  }
  status = RegDeleteValueW(key, RUN_VALUE_W);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return "cannot remove the value " + std::string{RUN_VALUE_NAME} + " under HKCU\\" + std::string{RUN_KEY} + ": " +
           error_text(status);
  }
  return std::nullopt;
}

std::optional<std::wstring> read_run_value() {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY_W, RUN_VALUE_W, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                   nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY_W, RUN_VALUE_W, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                   nullptr, text.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

bool install_run_key(const std::optional<std::filesystem::path>& program, std::ostream& out, std::ostream& err) {
  if (!program) {
    err << FAILED << "the system did not tell the path of the running program\n" << std::flush;
    return false;
  }
  // Quoted, as the menu and the installer write it: Windows splits an
  // unquoted command at spaces and tries the shorter names first, so
  // D:\Golf Tools\bridge.exe would start a D:\Golf.exe at every sign-in.
  if (const auto failure = write_run_value(L"\"" + program->wstring() + L"\"")) {
    err << FAILED << *failure << "\n" << std::flush;
    return false;
  }
  out << "✅  Added to Windows startup (HKCU\\…\\Run).\n" << std::flush;
  return true;
}

}  // namespace startup

void setup_startup() { (void)startup::install_run_key(platform::executable_path(), std::cout, std::cerr); }

}  // namespace lofthaven
