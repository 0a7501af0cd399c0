// A connected phone's GATT service with its shot and status
// characteristics, made anew, under new paths, for each connection.
#include "tools/bluez_double/impl.hpp"

#include "engine/constants.hpp"

namespace lofthaven::bluez_double {

// Creates the service and characteristic objects in resolve_services() and takes them down in
// remove_gatt(). What clients do to them (subscribing, writing) is kept in the Device, not in the
// objects, so the getters, the served methods and BluezDouble's accessors share one state. The
// callbacks hold a plain pointer to that Device, which must therefore outlive the objects.
std::string option_text(const sdbus::Variant& value) {
  if (value.containsValueOfType<std::string>()) {
    return value.get<std::string>();
  }
  if (value.containsValueOfType<std::uint16_t>()) {
    return std::to_string(value.get<std::uint16_t>());
  }
  // Other types show only their D-Bus signature, so a boolean becomes "<b>" whatever its value.
  return "<" + value.peekValueType() + ">";
}

namespace {

// Fills the digits from the right, keeping leading zeros: 0x21 gives "0021". Bits above the lowest
// 16 are dropped.
std::string hex4(int value) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string text(4, '0');
  for (int i = 3; i >= 0; --i, value >>= 4) {
    text[static_cast<std::size_t>(i)] = HEX_DIGITS[value & 0xf];
  }
  return text;
}

}  // namespace

// sdbus-c++ registers a member as its registrator goes out of scope; the
// analyzer loses the callbacks there and calls each a leak.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
void BluezDouble::Impl::resolve_services(Device& d) {
  // Each connection's attribute handles, hence object paths, are new.
  const int handle = 0x0010 + 0x0010 * d.gatt_generation++;
  // The first connection gets handle 0x0010, hence service0010 with char0011 and char0013; the
  // second gets 0x0020, hence service0020 with char0021 and char0023.
  const auto service_path = d.path + "/service" + hex4(handle);
  d.service = sdbus::createObject(*connection, service_path);
  d.service->registerProperty("UUID").onInterface(SERVICE).withGetter([] { return std::string{SERVICE_UUID}; });
  d.service->registerProperty("Primary").onInterface(SERVICE).withGetter([] { return true; });
  d.service->registerProperty("Device").onInterface(SERVICE).withGetter([p = d.path] { return sdbus::ObjectPath{p}; });
  d.service->finishRegistration();
  d.service->emitInterfacesAddedSignal();

  d.shot_path = service_path + "/char" + hex4(handle + 1);
  d.shot = characteristic(d, service_path, d.shot_path, SHOT_UUID, "notify");
  d.status =
      characteristic(d, service_path, service_path + "/char" + hex4(handle + 3), STATUS_UUID, "write-without-response");
  // Set only after both characteristics are in the tree, so a client that reacts to
  // ServicesResolved finds them there.
  d.resolved = true;
  d.object->emitPropertiesChangedSignal(DEVICE, {"ServicesResolved"});
}

std::unique_ptr<sdbus::IObject> BluezDouble::Impl::characteristic(Device& d, const std::string& service_path,
                                                                  const std::string& path, std::string_view uuid,
                                                                  const char* flag) {
  auto object = sdbus::createObject(*connection, path);
  auto* dp = &d;
  // Ownership passes to the caller on return, but the address stays the same. The callback using
  // this pointer belongs to the object itself.
  auto* raw = object.get();
  const std::string id{uuid};
  object->registerMethod("StartNotify").onInterface(CHARACTERISTIC).implementedAs([this, dp, raw, id]() {
    if (id != SHOT_UUID) {
      throw sdbus::Error{"org.bluez.Error.NotSupported", "Operation is not supported"};
    }
    dp->notifying = true;
    raw->emitPropertiesChangedSignal(CHARACTERISTIC, {"Notifying"});
    // Runs before StartNotify is answered. The flag is already set, so the hook may call notify()
    // straight away, as fake_phone does with its waiting shots.
    if (owner.on_subscribe) {
      owner.on_subscribe(dp->path);
    }
  });
  object->registerMethod("StopNotify").onInterface(CHARACTERISTIC).implementedAs([dp]() { dp->notifying = false; });
  object->registerMethod("ReadValue").onInterface(CHARACTERISTIC).implementedAs([dp](const Options&) {
    return dp->value;
  });
  object->registerMethod("WriteValue")
      .onInterface(CHARACTERISTIC)
      .implementedAs([this, dp, id](const std::vector<std::uint8_t>& value, const Options& options) {
        Write write{id, Bytes(value.begin(), value.end()), {}};
        for (const auto& [key, option] : options) {
          // Options are flattened to text, so a uint16 of 185 is recorded as "185".
          write.options[key] = option_text(option);
        }
        // Recorded before the hook runs, so writes() already includes this one when the hook
        // looks.
        dp->writes.push_back(write);
        if (owner.on_write) {
          owner.on_write(dp->path, write);
        }
      });
  object->registerProperty("UUID").onInterface(CHARACTERISTIC).withGetter([id] { return std::string{id}; });
  object->registerProperty("Service").onInterface(CHARACTERISTIC).withGetter([service_path] {
    return sdbus::ObjectPath{service_path};
  });
  object->registerProperty("Flags").onInterface(CHARACTERISTIC).withGetter([f = std::string{flag}] {
    return std::vector<std::string>{f};
  });
  object->registerProperty("Notifying").onInterface(CHARACTERISTIC).withGetter([dp, id] {
    // The flag is kept per device, so the status characteristic has to be told apart here or it
    // would seem subscribed along with the shot one.
    return id == SHOT_UUID && dp->notifying;
  });
  object->registerProperty("Value").onInterface(CHARACTERISTIC).withGetter([dp, id] {
    return id == SHOT_UUID ? dp->value : std::vector<std::uint8_t>{};
  });
  object->finishRegistration();
  object->emitInterfacesAddedSignal();
  return object;
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

void BluezDouble::Impl::remove_gatt(Device& d, bool announce) {
  // Characteristics go before the service that contains them. Empty slots are skipped, so a device
  // whose services never resolved can pass through here too.
  for (auto* object : {&d.status, &d.shot, &d.service}) {
    if (*object) {
      // The signal needs the live object, so it precedes the reset. stop() passes false because
      // the whole connection is about to close.
      if (announce) {
        (*object)->emitInterfacesRemovedSignal();
      }
      object->reset();
    }
  }
  // An empty path is how shot_path() tells callers that there is no characteristic until services
  // resolve again.
  d.shot_path.clear();
}

}  // namespace lofthaven::bluez_double
