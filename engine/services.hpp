#pragma once
// The platform facilities the engine is wired to.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>

#include "engine/ble.hpp"
#include "engine/status.hpp"

namespace lofthaven {

// Empty members mean "none", except `status`, which is required (the shipped
// programs give the process-wide record).
struct Services {
  StatusRecord* status = nullptr;
  std::ostream* out = nullptr;                                            // nullptr: std::cout
  std::ostream* err = nullptr;                                            // nullptr: std::cerr
  std::function<void()> clear_screen;                                     // clears a terminal; empty: never
  std::function<void(StatusRecord&, std::uint16_t)> start_status_server;  // best effort
  std::shared_ptr<BleCentral> central;                                    // nullptr: phone loop only waits
};

}  // namespace lofthaven
