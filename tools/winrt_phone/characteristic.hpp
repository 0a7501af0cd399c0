// A characteristic of the phone's service: the shot characteristic notifies,
// the status characteristic takes writes without response.
#pragma once

#include <string>

#include "tools/winrt_phone/world.hpp"

namespace lofthaven::winrt_phone {

// Calls outside what the phone models return E_NOTIMPL at once, with no operation created. The two
// implemented write entry points share write(), and subscribing goes through the descriptor call
// whose name ends in WithResultAsync.
class Characteristic final : public Counted<gatt::IGattCharacteristic, gatt::IGattCharacteristic3> {
 public:
  explicit Characteristic(GUID uuid);
  ~Characteristic() override;

  // Public because the control code counts its handlers for the state reply.
  Handlers<ValueHandler> value_changed;

  // On the radio thread.
  void notify(const std::string& bytes);

  HRESULT STDMETHODCALLTYPE GetDescriptors(GUID, IInspectable**) override { return E_NOTIMPL; }
  // Exactly one bit is set, chosen by is_shot(). It is information for the central: write() does
  // not consult it and records writes to either kind.
  HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(UINT32* value) override {
    *value = is_shot() ? 0x10 /* notify */ : 0x04 /* write without response */;
    return S_OK;
  }
  // Zero is reported whatever was put: put_ProtectionLevel accepts a value and drops it.
  HRESULT STDMETHODCALLTYPE get_ProtectionLevel(INT32* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ProtectionLevel(INT32) override { return S_OK; }
  // A null HSTRING is the empty string in WinRT, so this is an empty description, not a failure.
  HRESULT STDMETHODCALLTYPE get_UserDescription(HSTRING* value) override {
    *value = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) override {
    *value = uuid_;
    return S_OK;
  }
  // Here 0x10 is an attribute handle; it has nothing to do with the property bit of the same
  // value.
  HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16* value) override {
    *value = is_shot() ? 0x10 : 0x13;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PresentationFormats(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadValueAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadValueWithCacheModeAsync(bt::BluetoothCacheMode, IInspectable**) override {
    return E_NOTIMPL;
  }
  // The old entry points answer with a status operation we do not model.
  HRESULT STDMETHODCALLTYPE WriteValueAsync(streams::IBuffer*, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(streams::IBuffer*, gatt::GattWriteOption,
                                                      IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ReadClientCharacteristicConfigurationDescriptorAsync(IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
      gatt::GattClientCharacteristicConfigurationDescriptorValue, IInspectable**) override {
    return E_NOTIMPL;
  }
  // Registering is not enough to receive shots: the notify command also wants the link up and
  // notifications switched on through the configuration descriptor.
  HRESULT STDMETHODCALLTYPE add_ValueChanged(ValueHandler* handler, EventRegistrationToken* token) override {
    return value_changed.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventRegistrationToken token) override {
    return value_changed.remove(token);
  }

  HRESULT STDMETHODCALLTYPE GetDescriptorsAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDescriptorsWithCacheModeAsync(bt::BluetoothCacheMode, IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDescriptorsForUuidAsync(GUID, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDescriptorsForUuidWithCacheModeAsync(GUID, bt::BluetoothCacheMode,
                                                                    IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE WriteValueWithResultAsync(streams::IBuffer* value,
                                                      wf::IAsyncOperation<gatt::GattWriteResult*>** op) override {
    return write(value, gatt::GattWriteOption_WriteWithResponse, op);
  }
  // The option changes only the wording of the log record; both kinds complete with a WriteResult.
  HRESULT STDMETHODCALLTYPE
  WriteValueWithResultAndOptionAsync(streams::IBuffer* value, gatt::GattWriteOption option,
                                     wf::IAsyncOperation<gatt::GattWriteResult*>** op) override {
    return write(value, option, op);
  }
  // Switches notifications for the whole world, not for this object alone: the flag it sets is
  // shared by the shot characteristics.
  HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
      gatt::GattClientCharacteristicConfigurationDescriptorValue value,
      wf::IAsyncOperation<gatt::GattWriteResult*>** op) override;

 private:
  // Compares text, so SHOT must be spelled exactly as uuid_text() prints a GUID, letter case
  // included.
  [[nodiscard]] bool is_shot() const { return winrt::uuid_text(uuid_) == SHOT; }
  HRESULT write(streams::IBuffer* value, gatt::GattWriteOption option,
                wf::IAsyncOperation<gatt::GattWriteResult*>** op);

  // Set once in the constructor and never changed, so is_shot() reads it without a lock.
  GUID uuid_;
};

}  // namespace lofthaven::winrt_phone
