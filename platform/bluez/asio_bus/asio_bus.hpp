#pragma once
// An sd-bus connection driven by an Asio executor instead of a thread.
//
// The pump waits on the bus's file descriptor and timeout through the
// executor's reactor and dispatches there, so every sdbus-c++ callback of the
// connection (signal handlers, async method replies, served methods) runs on
// the executor's own thread, one at a time and in arrival order. No second
// thread, no locks, and nothing blocks: calls are issued asynchronously and
// their replies resumed on the same thread.
//
// Threading: everything here is called on the executor's single thread.
// Failures: call() returns a D-Bus error as a value (BusResult) and throws
// boost::system::system_error(operation_aborted) when cancelled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <sdbus-c++/sdbus-c++.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "engine/one_shot.hpp"

namespace lofthaven::platform::dbus {

// A D-Bus error as a value: the name says what went wrong, the message is
// the sender's own words.
struct BusError {
  std::string name;
  std::string message;
};

template <typename T>
using BusResult = boost::system::result<T, BusError>;

// What BusResult::value() throws when it holds an error. Found by
// boost::system::result through argument-dependent lookup.
[[noreturn]] inline void throw_exception_from_error(const BusError& error, const boost::source_location& /*where*/) {
  throw sdbus::Error{error.name, error.message};
}

// Runs `step`, a call into sdbus-c++, which reports failure by throwing:
// its sdbus::Error comes back as a value, anything else stays an exception.
template <typename F>
auto bus_result(F&& step) -> BusResult<std::invoke_result_t<F&>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      step();
      return {};
    } else {
      // Tagged: a value such as sdbus::Variant converts from anything.
      return {boost::system::in_place_value, step()};
    }
  } catch (const sdbus::Error& e) {
    return {boost::system::in_place_error, BusError{e.getName(), e.getMessage()}};
  }
}

// The arguments of `reply`, read as a T; an error when they are not one.
template <typename T>
BusResult<T> read_reply(sdbus::MethodReply& reply) {
  return bus_result([&reply] {
    T value{};
    reply >> value;
    return value;
  });
}

class AsioBus : public std::enable_shared_from_this<AsioBus> {
 public:
  // Starts pumping `connection` on `executor`. The connection is borrowed and
  // must outlive the pump. Throws sdbus::Error when the bus cannot be polled.
  static std::shared_ptr<AsioBus> start(boost::asio::any_io_executor executor, sdbus::IConnection& connection);

  AsioBus(const AsioBus&) = delete;
  AsioBus& operator=(const AsioBus&) = delete;
  ~AsioBus();

  // Re-reads the bus's wishes after a message was queued from outside a
  // callback (a call, a signal), so it is sent and its timeout honoured.
  void kick();

  // Stops pumping and gives up the Asio objects. Also done when the
  // executor's context shuts down, so a pump may outlive its io_context.
  void close();

  // The connection failed (for instance the bus went away); the pump stopped.
  [[nodiscard]] bool broken() const { return broken_; }
  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] const boost::asio::any_io_executor& executor() const { return executor_; }

  // Called on every dispatch round and when the connection breaks: waiters
  // re-check their conditions (see Waiter).
  void notify_waiters();

  // A coroutine's place in the queue of those waiting for something to happen
  // on the bus. Construct on the coroutine's frame; wait() returns after the
  // next notify_waiters() (also one that came since the last wait), the
  // deadline, or cancellation (which throws).
  class Waiter {
   public:
    explicit Waiter(AsioBus& bus);
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();
    // Returns false when the deadline passed.
    boost::asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline);
    void wake() { woken_.fire(); }

   private:
    AsioBus& bus_;
    OneShotEvent woken_;
    std::list<Waiter*>::iterator place_;
  };

  // Sends `call` and waits for its reply without blocking the thread, for at
  // most `timeout` (zero: the bus's default). An error for an error reply, no
  // reply in time, or a broken bus.
  boost::asio::awaitable<BusResult<sdbus::MethodReply>> call(sdbus::IProxy& proxy, const sdbus::MethodCall& call,
                                                             std::chrono::microseconds timeout = {});

  // Sends `call` and forgets it; the reply is discarded.
  void send(sdbus::IProxy& proxy, sdbus::MethodCall call);

 private:
  AsioBus(boost::asio::any_io_executor executor, sdbus::IConnection& connection);
  void process();
  void arm();
  void fail();

  boost::asio::any_io_executor executor_;
  sdbus::IConnection& connection_;
  std::optional<boost::asio::posix::stream_descriptor> fd_;  // a duplicate of the bus's socket
  std::optional<boost::asio::steady_timer> timer_;
  std::list<Waiter*> waiters_;
  bool read_waiting_ = false;
  bool write_waiting_ = false;
  bool kick_posted_ = false;
  bool broken_ = false;
  bool closed_ = false;
};

}  // namespace lofthaven::platform::dbus
