// The one TCP link to the golf simulator: detection, keepalive, shots.
//
// A simulator is detected by opening the very connection that is then kept:
// GSPro serves a single client and counts every connect and disconnect as the
// launch monitor dropping out, so there are no throw-away probe connections.
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/bridge.hpp"
#include "engine/sim_connection.hpp"

namespace lofthaven {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// SimConnection: one ordered write path per connection.

struct SimConnection::Pending {
  Pending(Bytes d, const asio::any_io_executor& ex)
      : data{std::move(d)}, wake{ex, asio::steady_timer::time_point::max()} {}
  Bytes data;
  asio::steady_timer wake;  // cancelled when the write is settled
  bool done = false;
  bool ok = false;

  void settle(bool success) {
    done = true;
    ok = success;
    wake.cancel();
  }
};

SimConnection::SimConnection(tcp::socket socket, std::uint16_t port, std::size_t max_pending,
                             std::chrono::milliseconds stall_limit)
    : socket_{std::move(socket)}, port_{port}, max_pending_{max_pending}, stall_limit_{stall_limit} {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);  // only write()'s direct attempt; async operations are unaffected
}

asio::awaitable<bool> SimConnection::write(Bytes data) {
  if (closing_) {
    co_return false;
  }
  if (!writer_running_ && queue_.empty()) {
    // Nothing is waiting, so order allows handing the bytes to the kernel at
    // once. Only what the kernel will not take is queued: the queue then
    // holds exactly what the simulator has left unread, and a burst that
    // merely outruns this thread never counts against the cap below.
    boost::system::error_code ec;
    const std::size_t sent = socket_.write_some(asio::buffer(data), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      close();
      co_return false;
    }
    if (sent == data.size()) {
      co_return true;
    }
    data.erase(0, sent);
  }
  if (pending_bytes_ != 0 && pending_bytes_ + data.size() > max_pending_) {
    // Far more is waiting than any simulator that still reads would leave:
    // give this connection up rather than grow without bound.
    close();
    co_return false;
  }
  auto pending = std::make_shared<Pending>(std::move(data), socket_.get_executor());
  pending_bytes_ += pending->data.size();
  queue_.push_back(pending);
  if (!writer_running_) {
    writer_running_ = true;
    asio::co_spawn(
        socket_.get_executor(), [self = shared_from_this()] { return self->writer(); }, asio::detached);
  }
  while (!pending->done) {
    co_await pending->wake.async_wait(use_tuple);
  }
  co_return pending->ok;
}

asio::awaitable<void> SimConnection::writer() {
  auto self = shared_from_this();  // keeps the connection alive while writing
  std::vector<std::shared_ptr<Pending>> batch;
  std::vector<asio::const_buffer> buffers;
  while (!queue_.empty() && !closing_) {
    // Gather what is queued into one write: same order, fewer system calls.
    batch.clear();
    buffers.clear();
    std::size_t bytes = 0;
    while (!queue_.empty() && batch.size() < 64 && bytes < 64 * 1024) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      bytes += batch.back()->data.size();
      buffers.emplace_back(asio::buffer(batch.back()->data));
    }
    // A batch (at most 64 KiB) that cannot be handed over within the stall
    // limit means the simulator stopped reading; its connection is given up.
    // Messages the kernel took whole before that still reach the simulator,
    // so they succeed; the rest fail.
    asio::steady_timer stall{socket_.get_executor(), stall_limit_};
    auto [order, write_error, written, stall_error] =
        co_await asio::experimental::make_parallel_group(asio::async_write(socket_, buffers, asio::deferred),
                                                         stall.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)stall_error;
    std::size_t settled = 0;
    for (auto& p : batch) {
      settled += p->data.size();
      pending_bytes_ -= p->data.size();
      p->settle(settled <= written);
    }
    if (write_error || written < bytes) {
      close();
    }
  }
  writer_running_ = false;
}

void SimConnection::fail_pending() {
  while (!queue_.empty()) {
    pending_bytes_ -= queue_.front()->data.size();
    queue_.front()->settle(false);
    queue_.pop_front();
  }
}

void SimConnection::close() {
  closing_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);  // the writer's and the drain's operations end
  fail_pending();
}

// ---------------------------------------------------------------------------
// Bridge: the simulator link.

// A connection attempt that callers finding no live link at the same moment
// share, so a burst of shots after a drop opens one connection, not many, and
// the shots keep their order behind the ready message.
struct Bridge::ConnectAttempt {
  ConnectAttempt(std::uint16_t p, const asio::any_io_executor& ex)
      : port{p}, wake{ex, asio::steady_timer::time_point::max()} {}
  std::uint16_t port;
  asio::steady_timer wake;
  bool done = false;
  bool ok = false;
};

bool Bridge::link_live() const { return state_.tcp_writer && !state_.tcp_writer->closing(); }

asio::awaitable<bool> Bridge::ensure_tcp(std::uint16_t port) {
  if (link_live()) {
    co_return true;
  }
  if (connecting_ && connecting_->port == port) {
    auto attempt = connecting_;
    while (!attempt->done) {
      co_await attempt->wake.async_wait(use_tuple);
    }
    co_return attempt->ok;
  }
  co_return co_await connect_new(port);
}

asio::awaitable<bool> Bridge::connect_new(std::uint16_t port) {
  auto attempt = std::make_shared<ConnectAttempt>(port, executor_);
  connecting_ = attempt;
  // Whatever way this attempt ends (even cancellation), release its sharers.
  struct Settle {
    Bridge* self;
    std::shared_ptr<ConnectAttempt> attempt;
    Settle(Bridge* b, std::shared_ptr<ConnectAttempt> a) : self{b}, attempt{std::move(a)} {}
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;
    ~Settle() {
      attempt->done = true;
      attempt->wake.cancel();
      if (self->connecting_ == attempt) {
        self->connecting_.reset();
      }
    }
  } settle{this, attempt};

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(settings_.sim_host, ec);
  tcp::socket socket{executor_};
  bool connected = false;
  if (!ec) {
    asio::steady_timer limit{executor_, settings_.connect_limit};
    auto result =
        co_await (socket.async_connect(tcp::endpoint{address, port}, use_tuple) || limit.async_wait(use_tuple));
    connected = result.index() == 0 && !std::get<0>(std::get<0>(result));
  }
  if (!connected) {
    if (!link_live()) {
      state_.tcp_writer.reset();
    }
    co_return false;
  }

  // A shot must never wait behind an unacknowledged heartbeat.
  socket.set_option(tcp::no_delay{true}, ec);
  auto conn = std::make_shared<SimConnection>(std::move(socket), port, settings_.max_pending_write,
                                              settings_.write_stall_limit);
  const bool gspro = port == settings_.gspro_port;
  conn->set_replies_id(replies_.opened(std::string{gspro ? GSPRO_NAME : OGS_NAME},
                                       gspro ? ReplyDialect::gspro : ReplyDialect::opengolfsim));
  state_.tcp_reader = conn;
  state_.tcp_writer = conn;
  asio::co_spawn(executor_, _drain_reader(conn), asio::detached);
  attempt->ok = true;
  if (port == settings_.gspro_port) {
    co_await _send_tcp(_gspro_keepalive_bytes(false));
  }
  co_return true;
}

asio::awaitable<void> Bridge::_drain_reader(std::shared_ptr<SimConnection> conn) {
  // The simulator's replies are read as they arrive, so its sending never
  // stalls on a full socket. The tracker takes each read at once, without
  // waiting and without touching the link, and keeps only what it needs.
  std::vector<char> chunk(settings_.read_chunk);
  for (;;) {
    auto [ec, n] = co_await conn->socket().async_read_some(asio::buffer(chunk), use_tuple);
    if (ec || n == 0) {
      break;
    }
    replies_.received(conn->replies_id(), std::string_view{chunk.data(), n});
  }
  replies_.closed(conn->replies_id());
  conn->close();
  // Only this connection's own end drops the link: an older connection
  // ending must leave a newer link alone.
  if (state_.tcp_writer == conn) {
    state_.tcp_writer.reset();
  }
  if (state_.tcp_reader == conn) {
    state_.tcp_reader.reset();
  }
}

asio::awaitable<bool> Bridge::write_on(const std::shared_ptr<SimConnection>& conn, Bytes data) {
  const bool ok = co_await conn->write(std::move(data));
  if (!ok && state_.tcp_writer == conn) {
    state_.tcp_writer.reset();
  }
  co_return ok;
}

asio::awaitable<bool> Bridge::_send_tcp(Bytes data) {
  if (!state_.tcp_writer) {
    co_return false;
  }
  auto conn = state_.tcp_writer;
  co_return co_await write_on(conn, std::move(data));
}

Bytes Bridge::_gspro_keepalive_bytes(bool is_heartbeat) {
  ++state_.gspro_seq;
  JsonObject options;
  options.add("ContainsBallData", false)
      .add("ContainsClubData", false)
      .add("LaunchMonitorIsReady", true)
      .add("LaunchMonitorBallDetected", false)
      .add("IsHeartBeat", is_heartbeat);
  JsonObject message;
  message.add("DeviceID", "Lofthaven")
      .add("Units", "Yards")
      .add("ShotNumber", static_cast<std::int64_t>(state_.gspro_seq))
      .add("APIversion", "1")
      .add("ShotDataOptions", options);
  return message.str() + "\n";
}

asio::awaitable<void> Bridge::gspro_keepalive() {
  for (;;) {
    co_await sleep(settings_.heartbeat_period);
    // Skipped, not delayed, when GSPro is not linked right now.
    if (state_.detected_port == settings_.gspro_port && link_live()) {
      co_await _send_tcp(_gspro_keepalive_bytes(true));
    }
  }
}

asio::awaitable<bool> Bridge::forward_shot(Bytes data) {
  if (!state_.detected_port) {
    co_return false;
  }
  // With a live link this does not suspend, so shots are queued in the order
  // their relay tasks started.
  if (!co_await ensure_tcp(*state_.detected_port) || !state_.tcp_writer) {
    co_return false;
  }
  auto conn = state_.tcp_writer;
  const std::size_t size = data.size();
  const std::uint64_t ticket = replies_.sending(conn->replies_id());
  if (!co_await write_on(conn, std::move(data))) {
    replies_.not_sent(conn->replies_id(), ticket);
    co_return false;
  }
  ++state_.shot_count;
  replies_.sent(conn->replies_id(), ticket, state_.shot_count, size);
  if (!expiring_) {
    expiring_ = true;
    asio::co_spawn(executor_, expire_replies(), asio::detached);
  }
  co_return true;
}

asio::awaitable<void> Bridge::expire_replies() {
  // One timer for all waiting shots: their deadlines come in the order they
  // were sent, so it only ever needs the earliest.
  asio::steady_timer timer{executor_};
  while (const auto next = replies_.expire(std::chrono::steady_clock::now())) {
    timer.expires_at(*next);
    co_await timer.async_wait(use_tuple);
  }
  expiring_ = false;
}

asio::awaitable<void> Bridge::monitor_simulator() {
  const std::pair<std::uint16_t, std::string_view> order[] = {
      {settings_.gspro_port, GSPRO_NAME},
      {settings_.ogs_port, OGS_NAME},
  };
  for (;;) {
    if (!link_live()) {
      std::optional<std::pair<std::uint16_t, std::string_view>> found;
      for (const auto& candidate : order) {
        if (co_await ensure_tcp(candidate.first)) {
          found = candidate;
          break;
        }
      }
      const std::optional<std::uint16_t> port = found ? std::optional{found->first} : std::nullopt;
      if (port != state_.detected_port) {
        state_.detected_port = port;
        state_.sim_name = found ? std::optional<std::string>{found->second} : std::nullopt;
        if (found && state_.ble_client) {
          auto client = state_.ble_client;
          co_await send_status(*client, found->first, true);
        }
        refresh_status();
      }
    }
    co_await sleep(settings_.monitor_period);
  }
}

asio::awaitable<void> Bridge::sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer{executor_, d};
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lofthaven
