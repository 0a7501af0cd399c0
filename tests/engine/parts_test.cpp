// The engine's three parts on their own, each wired only to what it needs:
// the simulator link to in-memory simulators, the phone link to an in-process
// central and an in-memory simulator side, the status view to a record and a
// stream.
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/phone_link.hpp"
#include "engine/reply_tracker.hpp"
#include "engine/screen.hpp"
#include "engine/sim_link.hpp"
#include "engine/sim_side.hpp"
#include "engine/status_view.hpp"
#include "tests/support/fake_central.hpp"
#include "tests/support/fast_settings.hpp"
#include "tests/support/memory_sim.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/wait.hpp"

namespace lofthaven {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::MemorySim;

// Cancels the group from a handler on the loop, as the engine does: a
// task's cancellation is then delivered at once, never queued behind the
// task's own end (after which it would reach a task that is gone).
void cancel_on_the_loop(asio::io_context& io, TaskGroup& tasks) {
  asio::post(io, [&tasks] { tasks.cancel(); });
}

// A simulator link on a loop of its own with OpenGolfSim listening in memory
// and GSPro refused. Loops are started with start() and, at the end, cancelled and
// awaited with everything they started, so nothing outlives the test.
class SimLinkAlone : public ::testing::Test {
 protected:
  SimLinkAlone() {
    sim.dial_with(net.dialer());
    sim.on_detected([this](const Simulator* found) { detected(found); });
    sim.on_changed([this] { ++changes; });
  }

  ~SimLinkAlone() override {
    for (auto& signal : signals_) {
      signal.emit(asio::cancellation_type::all);
    }
    cancel_on_the_loop(io, tasks);
    EXPECT_TRUE(time.advance_until([this] { return ended_ == started_ && tasks.running() == 0; }));
    sim.release();
  }

  void start(asio::awaitable<void> loop) {
    ++started_;
    asio::co_spawn(io, std::move(loop),
                   asio::bind_cancellation_slot(signals_.emplace_back().slot(),
                                                [this](const std::exception_ptr& /*ended*/) { ++ended_; }));
  }

  void detected(const Simulator* found) {
    told.push_back(found != nullptr ? std::optional{found->name} : std::nullopt);
    if (std::exchange(fail_next_told, false)) {
      throw std::runtime_error{"the handler failed"};
    }
  }

  asio::io_context io{1};
  test::DrivenTime time{io};  // the engine clock, stepped by the test
  test::MemoryNet net{io};
  MemorySim ogs{net};
  Settings settings = test::fast_settings(test::unused_port(), ogs.port());
  StatusRecord record;
  std::ostringstream screen;
  StatusView view{record, screen, {}, "GSPro or OpenGolfSim"};
  ReplyTracker replies{view, settings.no_reply_limit};
  TaskGroup tasks{io.get_executor()};
  SimLink sim{io.get_executor(), settings, replies, tasks};
  std::vector<std::optional<std::string>> told;
  int changes = 0;              // the link told of a change
  bool fail_next_told = false;  // the handler throws once, after noting the detection

 private:
  std::list<asio::cancellation_signal> signals_;
  int started_ = 0;
  int ended_ = 0;
};

TEST_F(SimLinkAlone, DetectionIsToldOncePerChangeAndShotsKeepTheirOrder) {
  start(sim.monitor());
  ASSERT_TRUE(time.advance_until([&] { return !told.empty(); }));
  EXPECT_EQ(told.front(), "OpenGolfSim");
  EXPECT_EQ(sim.state().detected_port(), ogs.port());

  // Shots started together are written in the order they were started.
  int done = 0;
  for (const char* shot : {"one\n", "two\n", "three\n"}) {
    asio::co_spawn(io, sim.forward_shot(shot), [&](const std::exception_ptr& e, bool ok) {
      EXPECT_FALSE(e);
      EXPECT_TRUE(ok);
      ++done;
    });
  }
  ASSERT_TRUE(time.advance_until([&] { return done == 3 && ogs.all_received() == "one\ntwo\nthree\n"; }));
  EXPECT_EQ(sim.state().shot_count, 3U);
  EXPECT_EQ(changes, 3);  // each counted shot is told by the link itself
  EXPECT_EQ(record.shots_newest_first().size(), 3U);

  ogs.stop();
  ASSERT_TRUE(time.advance_until([&] { return told.size() == 2; }));
  EXPECT_EQ(told.back(), std::nullopt);
  EXPECT_FALSE(sim.state().detected_port());
  bool forwarded = true;
  asio::co_spawn(io, sim.forward_shot("lost\n"), [&](const std::exception_ptr& /*e*/, bool ok) { forwarded = ok; });
  ASSERT_TRUE(time.advance_until([&] { return !forwarded; }));
  EXPECT_EQ(changes, 3);  // a shot that went nowhere changed nothing of the link's
  // Several monitor rounds that find nothing tell nothing new.
  time.advance(settings.monitor_period * 4);
  EXPECT_EQ(told.size(), 2U);
}

TEST_F(SimLinkAlone, AMonitorRestartedAfterItsHandlerFailedTellsTheDetectionAgain) {
  fail_next_told = true;
  start(sim.monitor());
  ASSERT_TRUE(time.advance_until([&] { return !told.empty(); }));
  time.advance(settings.monitor_period * 2);  // the monitor has ended with the failure
  ASSERT_EQ(told.size(), 1U);
  start(sim.monitor());
  ASSERT_TRUE(time.advance_until([&] { return told.size() == 2; }));
  EXPECT_EQ(told.back(), "OpenGolfSim");
  time.advance(settings.monitor_period * 4);
  EXPECT_EQ(told.size(), 2U);  // and once only
}

TEST_F(SimLinkAlone, HeartbeatsOnlyForASimulatorThatWantsThem) {
  settings.heartbeat_period = 30ms;
  start(sim.monitor());
  start(sim.keepalive());
  ASSERT_TRUE(time.advance_until([&] { return !told.empty(); }));
  time.advance(settings.heartbeat_period * 5);
  EXPECT_EQ(ogs.all_received(), "");  // OpenGolfSim takes shot bytes alone
  EXPECT_EQ(sim.state().gspro_seq, 0U);

  settings.simulator("OpenGolfSim").heartbeats = true;
  ASSERT_TRUE(time.advance_until([&] { return sim.state().gspro_seq >= 2; }));
  EXPECT_NE(ogs.all_received().find(R"("IsHeartBeat": true)"), std::string::npos);
}

// The simulator side as the phone link sees it, in memory: it keeps the
// shots it is handed while a simulator is linked, as the simulator link does.
class FakeSimSide final : public SimSide {
 public:
  asio::awaitable<bool> forward_shot(Bytes data) override {
    if (simulator == nullptr) {
      co_return false;
    }
    received += data;
    ++shot_count;
    co_return true;
  }
  [[nodiscard]] const Simulator* linked() const override { return simulator; }
  asio::awaitable<const Simulator*> relink() override {
    ++relinks;
    co_return simulator;
  }

  const Simulator* simulator = nullptr;
  std::string received;
  std::uint64_t shot_count = 0;
  int relinks = 0;
};

TEST(PhoneLinkAlone, RelaysShotsThroughTheSimulatorSideInArrivalOrderAndTellsThePhone) {
  asio::io_context io{1};
  test::DrivenTime time{io};
  const Settings settings = test::fast_settings();
  const Simulator ogs{.name = "OpenGolfSim", .port = OGS_PORT};
  FakeSimSide sim;
  sim.simulator = &ogs;
  TaskGroup tasks{io.get_executor()};
  auto phone = std::make_shared<test::FakePhone>();
  int changes = 0;
  std::vector<std::string> notices;
  PhoneLink link{io.get_executor(),
                 settings,
                 std::make_shared<test::FakeCentral>(phone),
                 sim,
                 tasks,
                 [&] { ++changes; },
                 [&](std::string_view text) { notices.emplace_back(text); }};

  asio::cancellation_signal stop_phone;
  int loops_ended = 0;
  const auto ended = [&](const std::exception_ptr& /*e*/) { ++loops_ended; };
  asio::co_spawn(io, link.run(), asio::bind_cancellation_slot(stop_phone.slot(), ended));
  ASSERT_TRUE(time.advance_until([&] { return link.state().ble_ready; }));
  EXPECT_GE(changes, 2);      // found, then ready
  EXPECT_EQ(sim.relinks, 1);  // the link is opened again, if need be, before the phone hears of it
  ASSERT_FALSE(phone->status_writes.empty());
  EXPECT_EQ(phone->status_writes.back(), link_status_message(OGS_PORT, true));

  // The Bluetooth layer delivers on a thread of its own.
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    expected += "shot " + std::to_string(i) + "\n";
  }
  const int changes_before = changes;
  std::thread layer{[handler = phone->on_value] {
    for (int i = 0; i < 20; ++i) {
      handler(std::string{SHOT_UUID}, "shot " + std::to_string(i) + "\n");
    }
  }};
  layer.join();
  ASSERT_TRUE(time.advance_until([&] { return sim.received == expected; }));
  EXPECT_EQ(sim.shot_count, 20U);
  EXPECT_EQ(changes, changes_before) << "a shot that went through is the simulator side's to tell";

  // With no simulator linked, a shot goes nowhere, and that is shown.
  sim.simulator = nullptr;
  phone->on_value(std::string{SHOT_UUID}, "lost\n");
  ASSERT_TRUE(time.advance_until([&] { return changes == changes_before + 1; }));
  EXPECT_EQ(sim.received, expected);
  EXPECT_TRUE(notices.empty());

  stop_phone.emit(asio::cancellation_type::all);
  cancel_on_the_loop(io, tasks);
  ASSERT_TRUE(time.advance_until([&] { return loops_ended == 1 && tasks.running() == 0; }));
  EXPECT_EQ(phone->disconnects, 1);  // the phone is let go however the pass ends
  EXPECT_FALSE(link.state().ble_client);
}

TEST(StatusViewAlone, PublishesBeforeItClearsThenDrawsWhatItPublished) {
  StatusRecord record;
  std::ostringstream out;
  std::vector<std::pair<StatusSnapshot, std::string>> at_clear;  // the record and the stream at each clear
  StatusView view{record, out, [&] { at_clear.emplace_back(record.snapshot(), out.str()); }, "GSPro or OpenGolfSim"};

  StatusSnapshot first;
  first.sim = "GSPro";
  first.sim_found = true;
  first.port = GSPRO_PORT;
  first.shots = 4;
  view.show(first);
  view.notice("  BLE scan error: Bluetooth is off\n");
  StatusSnapshot second = first;
  second.ble_connected = true;
  view.show(second);

  ASSERT_EQ(at_clear.size(), 2U);
  EXPECT_EQ(at_clear[0].first, first);
  EXPECT_EQ(at_clear[0].second, "");
  EXPECT_EQ(at_clear[1].first, second);
  const std::string first_screen = screen_text(first, "GSPro or OpenGolfSim");
  EXPECT_EQ(at_clear[1].second, first_screen + "  BLE scan error: Bluetooth is off\n");
  EXPECT_EQ(out.str(), at_clear[1].second + screen_text(second, "GSPro or OpenGolfSim"));
  EXPECT_EQ(record.snapshot(), second);
}

}  // namespace
}  // namespace lofthaven
