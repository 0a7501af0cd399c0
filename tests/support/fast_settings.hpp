#pragma once
// Engine timings scaled down about thirty-fold, for tests that run the real
// engine. Simulator ports are the caller's; a port not given is one nothing
// listens on. Tests override what they need on top.

#include <chrono>
#include <cstdint>

#include "engine/settings.hpp"
#include "tests/support/ports.hpp"

namespace lofthaven::test {

inline Settings fast_settings(std::uint16_t gspro_port = unused_port(), std::uint16_t ogs_port = unused_port()) {
  using std::chrono::milliseconds;
  Settings s;
  s.simulator("GSPro").port = gspro_port;
  s.simulator("OpenGolfSim").port = ogs_port;
  s.status_http_port = 0;
  s.connect_limit = milliseconds{500};
  s.monitor_period = milliseconds{100};
  s.heartbeat_period = milliseconds{150};
  s.simulator_wait = milliseconds{30};
  s.scan_limit = milliseconds{300};
  s.scan_error_wait = milliseconds{100};
  s.scan_empty_wait = milliseconds{60};
  s.connection_check = milliseconds{30};
  s.after_connection_wait = milliseconds{60};
  s.write_gap = milliseconds{1};  // paced, but bursts pass quickly
  s.loop_restart_wait = milliseconds{50};
  s.loop_restart_limit = milliseconds{800};
  return s;
}

}  // namespace lofthaven::test
