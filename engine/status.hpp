#pragma once
// The published status record. The engine thread writes it through the
// status view (status_view.hpp) alone; any other thread (status endpoint,
// menu bar) reads it only through snapshot(), which copies all seven values
// under one mutex, so a reader never sees values from two different refreshes.
//
// The same mutex guards the recent shots and the simulator's last state
// (shot_log.hpp), which the engine changes one step at a time and readers
// copy whole.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/shot_log.hpp"

namespace lofthaven {

struct StatusSnapshot {
  bool running = true;
  std::optional<std::string> sim;
  bool sim_found = false;
  bool ble_connected = false;
  bool ready = false;
  std::optional<std::int64_t> port;
  std::int64_t shots = 0;

  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

// Thread-safe: publish() from the engine thread, snapshot() from any thread.
class StatusRecord {
 public:
  [[nodiscard]] StatusSnapshot snapshot() const {
    const std::lock_guard lock{mutex_};
    return current_;
  }

  // "running" never changes, so it is kept whatever `next` says.
  void publish(const StatusSnapshot& next) {
    const std::lock_guard lock{mutex_};
    const bool running = current_.running;
    current_ = next;
    current_.running = running;
  }

  // Remembers a shot just written; the oldest beyond SHOT_HISTORY is forgotten.
  void add_shot(ShotRecord shot);
  // Gives shot `number` its outcome, if it is still remembered and still
  // "sent" (an outcome, once known, never changes). True if it was.
  bool settle_shot(std::uint64_t number, const ShotResult& result);
  void publish_simulator(const SimulatorView& view);

  [[nodiscard]] std::vector<ShotRecord> shots_newest_first() const;
  [[nodiscard]] SimulatorView simulator() const;

 private:
  mutable std::mutex mutex_;
  StatusSnapshot current_;
  std::deque<ShotRecord> shots_;  // oldest first
  SimulatorView simulator_;
};

// The process-wide record that the shipped programs publish and serve. It is
// never destroyed: endpoint threads may still read it while the process exits.
extern StatusRecord& STATE;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables,readability-identifier-naming)

// The record's JSON form: seven members in fixed order, no trailing line feed.
[[nodiscard]] std::string status_json(const StatusSnapshot& s);

}  // namespace lofthaven
