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

// The program that runs `program` when Exec='s first word cannot name it:
// loaders look the first word up as a file before undoing "%%", so a path
// with "%" would be taken for a missing program.
constexpr std::string_view ENV_PROGRAM = "/usr/bin/env";

// `program` as Exec='s command: one word, always quoted, with the characters
// a quoted word escapes ('"', '`', '$', '\') and '%' doubled as field codes
// require; after env when it holds a '%'. Then, as the string value's own
// escapes are undone before the command is read, every backslash is doubled
// again and a tab written "\t". Any other control character has no form a
// desktop entry can hold.
std::string exec_command(std::string_view program) {
  if (!is_utf8(program)) {
    throw std::runtime_error{"the program's path is not UTF-8 text, which a desktop entry must be"};
  }
  std::string quoted = "\"";
  for (const char c : program) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r') {
      throw std::runtime_error{"the program's path holds a line break"};
    }
    if ((byte < 0x20U && c != '\t') || byte == 0x7fU) {
      throw std::runtime_error{"the program's path holds a control character"};
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    }
    quoted += c == '%' ? std::string{"%%"} : std::string(1, c);
  }
  quoted += '"';
  if (program.find('%') != std::string_view::npos) {
    // env would take a word with "=" for a variable to set, not a program.
    if (program.find('=') != std::string_view::npos) {
      throw std::runtime_error{R"(the program's path holds both "%" and "="; move it to a folder without them)"};
    }
    quoted = std::string{ENV_PROGRAM} + " " + quoted;
  }
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\t') {
      value += "\\t";
    } else {
      value += c;
    }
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
         exec_command(program) +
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
