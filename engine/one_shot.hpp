#pragma once
// A one-shot event for coroutines on one executor: wait() suspends until
// fire(), and returns at once ever after. It is a timer set to expire never
// that fire() cancels, so waiting costs no thread and no polling.
//
// Threading: the executor's thread only. Nothing here throws but
// cancellation of wait().

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lofthaven {

class OneShotEvent {
 public:
  explicit OneShotEvent(const boost::asio::any_io_executor& executor)
      : timer_{executor, boost::asio::steady_timer::time_point::max()} {}

  void fire() {
    fired_ = true;
    timer_.cancel();
  }

  [[nodiscard]] bool fired() const { return fired_; }

  boost::asio::awaitable<void> wait() {
    while (!fired_) {
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  boost::asio::steady_timer timer_;
  bool fired_ = false;
};

}  // namespace lofthaven
