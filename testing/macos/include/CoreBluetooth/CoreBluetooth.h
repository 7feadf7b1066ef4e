/*
 * Declares the central side of Bluetooth Low Energy as a chain of requests and callbacks. A
 * manager is created with a delegate and a queue, and its state must reach powered on before it
 * scans or connects. A connected peripheral is then explored in order, services first and then the
 * characteristics of each service, before values are read, written or subscribed to. Results come
 * back through the two delegate protocols, not as return values. Delegates are assign properties,
 * so nothing here keeps them alive: clear them before the delegate object is released.
 */
#pragma once

// The part of CoreBluetooth that the macOS backend uses, declared from
// Apple's public documentation (names, signatures, constant values) for the
// Linux build, where fake frameworks (testing/macos) implement it over the
// simulated radio. Each class carries one opaque instance variable, the fake's
// storage: the GNU runtime wants every instance variable in the interface.

#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

// The type is a plain integer and the enum has no name, so the compiler cannot warn about a state
// missing from a switch.
typedef NSInteger CBManagerState;
enum {
    CBManagerStateUnknown = 0,
    CBManagerStateResetting = 1,
    CBManagerStateUnsupported = 2,
    CBManagerStateUnauthorized = 3,
    CBManagerStatePoweredOff = 4,
    CBManagerStatePoweredOn = 5,
};

// A bit mask, so test it with & and not ==: a characteristic that can be read and can notify holds
// 0x02 | 0x10 = 0x12.
typedef NSUInteger CBCharacteristicProperties;
enum {
    CBCharacteristicPropertyBroadcast = 0x01,
    CBCharacteristicPropertyRead = 0x02,
    CBCharacteristicPropertyWriteWithoutResponse = 0x04,
    CBCharacteristicPropertyWrite = 0x08,
    CBCharacteristicPropertyNotify = 0x10,
    CBCharacteristicPropertyIndicate = 0x20,
    CBCharacteristicPropertyAuthenticatedSignedWrites = 0x40,
    CBCharacteristicPropertyExtendedProperties = 0x80,
};

// The type decides how a write is followed up: with response, didWriteValueForCharacteristic
// reports the outcome; without response, no such callback comes and canSendWriteWithoutResponse
// paces the sender.
typedef NSInteger CBCharacteristicWriteType;
enum {
    CBCharacteristicWriteWithResponse = 0,
    CBCharacteristicWriteWithoutResponse = 1,
};

typedef NSInteger CBPeripheralState;
enum {
    CBPeripheralStateDisconnected = 0,
    CBPeripheralStateConnecting = 1,
    CBPeripheralStateConnected = 2,
    CBPeripheralStateDisconnecting = 3,
};

// Only declared here: the implementation linked in must define these four strings.
extern NSString* const CBErrorDomain;
extern NSString* const CBAdvertisementDataLocalNameKey;
extern NSString* const CBAdvertisementDataIsConnectable;
// Goes into the scan's options, unlike the two keys above, which look up entries in the
// advertisementData dictionary of a discovery.
extern NSString* const CBCentralManagerScanOptionAllowDuplicatesKey;

@class CBPeripheral;
@class CBService;
@class CBCharacteristic;
@class CBCentralManager;

// NSCopying lets a UUID serve as a dictionary key.
@interface CBUUID : NSObject <NSCopying> {
@public
    void* _corvelFake;
}
+ (CBUUID*)UUIDWithString:(NSString*)theString;
@property(nonatomic, readonly) NSString* UUIDString;
@end

@interface CBAttribute : NSObject {
@public
    void* _corvelFake;
}
@property(readonly, nonatomic) CBUUID* UUID;
@end

@interface CBService : CBAttribute
@property(assign, readonly, nonatomic) CBPeripheral* peripheral;
@property(readonly, nonatomic) BOOL isPrimary;
// Nil until the characteristics of this service have been discovered.
@property(retain, readonly) NSArray* characteristics;
@end

@interface CBCharacteristic : CBAttribute
@property(assign, readonly, nonatomic) CBService* service;
@property(readonly, nonatomic) CBCharacteristicProperties properties;
// The last value read or notified, replaced by the next one, so take it while handling
// didUpdateValueForCharacteristic.
@property(retain, readonly) NSData* value;
@property(readonly) BOOL isNotifying;
@end

@interface CBPeer : NSObject <NSCopying> {
@public
    void* _corvelFake;
}
// An identifier the system assigns, not the device's hardware address.
@property(readonly, nonatomic) NSUUID* identifier;
@end

@protocol CBPeripheralDelegate <NSObject>
@optional
- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral didDiscoverCharacteristicsForService:(CBService*)service error:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic error:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral didWriteValueForCharacteristic:(CBCharacteristic*)characteristic error:(NSError*)error;
- (void)peripheral:(CBPeripheral*)peripheral didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic error:(NSError*)error;
- (void)peripheralIsReadyToSendWriteWithoutResponse:(CBPeripheral*)peripheral;
@end

@interface CBPeripheral : CBPeer
@property(assign, nonatomic) id<CBPeripheralDelegate> delegate;
// Can be nil, since a device need not give a name.
@property(retain, readonly) NSString* name;
@property(readonly) CBPeripheralState state;
// Nil until discoverServices has succeeded.
@property(retain, readonly) NSArray* services;
// After NO, wait for peripheralIsReadyToSendWriteWithoutResponse before writing more.
@property(readonly) BOOL canSendWriteWithoutResponse;
- (void)discoverServices:(NSArray*)serviceUUIDs;
- (void)discoverCharacteristics:(NSArray*)characteristicUUIDs forService:(CBService*)service;
- (void)readValueForCharacteristic:(CBCharacteristic*)characteristic;
- (NSUInteger)maximumWriteValueLengthForType:(CBCharacteristicWriteType)type;
- (void)writeValue:(NSData*)data forCharacteristic:(CBCharacteristic*)characteristic type:(CBCharacteristicWriteType)type;
- (void)setNotifyValue:(BOOL)enabled forCharacteristic:(CBCharacteristic*)characteristic;
@end

@interface CBManager : NSObject {
@public
    void* _corvelFake;
}
// Starts as unknown; centralManagerDidUpdateState announces each change.
@property(nonatomic, assign, readonly) CBManagerState state;
@end

@protocol CBCentralManagerDelegate <NSObject>
@required
- (void)centralManagerDidUpdateState:(CBCentralManager*)central;
@optional
- (void)centralManager:(CBCentralManager*)central didDiscoverPeripheral:(CBPeripheral*)peripheral advertisementData:(NSDictionary*)advertisementData RSSI:(NSNumber*)RSSI;
- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral;
- (void)centralManager:(CBCentralManager*)central didFailToConnectPeripheral:(CBPeripheral*)peripheral error:(NSError*)error;
- (void)centralManager:(CBCentralManager*)central didDisconnectPeripheral:(CBPeripheral*)peripheral error:(NSError*)error;
@end

@interface CBCentralManager : CBManager
@property(nonatomic, assign) id<CBCentralManagerDelegate> delegate;
@property(nonatomic, assign, readonly) BOOL isScanning;
- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate queue:(dispatch_queue_t)queue;
- (void)scanForPeripheralsWithServices:(NSArray*)serviceUUIDs options:(NSDictionary*)options;
- (void)stopScan;
- (void)connectPeripheral:(CBPeripheral*)peripheral options:(NSDictionary*)options;
- (void)cancelPeripheralConnection:(CBPeripheral*)peripheral;
@end
