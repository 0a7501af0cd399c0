// Simulator churn: the simulator goes away in every way it can (orderly
// close, reset, its process killed, accept-then-close) and comes back, 200
// times. The bridge must re-link each time within a monitor period plus a
// connect, keep numbering keepalives upwards, and leak neither descriptors
// nor memory.
#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "tests/fault/fault_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fast_settings.hpp"

namespace lofthaven::fault {
namespace {

std::string fake_sim_path;  // argv[1]

Settings churn_settings(std::uint16_t gspro_port) {
  Settings s = test::fast_settings(gspro_port, unused_port());
  s.connect_limit = 300ms;
  s.monitor_period = 20ms;
  s.heartbeat_period = 10ms;
  s.simulator_wait = 10ms;
  return s;
}

// The ShotNumber of the first keepalive in `text`: nullopt until a whole line
// is there, -1 when that line is not a keepalive.
std::optional<long> first_number(const std::string& text) {
  if (text.find('\n') == std::string::npos) {
    return std::nullopt;
  }
  const auto message = test::keepalive_at(text);
  return message ? message->number : -1;
}

// A fake_sim process on `port` that records what it receives.
class SimProcess {
 public:
  SimProcess(std::uint16_t port, const std::filesystem::path& dir)
      : out_{dir / "out"},
        record_{fresh(dir / "record")},
        process_{{fake_sim_path, "--port", std::to_string(port), "--quiet", "--record", record_.string()},
                 out_.string(),
                 out_.string()} {
    if (!process_.started()) {
      throw std::runtime_error{"cannot start " + fake_sim_path};
    }
  }

  bool listening() { return test::read_file(out_).find("listening on") != std::string::npos; }
  std::string received() { return test::read_file(record_); }
  void kill9() { process_.kill9(); }

 private:
  // fake_sim appends to its record, so each process starts without one.
  static std::filesystem::path fresh(std::filesystem::path file) {
    std::filesystem::remove(file);
    return file;
  }

  std::filesystem::path out_;
  std::filesystem::path record_;
  test::ChildProcess process_;
};

enum class Drop { orderly_close, reset, killed, accept_then_close };
constexpr std::array drops{Drop::orderly_close, Drop::reset, Drop::killed, Drop::accept_then_close};

// Descriptors at a quiet moment: the smallest of a few looks, since a
// connect attempt of the monitor may hold a socket for an instant.
std::size_t quiet_descriptors() {
  std::size_t least = open_descriptors();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(3ms);
    least = std::min(least, open_descriptors());
  }
  return least;
}

TEST(SimulatorChurn, EveryKindOfDropIsRelinkedWithoutLeaks) {
  ASSERT_FALSE(fake_sim_path.empty()) << "pass the fake_sim program as the first argument";
  const auto dir = std::filesystem::temp_directory_path() / ("fault-churn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  const std::uint16_t port = unused_port();
  const Settings settings = churn_settings(port);
  EngineThread engine{settings};
  // From the simulator listening to the bridge's connection: the monitor's
  // wait plus one connect, with room for a loaded machine.
  const auto relink_limit = settings.monitor_period + settings.connect_limit + 2s;
  const auto detected = [&] {
    return engine.call([&] { return engine.bridge().sim().state().detected_port() == port; });
  };

  constexpr int cycles = 200;
  constexpr int warm_up = 20;
  long last_number = 0;
  std::uint64_t probes = 0;
  std::size_t descriptors_after_warm_up = 0;
  std::size_t resident_after_warm_up = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();

  for (int cycle = 0; cycle < cycles; ++cycle) {
    const Drop drop = drops[static_cast<std::size_t>(cycle) % drops.size()];
    SCOPED_TRACE("cycle " + std::to_string(cycle) + " drop " + std::to_string(static_cast<int>(drop)));
    const Bytes probe = "probe " + std::to_string(cycle) + "\n";

    if (drop == Drop::killed) {
      SimProcess sim{port, dir};
      ASSERT_TRUE(wait_until([&] { return sim.listening(); }, 20s));
      const auto listening = std::chrono::steady_clock::now();
      ASSERT_TRUE(wait_until([&] { return first_number(sim.received()).has_value(); }, relink_limit)) << "not relinked";
      slowest = std::max(slowest, std::chrono::steady_clock::now() - listening);
      const long number = *first_number(sim.received());
      EXPECT_GT(number, last_number) << "keepalive numbers went back";
      last_number = std::max(last_number, number);
      ASSERT_TRUE(wait_until(detected));
      engine.shot(probe);
      ++probes;
      ASSERT_TRUE(wait_until([&] { return sim.received().find(probe) != std::string::npos; }));
      sim.kill9();
    } else {
      auto listener = listen_on(port);
      const auto listening = std::chrono::steady_clock::now();
      auto conn = accept_within(listener, relink_limit);
      ASSERT_TRUE(conn) << "not relinked";
      slowest = std::max(slowest, std::chrono::steady_clock::now() - listening);
      listener.reset();  // this connection only
      if (drop == Drop::accept_then_close) {
        conn.reset();
      } else {
        std::string got;
        while (!first_number(got)) {
          auto more = read_within(conn, 5s);
          ASSERT_TRUE(more && !more->empty()) << "no ready message";
          got += *more;
        }
        const long number = *first_number(got);
        EXPECT_GT(number, last_number) << "keepalive numbers went back";
        last_number = std::max(last_number, number);
        ASSERT_TRUE(wait_until(detected));
        engine.shot(probe);
        ++probes;
        while (got.find(probe) == std::string::npos) {
          auto more = read_within(conn, 5s);
          ASSERT_TRUE(more && !more->empty()) << "probe shot not relayed";
          got += *more;
        }
        if (drop == Drop::orderly_close) {
          ::shutdown(conn.get(), SHUT_WR);
          conn.reset();
        } else {
          reset_connection(conn);
        }
      }
    }
    ASSERT_TRUE(wait_until([&] { return !engine.link_live(); }, 5s)) << "the drop went unnoticed";

    if (cycle + 1 == warm_up) {
      descriptors_after_warm_up = quiet_descriptors();
      resident_after_warm_up = resident_kib();
    }
  }

  EXPECT_EQ(quiet_descriptors(), descriptors_after_warm_up) << "descriptors leaked";
  if (MEMORY_FIGURES_MEANINGFUL) {
    EXPECT_LT(resident_kib(), resident_after_warm_up + 2048) << "resident memory grew";
  }
  EXPECT_GE(engine.gspro_seq(), static_cast<std::uint64_t>(last_number));
  EXPECT_EQ(engine.shot_count(), probes);
  std::cout << "slowest relink " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
            << " ms, limit " << relink_limit.count() << " ms\n";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lofthaven::fault

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) {
    lofthaven::fault::fake_sim_path = argv[1];
  }
  return RUN_ALL_TESTS();
}
