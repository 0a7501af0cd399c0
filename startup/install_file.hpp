#pragma once
// Writing an auto-start entry's file, shared by the installers that write one.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace lofthaven::startup {

// `path` as UTF-8 text, for messages and for files that name it.
[[nodiscard]] std::string utf8(const std::filesystem::path& path);

// Creates `folder` with any missing parents and writes `text` to the file
// `name` in it, replacing any file there; the file is 0644 whatever the
// umask. Returns the file's path; on failure writes `failure` and what went
// wrong as one line to `err` and returns nullopt.
std::optional<std::filesystem::path> install_file(const std::filesystem::path& folder, std::string_view name,
                                                  std::string_view text, std::ostream& err, std::string_view failure);

}  // namespace lofthaven::startup
