// The connection to the phone on macOS: the peripheral's delegate calls
// are copied on CoreBluetooth's queue and posted through the connection's
// port; all state and every call into CoreBluetooth are on the engine thread.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/corebluetooth/connection_corebluetooth.hpp"
#include "platform/corebluetooth/session.hpp"

namespace lofthaven::platform::cb {
namespace {

constexpr char NOT_CONNECTED[] = "the iPhone is not connected";
constexpr char NO_ANSWER[] = "could not connect to the iPhone (it did not answer)";
constexpr char DROPPED[] = "the iPhone disconnected while connecting";
constexpr char NOT_SUBSCRIBED[] = "could not subscribe to the iPhone app";

// `what` failed, for the reason `why`.
BleFailure failure(const char* what, const std::string& why) { return {std::string{what} + " (" + why + ")"}; }

// A failure quoting CoreBluetooth's `error`, if it gave one.
BleResult<void> unless_error(const char* what, const std::optional<std::string>& error) {
  if (error) {
    return failure(what, *error);
  }
  return {};
}

// A held write without response is tried again this often, and sent anyway
// once held this long: peripheralIsReadyToSendWriteWithoutResponse: is
// promised only after a failed write, and macOS 11.0 and 11.1 answer
// canSendWriteWithoutResponse NO for the first polls of a link.
constexpr auto WRITE_RETRY_EVERY = std::chrono::milliseconds{50};
constexpr auto WRITE_RETRY_LIMIT = std::chrono::seconds{1};

}  // namespace

// The peripheral delegate's calls, posted to the connection.
class CoreBluetoothConnection::Listener final : public cb::PeripheralListener {
 public:
  explicit Listener(std::shared_ptr<EnginePort<CoreBluetoothConnection>> port) : port_{std::move(port)} {}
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
  std::shared_ptr<EnginePort<CoreBluetoothConnection>> port_;
};

CoreBluetoothConnection::CoreBluetoothConnection(std::shared_ptr<Session> session, std::string id,
                                                 const asio::any_io_executor& executor)
    : session_{std::move(session)},
      id_{std::move(id)},
      port_{std::make_shared<EnginePort<CoreBluetoothConnection>>(executor, *this)},
      peripheral_{session_->peripheral(id_, std::make_shared<Listener>(port_))},
      changed_{executor},
      retry_{executor} {
  session_->attach(id_, this);
}

asio::awaitable<BleResult<void>> CoreBluetoothConnection::open(const std::vector<std::string>& service_uuids) {
  if (!peripheral_) {
    co_return BleFailure{OUT_OF_RANGE};
  }
  const auto deadline = Clock::now() + CONNECT_LIMIT;
  if (auto step = co_await connect(deadline); !step) {
    co_return step;
  }
  if (auto step = co_await discover_services(service_uuids, deadline); !step) {
    co_return step;
  }
  co_return co_await discover_characteristics(service_uuids, deadline);
}

asio::awaitable<BleResult<void>> CoreBluetoothConnection::connect(Clock::time_point deadline) {
  peripheral_->connect();
  const bool answered =
      co_await wait_until(changed_, deadline, [this] { return connected_ || connect_failure_ || lost_ || closed_; });
  if (!answered) {
    // Our own limit: CoreBluetooth would keep trying for ever.
    disconnect();
    co_return BleFailure{NO_ANSWER};
  }
  if (auto refused = unless_error("could not connect to the iPhone", connect_failure_); !refused) {
    co_return refused;
  }
  if (!is_connected()) {
    co_return BleFailure{DROPPED};
  }
  co_return BleResult<void>{};
}

BleResult<void> CoreBluetoothConnection::look_up_result(bool in_time) {
  if (!is_connected()) {
    return BleFailure{DROPPED};
  }
  if (!in_time) {
    disconnect();
    return BleFailure{NO_ANSWER};
  }
  return {};
}

asio::awaitable<BleResult<void>> CoreBluetoothConnection::discover_services(
    const std::vector<std::string>& service_uuids, Clock::time_point deadline) {
  peripheral_->discover_services(service_uuids);
  const bool listed = co_await wait_until(changed_, deadline, [this] { return services_done_ || !is_connected(); });
  if (auto answer = look_up_result(listed); !answer) {
    co_return answer;
  }
  co_return unless_error("the iPhone app did not list its services", services_error_);
}

asio::awaitable<BleResult<void>> CoreBluetoothConnection::discover_characteristics(
    const std::vector<std::string>& service_uuids, Clock::time_point deadline) {
  std::set<std::string> wanted;
  for (const auto& uuid : service_uuids) {
    wanted.insert(lower(uuid));
  }
  std::set<std::string> asked;
  for (const auto& uuid : services_) {
    if ((wanted.empty() || wanted.contains(uuid)) && peripheral_->discover_characteristics(uuid)) {
      asked.insert(uuid);
    }
  }
  if (asked.empty()) {
    co_return BleFailure{"could not connect to the iPhone (the Lofthaven app is not open)"};
  }
  // An error ends the wait, so it is never taken for no answer.
  const bool described = co_await wait_until(changed_, deadline, [&] {
    return !is_connected() || characteristics_error_ ||
           std::includes(characteristics_done_.begin(), characteristics_done_.end(), asked.begin(), asked.end());
  });
  if (auto answer = look_up_result(described); !answer) {
    co_return answer;
  }
  co_return unless_error("the iPhone app did not list its characteristics", characteristics_error_);
}

BleResult<void> CoreBluetoothConnection::require(const std::string& uuid) const {
  if (closed_ || !connected_ || lost_) {
    return BleFailure{NOT_CONNECTED};
  }
  if (!characteristics_.contains(uuid)) {
    return BleFailure{"the iPhone app does not offer characteristic " + uuid};
  }
  return {};
}

asio::awaitable<BleResult<void>> CoreBluetoothConnection::subscribe(std::string uuid, NotifyHandler on_value) {
  const auto key = lower(uuid);
  if (auto offered = require(key); !offered) {
    co_return offered;
  }
  handlers_[key] = std::move(on_value);
  notify_answers_.erase(key);
  if (!peripheral_->subscribe(key)) {
    co_return failure(NOT_SUBSCRIBED, "its services changed");
  }
  // Notifications flow only once CoreBluetooth confirms.
  const bool answered = co_await wait_until(changed_, Clock::now() + CONNECT_LIMIT,
                                            [&] { return notify_answers_.contains(key) || !is_connected(); });
  if (!is_connected()) {
    co_return BleFailure{NOT_CONNECTED};
  }
  if (!answered) {
    co_return failure(NOT_SUBSCRIBED, "it did not answer");
  }
  auto confirmed = unless_error(NOT_SUBSCRIBED, notify_answers_[key]);
  if (!confirmed) {
    handlers_.erase(key);
  }
  co_return confirmed;
}

asio::awaitable<BleResult<void>> CoreBluetoothConnection::write_without_response(std::string uuid, Bytes value) {
  auto key = lower(uuid);
  if (auto offered = require(key); !offered) {
    co_return offered;
  }
  // While the link is busy a write without response would be dropped: hold
  // the newest until CoreBluetooth can take it, or a short wait has passed.
  pending_ = PendingWrite{std::move(key), std::move(value)};
  flush(false);
  co_return BleResult<void>{};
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
    changed_.fire();
  } catch (...) {
    // A lock or timer failing: the delegate is cut all the same.
  }
}

}  // namespace lofthaven::platform::cb
