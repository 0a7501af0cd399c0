// What every system's lock shares: telling, once, that there is none.
#include <ostream>

#include "platform/instance_lock/instance_lock.hpp"

namespace lofthaven::platform {

bool InstanceLock::may_run(std::ostream& err) {
  switch (try_take()) {
    case LockState::held:
      return true;
    case LockState::elsewhere:
      return false;
    case LockState::unavailable:
      break;
  }
  if (!told_) {
    told_ = true;
    err << "  Cannot make sure that only one Lofthaven Bridge runs on this computer (" << problem()
        << "); running all the same\n"
        << std::flush;
  }
  return true;
}

}  // namespace lofthaven::platform
