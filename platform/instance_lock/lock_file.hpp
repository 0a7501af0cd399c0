#pragma once
// The POSIX lock's file: where it may lie and how it is opened, apart from
// the environment, so tests give their own folders. Linux and macOS.
//
// Plain functions; any thread. Nothing here throws.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace lofthaven::platform {

// What the places depend on: the environment as the program was started with
// it, the user and the shared temporary folder.
struct LockEnvironment {
  std::optional<std::string> runtime_dir;  // $XDG_RUNTIME_DIR
  std::optional<std::string> temp_dir;     // $TMPDIR
  std::optional<std::string> user_temp;    // the system's own per-user temporary folder (macOS)
  uid_t uid = 0;
  std::filesystem::path session_runtime_root{"/run/user"};  // holds each session's runtime folder, by user number
  std::filesystem::path shared_temp{"/tmp"};
};

// The system's own per-user temporary folder, known without the environment:
// macOS answers it (what $TMPDIR normally holds); nullopt elsewhere.
// Defined per system, with lock_places().
[[nodiscard]] std::optional<std::string> system_user_temp();

// This process's environment.
[[nodiscard]] LockEnvironment current_lock_environment();

// The lock file's candidates, best first, each named so that only this user's
// programs use it. Every program of the user walks the same list and stops at
// the first file it can open safely, so they all meet at one file.
// Defined per system (lock_places_linux.cpp, lock_places_macos.cpp).
[[nodiscard]] std::vector<std::filesystem::path> lock_places(const LockEnvironment& env);

// Appends `place` to `places` unless it is there already.
inline void add_place(std::vector<std::filesystem::path>& places, std::filesystem::path place) {
  for (const auto& known : places) {
    if (known == place) {
      return;
    }
  }
  places.push_back(std::move(place));
}

struct OpenedLockFile {
  int fd = -1;          // open, close-on-exec; -1 when refused
  std::string problem;  // why it was refused
};

// The first of lock_places(env) that open_lock_file takes; when none does,
// fd is -1 and problem holds every place's reason.
[[nodiscard]] OpenedLockFile open_first_lock_file(const LockEnvironment& env);

// Opens (creating it, mode 0600) the lock file at `path` without following a
// symbolic link there, and refuses anything but a regular file owned by
// `uid`: another user's file could be held by them for ever, or read.
[[nodiscard]] OpenedLockFile open_lock_file(const std::filesystem::path& path, uid_t uid);

}  // namespace lofthaven::platform
