#pragma once
// Waiting for a condition in a test, in the three places a test can be: on
// a thread of its own while another thread does the work, on the thread
// that runs the loop doing it, or inside a coroutine on that loop. Each
// checks `done` every few milliseconds until it holds or `limit` passes, and
// returns whether it holds.

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lofthaven::test {

inline constexpr std::chrono::milliseconds WAIT_LIMIT{20000};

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
