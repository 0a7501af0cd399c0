// The adapter, hci0: its discovery filter and sessions, the advertisements
// heard while it discovers, its unplugging.
#include "tools/bluez_double/impl.hpp"

namespace lofthaven::bluez_double {

void BluezDouble::Impl::make_adapter() {
  adapter = sdbus::createObject(*connection, ADAPTER_PATH);
  // A filter replaces the previous one entirely. The keys are checked before anything is cleared,
  // so a refused call leaves the earlier filter in force, and a key absent from an accepted one
  // falls back to empty or false.
  adapter->registerMethod("SetDiscoveryFilter").onInterface(ADAPTER).implementedAs([this](const Options& filter) {
    // A daemon that does not know a key refuses the whole filter.
    for (const auto& [key, value] : filter) {
      if (unknown_filter_keys.contains(key)) {
        throw sdbus::Error{"org.bluez.Error.InvalidArguments", "Invalid arguments in method call"};
      }
    }
    filter_uuids.clear();
    filter_transport.clear();
    duplicate_data = false;
    if (auto it = filter.find("UUIDs");
        it != filter.end() && it->second.containsValueOfType<std::vector<std::string>>()) {
      filter_uuids = it->second.get<std::vector<std::string>>();
    }
    if (auto it = filter.find("Transport"); it != filter.end()) {
      filter_transport = option_text(it->second);
    }
    if (auto it = filter.find("DuplicateData"); it != filter.end() && it->second.containsValueOfType<bool>()) {
      duplicate_data = it->second.get<bool>();
    }
  });
  adapter->registerMethod("StartDiscovery").onInterface(ADAPTER).implementedAs([this]() {
    // The refusals come in a fixed order: no power, then the error a test has set, then a session
    // already open. Only a call that passes all three is counted in discovery_starts.
    if (!powered) {
      throw sdbus::Error{"org.bluez.Error.NotReady", "Resource Not Ready"};
    }
    if (!discovery_error.empty()) {
      throw sdbus::Error{discovery_error, "Operation failed"};
    }
    if (ours) {
      throw sdbus::Error{"org.bluez.Error.InProgress", "Operation already in progress"};
    }
    ++discovery_starts;
    ours = true;
    update_discovery();
    if (owner.on_discovery) {
      owner.on_discovery();
    }
  });
  adapter->registerMethod("StopDiscovery").onInterface(ADAPTER).implementedAs([this]() {
    if (!ours) {
      throw sdbus::Error{"org.bluez.Error.Failed", "No discovery started"};
    }
    // Ends only this client's session; Discovering stays true while held keeps the discovery
    // going.
    ours = false;
    update_discovery();
  });
  adapter->registerProperty("Address").onInterface(ADAPTER).withGetter([] { return std::string{"00:1A:7D:DA:71:13"}; });
  adapter->registerProperty("Name").onInterface(ADAPTER).withGetter([] { return std::string{"bluez-double"}; });
  adapter->registerProperty("Powered").onInterface(ADAPTER).withGetter([this] { return powered; });
  adapter->registerProperty("Discovering").onInterface(ADAPTER).withGetter([this] { return session; });
  adapter->finishRegistration();
  adapter->emitInterfacesAddedSignal();
}

// One advertisement heard while discovering: a device new to the tree is
// added, a known one gets a new RSSI.
void BluezDouble::Impl::report(Device& d) {
  reported.insert(d.path);
  d.rssi_known = true;
  // Unless the device has a fixed value, the strength steps from -40 down to -59 and starts again,
  // so successive reports carry different values.
  d.rssi = d.fixed_rssi.value_or(static_cast<std::int16_t>(-40 - (rssi_step++ % 20)));
  if (!d.object) {
    publish(d);
    return;
  }
  emit_device_properties(d, {{"RSSI", sdbus::Variant{d.rssi}}}, {});
}

void BluezDouble::Impl::advertise_all() {
  for (auto& [path, device] : devices) {
    auto& d = *device;
    // Another client's discovery without a filter makes the daemon's
    // discovery unfiltered: DuplicateData is then void, and a new RSSI is
    // signalled only when it moves by 8 dBm, which a phone lying still
    // never does.
    const bool repeats = duplicate_data && !held;
    // Without repeats a device is reported once per session, because update_discovery empties the
    // reported set when a session starts. A connected device is passed over.
    if (d.advertising && !d.connected && (repeats || !reported.contains(path))) {
      report(d);
    }
  }
}

void BluezDouble::Impl::arm_advertiser() {
  advertiser.expires_after(std::chrono::milliseconds{100});
  // The copied token is tested before session because the object may be gone when the handler
  // runs; the short-circuit then keeps it from touching any member. Each run arms the next, so
  // advertisements repeat every 100 ms until the session ends or the timer is cancelled.
  advertiser.async_wait([this, token = alive](boost::system::error_code ec) {
    if (ec || !*token || !session) {
      return;
    }
    advertise_all();
    flush();
    arm_advertiser();
  });
}

// Recomputes whether discovery is on and acts only on a change. If ours turns false while held is
// true, the result is still true, so no signal is sent and the timer keeps running.
void BluezDouble::Impl::update_discovery() {
  const bool now = adapter && powered && (ours || held);
  if (now == session) {
    return;
  }
  session = now;
  adapter->emitPropertiesChangedSignal(ADAPTER, {"Discovering"});
  if (session) {
    reported.clear();
    advertise_all();
    arm_advertiser();
  } else {
    advertiser.cancel();
    // RSSI is withdrawn when discovery ends: it is announced as invalidated, and clearing the flag
    // keeps that from being repeated until the device is heard again.
    for (auto& [path, device] : devices) {
      if (device->rssi_known && device->object) {
        device->rssi_known = false;
        emit_device_properties(*device, {}, {"RSSI"});
      }
    }
  }
  flush();
}

// Takes the tree down from the inside out: each device's GATT objects, the device, and the adapter
// last. Clearing session also stops an advertiser handler that was already queued when the timer
// was cancelled.
void BluezDouble::Impl::remove_adapter() {
  if (!adapter) {
    return;
  }
  advertiser.cancel();
  session = false;
  ours = false;
  reported.clear();
  for (auto& [path, device] : devices) {
    auto& d = *device;
    if (d.object) {
      remove_gatt(d, true);
      d.object->emitInterfacesRemovedSignal();
      d.object.reset();
    }
    forget_link(d);
  }
  adapter->emitInterfacesRemovedSignal();
  adapter.reset();
  flush();
}

void BluezDouble::Impl::restore_adapter() {
  if (adapter || !connection) {
    return;
  }
  make_adapter();
  // Only devices marked known come back at once; any other is published when report next hears it.
  for (auto& [path, device] : devices) {
    if (device->known) {
      publish(*device);
    }
  }
  flush();
}

}  // namespace lofthaven::bluez_double
