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
#include <string_view>
#include <utility>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "engine/status.hpp"

namespace lofthaven {

using StatusRequest = boost::beast::http::request_header<>;
using StatusResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The origin of the product's own web page, from the build's bridge page
// host: "https://lofthaven.app" unless the build names another.
extern const std::string_view PRODUCT_ORIGIN;

// The Content-Security-Policy of the golfer's page and its files.
extern const std::string_view PAGE_CSP;

// Who may read the shot history and the simulator's state.
struct EndpointSettings {
  // The one web origin whose pages may read "/shots" and "/simulator" in a
  // browser. Tests serve pages of their own and name their origin here.
  std::string product_origin{PRODUCT_ORIGIN};
};

class StatusHandler {
 public:
  explicit StatusHandler(const StatusRecord& record, EndpointSettings settings = {})
      : record_{&record}, settings_{std::move(settings)} {}

  // The whole answer to one request: OPTIONS on any path 204 with the CORS
  // headers; GET "/" or "/status" (query ignored) 200 with the record's JSON,
  // open to every origin; "/shots" and "/simulator" 200 with the recent shots
  // and the simulator's state, readable across origins only by the product's
  // page, and 421 when the Host names another computer; "/dashboard" the
  // golfer's page and "/dashboard/<name>" its files, same-origin only, 421
  // likewise; any other GET 404; every other method the server's standard 501.
  [[nodiscard]] StatusResponse handle(const StatusRequest& request) const;

 private:
  // Adds the two headers every open answer of ours carries, in this order:
  // "Access-Control-Allow-Origin" and "Cache-Control".
  static void cors(StatusResponse& response);
  // The headers of an answer only the product's page may read: its origin
  // in "Access-Control-Allow-Origin" when the request comes from it, then
  // "Cache-Control" and "Vary: Origin".
  void product_cors(const StatusRequest& request, StatusResponse& response) const;

  const StatusRecord* record_;
  EndpointSettings settings_;
};

// The server's standard answer for `status` (an error): a short plain-text
// body naming the status, none of the endpoint's own headers. For a HEAD
// request the body is left out and only its length announced.
[[nodiscard]] StatusResponse standard_error(boost::beast::http::status status, bool head_request = false);

// The exact bytes a response is sent as: HTTP/1.0 status line, headers in
// insertion order, blank line, body.
[[nodiscard]] std::string wire_bytes(const StatusResponse& response);

}  // namespace lofthaven
