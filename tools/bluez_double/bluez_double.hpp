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
// with their options). Failures can be injected: Connect failing, link loss,
// the adapter powered off, the service leaving the bus.
//
// Threading: runs on the given executor's thread (the bus is pumped there);
// every member function must be called on that thread. Constructor throws
// std::runtime_error when the bus cannot be reached or the name is taken.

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
// reply (typical) or shortly after it.
enum class Resolve { before_reply, after_reply };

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

  // Adds a device under the adapter, announced with InterfacesAdded. Returns its object path.
  std::string add_device(const DeviceProfile& profile);
  // Changes a device's name (PropertiesChanged of Name and Alias).
  void set_name(const std::string& device, const std::string& name);
  void set_powered(bool powered);
  void set_resolve(Resolve resolve);
  // Every later Connect fails with this D-Bus error name; empty: they succeed.
  void fail_connect(std::string error_name);
  // Every later StartDiscovery fails with this D-Bus error name; empty: they succeed.
  void fail_discovery(std::string error_name);
  // The adapter goes away (unplugged); its devices stay listed.
  void remove_adapter();

  // Notifies `value` on the device's shot characteristic. False when nobody subscribed.
  bool notify(const std::string& device, const Bytes& value);
  // The link drops on the phone's side: no Disconnect call is involved.
  void drop_link(const std::string& device);
  // The service leaves the bus (as when bluetoothd stops).
  void vanish();

  [[nodiscard]] std::vector<std::string> filter_uuids() const;
  [[nodiscard]] std::string filter_transport() const;
  [[nodiscard]] bool discovering() const;
  [[nodiscard]] int discovery_starts() const;
  [[nodiscard]] int connect_calls(const std::string& device) const;
  [[nodiscard]] int disconnect_calls(const std::string& device) const;
  [[nodiscard]] bool connected(const std::string& device) const;
  [[nodiscard]] bool notifying(const std::string& device) const;
  [[nodiscard]] std::vector<Write> writes(const std::string& device) const;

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
