// The engine's task group on its own: a task's unexpected failure reaches the
// owner once; cancellation, and a task cut short by its socket going away,
// do not; wait() returns exactly when no task runs.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/failure_text.hpp"
#include "engine/one_shot.hpp"
#include "engine/task_group.hpp"
#include "tests/support/wait.hpp"

namespace lofthaven {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> fail_with(std::exception_ptr failure) {
  std::rethrow_exception(failure);
  co_return;
}

asio::awaitable<void> sleep_long() {
  asio::steady_timer timer{co_await asio::this_coro::executor, 1h};
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(TaskGroup, TellsEachUnexpectedFailureOnceAndNothingElse) {
  asio::io_context io{1};
  std::vector<std::string> told;
  TaskGroup tasks{io.get_executor(), [&](const std::exception_ptr& e) { told.push_back(failure_text(e)); }};

  EXPECT_TRUE(tasks.spawn(fail_with(std::make_exception_ptr(std::runtime_error{"drain broke"}))));
  EXPECT_TRUE(tasks.spawn(fail_with(
      std::make_exception_ptr(boost::system::system_error{asio::error::operation_aborted}))));  // its socket was let go
  EXPECT_TRUE(tasks.spawn(sleep_long()));
  test::run_until_idle(io);
  ASSERT_TRUE(tasks.running() == 1);
  EXPECT_EQ(told, std::vector<std::string>{"drain broke"});

  tasks.cancel();  // the sleeper ends with the cancellation, which is no fault
  test::run_until_idle(io);
  ASSERT_TRUE(tasks.running() == 0);
  EXPECT_EQ(told.size(), 1U);
  EXPECT_FALSE(tasks.spawn(fail_with(std::make_exception_ptr(std::runtime_error{"late"}))));
  test::run_until_idle(io);
  EXPECT_EQ(told.size(), 1U);
}

TEST(TaskGroup, WaitReturnsOnceNoTaskRunsCountingTasksStartedWhileItWaits) {
  asio::io_context io{1};
  TaskGroup tasks{io.get_executor()};
  bool waited = false;
  const auto start_wait = [&] {
    waited = false;
    asio::co_spawn(io, tasks.wait(), [&](const std::exception_ptr& e) { waited = !e; });
  };
  start_wait();
  test::run_until_idle(io);
  ASSERT_TRUE(waited);  // an empty group: at once

  OneShotEvent first{io.get_executor()};
  OneShotEvent second{io.get_executor()};
  OneShotEvent third{io.get_executor()};
  tasks.spawn(first.wait());
  tasks.spawn(second.wait());
  start_wait();
  io.restart();
  io.poll();
  first.fire();
  io.restart();
  io.poll();
  EXPECT_FALSE(waited);
  tasks.spawn(third.wait());  // started while the owner waits
  second.fire();
  io.restart();
  io.poll();
  EXPECT_FALSE(waited) << "a task still runs";
  EXPECT_EQ(tasks.running(), 1U);
  third.fire();
  test::run_until_idle(io);
  ASSERT_TRUE(waited);
  EXPECT_EQ(tasks.running(), 0U);
}

}  // namespace
}  // namespace lofthaven
