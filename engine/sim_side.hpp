#pragma once
// What the phone link needs of the simulator side: somewhere to hand each
// shot, which simulator is linked, and a way to have its connection opened
// again. The simulator link serves it; tests give their own.
//
// Threading: the engine thread only. Nothing here throws but cancellation
// and bad_alloc.

#include <boost/asio/awaitable.hpp>

#include "engine/bytes.hpp"
#include "engine/settings.hpp"

namespace lofthaven {

class SimSide {
 public:
  SimSide() = default;
  SimSide(const SimSide&) = delete;
  SimSide& operator=(const SimSide&) = delete;
  SimSide(SimSide&&) = delete;
  SimSide& operator=(SimSide&&) = delete;
  virtual ~SimSide() = default;

  // Writes one shot, unchanged, to the linked simulator. False when none is
  // linked or the write failed.
  virtual boost::asio::awaitable<bool> forward_shot(Bytes data) = 0;
  // The simulator detection last found, or nullptr.
  [[nodiscard]] virtual const Simulator* linked() const = 0;
  // Opens the connection to the linked simulator again if it has dropped;
  // returns the simulator linked afterwards, or nullptr.
  virtual boost::asio::awaitable<const Simulator*> relink() = 0;
};

}  // namespace lofthaven
