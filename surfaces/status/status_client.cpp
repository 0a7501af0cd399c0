/*
 * Reads the status record over one short HTTP exchange and turns its JSON into a snapshot.
 * Connect, write and read are chained as nested callbacks on an event loop that belongs to the
 * call, and the calling thread drives that loop itself. The body goes to the parser only after a
 * complete 200 answer, so a failure at any step leaves the result empty. No state is kept between
 * calls.
 */
#include "surfaces/status/status_client.hpp"

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace lofthaven {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

// The record is a few hundred bytes; anything far larger is not it.
constexpr std::uint32_t BODY_LIMIT = 16 * 1024;

}  // namespace

std::optional<StatusSnapshot> parse_status_json(std::string_view body) {
  boost::system::error_code ec;
  const json::value parsed = json::parse(body, ec);
  if (ec || !parsed.is_object()) {
    return std::nullopt;
  }
  const json::object& o = parsed.get_object();
  // if_contains gives a null pointer for an absent key, which keeps a missing "sim" (rejected)
  // apart from "sim": null (accepted).
  const auto member = [&](std::string_view key) -> const json::value* { return o.if_contains(key); };
  const json::value* running = member("running");
  const json::value* sim = member("sim");
  const json::value* sim_found = member("simFound");
  const json::value* ble = member("bleConnected");
  const json::value* ready = member("ready");
  const json::value* port = member("port");
  const json::value* shots = member("shots");
  // Every type is checked before any value is taken, because the get_ calls below require the
  // matching kind. A number written 5.0 parses as a double and is refused where 5 passes; extra
  // members are ignored.
  if (running == nullptr || !running->is_bool() || sim == nullptr || !(sim->is_string() || sim->is_null()) ||
      sim_found == nullptr || !sim_found->is_bool() || ble == nullptr || !ble->is_bool() || ready == nullptr ||
      !ready->is_bool() || port == nullptr || !(port->is_int64() || port->is_null()) || shots == nullptr ||
      !shots->is_int64()) {
    return std::nullopt;
  }
  StatusSnapshot s;
  s.running = running->get_bool();
  if (sim->is_string()) {
    s.sim = std::string{sim->get_string()};
  }
  s.sim_found = sim_found->get_bool();
  s.ble_connected = ble->get_bool();
  s.ready = ready->get_bool();
  if (port->is_int64()) {
    s.port = port->get_int64();
  }
  s.shots = shots->get_int64();
  return s;
}

std::optional<StatusSnapshot> read_status(std::uint16_t port, std::chrono::milliseconds limit) {
  try {
    asio::io_context io{1};
    beast::tcp_stream stream{io};
    beast::flat_buffer buffer;
    http::request<http::empty_body> request{http::verb::get, "/status", 10};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::response_parser<http::string_body> parser;
    // A body over 16384 bytes ends the read with an error, so it never reaches the JSON parser.
    parser.body_limit(BODY_LIMIT);
    std::optional<StatusSnapshot> result;

    // One limit for the whole exchange: it runs on while the steps follow.
    stream.expires_after(limit);
    const asio::ip::tcp::endpoint endpoint{asio::ip::address_v4::loopback(), port};
    // The callbacks hold references to this function's locals, which stay alive because run()
    // below returns only when no operation is pending. A step that fails starts no other, and so
    // lets the loop run dry.
    stream.async_connect(endpoint, [&](const boost::system::error_code& connected) {
      if (connected) {
        return;
      }
      http::async_write(stream, request, [&](const boost::system::error_code& written, std::size_t /*bytes*/) {
        if (written) {
          return;
        }
        http::async_read(stream, buffer, parser, [&](const boost::system::error_code& read, std::size_t /*bytes*/) {
          if (!read && parser.get().result() == http::status::ok) {
            result = parse_status_json(parser.get().body());
          }
        });
      });
    });
    // Blocks until the chain ends. When the limit passes, the stream cancels the pending step, its
    // callback gets an error and result stays empty.
    io.run();
    return result;
  } catch (...) {
    return std::nullopt;  // no socket to be had: nothing read
  }
}

}  // namespace lofthaven
