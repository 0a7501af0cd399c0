#pragma once
// Whether a start-at-login entry may name a program where it lies now. macOS
// runs an app opened straight from a download through App Translocation: from
// a random read-only copy under .../AppTranslocation/..., gone after a
// restart. An app run from a disk image lies on a read-only volume that is
// gone once ejected. An entry naming either would start nothing at the next
// login, so the installers refuse and tell the golfer to move the app first.
//
// Threading: any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace lofthaven::startup {

// Whether `program` lies inside a translocated copy (a path component
// "AppTranslocation"). Looks at the path only.
[[nodiscard]] bool is_translocated(const std::filesystem::path& program);

// Whether `program` lies on a volume mounted read-only. False when the
// system cannot tell (the path does not exist).
[[nodiscard]] bool on_read_only_volume(const std::filesystem::path& program);

// Why no entry may name `program`, in the golfer's words; nullopt when one may.
[[nodiscard]] std::optional<std::string> transient_location_reason(const std::filesystem::path& program);

}  // namespace lofthaven::startup
