#pragma once
// The golfer's page (the files of surfaces/dashboard), built into the
// program so the bridge serves it with nothing on disk.
//
// Constant data; any thread.

#include <span>
#include <string_view>

namespace lofthaven {

struct EmbeddedFile {
  std::string_view name;          // as in the folder, and in the page's address
  std::string_view content_type;  // from the name's extension
  std::string_view bytes;         // exactly the file's
};

// Every file of the page, in name order.
[[nodiscard]] std::span<const EmbeddedFile> dashboard_files();

}  // namespace lofthaven
