// The Objective-C side of the macOS central (see core_bluetooth.hpp): one
// dialect for Apple's clang and Debian's, so manual retain/release, explicit
// instance variables, no blocks, no literals but boxed ones.
//
// Delegates are owned here. CoreBluetooth does not retain them, so each is
// taken off its object, cut from its listener, and released on the queue,
// after any delegate call already under way there.
//
// CoreBluetooth's objects are used on the manager's queue only, where the
// delegate calls come too: the engine thread sends each action there, and
// waits there for each look-up.
#import <CoreBluetooth/CoreBluetooth.h>
#import <Foundation/Foundation.h>

#include <dispatch/dispatch.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "platform/corebluetooth/core_bluetooth.hpp"

namespace lofthaven::platform::cb {
namespace {

std::string text(NSString* string) {
  const char* utf8 = string != nil ? [string UTF8String] : nullptr;
  return utf8 != nullptr ? std::string{utf8} : std::string{};
}

std::string uuid_text(CBUUID* uuid) {
  std::string out = text([uuid UUIDString]);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::string> error_text(NSError* error) {
  if (error == nil) {
    return std::nullopt;
  }
  return text([error localizedDescription]) + ", error " + std::to_string(static_cast<long>([error code]));
}

State state_of(CBManagerState state) {
  switch (state) {
    case CBManagerStateResetting:
      return State::resetting;
    case CBManagerStateUnsupported:
      return State::unsupported;
    case CBManagerStateUnauthorized:
      return State::unauthorized;
    case CBManagerStatePoweredOff:
      return State::powered_off;
    case CBManagerStatePoweredOn:
      return State::powered_on;
    default:
      return State::unknown;
  }
}

// The listener a delegate reports to, until cut. The delegate's one
// back-pointer: shared, as the delegate may outlive its C++ owner by a
// queue turn.
template <typename Listener>
class Link {
 public:
  explicit Link(std::shared_ptr<Listener> listener) : listener_{std::move(listener)} {}

  // The listener, or null once cut.
  std::shared_ptr<Listener> get() {
    std::lock_guard lock{mutex_};
    return listener_;
  }
  void cut() {
    std::lock_guard lock{mutex_};
    listener_.reset();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Listener> listener_;
};

// An autorelease pool for the length of a scope: the engine thread has none.
class Pool {
 public:
  Pool() : pool_{[[NSAutoreleasePool alloc] init]} {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { [pool_ drain]; }

 private:
  NSAutoreleasePool* pool_;
};

// Marks the manager's queue, so a call can tell whether it is already on it:
// only its address counts.
const char QUEUE_KEY = 0;

bool on_queue(dispatch_queue_t queue) { return dispatch_get_specific(&QUEUE_KEY) == queue; }

// The manager's queue, marked.
dispatch_queue_t make_queue() {
  // Never the main queue: the console program's main thread runs the
  // engine's loop, so calls there would never arrive.
  dispatch_queue_t queue = dispatch_queue_create("app.lofthaven.bridge.bluetooth", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_set_specific(queue, &QUEUE_KEY, queue, nullptr);
  return queue;
}

// Runs `f` on `queue` later, in an autorelease pool: CoreBluetooth's objects
// belong to the queue the manager was given, and change there (a
// didModifyServices: replaces `services` and their `characteristics`).
template <typename F>
void later_on(dispatch_queue_t queue, F f) noexcept {
  auto* work = new (std::nothrow) F(std::move(f));
  if (work == nullptr) {
    return;  // out of memory: the call is lost
  }
  dispatch_async_f(queue, work, [](void* context) {
    auto* call = static_cast<F*>(context);
    {
      Pool pool;
      (*call)();
    }
    delete call;
  });
}

// Runs `f` on `queue` and returns its result once it has run. From the
// queue itself it runs at once: a queue that waited for itself would wait
// for ever.
template <typename F>
auto now_on(dispatch_queue_t queue, F f) noexcept -> decltype(f()) {
  using Result = decltype(f());
  struct Call {
    F* f;
    Result result{};
  } call{&f};
  if (on_queue(queue)) {
    Pool pool;
    return f();
  }
  dispatch_sync_f(queue, &call, [](void* context) {
    auto* inner = static_cast<Call*>(context);
    Pool pool;
    inner->result = (*inner->f)();
  });
  return call.result;
}

NSArray* uuid_array(const std::vector<std::string>& uuids) {
  NSMutableArray* out = [NSMutableArray arrayWithCapacity:uuids.size()];
  for (const auto& uuid : uuids) {
    [out addObject:[CBUUID UUIDWithString:[NSString stringWithUTF8String:uuid.c_str()]]];
  }
  return out;
}

}  // namespace
}  // namespace lofthaven::platform::cb

using lofthaven::platform::cb::Link;
using lofthaven::platform::cb::ManagerListener;
using lofthaven::platform::cb::PeripheralListener;

@interface LofthavenCentralDelegate : NSObject <CBCentralManagerDelegate> {
  Link<ManagerListener>* link_;
  std::mutex* seen_mutex_;
  std::map<std::string, CBPeripheral*>* seen_;  // retained
}
- (instancetype)initWithListener:(std::shared_ptr<ManagerListener>)listener;
- (void)cut;
- (void)forgetPeripherals;
- (CBPeripheral*)peripheralWithIdentifier:(const std::string&)identifier;  // retained, or nil
@end

@implementation LofthavenCentralDelegate
- (instancetype)initWithListener:(std::shared_ptr<ManagerListener>)listener {
  self = [super init];
  if (self != nil) {
    link_ = new Link<ManagerListener>{std::move(listener)};
    seen_mutex_ = new std::mutex;
    seen_ = new std::map<std::string, CBPeripheral*>;
  }
  return self;
}

- (void)dealloc {
  [self forgetPeripherals];
  delete seen_;
  delete seen_mutex_;
  delete link_;
  [super dealloc];
}

- (void)cut {
  link_->cut();
}

- (void)forgetPeripherals {
  std::lock_guard lock{*seen_mutex_};
  for (auto& [identifier, peripheral] : *seen_) {
    [peripheral release];
  }
  seen_->clear();
}

- (CBPeripheral*)peripheralWithIdentifier:(const std::string&)identifier {
  std::lock_guard lock{*seen_mutex_};
  auto found = seen_->find(identifier);
  return found != seen_->end() ? [found->second retain] : nil;
}

static std::string identifier_of(CBPeripheral* peripheral) {
  return lofthaven::platform::cb::text([[peripheral identifier] UUIDString]);
}

- (void)centralManagerDidUpdateState:(CBCentralManager*)central {
  if (auto listener = link_->get()) {
    listener->on_state(lofthaven::platform::cb::state_of([central state]));
  }
}

- (void)centralManager:(CBCentralManager*)central
    didDiscoverPeripheral:(CBPeripheral*)peripheral
        advertisementData:(NSDictionary*)advertisement_data
                     RSSI:(NSNumber*)rssi {
  (void)central;
  auto listener = link_->get();
  if (!listener) {
    return;
  }
  lofthaven::platform::cb::Discovery discovery;
  discovery.id = identifier_of(peripheral);
  // 127 is CoreBluetooth's "no reading".
  if ([rssi isKindOfClass:[NSNumber class]] != NO && [rssi intValue] != 127) {
    discovery.advertisement.rssi = [rssi intValue];
  }
  if ([peripheral name] != nil) {
    discovery.name = lofthaven::platform::cb::text([peripheral name]);
  }
  id local_name = [advertisement_data objectForKey:CBAdvertisementDataLocalNameKey];
  if ([local_name isKindOfClass:[NSString class]] != NO) {
    discovery.advertisement.local_name = lofthaven::platform::cb::text(local_name);
  }
  id uuids = [advertisement_data objectForKey:CBAdvertisementDataServiceUUIDsKey];
  if ([uuids isKindOfClass:[NSArray class]] != NO) {
    for (NSUInteger i = 0; i < [uuids count]; ++i) {
      id uuid = [uuids objectAtIndex:i];
      if ([uuid isKindOfClass:[CBUUID class]] != NO) {
        discovery.advertisement.service_uuids.push_back(lofthaven::platform::cb::uuid_text(uuid));
      }
    }
  }
  {
    // Kept, so the central can connect to what it found.
    std::lock_guard lock{*seen_mutex_};
    CBPeripheral*& kept = (*seen_)[discovery.id];
    if (kept != peripheral) {
      [kept release];
      kept = [peripheral retain];
    }
  }
  listener->on_discovered(std::move(discovery));
}

- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral {
  (void)central;
  if (auto listener = link_->get()) {
    listener->on_connected(identifier_of(peripheral));
  }
}

- (void)centralManager:(CBCentralManager*)central
    didFailToConnectPeripheral:(CBPeripheral*)peripheral
                         error:(NSError*)error {
  (void)central;
  if (auto listener = link_->get()) {
    listener->on_connect_failed(identifier_of(peripheral),
                                lofthaven::platform::cb::error_text(error).value_or("no reason given"));
  }
}

- (void)centralManager:(CBCentralManager*)central
    didDisconnectPeripheral:(CBPeripheral*)peripheral
                      error:(NSError*)error {
  (void)central;
  (void)error;
  if (auto listener = link_->get()) {
    listener->on_disconnected(identifier_of(peripheral));
  }
}
@end

@interface LofthavenPeripheralDelegate : NSObject <CBPeripheralDelegate> {
  Link<PeripheralListener>* link_;
}
- (instancetype)initWithListener:(std::shared_ptr<PeripheralListener>)listener;
- (void)cut;
@end

@implementation LofthavenPeripheralDelegate
- (instancetype)initWithListener:(std::shared_ptr<PeripheralListener>)listener {
  self = [super init];
  if (self != nil) {
    link_ = new Link<PeripheralListener>{std::move(listener)};
  }
  return self;
}

- (void)dealloc {
  delete link_;
  [super dealloc];
}

- (void)cut {
  link_->cut();
}

- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error {
  auto listener = link_->get();
  if (!listener) {
    return;
  }
  std::vector<std::string> uuids;
  NSArray* services = [peripheral services];
  for (NSUInteger i = 0; i < [services count]; ++i) {
    uuids.push_back(lofthaven::platform::cb::uuid_text([[services objectAtIndex:i] UUID]));
  }
  listener->on_services(std::move(uuids), lofthaven::platform::cb::error_text(error));
}

- (void)peripheral:(CBPeripheral*)peripheral
    didDiscoverCharacteristicsForService:(CBService*)service
                                   error:(NSError*)error {
  (void)peripheral;
  auto listener = link_->get();
  if (!listener) {
    return;
  }
  std::vector<std::string> uuids;
  NSArray* characteristics = [service characteristics];
  for (NSUInteger i = 0; i < [characteristics count]; ++i) {
    uuids.push_back(lofthaven::platform::cb::uuid_text([[characteristics objectAtIndex:i] UUID]));
  }
  listener->on_characteristics(lofthaven::platform::cb::uuid_text([service UUID]), std::move(uuids),
                               lofthaven::platform::cb::error_text(error));
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic
                                          error:(NSError*)error {
  (void)peripheral;
  if (auto listener = link_->get()) {
    listener->on_notify_state(lofthaven::platform::cb::uuid_text([characteristic UUID]),
                              [characteristic isNotifying] != NO, lofthaven::platform::cb::error_text(error));
  }
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic
                              error:(NSError*)error {
  (void)peripheral;
  auto listener = link_->get();
  if (!listener || error != nil) {
    return;
  }
  // The characteristic's value changes with the next notification: copy it now.
  NSData* data = [characteristic value];
  lofthaven::Bytes value;
  if (data != nil && [data length] > 0) {
    value.assign(static_cast<const char*>([data bytes]), [data length]);
  }
  listener->on_value(lofthaven::platform::cb::uuid_text([characteristic UUID]), std::move(value));
}

- (void)peripheralIsReadyToSendWriteWithoutResponse:(CBPeripheral*)peripheral {
  (void)peripheral;
  if (auto listener = link_->get()) {
    listener->on_ready_to_write();
  }
}

- (void)peripheral:(CBPeripheral*)peripheral didModifyServices:(NSArray*)invalidated_services {
  (void)peripheral;
  (void)invalidated_services;
  if (auto listener = link_->get()) {
    listener->on_services_modified();
  }
}
@end

namespace lofthaven::platform::cb {
namespace {

CBService* find_service(CBPeripheral* peripheral, const std::string& uuid) {
  NSArray* services = [peripheral services];
  for (NSUInteger i = 0; i < [services count]; ++i) {
    CBService* service = [services objectAtIndex:i];
    if (uuid_text([service UUID]) == uuid) {
      return service;
    }
  }
  return nil;
}

CBCharacteristic* find_characteristic(CBPeripheral* peripheral, const std::string& uuid) {
  NSArray* services = [peripheral services];
  for (NSUInteger i = 0; i < [services count]; ++i) {
    NSArray* characteristics = [[services objectAtIndex:i] characteristics];
    for (NSUInteger j = 0; j < [characteristics count]; ++j) {
      CBCharacteristic* characteristic = [characteristics objectAtIndex:j];
      if (uuid_text([characteristic UUID]) == uuid) {
        return characteristic;
      }
    }
  }
  return nil;
}

// Every call reaches CoreBluetooth on the manager's queue: the engine thread
// only sends it there.
class ObjcPeripheral final : public Peripheral {
 public:
  ObjcPeripheral(CBCentralManager* manager, dispatch_queue_t queue, CBPeripheral* peripheral,
                 std::shared_ptr<PeripheralListener> listener)
      : manager_{[manager retain]}, queue_{queue}, peripheral_{peripheral} {
    dispatch_retain(queue_);
    delegate_ = [[LofthavenPeripheralDelegate alloc] initWithListener:std::move(listener)];
    later_on(queue_, [peripheral = peripheral_, delegate = delegate_] { [peripheral setDelegate:delegate]; });
  }
  ObjcPeripheral(const ObjcPeripheral&) = delete;
  ObjcPeripheral& operator=(const ObjcPeripheral&) = delete;
  ObjcPeripheral(ObjcPeripheral&&) = delete;
  ObjcPeripheral& operator=(ObjcPeripheral&&) = delete;

  // Waits for the queue: the link is let go before disconnect() returns,
  // and the program may end right after (Ctrl+C). Released there too,
  // after any delegate call under way.
  ~ObjcPeripheral() override {
    [delegate_ cut];
    now_on(queue_, [&] {
      [peripheral_ setDelegate:nil];
      [manager_ cancelPeripheralConnection:peripheral_];
      [delegate_ release];
      [peripheral_ release];
      [manager_ release];
      return true;
    });
    dispatch_release(queue_);
  }

  void connect() noexcept override {
    later_on(queue_,
             [manager = manager_, peripheral = peripheral_] { [manager connectPeripheral:peripheral options:nil]; });
  }
  void discover_services(const std::vector<std::string>& uuids) noexcept override {
    later_on(queue_, [peripheral = peripheral_, uuids] { [peripheral discoverServices:uuid_array(uuids)]; });
  }
  // Each look-up and what it leads to happen in one turn of the queue, so
  // the objects found are still the peripheral's when they are used.
  bool discover_characteristics(const std::string& service) noexcept override {
    return now_on(queue_, [&] {
      CBService* found = find_service(peripheral_, service);
      if (found == nil) {
        return false;
      }
      [peripheral_ discoverCharacteristics:nil forService:found];
      return true;
    });
  }
  bool subscribe(const std::string& characteristic) noexcept override {
    return now_on(queue_, [&] {
      CBCharacteristic* found = find_characteristic(peripheral_, characteristic);
      if (found == nil) {
        return false;
      }
      [peripheral_ setNotifyValue:YES forCharacteristic:found];
      return true;
    });
  }
  bool can_send_write_without_response() noexcept override {
    return now_on(queue_, [&] { return [peripheral_ canSendWriteWithoutResponse] != NO; });
  }
  bool write_without_response(const std::string& characteristic, const Bytes& value) noexcept override {
    return now_on(queue_, [&] {
      CBCharacteristic* found = find_characteristic(peripheral_, characteristic);
      if (found == nil) {
        return false;
      }
      NSData* data = [NSData dataWithBytes:value.data() length:value.size()];
      [peripheral_ writeValue:data forCharacteristic:found type:CBCharacteristicWriteWithoutResponse];
      return true;
    });
  }

 private:
  CBCentralManager* manager_;
  dispatch_queue_t queue_;
  CBPeripheral* peripheral_;  // retained by whoever made us
  LofthavenPeripheralDelegate* delegate_ = nil;
};

class ObjcManager final : public Manager {
 public:
  explicit ObjcManager(std::shared_ptr<ManagerListener> listener) : ObjcManager{std::move(listener), Pool{}} {}
  ObjcManager(const ObjcManager&) = delete;
  ObjcManager& operator=(const ObjcManager&) = delete;
  ObjcManager(ObjcManager&&) = delete;
  ObjcManager& operator=(ObjcManager&&) = delete;

  // Waits for the queue, as a peripheral's does.
  ~ObjcManager() override {
    [delegate_ cut];
    now_on(queue_, [&] {
      if (scanning_) {
        [manager_ stopScan];
      }
      [manager_ setDelegate:nil];
      [delegate_ release];
      [manager_ release];
      return true;
    });
    dispatch_release(queue_);
  }

  void scan(const std::vector<std::string>& services) noexcept override {
    later_on(queue_, [manager = manager_, delegate = delegate_, services] {
      [delegate forgetPeripherals];
      // Every advertisement, not only a device's first: its name may come in a later one.
      NSDictionary* options = [NSDictionary dictionaryWithObject:[NSNumber numberWithBool:YES]
                                                          forKey:CBCentralManagerScanOptionAllowDuplicatesKey];
      [manager scanForPeripheralsWithServices:uuid_array(services) options:options];
    });
    scanning_ = true;
  }

  void stop_scan() noexcept override {
    later_on(queue_, [manager = manager_] { [manager stopScan]; });
    scanning_ = false;
  }

  std::unique_ptr<Peripheral> peripheral(const std::string& identifier,
                                         std::shared_ptr<PeripheralListener> listener) noexcept override {
    // Our own delegate's record of the scan, behind its own lock.
    CBPeripheral* peripheral = [delegate_ peripheralWithIdentifier:identifier];
    if (peripheral == nil) {
      return nullptr;
    }
    return std::make_unique<ObjcPeripheral>(manager_, queue_, peripheral, std::move(listener));
  }

 private:
  // Made inside `pool`, which lasts until the constructor above returns.
  ObjcManager(std::shared_ptr<ManagerListener> listener, const Pool& /*pool*/)
      : queue_{make_queue()},
        delegate_{[[LofthavenCentralDelegate alloc] initWithListener:std::move(listener)]},
        manager_{[[CBCentralManager alloc] initWithDelegate:delegate_ queue:queue_ options:nil]} {}

  dispatch_queue_t queue_;
  LofthavenCentralDelegate* delegate_;
  CBCentralManager* manager_;
  bool scanning_ = false;
};

}  // namespace

Authorization authorization() noexcept {
  Pool pool;
  switch ([CBManager authorization]) {
    case CBManagerAuthorizationRestricted:
      return Authorization::restricted;
    case CBManagerAuthorizationDenied:
      return Authorization::denied;
    case CBManagerAuthorizationAllowedAlways:
      return Authorization::allowed;
    default:
      return Authorization::not_determined;
  }
}

std::unique_ptr<Manager> make_manager(std::shared_ptr<ManagerListener> listener) noexcept {
  return std::make_unique<ObjcManager>(std::move(listener));
}

}  // namespace lofthaven::platform::cb
