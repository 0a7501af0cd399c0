#pragma once
// What every fault test uses: the engine on its own thread, blocking
// simulators, recognisable shots, process figures, unused ports and waiting.

#include "tests/fault/blocking_sockets.hpp"
#include "tests/fault/shot_stream.hpp"
#include "tests/support/engine_thread.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process_figures.hpp"
#include "tests/support/wait.hpp"

namespace lofthaven::fault {

using namespace std::chrono_literals;
using test::EngineThread;
using test::open_descriptors;
using test::resident_kib;
using test::unused_port;
using test::wait_until;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory in quarantine, so resident size says nothing
// about leaks there (LeakSanitizer covers those).
inline constexpr bool MEMORY_FIGURES_MEANINGFUL = false;
#else
inline constexpr bool MEMORY_FIGURES_MEANINGFUL = true;
#endif

}  // namespace lofthaven::fault
