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

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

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
  const auto dispatched = bus_result([this] {
    while (connection_.processPendingRequest()) {
    }
    arm();
  });
  if (!dispatched) {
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

AsioBus::Waiter::Waiter(AsioBus& bus) : bus_{bus}, woken_{bus.executor_} {
  place_ = bus_.waiters_.insert(bus_.waiters_.end(), this);
}

AsioBus::Waiter::~Waiter() { bus_.waiters_.erase(place_); }

asio::awaitable<bool> AsioBus::Waiter::wait(std::chrono::steady_clock::time_point deadline) {
  const bool woken = co_await woken_.wait_until(deadline);
  woken_.reset();
  co_return woken;
}

namespace {

BusError broken_bus_error() { return {"org.freedesktop.DBus.Error.Disconnected", "the bus connection was lost"}; }

}  // namespace

asio::awaitable<BusResult<sdbus::MethodReply>> AsioBus::call(sdbus::IProxy& proxy, const sdbus::MethodCall& call,
                                                             std::chrono::microseconds timeout) {
  auto keep = shared_from_this();
  if (broken_ || closed_) {
    co_return broken_bus_error();
  }
  // Shared with the callback, which a cancelled call may outlive.
  auto answer = std::make_shared<std::optional<BusResult<sdbus::MethodReply>>>();
  Waiter waiter{*this};
  auto pending = bus_result([&] {
    return proxy.callMethod(
        call,
        [answer](sdbus::MethodReply& reply, const sdbus::Error* error) {
          // Runs inside process(); nothing may escape into sdbus-c++.
          try {
            if (error != nullptr) {
              answer->emplace(BusError{error->getName(), error->getMessage()});
            } else {
              answer->emplace(reply);
            }
          } catch (...) {
            answer->emplace(BusError{"org.freedesktop.DBus.Error.Failed", "unreadable reply"});
          }
        },
        static_cast<std::uint64_t>(timeout.count()));
  });
  if (!pending) {
    fail();
    co_return pending.error();
  }
  kick();
  try {
    while (!answer->has_value() && !broken_ && !closed_) {
      co_await waiter.wait(std::chrono::steady_clock::time_point::max());
    }
  } catch (...) {
    pending->cancel();  // cancelled: the reply, if any, is dropped
    throw;
  }
  if (!answer->has_value()) {
    co_return broken_bus_error();
  }
  co_return std::move(**answer);
}

void AsioBus::send(sdbus::IProxy& proxy, sdbus::MethodCall call) {
  if (broken_ || closed_) {
    return;
  }
  const auto sent = bus_result([&] {
    call.dontExpectReply();
    proxy.callMethod(call);
  });
  if (!sent) {
    fail();
    return;
  }
  kick();
}

}  // namespace lofthaven::platform::dbus
