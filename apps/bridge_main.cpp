// The console program: parse the command line, wire the platform in, run.
#include "engine/bridge.hpp"
#include "platform/central.hpp"
#include "platform/os.hpp"

int main() {
  lofthaven::Services services;
  services.clear_screen = lofthaven::platform::clear_terminal;
  services.central = lofthaven::platform::make_central();
  return lofthaven::run_console({}, std::move(services));
}
