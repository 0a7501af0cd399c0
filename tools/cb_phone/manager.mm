// CBManager and CBCentralManager: the radio's state, scans and the
// advertisements they report, connections and their cancelling.
#include "tools/cb_phone/world.hpp"

namespace lofthaven::cb_phone {

namespace {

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

}  // namespace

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

}  // namespace lofthaven::cb_phone

using namespace lofthaven::cb_phone;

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
