// The results and event arguments the GATT objects hand out.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/winrt_phone/async.hpp"
#include "tools/winrt_phone/world.hpp"

namespace lofthaven::winrt_phone {

// A result with a communication status and never a protocol error.
template <typename Interface>
class StatusResult : public Counted<Interface> {
 public:
  // The status is fixed when the result is made, so it tells how the operation went at that moment
  // even if the link has changed since.
  explicit StatusResult(gatt::GattCommunicationStatus status) : status_{status} {}
  HRESULT STDMETHODCALLTYPE get_Status(gatt::GattCommunicationStatus* value) override {
    *value = status_;
    return S_OK;
  }
  // Null even with a ProtocolError status, so a central must go by get_Status to learn of a
  // failure.
  HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** value) override {
    *value = nullptr;
    return S_OK;
  }

 private:
  gatt::GattCommunicationStatus status_;
};

// Inherits the constructor as it is; a write has nothing to report beyond its status.
class WriteResult final : public StatusResult<gatt::IGattWriteResult> {
 public:
  using StatusResult::StatusResult;
};

class CharacteristicsResult final : public StatusResult<gatt::IGattCharacteristicsResult> {
 public:
  // The list is taken by value and moved, so its references pass into the result and keep the
  // characteristics alive as long as it lives.
  CharacteristicsResult(gatt::GattCommunicationStatus status, std::vector<Ref<gatt::IGattCharacteristic>> items)
      : StatusResult{status}, items_{std::move(items)} {}
  // Each call makes a new view over a copy of the list, owned by the caller; when nothing was
  // found that is an empty view, not null.
  HRESULT STDMETHODCALLTYPE
  get_Characteristics(wf::Collections::IVectorView<gatt::GattCharacteristic*>** value) override {
    *value = com::make<VectorView<gatt::GattCharacteristic*>>(items_).detach();
    return S_OK;
  }

 private:
  std::vector<Ref<gatt::IGattCharacteristic>> items_;
};

class ServicesResult final : public StatusResult<gatt::IGattDeviceServicesResult> {
 public:
  ServicesResult(gatt::GattCommunicationStatus status, std::vector<Ref<gatt::IGattDeviceService>> items)
      : StatusResult{status}, items_{std::move(items)} {}
  HRESULT STDMETHODCALLTYPE get_Services(wf::Collections::IVectorView<gatt::GattDeviceService*>** value) override {
    *value = com::make<VectorView<gatt::GattDeviceService*>>(items_).detach();
    return S_OK;
  }

 private:
  std::vector<Ref<gatt::IGattDeviceService>> items_;
};

class ValueChangedArgs final : public Counted<gatt::IGattValueChangedEventArgs> {
 public:
  // The bytes are wrapped once here, and the readers of the value share that one buffer.
  explicit ValueChangedArgs(std::string bytes) : value_{com::make<winrt::ByteBuffer>(std::move(bytes))} {}
  // Copying value_ adds a reference that detach hands to the caller, while this object keeps its
  // own.
  HRESULT STDMETHODCALLTYPE get_CharacteristicValue(streams::IBuffer** value) override {
    *value = Ref<streams::IBuffer>(value_).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Timestamp(INT64* value) override {
    *value = 0;
    return S_OK;
  }

 private:
  Ref<streams::IBuffer> value_;
};

class SessionStatusArgs final : public Counted<gatt::IGattSessionStatusChangedEventArgs> {
 public:
  explicit SessionStatusArgs(gatt::GattSessionStatus status) : status_{status} {}
  // Success also when the session has closed, so the reason for a change is not told; handlers go
  // by get_Status.
  HRESULT STDMETHODCALLTYPE get_Error(bt::BluetoothError* value) override {
    *value = bt::BluetoothError_Success;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(gatt::GattSessionStatus* value) override {
    *value = status_;
    return S_OK;
  }

 private:
  gatt::GattSessionStatus status_;
};

}  // namespace lofthaven::winrt_phone
