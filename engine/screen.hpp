#pragma once
// The console status screen as a view of the status record: pure functions
// from one snapshot to text. Any thread; nothing here throws but bad_alloc.

#include <string>
#include <string_view>

#include "engine/status.hpp"

namespace lofthaven {

// Where the golfer stands, worked out once from a snapshot. The screen's
// guidance line follows it; the menu bar follows it whenever the phone is not
// ready (when it is, the menu says "connected" whatever the simulator does).
enum class Phase {
  waiting_for_simulator,  // no simulator detected
  waiting_for_phone,      // a simulator, but no phone relaying yet
  relaying,               // phone ready and a simulator detected
};

[[nodiscard]] Phase phase_of(const StatusSnapshot& s);

// Web address of the product's bridge page, without scheme (build setting).
[[nodiscard]] std::string bridge_page_address();

// Three lines: a rule, the product's name and page, a rule.
[[nodiscard]] std::string banner();

// "  ✅  " or "  ❌  ", `label` padded to 22 characters, a space, `value`, a line feed.
[[nodiscard]] std::string status_line(std::string_view label, std::string_view value, bool ok);

// The whole screen for `s`: banner, status lines, shot count, guidance.
// `simulator_names` is what the waiting text asks for, e.g. "GSPro or OpenGolfSim".
[[nodiscard]] std::string screen_text(const StatusSnapshot& s, std::string_view simulator_names);

}  // namespace lofthaven
