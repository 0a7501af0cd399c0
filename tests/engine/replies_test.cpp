// What the simulators say back: what one reply object means in each
// dialect, and the engine against in-memory simulators that answer as GSPro
// and OpenGolfSim do.
#include <deque>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/json_stream.hpp"
#include "engine/replies.hpp"
#include "tests/engine/gspro_replies.hpp"
#include "tests/support/engine_fixture.hpp"

namespace lofthaven {
namespace {

using namespace std::chrono_literals;
using test::EngineFixture;
using test::fast_settings;
using test::MemorySim;
using Pieces = std::vector<std::string>;

using test::BAD_FORMAT;
using test::PLAYER_7I;
using test::PLAYER_DR;
using test::READY;
using test::RECEIVED;
using test::ROUND_ENDED;

// One reply object at a time, in the dialect of the simulator that sent it.
TEST(InterpretReply, Table) {
  using Kind = Reply::Kind;
  // Fields the helper doesn't set, such as handed, club, type and the distances, keep their
  // defaults. Since the table compares whole Reply objects, a field filled in by mistake fails the
  // row.
  const auto reply = [](Kind kind, std::optional<std::int64_t> code, std::optional<std::string> message) {
    Reply r;
    r.kind = kind;
    r.code = code;
    r.message = std::move(message);
    return r;
  };
  Reply player = reply(Kind::player, 201, "GSPro Player Information");
  player.handed = "RH";
  player.club = "DR";
  // Club arrives as the number 7 in this row, not as a string. Only that field is dropped; the
  // kind, the code and Handed still come through.
  Reply no_club = reply(Kind::player, 201, std::nullopt);
  no_club.handed = "LH";
  Reply result;
  result.kind = Kind::shot_accepted;
  result.type = "result";
  result.carry_m = 201.5;
  result.total_m = 220;
  // The kind is left at its default, because a type other than "result" settles no shot, yet the
  // line still counts as a reply and keeps its type.
  Reply ogs_other;
  ogs_other.type = "player";
  Reply bad_text = reply(Kind::shot_rejected, 501, "caf\uFFFD \uFFFD");

  struct Case {
    const char* what;
    ReplyDialect dialect;
    std::string object;
    // No value means the object yields no reply at all, which differs from Kind::other:
    // {"Code":600} is a reply of kind other, while {"Code":200.5} is none.
    std::optional<Reply> expected;
  };
  const auto gspro = ReplyDialect::gspro;
  const auto ogs = ReplyDialect::opengolfsim;
  const std::vector<Case> cases{
      {"200 accepts a shot", gspro, RECEIVED, reply(Kind::shot_accepted, 200, "Ball Data received")},
      {"a whole number written as a fraction", gspro, R"({"Code":200.0})", reply(Kind::shot_accepted, 200, {})},
      {"a code that is no whole number", gspro, R"({"Code":200.5})", std::nullopt},
      {"a code in a string", gspro, R"({"Code":"200"})", std::nullopt},
      {"201 tells the player", gspro, PLAYER_DR, player},
      {"201 without a club", gspro, R"({"Code":201,"Player":{"Handed":"LH","Club":7}})", no_club},
      {"202 ready", gspro, READY, reply(Kind::ready, 202, "GSPro ready")},
      {"203 round ended", gspro, ROUND_ENDED, reply(Kind::round_ended, 203, "GSPro round ended")},
      {"500 rejects", gspro, R"({"Code":500})", reply(Kind::shot_rejected, 500, {})},
      {"599 rejects", gspro, R"({"Code":599})", reply(Kind::shot_rejected, 599, {})},
      {"600 is something else", gspro, R"({"Code":600})", reply(Kind::other, 600, {})},
      {"499 is something else", gspro, R"({"Code":499})", reply(Kind::other, 499, {})},
      {"no code", gspro, R"({"Message":"hello"})", std::nullopt},
      {"an array", gspro, "[200]", std::nullopt},
      {"not JSON", gspro, "{broken", std::nullopt},
      {"Latin-1 and half a surrogate pair are replaced", gspro, "{\"Code\":501,\"Message\":\"caf\xE9 \\ud800\"}",
       bad_text},
      {"an OpenGolfSim line read as GSPro", gspro, R"({"type":"result"})", std::nullopt},
      {"a result with carry and total", ogs, R"({"type":"result","data":{"result":{"carry":201.5,"total":220}}})",
       result},
      {"another type", ogs, R"({"type":"player","data":{}})", ogs_other},
      {"a type that is no string", ogs, R"({"type":5})", std::nullopt},
      {"a GSPro reply read as OpenGolfSim", ogs, RECEIVED, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interpret_reply(c.dialect, c.object), c.expected) << c.what;
  }
}

// A simulator that answers each whole message it receives from the bridge by
// a script: the ready message, heartbeats and shots each have their own
// answers, taken in order; an empty answer is silence.
class ScriptedSimulator {
 public:
  // The callback captures this, so the object must stay at its address for as long as the
  // simulator can receive.
  explicit ScriptedSimulator(test::MemoryNet& net) : sim{net} {
    sim.on_receive = [this](const std::shared_ptr<MemorySim::Connection>& conn, std::string_view bytes) {
      // Each connection has a scanner of its own, made on first use, so a message split over
      // several receives is joined up without mixing in bytes from another connection.
      scanners_[conn.get()].feed(bytes, [&](std::string_view message) {
        // The choice rests on the exact text, including the space after the colon. A message with
        // neither form counts as a shot, which is why shot() carries no IsHeartBeat field. Binding
        // by reference matters too: the pop below has to shorten the member queue.
        auto& answers = message.find("\"IsHeartBeat\": false") != std::string_view::npos  ? to_ready
                        : message.find("\"IsHeartBeat\": true") != std::string_view::npos ? to_heartbeats
                                                                                          : to_shots;
        if (&answers == &to_shots) {
          ++shots_heard;
        }
        // A queue that has run out is silent as well, so a script need only cover the messages
        // that matter. An empty entry still uses up its turn, which lets a test skip one message
        // and answer the next.
        if (!answers.empty()) {
          sim.send(conn, answers.front());
          answers.pop_front();
        }
      });
    };
  }

  MemorySim sim;
  // One entry is the whole answer to one message, given as pieces so that a test can cut a reply
  // in the middle of an object.
  std::deque<Pieces> to_ready;
  std::deque<Pieces> to_heartbeats;
  std::deque<Pieces> to_shots;
  // Counts shots that get no answer too, so a test can tell "arrived but unanswered" from "not yet
  // arrived".
  std::size_t shots_heard = 0;

 private:
  std::map<const void*, JsonObjectScanner> scanners_;
};

// The same number gives the same bytes, so tests can rebuild a shot later to search for it or to
// check its size.
Bytes shot(int n) {
  return R"({"DeviceID":"Lofthaven","ShotNumber":)" + std::to_string(n) + R"(,"BallData":{"Speed":140.2}})";
}

struct Expected {
  std::uint64_t number;
  ShotOutcome outcome;
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
};

// Both lists run newest first. A size mismatch returns from this helper before any indexing, but
// the calling test carries on.
void expect_shots(const std::vector<ShotRecord>& shots, const std::vector<Expected>& expected, std::string_view sim) {
  ASSERT_EQ(shots.size(), expected.size());
  for (std::size_t i = 0; i < shots.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shots[i].number, expected[i].number);
    EXPECT_EQ(shots[i].result.outcome, expected[i].outcome);
    EXPECT_EQ(shots[i].result.code, expected[i].code);
    EXPECT_EQ(shots[i].result.message, expected[i].message);
    EXPECT_EQ(shots[i].sim, sim);
    // The size is worked out from the record's own number, so this holds only when a test forwards
    // shot(1), shot(2) and so on in that order.
    EXPECT_EQ(shots[i].bytes, shot(static_cast<int>(shots[i].number)).size());
    if (i > 0) {
      EXPECT_GE(shots[i - 1].time, shots[i].time);
    }
  }
}

TEST(SimulatorReplies, GSProRepliesSettleShotsInOrderAndTellItsState) {
  EngineFixture e;
  ScriptedSimulator gspro{e.net()};
  auto settings = fast_settings(gspro.sim.port(), test::unused_port());
  settings.no_reply_limit = 400ms;
  // Player information twice over, glued, on the ready message; heartbeats
  // sometimes get a "ready", sometimes nothing.
  gspro.to_ready = {{PLAYER_DR + PLAYER_DR + "\n"}};
  // The silent first heartbeat leaves time to see code 201 from the player information before
  // "ready" replaces it with 202.
  gspro.to_heartbeats = {{}, {READY}};
  // Shot 1: received, then the club changes (twice, the second cut mid-string);
  // shot 2: silence, as with no round in play; shot 3: refused, then a late "ready".
  gspro.to_shots = {{RECEIVED + PLAYER_7I, PLAYER_7I.substr(0, 30), PLAYER_7I.substr(30) + "\n"},
                    {},
                    {BAD_FORMAT + "\n", READY + "\n"}};
  e.make(settings);
  e.start_run();
  const auto sim = [&] { return e.status.simulator(); };
  ASSERT_TRUE(e.advance_until([&] { return sim().club == "DR"; }));
  EXPECT_EQ(sim().handed, "RH");
  EXPECT_EQ(sim().code, 201);
  EXPECT_EQ(sim().sim, "GSPro");
  ASSERT_TRUE(e.advance_until([&] { return sim().ready; }));
  EXPECT_EQ(sim().message, "GSPro ready");

  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(1))));
  EXPECT_FALSE(sim().ready);  // a shot uses the "ready" up
  // The shot count is tested first, so the newest record is looked at only once the simulator has
  // heard a shot.
  ASSERT_TRUE(e.advance_until(
      [&] { return gspro.shots_heard == 1 && e.status.shots_newest_first()[0].result.outcome != ShotOutcome::sent; }));
  ASSERT_TRUE(e.advance_until([&] { return sim().club == "7I"; }));

  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(2))));
  EXPECT_EQ(e.status.shots_newest_first()[0].result.outcome, ShotOutcome::sent);
  ASSERT_TRUE(
      e.advance_until([&] { return e.status.shots_newest_first()[0].result.outcome == ShotOutcome::no_reply; }));

  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(3))));
  // Both heartbeat answers were used up before the first shot, so code 202 can only come from the
  // "ready" that follows the refusal. The count of 3 includes the unanswered and the refused shot.
  ASSERT_TRUE(e.advance_until([&] { return sim().code == 202 && e.sim_state().shot_count == 3; }));

  // Shot 3 keeps its 501 although a 202 came after it: a later "ready" changes the simulator's
  // state, not a settled shot.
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
  // npos is the largest value, so a missing shot 2 would fail second < third; only the first and
  // the last need a check of their own.
  EXPECT_TRUE(first != std::string::npos && first < second && second < third && third != std::string::npos);
  // A single connection served the whole run, so neither the silence nor the refusal made the
  // bridge reconnect.
  EXPECT_EQ(gspro.sim.accepted(), 1U);
}

TEST(SimulatorReplies, TextThatCannotBeReadCostsNoMoreThanItsOwnReply) {
  EngineFixture e;
  ScriptedSimulator gspro{e.net()};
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
  ASSERT_TRUE(e.advance_until([&] { return sim().club == "7I" && sim().ready; }));

  // Each shot is settled before the next is sent, so entry 0 is the shot just forwarded and each
  // scripted answer meets its own shot.
  for (const int n : {1, 2}) {
    ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(n))));
    ASSERT_TRUE(e.advance_until([&] { return e.status.shots_newest_first()[0].result.outcome != ShotOutcome::sent; }));
  }
  // EF BF BD is U+FFFD in UTF-8.
  expect_shots(e.status.shots_newest_first(),
               {{2, ShotOutcome::rejected, 501, "Bad \xef\xbf\xbd form"},
                {1, ShotOutcome::accepted, 200, "Balle re\xef\xbf\xbdue"}},
               "GSPro");
}

TEST(SimulatorReplies, AShotWhoseConnectionDropsGetsNoReplyAtOnce) {
  EngineFixture e;
  ScriptedSimulator gspro{e.net()};
  auto settings = fast_settings(gspro.sim.port(), test::unused_port());
  settings.no_reply_limit = 60s;  // far beyond the test's own limits
  gspro.to_shots = {{}};
  e.make(settings);
  e.start_run();
  ASSERT_TRUE(e.advance_until([&] { return e.bridge().sim().link_live(); }));
  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(1))));
  // The drop must come after the shot has arrived, otherwise the test would cover a failed send
  // instead of a lost reply.
  ASSERT_TRUE(e.advance_until([&] { return gspro.shots_heard == 1; }));
  // Silence alone settles nothing long before the limit, which only a short
  // look can show.
  e.advance(50ms);
  ASSERT_EQ(e.status.shots_newest_first()[0].result.outcome, ShotOutcome::sent);
  // The wait below ends after 5 s, far short of the 60 s limit, so only the drop can bring the
  // no_reply.
  gspro.sim.drop_connections();
  ASSERT_TRUE(
      e.advance_until([&] { return e.status.shots_newest_first()[0].result.outcome == ShotOutcome::no_reply; }, 5s));
}

TEST(SimulatorReplies, OpenGolfSimResultLinesAcceptShotsWithCarryAndTotal) {
  EngineFixture e;
  ScriptedSimulator ogs{e.net()};
  // The first answer is one piece holding two lines, the second of them no result; the other
  // answer has its newline in a piece of its own.
  ogs.to_shots = {
      {R"({"type":"result","data":{"result":{"carry":182.437,"height":30.1,"roll":12.0,"total":194.4,"lateral":-3.2},)"
       R"("club":{"name":"Driver","id":"DR","distance":230},"extra":[1,2]}})"
       "\n{\"type\":\"ready\"}\n"},
      {R"({"type":"result","data":{"result":{"carry":95,"total":101}}})", "\n"},
  };
  e.make(fast_settings(test::unused_port(), ogs.sim.port()));
  e.start_run();
  ASSERT_TRUE(e.advance_until([&] { return e.sim_state().detected_port() == ogs.sim.port(); }));
  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(1))));
  ASSERT_TRUE(
      e.advance_until([&] { return e.status.shots_newest_first()[0].result.outcome == ShotOutcome::accepted; }));
  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot(shot(2))));
  ASSERT_TRUE(
      e.advance_until([&] { return e.status.shots_newest_first()[0].result.outcome == ShotOutcome::accepted; }));

  const auto shots = e.status.shots_newest_first();
  expect_shots(
      shots,
      {{2, ShotOutcome::accepted, std::nullopt, std::nullopt}, {1, ShotOutcome::accepted, std::nullopt, std::nullopt}},
      "OpenGolfSim");
  // Exact comparison works because the parsed text and the literal round to the same double. Index
  // 1 is the first shot, as the list runs newest first.
  EXPECT_EQ(shots[1].result.carry_m, 182.437);
  EXPECT_EQ(shots[1].result.total_m, 194.4);
  EXPECT_EQ(shots[0].result.carry_m, 95.0);
  EXPECT_EQ(shots[0].result.total_m, 101.0);
  EXPECT_EQ(e.status.simulator().sim, "OpenGolfSim");
  // These lines have no message field, so the type is shown in its place.
  EXPECT_EQ(e.status.simulator().message, "result");
  EXPECT_EQ(e.status.simulator().code, std::nullopt);
  // Equality, where the GSPro test can only search: this simulator gets no ready message and no
  // heartbeats between the shots.
  EXPECT_EQ(ogs.sim.all_received(), shot(1) + shot(2));  // still nothing but the shots
}

}  // namespace
}  // namespace lofthaven
