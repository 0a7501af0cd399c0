#pragma once
// The local status endpoint: the status record as JSON over HTTP/1.0 on
// 127.0.0.1, for the product's web page in a browser on the same computer.
//
// Threading: start it from any thread. It serves on background threads of
// its own (one detached listener, plus one short-lived thread per request,
// bounded and reaped by the listener) that nothing waits for: they never
// keep the process alive and need no shutdown.
// It writes nothing to the console and never throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/constants.hpp"
#include "engine/status.hpp"
#include "surfaces/status/status_handler.hpp"

namespace lofthaven {

// Serves snapshots of `record` on 127.0.0.1:`port` for the rest of the
// process, so `record` must live as long as the process. Best effort: when
// the port cannot be bound (for instance another bridge holds it) it returns
// silently and there is no endpoint.
void start_status_server(StatusRecord& record, std::uint16_t port = STATUS_HTTP_PORT);

// Bounds that keep one misbehaving local client from holding the endpoint's
// threads or the process's descriptors. The defaults are what
// start_status_server uses; tests shorten the times.
struct StatusServerLimits {
  // From accept to the end of the request header; a slower client is dropped
  // (checked every 100 ms).
  std::chrono::milliseconds header_timeout{5000};
  // From the answer being ready to the client having taken its last byte;
  // a client that reads slower is cut off (checked every 100 ms).
  std::chrono::milliseconds answer_timeout{5000};
  // Request line plus header fields; beyond it the answer is 414 or 431.
  std::size_t header_limit = 8192;
  // Requests handled at once, one thread each; further requests wait.
  std::size_t max_request_threads = 8;
  // Connections open at once in any phase. Past it the connection that has
  // waited longest on its client is closed to make room, or if none is
  // waiting on its client, the new one.
  std::size_t max_connections = 256;
  // After the response: how long, and how many bytes, unread input is
  // drained before closing, so the client receives the response rather
  // than a reset.
  std::chrono::milliseconds linger_timeout{1000};
  std::size_t linger_limit = std::size_t{64} * 1024;
};

// start_status_server with explicit limits and, for tests, another product
// origin. Returns the port it listens on (the chosen one when `port` is 0),
// or nothing when it could not bind.
std::optional<std::uint16_t> start_status_server_with_limits(StatusRecord& record, std::uint16_t port,
                                                             const StatusServerLimits& limits,
                                                             EndpointSettings settings = {});

}  // namespace lofthaven
