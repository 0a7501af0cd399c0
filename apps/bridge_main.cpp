// The console program: parse the command line, wire the platform in, run.
#include <iostream>

#include "engine/bridge.hpp"
#include "platform/os.hpp"

int main() {
  lofthaven::Services services;
  services.clear_screen = lofthaven::platform::clear_terminal;
  return lofthaven::run_console({}, std::move(services));
}
