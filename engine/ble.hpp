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
// Failures: what the Bluetooth layer expects to go wrong (no adapter, the
// phone gone, a characteristic missing, a scan refused) comes back as a value,
// a BleResult holding a BleFailure whose text a golfer can act on: the engine
// retries on it, so no exception is thrown and caught every few seconds while
// Bluetooth is away. Cancellation (boost::system::system_error with
// operation_aborted) and truly unexpected faults stay exceptions.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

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

// An expected failure of the Bluetooth layer, worded for the golfer.
struct BleFailure {
  std::string text;
};

template <typename T>
using BleResult = boost::system::result<T, BleFailure>;

// What BleResult::value() throws when it holds a failure: a caller that
// reads a value without looking has met something it did not expect.
class BleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Found by boost::system::result through argument-dependent lookup.
[[noreturn]] inline void throw_exception_from_error(const BleFailure& failure,
                                                    const boost::source_location& /*where*/) {
  throw BleError{failure.text};
}

class BleConnection {
 public:
  BleConnection() = default;
  BleConnection(const BleConnection&) = delete;
  BleConnection& operator=(const BleConnection&) = delete;
  BleConnection(BleConnection&&) = delete;
  BleConnection& operator=(BleConnection&&) = delete;
  virtual ~BleConnection() = default;

  // Subscribes to notifications of the characteristic `uuid`.
  virtual boost::asio::awaitable<BleResult<void>> subscribe(std::string uuid, NotifyHandler on_value) = 0;

  // Writes `value` to the characteristic `uuid` without response.
  virtual boost::asio::awaitable<BleResult<void>> write_without_response(std::string uuid, Bytes value) = 0;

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
  // that `accept` takes, or nullopt when the time runs out. A failure when
  // scanning itself fails.
  virtual boost::asio::awaitable<BleResult<std::optional<BleDevice>>> scan(std::vector<std::string> service_filter,
                                                                           BlePredicate accept,
                                                                           std::chrono::milliseconds limit) = 0;

  // Connects to a device that scan() returned.
  virtual boost::asio::awaitable<BleResult<std::unique_ptr<BleConnection>>> connect(const BleDevice& device) = 0;

  // Checks that a Bluetooth adapter is present and powered: true when it is,
  // a failure saying what is wrong otherwise. False: this central cannot
  // tell before it scans (the scan reports it then).
  virtual boost::asio::awaitable<BleResult<bool>> check_adapter() { co_return false; }
};

}  // namespace lofthaven
