// A device object of the phone or the decoy. Connecting happens at its first
// GATT service lookup; the link lasts while some open device object of the
// phone holds it and the phone stays in range.
#pragma once

#include <string>
#include <vector>

#include "tools/winrt_phone/world.hpp"

namespace lofthaven::winrt_phone {

class Device final
    : public Counted<bt::IBluetoothLEDevice, bt::IBluetoothLEDevice3, bt::IBluetoothLEDevice4, wf::IClosable> {
 public:
  explicit Device(UINT64 address);
  ~Device() override;

  Handlers<StatusHandler> status_changed;
  Handlers<StatusHandler> services_changed;
  [[nodiscard]] bool is_phone() const { return address_ == PHONE_ADDRESS; }
  [[nodiscard]] std::string name() const { return is_phone() ? "phone" : "decoy"; }

  // On the radio thread.
  void raise_status() { status_changed.raise(this); }
  // On the radio thread: the phone app relaunched.
  void raise_services_changed() { services_changed.raise(this); }
  // Every phone device object and GATT session learns its status anew, on the radio thread.
  static void raise_all_status();

  // Under the world's mutex.
  [[nodiscard]] bool holds_link() const { return is_phone() && session_ && !closed_; }
  void end_session() { session_ = false; }

  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) override;
  HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) override;
  HRESULT STDMETHODCALLTYPE get_GattServices(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ConnectionStatus(bt::BluetoothConnectionStatus* value) override;
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
    *value = address_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetGattService(GUID, gatt::IGattDeviceService**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NameChanged(StatusHandler*, EventRegistrationToken* token) override {
    token->value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_GattServicesChanged(StatusHandler* handler, EventRegistrationToken* token) override {
    return services_changed.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_GattServicesChanged(EventRegistrationToken token) override {
    return services_changed.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(StatusHandler* handler,
                                                        EventRegistrationToken* token) override {
    return status_changed.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(EventRegistrationToken token) override {
    return status_changed.remove(token);
  }

  HRESULT STDMETHODCALLTYPE get_BluetoothDeviceId(bt::IBluetoothDeviceId** value) override;

  HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGattServicesAsync(wf::IAsyncOperation<gatt::GattDeviceServicesResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(
      bt::BluetoothCacheMode, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  GetGattServicesForUuidAsync(GUID uuid, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>** op) override {
    return services(uuid, bt::BluetoothCacheMode_Cached, op);
  }
  HRESULT STDMETHODCALLTYPE GetGattServicesForUuidWithCacheModeAsync(
      GUID uuid, bt::BluetoothCacheMode mode, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>** op) override {
    return services(uuid, mode, op);
  }

  HRESULT STDMETHODCALLTYPE Close() override;

 private:
  HRESULT services(GUID uuid, bt::BluetoothCacheMode mode, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>** op);
  // Under the world's mutex: the answer to a service lookup, connecting the phone.
  gatt::GattCommunicationStatus look_up(GUID uuid, bt::BluetoothCacheMode mode,
                                        std::vector<Ref<gatt::IGattDeviceService>>& found, bool& linked);
  // Under the world's mutex: whether the link ended with this object.
  bool close_locked();
  void deliver_late(std::vector<Ref<StatusHandler>> in_flight);

  UINT64 address_;
  bool session_ = false;  // under the world's mutex
  bool closed_ = false;   // under the world's mutex
};

}  // namespace lofthaven::winrt_phone
