#pragma once
// The real engine on a private io_context with short timings, a captured
// screen and a private status record. Engine thread = the test's thread.

#include <memory>
#include <optional>
#include <sstream>

#include <boost/asio.hpp>

#include "engine/bridge.hpp"
#include "engine/engine_host.hpp"
#include "tests/support/bridge_seam.hpp"
#include "tests/support/fast_settings.hpp"
#include "tests/support/loopback_sim.hpp"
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
    return host_.make(settings, std::move(services));
  }
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;
  ~EngineFixture() = default;

  boost::asio::io_context& io() { return host_.io(); }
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
    run_until(
        io(), [&] { return result.has_value(); }, limit);
    if (!result) {
      throw std::runtime_error{"operation did not finish in time"};
    }
    return std::move(*result);
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    return run_until(io(), done, limit);
  }
  void run_for(std::chrono::milliseconds d) { test::run_for(io(), d); }

  std::ostringstream out;
  std::ostringstream err;
  StatusRecord status;
  bool run_ended = false;
  std::exception_ptr run_error;

 private:
  EngineHost host_;  // after the screen and record the engine writes to, so it goes first
  boost::asio::cancellation_signal cancel_;
};

}  // namespace lofthaven::test
