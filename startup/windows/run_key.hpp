#pragma once
// The per-user Run value LofthavenBridge, shared by bridge.exe's
// --setup-startup and the menu-bar program's start-at-login item. Windows.

#include <optional>
#include <string>

namespace lofthaven::startup {

// Sets the value to `command` (REG_SZ, UTF-16). Returns nullopt, or what
// failed and why ("cannot open HKCU\…: <system text> (error N)").
[[nodiscard]] std::optional<std::string> write_run_value(const std::wstring& command);

// Removes the value; a missing value or key is no failure. Returns as above.
[[nodiscard]] std::optional<std::string> delete_run_value();

// The value's text, or nullopt when there is none.
[[nodiscard]] std::optional<std::wstring> read_run_value();

}  // namespace lofthaven::startup
