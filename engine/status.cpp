#include "engine/status.hpp"

#include "engine/json.hpp"

namespace lofthaven {

StatusRecord& STATE =
    *new StatusRecord;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables,cppcoreguidelines-owning-memory)

std::string status_json(const StatusSnapshot& s) {
  JsonObject o;
  o.add("running", s.running)
      .add("sim", s.sim)
      .add("simFound", s.sim_found)
      .add("bleConnected", s.ble_connected)
      .add("ready", s.ready)
      .add("port", s.port)
      .add("shots", s.shots);
  return o.str();
}

}  // namespace lofthaven
