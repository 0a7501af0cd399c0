// The bus's socket is watched by the executor's reactor (on a duplicate, so
// Asio never closes the socket sd-bus owns). Each wake-up runs sd-bus until it
// has nothing left to do, then re-arms from its poll data: read always, write
// while output is queued, and the earliest timeout (method-call deadlines).
#include "platform/bluez/asio_bus/asio_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace lofthaven::platform::dbus {

namespace asio = boost::asio;

namespace {

// Closes every pump of an execution context when the context shuts down,
// before the reactor they use goes away. Pumps are owned elsewhere and may
// well be destroyed after their io_context.
class PumpRegistry : public asio::execution_context::service {
 public:
  using key_type = PumpRegistry;
  // Asio finds a service by this member, by this name.
  // NOLINTNEXTLINE(readability-identifier-naming,cppcoreguidelines-avoid-non-const-global-variables)
  static inline asio::execution_context::id id;

  explicit PumpRegistry(asio::execution_context& context) : asio::execution_context::service{context} {}

  void add(const std::weak_ptr<AsioBus>& pump) {
    const std::lock_guard lock{mutex_};
    pumps_.push_back(pump);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<AsioBus>> pumps;
    {
      const std::lock_guard lock{mutex_};
      pumps.swap(pumps_);
    }
    for (auto& weak : pumps) {
      if (auto pump = weak.lock()) {
        pump->close();
      }
    }
  }

  std::mutex mutex_;  // pumps of several threads' contexts never share one, but be safe
  std::vector<std::weak_ptr<AsioBus>> pumps_;
};

}  // namespace

AsioBus::AsioBus(asio::any_io_executor executor, sdbus::IConnection& connection)
    : executor_{std::move(executor)}, connection_{connection} {}

std::shared_ptr<AsioBus> AsioBus::start(asio::any_io_executor executor, sdbus::IConnection& connection) {
  std::shared_ptr<AsioBus> bus{new AsioBus{executor, connection}};
  const auto poll = connection.getEventLoopPollData();
  // Close-on-exec like the original: a program started meanwhile (clear,
  // systemctl) must not inherit the bus connection and keep it open.
  const int fd = ::fcntl(poll.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    throw sdbus::Error{"org.freedesktop.DBus.Error.Failed", "cannot watch the bus connection"};
  }
  bus->fd_.emplace(executor, fd);
  bus->timer_.emplace(executor);
  // Registered after the reactor exists, so it is shut down before it.
  auto& context = asio::query(executor, asio::execution::context);
  asio::use_service<PumpRegistry>(context).add(bus);
  bus->kick();
  return bus;
}

AsioBus::~AsioBus() {
  try {
    close();
  } catch (...) {
    // Nothing more to do for a connection on its way out.
  }
}

void AsioBus::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  fd_.reset();
  timer_.reset();
  notify_waiters();
}

void AsioBus::kick() {
  if (kick_posted_ || closed_ || broken_) {
    return;
  }
  kick_posted_ = true;
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->kick_posted_ = false;
      self->process();
    }
  });
}

void AsioBus::process() {
  if (closed_ || broken_) {
    return;
  }
  try {
    while (connection_.processPendingRequest()) {
    }
    arm();
  } catch (const sdbus::Error&) {
    fail();
    return;
  }
  notify_waiters();
}

void AsioBus::arm() {
  const auto poll = connection_.getEventLoopPollData();
  if (!read_waiting_) {
    read_waiting_ = true;
    fd_->async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock()) {
        self->read_waiting_ = false;
        if (!ec) {
          self->process();
        } else if (ec != asio::error::operation_aborted) {
          self->fail();
        }
      }
    });
  }
  if ((poll.events & POLLOUT) != 0 && !write_waiting_) {
    write_waiting_ = true;
    fd_->async_wait(asio::posix::descriptor_base::wait_write, [weak = weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock()) {
        self->write_waiting_ = false;
        if (!ec) {
          self->process();
        }
      }
    });
  }
  const auto timeout = poll.getRelativeTimeout();
  if (timeout) {
    timer_->expires_after(*timeout);
    timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock(); self && !ec) {
        self->process();
      }
    });
  } else {
    timer_->cancel();
  }
}

void AsioBus::fail() {
  broken_ = true;
  if (fd_) {
    boost::system::error_code ignored;
    fd_->cancel(ignored);
  }
  if (timer_) {
    timer_->cancel();
  }
  notify_waiters();
}

void AsioBus::notify_waiters() {
  for (auto* waiter : waiters_) {
    waiter->wake();
  }
}

AsioBus::Waiter::Waiter(AsioBus& bus) : bus_{bus}, timer_{bus.executor_} {
  place_ = bus_.waiters_.insert(bus_.waiters_.end(), this);
}

AsioBus::Waiter::~Waiter() { bus_.waiters_.erase(place_); }

void AsioBus::Waiter::wake() {
  woken_ = true;
  timer_.cancel();
}

asio::awaitable<bool> AsioBus::Waiter::wait(std::chrono::steady_clock::time_point deadline) {
  if (!woken_) {
    timer_.expires_at(deadline);
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!woken_ && ec == asio::error::operation_aborted) {
      throw boost::system::system_error{asio::error::operation_aborted};
    }
  }
  const bool woken = woken_;
  woken_ = false;
  co_return woken || std::chrono::steady_clock::now() < deadline;
}

namespace {

struct CallState {
  std::optional<sdbus::MethodReply> reply;
  std::optional<sdbus::Error> error;
  bool done = false;
};

sdbus::Error broken_bus_error() {
  return sdbus::Error{"org.freedesktop.DBus.Error.Disconnected", "the bus connection was lost"};
}

}  // namespace

asio::awaitable<sdbus::MethodReply> AsioBus::call(sdbus::IProxy& proxy, const sdbus::MethodCall& call,
                                                  std::chrono::microseconds timeout) {
  auto keep = shared_from_this();
  if (broken_ || closed_) {
    throw broken_bus_error();
  }
  auto state = std::make_shared<CallState>();
  Waiter waiter{*this};
  sdbus::PendingAsyncCall pending;
  try {
    pending = proxy.callMethod(
        call,
        [state](sdbus::MethodReply& reply, const sdbus::Error* error) {
          // Runs inside process(); nothing may escape into sdbus-c++.
          try {
            if (error != nullptr) {
              state->error = *error;
            } else {
              state->reply = reply;
            }
          } catch (...) {
            state->error = sdbus::Error{"org.freedesktop.DBus.Error.Failed", "unreadable reply"};
          }
          state->done = true;
        },
        static_cast<std::uint64_t>(timeout.count()));
  } catch (const sdbus::Error&) {
    fail();
    throw;
  }
  kick();
  try {
    while (!state->done && !broken_ && !closed_) {
      co_await waiter.wait(std::chrono::steady_clock::time_point::max());
    }
  } catch (...) {
    pending.cancel();  // cancelled: the reply, if any, is dropped
    throw;
  }
  if (!state->done) {
    throw broken_bus_error();
  }
  if (state->error) {
    throw sdbus::Error{*state->error};
  }
  co_return std::move(*state->reply);
}

void AsioBus::send(sdbus::IProxy& proxy, sdbus::MethodCall call) {
  if (broken_ || closed_) {
    return;
  }
  try {
    call.dontExpectReply();
    proxy.callMethod(call);
  } catch (const sdbus::Error&) {
    fail();
    return;
  }
  kick();
}

}  // namespace lofthaven::platform::dbus
