#pragma once
// The Windows Runtime itself: combase.dll's entry points, the calling
// thread's apartment, strings, activation factories, and the words for what
// cannot be reached. Include after Asio (which must bring in winsock2.h
// before windows.h).
//
// combase.dll is looked up at run time rather than linked: bridge.exe must
// start, and say why it cannot scan, where there is no Windows Runtime.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <roapi.h>
#include <windows.h>
#include <winstring.h>
#include "engine/ble.hpp"

#include "platform/winrt/plumbing.hpp"
#include "platform/winrt/runtime_types.hpp"

namespace lofthaven::winrt {

// What a golfer can act on.
inline constexpr char UNAVAILABLE[] =
    "the Windows Bluetooth LE runtime is not available (Windows 10 or later is needed)";
inline constexpr char NO_RADIO[] = "no Bluetooth radio found (plug in a Bluetooth adapter)";
inline constexpr char RADIO_OFF[] = "Bluetooth is turned off (turn it on in Settings > Bluetooth & devices)";
inline constexpr char DENIED[] =
    "Windows denied the bridge access to Bluetooth (allow it in Settings > Privacy & security)";

inline constexpr wchar_t ADAPTER_CLASS[] = L"Windows.Devices.Bluetooth.BluetoothAdapter";
inline constexpr wchar_t DEVICE_CLASS[] = L"Windows.Devices.Bluetooth.BluetoothLEDevice";
inline constexpr wchar_t SESSION_CLASS[] = L"Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession";
inline constexpr wchar_t WATCHER_CLASS[] = L"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher";

// "0x8007001F".
std::string hex(HRESULT code);
// "error 0x8007001F".
std::string error_text(HRESULT code);
bool is_denied(HRESULT code);
std::string lower(std::string text);

// The entry points of combase.dll; null when this Windows has none.
struct Runtime {
  decltype(&RoInitialize) initialize;
  decltype(&RoGetActivationFactory) get_factory;
  decltype(&RoActivateInstance) activate;
  decltype(&WindowsCreateString) create_string;
  decltype(&WindowsDeleteString) delete_string;
  decltype(&WindowsGetStringRawBuffer) raw_buffer;

  static const Runtime* get();
};

// The runtime, with the calling thread in an apartment: the multi-threaded
// one, or the single-threaded one it already had; a failure when there is no
// runtime or it cannot start on this thread.
BleResult<const Runtime*> runtime();

// A runtime string. Throws std::bad_alloc when the runtime has no memory
// for it, the one way it can fail.
class HString {
 public:
  HString(const Runtime& rt, const wchar_t* text);
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  ~HString() { rt_.delete_string(h_); }
  [[nodiscard]] HSTRING get() const { return h_; }

 private:
  const Runtime& rt_;
  HSTRING h_ = nullptr;
};

// Takes over a string the runtime handed out, as UTF-8.
std::string take_string(const Runtime& rt, HSTRING h);

// The text for a runtime class that could not be reached.
std::string unreachable_text(HRESULT code);

// The statics of a runtime class.
template <typename I>
BleResult<com::Ref<I>> statics(const Runtime& rt, const wchar_t* cls) {
  com::Ref<I> out;
  const HRESULT hr = rt.get_factory(HString{rt, cls}.get(), __uuidof(I), reinterpret_cast<void**>(out.put()));
  if (FAILED(hr) || !out) {
    return BleFailure{unreachable_text(FAILED(hr) ? hr : E_NOINTERFACE)};
  }
  return out;
}

// The device at `address` (null when there is none). With its address type
// where the advertisement gave one: Windows does not find a random address
// without it.
boost::asio::awaitable<Step<com::Ref<ABI::Windows::Devices::Bluetooth::IBluetoothLEDevice>>> from_address(
    const Runtime& rt, UINT64 address, std::optional<ABI::Windows::Devices::Bluetooth::BluetoothAddressType> type);

}  // namespace lofthaven::winrt
