#pragma once
// One engine per user: the lock whose holder alone runs the engine (the
// simulator connection, the phone, the status port). A second program of
// the same user sees it held and gives way until it is free.
//
// The operating system lets go of it when the holding process ends, however
// it ends (a crash, SIGKILL, a killed task), so nothing can go stale: Linux
// and macOS take flock(2) on a file in a folder of the user's own
// (instance_lock_posix.cpp, with the folders named per system in
// lock_places_linux.cpp or lock_places_macos.cpp), Windows takes a named
// mutex in the user's session (instance_lock_windows.cpp).
//
// Threading: call from one thread. On Windows a mutex belongs to the thread
// that took it, so take it on a thread that lives as long as the process
// (the main thread). Nothing here throws.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace lofthaven::platform {

enum class LockState : std::uint8_t {
  held,         // this process holds the lock: it runs the engine
  elsewhere,    // another program of this user holds it
  unavailable,  // the system offers no lock that can be trusted; problem() says why
};

class InstanceLock {
 public:
  InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  // Lets go of the lock, if held.
  ~InstanceLock();

  // Takes the lock if it is free, without waiting. Once held, it stays held
  // and every later call says so at once.
  LockState try_take();

  // Why the lock is unavailable: one line for the error stream.
  [[nodiscard]] const std::string& problem() const;

  // Whether this process may run the engine now: the lock is held, or no
  // lock can be had at all (told once on `err`: a bridge that runs beats one
  // that waits for ever). False while another program holds it.
  bool may_run(std::ostream& err);

  // The platform's part; defined per system.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool told_ = false;
};

}  // namespace lofthaven::platform
