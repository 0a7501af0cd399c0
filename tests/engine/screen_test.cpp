// The status screen, the published record and the keepalive message bytes.
#include <gtest/gtest.h>

#include "engine/screen.hpp"
#include "tests/support/engine_fixture.hpp"

namespace lofthaven {
namespace {

using test::EngineFixture;

// The banner names the product's bridge page, whose host is a build setting.
const std::string BANNER =
    "====================================================\n"
    "  Lofthaven Bridge  |  " LOFTHAVEN_BRIDGE_PAGE_HOST
    "/bridge\n"
    "====================================================\n";

// Whole screens, byte for byte.
const std::string WAITING_FOR_A_SIMULATOR = BANNER + R"(
  ❌  Simulator              not found
  ❌  iPhone (BLE)           searching…
  ❌  Bridge ready           no

  Waiting for GSPro or OpenGolfSim on this computer…

)";
// The raw string starts with a line feed, which gives the blank line under the banner. The final
// blank line belongs to the block too, so edits to the spacing here change what is expected.
const std::string SEARCHING_FOR_THE_PHONE = BANNER + R"(
  ✅  Simulator              GSPro
  ❌  iPhone (BLE)           searching…
  ❌  Bridge ready           no

  Open Lofthaven → Sim Mode → Bluetooth on your iPhone.

)";
const std::string SETTING_UP_THE_PHONE = BANNER + R"(
  ✅  Simulator              OpenGolfSim
  ✅  iPhone (BLE)           connected
  ❌  Bridge ready           no

  Open Lofthaven → Sim Mode → Bluetooth on your iPhone.

)";
// The shots line depends on the count, not on the phase: it is drawn here for 7, and for 12 while
// the phone is still being set up, but is missing from the blocks drawn with 0.
const std::string RELAYING = BANNER + R"(
  ✅  Simulator              GSPro
  ✅  iPhone (BLE)           connected
  ✅  Bridge ready           yes

  🏌️  Shots relayed: 7

  Swing away! Forwarding every shot to GSPro.

)";
// Losing the simulator decides the closing text even though the phone is still connected and
// ready, so the user is told to wait instead of to swing.
const std::string SIMULATOR_GONE_WHILE_RELAYING = BANNER + R"(
  ❌  Simulator              not found
  ✅  iPhone (BLE)           connected
  ✅  Bridge ready           yes

  🏌️  Shots relayed: 3

  Waiting for GSPro or OpenGolfSim on this computer…

)";
const std::string SETTING_UP_AFTER_12_SHOTS = BANNER + R"(
  ✅  Simulator              OpenGolfSim
  ✅  iPhone (BLE)           connected
  ❌  Bridge ready           no

  🏌️  Shots relayed: 12

  Open Lofthaven → Sim Mode → Bluetooth on your iPhone.

)";

// The port is worked out before the name is moved away; the other way round it would read a
// moved-from string. A name other than "GSPro" gets OGS_PORT, and no name means no port and
// sim_found false.
StatusSnapshot snapshot(std::optional<std::string> sim, bool connected, bool ready, std::int64_t shots) {
  StatusSnapshot s;
  s.sim_found = sim.has_value();
  s.port = sim ? std::optional<std::int64_t>{*sim == "GSPro" ? GSPRO_PORT : OGS_PORT} : std::nullopt;
  s.sim = std::move(sim);
  s.ble_connected = connected;
  s.ready = ready;
  s.shots = shots;
  return s;
}

TEST(StatusScreen, EachPhaseDrawsItsExactBlock) {
  struct Case {
    const char* phase;
    StatusSnapshot status;
    Phase expected_phase;
    std::string expected;
  };
  // The last row has phone and bridge both ready but no simulator, which shows that a missing
  // simulator is checked ahead of the other two flags.
  const Case cases[] = {
      {"waiting for a simulator", snapshot(std::nullopt, false, false, 0), Phase::waiting_for_simulator,
       WAITING_FOR_A_SIMULATOR},
      {"simulator found, searching", snapshot("GSPro", false, false, 0), Phase::waiting_for_phone,
       SEARCHING_FOR_THE_PHONE},
      {"phone found, setting up", snapshot("OpenGolfSim", true, false, 0), Phase::waiting_for_phone,
       SETTING_UP_THE_PHONE},
      {"relaying", snapshot("GSPro", true, true, 7), Phase::relaying, RELAYING},
      {"simulator gone during a connection", snapshot(std::nullopt, true, true, 3), Phase::waiting_for_simulator,
       SIMULATOR_GONE_WHILE_RELAYING},
  };
  for (const auto& c : cases) {
    // The second argument is the ready-made list of names for the waiting line; the other phases
    // take the name from the snapshot.
    EXPECT_EQ(screen_text(c.status, "GSPro or OpenGolfSim"), c.expected) << c.phase;
    EXPECT_EQ(phase_of(c.status), c.expected_phase) << c.phase;
  }
}

TEST(StatusScreen, RefreshPublishesTheEngineStateAndDrawsThatRecord) {
  // The state is set by hand and no run is started, so the refresh below is the only thing that
  // draws.
  EngineFixture e{Settings{}};
  auto& sim = e.sim_state();
  sim.detected = e.bridge().settings().simulator_on(OGS_PORT);
  sim.shot_count = 12;
  e.phone_state().ble_connected = true;
  e.bridge().refresh_status();

  const auto published = e.status.snapshot();
  EXPECT_EQ(published, snapshot("OpenGolfSim", true, false, 12));
  // Comparing the whole output also shows that one refresh draws one block.
  EXPECT_EQ(e.out.str(), SETTING_UP_AFTER_12_SHOTS);
}

TEST(StatusScreen, WaitingTextNamesEverySimulatorInDetectionOrder) {
  Settings settings;
  // Default settings already hold the two known simulators, so the added one comes third in the
  // text.
  settings.simulators.push_back({.name = "Range Pro", .port = 4000});
  EngineFixture e{settings};
  e.bridge().refresh_status();
  EXPECT_NE(e.out.str().find("  Waiting for GSPro or OpenGolfSim or Range Pro on this computer…\n"), std::string::npos);
}

TEST(StatusScreen, RedirectedOutputAppendsWholeBlocksWithoutClearing) {
  int clears = 0;
  Services services;
  // The bridge is given pointers to the stream and the record, and the callback refers to the
  // counter, so all three are declared before it and outlive it.
  std::ostringstream out;
  StatusRecord record;
  services.out = &out;
  services.status = &record;
  services.clear_screen = [&] { ++clears; };
  boost::asio::io_context io;
  Bridge bridge{io.get_executor(), Settings{}, services};
  bridge.refresh_status();
  const auto first = out.str();
  bridge.refresh_status();
  // Nothing changed between the two refreshes, yet the second block is written again in full
  // behind the first.
  EXPECT_EQ(out.str(), first + first);
  EXPECT_EQ(clears, 2);  // the platform decides whether a clear does anything
}

TEST(StatusLine, PadsLabelToTwentyTwoCharacters) {
  // The label is filled up to 22 characters and one space follows: "A" gets 21 fillers, the
  // 22-character label gets none, and a longer one is kept whole and pushes its value to the
  // right.
  EXPECT_EQ(status_line("A", "v", true) + status_line("exactly twenty-two ch.", "v", false) +
                status_line("longer than twenty-two chars", "v", false),
            "  ✅  A                      v\n"
            "  ❌  exactly twenty-two ch. v\n"
            "  ❌  longer than twenty-two chars v\n");
}

TEST(Keepalive, ReadyAndHeartbeatShareOneRisingNumber) {
  EngineFixture e{Settings{}};
  const std::string options_head =
      R"("ShotDataOptions": {"ContainsBallData": false, "ContainsClubData": false, "LaunchMonitorIsReady": true, "LaunchMonitorBallDetected": false, "IsHeartBeat": )";
  // The flag passed in becomes "IsHeartBeat", the one part besides the number that differs between
  // the two messages. The bytes are compared exactly, spaces and closing line feed included.
  EXPECT_EQ(BridgeTestSeam::next_keepalive(e.bridge().sim(), false),
            R"({"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": 1, "APIversion": "1", )" + options_head +
                "false}}\n");
  EXPECT_EQ(BridgeTestSeam::next_keepalive(e.bridge().sim(), true),
            R"({"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": 2, "APIversion": "1", )" + options_head +
                "true}}\n");
  // The counter holds the last number used, not the next one.
  EXPECT_EQ(e.sim_state().gspro_seq, 2U);
}

TEST(LinkStatus, PortThenLinkedWithoutLineFeed) {
  EXPECT_EQ(link_status_message(921, true), R"({"port": 921, "linked": true})");
  EXPECT_EQ(link_status_message(3111, false), R"({"port": 3111, "linked": false})");
}

}  // namespace
}  // namespace lofthaven
