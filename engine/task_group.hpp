#pragma once
// The owner of the engine's short-lived tasks (a connection's writer and
// drain, a shot's relay, the reply expiry): each is started through the
// group, cancel() reaches every one still running, and wait() returns once
// all have ended. After cancel() the group starts nothing more, so once its
// owner has waited, nothing of the engine runs.
//
// Threading: the executor's thread only. Nothing here throws but bad_alloc
// and cancellation of wait().

#include <cstddef>
#include <exception>
#include <list>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/scope_exit.hpp"

namespace lofthaven {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor) : executor_{std::move(executor)} {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  TaskGroup(TaskGroup&&) = delete;
  TaskGroup& operator=(TaskGroup&&) = delete;
  ~TaskGroup() = default;

  // Starts `task` in the group. False, and `task` never runs, once the
  // group was cancelled. A task's failure ends that task alone.
  bool spawn(boost::asio::awaitable<void> task) {
    if (closed_) {
      return false;
    }
    const auto signal = signals_.emplace(signals_.end());
    boost::asio::co_spawn(
        executor_, std::move(task),
        boost::asio::bind_cancellation_slot(signal->slot(), [this, signal](const std::exception_ptr&) {
          signals_.erase(signal);
          if (signals_.empty() && idle_ != nullptr) {
            idle_->cancel();
          }
        }));
    return true;
  }

  // Cancels every running task and refuses new ones.
  void cancel() {
    closed_ = true;
    for (auto& signal : signals_) {
      signal.emit(boost::asio::cancellation_type::all);
    }
  }

  // Returns once no task of the group runs.
  boost::asio::awaitable<void> wait() {
    boost::asio::steady_timer idle{executor_, boost::asio::steady_timer::time_point::max()};
    idle_ = &idle;
    const ScopeExit forget{[this] { idle_ = nullptr; }};
    while (!signals_.empty()) {
      co_await idle.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  [[nodiscard]] std::size_t running() const { return signals_.size(); }
  [[nodiscard]] bool cancelled() const { return closed_; }

 private:
  boost::asio::any_io_executor executor_;
  std::list<boost::asio::cancellation_signal> signals_;  // one per running task; stable while it runs
  boost::asio::steady_timer* idle_ = nullptr;            // wait()'s timer while it waits
  bool closed_ = false;
};

}  // namespace lofthaven
