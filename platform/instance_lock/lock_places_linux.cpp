// Where the lock file lies on Linux: the user's runtime folder, else a
// temporary folder under a name that holds the user's number.
#include <string>

#include "platform/instance_lock/lock_file.hpp"

namespace lofthaven::platform {

std::optional<std::string> system_user_temp() { return std::nullopt; }

std::vector<std::filesystem::path> lock_places(const LockEnvironment& env) {
  const std::string uid = std::to_string(env.uid);
  std::vector<std::filesystem::path> places;
  if (env.runtime_dir && std::filesystem::path{*env.runtime_dir}.is_absolute()) {
    add_place(places, std::filesystem::path{*env.runtime_dir} / "app.lofthaven.bridge.lock");
  }
  // Where the session's runtime folder lies when the variable is not passed
  // on (a console over ssh, su, cron), so such a program still meets the
  // login service and the tray at the same file.
  add_place(places, env.session_runtime_root / uid / "app.lofthaven.bridge.lock");
  const std::string shared_name = "lofthaven-bridge-" + uid + ".lock";
  if (env.temp_dir && std::filesystem::path{*env.temp_dir}.is_absolute()) {
    add_place(places, std::filesystem::path{*env.temp_dir} / shared_name);
  }
  add_place(places, env.shared_temp / shared_name);
  return places;
}

}  // namespace lofthaven::platform
