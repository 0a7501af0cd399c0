// Fuzzes the status endpoint's request handling: arbitrary bytes go through
// the same header parser and limit the server uses, then the handler; every
// answer must be a well-formed HTTP/1.0 response whose status follows from
// the method, path and Host, whose Content-Length is its body's, whose record
// is the one published, and whose cross-origin header lets only the
// product's page read the shot history and the simulator's state; the
// golfer's page and its files go to this computer's name only, as built in,
// with their own headers and no cross-origin header.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "engine/status.hpp"
#include "surfaces/status/embedded_files.hpp"
#include "surfaces/status/status_handler.hpp"

namespace {

namespace http = boost::beast::http;

[[noreturn]] void fail(const char* what, std::string_view wire) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(wire.size()), wire.data());
  std::abort();
}

const lofthaven::StatusRecord& record() {
  static lofthaven::StatusRecord published;
  static const bool once = [] {
    lofthaven::StatusSnapshot s;
    s.sim = "GSPro";
    s.sim_found = true;
    s.port = 921;
    s.shots = 42;
    published.publish(s);
    published.add_shot({41, std::chrono::system_clock::now(), "GSPro", 312, {}});
    published.add_shot({42, std::chrono::system_clock::now(), "GSPro", 298, {}});
    published.settle_shot(41, {lofthaven::ShotOutcome::rejected, 501, "Bad format", std::nullopt, std::nullopt});
    lofthaven::SimulatorView v;
    v.sim = "GSPro";
    v.code = 501;
    v.message = "Bad format";
    published.publish_simulator(v);
    return true;
  }();
  (void)once;
  return published;
}

// Status line, header lines without stray CR or LF, blank line, then a body
// as long as Content-Length says (a HEAD answer announces it but leaves it out).
void check_form(std::string_view wire, bool head) {
  if (wire.substr(0, 9) != "HTTP/1.0 " || wire.size() < 13 || wire[12] != ' ') {
    fail("bad status line", wire);
  }
  const auto end = wire.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    fail("no end of header", wire);
  }
  const auto head_part = wire.substr(0, end + 2);
  for (std::size_t i = 0; i < head_part.size(); ++i) {
    const bool crlf = head_part[i] == '\r' && i + 1 < head_part.size() && head_part[i + 1] == '\n';
    if ((head_part[i] == '\r' && !crlf) || (head_part[i] == '\n' && (i == 0 || head_part[i - 1] != '\r'))) {
      fail("stray line break in header", wire);
    }
  }
  const auto body = wire.substr(end + 4);
  const auto at = head_part.find("\r\nContent-Length: ");
  if (at != std::string_view::npos) {
    const auto length = std::stoul(std::string{head_part.substr(at + 18, 20)});
    if (body.size() != (head ? 0 : length)) {
      fail("Content-Length differs from the body", wire);
    }
  } else if (!body.empty()) {
    fail("body without Content-Length", wire);
  }
}

// The Host rule, written again from its description: no Host, or exactly
// one naming 127.0.0.1, localhost (any case) or [::1], optionally with a
// port of one to five digits.
bool host_is_local(const http::request_header<>& request) {
  const auto count = request.count(http::field::host);
  if (count == 0) {
    return true;
  }
  if (count > 1) {
    return false;
  }
  std::string host{request[http::field::host]};
  for (auto& c : host) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host.compare(0, name.size(), name) != 0) {
      continue;
    }
    const std::string_view port = std::string_view{host}.substr(name.size());
    if (port.empty()) {
      return true;
    }
    const bool digits = port.size() >= 2 && port.size() <= 6 && port[0] == ':' &&
                        port.find_first_not_of("0123456789", 1) == std::string_view::npos;
    return digits;
  }
  return false;
}

// The one Origin the product's page sends, when the request carries exactly that.
bool from_product(const http::request_header<>& request) {
  return request.count(http::field::origin) == 1 && request[http::field::origin] == lofthaven::PRODUCT_ORIGIN;
}

// The embedded file a path under the page's names, if any.
const lofthaven::EmbeddedFile* page_file(std::string_view path) {
  constexpr std::string_view folder = "/dashboard/";
  const std::string_view name = path == "/dashboard"       ? std::string_view{"index.html"}
                                : path.starts_with(folder) ? path.substr(folder.size())
                                                           : std::string_view{};
  for (const auto& f : lofthaven::dashboard_files()) {
    if (!name.empty() && f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const lofthaven::StatusHandler handler{record()};
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);  // the server's limit
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (!parser.is_header_done() && used < size) {
    const auto n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    used += n;
    if (ec || n == 0) {
      break;
    }
  }
  if (!parser.is_header_done()) {
    // Incomplete or refused: the server answers with its standard error, if at all.
    check_form(lofthaven::wire_bytes(lofthaven::standard_error(http::status::bad_request)), false);
    return 0;
  }

  const auto& request = parser.get();
  const auto response = handler.handle(request);
  const std::string wire = lofthaven::wire_bytes(response);
  const bool head = request.method() == http::verb::head;
  check_form(wire, head);

  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const bool guarded = path == "/shots" || path == "/simulator";
  const bool page = path == "/dashboard" || path.starts_with("/dashboard/");
  const auto* file = page_file(path);
  http::status want = http::status::not_implemented;
  if (request.version() >= 11 && request.count(http::field::host) == 0) {
    want = http::status::bad_request;  // HTTP/1.1 requires Host
  } else if (request.method() == http::verb::options) {
    want = http::status::no_content;
  } else if (request.method() == http::verb::get) {
    want = (guarded || page) && !host_is_local(request)  ? http::status::misdirected_request
           : guarded || path == "/" || path == "/status" ? http::status::ok
           : path == "/dashboard/"                       ? http::status::moved_permanently
           : file != nullptr                             ? http::status::ok
                                                         : http::status::not_found;
  }
  if (response.result() != want) {
    fail("wrong status for this request", wire);
  }
  if (page && request.method() == http::verb::get && want != http::status::bad_request) {
    if (want == http::status::ok && response.body() != file->bytes) {
      fail("not the page's file", wire);
    }
    const bool page_headers =
        want == http::status::misdirected_request ||
        (response["Content-Security-Policy"] == lofthaven::PAGE_CSP && response["X-Content-Type-Options"] == "nosniff");
    if (!page_headers || response[http::field::cache_control] != "no-store" ||
        response.count(http::field::access_control_allow_origin) != 0) {
      fail("a page answer without its headers, or open to other origins", wire);
    }
    return 0;
  }
  if (want == http::status::ok) {
    const std::string published = path == "/shots"       ? lofthaven::shots_json(record().shots_newest_first())
                                  : path == "/simulator" ? lofthaven::simulator_json(record().simulator())
                                                         : lofthaven::status_json(record().snapshot());
    if (response.body() != published) {
      fail("the record served is not the one published", wire);
    }
  }
  const bool private_answer = guarded && request.method() == http::verb::get && want != http::status::bad_request;
  const auto allowed = response.find(http::field::access_control_allow_origin);
  if (private_answer) {
    const bool readable = want == http::status::ok && from_product(request);
    if (readable != (allowed != response.end()) || (readable && allowed->value() != lofthaven::PRODUCT_ORIGIN)) {
      fail("the shot history is open to a page other than the product's", wire);
    }
    if (want == http::status::ok && response[http::field::vary] != "Origin") {
      fail("an answer that depends on Origin without saying so", wire);
    }
    if (want == http::status::misdirected_request && !response.body().empty()) {
      fail("a body for a foreign host", wire);
    }
    if (response[http::field::cache_control] != "no-store") {
      fail("a private answer that may be cached", wire);
    }
  } else if (want != http::status::not_implemented && want != http::status::bad_request &&
             wire.find("\r\nAccess-Control-Allow-Origin: *\r\n") == std::string::npos) {
    fail("answer without the cross-origin header", wire);
  }
  return 0;
}
