#pragma once
// Figures of this process from /proc, for tests that check nothing leaks
// and that thread counts stay bounded. Linux only.

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lofthaven::test {

// Open descriptors now, less the one the count itself uses.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) {
    ++n;
  }
  return n - 1;
}

// Resident memory now, in KiB.
inline std::size_t resident_kib() {
  std::ifstream statm{"/proc/self/statm"};
  std::size_t pages_total = 0;
  std::size_t pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// Threads now. A joined thread stays listed for a moment while the kernel
// finishes its exit, longer on a busy machine. Such a thread is already
// marked as exiting (the flags in its stat line) and is gone for every
// purpose but the listing, so it is not counted.
inline std::size_t thread_count() {
  constexpr unsigned long EXITING = 0x4;
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task", ec}) {
    std::ifstream stat_file{task.path() / "stat"};
    std::string line;
    if (!std::getline(stat_file, line)) {
      continue;  // ended meanwhile
    }
    // After the name in parentheses: state, ppid, pgrp, session, tty, tpgid, flags.
    std::istringstream fields{line.substr(line.rfind(')') + 1)};
    std::string skipped;
    for (int i = 0; i < 6; ++i) {
      fields >> skipped;
    }
    unsigned long flags = 0;
    if (fields >> flags && (flags & EXITING) == 0) {
      ++n;
    }
  }
  return n;
}

}  // namespace lofthaven::test
