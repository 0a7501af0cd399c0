// What every part of the stand-in runtime shares: the radio with the phone
// and the decoy in range, the objects alive, and the event sources.
#pragma once

// Before <windows.h>, which would bring in the old winsock.h instead.
#include <winsock2.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/winrt/runtime_types.hpp"

namespace lofthaven::winrt_phone {

namespace wf = ABI::Windows::Foundation;
namespace bt = ABI::Windows::Devices::Bluetooth;
namespace gatt = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace adv = ABI::Windows::Devices::Bluetooth::Advertisement;
namespace streams = ABI::Windows::Storage::Streams;
using lofthaven::com::Ref;
namespace com = lofthaven::com;
namespace winrt = lofthaven::winrt;

constexpr HRESULT ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000EL);
constexpr HRESULT BOUNDS = static_cast<HRESULT>(0x8000000BL);

constexpr UINT64 PHONE_ADDRESS = 0x1a2b3c4d5e6fULL;
constexpr UINT64 DECOY_ADDRESS = 0x665544332211ULL;
constexpr char SERVICE[] = "12e61727-b41a-436e-a1a4-bf0a6c7ec7bc";
constexpr char SHOT[] = "12e61728-b41a-436e-a1a4-bf0a6c7ec7bc";
constexpr char STATUS[] = "12e61729-b41a-436e-a1a4-bf0a6c7ec7bc";
constexpr char DECOY_SERVICE[] = "0000180d-0000-1000-8000-00805f9b34fb";

// Stand-in objects alive, so a test sees references the central keeps.
inline std::atomic<long> live_objects{0};

template <typename... Interfaces>
class Counted : public com::Inspectable<Interfaces...> {
 public:
  Counted() { ++live_objects; }
  ~Counted() override { --live_objects; }
};

// Event handlers registered on one source.
template <typename Handler>
class Handlers {
 public:
  // A null handler is refused, as Windows does.
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr) {
      return E_INVALIDARG;
    }
    std::lock_guard lock{mutex_};
    *token = EventRegistrationToken{++next_};
    handlers_[token->value] = Ref<Handler>::share(handler);
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::lock_guard lock{mutex_};
    handlers_.erase(token.value);
    return S_OK;
  }
  [[nodiscard]] std::vector<Ref<Handler>> all() const {
    std::lock_guard lock{mutex_};
    std::vector<Ref<Handler>> out;
    for (const auto& [token, handler] : handlers_) {
      out.push_back(handler);
    }
    return out;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock{mutex_};
    return handlers_.size();
  }
  // Each handler gets arguments of its own, from `make_args`.
  template <typename Sender, typename MakeArgs>
  void raise(Sender* sender, MakeArgs make_args) const {
    for (auto& handler : all()) {
      auto args = make_args();
      handler->Invoke(sender, args.get());
    }
  }
  // For events that carry no arguments.
  template <typename Sender>
  void raise(Sender* sender) const {
    for (auto& handler : all()) {
      handler->Invoke(sender, nullptr);
    }
  }

 private:
  mutable std::mutex mutex_;
  INT64 next_ = 0;
  std::map<INT64, Ref<Handler>> handlers_;
};

using ReceivedHandler =
    wf::ITypedEventHandler<adv::BluetoothLEAdvertisementWatcher*, adv::BluetoothLEAdvertisementReceivedEventArgs*>;
using StoppedHandler = wf::ITypedEventHandler<adv::BluetoothLEAdvertisementWatcher*,
                                              adv::BluetoothLEAdvertisementWatcherStoppedEventArgs*>;
using StatusHandler = wf::ITypedEventHandler<bt::BluetoothLEDevice*, IInspectable*>;
using ValueHandler = wf::ITypedEventHandler<gatt::GattCharacteristic*, gatt::GattValueChangedEventArgs*>;
using SessionHandler = wf::ITypedEventHandler<gatt::GattSession*, gatt::GattSessionStatusChangedEventArgs*>;

class Device;
class Characteristic;
class Session;
class Watcher;

// The radio and the phone. Guarded by `mutex`.
struct World {
  std::mutex mutex;
  std::string fault;
  int unreachable_left = 0;  // lookups still to answer Unreachable
  bool connected = false;    // the phone's link
  bool blipping = false;     // a Disconnected status for a moment after connecting
  bool notifying = false;
  std::vector<std::string> log;
  std::set<Device*> devices;             // device objects alive
  std::set<Characteristic*> shot_chars;  // shot characteristic objects alive
  std::set<Session*> sessions;           // GATT session objects alive
  std::set<Watcher*> watchers;           // started watchers
  FILE* log_file = nullptr;              // a copy of the log that outlives the process

  void record(std::string line);
  // The link is over, for `why`, and the phone notifies no more.
  void drop_link(std::string why);
  // As drop_link, and no device object holds the link any longer.
  void lose_link(std::string why);
};
World& world();

// Whether the fault in force is `name`, taking the world's mutex.
bool fault_is(const char* name);

// The phone advertises from a random private address, as an iPhone does.
inline bt::BluetoothAddressType address_type(UINT64 address) {
  return address == PHONE_ADDRESS ? bt::BluetoothAddressType_Random : bt::BluetoothAddressType_Public;
}

// Under the world's mutex.
inline gatt::GattCommunicationStatus link_status() {
  return world().connected ? gatt::GattCommunicationStatus_Success : gatt::GattCommunicationStatus_Unreachable;
}

}  // namespace lofthaven::winrt_phone
