// The operating-system helpers that only Linux answers its own way.
#include <system_error>

#include "platform/os.hpp"

namespace lofthaven::platform {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) {
    return std::nullopt;
  }
  return path;
}

}  // namespace lofthaven::platform
