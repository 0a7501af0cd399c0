// CBPeer and CBPeripheral: the phone and the decoy, discovery of the phone's
// services, notifications, writes, and the phone's link coming to an end.
#include "tools/cb_phone/world.hpp"

namespace lofthaven::cb_phone {

CBPeripheral* make_peripheral(const char* identifier) {
  CBPeripheral* peripheral = [[CBPeripheral alloc] init];
  auto& data = world().peripherals[peripheral];
  data.identifier = [[NSUUID alloc] initWithUUIDString:ns(identifier)];
  data.name = [@"Lofthaven" retain];
  return peripheral;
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

}  // namespace lofthaven::cb_phone

using namespace lofthaven::cb_phone;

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
