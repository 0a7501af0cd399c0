// The one link to the golf simulator: detection, keepalive, shots.
//
// A simulator is detected by opening the very connection that is then kept:
// GSPro serves a single client and counts every connect and disconnect as the
// launch monitor dropping out, so there are no throw-away probe connections.
#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/ball.hpp"
#include "engine/json.hpp"
#include "engine/one_shot.hpp"
#include "engine/scope_exit.hpp"
#include "engine/sim_connection.hpp"
#include "engine/sim_link.hpp"

namespace lofthaven {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto USE_TUPLE = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// SimConnection: one ordered, paced write path per connection.

struct SimConnection::Pending {
  Pending(Bytes d, const asio::any_io_executor& ex, Turn t) : data{std::move(d)}, settled{ex}, turn{t} {}
  Bytes data;
  OneShotEvent settled;
  Turn turn;
  bool begun = false;  // partly handed over already: the rest goes next, with no gap
  bool ok = false;

  void settle(bool success) {
    ok = success;
    settled.fire();
  }
};

SimConnection::SimConnection(SimStream stream, std::uint16_t port, WriteLimits limits, TaskGroup& tasks,
                             ReplyTracker::Reader replies)
    : stream_{std::move(stream)}, port_{port}, limits_{limits}, tasks_{&tasks}, replies_{replies} {}

asio::awaitable<bool> SimConnection::write(Bytes data, Turn turn) {
  if (closing_) {
    co_return false;
  }
  bool begun = false;
  if (!writer_running_ && queue_.empty() && OneShotEvent::Clock::now() >= free_at_) {
    // Nothing is waiting and the last write is a gap behind, so the bytes go
    // to the stream (the kernel) at once. Only what it will not take is
    // queued, to be finished before anything else.
    boost::system::error_code ec;
    const std::size_t sent = stream_.write_now(asio::buffer(data), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      close();
      co_return false;
    }
    if (sent == data.size()) {
      free_at_ = OneShotEvent::Clock::now() + limits_.gap;
      co_return true;
    }
    data.erase(0, sent);
    begun = true;
  }
  if (pending_bytes_ != 0 && pending_bytes_ + data.size() > limits_.max_pending) {
    // Far more is waiting than any simulator that still reads would leave:
    // give this connection up rather than grow without bound.
    close();
    co_return false;
  }
  auto pending = std::make_shared<Pending>(std::move(data), stream_.get_executor(), turn);
  pending->begun = begun;
  pending_bytes_ += pending->data.size();
  if (turn == Turn::next) {
    // Behind a message already begun and earlier heartbeats, ahead of the rest.
    const auto place =
        std::find_if(queue_.begin(), queue_.end(), [](const auto& p) { return !p->begun && p->turn != Turn::next; });
    queue_.insert(place, pending);
  } else {
    queue_.push_back(pending);
  }
  if (!writer_running_) {
    writer_running_ = true;
    if (!tasks_->spawn(writer(shared_from_this()))) {
      close();  // shutting down: nothing will write it
    }
  }
  co_await pending->settled.wait();
  co_return pending->ok;
}

asio::awaitable<void> SimConnection::writer(std::shared_ptr<SimConnection> self) {
  (void)self;  // keeps the connection alive while writing
  // Cancelled at shutdown, the writer may end inside its wait for a gap.
  const ScopeExit done{[this] { writer_running_ = false; }};
  while (!queue_.empty() && !closing_) {
    if (!queue_.front()->begun && OneShotEvent::Clock::now() < free_at_) {
      // The wait for the gap: the only timer while messages wait, and no
      // stall. A heartbeat queued meanwhile goes first, so look again.
      co_await closed_.wait_until(free_at_);
      continue;
    }
    auto p = std::move(queue_.front());
    queue_.pop_front();
    // A message that cannot be handed over within the stall limit means the
    // simulator stopped reading; its connection is given up. Only a message
    // the kernel took whole still reaches the simulator, so it alone succeeds.
    asio::steady_timer stall{stream_.get_executor(), limits_.stall};
    auto [order, write_error, written, stall_error] =
        co_await asio::experimental::make_parallel_group(
            asio::async_write(stream_, asio::buffer(p->data), asio::deferred), stall.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)stall_error;
    pending_bytes_ -= p->data.size();
    const bool whole = !write_error && written == p->data.size();
    free_at_ = OneShotEvent::Clock::now() + limits_.gap;
    p->settle(whole);
    if (!whole) {
      close();
    }
  }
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
  stream_.close();  // the writer's and the drain's operations end
  closed_.fire();   // and so does its wait for a gap
  fail_pending();
  unlink();
}

// ---------------------------------------------------------------------------
// SimLink: detection, keepalives, shots and replies.

// A connection attempt that callers finding no live link at the same moment
// share, so a burst of shots after a drop opens one connection, not many, and
// the shots keep their order behind the ready message.
struct SimLink::ConnectAttempt {
  ConnectAttempt(std::uint16_t p, const asio::any_io_executor& ex) : port{p}, done{ex} {}
  std::uint16_t port;
  OneShotEvent done;
  bool ok = false;
};

SimLink::SimLink(asio::any_io_executor executor, const Settings& settings, ReplyTracker& replies, TaskGroup& tasks)
    : executor_{executor},
      settings_{&settings},
      replies_{&replies},
      tasks_{&tasks},
      dial_{[this](std::uint16_t port) { return dial_tcp(port); }},
      shot_sent_{std::move(executor)} {}

SimLink::~SimLink() = default;

void SimLink::release() {
  state_.tcp_writer.reset();
  connecting_.reset();
}

bool SimLink::link_live() const { return state_.tcp_writer && !state_.tcp_writer->closing(); }

asio::awaitable<bool> SimLink::ensure_tcp(std::uint16_t port) {
  if (link_live()) {
    co_return true;
  }
  if (connecting_ && connecting_->port == port) {
    auto attempt = connecting_;
    co_await attempt->done.wait();
    co_return attempt->ok;
  }
  co_return co_await connect_new(port);
}

asio::awaitable<bool> SimLink::connect_new(std::uint16_t port) {
  auto attempt = std::make_shared<ConnectAttempt>(port, executor_);
  connecting_ = attempt;
  // Whatever way this attempt ends (even cancellation), release its sharers.
  const ScopeExit settle{[this, attempt] {
    attempt->done.fire();
    if (connecting_ == attempt) {
      connecting_.reset();
    }
  }};

  std::optional<SimStream> stream = co_await dial_(port);
  if (!stream) {
    if (!link_live()) {
      state_.tcp_writer.reset();
    }
    co_return false;
  }

  // Replies are read in the dialect of the simulator on this port.
  const auto* simulator = settings_->simulator_on(port);
  const WriteLimits limits{
      .max_pending = settings_->max_pending_write, .stall = settings_->write_stall_limit, .gap = settings_->write_gap};
  auto conn = std::make_shared<SimConnection>(
      std::move(*stream), port, limits, *tasks_,
      simulator != nullptr ? replies_->opened(simulator->name, simulator->replies) : replies_->unread());
  if (state_.tcp_writer) {
    state_.tcp_writer->unlink();  // the older connection stays open, but is no longer the link
  }
  state_.tcp_writer = conn;
  tasks_->spawn(drain_reader(conn));
  attempt->ok = true;
  if (simulator != nullptr && simulator->greets_ready) {
    co_await send_tcp(next_keepalive(false));
  }
  co_return true;
}

asio::awaitable<std::optional<SimStream>> SimLink::dial_tcp(std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(settings_->sim_host, ec);
  if (ec) {
    co_return std::nullopt;
  }
  tcp::socket opened{executor_};
  asio::steady_timer limit{executor_, settings_->connect_limit};
  auto result = co_await (opened.async_connect(tcp::endpoint{address, port}, USE_TUPLE) || limit.async_wait(USE_TUPLE));
  if (result.index() != 0 || std::get<0>(std::get<0>(result))) {
    co_return std::nullopt;
  }
  // A shot must never wait behind an unacknowledged heartbeat.
  opened.set_option(tcp::no_delay{true}, ec);
  co_return SimStream{std::move(opened)};
}

asio::awaitable<void> SimLink::drain_reader(std::shared_ptr<SimConnection> conn) {
  // The simulator's replies are read as they arrive, so its sending never
  // stalls on a full socket. The tracker takes each read at once, without
  // waiting and without touching the link, and keeps only what it needs.
  std::vector<char> chunk(settings_->read_chunk);
  for (;;) {
    auto [ec, n] = co_await conn->stream().async_read_some(asio::buffer(chunk), USE_TUPLE);
    if (ec || n == 0) {
      break;
    }
    conn->replies().received(std::string_view{chunk.data(), n});
  }
  conn->replies().closed();
  conn->close();
  // Only this connection's own end drops the link: an older connection
  // ending must leave a newer link alone.
  if (state_.tcp_writer == conn) {
    state_.tcp_writer.reset();
  }
}

asio::awaitable<bool> SimLink::write_on(const std::shared_ptr<SimConnection>& conn, Bytes data,
                                        SimConnection::Turn turn) {
  const bool ok = co_await conn->write(std::move(data), turn);
  if (!ok && state_.tcp_writer == conn) {
    state_.tcp_writer.reset();
  }
  co_return ok;
}

asio::awaitable<bool> SimLink::send_tcp(Bytes data, SimConnection::Turn turn) {
  if (!state_.tcp_writer) {
    co_return false;
  }
  auto conn = state_.tcp_writer;
  co_return co_await write_on(conn, std::move(data), turn);
}

Bytes gspro_keepalive_message(std::uint64_t number, bool is_heartbeat) {
  JsonObject options;
  options.add("ContainsBallData", false)
      .add("ContainsClubData", false)
      .add("LaunchMonitorIsReady", true)
      .add("LaunchMonitorBallDetected", false)
      .add("IsHeartBeat", is_heartbeat);
  JsonObject message;
  message.add("DeviceID", "Lofthaven")
      .add("Units", "Yards")
      .add("ShotNumber", static_cast<std::int64_t>(number))
      .add("APIversion", "1")
      .add("ShotDataOptions", options);
  return message.str() + "\n";
}

Bytes SimLink::next_keepalive(bool is_heartbeat) {
  ++state_.gspro_seq;
  return gspro_keepalive_message(state_.gspro_seq, is_heartbeat);
}

asio::awaitable<void> SimLink::keepalive() {
  // On a beat of its own from the start: the wait for a heartbeat's write
  // (at most a gap behind a shot) never pushes the beats that follow.
  const auto period = std::max(settings_->heartbeat_period, std::chrono::milliseconds{1});
  auto next = asio::steady_timer::clock_type::now();
  asio::steady_timer timer{executor_};
  for (;;) {
    next += period;
    const auto now = asio::steady_timer::clock_type::now();
    if (next < now) {
      next += ((now - next) / period + 1) * period;  // a beat missed is not made up
    }
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Skipped, not delayed, when no simulator that wants heartbeats is linked
    // right now; else it goes next, ahead of shots waiting for their gap.
    const auto* simulator = state_.detected;
    if (simulator != nullptr && simulator->heartbeats && link_live()) {
      co_await send_tcp(next_keepalive(true), SimConnection::Turn::next);
    }
  }
}

asio::awaitable<const Simulator*> SimLink::relink() {
  if (state_.detected != nullptr) {
    co_await ensure_tcp(state_.detected->port);
  }
  co_return state_.detected;
}

asio::awaitable<bool> SimLink::forward_shot(Bytes data) {
  if (state_.detected == nullptr) {
    co_return false;
  }
  // With a live link this does not suspend, so shots are queued in the order
  // their relay tasks started. (The result is held before it is tested: GCC
  // 12 miscompiles a co_await in a condition whose callee need not suspend.)
  const bool live = co_await ensure_tcp(state_.detected->port);
  if (!live || !state_.tcp_writer) {
    co_return false;
  }
  auto conn = state_.tcp_writer;
  const std::size_t size = data.size();
  // Read for display once written, from a copy: the shot never waits on it.
  const Bytes shown = size <= BALL_SHOT_LIMIT ? data : Bytes{};
  const std::uint64_t ticket = conn->replies().sending();
  const bool written = co_await write_on(conn, std::move(data));
  if (!written) {
    conn->replies().not_sent(ticket);
    co_return false;
  }
  ++state_.shot_count;
  conn->replies().sent(ticket, state_.shot_count, size, ball_of(shown));
  shot_sent_.fire();  // the expiry looks again, now with this shot's deadline
  if (on_changed_) {
    on_changed_();
  }
  co_return true;
}

asio::awaitable<void> SimLink::expire_replies() {
  // One timer for all waiting shots: their deadlines come in the order they
  // were sent, so it only ever needs the earliest. With none waiting it
  // sleeps until the next shot is sent.
  for (;;) {
    shot_sent_.reset();
    const auto next = replies_->expire(replies_->now());
    co_await shot_sent_.wait_until(next.value_or(OneShotEvent::Clock::time_point::max()));
  }
}

asio::awaitable<void> SimLink::monitor() {
  for (;;) {
    if (!link_live()) {
      const Simulator* found = nullptr;
      for (const auto& candidate : settings_->simulators) {
        const bool linked = co_await ensure_tcp(candidate.port);
        if (linked) {
          found = &candidate;
          break;
        }
      }
      if (found != state_.detected) {
        state_.detected = found;
        untold_ = true;
      }
    }
    // Told until the handler has taken it: a monitor restarted after the
    // handler failed tells the detection it holds again.
    if (untold_) {
      if (on_detected_) {
        on_detected_(state_.detected);
      }
      untold_ = false;
    }
    // A cycle that finds the link live does nothing, so rather than wake for
    // each of them the monitor waits for the link to end (every path that
    // drops it closes its connection first, or replaces it) and then for the
    // cycle it would have started next anyway: the beat is kept, the idle
    // wake-ups are not.
    const auto period = std::max(settings_->monitor_period, std::chrono::milliseconds{1});
    auto next = asio::steady_timer::clock_type::now() + period;
    if (link_live()) {
      const auto link = state_.tcp_writer;
      co_await link->wait_unlinked();
      const auto now = asio::steady_timer::clock_type::now();
      if (next <= now) {
        next += ((now - next) / period + 1) * period;
      }
    }
    asio::steady_timer timer{executor_, next};
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace lofthaven
