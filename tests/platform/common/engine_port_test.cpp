// Handing OS-thread events to the engine (platform/common/engine_port.hpp):
// order and thread of delivery, a port closed with posts still queued, and
// posts that arrive after the engine's io_context is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/common/engine_port.hpp"

namespace lofthaven::platform {
namespace {

struct Target {
  std::vector<int> seen;
  std::thread::id thread;
};

// Counts destructions of the closures that carry it, to tell a closure that
// was kept from one that was destroyed.
struct Tracer {
  explicit Tracer(std::shared_ptr<std::atomic<int>> d) : destroyed{std::move(d)} {}
  Tracer(const Tracer& other) = default;
  Tracer(Tracer&& other) noexcept : destroyed{std::exchange(other.destroyed, nullptr)} {}
  Tracer& operator=(const Tracer&) = delete;
  Tracer& operator=(Tracer&&) = delete;
  ~Tracer() {
    if (destroyed) {
      ++*destroyed;
    }
  }
  std::shared_ptr<std::atomic<int>> destroyed;
};

TEST(EnginePort, EventsFromAnotherThreadRunOnTheEngineThreadInArrivalOrder) {
  boost::asio::io_context engine;
  Target target;
  auto port = std::make_shared<EnginePort<Target>>(engine.get_executor(), target);
  std::thread os{[port] {
    for (int i = 0; i < 100; ++i) {
      port->post([i](Target& t) {
        t.seen.push_back(i);
        t.thread = std::this_thread::get_id();
      });
    }
  }};
  os.join();
  EXPECT_TRUE(target.seen.empty()) << "ran on the posting thread";
  engine.run();
  ASSERT_EQ(target.seen.size(), 100U);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(target.seen[static_cast<std::size_t>(i)], i);
  }
  EXPECT_EQ(target.thread, std::this_thread::get_id());
}

TEST(EnginePort, ClosedPortReachesNoTargetEvenWithPostsQueued) {
  boost::asio::io_context engine;
  Target target;
  auto port = std::make_shared<EnginePort<Target>>(engine.get_executor(), target);
  port->post([](Target& t) { t.seen.push_back(1); });  // queued before close
  port->close();                                       // as the owner does right before it goes
  port->post([](Target& t) { t.seen.push_back(2); });
  EXPECT_TRUE(port->closed());
  EXPECT_EQ(engine.run(), 1U) << "only the post queued before close is run";
  EXPECT_TRUE(target.seen.empty()) << "a closed port reached its target";
}

// An io_context whose shutdown, the first thing its destructor does, can
// be called on its own: what is posted between the two is then observable.
struct Engine : boost::asio::io_context {
  using boost::asio::io_context::shutdown;
};

TEST(EnginePort, PostAfterTheEngineWentAwayIsDroppedAndKept) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> ran{0};
  Target target;
  std::shared_ptr<EnginePort<Target>> port;
  auto post_from_os = [&] {
    std::thread os{[&] { port->post([&ran, tracer = Tracer{destroyed}](Target&) { ++ran; }); }};
    os.join();
  };
  {
    Engine engine;
    port = std::make_shared<EnginePort<Target>>(engine.get_executor(), target);
    engine.shutdown();
    // A post that reached the queue now would be destroyed with it below,
    // touching whatever its closure holds in a context that is gone.
    post_from_os();
  }
  post_from_os();  // the context's memory is gone too
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(*destroyed, 0) << "a late closure must be kept, not destroyed";
  EXPECT_FALSE(port->closed());
}

// Under the tsan build: a thread posting without pause while the engine runs
// and then shuts down. Every post before the shutdown runs, none after.
TEST(EnginePort, PostsRacingTheEngineShutdownAreRunOrDropped) {
  Target target;
  std::shared_ptr<EnginePort<Target>> port;
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::atomic<int> ran{0};
  std::thread os;
  {
    boost::asio::io_context engine;
    port = std::make_shared<EnginePort<Target>>(engine.get_executor(), target);
    os = std::thread{[&] {
      while (!stop) {
        port->post([&ran](Target&) { ++ran; });
        ++posted;
      }
    }};
    // poll() stops the context whenever it runs out of work: restart it.
    while (ran < 1000) {
      engine.restart();
      engine.poll();
    }
  }  // shutdown while the other thread still posts
  const int ran_at_shutdown = ran;
  while (posted < ran_at_shutdown + 1000) {
    std::this_thread::yield();
  }
  stop = true;
  os.join();
  EXPECT_GT(ran_at_shutdown, 0);
  EXPECT_EQ(ran, ran_at_shutdown);
}

}  // namespace
}  // namespace lofthaven::platform
