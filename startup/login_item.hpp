#pragma once
// The menu-bar program's start-at-login entry for this user. One source per
// system (see cmake/Platform.cmake): a per-user LaunchAgent on macOS.
//
// Threading: call from the UI thread; nothing here is shared.

#include <filesystem>

namespace lofthaven::startup {

// Whether this user's start-at-login entry for the menu-bar program exists.
[[nodiscard]] bool login_item_enabled();
// Creates (naming `program`) or removes the entry. Throws std::runtime_error with a reason a golfer can read.
void set_login_item(bool enabled, const std::filesystem::path& program);

}  // namespace lofthaven::startup
