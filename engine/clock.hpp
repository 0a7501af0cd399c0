#pragma once
// The engine's clock: every wait, deadline and period in the engine reads it.
//
// In the programs it is the steady clock. A test may install a Manual time
// instead, which moves only when the test advances it, so a 3 s cycle is
// tested by stepping the time and running the loop until it is idle. Asio
// timers take it through EngineTimer; a timer only looks at the clock when
// the loop wakes, so whoever advances a Manual time must then wake the loop
// (tests/support/wait.hpp's advance() arms an expired timer for that).
//
// The cost in the programs is one atomic load per reading; nothing wakes
// more often than with the steady clock itself.

#include <atomic>
#include <chrono>

#include <boost/asio/basic_waitable_timer.hpp>

namespace lofthaven {

class EngineClock {
 public:
  using base = std::chrono::steady_clock;
  using duration = base::duration;
  using rep = duration::rep;
  using period = duration::period;
  // The steady clock's time points, so a reading compares with any deadline
  // kept before a test installed its time.
  using time_point = base::time_point;
  static constexpr bool is_steady = true;  // NOLINT(readability-identifier-naming): the name every clock has

  static time_point now() noexcept {
    const Manual* manual = installed().load(std::memory_order_acquire);
    return manual == nullptr ? base::now() : manual->now();
  }

  // A time that starts at the steady clock's reading when it is made and
  // then moves only by advance(). While one lives, now() reads it; one at a
  // time. advance() and now() may be called from any thread.
  class Manual {
   public:
    Manual() : ticks_{base::now().time_since_epoch().count()} { installed().store(this, std::memory_order_release); }
    Manual(const Manual&) = delete;
    Manual& operator=(const Manual&) = delete;
    Manual(Manual&&) = delete;
    Manual& operator=(Manual&&) = delete;
    ~Manual() { installed().store(nullptr, std::memory_order_release); }

    [[nodiscard]] time_point now() const noexcept {
      return time_point{duration{ticks_.load(std::memory_order_acquire)}};
    }
    void advance(duration d) noexcept { ticks_.fetch_add(d.count(), std::memory_order_acq_rel); }

   private:
    std::atomic<rep> ticks_;
  };

 private:
  // The Manual time being read, if any: one for the whole program.
  static std::atomic<const Manual*>& installed() noexcept {
    static constinit std::atomic<const Manual*> manual{nullptr};
    return manual;
  }
};

using EngineTimer = boost::asio::basic_waitable_timer<EngineClock>;

}  // namespace lofthaven
