#pragma once
// The relay engine: composes the simulator link, the phone link, the status
// view and the reply tracker, listens to both links' changes, and runs their
// loops as one group.
//
// Threading: a Bridge lives on one engine thread that runs its executor. Every
// member function runs on that thread, except PhoneLink::on_shot(), which any
// thread may call. Nothing here throws out of an operation except
// cancellation of run().

#include <iosfwd>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/phone_link.hpp"
#include "engine/reply_tracker.hpp"
#include "engine/services.hpp"
#include "engine/settings.hpp"
#include "engine/sim_link.hpp"
#include "engine/status.hpp"
#include "engine/status_view.hpp"
#include "engine/task_group.hpp"

namespace lofthaven {

// The status record's values for what the two links know.
[[nodiscard]] StatusSnapshot snapshot_of(const SimLinkState& sim, const PhoneLinkState& phone);

class BridgeTestSeam;
class EngineHost;

class Bridge {
 public:
  // Throws std::invalid_argument without `services.status`.
  explicit Bridge(boost::asio::any_io_executor executor, Settings settings = {}, Services services = {});
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  Bridge(Bridge&&) = delete;
  Bridge& operator=(Bridge&&) = delete;
  ~Bridge();

  // Starts every loop and runs them until cancelled; returns only by
  // cancellation (operation_aborted), which reaches every loop and every task
  // they started, after the phone was let go. Nothing of the engine runs
  // once it has returned.
  boost::asio::awaitable<void> run();
  // Publishes the status record and redraws the screen from it.
  void refresh_status();

  [[nodiscard]] SimLink& sim() { return sim_; }
  [[nodiscard]] const SimLink& sim() const { return sim_; }
  [[nodiscard]] PhoneLink& phone() { return phone_; }
  [[nodiscard]] const PhoneLink& phone() const { return phone_; }
  [[nodiscard]] const Settings& settings() const { return settings_; }
  [[nodiscard]] boost::asio::any_io_executor executor() const { return executor_; }

 private:
  friend class BridgeTestSeam;  // tests and benchmarks: tests/support/bridge_seam.hpp
  friend class EngineHost;      // release_links() at teardown

  // The first screen, the wait for a simulator, then the phone loop for good.
  boost::asio::awaitable<void> find_simulator_then_phone();
  // Detection found `found` (or lost the simulator): the status follows at
  // once, and the phone hears of it in a task of its own.
  void simulator_changed(const Simulator* found);
  // Runs `part`'s `loop` for good: an unexpected failure is told on one line
  // of the error stream and the loop starts again after a pause. Only
  // cancellation ends it.
  template <typename Part>
  boost::asio::awaitable<void> keep_running(std::string_view name, Part& part,
                                            boost::asio::awaitable<void> (Part::*loop)());

  // Lets go of every connection the engine holds. Teardown calls this before
  // the event loop is destroyed: sockets and timers must not outlive it.
  void release_links();

  boost::asio::any_io_executor executor_;
  Settings settings_;
  Services services_;
  std::ostream* err_;
  TaskGroup tasks_;  // writers, drains, relays and telling the phone; run() ends them
  StatusView view_;
  ReplyTracker replies_;
  SimLink sim_;
  PhoneLink phone_;
  bool scanning_ = false;  // the scanning notice is out: the phone loop runs
};

// Runs the engine on the calling thread with an event loop of its own until
// the process ends (the menu-bar program's engine thread). Failures end it quietly.
void run_engine(Settings settings, Services services);

}  // namespace lofthaven
