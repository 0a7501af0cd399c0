// The systemd user service installer: a unit in the user's systemd folder
// that starts the running executable at login, enabled with systemctl.
//
// systemctl is only told to reload and enable, never to start: this process
// goes on to run the bridge itself, and a second copy would fight it for the
// phone and the ports.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <system_error>
#include <vector>

#include "platform/os.hpp"
#include "startup/install_file.hpp"
#include "startup/startup.hpp"

namespace lofthaven::startup {
namespace {

constexpr std::string_view NOT_INSTALLED = "❌  Login service not installed: ";
constexpr std::string_view NOT_ENABLED = "❌  Login service not enabled: ";
// Runs the program when systemd will not take its path as an executable
// name; every Linux distribution keeps env at this path.
constexpr std::string_view ENV_PROGRAM = "/usr/bin/env";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string hex_escape(unsigned char c) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  return {'\\', 'x', HEX_DIGITS[c >> 4U], HEX_DIGITS[c & 0xfU]};
}

// The executable itself must be a literal path: specifiers ("%") are still
// expanded in it, but systemd refuses backslashes, quotes and control
// characters there, and expands no "$".
bool fits_executable_name(std::string_view program) {
  return std::none_of(program.begin(), program.end(), [](char c) {
    return c == '\\' || c == '"' || c == '\'' || is_control(static_cast<unsigned char>(c));
  });
}

}  // namespace

std::optional<std::string> systemd_exec_start(std::string_view program) {
  // systemd ignores an ExecStart= line that is not UTF-8 text; such a path
  // is refused rather than escaped into a form systemd may read otherwise.
  if (!is_utf8(program)) {
    return std::nullopt;
  }
  if (fits_executable_name(program)) {
    std::string line = "\"";
    for (const char c : program) {
      line += c == '%' ? std::string{"%%"} : std::string(1, c);
    }
    return line + "\"";
  }
  // Anything else is handed as an argument to env, which runs it: arguments
  // take C escapes inside double quotes, and "$" in them is doubled. env
  // would read a word with "=" as a variable to set, so such a path cannot
  // be passed this way.
  if (program.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string line = std::string{ENV_PROGRAM} + " \"";
  for (const char c : program) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      line += '\\';
      line += c;
    } else if (c == '%' || c == '$') {
      line += c;
      line += c;
    } else if (is_control(byte)) {
      line += hex_escape(byte);
    } else {
      line += c;
    }
  }
  return line + "\"";
}

std::optional<std::string> systemd_user_service_unit(std::string_view program) {
  auto exec_start = systemd_exec_start(program);
  if (!exec_start) {
    return std::nullopt;
  }
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=Lofthaven Bridge\n";
  unit += "\n";
  unit += "[Service]\n";
  unit += "ExecStart=" + *exec_start + "\n";
  unit += "Restart=always\n";
  unit += "RestartSec=2\n";
  // The user's journal keeps what it prints: a fixed file in a shared folder
  // may belong to another user, and systemd would then refuse to start it.
  unit += "StandardOutput=journal\n";
  unit += "StandardError=journal\n";
  unit += "\n";
  unit += "[Install]\n";
  unit += "WantedBy=default.target\n";
  return unit;
}

std::optional<std::filesystem::path> user_config_folder(const char* xdg_config_home,
                                                        const std::optional<std::filesystem::path>& home) {
  // Only an absolute XDG_CONFIG_HOME counts; a relative one is to be ignored.
  if (xdg_config_home != nullptr && *xdg_config_home == '/') {
    return std::filesystem::path{xdg_config_home};
  }
  if (!home) {
    return std::nullopt;
  }
  return *home / ".config";
}

bool install_systemd_user_service(const std::optional<std::filesystem::path>& config_folder,
                                  const std::optional<std::filesystem::path>& program, std::ostream& out,
                                  std::ostream& err) {
  if (!config_folder) {
    err << NOT_INSTALLED << "the home directory is unknown (HOME is not set)\n" << std::flush;
    return false;
  }
  if (!program) {
    err << NOT_INSTALLED << "the system did not tell the path of the running program\n" << std::flush;
    return false;
  }
  const auto unit = systemd_user_service_unit(utf8(*program));
  if (!unit && !is_utf8(utf8(*program))) {
    err << NOT_INSTALLED << "systemd cannot start a program whose path is not UTF-8 text"
        << " (move the bridge to a folder whose name is, and install again)\n"
        << std::flush;
    return false;
  }
  if (!unit) {
    err << NOT_INSTALLED << "systemd cannot start a program from " << utf8(program->parent_path())
        << " (move the bridge to a folder whose name has no \"=\" and install again)\n"
        << std::flush;
    return false;
  }

  const auto folder = *config_folder / std::filesystem::path{std::string{SYSTEMD_USER_FOLDER}};
  const auto unit_path = install_file(folder, SERVICE_NAME, *unit, err, NOT_INSTALLED);
  if (!unit_path) {
    return false;
  }

  // systemctl writes to the same console: keep our lines in order around it.
  out.flush();
  std::cout.flush();
  std::cerr.flush();
  const std::string enable = "systemctl --user enable " + std::string{SERVICE_NAME};
  for (const auto& command : {std::vector<std::string>{"systemctl", "--user", "daemon-reload"},
                              std::vector<std::string>{"systemctl", "--user", "enable", std::string{SERVICE_NAME}}}) {
    const int status = platform::run_program(command);
    if (status == 0) {
      continue;
    }
    err << NOT_ENABLED;
    if (status < 0) {
      err << "systemctl could not be run (this system may not use systemd); " << utf8(*unit_path)
          << " is written, so where systemd runs, enable it with: " << enable << "\n";
    } else {
      std::string text;
      for (const auto& word : command) {
        text += (text.empty() ? "" : " ") + word;
      }
      err << text << " failed (exit status " << status << "); run \"" << enable
          << "\" in a desktop session that has a systemd user manager\n";
    }
    err.flush();
    return false;
  }

  out << "✅  Login service installed: " << utf8(*unit_path) << "\n";
  out << "    Lofthaven Bridge will now start automatically at login.\n" << std::flush;
  return true;
}

}  // namespace lofthaven::startup
