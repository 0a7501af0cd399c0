#pragma once
// What the macOS central and its connections share on the engine thread:
// waiting for the delegate calls that answer a request, and the words for
// the radio's states.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace lofthaven::platform::cb {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr char UNSUPPORTED[] = "this Mac has no Bluetooth LE";

// CoreBluetooth never gives up on a connection by itself.
inline constexpr auto CONNECT_LIMIT = std::chrono::seconds{10};

inline std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Waits on the engine thread until `done()` holds, `deadline` passes or the
// coroutine is cancelled (thrown as system_error). While it waits, `slot`
// names its timer, which each delegate call that reaches the engine cancels
// to have the condition looked at again. The timer lives in the coroutine,
// never longer than the engine's io_context.
template <typename Done>
asio::awaitable<bool> wait_until(asio::steady_timer*& slot, Clock::time_point deadline, Done done) {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  struct Clear {
    explicit Clear(asio::steady_timer*& s) : slot{s} {}
    Clear(const Clear&) = delete;
    Clear& operator=(const Clear&) = delete;
    ~Clear() { slot = nullptr; }
    asio::steady_timer*& slot;
  } clear{slot};
  for (;;) {
    if (done()) {
      co_return true;
    }
    if (Clock::now() >= deadline) {
      co_return false;
    }
    slot = &timer;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted &&
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error{ec};
    }
  }
}

inline void wake(asio::steady_timer* waiter) {
  if (waiter != nullptr) {
    waiter->cancel();
  }
}

}  // namespace lofthaven::platform::cb
