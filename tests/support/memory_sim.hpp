#pragma once
// Simulator stand-ins on in-memory streams, for tests where the real socket
// is not the point: the engine dials a MemoryNet instead of TCP, and each
// MemorySim listens there on a port of its own. MemorySim answers to the
// same calls as LoopbackSim. Everything runs on the engine's loop, and a
// connect or write completes as soon as the loop gets to it, so nothing
// waits on the wall clock but the engine's own timers, and the late reads of
// a stand-in told to read like GSPro or OpenGolfSim.

#include <array>
#include <chrono>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/sim_connection.hpp"
#include "engine/sim_link.hpp"
#include "tests/support/accepted_connections.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/simulator_habits.hpp"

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
  // Read like a simulator: each message it took, in order, and the reads it refused.
  std::vector<std::string> accepted;
  std::size_t refused = 0;
};

class MemorySim : public AcceptedConnections<MemoryConnection> {
 public:
  using Connection = MemoryConnection;

  explicit MemorySim(MemoryNet& net, std::uint16_t port = 0) : net_{net}, port_{port != 0 ? port : net.fresh_port()} {
    listen();
  }
  ~MemorySim() {
    *alive_ = false;
    stop();
  }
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

  // New connections are read as `kind` reads, as LoopbackSim::read_like has it:
  // each read `read_delay` after bytes arrive, taken as one message or
  // refused whole, answered as that simulator answers, `answer_gap` apart,
  // and only then the next read.
  void read_like(SimulatorKind kind, std::chrono::milliseconds read_delay = std::chrono::milliseconds{50},
                 std::chrono::milliseconds answer_gap = std::chrono::milliseconds{50}) {
    kind_ = kind;
    read_delay_ = read_delay;
    answer_gap_ = answer_gap;
  }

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
    if (kind_) {
      read_late(conn);
    } else {
      read(conn);
    }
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

  // One read as the simulator reads: the first bytes, then after the delay
  // all that has come since, judged as one read; its answers, then the next.
  void read_late(const std::shared_ptr<Connection>& conn) {
    auto buf = std::make_shared<std::array<char, 65536>>();
    conn->stream.async_read_some(boost::asio::buffer(*buf),
                                 [this, conn, buf, alive = alive_](boost::system::error_code ec, std::size_t n) {
                                   if (!*alive) {
                                     return;
                                   }
                                   if (ec) {
                                     keep(conn, ec, {});  // the connection ended
                                     return;
                                   }
                                   auto got = std::make_shared<std::string>(buf->data(), n);
                                   auto timer = std::make_shared<boost::asio::steady_timer>(net_.io_, read_delay_);
                                   timer->async_wait([this, conn, got, timer, alive](boost::system::error_code /*ec*/) {
                                     if (*alive) {
                                       finish_late_read(conn, got);
                                     }
                                   });
                                 });
  }

  void finish_late_read(const std::shared_ptr<Connection>& conn, const std::shared_ptr<std::string>& got) {
    if (conn->stream.unread() != 0 && !conn->stream.closed()) {
      auto buf = std::make_shared<std::array<char, 65536>>();
      conn->stream.async_read_some(boost::asio::buffer(*buf),
                                   [this, conn, got, buf, alive = alive_](boost::system::error_code ec, std::size_t n) {
                                     if (!*alive) {
                                       return;
                                     }
                                     if (!ec) {
                                       got->append(buf->data(), n);
                                     }
                                     finish_late_read(conn, got);
                                   });
      return;
    }
    if (!keep(conn, {}, *got)) {
      return;
    }
    auto verdict = judge_read(*kind_, *got);
    if (verdict.accepted) {
      conn->accepted.push_back(*verdict.accepted);
    } else {
      ++conn->refused;
    }
    answer(conn, std::make_shared<std::vector<std::string>>(std::move(verdict.answers)), 0);
  }

  // Sends (*answers)[next] and the rest, answer_gap_ apart, then reads again.
  void answer(const std::shared_ptr<Connection>& conn, const std::shared_ptr<std::vector<std::string>>& answers,
              std::size_t next) {
    if (next == answers->size()) {
      read_late(conn);
      return;
    }
    boost::asio::async_write(conn->stream, boost::asio::buffer((*answers)[next]),
                             [this, conn, answers, next, alive = alive_](boost::system::error_code ec, std::size_t) {
                               if (!*alive || ec) {
                                 return;
                               }
                               if (next + 1 == answers->size()) {
                                 read_late(conn);
                                 return;
                               }
                               auto timer = std::make_shared<boost::asio::steady_timer>(net_.io_, answer_gap_);
                               timer->async_wait([this, conn, answers, next, timer, alive](boost::system::error_code) {
                                 if (*alive) {
                                   answer(conn, answers, next + 1);
                                 }
                               });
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
  std::optional<SimulatorKind> kind_;  // read like this simulator, else keep everything as it comes
  std::chrono::milliseconds read_delay_{50};
  std::chrono::milliseconds answer_gap_{50};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // its late reads and answers outlive it harmlessly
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
