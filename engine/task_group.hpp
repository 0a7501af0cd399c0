#pragma once
// The owner of the engine's short-lived tasks (a connection's writer and
// drain, a shot's relay, telling the phone of a detection): each is started through the group, cancel()
// reaches every one still running, and wait() returns once all have ended.
// After cancel() the group starts nothing more, so once its owner has
// waited, nothing of the engine runs. A task that fails on something other
// than cancellation is handed to the owner's `on_failure`, once.
//
// Threading: the executor's thread only. Nothing here throws but bad_alloc
// and cancellation of wait().

#include <cstddef>
#include <exception>
#include <functional>
#include <list>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/one_shot.hpp"

namespace lofthaven {

class TaskGroup {
 public:
  using FailureHandler = std::function<void(const std::exception_ptr&)>;

  explicit TaskGroup(boost::asio::any_io_executor executor, FailureHandler on_failure = {})
      : executor_{executor}, on_failure_{std::move(on_failure)}, idle_{std::move(executor)} {}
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
        boost::asio::bind_cancellation_slot(signal->slot(), [this, signal](const std::exception_ptr& failure) {
          signals_.erase(signal);
          if (failure && on_failure_ && !closed_ && !aborted(failure)) {
            on_failure_(failure);
          }
          if (signals_.empty()) {
            idle_.fire();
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
    while (!signals_.empty()) {
      idle_.reset();
      co_await idle_.wait();
    }
  }

  [[nodiscard]] std::size_t running() const { return signals_.size(); }
  [[nodiscard]] bool cancelled() const { return closed_; }

 private:
  // An operation cut short by its socket or timer going away: how a task
  // ends when its connection is let go, not a fault.
  static bool aborted(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  boost::asio::any_io_executor executor_;
  FailureHandler on_failure_;
  std::list<boost::asio::cancellation_signal> signals_;  // one per running task; stable while it runs
  OneShotEvent idle_;                                    // fired when the last running task ends
  bool closed_ = false;
};

}  // namespace lofthaven
