// The console status screen and the publication of the status record.
#include <iostream>

#include "engine/bridge.hpp"

namespace lofthaven {
namespace {

// Display width in characters of UTF-8 text (each code point counts one).
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
      ++n;
    }
  }
  return n;
}

}  // namespace

std::string bridge_page_address() { return std::string{LOFTHAVEN_BRIDGE_PAGE_HOST} + "/bridge"; }

void Bridge::print(std::string_view text) { out_->write(text.data(), static_cast<std::streamsize>(text.size())); }

void Bridge::clear() {
  out_->flush();
  if (services_.clear_screen) {
    services_.clear_screen();
  }
}

void Bridge::banner() {
  const std::string rule(52, '=');
  print(rule + "\n");
  print("  Lofthaven Bridge  |  " + bridge_page_address() + "\n");
  print(rule + "\n");
}

void Bridge::status_line(std::string_view label, std::string_view value, bool ok) {
  std::string line = "  ";
  line += ok ? "✅" : "❌";
  line += "  ";
  line += label;
  const auto width = char_count(label);
  if (width < 22) {
    line.append(22 - width, ' ');
  }
  line += ' ';
  line += value;
  line += '\n';
  print(line);
}

void Bridge::refresh_status() {
  const bool sim_found = state_.detected_port.has_value();

  StatusSnapshot next;
  next.sim = state_.sim_name;
  next.sim_found = sim_found;
  next.ble_connected = state_.ble_connected;
  next.ready = state_.ble_ready;
  if (state_.detected_port) {
    next.port = *state_.detected_port;
  }
  next.shots = static_cast<std::int64_t>(state_.shot_count);
  services_.status->publish(next);

  clear();
  banner();
  print("\n");
  status_line("Simulator", state_.sim_name ? std::string_view{*state_.sim_name} : "not found", sim_found);
  status_line("iPhone (BLE)", state_.ble_connected ? "connected" : "searching…", state_.ble_connected);
  status_line("Bridge ready", state_.ble_ready ? "yes" : "no", state_.ble_ready);
  if (state_.shot_count != 0) {
    print("\n  🏌️  Shots relayed: " + std::to_string(state_.shot_count) + "\n");
  }
  print("\n");
  if (state_.ble_ready && sim_found) {
    print("  Swing away! Forwarding every shot to " + *state_.sim_name + ".\n");
  } else if (!sim_found) {
    print("  Waiting for GSPro or OpenGolfSim on this computer…\n");
  } else {
    print("  Open Lofthaven → Sim Mode → Bluetooth on your iPhone.\n");
  }
  print("\n");
  // Under the auto-start agent stdout is a log file: a redraw left in a
  // buffer is a redraw nobody sees.
  out_->flush();
}

}  // namespace lofthaven
