#pragma once
// What the phone measured of one shot, read from the shot's JSON for display
// only: the bridge still writes the phone's bytes unchanged, and nothing it
// does depends on this reading.
//
// Pure; any thread; never throws except std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lofthaven {

enum class BallUnits : std::uint8_t { yards, meters };

// Each value is what the shot said, or nothing when the shot left it out or
// gave something that is not a plausible measurement (BALL_BOUNDS).
struct BallReading {
  std::optional<double> speed;      // ball speed, mph
  std::optional<double> vla;        // vertical launch angle, degrees
  std::optional<double> hla;        // horizontal launch angle, degrees
  std::optional<double> spin;       // total spin, rpm
  std::optional<double> spin_axis;  // degrees
  std::optional<double> carry;      // carry distance, in `units`
  std::optional<BallUnits> units;

  friend bool operator==(const BallReading&, const BallReading&) = default;
};

// The plausible range of each value, ends included. Anything outside is a
// fault or a hostile sender, not a golf shot, and shows as unknown.
struct BallBounds {
  double low;
  double high;
};
struct BallLimits {
  BallBounds speed{0, 250};
  BallBounds vla{-90, 90};
  BallBounds hla{-90, 90};
  BallBounds spin{0, 15000};
  BallBounds spin_axis{-90, 90};
  BallBounds carry{0, 500};
};
inline constexpr BallLimits BALL_BOUNDS{};

// Shots larger than this are not read (a real shot is a few hundred bytes).
inline constexpr std::size_t BALL_SHOT_LIMIT = std::size_t{64} * 1024;

// The reading of `shot`, the bytes the phone sent: nothing when they are not
// one JSON object (strict JSON, valid UTF-8, at most BALL_SHOT_LIMIT bytes)
// with a "BallData" object. "Units" is "Yards" or "Meters" in any letter case.
[[nodiscard]] std::optional<BallReading> ball_of(std::string_view shot);

// "yards" or "meters", as "/shots" writes them.
[[nodiscard]] inline const char* units_text(BallUnits units) { return units == BallUnits::meters ? "meters" : "yards"; }

}  // namespace lofthaven
