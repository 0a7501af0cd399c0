#pragma once
// One connection to the phone through CoreBluetooth: connecting, the
// services and characteristics, notifications, held writes, and the drop.
// Engine thread only; the peripheral delegate's calls reach it through an
// EnginePort.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/ble.hpp"
#include "engine/one_shot.hpp"
#include "platform/common/engine_port.hpp"
#include "platform/corebluetooth/core_bluetooth.hpp"
#include "platform/corebluetooth/waiting.hpp"

namespace lofthaven::platform::cb {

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
  // characteristics.
  asio::awaitable<BleResult<void>> open(const std::vector<std::string>& service_uuids);

  asio::awaitable<BleResult<void>> subscribe(std::string uuid, NotifyHandler on_value) override;
  asio::awaitable<BleResult<void>> write_without_response(std::string uuid, Bytes value) override;
  bool is_connected() override { return !closed_ && connected_ && !lost_; }
  void disconnect() noexcept override;

  // From the manager's delegate, through the session.
  void connected() {
    connected_ = true;
    changed_.fire();
  }
  void connect_failed(std::string reason) {
    connect_failure_ = std::move(reason);
    changed_.fire();
  }
  void lost() {
    lost_ = true;
    changed_.fire();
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
    changed_.fire();
  }
  void on_characteristics(std::string service, std::vector<std::string> uuids, std::optional<std::string> error) {
    if (error) {
      characteristics_error_ = std::move(error);
    }
    characteristics_.insert(uuids.begin(), uuids.end());
    characteristics_done_.insert(std::move(service));
    changed_.fire();
  }
  void on_notify_state(const std::string& uuid, bool notifying, std::optional<std::string> error) {
    if (!error && !notifying) {
      error = "it did not start notifying";
    }
    notify_answers_[uuid] = std::move(error);
    changed_.fire();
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

  // The steps of open(), each against the same deadline.
  asio::awaitable<BleResult<void>> connect(Clock::time_point deadline);
  asio::awaitable<BleResult<void>> discover_services(const std::vector<std::string>& service_uuids,
                                                     Clock::time_point deadline);
  asio::awaitable<BleResult<void>> discover_characteristics(const std::vector<std::string>& service_uuids,
                                                            Clock::time_point deadline);
  // How a wait for the phone's answer to a look-up of open() ended: the link
  // dropped, no answer `in_time` (the attempt is given up), or an answer.
  BleResult<void> look_up_result(bool in_time);
  // The link is up and offers the characteristic `uuid`.
  [[nodiscard]] BleResult<void> require(const std::string& uuid) const;
  // Writes the held write if CoreBluetooth can take it, or `anyway`;
  // otherwise asks again after WRITE_RETRY_EVERY.
  void flush(bool anyway);
  void retry_write();

  std::shared_ptr<Session> session_;
  std::string id_;
  std::shared_ptr<EnginePort<CoreBluetoothConnection>> port_;
  std::unique_ptr<cb::Peripheral> peripheral_;
  OneShotEvent changed_;  // fired at each delegate call, for the waits under way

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
  std::map<std::string, std::optional<std::string>> notify_answers_;  // the error, none when notifying
  std::map<std::string, NotifyHandler> handlers_;
  std::optional<PendingWrite> pending_;              // at most one; the newest wins
  std::optional<Clock::time_point> send_anyway_at_;  // while a write is held
  asio::steady_timer retry_;
  bool retrying_ = false;
};

}  // namespace lofthaven::platform::cb
