// What the simulators say back: the engine against loopback simulators that
// answer as GSPro and OpenGolfSim do, and the tracker's rules on their own.
#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "engine/json_stream.hpp"
#include "engine/reply_tracker.hpp"
#include "tests/support/engine_fixture.hpp"

namespace lofthaven {
namespace {

using namespace std::chrono_literals;
using test::EngineFixture;
using test::fast_settings;
using test::LoopbackSim;
using Pieces = std::vector<std::string>;

const std::string PLAYER_DR =
    R"({"Code":201,"Message":"GSPro Player Information","Player":{"Handed":"RH","Club":"DR"}})";
const std::string PLAYER_7I =
    R"({"Code":201,"Message":"GSPro Player Information","Player":{"Handed":"RH","Club":"7I"}})";
const std::string RECEIVED = R"({"Code":200,"Message":"Ball Data received"})";
const std::string READY = R"({"Code":202,"Message":"GSPro ready"})";
const std::string ROUND_ENDED = R"({"Code":203,"Message":"GSPro round ended"})";
const std::string BAD_FORMAT = R"({"Code":501,"Message":"Bad format"})";

// A simulator that answers each whole message it receives from the bridge by
// a script: the ready message, heartbeats and shots each have their own
// answers, taken in order; an empty answer is silence.
class ScriptedSimulator {
 public:
  explicit ScriptedSimulator(boost::asio::io_context& io) : sim{io} {
    sim.on_receive = [this](const std::shared_ptr<LoopbackSim::Connection>& conn, std::string_view bytes) {
      scanners_[conn.get()].feed(bytes, [&](std::string_view message) {
        auto& answers = message.find("\"IsHeartBeat\": false") != std::string_view::npos  ? to_ready
                        : message.find("\"IsHeartBeat\": true") != std::string_view::npos ? to_heartbeats
                                                                                          : to_shots;
        if (&answers == &to_shots) {
          ++shots_heard;
        }
        if (!answers.empty()) {
          sim.send(conn, answers.front());
          answers.pop_front();
        }
      });
    };
  }

  LoopbackSim sim;
  std::deque<Pieces> to_ready;
  std::deque<Pieces> to_heartbeats;
  std::deque<Pieces> to_shots;
  std::size_t shots_heard = 0;

 private:
  std::map<const void*, JsonObjectScanner> scanners_;
};

Bytes shot(int n) {
  return R"({"DeviceID":"Lofthaven","ShotNumber":)" + std::to_string(n) + R"(,"BallData":{"Speed":140.2}})";
}

struct Expected {
  std::uint64_t number;
  ShotOutcome outcome;
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
};

void expect_shots(const std::vector<ShotRecord>& shots, const std::vector<Expected>& expected, std::string_view sim) {
  ASSERT_EQ(shots.size(), expected.size());
  for (std::size_t i = 0; i < shots.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shots[i].number, expected[i].number);
    EXPECT_EQ(shots[i].result.outcome, expected[i].outcome);
    EXPECT_EQ(shots[i].result.code, expected[i].code);
    EXPECT_EQ(shots[i].result.message, expected[i].message);
    EXPECT_EQ(shots[i].sim, sim);
    EXPECT_EQ(shots[i].bytes, shot(static_cast<int>(shots[i].number)).size());
    if (i > 0) {
      EXPECT_GE(shots[i - 1].time, shots[i].time);
    }
  }
}

TEST(SimulatorReplies, GSProRepliesSettleShotsInOrderAndTellItsState) {
  EngineFixture e;
  ScriptedSimulator gspro{e.io()};
  auto settings = fast_settings(gspro.sim.port(), test::unused_port());
  settings.no_reply_limit = 400ms;
  // Player information twice over, glued, on the ready message; heartbeats
  // sometimes get a "ready", sometimes nothing.
  gspro.to_ready = {{PLAYER_DR + PLAYER_DR + "\n"}};
  gspro.to_heartbeats = {{}, {READY}};
  // Shot 1: received, then the club changes (twice, the second cut mid-string);
  // shot 2: silence, as with no round in play; shot 3: refused, then a late "ready".
  gspro.to_shots = {{RECEIVED + PLAYER_7I, PLAYER_7I.substr(0, 30), PLAYER_7I.substr(30) + "\n"},
                    {},
                    {BAD_FORMAT + "\n", READY + "\n"}};
  e.make(settings);
  e.start_run();
  const auto sim = [&] { return e.status.simulator(); };
  ASSERT_TRUE(e.until([&] { return sim().club == "DR"; }));
  EXPECT_EQ(sim().handed, "RH");
  EXPECT_EQ(sim().code, 201);
  EXPECT_EQ(sim().sim, "GSPro");
  ASSERT_TRUE(e.until([&] { return sim().ready; }));
  EXPECT_EQ(sim().message, "GSPro ready");

  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(1))));
  EXPECT_FALSE(sim().ready);  // a shot uses the "ready" up
  ASSERT_TRUE(e.until(
      [&] { return gspro.shots_heard == 1 && e.status.shots_newest_first()[0].result.outcome != ShotOutcome::sent; }));
  ASSERT_TRUE(e.until([&] { return sim().club == "7I"; }));

  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(2))));
  EXPECT_EQ(e.status.shots_newest_first()[0].result.outcome, ShotOutcome::sent);
  ASSERT_TRUE(e.until([&] { return e.status.shots_newest_first()[0].result.outcome == ShotOutcome::no_reply; }));

  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(3))));
  ASSERT_TRUE(e.until([&] { return sim().code == 202 && e.sim_state().shot_count == 3; }));

  expect_shots(e.status.shots_newest_first(),
               {{3, ShotOutcome::rejected, 501, "Bad format"},
                {2, ShotOutcome::no_reply, std::nullopt, std::nullopt},
                {1, ShotOutcome::accepted, 200, "Ball Data received"}},
               "GSPro");
  const auto state = sim();
  EXPECT_TRUE(state.ready);
  EXPECT_FALSE(state.round_ended);
  EXPECT_EQ(state.handed, "RH");
  EXPECT_EQ(state.club, "7I");
  EXPECT_EQ(state.message, "GSPro ready");
  ASSERT_TRUE(state.time);
  EXPECT_LE(*state.time, std::chrono::system_clock::now());

  // What GSPro received is unchanged: every shot, whole, in order.
  const std::string received = gspro.sim.all_received();
  const auto first = received.find(shot(1));
  const auto second = received.find(shot(2));
  const auto third = received.find(shot(3));
  EXPECT_TRUE(first != std::string::npos && first < second && second < third && third != std::string::npos);
  EXPECT_EQ(gspro.sim.accepted(), 1U);
}

TEST(SimulatorReplies, TextThatCannotBeReadCostsNoMoreThanItsOwnReply) {
  EngineFixture e;
  ScriptedSimulator gspro{e.io()};
  auto settings = fast_settings(gspro.sim.port(), test::unused_port());
  settings.no_reply_limit = 400ms;
  // Glued, as one simulator sends them: a raw tab in one player message,
  // then the real club, then "ready" three times.
  const std::string tabbed = "{\"Code\":201,\"Message\":\"Player\tInfo\",\"Player\":{\"Club\":\"DR\"}}";
  gspro.to_ready = {{tabbed + PLAYER_7I + READY + READY + READY}};
  // A shot accepted in Latin-1, one refused with half a surrogate pair.
  gspro.to_shots = {{"{\"Code\":200,\"Message\":\"Balle re\xe7ue\"}"}, {R"({"Code":501,"Message":"Bad \ud800 form"})"}};
  e.make(settings);
  e.start_run();
  const auto sim = [&] { return e.status.simulator(); };
  ASSERT_TRUE(e.until([&] { return sim().club == "7I" && sim().ready; }));

  for (const int n : {1, 2}) {
    ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(n))));
    ASSERT_TRUE(e.until([&] { return e.status.shots_newest_first()[0].result.outcome != ShotOutcome::sent; }));
  }
  expect_shots(e.status.shots_newest_first(),
               {{2, ShotOutcome::rejected, 501, "Bad \xef\xbf\xbd form"},
                {1, ShotOutcome::accepted, 200, "Balle re\xef\xbf\xbdue"}},
               "GSPro");
}

TEST(SimulatorReplies, AShotWhoseConnectionDropsGetsNoReplyAtOnce) {
  EngineFixture e;
  ScriptedSimulator gspro{e.io()};
  auto settings = fast_settings(gspro.sim.port(), test::unused_port());
  settings.no_reply_limit = 60s;  // far beyond the test's own limits
  gspro.to_shots = {{}};
  e.make(settings);
  e.start_run();
  ASSERT_TRUE(e.until([&] { return e.bridge().sim().link_live(); }));
  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(1))));
  ASSERT_TRUE(e.until([&] { return gspro.shots_heard == 1; }));
  // Silence alone settles nothing long before the limit, which only a short
  // look can show.
  e.run_for(50ms);
  ASSERT_EQ(e.status.shots_newest_first()[0].result.outcome, ShotOutcome::sent);
  gspro.sim.drop_connections();
  ASSERT_TRUE(e.until([&] { return e.status.shots_newest_first()[0].result.outcome == ShotOutcome::no_reply; }, 5s));
}

TEST(SimulatorReplies, OpenGolfSimResultLinesAcceptShotsWithCarryAndTotal) {
  EngineFixture e;
  ScriptedSimulator ogs{e.io()};
  ogs.to_shots = {
      {R"({"type":"result","data":{"result":{"carry":182.437,"height":30.1,"roll":12.0,"total":194.4,"lateral":-3.2},)"
       R"("club":{"name":"Driver","id":"DR","distance":230},"extra":[1,2]}})"
       "\n{\"type\":\"ready\"}\n"},
      {R"({"type":"result","data":{"result":{"carry":95,"total":101}}})", "\n"},
  };
  e.make(fast_settings(test::unused_port(), ogs.sim.port()));
  e.start_run();
  ASSERT_TRUE(e.until([&] { return e.sim_state().detected_port == ogs.sim.port(); }));
  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(1))));
  ASSERT_TRUE(e.until([&] { return e.status.shots_newest_first()[0].result.outcome == ShotOutcome::accepted; }));
  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(2))));
  ASSERT_TRUE(e.until([&] { return e.status.shots_newest_first()[0].result.outcome == ShotOutcome::accepted; }));

  const auto shots = e.status.shots_newest_first();
  expect_shots(
      shots,
      {{2, ShotOutcome::accepted, std::nullopt, std::nullopt}, {1, ShotOutcome::accepted, std::nullopt, std::nullopt}},
      "OpenGolfSim");
  EXPECT_EQ(shots[1].result.carry_m, 182.437);
  EXPECT_EQ(shots[1].result.total_m, 194.4);
  EXPECT_EQ(shots[0].result.carry_m, 95.0);
  EXPECT_EQ(shots[0].result.total_m, 101.0);
  EXPECT_EQ(e.status.simulator().sim, "OpenGolfSim");
  EXPECT_EQ(e.status.simulator().message, "result");
  EXPECT_EQ(e.status.simulator().code, std::nullopt);
  EXPECT_EQ(ogs.sim.all_received(), shot(1) + shot(2));  // still nothing but the shots
}

// The tracker's rules without a network, each from a fresh connection.
TEST(ReplyTracker, RulesOfMatchingAndState) {
  StatusRecord record;
  auto steady = std::chrono::steady_clock::time_point{} + 1h;
  auto wall = std::chrono::system_clock::time_point{} + 1h;
  ReplyTracker tracker{record, 1h, TrackerClocks{[&] { return steady; }, [&] { return wall; }}};
  const auto id = tracker.opened("GSPro", ReplyDialect::gspro);
  const auto send = [&](std::uint64_t number) { tracker.sent(id, tracker.sending(id), number, 10); };
  const auto outcome = [&](std::uint64_t number) {
    for (const auto& s : record.shots_newest_first()) {
      if (s.number == number) {
        return s.result.outcome;
      }
    }
    return ShotOutcome::sent;
  };

  // A reply with nothing waiting tells only the state.
  tracker.received(id, RECEIVED);
  EXPECT_EQ(record.simulator().code, 200);
  send(1);
  send(2);
  tracker.received(id, BAD_FORMAT + RECEIVED);
  EXPECT_EQ(outcome(1), ShotOutcome::rejected);
  EXPECT_EQ(outcome(2), ShotOutcome::accepted);

  // A repeated player message keeps the time of the first.
  tracker.received(id, PLAYER_DR);
  const auto first = record.simulator();
  EXPECT_EQ(first.time, wall);
  wall += 5ms;
  tracker.received(id, PLAYER_DR);
  EXPECT_EQ(record.simulator(), first);
  tracker.received(id, ROUND_ENDED);
  EXPECT_TRUE(record.simulator().round_ended);
  tracker.received(id, PLAYER_7I);
  EXPECT_FALSE(record.simulator().round_ended);
  EXPECT_EQ(record.simulator().club, "7I");

  // A reply read while its shot's write is still under way speaks for it;
  // until the write ends the shot has no deadline to wait for.
  const auto ticket = tracker.sending(id);
  EXPECT_FALSE(tracker.expire(steady));
  tracker.received(id, RECEIVED);
  tracker.sent(id, ticket, 3, 10);
  EXPECT_EQ(outcome(3), ShotOutcome::accepted);

  // A write that failed is not kept and does not take the next reply.
  tracker.not_sent(id, tracker.sending(id));
  send(4);
  tracker.received(id, RECEIVED);
  EXPECT_EQ(outcome(4), ShotOutcome::accepted);

  // Unknown codes, unreadable objects and garbage change no shot.
  send(5);
  tracker.received(id, R"({"Code":404,"Message":"?"}{"Code":"x"}[1]{"Message":"no code"}{broken})");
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
  tracker.closed(id);
  EXPECT_EQ(outcome(6), ShotOutcome::no_reply);
  tracker.opened("OpenGolfSim", ReplyDialect::opengolfsim);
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
  ReplyTracker tracker{record, 1h};
  const auto id = tracker.opened("GSPro", ReplyDialect::gspro);
  tracker.sent(id, tracker.sending(id), 1, 10);
  tracker.received(id, R"({"Code":501,"Message":")" + long_text + R"("})");
  EXPECT_EQ(record.shots_newest_first().at(0).result.message, cut);
  EXPECT_EQ(record.simulator().message, cut);

  tracker.received(id, R"({"Code":201,"Message":")" + fits + R"(","Player":{"Handed":")" + plain_long +
                           R"(","Club":")" + long_text + R"("}})");
  EXPECT_EQ(record.simulator().message, fits);  // exactly at the limit: whole
  EXPECT_EQ(record.simulator().handed, plain_cut);
  EXPECT_EQ(record.simulator().club, cut);

  const auto ogs = tracker.opened("OpenGolfSim", ReplyDialect::opengolfsim);
  tracker.received(ogs, R"({"type":")" + plain_long + R"("})");
  EXPECT_EQ(record.simulator().message, plain_cut);
}

}  // namespace
}  // namespace lofthaven
