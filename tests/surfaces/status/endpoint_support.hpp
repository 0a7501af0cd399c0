#pragma once
// Helpers for the status endpoint's tests: a raw loopback client that sees
// exactly the bytes on the wire, the answers it should see, and counts of
// this process's threads and descriptors. The real engine on a thread of its
// own is test::EngineThread; simulators, short timings, unused ports and
// waiting come from the rest of tests/support.
//
// Threading: each object is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "engine/status.hpp"
#include "surfaces/status/status_handler.hpp"
#include "tests/support/engine_thread.hpp"
#include "tests/support/fast_settings.hpp"
#include "tests/support/loopback_sim.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process_figures.hpp"
#include "tests/support/wait.hpp"

namespace lofthaven::test {

using namespace std::chrono_literals;

// The initial status body, written out by hand.
inline constexpr std::string_view INITIAL_JSON =
    R"({"running": true, "sim": null, "simFound": false, "bleConnected": false, "ready": false, "port": null, "shots": 0})";

// A status record that is never destroyed: an endpoint serves the record it
// was given until the process ends, even during exit.
StatusRecord& lasting_record();

// The complete 200 answer for `body`.
std::string ok_response(std::string_view body);

// The complete 200 answer of "/shots" or "/simulator" for `body`, naming
// `allowed_origin` when the request came from the product's page.
std::string product_only_response(std::string_view body, std::string_view allowed_origin = {});

// The complete 200 answer of the golfer's page or one of its files.
std::string page_response(std::string_view content_type, std::string_view body);
// The page's 404, and its folder's redirect to the page.
extern const std::string PAGE_NOT_FOUND;
extern const std::string PAGE_MOVED;
// The bytes of the page's file `name`, read from the source tree.
std::string page_file(std::string_view name);

// The complete 421, 404 and preflight answers.
inline const std::string MISDIRECTED =
    "HTTP/1.0 421 Misdirected Request\r\n"
    "Cache-Control: no-store\r\n"
    "\r\n";
inline const std::string NOT_FOUND =
    "HTTP/1.0 404 Not Found\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Cache-Control: no-store\r\n"
    "\r\n";
inline const std::string PREFLIGHT =
    "HTTP/1.0 204 No Content\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Cache-Control: no-store\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "\r\n";

// The handler alone, without a network: parse `raw` and answer it.
std::string answer_without_network(const StatusHandler& handler, std::string_view raw);

// A blocking client socket on 127.0.0.1 (plain POSIX, so nothing is hidden).
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);  // throws std::runtime_error if it cannot connect
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  // False if the server no longer takes bytes.
  bool send(std::string_view bytes);

  struct Received {
    std::string bytes;
    bool closed = false;  // the server ended the connection (FIN or reset) in time
  };
  // Everything until the server closes, or until `limit` has passed.
  Received read_to_close(std::chrono::milliseconds limit);
  // Waits up to `limit` for the server to close or send; true if it did.
  bool readable_within(std::chrono::milliseconds limit);
  // Ends the connection with a reset instead of a close.
  void reset();

 private:
  int fd_ = -1;
};

// One request on a fresh connection; the answer up to the server's close.
// Empty optional if the server did not close within `limit`.
std::optional<std::string> fetch(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit = 10s);

// The body of a complete response (after the blank line).
std::string body_of(std::string_view response);

}  // namespace lofthaven::test
