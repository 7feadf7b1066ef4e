// The Classic seam on IOBluetooth: one wrapper per IOBluetoothDevice,
// IOBluetoothSDPServiceRecord, IOBluetoothRFCOMMChannel and
// IOBluetoothDeviceInquiry. IOBluetooth delivers its delegate methods on the
// process's main run loop; each is forwarded to the plug-in's queue, the one
// queue of every seam callback. Nothing here decides anything: each seam
// call is one framework call (a frame longer than the channel's MTU is
// written as consecutive writes of at most the MTU, in order), each delegate
// method one seam callback.

#import <IOBluetooth/IOBluetooth.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "classic/ClassicPlatform.h"
#include "macos/MacGuard.h"
#include "macos/MacQueue.h"
#include "macos/MacText.h"

namespace corvel::macos {
class MacRfcommChannel;
class MacDeviceInquiry;
}  // namespace corvel::macos

// The delegate of one channel. It keeps itself alive from the open request
// until the channel is closed and every write is complete, since IOBluetooth
// holds its delegate without retaining it.
@interface CorvelChannelDelegate : NSObject {
@private
    std::weak_ptr<corvel::macos::MacRfcommChannel>* _owner;
    BOOL _held;
}
- (instancetype)initWithOwner:(const std::weak_ptr<corvel::macos::MacRfcommChannel>&)owner;
// From an accepted open request until the channel fails to open or closes.
- (void)holdWhileOpen;
- (void)releaseIfHeld;
@end

@interface CorvelInquiryDelegate : NSObject <IOBluetoothDeviceInquiryDelegate> {
@private
    std::weak_ptr<corvel::macos::MacDeviceInquiry>* _owner;
}
- (instancetype)initWithOwner:(const std::weak_ptr<corvel::macos::MacDeviceInquiry>&)owner;
@end

namespace corvel::macos {
namespace {

int result(IOReturn code) { return static_cast<int>(code); }

}  // namespace

class MacServiceRecord final : public classic::ServiceRecord {
public:
    explicit MacServiceRecord(IOBluetoothSDPServiceRecord* record) : record_([record retain]) {}
    ~MacServiceRecord() override { [record_ release]; }
    MacServiceRecord(const MacServiceRecord&) = delete;
    MacServiceRecord& operator=(const MacServiceRecord&) = delete;

    int getRFCOMMChannelID(std::uint8_t& channelID) const override {
        BluetoothRFCOMMChannelID found = 0;
        const IOReturn code = [record_ getRFCOMMChannelID:&found];
        if (code == kIOReturnSuccess) {
            channelID = found;
        }
        return result(code);
    }

private:
    IOBluetoothSDPServiceRecord* const record_;
};

class MacRfcommChannel final : public classic::RfcommChannel, public std::enable_shared_from_this<MacRfcommChannel> {
public:
    explicit MacRfcommChannel(std::weak_ptr<classic::RfcommChannelDelegate> delegate)
        : seamDelegate_(std::move(delegate)) {}
    ~MacRfcommChannel() override {
        [channel_ release];
        [delegate_ release];
    }
    MacRfcommChannel(const MacRfcommChannel&) = delete;
    MacRfcommChannel& operator=(const MacRfcommChannel&) = delete;

    CorvelChannelDelegate* objcDelegate() {
        if (delegate_ == nil) {
            delegate_ = [[CorvelChannelDelegate alloc] initWithOwner:weak_from_this()];
        }
        return delegate_;
    }
    void attach(IOBluetoothRFCOMMChannel* channel) { channel_ = [channel retain]; }

    int writeAsync(const std::uint8_t* data, std::uint16_t length) override {
        if (data == nullptr && length > 0) {
            return result(kIOReturnError);
        }
        @autoreleasepool {
            const std::size_t mtu = [channel_ getMTU];
            const std::size_t piece = mtu > 0 ? mtu : length;
            std::size_t offset = 0;
            do {
                const std::size_t size = std::min<std::size_t>(piece, length - offset);
                // IOBluetooth reads the bytes until the write completes; the
                // copy is the write's refcon, released on completion.
                // The delegate, too, stays until the write completes, which
                // may be reported before writeAsync returns.
                NSData* copy = [[NSData alloc] initWithBytes:data + offset length:size];
                CorvelChannelDelegate* delegate = [objcDelegate() retain];
                const IOReturn code = [channel_ writeAsync:const_cast<void*>([copy bytes])
                                                    length:static_cast<UInt16>(size)
                                                    refcon:copy];
                if (code != kIOReturnSuccess) {
                    [copy release];
                    [delegate release];
                    return result(code);
                }
                offset += size;
            } while (offset < length);
        }
        return 0;
    }

    int closeChannel() override { return result([channel_ closeChannel]); }

    std::shared_ptr<classic::RfcommChannelDelegate> seamDelegate() const { return seamDelegate_.lock(); }

private:
    const std::weak_ptr<classic::RfcommChannelDelegate> seamDelegate_;
    IOBluetoothRFCOMMChannel* channel_ = nil;
    CorvelChannelDelegate* delegate_ = nil;
};

class MacDevice final : public classic::Device {
public:
    explicit MacDevice(IOBluetoothDevice* device) : device_([device retain]) {}
    ~MacDevice() override { [device_ release]; }
    MacDevice(const MacDevice&) = delete;
    MacDevice& operator=(const MacDevice&) = delete;

    // The one wrapper of a device, for the life of the process.
    static std::shared_ptr<MacDevice> of(IOBluetoothDevice* device) {
        static std::mutex* const mutex = new std::mutex();
        static auto* const known = new std::map<IOBluetoothDevice*, std::shared_ptr<MacDevice>>();
        std::lock_guard<std::mutex> lock(*mutex);
        std::shared_ptr<MacDevice>& wrapper = (*known)[device];
        if (!wrapper) {
            wrapper = std::make_shared<MacDevice>(device);
        }
        return wrapper;
    }

    std::optional<std::string> name() const override {
        @autoreleasepool {
            return optionalText([device_ name]);
        }
    }
    std::optional<std::string> addressString() const override {
        @autoreleasepool {
            return optionalText([device_ addressString]);
        }
    }
    std::int8_t rawRSSI() const override { return [device_ rawRSSI]; }

    std::optional<std::vector<std::shared_ptr<classic::ServiceRecord>>> services() const override {
        @autoreleasepool {
            NSArray* list = [device_ services];
            if (list == nil) {
                return std::nullopt;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            std::vector<std::shared_ptr<classic::ServiceRecord>> wrapped;
            for (IOBluetoothSDPServiceRecord* record in list) {
                std::shared_ptr<MacServiceRecord>& known = records_[record];
                if (!known) {
                    known = std::make_shared<MacServiceRecord>(record);
                }
                wrapped.push_back(known);
            }
            return wrapped;
        }
    }

    int openRFCOMMChannelAsync(std::shared_ptr<classic::RfcommChannel>& channel, std::uint8_t channelID,
                               std::weak_ptr<classic::RfcommChannelDelegate> delegate) override {
        channel = nullptr;
        auto opening = std::make_shared<MacRfcommChannel>(std::move(delegate));
        @autoreleasepool {
            CorvelChannelDelegate* objcDelegate = opening->objcDelegate();
            // Held before the request: its outcome may be reported before the call returns.
            [objcDelegate holdWhileOpen];
            IOBluetoothRFCOMMChannel* opened = nil;
            const IOReturn code = [device_ openRFCOMMChannelAsync:&opened withChannelID:channelID delegate:objcDelegate];
            if (code != kIOReturnSuccess || opened == nil) {
                [objcDelegate releaseIfHeld];
                return code != kIOReturnSuccess ? result(code) : result(kIOReturnError);
            }
            opening->attach(opened);
        }
        channel = std::move(opening);
        return 0;
    }

    int closeConnection() override { return result([device_ closeConnection]); }

private:
    IOBluetoothDevice* const device_;
    mutable std::mutex mutex_;
    mutable std::map<IOBluetoothSDPServiceRecord*, std::shared_ptr<MacServiceRecord>> records_;
};

class MacDeviceInquiry final : public classic::DeviceInquiry, public std::enable_shared_from_this<MacDeviceInquiry> {
public:
    explicit MacDeviceInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate)
        : seamDelegate_(std::move(delegate)) {}
    ~MacDeviceInquiry() override {
        [inquiry_ setDelegate:nil];
        [inquiry_ release];
        [delegate_ release];
    }
    MacDeviceInquiry(const MacDeviceInquiry&) = delete;
    MacDeviceInquiry& operator=(const MacDeviceInquiry&) = delete;

    // False: the framework gave no inquiry.
    bool create() {
        @autoreleasepool {
            delegate_ = [[CorvelInquiryDelegate alloc] initWithOwner:weak_from_this()];
            inquiry_ = [[IOBluetoothDeviceInquiry inquiryWithDelegate:delegate_] retain];
        }
        return inquiry_ != nil;
    }

    void setUpdateNewDeviceNames(bool update) override { [inquiry_ setUpdateNewDeviceNames:(update ? YES : NO)]; }

    int start() override {
        const IOReturn code = [inquiry_ start];
        if (code == kIOReturnSuccess) {
            keep(shared_from_this());
        }
        return result(code);
    }

    std::shared_ptr<classic::DeviceInquiryDelegate> seamDelegate() const { return seamDelegate_.lock(); }

    // A started inquiry is kept until it completes, as the seam promises.
    static void keep(const std::shared_ptr<MacDeviceInquiry>& inquiry) {
        std::lock_guard<std::mutex> lock(runningMutex());
        running().insert(inquiry);
    }
    static void release(const std::shared_ptr<MacDeviceInquiry>& inquiry) {
        std::shared_ptr<MacDeviceInquiry> last;  // destroyed after the lock
        std::lock_guard<std::mutex> lock(runningMutex());
        if (running().erase(inquiry) > 0) {
            last = inquiry;
        }
    }

private:
    static std::mutex& runningMutex() {
        static std::mutex* const mutex = new std::mutex();
        return *mutex;
    }
    static std::set<std::shared_ptr<MacDeviceInquiry>>& running() {
        static auto* const inquiries = new std::set<std::shared_ptr<MacDeviceInquiry>>();
        return *inquiries;
    }

    const std::weak_ptr<classic::DeviceInquiryDelegate> seamDelegate_;
    IOBluetoothDeviceInquiry* inquiry_ = nil;
    CorvelInquiryDelegate* delegate_ = nil;
};

class MacClassicSystem final : public classic::ClassicSystem {
public:
    std::shared_ptr<classic::DeviceInquiry> createInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate) override {
        auto inquiry = std::make_shared<MacDeviceInquiry>(std::move(delegate));
        return inquiry->create() ? inquiry : nullptr;
    }

    std::optional<std::vector<std::shared_ptr<classic::Device>>> pairedDevices() override {
        @autoreleasepool {
            NSArray* list = [IOBluetoothDevice pairedDevices];
            if (list == nil) {
                return std::nullopt;
            }
            std::vector<std::shared_ptr<classic::Device>> wrapped;
            for (IOBluetoothDevice* device in list) {
                wrapped.push_back(MacDevice::of(device));
            }
            return wrapped;
        }
    }

    bool isPoweredOn() override {
        @autoreleasepool {
            return [[IOBluetoothHostController defaultController] powerState] == kBluetoothHCIPowerStateON;
        }
    }
};

}  // namespace corvel::macos

namespace corvel::classic {

ClassicSystem& classicSystem() {
    static macos::MacClassicSystem* const system = new macos::MacClassicSystem();  // never destroyed: safe at exit
    return *system;
}

}  // namespace corvel::classic

using corvel::macos::MacDevice;
using corvel::macos::MacDeviceInquiry;
using corvel::macos::MacRfcommChannel;
using corvel::macos::onPluginQueue;

@implementation CorvelChannelDelegate

- (instancetype)initWithOwner:(const std::weak_ptr<MacRfcommChannel>&)owner {
    if ((self = [super init]) != nil) {
        _owner = new std::weak_ptr<MacRfcommChannel>(owner);
    }
    return self;
}

- (void)dealloc {
    delete _owner;
    [super dealloc];
}

- (void)holdWhileOpen {
    if (_held == NO) {
        _held = YES;
        [self retain];
    }
}

- (void)releaseIfHeld {
    if (_held == YES) {
        _held = NO;
        [self release];
    }
}

- (void)rfcommChannelOpenComplete:(IOBluetoothRFCOMMChannel*)rfcommChannel status:(IOReturn)error {
    (void)rfcommChannel;
    const std::weak_ptr<MacRfcommChannel> owner = *_owner;
    const int status = static_cast<int>(error);
    onPluginQueue([owner, status] {
        const auto channel = owner.lock();
        const auto delegate = channel ? channel->seamDelegate() : nullptr;
        if (delegate) {
            delegate->rfcommChannelOpenComplete(channel, status);
        }
    });
    if (error != kIOReturnSuccess) {
        [self releaseIfHeld];  // a channel that failed to open is closed
    }
}

- (void)rfcommChannelData:(IOBluetoothRFCOMMChannel*)rfcommChannel data:(void*)dataPointer length:(size_t)dataLength {
    (void)rfcommChannel;
    const std::weak_ptr<MacRfcommChannel> owner = *_owner;
    const auto* start = static_cast<const std::uint8_t*>(dataPointer);
    corvel::ByteArray data = start != nullptr ? corvel::ByteArray(start, start + dataLength) : corvel::ByteArray();
    onPluginQueue([owner, data = std::move(data)] {
        const auto channel = owner.lock();
        const auto delegate = channel ? channel->seamDelegate() : nullptr;
        if (delegate) {
            delegate->rfcommChannelData(channel, data.data(), data.size());
        }
    });
}

- (void)rfcommChannelClosed:(IOBluetoothRFCOMMChannel*)rfcommChannel {
    (void)rfcommChannel;
    const std::weak_ptr<MacRfcommChannel> owner = *_owner;
    onPluginQueue([owner] {
        const auto channel = owner.lock();
        const auto delegate = channel ? channel->seamDelegate() : nullptr;
        if (delegate) {
            delegate->rfcommChannelClosed(channel);
        }
    });
    [self releaseIfHeld];
}

- (void)rfcommChannelWriteComplete:(IOBluetoothRFCOMMChannel*)rfcommChannel refcon:(void*)refcon status:(IOReturn)error {
    (void)rfcommChannel;
    (void)error;
    [static_cast<NSData*>(refcon) release];
    [self release];  // the write is complete
}

@end

@implementation CorvelInquiryDelegate

- (instancetype)initWithOwner:(const std::weak_ptr<MacDeviceInquiry>&)owner {
    if ((self = [super init]) != nil) {
        _owner = new std::weak_ptr<MacDeviceInquiry>(owner);
    }
    return self;
}

- (void)dealloc {
    delete _owner;
    [super dealloc];
}

- (void)deviceInquiryStarted:(IOBluetoothDeviceInquiry*)sender {
    (void)sender;
    const std::weak_ptr<MacDeviceInquiry> owner = *_owner;
    onPluginQueue([owner] {
        const auto inquiry = owner.lock();
        if (const auto delegate = inquiry ? inquiry->seamDelegate() : nullptr) {
            delegate->deviceInquiryStarted();
        }
    });
}

- (void)deviceInquiryDeviceFound:(IOBluetoothDeviceInquiry*)sender device:(IOBluetoothDevice*)device {
    (void)sender;
    const std::weak_ptr<MacDeviceInquiry> owner = *_owner;
    const std::shared_ptr<MacDevice> found = MacDevice::of(device);
    onPluginQueue([owner, found] {
        const auto inquiry = owner.lock();
        if (const auto delegate = inquiry ? inquiry->seamDelegate() : nullptr) {
            delegate->deviceInquiryDeviceFound(found);
        }
    });
}

- (void)deviceInquiryComplete:(IOBluetoothDeviceInquiry*)sender error:(IOReturn)error aborted:(BOOL)aborted {
    (void)sender;
    const std::weak_ptr<MacDeviceInquiry> owner = *_owner;
    const int code = static_cast<int>(error);
    const bool wasAborted = aborted == YES;
    onPluginQueue([owner, code, wasAborted] {
        const auto inquiry = owner.lock();
        if (!inquiry) {
            return;
        }
        if (const auto delegate = inquiry->seamDelegate()) {
            delegate->deviceInquiryComplete(code, wasAborted);
        }
        MacDeviceInquiry::release(inquiry);
    });
}

@end
