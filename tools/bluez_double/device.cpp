// The devices in the tree: their properties, Connect and Disconnect, their
// links coming up and going down.
#include "tools/bluez_double/impl.hpp"

#include <boost/asio/post.hpp>

namespace lofthaven::bluez_double {

// Puts the device into the object tree, announced with InterfacesAdded.
void BluezDouble::Impl::publish(Device& d) {
  if (!connection || !adapter || d.object) {
    return;
  }
  d.known = true;
  d.object = sdbus::createObject(*connection, d.path);
  auto& o = *d.object;
  auto* dp = &d;
  o.registerMethod("Connect").onInterface(DEVICE).implementedAs(
      [this, dp](sdbus::Result<>&& result) { connect(*dp, std::move(result)); });
  o.registerMethod("Disconnect").onInterface(DEVICE).implementedAs([this, dp]() {
    ++dp->disconnects;
    const bool connecting = dp->pending_connect || (dp->connected && !dp->resolved);
    if (connecting && busy_after_disconnect.count() > 0) {
      asio::post(executor, [this, token = alive, duration = busy_after_disconnect] {
        if (*token) {
          go_busy(duration);
        }
      });
    }
    if (dp->pending_connect) {
      auto pending = std::move(*dp->pending_connect);
      dp->pending_connect.reset();
      pending.returnError(sdbus::Error{"org.bluez.Error.Failed", "Cancelled"});
      if (!dp->connected) {
        return;
      }
    }
    if (!dp->connected) {
      throw sdbus::Error{"org.bluez.Error.NotConnected", "Not Connected"};
    }
    link_down(*dp);
  });
  o.registerProperty("Address").onInterface(DEVICE).withGetter([dp] { return dp->profile.address; });
  // An iPhone advertises from a random private address.
  o.registerProperty("AddressType").onInterface(DEVICE).withGetter([] { return std::string{"random"}; });
  o.registerProperty("Name").onInterface(DEVICE).withGetter([dp] { return dp->profile.name; });
  o.registerProperty("Alias").onInterface(DEVICE).withGetter([dp] { return dp->alias(); });
  o.registerProperty("UUIDs").onInterface(DEVICE).withGetter([dp] { return dp->profile.uuids; });
  o.registerProperty("Adapter").onInterface(DEVICE).withGetter([] { return sdbus::ObjectPath{ADAPTER_PATH}; });
  o.registerProperty("Paired").onInterface(DEVICE).withGetter([] { return false; });
  o.registerProperty("Connected").onInterface(DEVICE).withGetter([dp] { return dp->connected; });
  // The daemon leaves RSSI out of the tree while it has none; sd-bus cannot
  // leave out a registered property, so "none" reads 0 here, the value the
  // daemon itself keeps for it (no real reading is 0 dBm).
  o.registerProperty("RSSI").onInterface(DEVICE).withGetter(
      [dp] { return dp->rssi_known ? dp->rssi : std::int16_t{0}; });
  o.registerProperty("ServicesResolved").onInterface(DEVICE).withGetter([dp] { return dp->resolved; });
  o.finishRegistration();
  o.emitInterfacesAddedSignal();
}

// RSSI is no property of the objects (the daemon leaves it out while it
// does not know it), so its changes are signalled by hand.
void BluezDouble::Impl::emit_device_properties(Device& d, const Options& changed,
                                               const std::vector<std::string>& invalidated) {
  auto signal = d.object->createSignal(PROPERTIES, "PropertiesChanged");
  signal << std::string{DEVICE} << changed << invalidated;
  d.object->emitSignal(signal);
}

void BluezDouble::Impl::connect(Device& d, sdbus::Result<>&& result) {
  ++d.connects;
  if (d.pending_connect) {
    result.returnError(sdbus::Error{"org.bluez.Error.InProgress", "In Progress"});
    return;
  }
  std::optional<sdbus::Error> error;
  if (!connect_error.empty()) {
    error.emplace(connect_error, connect_message);
  }
  const auto delay = error ? connect_delay : connect_reply_delay;
  if (delay.count() == 0) {
    finish_connect(d, result, error);
    return;
  }
  d.pending_connect.emplace(std::move(result));
  auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  timer->async_wait(
      [this, timer, token = alive, path = d.path, attempt = ++d.connect_attempt, error](boost::system::error_code ec) {
        auto it = devices.find(path);
        if (ec || !*token || it == devices.end()) {
          return;
        }
        auto& dev = *it->second;
        if (!dev.pending_connect || dev.connect_attempt != attempt) {
          return;  // cancelled by a Disconnect
        }
        auto pending = std::move(*dev.pending_connect);
        dev.pending_connect.reset();
        finish_connect(dev, pending, error);
        flush();
      });
}

void BluezDouble::Impl::finish_connect(Device& d, sdbus::Result<>& result, const std::optional<sdbus::Error>& error) {
  if (error) {
    result.returnError(*error);
    return;
  }
  if (!d.object) {
    result.returnError(sdbus::Error{"org.freedesktop.DBus.Error.UnknownObject", "Device gone"});
    return;
  }
  if (d.connected) {
    result.returnResults();  // "already connected": a plain reply, no signal
    return;
  }
  d.connected = true;
  if (announce_connected) {
    d.object->emitPropertiesChangedSignal(DEVICE, {"Connected"});
  }
  if (resolve == Resolve::before_reply) {
    resolve_services(d);
    result.returnResults();
  } else {
    result.returnResults();
    if (resolve == Resolve::after_reply) {
      asio::post(executor, [this, token = alive, path = d.path] {
        if (auto it = devices.find(path); *token && it != devices.end() && it->second->connected) {
          resolve_services(*it->second);
          flush();
        }
      });
    }
  }
  if (owner.on_connect) {
    owner.on_connect(d.path);
  }
}

// The link is gone without a word on the bus (its objects go with it).
void BluezDouble::Impl::forget_link(Device& d) const {
  const bool was = d.connected;
  d.connected = false;
  d.resolved = false;
  d.notifying = false;
  d.rssi_known = false;
  if (was && owner.on_disconnect) {
    owner.on_disconnect(d.path);
  }
}

void BluezDouble::Impl::link_down(Device& d) {
  if (!d.connected) {
    return;
  }
  d.connected = false;
  d.resolved = false;
  if (d.notifying) {
    d.notifying = false;
    d.shot->emitPropertiesChangedSignal(CHARACTERISTIC, {"Notifying"});
  }
  remove_gatt(d, true);
  d.object->emitPropertiesChangedSignal(DEVICE, {"Connected", "ServicesResolved"});
  flush();
  if (owner.on_disconnect) {
    owner.on_disconnect(d.path);
  }
}

}  // namespace lofthaven::bluez_double
