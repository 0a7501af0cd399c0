#pragma once
// One connection to the phone through BlueZ: the link (Connect, the
// services resolved, the drop), and the characteristics' notifications and
// writes. Engine thread only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/ble.hpp"
#include "platform/bluez/bluez_bus.hpp"

namespace lofthaven::platform::bluez {

class BluezConnection final : public BleConnection {
 public:
  BluezConnection(std::shared_ptr<BluezBus> bus, std::string device, std::chrono::milliseconds resolve_limit)
      : bus_{std::move(bus)},
        device_{std::move(device)},
        resolve_limit_{resolve_limit},
        drops_at_{bus_->link_drops(device_)} {}

  BluezConnection(const BluezConnection&) = delete;
  BluezConnection& operator=(const BluezConnection&) = delete;
  ~BluezConnection() override { bus_->unroute(this); }

  asio::awaitable<BleResult<void>> subscribe(std::string uuid, NotifyHandler on_value) override;
  asio::awaitable<BleResult<void>> write_without_response(std::string uuid, Bytes value) override;

  // Up from the Connect reply until a drop is seen (see link_drops).
  bool is_connected() override {
    return !disconnected_ && bus_->bluez_present() && bus_->link_drops(device_) == drops_at_;
  }

  void disconnect() noexcept override;

  // Connects and waits until the phone's services are resolved.
  asio::awaitable<BleResult<void>> open();

 private:
  // A flag of the device as the mirror has it.
  [[nodiscard]] bool mirrored(const char* flag) const {
    const auto* props = bus_->props(device_, DEVICE);
    return props != nullptr && value_of<bool>(*props, flag).value_or(false);
  }

  // The steps of open(): the link up, then the services resolved.
  asio::awaitable<BleResult<void>> bring_up_link();
  asio::awaitable<BleResult<void>> wait_for_services();
  asio::awaitable<BleResult<void>> resolved_at_last();

  // A flag of the device as the daemon has it now; false when the read fails
  // (the device is gone), a failure when the daemon is busy or gone.
  asio::awaitable<BleResult<bool>> read(const char* flag);

  // The object path of the characteristic `uuid` under this device.
  asio::awaitable<BleResult<std::string>> characteristic(const std::string& uuid);
  [[nodiscard]] std::optional<std::string> find(const std::string& uuid) const;

  std::shared_ptr<BluezBus> bus_;
  std::string device_;
  std::chrono::milliseconds resolve_limit_;
  std::uint64_t drops_at_;
  bool disconnected_ = false;
};

}  // namespace lofthaven::platform::bluez
