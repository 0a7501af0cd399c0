#pragma once
// The one way a coroutine waits for something another part of the program
// makes happen: an event that fire() sets and reset() clears.
//
//   wait()            returns once the event is set: at once if it already
//                     is, else at the next fire().
//   wait_until(t)     the same with a deadline: true when fired, false when
//                     the steady clock reached `t` first.
//   fire()            sets the event and wakes every wait under way; each of
//                     them returns true, even if reset() follows before it
//                     has resumed.
//   reset()           clears the event, so later waits wait for the next fire().
//
// Used once, it is a one-shot: fire() and every wait returns ever after.
// Used as a wake-up for a loop that checks a condition of its own:
//
//   while (!condition()) {
//     wake.reset();
//     co_await wake.wait();   // whoever changes the condition calls fire()
//   }
//
// Waiting costs no thread and no polling: each wait is a timer set to its
// deadline that fire() cancels. Cancelling the waiting coroutine ends the
// wait with boost::system::system_error (operation_aborted).
//
// Threading: the executor's thread only. Nothing here throws but bad_alloc
// and the cancellation of a wait.

#include <cstdint>
#include <list>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/clock.hpp"
#include "engine/scope_exit.hpp"

namespace lofthaven {

class OneShotEvent {
 public:
  using Clock = EngineClock;

  explicit OneShotEvent(boost::asio::any_io_executor executor) : executor_{std::move(executor)} {}
  OneShotEvent(const OneShotEvent&) = delete;
  OneShotEvent& operator=(const OneShotEvent&) = delete;
  OneShotEvent(OneShotEvent&&) = delete;
  OneShotEvent& operator=(OneShotEvent&&) = delete;
  ~OneShotEvent() = default;

  void fire() {
    fired_ = true;
    ++fires_;
    for (auto* timer : waits_) {
      timer->cancel();
    }
  }

  void reset() { fired_ = false; }

  [[nodiscard]] bool fired() const { return fired_; }

  boost::asio::awaitable<void> wait() { co_await wait_until(Clock::time_point::max()); }

  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline) {
    const std::uint64_t seen = fires_;
    if (fired_) {
      co_return true;
    }
    EngineTimer timer{executor_, deadline};
    const auto place = waits_.insert(waits_.end(), &timer);
    const ScopeExit leave{[this, place] { waits_.erase(place); }};
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (fires_ != seen) {
      co_return true;
    }
    if (ec == boost::asio::error::operation_aborted) {
      // Not fire(): the waiting coroutine was cancelled.
      throw boost::system::system_error{boost::asio::error::operation_aborted};
    }
    co_return false;
  }

 private:
  boost::asio::any_io_executor executor_;
  std::list<EngineTimer*> waits_;  // the timers of the waits under way
  std::uint64_t fires_ = 0;        // fire() calls so far: a wait woken by one returns true
  bool fired_ = false;
};

}  // namespace lofthaven
