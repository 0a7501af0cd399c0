// The LaunchAgent installer: a property list in ~/Library/LaunchAgents that
// starts the running executable at login, loaded at once with launchctl.
#include <cerrno>
#include <fstream>
#include <iostream>
#include <system_error>

#include "platform/os.hpp"
#include "startup/install_file.hpp"
#include "startup/startup.hpp"

namespace lofthaven {
namespace startup {
namespace {

constexpr std::string_view FAILED = "❌  LaunchAgent not installed: ";

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string launch_agent_plist(std::string_view program) {
  std::string log{AGENT_LOG};
  std::string plist;
  plist += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  plist += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n";
  plist += "  \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  plist += "<plist version=\"1.0\">\n";
  plist += "<dict>\n";
  plist += "    <key>Label</key><string>" + std::string{AGENT_LABEL} + "</string>\n";
  plist += "    <key>ProgramArguments</key>\n";
  plist += "    <array><string>" + xml_escape(program) + "</string></array>\n";
  plist += "    <key>RunAtLoad</key><true/>\n";
  plist += "    <key>KeepAlive</key><true/>\n";
  plist += "    <key>StandardOutPath</key><string>" + log + "</string>\n";
  plist += "    <key>StandardErrorPath</key><string>" + log + "</string>\n";
  plist += "</dict>\n";
  plist += "</plist>\n";
  return plist;
}

bool install_launch_agent(const std::optional<std::filesystem::path>& home,
                          const std::optional<std::filesystem::path>& program, std::ostream& out, std::ostream& err) {
  if (!home) {
    err << FAILED << "the home directory is unknown (HOME is not set)\n" << std::flush;
    return false;
  }
  if (!program) {
    err << FAILED << "the system did not tell the path of the running program\n" << std::flush;
    return false;
  }

  const auto folder = *home / std::filesystem::path{std::string{LAUNCH_AGENTS_FOLDER}};
  const auto plist_path = install_file(folder, PLIST_NAME, launch_agent_plist(utf8(*program)), err, FAILED);
  if (!plist_path) {
    return false;
  }

  // launchctl writes to the same console: keep our lines in order around it.
  out.flush();
  std::cout.flush();
  std::cerr.flush();
  // Missing or failing, launchctl changes nothing: the agent is in place and
  // loads at the next login all the same.
  (void)platform::run_program({"launchctl", "load", utf8(*plist_path)});

  out << "✅  LaunchAgent installed: " << utf8(*plist_path) << "\n";
  out << "    Lofthaven Bridge will now start automatically at login.\n" << std::flush;
  return true;
}

}  // namespace startup

}  // namespace lofthaven
