#include "platform/bluez/bluez_bus.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>

namespace lofthaven::platform::bluez {
namespace {

// Device properties that change only when an advertisement is received.
constexpr const char* ADVERTISED[] = {"RSSI", "ManufacturerData", "ServiceData", "TxPower"};

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The file of the system bus's socket when its address is a plain
// "unix:path=..." (as it is by default); empty for any other form, which only
// sd-bus can judge.
std::string system_bus_socket() {
  const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string address = set != nullptr ? set : "unix:path=/run/dbus/system_bus_socket";
  if (address.rfind("unix:", 0) != 0 || address.find(';') != std::string::npos) {
    return {};
  }
  std::string path;
  std::size_t at = 5;
  while (at <= address.size()) {
    auto end = address.find(',', at);
    if (end == std::string::npos) {
      end = address.size();
    }
    const auto pair = address.substr(at, end - at);
    at = end + 1;
    if (pair.rfind("guid=", 0) == 0) {
      continue;
    }
    if (pair.rfind("path=", 0) != 0) {
      return {};  // abstract, dir, runtime and the like
    }
    // Values are %-escaped byte by byte.
    for (std::size_t i = 5; i < pair.size(); ++i) {
      if (pair[i] != '%') {
        path += pair[i];
      } else if (i + 2 < pair.size() && std::isxdigit(static_cast<unsigned char>(pair[i + 1])) != 0 &&
                 std::isxdigit(static_cast<unsigned char>(pair[i + 2])) != 0) {
        path += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        return {};
      }
    }
  }
  return path;
}

}  // namespace

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A call that got no answer in time. (BluezBus::call has already turned one
// whose addressee left the bus into NameHasNoOwner.)
bool unanswered(const BusError& error) {
  const auto& name = error.name;
  return name == NO_REPLY || name == "org.freedesktop.DBus.Error.Timeout" ||
         name == "org.freedesktop.DBus.Error.TimedOut" || name == "System.Error.ETIMEDOUT";
}

// The failure of a call, from the D-Bus error behind it: what the golfer can
// do about the service, the adapter or the permissions, else `what` with the
// daemon's own words.
BleFailure call_failure(const BusError& error, const std::string& what) {
  const auto& name = error.name;
  if (name == "org.freedesktop.DBus.Error.AccessDenied" || name == "org.bluez.Error.NotAuthorized" ||
      name == "org.bluez.Error.NotPermitted" || contains(name, "EACCES") || contains(name, "EPERM")) {
    return {DENIED};
  }
  if (name == "org.bluez.Error.NotReady") {
    return {POWERED_OFF};
  }
  if (unanswered(error)) {
    return {BUSY};
  }
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == NO_OWNER ||
      name == "org.freedesktop.DBus.Error.Disconnected" || name == "org.freedesktop.DBus.Error.NoServer" ||
      name.rfind("System.Error.", 0) == 0) {
    return {NO_SERVICE};
  }
  return {what + " (" + (error.message.empty() ? name : error.message) + ")"};
}

// The failure of a scan. Its calls go to objects every BlueZ has ("/", the
// adapter), so one the owner of the name does not know is no BlueZ.
BleFailure scan_failure(const BusError& error) {
  const auto& name = error.name;
  if (name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod") {
    return {NO_SERVICE};
  }
  return call_failure(error, "Bluetooth scan failed");
}

BleResult<std::shared_ptr<BluezBus>> BluezBus::open(const asio::any_io_executor& executor,
                                                    std::chrono::milliseconds call_limit) {
  // No socket, no bus: said at once, without sd-bus building (and failing)
  // a connection at every retry while Bluetooth is missing, most of the
  // bridge's idle CPU then. Anything else is left to sd-bus to find out.
  if (const auto socket = system_bus_socket(); !socket.empty()) {
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      return BleFailure{NO_SERVICE};
    }
  }
  auto bus = std::shared_ptr<BluezBus>{new BluezBus{call_limit}};
  if (auto connected = bus_result([&] { bus->connect(executor); }); !connected) {
    // No system bus to talk to means no Bluetooth service either.
    const bool denied = scan_failure(connected.error()).text == DENIED;
    return BleFailure{denied ? DENIED : NO_SERVICE};
  }
  return bus;
}

void BluezBus::connect(const asio::any_io_executor& executor) {
  connection_ = sdbus::createSystemBusConnection();
  auto forward = [this](sdbus::Message& message) { on_signal(message); };
  matches_.push_back(connection_->addMatch(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='org.bluez'",
      forward));
  matches_.push_back(
      connection_->addMatch("type='signal',interface='org.freedesktop.DBus.ObjectManager',path='/'", forward));
  matches_.push_back(
      connection_->addMatch("type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                            "path_namespace='/org/bluez'",
                            forward));
  pump_ = AsioBus::start(executor, *connection_);
}

BusResult<BluezBus::Outgoing> BluezBus::prepare(const std::string& path, const char* interface, const char* method,
                                                const std::function<void(sdbus::MethodCall&)>& args) {
  return bus_result([&] {
    auto& target = proxy(path);
    auto message = target.createMethodCall(interface, method);
    if (args) {
      args(message);
    }
    return Outgoing{&target, std::move(message)};
  });
}

asio::awaitable<BusResult<sdbus::MethodReply>> BluezBus::call(const std::string& path, const char* interface,
                                                              const char* method,
                                                              const std::function<void(sdbus::MethodCall&)>& args,
                                                              std::chrono::microseconds timeout) {
  const auto outgoing = prepare(path, interface, method, args);
  if (!outgoing) {
    co_return outgoing.error();
  }
  const std::chrono::microseconds limit = call_limit_;
  auto reply = co_await pump_->call(*outgoing->target, outgoing->message,
                                    timeout.count() > 0 ? std::min(timeout, limit) : limit);
  if (!reply && reply.error().name == NO_REPLY) {
    // Busy, or gone: the bus daemon says which (and answers at once).
    const bool owned = co_await bluez_owned();
    if (!owned) {
      co_return BusError{NO_OWNER, "org.bluez has no owner"};
    }
  }
  co_return reply;
}

asio::awaitable<BleResult<void>> BluezBus::refresh(std::chrono::microseconds timeout) {
  auto reply = co_await call("/", OBJECT_MANAGER, "GetManagedObjects", {}, timeout);
  if (!reply) {
    co_return scan_failure(reply.error());
  }
  auto managed = read_reply<ManagedObjects>(*reply);
  if (!managed) {
    co_return scan_failure(managed.error());
  }
  mirror(std::move(*managed), reply->getSender());
  co_return BleResult<void>{};
}

void BluezBus::mirror(ManagedObjects&& managed, const std::string& sender) {
  std::set<std::string> devices;
  for (const auto& [path, interfaces] : objects_) {
    if (interfaces.contains(DEVICE)) {
      devices.insert(path);
    }
  }
  objects_.clear();
  for (auto& [path, interfaces] : managed) {
    if (interfaces.contains(DEVICE)) {
      devices.insert(path);
    }
    objects_[path] = std::move(interfaces);
  }
  // A read that finds a link down (or its device gone) counts as a drop.
  for (const auto& path : devices) {
    const auto* device = props(path, DEVICE);
    if (device == nullptr || !value_of<bool>(*device, "Connected").value_or(false)) {
      ++link_drops_[path];
    }
  }
  owner_ = sender;
}

asio::awaitable<bool> BluezBus::bluez_owned() {
  auto question = bus_result([this] {
    if (!bus_daemon_) {
      bus_daemon_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    }
    auto message = bus_daemon_->createMethodCall("org.freedesktop.DBus", "NameHasOwner");
    message << std::string{BLUEZ};
    return message;
  });
  // No bus to ask is no BlueZ either.
  if (!question) {
    co_return false;
  }
  auto reply = co_await pump_->call(*bus_daemon_, *question, call_limit_);
  if (!reply) {
    co_return false;
  }
  const auto owned = read_reply<bool>(*reply);
  co_return owned&&* owned;
}

void BluezBus::handle(sdbus::Message& message) {
  const auto member = message.getMemberName();
  if (member == "NameOwnerChanged") {
    on_owner_changed(message);
    return;
  }
  if (owner_.empty() || message.getSender() != owner_) {
    return;  // not from the BlueZ we follow
  }
  if (member == "InterfacesAdded") {
    on_interfaces_added(message);
  } else if (member == "InterfacesRemoved") {
    on_interfaces_removed(message);
  } else if (member == "PropertiesChanged") {
    on_properties_changed(message);
  }
}

void BluezBus::on_owner_changed(sdbus::Message& message) {
  std::string name;
  std::string old_owner;
  std::string new_owner;
  message >> name >> old_owner >> new_owner;
  if (name == BLUEZ && new_owner != owner_) {
    if (!owner_.empty()) {
      service_gone();
    }
    owner_ = new_owner;
  }
}

void BluezBus::on_interfaces_added(sdbus::Message& message) {
  sdbus::ObjectPath path;
  Interfaces added;
  message >> path >> added;
  if (listening_ && added.contains(DEVICE)) {
    heard_.insert(path);  // BlueZ adds a device it did not know when it hears it
  }
  auto& object = objects_[path];
  for (auto& [interface, props] : added) {
    object[interface] = std::move(props);
  }
}

void BluezBus::on_interfaces_removed(sdbus::Message& message) {
  sdbus::ObjectPath path;
  std::vector<std::string> removed;
  message >> path >> removed;
  auto object = objects_.find(path);
  if (object == objects_.end()) {
    return;
  }
  for (const auto& interface : removed) {
    if (interface == DEVICE) {
      ++link_drops_[path];
      heard_.erase(path);
    }
    object->second.erase(interface);
  }
  if (object->second.empty()) {
    objects_.erase(object);
  }
}

void BluezBus::on_properties_changed(sdbus::Message& message) {
  std::string interface;
  Props changed;
  std::vector<std::string> invalidated;
  message >> interface >> changed >> invalidated;
  const std::string path = message.getPath();
  if (interface == CHARACTERISTIC) {
    deliver(path, changed);
  }
  // Changes of objects the mirror does not hold are stale (BlueZ
  // announces every object before changing it): do not invent them.
  auto object = objects_.find(path);
  if (object == objects_.end() || !object->second.contains(interface)) {
    return;
  }
  auto& props = object->second[interface];
  if (interface == DEVICE) {
    auto connected = value_of<bool>(changed, "Connected");
    if (connected && !*connected) {
      ++link_drops_[path];
    }
    // An advertisement; an invalidated RSSI (discovery stopped) is not.
    if (listening_ && std::any_of(std::begin(ADVERTISED), std::end(ADVERTISED),
                                  [&](const char* key) { return changed.contains(key); })) {
      heard_.insert(path);
    }
  }
  for (auto& [key, value] : changed) {
    props[key] = std::move(value);
  }
  for (const auto& key : invalidated) {
    props.erase(key);
  }
}
}  // namespace lofthaven::platform::bluez
