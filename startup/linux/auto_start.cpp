// The console program's auto-start entry on Linux: the systemd user service.
#include <cstdlib>
#include <iostream>

#include "platform/os.hpp"
#include "startup/startup.hpp"

namespace lofthaven {

void setup_startup() {
  const auto home = platform::home_directory();
  (void)startup::install_systemd_user_service(
      startup::user_config_folder(std::getenv("XDG_CONFIG_HOME"), home),  // NOLINT(concurrency-mt-unsafe)
      platform::executable_path(), std::cout, std::cerr);
}

}  // namespace lofthaven
