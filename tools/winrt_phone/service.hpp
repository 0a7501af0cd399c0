// A GATT service of the phone or the decoy, and its characteristic lookups.
#pragma once

#include "tools/winrt_phone/world.hpp"

namespace lofthaven::winrt_phone {

// Answers the two characteristic lookups by UUID; the other lookups return E_NOTIMPL and leave
// their out pointer unwritten. It holds a UUID and nothing else, no device and no link state, so
// the phone's link at the time a lookup runs settles whether that lookup succeeds.
class Service final : public Counted<gatt::IGattDeviceService, gatt::IGattDeviceService3, wf::IClosable> {
 public:
  explicit Service(GUID uuid) : uuid_{uuid} {}

  HRESULT STDMETHODCALLTYPE GetCharacteristics(GUID,
                                               wf::Collections::IVectorView<gatt::GattCharacteristic*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIncludedServices(GUID,
                                                wf::Collections::IVectorView<gatt::GattDeviceService*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) override;
  HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) override {
    *value = uuid_;
    return S_OK;
  }
  // The same fixed value for the phone's and the decoy's service, so it cannot tell them apart.
  HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16* value) override {
    *value = 0x0e;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Session(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_SharingMode(INT32* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenAsync(INT32, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCharacteristicsAsync(wf::IAsyncOperation<gatt::GattCharacteristicsResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCharacteristicsWithCacheModeAsync(
      bt::BluetoothCacheMode, wf::IAsyncOperation<gatt::GattCharacteristicsResult*>**) override {
    return E_NOTIMPL;
  }
  // Without a mode the lookup counts as cached. The mode changes the last word of the log line,
  // not the characteristics found.
  HRESULT STDMETHODCALLTYPE
  GetCharacteristicsForUuidAsync(GUID uuid, wf::IAsyncOperation<gatt::GattCharacteristicsResult*>** op) override {
    return characteristics(uuid, bt::BluetoothCacheMode_Cached, op);
  }
  HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(
      GUID uuid, bt::BluetoothCacheMode mode, wf::IAsyncOperation<gatt::GattCharacteristicsResult*>** op) override {
    return characteristics(uuid, mode, op);
  }
  HRESULT STDMETHODCALLTYPE GetIncludedServicesAsync(wf::IAsyncOperation<gatt::GattDeviceServicesResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIncludedServicesWithCacheModeAsync(
      bt::BluetoothCacheMode, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  GetIncludedServicesForUuidAsync(GUID, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIncludedServicesForUuidWithCacheModeAsync(
      GUID, bt::BluetoothCacheMode, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>**) override {
    return E_NOTIMPL;
  }
  // Changes nothing: lookups on a closed service go on as before, and ending the link is left to
  // the device objects.
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  // Both lookups by UUID end here. What was found, or that the phone is unreachable, arrives
  // through the operation in `op` and not through the returned HRESULT.
  HRESULT characteristics(GUID uuid, bt::BluetoothCacheMode mode,
                          wf::IAsyncOperation<gatt::GattCharacteristicsResult*>** op);

  // Set in the constructor and not changed afterwards, so it is read without a lock.
  GUID uuid_;
};

}  // namespace lofthaven::winrt_phone
