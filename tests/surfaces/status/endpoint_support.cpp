/*
 * Supplies status endpoint tests with requests, exact response bytes and a plain TCP client. A
 * request can go straight to the handler through answer_without_network, or over loopback through
 * fetch, which opens a RawConnection, sends, and reads until the peer closes. The response
 * builders spell out each header in a fixed order, so their results suit a byte-for-byte
 * comparison. RawConnection owns one socket from its constructor until its destructor or reset. A
 * failed connection throws, while a failed send or a missing close is reported through return
 * values.
 */
#include "tests/surfaces/status/endpoint_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace lofthaven::test {

// Each call makes a separate record that is not freed, so the reference stays valid for threads
// that outlast the test.
StatusRecord& lasting_record() { return *new StatusRecord; }  // NOLINT(cppcoreguidelines-owning-memory)

std::string answer_without_network(const StatusHandler& handler, std::string_view raw) {
  namespace http = boost::beast::http;
  http::request_parser<http::empty_body> parser;
  boost::system::error_code ec;
  // Without eager parsing, put stops after the header; any bytes behind it are left unread.
  parser.eager(false);
  parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  // The raw text has to include the blank line that ends the header. A failure is recorded here,
  // but the handler is still called with what was parsed.
  EXPECT_TRUE(parser.is_header_done()) << ec.message();
  return wire_bytes(handler.handle(parser.get()));
}

// Content-Length counts bytes, not characters: {"a":1} gives 7, and an "é" in UTF-8 counts as 2.
std::string ok_response(std::string_view body) {
  return "HTTP/1.0 200 OK\r\n"
         "Content-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "Cache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "\r\n" +
         std::string{body};
}

// An empty allowed_origin leaves out the Allow-Origin line altogether, while "Vary: Origin" stays
// in both cases.
std::string product_only_response(std::string_view body, std::string_view allowed_origin) {
  std::string allow;
  if (!allowed_origin.empty()) {
    allow = "Access-Control-Allow-Origin: " + std::string{allowed_origin} + "\r\n";
  }
  return "HTTP/1.0 200 OK\r\n"
         "Content-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n" + allow +
         "Cache-Control: no-store\r\n"
         "Vary: Origin\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "\r\n" +
         std::string{body};
}

// Written out here, not taken from the handler, so a change to it shows.
constexpr std::string_view PAGE_HEADERS =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Cache-Control: no-store\r\n";

// PAGE_HEADERS already ends its last line, so the extra "\r\n" forms the blank line before the
// body.
std::string page_response(std::string_view content_type, std::string_view body) {
  return "HTTP/1.0 200 OK\r\n"
         "Content-Type: " +
         std::string{content_type} + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string{PAGE_HEADERS} + "\r\n" + std::string{body};
}

const std::string PAGE_NOT_FOUND = "HTTP/1.0 404 Not Found\r\n" + std::string{PAGE_HEADERS} + "\r\n";
const std::string PAGE_MOVED =
    "HTTP/1.0 301 Moved Permanently\r\nLocation: /dashboard\r\n" + std::string{PAGE_HEADERS} + "\r\n";

// Binary mode keeps the bytes free of newline conversion. A file that cannot be opened fails the
// test by name and yields an empty string.
std::string page_file(std::string_view name) {
  std::ifstream in{std::string{LOFTHAVEN_SOURCE_DIR "/surfaces/dashboard/"} + std::string{name}, std::ios::binary};
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// When a constructor throws, the destructor does not run, so a failed connect has to close the
// socket itself before throwing.
RawConnection::RawConnection(std::uint16_t port) : fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)} {
  if (fd_ < 0) {
    throw std::runtime_error{"socket failed"};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error{"connect failed"};
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// One call may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// other 6. MSG_NOSIGNAL turns writing to a closed peer into an error return instead of a signal
// that would end the process.
bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A close or an error by the peer also counts as readable; the following recv tells which it is.
bool RawConnection::readable_within(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

RawConnection::Received RawConnection::read_to_close(std::chrono::milliseconds limit) {
  Received received;
  // The limit covers the whole read, not each chunk, so a peer that sends slowly cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 4096> chunk{};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The check for zero or less also keeps a negative timeout from poll, which would wait without
    // end.
    if (left.count() <= 0 || !readable_within(left)) {
      return received;
    }
    const auto n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    // An error such as a connection reset counts as closed too, with the bytes received so far
    // kept.
    if (n <= 0) {
      received.closed = true;
      return received;
    }
    received.bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

void RawConnection::reset() {
  // Lingering for zero seconds makes close drop the connection with a reset instead of the normal
  // ending.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd_);
  // Marks the socket as gone, so the destructor does not close a number that may since belong to
  // another file.
  fd_ = -1;
}

std::optional<std::string> fetch(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit) {
  RawConnection connection{port};
  if (!connection.send(request)) {
    return std::nullopt;
  }
  auto received = connection.read_to_close(limit);
  // Without a close within the limit, the partial bytes are dropped, so a result is what arrived
  // up to the end of the connection.
  if (!received.closed) {
    return std::nullopt;
  }
  return std::move(received.bytes);
}

std::string body_of(std::string_view response) {
  const auto end = response.find("\r\n\r\n");
  // The 4 skips the blank line itself: in "A\r\n\r\nxy" it is found at 1 and the body starts at 5.
  // A response without one gives the same empty string as an empty body.
  return end == std::string_view::npos ? std::string{} : std::string{response.substr(end + 4)};
}

}  // namespace lofthaven::test
