#pragma once
// The tests' and benchmarks' narrow way into a Bridge's internals: its state
// to arrange a situation, and the few internal steps tests check on their
// own. Engine thread only, like the Bridge itself.

#include <boost/asio/awaitable.hpp>

#include "engine/bridge.hpp"

namespace lofthaven {

class BridgeTestSeam {
 public:
  static BridgeState& state(Bridge& bridge) { return bridge.state_; }
  static boost::asio::awaitable<bool> send_tcp(Bridge& bridge, Bytes data) { return bridge.send_tcp(std::move(data)); }
  static Bytes next_keepalive(Bridge& bridge, bool is_heartbeat) { return bridge.next_keepalive(is_heartbeat); }
  static std::size_t running_tasks(const Bridge& bridge) { return bridge.tasks_.running(); }
};

}  // namespace lofthaven
