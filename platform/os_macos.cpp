// The operating-system helpers that only macOS answers its own way.
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/os.hpp"

// From the dynamic loader's public interface; declared here so this file also
// builds where the macOS headers are absent.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the loader's own name
extern "C" int _NSGetExecutablePath(char* buf, std::uint32_t* bufsize);

namespace lofthaven::platform {

std::optional<std::filesystem::path> executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::nullopt;
  }
  buffer.resize(buffer.find('\0'));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(buffer, ec);
  return ec ? std::filesystem::path{buffer} : resolved;
}

}  // namespace lofthaven::platform
