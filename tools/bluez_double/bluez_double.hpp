#pragma once
// A stand-in for BlueZ: serves the org.bluez object model on a D-Bus bus (a
// private one, in tests and demos) so the bridge's real central can be run
// against a phone that only exists in software.
//
// It offers one adapter, /org/bluez/hci0 (Adapter1: discovery filter,
// StartDiscovery, StopDiscovery, Powered), devices announced through the
// ObjectManager (Device1: Address, Name, Alias, UUIDs, Connected,
// ServicesResolved, Connect, Disconnect) and, once a device is connected, the
// Lofthaven GATT service with its shot characteristic (notifications as
// PropertiesChanged of "Value") and status characteristic (writes recorded
// with their options).
//
// It keeps the daemon's unkind habits, which a central must cope with:
// - a device it remembers stays in the object tree while it is silent; only
//   while discovery runs is an advertisement reported: InterfacesAdded for a
//   device new to the tree, a PropertiesChanged of "RSSI" for a known one;
// - repeated advertisements of a device are reported again only when the
//   discovery filter asked for DuplicateData (once per discovery session
//   otherwise); a session held open by another client without a filter
//   makes discovery unfiltered, and then nothing is repeated at all;
// - "RSSI" is in the tree while the daemon has one (from an advertisement
//   heard in the running discovery), and reads 0 while it has none;
// - an older daemon refuses a whole discovery filter holding a key it does
//   not know, with org.bluez.Error.InvalidArguments;
// - "RSSI" is invalidated when discovery stops;
// - on disconnect "Notifying" turns false and the GATT objects are removed;
//   the next connection creates them again under new paths;
// - a Connect that succeeds brings the link up without a PropertiesChanged of
//   "Connected" (the ATT channel came up first, and the daemon's "already
//   connected" path replies without a word; the tree says Connected all the
//   same), unless told to announce it; a Connect to a device already
//   connected succeeds at once, silently;
// - Connect may fail, and may take its time to, with the daemon's error names;
//   a Disconnect while it is pending cancels it;
// - the daemon may stop answering for a while (busy): calls wait for their
//   replies, and a Disconnect while a device is still connecting may leave
//   it so;
// - a controller may report advertisements with no RSSI, as 127;
// - the daemon may stop and start again (a new unique name, a fresh object
//   tree, no connections), and the adapter may be unplugged and plugged in.
//
// Threading: runs on the given executor's thread (the bus is pumped there);
// every member function must be called on that thread. Constructor throws
// std::runtime_error when the bus cannot be reached or the name is taken.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace lofthaven::bluez_double {

using Bytes = std::string;

inline constexpr char ADAPTER_PATH[] = "/org/bluez/hci0";

struct DeviceProfile {
  std::string address;             // e.g. "F0:0D:00:00:00:01"
  std::string name;                // "Name"; empty: the device has none
  std::vector<std::string> uuids;  // advertised service UUIDs
};

// When a connecting device reports ServicesResolved: before the Connect
// reply (typical), shortly after it, or never (a phone that stalls).
enum class Resolve { before_reply, after_reply, never };

struct Write {
  std::string characteristic;  // UUID
  Bytes value;
  std::map<std::string, std::string> options;  // option values in text form
};

class BluezDouble {
 public:
  BluezDouble(boost::asio::any_io_executor executor, const std::string& bus_address);
  BluezDouble(const BluezDouble&) = delete;
  BluezDouble& operator=(const BluezDouble&) = delete;
  ~BluezDouble();

  // A device in range and advertising: reported (InterfacesAdded when new
  // to the tree) whenever discovery runs. Returns its object path.
  std::string add_device(const DeviceProfile& profile);
  // A device the daemon remembers (in the tree at once) that is silent
  // until set_advertising(true). Returns its object path.
  std::string remember_device(const DeviceProfile& profile);
  // The device starts or stops advertising (comes into or leaves range).
  void set_advertising(const std::string& device, bool advertising);
  // Changes a device's name (PropertiesChanged of Name and Alias).
  void set_name(const std::string& device, const std::string& name);
  void set_powered(bool powered);
  void set_resolve(Resolve resolve);
  // Whether a successful Connect signals Connected=true; by default it does
  // not, as the daemon mostly does not.
  void announce_connected(bool announce);
  // Every later successful Connect is answered (and the link up) only after
  // `delay`.
  void delay_connect(std::chrono::milliseconds delay);
  // The daemon answers nothing for `duration` from now; then it answers what
  // waited, in order.
  void busy_for(std::chrono::milliseconds duration);
  // A Disconnect of a device still connecting (Connect unanswered, or
  // services unresolved) leaves the daemon busy for `duration`; zero: never.
  void busy_after_disconnect_while_connecting(std::chrono::milliseconds duration);
  // The device's advertisements report this RSSI (127: the controller had none).
  void set_rssi(const std::string& device, std::int16_t rssi);
  // Every later Connect fails after `delay` with this D-Bus error name and
  // message (e.g. "org.bluez.Error.Failed", "le-connection-abort-by-local");
  // an empty name: they succeed.
  void fail_connect(std::string error_name, std::string message = "Connection Failed",
                    std::chrono::milliseconds delay = {});
  // Every later StartDiscovery fails with this D-Bus error name; empty: they succeed.
  void fail_discovery(std::string error_name);
  // Another client of the daemon keeps discovery running, without a filter
  // (or stops doing so).
  void hold_discovery(bool held);
  // Every later SetDiscoveryFilter holding `key` fails, as an older daemon's does.
  void refuse_filter_key(std::string key);
  // The adapter is unplugged: its devices' objects go first, then its own.
  void remove_adapter();
  // The adapter is plugged in again, with the devices the daemon remembers.
  void restore_adapter();

  // Notifies `value` on the device's shot characteristic. False when nobody subscribed.
  bool notify(const std::string& device, const Bytes& value);
  // The link drops on the phone's side: no Disconnect call is involved.
  void drop_link(const std::string& device);
  // The daemon stops: its connection to the bus closes, taking the name and
  // every object with it.
  void vanish();
  // The daemon starts (again): a new connection to the bus, the name, and a
  // fresh object tree with the adapter and the devices it remembers, none
  // connected.
  void come_back();

  [[nodiscard]] std::vector<std::string> filter_uuids() const;
  [[nodiscard]] std::string filter_transport() const;
  [[nodiscard]] bool filter_duplicate_data() const;
  [[nodiscard]] bool discovering() const;
  [[nodiscard]] int discovery_starts() const;
  [[nodiscard]] int connect_calls(const std::string& device) const;
  [[nodiscard]] int disconnect_calls(const std::string& device) const;
  [[nodiscard]] bool connected(const std::string& device) const;
  [[nodiscard]] bool notifying(const std::string& device) const;
  [[nodiscard]] std::vector<Write> writes(const std::string& device) const;
  // The object path of the device's shot characteristic while it has one.
  [[nodiscard]] std::string shot_path(const std::string& device) const;

  // Hooks for programs that show what happens; called on the executor's thread.
  std::function<void(const std::string& device)> on_connect;
  std::function<void(const std::string& device)> on_subscribe;
  std::function<void(const std::string& device)> on_disconnect;
  std::function<void(const std::string& device, const Write& write)> on_write;
  std::function<void()> on_discovery;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lofthaven::bluez_double
