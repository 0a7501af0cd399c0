// Our CoreBluetooth declarations against the values Apple publishes for
// them: a wrong number here would compile and run, and fail only on a Mac.
#import <CoreBluetooth/CoreBluetooth.h>

#include <cstdio>
#include <string>

namespace {

int failures = 0;

void expect(const char* name, long long ours, long long published) {
  if (ours != published) {
    std::printf("%s: declared %lld, published %lld\n", name, ours, published);
    ++failures;
  }
}

}  // namespace

#define EXPECT(name, published) expect(#name, static_cast<long long>(name), published)

int main() {
  EXPECT(CBManagerStateUnknown, 0);
  EXPECT(CBManagerStateResetting, 1);
  EXPECT(CBManagerStateUnsupported, 2);
  EXPECT(CBManagerStateUnauthorized, 3);
  EXPECT(CBManagerStatePoweredOff, 4);
  EXPECT(CBManagerStatePoweredOn, 5);

  EXPECT(CBManagerAuthorizationNotDetermined, 0);
  EXPECT(CBManagerAuthorizationRestricted, 1);
  EXPECT(CBManagerAuthorizationDenied, 2);
  EXPECT(CBManagerAuthorizationAllowedAlways, 3);

  EXPECT(CBPeripheralStateDisconnected, 0);
  EXPECT(CBPeripheralStateConnecting, 1);
  EXPECT(CBPeripheralStateConnected, 2);
  EXPECT(CBPeripheralStateDisconnecting, 3);

  EXPECT(CBCharacteristicWriteWithResponse, 0);
  EXPECT(CBCharacteristicWriteWithoutResponse, 1);

  EXPECT(CBCharacteristicPropertyBroadcast, 0x01);
  EXPECT(CBCharacteristicPropertyRead, 0x02);
  EXPECT(CBCharacteristicPropertyWriteWithoutResponse, 0x04);
  EXPECT(CBCharacteristicPropertyWrite, 0x08);
  EXPECT(CBCharacteristicPropertyNotify, 0x10);
  EXPECT(CBCharacteristicPropertyIndicate, 0x20);
  EXPECT(CBCharacteristicPropertyAuthenticatedSignedWrites, 0x40);
  EXPECT(CBCharacteristicPropertyExtendedProperties, 0x80);
  EXPECT(CBCharacteristicPropertyNotifyEncryptionRequired, 0x100);
  EXPECT(CBCharacteristicPropertyIndicateEncryptionRequired, 0x200);

  EXPECT(CBErrorUnknown, 0);
  EXPECT(CBErrorInvalidParameters, 1);
  EXPECT(CBErrorInvalidHandle, 2);
  EXPECT(CBErrorNotConnected, 3);
  EXPECT(CBErrorOutOfSpace, 4);
  EXPECT(CBErrorOperationCancelled, 5);
  EXPECT(CBErrorConnectionTimeout, 6);
  EXPECT(CBErrorPeripheralDisconnected, 7);
  EXPECT(CBErrorUUIDNotAllowed, 8);
  EXPECT(CBErrorAlreadyAdvertising, 9);
  EXPECT(CBErrorConnectionFailed, 10);
  EXPECT(CBErrorConnectionLimitReached, 11);
  EXPECT(CBErrorUnknownDevice, 12);
  EXPECT(CBErrorOperationNotSupported, 13);

  // The enums' underlying types, as Apple declares them.
  static_assert(sizeof(CBManagerState) == sizeof(NSInteger));
  static_assert(sizeof(CBManagerAuthorization) == sizeof(NSInteger));
  static_assert(sizeof(CBCharacteristicProperties) == sizeof(NSUInteger));

  // The error domain is a published string too.
  if (std::string{[CBErrorDomain UTF8String]} != "CBErrorDomain") {
    std::printf("CBErrorDomain: %s\n", [CBErrorDomain UTF8String]);
    ++failures;
  }
  std::printf("%s\n", failures == 0 ? "all constants as published" : "constants differ");
  return failures == 0 ? 0 : 1;
}
