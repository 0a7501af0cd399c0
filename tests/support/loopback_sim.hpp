#pragma once
// A simulator stand-in on an ephemeral loopback port, living on the same
// io_context as the engine under test, so tests are deterministic and fast.
// Engine thread only. It accepts every connection, reads and keeps all it is
// sent, and answers what the test tells it to.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "tests/support/accepted_connections.hpp"

namespace lofthaven::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct LoopbackConnection {
  tcp::socket socket;
  std::string received;
  bool ended = false;
  explicit LoopbackConnection(tcp::socket s) : socket{std::move(s)} {}
};

class LoopbackSim : public AcceptedConnections<LoopbackConnection> {
 public:
  using Connection = LoopbackConnection;

  explicit LoopbackSim(asio::io_context& io, std::uint16_t port = 0) : io_{io} { listen(port); }
  ~LoopbackSim() { stop(); }
  LoopbackSim(const LoopbackSim&) = delete;
  LoopbackSim& operator=(const LoopbackSim&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Replies sent to every new connection as fast as it takes them.
  void flood_replies(bool on) { flood_ = on; }

  // Writes `pieces` to `conn` one after another, `gap` apart, so they reach
  // the other side in separate reads as a real sender's replies may.
  void send(const std::shared_ptr<Connection>& conn, std::vector<std::string> pieces,
            std::chrono::milliseconds gap = std::chrono::milliseconds{20}) {
    if (pieces.empty()) {
      return;
    }
    auto data = std::make_shared<std::string>(std::move(pieces.front()));
    pieces.erase(pieces.begin());
    asio::async_write(
        conn->socket, asio::buffer(*data),
        [this, conn, data, rest = std::move(pieces), gap](boost::system::error_code ec, std::size_t) mutable {
          if (ec || rest.empty()) {
            return;
          }
          auto timer = std::make_shared<asio::steady_timer>(io_, gap);
          timer->async_wait([this, conn, timer, rest = std::move(rest), gap](boost::system::error_code) mutable {
            send(conn, std::move(rest), gap);
          });
        });
  }

  // Stops accepting and closes every connection (the simulator quits).
  void stop() {
    boost::system::error_code ignored;
    if (acceptor_) {
      acceptor_->close(ignored);
      acceptor_.reset();
    }
    for (const auto& c : connections()) {
      c->socket.close(ignored);
    }
  }

  // Closes the accepted connections but keeps listening.
  void drop_connections() {
    boost::system::error_code ignored;
    for (const auto& c : connections()) {
      c->socket.close(ignored);
    }
  }

  // Listens again on the same port (the simulator restarted).
  void restart() { listen(port_); }

 private:
  void listen(std::uint16_t port) {
    acceptor_ = std::make_unique<tcp::acceptor>(io_);
    const tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), port};
    acceptor_->open(ep.protocol());
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(ep);
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    accept();
  }

  void accept() {
    acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        return;
      }
      auto conn = std::make_shared<Connection>(std::move(socket));
      add(conn);
      read(conn);
      if (flood_) {
        flood(conn);
      }
      if (acceptor_) {
        accept();
      }
    });
  }

  void read(const std::shared_ptr<Connection>& conn) {
    auto buf = std::make_shared<std::array<char, 8192>>();
    conn->socket.async_read_some(asio::buffer(*buf), [this, conn, buf](boost::system::error_code ec, std::size_t n) {
      if (keep(conn, ec, std::string_view{buf->data(), n})) {
        read(conn);
      }
    });
  }

  void flood(const std::shared_ptr<Connection>& conn) {
    static const std::string chunk(16384, 'r');
    asio::async_write(conn->socket, asio::buffer(chunk), [this, conn](boost::system::error_code ec, std::size_t) {
      if (!ec) {
        flood(conn);
      }
    });
  }

  asio::io_context& io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  bool flood_ = false;
};

// The same stand-in on a loop and thread of its own, for tests whose engine
// runs on another thread (test::EngineThread). Only its port is read from
// outside.
class LoopbackSimThread {
 public:
  LoopbackSimThread() : thread_{[this] { io_.run(); }} {}
  LoopbackSimThread(const LoopbackSimThread&) = delete;
  LoopbackSimThread& operator=(const LoopbackSimThread&) = delete;
  ~LoopbackSimThread() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  LoopbackSim sim_{io_};  // listening before the thread starts
  std::uint16_t port_ = sim_.port();
  std::thread thread_;
};

}  // namespace lofthaven::test
