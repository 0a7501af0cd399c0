/*
 * Keeps the one shared World, created on first use, and the ways its link ends.
 */
#include "tools/winrt_phone/world.hpp"

#include <utility>

#include "tools/common/forever.hpp"
#include "tools/winrt_phone/device.hpp"

namespace lofthaven::winrt_phone {

void World::record(std::string line) {
  if (log_file != nullptr) {
    std::fputs((line + "\n").c_str(), log_file);
    // Flushed line by line so that the file is complete up to a sudden exit.
    std::fflush(log_file);
  }
  log.push_back(std::move(line));
}

void World::drop_link(std::string why) {
  connected = false;
  notifying = false;
  record(std::move(why));
}

void World::lose_link(std::string why) {
  drop_link(std::move(why));
  // Without this, holds_link() would stay true for open phone devices.
  for (auto* d : devices) {
    d->end_session();
  }
}

World& world() {
  static stand_in::Forever<World> w;
  return w.get();
}

bool fault_is(const char* name) {
  std::lock_guard lock{world().mutex};
  return world().fault == name;
}

}  // namespace lofthaven::winrt_phone
