// The Bluetooth LE central on macOS: CoreBluetooth, reached through
// core_bluetooth.hpp (the Objective-C side is core_bluetooth.mm). This file
// is the manager's session (the radio, the scan) and the central; the
// connection is connection_corebluetooth.cpp.
//
// Threading: the CBCentralManager delivers its delegate calls on a private
// serial dispatch queue. Each call is copied there and posted to the
// engine's executor through an EnginePort (platform/common); the engine
// thread keeps all the state and makes the calls into CoreBluetooth. A
// closed port posts nothing more, and none posts once the engine's
// io_context has shut down, so nothing of ours runs after close.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "engine/scope_exit.hpp"
#include "platform/central.hpp"
#include "platform/corebluetooth/connection_corebluetooth.hpp"
#include "platform/corebluetooth/core_bluetooth.hpp"
#include "platform/corebluetooth/session.hpp"
#include "platform/corebluetooth/waiting.hpp"

namespace lofthaven::platform {
namespace cb {
namespace {

// What a golfer can act on.
constexpr char POWERED_OFF[] = "Bluetooth is turned off (turn it on in System Settings > Bluetooth)";
// Started from a terminal, the bridge is judged by the terminal's permission.
constexpr char UNAUTHORIZED[] =
    "macOS has not allowed the bridge to use Bluetooth (allow it, or the terminal it runs in, in System Settings > "
    "Privacy & Security > Bluetooth)";
// A restriction (a management profile, Screen Time) the user cannot lift.
constexpr char RESTRICTED[] =
    "Bluetooth is restricted on this Mac (whoever manages it must allow the bridge to use it)";

// Whether the radio, in `state`, can scan: a failure the golfer can act on
// when it cannot.
BleResult<void> scannable(cb::State state) {
  switch (state) {
    case cb::State::powered_off:
      return BleFailure{POWERED_OFF};
    case cb::State::unauthorized:
      return BleFailure{UNAUTHORIZED};
    case cb::State::unsupported:
      return BleFailure{UNSUPPORTED};
    default:
      return {};
  }
}

// Asked before there is a manager: making one is what brings the prompt.
BleResult<void> authorized(cb::Authorization authorization) {
  switch (authorization) {
    case cb::Authorization::denied:
      return BleFailure{UNAUTHORIZED};
    case cb::Authorization::restricted:
      return BleFailure{RESTRICTED};
    default:
      return {};
  }
}

// What a scan learnt of each device over all its discoveries: the name and
// the service UUIDs may come in different ones, as a scan response does.
struct Heard {
  std::map<std::string, BleDevice> devices;
  std::map<std::string, BleAdvertisement> advertisements;

  // The device and its advertisement with `discovery` merged in.
  std::pair<const BleDevice&, const BleAdvertisement&> learn(Discovery discovery) {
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
    return {device, advertisement};
  }
};

}  // namespace

asio::awaitable<BleResult<bool>> Session::settle(Clock::time_point deadline) {
  // Unknown and Resetting pass: an update follows.
  const bool settled = co_await wait_until(
      changed_, deadline, [this] { return state_ != cb::State::unknown && state_ != cb::State::resetting; });
  if (!settled) {
    co_return false;
  }
  if (auto can = scannable(state_); !can) {
    co_return can.error();
  }
  co_return true;
}

asio::awaitable<BleResult<std::optional<BleDevice>>> Session::scan(const std::vector<std::string>& service_filter,
                                                                   const BlePredicate& accept,
                                                                   std::chrono::milliseconds limit) {
  if (!manager_) {
    co_return BleFailure{UNSUPPORTED};
  }
  const auto deadline = Clock::now() + limit;
  auto settled = co_await settle(deadline);
  if (!settled) {
    co_return settled.error();
  }
  if (!*settled) {
    co_return std::optional<BleDevice>{};
  }

  discoveries_.clear();
  scanning_ = true;
  manager_->scan(service_filter);
  const ScopeExit stop{[this] { stop_scan(); }};

  Heard heard;
  std::optional<BleDevice> found;
  co_await wait_until(changed_, deadline, [&] {
    while (!discoveries_.empty() && !found) {
      auto discovery = std::move(discoveries_.front());
      discoveries_.pop_front();
      const auto& [device, advertisement] = heard.learn(std::move(discovery));
      if (accept(device, advertisement)) {
        found = device;
      }
    }
    return found.has_value() || state_ != cb::State::powered_on;  // the scan stops with the radio
  });
  if (found) {
    co_return found;
  }
  if (auto can = scannable(state_); !can) {
    co_return can.error();
  }
  co_return std::optional<BleDevice>{};
}

}  // namespace cb

namespace {

namespace asio = boost::asio;

class CoreBluetoothCentral final : public BleCentral {
 public:
  asio::awaitable<BleResult<std::optional<BleDevice>>> scan(std::vector<std::string> service_filter,
                                                            BlePredicate accept,
                                                            std::chrono::milliseconds limit) override {
    if (!session_) {
      // Refused now, the manager is never made: asked again at the next scan.
      if (auto allowed = cb::authorized(cb::authorization()); !allowed) {
        co_return allowed.error();
      }
      session_ = std::make_shared<cb::Session>(co_await asio::this_coro::executor);
    }
    services_ = service_filter;
    co_return co_await session_->scan(service_filter, accept, limit);
  }

  asio::awaitable<BleResult<std::unique_ptr<BleConnection>>> connect(const BleDevice& device) override {
    if (!session_) {
      co_return BleFailure{cb::OUT_OF_RANGE};
    }
    auto connection =
        std::make_unique<cb::CoreBluetoothConnection>(session_, device.id, co_await asio::this_coro::executor);
    if (auto opened = co_await connection->open(services_); !opened) {
      co_return opened.error();
    }
    co_return std::unique_ptr<BleConnection>{std::move(connection)};
  }

 private:
  std::shared_ptr<cb::Session> session_;
  std::vector<std::string> services_;  // the last scan's filter: the services to look up on connect
};

}  // namespace

std::shared_ptr<BleCentral> make_central() { return std::make_shared<CoreBluetoothCentral>(); }

}  // namespace lofthaven::platform
