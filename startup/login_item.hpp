#pragma once
// The menu-bar program's start-at-login entry, which its menu switches on
// and off: the per-user Run value on Windows, an XDG autostart entry on
// Linux, a per-user LaunchAgent on macOS. One source per system, chosen in
// cmake/Platform.cmake.
//
// Threading: any thread, one call at a time; nothing here is cached.

#include <filesystem>
#include <string>
#include <string_view>

namespace lofthaven::startup {

// Whether this user's start-at-login entry for the menu-bar program exists.
[[nodiscard]] bool login_item_enabled();

// Creates (naming `program`) or removes the entry. Throws std::runtime_error with a reason a golfer can read.
void set_login_item(bool enabled, const std::filesystem::path& program);

// The menu item's label, in this system's words ("Start at login"; on
// Windows, which speaks of signing in, "Start when I sign in").
[[nodiscard]] std::string_view login_item_label();

// Linux: the XDG autostart entry's file name, in <configuration folder>/autostart.
inline constexpr std::string_view AUTOSTART_FILE = "lofthaven-menubar.desktop";

// Linux: the autostart entry that starts `program` (UTF-8) at login. Throws
// std::runtime_error, saying why, for a path a desktop entry cannot hold (not
// UTF-8, a control character other than a tab, or both "%" and "=").
[[nodiscard]] std::string autostart_entry(std::string_view program);

}  // namespace lofthaven::startup
