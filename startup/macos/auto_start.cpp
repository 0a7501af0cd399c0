// The console program's auto-start entry on macOS: the LaunchAgent.
#include <iostream>

#include "platform/os.hpp"
#include "startup/startup.hpp"

namespace lofthaven {

void setup_startup() {
  (void)startup::install_launch_agent(platform::home_directory(), platform::executable_path(), std::cout, std::cerr);
}

}  // namespace lofthaven
