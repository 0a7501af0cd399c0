// A stand-in CoreBluetooth for tests and demos of the macOS bridge on systems
// without one: a shared library with the classes and constants the central
// uses, linked where the framework would be. It plays a radio with two
// peripherals in range: the Lofthaven phone and a decoy named "Lofthaven"
// too, advertising another service, so only a central that scans with a
// service filter finds the phone alone.
//
// Like CoreBluetooth it keeps its unkind habits: the state is Unknown until
// the first centralManagerDidUpdateState:; delegate calls come on the queue
// the manager was given, from a radio thread of its own, and read the
// delegate only then; the phone's name and its service UUIDs come in
// separate discoveries, and without CBCentralManagerScanOptionAllowDuplicatesKey
// only a device's first discovery is reported; a connection attempt never
// times out; a write without response while canSendWriteWithoutResponse is
// NO is dropped without a word; when the radio goes off, links end with the
// state change alone, no didDisconnectPeripheral:error:. Its objects are
// the manager's queue's: a call to the manager, a peripheral or their
// attributes from any other thread is logged ("off queue <call>") and ends
// the program, as the race it would be on a Mac must never go unseen.
//
// Control: when LOFTHAVEN_PHONE_CONTROL names a port, a line protocol on
// 127.0.0.1:<port> (one client at a time, one reply per command):
//   notify <hex>   the phone notifies a shot        -> ok | error ...
//   lose           the phone walks out of range     -> ok | error ...
//   fault <f>      none | radio_off | unauthorized | unsupported | refuse |
//                  no_answer | discovery_fail | services_modified |
//                  backpressure | state_mid_scan | slow_ready |
//                  stuck_ready                      -> ok | error ...
//   authorization <a>  not_determined | restricted | denied | allowed:
//                  what +[CBManager authorization] answers -> ok | error ...
//   log            what the central did, one line each, then "end"
//   state          connected= notifying= objects= delegates= managers=
// Without LOFTHAVEN_PHONE_CONTROL only the decoy is in range: a program that
// no test drives finds no phone.
// LOFTHAVEN_PHONE_FAULT sets the fault in force at the first manager,
// LOFTHAVEN_PHONE_AUTHORIZATION the first authorization (allowed without
// it), and LOFTHAVEN_PHONE_LOG names a file that receives the log as it grows.
//
// slow_ready and stuck_ready play macOS 11.0 and 11.1 on a new link:
// canSendWriteWithoutResponse answers NO for the first 3 polls, or for
// ever, though the link takes a write, and nothing calls
// peripheralIsReadyToSendWriteWithoutResponse: (Apple promises it only
// after a failed write). Each such NO is logged ("not ready to send").
#import <CoreBluetooth/CoreBluetooth.h>
#import <Foundation/Foundation.h>

#include <dispatch/dispatch.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/control_server.hpp"

NSString* const CBErrorDomain = @"CBErrorDomain";
NSString* const CBAdvertisementDataLocalNameKey = @"kCBAdvDataLocalName";
NSString* const CBAdvertisementDataServiceUUIDsKey = @"kCBAdvDataServiceUUIDs";
NSString* const CBCentralManagerScanOptionAllowDuplicatesKey = @"kCBScanOptionAllowDuplicates";

namespace {

constexpr char SERVICE[] = "12E61727-B41A-436E-A1A4-BF0A6C7EC7BC";
constexpr char SHOT[] = "12E61728-B41A-436E-A1A4-BF0A6C7EC7BC";
constexpr char STATUS[] = "12E61729-B41A-436E-A1A4-BF0A6C7EC7BC";
constexpr char DECOY_SERVICE[] = "180D";
constexpr char PHONE_ID[] = "5A0C0A11-7E55-4B1D-9F3A-0123456789AB";
constexpr char DECOY_ID[] = "D3C0D3C0-2211-4433-8855-665544332211";

NSString* ns(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()]; }
std::string text(NSString* string) { return string != nil ? std::string{[string UTF8String]} : std::string{}; }

using lofthaven::stand_in::hex;
using lofthaven::stand_in::unhex;

NSError* cb_error(CBError code, const char* description) {
  NSDictionary* info = [NSDictionary dictionaryWithObject:ns(description) forKey:NSLocalizedDescriptionKey];
  return [NSError errorWithDomain:CBErrorDomain code:code userInfo:info];
}

// Whether a delegate implements one of its optional methods.
bool answers(id delegate, SEL method) { return [delegate respondsToSelector:method] != NO; }

// Runs `f` on `queue` inside an autorelease pool, as a dispatch queue does.
void run_function(void* context) {
  auto* f = static_cast<std::function<void()>*>(context);
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  (*f)();
  [pool drain];
  delete f;
}
void on_queue(dispatch_queue_t queue, std::function<void()> f) {
  dispatch_async_f(queue, new std::function<void()>(std::move(f)), &run_function);
}
void after(dispatch_queue_t queue, int ms, std::function<void()> f) {
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(ms) * static_cast<int64_t>(NSEC_PER_MSEC)),
                   queue, new std::function<void()>(std::move(f)), &run_function);
}

}  // namespace

// What each object holds, kept beside the objects: GCC's runtime cannot
// add instance variables to classes the declarations already define.
struct ManagerData {
  id delegate = nil;
  dispatch_queue_t queue = nullptr;
  bool scanning = false;
  bool duplicates = false;
  bool filtered = false;
  std::set<std::string> filter;    // upper-case UUIDs
  std::set<std::string> reported;  // peripherals reported in this scan
};
struct PeripheralData {
  NSUUID* identifier = nil;
  NSString* name = nil;
  id delegate = nil;
  CBPeripheralState state = CBPeripheralStateDisconnected;
  NSArray* services = nil;
  bool can_send = true;
  int not_ready_polls = 0;          // NOs canSendWriteWithoutResponse still owes, the link ready or not
  CBCentralManager* manager = nil;  // the one connecting or connected
};
struct AttributeData {
  CBUUID* uuid = nil;
  id owner = nil;  // service: peripheral; characteristic: service
  NSArray* characteristics = nil;
  CBCharacteristicProperties properties = 0;
  NSData* value = nil;
  bool notifying = false;
};

namespace {

// The radio and all the objects' data, behind one lock.
struct World {
  std::recursive_mutex mutex;
  CBManagerState state = CBManagerStateUnknown;
  CBManagerAuthorization authorization = CBManagerAuthorizationAllowedAlways;
  std::string fault = "none";
  std::map<CBCentralManager*, ManagerData> managers;
  std::map<const void*, PeripheralData> peripherals;
  std::map<const void*, AttributeData> attributes;
  CBPeripheral* phone = nil;
  CBPeripheral* decoy = nil;
  dispatch_queue_t radio = nullptr;
  unsigned tick = 0;
  bool started = false;
  bool mid_scan_pending = false;
  bool phone_in_range = false;
  std::vector<std::string> log;
  FILE* log_file = nullptr;
  // Stand-in attribute objects alive, so a test sees references the central
  // keeps; counted without the lock.
  std::atomic<long> live_objects{0};
};

// One for the process, as the framework's own state is; never freed, as the
// queues' threads may still run while the process exits.
World& world() {
  static auto* w = new World;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
  return *w;
}

void note(const std::string& line) {
  auto& w = world();
  std::lock_guard lock{w.mutex};
  w.log.push_back(line);
  if (w.log_file != nullptr) {
    std::fprintf(w.log_file, "%s\n", line.c_str());
    std::fflush(w.log_file);
  }
}

std::string who(CBPeripheral* peripheral) { return peripheral == world().phone ? "phone" : "decoy"; }

// Marks each manager's queue (by its address): the value is the manager.
constexpr char QUEUE_KEY = 0;

// Ends the program unless called on a manager's queue.
void require_queue(const char* call) {
  if (dispatch_get_specific(&QUEUE_KEY) != nullptr) {
    return;
  }
  note(std::string{"off queue "} + call);
  std::fprintf(stderr, "cb_phone: API MISUSE: %s called off the manager's queue\n", call);
  std::abort();
}

void start();

}  // namespace

@implementation CBUUID
+ (CBUUID*)UUIDWithString:(NSString*)the_string {
  CBUUID* uuid = [[[CBUUID alloc] init] autorelease];
  std::lock_guard lock{world().mutex};
  world().attributes[uuid].value = [[[the_string uppercaseString] dataUsingEncoding:NSUTF8StringEncoding] retain];
  return uuid;
}
- (void)dealloc {
  {
    std::lock_guard lock{world().mutex};
    auto found = world().attributes.find(self);
    if (found != world().attributes.end()) {
      [found->second.value release];
      world().attributes.erase(found);
    }
  }
  [super dealloc];
}
- (NSString*)UUIDString {
  std::lock_guard lock{world().mutex};
  NSData* data = world().attributes[self].value;
  return [[[NSString alloc] initWithData:data encoding:NSUTF8StringEncoding] autorelease];
}
- (id)copyWithZone:(NSZone*)zone {
  (void)zone;
  return [self retain];
}
- (BOOL)isEqual:(id)other {
  const bool same =
      [other isKindOfClass:[CBUUID class]] != NO && [[self UUIDString] isEqualToString:[other UUIDString]] != NO;
  return same ? YES : NO;
}
- (NSUInteger)hash {
  return [[self UUIDString] hash];
}
@end

@implementation CBAttribute
- (instancetype)init {
  self = [super init];
  ++world().live_objects;
  return self;
}
- (void)dealloc {
  {
    std::lock_guard lock{world().mutex};
    auto found = world().attributes.find(self);
    if (found != world().attributes.end()) {
      [found->second.uuid release];
      [found->second.characteristics release];
      [found->second.value release];
      world().attributes.erase(found);
    }
  }
  --world().live_objects;
  [super dealloc];
}
- (CBUUID*)UUID {
  std::lock_guard lock{world().mutex};
  return [[world().attributes[self].uuid retain] autorelease];
}
@end

@implementation CBService
- (CBPeripheral*)peripheral {
  std::lock_guard lock{world().mutex};
  return world().attributes[self].owner;
}
- (NSArray*)characteristics {
  require_queue("-[CBService characteristics]");
  std::lock_guard lock{world().mutex};
  return [[world().attributes[self].characteristics retain] autorelease];
}
@end

@implementation CBCharacteristic
- (CBService*)service {
  std::lock_guard lock{world().mutex};
  return world().attributes[self].owner;
}
- (CBCharacteristicProperties)properties {
  std::lock_guard lock{world().mutex};
  return world().attributes[self].properties;
}
- (NSData*)value {
  require_queue("-[CBCharacteristic value]");
  std::lock_guard lock{world().mutex};
  return [[world().attributes[self].value retain] autorelease];
}
- (BOOL)isNotifying {
  require_queue("-[CBCharacteristic isNotifying]");
  std::lock_guard lock{world().mutex};
  return world().attributes[self].notifying ? YES : NO;
}
@end

@implementation CBPeer
- (NSUUID*)identifier {
  require_queue("-[CBPeer identifier]");
  std::lock_guard lock{world().mutex};
  return world().peripherals[self].identifier;
}
- (id)copyWithZone:(NSZone*)zone {
  (void)zone;
  return [self retain];
}
@end

namespace {

CBService* make_service(CBPeripheral* peripheral, const char* uuid,
                        const std::vector<std::pair<const char*, CBCharacteristicProperties>>& characteristics) {
  auto& w = world();
  CBService* service = [[[CBService alloc] init] autorelease];
  NSMutableArray* list = [NSMutableArray array];
  for (const auto& [characteristic_uuid, properties] : characteristics) {
    CBCharacteristic* characteristic = [[[CBCharacteristic alloc] init] autorelease];
    std::lock_guard lock{w.mutex};
    auto& data = w.attributes[characteristic];
    data.uuid = [[CBUUID UUIDWithString:ns(characteristic_uuid)] retain];
    data.owner = service;
    data.properties = properties;
    [list addObject:characteristic];
  }
  std::lock_guard lock{w.mutex};
  auto& data = w.attributes[service];
  data.uuid = [[CBUUID UUIDWithString:ns(uuid)] retain];
  data.owner = peripheral;
  data.characteristics = [list retain];
  return service;
}

CBPeripheral* make_peripheral(const char* identifier) {
  CBPeripheral* peripheral = [[CBPeripheral alloc] init];
  auto& data = world().peripherals[peripheral];
  data.identifier = [[NSUUID alloc] initWithUUIDString:ns(identifier)];
  data.name = [@"Lofthaven" retain];
  return peripheral;
}

// Calls the manager's delegate on its queue; the delegate is read then.
void to_manager(CBCentralManager* manager, std::function<void(id delegate)> call) {
  auto& w = world();
  std::lock_guard lock{w.mutex};
  auto found = w.managers.find(manager);
  if (found == w.managers.end()) {
    return;
  }
  [manager retain];
  on_queue(found->second.queue, [manager, call = std::move(call)] {
    id delegate = nil;
    {
      std::lock_guard inner{world().mutex};
      auto data = world().managers.find(manager);
      delegate = data != world().managers.end() ? data->second.delegate : nil;
    }
    if (delegate != nil) {
      call(delegate);
    }
    [manager release];
  });
}

// Calls the phone's delegate on its manager's queue, while it is connected.
void to_phone(std::function<void(id delegate)> call, std::function<void()> first = {}) {
  auto& w = world();
  std::lock_guard lock{w.mutex};
  auto& data = w.peripherals[w.phone];
  if (data.manager == nil || data.state != CBPeripheralStateConnected) {
    return;
  }
  dispatch_queue_t queue = w.managers[data.manager].queue;
  on_queue(queue, [call = std::move(call), first = std::move(first)] {
    id delegate = nil;
    {
      std::lock_guard inner{world().mutex};
      auto& phone = world().peripherals[world().phone];
      if (phone.state != CBPeripheralStateConnected) {
        return;
      }
      if (first) {
        first();
      }
      delegate = phone.delegate;
    }
    if (delegate != nil) {
      call(delegate);
    }
  });
}

// The phone's link ends; `error` is nil when the central cancelled it.
void end_link(bool tell, NSError* error) {
  auto& w = world();
  std::lock_guard lock{w.mutex};
  auto& phone = w.peripherals[w.phone];
  CBCentralManager* manager = phone.manager;
  if (manager == nil) {
    return;
  }
  phone.state = CBPeripheralStateDisconnected;
  phone.manager = nil;
  [phone.services release];
  phone.services = nil;
  for (auto& [key, attribute] : w.attributes) {
    attribute.notifying = false;
  }
  note("disconnected");
  if (tell) {
    CBPeripheral* peripheral = w.phone;
    [error retain];
    to_manager(manager, [manager, peripheral, error](id delegate) {
      if (answers(delegate, @selector(centralManager:didDisconnectPeripheral:error:))) {
        [delegate centralManager:manager didDisconnectPeripheral:peripheral error:error];
      }
      [error release];
    });
  }
}

void set_state(CBManagerState state) {
  auto& w = world();
  std::lock_guard lock{w.mutex};
  if (w.state == state) {
    return;
  }
  w.state = state;
  if (state != CBManagerStatePoweredOn) {
    for (auto& [manager, data] : w.managers) {
      data.scanning = false;
    }
    end_link(false, nil);  // the state change says it all
  }
  for (const auto& [key, data] : w.managers) {
    CBCentralManager* manager = key;  // clang 14 lambdas cannot capture a binding
    to_manager(manager, [manager](id delegate) { [delegate centralManagerDidUpdateState:manager]; });
  }
}

CBManagerState state_for(const std::string& fault) {
  // A manager made without permission tells it through its state.
  const auto authorization = world().authorization;
  if (authorization == CBManagerAuthorizationDenied || authorization == CBManagerAuthorizationRestricted) {
    return CBManagerStateUnauthorized;
  }
  if (fault == "radio_off") {
    return CBManagerStatePoweredOff;
  }
  if (fault == "unauthorized") {
    return CBManagerStateUnauthorized;
  }
  if (fault == "unsupported") {
    return CBManagerStateUnsupported;
  }
  return CBManagerStatePoweredOn;
}

void advertise(CBPeripheral* peripheral, NSDictionary* advertisement, const std::string& service) {
  auto& w = world();
  for (auto& [key, data] : w.managers) {
    if (!data.scanning || (data.filtered && !data.filter.contains(service))) {
      continue;
    }
    const std::string identifier = text([w.peripherals[peripheral].identifier UUIDString]);
    if (!data.duplicates && !data.reported.insert(identifier).second) {
      continue;
    }
    CBCentralManager* manager = key;  // clang 14 lambdas cannot capture a binding
    [peripheral retain];
    [advertisement retain];
    to_manager(manager, [manager, peripheral, advertisement](id delegate) {
      if (answers(delegate, @selector(centralManager:didDiscoverPeripheral:advertisementData:RSSI:))) {
        [delegate centralManager:manager
            didDiscoverPeripheral:peripheral
                advertisementData:advertisement
                             RSSI:[NSNumber numberWithInt:-60]];
      }
      [advertisement release];
      [peripheral release];
    });
  }
}

// Every 100 ms: the phone sends its name and, in the next packet, its
// service; the decoy both at once.
void tick(void* /*context*/) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  {
    auto& w = world();
    std::lock_guard lock{w.mutex};
    if (w.state == CBManagerStatePoweredOn) {
      // Out of range until the radio has gone off and on again, under state_mid_scan.
      if (w.phone_in_range && w.peripherals[w.phone].state == CBPeripheralStateDisconnected &&
          w.fault != "state_mid_scan") {
        NSDictionary* ad =
            (w.tick % 2 == 0)
                ? [NSDictionary dictionaryWithObject:@"Lofthaven" forKey:CBAdvertisementDataLocalNameKey]
                : [NSDictionary dictionaryWithObject:[NSArray arrayWithObject:[CBUUID UUIDWithString:ns(SERVICE)]]
                                              forKey:CBAdvertisementDataServiceUUIDsKey];
        advertise(w.phone, ad, SERVICE);
      }
      NSMutableDictionary* decoy = [NSMutableDictionary dictionary];
      [decoy setObject:@"Lofthaven" forKey:CBAdvertisementDataLocalNameKey];
      [decoy setObject:[NSArray arrayWithObject:[CBUUID UUIDWithString:ns(DECOY_SERVICE)]]
                forKey:CBAdvertisementDataServiceUUIDsKey];
      advertise(w.decoy, decoy, DECOY_SERVICE);
    }
    ++w.tick;
  }
  [pool drain];
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 100 * static_cast<int64_t>(NSEC_PER_MSEC)), world().radio, nullptr,
                   &tick);
}

std::string set_fault(const std::string& fault) {
  static const std::set<std::string> KNOWN{"none",         "radio_off",      "unauthorized",   "unsupported",
                                           "refuse",       "no_answer",      "discovery_fail", "services_modified",
                                           "backpressure", "state_mid_scan", "slow_ready",     "stuck_ready"};
  if (!KNOWN.contains(fault)) {
    return "error unknown fault " + fault;
  }
  auto& w = world();
  std::lock_guard lock{w.mutex};
  w.fault = fault;
  w.mid_scan_pending = fault == "state_mid_scan";
  set_state(state_for(fault));
  return "ok";
}

std::optional<CBManagerAuthorization> authorization_named(const std::string& name) {
  static const std::map<std::string, CBManagerAuthorization> NAMES{
      {"not_determined", CBManagerAuthorizationNotDetermined},
      {"restricted", CBManagerAuthorizationRestricted},
      {"denied", CBManagerAuthorizationDenied},
      {"allowed", CBManagerAuthorizationAllowedAlways}};
  auto found = NAMES.find(name);
  return found != NAMES.end() ? std::optional{found->second} : std::nullopt;
}

// Allowed or refused in System Settings while the program runs: a manager
// already made hears of it as a state change.
std::string set_authorization(const std::string& name) {
  auto authorization = authorization_named(name);
  if (!authorization) {
    return "error unknown authorization " + name;
  }
  auto& w = world();
  std::lock_guard lock{w.mutex};
  w.authorization = *authorization;
  note("authorization " + name);
  if (w.state != CBManagerStateUnknown) {
    set_state(state_for(w.fault));
  }
  return "ok";
}

std::string command(const std::string& line) {
  std::istringstream in{line};
  std::string verb;
  in >> verb;
  auto& w = world();
  if (verb == "notify") {
    std::string arg;
    in >> arg;
    auto bytes = unhex(arg);
    if (!bytes) {
      return "error bad hex";
    }
    std::lock_guard lock{w.mutex};
    auto& phone = w.peripherals[w.phone];
    CBCharacteristic* shot = nil;
    for (NSUInteger i = 0; phone.services != nil && i < [phone.services count]; ++i) {
      NSArray* list = w.attributes[[phone.services objectAtIndex:i]].characteristics;
      for (NSUInteger j = 0; j < [list count]; ++j) {
        if (text([[[list objectAtIndex:j] UUID] UUIDString]) == SHOT) {
          shot = [list objectAtIndex:j];
        }
      }
    }
    if (phone.state != CBPeripheralStateConnected || shot == nil || !w.attributes[shot].notifying) {
      return "error the phone is not subscribed to";
    }
    [shot retain];
    // The value is set as the call is made: the next notification replaces it.
    to_phone(
        [shot](id delegate) {
          if (answers(delegate, @selector(peripheral:didUpdateValueForCharacteristic:error:))) {
            [delegate peripheral:world().phone didUpdateValueForCharacteristic:shot error:nil];
          }
          [shot release];
        },
        [shot, value = *bytes] {
          auto& data = world().attributes[shot];
          [data.value release];
          data.value = [[NSData alloc] initWithBytes:value.data() length:value.size()];
        });
    return "ok";
  }
  if (verb == "lose") {
    std::lock_guard lock{w.mutex};
    if (w.peripherals[w.phone].state != CBPeripheralStateConnected) {
      return "error the phone is not connected";
    }
    note("lost");
    end_link(true, cb_error(CBErrorConnectionTimeout, "The connection has timed out unexpectedly."));
    return "ok";
  }
  if (verb == "fault") {
    std::string fault;
    in >> fault;
    return set_fault(fault);
  }
  if (verb == "authorization") {
    std::string name;
    in >> name;
    return set_authorization(name);
  }
  if (verb == "log") {
    std::lock_guard lock{w.mutex};
    return lofthaven::stand_in::log_reply(w.log);
  }
  if (verb == "state") {
    std::lock_guard lock{w.mutex};
    const auto& phone = w.peripherals[w.phone];
    bool notifying = false;
    for (const auto& [key, data] : w.attributes) {
      notifying = notifying || data.notifying;
    }
    std::ostringstream out;
    out << "connected=" << (phone.state == CBPeripheralStateConnected ? 1 : 0) << " notifying=" << (notifying ? 1 : 0)
        << " objects=" << w.live_objects.load() << " delegates=" << (phone.delegate != nil ? 1 : 0)
        << " managers=" << w.managers.size();
    return out.str();
  }
  return "error unknown command";
}

std::string lower_text(NSString* string) { return text([string lowercaseString]); }

std::string uuid_list(NSArray* uuids) {
  if (uuids == nil) {
    return "all";
  }
  std::string out;
  for (NSUInteger i = 0; i < [uuids count]; ++i) {
    out += (i == 0 ? "" : ",") + text([[uuids objectAtIndex:i] UUIDString]);
  }
  return out;
}

// The link takes writes without response again. Under the lock.
void ready_to_send() {
  auto& phone = world().peripherals[world().phone];
  if (phone.state != CBPeripheralStateConnected) {
    return;
  }
  phone.can_send = true;
  note("ready to send");
  to_phone([](id delegate) {
    if (answers(delegate, @selector(peripheralIsReadyToSendWriteWithoutResponse:))) {
      [delegate peripheralIsReadyToSendWriteWithoutResponse:world().phone];
    }
  });
}

void start() {
  auto& w = world();
  if (w.started) {
    return;
  }
  w.started = true;
  w.phone = make_peripheral(PHONE_ID);
  w.decoy = make_peripheral(DECOY_ID);
  if (const char* path = std::getenv("LOFTHAVEN_PHONE_LOG")) {  // NOLINT(concurrency-mt-unsafe)
    w.log_file = std::fopen(path, "a");
  }
  if (const char* fault = std::getenv("LOFTHAVEN_PHONE_FAULT")) {  // NOLINT(concurrency-mt-unsafe)
    w.fault = fault;
    w.mid_scan_pending = w.fault == "state_mid_scan";
  }
  if (const char* name = std::getenv("LOFTHAVEN_PHONE_AUTHORIZATION")) {  // NOLINT(concurrency-mt-unsafe)
    if (auto authorization = authorization_named(name)) {
      w.authorization = *authorization;
    }
  }
  w.radio = dispatch_queue_create("cb_phone.radio", DISPATCH_QUEUE_SERIAL);
  dispatch_async_f(w.radio, nullptr, &tick);
  if (const char* port = std::getenv("LOFTHAVEN_PHONE_CONTROL")) {  // NOLINT(concurrency-mt-unsafe)
    w.phone_in_range = true;
    std::thread{[number = static_cast<std::uint16_t>(std::atoi(port))] {
      lofthaven::stand_in::serve_control("cb_phone", number, [](const std::string& line) {
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        std::string reply = command(line);
        [pool drain];
        return reply;
      });
    }}.detach();
  }
}

}  // namespace

@implementation CBPeripheral
- (id<CBPeripheralDelegate>)delegate {
  require_queue("-[CBPeripheral delegate]");
  std::lock_guard lock{world().mutex};
  return world().peripherals[self].delegate;
}
- (void)setDelegate:(id<CBPeripheralDelegate>)delegate {
  require_queue("-[CBPeripheral setDelegate:]");
  std::lock_guard lock{world().mutex};
  world().peripherals[self].delegate = delegate;
}
- (NSString*)name {
  require_queue("-[CBPeripheral name]");
  std::lock_guard lock{world().mutex};
  return [[world().peripherals[self].name retain] autorelease];
}
- (CBPeripheralState)state {
  require_queue("-[CBPeripheral state]");
  std::lock_guard lock{world().mutex};
  return world().peripherals[self].state;
}
- (NSArray*)services {
  require_queue("-[CBPeripheral services]");
  std::lock_guard lock{world().mutex};
  return [[world().peripherals[self].services retain] autorelease];
}
- (BOOL)canSendWriteWithoutResponse {
  require_queue("-[CBPeripheral canSendWriteWithoutResponse]");
  std::lock_guard lock{world().mutex};
  auto& data = world().peripherals[self];
  if (data.not_ready_polls > 0) {
    --data.not_ready_polls;
    note("not ready to send");
    return NO;
  }
  return data.can_send ? YES : NO;
}

- (void)discoverServices:(NSArray*)service_uuids {
  require_queue("-[CBPeripheral discoverServices:]");
  auto& w = world();
  std::lock_guard lock{w.mutex};
  note("discover services " + uuid_list(service_uuids));
  if (self != w.phone) {
    return;
  }
  if (w.fault == "discovery_fail") {
    to_phone([](id delegate) {
      [delegate peripheral:world().phone
          didDiscoverServices:cb_error(CBErrorNotConnected, "The specified device is not connected.")];
    });
    return;
  }
  // Fresh objects on every connection, as CoreBluetooth makes them.
  NSMutableArray* services = [NSMutableArray array];
  CBService* ours = make_service(self, SERVICE,
                                 {{SHOT, CBCharacteristicPropertyNotify | CBCharacteristicPropertyRead},
                                  {STATUS, CBCharacteristicPropertyWriteWithoutResponse}});
  if (service_uuids == nil || [service_uuids containsObject:[CBUUID UUIDWithString:ns(SERVICE)]] != NO) {
    [services addObject:ours];
  }
  [services retain];
  to_phone(
      [](id delegate) {
        if (answers(delegate, @selector(peripheral:didDiscoverServices:))) {
          [delegate peripheral:world().phone didDiscoverServices:nil];
        }
      },
      [services] {
        auto& phone = world().peripherals[world().phone];
        [phone.services release];
        phone.services = services;
      });
}

- (void)discoverCharacteristics:(NSArray*)characteristic_uuids forService:(CBService*)service {
  require_queue("-[CBPeripheral discoverCharacteristics:forService:]");
  (void)characteristic_uuids;
  note("discover characteristics " + text([[service UUID] UUIDString]));
  [service retain];
  to_phone([service](id delegate) {
    if (answers(delegate, @selector(peripheral:didDiscoverCharacteristicsForService:error:))) {
      [delegate peripheral:world().phone didDiscoverCharacteristicsForService:service error:nil];
    }
    [service release];
  });
}

- (void)setNotifyValue:(BOOL)enabled forCharacteristic:(CBCharacteristic*)characteristic {
  require_queue("-[CBPeripheral setNotifyValue:forCharacteristic:]");
  auto& w = world();
  std::lock_guard lock{w.mutex};
  const bool can = (w.attributes[characteristic].properties & CBCharacteristicPropertyNotify) != 0;
  NSError* error = can ? nil : [cb_error(CBErrorInvalidParameters, "The characteristic does not notify.") retain];
  if (can) {
    w.attributes[characteristic].notifying = enabled != NO;
    note(std::string{enabled != NO ? "subscribe " : "unsubscribe "} + text([[characteristic UUID] UUIDString]));
  }
  [characteristic retain];
  to_phone([characteristic, error](id delegate) {
    if (answers(delegate, @selector(peripheral:didUpdateNotificationStateForCharacteristic:error:))) {
      [delegate peripheral:world().phone didUpdateNotificationStateForCharacteristic:characteristic error:error];
    }
    [characteristic release];
    [error release];
  });
  if (can && enabled != NO && w.fault == "services_modified") {
    after(w.radio, 300, [] {
      auto& inner = world();
      std::lock_guard relock{inner.mutex};
      NSArray* invalidated = [[inner.peripherals[inner.phone].services retain] autorelease];
      if (invalidated == nil) {
        return;
      }
      note("modified");
      [invalidated retain];
      to_phone(
          [invalidated](id delegate) {
            if (answers(delegate, @selector(peripheral:didModifyServices:))) {
              [delegate peripheral:world().phone didModifyServices:invalidated];
            }
            [invalidated release];
          },
          [] {
            auto& phone = world().peripherals[world().phone];
            [phone.services release];
            phone.services = nil;
          });
    });
  }
}

- (void)writeValue:(NSData*)data
    forCharacteristic:(CBCharacteristic*)characteristic
                 type:(CBCharacteristicWriteType)type {
  require_queue("-[CBPeripheral writeValue:forCharacteristic:type:]");
  auto& w = world();
  std::lock_guard lock{w.mutex};
  const std::string bytes{static_cast<const char*>([data bytes]), [data length]};
  const std::string uuid = lower_text([[characteristic UUID] UUIDString]);
  auto& phone = w.peripherals[self];
  if (type == CBCharacteristicWriteWithResponse) {
    note("write with-response " + uuid + " " + hex(bytes));
    return;
  }
  if (!phone.can_send || phone.state != CBPeripheralStateConnected) {
    note("write dropped " + uuid + " " + hex(bytes));
    return;
  }
  note("write without-response " + uuid + " " + hex(bytes));
  if (w.fault == "backpressure") {
    phone.can_send = false;
    after(w.radio, 300, [] {
      std::lock_guard relock{world().mutex};
      ready_to_send();
    });
  }
}

@end

@implementation CBManager
+ (CBManagerAuthorization)authorization {
  auto& w = world();
  std::lock_guard lock{w.mutex};
  start();  // so a test can drive a program that never makes a manager
  return w.authorization;
}
- (CBManagerState)state {
  require_queue("-[CBManager state]");
  std::lock_guard lock{world().mutex};
  return world().state;
}
@end

@implementation CBCentralManager
- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate queue:(dispatch_queue_t)queue {
  return [self initWithDelegate:delegate queue:queue options:nil];
}

- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate
                           queue:(dispatch_queue_t)queue
                         options:(NSDictionary*)options {
  (void)options;
  self = [super init];
  if (self == nil) {
    return nil;
  }
  auto& w = world();
  std::lock_guard lock{w.mutex};
  start();
  if (queue == nullptr) {
    std::fprintf(stderr, "cb_phone: no queue given; the main queue is not served here\n");
  }
  if (queue != nullptr) {
    dispatch_retain(queue);
  }
  auto& data = w.managers[self];
  data.delegate = delegate;
  data.queue = queue;
  if (queue != nullptr) {
    dispatch_queue_set_specific(queue, &QUEUE_KEY, self, nullptr);
  }
  // The state is Unknown until the system has answered.
  after(w.radio, 50, [] {
    auto& inner = world();
    std::lock_guard relock{inner.mutex};
    if (inner.state == CBManagerStateUnknown) {
      set_state(state_for(inner.fault));
    }
  });
  return self;
}

- (void)dealloc {
  dispatch_queue_t queue = nullptr;
  {
    std::lock_guard lock{world().mutex};
    auto found = world().managers.find(self);
    if (found != world().managers.end()) {
      queue = found->second.queue;
      world().managers.erase(found);
    }
  }
  if (queue != nullptr) {
    dispatch_release(queue);
  }
  [super dealloc];
}

- (id<CBCentralManagerDelegate>)delegate {
  require_queue("-[CBCentralManager delegate]");
  std::lock_guard lock{world().mutex};
  return world().managers[self].delegate;
}
- (void)setDelegate:(id<CBCentralManagerDelegate>)delegate {
  require_queue("-[CBCentralManager setDelegate:]");
  std::lock_guard lock{world().mutex};
  world().managers[self].delegate = delegate;
}
- (BOOL)isScanning {
  require_queue("-[CBCentralManager isScanning]");
  std::lock_guard lock{world().mutex};
  return world().managers[self].scanning ? YES : NO;
}

- (void)scanForPeripheralsWithServices:(NSArray*)service_uuids options:(NSDictionary*)options {
  require_queue("-[CBCentralManager scanForPeripheralsWithServices:options:]");
  auto& w = world();
  std::lock_guard lock{w.mutex};
  auto& data = w.managers[self];
  if (w.state != CBManagerStatePoweredOn) {
    std::fprintf(stderr, "cb_phone: API MISUSE: scanning while the state is not powered on\n");
    return;
  }
  data.scanning = true;
  data.filtered = service_uuids != nil && [service_uuids count] > 0;
  data.filter.clear();
  for (NSUInteger i = 0; service_uuids != nil && i < [service_uuids count]; ++i) {
    data.filter.insert(text([[service_uuids objectAtIndex:i] UUIDString]));
  }
  id duplicates = [options objectForKey:CBCentralManagerScanOptionAllowDuplicatesKey];
  data.duplicates = duplicates != nil && [duplicates boolValue] != NO;
  data.reported.clear();
  note("scan " + uuid_list(service_uuids) + (data.duplicates ? " duplicates" : ""));
  if (w.mid_scan_pending) {
    w.mid_scan_pending = false;
    after(w.radio, 300, [] {
      std::lock_guard relock{world().mutex};
      note("radio off");
      set_state(CBManagerStatePoweredOff);
      after(world().radio, 1500, [] {
        std::lock_guard again{world().mutex};
        note("radio on");
        world().fault = "none";
        set_state(CBManagerStatePoweredOn);
      });
    });
  }
}

- (void)stopScan {
  require_queue("-[CBCentralManager stopScan]");
  std::lock_guard lock{world().mutex};
  auto& data = world().managers[self];
  if (data.scanning) {
    note("stop scan");
  }
  data.scanning = false;
}

- (void)connectPeripheral:(CBPeripheral*)peripheral options:(NSDictionary*)options {
  require_queue("-[CBCentralManager connectPeripheral:options:]");
  (void)options;
  auto& w = world();
  std::lock_guard lock{w.mutex};
  note("connect " + who(peripheral));
  auto& data = w.peripherals[peripheral];
  if (peripheral != w.phone || w.state != CBManagerStatePoweredOn || data.state != CBPeripheralStateDisconnected) {
    return;  // the decoy never answers a connection
  }
  data.state = CBPeripheralStateConnecting;
  data.manager = self;
  if (w.fault == "no_answer") {
    return;  // and CoreBluetooth waits for ever
  }
  [self retain];
  after(w.radio, w.fault == "refuse" ? 200 : 100, [self] {
    auto& inner = world();
    std::lock_guard relock{inner.mutex};
    auto& phone = inner.peripherals[inner.phone];
    if (phone.state != CBPeripheralStateConnecting || phone.manager != self) {
      [self release];
      return;
    }
    if (inner.fault == "refuse") {
      phone.state = CBPeripheralStateDisconnected;
      phone.manager = nil;
      note("refused");
      to_manager(self, [self](id delegate) {
        if (answers(delegate, @selector(centralManager:didFailToConnectPeripheral:error:))) {
          [delegate centralManager:self
              didFailToConnectPeripheral:world().phone
                                   error:cb_error(CBErrorConnectionFailed, "Failed to connect to the peripheral.")];
        }
      });
    } else {
      phone.state = CBPeripheralStateConnected;
      phone.can_send = inner.fault != "backpressure";
      phone.not_ready_polls = inner.fault == "slow_ready" ? 3 : inner.fault == "stuck_ready" ? 1000000 : 0;
      note("connected");
      to_manager(self, [self](id delegate) {
        if (answers(delegate, @selector(centralManager:didConnectPeripheral:))) {
          [delegate centralManager:self didConnectPeripheral:world().phone];
        }
      });
      if (!phone.can_send) {
        after(inner.radio, 500, [] {
          std::lock_guard again{world().mutex};
          ready_to_send();
        });
      }
    }
    [self release];
  });
}

- (void)cancelPeripheralConnection:(CBPeripheral*)peripheral {
  require_queue("-[CBCentralManager cancelPeripheralConnection:]");
  auto& w = world();
  std::lock_guard lock{w.mutex};
  note("cancel " + who(peripheral));
  auto& data = w.peripherals[peripheral];
  if (peripheral == w.phone && data.manager == self) {
    // A cancelled connection is reported too, with no error.
    end_link(true, nil);
  }
}
@end
