#include "startup/install_file.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace lofthaven::startup {
namespace {

// The reason the last C library call failed, or `fallback` when it left none.
std::string last_error(std::string_view fallback) {
  const int code = errno;
  return code != 0 ? std::generic_category().message(code) : std::string{fallback};
}

}  // namespace

std::string utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

std::optional<std::filesystem::path> install_file(const std::filesystem::path& folder, std::string_view name,
                                                  std::string_view text, std::ostream& err, std::string_view failure) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    err << failure << "cannot create the folder " << utf8(folder) << ": " << ec.message() << "\n" << std::flush;
    return std::nullopt;
  }
  auto path = folder / std::filesystem::path{std::string{name}};
  // Written beside the entry and renamed over it, so the desktop, systemd or
  // launchd never reads half a file, and a failed write keeps the old entry.
  std::string partial_name{"."};
  partial_name.append(name).append(".partial");
  auto partial = folder / std::filesystem::path{partial_name};
  const auto fail = [&](const std::string& why) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    err << failure << "cannot write " << utf8(path) << ": " << why << "\n" << std::flush;
    return std::nullopt;
  };
  errno = 0;
  std::ofstream file{partial, std::ios::binary | std::ios::trunc};
  if (!file) {
    return fail(last_error("cannot open it for writing"));
  }
  errno = 0;
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (!file) {
    return fail(last_error("the write failed"));
  }
  // Readable by all, writable by the owner alone, whatever the umask: launchd
  // skips a property list that the group or others may write.
  std::filesystem::permissions(partial,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                               std::filesystem::perm_options::replace, ec);
  if (ec) {
    return fail(ec.message());
  }
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    return fail(ec.message());
  }
  return path;
}

}  // namespace lofthaven::startup
