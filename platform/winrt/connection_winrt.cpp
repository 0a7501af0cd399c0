// The connection to the phone on Windows. Its calls into the runtime are
// made on the engine thread; the runtime raises the device's, the session's
// and the characteristics' events on threads of its own pool, where the
// event's data is read and then posted through the connection's port. The
// port is closed on disconnect, so no handler runs once the connection is
// closed.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace

WinrtConnection::WinrtConnection(asio::any_io_executor executor, std::vector<GUID> services)
    : link_{std::make_shared<LinkPort>(std::move(executor), state_)}, service_uuids_{std::move(services)} {}

asio::awaitable<void> WinrtConnection::open(UINT64 address, std::optional<bt::BluetoothAddressType> type) {
  const auto& rt = runtime();
  try {
    device_ = co_await from_address(rt, address, type);
    if (!device_) {
      throw BleError{"could not connect to the iPhone (it is no longer in range)"};
    }
    watch_device();
    co_await open_session(rt);
    co_await open_services();
    co_await ride_out_blip();
    if (!is_connected()) {
      throw BleError{"the iPhone disconnected while connecting"};
    }
  } catch (const RuntimeFailure& failure) {
    throw BleError{"could not connect to the iPhone (" + failure_text(failure.code) + ")"};
  }
}

void WinrtConnection::watch_device() {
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
  status_watch_ =
      Registration<bt::IBluetoothLEDevice>{device_, &bt::IBluetoothLEDevice::add_ConnectionStatusChanged,
                                           &bt::IBluetoothLEDevice::remove_ConnectionStatusChanged, on_status.get()};
  // The phone app relaunched under a link that stays up: its old
  // characteristics are silent now, so the pass ends and finds it anew.
  auto on_services = delegate<StatusHandler>([link = link_](bt::IBluetoothLEDevice*, IInspectable*) {
    link->post([](LinkState& state) { state.down = true; });
  });
  services_watch_ =
      Registration<bt::IBluetoothLEDevice>{device_, &bt::IBluetoothLEDevice::add_GattServicesChanged,
                                           &bt::IBluetoothLEDevice::remove_GattServicesChanged, on_services.get()};
}

// A GATT session that keeps the link up: without one Windows drops an
// idle link, or never brings it up for GATT. Where Windows has none
// (before 1709), the device's own status is all there is.
asio::awaitable<void> WinrtConnection::open_session(const Runtime& rt) {
  auto device4 = device_.as<bt::IBluetoothLEDevice4>();
  Ref<gatt::IGattSessionStatics> sessions;
  if (!device4 ||
      FAILED(rt.get_factory(HString{rt, SESSION_CLASS}.get(), __uuidof(gatt::IGattSessionStatics),
                            reinterpret_cast<void**>(sessions.put()))) ||
      !sessions) {
    co_return;
  }
  Ref<bt::IBluetoothDeviceId> id;
  check(device4->get_BluetoothDeviceId(id.put()));
  Ref<wf::IAsyncOperation<gatt::GattSession*>> op;
  check(sessions->FromDeviceIdAsync(id.get(), op.put()));
  session_ = co_await finish(std::move(op));
  if (!session_) {
    throw BleError{"could not connect to the iPhone (Windows opened no GATT session)"};
  }
  check(session_->put_MaintainConnection(true));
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
  session_watch_ = Registration<gatt::IGattSession>{session_, &gatt::IGattSession::add_SessionStatusChanged,
                                                    &gatt::IGattSession::remove_SessionStatusChanged, on_session.get()};
}

asio::awaitable<void> WinrtConnection::open_services() {
  auto device3 = device_.as<bt::IBluetoothLEDevice3>();
  if (!device3) {
    throw BleError{UNAVAILABLE};
  }
  const auto give_up = Clock::now() + CONNECT_LIMIT;
  for (const auto& uuid : service_uuids_) {
    auto result = co_await look_up_service(device3, uuid, give_up);
    if (const auto status = status_of(result); status != gatt::GattCommunicationStatus_Success) {
      throw BleError{"could not connect to the iPhone (" + gatt_text(status) + ")"};
    }
    Ref<wf::Collections::IVectorView<gatt::GattDeviceService*>> list;
    check(result->get_Services(list.put()));
    for (auto& service : to_vector(list.get())) {
      services_.push_back(std::move(service));
    }
  }
  if (services_.empty()) {
    throw BleError{"could not connect to the iPhone (the Lofthaven app is not open)"};
  }
}

asio::awaitable<Ref<gatt::IGattDeviceServicesResult>> WinrtConnection::look_up_service(
    const Ref<bt::IBluetoothLEDevice3>& device, const GUID& uuid, Clock::time_point give_up) {
  asio::steady_timer pause{co_await asio::this_coro::executor};
  for (;;) {
    Ref<wf::IAsyncOperation<gatt::GattDeviceServicesResult*>> lookup;
    check(device->GetGattServicesForUuidWithCacheModeAsync(uuid, bt::BluetoothCacheMode_Uncached, lookup.put()));
    auto result = co_await finish(std::move(lookup));
    // Often Unreachable at first although the phone is there.
    if (status_of(result) != gatt::GattCommunicationStatus_Unreachable || Clock::now() + CONNECT_RETRY >= give_up ||
        link_->closed()) {
      co_return result;
    }
    pause.expires_after(CONNECT_RETRY);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> WinrtConnection::ride_out_blip() {
  // A Disconnected status right after connecting passes within moments.
  asio::steady_timer pause{co_await asio::this_coro::executor};
  const auto blip_over = Clock::now() + BLIP_LIMIT;
  while (!link_up() && !state_.down && !link_->closed() && Clock::now() < blip_over) {
    pause.expires_after(std::chrono::milliseconds{100});
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> WinrtConnection::subscribe(std::string uuid, NotifyHandler on_value) {
  try {
    auto characteristic = co_await find(uuid);
    const auto key = lower(uuid);
    state_.handlers[key] = std::move(on_value);
    listen_to(characteristic, key);

    auto characteristic3 = characteristic.as<gatt::IGattCharacteristic3>();
    if (!characteristic3) {
      throw RuntimeFailure{E_NOINTERFACE};
    }
    Ref<wf::IAsyncOperation<gatt::GattWriteResult*>> op;
    check(characteristic3->WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
        gatt::GattClientCharacteristicConfigurationDescriptorValue_Notify, op.put()));
    expect_success<BleError>(co_await finish(std::move(op)), "could not subscribe to the iPhone app");
    state_.set_up = true;
  } catch (const RuntimeFailure& failure) {
    throw BleError{"could not subscribe to the iPhone app (" + failure_text(failure.code) + ")"};
  }
}

void WinrtConnection::listen_to(const Ref<gatt::IGattCharacteristic>& characteristic, const std::string& key) {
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
  subscriptions_.emplace_back(characteristic, &gatt::IGattCharacteristic::add_ValueChanged,
                              &gatt::IGattCharacteristic::remove_ValueChanged, on_change.get());
}

asio::awaitable<void> WinrtConnection::write_without_response(std::string uuid, Bytes value) {
  try {
    auto characteristic = co_await find(uuid);
    auto characteristic3 = characteristic.as<gatt::IGattCharacteristic3>();
    if (!characteristic3) {
      throw RuntimeFailure{E_NOINTERFACE};
    }
    auto buffer = com::make<ByteBuffer>(std::move(value));
    Ref<wf::IAsyncOperation<gatt::GattWriteResult*>> op;
    check(characteristic3->WriteValueWithResultAndOptionAsync(buffer.get(), gatt::GattWriteOption_WriteWithoutResponse,
                                                              op.put()));
    expect_success<BleError>(co_await finish(std::move(op)), "could not write to the iPhone app");
  } catch (const RuntimeFailure& failure) {
    throw BleError{"could not write to the iPhone app (" + failure_text(failure.code) + ")"};
  }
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
    session_->put_MaintainConnection(false);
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

std::string WinrtConnection::failure_text(HRESULT code) {
  if (is_denied(code)) {
    return "Windows denied access to it";
  }
  return "error " + hex(code);
}

asio::awaitable<Ref<gatt::IGattCharacteristic>> WinrtConnection::find(const std::string& uuid) {
  if (link_->closed() || !device_) {
    throw BleError{"the iPhone is not connected"};
  }
  const auto key = lower(uuid);
  if (auto known = characteristics_.find(key); known != characteristics_.end()) {
    co_return known->second;
  }
  const auto guid = parse_uuid(uuid);
  if (!guid) {
    throw BleError{"not a characteristic UUID: " + uuid};
  }
  // The services stay in the vector while we wait: disconnect() may run
  // meanwhile, so work on copies of the references.
  auto services = services_;
  for (const auto& service : services) {
    auto service3 = service.as<gatt::IGattDeviceService3>();
    if (!service3) {
      continue;
    }
    Ref<wf::IAsyncOperation<gatt::GattCharacteristicsResult*>> op;
    check(service3->GetCharacteristicsForUuidWithCacheModeAsync(*guid, bt::BluetoothCacheMode_Uncached, op.put()));
    auto result = co_await finish(std::move(op));
    expect_success<BleError>(result, "the iPhone app did not list its characteristics");
    Ref<wf::Collections::IVectorView<gatt::GattCharacteristic*>> list;
    check(result->get_Characteristics(list.put()));
    if (auto found = to_vector(list.get()); !found.empty()) {
      auto characteristic = std::move(found.front());
      if (link_->closed()) {
        throw BleError{"the iPhone is not connected"};
      }
      characteristics_[key] = characteristic;
      co_return characteristic;
    }
  }
  throw BleError{"the iPhone app does not offer characteristic " + uuid};
}

}  // namespace lofthaven::winrt
