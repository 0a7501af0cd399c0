#pragma once
// The double's state and the operations its objects share, split by the
// object they model: the daemon on the bus (daemon.cpp), the adapter and its
// discovery (adapter.cpp), the devices and their links (device.cpp), the GATT
// service and characteristics of a connected phone (gatt.cpp); control.cpp
// is what a test drives (BluezDouble's own members). The double keeps one
// record per device and publishes it through sdbus-c++ objects whose getters
// read that record; every change is announced the way BlueZ announces it
// (InterfacesAdded/Removed, PropertiesChanged). Records outlive the daemon's
// presence on the bus, as bluetoothd's storage outlives a restart. It runs on
// the executor's thread only, so it needs no locks.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tools/bluez_double/bluez_double.hpp"

namespace lofthaven::platform::dbus {
class AsioBus;
}  // namespace lofthaven::platform::dbus

namespace lofthaven::bluez_double {

namespace asio = boost::asio;
using platform::dbus::AsioBus;

inline constexpr char ADAPTER[] = "org.bluez.Adapter1";
inline constexpr char DEVICE[] = "org.bluez.Device1";
inline constexpr char SERVICE[] = "org.bluez.GattService1";
inline constexpr char CHARACTERISTIC[] = "org.bluez.GattCharacteristic1";
inline constexpr char PROPERTIES[] = "org.freedesktop.DBus.Properties";

using Options = std::map<std::string, sdbus::Variant>;

// An option's value as text, for the record of writes and the filter.
std::string option_text(const sdbus::Variant& value);

struct BluezDouble::Impl {
  struct Device {
    std::string path;
    DeviceProfile profile;
    bool advertising = true;
    bool known = false;  // once in the tree, the daemon remembers it
    bool connected = false;
    bool resolved = false;
    bool notifying = false;
    bool rssi_known = false;
    std::int16_t rssi = 0;                           // the last one reported, while rssi_known
    std::optional<std::int16_t> fixed_rssi;          // what its advertisements report, if set
    std::optional<sdbus::Result<>> pending_connect;  // a Connect not answered yet
    int connect_attempt = 0;
    int connects = 0;
    int disconnects = 0;
    int gatt_generation = 0;
    std::vector<std::uint8_t> value;
    std::vector<Write> writes;
    std::string shot_path;
    std::unique_ptr<sdbus::IObject> object;  // null while not in the tree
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
  std::string address;
  // The daemon on the bus; all null while it is stopped.
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> root;
  std::unique_ptr<sdbus::IObject> adapter;
  std::shared_ptr<AsioBus> pump;
  std::shared_ptr<bool> alive;  // false once the daemon that set a timer has stopped
  std::map<std::string, std::unique_ptr<Device>> devices;
  asio::steady_timer advertiser;

  bool powered = true;
  bool ours = false;               // the central's discovery session
  bool held = false;               // another client's
  bool session = false;            // the adapter discovers
  std::set<std::string> reported;  // devices reported in this discovery session
  int discovery_starts = 0;
  int rssi_step = 0;
  std::vector<std::string> filter_uuids;
  std::string filter_transport;
  bool duplicate_data = false;
  Resolve resolve = Resolve::before_reply;
  bool announce_connected = false;
  std::string connect_error;
  std::string connect_message;
  std::chrono::milliseconds connect_delay{};        // before a failing Connect is answered
  std::chrono::milliseconds connect_reply_delay{};  // before a succeeding one is
  std::chrono::milliseconds busy_after_disconnect{};
  std::string discovery_error;
  std::set<std::string> unknown_filter_keys;  // an older daemon's

  Impl(BluezDouble& o, asio::any_io_executor ex, std::string bus);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  // The daemon on the bus (daemon.cpp).
  void flush();
  void go_busy(std::chrono::milliseconds duration);
  void start();
  void stop();
  [[nodiscard]] Device& device(const std::string& path) const;
  Device& record(const DeviceProfile& profile, bool advertising);

  // The adapter and its discovery (adapter.cpp).
  void make_adapter();
  void report(Device& d);
  void advertise_all();
  void arm_advertiser();
  void update_discovery();
  void remove_adapter();
  void restore_adapter();

  // Devices and their links (device.cpp).
  void publish(Device& d);
  static void emit_device_properties(Device& d, const Options& changed, const std::vector<std::string>& invalidated);
  void connect(Device& d, sdbus::Result<>&& result);
  void finish_connect(Device& d, sdbus::Result<>& result, const std::optional<sdbus::Error>& error);
  void forget_link(Device& d) const;
  void link_down(Device& d);

  // A connected phone's GATT service and characteristics (gatt.cpp).
  void resolve_services(Device& d);
  std::unique_ptr<sdbus::IObject> characteristic(Device& d, const std::string& service_path, const std::string& path,
                                                 std::string_view uuid, const char* flag);
  static void remove_gatt(Device& d, bool announce);
};

}  // namespace lofthaven::bluez_double
