/*
 * Builds the property list as one string in a fixed order of lines. The label, program path and
 * log path each go through the escaper before they join the markup, so a "<" or "&" in them stays
 * text instead of breaking the XML.
 */
#include "startup/launch_agent_plist.hpp"

#include "startup/startup.hpp"

namespace lofthaven::startup {

// Escapes in a single pass, so an ampersand it has just written is not escaped again: "a&<b"
// becomes "a&amp;&lt;b". Quotes stay as they are, which suits element text but not attribute
// values.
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

std::string launch_agent_plist(const LaunchAgentEntry& entry) {
  const std::string log = xml_escape(entry.log);
  std::string plist;
  plist += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  plist += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n";
  plist += "  \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  plist += "<plist version=\"1.0\">\n";
  plist += "<dict>\n";
  plist += "    <key>Label</key><string>" + xml_escape(entry.label) + "</string>\n";
  plist += "    <key>ProgramArguments</key>\n";
  plist += "    <array><string>" + xml_escape(entry.program) + "</string></array>\n";
  plist += "    <key>RunAtLoad</key><true/>\n";
  // The explicit std::string is needed because two character pointers cannot be added.
  plist += std::string{"    <key>KeepAlive</key>"} + (entry.keep_alive ? "<true/>" : "<false/>") + "\n";
  // Left unset, launchd may throttle the job's CPU and I/O, and every shot passes through it.
  plist += "    <key>ProcessType</key><string>Interactive</string>\n";
  plist += "    <key>StandardOutPath</key><string>" + log + "</string>\n";
  plist += "    <key>StandardErrorPath</key><string>" + log + "</string>\n";
  plist += "</dict>\n";
  plist += "</plist>\n";
  return plist;
}

}  // namespace lofthaven::startup
