/*
 * Joins a test on the path's text with a question to the file system; either one is enough to
 * refuse the location.
 */
#include "startup/macos/app_location.hpp"

#include <sys/statvfs.h>

#include <algorithm>

namespace lofthaven::startup {

bool is_translocated(const std::filesystem::path& program) {
  // Whole components are compared, so a folder named "MyAppTranslocation" does not match.
  return std::any_of(program.begin(), program.end(),
                     [](const std::filesystem::path& part) { return part == "AppTranslocation"; });
}

bool on_read_only_volume(const std::filesystem::path& program) {
  struct statvfs volume {};
  // The flags are read only after statvfs succeeds.
  return ::statvfs(program.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0;
}

std::optional<std::string> transient_location_reason(const std::filesystem::path& program) {
  if (!is_translocated(program) && !on_read_only_volume(program)) {
    return std::nullopt;
  }
  // Starts in lower case because callers print it after their own prefix.
  return "move Lofthaven Bridge to your Applications folder first and open it from there (it is running from a "
         "read-only place that is gone after a restart, as when opened straight from Downloads or a disk image)";
}

}  // namespace lofthaven::startup
