#pragma once
// What a simulator's reply means. Each whole JSON object the scanner finds
// on a connection is read here in the dialect of the simulator at the other
// end; members we do not know are ignored, and anything we cannot read at
// all is "not understood" (nullopt), never an error.
//
// Pure functions; any thread. Never throw except std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lofthaven {

// How a simulator answers.
enum class ReplyDialect : std::uint8_t {
  gspro,        // objects with a numeric "Code" and a "Message", possibly glued together
  opengolfsim,  // one object per line with a "type"; a shot's outcome is a "result"
};

// The longest text of a simulator's that is kept, in bytes. A longer one is
// cut between two characters and ends in "…", within this length: the shot
// history keeps fifty of them, and escaping can make each six times longer.
inline constexpr std::size_t MAX_REPLY_TEXT = 256;

struct Reply {
  enum class Kind : std::uint8_t {
    shot_accepted,  // GSPro 200, or an OpenGolfSim result
    shot_rejected,  // GSPro 5xx
    player,         // GSPro 201: handedness and club
    ready,          // GSPro 202
    round_ended,    // GSPro 203
    other,          // understood, but says nothing about a shot or the state
  };
  Kind kind = Kind::other;
  std::optional<std::int64_t> code;    // GSPro only
  std::optional<std::string> message;  // GSPro "Message"
  std::optional<std::string> type;     // OpenGolfSim "type"
  std::optional<std::string> handed;   // 201: "RH" or "LH" as sent
  std::optional<std::string> club;     // 201: "DR", "7I", "PT"… as sent
  std::optional<double> carry_m;       // OpenGolfSim result, metres
  std::optional<double> total_m;

  friend bool operator==(const Reply&, const Reply&) = default;
};

[[nodiscard]] std::optional<Reply> interpret_reply(ReplyDialect dialect, std::string_view object);

}  // namespace lofthaven
