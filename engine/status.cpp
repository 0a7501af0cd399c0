/*
 * Keeps the recent shots and the simulator's last view behind one mutex, and turns a status
 * snapshot into JSON without locking. A shot enters through add_shot and can later be given its
 * result by settle_shot, which finds it by number.
 */
#include "engine/status.hpp"

#include <algorithm>

#include "engine/json.hpp"

namespace lofthaven {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the process-wide record, by design
StatusRecord& STATE = *new StatusRecord;

void StatusRecord::add_shot(ShotRecord shot) {
  const std::lock_guard lock{mutex_};
  // Equality is enough because shots are added one at a time, each after making room.
  if (shots_.size() == SHOT_HISTORY) {
    shots_.pop_front();
  }
  shots_.push_back(std::move(shot));
}

bool StatusRecord::settle_shot(std::uint64_t number, const ShotResult& result) {
  const std::lock_guard lock{mutex_};
  // From the newest, the shot a reply is likeliest for.
  const auto shot =
      std::find_if(shots_.rbegin(), shots_.rend(), [number](const ShotRecord& kept) { return kept.number == number; });
  // Only the newest match counts: if it already has an outcome, an older shot with the same number
  // is not tried.
  if (shot == shots_.rend() || shot->result.outcome != ShotOutcome::sent) {
    return false;
  }
  shot->result = result;
  return true;
}

void StatusRecord::publish_simulator(const SimulatorView& view) {
  const std::lock_guard lock{mutex_};
  simulator_ = view;
}

std::vector<ShotRecord> StatusRecord::shots_newest_first() const {
  const std::lock_guard lock{mutex_};
  // The copy is complete before the lock is released, so callers walk it without holding up the
  // engine.
  return {shots_.rbegin(), shots_.rend()};
}

SimulatorView StatusRecord::simulator() const {
  const std::lock_guard lock{mutex_};
  return simulator_;
}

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
