#pragma once
// The console program's way of hosting the engine: on the main thread until
// the user interrupts it (SIGINT or SIGTERM), then a farewell. Signals are
// the console's business, so they are handled here and not in the engine.

#include <chrono>
#include <functional>
#include <string_view>

#include "engine/bridge.hpp"

namespace lofthaven {

// Whether this program may run the engine, among this user's programs: one
// engine per user (platform/instance_lock). While another one runs it, the
// console says so and asks again every `retry` until it may.
struct EngineTurn {
  std::function<bool()> mine;  // empty: always
  std::chrono::milliseconds retry{500};
};

// What the console shows while it waits for its turn.
extern const std::string_view WAITING_FOR_TURN;

// The console program's body after its command line: runs the engine on this
// thread until SIGINT or SIGTERM, then lets the phone go and says goodbye.
// A second signal while the first is handled ends at once, still with the
// farewell. Returns the exit status (0).
//
// Before the engine, `turn`: while another program runs the engine, nothing
// starts (no simulator connection, no phone search, no status port); the
// console shows WAITING_FOR_TURN once, and the engine starts as soon as the
// turn comes. An interrupt while waiting ends the same way.
int run_console(Settings settings, Services services, const EngineTurn& turn = {});

}  // namespace lofthaven
