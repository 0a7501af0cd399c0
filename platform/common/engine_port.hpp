#pragma once
// Events from threads the operating system owns (the Windows Runtime's pool,
// a CoreBluetooth dispatch queue), handed to the engine's executor in arrival
// order. The delivering thread never waits for the engine: it posts and
// returns.
//
// Two things can end delivery, and both are checked:
// - the engine's io_context shutting down (EngineGate): the OS may finish a
//   cancelled operation or raise an event after the bridge said goodbye, and
//   nothing may then be posted to a context that no longer exists;
// - the owner closing its EnginePort: once close() returns on the engine
//   thread, its target is never reached again, even by a post already queued.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace lofthaven::platform {

// Whether an io_context still takes work from other threads. Shared by every
// port and completion of one context; it closes when the context shuts down.
class EngineGate {
 public:
  explicit EngineGate(boost::asio::any_io_executor executor)
      : executor_{std::move(executor)}, state_{state_of(executor_)} {}

  [[nodiscard]] const boost::asio::any_io_executor& executor() const { return executor_; }

  // Posts `f` to the executor while its context lives. After that `f` is
  // kept for the life of the process, never run and never destroyed:
  // destroying it could touch objects of the context that is gone.
  template <typename F>
  void post(F f) const {
    std::lock_guard lock{state_->mutex};
    if (state_->open) {
      boost::asio::post(executor_, std::move(f));
    } else {
      keep(std::make_shared<F>(std::move(f)));
    }
  }

 private:
  struct State {
    std::mutex mutex;
    bool open = true;
  };

  class Service final : public boost::asio::execution_context::service {
   public:
    // Asio finds the service by this member's address.
    static inline boost::asio::execution_context::id id;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
    explicit Service(boost::asio::execution_context& context) : service{context} {}
    std::shared_ptr<State> state = std::make_shared<State>();

   private:
    void shutdown() override {
      std::lock_guard lock{state->mutex};
      state->open = false;
    }
  };

  static std::shared_ptr<State> state_of(const boost::asio::any_io_executor& executor) {
    return boost::asio::use_service<Service>(boost::asio::query(executor, boost::asio::execution::context)).state;
  }

  // Reachable for ever, so a leak checker sees a kept closure, not a lost one.
  static void keep(std::shared_ptr<void> closure) {
    struct Kept {
      std::mutex mutex;
      std::vector<std::shared_ptr<void>> closures;
    };
    // Never destroyed: not even at exit, where an OS thread may still post.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables,readability-identifier-naming)
    static auto* const kept = new Kept;
    std::lock_guard lock{kept->mutex};
    kept->closures.push_back(std::move(closure));
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

// Where one OS object's events go: `Target` on the engine thread, until the
// port is closed. Held by shared_ptr by the OS-side delegates; the target
// itself lives on the engine thread and closes the port before it goes.
template <typename Target>
class EnginePort : public std::enable_shared_from_this<EnginePort<Target>> {
 public:
  EnginePort(boost::asio::any_io_executor executor, Target& target) : gate_{std::move(executor)}, target_{&target} {}
  EnginePort(const EnginePort&) = delete;
  EnginePort& operator=(const EnginePort&) = delete;
  EnginePort(EnginePort&&) = delete;
  EnginePort& operator=(EnginePort&&) = delete;
  ~EnginePort() = default;

  // Any thread. Runs `f(target)` on the engine thread unless the port is
  // closed by then. Nothing unwinds into the caller, which is the OS's.
  template <typename F>
  void post(F f) noexcept {
    try {
      if (closed()) {
        return;
      }
      gate_.post([self = this->shared_from_this(), f = std::move(f)]() mutable {
        if (auto* target = self->target()) {
          f(*target);
        }
      });
    } catch (...) {
      // Out of memory: the event is lost.
    }
  }

  // Engine thread. Once it returns, the target is never reached again.
  void close() noexcept {
    std::lock_guard lock{mutex_};
    closed_ = true;
  }

  // Any thread.
  [[nodiscard]] bool closed() const noexcept {
    std::lock_guard lock{mutex_};
    return closed_;
  }

  [[nodiscard]] const boost::asio::any_io_executor& executor() const { return gate_.executor(); }

 private:
  Target* target() {
    std::lock_guard lock{mutex_};
    return closed_ ? nullptr : target_;
  }

  EngineGate gate_;
  Target* target_;
  mutable std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace lofthaven::platform
