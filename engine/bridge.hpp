#pragma once
// The relay engine: one state record, the status screen, the simulator link,
// the phone link and the run loop that starts them all.
//
// Threading: a Bridge lives on one engine thread that runs its executor. Every
// member function runs on that thread, except on_shot(), which any thread may
// call. Nothing here throws out of an operation except cancellation of run().

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/ble.hpp"
#include "engine/json.hpp"
#include "engine/reply_tracker.hpp"
#include "engine/status.hpp"
#include "engine/task_group.hpp"

namespace lofthaven {

inline constexpr std::uint16_t GSPRO_PORT = 921;
inline constexpr std::uint16_t OGS_PORT = 3111;
inline constexpr std::uint16_t STATUS_HTTP_PORT = 8421;
inline constexpr std::string_view SIM_HOST = "127.0.0.1";

inline constexpr std::string_view SERVICE_UUID = "12e61727-b41a-436e-a1a4-bf0a6c7ec7bc";
inline constexpr std::string_view SHOT_UUID = "12e61728-b41a-436e-a1a4-bf0a6c7ec7bc";
inline constexpr std::string_view STATUS_UUID = "12e61729-b41a-436e-a1a4-bf0a6c7ec7bc";

// One simulator the bridge can relay to. Everything that differs between
// simulators lives in this entry, so serving another is one more entry.
struct Simulator {
  std::string name;                            // on the screen, in the status record and the menu
  std::uint16_t port = 0;                      // its TCP port on the simulator host
  bool greets_ready = false;                   // sent the launch-monitor-ready keepalive on every new connection
  bool heartbeats = false;                     // sent a heartbeat keepalive every heartbeat period while linked
  ReplyDialect replies = ReplyDialect::gspro;  // how it answers what it is sent
};

// The simulators the product serves, in detection order: when several run,
// the first that accepts a connection is the one linked.
[[nodiscard]] std::vector<Simulator> product_simulators();

// The simulators' names joined by `separator`, in detection order.
[[nodiscard]] std::string simulator_names(const std::vector<Simulator>& simulators, std::string_view separator);

// Ports and timings. The defaults are the product's fixed constants and the
// shipped programs use nothing else; tests shorten them and use ephemeral ports.
struct Settings {
  using ms = std::chrono::milliseconds;

  std::string sim_host{SIM_HOST};
  std::vector<Simulator> simulators = product_simulators();
  std::uint16_t status_http_port = STATUS_HTTP_PORT;

  ms connect_limit{2000};
  ms monitor_period{3000};
  ms heartbeat_period{5000};
  ms simulator_wait{1000};  // run()'s poll while no simulator was ever found

  ms scan_limit{15000};
  ms scan_error_wait{3000};
  ms scan_empty_wait{2000};
  ms connection_check{1000};
  ms after_connection_wait{2000};

  std::size_t read_chunk = 4096;
  // A simulator that takes none of our bytes for this long has stopped
  // reading: its connection is given up (pending writes fail, the link drops
  // and detection starts over) instead of holding shots forever.
  ms write_stall_limit{10000};
  // Backstop on bytes waiting for one connection, so a stalled simulator can
  // never make the bridge grow without bound before the stall limit ends it.
  std::size_t max_pending_write = std::size_t{64} << 20;
  // A shot the simulator has not answered within this long is shown as
  // "no reply", the usual sign that no round is in play.
  ms no_reply_limit{10000};
  // A loop that fails on something unexpected starts again after this pause,
  // so one fault never ends the program.
  ms loop_restart_wait{1000};

  // The entry whose port is `port`, or nullptr.
  [[nodiscard]] const Simulator* simulator_on(std::uint16_t port) const;
  // The entry named `name`; throws std::out_of_range when there is none.
  [[nodiscard]] Simulator& simulator(std::string_view name);
};

// The platform facilities the engine is wired to. Empty members mean "none",
// except `status`, which is required (the shipped programs give &STATE).
struct Services {
  StatusRecord* status = nullptr;
  std::ostream* out = nullptr;                                            // nullptr: std::cout
  std::ostream* err = nullptr;                                            // nullptr: std::cerr
  std::function<void()> clear_screen;                                     // clears a terminal; empty: never
  std::function<void(StatusRecord&, std::uint16_t)> start_status_server;  // best effort
  std::shared_ptr<BleCentral> central;                                    // nullptr: phone loop only waits
};

class SimConnection;

// The engine's state. One per Bridge, touched only on the engine thread.
struct BridgeState {
  std::shared_ptr<SimConnection> tcp_writer;  // the simulator link, if any
  std::optional<std::uint16_t> detected_port;
  std::optional<std::string> sim_name;
  std::shared_ptr<BleConnection> ble_client;
  bool ble_connected = false;
  bool ble_ready = false;
  std::uint64_t shot_count = 0;
  std::uint64_t gspro_seq = 0;
};

// The status record's values for `state`.
[[nodiscard]] StatusSnapshot snapshot_of(const BridgeState& state);

// The scan predicate: the phone advertises the service (any letter case) or
// is named exactly "Lofthaven" (its advertised name first, else its own).
[[nodiscard]] bool matches_lofthaven(const BleDevice& device, const BleAdvertisement& adv);

// The link status message for the phone: {"port": N, "linked": B}, no line feed.
[[nodiscard]] Bytes link_status_message(std::uint16_t port, bool linked);

// The keepalive message numbered `number`, with its trailing line feed.
[[nodiscard]] Bytes gspro_keepalive_message(std::uint64_t number, bool is_heartbeat);

class BridgeTestSeam;
class EngineHost;

class Bridge {
 public:
  explicit Bridge(boost::asio::any_io_executor executor, Settings settings = {}, Services services = {});
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  Bridge(Bridge&&) = delete;
  Bridge& operator=(Bridge&&) = delete;
  ~Bridge();

  // --- Engine core and status screen ---------------------------------------
  // Starts every activity and ends in the phone loop; returns only by
  // cancellation (operation_aborted), which reaches every loop it started,
  // after the phone was let go.
  boost::asio::awaitable<void> run();
  // Publishes the status record and redraws the screen from it.
  void refresh_status();

  // --- Simulator link ------------------------------------------------------
  boost::asio::awaitable<bool> ensure_tcp(std::uint16_t port);
  boost::asio::awaitable<bool> forward_shot(Bytes data);
  [[nodiscard]] bool link_live() const;

  // --- Phone link ----------------------------------------------------------
  boost::asio::awaitable<void> send_status(BleConnection& client, std::uint16_t port, bool linked);
  // Thread-safe: hands `data` to the engine thread as a relay task, in call order.
  void on_shot(std::string_view characteristic_uuid, Bytes data);

  [[nodiscard]] const BridgeState& state() const { return state_; }
  [[nodiscard]] const Settings& settings() const { return settings_; }
  [[nodiscard]] boost::asio::any_io_executor executor() const { return executor_; }

 private:
  friend class BridgeTestSeam;  // tests and benchmarks: tests/support/bridge_seam.hpp
  friend class EngineHost;      // release_links() at teardown

  struct ConnectAttempt;

  // Drawing.
  void clear();
  void print(std::string_view text);

  // The part of run() after the loops are started: the first screen, the
  // wait for a simulator, then the phone loop for good.
  boost::asio::awaitable<void> find_simulator_then_phone();
  // Runs `loop` for good: an unexpected failure is told on one line of the
  // error stream and the loop starts again after a pause. Only cancellation
  // ends it.
  boost::asio::awaitable<void> keep_running(std::string_view name, boost::asio::awaitable<void> (Bridge::*loop)());

  // Simulator link.
  boost::asio::awaitable<void> monitor_simulator();
  boost::asio::awaitable<void> gspro_keepalive();
  boost::asio::awaitable<void> drain_reader(std::shared_ptr<SimConnection> conn);
  boost::asio::awaitable<bool> send_tcp(Bytes data);
  Bytes next_keepalive(bool is_heartbeat);
  // Settles shots left unanswered past the no-reply limit; one of run()'s loops.
  boost::asio::awaitable<void> expire_replies();
  boost::asio::awaitable<bool> write_on(const std::shared_ptr<SimConnection>& conn, Bytes data);
  boost::asio::awaitable<bool> connect_new(std::uint16_t port);

  // Phone link.
  boost::asio::awaitable<void> phone_loop();
  boost::asio::awaitable<void> relay(Bytes data);

  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);

  // Lets go of every connection the engine holds. Teardown calls this before
  // the event loop is destroyed: sockets and timers must not outlive it.
  void release_links();

  boost::asio::any_io_executor executor_;
  Settings settings_;
  Services services_;
  std::ostream* out_;
  std::ostream* err_;
  BridgeState state_;
  bool scanning_ = false;  // the scanning notice is out: the phone loop runs
  std::shared_ptr<ConnectAttempt> connecting_;
  std::string simulator_names_;  // for the waiting text: "GSPro or OpenGolfSim"
  ReplyTracker replies_;
  TaskGroup tasks_;                              // writers, drains and relays; run() ends them
  boost::asio::steady_timer* expiry_ = nullptr;  // expire_replies()'s timer while it runs
};

// Runs the engine on the calling thread with an event loop of its own until
// the process ends (the menu-bar program's engine thread). Failures end it quietly.
void run_engine(Settings settings, Services services);

}  // namespace lofthaven
