// The Low Energy seam on CoreBluetooth: one CBCentralManager per central, on
// the plug-in's queue, and one wrapper per CBPeripheral, CBService and
// CBCharacteristic, so that the helpers see the same object for the same
// peripheral. Nothing here decides anything: each seam call is one framework
// call, each delegate method one seam callback.
//
// Memory is managed by hand (-fno-objc-arc): a wrapper retains the framework
// object it wraps; the managers and peripherals hold their delegates weakly
// (assign), so each wrapper keeps its Objective-C delegate alive.

#import <CoreBluetooth/CoreBluetooth.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/BlePlatform.h"
#include "macos/MacGuard.h"
#include "macos/MacQueue.h"
#include "macos/MacText.h"

namespace corvel::macos {
class MacCentral;
class MacPeripheral;
}  // namespace corvel::macos

@interface CorvelCentralDelegate : NSObject <CBCentralManagerDelegate> {
@private
    std::weak_ptr<corvel::macos::MacCentral>* _owner;
}
- (instancetype)initWithOwner:(const std::weak_ptr<corvel::macos::MacCentral>&)owner;
@end

@interface CorvelPeripheralDelegate : NSObject <CBPeripheralDelegate> {
@private
    corvel::macos::MacPeripheral* _owner;
}
- (instancetype)initWithOwner:(corvel::macos::MacPeripheral*)owner;
@end

namespace corvel::macos {
namespace {

CBCharacteristicWriteType writeType(ble::WriteType type) {
    return type == ble::WriteType::WithResponse ? CBCharacteristicWriteWithResponse
                                                : CBCharacteristicWriteWithoutResponse;
}

}  // namespace

class MacService;

class MacCharacteristic final : public ble::Characteristic {
public:
    MacCharacteristic(CBCharacteristic* characteristic, std::weak_ptr<MacService> service)
        : characteristic_([characteristic retain]), service_(std::move(service)) {}
    ~MacCharacteristic() override { [characteristic_ release]; }
    MacCharacteristic(const MacCharacteristic&) = delete;
    MacCharacteristic& operator=(const MacCharacteristic&) = delete;

    std::string uuid() const override {
        @autoreleasepool {
            return text([[characteristic_ UUID] UUIDString]);
        }
    }
    unsigned properties() const override { return static_cast<unsigned>([characteristic_ properties]); }
    std::shared_ptr<ble::Service> service() const override;

    CBCharacteristic* cb() const { return characteristic_; }

private:
    CBCharacteristic* const characteristic_;
    const std::weak_ptr<MacService> service_;
};

class MacService final : public ble::Service, public std::enable_shared_from_this<MacService> {
public:
    explicit MacService(CBService* service) : service_([service retain]) {}
    ~MacService() override { [service_ release]; }
    MacService(const MacService&) = delete;
    MacService& operator=(const MacService&) = delete;

    std::string uuid() const override {
        @autoreleasepool {
            return text([[service_ UUID] UUIDString]);
        }
    }

    std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> characteristics() const override {
        @autoreleasepool {
            NSArray* list = [service_ characteristics];
            if (list == nil) {
                return std::nullopt;
            }
            std::vector<std::shared_ptr<ble::Characteristic>> wrapped;
            for (CBCharacteristic* characteristic in list) {
                wrapped.push_back(wrap(characteristic));
            }
            return wrapped;
        }
    }

    CBService* cb() const { return service_; }

    // The one wrapper of a characteristic of this service.
    std::shared_ptr<MacCharacteristic> wrap(CBCharacteristic* characteristic) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<MacCharacteristic>& known = characteristics_[characteristic];
        if (!known) {
            known = std::make_shared<MacCharacteristic>(characteristic,
                                                        std::const_pointer_cast<MacService>(shared_from_this()));
        }
        return known;
    }

private:
    CBService* const service_;
    mutable std::mutex mutex_;
    mutable std::map<CBCharacteristic*, std::shared_ptr<MacCharacteristic>> characteristics_;
};

std::shared_ptr<ble::Service> MacCharacteristic::service() const { return service_.lock(); }

class MacPeripheral final : public ble::Peripheral, public std::enable_shared_from_this<MacPeripheral> {
public:
    explicit MacPeripheral(CBPeripheral* peripheral)
        : peripheral_([peripheral retain]), delegate_([[CorvelPeripheralDelegate alloc] initWithOwner:this]) {
        [peripheral_ setDelegate:delegate_];
    }
    ~MacPeripheral() override {
        [peripheral_ setDelegate:nil];
        [peripheral_ release];
        [delegate_ release];
    }
    MacPeripheral(const MacPeripheral&) = delete;
    MacPeripheral& operator=(const MacPeripheral&) = delete;

    // The one wrapper of a peripheral, for the life of the process (the
    // framework, too, keeps handing out the same CBPeripheral).
    static std::shared_ptr<MacPeripheral> of(CBPeripheral* peripheral) {
        static std::mutex* const mutex = new std::mutex();
        static auto* const known = new std::map<CBPeripheral*, std::shared_ptr<MacPeripheral>>();
        std::lock_guard<std::mutex> lock(*mutex);
        std::shared_ptr<MacPeripheral>& wrapper = (*known)[peripheral];
        if (!wrapper) {
            wrapper = std::make_shared<MacPeripheral>(peripheral);
        }
        return wrapper;
    }

    std::optional<std::string> name() const override {
        @autoreleasepool {
            return optionalText([peripheral_ name]);
        }
    }

    std::optional<std::string> identifier() const override {
        @autoreleasepool {
            if (![peripheral_ respondsToSelector:@selector(identifier)]) {
                return std::nullopt;
            }
            NSUUID* identifier = [peripheral_ identifier];
            return identifier != nil ? optionalText([identifier UUIDString]) : std::nullopt;
        }
    }

    void setDelegate(std::weak_ptr<ble::PeripheralDelegate> delegate) override {
        std::lock_guard<std::mutex> lock(mutex_);
        seamDelegate_ = std::move(delegate);
    }

    std::optional<std::vector<std::shared_ptr<ble::Service>>> services() const override {
        @autoreleasepool {
            NSArray* list = [peripheral_ services];
            if (list == nil) {
                return std::nullopt;
            }
            std::vector<std::shared_ptr<ble::Service>> wrapped;
            for (CBService* service in list) {
                wrapped.push_back(wrap(service));
            }
            return wrapped;
        }
    }

    void discoverServices() override {
        @autoreleasepool {
            [peripheral_ discoverServices:nil];
        }
    }

    void discoverCharacteristics(const std::shared_ptr<ble::Service>& service) override {
        const auto own = std::dynamic_pointer_cast<MacService>(service);
        if (!own) {
            return;
        }
        @autoreleasepool {
            [peripheral_ discoverCharacteristics:nil forService:own->cb()];
        }
    }

    void setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) override {
        const auto own = std::dynamic_pointer_cast<MacCharacteristic>(characteristic);
        if (!own) {
            return;
        }
        @autoreleasepool {
            [peripheral_ setNotifyValue:(enabled ? YES : NO) forCharacteristic:own->cb()];
        }
    }

    void readValue(const std::shared_ptr<ble::Characteristic>& characteristic) override {
        const auto own = std::dynamic_pointer_cast<MacCharacteristic>(characteristic);
        if (!own) {
            return;
        }
        @autoreleasepool {
            [peripheral_ readValueForCharacteristic:own->cb()];
        }
    }

    void writeValue(ByteView data, const std::shared_ptr<ble::Characteristic>& characteristic,
                    ble::WriteType type) override {
        const auto own = std::dynamic_pointer_cast<MacCharacteristic>(characteristic);
        if (!own) {
            return;
        }
        @autoreleasepool {
            NSData* value = [NSData dataWithBytes:data.data() length:data.size()];
            [peripheral_ writeValue:value forCharacteristic:own->cb() type:writeType(type)];
        }
    }

    bool canSendWriteWithoutResponse() const override { return [peripheral_ canSendWriteWithoutResponse] == YES; }

    std::size_t maximumWriteValueLength(ble::WriteType type) const override {
        return static_cast<std::size_t>([peripheral_ maximumWriteValueLengthForType:writeType(type)]);
    }

    CBPeripheral* cb() const { return peripheral_; }

    std::shared_ptr<ble::PeripheralDelegate> seamDelegate() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seamDelegate_.lock();
    }

    std::shared_ptr<MacService> wrap(CBService* service) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<MacService>& known = services_[service];
        if (!known) {
            known = std::make_shared<MacService>(service);
        }
        return known;
    }

    std::shared_ptr<MacCharacteristic> wrap(CBCharacteristic* characteristic) const {
        return wrap([characteristic service])->wrap(characteristic);
    }

private:
    CBPeripheral* const peripheral_;
    CorvelPeripheralDelegate* const delegate_;
    mutable std::mutex mutex_;
    std::weak_ptr<ble::PeripheralDelegate> seamDelegate_;
    mutable std::map<CBService*, std::shared_ptr<MacService>> services_;
};

class MacCentral final : public ble::Central, public std::enable_shared_from_this<MacCentral> {
public:
    explicit MacCentral(std::weak_ptr<ble::CentralDelegate> delegate) : seamDelegate_(std::move(delegate)) {}
    ~MacCentral() override {
        [manager_ setDelegate:nil];
        [manager_ release];
        [delegate_ release];
    }
    MacCentral(const MacCentral&) = delete;
    MacCentral& operator=(const MacCentral&) = delete;

    // A manager on the plug-in's queue; `withDelegate` false: a manager
    // without delegate, read only for its state.
    void start(bool withDelegate) {
        @autoreleasepool {
            if (withDelegate) {
                delegate_ = [[CorvelCentralDelegate alloc] initWithOwner:weak_from_this()];
            }
            manager_ = [[CBCentralManager alloc] initWithDelegate:delegate_ queue:pluginQueue()];
        }
    }

    int state() const override { return static_cast<int>([manager_ state]); }

    void setDelegate(std::weak_ptr<ble::CentralDelegate> delegate) override {
        std::lock_guard<std::mutex> lock(mutex_);
        seamDelegate_ = std::move(delegate);
    }

    void scanForPeripherals(bool allowDuplicates) override {
        @autoreleasepool {
            NSDictionary* options = [NSDictionary dictionaryWithObject:[NSNumber numberWithBool:(allowDuplicates ? YES : NO)]
                                                                forKey:CBCentralManagerScanOptionAllowDuplicatesKey];
            [manager_ scanForPeripheralsWithServices:nil options:options];
        }
    }

    void stopScan() override {
        @autoreleasepool {
            [manager_ stopScan];
        }
    }

    void connect(const std::shared_ptr<ble::Peripheral>& peripheral) override {
        if (const auto own = std::dynamic_pointer_cast<MacPeripheral>(peripheral)) {
            @autoreleasepool {
                [manager_ connectPeripheral:own->cb() options:nil];
            }
        }
    }

    void cancelConnection(const std::shared_ptr<ble::Peripheral>& peripheral) override {
        if (const auto own = std::dynamic_pointer_cast<MacPeripheral>(peripheral)) {
            @autoreleasepool {
                [manager_ cancelPeripheralConnection:own->cb()];
            }
        }
    }

    std::shared_ptr<ble::CentralDelegate> seamDelegate() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seamDelegate_.lock();
    }

private:
    CBCentralManager* manager_ = nil;
    CorvelCentralDelegate* delegate_ = nil;
    mutable std::mutex mutex_;
    std::weak_ptr<ble::CentralDelegate> seamDelegate_;
};

class MacBleSystem final : public ble::BleSystem {
public:
    std::shared_ptr<ble::Central> createCentral(std::weak_ptr<ble::CentralDelegate> delegate) override {
        auto central = std::make_shared<MacCentral>(std::move(delegate));
        central->start(true);
        return central;
    }
    std::shared_ptr<ble::Central> createPlainCentral() override {
        auto central = std::make_shared<MacCentral>(std::weak_ptr<ble::CentralDelegate>());
        central->start(false);
        return central;
    }
    bool identifiersAvailable() const override {
        return [CBPeripheral instancesRespondToSelector:@selector(identifier)] == YES;
    }
};

}  // namespace corvel::macos

namespace corvel::ble {

BleSystem& bleSystem() {
    static macos::MacBleSystem* const system = new macos::MacBleSystem();  // never destroyed: safe at exit
    return *system;
}

}  // namespace corvel::ble

using corvel::macos::guarded;
using corvel::macos::MacCentral;
using corvel::macos::MacPeripheral;

@implementation CorvelCentralDelegate

- (instancetype)initWithOwner:(const std::weak_ptr<MacCentral>&)owner {
    if ((self = [super init]) != nil) {
        _owner = new std::weak_ptr<MacCentral>(owner);
    }
    return self;
}

- (void)dealloc {
    delete _owner;
    [super dealloc];
}

- (std::shared_ptr<corvel::ble::CentralDelegate>)seamDelegate {
    const std::shared_ptr<MacCentral> owner = _owner->lock();
    return owner ? owner->seamDelegate() : nullptr;
}

- (void)centralManagerDidUpdateState:(CBCentralManager*)central {
    (void)central;
    if (auto delegate = [self seamDelegate]) {
        guarded([&] { delegate->centralDidUpdateState(); });
    }
}

- (void)centralManager:(CBCentralManager*)central
    didDiscoverPeripheral:(CBPeripheral*)peripheral
        advertisementData:(NSDictionary*)advertisementData
                     RSSI:(NSNumber*)RSSI {
    (void)central;
    (void)advertisementData;
    if (auto delegate = [self seamDelegate]) {
        const auto wrapper = MacPeripheral::of(peripheral);
        const int rssi = [RSSI intValue];
        guarded([&] { delegate->centralDidDiscover(wrapper, rssi); });
    }
}

- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral {
    (void)central;
    if (auto delegate = [self seamDelegate]) {
        const auto wrapper = MacPeripheral::of(peripheral);
        guarded([&] { delegate->centralDidConnect(wrapper); });
    }
}

- (void)centralManager:(CBCentralManager*)central didFailToConnectPeripheral:(CBPeripheral*)peripheral error:(NSError*)error {
    (void)central;
    if (auto delegate = [self seamDelegate]) {
        const auto wrapper = MacPeripheral::of(peripheral);
        const auto why = corvel::macos::errorText(error);
        guarded([&] { delegate->centralDidFailToConnect(wrapper, why); });
    }
}

- (void)centralManager:(CBCentralManager*)central didDisconnectPeripheral:(CBPeripheral*)peripheral error:(NSError*)error {
    (void)central;
    if (auto delegate = [self seamDelegate]) {
        const auto wrapper = MacPeripheral::of(peripheral);
        const auto why = corvel::macos::errorText(error);
        guarded([&] { delegate->centralDidDisconnect(wrapper, why); });
    }
}

@end

@implementation CorvelPeripheralDelegate

- (instancetype)initWithOwner:(MacPeripheral*)owner {
    if ((self = [super init]) != nil) {
        _owner = owner;
    }
    return self;
}

- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error {
    (void)peripheral;
    if (auto delegate = _owner->seamDelegate()) {
        const auto self_ = _owner->shared_from_this();
        const auto why = corvel::macos::errorText(error);
        guarded([&] { delegate->peripheralDidDiscoverServices(self_, why); });
    }
}

- (void)peripheral:(CBPeripheral*)peripheral didDiscoverCharacteristicsForService:(CBService*)service error:(NSError*)error {
    (void)peripheral;
    if (auto delegate = _owner->seamDelegate()) {
        const auto self_ = _owner->shared_from_this();
        const auto wrapped = _owner->wrap(service);
        const auto why = corvel::macos::errorText(error);
        guarded([&] { delegate->peripheralDidDiscoverCharacteristics(self_, wrapped, why); });
    }
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic
                                          error:(NSError*)error {
    (void)peripheral;
    if (auto delegate = _owner->seamDelegate()) {
        const auto self_ = _owner->shared_from_this();
        const auto wrapped = _owner->wrap(characteristic);
        const auto why = corvel::macos::errorText(error);
        guarded([&] { delegate->peripheralDidUpdateNotificationState(self_, wrapped, why); });
    }
}

- (void)peripheral:(CBPeripheral*)peripheral didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic error:(NSError*)error {
    (void)peripheral;
    if (auto delegate = _owner->seamDelegate()) {
        const auto self_ = _owner->shared_from_this();
        const auto wrapped = _owner->wrap(characteristic);
        NSData* data = error == nil ? [characteristic value] : nil;
        const std::optional<corvel::ByteArray> value =
            data != nil ? std::optional<corvel::ByteArray>(corvel::macos::bytes(data)) : std::nullopt;
        const auto why = corvel::macos::errorText(error);
        guarded([&] { delegate->peripheralDidUpdateValue(self_, wrapped, value, why); });
    }
}

- (void)peripheral:(CBPeripheral*)peripheral didWriteValueForCharacteristic:(CBCharacteristic*)characteristic error:(NSError*)error {
    (void)peripheral;
    if (auto delegate = _owner->seamDelegate()) {
        const auto self_ = _owner->shared_from_this();
        const auto wrapped = _owner->wrap(characteristic);
        const auto why = corvel::macos::errorText(error);
        guarded([&] { delegate->peripheralDidWriteValue(self_, wrapped, why); });
    }
}

- (void)peripheralIsReadyToSendWriteWithoutResponse:(CBPeripheral*)peripheral {
    (void)peripheral;
    if (auto delegate = _owner->seamDelegate()) {
        const auto self_ = _owner->shared_from_this();
        guarded([&] { delegate->peripheralIsReadyToSendWriteWithoutResponse(self_); });
    }
}

@end
