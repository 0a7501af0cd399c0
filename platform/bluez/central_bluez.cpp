// The Bluetooth LE central on Linux: BlueZ over D-Bus (org.bluez on the
// system bus, or wherever DBUS_SYSTEM_BUS_ADDRESS points).
//
// Threading: the D-Bus connection is not given a thread of its own. Its
// socket is integrated into the engine's io_context (see AsioBus), so every
// D-Bus callback, every notification included, runs on the engine thread in
// arrival order, and every call is asynchronous: the engine thread is never
// blocked on BlueZ. (Opening the bus and registering signal matches are
// short exchanges with the local bus daemon, done once per bus connection.)
// With no second thread there is no lock, hence no lock held across a D-Bus
// call, and every handler catches everything: nothing escapes into
// sdbus-c++, which would abort the process.
//
// A mirror of BlueZ's object tree (GetManagedObjects, then InterfacesAdded,
// InterfacesRemoved and PropertiesChanged) answers the questions about
// devices and GATT objects, and tells when a link goes down (see below for
// how one comes up). It is read afresh at every
// scan, so a restarted daemon or a replugged adapter is picked up by the next
// one.
//
// The tree also holds devices BlueZ merely remembers: a phone that walked
// away long ago is still listed, with the name and services it had. So a
// scan only considers devices heard advertising since it began: announced by
// InterfacesAdded, or given a fresh RSSI (or advertising data) by
// PropertiesChanged. With DuplicateData in the filter BlueZ reports every
// advertisement, also of devices it had already seen before the scan, but
// only while the discovery is filtered: when another program already
// discovers without a filter, a device whose RSSI BlueZ holds from that
// discovery counts as heard.
//
// A successful Connect reply means the link is up, whatever the mirror says:
// BlueZ marks a phone whose ATT channel came up first as connected without
// signalling it, and its "already connected" path then replies without a
// signal too. Where the mirror cannot tell, the property is read from the
// daemon. Only Connected=false (signalled or read), or the device or the
// daemon leaving, ends a link.
//
// A call the daemon leaves unanswered is not a missing daemon: it is said to
// be not running only when its name has no owner on the bus.
#include "platform/bluez/central_bluez.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/bluez/asio_bus/asio_bus.hpp"
#include "platform/central.hpp"

namespace lofthaven::platform {
namespace {

namespace asio = boost::asio;
using dbus::AsioBus;
using Clock = std::chrono::steady_clock;

constexpr char BLUEZ[] = "org.bluez";
constexpr char OBJECT_MANAGER[] = "org.freedesktop.DBus.ObjectManager";
constexpr char ADAPTER[] = "org.bluez.Adapter1";
constexpr char DEVICE[] = "org.bluez.Device1";
constexpr char CHARACTERISTIC[] = "org.bluez.GattCharacteristic1";
constexpr char PROPERTIES[] = "org.freedesktop.DBus.Properties";
constexpr char NO_REPLY[] = "org.freedesktop.DBus.Error.NoReply";
constexpr char NO_OWNER[] = "org.freedesktop.DBus.Error.NameHasNoOwner";

// What a golfer can act on.
constexpr char NO_SERVICE[] = "Bluetooth service is not running (start it with: sudo systemctl start bluetooth)";
constexpr char BUSY[] =
    "Bluetooth service is running but did not answer in time (if this keeps happening, restart it with: sudo "
    "systemctl restart bluetooth)";
constexpr char NO_ADAPTER[] = "no Bluetooth adapter found (plug one in or enable Bluetooth in the system settings)";
constexpr char POWERED_OFF[] = "the Bluetooth adapter is powered off (turn Bluetooth on)";
constexpr char DENIED[] = "permission denied for Bluetooth (run the bridge as a user allowed to use Bluetooth)";

constexpr char DROPPED_WHILE_CONNECTING[] = "the iPhone disconnected while connecting";

// The controller's "no RSSI available" (HCI); never a reading.
constexpr std::int16_t RSSI_UNAVAILABLE = 127;

// Device properties that change only when an advertisement is received.
constexpr const char* ADVERTISED[] = {"RSSI", "ManufacturerData", "ServiceData", "TxPower"};

using Props = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Props>;
using ManagedObjects = std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A call that got no answer in time. (BluezBus::call has already turned one
// whose addressee left the bus into NameHasNoOwner.)
bool unanswered(const sdbus::Error& error) {
  const auto& name = error.getName();
  return name == NO_REPLY || name == "org.freedesktop.DBus.Error.Timeout" ||
         name == "org.freedesktop.DBus.Error.TimedOut" || name == "System.Error.ETIMEDOUT";
}

// The text for a failed call, from the D-Bus error behind it: what the golfer
// can do about the service, the adapter or the permissions, else `what` with
// the daemon's own words.
std::string call_error_text(const sdbus::Error& error, const std::string& what) {
  const auto& name = error.getName();
  if (name == "org.freedesktop.DBus.Error.AccessDenied" || name == "org.bluez.Error.NotAuthorized" ||
      name == "org.bluez.Error.NotPermitted" || contains(name, "EACCES") || contains(name, "EPERM")) {
    return DENIED;
  }
  if (name == "org.bluez.Error.NotReady") {
    return POWERED_OFF;
  }
  if (unanswered(error)) {
    return BUSY;
  }
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == NO_OWNER ||
      name == "org.freedesktop.DBus.Error.Disconnected" || name == "org.freedesktop.DBus.Error.NoServer" ||
      name.rfind("System.Error.", 0) == 0) {
    return NO_SERVICE;
  }
  return what + " (" + (error.getMessage().empty() ? name : error.getMessage()) + ")";
}

// The text for a failed scan. Its calls go to objects every BlueZ has ("/",
// the adapter), so one the owner of the name does not know is no BlueZ.
std::string scan_error_text(const sdbus::Error& error) {
  const auto& name = error.getName();
  if (name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod") {
    return NO_SERVICE;
  }
  return call_error_text(error, "Bluetooth scan failed");
}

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

template <typename T>
std::optional<T> value_of(const Props& props, const std::string& key) {
  auto it = props.find(key);
  // A value of an unexpected type is treated as absent: get<T>() would throw.
  if (it == props.end() || !it->second.containsValueOfType<T>()) {
    return std::nullopt;
  }
  return it->second.get<T>();
}

// One connection to the bus and the mirror of BlueZ's objects on it. Engine
// thread only.
class BluezBus {
 public:
  // Connects and starts following BlueZ; no call waits longer than
  // `call_limit` for its answer. Throws BleError.
  static std::shared_ptr<BluezBus> open(const asio::any_io_executor& executor, std::chrono::milliseconds call_limit) {
    // No socket, no bus: said at once, without sd-bus building (and failing)
    // a connection at every retry while Bluetooth is missing, most of the
    // bridge's idle CPU then. Anything else is left to sd-bus to find out.
    if (const auto socket = system_bus_socket(); !socket.empty()) {
      struct stat info {};
      if (::stat(socket.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        throw BleError{NO_SERVICE};
      }
    }
    auto bus = std::shared_ptr<BluezBus>{new BluezBus{call_limit}};
    try {
      bus->connection_ = sdbus::createSystemBusConnection();
      auto on_signal = [raw = bus.get()](sdbus::Message& message) { raw->on_signal(message); };
      bus->matches_.push_back(bus->connection_->addMatch(
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
          "arg0='org.bluez'",
          on_signal));
      bus->matches_.push_back(bus->connection_->addMatch(
          "type='signal',interface='org.freedesktop.DBus.ObjectManager',path='/'", on_signal));
      bus->matches_.push_back(bus->connection_->addMatch(
          "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
          "path_namespace='/org/bluez'",
          on_signal));
      bus->pump_ = AsioBus::start(executor, *bus->connection_);
    } catch (const sdbus::Error& e) {
      // No system bus to talk to means no Bluetooth service either.
      const auto text = scan_error_text(e);
      throw BleError{text == DENIED ? DENIED : NO_SERVICE};
    }
    return bus;
  }

  BluezBus(const BluezBus&) = delete;
  BluezBus& operator=(const BluezBus&) = delete;
  ~BluezBus() = default;

  [[nodiscard]] bool dead() const { return pump_->broken() || pump_->closed(); }
  [[nodiscard]] bool bluez_present() const { return !dead() && !owner_.empty(); }
  AsioBus& pump() { return *pump_; }
  [[nodiscard]] const std::map<std::string, Interfaces>& objects() const { return objects_; }

  const Props* props(const std::string& path, const char* interface) const {
    auto object = objects_.find(path);
    if (object == objects_.end()) {
      return nullptr;
    }
    auto found = object->second.find(interface);
    return found == object->second.end() ? nullptr : &found->second;
  }

  // Starts collecting the devices heard advertising, forgetting earlier ones.
  void listen_for_advertisements() {
    heard_.clear();
    listening_ = true;
  }
  void stop_listening() {
    listening_ = false;
    heard_.clear();
  }
  [[nodiscard]] const std::set<std::string>& heard() const { return heard_; }

  // Counts as heard every device with a valid RSSI now: while discovery runs,
  // BlueZ keeps a device's RSSI only from an advertisement heard in it (it
  // clears RSSI when discovery stops, and has none for a device it merely
  // remembers). It leaves RSSI out while it has none, and keeps 0 for it.
  void hear_devices_with_rssi() {
    for (const auto& [path, interfaces] : objects_) {
      auto device = interfaces.find(DEVICE);
      if (device != interfaces.end() && value_of<std::int16_t>(device->second, "RSSI").value_or(0) != 0) {
        heard_.insert(path);
      }
    }
  }

  // Counts the times the BlueZ we follow left the bus.
  [[nodiscard]] std::uint64_t service_losses() const { return service_losses_; }

  // Times the device's link was seen down since the bus opened: Connected
  // false in a signal or a read of the whole tree, the device removed, or
  // the daemon gone.
  [[nodiscard]] std::uint64_t link_drops(const std::string& device) const {
    auto it = link_drops_.find(device);
    return service_losses_ + (it == link_drops_.end() ? 0 : it->second);
  }

  sdbus::IProxy& proxy(const std::string& path) {
    auto& slot = proxies_[path];
    if (!slot) {
      slot = sdbus::createProxy(*connection_, BLUEZ, path);
    }
    return *slot;
  }

  // Calls BlueZ, waiting at most `timeout` (zero: the call limit) and never
  // past the call limit. Throws sdbus::Error: NoReply when a daemon that
  // holds its name did not answer in time, NameHasNoOwner when none does.
  asio::awaitable<sdbus::MethodReply> call(const std::string& path, const char* interface, const char* method,
                                           const std::function<void(sdbus::MethodCall&)>& args = {},
                                           std::chrono::microseconds timeout = {}) {
    auto& target = proxy(path);
    auto message = target.createMethodCall(interface, method);
    if (args) {
      args(message);
    }
    const std::chrono::microseconds limit = call_limit_;
    std::optional<sdbus::Error> no_reply;
    try {
      co_return co_await pump_->call(target, message, timeout.count() > 0 ? std::min(timeout, limit) : limit);
    } catch (const sdbus::Error& e) {
      if (e.getName() != NO_REPLY) {
        throw;
      }
      no_reply = e;
    }
    // Busy, or gone: the bus daemon says which (and answers at once).
    if (!co_await bluez_owned()) {
      throw sdbus::Error{NO_OWNER, "org.bluez has no owner"};
    }
    throw sdbus::Error{no_reply->getName(), no_reply->getMessage()};
  }

  void send(const std::string& path, const char* interface, const char* method) noexcept {
    try {
      auto& target = proxy(path);
      pump_->send(target, target.createMethodCall(interface, method));
    } catch (...) {
      // Best effort.
    }
  }

  // Replaces the mirror with BlueZ's current objects. Throws sdbus::Error.
  asio::awaitable<void> refresh(std::chrono::microseconds timeout = {}) {
    auto reply = co_await call("/", OBJECT_MANAGER, "GetManagedObjects", {}, timeout);
    ManagedObjects managed;
    reply >> managed;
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
    owner_ = reply.getSender();
  }

  void route(const std::string& path, std::string uuid, NotifyHandler handler, const void* owner) {
    routes_[path] = Route{std::move(uuid), std::move(handler), owner};
  }

  void unroute(const void* owner) {
    std::erase_if(routes_, [owner](const auto& entry) { return entry.second.owner == owner; });
  }

 private:
  struct Route {
    std::string uuid;
    NotifyHandler handler;
    const void* owner = nullptr;
  };

  explicit BluezBus(std::chrono::milliseconds call_limit) : call_limit_{call_limit} {}

  // Whether org.bluez has an owner on the bus now.
  asio::awaitable<bool> bluez_owned() {
    if (!bus_daemon_) {
      bus_daemon_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    }
    auto message = bus_daemon_->createMethodCall("org.freedesktop.DBus", "NameHasOwner");
    message << std::string{BLUEZ};
    bool owned = false;
    try {
      auto reply = co_await pump_->call(*bus_daemon_, message, call_limit_);
      reply >> owned;
    } catch (const sdbus::Error&) {
      // No bus to ask is no BlueZ either.
    }
    co_return owned;
  }

  void on_signal(sdbus::Message& message) noexcept {
    try {
      handle(message);
    } catch (...) {
      // A malformed signal is ignored; nothing may escape into sdbus-c++.
    }
  }

  void handle(sdbus::Message& message) {
    const auto member = message.getMemberName();
    if (member == "NameOwnerChanged") {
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
      return;
    }
    if (owner_.empty() || message.getSender() != owner_) {
      return;  // not from the BlueZ we follow
    }
    if (member == "InterfacesAdded") {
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
    } else if (member == "InterfacesRemoved") {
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
    } else if (member == "PropertiesChanged") {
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
  }

  void deliver(const std::string& path, const Props& changed) {
    auto route = routes_.find(path);
    if (route == routes_.end()) {
      return;
    }
    auto value = value_of<std::vector<std::uint8_t>>(changed, "Value");
    if (!value) {
      return;
    }
    route->second.handler(route->second.uuid, Bytes(value->begin(), value->end()));
  }

  void service_gone() {
    ++service_losses_;
    objects_.clear();
    heard_.clear();
    routes_.clear();
  }

  // Destroyed in reverse: the pump first, the connection last.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::unique_ptr<sdbus::IProxy> bus_daemon_;
  std::vector<sdbus::Slot> matches_;
  std::shared_ptr<AsioBus> pump_;
  std::map<std::string, Interfaces> objects_;
  std::map<std::string, std::uint64_t> link_drops_;
  std::map<std::string, Route> routes_;
  std::string owner_;  // unique bus name of the BlueZ we follow; empty while it is absent
  std::set<std::string> heard_;
  bool listening_ = false;
  std::uint64_t service_losses_ = 0;
  std::chrono::milliseconds call_limit_;
};

class BluezConnection final : public BleConnection {
 public:
  BluezConnection(std::shared_ptr<BluezBus> bus, std::string device, std::chrono::milliseconds resolve_limit)
      : bus_{std::move(bus)},
        device_{std::move(device)},
        resolve_limit_{resolve_limit},
        drops_at_{bus_->link_drops(device_)} {}

  BluezConnection(const BluezConnection&) = delete;
  BluezConnection& operator=(const BluezConnection&) = delete;
  ~BluezConnection() override { bus_->unroute(this); }

  asio::awaitable<void> subscribe(std::string uuid, NotifyHandler on_value) override {
    const auto path = co_await characteristic(uuid);
    bus_->route(path, uuid, std::move(on_value), this);
    try {
      co_await bus_->call(path, CHARACTERISTIC, "StartNotify");
    } catch (const sdbus::Error& e) {
      bus_->unroute(this);
      throw BleError{call_error_text(e, "could not subscribe to the iPhone app")};
    }
  }

  asio::awaitable<void> write_without_response(std::string uuid, Bytes value) override {
    const auto path = co_await characteristic(uuid);
    try {
      co_await bus_->call(path, CHARACTERISTIC, "WriteValue", [&value](sdbus::MethodCall& message) {
        message << std::vector<std::uint8_t>(value.begin(), value.end())
                << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant{std::string{"command"}}}};
      });
    } catch (const sdbus::Error& e) {
      throw BleError{call_error_text(e, "could not write to the iPhone app")};
    }
  }

  // Up from the Connect reply until a drop is seen (see link_drops).
  bool is_connected() override {
    return !disconnected_ && bus_->bluez_present() && bus_->link_drops(device_) == drops_at_;
  }

  void disconnect() noexcept override {
    bus_->unroute(this);
    if (!disconnected_) {
      disconnected_ = true;
      if (bus_->bluez_present()) {
        bus_->send(device_, DEVICE, "Disconnect");
      }
    }
  }

  // Connects and waits until the phone's services are resolved. Throws BleError.
  asio::awaitable<void> open() {
    try {
      co_await bus_->call(device_, DEVICE, "Connect");
    } catch (const sdbus::Error& e) {
      throw BleError{call_error_text(e, "could not connect to the iPhone")};
    }
    // The reply says the link is up; what came before it is history.
    drops_at_ = bus_->link_drops(device_);
    // The mirror says Connected=false both when the daemon kept quiet about
    // the link and when the link dropped again right after the reply, the
    // signal read in the same round as the reply: ask.
    if (!mirrored("Connected") && !co_await read("Connected")) {
      throw BleError{DROPPED_WHILE_CONNECTING};
    }
    // ServicesResolved may have come before the reply or may come after it.
    AsioBus::Waiter waiter{bus_->pump()};
    const auto deadline = Clock::now() + resolve_limit_;
    for (;;) {
      if (!is_connected()) {
        throw BleError{DROPPED_WHILE_CONNECTING};
      }
      if (mirrored("ServicesResolved")) {
        co_return;
      }
      if (!co_await waiter.wait(deadline)) {
        // Not given up on while the daemon says otherwise.
        if (co_await read("ServicesResolved") && is_connected()) {
          co_return;
        }
        throw BleError{"the iPhone did not finish connecting"};
      }
    }
  }

 private:
  // A flag of the device as the mirror has it.
  [[nodiscard]] bool mirrored(const char* flag) const {
    const auto* props = bus_->props(device_, DEVICE);
    return props != nullptr && value_of<bool>(*props, flag).value_or(false);
  }

  // A flag of the device as the daemon has it now; false when the read fails
  // (the device is gone). Throws BleError when the daemon is busy or gone.
  asio::awaitable<bool> read(const char* flag) {
    try {
      auto reply = co_await bus_->call(device_, PROPERTIES, "Get", [flag](sdbus::MethodCall& message) {
        message << std::string{DEVICE} << std::string{flag};
      });
      sdbus::Variant value;
      reply >> value;
      co_return value.containsValueOfType<bool>() && value.get<bool>();
    } catch (const sdbus::Error& e) {
      if (unanswered(e) || e.getName() == NO_OWNER) {
        throw BleError{call_error_text(e, {})};
      }
    }
    co_return false;
  }

  // The object path of the characteristic `uuid` under this device.
  asio::awaitable<std::string> characteristic(const std::string& uuid) {
    if (!bus_->bluez_present()) {
      throw BleError{NO_SERVICE};
    }
    auto path = find(uuid);
    if (!path) {
      try {
        co_await bus_->refresh();
      } catch (const sdbus::Error& e) {
        throw BleError{scan_error_text(e)};
      }
      path = find(uuid);
    }
    if (!path) {
      throw BleError{"the iPhone app does not offer characteristic " + uuid};
    }
    co_return *path;
  }

  [[nodiscard]] std::optional<std::string> find(const std::string& uuid) const {
    const auto prefix = device_ + "/";
    const auto wanted = lower(uuid);
    for (const auto& [path, interfaces] : bus_->objects()) {
      if (path.rfind(prefix, 0) != 0) {
        continue;
      }
      auto props = interfaces.find(CHARACTERISTIC);
      if (props != interfaces.end() && lower(value_of<std::string>(props->second, "UUID").value_or("")) == wanted) {
        return path;
      }
    }
    return std::nullopt;
  }

  std::shared_ptr<BluezBus> bus_;
  std::string device_;
  std::chrono::milliseconds resolve_limit_;
  std::uint64_t drops_at_;
  bool disconnected_ = false;
};

class BluezCentral final : public BleCentral {
 public:
  explicit BluezCentral(BluezSettings settings) : settings_{settings} {}

  asio::awaitable<std::optional<BleDevice>> scan(std::vector<std::string> service_filter, BlePredicate accept,
                                                 std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    // A BlueZ that does not answer must not stretch the scan past its limit.
    auto remaining = [deadline] {
      return std::max(std::chrono::microseconds{1000},
                      std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
    };
    auto bus = open_bus(co_await asio::this_coro::executor);
    // Only what is heard from here on counts; the daemon must stay the same.
    bus->listen_for_advertisements();
    struct StopListening {
      BluezBus& bus;
      explicit StopListening(BluezBus& b) : bus{b} {}
      StopListening(const StopListening&) = delete;
      StopListening& operator=(const StopListening&) = delete;
      ~StopListening() { bus.stop_listening(); }
    } stop_listening{*bus};
    const auto losses = bus->service_losses();
    try {
      co_await bus->refresh(remaining());
    } catch (const sdbus::Error& e) {
      throw BleError{scan_error_text(e)};
    }
    const auto adapter = first_adapter(*bus);
    check_adapter(*bus, adapter);
    // Another program (a desktop's Bluetooth panel) discovering without a
    // filter makes BlueZ's discovery unfiltered once ours joins it: our
    // DuplicateData is then void and a phone lying still is never signalled
    // again. What that discovery already heard counts for this scan.
    if (value_of<bool>(*bus->props(*adapter, ADAPTER), "Discovering").value_or(false)) {
      bus->hear_devices_with_rssi();
    }
    try {
      co_await set_discovery_filter(*bus, *adapter, service_filter, remaining);
      co_await start_discovery(*bus, *adapter, remaining());
    } catch (const sdbus::Error& e) {
      throw BleError{scan_error_text(e)};
    }
    // However the scan ends (found, timed out, failed, cancelled): stop discovering.
    struct StopDiscovery {
      std::shared_ptr<BluezBus> bus;
      std::string adapter;
      StopDiscovery(std::shared_ptr<BluezBus> b, std::string a) : bus{std::move(b)}, adapter{std::move(a)} {}
      StopDiscovery(const StopDiscovery&) = delete;
      StopDiscovery& operator=(const StopDiscovery&) = delete;
      ~StopDiscovery() {
        if (bus->bluez_present()) {
          bus->send(adapter, ADAPTER, "StopDiscovery");
        }
      }
    } stop{bus, *adapter};

    AsioBus::Waiter waiter{bus->pump()};
    for (;;) {
      // A daemon that restarted has forgotten this scan's discovery.
      if (!bus->bluez_present() || bus->service_losses() != losses) {
        throw BleError{NO_SERVICE};
      }
      check_adapter(*bus, adapter);
      if (auto device = first_accepted(*bus, *adapter, accept)) {
        co_return device;
      }
      if (!co_await waiter.wait(deadline)) {
        co_return std::nullopt;
      }
    }
  }

  asio::awaitable<bool> check_adapter() override {
    auto bus = open_bus(co_await asio::this_coro::executor);
    try {
      co_await bus->refresh(std::chrono::seconds{5});
    } catch (const sdbus::Error& e) {
      throw BleError{scan_error_text(e)};
    }
    check_adapter(*bus, first_adapter(*bus));
    co_return true;
  }

  asio::awaitable<std::unique_ptr<BleConnection>> connect(const BleDevice& device) override {
    if (!bus_ || !bus_->bluez_present()) {
      throw BleError{NO_SERVICE};
    }
    auto connection = std::make_unique<BluezConnection>(bus_, device.id, settings_.resolve_limit);
    std::exception_ptr failure;
    try {
      co_await connection->open();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Failed, timed out or cancelled: BlueZ may have the link up, or bring
      // it up yet; without a Disconnect it keeps it with nobody using it.
      connection->disconnect();
      std::rethrow_exception(failure);
    }
    co_return connection;
  }

 private:
  // A plain call, not a coroutine: its failure, at every retry while
  // Bluetooth is missing, is then thrown once rather than once per frame.
  std::shared_ptr<BluezBus> open_bus(const asio::any_io_executor& executor) {
    if (!bus_ || bus_->dead()) {
      bus_.reset();
      bus_ = BluezBus::open(executor, settings_.call_limit);
    }
    return bus_;
  }

  // DuplicateData has BlueZ report every advertisement, also of a device it
  // heard before the scan. An older BlueZ that does not know the key refuses
  // the whole filter, so then the filter is set without it.
  template <typename Remaining>
  static asio::awaitable<void> set_discovery_filter(BluezBus& bus, const std::string& adapter,
                                                    const std::vector<std::string>& service_filter,
                                                    const Remaining& remaining) {
    std::map<std::string, sdbus::Variant> filter{{"UUIDs", sdbus::Variant{service_filter}},
                                                 {"Transport", sdbus::Variant{std::string{"le"}}},
                                                 {"DuplicateData", sdbus::Variant{true}}};
    auto set = [&]() -> asio::awaitable<void> {
      co_await bus.call(
          adapter, ADAPTER, "SetDiscoveryFilter", [&filter](sdbus::MethodCall& message) { message << filter; },
          remaining());
    };
    try {
      co_await set();
      co_return;
    } catch (const sdbus::Error& e) {
      if (e.getName() != "org.bluez.Error.InvalidArguments") {
        throw;
      }
    }
    filter.erase("DuplicateData");
    co_await set();
  }

  // Discovery that is already running (for us) is as good as started.
  static asio::awaitable<void> start_discovery(BluezBus& bus, const std::string& adapter,
                                               std::chrono::microseconds timeout) {
    try {
      co_await bus.call(adapter, ADAPTER, "StartDiscovery", {}, timeout);
    } catch (const sdbus::Error& e) {
      if (e.getName() != "org.bluez.Error.InProgress") {
        throw;
      }
    }
  }

  static std::optional<std::string> first_adapter(const BluezBus& bus) {
    for (const auto& [path, interfaces] : bus.objects()) {
      if (interfaces.contains(ADAPTER)) {
        return path;
      }
    }
    return std::nullopt;
  }

  static void check_adapter(const BluezBus& bus, const std::optional<std::string>& adapter) {
    const Props* props = adapter ? bus.props(*adapter, ADAPTER) : nullptr;
    if (props == nullptr) {
      throw BleError{NO_ADAPTER};
    }
    if (!value_of<bool>(*props, "Powered").value_or(false)) {
      throw BleError{POWERED_OFF};
    }
  }

  // The first device heard in this scan that `accept` takes, judged by its
  // name and services as they are now.
  static std::optional<BleDevice> first_accepted(const BluezBus& bus, const std::string& adapter,
                                                 const BlePredicate& accept) {
    for (const auto& path : bus.heard()) {
      const Props* props = bus.props(path, DEVICE);
      if (props == nullptr) {
        continue;
      }
      const auto& p = *props;
      auto owner = value_of<sdbus::ObjectPath>(p, "Adapter");
      if (owner ? *owner != adapter : path.rfind(adapter + "/", 0) != 0) {
        continue;
      }
      BleDevice device{path, value_of<std::string>(p, "Alias"), value_of<std::string>(p, "Address"),
                       value_of<std::string>(p, "AddressType")};
      BleAdvertisement advertisement{
          value_of<std::vector<std::string>>(p, "UUIDs").value_or(std::vector<std::string>{}),
          value_of<std::string>(p, "Name")};
      // 0 is BlueZ's "none" (see hear_devices_with_rssi), 127 the controller's.
      if (auto rssi = value_of<std::int16_t>(p, "RSSI"); rssi && *rssi != 0 && *rssi != RSSI_UNAVAILABLE) {
        advertisement.rssi = *rssi;
      }
      if (accept(device, advertisement)) {
        return device;
      }
    }
    return std::nullopt;
  }

  BluezSettings settings_;
  std::shared_ptr<BluezBus> bus_;
};

}  // namespace

std::shared_ptr<BleCentral> make_bluez_central(BluezSettings settings) {
  return std::make_shared<BluezCentral>(settings);
}

std::shared_ptr<BleCentral> make_central() { return make_bluez_central({}); }

}  // namespace lofthaven::platform
