// The double keeps one record per device and publishes it through sdbus-c++
// objects whose getters read that record; every change is announced the way
// BlueZ announces it (InterfacesAdded/Removed, PropertiesChanged). It runs on
// the executor's thread only, so it needs no locks.
#include "tools/bluez_double/bluez_double.hpp"

#include <stdexcept>

#include <sdbus-c++/sdbus-c++.h>
#include <boost/asio/post.hpp>

#include "engine/bridge.hpp"
#include "platform/bluez/asio_bus/asio_bus.hpp"

namespace lofthaven::bluez_double {

namespace asio = boost::asio;
using platform::dbus::AsioBus;

namespace {

constexpr char ADAPTER[] = "org.bluez.Adapter1";
constexpr char DEVICE[] = "org.bluez.Device1";
constexpr char SERVICE[] = "org.bluez.GattService1";
constexpr char CHARACTERISTIC[] = "org.bluez.GattCharacteristic1";

using Options = std::map<std::string, sdbus::Variant>;

std::string option_text(const sdbus::Variant& value) {
  if (value.containsValueOfType<std::string>()) {
    return value.get<std::string>();
  }
  if (value.containsValueOfType<std::uint16_t>()) {
    return std::to_string(value.get<std::uint16_t>());
  }
  return "<" + value.peekValueType() + ">";
}

}  // namespace

struct BluezDouble::Impl {
  struct Device {
    std::string path;
    DeviceProfile profile;
    bool connected = false;
    bool resolved = false;
    bool notifying = false;
    std::vector<std::uint8_t> value;
    int connects = 0;
    int disconnects = 0;
    std::vector<Write> writes;
    std::unique_ptr<sdbus::IObject> object;
    std::unique_ptr<sdbus::IObject> service;
    std::unique_ptr<sdbus::IObject> shot;
    std::unique_ptr<sdbus::IObject> status;

    [[nodiscard]] std::string alias() const {
      if (!profile.name.empty()) {
        return profile.name;
      }
      std::string alias = profile.address;
      for (auto& c : alias) {
        c = c == ':' ? '-' : c;
      }
      return alias;
    }
  };

  BluezDouble& owner;
  asio::any_io_executor executor;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> root;
  std::unique_ptr<sdbus::IObject> adapter;
  std::map<std::string, std::unique_ptr<Device>> devices;
  std::shared_ptr<AsioBus> pump;  // declared last: stops first

  bool powered = true;
  bool discovering = false;
  int discovery_starts = 0;
  std::vector<std::string> filter_uuids;
  std::string filter_transport;
  Resolve resolve = Resolve::before_reply;
  std::string connect_error;
  std::string discovery_error;

  Impl(BluezDouble& o, asio::any_io_executor ex, const std::string& address) : owner{o}, executor{std::move(ex)} {
    connection = sdbus::createSessionBusConnectionWithAddress(address);
    connection->requestName("org.bluez");
    root = sdbus::createObject(*connection, "/");
    root->addObjectManager();
    make_adapter();
    pump = AsioBus::start(executor, *connection);
  }

  ~Impl() {
    pump->close();
    for (auto& [path, device] : devices) {
      remove_gatt(*device, false);
    }
  }

  void flush() { pump->kick(); }

  void make_adapter() {
    adapter = sdbus::createObject(*connection, ADAPTER_PATH);
    adapter->registerMethod("SetDiscoveryFilter").onInterface(ADAPTER).implementedAs([this](const Options& filter) {
      filter_uuids.clear();
      filter_transport.clear();
      if (auto it = filter.find("UUIDs");
          it != filter.end() && it->second.containsValueOfType<std::vector<std::string>>()) {
        filter_uuids = it->second.get<std::vector<std::string>>();
      }
      if (auto it = filter.find("Transport"); it != filter.end()) {
        filter_transport = option_text(it->second);
      }
    });
    adapter->registerMethod("StartDiscovery").onInterface(ADAPTER).implementedAs([this]() {
      if (!powered) {
        throw sdbus::Error{"org.bluez.Error.NotReady", "Resource Not Ready"};
      }
      if (!discovery_error.empty()) {
        throw sdbus::Error{discovery_error, "Operation failed"};
      }
      ++discovery_starts;
      discovering = true;
      adapter->emitPropertiesChangedSignal(ADAPTER, {"Discovering"});
      if (owner.on_discovery) {
        owner.on_discovery();
      }
    });
    adapter->registerMethod("StopDiscovery").onInterface(ADAPTER).implementedAs([this]() {
      discovering = false;
      adapter->emitPropertiesChangedSignal(ADAPTER, {"Discovering"});
    });
    adapter->registerProperty("Address").onInterface(ADAPTER).withGetter(
        [] { return std::string{"00:1A:7D:DA:71:13"}; });
    adapter->registerProperty("Name").onInterface(ADAPTER).withGetter([] { return std::string{"bluez-double"}; });
    adapter->registerProperty("Powered").onInterface(ADAPTER).withGetter([this] { return powered; });
    adapter->registerProperty("Discovering").onInterface(ADAPTER).withGetter([this] { return discovering; });
    adapter->finishRegistration();
    adapter->emitInterfacesAddedSignal();
  }

  Device& device(const std::string& path) const {
    auto it = devices.find(path);
    if (it == devices.end()) {
      throw std::invalid_argument{"no such device: " + path};
    }
    return *it->second;
  }

  std::string add_device(const DeviceProfile& profile) {
    std::string path = std::string{ADAPTER_PATH} + "/dev_";
    for (char c : profile.address) {
      path += c == ':' ? '_' : c;
    }
    auto record = std::make_unique<Device>();
    auto* d = record.get();
    d->path = path;
    d->profile = profile;
    d->object = sdbus::createObject(*connection, path);
    auto& o = *d->object;
    o.registerMethod("Connect").onInterface(DEVICE).implementedAs(
        [this, d](sdbus::Result<>&& result) { connect(*d, std::move(result)); });
    o.registerMethod("Disconnect").onInterface(DEVICE).implementedAs([this, d]() {
      ++d->disconnects;
      link_down(*d);
    });
    o.registerProperty("Address").onInterface(DEVICE).withGetter([d] { return d->profile.address; });
    o.registerProperty("Name").onInterface(DEVICE).withGetter([d] { return d->profile.name; });
    o.registerProperty("Alias").onInterface(DEVICE).withGetter([d] { return d->alias(); });
    o.registerProperty("UUIDs").onInterface(DEVICE).withGetter([d] { return d->profile.uuids; });
    o.registerProperty("Adapter").onInterface(DEVICE).withGetter([] { return sdbus::ObjectPath{ADAPTER_PATH}; });
    o.registerProperty("Paired").onInterface(DEVICE).withGetter([] { return false; });
    o.registerProperty("Connected").onInterface(DEVICE).withGetter([d] { return d->connected; });
    o.registerProperty("ServicesResolved").onInterface(DEVICE).withGetter([d] { return d->resolved; });
    o.finishRegistration();
    devices[path] = std::move(record);
    o.emitInterfacesAddedSignal();
    flush();
    return path;
  }

  void connect(Device& d, sdbus::Result<>&& result) {
    ++d.connects;
    if (!connect_error.empty()) {
      result.returnError(sdbus::Error{connect_error, "Connection failed"});
      return;
    }
    if (d.connected) {
      result.returnError(sdbus::Error{"org.bluez.Error.AlreadyConnected", "Already Connected"});
      return;
    }
    d.connected = true;
    d.object->emitPropertiesChangedSignal(DEVICE, {"Connected"});
    if (resolve == Resolve::before_reply) {
      resolve_services(d);
      result.returnResults();
    } else {
      result.returnResults();
      asio::post(executor, [this, path = d.path] {
        if (auto it = devices.find(path); it != devices.end() && it->second->connected) {
          resolve_services(*it->second);
          flush();
        }
      });
    }
    if (owner.on_connect) {
      owner.on_connect(d.path);
    }
  }

  void resolve_services(Device& d) {
    const auto service_path = d.path + "/service0010";
    d.service = sdbus::createObject(*connection, service_path);
    d.service->registerProperty("UUID").onInterface(SERVICE).withGetter([] { return std::string{SERVICE_UUID}; });
    d.service->registerProperty("Primary").onInterface(SERVICE).withGetter([] { return true; });
    d.service->registerProperty("Device").onInterface(SERVICE).withGetter(
        [p = d.path] { return sdbus::ObjectPath{p}; });
    d.service->finishRegistration();
    d.service->emitInterfacesAddedSignal();

    d.shot = characteristic(d, service_path + "/char0011", SHOT_UUID, "notify");
    d.status = characteristic(d, service_path + "/char0013", STATUS_UUID, "write-without-response");
    d.resolved = true;
    d.object->emitPropertiesChangedSignal(DEVICE, {"ServicesResolved"});
  }

  std::unique_ptr<sdbus::IObject> characteristic(Device& d, const std::string& path, std::string_view uuid,
                                                 const char* flag) {
    auto object = sdbus::createObject(*connection, path);
    auto* dp = &d;
    auto* raw = object.get();
    const std::string id{uuid};
    object->registerMethod("StartNotify").onInterface(CHARACTERISTIC).implementedAs([this, dp, raw, id]() {
      if (id != SHOT_UUID) {
        throw sdbus::Error{"org.bluez.Error.NotSupported", "Operation is not supported"};
      }
      dp->notifying = true;
      raw->emitPropertiesChangedSignal(CHARACTERISTIC, {"Notifying"});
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
            write.options[key] = option_text(option);
          }
          dp->writes.push_back(write);
          if (owner.on_write) {
            owner.on_write(dp->path, write);
          }
        });
    object->registerProperty("UUID").onInterface(CHARACTERISTIC).withGetter([id] { return id; });
    object->registerProperty("Service").onInterface(CHARACTERISTIC).withGetter([p = d.path] {
      return sdbus::ObjectPath{p + "/service0010"};
    });
    object->registerProperty("Flags").onInterface(CHARACTERISTIC).withGetter([f = std::string{flag}] {
      return std::vector<std::string>{f};
    });
    object->registerProperty("Notifying").onInterface(CHARACTERISTIC).withGetter([dp, id] {
      return id == SHOT_UUID && dp->notifying;
    });
    object->registerProperty("Value").onInterface(CHARACTERISTIC).withGetter([dp, id] {
      return id == SHOT_UUID ? dp->value : std::vector<std::uint8_t>{};
    });
    object->finishRegistration();
    object->emitInterfacesAddedSignal();
    return object;
  }

  void remove_gatt(Device& d, bool announce) {
    for (auto* object : {&d.status, &d.shot, &d.service}) {
      if (*object) {
        if (announce) {
          (*object)->emitInterfacesRemovedSignal();
        }
        object->reset();
      }
    }
  }

  void link_down(Device& d) {
    if (!d.connected) {
      return;
    }
    d.connected = false;
    d.resolved = false;
    d.notifying = false;
    remove_gatt(d, true);
    d.object->emitPropertiesChangedSignal(DEVICE, {"Connected", "ServicesResolved"});
    flush();
    if (owner.on_disconnect) {
      owner.on_disconnect(d.path);
    }
  }
};

BluezDouble::BluezDouble(asio::any_io_executor executor, const std::string& bus_address) {
  try {
    impl_ = std::make_unique<Impl>(*this, std::move(executor), bus_address);
  } catch (const sdbus::Error& e) {
    throw std::runtime_error{"BlueZ double: " + e.getName() + ": " + e.getMessage()};
  }
}

BluezDouble::~BluezDouble() = default;

std::string BluezDouble::add_device(const DeviceProfile& profile) { return impl_->add_device(profile); }

void BluezDouble::set_name(const std::string& device, const std::string& name) {
  auto& d = impl_->device(device);
  d.profile.name = name;
  d.object->emitPropertiesChangedSignal(DEVICE, {"Name", "Alias"});
  impl_->flush();
}

void BluezDouble::set_powered(bool powered) {
  impl_->powered = powered;
  if (impl_->adapter) {
    impl_->adapter->emitPropertiesChangedSignal(ADAPTER, {"Powered"});
  }
  impl_->flush();
}

void BluezDouble::fail_discovery(std::string error_name) { impl_->discovery_error = std::move(error_name); }

void BluezDouble::remove_adapter() {
  if (impl_->adapter) {
    impl_->adapter->emitInterfacesRemovedSignal();
    impl_->adapter.reset();
    impl_->flush();
  }
}

void BluezDouble::set_resolve(Resolve resolve) { impl_->resolve = resolve; }

void BluezDouble::fail_connect(std::string error_name) { impl_->connect_error = std::move(error_name); }

bool BluezDouble::notify(const std::string& device, const Bytes& value) {
  auto& d = impl_->device(device);
  if (!d.notifying || !d.shot) {
    return false;
  }
  d.value.assign(value.begin(), value.end());
  d.shot->emitPropertiesChangedSignal(CHARACTERISTIC, {"Value"});
  impl_->flush();
  return true;
}

void BluezDouble::drop_link(const std::string& device) { impl_->link_down(impl_->device(device)); }

void BluezDouble::vanish() {
  try {
    impl_->connection->releaseName("org.bluez");
  } catch (const sdbus::Error&) {
    // Already gone.
  }
  impl_->flush();
}

std::vector<std::string> BluezDouble::filter_uuids() const { return impl_->filter_uuids; }
std::string BluezDouble::filter_transport() const { return impl_->filter_transport; }
bool BluezDouble::discovering() const { return impl_->discovering; }
int BluezDouble::discovery_starts() const { return impl_->discovery_starts; }
int BluezDouble::connect_calls(const std::string& device) const { return impl_->device(device).connects; }
int BluezDouble::disconnect_calls(const std::string& device) const { return impl_->device(device).disconnects; }
bool BluezDouble::connected(const std::string& device) const { return impl_->device(device).connected; }
bool BluezDouble::notifying(const std::string& device) const { return impl_->device(device).notifying; }
std::vector<Write> BluezDouble::writes(const std::string& device) const { return impl_->device(device).writes; }

}  // namespace lofthaven::bluez_double
