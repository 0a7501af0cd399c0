#pragma once
// An event loop and the engine that runs on it, made and torn down together
// in the one safe order: the engine lets go of its sockets and timers while
// the loop still exists, then the loop goes with every task still suspended
// on it, and only then the engine those tasks refer to. The console program,
// the menu-bar program's engine thread and the tests all host the engine
// through this type.
//
// Threading: construct and destroy on one thread; run the loop on one thread
// (the engine thread), which then owns the Bridge.

#include <memory>

#include <boost/asio/io_context.hpp>

#include "engine/bridge.hpp"

namespace lofthaven {

class EngineHost {
 public:
  // The loop alone; make() adds the engine (tests first put loopback
  // simulators on the loop, then give their ports to the engine).
  EngineHost();
  EngineHost(Settings settings, Services services);
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;
  EngineHost(EngineHost&&) = delete;
  EngineHost& operator=(EngineHost&&) = delete;
  ~EngineHost();

  // Makes the engine on this loop, once; a second call throws std::logic_error.
  Bridge& make(Settings settings, Services services);

  [[nodiscard]] boost::asio::io_context& io() { return *io_; }
  [[nodiscard]] Bridge& bridge() { return *bridge_; }
  [[nodiscard]] bool has_bridge() const { return bridge_ != nullptr; }

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace lofthaven
