#pragma once
// What every fault test uses: the engine on its own thread, blocking
// simulators, recognisable shots, process figures and polling.

#include <chrono>
#include <functional>
#include <thread>

#include "tests/fault/blocking_sockets.hpp"
#include "tests/fault/shot_stream.hpp"
#include "tests/support/engine_thread.hpp"
#include "tests/support/process_figures.hpp"

namespace lofthaven::fault {

using namespace std::chrono_literals;
using test::EngineThread;
using test::open_descriptors;
using test::resident_kib;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory in quarantine, so resident size says nothing
// about leaks there (LeakSanitizer covers those).
inline constexpr bool MEMORY_FIGURES_MEANINGFUL = false;
#else
inline constexpr bool MEMORY_FIGURES_MEANINGFUL = true;
#endif

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace lofthaven::fault
