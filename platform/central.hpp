#pragma once
// The Bluetooth LE central of the platform the program was built for.

#include <memory>

#include "engine/ble.hpp"

namespace lofthaven::platform {

// Never null. Platforms without a usable Bluetooth LE layer return a central
// whose scans fail with a text saying so.
[[nodiscard]] std::shared_ptr<BleCentral> make_central();

}  // namespace lofthaven::platform
