// Systems without a Windows registry: the Run key installer can only say so.
#include <iostream>

#include "platform/os.hpp"
#include "startup/startup.hpp"

namespace lofthaven {
namespace startup {

bool install_run_key(const std::optional<std::filesystem::path>& /*program*/, std::ostream& /*out*/,
                     std::ostream& err) {
  err << "❌  Windows startup entry not added: this system has no Windows registry\n" << std::flush;
  return false;
}

}  // namespace startup

void setup_startup_windows() { (void)startup::install_run_key(platform::executable_path(), std::cout, std::cerr); }

}  // namespace lofthaven
