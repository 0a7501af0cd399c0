// The one wake-up primitive on its own: who is woken by fire(), what reset()
// clears and what it must not take back, deadlines, and cancellation. The
// loop is run until it is idle, and the deadline's case steps the engine
// clock, so no case depends on timing.
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "engine/one_shot.hpp"
#include "tests/support/wait.hpp"

namespace lofthaven {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs every handler that is ready, then returns.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// A wait started on the loop, and how it ended once it has.
struct Waiter {
  std::optional<bool> result;  // wait_until's answer; true for wait()
  std::exception_ptr error;
  asio::cancellation_signal cancel;

  void start(asio::io_context& io, OneShotEvent& event, std::optional<OneShotEvent::Clock::time_point> deadline = {}) {
    asio::co_spawn(
        io,
        [&event, deadline]() -> asio::awaitable<bool> {
          if (deadline) {
            co_return co_await event.wait_until(*deadline);
          }
          co_await event.wait();
          co_return true;
        },
        asio::bind_cancellation_slot(cancel.slot(), [this](const std::exception_ptr& e, bool woken) {
          error = e;
          if (!e) {
            result = woken;
          }
        }));
  }
  [[nodiscard]] bool ended() const { return result.has_value() || error != nullptr; }
};

TEST(OneShotEvent, FireWakesEveryWaitUnderWayAndEveryWaitUntilReset) {
  asio::io_context io{1};
  OneShotEvent event{io.get_executor()};
  const auto far = OneShotEvent::Clock::now() + 1h;
  std::vector<Waiter> waiters(3);
  waiters[0].start(io, event);
  waiters[1].start(io, event);
  waiters[2].start(io, event, far);
  settle(io);
  for (const auto& w : waiters) {
    EXPECT_FALSE(w.ended());
  }

  event.fire();
  settle(io);
  for (const auto& w : waiters) {
    EXPECT_EQ(w.result, true);
  }
  EXPECT_TRUE(event.fired());

  // Set: a later wait returns at once, with or without a deadline.
  Waiter late;
  late.start(io, event, far);
  settle(io);
  EXPECT_EQ(late.result, true);

  // Cleared: the next wait waits for the next fire().
  event.reset();
  EXPECT_FALSE(event.fired());
  Waiter next;
  next.start(io, event);
  settle(io);
  EXPECT_FALSE(next.ended());
  event.fire();
  settle(io);
  EXPECT_EQ(next.result, true);
}

// The wake-up loop's habit: the waker fires and, before the woken coroutine
// has run, the loop's owner resets for the next round. The wake must not be lost.
TEST(OneShotEvent, AResetBeforeTheWokenWaitResumesDoesNotTakeTheWakeBack) {
  asio::io_context io{1};
  OneShotEvent event{io.get_executor()};
  Waiter waiter;
  waiter.start(io, event);
  settle(io);
  event.fire();
  event.reset();
  settle(io);
  EXPECT_EQ(waiter.result, true);
}

TEST(OneShotEvent, ADeadlineEndsTheWaitWithFalseAndNotBefore) {
  asio::io_context io{1};
  test::DrivenTime time{io};
  OneShotEvent event{io.get_executor()};
  const auto started = OneShotEvent::Clock::now();
  Waiter waiter;
  waiter.start(io, event, started + 30ms);
  time.advance(29ms);
  EXPECT_FALSE(waiter.ended());
  time.advance(1ms);
  EXPECT_EQ(waiter.result, false);
  EXPECT_GE(OneShotEvent::Clock::now() - started, 30ms);

  // A deadline already past, with the event set, still says fired.
  event.fire();
  Waiter past;
  past.start(io, event, started);
  settle(io);
  EXPECT_EQ(past.result, true);
}

TEST(OneShotEvent, CancellingOneWaitEndsItWithOperationAbortedAndLeavesTheOthers) {
  asio::io_context io{1};
  OneShotEvent event{io.get_executor()};
  std::vector<Waiter> waiters(2);
  waiters[0].start(io, event);
  waiters[1].start(io, event, OneShotEvent::Clock::now() + 1h);
  settle(io);

  waiters[0].cancel.emit(asio::cancellation_type::all);
  settle(io);
  ASSERT_TRUE(waiters[0].error);
  try {
    std::rethrow_exception(waiters[0].error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(waiters[1].ended());
  EXPECT_FALSE(event.fired());

  event.fire();
  settle(io);
  EXPECT_EQ(waiters[1].result, true);
}

}  // namespace
}  // namespace lofthaven
