// The simulators the product serves and what the settings know of them.
#include <stdexcept>

#include "engine/settings.hpp"

namespace lofthaven {

std::vector<Simulator> product_simulators() {
  return {
      // Shows the launch monitor as ready only while it keeps hearing from us.
      {.name = "GSPro", .port = GSPRO_PORT, .greets_ready = true, .heartbeats = true, .replies = ReplyDialect::gspro},
      // Takes the shot bytes alone.
      {.name = "OpenGolfSim",
       .port = OGS_PORT,
       .greets_ready = false,
       .heartbeats = false,
       .replies = ReplyDialect::opengolfsim},
  };
}

std::string simulator_names(const std::vector<Simulator>& simulators, std::string_view separator) {
  std::string names;
  for (const auto& simulator : simulators) {
    if (!names.empty()) {
      names += separator;
    }
    names += simulator.name;
  }
  return names;
}

const Simulator* Settings::simulator_on(std::uint16_t port) const {
  for (const auto& simulator : simulators) {
    if (simulator.port == port) {
      return &simulator;
    }
  }
  return nullptr;
}

Simulator& Settings::simulator(std::string_view name) {
  for (auto& simulator : simulators) {
    if (simulator.name == name) {
      return simulator;
    }
  }
  throw std::out_of_range{"no simulator named " + std::string{name}};
}

}  // namespace lofthaven
