#pragma once
// One connection to the phone through the Windows Runtime: the device, its
// GATT session and services, notifications and writes, and the drop.
// Engine thread only; the runtime's events reach it through an EnginePort.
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
  // Throws BleError.
  asio::awaitable<void> open(UINT64 address, std::optional<bt::BluetoothAddressType> type);

  asio::awaitable<void> subscribe(std::string uuid, NotifyHandler on_value) override;
  asio::awaitable<void> write_without_response(std::string uuid, Bytes value) override;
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

  // Registers for the device's status and services changes.
  void watch_device();
  // A GATT session that keeps the link up (where Windows has sessions).
  asio::awaitable<void> open_session(const Runtime& rt);
  // The phone's services, each looked up until Windows stops answering
  // Unreachable or the time is up. Throws BleError or RuntimeFailure.
  asio::awaitable<void> open_services();
  asio::awaitable<Ref<gatt::IGattDeviceServicesResult>> look_up_service(const Ref<bt::IBluetoothLEDevice3>& device,
                                                                        const GUID& uuid,
                                                                        std::chrono::steady_clock::time_point give_up);
  // Waits out a Disconnected status right after connecting.
  asio::awaitable<void> ride_out_blip();
  // Has the characteristic's notifications posted to its handler.
  void listen_to(const Ref<gatt::IGattCharacteristic>& characteristic, const std::string& key);
  // What Windows says of the link now.
  [[nodiscard]] bool link_up() const;
  static std::string failure_text(HRESULT code);
  // The characteristic `uuid` in one of the phone's services. Throws
  // BleError or RuntimeFailure.
  asio::awaitable<Ref<gatt::IGattCharacteristic>> find(const std::string& uuid);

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
