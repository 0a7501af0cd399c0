#pragma once
// The simulator link: finds a simulator by opening the one connection that is
// then kept, keeps it convinced a launch monitor is ready, writes each shot
// on it in order, and reads its replies.
//
// Threading: the engine thread only, like everything it starts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/ble.hpp"
#include "engine/reply_tracker.hpp"
#include "engine/settings.hpp"
#include "engine/status.hpp"
#include "engine/task_group.hpp"

namespace lofthaven {

class SimConnection;

// What the link knows; the status record shows the last three.
struct SimLinkState {
  std::shared_ptr<SimConnection> tcp_writer;  // the connection, if any
  std::optional<std::uint16_t> detected_port;
  std::optional<std::string> sim_name;
  std::uint64_t shot_count = 0;  // shots the simulator was handed
  std::uint64_t gspro_seq = 0;   // the last keepalive's number
};

// The keepalive message numbered `number`, with its trailing line feed.
[[nodiscard]] Bytes gspro_keepalive_message(std::uint64_t number, bool is_heartbeat);

class BridgeTestSeam;

class SimLink {
 public:
  // Awaited each time detection finds another simulator, or none (nullptr).
  using DetectedHandler = std::function<boost::asio::awaitable<void>(const Simulator*)>;

  // The writers and drains of its connections start in `tasks`; `settings`,
  // `record` and `tasks` must outlive the link.
  SimLink(boost::asio::any_io_executor executor, const Settings& settings, StatusRecord& record, TaskGroup& tasks);
  SimLink(const SimLink&) = delete;
  SimLink& operator=(const SimLink&) = delete;
  SimLink(SimLink&&) = delete;
  SimLink& operator=(SimLink&&) = delete;
  ~SimLink();

  void on_detected(DetectedHandler handler) { on_detected_ = std::move(handler); }

  // The link's loops, each meant to run for good: detection every monitor
  // period while no link is live, heartbeats, and the settling of shots left
  // unanswered past the no-reply limit.
  boost::asio::awaitable<void> monitor();
  boost::asio::awaitable<void> keepalive();
  boost::asio::awaitable<void> expire_replies();

  // A live connection to `port`, opened if need be; callers at the same
  // moment share one attempt.
  boost::asio::awaitable<bool> ensure_tcp(std::uint16_t port);
  // Writes one shot, unchanged, to the detected simulator. False when none
  // is detected or the write failed.
  boost::asio::awaitable<bool> forward_shot(Bytes data);
  [[nodiscard]] bool link_live() const;

  [[nodiscard]] const SimLinkState& state() const { return state_; }

  // Lets go of the connection; teardown calls this while the loop still exists.
  void release();

 private:
  friend class BridgeTestSeam;  // tests and benchmarks: tests/support/bridge_seam.hpp
  struct ConnectAttempt;

  boost::asio::awaitable<bool> connect_new(std::uint16_t port);
  boost::asio::awaitable<void> drain_reader(std::shared_ptr<SimConnection> conn);
  boost::asio::awaitable<bool> send_tcp(Bytes data);
  boost::asio::awaitable<bool> write_on(const std::shared_ptr<SimConnection>& conn, Bytes data);
  Bytes next_keepalive(bool is_heartbeat);

  boost::asio::any_io_executor executor_;
  const Settings* settings_;
  TaskGroup* tasks_;
  SimLinkState state_;
  std::shared_ptr<ConnectAttempt> connecting_;
  ReplyTracker replies_;
  DetectedHandler on_detected_;
  bool untold_ = false;                          // a detection change the handler has not yet taken
  boost::asio::steady_timer* expiry_ = nullptr;  // expire_replies()'s timer while it runs
};

}  // namespace lofthaven
