#pragma once
// A simulator stand-in on an ephemeral loopback port, living on the same
// io_context as the engine under test, so tests are deterministic and fast.
// Engine thread only. It accepts every connection, reads and keeps all it is
// sent, and answers what the test tells it to; or, told to read like GSPro or
// OpenGolfSim, it reads late, takes each read as one message and answers as
// that simulator does (tests/support/simulator_habits.hpp).

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "tests/support/accepted_connections.hpp"
#include "tests/support/simulator_habits.hpp"

namespace lofthaven::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct LoopbackConnection {
  tcp::socket socket;
  std::string received;
  bool ended = false;
  // Read like a simulator: each message it took, in order, and the reads it refused.
  std::vector<std::string> accepted;
  std::size_t refused = 0;
  explicit LoopbackConnection(tcp::socket s) : socket{std::move(s)} {}
};

class LoopbackSim : public AcceptedConnections<LoopbackConnection> {
 public:
  using Connection = LoopbackConnection;

  explicit LoopbackSim(asio::io_context& io, std::uint16_t port = 0) : io_{io} { listen(port); }
  ~LoopbackSim() {
    *alive_ = false;
    stop();
  }
  LoopbackSim(const LoopbackSim&) = delete;
  LoopbackSim& operator=(const LoopbackSim&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Replies sent to every new connection as fast as it takes them.
  void flood_replies(bool on) { flood_ = on; }

  // New connections are read as `kind` reads: each read `read_delay` after
  // bytes arrive, taken as one message or refused whole, answered as that
  // simulator answers, the answers `answer_gap` apart, and only then the
  // next read. (GSPro: about 50 ms late, its 201 about 50 ms after its 200.)
  void read_like(SimulatorKind kind, std::chrono::milliseconds read_delay = std::chrono::milliseconds{50},
                 std::chrono::milliseconds answer_gap = std::chrono::milliseconds{50}) {
    kind_ = kind;
    read_delay_ = read_delay;
    answer_gap_ = answer_gap;
  }
  // GSPro with no round in play answers no shot.
  void round_in_play(bool on) { round_in_play_ = on; }
  // Called the moment bytes arrive on a connection read like a simulator,
  // before the late read, with what has arrived so far (not yet read).
  std::function<void(const std::shared_ptr<Connection>&, std::string_view)> on_arrival;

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
      if (kind_) {
        read_late(conn);
      } else {
        read(conn);
      }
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

  // One read as the simulator reads: wait for bytes, wait the delay, read
  // what is there, judge it, answer, then the next.
  void read_late(const std::shared_ptr<Connection>& conn) {
    conn->socket.async_wait(tcp::socket::wait_read, [this, conn, alive = alive_](boost::system::error_code ec) {
      if (!*alive) {
        return;
      }
      if (ec) {
        conn->ended = true;
        return;
      }
      if (on_arrival) {
        std::array<char, 65536> peeked{};
        boost::system::error_code peek_error;
        const auto n = conn->socket.receive(asio::buffer(peeked), tcp::socket::message_peek, peek_error);
        on_arrival(conn, std::string_view{peeked.data(), peek_error ? 0 : n});
      }
      auto timer = std::make_shared<asio::steady_timer>(io_, read_delay_);
      timer->async_wait([this, conn, timer, alive](boost::system::error_code) {
        if (!*alive) {
          return;
        }
        auto buf = std::make_shared<std::array<char, 65536>>();
        conn->socket.async_read_some(
            asio::buffer(*buf), [this, conn, buf, alive](boost::system::error_code read_error, std::size_t n) {
              if (!*alive || !keep(conn, read_error, std::string_view{buf->data(), n})) {
                return;
              }
              auto verdict = judge_read(*kind_, std::string_view{buf->data(), n}, round_in_play_);
              if (verdict.accepted) {
                conn->accepted.push_back(*verdict.accepted);
              } else {
                ++conn->refused;
              }
              answer(conn, std::move(verdict.answers), 0);
            });
      });
    });
  }

  // Sends answers[next] and the rest, answer_gap_ apart, then reads again.
  void answer(const std::shared_ptr<Connection>& conn, std::vector<std::string> answers, std::size_t next) {
    if (next == answers.size()) {
      read_late(conn);
      return;
    }
    auto data = std::make_shared<std::vector<std::string>>(std::move(answers));
    asio::async_write(conn->socket, asio::buffer((*data)[next]),
                      [this, conn, data, next, alive = alive_](boost::system::error_code ec, std::size_t) {
                        if (!*alive || ec) {
                          return;
                        }
                        if (next + 1 == data->size()) {
                          read_late(conn);
                          return;
                        }
                        auto timer = std::make_shared<asio::steady_timer>(io_, answer_gap_);
                        timer->async_wait([this, conn, data, next, timer, alive](boost::system::error_code) {
                          if (*alive) {
                            answer(conn, std::move(*data), next + 1);
                          }
                        });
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
  std::optional<SimulatorKind> kind_;  // read like this simulator, else keep everything as it comes
  std::chrono::milliseconds read_delay_{50};
  std::chrono::milliseconds answer_gap_{50};
  bool round_in_play_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // its late reads and answers outlive it harmlessly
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
