// Writing an auto-start entry's file on POSIX systems (only they write one).
#include "startup/install_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

namespace lofthaven::startup {
namespace {

namespace fs = std::filesystem;

// Readable by all, writable by the owner alone, whatever the umask: what runs
// at login must not be changeable by another user, and launchd skips a
// property list that the group or others may write.
constexpr mode_t FILE_MODE = 0644;
constexpr mode_t FOLDER_MODE = 0755;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Creates `folder` and each missing parent as FOLDER_MODE. Folders that
// exist are left as they are.
std::error_code create_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (auto at = folder; !at.empty() && !fs::is_directory(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    if (at.parent_path() == at) {
      break;
    }
  }
  std::reverse(missing.begin(), missing.end());  // the outermost first
  for (const auto& at : missing) {
    if (::mkdir(at.c_str(), FOLDER_MODE) != 0) {
      if (errno != EEXIST) {
        return last_error();
      }
      // Made meanwhile by someone else, or a file in the way.
      if (!fs::is_directory(at, ec)) {
        return std::make_error_code(std::errc::not_a_directory);
      }
      continue;
    }
    if (::chmod(at.c_str(), FOLDER_MODE) != 0) {
      return last_error();
    }
  }
  return {};
}

// Creates a new file beside the entry under a name nobody can have chosen in
// advance: O_EXCL and O_NOFOLLOW make a file or link planted there an error
// instead of something written through. Returns the descriptor, or -1 with
// errno set.
int create_partial(const fs::path& folder, std::string_view name, fs::path& partial) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random{seed()};
  std::uniform_int_distribution<std::size_t> letter{0, sizeof LETTERS - 2};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string partial_name{"."};
    partial_name.append(name).append(".");
    for (int i = 0; i < 12; ++i) {
      partial_name += LETTERS[letter(random)];
    }
    partial_name.append(".partial");
    partial = folder / fs::path{partial_name};
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::string utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

std::optional<std::filesystem::path> install_file(const std::filesystem::path& folder, std::string_view name,
                                                  std::string_view text, std::ostream& err, std::string_view failure) {
  if (const auto ec = create_folders(folder)) {
    err << failure << "cannot create the folder " << utf8(folder) << ": " << ec.message() << "\n" << std::flush;
    return std::nullopt;
  }
  auto path = folder / fs::path{std::string{name}};
  // Written beside the entry, flushed to the disk and renamed over it, so the
  // desktop, systemd or launchd never reads half a file, a failed write keeps
  // the old entry, and a crash leaves the old entry or the new one, never an
  // empty one.
  fs::path partial;
  const int fd = create_partial(folder, name, partial);
  const auto fail = [&](const std::error_code& why) {
    if (!partial.empty()) {
      (void)::unlink(partial.c_str());
    }
    err << failure << "cannot write " << utf8(path) << ": " << why.message() << "\n" << std::flush;
    return std::nullopt;
  };
  if (fd < 0) {
    const auto why = last_error();
    partial.clear();  // not ours: nothing to remove
    return fail(why);
  }
  bool written = ::fchmod(fd, FILE_MODE) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  auto why = last_error();
  if (::close(fd) != 0 && written) {
    written = false;
    why = last_error();
  }
  if (!written) {
    return fail(why);
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    return fail(last_error());
  }
  // The rename itself reaches the disk with the folder. The entry is in place
  // either way, so a folder that cannot be flushed is no failure.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    (void)::fsync(folder_fd);
    (void)::close(folder_fd);
  }
  return path;
}

}  // namespace lofthaven::startup
