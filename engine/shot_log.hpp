#pragma once
// What became of recent shots and what the simulator last said: the records
// behind the endpoint's "/shots" and "/simulator". They live in the status
// record (status.hpp), under its mutex, and are never written to disk.
//
// Plain value types and pure functions; any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/ball.hpp"

namespace lofthaven {

// How many shots "/shots" remembers.
inline constexpr std::size_t SHOT_HISTORY = 50;

enum class ShotOutcome : std::uint8_t { sent, accepted, rejected, no_reply };

// The simulator's verdict on one shot; only "sent" may still change.
struct ShotResult {
  ShotOutcome outcome = ShotOutcome::sent;
  std::optional<std::int64_t> code;    // the reply's code (GSPro)
  std::optional<std::string> message;  // the reply's text (GSPro)
  std::optional<double> carry_m;       // OpenGolfSim result, metres
  std::optional<double> total_m;

  friend bool operator==(const ShotResult&, const ShotResult&) = default;
};

struct ShotRecord {
  std::uint64_t number = 0;  // the shot count right after it was written
  std::chrono::system_clock::time_point time;
  std::string sim;
  std::size_t bytes = 0;
  ShotResult result;
  std::optional<BallReading> ball{};  // what the phone measured, for display; read before the record's lock

  friend bool operator==(const ShotRecord&, const ShotRecord&) = default;
};

// The simulator's last known state, as its replies told it.
struct SimulatorView {
  std::optional<std::string> sim;  // the simulator these replies came from
  std::optional<std::int64_t> code;
  std::optional<std::string> message;                         // OpenGolfSim: the line's "type"
  std::optional<std::chrono::system_clock::time_point> time;  // of that reply
  bool ready = false;                                         // a "ready" reply since the last shot or connection
  bool round_ended = false;                                   // "round ended", and nothing since says play goes on
  std::optional<std::string> handed;
  std::optional<std::string> club;

  friend bool operator==(const SimulatorView&, const SimulatorView&) = default;
};

// UTC, to the millisecond: "2026-12-15T11:41:35.123Z".
[[nodiscard]] std::string utc_text(std::chrono::system_clock::time_point t);

[[nodiscard]] const char* outcome_text(ShotOutcome outcome);

// {"shots": [...]} with `newest_first` in the order given.
[[nodiscard]] std::string shots_json(const std::vector<ShotRecord>& newest_first);

[[nodiscard]] std::string simulator_json(const SimulatorView& view);

}  // namespace lofthaven
