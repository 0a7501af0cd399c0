// CBCharacteristic: its properties, value and notification state, read on the manager's queue.
#include "tools/cb_phone/world.hpp"

using namespace lofthaven::cb_phone;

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
