// CoreBluetooth over the simulated radio: each framework object wraps the
// simulated world's object of the Low Energy seam, and each of the world's
// callbacks becomes the delegate method Apple documents, on the queue given
// to the manager. The world's semantics (corvel_sim_*) are therefore the
// framework's. A peripheral is one CBPeripheral for the life of the process,
// as the framework hands out the same object for the same peripheral.

#import <CoreBluetooth/CoreBluetooth.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FakeSupport.h"
#include "sim/SimCentral.h"
#include "sim/SimCharacteristic.h"
#include "sim/SimPeripheral.h"
#include "sim/SimWorld.h"

NSString* const CBErrorDomain = @"CBErrorDomain";
NSString* const CBAdvertisementDataLocalNameKey = @"kCBAdvDataLocalName";
NSString* const CBAdvertisementDataIsConnectable = @"kCBAdvDataIsConnectable";
NSString* const CBCentralManagerScanOptionAllowDuplicatesKey = @"kCBScanOptionAllowDuplicates";

using corvel::fake::deliver;
using corvel::fake::error;
using corvel::fake::optionalString;
using corvel::fake::string;
namespace ble = corvel::ble;
namespace sim = corvel::sim;

@interface CBService ()
+ (CBService*)corvelServiceFor:(std::shared_ptr<ble::Service>)service of:(CBPeripheral*)peripheral;
- (const std::shared_ptr<ble::Service>&)corvelSim;
@end

@interface CBCharacteristic ()
+ (CBCharacteristic*)corvelCharacteristicFor:(std::shared_ptr<ble::Characteristic>)characteristic of:(CBService*)service;
- (const std::shared_ptr<ble::Characteristic>&)corvelSim;
- (void)corvelSetValue:(NSData*)value;
- (void)corvelSetNotifying:(BOOL)notifying;
@end

@interface CBPeripheral ()
+ (CBPeripheral*)corvelPeripheralFor:(const std::shared_ptr<ble::Peripheral>&)peripheral;
- (const std::shared_ptr<sim::SimPeripheral>&)corvelSim;
- (void)corvelUseQueue:(dispatch_queue_t)queue;
- (CBCharacteristic*)corvelCharacteristicFor:(const std::shared_ptr<ble::Characteristic>&)characteristic;
@end

namespace {

// ---- CBUUID ----

struct UuidStore {
    NSString* text;
};

// ---- Attributes ----

struct AttributeStore {
    virtual ~AttributeStore() { [uuid release]; }
    CBUUID* uuid = nil;
};

struct ServiceStore final : AttributeStore {
    std::shared_ptr<ble::Service> sim;
    CBPeripheral* peripheral = nil;  // not retained: the peripheral holds its services
    std::mutex mutex;
    std::map<ble::Characteristic*, CBCharacteristic*> characteristics;  // retained
    ~ServiceStore() override {
        const corvel::fake::Pool pool;
        for (auto& [key, characteristic] : characteristics) {
            [characteristic release];
        }
    }
};

struct CharacteristicStore final : AttributeStore {
    ~CharacteristicStore() override { [value release]; }
    std::shared_ptr<ble::Characteristic> sim;
    CBService* service = nil;  // not retained: the service holds its characteristics
    std::mutex mutex;
    NSData* value = nil;
    BOOL notifying = NO;
};

// ---- Peripherals ----

class PeripheralBridge;

struct PeripheralStore {
    std::shared_ptr<sim::SimPeripheral> sim;
    std::shared_ptr<PeripheralBridge> bridge;
    NSUUID* identifier = nil;
    std::mutex mutex;
    id<CBPeripheralDelegate> delegate = nil;
    dispatch_queue_t queue = nullptr;
    std::map<ble::Service*, CBService*> services;  // retained
};

PeripheralStore& storeOf(CBPeripheral* peripheral);

// Receives the simulated world's callbacks for one peripheral.
class PeripheralBridge final : public ble::PeripheralDelegate {
public:
    explicit PeripheralBridge(CBPeripheral* owner) : owner_(owner) {}

    void peripheralDidDiscoverServices(const std::shared_ptr<ble::Peripheral>&,
                                       const std::optional<std::string>& why) override {
        const corvel::fake::Pool pool;
        CBPeripheral* owner = owner_;
        send(^(id<CBPeripheralDelegate> d) {
            if ([d respondsToSelector:@selector(peripheral:didDiscoverServices:)]) {
                [d peripheral:owner didDiscoverServices:error(CBErrorDomain, why)];
            }
        });
    }

    void peripheralDidDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>&,
                                              const std::shared_ptr<ble::Service>& service,
                                              const std::optional<std::string>& why) override {
        const corvel::fake::Pool pool;
        CBPeripheral* owner = owner_;
        CBService* cbService = [CBService corvelServiceFor:service of:owner];
        send(^(id<CBPeripheralDelegate> d) {
            if ([d respondsToSelector:@selector(peripheral:didDiscoverCharacteristicsForService:error:)]) {
                [d peripheral:owner didDiscoverCharacteristicsForService:cbService error:error(CBErrorDomain, why)];
            }
        });
    }

    void peripheralDidUpdateNotificationState(const std::shared_ptr<ble::Peripheral>&,
                                              const std::shared_ptr<ble::Characteristic>& characteristic,
                                              const std::optional<std::string>& why) override {
        const corvel::fake::Pool pool;
        CBPeripheral* owner = owner_;
        CBCharacteristic* cbCharacteristic = [owner corvelCharacteristicFor:characteristic];
        const auto simulated = std::dynamic_pointer_cast<sim::SimCharacteristic>(characteristic);
        [cbCharacteristic corvelSetNotifying:(simulated && simulated->isNotifying()) ? YES : NO];
        send(^(id<CBPeripheralDelegate> d) {
            if ([d respondsToSelector:@selector(peripheral:didUpdateNotificationStateForCharacteristic:error:)]) {
                [d peripheral:owner didUpdateNotificationStateForCharacteristic:cbCharacteristic error:error(CBErrorDomain, why)];
            }
        });
    }

    void peripheralDidUpdateValue(const std::shared_ptr<ble::Peripheral>&,
                                  const std::shared_ptr<ble::Characteristic>& characteristic,
                                  const std::optional<corvel::ByteArray>& value,
                                  const std::optional<std::string>& why) override {
        const corvel::fake::Pool pool;
        CBPeripheral* owner = owner_;
        CBCharacteristic* cbCharacteristic = [owner corvelCharacteristicFor:characteristic];
        if (!why) {
            // A read answered without a value leaves the characteristic without one.
            [cbCharacteristic corvelSetValue:(value ? [NSData dataWithBytes:value->data() length:value->size()] : nil)];
        }
        send(^(id<CBPeripheralDelegate> d) {
            if ([d respondsToSelector:@selector(peripheral:didUpdateValueForCharacteristic:error:)]) {
                [d peripheral:owner didUpdateValueForCharacteristic:cbCharacteristic error:error(CBErrorDomain, why)];
            }
        });
    }

    void peripheralDidWriteValue(const std::shared_ptr<ble::Peripheral>&,
                                 const std::shared_ptr<ble::Characteristic>& characteristic,
                                 const std::optional<std::string>& why) override {
        const corvel::fake::Pool pool;
        CBPeripheral* owner = owner_;
        CBCharacteristic* cbCharacteristic = [owner corvelCharacteristicFor:characteristic];
        send(^(id<CBPeripheralDelegate> d) {
            if ([d respondsToSelector:@selector(peripheral:didWriteValueForCharacteristic:error:)]) {
                [d peripheral:owner didWriteValueForCharacteristic:cbCharacteristic error:error(CBErrorDomain, why)];
            }
        });
    }

    void peripheralIsReadyToSendWriteWithoutResponse(const std::shared_ptr<ble::Peripheral>&) override {
        const corvel::fake::Pool pool;
        CBPeripheral* owner = owner_;
        send(^(id<CBPeripheralDelegate> d) {
            if ([d respondsToSelector:@selector(peripheralIsReadyToSendWriteWithoutResponse:)]) {
                [d peripheralIsReadyToSendWriteWithoutResponse:owner];
            }
        });
    }

private:
    void send(void (^call)(id<CBPeripheralDelegate>)) {
        PeripheralStore& store = storeOf(owner_);
        id<CBPeripheralDelegate> d = nil;
        dispatch_queue_t queue = nullptr;
        {
            std::lock_guard<std::mutex> lock(store.mutex);
            d = store.delegate;
            queue = store.queue;
        }
        if (d == nil) {
            return;
        }
        deliver(queue, ^{
            call(d);
        });
    }

    CBPeripheral* const owner_;  // lives for the process
};

std::mutex& peripheralsMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

std::map<ble::Peripheral*, CBPeripheral*>& peripherals() {
    static auto* const known = new std::map<ble::Peripheral*, CBPeripheral*>();
    return *known;
}

PeripheralStore& storeOf(CBPeripheral* peripheral) {
    return *static_cast<PeripheralStore*>(peripheral->_corvelFake);
}

bool identifiersAvailable() { return sim::SimWorld::instance().identifiersAvailable(); }

// ---- Centrals ----

class CentralBridge;

struct CentralStore {
    std::shared_ptr<sim::SimCentral> sim;
    std::shared_ptr<CentralBridge> bridge;
    dispatch_queue_t queue = nullptr;
    std::mutex mutex;
    id<CBCentralManagerDelegate> delegate = nil;
    BOOL scanning = NO;
    BOOL duplicates = NO;
    NSMutableSet* seen = nil;  // peripherals reported during a scan without duplicates
};

class CentralBridge final : public ble::CentralDelegate {
public:
    explicit CentralBridge(CentralStore* store) : store_(store) {}

    // The manager is going away: nothing more is delivered.
    void detach() {
        std::lock_guard<std::mutex> lock(mutex_);
        manager_ = nil;
    }
    void attach(CBCentralManager* manager) {
        std::lock_guard<std::mutex> lock(mutex_);
        manager_ = manager;
    }

    void centralDidUpdateState() override {
        const corvel::fake::Pool pool;
        send(^(CBCentralManager* m, id<CBCentralManagerDelegate> d) {
            [d centralManagerDidUpdateState:m];
        });
    }

    void centralDidDiscover(const std::shared_ptr<ble::Peripheral>& peripheral, int rssi) override {
        const corvel::fake::Pool pool;
        CBPeripheral* cb = [CBPeripheral corvelPeripheralFor:peripheral];
        const std::optional<std::string> name = peripheral->name();
        send(^(CBCentralManager* m, id<CBCentralManagerDelegate> d) {
            {
                std::lock_guard<std::mutex> lock(store_->mutex);
                if (!store_->duplicates) {
                    if ([store_->seen containsObject:cb]) {
                        return;
                    }
                    [store_->seen addObject:cb];
                }
            }
            [cb corvelUseQueue:store_->queue];
            NSMutableDictionary* advertisement = [NSMutableDictionary dictionary];
            if (name) {
                [advertisement setObject:string(*name) forKey:CBAdvertisementDataLocalNameKey];
            }
            [advertisement setObject:[NSNumber numberWithBool:YES] forKey:CBAdvertisementDataIsConnectable];
            if ([d respondsToSelector:@selector(centralManager:didDiscoverPeripheral:advertisementData:RSSI:)]) {
                [d centralManager:m didDiscoverPeripheral:cb advertisementData:advertisement RSSI:[NSNumber numberWithInt:rssi]];
            }
        });
    }

    void centralDidConnect(const std::shared_ptr<ble::Peripheral>& peripheral) override {
        const corvel::fake::Pool pool;
        CBPeripheral* cb = [CBPeripheral corvelPeripheralFor:peripheral];
        send(^(CBCentralManager* m, id<CBCentralManagerDelegate> d) {
            if ([d respondsToSelector:@selector(centralManager:didConnectPeripheral:)]) {
                [d centralManager:m didConnectPeripheral:cb];
            }
        });
    }

    void centralDidDisconnect(const std::shared_ptr<ble::Peripheral>& peripheral,
                              const std::optional<std::string>& why) override {
        const corvel::fake::Pool pool;
        CBPeripheral* cb = [CBPeripheral corvelPeripheralFor:peripheral];
        send(^(CBCentralManager* m, id<CBCentralManagerDelegate> d) {
            if ([d respondsToSelector:@selector(centralManager:didDisconnectPeripheral:error:)]) {
                [d centralManager:m didDisconnectPeripheral:cb error:error(CBErrorDomain, why)];
            }
        });
    }

    void centralDidFailToConnect(const std::shared_ptr<ble::Peripheral>& peripheral,
                                 const std::optional<std::string>& why) override {
        const corvel::fake::Pool pool;
        CBPeripheral* cb = [CBPeripheral corvelPeripheralFor:peripheral];
        send(^(CBCentralManager* m, id<CBCentralManagerDelegate> d) {
            if ([d respondsToSelector:@selector(centralManager:didFailToConnectPeripheral:error:)]) {
                [d centralManager:m didFailToConnectPeripheral:cb error:error(CBErrorDomain, why)];
            }
        });
    }

private:
    void send(void (^call)(CBCentralManager*, id<CBCentralManagerDelegate>)) {
        CBCentralManager* manager = nil;
        id<CBCentralManagerDelegate> d = nil;
        dispatch_queue_t queue = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (manager_ == nil) {
                return;
            }
            manager = [manager_ retain];
        }
        {
            std::lock_guard<std::mutex> lock(store_->mutex);
            d = store_->delegate;
            queue = store_->queue;
        }
        if (d != nil) {
            deliver(queue, ^{
                call(manager, d);
            });
        }
        [manager release];
    }

    CentralStore* const store_;  // valid while attached
    std::mutex mutex_;
    CBCentralManager* manager_ = nil;
};

}  // namespace

@implementation CBUUID

+ (CBUUID*)UUIDWithString:(NSString*)theString {
    CBUUID* uuid = [[[CBUUID alloc] init] autorelease];
    uuid->_corvelFake = new UuidStore{[[theString uppercaseString] retain]};
    return uuid;
}

- (void)dealloc {
    auto* store = static_cast<UuidStore*>(_corvelFake);
    if (store != nullptr) {
        [store->text release];
        delete store;
    }
    [super dealloc];
}

- (NSString*)UUIDString {
    return static_cast<UuidStore*>(_corvelFake)->text;
}

- (id)copyWithZone:(NSZone*)zone {
    (void)zone;
    return [self retain];
}

- (BOOL)isEqual:(id)other {
    return [other isKindOfClass:[CBUUID class]] && [[self UUIDString] isEqualToString:[other UUIDString]];
}

- (NSUInteger)hash {
    return [[self UUIDString] hash];
}

@end

@implementation CBAttribute

- (void)dealloc {
    delete static_cast<AttributeStore*>(_corvelFake);
    [super dealloc];
}

- (CBUUID*)UUID {
    return static_cast<AttributeStore*>(_corvelFake)->uuid;
}

@end

@implementation CBService

+ (CBService*)corvelServiceFor:(std::shared_ptr<ble::Service>)service of:(CBPeripheral*)peripheral {
    if (!service) {
        return nil;
    }
    PeripheralStore& owner = storeOf(peripheral);
    std::lock_guard<std::mutex> lock(owner.mutex);
    CBService*& known = owner.services[service.get()];
    if (known == nil) {
        known = [[CBService alloc] init];
        auto* store = new ServiceStore();
        store->sim = service;
        store->peripheral = peripheral;
        store->uuid = [[CBUUID UUIDWithString:string(service->uuid())] retain];
        known->_corvelFake = store;
    }
    return known;
}

- (const std::shared_ptr<ble::Service>&)corvelSim {
    return static_cast<ServiceStore*>(_corvelFake)->sim;
}

- (CBPeripheral*)peripheral {
    return static_cast<ServiceStore*>(_corvelFake)->peripheral;
}

- (BOOL)isPrimary {
    return YES;
}

- (NSArray*)characteristics {
    const auto list = [self corvelSim]->characteristics();
    if (!list) {
        return nil;
    }
    NSMutableArray* characteristics = [NSMutableArray array];
    for (const auto& characteristic : *list) {
        [characteristics addObject:[CBCharacteristic corvelCharacteristicFor:characteristic of:self]];
    }
    return characteristics;
}

@end

@implementation CBCharacteristic

+ (CBCharacteristic*)corvelCharacteristicFor:(std::shared_ptr<ble::Characteristic>)characteristic of:(CBService*)service {
    auto* owner = static_cast<ServiceStore*>(service->_corvelFake);
    std::lock_guard<std::mutex> lock(owner->mutex);
    CBCharacteristic*& known = owner->characteristics[characteristic.get()];
    if (known == nil) {
        known = [[CBCharacteristic alloc] init];
        auto* store = new CharacteristicStore();
        store->sim = characteristic;
        store->service = service;
        store->uuid = [[CBUUID UUIDWithString:string(characteristic->uuid())] retain];
        known->_corvelFake = store;
    }
    return known;
}

- (const std::shared_ptr<ble::Characteristic>&)corvelSim {
    return static_cast<CharacteristicStore*>(_corvelFake)->sim;
}

- (CBService*)service {
    return static_cast<CharacteristicStore*>(_corvelFake)->service;
}

- (CBCharacteristicProperties)properties {
    return [self corvelSim]->properties();
}

- (NSData*)value {
    auto* store = static_cast<CharacteristicStore*>(_corvelFake);
    std::lock_guard<std::mutex> lock(store->mutex);
    return [[store->value retain] autorelease];
}

- (BOOL)isNotifying {
    auto* store = static_cast<CharacteristicStore*>(_corvelFake);
    std::lock_guard<std::mutex> lock(store->mutex);
    return store->notifying;
}

- (void)corvelSetValue:(NSData*)value {
    auto* store = static_cast<CharacteristicStore*>(_corvelFake);
    std::lock_guard<std::mutex> lock(store->mutex);
    [value retain];
    [store->value release];
    store->value = value;
}

- (void)corvelSetNotifying:(BOOL)notifying {
    auto* store = static_cast<CharacteristicStore*>(_corvelFake);
    std::lock_guard<std::mutex> lock(store->mutex);
    store->notifying = notifying;
}

@end

@implementation CBPeer

- (id)copyWithZone:(NSZone*)zone {
    (void)zone;
    return [self retain];
}

- (NSUUID*)identifier {
    return nil;
}

@end

@implementation CBPeripheral

// A system release without peripheral identifiers (corvel_sim_ble_set_identifiers(0))
// is one whose peripherals do not answer `identifier`.
+ (BOOL)instancesRespondToSelector:(SEL)selector {
    if (sel_isEqual(selector, @selector(identifier))) {
        return identifiersAvailable() ? YES : NO;
    }
    return [super instancesRespondToSelector:selector];
}

- (BOOL)respondsToSelector:(SEL)selector {
    if (sel_isEqual(selector, @selector(identifier))) {
        return identifiersAvailable() ? YES : NO;
    }
    return [super respondsToSelector:selector];
}

+ (CBPeripheral*)corvelPeripheralFor:(const std::shared_ptr<ble::Peripheral>&)peripheral {
    const auto simulated = std::dynamic_pointer_cast<sim::SimPeripheral>(peripheral);
    if (!simulated) {
        return nil;
    }
    std::lock_guard<std::mutex> lock(peripheralsMutex());
    CBPeripheral*& known = peripherals()[simulated.get()];
    if (known == nil) {
        // Kept for the life of the process.
        known = [[CBPeripheral alloc] init];
        auto* store = new PeripheralStore();
        store->sim = simulated;
        store->identifier = [[NSUUID alloc] initWithUUIDString:string(simulated->identifierText())];
        store->bridge = std::make_shared<PeripheralBridge>(known);
        known->_corvelFake = store;
        simulated->setDelegate(store->bridge);
    }
    return known;
}

- (const std::shared_ptr<sim::SimPeripheral>&)corvelSim {
    return storeOf(self).sim;
}

- (void)corvelUseQueue:(dispatch_queue_t)queue {
    PeripheralStore& store = storeOf(self);
    std::lock_guard<std::mutex> lock(store.mutex);
    store.queue = queue;
}

- (CBCharacteristic*)corvelCharacteristicFor:(const std::shared_ptr<ble::Characteristic>&)characteristic {
    CBService* service = [CBService corvelServiceFor:characteristic->service() of:self];
    return service != nil ? [CBCharacteristic corvelCharacteristicFor:characteristic of:service] : nil;
}

- (NSUUID*)identifier {
    return identifiersAvailable() ? storeOf(self).identifier : nil;
}

- (id<CBPeripheralDelegate>)delegate {
    PeripheralStore& store = storeOf(self);
    std::lock_guard<std::mutex> lock(store.mutex);
    return store.delegate;
}

- (void)setDelegate:(id<CBPeripheralDelegate>)delegate {
    PeripheralStore& store = storeOf(self);
    std::lock_guard<std::mutex> lock(store.mutex);
    store.delegate = delegate;
}

- (NSString*)name {
    return optionalString([self corvelSim]->name());
}

- (CBPeripheralState)state {
    return [self corvelSim]->isConnected() ? CBPeripheralStateConnected : CBPeripheralStateDisconnected;
}

- (NSArray*)services {
    const auto list = [self corvelSim]->services();
    if (!list) {
        return nil;
    }
    NSMutableArray* services = [NSMutableArray array];
    for (const auto& service : *list) {
        [services addObject:[CBService corvelServiceFor:service of:self]];
    }
    return services;
}

- (BOOL)canSendWriteWithoutResponse {
    return [self corvelSim]->canSendWriteWithoutResponse() ? YES : NO;
}

- (void)discoverServices:(NSArray*)serviceUUIDs {
    (void)serviceUUIDs;
    [self corvelSim]->discoverServices();
}

- (void)discoverCharacteristics:(NSArray*)characteristicUUIDs forService:(CBService*)service {
    (void)characteristicUUIDs;
    [self corvelSim]->discoverCharacteristics([service corvelSim]);
}

- (void)readValueForCharacteristic:(CBCharacteristic*)characteristic {
    [self corvelSim]->readValue([characteristic corvelSim]);
}

- (NSUInteger)maximumWriteValueLengthForType:(CBCharacteristicWriteType)type {
    return [self corvelSim]->maximumWriteValueLength(type == CBCharacteristicWriteWithResponse
                                                         ? ble::WriteType::WithResponse
                                                         : ble::WriteType::WithoutResponse);
}

- (void)writeValue:(NSData*)data forCharacteristic:(CBCharacteristic*)characteristic type:(CBCharacteristicWriteType)type {
    const auto* start = static_cast<const std::uint8_t*>([data bytes]);
    [self corvelSim]->writeValue(corvel::ByteView(start, [data length]), [characteristic corvelSim],
                                 type == CBCharacteristicWriteWithResponse ? ble::WriteType::WithResponse
                                                                           : ble::WriteType::WithoutResponse);
}

- (void)setNotifyValue:(BOOL)enabled forCharacteristic:(CBCharacteristic*)characteristic {
    [self corvelSim]->setNotifyValue(enabled == YES, [characteristic corvelSim]);
}

@end

@implementation CBManager

- (CBManagerState)state {
    return static_cast<CentralStore*>(_corvelFake)->sim->state();
}

@end

@implementation CBCentralManager

- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate queue:(dispatch_queue_t)queue {
    if ((self = [super init]) == nil) {
        return nil;
    }
    auto* store = new CentralStore();
    store->queue = queue;
    store->delegate = delegate;
    store->seen = [[NSMutableSet alloc] init];
    store->bridge = std::make_shared<CentralBridge>(store);
    store->bridge->attach(self);
    // A manager without delegate still reports the radio's state when asked.
    store->sim = delegate != nil ? sim::SimWorld::instance().createCentral(store->bridge)
                                 : sim::SimWorld::instance().createPlainCentral();
    _corvelFake = store;
    return self;
}

- (void)dealloc {
    auto* store = static_cast<CentralStore*>(_corvelFake);
    if (store != nullptr) {
        store->bridge->detach();
        store->sim->stopScan();
        [store->seen release];
        delete store;
    }
    [super dealloc];
}

- (id<CBCentralManagerDelegate>)delegate {
    auto* store = static_cast<CentralStore*>(_corvelFake);
    std::lock_guard<std::mutex> lock(store->mutex);
    return store->delegate;
}

- (void)setDelegate:(id<CBCentralManagerDelegate>)delegate {
    auto* store = static_cast<CentralStore*>(_corvelFake);
    std::lock_guard<std::mutex> lock(store->mutex);
    store->delegate = delegate;
}

- (BOOL)isScanning {
    auto* store = static_cast<CentralStore*>(_corvelFake);
    std::lock_guard<std::mutex> lock(store->mutex);
    return store->scanning;
}

- (void)scanForPeripheralsWithServices:(NSArray*)serviceUUIDs options:(NSDictionary*)options {
    (void)serviceUUIDs;
    auto* store = static_cast<CentralStore*>(_corvelFake);
    {
        std::lock_guard<std::mutex> lock(store->mutex);
        store->scanning = YES;
        store->duplicates = [[options objectForKey:CBCentralManagerScanOptionAllowDuplicatesKey] boolValue];
        [store->seen removeAllObjects];
    }
    store->sim->scanForPeripherals(store->duplicates == YES);
}

- (void)stopScan {
    auto* store = static_cast<CentralStore*>(_corvelFake);
    {
        std::lock_guard<std::mutex> lock(store->mutex);
        store->scanning = NO;
    }
    store->sim->stopScan();
}

- (void)connectPeripheral:(CBPeripheral*)peripheral options:(NSDictionary*)options {
    (void)options;
    auto* store = static_cast<CentralStore*>(_corvelFake);
    [peripheral corvelUseQueue:store->queue];
    store->sim->connect([peripheral corvelSim]);
}

- (void)cancelPeripheralConnection:(CBPeripheral*)peripheral {
    static_cast<CentralStore*>(_corvelFake)->sim->cancelConnection([peripheral corvelSim]);
}

@end
