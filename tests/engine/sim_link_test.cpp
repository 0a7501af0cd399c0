// The simulator link against simulator stand-ins: in memory where the
// socket is not the point, on loopback where it is (connecting, refusal, a
// connect or a write that hangs, reconnecting, descriptors).
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "engine/sim_connection.hpp"
#include "tests/support/bridge_seam.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/keepalive.hpp"
#include "tests/support/process_figures.hpp"

namespace lofthaven {
namespace {

using namespace std::chrono_literals;
using test::EngineFixture;
using test::fast_settings;
using test::Keepalive;
using test::LoopbackSim;
using test::MemorySim;

// Splits a received stream into keepalive messages; anything else is a failure.
std::vector<Keepalive> keepalives(std::string_view stream) {
  std::vector<Keepalive> found;
  while (!stream.empty()) {
    const auto message = test::keepalive_at(stream);
    if (!message) {
      ADD_FAILURE() << "unexpected bytes: " << stream.substr(0, 80);
      break;
    }
    found.push_back(*message);
    stream.remove_prefix(message->length);
  }
  return found;
}

// `stream` with every whole keepalive message taken out.
std::string without_keepalives(std::string_view stream) {
  std::string rest;
  while (!stream.empty()) {
    if (const auto message = test::keepalive_at(stream)) {
      stream.remove_prefix(message->length);
      continue;
    }
    rest += stream.front();
    stream.remove_prefix(1);
  }
  return rest;
}

// A shot whose bytes tell it apart from every other and from a keepalive.
Bytes shot(std::size_t i, std::size_t size) {
  Bytes b = "shot-" + std::to_string(i) + ":";
  for (std::size_t k = b.size(); k < size; ++k) {
    b += static_cast<char>('a' + (i + k) % 26);
  }
  b.resize(size);
  return b;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

TEST(SimulatorLink, GSProWinsAndGetsReadyThenHeartbeatsOnOneCounter) {
  EngineFixture e;
  MemorySim gspro{e.net()};
  MemorySim ogs{e.net()};
  e.make(fast_settings(gspro.port(), ogs.port()));
  e.start_run();

  ASSERT_TRUE(e.until([&] { return keepalives(gspro.all_received()).size() >= 4; }));
  EXPECT_EQ(e.sim_state().detected_port(), gspro.port());
  EXPECT_EQ(e.sim_state().sim_name(), "GSPro");
  const auto messages = keepalives(gspro.all_received());
  EXPECT_FALSE(messages[0].heartbeat);
  EXPECT_EQ(messages[0].number, 1);
  for (std::size_t i = 1; i < messages.size(); ++i) {
    EXPECT_TRUE(messages[i].heartbeat);
    EXPECT_EQ(messages[i].number, static_cast<long>(i + 1));
  }
  // While the link is live the monitor opens nothing else, anywhere.
  e.run_for(10 * e.bridge().settings().monitor_period);
  EXPECT_EQ(gspro.accepted(), 1U);
  EXPECT_EQ(ogs.accepted(), 0U);
  EXPECT_EQ(e.status.snapshot().sim, "GSPro");
  EXPECT_EQ(e.status.snapshot().port, gspro.port());
}

TEST(SimulatorLink, OpenGolfSimGetsOnlyShotBytes) {
  EngineFixture e;
  MemorySim ogs{e.net()};
  e.make(fast_settings(test::unused_port(), ogs.port()));
  e.start_run();
  ASSERT_TRUE(e.until([&] { return e.sim_state().detected_port() == ogs.port(); }));
  EXPECT_EQ(e.sim_state().sim_name(), "OpenGolfSim");

  EXPECT_TRUE(e.await(e.bridge().sim().forward_shot("first")));
  e.bridge().phone().on_shot(SHOT_UUID, "second");
  ASSERT_TRUE(e.until([&] { return e.sim_state().shot_count == 2; }));
  e.run_for(4 * e.bridge().settings().heartbeat_period);
  EXPECT_EQ(ogs.all_received(), "firstsecond");
  EXPECT_EQ(e.sim_state().gspro_seq, 0U);
}

TEST(SimulatorLink, RestartedSimulatorIsRelinkedWithTheNextNumber) {
  EngineFixture e;
  LoopbackSim gspro{e.io()};
  e.make(fast_settings(gspro.port(), test::unused_port()));
  e.start_run();
  ASSERT_TRUE(e.until([&] { return keepalives(gspro.all_received()).size() >= 2; }));

  gspro.stop();
  ASSERT_TRUE(e.until([&] { return !e.sim_state().detected_port(); }));
  EXPECT_FALSE(e.status.snapshot().sim_found);
  EXPECT_NE(e.out.str().rfind("not found"), std::string::npos);
  const auto last_before = e.sim_state().gspro_seq;

  gspro.restart();
  ASSERT_TRUE(
      e.until([&] { return e.sim_state().detected_port() && gspro.accepted() == 2 && !gspro.received(1).empty(); }));
  const auto after = keepalives(gspro.received(1));
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(after[0].heartbeat);
  EXPECT_EQ(after[0].number, static_cast<long>(last_before + 1));
  EXPECT_EQ(e.sim_state().detected_port(), gspro.port());
}

TEST(SimulatorLink, OpenGolfSimTakesOverOnlyOnceGSProIsGone) {
  EngineFixture e;
  MemorySim gspro{e.net()};
  MemorySim ogs{e.net()};
  e.make(fast_settings(gspro.port(), ogs.port()));
  e.start_run();
  ASSERT_TRUE(e.until([&] { return e.sim_state().detected_port() == gspro.port(); }));
  gspro.stop();
  ASSERT_TRUE(e.until([&] { return e.sim_state().detected_port() == ogs.port(); }));
  EXPECT_EQ(e.sim_state().sim_name(), "OpenGolfSim");
  EXPECT_EQ(ogs.accepted(), 1U);
}

TEST(SimulatorLink, ShotsWithoutSimulatorAreDroppedUncountedButRedrawn) {
  EngineFixture e;
  e.net();  // nothing listens there
  e.make(fast_settings(test::unused_port(), test::unused_port()));
  e.start_run();
  e.run_for(3 * e.bridge().settings().monitor_period);
  EXPECT_FALSE(e.sim_state().detected_port());
  EXPECT_FALSE(e.await(e.bridge().sim().forward_shot("lost")));

  const auto banners = count(e.out.str(), "Lofthaven Bridge  |");
  e.bridge().phone().on_shot(SHOT_UUID, "lost too");
  ASSERT_TRUE(e.until([&] { return count(e.out.str(), "Lofthaven Bridge  |") == banners + 1; }));
  EXPECT_EQ(e.sim_state().shot_count, 0U);
  EXPECT_EQ(e.status.snapshot().shots, 0);
  // Nothing but the start-up screen and the shot's redraw: no scanning notice
  // before any simulator, and no redraws on a timer.
  EXPECT_EQ(e.out.str().find("Scanning"), std::string::npos);
  EXPECT_EQ(banners, 1U);
}

TEST(SimulatorLink, ScanningNoticeComesOnlyAfterTheFirstSimulator) {
  EngineFixture e;
  const auto port = e.net().fresh_port();
  e.make(fast_settings(port, test::unused_port()));
  e.start_run();
  e.run_for(5 * e.bridge().settings().monitor_period);
  EXPECT_EQ(e.out.str().find("Scanning"), std::string::npos);
  MemorySim gspro{e.net(), port};
  ASSERT_TRUE(e.until([&] { return e.out.str().find("Scanning") != std::string::npos; }));
  const auto notice = "  Scanning for Lofthaven iPhone app…  (Ctrl+C to quit)\n\n";
  EXPECT_TRUE(e.out.str().ends_with(notice)) << e.out.str();
  EXPECT_EQ(count(e.out.str(), "Lofthaven Bridge  |"), 2U);  // start, then the simulator found
}

TEST(SimulatorLink, LostLinkIsReopenedByTheNextShotWithReadyFirst) {
  EngineFixture e;
  MemorySim gspro{e.net()};
  auto settings = fast_settings(gspro.port(), test::unused_port());
  settings.monitor_period = 1h;  // keep the monitor out of the way after its first cycle
  settings.heartbeat_period = 1h;
  e.make(settings);
  e.start_run();
  ASSERT_TRUE(e.until([&] { return e.sim_state().detected_port() && !gspro.received(0).empty(); }));

  gspro.drop_connections();
  ASSERT_TRUE(e.until([&] { return !e.bridge().sim().link_live(); }));
  EXPECT_EQ(e.sim_state().detected_port(), gspro.port());  // still recorded until the monitor looks again

  // A burst while no link is live shares one new connection and keeps its order.
  for (std::size_t i = 0; i < 20; ++i) {
    e.bridge().phone().on_shot(SHOT_UUID, shot(i, 300));
  }
  ASSERT_TRUE(e.until([&] { return e.sim_state().shot_count == 20; }));
  ASSERT_EQ(gspro.accepted(), 2U);
  Bytes expected;
  for (std::size_t i = 0; i < 20; ++i) {
    expected += shot(i, 300);
  }
  ASSERT_TRUE(e.until([&] { return gspro.received(1).size() >= expected.size(); }));
  const auto second = gspro.received(1);
  const auto ready_end = second.find('\n') + 1;
  const auto ready = keepalives(second.substr(0, ready_end));
  ASSERT_EQ(ready.size(), 1U);
  EXPECT_EQ(ready[0].number, 2);
  EXPECT_FALSE(ready[0].heartbeat);
  EXPECT_EQ(second.substr(ready_end), expected);
}

TEST(SimulatorLink, LargeShotsAndHeartbeatsNeverInterleave) {
  EngineFixture e;
  MemorySim gspro{e.net()};
  auto settings = fast_settings(gspro.port(), test::unused_port());
  settings.heartbeat_period = 2ms;  // heartbeats all through the burst
  e.make(settings);
  e.start_run();
  ASSERT_TRUE(e.until([&] { return e.bridge().sim().link_live(); }));

  constexpr std::size_t shots = 40;
  constexpr std::size_t size = 256 * 1024;  // larger than one socket write
  for (std::size_t i = 0; i < shots; ++i) {
    e.bridge().phone().on_shot(SHOT_UUID, shot(i, size));
  }
  ASSERT_TRUE(e.until([&] { return e.sim_state().shot_count == shots; }, 30s));
  ASSERT_TRUE(e.until([&] { return gspro.received(0).size() >= shots * size; }));

  // Let a few heartbeats more arrive, then stop at the last complete message.
  const auto seq = e.sim_state().gspro_seq;
  ASSERT_TRUE(e.until([&] { return e.sim_state().gspro_seq >= seq + 3; }));
  e.run_for(20ms);
  auto stream = gspro.received(0);
  const auto last_line = stream.rfind('\n');
  ASSERT_NE(last_line, std::string::npos);
  stream.resize(last_line + 1);

  // Walk the stream: whole keepalive lines may sit between shots, never inside one.
  std::size_t pos = 0;
  std::size_t next_shot = 0;
  std::string keepalive_text;
  while (pos < stream.size()) {
    if (stream.compare(pos, 11, R"({"DeviceID")") == 0) {
      const auto end = stream.find('\n', pos);
      ASSERT_NE(end, std::string::npos);
      keepalive_text += stream.substr(pos, end + 1 - pos);
      pos = end + 1;
      continue;
    }
    ASSERT_LT(next_shot, shots) << "extra bytes at " << pos;
    ASSERT_EQ(stream.compare(pos, size, shot(next_shot, size)), 0) << "shot " << next_shot << " damaged";
    pos += size;
    ++next_shot;
  }
  EXPECT_EQ(next_shot, shots);
  const auto messages = keepalives(keepalive_text);
  EXPECT_GT(messages.size(), 2U);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].number, static_cast<long>(i + 1));
  }
}

TEST(SimulatorLink, FloodingSimulatorIsDrainedWhileShotsFlow) {
  EngineFixture e;
  MemorySim gspro{e.net()};
  gspro.flood_replies(true);
  e.make(fast_settings(gspro.port(), test::unused_port()));
  e.start_run();
  ASSERT_TRUE(e.until([&] { return e.bridge().sim().link_live(); }));
  Bytes expected;
  for (std::size_t i = 0; i < 500; ++i) {
    expected += shot(i, 1000);
    e.bridge().phone().on_shot(SHOT_UUID, shot(i, 1000));
  }
  ASSERT_TRUE(e.until([&] { return e.sim_state().shot_count == 500; }, 30s));
  // Paced, the shots take many heartbeat periods: heartbeats fall between them.
  ASSERT_TRUE(e.until([&] { return without_keepalives(gspro.received(0)).find(expected) != std::string::npos; }, 30s));
  EXPECT_EQ(gspro.accepted(), 1U);
}

TEST(SimulatorLink, AnOlderConnectionEndingLeavesTheNewerLinkAlone) {
  EngineFixture e;
  MemorySim sim{e.net()};
  auto settings = fast_settings(test::unused_port(), sim.port());
  e.make(settings);
  ASSERT_TRUE(e.await(e.bridge().sim().ensure_tcp(sim.port())));
  const auto older = e.sim_state().tcp_writer;
  // The link loses its place without being closed (as after a failed write
  // elsewhere); the next caller opens a newer one.
  e.sim_state().tcp_writer.reset();
  ASSERT_TRUE(e.await(e.bridge().sim().ensure_tcp(sim.port())));
  const auto newer = e.sim_state().tcp_writer;
  ASSERT_NE(older, newer);
  ASSERT_TRUE(e.until([&] { return sim.accepted() == 2; }));

  sim.connections()[0]->stream.close();  // the simulator ends the older one
  ASSERT_TRUE(e.until([&] { return older->closing(); }));
  e.run_for(20ms);
  EXPECT_EQ(e.sim_state().tcp_writer, newer);
  EXPECT_TRUE(e.bridge().sim().link_live());

  sim.connections()[1]->stream.close();  // now the current one ends
  ASSERT_TRUE(e.until([&] { return !e.sim_state().tcp_writer; }));
}

// A write the stream refuses (a reset, say) gives the connection up, whether
// it meets the first, direct write or one queued behind a simulator that
// reads slowly: the shot fails uncounted, the link drops, and the next shot
// opens a new connection with the ready message first.
TEST(SimulatorLink, ARefusedWriteDropsTheLinkAndTheNextShotOpensANewOne) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued write" : "direct write");
    EngineFixture e;
    MemorySim gspro{e.net()};
    auto settings = fast_settings(gspro.port(), test::unused_port());
    settings.monitor_period = 1h;  // only the shots open connections
    settings.heartbeat_period = 1h;
    e.make(settings);
    e.start_run();
    ASSERT_TRUE(e.until([&] { return e.bridge().sim().link_live() && !gspro.received(0).empty(); }));
    const auto ready_length = gspro.received(0).size();
    e.run_for(2 * settings.write_gap);  // the gap after the ready message: the shot's first write is direct
    auto& bridge_side = gspro.connections()[0]->stream;

    bool forwarded = true;
    bool settled = false;
    if (queued) {
      gspro.pause_reading(true);
      boost::asio::co_spawn(e.io(), e.bridge().sim().forward_shot(shot(0, 3 * e.net().capacity)),
                            [&](const std::exception_ptr& /*e*/, bool ok) {
                              forwarded = ok;
                              settled = true;
                            });
      ASSERT_TRUE(e.until([&] { return e.sim_state().tcp_writer->pending_bytes() > 0; }));
      bridge_side.fail_peers_next_write(boost::asio::error::connection_reset);
      gspro.pause_reading(false);
      ASSERT_TRUE(e.until([&] { return settled; }));
    } else {
      bridge_side.fail_peers_next_write(boost::asio::error::connection_reset);
      forwarded = e.await(e.bridge().sim().forward_shot("lost"));
    }
    EXPECT_FALSE(forwarded);
    EXPECT_FALSE(e.bridge().sim().link_live());
    EXPECT_EQ(e.sim_state().shot_count, 0U);
    ASSERT_TRUE(e.until([&] { return gspro.connections()[0]->ended; }));
    const auto first = gspro.received(0);
    EXPECT_TRUE(shot(0, 3 * e.net().capacity).starts_with(first.substr(ready_length)));
    EXPECT_EQ(first.size() > ready_length, queued);  // a direct write refused takes nothing

    EXPECT_TRUE(e.await(e.bridge().sim().forward_shot("next")));
    EXPECT_EQ(e.sim_state().shot_count, 1U);
    ASSERT_EQ(gspro.accepted(), 2U);
    ASSERT_TRUE(e.until([&] { return gspro.received(1).ends_with("next"); }));
    const auto second = gspro.received(1);
    const auto ready = keepalives(second.substr(0, second.size() - 4));
    ASSERT_EQ(ready.size(), 1U);
    EXPECT_EQ(ready[0].number, 2);
    EXPECT_FALSE(ready[0].heartbeat);
  }
}

TEST(SimulatorLink, ConnectGivesUpAtItsTimeLimit) {
  EngineFixture e;
  // A listener that never accepts, with its backlog filled: further
  // handshakes go unanswered, as with a hung simulator.
  boost::asio::ip::tcp::acceptor hung{e.io()};
  const boost::asio::ip::tcp::endpoint any{boost::asio::ip::make_address("127.0.0.1"), 0};
  hung.open(any.protocol());
  hung.bind(any);
  hung.listen(0);
  std::vector<boost::asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(e.io());
    fillers.back().async_connect(hung.local_endpoint(), [](boost::system::error_code) {});
  }
  e.run_for(50ms);
  auto settings = fast_settings(hung.local_endpoint().port(), test::unused_port());
  settings.connect_limit = 300ms;
  e.make(settings);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.await(e.bridge().sim().ensure_tcp(settings.simulator("GSPro").port)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_FALSE(e.bridge().sim().link_live());
}

// A simulator that stops reading: the connection is given up mid-write, and
// exactly the messages that then still reach the simulator whole succeed.
TEST(SimulatorLink, GivenUpConnectionSucceedsExactlyTheMessagesThatArriveWhole) {
  namespace asio = boost::asio;
  EngineFixture e;
  asio::ip::tcp::acceptor listener{e.io(), {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::socket client{e.io()};
  client.connect(listener.local_endpoint());
  auto simulator = listener.accept();
  TaskGroup tasks{e.io().get_executor()};
  StatusRecord record;
  std::ostringstream screen;
  StatusView view{record, screen, {}, "GSPro"};
  ReplyTracker replies{view, 1h};
  const WriteLimits limits{.max_pending = std::size_t{256} << 20, .stall = 300ms, .gap = 0ms};
  auto connection = std::make_shared<SimConnection>(SimStream{std::move(client)}, listener.local_endpoint().port(),
                                                    limits, tasks, replies.unread());

  // Small messages, far more than the socket buffers hold: the write in
  // progress when the connection is given up spans many of them.
  constexpr std::size_t size = 1024;
  constexpr std::size_t messages = 32 * 1024;
  std::vector<int> outcome(messages, -1);
  std::size_t settled = 0;
  for (std::size_t i = 0; i < messages; ++i) {
    asio::co_spawn(
        e.io(),
        [&, i]() -> asio::awaitable<void> {
          Bytes message = shot(i, size);
          const bool ok = co_await connection->write(std::move(message));
          outcome[i] = ok ? 1 : 0;
          ++settled;
        },
        asio::detached);
  }
  // The simulator reads slowly for a while, so writes are under way, then
  // stops until the connection has been given up.
  std::string stream;
  std::thread slow_reader{[&] {
    std::array<char, 4096> chunk{};
    boost::system::error_code ec;
    while (!ec && stream.size() < (std::size_t{2} << 20)) {
      stream.append(chunk.data(), simulator.read_some(asio::buffer(chunk), ec));
      std::this_thread::sleep_for(500us);
    }
  }};
  const bool all_settled = e.until([&] { return settled == messages; }, 20s);
  slow_reader.join();
  ASSERT_TRUE(all_settled);
  ASSERT_TRUE(connection->closing());

  // The simulator reads again: what was handed over arrives, then the end.
  std::array<char, 65536> chunk{};
  boost::system::error_code ec;
  while (!ec) {
    stream.append(chunk.data(), simulator.read_some(asio::buffer(chunk), ec));
  }
  std::size_t whole = 0;
  while ((whole + 1) * size <= stream.size() && stream.compare(whole * size, size, shot(whole, size)) == 0) {
    ++whole;
  }
  ASSERT_EQ(whole, stream.size() / size) << "a message arrived damaged";
  const auto succeeded = static_cast<std::size_t>(std::count(outcome.begin(), outcome.end(), 1));
  EXPECT_GT(succeeded, 0U);
  EXPECT_LT(succeeded, messages);
  EXPECT_TRUE(std::is_sorted(outcome.begin(), outcome.end(), std::greater<>{})) << "successes are a prefix";
  EXPECT_EQ(succeeded, whole);
  EXPECT_TRUE(e.until([&] { return tasks.running() == 0; }));
}

TEST(SimulatorLink, FailedConnectsAndWritesReportFalse) {
  EngineFixture e;
  e.make(fast_settings(test::unused_port(), test::unused_port()));
  EXPECT_FALSE(e.await(e.bridge().sim().ensure_tcp(e.bridge().settings().simulators.front().port)));
  EXPECT_FALSE(e.sim_state().tcp_writer);
  EXPECT_FALSE(e.await(BridgeTestSeam::send_tcp(e.bridge().sim(), "nothing to write on")));
}

#ifdef __linux__
TEST(SimulatorLink, HundredsOfDropsLeakNoDescriptors) {
  EngineFixture e;
  LoopbackSim sim{e.io()};
  e.make(fast_settings(test::unused_port(), sim.port()));
  auto cycle = [&] {
    ASSERT_TRUE(e.await(e.bridge().sim().ensure_tcp(sim.port())));
    EXPECT_TRUE(e.await(BridgeTestSeam::send_tcp(e.bridge().sim(), "x")));
    sim.drop_connections();
    ASSERT_TRUE(e.until([&] { return !e.sim_state().tcp_writer; }));
  };
  for (int i = 0; i < 20; ++i) {
    cycle();
  }
  e.run_for(20ms);
  const auto before = test::open_descriptors();
  for (int i = 0; i < 300; ++i) {
    cycle();
  }
  e.run_for(20ms);
  EXPECT_EQ(test::open_descriptors(), before);
}
#endif

}  // namespace
}  // namespace lofthaven
