#pragma once
// A client of the local status endpoint: the status record of the engine
// that another program of this user runs, read from its "/status" (the
// menu-bar app started beside a running bridge shows it).
//
// Threading: any thread; read_status() blocks the calling thread, within
// its limit, so call it off a UI thread. Nothing here throws.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/constants.hpp"
#include "engine/status.hpp"

namespace lofthaven {

// The snapshot that `body` (status_json's form) holds; nullopt unless it is
// one JSON object with every member of the record, each of its type.
[[nodiscard]] std::optional<StatusSnapshot> parse_status_json(std::string_view body);

// GETs "/status" from 127.0.0.1:`port`; nullopt when nothing answers, the
// answer is not a 200 with the record, or it takes longer than `limit`.
[[nodiscard]] std::optional<StatusSnapshot> read_status(std::uint16_t port = STATUS_HTTP_PORT,
                                                        std::chrono::milliseconds limit = std::chrono::seconds{2});

}  // namespace lofthaven
