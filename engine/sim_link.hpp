#pragma once
// The simulator link: finds a simulator by opening the one connection that is
// then kept, keeps it convinced a launch monitor is ready, writes each shot
// on it in order, and reads its replies. It is the phone link's SimSide.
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

#include "engine/bytes.hpp"
#include "engine/one_shot.hpp"
#include "engine/reply_tracker.hpp"
#include "engine/settings.hpp"
#include "engine/sim_connection.hpp"
#include "engine/sim_side.hpp"
#include "engine/task_group.hpp"

namespace lofthaven {

// Opens a stream to the simulator listening on `port`, or gives nothing when
// none answers. The link dials over TCP unless told otherwise (tests dial
// in-memory simulators).
using SimDialer = std::function<boost::asio::awaitable<std::optional<SimStream>>(std::uint16_t port)>;

// What the link knows; the status record shows the detected simulator and
// the shot count.
struct SimLinkState {
  std::shared_ptr<SimConnection> tcp_writer;  // the connection, if any
  const Simulator* detected = nullptr;        // what detection last found: an entry of the settings, or none
  std::uint64_t shot_count = 0;               // shots the simulator was handed
  std::uint64_t gspro_seq = 0;                // the last keepalive's number

  [[nodiscard]] std::optional<std::uint16_t> detected_port() const {
    return detected != nullptr ? std::optional{detected->port} : std::nullopt;
  }
  [[nodiscard]] std::optional<std::string> sim_name() const {
    return detected != nullptr ? std::optional{detected->name} : std::nullopt;
  }
};

// The keepalive message numbered `number`, with its trailing line feed.
[[nodiscard]] Bytes gspro_keepalive_message(std::uint64_t number, bool is_heartbeat);

class BridgeTestSeam;

class SimLink final : public SimSide {
 public:
  // Called by the monitor each time detection finds another simulator, or
  // none (nullptr). It must not wait: whatever takes time is a task of its
  // own. If it throws, the restarted monitor calls it again.
  using DetectedHandler = std::function<void(const Simulator*)>;

  // The writers and drains of its connections start in `tasks`; replies and
  // shots are followed by `replies`. All three must outlive the link.
  SimLink(boost::asio::any_io_executor executor, const Settings& settings, ReplyTracker& replies, TaskGroup& tasks);
  SimLink(const SimLink&) = delete;
  SimLink& operator=(const SimLink&) = delete;
  SimLink(SimLink&&) = delete;
  SimLink& operator=(SimLink&&) = delete;
  ~SimLink() override;

  // Replaces the TCP dialer; before the loops start.
  void dial_with(SimDialer dialer) { dial_ = std::move(dialer); }
  void on_detected(DetectedHandler handler) { on_detected_ = std::move(handler); }
  // Called whenever the shot count has changed.
  void on_changed(std::function<void()> handler) { on_changed_ = std::move(handler); }

  // The link's loops, each meant to run for good: detection every monitor
  // period while no link is live, heartbeats, and the settling of shots left
  // unanswered past the no-reply limit.
  boost::asio::awaitable<void> monitor();
  boost::asio::awaitable<void> keepalive();
  boost::asio::awaitable<void> expire_replies();

  // A live connection to `port`, opened if need be; callers at the same
  // moment share one attempt.
  boost::asio::awaitable<bool> ensure_tcp(std::uint16_t port);
  // SimSide: the detected simulator is the linked one.
  boost::asio::awaitable<bool> forward_shot(Bytes data) override;
  [[nodiscard]] const Simulator* linked() const override { return state_.detected; }
  boost::asio::awaitable<const Simulator*> relink() override;

  [[nodiscard]] bool link_live() const;

  [[nodiscard]] const SimLinkState& state() const { return state_; }

  // Lets go of the connection; teardown calls this while the loop still exists.
  void release();

 private:
  friend class BridgeTestSeam;  // tests and benchmarks: tests/support/bridge_seam.hpp
  struct ConnectAttempt;

  boost::asio::awaitable<bool> connect_new(std::uint16_t port);
  boost::asio::awaitable<std::optional<SimStream>> dial_tcp(std::uint16_t port);
  boost::asio::awaitable<void> drain_reader(std::shared_ptr<SimConnection> conn);
  boost::asio::awaitable<bool> send_tcp(Bytes data, SimConnection::Turn turn = SimConnection::Turn::in_order);
  boost::asio::awaitable<bool> write_on(const std::shared_ptr<SimConnection>& conn, Bytes data,
                                        SimConnection::Turn turn = SimConnection::Turn::in_order);
  Bytes next_keepalive(bool is_heartbeat);

  boost::asio::any_io_executor executor_;
  const Settings* settings_;
  ReplyTracker* replies_;
  TaskGroup* tasks_;
  SimLinkState state_;
  std::shared_ptr<ConnectAttempt> connecting_;
  SimDialer dial_;
  DetectedHandler on_detected_;
  std::function<void()> on_changed_;
  bool untold_ = false;     // a detection change the handler has not yet taken
  OneShotEvent shot_sent_;  // wakes the expiry to look at a new shot's deadline
};

}  // namespace lofthaven
