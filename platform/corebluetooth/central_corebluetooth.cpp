// The Bluetooth LE central on macOS: CoreBluetooth, reached through
// core_bluetooth.hpp (the Objective-C side is core_bluetooth.mm).
//
// Threading: the CBCentralManager delivers its delegate calls on a private
// serial dispatch queue. Each call is copied there and posted to the
// engine's executor through a Port; the engine thread keeps all the state and
// makes the calls into CoreBluetooth. A closed Port posts nothing more, and
// a Gate stops posts once the engine's io_context has shut down, so nothing
// of ours runs after close.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/central.hpp"
#include "platform/corebluetooth/core_bluetooth.hpp"

namespace lofthaven::platform {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What a golfer can act on.
constexpr char POWERED_OFF[] = "Bluetooth is turned off (turn it on in System Settings > Bluetooth)";
// Started from a terminal, the bridge is judged by the terminal's permission.
constexpr char UNAUTHORIZED[] =
    "macOS has not allowed the bridge to use Bluetooth (allow it, or the terminal it runs in, in System Settings > "
    "Privacy & Security > Bluetooth)";
// A restriction (a management profile, Screen Time) the user cannot lift.
constexpr char RESTRICTED[] =
    "Bluetooth is restricted on this Mac (whoever manages it must allow the bridge to use it)";
constexpr char UNSUPPORTED[] = "this Mac has no Bluetooth LE";
constexpr char NOT_CONNECTED[] = "the iPhone is not connected";
constexpr char NO_ANSWER[] = "could not connect to the iPhone (it did not answer)";
constexpr char DROPPED[] = "the iPhone disconnected while connecting";

// CoreBluetooth never gives up on a connection by itself.
constexpr auto CONNECT_LIMIT = std::chrono::seconds{10};

// A held write without response is tried again this often, and sent anyway
// once held this long: peripheralIsReadyToSendWriteWithoutResponse: is
// promised only after a failed write, and macOS 11.0 and 11.1 answer
// canSendWriteWithoutResponse NO for the first polls of a link.
constexpr auto WRITE_RETRY_EVERY = std::chrono::milliseconds{50};
constexpr auto WRITE_RETRY_LIMIT = std::chrono::seconds{1};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<std::string> state_error(cb::State state) {
  switch (state) {
    case cb::State::powered_off:
      return POWERED_OFF;
    case cb::State::unauthorized:
      return UNAUTHORIZED;
    case cb::State::unsupported:
      return UNSUPPORTED;
    default:
      return std::nullopt;
  }
}

// Asked before there is a manager: making one is what brings the prompt.
std::optional<std::string> authorization_error(cb::Authorization authorization) {
  switch (authorization) {
    case cb::Authorization::denied:
      return UNAUTHORIZED;
    case cb::Authorization::restricted:
      return RESTRICTED;
    default:
      return std::nullopt;
  }
}

// Whether the engine's io_context still takes posts from the queue. It
// closes when the context shuts down; a delegate call that arrives later is
// dropped, its closure kept, as destroying it could touch the context.
class Gate final : public asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    bool open = true;
  };
  static inline asio::execution_context::id id;

  explicit Gate(asio::execution_context& context) : service{context} {}
  [[nodiscard]] std::shared_ptr<State> state() const { return state_; }

  static std::shared_ptr<State> of(const asio::any_io_executor& executor) {
    return asio::use_service<Gate>(asio::query(executor, asio::execution::context)).state();
  }

 private:
  void shutdown() override {
    std::lock_guard lock{state_->mutex};
    state_->open = false;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Where one delegate's calls go: `Target` on the engine thread, until closed.
template <typename Target>
class Port : public std::enable_shared_from_this<Port<Target>> {
 public:
  Port(asio::any_io_executor executor, Target* target)
      : executor_{std::move(executor)}, gate_{Gate::of(executor_)}, target_{target} {}

  // Runs `f(target)` on the engine thread unless the port is closed by then.
  void post(std::function<void(Target&)> f) noexcept {
    try {
      std::lock_guard lock{mutex_};
      if (closed_) {
        return;
      }
      std::lock_guard open{gate_->mutex};
      if (!gate_->open) {
        new std::function<void(Target&)>(std::move(f));  // kept: see Gate
        return;
      }
      asio::post(executor_, [self = this->shared_from_this(), f = std::move(f)] {
        if (auto* target = self->target()) {
          f(*target);
        }
      });
    } catch (...) {
      // Out of memory: the call is lost. Nothing may unwind into the queue.
    }
  }

  // Engine thread. Once it returns, the target is never reached again.
  void close() {
    std::lock_guard lock{mutex_};
    closed_ = true;
  }

 private:
  Target* target() {
    std::lock_guard lock{mutex_};
    return closed_ ? nullptr : target_;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Gate::State> gate_;
  Target* target_;
  std::mutex mutex_;
  bool closed_ = false;
};

// Waits on the engine thread until `done()` holds, `deadline` passes or the
// coroutine is cancelled (thrown as system_error). While it waits, `slot`
// names its timer, which each delegate call that reaches the engine cancels
// to have the condition looked at again. The timer lives in the coroutine,
// never longer than the engine's io_context.
template <typename Done>
asio::awaitable<bool> wait_until(asio::steady_timer*& slot, Clock::time_point deadline, Done done) {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  struct Clear {
    explicit Clear(asio::steady_timer*& s) : slot{s} {}
    Clear(const Clear&) = delete;
    Clear& operator=(const Clear&) = delete;
    ~Clear() { slot = nullptr; }
    asio::steady_timer*& slot;
  } clear{slot};
  for (;;) {
    if (done()) {
      co_return true;
    }
    if (Clock::now() >= deadline) {
      co_return false;
    }
    slot = &timer;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted &&
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error{ec};
    }
  }
}

void wake(asio::steady_timer* waiter) {
  if (waiter != nullptr) {
    waiter->cancel();
  }
}

class Session;

// One connection to the phone. Engine thread only.
class CoreBluetoothConnection final : public BleConnection {
 public:
  CoreBluetoothConnection(std::shared_ptr<Session> session, std::string id, const asio::any_io_executor& executor);
  ~CoreBluetoothConnection() override { disconnect(); }
  CoreBluetoothConnection(const CoreBluetoothConnection&) = delete;
  CoreBluetoothConnection& operator=(const CoreBluetoothConnection&) = delete;
  CoreBluetoothConnection(CoreBluetoothConnection&&) = delete;
  CoreBluetoothConnection& operator=(CoreBluetoothConnection&&) = delete;

  // Connects and looks up the services `service_uuids` and their
  // characteristics. Throws BleError.
  asio::awaitable<void> open(const std::vector<std::string>& service_uuids);

  asio::awaitable<void> subscribe(std::string uuid, NotifyHandler on_value) override;
  asio::awaitable<void> write_without_response(std::string uuid, Bytes value) override;
  bool is_connected() override { return !closed_ && connected_ && !lost_; }
  void disconnect() noexcept override;

  // From the manager's delegate, through the session.
  void connected() {
    connected_ = true;
    wake(waiter_);
  }
  void connect_failed(std::string reason) {
    connect_failure_ = std::move(reason);
    wake(waiter_);
  }
  void lost() {
    lost_ = true;
    wake(waiter_);
  }
  // didDisconnectPeripheral:error: counts once this link is up: before that
  // it is the late answer to cancelling the previous one.
  void disconnected() {
    if (connected_) {
      lost();
    }
  }

  // From the peripheral's delegate.
  void on_services(std::vector<std::string> uuids, std::optional<std::string> error) {
    services_ = std::move(uuids);
    services_error_ = std::move(error);
    services_done_ = true;
    wake(waiter_);
  }
  void on_characteristics(std::string service, std::vector<std::string> uuids, std::optional<std::string> error) {
    if (error) {
      characteristics_error_ = std::move(error);
    }
    characteristics_.insert(uuids.begin(), uuids.end());
    characteristics_done_.insert(std::move(service));
    wake(waiter_);
  }
  void on_notify_state(const std::string& uuid, bool notifying, std::optional<std::string> error) {
    notify_answers_[uuid] = error ? std::move(*error) : (notifying ? std::string{} : "it did not start notifying");
    wake(waiter_);
  }
  void on_value(const std::string& uuid, Bytes value) {
    auto handler = handlers_.find(uuid);
    if (handler != handlers_.end()) {
      handler->second(uuid, std::move(value));
    }
  }
  void on_ready_to_write() { flush(false); }
  // The phone's services changed under us: this pass ends, and the next
  // subscribes afresh.
  void on_services_modified() { lost(); }

 private:
  class Listener;
  struct PendingWrite {
    std::string characteristic;
    Bytes value;
  };

  void require(const std::string& uuid) const;
  // Writes the held write if CoreBluetooth can take it, or `anyway`;
  // otherwise asks again after WRITE_RETRY_EVERY.
  void flush(bool anyway);
  void retry_write();

  std::shared_ptr<Session> session_;
  std::string id_;
  std::shared_ptr<Port<CoreBluetoothConnection>> port_;
  std::unique_ptr<cb::Peripheral> peripheral_;
  asio::steady_timer* waiter_ = nullptr;  // the wait under way, if any

  bool closed_ = false;
  bool connected_ = false;
  bool lost_ = false;
  std::optional<std::string> connect_failure_;
  bool services_done_ = false;
  std::optional<std::string> services_error_;
  std::vector<std::string> services_;
  std::set<std::string> characteristics_done_;  // by service
  std::optional<std::string> characteristics_error_;
  std::set<std::string> characteristics_;
  std::map<std::string, std::string> notify_answers_;  // "" when notifying
  std::map<std::string, NotifyHandler> handlers_;
  std::optional<PendingWrite> pending_;              // at most one; the newest wins
  std::optional<Clock::time_point> send_anyway_at_;  // while a write is held
  asio::steady_timer retry_;
  bool retrying_ = false;
};

// The peripheral delegate's calls, posted to the connection.
class CoreBluetoothConnection::Listener final : public cb::PeripheralListener {
 public:
  explicit Listener(std::shared_ptr<Port<CoreBluetoothConnection>> port) : port_{std::move(port)} {}
  void on_services(std::vector<std::string> uuids, std::optional<std::string> error) noexcept override {
    port_->post([uuids = std::move(uuids), error = std::move(error)](CoreBluetoothConnection& c) mutable {
      c.on_services(std::move(uuids), std::move(error));
    });
  }
  void on_characteristics(std::string service, std::vector<std::string> uuids,
                          std::optional<std::string> error) noexcept override {
    port_->post([service = std::move(service), uuids = std::move(uuids),
                 error = std::move(error)](CoreBluetoothConnection& c) mutable {
      c.on_characteristics(std::move(service), std::move(uuids), std::move(error));
    });
  }
  void on_notify_state(std::string uuid, bool notifying, std::optional<std::string> error) noexcept override {
    port_->post([uuid = std::move(uuid), notifying, error = std::move(error)](CoreBluetoothConnection& c) mutable {
      c.on_notify_state(uuid, notifying, std::move(error));
    });
  }
  void on_value(std::string uuid, Bytes value) noexcept override {
    port_->post([uuid = std::move(uuid), value = std::move(value)](CoreBluetoothConnection& c) mutable {
      c.on_value(uuid, std::move(value));
    });
  }
  void on_ready_to_write() noexcept override {
    port_->post([](CoreBluetoothConnection& c) { c.on_ready_to_write(); });
  }
  void on_services_modified() noexcept override {
    port_->post([](CoreBluetoothConnection& c) { c.on_services_modified(); });
  }

 private:
  std::shared_ptr<Port<CoreBluetoothConnection>> port_;
};

// The manager, for as long as the central lives. Engine thread only.
class Session final {
 public:
  explicit Session(const asio::any_io_executor& executor)
      : port_{std::make_shared<Port<Session>>(executor, this)},
        manager_{cb::make_manager(std::make_shared<Listener>(port_))} {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&&) = delete;
  Session& operator=(Session&&) = delete;
  ~Session() {
    port_->close();
    manager_.reset();
  }

  asio::awaitable<std::optional<BleDevice>> scan(const std::vector<std::string>& service_filter,
                                                 const BlePredicate& accept, std::chrono::milliseconds limit);

  std::unique_ptr<cb::Peripheral> peripheral(const std::string& id, std::shared_ptr<cb::PeripheralListener> listener) {
    return manager_ ? manager_->peripheral(id, std::move(listener)) : nullptr;
  }

  void attach(const std::string& id, CoreBluetoothConnection* connection) { links_[id] = connection; }
  void detach(const std::string& id, const CoreBluetoothConnection* connection) {
    auto link = links_.find(id);
    if (link != links_.end() && link->second == connection) {
      links_.erase(link);
    }
  }

 private:
  // The manager delegate's calls, posted to the session.
  class Listener final : public cb::ManagerListener {
   public:
    explicit Listener(std::shared_ptr<Port<Session>> port) : port_{std::move(port)} {}
    void on_state(cb::State state) noexcept override {
      port_->post([state](Session& s) { s.on_state(state); });
    }
    void on_discovered(cb::Discovery discovery) noexcept override {
      port_->post([discovery = std::move(discovery)](Session& s) mutable { s.on_discovered(std::move(discovery)); });
    }
    void on_connected(std::string id) noexcept override {
      port_->post([id = std::move(id)](Session& s) {
        if (auto* link = s.find_link(id)) {
          link->connected();
        }
      });
    }
    void on_connect_failed(std::string id, std::string reason) noexcept override {
      port_->post([id = std::move(id), reason = std::move(reason)](Session& s) mutable {
        if (auto* link = s.find_link(id)) {
          link->connect_failed(std::move(reason));
        }
      });
    }
    void on_disconnected(std::string id) noexcept override {
      port_->post([id = std::move(id)](Session& s) {
        if (auto* link = s.find_link(id)) {
          link->disconnected();
        }
      });
    }

   private:
    std::shared_ptr<Port<Session>> port_;
  };

  void on_state(cb::State state) {
    state_ = state;
    if (state != cb::State::powered_on) {
      // Links end with the radio, and CoreBluetooth says so only here.
      for (auto& [id, link] : links_) {
        link->lost();
      }
      scanning_ = false;
    }
    wake(waiter_);
  }
  void on_discovered(cb::Discovery discovery) {
    if (scanning_) {
      discoveries_.push_back(std::move(discovery));
      wake(waiter_);
    }
  }
  CoreBluetoothConnection* find_link(const std::string& id) {
    auto link = links_.find(id);
    return link != links_.end() ? link->second : nullptr;
  }
  void stop_scan() {
    if (scanning_) {
      scanning_ = false;
      manager_->stop_scan();
    }
  }

  std::shared_ptr<Port<Session>> port_;
  std::unique_ptr<cb::Manager> manager_;
  asio::steady_timer* waiter_ = nullptr;  // the wait under way, if any

  cb::State state_ = cb::State::unknown;
  bool scanning_ = false;
  std::deque<cb::Discovery> discoveries_;
  std::map<std::string, CoreBluetoothConnection*> links_;  // by identifier
};

asio::awaitable<std::optional<BleDevice>> Session::scan(const std::vector<std::string>& service_filter,
                                                        const BlePredicate& accept, std::chrono::milliseconds limit) {
  if (!manager_) {
    throw BleError{UNSUPPORTED};
  }
  const auto deadline = Clock::now() + limit;
  // Unknown and Resetting pass: an update follows.
  const bool settled = co_await wait_until(
      waiter_, deadline, [this] { return state_ != cb::State::unknown && state_ != cb::State::resetting; });
  if (!settled) {
    co_return std::nullopt;
  }
  if (auto error = state_error(state_)) {
    throw BleError{*error};
  }

  discoveries_.clear();
  scanning_ = true;
  manager_->scan(service_filter);
  struct StopScan {
    explicit StopScan(Session* s) : session{s} {}
    StopScan(const StopScan&) = delete;
    StopScan& operator=(const StopScan&) = delete;
    ~StopScan() { session->stop_scan(); }
    Session* session;
  } stop{this};

  // What this scan learnt of each device over all its discoveries: the name
  // and the service UUIDs may come in different ones, as a scan response does.
  std::map<std::string, BleDevice> devices;
  std::map<std::string, BleAdvertisement> advertisements;
  std::optional<BleDevice> found;
  co_await wait_until(waiter_, deadline, [&] {
    while (!discoveries_.empty() && !found) {
      auto discovery = std::move(discoveries_.front());
      discoveries_.pop_front();
      auto& device = devices[discovery.id];
      device.id = discovery.id;
      if (discovery.name) {
        device.name = std::move(discovery.name);
      }
      auto& advertisement = advertisements[discovery.id];
      if (discovery.advertisement.local_name) {
        advertisement.local_name = std::move(discovery.advertisement.local_name);
      }
      if (discovery.advertisement.rssi) {
        advertisement.rssi = discovery.advertisement.rssi;
      }
      for (auto& uuid : discovery.advertisement.service_uuids) {
        auto& uuids = advertisement.service_uuids;
        if (std::find(uuids.begin(), uuids.end(), uuid) == uuids.end()) {
          uuids.push_back(std::move(uuid));
        }
      }
      if (accept(device, advertisement)) {
        found = device;
      }
    }
    return found.has_value() || state_ != cb::State::powered_on;  // the scan stops with the radio
  });
  if (found) {
    co_return found;
  }
  if (auto error = state_error(state_)) {
    throw BleError{*error};
  }
  co_return std::nullopt;
}

CoreBluetoothConnection::CoreBluetoothConnection(std::shared_ptr<Session> session, std::string id,
                                                 const asio::any_io_executor& executor)
    : session_{std::move(session)},
      id_{std::move(id)},
      port_{std::make_shared<Port<CoreBluetoothConnection>>(executor, this)},
      peripheral_{session_->peripheral(id_, std::make_shared<Listener>(port_))},
      retry_{executor} {
  session_->attach(id_, this);
}

asio::awaitable<void> CoreBluetoothConnection::open(const std::vector<std::string>& service_uuids) {
  if (!peripheral_) {
    throw BleError{"could not connect to the iPhone (it is no longer in range)"};
  }
  const auto deadline = Clock::now() + CONNECT_LIMIT;
  peripheral_->connect();
  const bool answered =
      co_await wait_until(waiter_, deadline, [this] { return connected_ || connect_failure_ || lost_ || closed_; });
  if (!answered) {
    // Our own limit: CoreBluetooth would keep trying for ever.
    disconnect();
    throw BleError{NO_ANSWER};
  }
  if (connect_failure_) {
    throw BleError{"could not connect to the iPhone (" + *connect_failure_ + ")"};
  }
  if (!is_connected()) {
    throw BleError{DROPPED};
  }

  peripheral_->discover_services(service_uuids);
  const bool listed = co_await wait_until(waiter_, deadline, [this] { return services_done_ || !is_connected(); });
  if (!is_connected()) {
    throw BleError{DROPPED};
  }
  if (!listed) {
    disconnect();
    throw BleError{NO_ANSWER};
  }
  if (services_error_) {
    throw BleError{"the iPhone app did not list its services (" + *services_error_ + ")"};
  }
  std::set<std::string> wanted;
  for (const auto& uuid : service_uuids) {
    wanted.insert(lower(uuid));
  }
  std::set<std::string> asked;
  for (const auto& uuid : services_) {
    if ((wanted.empty() || wanted.count(uuid) != 0) && peripheral_->discover_characteristics(uuid)) {
      asked.insert(uuid);
    }
  }
  if (asked.empty()) {
    throw BleError{"could not connect to the iPhone (the Lofthaven app is not open)"};
  }
  const bool described = co_await wait_until(waiter_, deadline, [&] {
    return !is_connected() || characteristics_error_ ||
           std::includes(characteristics_done_.begin(), characteristics_done_.end(), asked.begin(), asked.end());
  });
  if (!is_connected()) {
    throw BleError{DROPPED};
  }
  if (characteristics_error_) {
    throw BleError{"the iPhone app did not list its characteristics (" + *characteristics_error_ + ")"};
  }
  if (!described) {
    disconnect();
    throw BleError{NO_ANSWER};
  }
}

void CoreBluetoothConnection::require(const std::string& uuid) const {
  if (closed_ || !connected_ || lost_) {
    throw BleError{NOT_CONNECTED};
  }
  if (characteristics_.count(uuid) == 0) {
    throw BleError{"the iPhone app does not offer characteristic " + uuid};
  }
}

asio::awaitable<void> CoreBluetoothConnection::subscribe(std::string uuid, NotifyHandler on_value) {
  const auto key = lower(uuid);
  require(key);
  handlers_[key] = std::move(on_value);
  notify_answers_.erase(key);
  if (!peripheral_->subscribe(key)) {
    throw BleError{"could not subscribe to the iPhone app (its services changed)"};
  }
  // Notifications flow only once CoreBluetooth confirms.
  const bool answered = co_await wait_until(waiter_, Clock::now() + CONNECT_LIMIT,
                                            [&] { return notify_answers_.count(key) != 0 || !is_connected(); });
  if (!is_connected()) {
    throw BleError{NOT_CONNECTED};
  }
  if (!answered) {
    throw BleError{"could not subscribe to the iPhone app (it did not answer)"};
  }
  if (const auto& answer = notify_answers_[key]; !answer.empty()) {
    handlers_.erase(key);
    throw BleError{"could not subscribe to the iPhone app (" + answer + ")"};
  }
}

asio::awaitable<void> CoreBluetoothConnection::write_without_response(std::string uuid, Bytes value) {
  auto key = lower(uuid);
  require(key);
  // While the link is busy a write without response would be dropped: hold
  // the newest until CoreBluetooth can take it, or a short wait has passed.
  pending_ = PendingWrite{std::move(key), std::move(value)};
  flush(false);
  co_return;
}

void CoreBluetoothConnection::flush(bool anyway) {
  if (!pending_ || !is_connected()) {
    return;
  }
  if (!anyway && !peripheral_->can_send_write_without_response()) {
    if (!send_anyway_at_) {
      send_anyway_at_ = Clock::now() + WRITE_RETRY_LIMIT;
    }
    if (!retrying_) {
      retrying_ = true;
      retry_.expires_after(WRITE_RETRY_EVERY);
      // Through the port: the connection may be gone when the timer fires.
      retry_.async_wait([port = port_](const boost::system::error_code& ec) {
        if (!ec) {
          port->post([](CoreBluetoothConnection& c) { c.retry_write(); });
        }
      });
    }
    return;
  }
  send_anyway_at_.reset();
  auto write = std::move(*pending_);
  pending_.reset();
  peripheral_->write_without_response(write.characteristic, write.value);
}

void CoreBluetoothConnection::retry_write() {
  retrying_ = false;
  flush(send_anyway_at_ && Clock::now() >= *send_anyway_at_);
}

void CoreBluetoothConnection::disconnect() noexcept {
  if (closed_) {
    return;
  }
  closed_ = true;
  handlers_.clear();
  pending_.reset();
  peripheral_.reset();  // cancels the connection, clears the delegate
  try {
    retry_.cancel();
    port_->close();
    session_->detach(id_, this);
    wake(waiter_);
  } catch (...) {
    // A lock or timer failing: the delegate is cut all the same.
  }
}

class CoreBluetoothCentral final : public BleCentral {
 public:
  asio::awaitable<std::optional<BleDevice>> scan(std::vector<std::string> service_filter, BlePredicate accept,
                                                 std::chrono::milliseconds limit) override {
    if (!session_) {
      // Refused now, the manager is never made: asked again at the next scan.
      if (auto error = authorization_error(cb::authorization())) {
        throw BleError{*error};
      }
      session_ = std::make_shared<Session>(co_await asio::this_coro::executor);
    }
    services_ = service_filter;
    co_return co_await session_->scan(service_filter, accept, limit);
  }

  asio::awaitable<std::unique_ptr<BleConnection>> connect(const BleDevice& device) override {
    if (!session_) {
      throw BleError{"could not connect to the iPhone (it is no longer in range)"};
    }
    auto connection =
        std::make_unique<CoreBluetoothConnection>(session_, device.id, co_await asio::this_coro::executor);
    co_await connection->open(services_);
    co_return connection;
  }

 private:
  std::shared_ptr<Session> session_;
  std::vector<std::string> services_;  // the last scan's filter: the services to look up on connect
};

}  // namespace

std::shared_ptr<BleCentral> make_central() { return std::make_shared<CoreBluetoothCentral>(); }

}  // namespace lofthaven::platform
