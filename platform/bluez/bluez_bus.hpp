#pragma once
// The D-Bus side of the BlueZ central: one connection to the system bus,
// pumped by the engine's executor (asio_bus/), and the mirror of BlueZ's
// object tree on it, with the names and the words for its errors. Engine
// thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/ble.hpp"
#include "platform/bluez/asio_bus/asio_bus.hpp"

namespace lofthaven::platform::bluez {

namespace asio = boost::asio;
using dbus::AsioBus;
using dbus::bus_result;
using dbus::BusError;
using dbus::BusResult;
using dbus::read_reply;
using Clock = std::chrono::steady_clock;

inline constexpr char BLUEZ[] = "org.bluez";
inline constexpr char OBJECT_MANAGER[] = "org.freedesktop.DBus.ObjectManager";
inline constexpr char ADAPTER[] = "org.bluez.Adapter1";
inline constexpr char DEVICE[] = "org.bluez.Device1";
inline constexpr char CHARACTERISTIC[] = "org.bluez.GattCharacteristic1";
inline constexpr char PROPERTIES[] = "org.freedesktop.DBus.Properties";
inline constexpr char NO_REPLY[] = "org.freedesktop.DBus.Error.NoReply";
inline constexpr char NO_OWNER[] = "org.freedesktop.DBus.Error.NameHasNoOwner";

// What a golfer can act on.
inline constexpr char NO_SERVICE[] = "Bluetooth service is not running (start it with: sudo systemctl start bluetooth)";
inline constexpr char BUSY[] =
    "Bluetooth service is running but did not answer in time (if this keeps happening, restart it with: sudo "
    "systemctl restart bluetooth)";
inline constexpr char NO_ADAPTER[] =
    "no Bluetooth adapter found (plug one in or enable Bluetooth in the system settings)";
inline constexpr char POWERED_OFF[] = "the Bluetooth adapter is powered off (turn Bluetooth on)";
inline constexpr char DENIED[] = "permission denied for Bluetooth (run the bridge as a user allowed to use Bluetooth)";

using Props = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Props>;
using ManagedObjects = std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>;

template <typename T>
std::optional<T> value_of(const Props& props, const std::string& key) {
  auto it = props.find(key);
  // A value of an unexpected type is treated as absent: get<T>() would throw.
  if (it == props.end() || !it->second.containsValueOfType<T>()) {
    return std::nullopt;
  }
  return it->second.get<T>();
}

std::string lower(std::string text);

// A call that got no answer in time. (BluezBus::call has already turned one
// whose addressee left the bus into NameHasNoOwner.)
bool unanswered(const BusError& error);

// The failure of a call, from the D-Bus error behind it: what the golfer can
// do about the service, the adapter or the permissions, else `what` with the
// daemon's own words.
BleFailure call_failure(const BusError& error, const std::string& what);

// The failure of a scan. Its calls go to objects every BlueZ has ("/", the
// adapter), so one the owner of the name does not know is no BlueZ.
BleFailure scan_failure(const BusError& error);

// One connection to the bus and the mirror of BlueZ's objects on it. Engine
// thread only.
class BluezBus {
 public:
  // Connects and starts following BlueZ; no call waits longer than
  // `call_limit` for its answer.
  static BleResult<std::shared_ptr<BluezBus>> open(const asio::any_io_executor& executor,
                                                   std::chrono::milliseconds call_limit);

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
  // past the call limit. Among its errors: NoReply when a daemon that holds
  // its name did not answer in time, NameHasNoOwner when none does.
  asio::awaitable<BusResult<sdbus::MethodReply>> call(const std::string& path, const char* interface,
                                                      const char* method,
                                                      const std::function<void(sdbus::MethodCall&)>& args = {},
                                                      std::chrono::microseconds timeout = {});

  void send(const std::string& path, const char* interface, const char* method) noexcept {
    try {
      auto& target = proxy(path);
      pump_->send(target, target.createMethodCall(interface, method));
    } catch (...) {
      // Best effort.
    }
  }

  // Replaces the mirror with BlueZ's current objects; a scan's failure when
  // they cannot be read.
  asio::awaitable<BleResult<void>> refresh(std::chrono::microseconds timeout = {});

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

  // The connection, its signal matches and its pump. Throws sdbus::Error.
  void connect(const asio::any_io_executor& executor);

  // A call made ready to send: the message and the proxy to send it by.
  struct Outgoing {
    sdbus::IProxy* target = nullptr;
    sdbus::MethodCall message;
  };
  BusResult<Outgoing> prepare(const std::string& path, const char* interface, const char* method,
                              const std::function<void(sdbus::MethodCall&)>& args);

  // Whether org.bluez has an owner on the bus now.
  asio::awaitable<bool> bluez_owned();

  // The mirror made `managed`, as sent by `sender`.
  void mirror(ManagedObjects&& managed, const std::string& sender);

  void on_signal(sdbus::Message& message) noexcept {
    try {
      handle(message);
    } catch (...) {
      // A malformed signal is ignored; nothing may escape into sdbus-c++.
    }
  }

  // A signal from the bus daemon or from BlueZ, into the mirror.
  void handle(sdbus::Message& message);
  void on_owner_changed(sdbus::Message& message);
  void on_interfaces_added(sdbus::Message& message);
  void on_interfaces_removed(sdbus::Message& message);
  void on_properties_changed(sdbus::Message& message);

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

}  // namespace lofthaven::platform::bluez
