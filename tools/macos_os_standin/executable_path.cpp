// For the macOS program built on another system (the macos preset): the one
// call of a Mac's own libraries that os_macos.cpp makes, answered as a Mac
// answers it, from what this system knows.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" int _NSGetExecutablePath(char* buf, std::uint32_t* bufsize) {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const auto needed = static_cast<std::uint32_t>(path.size() + 1);
  // Like the Mac's: -1 and the size needed when the buffer is too small.
  if (ec || buf == nullptr || *bufsize < needed) {
    *bufsize = needed;
    return -1;
  }
  std::memcpy(buf, path.c_str(), needed);
  return 0;
}
