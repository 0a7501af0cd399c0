#pragma once
// Simulator stand-ins on in-memory streams, for tests where the real socket
// is not the point: the engine dials a MemoryNet instead of TCP, and each
// MemorySim listens there on a port of its own. MemorySim answers to the
// same calls as LoopbackSim. Everything runs on the engine's loop, and a
// connect or write completes as soon as the loop gets to it, so nothing
// waits on the wall clock but the engine's own timers.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/sim_connection.hpp"
#include "engine/sim_link.hpp"
#include "tests/support/accepted_connections.hpp"
#include "tests/support/memory_stream.hpp"

namespace lofthaven::test {

class MemorySim;

// Where in-memory simulators listen. A port nobody listens on refuses at
// once, like a loopback port with no listener.
class MemoryNet {
 public:
  explicit MemoryNet(boost::asio::io_context& io) : io_{io} {}

  // For SimLink::dial_with. The net must outlive the link's dialing.
  SimDialer dialer() {
    return [net = this](std::uint16_t port) { return net->dial(port); };
  }

  // A port no stand-in has had, outside the range the system hands out for
  // loopback ports, so never one of test::unused_port().
  std::uint16_t fresh_port() { return next_port_++; }

  // What each direction of a new connection buffers before its writer waits.
  std::size_t capacity = std::size_t{64} * 1024;

 private:
  friend class MemorySim;
  boost::asio::awaitable<std::optional<SimStream>> dial(std::uint16_t port);

  boost::asio::io_context& io_;
  std::map<std::uint16_t, MemorySim*> listening_;
  std::uint16_t next_port_ = 20001;
};

struct MemoryConnection {
  explicit MemoryConnection(MemoryStream s) : stream{std::move(s)} {}
  MemoryStream stream;
  std::string received;
  bool ended = false;
};

class MemorySim : public AcceptedConnections<MemoryConnection> {
 public:
  using Connection = MemoryConnection;

  explicit MemorySim(MemoryNet& net, std::uint16_t port = 0) : net_{net}, port_{port != 0 ? port : net.fresh_port()} {
    listen();
  }
  ~MemorySim() { stop(); }
  MemorySim(const MemorySim&) = delete;
  MemorySim& operator=(const MemorySim&) = delete;
  MemorySim(MemorySim&&) = delete;
  MemorySim& operator=(MemorySim&&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // While paused the simulator reads nothing more (after at most the read
  // under way), so the bridge's writes fill the buffers and wait.
  void pause_reading(bool paused) {
    paused_ = paused;
    if (!paused) {
      for (auto& conn : unread_) {
        read(conn);
      }
      unread_.clear();
    }
  }

  // Replies sent to every new connection as fast as it takes them.
  void flood_replies(bool on) { flood_ = on; }

  // Writes `pieces` to `conn`, each once the other side has read all of the
  // one before, so they reach it in separate reads as a real sender's
  // replies may.
  void send(const std::shared_ptr<Connection>& conn, std::vector<std::string> pieces) {
    if (pieces.empty()) {
      return;
    }
    auto data = std::make_shared<std::string>(std::move(pieces.front()));
    pieces.erase(pieces.begin());
    boost::asio::async_write(
        conn->stream, boost::asio::buffer(*data),
        [this, conn, data, rest = std::move(pieces)](boost::system::error_code ec, std::size_t /*n*/) mutable {
          if (!ec && !rest.empty()) {
            when_read(conn, [this, conn, rest = std::move(rest)]() mutable { send(conn, std::move(rest)); });
          }
        });
  }

  // Stops listening and closes every connection (the simulator quits).
  void stop() {
    if (listening()) {
      net_.listening_.erase(port_);
    }
    drop_connections();
  }

  // Closes the accepted connections but keeps listening.
  void drop_connections() {
    for (const auto& c : connections()) {
      c->stream.close();
    }
  }

  // Listens again on the same port (the simulator restarted).
  void restart() { listen(); }

 private:
  friend class MemoryNet;

  [[nodiscard]] bool listening() const {
    const auto it = net_.listening_.find(port_);
    return it != net_.listening_.end() && it->second == this;
  }

  void listen() {
    if (!net_.listening_.emplace(port_, this).second) {
      throw std::logic_error{"two in-memory simulators on one port"};
    }
  }

  // Takes a new connection and gives back the dialer's end of it.
  MemoryStream accept() {
    auto [ours, theirs] = MemoryStream::pair(net_.io_.get_executor(), net_.capacity);
    auto conn = std::make_shared<Connection>(std::move(ours));
    add(conn);
    read(conn);
    if (flood_) {
      flood(conn);
    }
    return std::move(theirs);
  }

  void read(const std::shared_ptr<Connection>& conn) {
    auto buf = std::make_shared<std::array<char, 8192>>();
    conn->stream.async_read_some(boost::asio::buffer(*buf),
                                 [this, conn, buf](boost::system::error_code ec, std::size_t n) {
                                   if (!keep(conn, ec, std::string_view{buf->data(), n})) {
                                     return;
                                   }
                                   if (paused_) {
                                     unread_.push_back(conn);
                                   } else {
                                     read(conn);
                                   }
                                 });
  }

  void flood(const std::shared_ptr<Connection>& conn) {
    static const std::string chunk(16384, 'r');
    boost::asio::async_write(conn->stream, boost::asio::buffer(chunk),
                             [this, conn](boost::system::error_code ec, std::size_t /*n*/) {
                               if (!ec) {
                                 flood(conn);
                               }
                             });
  }

  // Calls `then` once the other side has read everything `conn` wrote;
  // never if the connection ends first.
  void when_read(const std::shared_ptr<Connection>& conn, std::function<void()> then) {
    if (conn->stream.closed()) {
      return;
    }
    if (conn->stream.unread_by_peer() == 0) {
      then();
      return;
    }
    boost::asio::post(net_.io_, [this, conn, then = std::move(then)]() mutable { when_read(conn, std::move(then)); });
  }

  MemoryNet& net_;
  std::uint16_t port_;
  std::vector<std::shared_ptr<Connection>> unread_;  // not read from while paused
  bool flood_ = false;
  bool paused_ = false;
};

inline boost::asio::awaitable<std::optional<SimStream>> MemoryNet::dial(std::uint16_t port) {
  // A connect completes later on the loop, never inside the call.
  co_await boost::asio::post(io_, boost::asio::use_awaitable);
  const auto it = listening_.find(port);
  if (it == listening_.end()) {
    co_return std::nullopt;
  }
  co_return SimStream{it->second->accept()};
}

}  // namespace lofthaven::test
