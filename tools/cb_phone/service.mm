// CBService: the phone's and the decoy's services, made with their characteristics.
#include "tools/cb_phone/world.hpp"

namespace lofthaven::cb_phone {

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

}  // namespace lofthaven::cb_phone

using namespace lofthaven::cb_phone;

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
