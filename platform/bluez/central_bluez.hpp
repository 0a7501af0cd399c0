#pragma once
// The BlueZ central with its limits given: the programs use make_central()
// and the defaults; tests shorten them so a daemon that does not answer is
// met in a fraction of a second.

#include <chrono>
#include <memory>

#include "engine/ble.hpp"

namespace lofthaven::platform {

struct BluezSettings {
  // The longest one call to the daemon may go unanswered. Connect waits for
  // the link, which the kernel gives 20 s before it gives up itself.
  std::chrono::milliseconds call_limit{25000};
  // A phone that connected but never finished resolving its services.
  std::chrono::milliseconds resolve_limit{30000};
};

[[nodiscard]] std::shared_ptr<BleCentral> make_bluez_central(BluezSettings settings);

}  // namespace lofthaven::platform
