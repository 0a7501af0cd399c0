// CBUUID and CBAttribute, the base of services and characteristics; their
// data lives in the world, under its lock.
#include "tools/cb_phone/world.hpp"

using namespace lofthaven::cb_phone;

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
