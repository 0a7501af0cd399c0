// Shots through a live link under load, and a simulator that stops reading.
#include <atomic>

#include <gtest/gtest.h>

#include "engine/sim_connection.hpp"
#include "tests/fault/fault_support.hpp"
#include "tests/support/fast_settings.hpp"

namespace lofthaven::fault {
namespace {

Settings fast_settings(std::uint16_t gspro_port) {
  Settings s = test::fast_settings(gspro_port, unused_port());
  s.monitor_period = 50ms;
  s.heartbeat_period = 5ms;  // heartbeats all through the burst
  s.write_gap = 0ms;         // thousands of shots: what counts here is each one whole, once, in order
  s.simulator_wait = 10ms;
  return s;
}

// Reads `conn` into `checker` until `done` holds, the stream ends or `limit` passes.
bool read_until(const Fd& conn, StreamChecker& checker, const std::function<bool()>& done,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && checker.error.empty() && std::chrono::steady_clock::now() < deadline) {
    auto got = read_within(conn, 100ms);
    if (!got) {
      return false;
    }
    checker.feed(*got);
  }
  return done();
}

// 10,000 shots of random sizes from a thread standing in for the Bluetooth
// layer, heartbeats every few milliseconds, and a simulator that floods
// replies the whole time: every shot arrives whole, once, in order, and the
// published count equals what arrived.
TEST(ShotIntegrity, RandomShotsArriveByteExactOnceInOrderUnderFloodAndHeartbeats) {
  auto listener = listen_on(0);
  const Settings settings = fast_settings(port_of(listener));
  EngineThread engine{settings};
  auto conn = accept_within(listener, 10s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(wait_until([&] { return engine.status.snapshot().sim_found; }));

  constexpr std::size_t count = 10000;
  const auto shots = make_shots(count, 1, 512, 20261215);

  // The simulator's replies: far more than socket buffers hold, so the flood
  // only gets through if the bridge keeps reading.
  constexpr std::size_t flood_goal = std::size_t{24} << 20;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> flooded{0};
  std::thread flooder{[&] {
    const std::string chunk(16384, 'r');
    while (!stop) {
      pollfd p{conn.get(), POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      const auto n = ::send(conn.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        flooded += static_cast<std::size_t>(n);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return;
      }
    }
  }};
  // Short pauses stretch the stream over many heartbeat periods, so
  // heartbeats land between shots however fast this machine relays.
  std::thread phone{[&] {
    for (std::size_t i = 0; i < count; ++i) {
      engine.shot(shots[i]);
      if (i % 250 == 249) {
        std::this_thread::sleep_for(2ms);
      }
    }
  }};

  StreamChecker checker{shots};
  const bool all = read_until(
      conn, checker, [&] { return checker.shots_seen.size() == count; }, 120s);
  // Keep reading while the flood proves the bridge drains.
  read_until(
      conn, checker, [&] { return flooded >= flood_goal; }, 60s);
  stop = true;
  phone.join();
  flooder.join();

  ASSERT_EQ(checker.error, "");
  ASSERT_TRUE(all) << "only " << checker.shots_seen.size() << " shots arrived";
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(checker.shots_seen[i], i);
  }
  EXPECT_GE(flooded.load(), flood_goal) << "the bridge stopped reading the simulator's replies";

  // One ready message, then heartbeats, all numbered 1, 2, 3, … and some of
  // them landing between shots.
  ASSERT_GT(checker.keepalive_numbers.size(), 2U);
  for (std::size_t i = 0; i < checker.keepalive_numbers.size(); ++i) {
    EXPECT_EQ(checker.keepalive_numbers[i], static_cast<long>(i + 1));
    EXPECT_EQ(checker.keepalive_is_heartbeat[i], i != 0);
  }
  EXPECT_TRUE(std::any_of(checker.keepalive_after_shots.begin(), checker.keepalive_after_shots.end(),
                          [](std::size_t seen) { return seen > 0 && seen < count; }))
      << "no heartbeat went out while shots were flowing";

  ASSERT_TRUE(wait_until([&] { return engine.status.snapshot().shots == static_cast<std::int64_t>(count); }));
  EXPECT_EQ(engine.shot_count(), count);
}

// A simulator that accepts and then stops reading. What the bridge does:
// bytes the kernel will not take wait in the connection's queue, never more
// than Settings::max_pending_write; the write that would go past it gives the
// connection up (that shot and everything queued fail, uncounted), the link
// drops and the next shot or monitor cycle links again. Every counted shot is
// one the simulator receives whole; only the end of a given-up connection may
// hold a shot cut short, which was not counted.
TEST(StalledSimulator, QueueStaysBoundedAndTheBridgeRecovers) {
  auto listener = listen_on(0);
  Settings settings = fast_settings(port_of(listener));
  settings.heartbeat_period = 20ms;
  settings.max_pending_write = 256 * 1024;
  EngineThread engine{settings};
  auto first = accept_within(listener, 10s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_until([&] { return engine.status.snapshot().sim_found; }));
  const auto* stalled = engine.call([&] { return engine.bridge().sim().state().tcp_writer.get(); });
  ASSERT_NE(stalled, nullptr);

  // From here on the simulator reads nothing.
  constexpr std::size_t size = 8192;
  constexpr std::size_t at_most = 4096;  // 32 MiB: far past any socket buffer
  const auto shots = make_shots(at_most + 10, size, size, 7);
  const auto resident_before = resident_kib();
  std::size_t resident_peak = resident_before;
  std::size_t pending_peak = 0;
  std::size_t handed = 0;
  bool given_up = false;
  while (!given_up && handed < at_most) {
    for (std::size_t k = 0; k < 16; ++k) {
      engine.shot(shots[handed++]);
    }
    const auto [still, pending] = engine.call([&] {
      const auto& writer = engine.bridge().sim().state().tcp_writer;
      return std::pair{writer.get() == stalled && !writer->closing(),
                       stalled == writer.get() ? writer->pending_bytes() : 0};
    });
    given_up = !still;
    pending_peak = std::max(pending_peak, pending);
    resident_peak = std::max(resident_peak, resident_kib());
  }
  ASSERT_TRUE(given_up) << "handed over " << handed * size << " bytes and the stalled connection is still held";
  EXPECT_LE(pending_peak, settings.max_pending_write);
  if (MEMORY_FIGURES_MEANINGFUL) {
    EXPECT_LT(resident_peak, resident_before + 16 * 1024) << "memory grew with the unread bytes";
  }

  // The simulator resumes: it gets what the kernel had taken, then the end.
  StreamChecker checker{shots};
  ASSERT_FALSE(read_until(
      first, checker, [] { return false; }, 30s))
      << "the given-up connection never ended";
  ASSERT_EQ(checker.error, "");
  checker.end_of_connection(true);
  const auto on_first = checker.shots_seen.size();
  EXPECT_GT(on_first, 0U);
  EXPECT_LT(on_first, handed) << "nothing was refused";

  // The bridge links again and relays the next shots. Shots handed over just
  // after the give-up may have gone to a newer connection that was itself
  // given up while nobody read it, so read every connection, oldest first.
  for (std::size_t k = 0; k < 10; ++k) {
    engine.shot(shots[handed + k]);
  }
  const auto last = handed + 9;
  const auto relayed_last = [&] { return !checker.shots_seen.empty() && checker.shots_seen.back() == last; };
  std::vector<Fd> later;  // kept open: the last one is the live link
  for (int opened = 0; opened < 8 && !relayed_last() && checker.error.empty(); ++opened) {
    auto& next = later.emplace_back(accept_within(listener, settings.monitor_period + settings.connect_limit + 5s));
    ASSERT_TRUE(next) << "no new link";
    if (!read_until(next, checker, relayed_last, 30s)) {
      checker.end_of_connection(true);
    }
  }
  ASSERT_EQ(checker.error, "");
  ASSERT_TRUE(relayed_last()) << "the shots after the stall were not relayed";

  // Counted means received whole: the count equals the shots that arrived.
  ASSERT_TRUE(wait_until([&] { return engine.shot_count() == checker.shots_seen.size(); }))
      << engine.shot_count() << " counted, " << checker.shots_seen.size() << " arrived";
  EXPECT_TRUE(wait_until(
      [&] { return engine.status.snapshot().shots == static_cast<std::int64_t>(checker.shots_seen.size()); }));
  // The new link opened with a ready message numbered past everything before.
  ASSERT_FALSE(checker.keepalive_numbers.empty());
  EXPECT_TRUE(std::is_sorted(checker.keepalive_numbers.begin(), checker.keepalive_numbers.end()));
  EXPECT_TRUE(engine.link_live());
}

}  // namespace
}  // namespace lofthaven::fault
