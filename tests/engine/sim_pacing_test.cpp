// The simulator link's pacing: one message per write and never two writes
// closer than the gap, against doubles that read as the real simulators do
// (late, each read taken as one message, a read holding two refused whole),
// on loopback with the product's gap where the timing is the point, in
// memory where it is not.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine_fixture.hpp"
#include "tests/support/keepalive.hpp"

namespace lofthaven {
namespace {

using namespace std::chrono_literals;
using test::EngineFixture;
using test::fast_settings;
using test::LoopbackSim;
using test::MemorySim;
using test::SimulatorKind;

// A shot as the phone sends it: one JSON object, told apart by its number.
Bytes json_shot(std::size_t i) {
  return R"({"DeviceID":"Lofthaven iPhone","ShotNumber":)" + std::to_string(i) +
         R"(,"BallData":{"Speed":142.5,"VLA":11.8,"TotalSpin":2650}})";
}

// Short timings, the product's gap, and nothing on a timer but what a test asks for.
Settings paced(std::uint16_t gspro_port, std::uint16_t ogs_port) {
  auto s = fast_settings(gspro_port, ogs_port);
  s.write_gap = Settings{}.write_gap;
  s.monitor_period = 1h;  // only the first cycle detects; a lost link is reopened by the next shot
  s.heartbeat_period = 1h;
  return s;
}

std::vector<std::string> shots_in(const std::vector<std::string>& accepted) {
  std::vector<std::string> shots;
  for (const auto& message : accepted) {
    if (message.find(R"("BallData")") != std::string::npos) {
      shots.push_back(message);
    }
  }
  return shots;
}

// GSPro restarted and a shot right after: the shot reopens the link, and the
// ready message and the shot reach GSPro in reads of their own (back to back
// they shared one, which GSPro refused: the shot was lost).
TEST(SimulatorPacing, AShotRightAfterGSProRestartedFollowsTheReadyMessageInAReadOfItsOwn) {
  EngineFixture e;
  LoopbackSim gspro{e.io()};
  gspro.read_like(SimulatorKind::gspro);
  e.make(paced(gspro.port(), test::unused_port()));
  e.start_run();
  ASSERT_TRUE(e.until([&] { return gspro.accepted() == 1 && gspro.connections()[0]->accepted.size() == 1; }));

  gspro.drop_connections();  // GSPro restarts on the same port
  ASSERT_TRUE(e.until([&] { return !e.bridge().sim().link_live(); }));
  e.bridge().phone().on_shot(SHOT_UUID, json_shot(1));
  ASSERT_TRUE(e.until([&] { return gspro.accepted() == 2 && gspro.connections()[1]->accepted.size() == 2; }, 5s));
  const auto& second = *gspro.connections()[1];
  EXPECT_EQ(second.refused, 0U);
  const auto ready = test::keepalive_at(second.accepted[0] + "\n");
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->heartbeat);
  EXPECT_EQ(second.accepted[1], json_shot(1));
  EXPECT_EQ(e.sim_state().shot_count, 1U);
}

// A shot handed over the moment a heartbeat reaches GSPro goes a gap later,
// in a read of its own.
TEST(SimulatorPacing, AShotAtAHeartbeatIsReadOnItsOwn) {
  EngineFixture e;
  LoopbackSim gspro{e.io()};
  gspro.read_like(SimulatorKind::gspro);
  auto settings = paced(gspro.port(), test::unused_port());
  settings.heartbeat_period = 600ms;
  e.make(settings);
  bool handed = false;
  gspro.on_arrival = [&](const auto& /*conn*/, std::string_view arrived) {
    if (!handed && arrived.find(R"("IsHeartBeat": true)") != std::string_view::npos) {
      handed = true;
      e.bridge().phone().on_shot(SHOT_UUID, json_shot(7));
    }
  };
  e.start_run();
  ASSERT_TRUE(e.until([&] { return e.sim_state().shot_count == 1; }, 5s));
  ASSERT_TRUE(e.until([&] { return !shots_in(gspro.connections()[0]->accepted).empty(); }, 2s));
  const auto& conn = *gspro.connections()[0];
  EXPECT_EQ(conn.refused, 0U);
  EXPECT_EQ(shots_in(conn.accepted), std::vector<std::string>{json_shot(7)});
  ASSERT_GE(conn.accepted.size(), 3U);  // the ready message, the heartbeat, the shot
  const auto heartbeat = test::keepalive_at(conn.accepted[1] + "\n");
  ASSERT_TRUE(heartbeat);
  EXPECT_TRUE(heartbeat->heartbeat);
  EXPECT_EQ(conn.accepted[2], json_shot(7));
}

// Twenty notifications as fast as the phone can send them: twenty writes, a
// gap apart, each shot taken in order, by either simulator.
TEST(SimulatorPacing, TwentyQuickNotificationsAreAllAcceptedInOrder) {
  for (const auto kind : {SimulatorKind::gspro, SimulatorKind::opengolfsim}) {
    const bool is_gspro = kind == SimulatorKind::gspro;
    SCOPED_TRACE(is_gspro ? "GSPro" : "OpenGolfSim");
    EngineFixture e;
    LoopbackSim sim{e.io()};
    sim.read_like(kind);
    const auto settings = is_gspro ? paced(sim.port(), test::unused_port()) : paced(test::unused_port(), sim.port());
    e.make(settings);
    e.start_run();
    ASSERT_TRUE(e.until([&] { return e.sim_state().detected != nullptr && e.bridge().sim().link_live(); }));
    if (is_gspro) {
      ASSERT_TRUE(e.until([&] { return sim.connections()[0]->accepted.size() == 1; }));  // the ready message
    }
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < 20; ++i) {
      sent.push_back(json_shot(i));
      e.bridge().phone().on_shot(SHOT_UUID, sent.back());
    }
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(e.until([&] { return shots_in(sim.connections()[0]->accepted).size() == 20; }, 20s));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(e.until([&] { return e.sim_state().shot_count == 20; }));
    const auto& conn = *sim.connections()[0];
    EXPECT_EQ(conn.refused, 0U);
    EXPECT_EQ(shots_in(conn.accepted), sent);
    EXPECT_EQ(sim.accepted(), 1U);
    // The first shot goes a gap after the ready message, or at once; each of the others a gap later.
    EXPECT_GE(took, 19 * settings.write_gap);
  }
}

// Two shots 10 ms apart: the second waits out the gap and both are taken.
TEST(SimulatorPacing, TwoShotsTenMillisecondsApartAreBothAccepted) {
  EngineFixture e;
  LoopbackSim gspro{e.io()};
  gspro.read_like(SimulatorKind::gspro);
  e.make(paced(gspro.port(), test::unused_port()));
  e.start_run();
  ASSERT_TRUE(e.until([&] { return gspro.accepted() == 1 && gspro.connections()[0]->accepted.size() == 1; }));
  e.run_for(2 * e.bridge().settings().write_gap);  // the ready message's gap has passed

  e.bridge().phone().on_shot(SHOT_UUID, json_shot(1));
  e.run_for(10ms);
  e.bridge().phone().on_shot(SHOT_UUID, json_shot(2));
  ASSERT_TRUE(e.until([&] { return shots_in(gspro.connections()[0]->accepted).size() == 2; }, 5s));
  const auto& conn = *gspro.connections()[0];
  EXPECT_EQ(conn.refused, 0U);
  EXPECT_EQ(shots_in(conn.accepted), (std::vector<std::string>{json_shot(1), json_shot(2)}));
  ASSERT_TRUE(e.until([&] { return e.sim_state().shot_count == 2; }));
}

// A lone shot goes at once; one behind it waits for the gap, and when the
// link drops meanwhile it fails and is never counted.
TEST(SimulatorPacing, ALoneShotGoesAtOnceAndOneWaitingWhenTheLinkDropsFailsUncounted) {
  EngineFixture e;
  MemorySim ogs{e.net()};
  auto settings = paced(test::unused_port(), ogs.port());
  settings.write_gap = 1h;  // the second shot waits for as long as the test likes
  e.make(settings);
  ASSERT_TRUE(e.await(e.bridge().sim().ensure_tcp(ogs.port())));
  e.sim_state().detected = &e.bridge().settings().simulators.back();

  EXPECT_TRUE(e.await(e.bridge().sim().forward_shot(json_shot(1))));  // within the await's limit: it did not wait
  EXPECT_EQ(e.sim_state().shot_count, 1U);
  std::optional<bool> second;
  boost::asio::co_spawn(e.io(), e.bridge().sim().forward_shot(json_shot(2)),
                        [&](const std::exception_ptr& /*e*/, bool ok) { second = ok; });
  e.run_for(20ms);
  EXPECT_FALSE(second);
  EXPECT_EQ(e.sim_state().tcp_writer->pending_bytes(), json_shot(2).size());

  ogs.drop_connections();
  ASSERT_TRUE(e.until([&] { return second.has_value(); }));
  EXPECT_FALSE(*second);
  EXPECT_EQ(e.sim_state().shot_count, 1U);
  EXPECT_EQ(ogs.received(0), json_shot(1));
}

// A burst that takes many stall limits to pace out: the wait for a gap is
// no stall, so every shot goes, the connection is kept, and OpenGolfSim
// (reading a little late here, well within the gap) takes each shot.
TEST(SimulatorPacing, TheWaitForAGapIsNoStall) {
  EngineFixture e;
  MemorySim ogs{e.net()};
  ogs.read_like(SimulatorKind::opengolfsim, 2ms, 2ms);
  auto settings = paced(test::unused_port(), ogs.port());
  settings.write_gap = 20ms;
  settings.write_stall_limit = 5ms;
  e.make(settings);
  e.start_run();
  ASSERT_TRUE(e.until([&] { return e.bridge().sim().link_live(); }));
  Bytes expected;
  for (std::size_t i = 0; i < 10; ++i) {
    expected += json_shot(i);
    e.bridge().phone().on_shot(SHOT_UUID, json_shot(i));
  }
  ASSERT_TRUE(e.until([&] { return e.sim_state().shot_count == 10; }));
  ASSERT_TRUE(e.until([&] { return ogs.received(0).size() >= expected.size(); }));
  EXPECT_EQ(ogs.received(0), expected);
  EXPECT_EQ(ogs.accepted(), 1U);
  EXPECT_EQ(ogs.connections()[0]->refused, 0U);
  EXPECT_EQ(ogs.connections()[0]->accepted.size(), 10U);
}

// A heartbeat that falls due while shots wait goes next, ahead of them, and
// the beat holds: heartbeats land among the shots, not behind the queue.
TEST(SimulatorPacing, AHeartbeatThatFallsDueGoesAheadOfWaitingShots) {
  EngineFixture e;
  MemorySim gspro{e.net()};
  auto settings = paced(gspro.port(), test::unused_port());
  settings.write_gap = 10ms;
  settings.heartbeat_period = 60ms;
  e.make(settings);
  e.start_run();
  ASSERT_TRUE(e.until([&] { return e.bridge().sim().link_live(); }));
  constexpr std::size_t shots = 40;  // at least 400 ms of pacing: several beats
  for (std::size_t i = 0; i < shots; ++i) {
    e.bridge().phone().on_shot(SHOT_UUID, json_shot(i) + "\n");
  }
  ASSERT_TRUE(e.until([&] { return e.sim_state().shot_count == shots; }));
  ASSERT_TRUE(e.until([&] { return gspro.received(0).ends_with(json_shot(shots - 1) + "\n"); }));

  // What arrived, message by message: the shots in order, and heartbeats between them.
  std::string_view stream = gspro.received(0);
  std::size_t next_shot = 0;
  std::vector<std::size_t> heartbeat_after;  // shots arrived before each heartbeat
  while (!stream.empty()) {
    if (const auto keepalive = test::keepalive_at(stream)) {
      if (keepalive->heartbeat) {
        heartbeat_after.push_back(next_shot);
      }
      stream.remove_prefix(keepalive->length);
      continue;
    }
    const auto expected = json_shot(next_shot) + "\n";
    ASSERT_TRUE(stream.starts_with(expected)) << "shot " << next_shot << " damaged or out of order";
    stream.remove_prefix(expected.size());
    ++next_shot;
  }
  EXPECT_EQ(next_shot, shots);
  const auto among = std::count_if(heartbeat_after.begin(), heartbeat_after.end(),
                                   [](std::size_t seen) { return seen > 0 && seen < shots; });
  EXPECT_GE(among, 2) << "heartbeats waited behind the shots";
}

}  // namespace
}  // namespace lofthaven
