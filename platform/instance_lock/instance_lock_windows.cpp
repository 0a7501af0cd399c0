// The lock on Windows: a named mutex in the user's session ("Local\"), so
// each signed-in user has one engine. The system lets go of a mutex whose
// owner ends without releasing it; the next taker is told it was abandoned,
// and that counts as taken: the crashed holder runs nothing any more.
#include <windows.h>

#include <string>

#include "platform/instance_lock/instance_lock.hpp"

namespace lofthaven::platform {

namespace {

constexpr wchar_t MUTEX_NAME[] = L"Local\\app.lofthaven.bridge.engine";

}  // namespace

struct InstanceLock::Impl {
  HANDLE mutex = nullptr;
  bool held = false;
  std::string problem;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (mutex != nullptr) {
      if (held) {
        ReleaseMutex(mutex);
      }
      CloseHandle(mutex);
    }
  }
};

InstanceLock::InstanceLock() : impl_{std::make_unique<Impl>()} {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

LockState InstanceLock::try_take() {
  if (impl_->held) {
    return LockState::held;
  }
  if (impl_->mutex == nullptr) {
    // Not owned at creation: whether it is free is asked below, the same way
    // whether or not this call made it.
    impl_->mutex = CreateMutexW(nullptr, FALSE, MUTEX_NAME);
    if (impl_->mutex == nullptr) {
      const DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED) {
        // A mutex of that name this program may not open: made by a copy
        // running with other rights (as administrator), which holds it.
        return LockState::elsewhere;
      }
      // Another kind of object under the name.
      impl_->problem = "the system refused the lock (error " + std::to_string(error) + ")";
      return LockState::unavailable;
    }
  }
  switch (WaitForSingleObject(impl_->mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      impl_->held = true;
      return LockState::held;
    case WAIT_TIMEOUT:
      return LockState::elsewhere;
    default:
      impl_->problem = "the system could not check the lock (error " + std::to_string(GetLastError()) + ")";
      return LockState::unavailable;
  }
}

const std::string& InstanceLock::problem() const { return impl_->problem; }

}  // namespace lofthaven::platform
