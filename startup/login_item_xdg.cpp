// The menu-bar program's start-at-login entry on Linux desktops: an XDG
// autostart entry, which every desktop session reads at login.
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/os.hpp"
#include "startup/install_file.hpp"
#include "startup/login_item.hpp"
#include "startup/startup.hpp"

namespace lofthaven::startup {
namespace {

std::filesystem::path autostart_folder() {
  const auto config =
      user_config_folder(std::getenv("XDG_CONFIG_HOME"), platform::home_directory());  // NOLINT(concurrency-mt-unsafe)
  if (!config) {
    throw std::runtime_error{"the home folder is unknown"};
  }
  return *config / "autostart";
}

// `program` as the one word of Exec=: always quoted, with the characters a
// quoted word escapes ('"', '`', '$', '\'), '%' doubled as field codes
// require, and then every backslash doubled again, because a string value's
// own escapes are undone before the word is read.
std::string exec_word(std::string_view program) {
  std::string quoted = "\"";
  for (const char c : program) {
    if (c == '\n' || c == '\r') {
      throw std::runtime_error{"the program's path holds a line break"};
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    }
    quoted += c == '%' ? std::string{"%%"} : std::string(1, c);
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    value += c == '\\' ? std::string{"\\\\"} : std::string(1, c);
  }
  return value;
}

}  // namespace

std::string autostart_entry(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Lofthaven Bridge\n"
         "Comment=Relay shots from the Lofthaven iPhone app to the golf simulator on this computer\n"
         "Exec=" +
         exec_word(program) +
         "\n"
         "Icon=lofthaven-menubar\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string_view login_item_label() { return "Start at login"; }

bool login_item_enabled() {
  std::error_code ec;
  return std::filesystem::is_regular_file(autostart_folder() / AUTOSTART_FILE, ec);
}

void set_login_item(bool enabled, const std::filesystem::path& program) {
  const auto folder = autostart_folder();
  if (!enabled) {
    std::error_code ec;
    std::filesystem::remove(folder / AUTOSTART_FILE, ec);
    if (ec) {
      throw std::runtime_error{"cannot remove " + utf8(folder / AUTOSTART_FILE) + ": " + ec.message()};
    }
    return;
  }
  const std::string text = autostart_entry(utf8(program));
  std::ostringstream err;
  if (!install_file(folder, AUTOSTART_FILE, text, err, "")) {
    std::string reason = err.str();
    while (!reason.empty() && reason.back() == '\n') {
      reason.pop_back();
    }
    throw std::runtime_error{reason};
  }
}

}  // namespace lofthaven::startup
