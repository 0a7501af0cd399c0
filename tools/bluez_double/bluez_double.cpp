// The double keeps one record per device and publishes it through sdbus-c++
// objects whose getters read that record; every change is announced the way
// BlueZ announces it (InterfacesAdded/Removed, PropertiesChanged). Records
// outlive the daemon's presence on the bus, as bluetoothd's storage outlives
// a restart. It runs on the executor's thread only, so it needs no locks.
#include "tools/bluez_double/bluez_double.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/bytes.hpp"
#include "engine/constants.hpp"
#include "platform/bluez/asio_bus/asio_bus.hpp"

namespace lofthaven::bluez_double {

namespace asio = boost::asio;
using platform::dbus::AsioBus;

namespace {

constexpr char ADAPTER[] = "org.bluez.Adapter1";
constexpr char DEVICE[] = "org.bluez.Device1";
constexpr char SERVICE[] = "org.bluez.GattService1";
constexpr char CHARACTERISTIC[] = "org.bluez.GattCharacteristic1";
constexpr char PROPERTIES[] = "org.freedesktop.DBus.Properties";

using Options = std::map<std::string, sdbus::Variant>;

// Turns an option into text for the record. A string comes back as it is and a uint16 517 as
// "517". Another type is shown by its D-Bus signature in angle brackets, so a bool reads "<b>" and
// shows up in the record instead of throwing.
std::string option_text(const sdbus::Variant& value) {
  if (value.containsValueOfType<std::string>()) {
    return value.get<std::string>();
  }
  if (value.containsValueOfType<std::uint16_t>()) {
    return std::to_string(value.get<std::uint16_t>());
  }
  return "<" + value.peekValueType() + ">";
}

}  // namespace

// Two lifetimes meet here. The bus objects come and go with start() and stop(), while the device
// records, the settings and the counters stay. A non-null connection means the daemon is running;
// the adapter may be null even then, after remove_adapter().
struct BluezDouble::Impl {
  // The method and property callbacks registered on the bus keep a raw pointer to this record, so
  // its address must not change and it must outlive its objects.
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
    // Number of the latest delayed Connect. A timer compares it with its own number to tell
    // whether the pending call is still the one it was set for.
    int connect_attempt = 0;
    int connects = 0;
    int disconnects = 0;
    // How often services were resolved. It is not reset by a disconnect or a restart, which keeps
    // later object paths different from earlier ones.
    int gatt_generation = 0;
    std::vector<std::uint8_t> value;
    std::vector<Write> writes;
    std::string shot_path;
    std::unique_ptr<sdbus::IObject> object;  // null while not in the tree
    std::unique_ptr<sdbus::IObject> service;
    std::unique_ptr<sdbus::IObject> shot;
    std::unique_ptr<sdbus::IObject> status;

    // The name, or without one the address with dashes for colons, as BlueZ does it:
    // "AA:BB:CC:DD:EE:FF" becomes "AA-BB-CC-DD-EE-FF".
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
  // Keyed by object path. The records sit behind unique_ptr and are not erased, which keeps the
  // pointers held by the bus callbacks valid.
  std::map<std::string, std::unique_ptr<Device>> devices;
  asio::steady_timer advertiser;

  bool powered = true;
  bool ours = false;               // the central's discovery session
  bool held = false;               // another client's
  // Kept equal to "adapter present, powered, and ours or held" by update_discovery(). While it is
  // true the adapter exists.
  bool session = false;            // the adapter discovers
  std::set<std::string> reported;  // devices reported in this discovery session
  int discovery_starts = 0;
  // One counter for all devices, so consecutive reports get different readings.
  int rssi_step = 0;
  std::vector<std::string> filter_uuids;
  std::string filter_transport;
  bool duplicate_data = false;
  Resolve resolve = Resolve::before_reply;
  bool announce_connected = false;
  // Empty means that Connect succeeds; connect_message and connect_delay then play no part.
  std::string connect_error;
  std::string connect_message;
  std::chrono::milliseconds connect_delay{};        // before a failing Connect is answered
  std::chrono::milliseconds connect_reply_delay{};  // before a succeeding one is
  std::chrono::milliseconds busy_after_disconnect{};
  // The D-Bus error name StartDiscovery answers with; empty lets it succeed.
  std::string discovery_error;
  std::set<std::string> unknown_filter_keys;  // an older daemon's

  // The timer is built from the executor member, not from the moved-from parameter, so executor
  // must stay declared before advertiser. An sdbus::Error from start() leaves through here.
  Impl(BluezDouble& o, asio::any_io_executor ex, std::string bus)
      : owner{o}, executor{std::move(ex)}, address{std::move(bus)}, advertiser{executor} {
    start();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    try {
      stop();
    } catch (...) {
      // The double leaves the bus either way.
    }
  }

  void flush() {
    // There is no pump while the daemon is stopped or busy, and then this does nothing.
    if (pump) {
      pump->kick();
    }
  }

  // Nothing is read from the bus for `duration`: callers wait, and are
  // answered in order afterwards. Not from inside a served call (the pump
  // is running it): post it there.
  void go_busy(std::chrono::milliseconds duration) {
    if (!pump) {
      return;  // stopped, or busy already
    }
    pump->close();
    pump.reset();
    // The handler holds the timer itself, which would otherwise be destroyed, and its wait
    // cancelled, when this function returns.
    auto timer = std::make_shared<asio::steady_timer>(executor, duration);
    timer->async_wait([this, timer, token = alive](boost::system::error_code ec) {
      // If the daemon was stopped and started again during the pause, the token is the old
      // daemon's and false, so the new daemon keeps the pump that start() gave it.
      if (!ec && *token && connection && !pump) {
        pump = AsioBus::start(executor, *connection);
      }
    });
  }

  void start() {
    // Starting a running daemon changes nothing.
    if (connection) {
      return;
    }
    // The connection stays local until the name is ours. If the name cannot be had, the exception
    // leaves the member null and the daemon still counts as stopped.
    auto joined = sdbus::createSessionBusConnectionWithAddress(address);
    // The bus daemon frees the name of a connection that just closed (a
    // stopped daemon) a moment later, not at once.
    for (int attempt = 0;; ++attempt) {
      try {
        joined->requestName("org.bluez");
        break;
      } catch (const sdbus::Error&) {
        // Attempts 0 to 199 each wait 10 ms after failing, about two seconds together; attempt 200
        // passes the error on. The thread is blocked meanwhile.
        if (attempt == 200) {
          throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
      }
    }
    // A new flag for this run, not the old one set back to true: a timer left over from the
    // previous run holds the old flag and must go on reading false.
    alive = std::make_shared<bool>(true);
    connection = std::move(joined);
    root = sdbus::createObject(*connection, "/");
    // InterfacesAdded is sent on behalf of an object manager above the object, so this has to
    // exist before the adapter and the devices are announced.
    root->addObjectManager();
    make_adapter();
    for (auto& [path, device] : devices) {
      if (device->known) {
        publish(*device);
      }
    }
    // The pump starts last, when the adapter and the remembered devices are in place, so the first
    // call it serves finds a complete tree.
    pump = AsioBus::start(executor, *connection);
  }

  // Everything goes with the connection, announced by nothing but the name
  // leaving the bus.
  void stop() {
    if (!connection) {
      return;
    }
    *alive = false;
    advertiser.cancel();
    // Calls stop being served before the objects that would answer them are destroyed.
    if (pump) {
      pump->close();
      pump.reset();
    }
    for (auto& [path, device] : devices) {
      device->pending_connect.reset();  // its caller hears from the bus that nobody will answer
      forget_link(*device);
      // Nothing is announced, because the connection that would carry the signals is about to
      // close.
      remove_gatt(*device, false);
      device->object.reset();
    }
    // The objects are registered on the connection, so they go before it.
    adapter.reset();
    root.reset();
    connection.reset();
    // The central's discovery session ends with the daemon. The other client's hold, the power
    // state and the configured failures are kept for the next start().
    ours = false;
    session = false;
    reported.clear();
  }

  // Used by start() and restore_adapter(). The getters read the live fields, and a
  // PropertiesChanged signal sent by property name fetches its values through them. A field must
  // therefore be changed before its signal is emitted, or the old value goes out.
  void make_adapter() {
    adapter = sdbus::createObject(*connection, ADAPTER_PATH);
    adapter->registerMethod("SetDiscoveryFilter").onInterface(ADAPTER).implementedAs([this](const Options& filter) {
      // A daemon that does not know a key refuses the whole filter.
      for (const auto& [key, value] : filter) {
        if (unknown_filter_keys.contains(key)) {
          throw sdbus::Error{"org.bluez.Error.InvalidArguments", "Invalid arguments in method call"};
        }
      }
      // A new filter replaces the old one completely: a call with just Transport leaves the UUIDs
      // empty and DuplicateData false. The refusal above comes first, so a refused filter leaves
      // the earlier one in force.
      filter_uuids.clear();
      filter_transport.clear();
      duplicate_data = false;
      if (auto it = filter.find("UUIDs");
          it != filter.end() && it->second.containsValueOfType<std::vector<std::string>>()) {
        // Kept for filter_uuids() to hand back; it does not narrow what advertise_all() reports. A
        // value of another type is passed over and the list stays empty.
        filter_uuids = it->second.get<std::vector<std::string>>();
      }
      if (auto it = filter.find("Transport"); it != filter.end()) {
        filter_transport = option_text(it->second);
      }
      if (auto it = filter.find("DuplicateData"); it != filter.end() && it->second.containsValueOfType<bool>()) {
        duplicate_data = it->second.get<bool>();
      }
    });
    // The refusals are tried in order: radio off, a configured error, a session already open.
    // Another client's hold is no reason to refuse.
    adapter->registerMethod("StartDiscovery").onInterface(ADAPTER).implementedAs([this]() {
      if (!powered) {
        throw sdbus::Error{"org.bluez.Error.NotReady", "Resource Not Ready"};
      }
      if (!discovery_error.empty()) {
        throw sdbus::Error{discovery_error, "Operation failed"};
      }
      if (ours) {
        throw sdbus::Error{"org.bluez.Error.InProgress", "Operation already in progress"};
      }
      // Counted after the refusals, so discovery_starts() gives the accepted calls.
      ++discovery_starts;
      ours = true;
      // Reads the flag set just above. If discovery begins here, the first device reports are
      // emitted before this call is answered.
      update_discovery();
      if (owner.on_discovery) {
        owner.on_discovery();
      }
    });
    adapter->registerMethod("StopDiscovery").onInterface(ADAPTER).implementedAs([this]() {
      if (!ours) {
        throw sdbus::Error{"org.bluez.Error.Failed", "No discovery started"};
      }
      ours = false;
      // With another client still holding discovery the adapter goes on discovering, and
      // Discovering is not signalled.
      update_discovery();
    });
    adapter->registerProperty("Address").onInterface(ADAPTER).withGetter(
        [] { return std::string{"00:1A:7D:DA:71:13"}; });
    adapter->registerProperty("Name").onInterface(ADAPTER).withGetter([] { return std::string{"bluez-double"}; });
    adapter->registerProperty("Powered").onInterface(ADAPTER).withGetter([this] { return powered; });
    adapter->registerProperty("Discovering").onInterface(ADAPTER).withGetter([this] { return session; });
    // The interface has to be registered in full before it can be announced with its properties.
    adapter->finishRegistration();
    adapter->emitInterfacesAddedSignal();
  }

  // Looks a record up by the path that add_device() or remember_device() returned; another path
  // throws std::invalid_argument.
  [[nodiscard]] Device& device(const std::string& path) const {
    auto it = devices.find(path);
    if (it == devices.end()) {
      throw std::invalid_argument{"no such device: " + path};
    }
    return *it->second;
  }

  // Makes the record and its path without touching the bus: address "AA:BB:CC:DD:EE:FF" gives
  // ".../dev_AA_BB_CC_DD_EE_FF" under the adapter's path.
  Device& record(const DeviceProfile& profile, bool advertising) {
    std::string path = std::string{ADAPTER_PATH} + "/dev_";
    for (char c : profile.address) {
      path += c == ':' ? '_' : c;
    }
    // Checked before the insertion below, which would otherwise replace a record that bus
    // callbacks point to.
    if (devices.contains(path)) {
      throw std::invalid_argument{"device added twice: " + path};
    }
    auto& d = *(devices[path] = std::make_unique<Device>());
    d.path = path;
    d.profile = profile;
    d.advertising = advertising;
    return d;
  }

  // Puts the device into the object tree, announced with InterfacesAdded.
  void publish(Device& d) {
    // Nothing to do while the daemon is stopped, while the adapter is gone, or when the device is
    // in the tree already. Callers need not check.
    if (!connection || !adapter || d.object) {
      return;
    }
    // Stays true when the object is removed later; start() and restore_adapter() use it to decide
    // which devices to put back.
    d.known = true;
    d.object = sdbus::createObject(*connection, d.path);
    auto& o = *d.object;
    auto* dp = &d;
    // Registered with a Result, so the reply may be sent after this callback returns. connect()
    // needs that for its delays.
    o.registerMethod("Connect").onInterface(DEVICE).implementedAs(
        [this, dp](sdbus::Result<>&& result) { connect(*dp, std::move(result)); });
    o.registerMethod("Disconnect").onInterface(DEVICE).implementedAs([this, dp]() {
      // Counts calls, including those refused below as not connected.
      ++dp->disconnects;
      // Still connecting means that a Connect is unanswered, or that the link is up but its
      // services are not resolved.
      const bool connecting = dp->pending_connect || (dp->connected && !dp->resolved);
      if (connecting && busy_after_disconnect.count() > 0) {
        asio::post(executor, [this, token = alive, duration = busy_after_disconnect] {
          if (*token) {
            go_busy(duration);
          }
        });
      }
      if (dp->pending_connect) {
        // Taking the pending result out also ends the attempt: its timer later finds nothing
        // pending and returns.
        auto pending = std::move(*dp->pending_connect);
        dp->pending_connect.reset();
        pending.returnError(sdbus::Error{"org.bluez.Error.Failed", "Cancelled"});
        // Cancelling was all there was to do, so the Disconnect succeeds. A Connect may also have
        // been pending on a link already up; then that link is taken down below.
        if (!dp->connected) {
          return;
        }
      }
      if (!dp->connected) {
        throw sdbus::Error{"org.bluez.Error.NotConnected", "Not Connected"};
      }
      link_down(*dp);
    });
    o.registerProperty("Address").onInterface(DEVICE).withGetter([dp] { return dp->profile.address; });
    // An iPhone advertises from a random private address.
    o.registerProperty("AddressType").onInterface(DEVICE).withGetter([] { return std::string{"random"}; });
    o.registerProperty("Name").onInterface(DEVICE).withGetter([dp] { return dp->profile.name; });
    o.registerProperty("Alias").onInterface(DEVICE).withGetter([dp] { return dp->alias(); });
    o.registerProperty("UUIDs").onInterface(DEVICE).withGetter([dp] { return dp->profile.uuids; });
    o.registerProperty("Adapter").onInterface(DEVICE).withGetter([] { return sdbus::ObjectPath{ADAPTER_PATH}; });
    o.registerProperty("Paired").onInterface(DEVICE).withGetter([] { return false; });
    o.registerProperty("Connected").onInterface(DEVICE).withGetter([dp] { return dp->connected; });
    // The daemon leaves RSSI out of the tree while it has none; sd-bus cannot
    // leave out a registered property, so "none" reads 0 here, the value the
    // daemon itself keeps for it (no real reading is 0 dBm).
    o.registerProperty("RSSI").onInterface(DEVICE).withGetter(
        [dp] { return dp->rssi_known ? dp->rssi : std::int16_t{0}; });
    o.registerProperty("ServicesResolved").onInterface(DEVICE).withGetter([dp] { return dp->resolved; });
    o.finishRegistration();
    o.emitInterfacesAddedSignal();
  }

  // One advertisement heard while discovering: a device new to the tree is
  // added, a known one gets a new RSSI.
  void report(Device& d) {
    reported.insert(d.path);
    d.rssi_known = true;
    // Without a fixed value the readings run from -40 down to -59 and begin again: step 0 gives
    // -40, step 19 gives -59, step 20 gives -40. The step advances even when a fixed value is
    // used, since the argument is evaluated either way.
    d.rssi = d.fixed_rssi.value_or(static_cast<std::int16_t>(-40 - (rssi_step++ % 20)));
    if (!d.object) {
      // The new object's announcement carries the RSSI already, so no separate change signal
      // follows.
      publish(d);
      return;
    }
    emit_device_properties(d, {{"RSSI", sdbus::Variant{d.rssi}}}, {});
  }

  // RSSI is no property of the objects (the daemon leaves it out while it
  // does not know it), so its changes are signalled by hand.
  static void emit_device_properties(Device& d, const Options& changed, const std::vector<std::string>& invalidated) {
    auto signal = d.object->createSignal(PROPERTIES, "PropertiesChanged");
    // The three arguments in the order of the standard signal: interface, changed values, names of
    // properties that lost their value. The last serves for an RSSI that is no longer known.
    signal << std::string{DEVICE} << changed << invalidated;
    d.object->emitSignal(signal);
  }

  void advertise_all() {
    for (auto& [path, device] : devices) {
      auto& d = *device;
      // Another client's discovery without a filter makes the daemon's
      // discovery unfiltered: DuplicateData is then void, and a new RSSI is
      // signalled only when it moves by 8 dBm, which a phone lying still
      // never does.
      const bool repeats = duplicate_data && !held;
      // With DuplicateData in force a device is reported at each tick; otherwise once per
      // discovery session. A connected device is skipped.
      if (d.advertising && !d.connected && (repeats || !reported.contains(path))) {
        report(d);
      }
    }
  }

  void arm_advertiser() {
    // Setting a new expiry also cancels a wait still pending, so arming twice leaves one chain of
    // ticks, not two.
    advertiser.expires_after(std::chrono::milliseconds{100});
    advertiser.async_wait([this, token = alive](boost::system::error_code ec) {
      // The chain ends here, by not arming again, when the timer was cancelled, the daemon stopped
      // or discovery ended.
      if (ec || !*token || !session) {
        return;
      }
      advertise_all();
      flush();
      arm_advertiser();
    });
  }

  void update_discovery() {
    // ours is left alone when the power goes off, so the central's session resumes when it comes
    // back on.
    const bool now = adapter && powered && (ours || held);
    // A second client joining changes nothing. If discovery is already held, StartDiscovery ends
    // here: the reported devices are not cleared and those heard before are not announced again.
    if (now == session) {
      return;
    }
    session = now;
    adapter->emitPropertiesChangedSignal(ADAPTER, {"Discovering"});
    if (session) {
      // Cleared before the first round, so devices that are advertising now are reported at once
      // and not after the first 100 ms.
      reported.clear();
      advertise_all();
      arm_advertiser();
    } else {
      advertiser.cancel();
      for (auto& [path, device] : devices) {
        if (device->rssi_known && device->object) {
          // Readings are valid during discovery; once it ends the property is signalled as
          // invalidated, with no new value.
          device->rssi_known = false;
          emit_device_properties(*device, {}, {"RSSI"});
        }
      }
    }
    flush();
  }

  void connect(Device& d, sdbus::Result<>&& result) {
    ++d.connects;
    // One Connect at a time for a device. The refused call has been counted above but leaves the
    // pending one untouched.
    if (d.pending_connect) {
      result.returnError(sdbus::Error{"org.bluez.Error.InProgress", "In Progress"});
      return;
    }
    // Copied now, so a delayed attempt keeps the outcome configured when it was made, even if
    // fail_connect() is called meanwhile.
    std::optional<sdbus::Error> error;
    if (!connect_error.empty()) {
      error.emplace(connect_error, connect_message);
    }
    // The delays are alternatives: with 200 ms set for failures and 50 ms for successes, a failing
    // Connect waits 200 ms, not 250.
    const auto delay = error ? connect_delay : connect_reply_delay;
    if (delay.count() == 0) {
      finish_connect(d, result, error);
      return;
    }
    // Kept in the record so that a Disconnect can answer it and stop() can drop it before the
    // timer fires.
    d.pending_connect.emplace(std::move(result));
    auto timer = std::make_shared<asio::steady_timer>(executor, delay);
    timer->async_wait([this, timer, token = alive, path = d.path, attempt = ++d.connect_attempt,
                       error](boost::system::error_code ec) {
      auto it = devices.find(path);
      if (ec || !*token || it == devices.end()) {
        return;
      }
      auto& dev = *it->second;
      // The number matters when a cancelled attempt was followed by a new one: timer 1 then finds
      // a pending call, but it belongs to attempt 2, and 1 must not answer it.
      if (!dev.pending_connect || dev.connect_attempt != attempt) {
        return;  // cancelled by a Disconnect
      }
      auto pending = std::move(*dev.pending_connect);
      // Cleared before finishing, so the owner's callback does not see a device that still counts
      // as connecting.
      dev.pending_connect.reset();
      finish_connect(dev, pending, error);
      flush();
    });
  }

  void finish_connect(Device& d, sdbus::Result<>& result, const std::optional<sdbus::Error>& error) {
    if (error) {
      result.returnError(*error);
      return;
    }
    // The adapter, and the device's object with it, may have been removed during the delay.
    if (!d.object) {
      result.returnError(sdbus::Error{"org.freedesktop.DBus.Error.UnknownObject", "Device gone"});
      return;
    }
    if (d.connected) {
      result.returnResults();  // "already connected": a plain reply, no signal
      return;
    }
    // The property reads true from here on, but a signal is sent only if announce_connected is
    // set; without it a client learns of the link from the reply.
    d.connected = true;
    if (announce_connected) {
      d.object->emitPropertiesChangedSignal(DEVICE, {"Connected"});
    }
    // With before_reply the GATT objects and ServicesResolved are emitted ahead of the reply. With
    // after_reply they follow in a later turn of the executor. Another setting leaves the services
    // unresolved.
    if (resolve == Resolve::before_reply) {
      resolve_services(d);
      result.returnResults();
    } else {
      result.returnResults();
      if (resolve == Resolve::after_reply) {
        asio::post(executor, [this, token = alive, path = d.path] {
          // The link or the daemon may have gone between the post and this turn, so both are
          // looked at again.
          if (auto it = devices.find(path); *token && it != devices.end() && it->second->connected) {
            resolve_services(*it->second);
            flush();
          }
        });
      }
    }
    // Called last, after the reply was given, and not for a Connect that found the link already
    // up.
    if (owner.on_connect) {
      owner.on_connect(d.path);
    }
  }

  // Four lower-case hex digits filled from the right, so 0x0010 gives "0010"; bits above the
  // lowest sixteen are dropped.
  static std::string hex4(int value) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, value >>= 4) {
      text[static_cast<std::size_t>(i)] = HEX_DIGITS[value & 0xf];
    }
    return text;
  }

  // sdbus-c++ registers a member as its registrator goes out of scope; the
  // analyzer loses the callbacks there and calls each a leak.
  // NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
  void resolve_services(Device& d) {
    // Each connection's attribute handles, hence object paths, are new.
    const int handle = 0x0010 + 0x0010 * d.gatt_generation++;
    // The first connection gets service0010 with char0011 and char0013, the second service0020
    // with char0021 and char0023.
    const auto service_path = d.path + "/service" + hex4(handle);
    d.service = sdbus::createObject(*connection, service_path);
    d.service->registerProperty("UUID").onInterface(SERVICE).withGetter([] { return std::string{SERVICE_UUID}; });
    d.service->registerProperty("Primary").onInterface(SERVICE).withGetter([] { return true; });
    d.service->registerProperty("Device").onInterface(SERVICE).withGetter(
        [p = d.path] { return sdbus::ObjectPath{p}; });
    d.service->finishRegistration();
    d.service->emitInterfacesAddedSignal();

    d.shot_path = service_path + "/char" + hex4(handle + 1);
    d.shot = characteristic(d, service_path, d.shot_path, SHOT_UUID, "notify");
    d.status = characteristic(d, service_path, service_path + "/char" + hex4(handle + 3), STATUS_UUID,
                              "write-without-response");
    // Set and signalled last: a client that acts on ServicesResolved finds the service and both
    // characteristics in the tree.
    d.resolved = true;
    d.object->emitPropertiesChangedSignal(DEVICE, {"ServicesResolved"});
  }

  std::unique_ptr<sdbus::IObject> characteristic(Device& d, const std::string& service_path, const std::string& path,
                                                 std::string_view uuid, const char* flag) {
    auto object = sdbus::createObject(*connection, path);
    auto* dp = &d;
    // The callback that keeps this pointer is owned by the object it points to, so it cannot
    // outlive it.
    auto* raw = object.get();
    const std::string id{uuid};
    object->registerMethod("StartNotify").onInterface(CHARACTERISTIC).implementedAs([this, dp, raw, id]() {
      if (id != SHOT_UUID) {
        throw sdbus::Error{"org.bluez.Error.NotSupported", "Operation is not supported"};
      }
      // Opens the way for notify(), which sends nothing until this is set.
      dp->notifying = true;
      raw->emitPropertiesChangedSignal(CHARACTERISTIC, {"Notifying"});
      if (owner.on_subscribe) {
        owner.on_subscribe(dp->path);
      }
    });
    object->registerMethod("StopNotify").onInterface(CHARACTERISTIC).implementedAs([dp]() { dp->notifying = false; });
    object->registerMethod("ReadValue").onInterface(CHARACTERISTIC).implementedAs([dp](const Options&) {
      return dp->value;
    });
    object->registerMethod("WriteValue")
        .onInterface(CHARACTERISTIC)
        .implementedAs([this, dp, id](const std::vector<std::uint8_t>& value, const Options& options) {
          Write write{id, Bytes(value.begin(), value.end()), {}};
          for (const auto& [key, option] : options) {
            write.options[key] = option_text(option);
          }
          // Recorded before the callback runs, so writes() already contains this write when the
          // owner looks from inside it.
          dp->writes.push_back(write);
          if (owner.on_write) {
            owner.on_write(dp->path, write);
          }
        });
    object->registerProperty("UUID").onInterface(CHARACTERISTIC).withGetter([id] { return std::string{id}; });
    object->registerProperty("Service").onInterface(CHARACTERISTIC).withGetter([service_path] {
      return sdbus::ObjectPath{service_path};
    });
    object->registerProperty("Flags").onInterface(CHARACTERISTIC).withGetter([f = std::string{flag}] {
      return std::vector<std::string>{f};
    });
    object->registerProperty("Notifying").onInterface(CHARACTERISTIC).withGetter([dp, id] {
      // The flag belongs to the device, not to one characteristic, so the other one has to answer
      // false by its UUID.
      return id == SHOT_UUID && dp->notifying;
    });
    object->registerProperty("Value").onInterface(CHARACTERISTIC).withGetter([dp, id] {
      return id == SHOT_UUID ? dp->value : std::vector<std::uint8_t>{};
    });
    object->finishRegistration();
    object->emitInterfacesAddedSignal();
    return object;
  }
  // NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

  static void remove_gatt(Device& d, bool announce) {
    // Characteristics go before the service that contains them, and the removal is announced while
    // the object still exists.
    for (auto* object : {&d.status, &d.shot, &d.service}) {
      if (*object) {
        if (announce) {
          (*object)->emitInterfacesRemovedSignal();
        }
        object->reset();
      }
    }
    d.shot_path.clear();
  }

  // The link is gone without a word on the bus (its objects go with it).
  void forget_link(Device& d) const {
    // Remembered before the flags are cleared: the owner hears of a disconnect just when a link
    // was up, and finds it already down when it asks.
    const bool was = d.connected;
    d.connected = false;
    d.resolved = false;
    d.notifying = false;
    d.rssi_known = false;
    if (was && owner.on_disconnect) {
      owner.on_disconnect(d.path);
    }
  }

  // The announced end of a link, shared by the Disconnect method and drop_link(). A device without
  // a link is left alone and the owner is not told.
  void link_down(Device& d) {
    if (!d.connected) {
      return;
    }
    d.connected = false;
    d.resolved = false;
    if (d.notifying) {
      d.notifying = false;
      // Has to come before remove_gatt(), which destroys the characteristic that sends this
      // signal.
      d.shot->emitPropertiesChangedSignal(CHARACTERISTIC, {"Notifying"});
    }
    remove_gatt(d, true);
    // Both fields were cleared above, so the signal carries false for each.
    d.object->emitPropertiesChangedSignal(DEVICE, {"Connected", "ServicesResolved"});
    flush();
    if (owner.on_disconnect) {
      owner.on_disconnect(d.path);
    }
  }

  void remove_adapter() {
    // An adapter already removed stays so, without a second announcement.
    if (!adapter) {
      return;
    }
    advertiser.cancel();
    session = false;
    ours = false;
    reported.clear();
    for (auto& [path, device] : devices) {
      auto& d = *device;
      if (d.object) {
        // The tree is taken down from the leaves: characteristics and service, then the device,
        // and the adapter after all the devices. A link ends without a Connected signal, since its
        // object is gone.
        remove_gatt(d, true);
        d.object->emitInterfacesRemovedSignal();
        d.object.reset();
      }
      forget_link(d);
    }
    adapter->emitInterfacesRemovedSignal();
    adapter.reset();
    flush();
  }

  void restore_adapter() {
    // Needs a running daemon; after vanish() it is start() that brings the adapter back.
    if (adapter || !connection) {
      return;
    }
    make_adapter();
    for (auto& [path, device] : devices) {
      if (device->known) {
        publish(*device);
      }
    }
    flush();
  }
};

BluezDouble::BluezDouble(asio::any_io_executor executor, const std::string& bus_address) {
  try {
    impl_ = std::make_unique<Impl>(*this, std::move(executor), bus_address);
  } catch (const sdbus::Error& e) {
    // An error from the bus comes out as std::runtime_error with its D-Bus name and message; other
    // exceptions pass through unchanged.
    throw std::runtime_error{"BlueZ double: " + e.getName() + ": " + e.getMessage()};
  }
}

// Defined here, where Impl is complete, as the unique_ptr needs to destroy it.
BluezDouble::~BluezDouble() = default;

std::string BluezDouble::add_device(const DeviceProfile& profile) {
  auto& d = impl_->record(profile, true);
  // Outside discovery the device is just recorded; it enters the tree when a discovery session
  // hears it.
  if (impl_->session) {
    impl_->report(d);
    impl_->flush();
  }
  return d.path;
}

// A device in the tree that is not heard: published without waiting for discovery, not advertising
// and with no RSSI.
std::string BluezDouble::remember_device(const DeviceProfile& profile) {
  auto& d = impl_->record(profile, false);
  impl_->publish(d);
  impl_->flush();
  return d.path;
}

void BluezDouble::set_advertising(const std::string& device, bool advertising) {
  auto& d = impl_->device(device);
  d.advertising = advertising;
  // Reported at once instead of at the next tick. Switching advertising off signals nothing; the
  // reports just cease.
  if (advertising && impl_->session && !d.connected) {
    impl_->report(d);
    impl_->flush();
  }
}

void BluezDouble::set_name(const std::string& device, const std::string& name) {
  auto& d = impl_->device(device);
  d.profile.name = name;
  if (d.object) {
    // Alias is derived from the name, so both change; an empty name makes it fall back to the
    // address.
    d.object->emitPropertiesChangedSignal(DEVICE, {"Name", "Alias"});
    impl_->flush();
  }
}

void BluezDouble::set_powered(bool powered) {
  impl_->powered = powered;
  if (impl_->adapter) {
    impl_->adapter->emitPropertiesChangedSignal(ADAPTER, {"Powered"});
    // Discovery follows the power, but links that are up stay up.
    impl_->update_discovery();
  }
  impl_->flush();
}

void BluezDouble::fail_discovery(std::string error_name) { impl_->discovery_error = std::move(error_name); }

void BluezDouble::refuse_filter_key(std::string key) { impl_->unknown_filter_keys.insert(std::move(key)); }

void BluezDouble::hold_discovery(bool held) {
  // Remembered even without an adapter.
  impl_->held = held;
  if (impl_->adapter) {
    impl_->update_discovery();
  }
}

void BluezDouble::remove_adapter() { impl_->remove_adapter(); }
void BluezDouble::restore_adapter() { impl_->restore_adapter(); }

void BluezDouble::set_resolve(Resolve resolve) { impl_->resolve = resolve; }
void BluezDouble::announce_connected(bool announce) { impl_->announce_connected = announce; }
// Applies to Connect calls made from now on; one already waiting keeps its delay.
void BluezDouble::delay_connect(std::chrono::milliseconds delay) { impl_->connect_reply_delay = delay; }
void BluezDouble::busy_for(std::chrono::milliseconds duration) { impl_->go_busy(duration); }
void BluezDouble::busy_after_disconnect_while_connecting(std::chrono::milliseconds duration) {
  impl_->busy_after_disconnect = duration;
}
// Takes effect with the next report; nothing is signalled now.
void BluezDouble::set_rssi(const std::string& device, std::int16_t rssi) { impl_->device(device).fixed_rssi = rssi; }

void BluezDouble::fail_connect(std::string error_name, std::string message, std::chrono::milliseconds delay) {
  // An empty name makes later connects succeed again.
  impl_->connect_error = std::move(error_name);
  impl_->connect_message = std::move(message);
  impl_->connect_delay = delay;
}

bool BluezDouble::notify(const std::string& device, const Bytes& value) {
  auto& d = impl_->device(device);
  // False, with the stored value untouched, unless the central has subscribed on the present link.
  if (!d.notifying || !d.shot) {
    return false;
  }
  // Stored before the signal, which reads the value back through the getter. The same bytes sent
  // twice are signalled twice.
  d.value.assign(value.begin(), value.end());
  d.shot->emitPropertiesChangedSignal(CHARACTERISTIC, {"Value"});
  impl_->flush();
  return true;
}

void BluezDouble::drop_link(const std::string& device) { impl_->link_down(impl_->device(device)); }

// Leaves the bus but keeps the records, their counters and writes, and the settings for
// come_back().
void BluezDouble::vanish() { impl_->stop(); }

void BluezDouble::come_back() {
  try {
    impl_->start();
  } catch (const sdbus::Error& e) {
    throw std::runtime_error{"BlueZ double: " + e.getName() + ": " + e.getMessage()};
  }
}

std::vector<std::string> BluezDouble::filter_uuids() const { return impl_->filter_uuids; }
std::string BluezDouble::filter_transport() const { return impl_->filter_transport; }
bool BluezDouble::filter_duplicate_data() const { return impl_->duplicate_data; }
bool BluezDouble::discovering() const { return impl_->session; }
int BluezDouble::discovery_starts() const { return impl_->discovery_starts; }
int BluezDouble::connect_calls(const std::string& device) const { return impl_->device(device).connects; }
int BluezDouble::disconnect_calls(const std::string& device) const { return impl_->device(device).disconnects; }
bool BluezDouble::connected(const std::string& device) const { return impl_->device(device).connected; }
bool BluezDouble::notifying(const std::string& device) const { return impl_->device(device).notifying; }
std::vector<Write> BluezDouble::writes(const std::string& device) const { return impl_->device(device).writes; }
// Empty while the device's services are not resolved, and different after each new connection that
// resolves them.
std::string BluezDouble::shot_path(const std::string& device) const { return impl_->device(device).shot_path; }

}  // namespace lofthaven::bluez_double
