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

#include "engine/json_stream.hpp"
#include "engine/replies.hpp"
#include "engine/status.hpp"

namespace lofthaven {

// The two clocks the tracker reads: the steady one for deadlines, the wall
// clock for the times it publishes. Tests give their own.
struct TrackerClocks {
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

class ReplyTracker {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  ReplyTracker(StatusRecord& record, std::chrono::milliseconds no_reply_limit, TrackerClocks clocks = {})
      : record_{&record}, limit_{no_reply_limit}, clocks_{std::move(clocks)} {}

  // A new connection to `sim`, which answers in `dialect`. Returns the id
  // the other calls name it by.
  std::uint64_t opened(std::string sim, ReplyDialect dialect);
  // Bytes read from connection `id`, as they came.
  void received(std::uint64_t id, std::string_view bytes);
  // A shot is about to be written to connection `id`; returns its ticket.
  // It waits from here, so a reply read before the write is known to have
  // succeeded still speaks for it.
  std::uint64_t sending(std::uint64_t id);
  // The write of `ticket` succeeded and made it shot `number` of `size` bytes.
  void sent(std::uint64_t id, std::uint64_t ticket, std::uint64_t number, std::size_t size);
  // The write of `ticket` failed: the shot was not counted and is not kept.
  void not_sent(std::uint64_t id, std::uint64_t ticket);
  // Connection `id` ended: its waiting shots get "no reply".
  void closed(std::uint64_t id);

  // The steady clock's time now, as the tracker reads it.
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

  void apply(Link& link, const Reply& reply);
  void settle_oldest(Link& link, const ShotResult& result);

  StatusRecord* record_;
  std::chrono::milliseconds limit_;
  TrackerClocks clocks_;
  std::map<std::uint64_t, Link> links_;
  std::uint64_t next_id_ = 1;
  SimulatorView view_;
};

}  // namespace lofthaven
