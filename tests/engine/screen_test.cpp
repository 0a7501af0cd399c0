// The status screen, the published record and the keepalive message bytes.
#include <gtest/gtest.h>

#include "tests/support/engine_fixture.hpp"

namespace lofthaven {
namespace {

using test::EngineFixture;

std::string screen(std::string_view sim, bool sim_ok, std::string_view ble, bool ble_ok, std::string_view ready,
                   bool ready_ok, std::string_view shots_line, std::string_view guidance) {
  auto line = [](bool ok, std::string_view label_padded, std::string_view value) {
    return std::string{"  "} + (ok ? "✅" : "❌") + "  " + std::string{label_padded} + " " + std::string{value} + "\n";
  };
  std::string s =
      "====================================================\n"
      "  Lofthaven Bridge  |  " +
      bridge_page_address() +
      "\n"
      "====================================================\n"
      "\n";
  s += line(sim_ok, "Simulator             ", sim);
  s += line(ble_ok, "iPhone (BLE)          ", ble);
  s += line(ready_ok, "Bridge ready          ", ready);
  if (!shots_line.empty()) {
    s += "\n" + std::string{shots_line} + "\n";
  }
  s += "\n" + std::string{guidance} + "\n\n";
  return s;
}

constexpr std::string_view waiting = "  Waiting for GSPro or OpenGolfSim on this computer…";
constexpr std::string_view phone = "  Open Lofthaven → Sim Mode → Bluetooth on your iPhone.";

TEST(StatusScreen, EachPhaseDrawsItsExactBlockAndRecord) {
  struct Case {
    const char* phase;
    std::optional<std::uint16_t> port;
    bool connected;
    bool ready;
    std::uint64_t shots;
    std::string expected;
  };
  const Case cases[] = {
      {"waiting for a simulator", std::nullopt, false, false, 0,
       screen("not found", false, "searching…", false, "no", false, "", waiting)},
      {"simulator found, searching", GSPRO_PORT, false, false, 0,
       screen("GSPro", true, "searching…", false, "no", false, "", phone)},
      {"phone found, setting up", OGS_PORT, true, false, 0,
       screen("OpenGolfSim", true, "connected", true, "no", false, "", phone)},
      {"relaying", GSPRO_PORT, true, true, 7,
       screen("GSPro", true, "connected", true, "yes", true, "  🏌️  Shots relayed: 7",
              "  Swing away! Forwarding every shot to GSPro.")},
      {"simulator gone during a connection", std::nullopt, true, true, 3,
       screen("not found", false, "connected", true, "yes", true, "  🏌️  Shots relayed: 3", waiting)},
  };
  for (const auto& c : cases) {
    EngineFixture e{Settings{}};
    auto& st = e.state();
    st.detected_port = c.port;
    if (c.port) {
      st.sim_name = std::string{*c.port == GSPRO_PORT ? GSPRO_NAME : OGS_NAME};
    }
    st.ble_connected = c.connected;
    st.ble_ready = c.ready;
    st.shot_count = c.shots;
    e.bridge().refresh_status();
    EXPECT_EQ(e.out.str(), c.expected) << c.phase;

    const auto snap = e.status.snapshot();
    EXPECT_TRUE(snap.running);
    EXPECT_EQ(snap.sim, st.sim_name) << c.phase;
    EXPECT_EQ(snap.sim_found, c.port.has_value()) << c.phase;
    EXPECT_EQ(snap.ble_connected, c.connected) << c.phase;
    EXPECT_EQ(snap.ready, c.ready) << c.phase;
    EXPECT_EQ(snap.port, c.port ? std::optional<std::int64_t>{*c.port} : std::nullopt) << c.phase;
    EXPECT_EQ(snap.shots, static_cast<std::int64_t>(c.shots)) << c.phase;
  }
}

TEST(StatusScreen, RedirectedOutputAppendsWholeBlocksWithoutClearing) {
  int clears = 0;
  Services services;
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
  EXPECT_EQ(out.str(), first + first);
  EXPECT_EQ(clears, 2);  // the platform decides whether a clear does anything
}

TEST(StatusLine, PadsLabelToTwentyTwoCharacters) {
  EngineFixture e{Settings{}};
  e.bridge().status_line("A", "v", true);
  e.bridge().status_line("exactly twenty-two ch.", "v", false);
  e.bridge().status_line("longer than twenty-two chars", "v", false);
  EXPECT_EQ(e.out.str(),
            "  ✅  A                      v\n"
            "  ❌  exactly twenty-two ch. v\n"
            "  ❌  longer than twenty-two chars v\n");
}

TEST(Keepalive, ReadyAndHeartbeatShareOneRisingNumber) {
  EngineFixture e{Settings{}};
  const std::string options_head =
      R"("ShotDataOptions": {"ContainsBallData": false, "ContainsClubData": false, "LaunchMonitorIsReady": true, "LaunchMonitorBallDetected": false, "IsHeartBeat": )";
  EXPECT_EQ(e.bridge()._gspro_keepalive_bytes(false),
            R"({"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": 1, "APIversion": "1", )" + options_head +
                "false}}\n");
  EXPECT_EQ(e.bridge()._gspro_keepalive_bytes(true),
            R"({"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": 2, "APIversion": "1", )" + options_head +
                "true}}\n");
  EXPECT_EQ(e.state().gspro_seq, 2U);
}

TEST(LinkStatus, PortThenLinkedWithoutLineFeed) {
  EXPECT_EQ(Bridge::link_status_bytes(921, true), R"({"port": 921, "linked": true})");
  EXPECT_EQ(Bridge::link_status_bytes(3111, false), R"({"port": 3111, "linked": false})");
}

}  // namespace
}  // namespace lofthaven
