// A stand-in for the Windows Runtime Bluetooth LE classes, for tests and
// demos of bridge.exe under Wine: a DLL that Wine's combase loads through
// HKLM\Software\Microsoft\WindowsRuntime\ActivatableClassId\<class>\DllPath,
// just as Windows finds its own. It plays a radio with two peripherals in
// range: the Lofthaven phone (advertising the Lofthaven service and its name)
// and a decoy named "Lofthaven" too, but advertising another service, so only
// a central that filters by service finds the phone alone.
//
// Like Windows, it completes operations and raises events on threads of its
// own (one for the radio's events, one for completions), never on the
// caller's; connecting happens at the first GATT lookup and a link ends when
// the phone walks away or every device object was closed. Tests drive it
// through its control port (control.hpp).
//
// This file holds the DLL's entry points and the activation factories and
// statics they hand out.
#include <string>

#include <activation.h>
#include <roapi.h>

#include "tools/winrt_phone/async.hpp"
#include "tools/winrt_phone/control.hpp"
#include "tools/winrt_phone/device.hpp"
#include "tools/winrt_phone/device_id.hpp"
#include "tools/winrt_phone/session.hpp"
#include "tools/winrt_phone/strings.hpp"
#include "tools/winrt_phone/watcher.hpp"
#include "tools/winrt_phone/world.hpp"

namespace lofthaven::winrt_phone {
namespace {

class Adapter final : public Counted<bt::IBluetoothAdapter> {
 public:
  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) override {
    *value = make_string(L"BluetoothAdapter#stand-in");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
    *value = 0x0000c0ffee01ULL;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsClassicSupported(boolean* value) override { return yes(value); }
  HRESULT STDMETHODCALLTYPE get_IsLowEnergySupported(boolean* value) override { return yes(value); }
  HRESULT STDMETHODCALLTYPE get_IsPeripheralRoleSupported(boolean* value) override { return yes(value); }
  HRESULT STDMETHODCALLTYPE get_IsCentralRoleSupported(boolean* value) override { return yes(value); }
  HRESULT STDMETHODCALLTYPE get_IsAdvertisementOffloadSupported(boolean* value) override {
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRadioAsync(IInspectable** /*operation*/) override { return E_NOTIMPL; }

 private:
  static HRESULT yes(boolean* value) {
    *value = TRUE;
    return S_OK;
  }
};

class AdapterStatics final : public Counted<IActivationFactory, bt::IBluetoothAdapterStatics> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** /*instance*/) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceSelector(HSTRING* /*selector*/) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING /*id*/,
                                        wf::IAsyncOperation<bt::BluetoothAdapter*>** /*operation*/) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAsync(wf::IAsyncOperation<bt::BluetoothAdapter*>** op) override {
    return later(op, []() -> Ref<bt::IBluetoothAdapter> {
      std::lock_guard lock{world().mutex};
      if (world().fault == "no_radio") {
        return nullptr;  // Windows answers a machine without a radio with no adapter at all
      }
      return com::make<Adapter>();
    });
  }
};

bool in_range(UINT64 address) { return address == PHONE_ADDRESS || address == DECOY_ADDRESS; }

class DeviceStatics final
    : public Counted<IActivationFactory, bt::IBluetoothLEDeviceStatics, bt::IBluetoothLEDeviceStatics2> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** /*instance*/) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING /*id*/,
                                        wf::IAsyncOperation<bt::BluetoothLEDevice*>** /*operation*/) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FromBluetoothAddressAsync(UINT64 address,
                                                      wf::IAsyncOperation<bt::BluetoothLEDevice*>** op) override {
    return later(op, [address]() -> Ref<bt::IBluetoothLEDevice> {
      if (!in_range(address)) {
        return nullptr;  // never heard of: Windows completes with no device
      }
      {
        std::lock_guard lock{world().mutex};
        if (world().fault == "random_address" && address_type(address) == bt::BluetoothAddressType_Random) {
          world().record("lookup without address type");
          return nullptr;  // a random address is not found without its type
        }
      }
      return com::make<Device>(address);
    });
  }
  HRESULT STDMETHODCALLTYPE GetDeviceSelector(HSTRING* /*selector*/) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromPairingState(boolean /*paired*/, HSTRING* /*selector*/) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromConnectionStatus(bt::BluetoothConnectionStatus /*status*/,
                                                                  HSTRING* /*selector*/) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromDeviceName(HSTRING /*name*/, HSTRING* /*selector*/) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromBluetoothAddress(UINT64 /*address*/, HSTRING* /*selector*/) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromBluetoothAddressWithBluetoothAddressType(
      UINT64 /*address*/, bt::BluetoothAddressType /*type*/, HSTRING* /*selector*/) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromAppearance(IInspectable* /*appearance*/,
                                                            HSTRING* /*selector*/) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FromBluetoothAddressWithBluetoothAddressTypeAsync(
      UINT64 address, bt::BluetoothAddressType type, wf::IAsyncOperation<bt::BluetoothLEDevice*>** op) override {
    return later(op, [address, type]() -> Ref<bt::IBluetoothLEDevice> {
      if (!in_range(address) || type != address_type(address)) {
        return nullptr;  // not a device of that address and type
      }
      return com::make<Device>(address);
    });
  }
};

class SessionStatics final : public Counted<IActivationFactory, gatt::IGattSessionStatics> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** /*instance*/) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FromDeviceIdAsync(bt::IBluetoothDeviceId* id,
                                              wf::IAsyncOperation<gatt::GattSession*>** op) override {
    if (id == nullptr) {
      return E_INVALIDARG;
    }
    HSTRING text = nullptr;
    if (FAILED(id->get_Id(&text))) {
      return E_INVALIDARG;
    }
    const UINT64 address = device_id_address(text_of(text));
    WindowsDeleteString(text);
    return later(op, [address]() -> Ref<gatt::IGattSession> {
      {
        std::lock_guard lock{world().mutex};
        world().record(std::string{"session "} + (address == PHONE_ADDRESS ? "phone" : "decoy"));
      }
      return com::make<Session>(address);
    });
  }
};

class WatcherFactory final : public Counted<IActivationFactory> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    *instance =
        static_cast<IInspectable*>(static_cast<adv::IBluetoothLEAdvertisementWatcher*>(com::make<Watcher>().detach()));
    return S_OK;
  }
};

// The factory of the runtime class `name`, or nothing for a class not modelled.
Ref<IActivationFactory> factory_of(const std::wstring& name) {
  if (name == L"Windows.Devices.Bluetooth.BluetoothAdapter") {
    return com::make<AdapterStatics>();
  }
  if (name == L"Windows.Devices.Bluetooth.BluetoothLEDevice") {
    return com::make<DeviceStatics>();
  }
  if (name == L"Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession") {
    return com::make<SessionStatics>();
  }
  if (name == L"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher") {
    return com::make<WatcherFactory>();
  }
  return nullptr;
}

}  // namespace
}  // namespace lofthaven::winrt_phone

// The runtime calls the stand-in by this exported name.
extern "C" __declspec(dllexport) HRESULT WINAPI
    DllGetActivationFactory(  // NOLINT(readability-identifier-naming): the runtime's name
        HSTRING class_id, IActivationFactory** factory) {
  namespace phone = lofthaven::winrt_phone;
  if (factory == nullptr) {
    return E_POINTER;
  }
  *factory = nullptr;
  phone::start_once();
  auto found = phone::factory_of(phone::text_of(class_id));
  if (!found) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  *factory = found.detach();
  return S_OK;
}

// Threads of ours run until the process ends: never unloaded.
// NOLINTNEXTLINE(clang-diagnostic-dll-attribute-on-redeclaration): the system headers declare it, unexported
extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }
