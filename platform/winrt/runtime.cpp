#include <boost/asio/use_awaitable.hpp>

#include "platform/winrt/runtime.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>

#include "platform/winrt/plumbing.hpp"

namespace lofthaven::winrt {
namespace {

namespace bt = ABI::Windows::Devices::Bluetooth;

template <typename F>
bool find(HMODULE module, const char* name, F& slot) {
  // Through void(*)(): the one cast between function types GCC takes silently.
  slot = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  return slot != nullptr;
}

const Runtime* load() {
  // From the system folder only, never from beside bridge.exe.
  HMODULE module = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    return nullptr;
  }
  static Runtime runtime;
  if (find(module, "RoInitialize", runtime.initialize) && find(module, "RoGetActivationFactory", runtime.get_factory) &&
      find(module, "RoActivateInstance", runtime.activate) &&
      find(module, "WindowsCreateString", runtime.create_string) &&
      find(module, "WindowsDeleteString", runtime.delete_string) &&
      find(module, "WindowsGetStringRawBuffer", runtime.raw_buffer)) {
    return &runtime;
  }
  return nullptr;
}

// Said once per thread when the runtime finds the thread already in a
// single-threaded apartment. The bridge carries on there: the Bluetooth
// classes, our delegates and our buffers are all agile, so no call waits for
// that thread to pump messages (the engine's loop never does).
constexpr char IN_STA[] =
    "Bluetooth: this thread was already set up for single-threaded COM; the bridge uses the Windows Runtime from it "
    "as it is\n";

// The lookup of the device at `address`, started: by address and type
// where both are known and this Windows can, else by address alone.
Step<Ref<wf::IAsyncOperation<bt::BluetoothLEDevice*>>> look_up(const Runtime& rt, UINT64 address,
                                                               std::optional<bt::BluetoothAddressType> type) {
  Ref<wf::IAsyncOperation<bt::BluetoothLEDevice*>> op;
  Ref<bt::IBluetoothLEDeviceStatics2> statics2;
  if (type &&
      SUCCEEDED(rt.get_factory(HString{rt, DEVICE_CLASS}.get(), __uuidof(bt::IBluetoothLEDeviceStatics2),
                               reinterpret_cast<void**>(statics2.put()))) &&
      statics2) {
    if (const HRESULT hr = statics2->FromBluetoothAddressWithBluetoothAddressTypeAsync(address, *type, op.put());
        FAILED(hr)) {
      return RuntimeFailure{hr};
    }
    return op;
  }
  const auto device_statics = statics<bt::IBluetoothLEDeviceStatics>(rt, DEVICE_CLASS);
  if (!device_statics) {
    return device_statics.error();
  }
  if (const HRESULT hr = (*device_statics)->FromBluetoothAddressAsync(address, op.put()); FAILED(hr)) {
    return RuntimeFailure{hr};
  }
  return op;
}

}  // namespace

std::string hex(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

std::string error_text(HRESULT code) {
  std::string text = "error ";
  text += hex(code);
  return text;
}

bool is_denied(HRESULT code) { return code == E_ACCESSDENIED || code == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

const Runtime* Runtime::get() {
  static const Runtime* const LOADED = load();
  return LOADED;
}

BleResult<const Runtime*> runtime() {
  const auto* rt = Runtime::get();
  if (rt == nullptr) {
    return BleFailure{UNAVAILABLE};
  }
  // Once per thread, never left: the apartment lives as long as the thread.
  thread_local bool entered = false;
  if (!entered) {
    const HRESULT joined = rt->initialize(RO_INIT_MULTITHREADED);
    if (joined == RPC_E_CHANGED_MODE) {
      std::fputs(IN_STA, stderr);
      std::fflush(stderr);
    } else if (FAILED(joined)) {
      return BleFailure{with_reason("the Windows Runtime could not start", error_text(joined))};
    }
    entered = true;  // S_OK, or S_FALSE: already in the multi-threaded apartment
  }
  return rt;
}

HString::HString(const Runtime& rt, const wchar_t* text) : rt_{rt} {
  if (FAILED(rt.create_string(text, static_cast<UINT32>(wcslen(text)), &h_))) {
    throw std::bad_alloc{};
  }
}

std::string take_string(const Runtime& rt, HSTRING h) {
  UINT32 length = 0;
  const wchar_t* text = rt.raw_buffer(h, &length);
  std::string out;
  if (text != nullptr && length > 0) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(std::max(size, 0)));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
  }
  rt.delete_string(h);
  return out;
}

std::string unreachable_text(HRESULT code) {
  if (code == REGDB_E_CLASSNOTREG || code == CLASS_E_CLASSNOTAVAILABLE || code == E_NOINTERFACE ||
      code == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) || code == E_NOTIMPL) {
    return UNAVAILABLE;
  }
  if (is_denied(code)) {
    return DENIED;
  }
  return with_reason("the Windows Bluetooth LE runtime failed", error_text(code));
}

boost::asio::awaitable<Step<Ref<bt::IBluetoothLEDevice>>> from_address(const Runtime& rt, UINT64 address,
                                                                       std::optional<bt::BluetoothAddressType> type) {
  auto op = look_up(rt, address, type);
  if (!op) {
    co_return op.error();
  }
  co_return co_await finish(std::move(*op));
}

}  // namespace lofthaven::winrt
