#pragma once
// The console program's way of hosting the engine: on the main thread until
// the user interrupts it (SIGINT or SIGTERM), then a farewell. Signals are
// the console's business, so they are handled here and not in the engine.

#include "engine/bridge.hpp"

namespace lofthaven {

// The console program's body after its command line: runs the engine on this
// thread until SIGINT or SIGTERM, then lets the phone go and says goodbye.
// A second signal while the first is handled ends at once, still with the
// farewell. Returns the exit status (0).
int run_console(Settings settings, Services services);

}  // namespace lofthaven
