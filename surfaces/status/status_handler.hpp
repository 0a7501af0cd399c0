#pragma once
// The status endpoint's request handling, separate from sockets: a parsed
// request header goes in, a complete response comes out. The listener in
// status_server.cpp does the network side; tests check every answer here
// byte for byte without one.
//
// Threading: StatusHandler is immutable after construction; handle() may be
// called from any number of threads at once (it reads the record only through
// StatusRecord::snapshot()). Nothing here throws except std::bad_alloc.

#include <string>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "engine/status.hpp"

namespace lofthaven {

using StatusRequest = boost::beast::http::request_header<>;
using StatusResponse = boost::beast::http::response<boost::beast::http::string_body>;

class StatusHandler {
 public:
  explicit StatusHandler(const StatusRecord& record) : record_{&record} {}

  // The whole answer to one request: OPTIONS on any path 204 with the CORS
  // headers; GET "/" or "/status" (query ignored) 200 with the record's JSON,
  // "/shots" and "/simulator" 200 with the recent shots and the simulator's
  // state; any other GET 404; every other method the server's standard 501.
  [[nodiscard]] StatusResponse handle(const StatusRequest& request) const;

 private:
  // Adds the two headers every answer of ours carries, in this order:
  // "Access-Control-Allow-Origin" and "Cache-Control".
  static void cors(StatusResponse& response);

  const StatusRecord* record_;
};

// The server's standard answer for `status` (an error): a short plain-text
// body naming the status, none of the endpoint's own headers. For a HEAD
// request the body is left out and only its length announced.
[[nodiscard]] StatusResponse standard_error(boost::beast::http::status status, bool head_request = false);

// The exact bytes a response is sent as: HTTP/1.0 status line, headers in
// insertion order, blank line, body.
[[nodiscard]] std::string wire_bytes(const StatusResponse& response);

}  // namespace lofthaven
