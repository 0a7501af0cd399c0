#pragma once
// `bridge --diagnose`: the phone link walked once, one line per step, for a
// golfer's first run on new hardware and for support. No simulator link and
// no status endpoint: only the Bluetooth adapter, a scan, connect, subscribe,
// the link-status write, one shot if the golfer hits one, and disconnect.
//
// Threading: diagnose() runs on one executor like the engine; run_diagnose()
// gives it an event loop of its own on the calling thread.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "engine/services.hpp"
#include "engine/settings.hpp"

namespace lofthaven::startup {

struct DiagnoseLimits {
  std::chrono::milliseconds scan_limit = Settings{}.scan_limit;  // the engine's own
  std::chrono::milliseconds shot_wait{20000};
  std::chrono::milliseconds link_check{1000};  // how often the shot wait looks at the link
};

// Walks the phone link once with `services.central`, writing one line per
// step on `services.out` (std::cout when null). Returns the exit status: 0
// when connect, subscribe and the link-status write all succeeded, else 1.
boost::asio::awaitable<int> diagnose(Services services, DiagnoseLimits limits = {});

// diagnose() on the calling thread with an event loop of its own.
int run_diagnose(Services services, DiagnoseLimits limits = {});

}  // namespace lofthaven::startup
