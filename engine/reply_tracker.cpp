#include "engine/reply_tracker.hpp"

#include <algorithm>

namespace lofthaven {

ReplyTracker::Reader ReplyTracker::unread() { return Reader{*this, 0}; }

ReplyTracker::Reader ReplyTracker::opened(std::string sim, ReplyDialect dialect) {
  const std::uint64_t id = next_id_++;
  if (view_.sim != sim) {
    view_ = SimulatorView{};  // another simulator: nothing known of it yet
    view_.sim = sim;
  }
  // A fresh connection has not said it is ready, nor that a round ended.
  view_.ready = false;
  view_.round_ended = false;
  status_->publish_simulator(view_);
  links_.emplace(id, Link{std::move(sim), dialect, JsonObjectScanner{}, {}});
  return Reader{*this, id};
}

void ReplyTracker::received(std::uint64_t id, std::string_view bytes) {
  const auto it = links_.find(id);
  if (it == links_.end()) {
    return;
  }
  Link& link = it->second;
  bool changed = false;
  link.scanner.feed(bytes, [&](std::string_view object) {
    if (const auto reply = interpret_reply(link.dialect, object)) {
      apply(link, *reply);
      changed = true;
    }
  });
  if (changed) {
    status_->publish_simulator(view_);
  }
}

void ReplyTracker::apply(Link& link, const Reply& reply) {
  using Kind = Reply::Kind;
  // Player information often comes twice per club change: a repeat of the
  // last reply tells nothing new and keeps the time of the first.
  if (reply.kind == Kind::player && view_.code == reply.code && view_.message == reply.message &&
      (!reply.handed || reply.handed == view_.handed) && (!reply.club || reply.club == view_.club)) {
    return;
  }
  view_.sim = link.sim;
  view_.code = reply.code;
  // OpenGolfSim sends no text of its own: what kind of line it was stands in.
  view_.message = reply.message ? reply.message : reply.type;
  view_.time = clocks_.wall();
  switch (reply.kind) {
    case Kind::shot_accepted:
      view_.round_ended = false;
      settle_oldest(link, {ShotOutcome::accepted, reply.code, reply.message, reply.carry_m, reply.total_m});
      break;
    case Kind::shot_rejected:
      settle_oldest(link, {ShotOutcome::rejected, reply.code, reply.message, std::nullopt, std::nullopt});
      break;
    case Kind::player:
      view_.round_ended = false;
      if (reply.handed) {
        view_.handed = reply.handed;
      }
      if (reply.club) {
        view_.club = reply.club;
      }
      break;
    case Kind::ready:
      view_.ready = true;
      view_.round_ended = false;
      break;
    case Kind::round_ended:
      view_.ready = false;
      view_.round_ended = true;
      break;
    case Kind::other:
      break;
  }
}

namespace {

const ShotResult NO_REPLY{ShotOutcome::no_reply, std::nullopt, std::nullopt, std::nullopt, std::nullopt};

// Tickets are handed out in increasing order and entries only ever leave,
// so the list stays sorted by ticket: a burst of thousands of shots still
// in flight costs a binary search, not a scan.
template <class List>
auto find_ticket(List& waiting, std::uint64_t ticket) {
  const auto w = std::lower_bound(waiting.begin(), waiting.end(), ticket,
                                  [](const auto& x, std::uint64_t t) { return x.ticket < t; });
  return w != waiting.end() && w->ticket == ticket ? w : waiting.end();
}

}  // namespace

void ReplyTracker::settle_oldest(Link& link, const ShotResult& result) {
  for (auto it = link.waiting.begin(); it != link.waiting.end(); ++it) {
    if (it->early) {
      continue;  // already answered, its write not yet finished
    }
    if (it->number == 0) {
      it->early = result;
    } else {
      status_->settle_shot(it->number, result);
      link.waiting.erase(it);
    }
    return;
  }
  // Nothing waits on this connection: the reply only tells the state.
}

std::uint64_t ReplyTracker::sending(std::uint64_t id) {
  const auto it = links_.find(id);
  if (it == links_.end()) {
    return 0;
  }
  Link& link = it->second;
  link.waiting.push_back(Waiting{link.next_ticket, 0, Deadline::max(), std::nullopt});
  return link.next_ticket++;
}

void ReplyTracker::sent(std::uint64_t id, std::uint64_t ticket, std::uint64_t number, std::size_t size,
                        std::optional<BallReading> ball) {
  const auto it = links_.find(id);
  ShotRecord record{number, clocks_.wall(), it != links_.end() ? it->second.sim : std::string{}, size, NO_REPLY};
  record.ball = ball;
  if (view_.ready) {
    view_.ready = false;
    status_->publish_simulator(view_);
  }
  if (it == links_.end()) {
    status_->add_shot(std::move(record));  // its connection ended already: no reply can come
    return;
  }
  auto& waiting = it->second.waiting;
  const auto w = find_ticket(waiting, ticket);
  if (w == waiting.end()) {
    status_->add_shot(std::move(record));
    return;
  }
  if (w->early) {
    record.result = *w->early;
    waiting.erase(w);
  } else {
    record.result = ShotResult{};
    w->number = number;
    w->deadline = clocks_.steady() + limit_;
  }
  status_->add_shot(std::move(record));
}

void ReplyTracker::not_sent(std::uint64_t id, std::uint64_t ticket) {
  const auto it = links_.find(id);
  if (it == links_.end()) {
    return;
  }
  auto& waiting = it->second.waiting;
  if (const auto w = find_ticket(waiting, ticket); w != waiting.end()) {
    waiting.erase(w);
  }
}

void ReplyTracker::closed(std::uint64_t id) {
  const auto it = links_.find(id);
  if (it == links_.end()) {
    return;
  }
  for (const auto& w : it->second.waiting) {
    if (w.number != 0) {
      status_->settle_shot(w.number, NO_REPLY);
    }
  }
  links_.erase(it);
}

std::optional<ReplyTracker::Deadline> ReplyTracker::expire(Deadline now) {
  std::optional<Deadline> next;
  for (auto& [id, link] : links_) {
    auto& waiting = link.waiting;
    // Only written shots have a deadline, and they precede any still
    // being written or answered early, in write order.
    while (!waiting.empty() && waiting.front().deadline <= now) {
      status_->settle_shot(waiting.front().number, NO_REPLY);
      waiting.pop_front();
    }
    // A shot still being written has no deadline yet: the next shot sent
    // restarts the expiry, so waiting for it here would only wait forever.
    const auto first =
        std::find_if(waiting.begin(), waiting.end(), [](const Waiting& w) { return w.deadline != Deadline::max(); });
    if (first != waiting.end() && (!next || first->deadline < *next)) {
      next = first->deadline;
    }
  }
  return next;
}

}  // namespace lofthaven
