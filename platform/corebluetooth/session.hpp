#pragma once
// The CBCentralManager, for as long as the central lives: the radio's state,
// the scan, and the routing of connection events to the connection they
// name. Engine thread only; the manager delegate's calls reach it through an
// EnginePort.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/ble.hpp"
#include "engine/one_shot.hpp"
#include "platform/common/engine_port.hpp"
#include "platform/corebluetooth/connection_corebluetooth.hpp"
#include "platform/corebluetooth/core_bluetooth.hpp"
#include "platform/corebluetooth/waiting.hpp"

namespace lofthaven::platform::cb {

// The manager, for as long as the central lives. Engine thread only.
class Session final {
 public:
  explicit Session(const asio::any_io_executor& executor)
      : port_{std::make_shared<EnginePort<Session>>(executor, *this)},
        manager_{cb::make_manager(std::make_shared<Listener>(port_))},
        changed_{executor} {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&&) = delete;
  Session& operator=(Session&&) = delete;
  ~Session() {
    port_->close();
    manager_.reset();
  }

  asio::awaitable<BleResult<std::optional<BleDevice>>> scan(const std::vector<std::string>& service_filter,
                                                            const BlePredicate& accept,
                                                            std::chrono::milliseconds limit);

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
  // Waits for the radio's state to settle: true when it can scan, false
  // when `deadline` passes first, a failure for a state that cannot scan.
  asio::awaitable<BleResult<bool>> settle(Clock::time_point deadline);

  // The manager delegate's calls, posted to the session.
  class Listener final : public cb::ManagerListener {
   public:
    explicit Listener(std::shared_ptr<EnginePort<Session>> port) : port_{std::move(port)} {}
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
    std::shared_ptr<EnginePort<Session>> port_;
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
    changed_.fire();
  }
  void on_discovered(cb::Discovery discovery) {
    if (scanning_) {
      discoveries_.push_back(std::move(discovery));
      changed_.fire();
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

  std::shared_ptr<EnginePort<Session>> port_;
  std::unique_ptr<cb::Manager> manager_;
  OneShotEvent changed_;  // fired at each delegate call, for the wait under way

  cb::State state_ = cb::State::unknown;
  bool scanning_ = false;
  std::deque<cb::Discovery> discoveries_;
  std::map<std::string, CoreBluetoothConnection*> links_;  // by identifier
};

}  // namespace lofthaven::platform::cb
