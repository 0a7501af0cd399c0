#pragma once
// One connection to the phone through the Windows Runtime: the device, its
// GATT session and services, notifications and writes, and the drop.
// Engine thread only; the runtime's events reach it through an EnginePort.
// Expected failures come back as values; only cancellation throws.
// Include after Asio (which must bring in winsock2.h before windows.h).
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/ble.hpp"
#include "platform/common/engine_port.hpp"
#include "platform/winrt/plumbing.hpp"
#include "platform/winrt/runtime.hpp"

namespace lofthaven::winrt {

class WinrtConnection final : public BleConnection {
 public:
  WinrtConnection(asio::any_io_executor executor, std::vector<GUID> services);
  ~WinrtConnection() override { disconnect(); }
  WinrtConnection(const WinrtConnection&) = delete;
  WinrtConnection& operator=(const WinrtConnection&) = delete;

  // Opens the device and its GATT services (on Windows that is what connects).
  asio::awaitable<BleResult<void>> open(UINT64 address, std::optional<bt::BluetoothAddressType> type);

  asio::awaitable<BleResult<void>> subscribe(std::string uuid, NotifyHandler on_value) override;
  asio::awaitable<BleResult<void>> write_without_response(std::string uuid, Bytes value) override;
  bool is_connected() override { return !link_->closed() && !state_.down && link_up(); }
  void disconnect() noexcept override;

 private:
  // What the runtime's events tell, kept on the engine thread.
  struct LinkState {
    bool set_up = false;  // connected and subscribed: from now on a Disconnected status is a lost link
    bool down = false;
    std::map<std::string, NotifyHandler> handlers;  // by lower-case characteristic UUID
  };
  using LinkPort = platform::EnginePort<LinkState>;

  // The steps of open().
  asio::awaitable<Step<void>> connect_to(UINT64 address, std::optional<bt::BluetoothAddressType> type);
  // Registers for the device's status and services changes.
  HRESULT watch_device();
  // A GATT session that keeps the link up (where Windows has sessions).
  asio::awaitable<Step<void>> open_session(const Runtime& rt);
  HRESULT maintain_session();
  // The phone's services, each looked up until Windows stops answering
  // Unreachable or the time is up.
  asio::awaitable<Step<void>> open_services();
  asio::awaitable<Step<Ref<gatt::IGattDeviceServicesResult>>> look_up_service(
      const Ref<bt::IBluetoothLEDevice3>& device, const GUID& uuid, std::chrono::steady_clock::time_point give_up);
  Step<void> keep_services(const Ref<gatt::IGattDeviceServicesResult>& result);
  // Waits out a Disconnected status right after connecting.
  asio::awaitable<void> ride_out_blip();
  // The steps of subscribe() and write_without_response().
  asio::awaitable<Step<void>> notify_from(const std::string& uuid, NotifyHandler on_value);
  asio::awaitable<Step<void>> write_to(const std::string& uuid, Bytes value);
  // Has the characteristic's notifications posted to its handler.
  HRESULT listen_to(const Ref<gatt::IGattCharacteristic>& characteristic, const std::string& key);
  // What Windows says of the link now.
  [[nodiscard]] bool link_up() const;
  // The characteristic `uuid` in one of the phone's services.
  asio::awaitable<Step<Ref<gatt::IGattCharacteristic>>> find(const std::string& uuid);

  LinkState state_;
  std::shared_ptr<LinkPort> link_;
  std::vector<GUID> service_uuids_;
  Ref<bt::IBluetoothLEDevice> device_;
  std::vector<Ref<gatt::IGattDeviceService>> services_;
  std::map<std::string, Ref<gatt::IGattCharacteristic>> characteristics_;
  std::vector<Registration<gatt::IGattCharacteristic>> subscriptions_;  // ValueChanged
  Registration<bt::IBluetoothLEDevice> status_watch_;                   // ConnectionStatusChanged
  Registration<bt::IBluetoothLEDevice> services_watch_;                 // GattServicesChanged
  Ref<gatt::IGattSession> session_;
  Registration<gatt::IGattSession> session_watch_;  // SessionStatusChanged
};

}  // namespace lofthaven::winrt
