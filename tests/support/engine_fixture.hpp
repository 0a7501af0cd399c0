#pragma once
// The real engine on a private io_context with short timings, a captured
// screen and a private status record. Engine thread = the test's thread.
// It dials simulators over TCP on real time, or, once a test has asked for
// net(), on the in-memory net on time the test drives: then it waits with
// advance_until() and advance(), and until() and run_for() are refused.

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <boost/asio.hpp>

#include "engine/bridge.hpp"
#include "engine/engine_host.hpp"
#include "tests/support/bridge_seam.hpp"
#include "tests/support/fast_settings.hpp"
#include "tests/support/loopback_sim.hpp"
#include "tests/support/memory_sim.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/wait.hpp"

namespace lofthaven::test {

class EngineFixture {
 public:
  // The loop exists first, so loopback simulators can be made on it before
  // their ports go into the settings given to make().
  EngineFixture() = default;
  explicit EngineFixture(const Settings& settings, std::shared_ptr<BleCentral> central = nullptr) : EngineFixture() {
    make(settings, std::move(central));
  }

  Bridge& make(const Settings& settings, std::shared_ptr<BleCentral> central = nullptr) {
    Services services;
    services.central = std::move(central);
    return make(settings, std::move(services));
  }
  // `services` as given, with this fixture's screen, error stream and record.
  Bridge& make(const Settings& settings, Services services) {
    services.out = &out;
    services.err = &err;
    services.status = &status;
    Bridge& made = host_.make(settings, std::move(services));
    if (net_) {
      made.sim().dial_with(net_->dialer());
    }
    return made;
  }
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;
  ~EngineFixture() = default;

  boost::asio::io_context& io() { return host_.io(); }
  // The in-memory net the engine dials from now on, instead of TCP: a port
  // with a MemorySim on it answers, any other refuses.
  MemoryNet& net() {
    if (!net_) {
      time_.emplace(io());
      net_.emplace(io());
      if (host_.has_bridge()) {
        bridge().sim().dial_with(net_->dialer());
      }
    }
    return *net_;
  }
  Bridge& bridge() { return host_.bridge(); }
  // The links' state, to arrange a situation or check one.
  SimLinkState& sim_state() { return BridgeTestSeam::sim_state(host_.bridge()); }
  PhoneLinkState& phone_state() { return BridgeTestSeam::phone_state(host_.bridge()); }

  // Starts `run()` with a cancellation slot the test can fire.
  void start_run() {
    boost::asio::co_spawn(io(), bridge().run(),
                          boost::asio::bind_cancellation_slot(cancel_.slot(), [this](const std::exception_ptr& e) {
                            run_ended = true;
                            run_error = e;
                          }));
  }
  void cancel_run() { cancel_.emit(boost::asio::cancellation_type::all); }

  // Time the test drives, once net() was asked for (see DrivenTime).
  [[nodiscard]] bool time_driven() const { return time_.has_value(); }
  void run_until_idle() { driven().run_until_idle(); }
  void advance(std::chrono::milliseconds d) { driven().advance(d); }
  bool advance_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    return driven().advance_until(done, limit);
  }

  // Runs one awaitable to completion on the engine loop and returns its result.
  template <typename T>
  T await(boost::asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    std::optional<T> result;
    boost::asio::co_spawn(io(), std::move(op), [&](const std::exception_ptr& e, T value) {
      if (e) {
        std::rethrow_exception(e);
      }
      result = std::move(value);
    });
    if (time_) {
      time_->advance_until([&] { return result.has_value(); }, limit);
    } else {
      run_until(
          io(), [&] { return result.has_value(); }, limit);
    }
    if (!result) {
      throw std::runtime_error{"operation did not finish in time"};
    }
    return std::move(*result);
  }

  // Real time only.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    real_time_only();
    return run_until(io(), done, limit);
  }
  void run_for(std::chrono::milliseconds d) {
    real_time_only();
    test::run_for(io(), d);
  }

  std::ostringstream out;
  std::ostringstream err;
  StatusRecord status;
  bool run_ended = false;
  std::exception_ptr run_error;

 private:
  DrivenTime& driven() {
    if (!time_) {
      throw std::logic_error{"the time is real until net() was asked for"};
    }
    return *time_;
  }
  void real_time_only() const {
    if (time_) {
      throw std::logic_error{"the time is driven: wait with advance_until() or advance()"};
    }
  }

  // The driven time outlives the engine and the net, whose timers read it.
  std::optional<DrivenTime> time_;
  std::optional<MemoryNet> net_;  // before the engine that dials it, so it outlives it
  EngineHost host_;               // after the screen and record the engine writes to, so it goes first
  boost::asio::cancellation_signal cancel_;
};

}  // namespace lofthaven::test
