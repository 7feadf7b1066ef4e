#pragma once

// The part of IOBluetooth that the macOS backend uses, declared from Apple's
// public documentation (names, signatures, constant values) for the Linux
// build, where fake frameworks (testing/macos) implement it over the
// simulated radio. Each class carries one opaque instance variable, the
// fake's storage: the GNU runtime wants every instance variable in the interface.

#import <Foundation/Foundation.h>
#include <stdint.h>

// MacTypes and IOKit types the declarations use.
typedef uint16_t UInt16;
typedef int32_t IOReturn;
#define kIOReturnSuccess 0
#define kIOReturnError ((IOReturn)0xe00002bc)

typedef uint8_t BluetoothRFCOMMChannelID;
typedef uint16_t BluetoothRFCOMMMTU;
typedef int8_t BluetoothHCIRSSIValue;

typedef uint32_t BluetoothHCIPowerState;
enum {
    kBluetoothHCIPowerStateON = 0x01,
    kBluetoothHCIPowerStateOFF = 0x00,
    kBluetoothHCIPowerStateUnintialized = 0xFF,
};

@class IOBluetoothDevice;
@class IOBluetoothRFCOMMChannel;
@class IOBluetoothDeviceInquiry;

@interface IOBluetoothObject : NSObject {
@public
    void* _corvelFake;
}
@end

@interface IOBluetoothSDPServiceRecord : NSObject {
@public
    void* _corvelFake;
}
- (IOReturn)getRFCOMMChannelID:(BluetoothRFCOMMChannelID*)rfcommChannelID;
@end

@interface IOBluetoothDevice : IOBluetoothObject
+ (NSArray*)pairedDevices;
- (NSString*)name;
- (NSString*)addressString;
- (BluetoothHCIRSSIValue)rawRSSI;
@property(readonly, retain) NSArray* services;
- (IOReturn)openRFCOMMChannelAsync:(IOBluetoothRFCOMMChannel**)rfcommChannel
                     withChannelID:(BluetoothRFCOMMChannelID)channelID
                          delegate:(id)channelDelegate;
- (IOReturn)closeConnection;
@end

@interface IOBluetoothRFCOMMChannel : IOBluetoothObject
- (IOReturn)writeAsync:(void*)data length:(UInt16)length refcon:(void*)refcon;
- (BluetoothRFCOMMMTU)getMTU;
- (IOReturn)closeChannel;
- (IOBluetoothDevice*)getDevice;
- (IOReturn)setDelegate:(id)delegate;
- (id)delegate;
@end

// The channel delegate's methods (an informal protocol in Apple's headers).
@protocol IOBluetoothRFCOMMChannelDelegate
@optional
- (void)rfcommChannelData:(IOBluetoothRFCOMMChannel*)rfcommChannel data:(void*)dataPointer length:(size_t)dataLength;
- (void)rfcommChannelOpenComplete:(IOBluetoothRFCOMMChannel*)rfcommChannel status:(IOReturn)error;
- (void)rfcommChannelClosed:(IOBluetoothRFCOMMChannel*)rfcommChannel;
- (void)rfcommChannelWriteComplete:(IOBluetoothRFCOMMChannel*)rfcommChannel refcon:(void*)refcon status:(IOReturn)error;
@end

@protocol IOBluetoothDeviceInquiryDelegate <NSObject>
@optional
- (void)deviceInquiryStarted:(IOBluetoothDeviceInquiry*)sender;
- (void)deviceInquiryDeviceFound:(IOBluetoothDeviceInquiry*)sender device:(IOBluetoothDevice*)device;
- (void)deviceInquiryComplete:(IOBluetoothDeviceInquiry*)sender error:(IOReturn)error aborted:(BOOL)aborted;
@end

@interface IOBluetoothDeviceInquiry : NSObject {
@public
    void* _corvelFake;
}
+ (instancetype)inquiryWithDelegate:(id)delegate;
@property(assign) id delegate;
- (IOReturn)start;
- (void)setUpdateNewDeviceNames:(BOOL)inValue;
@end

@interface IOBluetoothHostController : NSObject
+ (IOBluetoothHostController*)defaultController;
@property(readonly) BluetoothHCIPowerState powerState;
@end
