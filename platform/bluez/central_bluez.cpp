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
//
// This file is the central (the adapter, the scan); the connection is
// connection_bluez.cpp and the bus with its mirror bluez_bus.cpp.
#include "platform/bluez/central_bluez.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "engine/scope_exit.hpp"
#include "platform/bluez/bluez_bus.hpp"
#include "platform/bluez/connection_bluez.hpp"
#include "platform/central.hpp"

namespace lofthaven::platform {
namespace {

using namespace lofthaven::platform::bluez;

// Whether a call failed with the D-Bus error `name`.
bool failed_with(const BusResult<sdbus::MethodReply>& reply, const char* name) {
  return !reply && reply.error().name == name;
}

// The controller's "no RSSI available" (HCI); never a reading.
constexpr std::int16_t RSSI_UNAVAILABLE = 127;

// What is left of a scan's time for one call: a BlueZ that does not answer
// must not stretch the scan past its limit.
std::chrono::microseconds remaining(Clock::time_point deadline) {
  return std::max(std::chrono::microseconds{1000},
                  std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
}

// Only while the scan runs are devices heard.
class StopListening {
 public:
  explicit StopListening(BluezBus& bus) : bus_{bus} {}
  StopListening(const StopListening&) = delete;
  StopListening& operator=(const StopListening&) = delete;
  ~StopListening() { bus_.stop_listening(); }

 private:
  BluezBus& bus_;
};

// However the scan ends (found, timed out, failed, cancelled): stop discovering.
class StopDiscovery {
 public:
  StopDiscovery(std::shared_ptr<BluezBus> bus, std::string adapter)
      : bus_{std::move(bus)}, adapter_{std::move(adapter)} {}
  StopDiscovery(const StopDiscovery&) = delete;
  StopDiscovery& operator=(const StopDiscovery&) = delete;
  ~StopDiscovery() {
    if (bus_->bluez_present()) {
      bus_->send(adapter_, ADAPTER, "StopDiscovery");
    }
  }

 private:
  std::shared_ptr<BluezBus> bus_;
  std::string adapter_;
};

class BluezCentral final : public BleCentral {
 public:
  explicit BluezCentral(BluezSettings settings) : settings_{settings} {}

  asio::awaitable<BleResult<std::optional<BleDevice>>> scan(std::vector<std::string> service_filter,
                                                            BlePredicate accept,
                                                            std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    const auto opened = open_bus(co_await asio::this_coro::executor);
    if (!opened) {
      co_return opened.error();
    }
    const auto& bus = *opened;
    // Only what is heard from here on counts; the daemon must stay the same.
    bus->listen_for_advertisements();
    const StopListening stop_listening{*bus};
    const auto losses = bus->service_losses();
    const auto adapter = co_await start_discovery(*bus, service_filter, deadline);
    if (!adapter) {
      co_return adapter.error();
    }
    const StopDiscovery stop{bus, *adapter};
    co_return co_await watch(*bus, *adapter, accept, losses, deadline);
  }

  asio::awaitable<BleResult<bool>> check_adapter() override {
    const auto opened = open_bus(co_await asio::this_coro::executor);
    if (!opened) {
      co_return opened.error();
    }
    auto& bus = **opened;
    auto refreshed = co_await bus.refresh(std::chrono::seconds{5});
    if (!refreshed) {
      co_return refreshed.error();
    }
    if (auto ready = adapter_ready(bus, first_adapter(bus)); !ready) {
      co_return ready.error();
    }
    co_return true;
  }

  asio::awaitable<BleResult<std::unique_ptr<BleConnection>>> connect(const BleDevice& device) override {
    if (!bus_ || !bus_->bluez_present()) {
      co_return BleFailure{NO_SERVICE};
    }
    auto connection = std::make_unique<BluezConnection>(bus_, device.id, settings_.resolve_limit);
    // Failed, timed out or cancelled: BlueZ may have the link up, or bring
    // it up yet; without a Disconnect it keeps it with nobody using it.
    bool kept = false;
    const ScopeExit let_go{[&] {
      if (!kept) {
        connection->disconnect();
      }
    }};
    auto opened = co_await connection->open();
    if (!opened) {
      co_return opened.error();
    }
    kept = true;
    co_return std::move(connection);
  }

 private:
  // A plain call, not a coroutine: it is made at every retry while
  // Bluetooth is missing.
  BleResult<std::shared_ptr<BluezBus>> open_bus(const asio::any_io_executor& executor) {
    if (!bus_ || bus_->dead()) {
      bus_.reset();
      auto opened = BluezBus::open(executor, settings_.call_limit);
      if (!opened) {
        return opened;
      }
      bus_ = *opened;
    }
    return bus_;
  }

  // The mirror read afresh, the adapter checked, and discovery started on
  // it; returns the adapter.
  static asio::awaitable<BleResult<std::string>> start_discovery(BluezBus& bus,
                                                                 const std::vector<std::string>& service_filter,
                                                                 Clock::time_point deadline) {
    auto refreshed = co_await bus.refresh(remaining(deadline));
    if (!refreshed) {
      co_return refreshed.error();
    }
    const auto adapter = first_adapter(bus);
    if (auto ready = adapter_ready(bus, adapter); !ready) {
      co_return ready.error();
    }
    // Another program (a desktop's Bluetooth panel) discovering without a
    // filter makes BlueZ's discovery unfiltered once ours joins it: our
    // DuplicateData is then void and a phone lying still is never signalled
    // again. What that discovery already heard counts for this scan.
    if (value_of<bool>(*bus.props(*adapter, ADAPTER), "Discovering").value_or(false)) {
      bus.hear_devices_with_rssi();
    }
    auto filtered = co_await set_discovery_filter(bus, *adapter, service_filter, deadline);
    if (!filtered) {
      co_return scan_failure(filtered.error());
    }
    auto started = co_await start_discovery(bus, *adapter, remaining(deadline));
    if (!started) {
      co_return scan_failure(started.error());
    }
    co_return BleResult<std::string>{boost::system::in_place_value, *adapter};
  }

  // Waits for a device `accept` takes among those heard; nullopt at
  // `deadline`. A failure when the daemon or the adapter goes.
  static asio::awaitable<BleResult<std::optional<BleDevice>>> watch(BluezBus& bus, const std::string& adapter,
                                                                    const BlePredicate& accept, std::uint64_t losses,
                                                                    Clock::time_point deadline) {
    AsioBus::Waiter waiter{bus.pump()};
    for (;;) {
      // A daemon that restarted has forgotten this scan's discovery.
      if (!bus.bluez_present() || bus.service_losses() != losses) {
        co_return BleFailure{NO_SERVICE};
      }
      if (auto ready = adapter_ready(bus, adapter); !ready) {
        co_return ready.error();
      }
      if (auto device = first_accepted(bus, adapter, accept)) {
        co_return device;
      }
      const bool woken = co_await waiter.wait(deadline);
      if (!woken) {
        co_return std::nullopt;
      }
    }
  }

  // DuplicateData has BlueZ report every advertisement, also of a device it
  // heard before the scan. An older BlueZ that does not know the key refuses
  // the whole filter, so then the filter is set without it.
  static asio::awaitable<BusResult<sdbus::MethodReply>> set_discovery_filter(
      BluezBus& bus, const std::string& adapter, const std::vector<std::string>& service_filter,
      Clock::time_point deadline) {
    std::map<std::string, sdbus::Variant> filter{{"UUIDs", sdbus::Variant{service_filter}},
                                                 {"Transport", sdbus::Variant{std::string{"le"}}},
                                                 {"DuplicateData", sdbus::Variant{true}}};
    auto set = [&]() -> asio::awaitable<BusResult<sdbus::MethodReply>> {
      co_return co_await bus.call(
          adapter, ADAPTER, "SetDiscoveryFilter", [&filter](sdbus::MethodCall& message) { message << filter; },
          remaining(deadline));
    };
    auto reply = co_await set();
    if (failed_with(reply, "org.bluez.Error.InvalidArguments")) {
      filter.erase("DuplicateData");
      reply = co_await set();
    }
    co_return reply;
  }

  // Discovery that is already running (for us) is as good as started.
  static asio::awaitable<BusResult<void>> start_discovery(BluezBus& bus, const std::string& adapter,
                                                          std::chrono::microseconds timeout) {
    const auto reply = co_await bus.call(adapter, ADAPTER, "StartDiscovery", {}, timeout);
    if (!reply && !failed_with(reply, "org.bluez.Error.InProgress")) {
      co_return reply.error();
    }
    co_return BusResult<void>{};
  }

  static std::optional<std::string> first_adapter(const BluezBus& bus) {
    for (const auto& [path, interfaces] : bus.objects()) {
      if (interfaces.contains(ADAPTER)) {
        return path;
      }
    }
    return std::nullopt;
  }

  static BleResult<void> adapter_ready(const BluezBus& bus, const std::optional<std::string>& adapter) {
    const Props* props = adapter ? bus.props(*adapter, ADAPTER) : nullptr;
    if (props == nullptr) {
      return BleFailure{NO_ADAPTER};
    }
    if (!value_of<bool>(*props, "Powered").value_or(false)) {
      return BleFailure{POWERED_OFF};
    }
    return {};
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
