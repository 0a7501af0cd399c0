// The menu-bar program's start-at-login entry on Windows: the per-user Run
// value LofthavenBridge, the same one bridge.exe --setup-startup and the
// installer write, so there is only ever one entry to switch.
#include <stdexcept>

#include "startup/login_item.hpp"
#include "startup/windows/run_key.hpp"

namespace lofthaven::startup {

std::string_view login_item_label() { return "Start when I sign in"; }

bool login_item_enabled() { return read_run_value().has_value(); }

void set_login_item(bool enabled, const std::filesystem::path& program) {
  // Quoted: Windows splits an unquoted command at spaces, and a profile
  // folder may well hold one.
  const auto failure = enabled ? write_run_value(L"\"" + program.wstring() + L"\"") : delete_run_value();
  if (failure) {
    throw std::runtime_error{*failure};
  }
}

}  // namespace lofthaven::startup
