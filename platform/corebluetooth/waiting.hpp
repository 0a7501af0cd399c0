#pragma once
// What the macOS central and its connections share on the engine thread:
// waiting for the delegate calls that answer a request, and the words for
// the radio's states.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/one_shot.hpp"

namespace lofthaven::platform::cb {

namespace asio = boost::asio;
using Clock = OneShotEvent::Clock;

inline constexpr char UNSUPPORTED[] = "this Mac has no Bluetooth LE";
// The scan that found the device is over, or never saw it.
inline constexpr char OUT_OF_RANGE[] = "could not connect to the iPhone (it is no longer in range)";

// CoreBluetooth never gives up on a connection by itself.
inline constexpr auto CONNECT_LIMIT = std::chrono::seconds{10};

inline std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Waits on the engine thread until `done()` holds (true), `deadline` passes
// (false) or the coroutine is cancelled (thrown as system_error). Each
// delegate call that reaches the engine fires `changed`, to have the
// condition looked at again.
template <typename Done>
asio::awaitable<bool> wait_until(OneShotEvent& changed, Clock::time_point deadline, Done done) {
  for (;;) {
    if (done()) {
      co_return true;
    }
    if (Clock::now() >= deadline) {
      co_return false;
    }
    changed.reset();
    co_await changed.wait_until(deadline);
  }
}

}  // namespace lofthaven::platform::cb
