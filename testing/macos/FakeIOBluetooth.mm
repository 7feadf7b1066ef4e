// IOBluetooth over the simulated radio: each framework object wraps the
// simulated world's object of the Classic seam, and each of the world's
// callbacks becomes the delegate method Apple documents, on the main run
// loop, which here is the main queue of the dispatch stand-in. A device is one
// IOBluetoothDevice for the life of the process.

#import <IOBluetooth/IOBluetooth.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FakeControls.h"
#include "FakeSupport.h"
#include "sim/SimWorld.h"

using corvel::fake::deliver;
using corvel::fake::optionalString;
namespace classic = corvel::classic;
namespace sim = corvel::sim;

@interface IOBluetoothDevice ()
+ (IOBluetoothDevice*)corvelDeviceFor:(const std::shared_ptr<classic::Device>&)device;
@end

@interface IOBluetoothSDPServiceRecord ()
+ (IOBluetoothSDPServiceRecord*)corvelRecordFor:(std::shared_ptr<classic::ServiceRecord>)record;
@end

namespace {

// The largest RFCOMM MTU by default: the simulated links carry any frame the seam allows.
std::atomic<BluetoothRFCOMMMTU> rfcommMtu{0xFFFF};

struct RecordStore {
    std::shared_ptr<classic::ServiceRecord> sim;
};

struct DeviceStore {
    std::shared_ptr<classic::Device> sim;
    std::mutex mutex;
    std::map<classic::ServiceRecord*, IOBluetoothSDPServiceRecord*> records;  // retained
};

class ChannelBridge;

struct ChannelStore {
    std::shared_ptr<classic::RfcommChannel> sim;
    std::shared_ptr<ChannelBridge> bridge;
    IOBluetoothDevice* device = nil;  // devices live for the process
    std::mutex mutex;
    id delegate = nil;
};

// Receives the simulated world's callbacks for one channel. While the channel
// is opening or open the framework keeps it (as IOBluetooth keeps its open
// channels): the bridge holds it from the open request to the close.
class ChannelBridge final : public classic::RfcommChannelDelegate {
public:
    ChannelBridge(IOBluetoothRFCOMMChannel* channel, ChannelStore* store) : channel_(channel), store_(store) {}

    void hold() { [channel_ retain]; }

    void rfcommChannelOpenComplete(const std::shared_ptr<classic::RfcommChannel>&, int status) override {
        const corvel::fake::Pool pool;
        IOBluetoothRFCOMMChannel* channel = channel_;
        const IOReturn code = status == 0 ? kIOReturnSuccess : kIOReturnError;
        send(^(id d) {
            if ([d respondsToSelector:@selector(rfcommChannelOpenComplete:status:)]) {
                [d rfcommChannelOpenComplete:channel status:code];
            }
        });
        if (code != kIOReturnSuccess) {
            [channel_ release];
        }
    }

    void rfcommChannelClosed(const std::shared_ptr<classic::RfcommChannel>&) override {
        const corvel::fake::Pool pool;
        IOBluetoothRFCOMMChannel* channel = channel_;
        send(^(id d) {
            if ([d respondsToSelector:@selector(rfcommChannelClosed:)]) {
                [d rfcommChannelClosed:channel];
            }
        });
        [channel_ release];
    }

    void rfcommChannelData(const std::shared_ptr<classic::RfcommChannel>&, const std::uint8_t* data,
                           std::size_t length) override {
        const corvel::fake::Pool pool;
        IOBluetoothRFCOMMChannel* channel = channel_;
        void* bytes = const_cast<std::uint8_t*>(data);
        send(^(id d) {
            if ([d respondsToSelector:@selector(rfcommChannelData:data:length:)]) {
                [d rfcommChannelData:channel data:bytes length:length];
            }
        });
    }

    void writeComplete(void* refcon, IOReturn code) {
        const corvel::fake::Pool pool;
        IOBluetoothRFCOMMChannel* channel = channel_;
        send(^(id d) {
            if ([d respondsToSelector:@selector(rfcommChannelWriteComplete:refcon:status:)]) {
                [d rfcommChannelWriteComplete:channel refcon:refcon status:code];
            }
        });
    }

private:
    void send(void (^call)(id)) {
        id d = nil;
        {
            std::lock_guard<std::mutex> lock(store_->mutex);
            d = store_->delegate;
        }
        if (d != nil) {
            deliver(dispatch_get_main_queue(), ^{
                call(d);
            });
        }
    }

    IOBluetoothRFCOMMChannel* const channel_;
    ChannelStore* const store_;  // lives as long as the channel, which outlives every callback
};

class InquiryBridge;

struct InquiryStore {
    std::shared_ptr<classic::DeviceInquiry> sim;
    std::shared_ptr<InquiryBridge> bridge;
    std::mutex mutex;
    id delegate = nil;
};

class InquiryBridge final : public classic::DeviceInquiryDelegate {
public:
    InquiryBridge(IOBluetoothDeviceInquiry* inquiry, InquiryStore* store) : inquiry_(inquiry), store_(store) {}

    void detach() {
        std::lock_guard<std::mutex> lock(mutex_);
        inquiry_ = nil;
    }

    void deviceInquiryStarted() override {
        const corvel::fake::Pool pool;
        send(^(IOBluetoothDeviceInquiry* sender, id d) {
            if ([d respondsToSelector:@selector(deviceInquiryStarted:)]) {
                [d deviceInquiryStarted:sender];
            }
        });
    }

    void deviceInquiryDeviceFound(const std::shared_ptr<classic::Device>& device) override {
        const corvel::fake::Pool pool;
        IOBluetoothDevice* found = [IOBluetoothDevice corvelDeviceFor:device];
        send(^(IOBluetoothDeviceInquiry* sender, id d) {
            if ([d respondsToSelector:@selector(deviceInquiryDeviceFound:device:)]) {
                [d deviceInquiryDeviceFound:sender device:found];
            }
        });
    }

    void deviceInquiryComplete(int error, bool aborted) override {
        const corvel::fake::Pool pool;
        const IOReturn code = error == 0 ? kIOReturnSuccess : kIOReturnError;
        const BOOL wasAborted = aborted ? YES : NO;
        send(^(IOBluetoothDeviceInquiry* sender, id d) {
            if ([d respondsToSelector:@selector(deviceInquiryComplete:error:aborted:)]) {
                [d deviceInquiryComplete:sender error:code aborted:wasAborted];
            }
        });
    }

private:
    void send(void (^call)(IOBluetoothDeviceInquiry*, id)) {
        IOBluetoothDeviceInquiry* inquiry = nil;
        id d = nil;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (inquiry_ == nil) {
                return;
            }
            inquiry = [inquiry_ retain];
        }
        {
            std::lock_guard<std::mutex> lock(store_->mutex);
            d = store_->delegate;
        }
        if (d != nil) {
            deliver(dispatch_get_main_queue(), ^{
                call(inquiry, d);
            });
        }
        [inquiry release];
    }

    std::mutex mutex_;
    IOBluetoothDeviceInquiry* inquiry_;
    InquiryStore* const store_;  // valid while attached
};

std::mutex& devicesMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

std::map<classic::Device*, IOBluetoothDevice*>& devices() {
    static auto* const known = new std::map<classic::Device*, IOBluetoothDevice*>();
    return *known;
}

}  // namespace

void corvel::fake::setRfcommMtu(std::uint16_t mtu) { rfcommMtu.store(mtu); }

@implementation IOBluetoothObject
@end

@implementation IOBluetoothSDPServiceRecord

+ (IOBluetoothSDPServiceRecord*)corvelRecordFor:(std::shared_ptr<classic::ServiceRecord>)record {
    IOBluetoothSDPServiceRecord* made = [[[IOBluetoothSDPServiceRecord alloc] init] autorelease];
    made->_corvelFake = new RecordStore{std::move(record)};
    return made;
}

- (void)dealloc {
    delete static_cast<RecordStore*>(_corvelFake);
    [super dealloc];
}

- (IOReturn)getRFCOMMChannelID:(BluetoothRFCOMMChannelID*)rfcommChannelID {
    std::uint8_t channel = 0;
    if (rfcommChannelID == nullptr || static_cast<RecordStore*>(_corvelFake)->sim->getRFCOMMChannelID(channel) != 0) {
        return kIOReturnError;
    }
    *rfcommChannelID = channel;
    return kIOReturnSuccess;
}

@end

@implementation IOBluetoothDevice

+ (IOBluetoothDevice*)corvelDeviceFor:(const std::shared_ptr<classic::Device>&)device {
    std::lock_guard<std::mutex> lock(devicesMutex());
    IOBluetoothDevice*& known = devices()[device.get()];
    if (known == nil) {
        known = [[IOBluetoothDevice alloc] init];  // kept for the life of the process
        auto* store = new DeviceStore();
        store->sim = device;
        known->_corvelFake = store;
    }
    return known;
}

+ (NSArray*)pairedDevices {
    NSMutableArray* paired = [NSMutableArray array];
    for (const auto& device : sim::SimWorld::instance().pairedDevices()) {
        [paired addObject:[IOBluetoothDevice corvelDeviceFor:device]];
    }
    return paired;
}

- (NSString*)name {
    return optionalString(static_cast<DeviceStore*>(_corvelFake)->sim->name());
}

- (NSString*)addressString {
    return optionalString(static_cast<DeviceStore*>(_corvelFake)->sim->addressString());
}

- (BluetoothHCIRSSIValue)rawRSSI {
    return static_cast<DeviceStore*>(_corvelFake)->sim->rawRSSI();
}

- (NSArray*)services {
    auto* store = static_cast<DeviceStore*>(_corvelFake);
    const auto list = store->sim->services();
    if (!list) {
        return nil;
    }
    NSMutableArray* records = [NSMutableArray array];
    std::lock_guard<std::mutex> lock(store->mutex);
    for (const auto& record : *list) {
        IOBluetoothSDPServiceRecord*& known = store->records[record.get()];
        if (known == nil) {
            known = [[IOBluetoothSDPServiceRecord corvelRecordFor:record] retain];
        }
        [records addObject:known];
    }
    return records;
}

- (IOReturn)openRFCOMMChannelAsync:(IOBluetoothRFCOMMChannel**)rfcommChannel
                     withChannelID:(BluetoothRFCOMMChannelID)channelID
                          delegate:(id)channelDelegate {
    IOBluetoothRFCOMMChannel* channel = [[[IOBluetoothRFCOMMChannel alloc] init] autorelease];
    auto* store = new ChannelStore();
    store->device = self;
    store->delegate = channelDelegate;
    store->bridge = std::make_shared<ChannelBridge>(channel, store);
    channel->_corvelFake = store;
    std::shared_ptr<classic::RfcommChannel> opened;
    if (static_cast<DeviceStore*>(_corvelFake)->sim->openRFCOMMChannelAsync(opened, channelID, store->bridge) != 0 ||
        !opened) {
        return kIOReturnError;
    }
    store->sim = opened;
    store->bridge->hold();
    if (rfcommChannel != nullptr) {
        *rfcommChannel = channel;
    }
    return kIOReturnSuccess;
}

- (IOReturn)closeConnection {
    return static_cast<DeviceStore*>(_corvelFake)->sim->closeConnection() == 0 ? kIOReturnSuccess : kIOReturnError;
}

@end

@implementation IOBluetoothRFCOMMChannel

- (void)dealloc {
    delete static_cast<ChannelStore*>(_corvelFake);
    [super dealloc];
}

- (IOReturn)writeAsync:(void*)data length:(UInt16)length refcon:(void*)refcon {
    auto* store = static_cast<ChannelStore*>(_corvelFake);
    if (!store->sim || length > [self getMTU]) {
        return kIOReturnError;
    }
    const IOReturn code =
        store->sim->writeAsync(static_cast<const std::uint8_t*>(data), length) == 0 ? kIOReturnSuccess : kIOReturnError;
    if (code != kIOReturnSuccess) {
        return code;
    }
    // The completion follows on a later turn. It belongs to the writer, not to
    // the link: a reset of the world does not drop it.
    [self retain];
    std::shared_ptr<ChannelBridge> bridge = store->bridge;
    IOBluetoothRFCOMMChannel* channel = self;
    corvel::sim::TaskTag tag;
    tag.fromRadio = false;
    sim::SimWorld::instance().post(0.0, tag, [bridge, channel, refcon] {
        bridge->writeComplete(refcon, kIOReturnSuccess);
        [channel release];
    });
    return kIOReturnSuccess;
}

- (BluetoothRFCOMMMTU)getMTU {
    return rfcommMtu.load();
}

- (IOReturn)closeChannel {
    auto* store = static_cast<ChannelStore*>(_corvelFake);
    return store->sim && store->sim->closeChannel() == 0 ? kIOReturnSuccess : kIOReturnError;
}

- (IOBluetoothDevice*)getDevice {
    return static_cast<ChannelStore*>(_corvelFake)->device;
}

- (IOReturn)setDelegate:(id)delegate {
    auto* store = static_cast<ChannelStore*>(_corvelFake);
    std::lock_guard<std::mutex> lock(store->mutex);
    store->delegate = delegate;
    return kIOReturnSuccess;
}

- (id)delegate {
    auto* store = static_cast<ChannelStore*>(_corvelFake);
    std::lock_guard<std::mutex> lock(store->mutex);
    return store->delegate;
}

@end

@implementation IOBluetoothDeviceInquiry

+ (instancetype)inquiryWithDelegate:(id)delegate {
    IOBluetoothDeviceInquiry* inquiry = [[[IOBluetoothDeviceInquiry alloc] init] autorelease];
    auto* store = new InquiryStore();
    store->delegate = delegate;
    store->bridge = std::make_shared<InquiryBridge>(inquiry, store);
    store->sim = sim::SimWorld::instance().createInquiry(store->bridge);
    inquiry->_corvelFake = store;
    return store->sim ? inquiry : nil;
}

- (void)dealloc {
    auto* store = static_cast<InquiryStore*>(_corvelFake);
    if (store != nullptr) {
        store->bridge->detach();
        delete store;
    }
    [super dealloc];
}

- (id)delegate {
    auto* store = static_cast<InquiryStore*>(_corvelFake);
    std::lock_guard<std::mutex> lock(store->mutex);
    return store->delegate;
}

- (void)setDelegate:(id)delegate {
    auto* store = static_cast<InquiryStore*>(_corvelFake);
    std::lock_guard<std::mutex> lock(store->mutex);
    store->delegate = delegate;
}

- (IOReturn)start {
    return static_cast<InquiryStore*>(_corvelFake)->sim->start() == 0 ? kIOReturnSuccess : kIOReturnError;
}

- (void)setUpdateNewDeviceNames:(BOOL)inValue {
    static_cast<InquiryStore*>(_corvelFake)->sim->setUpdateNewDeviceNames(inValue == YES);
}

@end

@implementation IOBluetoothHostController

+ (IOBluetoothHostController*)defaultController {
    static IOBluetoothHostController* const controller = [[IOBluetoothHostController alloc] init];
    return controller;
}

- (BluetoothHCIPowerState)powerState {
    sim::SimWorld& world = sim::SimWorld::instance();
    auto lock = world.lock();
    return world.classicPowerLocked() ? kBluetoothHCIPowerStateON : kBluetoothHCIPowerStateOFF;
}

@end
