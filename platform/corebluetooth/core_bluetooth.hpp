#pragma once
// The central's view of CoreBluetooth, in plain C++: the central and its
// connections (central_corebluetooth.cpp, connection_corebluetooth.cpp)
// keep the logic (waits, time limits, errors), core_bluetooth.mm makes the
// Objective-C calls and receives the delegate calls. No Objective-C type
// crosses this line, and no exception does: the Objective-C++ side neither
// throws nor lets anything unwind through it (with GCC's runtime, code
// compiled as Objective-C++ cannot catch C++ exceptions).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ble.hpp"

namespace lofthaven::platform::cb {

// CBManagerState, by name.
enum class State { unknown, resetting, unsupported, unauthorized, powered_off, powered_on };

// CBManagerAuthorization, by name.
enum class Authorization { not_determined, restricted, denied, allowed };

// One didDiscoverPeripheral: call, copied. `id` is the peripheral's
// identifier: a Mac never shows a device's address.
struct Discovery {
  std::string id;
  std::optional<std::string> name;  // the peripheral's own name
  BleAdvertisement advertisement;
};

// The manager delegate's calls, made on the CoreBluetooth queue. They must
// return quickly and never throw.
class ManagerListener {
 public:
  ManagerListener() = default;
  ManagerListener(const ManagerListener&) = delete;
  ManagerListener& operator=(const ManagerListener&) = delete;
  ManagerListener(ManagerListener&&) = delete;
  ManagerListener& operator=(ManagerListener&&) = delete;
  virtual ~ManagerListener() = default;
  virtual void on_state(State state) noexcept = 0;
  virtual void on_discovered(Discovery discovery) noexcept = 0;
  virtual void on_connected(std::string id) noexcept = 0;
  virtual void on_connect_failed(std::string id, std::string reason) noexcept = 0;
  virtual void on_disconnected(std::string id) noexcept = 0;
};

// The peripheral delegate's calls, made on the CoreBluetooth queue. UUIDs
// are in lower case.
class PeripheralListener {
 public:
  PeripheralListener() = default;
  PeripheralListener(const PeripheralListener&) = delete;
  PeripheralListener& operator=(const PeripheralListener&) = delete;
  PeripheralListener(PeripheralListener&&) = delete;
  PeripheralListener& operator=(PeripheralListener&&) = delete;
  virtual ~PeripheralListener() = default;
  virtual void on_services(std::vector<std::string> uuids, std::optional<std::string> error) noexcept = 0;
  virtual void on_characteristics(std::string service, std::vector<std::string> uuids,
                                  std::optional<std::string> error) noexcept = 0;
  virtual void on_notify_state(std::string uuid, bool notifying, std::optional<std::string> error) noexcept = 0;
  virtual void on_value(std::string uuid, Bytes value) noexcept = 0;
  virtual void on_ready_to_write() noexcept = 0;
  virtual void on_services_modified() noexcept = 0;
};

// One peripheral seen by the manager's last scan, with a delegate of ours.
// Called from one thread at a time, never the manager's queue: each call is
// made on that queue, the actions without waiting, the look-ups waited for.
class Peripheral {
 public:
  Peripheral() = default;
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;
  Peripheral(Peripheral&&) = delete;
  Peripheral& operator=(Peripheral&&) = delete;
  // Cancels the connection and clears the delegate, waiting for the queue:
  // no listener call after, and the link is let go before it returns.
  virtual ~Peripheral() = default;

  virtual void connect() noexcept = 0;
  virtual void discover_services(const std::vector<std::string>& uuids) noexcept = 0;
  // False when the peripheral has no such service (in its last discovery).
  virtual bool discover_characteristics(const std::string& service) noexcept = 0;
  // False when no service has such a characteristic.
  virtual bool subscribe(const std::string& characteristic) noexcept = 0;
  [[nodiscard]] virtual bool can_send_write_without_response() noexcept = 0;
  virtual bool write_without_response(const std::string& characteristic, const Bytes& value) noexcept = 0;
};

// A CBCentralManager on a private serial dispatch queue, with a delegate of
// ours. Called from one thread at a time, never that queue: each call is
// made on the queue, without waiting.
class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  Manager(Manager&&) = delete;
  Manager& operator=(Manager&&) = delete;
  // Stops scanning and clears the delegate, waiting for the queue: no
  // listener call after.
  virtual ~Manager() = default;

  // Scans for peripherals offering `services`, every advertisement reported.
  virtual void scan(const std::vector<std::string>& services) noexcept = 0;
  virtual void stop_scan() noexcept = 0;
  // The peripheral `id` of the last scan, now reporting to `listener`; null
  // when the scan never saw it.
  virtual std::unique_ptr<Peripheral> peripheral(const std::string& id,
                                                 std::shared_ptr<PeripheralListener> listener) noexcept = 0;
};

// Whether macOS lets this process use Bluetooth, asked of the class without
// making a manager: making one is what brings the permission prompt.
Authorization authorization() noexcept;

// Null only when the system gave no manager.
std::unique_ptr<Manager> make_manager(std::shared_ptr<ManagerListener> listener) noexcept;

}  // namespace lofthaven::platform::cb
