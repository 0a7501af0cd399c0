#pragma once
// Writing an auto-start entry's file, shared by the installers that write one
// (those of POSIX systems; the Windows entry is a registry value).

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/utf8.hpp"

namespace lofthaven::startup {

// `path` as UTF-8 text, for messages and for files that name it. A POSIX
// path is bytes: check it with is_utf8 before an entry names it.
[[nodiscard]] std::string utf8(const std::filesystem::path& path);

// Whether `text` is well-formed UTF-8: lofthaven::is_utf8.
using lofthaven::is_utf8;

// Creates `folder` with any missing parents and writes `text` to the file
// `name` in it, replacing any file there; the file is 0644 and the folders
// it creates 0755 whatever the umask, and the file is on the disk before it
// takes the entry's place. Returns the file's path; on failure writes `failure` and what went
// wrong as one line to `err` and returns nullopt.
std::optional<std::filesystem::path> install_file(const std::filesystem::path& folder, std::string_view name,
                                                  std::string_view text, std::ostream& err, std::string_view failure);

}  // namespace lofthaven::startup
