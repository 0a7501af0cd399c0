// The phone loop against an in-process fake central, with simulators in
// memory on time the test steps: lifecycle, link status messages, relay and
// shutdown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <map>
#include <thread>

#include "apps/console.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/fake_central.hpp"

namespace lofthaven::test {
namespace {

using namespace std::chrono_literals;

// The screen as last drawn: everything from the last banner on.
std::string last_screen(const std::string& out) {
  const auto title = out.rfind("  Lofthaven Bridge  |");
  if (title == std::string::npos) {
    return {};
  }
  const auto start = out.rfind("====", title);
  return out.substr(out.rfind('\n', start) == std::string::npos ? 0 : out.rfind('\n', start) + 1);
}

std::size_t screens(const std::string& out) {
  std::size_t n = 0;
  for (auto at = out.find("  Lofthaven Bridge  |"); at != std::string::npos;
       at = out.find("  Lofthaven Bridge  |", at + 1)) {
    ++n;
  }
  return n;
}

std::string status_message(std::uint16_t port, bool linked) {
  return R"({"port": )" + std::to_string(port) + R"(, "linked": )" + (linked ? "true" : "false") + "}";
}

class PhoneLoop : public ::testing::Test {
 protected:
  PhoneLoop() : gspro{fx.net()}, ogs_port{fx.net().fresh_port()} {}

  Bridge& start(Settings settings) {
    auto& bridge = fx.make(settings, central);
    fx.start_run();
    return bridge;
  }
  Bridge& start() { return start(fast_settings(gspro.port(), ogs_port)); }

  // Runs the loop until idle and steps the engine clock until `done` holds.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    return fx.advance_until(done, limit);
  }
  std::string screen() { return last_screen(fx.out.str()); }

  EngineFixture fx;
  MemorySim gspro;
  std::uint16_t ogs_port;
  std::shared_ptr<FakePhone> phone = std::make_shared<FakePhone>();
  std::shared_ptr<FakeCentral> central = std::make_shared<FakeCentral>(phone);
};

// What the engine shows at one step of a phone connection.
struct Seen {
  bool client;
  bool connected;
  bool ready;
  bool state_connected;
  bool state_ready;
  std::string iphone_line;
  std::string ready_line;

  friend bool operator==(const Seen&, const Seen&) = default;
  friend void PrintTo(const Seen& s, std::ostream* os) {
    *os << "client " << s.client << " connected " << s.connected << " ready " << s.ready << " STATE "
        << s.state_connected << "/" << s.state_ready << " [" << s.iphone_line << "] [" << s.ready_line << "]";
  }
};

std::string line_with(const std::string& screen, const std::string& label) {
  const auto at = screen.find(label);
  if (at == std::string::npos) {
    return {};
  }
  const auto start = screen.rfind('\n', at) + 1;
  return screen.substr(start, screen.find('\n', at) - start);
}

TEST_F(PhoneLoop, LifecycleShowsEachStepOnTheScreenAndInState) {
  std::vector<std::pair<std::string, Seen>> steps;
  int checks = 0;
  phone->on_step = [&](const char* step) {
    const std::string name = step;
    if (name == "check" && checks++ > 0) {
      return;  // only the first check, right after Ready
    }
    const auto& st = fx.phone_state();
    const auto snap = fx.status.snapshot();
    const auto shown = screen();
    steps.emplace_back(name, Seen{st.ble_client != nullptr, st.ble_connected, st.ble_ready, snap.ble_connected,
                                  snap.ready, line_with(shown, "iPhone (BLE)"), line_with(shown, "Bridge ready")});
  };
  start();
  ASSERT_TRUE(until([&] { return checks > 0; }));
  EXPECT_NE(screen().find("  Swing away! Forwarding every shot to GSPro."), std::string::npos) << screen();
  phone->connected = false;  // the phone walks away
  phone->present = false;
  ASSERT_TRUE(until([&] { return steps.size() >= 5; }));

  const std::string searching_line = "  ❌  iPhone (BLE)           searching…";
  const std::string connected_line = "  ✅  iPhone (BLE)           connected";
  const std::string not_ready = "  ❌  Bridge ready           no";
  const std::string ready = "  ✅  Bridge ready           yes";
  const std::vector<std::pair<std::string, Seen>> expected{
      {"scan", {false, false, false, false, false, searching_line, not_ready}},    // Searching
      {"connect", {false, true, false, true, false, connected_line, not_ready}},   // Found
      {"subscribe", {true, true, false, true, false, connected_line, not_ready}},  // Connected
      {"check", {true, true, true, true, true, connected_line, ready}},            // Ready
      {"scan", {false, false, false, false, false, searching_line, not_ready}},    // Ended, then Searching
  };
  ASSERT_GE(steps.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(steps[i], expected[i]) << "step " << i << " (" << expected[i].first << ")";
  }
  // The phone heard the port at setup and, after the drop, linked false.
  EXPECT_EQ(phone->status_writes,
            (std::vector<Bytes>{status_message(gspro.port(), true), status_message(gspro.port(), false)}));
  EXPECT_EQ(phone->disconnects, 1);
}

TEST_F(PhoneLoop, ALinkedFalseThatFailsChangesNothing) {
  phone->writes_after_drop = false;  // the layer refuses writes once the link is down
  auto& bridge = start();
  ASSERT_TRUE(until([&] { return bridge.phone().state().ble_ready; }));
  phone->connected = false;
  phone->present = false;
  ASSERT_TRUE(until([&] { return central->scans >= 2; }));
  EXPECT_EQ(phone->status_writes, (std::vector<Bytes>{status_message(gspro.port(), true)}));
  EXPECT_EQ(phone->disconnects, 1);
  EXPECT_FALSE(bridge.phone().state().ble_connected);
  EXPECT_NE(screen().find("searching…"), std::string::npos);
}

TEST_F(PhoneLoop, ShotsBeforeASimulatorAreDroppedUncountedButRedrawAndTheMonitorLinksTheLateOne) {
  auto& bridge = start();
  phone->present = false;
  ASSERT_TRUE(until([&] { return bridge.sim().state().detected_port().has_value(); }));
  gspro.stop();  // the simulator goes before the phone shows up
  ASSERT_TRUE(until([&] { return !bridge.sim().state().detected_port(); }));
  phone->present = true;
  ASSERT_TRUE(until([&] { return bridge.phone().state().ble_ready; }));
  EXPECT_TRUE(phone->status_writes.empty()) << "no simulator, no port to tell";

  const auto drawn = screens(fx.out.str());
  phone->on_value(SHOT_UUID, "early shot");
  ASSERT_TRUE(until([&] { return screens(fx.out.str()) > drawn; }));
  EXPECT_EQ(bridge.sim().state().shot_count, 0U);
  EXPECT_EQ(fx.status.snapshot().shots, 0);

  MemorySim ogs{fx.net(), ogs_port};  // OpenGolfSim starts during the connection
  ASSERT_TRUE(until([&] { return !phone->status_writes.empty(); }));
  EXPECT_EQ(phone->status_writes, (std::vector<Bytes>{status_message(ogs_port, true)}));
  EXPECT_EQ(fx.status.snapshot().sim, std::optional<std::string>{"OpenGolfSim"});
}

TEST_F(PhoneLoop, ASimulatorChangeDuringAConnectionIsToldToThePhone) {
  auto& bridge = start();
  ASSERT_TRUE(until([&] { return bridge.phone().state().ble_ready; }));
  EXPECT_EQ(phone->status_writes, (std::vector<Bytes>{status_message(gspro.port(), true)}));

  MemorySim ogs{fx.net(), ogs_port};
  gspro.stop();
  ASSERT_TRUE(until([&] { return phone->status_writes.size() >= 2; }));
  EXPECT_EQ(phone->status_writes[1], status_message(ogs_port, true));
  EXPECT_EQ(bridge.sim().state().detected_port(), std::optional<std::uint16_t>{ogs_port});
}

TEST_F(PhoneLoop, TwentyNotificationsFromAnotherThreadAreRelayedInOrder) {
  auto settings = fast_settings(gspro.port(), ogs_port);
  settings.heartbeat_period = std::chrono::hours{1};  // nothing between the shots
  auto& bridge = start(settings);
  ASSERT_TRUE(until([&] { return bridge.phone().state().ble_ready && gspro.accepted() == 1; }));
  const auto before = fx.status.snapshot().shots;

  std::string expected;
  std::vector<Bytes> shots;
  for (int i = 0; i < 20; ++i) {
    Bytes shot = R"({"ShotNumber": )" + std::to_string(i + 1) + R"(, "BallData": {"Speed": 140.5}})";
    shot += '\0';
    shots.push_back(shot);
    expected += shot;
  }
  const auto ready_message = gspro.received(0);
  // The Bluetooth layer delivers on a thread of its own.
  std::thread layer{[handler = phone->on_value, shots] {
    for (const auto& shot : shots) {
      handler(SHOT_UUID, shot);
    }
  }};
  ASSERT_TRUE(until([&] { return bridge.sim().state().shot_count == 20; }));
  layer.join();
  ASSERT_TRUE(until([&] { return gspro.received(0).size() >= ready_message.size() + expected.size(); }));
  EXPECT_EQ(gspro.received(0), ready_message + expected);
  EXPECT_EQ(fx.status.snapshot().shots, before + 20);
  EXPECT_NE(screen().find("  🏌️  Shots relayed: 20\n"), std::string::npos) << screen();
}

TEST_F(PhoneLoop, ScanErrorsArePrintedAndScanningResumes) {
  central->scan_errors = {"Bluetooth service is not running"};
  auto& bridge = start();
  ASSERT_TRUE(until([&] { return bridge.phone().state().ble_ready; }));
  EXPECT_NE(fx.out.str().find("  BLE scan error: Bluetooth service is not running\n"), std::string::npos);
  EXPECT_EQ(central->scans, 2);
}

// Not only the central's own error type: whatever the Bluetooth layer lets
// escape from a scan is a scan error, and the loop carries on.
TEST_F(PhoneLoop, AnyExceptionOutOfAScanIsAScanErrorAndScanningResumes) {
  central->scan_exceptions = {
      std::make_exception_ptr(std::runtime_error{"[org.freedesktop.DBus.Error.NoReply] Did not receive a reply"}),
      std::make_exception_ptr(std::bad_alloc{}),
      // An aborted operation that is not our shutdown is a failure like any other.
      std::make_exception_ptr(boost::system::system_error{boost::asio::error::operation_aborted}),
      std::make_exception_ptr(42),
  };
  auto& bridge = start();
  ASSERT_TRUE(until([&] { return bridge.phone().state().ble_ready; }));
  const auto out = fx.out.str();
  for (const char* text : {"[org.freedesktop.DBus.Error.NoReply] Did not receive a reply", "std::bad_alloc",
                           "Operation canceled [system:125]", "unknown error"}) {
    EXPECT_NE(out.find(std::string{"  BLE scan error: "} + text + "\n"), std::string::npos) << text << "\n" << out;
  }
  EXPECT_EQ(central->scans, 5);
  EXPECT_EQ(phone->connects, 1);
}

TEST_F(PhoneLoop, CancellingDuringAScanIsNoScanError) {
  phone->present = false;
  start();
  ASSERT_TRUE(until([&] { return central->scans == 1; }));
  fx.advance(50ms);  // well into the scan's wait
  fx.cancel_run();
  ASSERT_TRUE(until([&] { return fx.run_ended; }));
  fx.advance(200ms);  // what would follow a scan error (its line, a new scan) has had its time
  EXPECT_EQ(fx.out.str().find("BLE scan error"), std::string::npos) << fx.out.str();
  EXPECT_EQ(central->scans, 1);
}

TEST_F(PhoneLoop, CancellingDuringAConnectionLetsThePhoneGoWithoutARedraw) {
  auto& bridge = start();
  ASSERT_TRUE(until([&] { return bridge.phone().state().ble_ready; }));
  const auto drawn = fx.out.str();
  const auto published = fx.status.snapshot();
  fx.cancel_run();
  ASSERT_TRUE(until([&] { return fx.run_ended; }));
  EXPECT_EQ(phone->disconnects, 1);
  EXPECT_FALSE(bridge.phone().state().ble_client);
  EXPECT_FALSE(bridge.phone().state().ble_connected);
  EXPECT_FALSE(bridge.phone().state().ble_ready);
  fx.advance(200ms);  // a late redraw or another scan has had its time
  EXPECT_EQ(fx.out.str(), drawn) << "nothing is redrawn on the way out";
  EXPECT_EQ(fx.status.snapshot(), published);
  EXPECT_EQ(central->scans, 1) << "the loop does not go on";
}

// The console program with a phone that is relaying when the first Ctrl+C
// comes, and that takes its time to be let go: meanwhile the second comes.
[[noreturn]] void interrupt_twice(int out_fd) {
  ::dup2(out_fd, STDOUT_FILENO);
  asio::io_context io;
  // A listener is all it takes to be detected as GSPro.
  asio::ip::tcp::acceptor gspro{io, {asio::ip::make_address("127.0.0.1"), 0}};
  auto phone = std::make_shared<FakePhone>();
  phone->on_step = [interrupted = false](const char* step) mutable {
    if (std::string_view{step} == "check" && !std::exchange(interrupted, true)) {
      std::raise(SIGINT);
    }
  };
  phone->on_disconnect = [] {
    std::raise(SIGINT);
    std::this_thread::sleep_for(30s);
    std::_Exit(3);
  };
  Services services;
  services.status = &STATE;
  services.central = std::make_shared<FakeCentral>(phone);
  run_console(fast_settings(gspro.local_endpoint().port(), unused_port()), std::move(services));
  std::_Exit(4);
}

// A second Ctrl+C while the first is still being handled ends the program
// at once, still with the farewell. In a child process: the program ends.
TEST(SecondInterruptDeathTest, EndsTheProgramAtOnceWithTheFarewell) {
  GTEST_FLAG_SET(death_test_style, "fast");
  char path[] = "/tmp/lofthaven-interrupt-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EXIT(interrupt_twice(fd), ::testing::ExitedWithCode(0), "");
  ::close(fd);
  const auto out = read_file(path);
  ::unlink(path);
  ASSERT_GE(out.size(), 8U);
  EXPECT_EQ(out.substr(out.size() - 8), "\n  Bye!\n");
  EXPECT_EQ(out.find("Bye!"), out.size() - 5) << "one farewell only";
}

// The scan predicate, one row per rule.
struct Advert {
  const char* name;
  std::vector<std::string> uuids;
  std::optional<std::string> local_name;
  std::optional<std::string> device_name;
  bool accepted;
};

TEST(MatchesLofthaven, Table) {
  const std::vector<Advert> table{
      {"service uuid", {"12e61727-b41a-436e-a1a4-bf0a6c7ec7bc"}, std::nullopt, std::nullopt, true},
      {"upper-case service uuid", {"12E61727-B41A-436E-A1A4-BF0A6C7EC7BC"}, std::nullopt, std::nullopt, true},
      {"service among others",
       {"0000180d-0000-1000-8000-00805f9b34fb", "12E61727-b41a-436e-a1a4-bf0a6c7ec7bc"},
       "Other",
       "Other",
       true},
      {"local name only", {}, "Lofthaven", std::nullopt, true},
      {"lower-case name", {}, "lofthaven", std::nullopt, false},
      {"name with suffix", {}, "Lofthaven Pro", std::nullopt, false},
      {"empty local name falls back to the device name", {}, "", "Lofthaven", true},
      {"absent local name falls back to the device name", {}, std::nullopt, "Lofthaven", true},
      {"a local name wins over the device name", {}, "Other", "Lofthaven", false},
      {"other service, no name", {"0000180d-0000-1000-8000-00805f9b34fb"}, std::nullopt, std::nullopt, false},
      {"nothing at all", {}, std::nullopt, std::nullopt, false},
  };
  for (const auto& row : table) {
    const BleDevice device{"id", row.device_name};
    const BleAdvertisement adv{row.uuids, row.local_name};
    EXPECT_EQ(matches_lofthaven(device, adv), row.accepted) << row.name;
  }
}

}  // namespace
}  // namespace lofthaven::test
