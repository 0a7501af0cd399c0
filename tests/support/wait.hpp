#pragma once
// Waiting for a condition in a test.
//
// On time the test drives (DrivenTime, over engine/clock.hpp's Manual time):
// run the loop until it is idle, step the clock, check; no wall clock and no
// sleep, so a 3 s cycle takes microseconds and a loaded machine changes
// nothing.
//
// On real time, in the three places a test can be: on a thread of its own
// while another thread does the work, on the thread that runs the loop doing
// it, or inside a coroutine on that loop. Each checks `done` every few
// milliseconds until it holds or `limit` passes, and returns whether it
// holds. Only for what real time alone shows (the kernel's sockets, other
// processes, other threads).

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/clock.hpp"

namespace lofthaven::test {

inline constexpr std::chrono::milliseconds WAIT_LIMIT{20000};

// Runs the handlers `io` has ready, and those they make ready, until there
// are none; returns whether it got there. A loop kept busy without end (a
// peer that never stops sending) is left after `most` handlers, so the
// caller can step the clock all the same.
inline bool run_until_idle(boost::asio::io_context& io, std::size_t most = 200) {
  std::size_t ran = 0;
  for (;;) {
    if (io.stopped()) {
      io.restart();
    }
    if (io.poll_one() == 0) {  // one at a time: poll() would not return from a loop kept busy
      return true;
    }
    if (++ran >= most) {
      return false;
    }
  }
}

// The engine clock's time, driven by the test, for a loop run on the test's
// thread. While it lives the engine's timers (and the in-memory simulators')
// fire only when the test steps the time past them.
class DrivenTime {
 public:
  using duration = EngineClock::duration;
  static constexpr std::chrono::milliseconds STEP{1};  // no engine timing in the tests is shorter

  explicit DrivenTime(boost::asio::io_context& io) : io_{io} {}

  [[nodiscard]] EngineClock::time_point now() const { return time_.now(); }

  void run_until_idle() { test::run_until_idle(io_); }

  // Moves the time on by `d` in steps of at most `step`, running the loop
  // until idle after each, so what falls due in between happens in order,
  // as it would on real time.
  void advance(duration d, duration step = STEP) {
    run_until_idle();
    while (d > duration::zero()) {
      const auto next = std::min(d, step);
      step_by(next);
      d -= next;
    }
  }

  // Runs until idle, then steps the time until `done` holds or `limit` of
  // driven time has passed; returns whether it holds.
  bool advance_until(const std::function<bool()>& done, duration limit = WAIT_LIMIT, duration step = STEP) {
    run_until_idle();
    for (duration passed{}; !done(); passed += step) {
      if (passed >= limit) {
        return false;
      }
      step_by(step);
    }
    return true;
  }

 private:
  void step_by(duration d) {
    time_.advance(d);
    // The loop learns of a timer falling due only when it looks at its
    // timers, which it does when it wakes for the earliest one: a timer set
    // at the beginning of time is the earliest, so it looks at once.
    EngineTimer wake{io_, EngineClock::time_point::min()};
    wake.async_wait([](const boost::system::error_code&) {});
    run_until_idle();
  }

  boost::asio::io_context& io_;
  EngineClock::Manual time_;
};

// Another thread does the work (an engine on its thread, a child process).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = WAIT_LIMIT) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
  }
  return true;
}

// This thread runs `io`, which does the work.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = WAIT_LIMIT) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds{5});
    if (io.stopped()) {
      io.restart();
    }
  }
  return done();
}

// Runs `io` for `d`, whatever happens: only for a test that shows something
// does not happen within a bound.
inline void run_for(boost::asio::io_context& io, std::chrono::milliseconds d) {
  run_until(
      io, [] { return false; }, d);
}

// Inside a coroutine on the loop that does the work.
template <typename Condition>
boost::asio::awaitable<bool> co_wait_until(Condition done, std::chrono::milliseconds limit = WAIT_LIMIT) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer tick{co_await boost::asio::this_coro::executor};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return false;
    }
    tick.expires_after(std::chrono::milliseconds{10});
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

}  // namespace lofthaven::test
