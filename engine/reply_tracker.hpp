#pragma once
// Follows what a simulator does with the shots it is sent, from the bytes it
// sends back, and publishes it in the status record: each recorded shot
// starts "sent" and is settled by the first reply that speaks for it, by
// the end of its connection, or by the time limit, whichever comes first.
//
// Replies carry no shot number, so a reply about a shot (GSPro 200 or 5xx,
// an OpenGolfSim result) speaks for the oldest shot still waiting on the
// same connection. A shot whose connection ends first, or that hears nothing
// within the limit (what a simulator with no round in play does), gets
// "no reply" and stops waiting, so later replies go to later shots.
//
// Engine thread only; it never blocks, and the time each call takes is
// bounded by the bytes handed to it. Never throws except std::bad_alloc.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/clock.hpp"
#include "engine/json_stream.hpp"
#include "engine/replies.hpp"
#include "engine/status_view.hpp"

namespace lofthaven {

// The two clocks the tracker reads: the engine's (engine/clock.hpp) for
// deadlines, the wall clock for the times it publishes. Tests give their own.
struct TrackerClocks {
  std::function<EngineClock::time_point()> steady = [] { return EngineClock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

class ReplyTracker {
 public:
  using Deadline = EngineClock::time_point;
  class Reader;

  // What it finds goes to the status record through `status`, which must
  // outlive the tracker.
  ReplyTracker(StatusView& status, std::chrono::milliseconds no_reply_limit, TrackerClocks clocks = {})
      : status_{&status}, limit_{no_reply_limit}, clocks_{std::move(clocks)} {}

  // A new connection to `sim`, which answers in `dialect`: the reader its
  // replies and its shots go through.
  [[nodiscard]] Reader opened(std::string sim, ReplyDialect dialect);
  // A connection whose replies nobody reads (no simulator of ours is on its
  // port): its shots are recorded, never answered.
  [[nodiscard]] Reader unread();

  // The engine clock's time now, as the tracker reads it.
  [[nodiscard]] Deadline now() const { return clocks_.steady(); }

  // Settles the shots whose time is up at `now`; returns when the next
  // written shot's time is up, if any waits. Call it again after the next
  // sent(): a shot whose write was under way had no time yet.
  std::optional<Deadline> expire(Deadline now);

 private:
  struct Waiting {
    std::uint64_t ticket = 0;
    std::uint64_t number = 0;  // 0 while its write is under way
    Deadline deadline = Deadline::max();
    std::optional<ShotResult> early;  // a reply read before the write finished
  };
  struct Link {
    std::string sim;
    ReplyDialect dialect;
    JsonObjectScanner scanner;
    std::deque<Waiting> waiting;  // write order; deadlines only grow
    std::uint64_t next_ticket = 1;
  };

  friend class Reader;

  void received(std::uint64_t id, std::string_view bytes);
  std::uint64_t sending(std::uint64_t id);
  void sent(std::uint64_t id, std::uint64_t ticket, std::uint64_t number, std::size_t size,
            std::optional<BallReading> ball);
  void not_sent(std::uint64_t id, std::uint64_t ticket);
  void closed(std::uint64_t id);
  void apply(Link& link, const Reply& reply);
  void settle_oldest(Link& link, const ShotResult& result);

  StatusView* status_;
  std::chrono::milliseconds limit_;
  TrackerClocks clocks_;
  std::map<std::uint64_t, Link> links_;
  std::uint64_t next_id_ = 1;
  SimulatorView view_;
};

// One connection's side of the tracker, kept by the connection: the drain
// hands it what it reads and closes it when the connection ends, and each
// shot written on the connection goes through it. Cheap to copy.
class ReplyTracker::Reader {
 public:
  // Bytes read from the connection, as they came.
  void received(std::string_view bytes) { tracker_->received(id_, bytes); }
  // A shot is about to be written; returns its ticket. It waits from here,
  // so a reply read before the write is known to have succeeded still
  // speaks for it.
  [[nodiscard]] std::uint64_t sending() { return tracker_->sending(id_); }
  // The write of `ticket` succeeded and made it shot `number` of `size`
  // bytes, in which the phone measured `ball`.
  void sent(std::uint64_t ticket, std::uint64_t number, std::size_t size,
            std::optional<BallReading> ball = std::nullopt) {
    tracker_->sent(id_, ticket, number, size, ball);
  }
  // The write of `ticket` failed: the shot was not counted and is not kept.
  void not_sent(std::uint64_t ticket) { tracker_->not_sent(id_, ticket); }
  // The connection ended: its waiting shots get "no reply", and shots
  // recorded after this get it at once.
  void closed() { tracker_->closed(id_); }

 private:
  friend class ReplyTracker;
  Reader(ReplyTracker& tracker, std::uint64_t id) : tracker_{&tracker}, id_{id} {}

  ReplyTracker* tracker_;
  std::uint64_t id_;  // 0: a connection the tracker never opened
};

}  // namespace lofthaven
