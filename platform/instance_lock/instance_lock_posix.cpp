// The lock on Linux and macOS: flock(2) on a file of the user's own. The
// lock belongs to the open file, so the kernel drops it when the process
// ends in any way; the file itself may stay, and means nothing once nobody
// holds it. Which folders are tried is each system's (lock_places_*.cpp).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/instance_lock/instance_lock.hpp"
#include "platform/instance_lock/lock_file.hpp"

namespace lofthaven::platform {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, before any thread writes
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string{value};
}

std::string errno_text(int error) { return std::strerror(error); }  // NOLINT(concurrency-mt-unsafe)

// Why the file open at `fd` may not serve as `uid`'s lock, as the end of a
// sentence about its path; empty when it may (then it is made 0600 if it was not).
std::string refusal(int fd, uid_t uid) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return ": " + errno_text(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return " is not a plain file";
  }
  if (st.st_uid != uid) {
    return " belongs to another user";
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    return ": " + errno_text(errno);
  }
  return {};
}

}  // namespace

LockEnvironment current_lock_environment() {
  LockEnvironment env;
  env.runtime_dir = variable("XDG_RUNTIME_DIR");
  env.temp_dir = variable("TMPDIR");
  env.user_temp = system_user_temp();
  env.uid = geteuid();
  return env;
}

OpenedLockFile open_lock_file(const std::filesystem::path& path, uid_t uid) {
  OpenedLockFile opened;
  // O_NOFOLLOW: a link planted at the name is refused (ELOOP), not followed
  // to a file of the planter's choosing. O_NONBLOCK: a FIFO planted there
  // must not hang the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    opened.problem = path.string() + ": " + errno_text(errno);
    return opened;
  }
  if (auto refused = refusal(fd, uid); !refused.empty()) {
    opened.problem = path.string() + refused;
  } else {
    opened.fd = fd;
    return opened;
  }
  ::close(fd);
  return opened;
}

OpenedLockFile open_first_lock_file(const LockEnvironment& env) {
  std::string reasons;
  for (const auto& place : lock_places(env)) {
    auto opened = open_lock_file(place, env.uid);
    if (opened.fd >= 0) {
      return opened;
    }
    reasons += (reasons.empty() ? "" : "; ") + opened.problem;
  }
  return {-1, reasons.empty() ? std::string{"no folder for the lock file"} : reasons};
}

struct InstanceLock::Impl {
  int fd = -1;
  bool held = false;
  std::string problem;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (fd >= 0) {
      ::close(fd);  // and with it the lock
    }
  }

  bool open_file() {
    auto opened = open_first_lock_file(current_lock_environment());
    fd = opened.fd;
    problem = std::move(opened.problem);
    return fd >= 0;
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
  if (impl_->fd < 0 && !impl_->open_file()) {
    return LockState::unavailable;
  }
  if (::flock(impl_->fd, LOCK_EX | LOCK_NB) == 0) {
    impl_->held = true;
    return LockState::held;
  }
  if (errno == EWOULDBLOCK || errno == EINTR) {
    return LockState::elsewhere;
  }
  impl_->problem = "cannot lock the file: " + errno_text(errno);
  return LockState::unavailable;
}

const std::string& InstanceLock::problem() const { return impl_->problem; }

}  // namespace lofthaven::platform
