// The console status screen: text from one snapshot.
#include "engine/screen.hpp"

namespace lofthaven {
namespace {

// Display width in characters of UTF-8 text (each code point counts one).
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes have 10 as their top two bits, so only the first byte of a
    // character is counted: "…" is E2 80 A6 and adds one, not three.
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
      ++n;
    }
  }
  return n;
}

}  // namespace

Phase phase_of(const StatusSnapshot& s) {
  // Both flags are needed: a ready phone with no simulator found falls through to
  // waiting_for_simulator.
  if (s.ready && s.sim_found) {
    return Phase::relaying;
  }
  return s.sim_found ? Phase::waiting_for_phone : Phase::waiting_for_simulator;
}

std::string bridge_page_address() { return std::string{LOFTHAVEN_BRIDGE_PAGE_HOST} + "/bridge"; }

std::string banner() {
  const std::string rule(52, '=');
  return rule + "\n  Lofthaven Bridge  |  " + bridge_page_address() + "\n" + rule + "\n";
}

std::string status_line(std::string_view label, std::string_view value, bool ok) {
  std::string line = "  ";
  line += ok ? "✅" : "❌";
  line += "  ";
  line += label;
  const auto width = char_count(label);
  // The subtraction is unsigned and would wrap for a longer label, so a label of 22 characters or
  // more gets no padding. "Simulator" has 9 characters and gets 13 spaces.
  if (width < 22) {
    line.append(22 - width, ' ');
  }
  line += ' ';
  line += value;
  line += '\n';
  return line;
}

std::string screen_text(const StatusSnapshot& s, std::string_view simulator_names) {
  std::string text = banner();
  text += "\n";
  // The text follows `sim` and the mark follows `sim_found`, two separate fields of the snapshot.
  text += status_line("Simulator", s.sim ? std::string_view{*s.sim} : "not found", s.sim_found);
  text += status_line("iPhone (BLE)", s.ble_connected ? "connected" : "searching…", s.ble_connected);
  text += status_line("Bridge ready", s.ready ? "yes" : "no", s.ready);
  // The line is left out until the count leaves zero.
  if (s.shots != 0) {
    text += "\n  🏌️  Shots relayed: " + std::to_string(s.shots) + "\n";
  }
  text += "\n";
  switch (phase_of(s)) {
    case Phase::relaying:
      // phase_of tests `sim_found`, not whether `sim` holds a name, so value_or keeps an absent
      // name from throwing here.
      text += "  Swing away! Forwarding every shot to " + s.sim.value_or("") + ".\n";
      break;
    case Phase::waiting_for_simulator:
      text += "  Waiting for " + std::string{simulator_names} + " on this computer…\n";
      break;
    case Phase::waiting_for_phone:
      text += "  Open Lofthaven → Sim Mode → Bluetooth on your iPhone.\n";
      break;
  }
  text += "\n";
  return text;
}

}  // namespace lofthaven
