#include "surfaces/status/status_handler.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string_view>

#include <boost/beast/http/write.hpp>

#include "surfaces/status/embedded_files.hpp"
#include "surfaces/status/page_address.hpp"

namespace lofthaven {

namespace http = boost::beast::http;

namespace {

constexpr unsigned HTTP_1_0 = 10;

StatusResponse empty_response(http::status status) {
  StatusResponse response{status, HTTP_1_0};
  return response;
}

// The value of `name` when the request has exactly one such field; nothing
// when it has none; "more" when it has several, which no browser sends.
enum class Count : std::uint8_t { none, one, more };
Count field_of(const StatusRequest& request, http::field name, std::string_view& value) {
  const auto [first, last] = request.equal_range(name);
  if (first == last) {
    return Count::none;
  }
  if (std::next(first) != last) {
    return Count::more;
  }
  value = first->value();
  return Count::one;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// True when the Host names this computer: 127.0.0.1, localhost or [::1],
// with or without a port. A browser always sends the host name of the page's
// own address, so a web site that points its name at 127.0.0.1 to pass as
// this computer shows here by its name. A request without Host (a plain
// HTTP/1.0 client on this computer) names no other computer.
bool names_this_computer(const StatusRequest& request) {
  std::string_view host;
  switch (field_of(request, http::field::host, host)) {
    case Count::none:
      return true;
    case Count::more:
      return false;
    case Count::one:
      break;
  }
  const std::size_t name_end = host.starts_with('[') ? host.find(']') + 1 : host.find(':');
  const std::string_view name = host.substr(0, name_end);
  if (name_end != std::string_view::npos && name_end < host.size()) {
    const std::string_view port = host.substr(name_end);
    const bool digits = port.size() >= 2 && port.size() <= 6 && port.front() == ':' &&
                        std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      return false;
    }
  }
  return name == "127.0.0.1" || name == "[::1]" || equal_ignoring_case(name, "localhost");
}

}  // namespace

extern const std::string_view PRODUCT_ORIGIN = "https://" LOFTHAVEN_BRIDGE_PAGE_HOST;

const std::string_view PAGE_CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

namespace {

const std::string PAGE_FOLDER = std::string{PAGE_PATH} + "/";
constexpr std::string_view PAGE_INDEX = "index.html";

// The headers of every answer under the page's path, after its own: the page
// runs only its own files, reads only this endpoint, is framed by nobody,
// and is never kept.
void page_headers(StatusResponse& response) {
  response.insert("Content-Security-Policy", PAGE_CSP);
  response.insert("X-Content-Type-Options", "nosniff");
  response.insert(http::field::cache_control, "no-store");
}

// The page at "/dashboard" and its files at "/dashboard/<name>". The folder's
// own address sends the browser to the page's, where the page's relative
// addresses resolve into the folder. Same-origin only: no CORS header.
StatusResponse page_file(std::string_view path) {
  if (path == PAGE_FOLDER) {
    auto response = empty_response(http::status::moved_permanently);
    response.insert(http::field::location, PAGE_PATH);
    page_headers(response);
    return response;
  }
  const std::string_view name = path == PAGE_PATH ? PAGE_INDEX : path.substr(PAGE_FOLDER.size());
  const auto files = dashboard_files();
  const auto file = std::find_if(files.begin(), files.end(), [name](const EmbeddedFile& f) { return f.name == name; });
  if (file == files.end()) {
    auto response = empty_response(http::status::not_found);
    page_headers(response);
    return response;
  }
  auto response = empty_response(http::status::ok);
  response.body() = file->bytes;
  response.insert(http::field::content_type, file->content_type);
  response.insert(http::field::content_length, std::to_string(file->bytes.size()));
  page_headers(response);
  return response;
}

}  // namespace

void StatusHandler::cors(StatusResponse& response) {
  response.insert(http::field::access_control_allow_origin, "*");
  response.insert(http::field::cache_control, "no-store");
}

void StatusHandler::product_cors(const StatusRequest& request, StatusResponse& response) const {
  std::string_view origin;
  if (field_of(request, http::field::origin, origin) == Count::one && origin == settings_.product_origin) {
    response.insert(http::field::access_control_allow_origin, origin);
  }
  response.insert(http::field::cache_control, "no-store");
  // The answer depends on Origin: no cache may hand one origin's to another.
  response.insert(http::field::vary, "Origin");
}

StatusResponse StatusHandler::handle(const StatusRequest& request) const {
  std::string_view host;
  if (request.version() >= 11 && field_of(request, http::field::host, host) == Count::none) {
    return standard_error(http::status::bad_request, request.method() == http::verb::head);  // HTTP/1.1 needs Host
  }
  if (request.method() == http::verb::options) {
    auto response = empty_response(http::status::no_content);
    cors(response);
    response.insert(http::field::access_control_allow_methods, "GET, OPTIONS");
    response.insert(http::field::access_control_allow_headers, "*");
    return response;
  }
  if (request.method() != http::verb::get) {
    return standard_error(http::status::not_implemented, request.method() == http::verb::head);
  }

  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  // The status record is open to every page; the shot history and the
  // simulator's state only to the product's, and only under this computer's
  // own name.
  const bool open = path == "/" || path == "/status";
  const bool page = path == PAGE_PATH || path.starts_with(PAGE_FOLDER);
  const bool guarded = path == "/shots" || path == "/simulator" || page;
  if (!open && !guarded) {
    auto response = empty_response(http::status::not_found);
    cors(response);
    return response;
  }
  if (guarded && !names_this_computer(request)) {
    auto response = empty_response(http::status::misdirected_request);
    response.insert(http::field::cache_control, "no-store");
    return response;
  }
  if (page) {
    return page_file(path);
  }

  auto response = empty_response(http::status::ok);
  response.body() = open               ? status_json(record_->snapshot())
                    : path == "/shots" ? shots_json(record_->shots_newest_first())
                                       : simulator_json(record_->simulator());
  response.insert(http::field::content_type, "application/json");
  response.insert(http::field::content_length, std::to_string(response.body().size()));
  if (open) {
    cors(response);
  } else {
    product_cors(request, response);
  }
  // Never to be read as anything but the JSON it is.
  response.insert("X-Content-Type-Options", "nosniff");
  return response;
}

StatusResponse standard_error(http::status status, bool head_request) {
  auto response = empty_response(status);
  std::string body = std::to_string(static_cast<unsigned>(status));
  body += ' ';
  body += http::obsolete_reason(status);
  body += '\n';
  response.insert(http::field::content_type, "text/plain; charset=utf-8");
  response.insert(http::field::content_length, std::to_string(body.size()));
  if (!head_request) {
    response.body() = std::move(body);
  }
  return response;
}

std::string wire_bytes(const StatusResponse& response) {
  std::ostringstream out;
  out << response;
  return std::move(out).str();
}

}  // namespace lofthaven
