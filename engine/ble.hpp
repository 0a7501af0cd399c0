#pragma once
// What the engine needs of a Bluetooth LE central. Platform backends live in
// platform/ (BlueZ on Linux, the Windows Runtime on Windows, CoreBluetooth on macOS;
// a "not available" central elsewhere); tests use in-process fakes. The engine never sees a platform type.
//
// Threading: every awaitable below is started and resumed on the engine's
// executor (the one the calling coroutine runs on). A backend that works on a
// thread of its own must hand results back to that executor. Notification
// handlers are the exception: see NotifyHandler.
//
// Failures: scan, connect, subscribe and write report failures by throwing
// BleError whose what() is a text a golfer can act on.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/bytes.hpp"

namespace lofthaven {

struct BleDevice {
  std::string id;                   // backend handle, e.g. a D-Bus object path
  std::optional<std::string> name;  // the device's own name, when known
  // For people reading a diagnosis, where the system gives them; the engine
  // never looks at them.
  std::optional<std::string> address{};       // e.g. "F0:0D:1F:AC:E0:01"
  std::optional<std::string> address_type{};  // "public" or "random"
};

struct BleAdvertisement {
  std::vector<std::string> service_uuids;  // as reported, any letter case
  std::optional<std::string> local_name;
  std::optional<int> rssi{};  // signal strength in dBm, where the system gives it
};

using BlePredicate = std::function<bool(const BleDevice&, const BleAdvertisement&)>;

// Called once per notification, in arrival order, possibly on a thread of the
// Bluetooth layer. It must return quickly and never block that thread.
using NotifyHandler = std::function<void(std::string_view characteristic_uuid, Bytes value)>;

class BleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BleConnection {
 public:
  BleConnection() = default;
  BleConnection(const BleConnection&) = delete;
  BleConnection& operator=(const BleConnection&) = delete;
  BleConnection(BleConnection&&) = delete;
  BleConnection& operator=(BleConnection&&) = delete;
  virtual ~BleConnection() = default;

  // Subscribes to notifications of the characteristic `uuid`. Throws BleError.
  virtual boost::asio::awaitable<void> subscribe(std::string uuid, NotifyHandler on_value) = 0;

  // Writes `value` to the characteristic `uuid` without response. Throws BleError.
  virtual boost::asio::awaitable<void> write_without_response(std::string uuid, Bytes value) = 0;

  // Whether the link to the device is still up. Cheap; never blocks.
  [[nodiscard]] virtual bool is_connected() = 0;

  // Best effort, never throws. After it returns no handler is called again.
  virtual void disconnect() noexcept = 0;
};

class BleCentral {
 public:
  BleCentral() = default;
  BleCentral(const BleCentral&) = delete;
  BleCentral& operator=(const BleCentral&) = delete;
  BleCentral(BleCentral&&) = delete;
  BleCentral& operator=(BleCentral&&) = delete;
  virtual ~BleCentral() = default;

  // Scans with `service_filter` for at most `limit`; returns the first device
  // that `accept` takes, or nullopt when the time runs out. Throws BleError
  // when scanning itself fails.
  virtual boost::asio::awaitable<std::optional<BleDevice>> scan(std::vector<std::string> service_filter,
                                                                BlePredicate accept,
                                                                std::chrono::milliseconds limit) = 0;

  // Connects to a device that scan() returned. Throws BleError.
  virtual boost::asio::awaitable<std::unique_ptr<BleConnection>> connect(const BleDevice& device) = 0;

  // Checks that a Bluetooth adapter is present and powered: returns true when
  // it is, throws BleError saying what is wrong otherwise. False: this
  // central cannot tell before it scans (the scan reports it then).
  virtual boost::asio::awaitable<bool> check_adapter() { co_return false; }
};

}  // namespace lofthaven
