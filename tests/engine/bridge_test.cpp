// The engine as one: run() with its loops as one group, what survives a
// failing loop, what ends with cancellation, and the host that tears it down.
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/engine_host.hpp"
#include "tests/support/bridge_seam.hpp"
#include "tests/support/engine_fixture.hpp"

namespace lofthaven {
namespace {

using namespace std::chrono_literals;
using test::EngineFixture;
using test::fast_settings;
using test::MemorySim;

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

// Each part tells of its own changes and the engine draws them: a shot
// written through the simulator link is shown though no phone relayed it.
TEST(Bridge, AShotTheSimulatorLinkCountedIsPublishedAndDrawn) {
  EngineFixture e;
  MemorySim ogs{e.net()};
  e.make(fast_settings(test::unused_port(), ogs.port()));
  e.start_run();
  ASSERT_TRUE(e.advance_until([&] { return e.bridge().sim().link_live(); }));
  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot("direct")));
  EXPECT_EQ(e.status.snapshot().shots, 1);
  EXPECT_NE(e.out.str().find("  🏌️  Shots relayed: 1\n"), std::string::npos) << e.out.str();
  e.cancel_run();
  ASSERT_TRUE(e.advance_until([&] { return e.run_ended; }));
}

TEST(RunLoop, CancellationEndsRunQuietly) {
  EngineFixture e;
  MemorySim gspro{e.net()};
  e.make(fast_settings(gspro.port(), test::unused_port()));
  e.start_run();
  ASSERT_TRUE(e.advance_until([&] { return e.out.str().find("Scanning") != std::string::npos; }));
  const auto before = e.out.str();
  e.cancel_run();
  ASSERT_TRUE(e.advance_until([&] { return e.run_ended; }));
  ASSERT_TRUE(e.run_error);
  try {
    std::rethrow_exception(e.run_error);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_EQ(e.out.str(), before);
}

// Any loop failing on something unexpected (here the terminal going away
// under the first two redraws: the first screen and the monitor's redraw on
// finding the simulator) is told on one line each and started again; run()
// goes on, and only cancellation ends it.
TEST(RunLoop, AFailingLoopIsToldAndStartedAgain) {
  EngineFixture e;
  MemorySim gspro{e.net()};
  int clears = 0;
  Services services;
  services.clear_screen = [&] {
    if (++clears <= 2) {
      throw std::runtime_error{"terminal gone"};
    }
  };
  e.make(fast_settings(gspro.port(), test::unused_port()), std::move(services));
  e.start_run();
  ASSERT_TRUE(e.advance_until([&] { return e.out.str().find("Scanning") != std::string::npos; }));
  EXPECT_FALSE(e.run_ended);
  const auto err = e.err.str();
  EXPECT_EQ(count(err, "\n"), 2U) << err;
  EXPECT_EQ(count(err, "(terminal gone); starting it again\n"), 2U) << err;
  EXPECT_EQ(e.sim_state().detected_port(), gspro.port());
  // Heartbeats still flow: no loop was lost on the way.
  const auto seq = e.sim_state().gspro_seq;
  ASSERT_TRUE(e.advance_until([&] { return e.sim_state().gspro_seq >= seq + 2; }));

  e.cancel_run();
  ASSERT_TRUE(e.advance_until([&] { return e.run_ended; }));
}

// A fault that keeps coming back is told twice, the second time as such, and
// waited out ever longer; once the loop has run well for a while, the next
// fault is told afresh.
TEST(RunLoop, ARepeatedFailureIsToldTwiceThenWaitedOutLonger) {
  EngineFixture e;
  MemorySim gspro{e.net()};
  bool failing = true;
  int clears = 0;
  Services services;
  services.clear_screen = [&] {
    ++clears;
    if (failing) {
      throw std::runtime_error{"terminal gone"};
    }
  };
  const auto settings = fast_settings(gspro.port(), test::unused_port());
  e.make(settings, std::move(services));
  e.start_run();
  e.advance(2s);
  std::string err = e.err.str();
  for (const std::string loop : {"Phone loop", "Simulator monitor"}) {
    SCOPED_TRACE(loop);
    EXPECT_EQ(count(err, "  " + loop + " failed (terminal gone); starting it again\n"), 1U) << err;
    EXPECT_EQ(count(err, "  " + loop + " failed again (terminal gone); trying again less often until it works\n"), 1U)
        << err;
  }
  EXPECT_EQ(count(err, "\n"), 4U) << err;
  // Pauses of 50, 100, 200, 400 and 800 ms: a handful of tries in two
  // seconds, not one every 50 ms.
  EXPECT_LE(clears, 16);

  failing = false;
  ASSERT_TRUE(e.advance_until([&] { return e.out.str().find("Scanning") != std::string::npos; }));
  e.advance(settings.loop_restart_limit + 200ms);  // both loops have run well for a while
  failing = true;
  gspro.stop();  // a change to draw, under the same fault
  ASSERT_TRUE(e.advance_until(
      [&] { return count(e.err.str(), "  Simulator monitor failed (terminal gone); starting it again\n") == 2; }));

  e.cancel_run();
  ASSERT_TRUE(e.advance_until([&] { return e.run_ended; }));
}

// Cancelling run() ends every task it started, the ones started for a
// connection or a shot included: afterwards a late shot goes nowhere and
// nothing is written, timed or read.
TEST(RunLoop, NothingRunsOnceRunHasReturned) {
  EngineFixture e;
  MemorySim gspro{e.net()};
  auto settings = fast_settings(gspro.port(), test::unused_port());
  settings.no_reply_limit = 60s;  // the shot below still waits for its reply
  e.make(settings);
  e.start_run();
  ASSERT_TRUE(e.advance_until([&] { return e.bridge().sim().link_live(); }));
  ASSERT_TRUE(e.await(e.bridge().sim().forward_shot("one")));
  EXPECT_GT(BridgeTestSeam::running_tasks(e.bridge()), 0U);  // at least the drain

  e.cancel_run();
  ASSERT_TRUE(e.advance_until([&] { return e.run_ended; }));
  EXPECT_EQ(BridgeTestSeam::running_tasks(e.bridge()), 0U);
  ASSERT_TRUE(e.advance_until([&] { return gspro.all_received().find("one") != std::string::npos; }));
  const auto received = gspro.all_received();
  const auto seq = e.sim_state().gspro_seq;
  e.bridge().phone().on_shot(SHOT_UUID, "late");
  e.advance(5 * settings.heartbeat_period);
  EXPECT_EQ(gspro.all_received(), received);
  EXPECT_EQ(e.sim_state().shot_count, 1U);
  EXPECT_EQ(e.sim_state().gspro_seq, seq);
  EXPECT_EQ(BridgeTestSeam::running_tasks(e.bridge()), 0U);
}

TEST(EngineHost, MakesItsEngineOnlyOnceAndOnlyWithAStatusRecord) {
  StatusRecord record;
  Services services;
  EngineHost host;
  EXPECT_THROW(host.make(test::fast_settings(0, 0), services), std::invalid_argument);
  services.status = &record;
  host.make(test::fast_settings(0, 0), services);
  EXPECT_THROW(host.make(test::fast_settings(0, 0), services), std::logic_error);
}

}  // namespace
}  // namespace lofthaven
