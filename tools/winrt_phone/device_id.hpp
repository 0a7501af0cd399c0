// The identifiers Windows gives the phone and the decoy.
#pragma once

#include <string>

#include "tools/winrt_phone/world.hpp"

namespace lofthaven::winrt_phone {

// The device id string of the peripheral at `address`.
std::wstring device_id_text(UINT64 address);
// The peripheral a device id string names: anything but the phone's is the decoy.
UINT64 device_id_address(const std::wstring& id);

class DeviceId final : public Counted<bt::IBluetoothDeviceId> {
 public:
  explicit DeviceId(UINT64 address) : address_{address} {}
  HRESULT STDMETHODCALLTYPE get_Id(HSTRING* value) override;
  HRESULT STDMETHODCALLTYPE get_IsClassicDevice(boolean* value) override {
    *value = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsLowEnergyDevice(boolean* value) override {
    *value = true;
    return S_OK;
  }

 private:
  UINT64 address_;
};

}  // namespace lofthaven::winrt_phone
