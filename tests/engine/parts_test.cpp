// The engine's three parts on their own, each wired only to what it needs:
// the simulator link to loopback simulators, the phone link to an in-process
// central and a simulator link, the status view to a record and a stream.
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

#include "engine/phone_link.hpp"
#include "engine/screen.hpp"
#include "engine/sim_link.hpp"
#include "engine/status_view.hpp"
#include "tests/phone/fake_central.hpp"
#include "tests/support/fast_settings.hpp"
#include "tests/support/loopback_sim.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/wait.hpp"

namespace lofthaven {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::LoopbackSim;
using test::run_until;

// A simulator link on a loop of its own with OpenGolfSim listening and GSPro
// refused. Loops are started with start() and, at the end, cancelled and
// awaited with everything they started, so nothing outlives the test.
class SimLinkAlone : public ::testing::Test {
 protected:
  SimLinkAlone() {
    sim.on_detected([this](const Simulator* found) { return detected(found); });
  }

  ~SimLinkAlone() override {
    for (auto& signal : signals_) {
      signal.emit(asio::cancellation_type::all);
    }
    tasks.cancel();
    EXPECT_TRUE(run_until(io, [this] { return ended_ == started_ && tasks.running() == 0; }));
    sim.release();
  }

  void start(asio::awaitable<void> loop) {
    ++started_;
    asio::co_spawn(io, std::move(loop),
                   asio::bind_cancellation_slot(signals_.emplace_back().slot(),
                                                [this](const std::exception_ptr& /*ended*/) { ++ended_; }));
  }

  asio::awaitable<void> detected(const Simulator* found) {
    told.push_back(found != nullptr ? std::optional{found->name} : std::nullopt);
    if (std::exchange(fail_next_told, false)) {
      throw std::runtime_error{"the handler failed"};
    }
    co_return;
  }

  asio::io_context io{1};
  LoopbackSim ogs{io};
  Settings settings = test::fast_settings(test::unused_port(), ogs.port());
  StatusRecord record;
  TaskGroup tasks{io.get_executor()};
  SimLink sim{io.get_executor(), settings, record, tasks};
  std::vector<std::optional<std::string>> told;
  bool fail_next_told = false;  // the handler throws once, after noting the detection

 private:
  std::list<asio::cancellation_signal> signals_;
  int started_ = 0;
  int ended_ = 0;
};

TEST_F(SimLinkAlone, DetectionIsToldOncePerChangeAndShotsKeepTheirOrder) {
  start(sim.monitor());
  ASSERT_TRUE(run_until(io, [&] { return !told.empty(); }));
  EXPECT_EQ(told.front(), "OpenGolfSim");
  EXPECT_EQ(sim.state().detected_port, ogs.port());

  // Shots started together are written in the order they were started.
  int done = 0;
  for (const char* shot : {"one\n", "two\n", "three\n"}) {
    asio::co_spawn(io, sim.forward_shot(shot), [&](const std::exception_ptr& e, bool ok) {
      EXPECT_FALSE(e);
      EXPECT_TRUE(ok);
      ++done;
    });
  }
  ASSERT_TRUE(run_until(io, [&] { return done == 3 && ogs.all_received() == "one\ntwo\nthree\n"; }));
  EXPECT_EQ(sim.state().shot_count, 3U);

  ogs.stop();
  ASSERT_TRUE(run_until(io, [&] { return told.size() == 2; }));
  EXPECT_EQ(told.back(), std::nullopt);
  EXPECT_FALSE(sim.state().detected_port);
  // Several monitor rounds that find nothing tell nothing new.
  test::run_for(io, settings.monitor_period * 4);
  EXPECT_EQ(told.size(), 2U);
}

TEST_F(SimLinkAlone, AMonitorRestartedAfterItsHandlerFailedTellsTheDetectionAgain) {
  fail_next_told = true;
  start(sim.monitor());
  ASSERT_TRUE(run_until(io, [&] { return !told.empty(); }));
  test::run_for(io, settings.monitor_period * 2);  // the monitor has ended with the failure
  ASSERT_EQ(told.size(), 1U);
  start(sim.monitor());
  ASSERT_TRUE(run_until(io, [&] { return told.size() == 2; }));
  EXPECT_EQ(told.back(), "OpenGolfSim");
  test::run_for(io, settings.monitor_period * 4);
  EXPECT_EQ(told.size(), 2U);  // and once only
}

TEST_F(SimLinkAlone, HeartbeatsOnlyForASimulatorThatWantsThem) {
  settings.heartbeat_period = 30ms;
  start(sim.monitor());
  start(sim.keepalive());
  ASSERT_TRUE(run_until(io, [&] { return !told.empty(); }));
  test::run_for(io, settings.heartbeat_period * 5);
  EXPECT_EQ(ogs.all_received(), "");  // OpenGolfSim takes shot bytes alone
  EXPECT_EQ(sim.state().gspro_seq, 0U);

  settings.simulator("OpenGolfSim").heartbeats = true;
  ASSERT_TRUE(run_until(io, [&] { return sim.state().gspro_seq >= 2; }));
  EXPECT_NE(ogs.all_received().find(R"("IsHeartBeat": true)"), std::string::npos);
}

TEST(PhoneLinkAlone, RelaysShotsThroughTheSimulatorLinkInArrivalOrderAndTellsThePhone) {
  asio::io_context io{1};
  LoopbackSim ogs{io};
  const Settings settings = test::fast_settings(test::unused_port(), ogs.port());
  StatusRecord record;
  std::ostringstream out;
  StatusView view{record, out, {}, "GSPro or OpenGolfSim"};
  TaskGroup tasks{io.get_executor()};
  SimLink sim{io.get_executor(), settings, record, tasks};
  auto phone = std::make_shared<test::FakePhone>();
  int changes = 0;
  PhoneLink link{io.get_executor(), settings, std::make_shared<test::FakeCentral>(phone), sim, view, tasks,
                 [&] { ++changes; }};

  asio::cancellation_signal stop_monitor;
  asio::cancellation_signal stop_phone;
  int loops_ended = 0;
  const auto ended = [&](const std::exception_ptr& /*e*/) { ++loops_ended; };
  asio::co_spawn(io, sim.monitor(), asio::bind_cancellation_slot(stop_monitor.slot(), ended));
  ASSERT_TRUE(run_until(io, [&] { return sim.state().detected_port.has_value(); }));
  asio::co_spawn(io, link.run(), asio::bind_cancellation_slot(stop_phone.slot(), ended));
  ASSERT_TRUE(run_until(io, [&] { return link.state().ble_ready; }));
  EXPECT_GE(changes, 2);  // found, then ready
  ASSERT_FALSE(phone->status_writes.empty());
  EXPECT_EQ(phone->status_writes.back(), link_status_message(ogs.port(), true));

  // The Bluetooth layer delivers on a thread of its own.
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    expected += "shot " + std::to_string(i) + "\n";
  }
  std::thread layer{[handler = phone->on_value] {
    for (int i = 0; i < 20; ++i) {
      handler(std::string{SHOT_UUID}, "shot " + std::to_string(i) + "\n");
    }
  }};
  layer.join();
  ASSERT_TRUE(run_until(io, [&] { return ogs.all_received() == expected; }));
  EXPECT_EQ(sim.state().shot_count, 20U);

  stop_phone.emit(asio::cancellation_type::all);
  stop_monitor.emit(asio::cancellation_type::all);
  tasks.cancel();
  ASSERT_TRUE(run_until(io, [&] { return loops_ended == 2 && tasks.running() == 0; }));
  EXPECT_EQ(phone->disconnects, 1);  // the phone is let go however the pass ends
  EXPECT_FALSE(link.state().ble_client);
  sim.release();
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
