// The connection to the phone on Windows. Its calls into the runtime are
// made on the engine thread; the runtime raises the device's, the session's
// and the characteristics' events on threads of its own pool, where the
// event's data is read and then posted through the connection's port. The
// port is closed on disconnect, so no handler runs once the connection is
// closed.
#include <string_view>

#include "engine/pause.hpp"
#include "platform/winrt/connection_winrt.hpp"

namespace lofthaven::winrt {
namespace {

using Clock = std::chrono::steady_clock;

// How long the GATT lookup that connects is retried while Windows answers
// Unreachable, and how often: the first lookup after a scan often is.
constexpr auto CONNECT_LIMIT = std::chrono::seconds{10};
constexpr auto CONNECT_RETRY = std::chrono::seconds{1};
// How long a Disconnected status after connecting may last before the link
// counts as lost.
constexpr auto BLIP_LIMIT = std::chrono::seconds{2};

using StatusHandler = wf::ITypedEventHandler<bt::BluetoothLEDevice*, IInspectable*>;
using ValueHandler = wf::ITypedEventHandler<gatt::GattCharacteristic*, gatt::GattValueChangedEventArgs*>;
using SessionHandler = wf::ITypedEventHandler<gatt::GattSession*, gatt::GattSessionStatusChangedEventArgs*>;
using WriteOperation = Ref<wf::IAsyncOperation<gatt::GattWriteResult*>>;

// What failed, for the golfer.
constexpr char CONNECT[] = "could not connect to the iPhone";
constexpr char SUBSCRIBE[] = "could not subscribe to the iPhone app";
constexpr char WRITE[] = "could not write to the iPhone app";
constexpr char NOT_CONNECTED[] = "the iPhone is not connected";

// `fault` as the golfer reads it: a failed runtime call after `what`.
BleFailure failed_to(std::string_view what, const Fault& fault) {
  return worded(fault, [what](HRESULT code) {
    return with_reason(std::string{what}, is_denied(code) ? "Windows denied access to it" : error_text(code));
  });
}

// The outcome of a write the runtime was asked for (`started`), as the
// characteristic answered it; a refusal in words after `what`.
asio::awaitable<Step<void>> written(HRESULT started, WriteOperation op, const char* what) {
  if (FAILED(started)) {
    co_return RuntimeFailure{started};
  }
  const auto result = co_await finish(std::move(op));
  if (!result) {
    co_return result.error();
  }
  co_return succeeded(*result, what);
}

// The first characteristic `uuid` of `service`, null when it has none.
asio::awaitable<Step<Ref<gatt::IGattCharacteristic>>> characteristic_in(const Ref<gatt::IGattDeviceService>& service,
                                                                        const GUID& uuid) {
  auto service3 = service.as<gatt::IGattDeviceService3>();
  if (!service3) {
    co_return Ref<gatt::IGattCharacteristic>{};
  }
  Ref<wf::IAsyncOperation<gatt::GattCharacteristicsResult*>> op;
  if (const HRESULT asked =
          service3->GetCharacteristicsForUuidWithCacheModeAsync(uuid, bt::BluetoothCacheMode_Uncached, op.put());
      FAILED(asked)) {
    co_return RuntimeFailure{asked};
  }
  const auto result = co_await finish(std::move(op));
  if (!result) {
    co_return result.error();
  }
  if (const auto listed = succeeded(*result, "the iPhone app did not list its characteristics"); !listed) {
    co_return listed.error();
  }
  Ref<wf::Collections::IVectorView<gatt::GattCharacteristic*>> list;
  if (const HRESULT got = (*result)->get_Characteristics(list.put()); FAILED(got)) {
    co_return RuntimeFailure{got};
  }
  auto found = to_vector(list.get());
  if (!found) {
    co_return found.error();
  }
  co_return found->empty() ? Ref<gatt::IGattCharacteristic>{} : std::move(found->front());
}

}  // namespace

WinrtConnection::WinrtConnection(asio::any_io_executor executor, std::vector<GUID> services)
    : link_{std::make_shared<LinkPort>(std::move(executor), state_)}, service_uuids_{std::move(services)} {}

asio::awaitable<BleResult<void>> WinrtConnection::open(UINT64 address, std::optional<bt::BluetoothAddressType> type) {
  const auto opened = co_await connect_to(address, type);
  if (!opened) {
    co_return failed_to(CONNECT, opened.error());
  }
  co_return BleResult<void>{};
}

asio::awaitable<Step<void>> WinrtConnection::connect_to(UINT64 address, std::optional<bt::BluetoothAddressType> type) {
  const auto rt = runtime();
  if (!rt) {
    co_return rt.error();
  }
  auto device = co_await from_address(**rt, address, type);
  if (!device) {
    co_return device.error();
  }
  device_ = std::move(*device);
  if (!device_) {
    co_return BleFailure{"could not connect to the iPhone (it is no longer in range)"};
  }
  if (const HRESULT watched = watch_device(); FAILED(watched)) {
    co_return RuntimeFailure{watched};
  }
  const auto session = co_await open_session(**rt);
  if (!session) {
    co_return session.error();
  }
  const auto services = co_await open_services();
  if (!services) {
    co_return services.error();
  }
  co_await ride_out_blip();
  if (!is_connected()) {
    co_return BleFailure{"the iPhone disconnected while connecting"};
  }
  co_return Step<void>{};
}

HRESULT WinrtConnection::watch_device() {
  // Watch the link before connecting, so no change goes unseen. During
  // set-up a Disconnected status is often a blip; is_connected() looks
  // at the status itself once set-up is over.
  auto on_status = delegate<StatusHandler>([link = link_](bt::IBluetoothLEDevice* sender, IInspectable*) {
    bt::BluetoothConnectionStatus status = bt::BluetoothConnectionStatus_Disconnected;
    if (sender == nullptr || FAILED(sender->get_ConnectionStatus(&status)) ||
        status == bt::BluetoothConnectionStatus_Disconnected) {
      link->post([](LinkState& state) {
        if (state.set_up) {
          state.down = true;
        }
      });
    }
  });
  const HRESULT watched = status_watch_.add(device_, &bt::IBluetoothLEDevice::add_ConnectionStatusChanged,
                                            &bt::IBluetoothLEDevice::remove_ConnectionStatusChanged, on_status.get());
  if (FAILED(watched)) {
    return watched;
  }
  // The phone app relaunched under a link that stays up: its old
  // characteristics are silent now, so the pass ends and finds it anew.
  auto on_services = delegate<StatusHandler>([link = link_](bt::IBluetoothLEDevice*, IInspectable*) {
    link->post([](LinkState& state) { state.down = true; });
  });
  return services_watch_.add(device_, &bt::IBluetoothLEDevice::add_GattServicesChanged,
                             &bt::IBluetoothLEDevice::remove_GattServicesChanged, on_services.get());
}

// A GATT session that keeps the link up: without one Windows drops an
// idle link, or never brings it up for GATT. Where Windows has none
// (before 1709), the device's own status is all there is.
asio::awaitable<Step<void>> WinrtConnection::open_session(const Runtime& rt) {
  auto device4 = device_.as<bt::IBluetoothLEDevice4>();
  Ref<gatt::IGattSessionStatics> sessions;
  if (!device4 ||
      FAILED(rt.get_factory(HString{rt, SESSION_CLASS}.get(), __uuidof(gatt::IGattSessionStatics),
                            reinterpret_cast<void**>(sessions.put()))) ||
      !sessions) {
    co_return Step<void>{};
  }
  Ref<bt::IBluetoothDeviceId> id;
  Ref<wf::IAsyncOperation<gatt::GattSession*>> op;
  HRESULT asked = device4->get_BluetoothDeviceId(id.put());
  asked = SUCCEEDED(asked) ? sessions->FromDeviceIdAsync(id.get(), op.put()) : asked;
  if (FAILED(asked)) {
    co_return RuntimeFailure{asked};
  }
  auto session = co_await finish(std::move(op));
  if (!session) {
    co_return session.error();
  }
  session_ = std::move(*session);
  if (!session_) {
    co_return BleFailure{"could not connect to the iPhone (Windows opened no GATT session)"};
  }
  if (const HRESULT maintained = maintain_session(); FAILED(maintained)) {
    co_return RuntimeFailure{maintained};
  }
  co_return Step<void>{};
}

// Asks the session to keep the link up and watches it close.
HRESULT WinrtConnection::maintain_session() {
  if (const HRESULT set = session_->put_MaintainConnection(TRUE); FAILED(set)) {
    return set;
  }
  auto on_session =
      delegate<SessionHandler>([link = link_](gatt::IGattSession*, gatt::IGattSessionStatusChangedEventArgs* args) {
        gatt::GattSessionStatus status = gatt::GattSessionStatus_Closed;
        if (args == nullptr || FAILED(args->get_Status(&status)) || status == gatt::GattSessionStatus_Closed) {
          link->post([](LinkState& state) {
            if (state.set_up) {
              state.down = true;
            }
          });
        }
      });
  return session_watch_.add(session_, &gatt::IGattSession::add_SessionStatusChanged,
                            &gatt::IGattSession::remove_SessionStatusChanged, on_session.get());
}

asio::awaitable<Step<void>> WinrtConnection::open_services() {
  auto device3 = device_.as<bt::IBluetoothLEDevice3>();
  if (!device3) {
    co_return BleFailure{UNAVAILABLE};
  }
  const auto give_up = Clock::now() + CONNECT_LIMIT;
  for (const auto& uuid : service_uuids_) {
    const auto result = co_await look_up_service(device3, uuid, give_up);
    if (!result) {
      co_return result.error();
    }
    if (const auto kept = keep_services(*result); !kept) {
      co_return kept.error();
    }
  }
  if (services_.empty()) {
    co_return BleFailure{"could not connect to the iPhone (the Lofthaven app is not open)"};
  }
  co_return Step<void>{};
}

asio::awaitable<Step<Ref<gatt::IGattDeviceServicesResult>>> WinrtConnection::look_up_service(
    const Ref<bt::IBluetoothLEDevice3>& device, const GUID& uuid, Clock::time_point give_up) {
  for (;;) {
    Ref<wf::IAsyncOperation<gatt::GattDeviceServicesResult*>> lookup;
    if (const HRESULT asked =
            device->GetGattServicesForUuidWithCacheModeAsync(uuid, bt::BluetoothCacheMode_Uncached, lookup.put());
        FAILED(asked)) {
      co_return RuntimeFailure{asked};
    }
    auto result = co_await finish(std::move(lookup));
    if (!result) {
      co_return result;
    }
    const auto status = status_of(*result);
    if (!status) {
      co_return status.error();
    }
    // Often Unreachable at first although the phone is there.
    if (*status != gatt::GattCommunicationStatus_Unreachable || Clock::now() + CONNECT_RETRY >= give_up ||
        link_->closed()) {
      co_return result;
    }
    co_await pause_for(CONNECT_RETRY);
  }
}

// The services a lookup found, kept; a failed lookup's status in words.
Step<void> WinrtConnection::keep_services(const Ref<gatt::IGattDeviceServicesResult>& result) {
  if (auto found = succeeded(result, CONNECT); !found) {
    return found.error();
  }
  Ref<wf::Collections::IVectorView<gatt::GattDeviceService*>> list;
  if (const HRESULT got = result->get_Services(list.put()); FAILED(got)) {
    return RuntimeFailure{got};
  }
  auto found = to_vector(list.get());
  if (!found) {
    return found.error();
  }
  for (auto& service : *found) {
    services_.push_back(std::move(service));
  }
  return {};
}

asio::awaitable<void> WinrtConnection::ride_out_blip() {
  // A Disconnected status right after connecting passes within moments.
  const auto blip_over = Clock::now() + BLIP_LIMIT;
  while (!link_up() && !state_.down && !link_->closed() && Clock::now() < blip_over) {
    co_await pause_for(std::chrono::milliseconds{100});
  }
}

asio::awaitable<BleResult<void>> WinrtConnection::subscribe(std::string uuid, NotifyHandler on_value) {
  const auto subscribed = co_await notify_from(uuid, std::move(on_value));
  if (!subscribed) {
    co_return failed_to(SUBSCRIBE, subscribed.error());
  }
  state_.set_up = true;
  co_return BleResult<void>{};
}

asio::awaitable<Step<void>> WinrtConnection::notify_from(const std::string& uuid, NotifyHandler on_value) {
  const auto found = co_await find(uuid);
  if (!found) {
    co_return found.error();
  }
  const auto& characteristic = *found;
  const auto key = lower(uuid);
  state_.handlers[key] = std::move(on_value);
  if (const HRESULT listening = listen_to(characteristic, key); FAILED(listening)) {
    co_return RuntimeFailure{listening};
  }
  auto characteristic3 = characteristic.as<gatt::IGattCharacteristic3>();
  if (!characteristic3) {
    co_return RuntimeFailure{E_NOINTERFACE};
  }
  WriteOperation op;
  const HRESULT started = characteristic3->WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
      gatt::GattClientCharacteristicConfigurationDescriptorValue_Notify, op.put());
  co_return co_await written(started, std::move(op), SUBSCRIBE);
}

HRESULT WinrtConnection::listen_to(const Ref<gatt::IGattCharacteristic>& characteristic, const std::string& key) {
  auto on_change =
      delegate<ValueHandler>([link = link_, key](gatt::IGattCharacteristic*, gatt::IGattValueChangedEventArgs* args) {
        Ref<ABI::Windows::Storage::Streams::IBuffer> buffer;
        if (args == nullptr || FAILED(args->get_CharacteristicValue(buffer.put()))) {
          return;
        }
        auto bytes = read_buffer(buffer.get());
        if (!bytes) {
          return;
        }
        link->post([key, bytes = std::move(*bytes)](LinkState& state) mutable {
          auto handler = state.handlers.find(key);
          if (handler != state.handlers.end()) {
            handler->second(key, std::move(bytes));
          }
        });
      });
  Registration<gatt::IGattCharacteristic> subscription;
  const HRESULT added = subscription.add(characteristic, &gatt::IGattCharacteristic::add_ValueChanged,
                                         &gatt::IGattCharacteristic::remove_ValueChanged, on_change.get());
  if (SUCCEEDED(added)) {
    subscriptions_.push_back(std::move(subscription));
  }
  return added;
}

asio::awaitable<BleResult<void>> WinrtConnection::write_without_response(std::string uuid, Bytes value) {
  const auto done = co_await write_to(uuid, std::move(value));
  if (!done) {
    co_return failed_to(WRITE, done.error());
  }
  co_return BleResult<void>{};
}

asio::awaitable<Step<void>> WinrtConnection::write_to(const std::string& uuid, Bytes value) {
  const auto found = co_await find(uuid);
  if (!found) {
    co_return found.error();
  }
  auto characteristic3 = found->as<gatt::IGattCharacteristic3>();
  if (!characteristic3) {
    co_return RuntimeFailure{E_NOINTERFACE};
  }
  auto buffer = com::make<ByteBuffer>(std::move(value));
  WriteOperation op;
  const HRESULT started = characteristic3->WriteValueWithResultAndOptionAsync(
      buffer.get(), gatt::GattWriteOption_WriteWithoutResponse, op.put());
  co_return co_await written(started, std::move(op), WRITE);
}

void WinrtConnection::disconnect() noexcept {
  if (link_->closed()) {
    return;
  }
  link_->close();
  state_.handlers.clear();
  subscriptions_.clear();
  characteristics_.clear();
  status_watch_.reset();
  services_watch_.reset();
  session_watch_.reset();
  if (session_) {
    session_->put_MaintainConnection(FALSE);
    close(session_.get());
    session_.reset();
  }
  // Windows drops the link once nothing holds the device or its services open.
  for (auto& service : services_) {
    close(service.get());
  }
  services_.clear();
  close(device_.get());
  device_.reset();
}

// The session active (where there is one) and the device connected.
bool WinrtConnection::link_up() const {
  if (session_) {
    gatt::GattSessionStatus session = gatt::GattSessionStatus_Closed;
    if (FAILED(session_->get_SessionStatus(&session)) || session != gatt::GattSessionStatus_Active) {
      return false;
    }
  }
  bt::BluetoothConnectionStatus status = bt::BluetoothConnectionStatus_Disconnected;
  return device_ && SUCCEEDED(device_->get_ConnectionStatus(&status)) &&
         status == bt::BluetoothConnectionStatus_Connected;
}

asio::awaitable<Step<Ref<gatt::IGattCharacteristic>>> WinrtConnection::find(const std::string& uuid) {
  if (link_->closed() || !device_) {
    co_return BleFailure{NOT_CONNECTED};
  }
  const auto key = lower(uuid);
  if (auto known = characteristics_.find(key); known != characteristics_.end()) {
    co_return known->second;
  }
  const auto guid = parse_uuid(uuid);
  if (!guid) {
    co_return BleFailure{std::string{"not a characteristic UUID: "} + uuid};
  }
  // The services stay in the vector while we wait: disconnect() may run
  // meanwhile, so work on copies of the references.
  auto services = services_;
  for (const auto& service : services) {
    auto found = co_await characteristic_in(service, *guid);
    if (!found) {
      co_return found.error();
    }
    if (!*found) {
      continue;
    }
    if (link_->closed()) {
      co_return BleFailure{NOT_CONNECTED};
    }
    characteristics_[key] = *found;
    co_return found;
  }
  co_return BleFailure{std::string{"the iPhone app does not offer characteristic "} + uuid};
}

}  // namespace lofthaven::winrt
