/*
 * Plays the Bluetooth LE device objects and the one link they share. A service lookup on the phone
 * brings the link up, and closing the last device object that holds it takes it down. The link's
 * state lives in the world, under its mutex; whoever changes it releases the mutex first and then
 * calls raise_all_status, which tells the phone's devices and the sessions on the radio thread.
 */
#include "tools/winrt_phone/device.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "tools/winrt_phone/async.hpp"
#include "tools/winrt_phone/device_id.hpp"
#include "tools/winrt_phone/gatt_results.hpp"
#include "tools/winrt_phone/service.hpp"
#include "tools/winrt_phone/session.hpp"
#include "tools/winrt_phone/strings.hpp"

namespace lofthaven::winrt_phone {

namespace {

std::vector<Ref<Device>> phones_alive() {
  std::vector<Ref<Device>> out;
  std::lock_guard lock{world().mutex};
  for (auto* d : world().devices) {
    if (d->is_phone()) {
      // References taken under the mutex let the caller raise events after releasing it without a
      // device vanishing meanwhile.
      out.push_back(Ref<Device>::share(d));
    }
  }
  return out;
}

std::vector<Ref<Session>> sessions_alive() {
  std::vector<Ref<Session>> out;
  std::lock_guard lock{world().mutex};
  for (auto* session : world().sessions) {
    out.push_back(Ref<Session>::share(session));
  }
  return out;
}

// Under the world's mutex: connects the phone unless it is already; whether it was not.
bool link_up() {
  auto& w = world();
  if (w.connected) {
    return false;
  }
  w.connected = true;
  w.record("connected");
  // Set together with connected, so no reader sees the link as up before the blip is over.
  w.blipping = w.fault == "blip";
  // True only for the lookup that made the link, so a second lookup on a live link does not replay
  // the events of connecting.
  return true;
}

// Windows lets an idle link go unless a session maintains it.
void drop_when_idle() {
  std::thread{[] {
    Sleep(1000);
    {
      auto& now = world();
      std::lock_guard lock{now.mutex};
      // Looked at again after the wait: in that second the link may have ended, or a session may
      // have begun to maintain it.
      if (!now.connected ||
          std::any_of(now.sessions.begin(), now.sessions.end(), [](Session* s) { return s->maintains_link(); })) {
        return;
      }
      now.lose_link("dropped idle");
    }
    Device::raise_all_status();
  }}.detach();
}

// Connected again a moment after the blip.
void end_blip() {
  std::thread{[] {
    Sleep(300);
    {
      std::lock_guard lock{world().mutex};
      world().blipping = false;
    }
    Device::raise_all_status();
  }}.detach();
}

// Once the link is up: its status goes out, and the habits in force play.
void after_link_up() {
  // During a blip, handlers that ask for the status at this first event read Disconnected;
  // end_blip raises a second event about 300 ms later, when they can read Connected.
  Device::raise_all_status();
  bool blip = false;
  {
    std::lock_guard lock{world().mutex};
    blip = world().blipping;
  }
  if (fault_is("idle_drop")) {
    drop_when_idle();
  }
  if (blip) {
    end_blip();
  }
}

}  // namespace

Device::Device(UINT64 address) : address_{address} {
  std::lock_guard lock{world().mutex};
  // The world keeps a plain pointer and no reference, so the destructor must take it out again.
  world().devices.insert(this);
}

Device::~Device() {
  std::lock_guard lock{world().mutex};
  world().devices.erase(this);
}

void Device::raise_all_status() {
  // The lists are gathered when the radio thread gets to this, not when it is posted, so objects
  // created in between are told too.
  radio().post([] {
    for (auto& d : phones_alive()) {
      d->raise_status();
    }
    for (auto& session : sessions_alive()) {
      session->raise_status();
    }
  });
}

HRESULT Device::get_DeviceId(HSTRING* value) {
  *value = make_string(device_id_text(address_));
  return S_OK;
}

HRESULT Device::get_Name(HSTRING* value) {
  *value = make_string(L"Lofthaven");
  return S_OK;
}

HRESULT Device::get_ConnectionStatus(bt::BluetoothConnectionStatus* value) {
  // The link alone is not enough: session_ is set by a lookup on this very object. A second device
  // object for the phone reads Disconnected until it has looked up services itself, even while the
  // first is connected.
  std::lock_guard lock{world().mutex};
  *value = is_phone() && session_ && world().connected && !world().blipping
               ? bt::BluetoothConnectionStatus_Connected
               : bt::BluetoothConnectionStatus_Disconnected;
  return S_OK;
}

HRESULT Device::get_BluetoothDeviceId(bt::IBluetoothDeviceId** value) {
  *value = com::make<DeviceId>(address_).detach();
  return S_OK;
}

HRESULT Device::Close() {
  // A status event already on its way when the handler was removed, as
  // Windows may deliver it: raised after Close to what was registered.
  auto in_flight = status_changed.all();
  bool late = false;
  bool dropped = false;
  {
    std::lock_guard lock{world().mutex};
    // A second Close does nothing: no log line, no dropped link and no late event.
    if (closed_) {
      return S_OK;
    }
    late = world().fault == "threads" && is_phone();
    dropped = close_locked();
  }
  if (dropped) {
    raise_all_status();
  }
  if (late) {
    deliver_late(std::move(in_flight));
  }
  return S_OK;
}

// The caller holds the world's mutex and raises the status event itself when this returns true.
// With two device objects holding the link, closing the first returns false and leaves it up;
// closing the second drops it.
bool Device::close_locked() {
  auto& w = world();
  closed_ = true;
  w.record("close " + name());
  // The link lasts while some open device object of the phone holds it.
  const bool last = session_ && w.connected && std::none_of(w.devices.begin(), w.devices.end(), [this](Device* d) {
                      return d != this && d->holds_link();
                    });
  if (last) {
    w.drop_link("disconnected");
  }
  session_ = false;
  return last;
}

void Device::deliver_late(std::vector<Ref<StatusHandler>> in_flight) {
  if (in_flight.empty()) {
    return;
  }
  // Keeps the device alive through the wait, even if the central has released it by then.
  auto self = Ref<bt::IBluetoothLEDevice>::share(this);
  std::thread{[self, in_flight = std::move(in_flight)] {
    Sleep(300);
    for (const auto& handler : in_flight) {
      handler->Invoke(self.get(), nullptr);
    }
  }}.detach();
}

HRESULT Device::services(GUID uuid, bt::BluetoothCacheMode mode,
                         wf::IAsyncOperation<gatt::GattDeviceServicesResult*>** op) {
  auto self = Ref<Device>::share(this);
  return later(op, [self, uuid, mode] {
    std::vector<Ref<gatt::IGattDeviceService>> found;
    bool linked = false;
    gatt::GattCommunicationStatus status{};
    {
      std::lock_guard lock{world().mutex};
      status = self->look_up(uuid, mode, found, linked);
    }
    // The status event is queued before the result is returned, but on another thread, so a
    // central may see either one first.
    if (linked) {
      after_link_up();
    }
    return com::make<ServicesResult>(status, std::move(found));
  });
}

// Runs under the world's mutex. The order matters: the attempt is logged even when it fails, and
// each failure returns before link_up, so a failed lookup never connects the phone.
gatt::GattCommunicationStatus Device::look_up(GUID uuid, bt::BluetoothCacheMode mode,
                                              std::vector<Ref<gatt::IGattDeviceService>>& found, bool& linked) {
  auto& w = world();
  w.record("connect " + name() + (mode == bt::BluetoothCacheMode_Uncached ? " uncached" : " cached"));
  if (closed_ || w.fault == "refuse") {
    return gatt::GattCommunicationStatus_Unreachable;
  }
  // Only lookups on the phone use up the count; the decoy's leave it alone.
  if (w.fault == "unreachable" && is_phone() && w.unreachable_left > 0) {
    --w.unreachable_left;
    return gatt::GattCommunicationStatus_Unreachable;
  }
  if (w.fault == "gatt_fail") {
    return gatt::GattCommunicationStatus_ProtocolError;
  }
  // The decoy answers lookups without ever touching the link or holding a session.
  if (is_phone()) {
    session_ = true;
    linked = link_up();
  }
  // A uuid the device does not offer is still Success, with an empty list, and the phone is
  // connected all the same.
  if (winrt::uuid_text(uuid) == (is_phone() ? SERVICE : DECOY_SERVICE)) {
    found.emplace_back(com::make<Service>(uuid));
  }
  return gatt::GattCommunicationStatus_Success;
}

}  // namespace lofthaven::winrt_phone
