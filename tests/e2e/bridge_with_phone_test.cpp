// The real bridge program, on its real ports inside a network namespace of
// its own, against a GSPro stand-in on 921 and the BlueZ double on a private
// bus playing the phone. Usage: phone_e2e_test BRIDGE
#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include "engine/constants.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/loopback_sim.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/wait.hpp"
#include "tools/bluez_double/bluez_double.hpp"

namespace lofthaven::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string bridge_program;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

const std::string READY =
    R"({"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": 1, "APIversion": "1", "ShotDataOptions": )"
    R"({"ContainsBallData": false, "ContainsClubData": false, "LaunchMonitorIsReady": true, )"
    R"("LaunchMonitorBallDetected": false, "IsHeartBeat": false}})"
    "\n";

std::string last_screen(const std::string& out) {
  const auto title = out.rfind("  Lofthaven Bridge  |");
  return title == std::string::npos ? std::string{} : out.substr(title);
}

TEST(PhoneEndToEnd, ShotsFromThePhoneReachGSProAndALostLinkIsSearchedAgain) {
  asio::io_context io;
  PrivateBus bus;  // the bridge inherits DBUS_SYSTEM_BUS_ADDRESS pointing here
  LoopbackSim gspro{io, GSPRO_PORT};
  bluez_double::BluezDouble bluez{io.get_executor(), bus.address()};
  // BlueZ remembers the phone from an earlier day; it is not in range.
  const auto phone = bluez.remember_device({"F0:0D:1F:AC:E0:01", "Lofthaven", {std::string{SERVICE_UUID}}});

  char dir_template[] = "/tmp/lofthaven-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string screen_file = std::string{dir_template} + "/screen.txt";
  ChildProcess bridge{{bridge_program}, screen_file, screen_file + ".err"};
  ASSERT_TRUE(bridge.started());
  auto screen = [&] { return read_file(screen_file); };
  auto fail_context = [&] {
    return "\n--- screen ---\n" + screen() + "\n--- stderr ---\n" + read_file(screen_file + ".err");
  };

  // A whole scan passes with the phone silent: it is neither connected nor
  // shown as connected.
  const std::string phone_shown = "  ✅  iPhone (BLE)           connected\n";
  bool shown_connected = false;
  ASSERT_TRUE(run_until(
      io,
      [&] {
        shown_connected = shown_connected || screen().find(phone_shown) != std::string::npos;
        return bluez.discovery_starts() >= 2 || shown_connected || bluez.connect_calls(phone) != 0;
      },
      40s))
      << fail_context();
  EXPECT_EQ(bluez.connect_calls(phone), 0);
  EXPECT_FALSE(shown_connected) << fail_context();

  // The phone advertises again: within a few seconds the bridge connects
  // and tells it the linked port.
  bluez.set_advertising(phone, true);
  const auto advertising = Clock::now();
  ASSERT_TRUE(run_until(
      io, [&] { return bluez.notifying(phone) && !bluez.writes(phone).empty(); }, 15s))
      << fail_context();
  EXPECT_LE(Clock::now() - advertising, 5s) << "connected too late after the phone advertised";
  const auto writes = bluez.writes(phone);
  EXPECT_EQ(writes[0].characteristic, STATUS_UUID);
  EXPECT_EQ(writes[0].value, R"({"port": 921, "linked": true})");
  EXPECT_EQ(writes[0].options, (std::map<std::string, std::string>{{"type", "command"}}));
  ASSERT_EQ(gspro.accepted(), 1U);

  // Twenty shots, sent as fast as the phone can.
  std::string shots;
  for (int i = 1; i <= 20; ++i) {
    std::string shot =
        R"({"DeviceID": "Lofthaven", "ShotNumber": )" + std::to_string(i) +
        R"(, "BallData": {"Speed": 147.3, "SpinAxis": -2.5, "TotalSpin": 2950.0, "HLA": 1.2, "VLA": 12.8}})";
    shot += static_cast<char>(0xC3);  // not text: bytes go through untouched
    shots += shot;
    ASSERT_TRUE(bluez.notify(phone, shot));
  }
  const std::regex heartbeat{R"(\{"DeviceID": "Lofthaven", "Units": "Yards", [^\n]*"IsHeartBeat": true\}\}\n)"};
  auto relayed = [&] {
    const auto& got = gspro.received(0);
    return got.rfind(READY, 0) == 0 ? std::regex_replace(got.substr(READY.size()), heartbeat, "") : std::string{};
  };
  ASSERT_TRUE(run_until(
      io, [&] { return relayed().size() >= shots.size(); }, 5s))
      << fail_context();
  EXPECT_EQ(relayed(), shots);
  ASSERT_TRUE(run_until(
      io, [&] { return last_screen(screen()).find("  🏌️  Shots relayed: 20\n") != std::string::npos; }, 5s))
      << fail_context();

  // The phone walks out of range.
  const auto scans_before = bluez.discovery_starts();
  const auto dropped = Clock::now();
  bluez.drop_link(phone);
  // Kept as seen: the rescan below may find the phone and redraw at once.
  std::string shown;
  ASSERT_TRUE(run_until(
      io,
      [&] {
        shown = last_screen(screen());
        return shown.find("searching…") != std::string::npos && shown.find("Bridge ready") != std::string::npos;
      },
      3s))
      << fail_context();
  const auto searching = Clock::now();
  ASSERT_TRUE(run_until(
      io, [&] { return bluez.discovery_starts() > scans_before; }, 5s))
      << fail_context();
  const auto rescanned = Clock::now();
  // Seen from here, each moment is a little late; the bounds allow for it
  // and still tell a 1 s check and a 2 s pause from anything longer.
  EXPECT_LE(searching - dropped, 2000ms) << "the loss is noticed by the 1 s connection check";
  EXPECT_GE(rescanned - dropped, 2000ms) << "scanning resumes 2 s after the redraw, never sooner";
  EXPECT_LE(rescanned - searching, 3500ms) << "scanning resumes 2 s after the redraw";
  EXPECT_NE(shown.find("  ❌  iPhone (BLE)           searching…\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  ❌  Bridge ready           no\n"), std::string::npos) << shown;

  // It finds the phone again.
  ASSERT_TRUE(run_until(
      io, [&] { return bluez.notifying(phone); }, 5s))
      << fail_context();
  ASSERT_TRUE(run_until(
      io, [&] { return bluez.writes(phone).size() >= 2; }, 5s))
      << fail_context();

  // The Bluetooth service restarts mid-connection: the pass ends, the
  // screen searches, and the bridge finds the phone in the new service's
  // object tree without being restarted.
  ASSERT_TRUE(run_until(
      io, [&] { return last_screen(screen()).find(phone_shown) != std::string::npos; }, 5s))
      << fail_context();
  const auto redraws_before = screen().size();
  bluez.vanish();
  bluez.come_back();
  ASSERT_TRUE(run_until(
      io,
      [&] { return screen().find("  ❌  iPhone (BLE)           searching…\n", redraws_before) != std::string::npos; },
      5s))
      << fail_context();
  ASSERT_TRUE(run_until(
      io, [&] { return bluez.notifying(phone) && bluez.writes(phone).size() >= 3; }, 15s))
      << fail_context();
  EXPECT_EQ(bluez.writes(phone).back().value, R"({"port": 921, "linked": true})");

  // Ctrl+C then lets it go and says goodbye.
  const auto disconnects = bluez.disconnect_calls(phone);
  bridge.signal(SIGINT);
  ASSERT_TRUE(run_until(
      io, [&] { return bridge.exited() && bluez.disconnect_calls(phone) == disconnects + 1; }, 5s))
      << fail_context();
  EXPECT_TRUE(WIFEXITED(bridge.status()) && WEXITSTATUS(bridge.status()) == 0);
  const auto out = screen();
  EXPECT_EQ(out.substr(out.size() - 8), "\n  Bye!\n");
  std::error_code ignored;
  std::filesystem::remove_all(dir_template, ignored);
}

}  // namespace
}  // namespace lofthaven::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::cerr << "usage: phone_e2e_test BRIDGE\n";
    return 2;
  }
  lofthaven::test::bridge_program = argv[1];
  return RUN_ALL_TESTS();
}
