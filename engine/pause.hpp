#pragma once
// A pause on the calling coroutine's executor, on the engine's clock;
// cancellable like any wait.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/clock.hpp"

namespace lofthaven {

inline boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  EngineTimer timer{co_await boost::asio::this_coro::executor, d};
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace lofthaven
