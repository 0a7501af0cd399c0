// The reply tracker's rules without a network: which shot a reply speaks
// for, what a simulator's state is after each reply, deadlines on a clock
// the test steps, and how much of a simulator's text is kept.
#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/reply_tracker.hpp"
#include "engine/status_view.hpp"
#include "tests/engine/gspro_replies.hpp"

namespace lofthaven {
namespace {

using namespace std::chrono_literals;

using test::BAD_FORMAT;
using test::PLAYER_7I;
using test::PLAYER_DR;
using test::READY;
using test::RECEIVED;
using test::ROUND_ENDED;

// The tracker's rules without a network, each from a fresh connection.
TEST(ReplyTracker, RulesOfMatchingAndState) {
  StatusRecord record;
  std::ostringstream screen;
  StatusView status{record, screen, {}, "GSPro"};
  auto steady = std::chrono::steady_clock::time_point{} + 1h;
  auto wall = std::chrono::system_clock::time_point{} + 1h;
  ReplyTracker tracker{status, 1h, TrackerClocks{[&] { return steady; }, [&] { return wall; }}};
  auto reader = tracker.opened("GSPro", ReplyDialect::gspro);
  const auto send = [&](std::uint64_t number) { reader.sent(reader.sending(), number, 10); };
  const auto outcome = [&](std::uint64_t number) {
    for (const auto& s : record.shots_newest_first()) {
      if (s.number == number) {
        return s.result.outcome;
      }
    }
    return ShotOutcome::sent;
  };

  // A reply with nothing waiting tells only the state.
  reader.received(RECEIVED);
  EXPECT_EQ(record.simulator().code, 200);
  send(1);
  send(2);
  reader.received(BAD_FORMAT + RECEIVED);
  EXPECT_EQ(outcome(1), ShotOutcome::rejected);
  EXPECT_EQ(outcome(2), ShotOutcome::accepted);

  // A repeated player message keeps the time of the first.
  reader.received(PLAYER_DR);
  const auto first = record.simulator();
  EXPECT_EQ(first.time, wall);
  wall += 5ms;
  reader.received(PLAYER_DR);
  EXPECT_EQ(record.simulator(), first);
  reader.received(ROUND_ENDED);
  EXPECT_TRUE(record.simulator().round_ended);
  reader.received(PLAYER_7I);
  EXPECT_FALSE(record.simulator().round_ended);
  EXPECT_EQ(record.simulator().club, "7I");

  // A reply read while its shot's write is still under way speaks for it;
  // until the write ends the shot has no deadline to wait for.
  const auto ticket = reader.sending();
  EXPECT_FALSE(tracker.expire(steady));
  reader.received(RECEIVED);
  reader.sent(ticket, 3, 10);
  EXPECT_EQ(outcome(3), ShotOutcome::accepted);

  // A write that failed is not kept and does not take the next reply.
  reader.not_sent(reader.sending());
  send(4);
  reader.received(RECEIVED);
  EXPECT_EQ(outcome(4), ShotOutcome::accepted);

  // Unknown codes, unreadable objects and garbage change no shot.
  send(5);
  reader.received(R"({"Code":404,"Message":"?"}{"Code":"x"}[1]{"Message":"no code"}{broken})");
  EXPECT_EQ(outcome(5), ShotOutcome::sent);
  EXPECT_EQ(record.simulator().code, 404);
  // Its time is up exactly one limit after it was sent, not a moment before.
  EXPECT_EQ(tracker.expire(steady + 1h - 1ms), steady + 1h);
  EXPECT_EQ(outcome(5), ShotOutcome::sent);
  steady += 1h;
  EXPECT_FALSE(tracker.expire(steady));
  EXPECT_EQ(outcome(5), ShotOutcome::no_reply);

  // Only the last SHOT_HISTORY shots are kept, newest first.
  for (std::uint64_t n = 6; n < 6 + SHOT_HISTORY; ++n) {
    send(n);
  }
  const auto kept = record.shots_newest_first();
  ASSERT_EQ(kept.size(), SHOT_HISTORY);
  EXPECT_EQ(kept.front().number, 5 + SHOT_HISTORY);
  EXPECT_EQ(kept.back().number, 6U);

  // Another simulator starts from nothing known.
  reader.closed();
  EXPECT_EQ(outcome(6), ShotOutcome::no_reply);
  // A shot whose write ended after its connection did is kept, unanswered:
  // as is one on a connection whose replies nobody reads.
  send(6 + SHOT_HISTORY);
  EXPECT_EQ(outcome(6 + SHOT_HISTORY), ShotOutcome::no_reply);
  auto unread = tracker.unread();
  unread.sent(unread.sending(), 7 + SHOT_HISTORY, 10);
  unread.received(RECEIVED);
  EXPECT_EQ(outcome(7 + SHOT_HISTORY), ShotOutcome::no_reply);
  static_cast<void>(tracker.opened("OpenGolfSim", ReplyDialect::opengolfsim));
  SimulatorView fresh;
  fresh.sim = "OpenGolfSim";
  EXPECT_EQ(record.simulator(), fresh);
}

// A simulator's strings are kept at most 256 bytes each, cut between
// characters and marked, so fifty shots' worth stays small.
TEST(ReplyTracker, KeepsEachTextOfASimulatorShort) {
  constexpr std::size_t limit = 256;
  const std::string fits(limit, 'f');
  // 252 ASCII bytes, then two-byte characters: the cut falls inside one.
  std::string long_text = std::string(252, 'a');
  for (int i = 0; i < 40; ++i) {
    long_text += "\u00e9";  // é, two bytes
  }
  const std::string cut = std::string(252, 'a') + "\u2026";  // 252 + "…" (3 bytes) = 255
  const std::string plain_long(60000, 'x');                  // within the scanner's 64 KiB per object
  const std::string plain_cut = std::string(limit - 3, 'x') + "\u2026";

  StatusRecord record;
  std::ostringstream screen;
  StatusView status{record, screen, {}, "GSPro"};
  ReplyTracker tracker{status, 1h};
  auto reader = tracker.opened("GSPro", ReplyDialect::gspro);
  reader.sent(reader.sending(), 1, 10);
  reader.received(R"({"Code":501,"Message":")" + long_text + R"("})");
  EXPECT_EQ(record.shots_newest_first().at(0).result.message, cut);
  EXPECT_EQ(record.simulator().message, cut);

  reader.received(R"({"Code":201,"Message":")" + fits + R"(","Player":{"Handed":")" + plain_long + R"(","Club":")" +
                  long_text + R"("}})");
  EXPECT_EQ(record.simulator().message, fits);  // exactly at the limit: whole
  EXPECT_EQ(record.simulator().handed, plain_cut);
  EXPECT_EQ(record.simulator().club, cut);

  auto ogs = tracker.opened("OpenGolfSim", ReplyDialect::opengolfsim);
  ogs.received(R"({"type":")" + plain_long + R"("})");
  EXPECT_EQ(record.simulator().message, plain_cut);
}

}  // namespace
}  // namespace lofthaven
