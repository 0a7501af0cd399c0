// The engine: its parts composed and run as one group; its host; the
// menu-bar program's engine thread.
#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/bridge.hpp"
#include "engine/clock.hpp"
#include "engine/engine_host.hpp"
#include "engine/failure_text.hpp"
#include "engine/pause.hpp"
#include "engine/sim_connection.hpp"

namespace lofthaven {

namespace asio = boost::asio;

namespace {

// A record nobody reads would be a silent fault: the engine has none of its own.
StatusRecord& required(StatusRecord* status) {
  if (status == nullptr) {
    throw std::invalid_argument{"Services::status is required"};
  }
  return *status;
}

}  // namespace

Bridge::Bridge(asio::any_io_executor executor, Settings settings, Services services)
    : executor_{std::move(executor)},
      settings_{std::move(settings)},
      services_{std::move(services)},
      err_{services_.err != nullptr ? services_.err : &std::cerr},
      tasks_{executor_,
             [this](const std::exception_ptr& failure) {
               *err_ << "  A task failed (" << failure_text(failure) << ")\n" << std::flush;
             }},
      view_{required(services_.status), services_.out != nullptr ? *services_.out : std::cout, services_.clear_screen,
            simulator_names(settings_.simulators, " or ")},
      replies_{view_, settings_.no_reply_limit},
      sim_{executor_, settings_, replies_, tasks_},
      phone_{executor_,
             settings_,
             services_.central,
             sim_,
             tasks_,
             [this] { refresh_status(); },
             [this](std::string_view text) { view_.notice(text); }} {
  // Each part tells of its own changes; the engine alone listens to both.
  sim_.on_detected([this](const Simulator* found) { simulator_changed(found); });
  sim_.on_changed([this] { refresh_status(); });
}

Bridge::~Bridge() = default;

void Bridge::release_links() {
  sim_.release();
  phone_.release();
}

StatusSnapshot snapshot_of(const SimLinkState& sim, const PhoneLinkState& phone) {
  StatusSnapshot s;
  s.sim = sim.sim_name();
  s.sim_found = sim.detected != nullptr;
  s.ble_connected = phone.ble_connected;
  s.ready = phone.ble_ready;
  if (sim.detected != nullptr) {
    s.port = sim.detected->port;
  }
  s.shots = static_cast<std::int64_t>(sim.shot_count);
  return s;
}

void Bridge::refresh_status() { view_.show(snapshot_of(sim_.state(), phone_.state())); }

void Bridge::simulator_changed(const Simulator* found) {
  // The monitor never waits on the radio: a phone slow to take the write
  // delays nothing but the write.
  if (found != nullptr) {
    tasks_.spawn(phone_.tell_linked(found->port));
  }
  refresh_status();
}

asio::awaitable<void> Bridge::run() {
  if (services_.start_status_server) {
    try {
      services_.start_status_server(*services_.status, settings_.status_http_port);
    } catch (...) {
      // Best effort: the bridge runs on without an endpoint.
    }
  }
  // The loops run as one group: cancelling run() cancels each of them, and
  // the group ends only once all have. Each loop survives its own failures,
  // so only cancellation ends one.
  auto [order, monitor_error, heartbeat_error, expiry_error, phone_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor_, keep_running("Simulator monitor", sim_, &SimLink::monitor), asio::deferred),
          asio::co_spawn(executor_, keep_running("Heartbeat", sim_, &SimLink::keepalive), asio::deferred),
          asio::co_spawn(executor_, keep_running("Reply expiry", sim_, &SimLink::expire_replies), asio::deferred),
          asio::co_spawn(executor_, keep_running("Phone loop", *this, &Bridge::find_simulator_then_phone),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // Then the tasks the loops started (writers, drains, relays) are cancelled
  // and awaited, so nothing of the engine runs once run() has returned.
  tasks_.cancel();
  co_await asio::this_coro::reset_cancellation_state();
  co_await tasks_.wait();
  const std::exception_ptr errors[] = {monitor_error, heartbeat_error, expiry_error, phone_error};
  for (const auto which : order) {
    if (errors[which]) {
      std::rethrow_exception(errors[which]);
    }
  }
}

asio::awaitable<void> Bridge::find_simulator_then_phone() {
  // A restart after a failure goes straight back to the phone loop.
  if (!scanning_) {
    refresh_status();
    // No phone search before a simulator has been found once.
    while (sim_.state().detected == nullptr) {
      co_await pause_for(settings_.simulator_wait);
    }
    view_.notice("  Scanning for Lofthaven iPhone app…  (Ctrl+C to quit)\n\n");
    scanning_ = true;
  }
  co_await phone_.run();
}

template <typename Part>
asio::awaitable<void> Bridge::keep_running(std::string_view name, Part& part, asio::awaitable<void> (Part::*loop)()) {
  // A fault that keeps coming back is told twice, the second time with its
  // count, and then waited out ever longer, up to loop_restart_limit. A run
  // that lasted that long was a success: the count starts afresh.
  std::string last_failure;
  int repeats = 0;
  auto wait = settings_.loop_restart_wait;
  for (;;) {
    const auto started = EngineClock::now();
    std::exception_ptr failure;
    try {
      co_await (part.*loop)();
    } catch (...) {
      failure = std::current_exception();
    }
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      if (failure) {
        std::rethrow_exception(failure);  // shutting down
      }
      co_return;
    }
    if (EngineClock::now() - started >= settings_.loop_restart_limit) {
      last_failure.clear();
      wait = settings_.loop_restart_wait;
    }
    std::string text = failure ? failure_text(failure) : std::string{"ended"};
    repeats = text == last_failure ? repeats + 1 : 1;
    if (repeats == 1) {
      *err_ << "  " << name << " failed (" << text << "); starting it again\n" << std::flush;
      wait = settings_.loop_restart_wait;
    } else if (repeats == 2) {
      *err_ << "  " << name << " failed again (" << text << "); trying again less often until it works\n" << std::flush;
    }
    last_failure = std::move(text);
    co_await pause_for(wait);
    wait = std::min(wait * 2, settings_.loop_restart_limit);
  }
}

EngineHost::EngineHost() : io_{std::make_unique<asio::io_context>(1)} {}

EngineHost::EngineHost(Settings settings, Services services) : EngineHost() {
  make(std::move(settings), std::move(services));
}

Bridge& EngineHost::make(Settings settings, Services services) {
  // Tasks on the loop may hold on to the engine until the loop is gone, so
  // it is never replaced.
  if (bridge_) {
    throw std::logic_error{"EngineHost::make: the engine is already made"};
  }
  bridge_ = std::make_unique<Bridge>(io_->get_executor(), std::move(settings), std::move(services));
  return *bridge_;
}

EngineHost::~EngineHost() {
  if (bridge_) {
    bridge_->release_links();
  }
  io_.reset();
  bridge_.reset();
}

void run_engine(Settings settings, Services services) {
  try {
    EngineHost host{std::move(settings), std::move(services)};
    asio::co_spawn(host.io(), host.bridge().run(), asio::detached);
    host.io().run();
  } catch (...) {
    // The engine thread ends silently; the menu keeps its last status.
  }
}

}  // namespace lofthaven
