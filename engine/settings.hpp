#pragma once
// The simulators the bridge serves, and the ports and timings the engine
// runs with.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/constants.hpp"
#include "engine/replies.hpp"

namespace lofthaven {

// One simulator the bridge can relay to. Everything that differs between
// simulators lives in this entry, so serving another is one more entry.
struct Simulator {
  std::string name;                            // on the screen, in the status record and the menu
  std::uint16_t port = 0;                      // its TCP port on the simulator host
  bool greets_ready = false;                   // sent the launch-monitor-ready keepalive on every new connection
  bool heartbeats = false;                     // sent a heartbeat keepalive every heartbeat period while linked
  ReplyDialect replies = ReplyDialect::gspro;  // how it answers what it is sent
};

// The simulators the product serves, in detection order: when several run,
// the first that accepts a connection is the one linked.
[[nodiscard]] std::vector<Simulator> product_simulators();

// The simulators' names joined by `separator`, in detection order.
[[nodiscard]] std::string simulator_names(const std::vector<Simulator>& simulators, std::string_view separator);

// Ports and timings. The defaults are the product's fixed constants and the
// shipped programs use nothing else; tests shorten them and use ephemeral ports.
struct Settings {
  using ms = std::chrono::milliseconds;

  std::string sim_host{SIM_HOST};
  std::vector<Simulator> simulators = product_simulators();
  std::uint16_t status_http_port = STATUS_HTTP_PORT;

  ms connect_limit{2000};
  ms monitor_period{3000};
  ms heartbeat_period{5000};
  ms simulator_wait{1000};  // run()'s poll while no simulator was ever found

  ms scan_limit{15000};
  ms scan_error_wait{3000};
  ms scan_empty_wait{2000};
  ms connection_check{1000};
  ms after_connection_wait{2000};

  std::size_t read_chunk = 4096;
  // A simulator that takes none of our bytes for this long has stopped
  // reading: its connection is given up (pending writes fail, the link drops
  // and detection starts over) instead of holding shots forever.
  ms write_stall_limit{10000};
  // The least time between two writes on a simulator connection, each write
  // one message. The simulators parse each read as one message, and a shot
  // that shares a read with anything else is lost. GSPro reads a message
  // about 50 ms after it came, answers 200 at once and 201 about 50 ms later,
  // and only then reads again, so a cycle of its reads lasts about 100 ms:
  // writes further apart than that land in reads of their own. 200 ms leaves
  // as much again for a busy machine and costs nothing while a golfer's shots
  // come seconds apart. An answer does not end the wait: GSPro's 200 and 201
  // both come before it reads again. The heartbeat period must be far longer.
  ms write_gap{200};
  // Backstop on bytes waiting for one connection, so a stalled simulator can
  // never make the bridge grow without bound before the stall limit ends it.
  std::size_t max_pending_write = std::size_t{64} << 20;
  // A shot the simulator has not answered within this long is shown as
  // "no reply", the usual sign that no round is in play.
  ms no_reply_limit{10000};
  // A loop that fails on something unexpected starts again after this pause,
  // so one fault never ends the program; a fault that keeps coming back
  // doubles the pause each time, up to the limit.
  ms loop_restart_wait{1000};
  ms loop_restart_limit{60000};

  // The entry whose port is `port`, or nullptr.
  [[nodiscard]] const Simulator* simulator_on(std::uint16_t port) const;
  // The entry named `name`; throws std::out_of_range when there is none.
  [[nodiscard]] Simulator& simulator(std::string_view name);
};

}  // namespace lofthaven
