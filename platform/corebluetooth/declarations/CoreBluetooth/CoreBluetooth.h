/*
 * Declares the objects and callbacks through which a program acting as a Bluetooth LE central
 * finds and talks to devices. Requests go to CBCentralManager or CBPeripheral and return at once;
 * their outcomes arrive later as delegate calls on the queue given when the manager was created.
 * The order matters: wait for the powered-on state, scan, connect, discover services, then their
 * characteristics, and only then subscribe or write. Discovery fills in the object tree, so a
 * peripheral leads to its services and a service to its characteristics.
 */
#pragma once
// The part of CoreBluetooth's central role the bridge uses, declared from
// Apple's public documentation (class, selector and constant names, and the
// published enum values) for building and testing on systems without
// Apple's SDK. A Mac uses the SDK's own <CoreBluetooth/CoreBluetooth.h>.
// Properties are declared as Apple declares them; callers use message syntax.

#import <Foundation/Foundation.h>

#include <dispatch/dispatch.h>

// Apple's names, spelt as Apple spells them.
// NOLINTBEGIN(readability-identifier-naming)

// Declared with NS_ENUM, as Apple declares them: the header is Objective-C,
// and the enums keep their fixed underlying types.
// NOLINTBEGIN(modernize-use-using)
typedef NS_ENUM(NSInteger, CBManagerState) {
  // The state before the first centralManagerDidUpdateState: call, so it means "not known yet"
  // rather than a failure.
  CBManagerStateUnknown = 0,
  CBManagerStateResetting = 1,
  CBManagerStateUnsupported = 2,
  CBManagerStateUnauthorized = 3,
  CBManagerStatePoweredOff = 4,
  CBManagerStatePoweredOn = 5,
};

// Permission is separate from the radio's power: the radio can be on while the app is refused,
// which the manager then reports as CBManagerStateUnauthorized.
typedef NS_ENUM(NSInteger, CBManagerAuthorization) {
  CBManagerAuthorizationNotDetermined = 0,
  CBManagerAuthorizationRestricted = 1,
  CBManagerAuthorizationDenied = 2,
  CBManagerAuthorizationAllowedAlways = 3,
};

// Connecting has no time limit of its own: a peripheral stays in that state until it connects,
// fails or is given to cancelPeripheralConnection:.
typedef NS_ENUM(NSInteger, CBPeripheralState) {
  CBPeripheralStateDisconnected = 0,
  CBPeripheralStateConnecting = 1,
  CBPeripheralStateConnected = 2,
  CBPeripheralStateDisconnecting = 3,
};

// The type must be one the characteristic's properties offer. A write without response gets no
// acknowledgement, so its pacing comes from canSendWriteWithoutResponse.
typedef NS_ENUM(NSInteger, CBCharacteristicWriteType) {
  CBCharacteristicWriteWithResponse = 0,
  CBCharacteristicWriteWithoutResponse = 1,
};

// A bit mask, so test it with & and not ==. For example, 0x14 is 0x10 | 0x04: the characteristic
// can notify and takes writes without response, but offers no plain read (0x14 & 0x02 is 0).
typedef NS_OPTIONS(NSUInteger, CBCharacteristicProperties) {
  CBCharacteristicPropertyBroadcast = 0x01,
  CBCharacteristicPropertyRead = 0x02,
  CBCharacteristicPropertyWriteWithoutResponse = 0x04,
  CBCharacteristicPropertyWrite = 0x08,
  CBCharacteristicPropertyNotify = 0x10,
  CBCharacteristicPropertyIndicate = 0x20,
  CBCharacteristicPropertyAuthenticatedSignedWrites = 0x40,
  CBCharacteristicPropertyExtendedProperties = 0x80,
  CBCharacteristicPropertyNotifyEncryptionRequired = 0x100,
  CBCharacteristicPropertyIndicateEncryptionRequired = 0x200,
};

// Check an NSError's domain before comparing its code with CBError: the same number means
// something else in another domain, such as the one for ATT errors.
extern NSString* const CBErrorDomain;
typedef NS_ENUM(NSInteger, CBError) {
  CBErrorUnknown = 0,
  CBErrorInvalidParameters = 1,
  CBErrorInvalidHandle = 2,
  CBErrorNotConnected = 3,
  CBErrorOutOfSpace = 4,
  CBErrorOperationCancelled = 5,
  CBErrorConnectionTimeout = 6,
  CBErrorPeripheralDisconnected = 7,
  CBErrorUUIDNotAllowed = 8,
  CBErrorAlreadyAdvertising = 9,
  CBErrorConnectionFailed = 10,
  CBErrorConnectionLimitReached = 11,
  CBErrorUnknownDevice = 12,
  CBErrorOperationNotSupported = 13,
};
// NOLINTEND(modernize-use-using)

// Keys of the advertisement data dictionary and of the scan options.
extern NSString* const CBAdvertisementDataLocalNameKey;
// The value under this key is an array of CBUUID objects, not strings. A device need not advertise
// its services, so the key can be absent.
extern NSString* const CBAdvertisementDataServiceUUIDsKey;
// Takes a boolean NSNumber. Without it, repeated advertisements from one device are merged into a
// single discovery event; with it, each received packet can produce one, at a cost in power.
extern NSString* const CBCentralManagerScanOptionAllowDuplicatesKey;

// The classes and the delegate protocols name each other, so these names have to be known before
// any of them is defined.
@class CBCentralManager, CBPeripheral, CBService, CBCharacteristic;

// Compare with isEqual:, since two objects for the same UUID need not be the same pointer. Being
// copyable lets it serve as a dictionary key.
@interface CBUUID : NSObject <NSCopying>
+ (CBUUID*)UUIDWithString:(NSString*)theString;
// A 16-bit UUID comes back in its short form, such as "180D", not expanded to 128 bits, so text
// comparisons must allow for length as well as letter case.
@property(nonatomic, readonly) NSString* UUIDString;
@end

@interface CBAttribute : NSObject
@property(readonly, nonatomic) CBUUID* UUID;
@end

@interface CBService : CBAttribute
@property(assign, readonly, nonatomic) CBPeripheral* peripheral;
// Holds CBCharacteristic objects; nil until discoverCharacteristics:forService: has been answered
// for this service.
@property(retain, readonly) NSArray* characteristics;
@end

@interface CBCharacteristic : CBAttribute
@property(assign, readonly, nonatomic) CBService* service;
@property(readonly, nonatomic) CBCharacteristicProperties properties;
// The last value received, nil before the first. The next notification replaces it, so take what
// is needed during the delegate call.
@property(retain, readonly) NSData* value;
// Changes once the device has answered setNotifyValue:forCharacteristic:, not when the request is
// made.
@property(readonly) BOOL isNotifying;
@end

@protocol CBPeripheralDelegate <NSObject>
@optional
- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral
    didDiscoverCharacteristicsForService:(CBService*)service
                                   error:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic
                                          error:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic
                              error:(NSError*)error;
- (void)peripheralIsReadyToSendWriteWithoutResponse:(CBPeripheral*)peripheral;
- (void)peripheral:(CBPeripheral*)peripheral didModifyServices:(NSArray*)invalidatedServices;
@end

@interface CBPeer : NSObject <NSCopying>
@property(readonly, nonatomic) NSUUID* identifier;
@end

@interface CBPeripheral : CBPeer
@property(assign, nonatomic) id<CBPeripheralDelegate> delegate;  // not retained (Apple: weak)
// Can be nil, as a device need not give a name.
@property(retain, readonly) NSString* name;
@property(readonly) CBPeripheralState state;
// Nil until discoverServices: has been answered. Services named in peripheral:didModifyServices:
// are no longer valid and must be discovered again.
@property(retain, readonly) NSArray* services;
// When NO, hold further writes without response until peripheralIsReadyToSendWriteWithoutResponse:
// arrives; data sent before then may be dropped.
@property(readonly) BOOL canSendWriteWithoutResponse;
- (void)discoverServices:(NSArray*)serviceUUIDs;
- (void)discoverCharacteristics:(NSArray*)characteristicUUIDs forService:(CBService*)service;
- (void)setNotifyValue:(BOOL)enabled forCharacteristic:(CBCharacteristic*)characteristic;
- (void)writeValue:(NSData*)data
    forCharacteristic:(CBCharacteristic*)characteristic
                 type:(CBCharacteristicWriteType)type;
@end

@protocol CBCentralManagerDelegate <NSObject>
@required
- (void)centralManagerDidUpdateState:(CBCentralManager*)central;
// A delegate may leave these out, and the matching events then pass unreported.
@optional
- (void)centralManager:(CBCentralManager*)central
    didDiscoverPeripheral:(CBPeripheral*)peripheral
        advertisementData:(NSDictionary*)advertisementData
                     RSSI:(NSNumber*)RSSI;
- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral;
- (void)centralManager:(CBCentralManager*)central
    didFailToConnectPeripheral:(CBPeripheral*)peripheral
                         error:(NSError*)error;
- (void)centralManager:(CBCentralManager*)central
    didDisconnectPeripheral:(CBPeripheral*)peripheral
                      error:(NSError*)error;
@end

@interface CBManager : NSObject
@property(nonatomic, assign, readonly) CBManagerState state;
// The app's permission, read without a manager (macOS 10.15 and later).
@property(class, nonatomic, readonly) CBManagerAuthorization authorization;
@end

@interface CBCentralManager : CBManager
@property(nonatomic, assign) id<CBCentralManagerDelegate> delegate;  // not retained (Apple: weak)
@property(nonatomic, assign, readonly) BOOL isScanning;
- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate queue:(dispatch_queue_t)queue;
- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate
                           queue:(dispatch_queue_t)queue
                         options:(NSDictionary*)options;
- (void)scanForPeripheralsWithServices:(NSArray*)serviceUUIDs options:(NSDictionary*)options;
- (void)stopScan;
- (void)connectPeripheral:(CBPeripheral*)peripheral options:(NSDictionary*)options;
- (void)cancelPeripheralConnection:(CBPeripheral*)peripheral;
@end

// NOLINTEND(readability-identifier-naming)
