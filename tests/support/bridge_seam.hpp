#pragma once
// The tests' and benchmarks' narrow way into the engine's internals: the
// links' state to arrange a situation, and the few internal steps tests
// check on their own. Engine thread only, like the engine itself.

#include <boost/asio/awaitable.hpp>

#include "engine/bridge.hpp"

namespace lofthaven {

class BridgeTestSeam {
 public:
  static SimLinkState& state(SimLink& sim) { return sim.state_; }
  static PhoneLinkState& state(PhoneLink& phone) { return phone.state_; }
  static SimLinkState& sim_state(Bridge& bridge) { return state(bridge.sim_); }
  static PhoneLinkState& phone_state(Bridge& bridge) { return state(bridge.phone_); }
  static boost::asio::awaitable<bool> send_tcp(SimLink& sim, Bytes data) { return sim.send_tcp(std::move(data)); }
  static Bytes next_keepalive(SimLink& sim, bool is_heartbeat) { return sim.next_keepalive(is_heartbeat); }
  static std::size_t running_tasks(const Bridge& bridge) { return bridge.tasks_.running(); }
};

}  // namespace lofthaven
