// Where the lock file lies on macOS: the user's own temporary folder, which
// the system keeps per user (a LaunchAgent, the app and Terminal all get the
// same), else one under /tmp whose name holds the user's number.
#include <unistd.h>

#include <string>

#include "platform/instance_lock/lock_file.hpp"

namespace lofthaven::platform {

namespace {

// confstr's name for the per-user temporary folder (_CS_DARWIN_USER_TEMP_DIR
// in Apple's <unistd.h>). Where the system does not know it, confstr
// answers 0 and the environment's folder is used.
constexpr int DARWIN_USER_TEMP_DIR = 65537;

}  // namespace

std::optional<std::string> system_user_temp() {
  const std::size_t size = ::confstr(DARWIN_USER_TEMP_DIR, nullptr, 0);
  if (size == 0) {
    return std::nullopt;
  }
  std::string text(size, '\0');
  if (::confstr(DARWIN_USER_TEMP_DIR, text.data(), text.size()) == 0) {
    return std::nullopt;
  }
  text.resize(text.find('\0'));
  return text.empty() ? std::nullopt : std::optional<std::string>{std::move(text)};
}

std::vector<std::filesystem::path> lock_places(const LockEnvironment& env) {
  const std::string name = "lofthaven-bridge-" + std::to_string(env.uid) + ".lock";
  std::vector<std::filesystem::path> places;
  for (const auto& dir : {env.user_temp, env.temp_dir}) {
    if (dir && std::filesystem::path{*dir}.is_absolute()) {
      add_place(places, std::filesystem::path{*dir} / name);
    }
  }
  add_place(places, env.shared_temp / name);
  return places;
}

}  // namespace lofthaven::platform
