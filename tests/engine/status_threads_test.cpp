// Readers on other threads always see all seven values from one refresh.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/engine_fixture.hpp"

namespace lofthaven {
namespace {

TEST(StatusRecordThreads, SnapshotsNeverMixTwoRefreshes) {
  test::EngineFixture e{Settings{}};
  std::atomic<bool> stop{false};
  std::atomic<long> checked{0};
  std::atomic<long> torn{0};
  std::atomic<int> reading{0};
  constexpr int READERS = 3;
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&] {
      ++reading;
      while (!stop) {
        const auto s = e.status.snapshot();
        // The engine below keeps every value tied to the shot count.
        const bool odd = s.shots % 2 == 1;
        const bool consistent = s.sim_found == odd && s.ble_connected == odd && s.ready == odd &&
                                s.port == (odd ? std::optional<std::int64_t>{GSPRO_PORT} : std::nullopt) &&
                                s.sim == (odd ? std::optional<std::string>{"GSPro"} : std::nullopt);
        torn += consistent ? 0 : 1;
        ++checked;
      }
    });
  }
  auto& sim = e.sim_state();
  auto& phone = e.phone_state();
  // The refreshes must overlap the reads: on a busy machine with two cores
  // the readers may not be scheduled before a fixed number of refreshes ends.
  while (reading < READERS) {
    std::this_thread::yield();
  }
  for (std::uint64_t i = 0; i < 5000 || checked < 5000; ++i) {
    const bool odd = i % 2 == 1;
    sim.shot_count = i;
    sim.detected = odd ? e.bridge().settings().simulator_on(GSPRO_PORT) : nullptr;
    phone.ble_connected = odd;
    phone.ble_ready = odd;
    e.bridge().refresh_status();
    if (i % 500 == 0) {
      e.out.str({});  // keep the captured screen small
    }
  }
  stop = true;
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_GT(checked.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace lofthaven
