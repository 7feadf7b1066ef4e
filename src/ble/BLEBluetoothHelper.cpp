/*
 * Finds one Low Energy peripheral among the shared scan results, connects to it, runs a discovery
 * pass over its services and then carries values both ways. Central events and peripheral
 * callbacks arrive here; BleBindingPlan picks characteristics as indexes, and this code applies
 * those choices to the platform objects. Outgoing writes go through stream_, as do incoming values
 * once a framing is set. The peripheral, the bound characteristics and the service lists are
 * shared between threads under fieldsMutex_, which is released before calling the platform or the
 * listener. The semaphore guards only the count that tells when a pass is complete.
 */
#include "ble/BLEBluetoothHelper.h"

#include <algorithm>
#include <utility>

#include "ble/CharacteristicTransceiver.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace corvel {

BLEBluetoothHelper::BLEBluetoothHelper(const std::string& name) : BluetoothHelper(name) {}

BLEBluetoothHelper::~BLEBluetoothHelper() = default;

// Construction takes two steps because self() needs a shared pointer that already owns the helper,
// which is not the case inside the constructor. Scanning, connecting and setting a delegate all
// hand out self(), so a helper has to come from here.
std::shared_ptr<BLEBluetoothHelper> BLEBluetoothHelper::create(const std::string& name) {
    std::shared_ptr<BLEBluetoothHelper> helper(new BLEBluetoothHelper(name));
    // The search runs against the last scan's results before anything else
    // exists, so a helper made after a scan that saw its device is found at once.
    helper->searchForDevice();
    auto transceiver = std::make_shared<CharacteristicTransceiver>(*helper);
    // Taken before the move on the next line, which empties transceiver. stream_ owns nothing, so
    // it is usable only while the transceiver is kept alive elsewhere.
    helper->stream_ = transceiver.get();
    helper->setTransceiver(std::move(transceiver));
    std::shared_ptr<BLECentralManager> central;
    try {
        central = BLECentralManager::obtainBleManager();
    } catch (const BluetoothHelperFailure& failure) {
        // The manager's failure is raised again through the helper, so it takes the same path as
        // the helper's other errors. The helper gets no manager in that case.
        helper->throwError(failure.error());
    }
    std::lock_guard lock(helper->fieldsMutex_);
    helper->manager = std::move(central);
    return helper;
}

std::shared_ptr<BLEBluetoothHelper> BLEBluetoothHelper::self() {
    return std::static_pointer_cast<BLEBluetoothHelper>(shared_from_this());
}

// Like the getters below, this returns its own shared pointer taken under the lock. The caller can
// then use the object without holding fieldsMutex_, and the object stays alive even if the field
// is replaced meanwhile.
std::shared_ptr<BLECentralManager> BLEBluetoothHelper::getManager() const {
    std::lock_guard lock(fieldsMutex_);
    return manager;
}

std::shared_ptr<ble::Characteristic> BLEBluetoothHelper::getTxCharacteristic() const {
    std::lock_guard lock(fieldsMutex_);
    return txCharacteristic;
}

std::shared_ptr<ble::Characteristic> BLEBluetoothHelper::getRxCharacteristic() const {
    std::lock_guard lock(fieldsMutex_);
    return rxCharacteristic;
}

std::shared_ptr<ble::Peripheral> BLEBluetoothHelper::getPeripheral() const {
    std::lock_guard lock(fieldsMutex_);
    return peripheral;
}

// Prefers an acknowledged write: a characteristic that offers both kinds is written with response.
// Anything lacking the write property falls to WithoutResponse, including one that offers neither
// kind.
ble::WriteType BLEBluetoothHelper::writeTypeFor(const ble::Characteristic& characteristic) {
    return (characteristic.properties() & ble::kPropertyWrite) != 0 ? ble::WriteType::WithResponse
                                                                     : ble::WriteType::WithoutResponse;
}

// ---- Connection lifecycle ----

bool BLEBluetoothHelper::ScanNearbyDevices() { return getManager()->StartSharedScan(self()); }

// Forgets the previous result first, so a search without a match leaves no device. The peripheral
// field is not cleared by a miss, so devicePaired, not that field, tells whether the last search
// succeeded.
void BLEBluetoothHelper::searchForDevice() {
    devicePaired.store(false);
    setDevice(std::nullopt);
    const std::optional<std::string> name = getDeviceName();
    const std::optional<std::string> address = getDeviceAddress();
    // Past this point at least one of the two holds a value, which the match below relies on when
    // it reads the address.
    if (!name && !address) return;
    Log::line("Searching for [" + name.value_or(std::string()) + "] [" + address.value_or(std::string()) + "]");
    for (const auto& record : BLECentralManager::getSharedPeripherals()) {
        // Read once: the platform may drop a name at any moment.
        const std::optional<std::string> recordName = record->getName();
        // A name takes precedence and the address is then ignored. When looking for "Lamp", a
        // record that reports no name does not match, whatever its address.
        const bool match = name ? recordName && *recordName == *name : record->getUuid() == *address;
        if (!match) continue;
        // A record matched by address whose peripheral has lost its name gets the empty name.
        setDevice(BluetoothDevice::withUuid(recordName.value_or(std::string()), record->getUuid(), record->getRssi()));
        {
            std::lock_guard lock(fieldsMutex_);
            peripheral = record->getPeripheral();
        }
        // Last, so that whoever sees the device as found also sees its peripheral.
        devicePaired.store(true);
        // The first match wins: of two devices with the same name, the one earlier in the shared
        // list is taken.
        return;
    }
}

// Only starts the attempt; the outcome arrives later through OnConnected, OnConnectionFailed or
// OnFailedToConnect. Not having found the device is an error, while a call on a link that is
// already up does nothing.
void BLEBluetoothHelper::Connect() {
    if (!devicePaired.load()) throwError(BluetoothHelperError::BluetoothNotReadyError);
    const auto target = getPeripheral();
    if (connected.load() || !target) return;
    bool expected = false;
    // The exchange lets a single caller through, so a second Connect during an attempt returns
    // without a second request. The flag is set before the request goes out because the end of the
    // discovery pass tests it.
    if (!isConnecting.compare_exchange_strong(expected, true)) return;
    getManager()->Connect(target, self());
}

// Ends either an open link or an attempt still in progress, and does nothing when there is
// neither. The atomic exchanges make sure that of two simultaneous calls only one tears the same
// link down.
void BLEBluetoothHelper::Disconnect() {
    bool expected = true;
    // A failed exchange stores the current value, false, in expected. That is why it is set back
    // to true before isConnecting is tried.
    if (!connected.compare_exchange_strong(expected, false)) {
        // An attempt in progress is cancelled: a request the device never
        // answers would otherwise leave the helper connecting for good.
        expected = true;
        if (!isConnecting.compare_exchange_strong(expected, false)) return;
        // A discovery pass under way reaches this helper no more.
        if (const auto target = getPeripheral()) target->setDelegate(std::weak_ptr<ble::PeripheralDelegate>());
    }
    {
        // Lists that getGattServices handed out earlier are copies and keep their entries; calls
        // from now on get an empty list.
        std::lock_guard lock(fieldsMutex_);
        peripheralServices.clear();
    }
    // What waits to be written goes with the link.
    if (stream_ != nullptr) stream_->linkEnded();
    // Unregistered here, so the disconnection (or the answer to the cancelled
    // request) the platform reports next reaches no one and the host hears
    // nothing.
    if (const auto target = getPeripheral()) getManager()->Disconnect(target);
}

bool BLEBluetoothHelper::isBluetoothEnabled() { return getManager()->isBluetoothEnabled(); }

// Fails with MethodNotSupportedException in every state; the empty list only satisfies the
// signature.
std::vector<BluetoothDevice> BLEBluetoothHelper::getPairedDevicesList() {
    throwError(BluetoothHelperError::MethodNotSupportedException);
    return {};
}

// The search runs before the listener is told, so a host that calls Connect from its scan callback
// already works with the new result. A device missing from the latest results is no longer found
// after this.
void BLEBluetoothHelper::OnScanEnded() {
    searchForDevice();
    if (auto target = getListener()) target->OnScanEnded();
}

void BLEBluetoothHelper::OnConnected(const std::shared_ptr<ble::Peripheral>& connectedPeripheral) {
    // A new link starts with nothing queued and nothing awaited, and with
    // the framing's receive state empty before any value of it can arrive.
    if (stream_ != nullptr) stream_->linkEnded();
    beginFramingConnection();
    std::shared_ptr<ble::PeripheralDelegate> delegate = self();
    // Set before anything is requested, because the discovery answers come back through this
    // delegate.
    connectedPeripheral->setDelegate(delegate);
    Log::line("Connected !!");
    // The host hears of the connection only when the discovery pass completes.
    if (connectedPeripheral->services()) {
        // Services that are already known need no request. If their characteristics are known too,
        // the pass runs to its end inside this call, and the host may be told of the connection
        // before it returns.
        serviceDiscovered(connectedPeripheral);
    } else {
        connectedPeripheral->discoverServices();
    }
}

// Drops what waits to be written and detaches from the peripheral before the host is told, so late
// callbacks of the failed link no longer arrive here.
void BLEBluetoothHelper::OnConnectionFailed(const std::shared_ptr<ble::Peripheral>&) {
    if (stream_ != nullptr) stream_->linkEnded();
    if (const auto current = getPeripheral()) current->setDelegate(std::weak_ptr<ble::PeripheralDelegate>());
    InvokeOnConnectionFailed();
}

void BLEBluetoothHelper::OnFailedToConnect(const std::shared_ptr<ble::Peripheral>& failedPeripheral,
                                           const std::optional<std::string>& error) {
    // The error text goes no further than the next method, which ignores its arguments; the host
    // learns only that the attempt failed.
    centralManager(getManager()->getCentral(), failedPeripheral, error);
}

void BLEBluetoothHelper::centralManager(const std::shared_ptr<ble::Central>&, const std::shared_ptr<ble::Peripheral>&,
                                        const std::optional<std::string>&) {
    {
        // Emptied before the event is raised, so a host that asks for services from its callback
        // does not see those of an earlier link.
        std::lock_guard lock(fieldsMutex_);
        peripheralServices.clear();
    }
    InvokeOnConnectionFailed();
}

// ---- Discovery pass ----

void BLEBluetoothHelper::incrementServiceCounter() {
    // The semaphore serves as a lock around passCount: every change to the count happens between
    // wait and signal.
    semaphore.wait();
    passCount.serviceFound();
    semaphore.signal();
}

bool BLEBluetoothHelper::decrementServiceCounter() {
    semaphore.wait();
    // The answer is taken in the same guarded section as the change, so another thread's update
    // cannot slip in between and alter who is told that the pass is done.
    const bool done = passCount.serviceDone();
    semaphore.signal();
    return done;
}

// The presence of a service list, not the error text, decides between going on and giving up.
void BLEBluetoothHelper::peripheralDidDiscoverServices(const std::shared_ptr<ble::Peripheral>& discovered,
                                                       const std::optional<std::string>&) {
    if (!discovered) return;
    if (discovered->services()) {
        serviceDiscovered(discovered);
        return;
    }
    // Discovery failed: no pass can complete on this link, so the attempt is
    // given up instead of leaving the helper connecting forever. The link is
    // cancelled and unregistered first, so its disconnection reports nothing.
    discovered->setDelegate(std::weak_ptr<ble::PeripheralDelegate>());
    getManager()->Disconnect(discovered);
    {
        std::lock_guard lock(fieldsMutex_);
        peripheralServices.clear();
    }
    InvokeOnConnectionFailed();
}

// Starts a pass: reports requested services the device lacks, empties the published list, then has
// the characteristics of each service handled or requested.
void BLEBluetoothHelper::serviceDiscovered(const std::shared_ptr<ble::Peripheral>& discovered) {
    Log::line("Discovered Services :");
    semaphore.wait();
    passCount.startPass();
    semaphore.signal();

    std::vector<std::string> requested;
    std::shared_ptr<ble::Peripheral> current;
    {
        // Only the names are copied under the lock, so the listener can be called below without
        // holding it; its callback may call back into this helper.
        std::lock_guard lock(fieldsMutex_);
        current = peripheral;
        for (const auto& record : services) requested.push_back(record->getName());
    }
    const auto known = current ? current->services() : std::nullopt;
    // Stays without a value when no list is known, which lets the plan tell an unknown list from
    // an empty one.
    std::optional<std::vector<std::string>> offered;
    if (known) {
        offered.emplace();
        for (const auto& service : *known) offered->push_back(service->uuid());
    }
    const auto target = getListener();
    // A missing service is reported but does not end the pass; the services that do exist are
    // still processed.
    for (const auto& name : BleBindingPlan::missingServices(requested, offered)) {
        if (target) target->OnServiceNotFound(name);
    }
    {
        // The list is rebuilt from empty, otherwise a second pass would add the same services
        // again.
        std::lock_guard lock(fieldsMutex_);
        peripheralServices.clear();
    }
    const auto list = discovered->services();
    if (!list) return;
    for (const auto& service : *list) {
        Log::line("+ " + service->uuid());
        // Counted before its characteristics are looked at, because charactsDiscovered counts the
        // service down again, possibly within this same iteration.
        incrementServiceCounter();
        if (service->characteristics()) {
            charactsDiscovered(discovered, service);
        } else {
            discovered->discoverCharacteristics(service);
        }
    }
}

// The error is dropped on purpose of the count: the service is recorded with whatever
// characteristics it has and still counted down, so one failed answer does not hold up the pass.
void BLEBluetoothHelper::peripheralDidDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>& discovered,
                                                              const std::shared_ptr<ble::Service>& service,
                                                              const std::optional<std::string>&) {
    if (!discovered || !service) return;
    charactsDiscovered(discovered, service);
}

// Finishes one service: publishes its record, applies subscriptions and bindings, then counts it
// down. The countdown comes last so that the host, when told of the connection, finds this service
// listed and bound.
void BLEBluetoothHelper::charactsDiscovered(const std::shared_ptr<ble::Peripheral>& discovered,
                                            const std::shared_ptr<ble::Service>& service) {
    const std::string uuid = service->uuid();
    Log::line("Discovered characteristics for " + uuid + " :");
    // Built completely before it is published; never changed afterwards.
    auto record = std::make_shared<BluetoothHelperService>(uuid);
    if (const auto characteristics = service->characteristics()) {
        for (const auto& characteristic : *characteristics) {
            record->addCharacteristic(std::make_shared<BluetoothHelperCharacteristic>(characteristic->uuid()));
        }
    }
    {
        std::lock_guard lock(fieldsMutex_);
        peripheralServices.push_back(std::move(record));
    }
    try {
        subscribeServiceCharact(discovered, service, false);
    } catch (const BluetoothHelperFailure&) {
        // With the flag false nothing fails; the pass goes on regardless.
    }
    {
        // Stored before the connection is announced, since reads and writes made from the host's
        // callback look the peripheral up here.
        std::lock_guard lock(fieldsMutex_);
        peripheral = discovered;
    }
    if (decrementServiceCounter()) {
        Log::line("All completed");
        {
            // The pass uses up the requested subscriptions, so they do not carry over to the next
            // connection. They are cleared before the host is told, which keeps requests made from
            // its callback.
            std::lock_guard lock(fieldsMutex_);
            services.clear();
        }
        // The pass of an attempt cancelled meanwhile completes nothing.
        if (!isConnecting.load()) return;
        InvokeOnConnected();
    } else {
        Log::line("Still not completed");
    }
}

// Applies exactly one of three rules to a service: the host's requested subscriptions, the
// configured tx and rx characteristics, or the defaults. It runs for each service of a pass with
// errorFlag false, and from subscribe with errorFlag true.
void BLEBluetoothHelper::subscribeServiceCharact(const std::shared_ptr<ble::Peripheral>& target,
                                                 const std::shared_ptr<ble::Service>& service, bool errorFlag) {
    BleBindingPlan::Settings settings;
    {
        std::lock_guard lock(fieldsMutex_);
        if (cTxCharacteristic) settings.tx = cTxCharacteristic->getName();
        if (cRxCharacteristic) settings.rx = cRxCharacteristic->getName();
        // Private copies: the shared records may grow on the host's thread meanwhile.
        for (const auto& record : services) settings.requested.push_back(*record);
    }
    settings.hostSubscribe = errorFlag;
    // One reading of the list: the decisions are indexes into it.
    const Characteristics characteristics = service->characteristics();
    const BleBindingPlan::Service described = describe(service->uuid(), characteristics);
    switch (BleBindingPlan::ruleFor(settings)) {
        case BleBindingPlan::Rule::Requested:
            requestedSubscription(target, characteristics, described, settings);
            break;
        case BleBindingPlan::Rule::Configured:
            applyBinding(target, characteristics, BleBindingPlan::configured(described, settings));
            break;
        case BleBindingPlan::Rule::Default:
            applyBinding(target, characteristics, BleBindingPlan::defaults(described));
            break;
    }
}

// Turns platform objects into plain texts for the plan. Order is kept, so index 2 in the
// description means the third entry of the list it was made from, and an unknown list stays
// distinct from an empty one.
BleBindingPlan::Service BLEBluetoothHelper::describe(const std::string& uuid, const Characteristics& characteristics) {
    BleBindingPlan::Service described{uuid, std::nullopt};
    if (characteristics) {
        described.characteristics.emplace();
        for (const auto& characteristic : *characteristics) described.characteristics->push_back(characteristic->uuid());
    }
    return described;
}

// Enables notifications only; the tx and rx characteristics keep their earlier values under this
// rule. A service nobody asked for is left alone.
void BLEBluetoothHelper::requestedSubscription(const std::shared_ptr<ble::Peripheral>& target,
                                               const Characteristics& characteristics,
                                               const BleBindingPlan::Service& described,
                                               const BleBindingPlan::Settings& settings) {
    const std::optional<BluetoothHelperService> requested = BleBindingPlan::requestedFor(described, settings);
    if (!requested) return;
    const auto reporter = getListener();
    // Suppose A and B are requested and the device offers only B. During a pass A is reported and
    // B is still subscribed; in a subscribe call from the host the error for A ends the call
    // before B is reached. Without a listener neither report is made.
    for (const std::string& missing : BleBindingPlan::missingCharacteristics(described, *requested)) {
        if (!reporter) continue;
        if (settings.hostSubscribe) throwError(BluetoothHelperError::CharacteristicNotFoundException);
        reporter->OnCharacteristicNotFound(requested->getName(), missing);
    }
    if (!characteristics) return;
    for (const std::size_t i : BleBindingPlan::requestedNotifications(described, *requested)) {
        target->setNotifyValue(true, (*characteristics)[i]);
    }
}

void BLEBluetoothHelper::applyBinding(const std::shared_ptr<ble::Peripheral>& target,
                                      const Characteristics& characteristics, const BleBindingPlan::Binding& binding) {
    if (!characteristics) return;
    {
        std::lock_guard lock(fieldsMutex_);
        // A side the binding leaves open keeps its earlier value. This matters because the method
        // runs once per service: a tx found in one service survives a later service that has none,
        // while a later match replaces it.
        if (binding.tx) txCharacteristic = (*characteristics)[*binding.tx];
        if (binding.rx) rxCharacteristic = (*characteristics)[*binding.rx];
    }
    for (const std::size_t i : binding.notify) target->setNotifyValue(true, (*characteristics)[i]);
}

// The outcome is only logged; a refused subscription raises no event for the host.
void BLEBluetoothHelper::peripheralDidUpdateNotificationState(const std::shared_ptr<ble::Peripheral>&,
                                                              const std::shared_ptr<ble::Characteristic>& characteristic,
                                                              const std::optional<std::string>& error) {
    if (error) {
        Log::line(*error);
    } else if (characteristic) {
        Log::line("No error subscribing to " + characteristic->uuid());
    }
}

// Extends records that already exist and adds nothing when the service was not requested, so
// subscribe creates the record first. The service text is raised to upper case before comparing:
// "180d" finds a record named "180D".
void BLEBluetoothHelper::addCharacteristicToService(const std::string& characteristic, const std::string& service) {
    auto record = std::make_shared<BluetoothHelperCharacteristic>(characteristic);
    record->setService(service);
    const std::string serviceName = Text::upper(service);
    Log::line("** Adding " + characteristic + " to service " + serviceName);
    std::lock_guard lock(fieldsMutex_);
    for (const auto& requested : services) {
        if (requested->getName() != serviceName) continue;
        Log::line("** actual adding");
        requested->addCharacteristic(record);
    }
}

// Compares the text exactly, so the caller must pass the UUID in the form the platform reports.
// Gives null when there is no peripheral, when its services are not known yet, or when none
// matches.
std::shared_ptr<ble::Service> BLEBluetoothHelper::getServiceByUUID(const std::string& uuid) const {
    const auto current = getPeripheral();
    if (!current) return nullptr;
    const auto list = current->services();
    if (!list) return nullptr;
    for (const auto& service : *list) {
        if (service->uuid() == uuid) return service;
    }
    return nullptr;
}

std::shared_ptr<ble::Characteristic> BLEBluetoothHelper::getCharacteristicByUUID(
    const std::string& uuid, const std::shared_ptr<ble::Service>& service) const {
    if (!service) {
        Log::line("Service has no characteristics");
        return nullptr;
    }
    const Characteristics characteristics = service->characteristics();
    const auto index = BleBindingPlan::find(describe(service->uuid(), characteristics), uuid);
    // The search ran on a description of this same list, so a found index points into it.
    return index ? (*characteristics)[*index] : nullptr;
}

// The vector is a copy but the records are shared. They can be read without the lock because a
// record is complete before it is published and stays unchanged.
std::vector<std::shared_ptr<BluetoothHelperService>> BLEBluetoothHelper::getGattServices() {
    std::lock_guard lock(fieldsMutex_);
    return peripheralServices;
}

// ---- Characteristic input and output ----

void BLEBluetoothHelper::setTxCharacteristic(const std::string& characteristic, const std::string& service) {
    // Only stored here: the choice takes effect when a service is next bound, in a discovery pass
    // or a subscribe on an open link. The same holds for the rx characteristic below.
    BluetoothHelperCharacteristic record(characteristic);
    record.setService(service);
    std::lock_guard lock(fieldsMutex_);
    cTxCharacteristic = std::move(record);
}

void BLEBluetoothHelper::setRxCharacteristic(const std::string& characteristic, const std::string& service) {
    BluetoothHelperCharacteristic record(characteristic);
    record.setService(service);
    std::lock_guard lock(fieldsMutex_);
    cRxCharacteristic = std::move(record);
}

// Records the request first, then applies it at once if the link is up. Without a link it waits in
// services for the next discovery pass.
void BLEBluetoothHelper::subscribe(const BluetoothHelperCharacteristic& characteristic) {
    const BluetoothHelperService candidate(characteristic.getService());
    {
        std::lock_guard lock(fieldsMutex_);
        // Several characteristics of one service share a single record, so subscribing to a second
        // one extends the first request.
        const bool known = std::any_of(services.begin(), services.end(),
                                       [&](const auto& record) { return record->isEqual(&candidate); });
        if (!known) services.push_back(std::make_shared<BluetoothHelperService>(candidate.getName()));
    }
    addCharacteristicToService(characteristic.getName(), candidate.getName());
    const auto target = getPeripheral();
    if (!connected.load() || !target) return;
    const auto service = getServiceByUUID(candidate.getName());
    if (!service) throwError(BluetoothHelperError::ServiceNotFoundException);
    subscribeServiceCharact(target, service, true);
    std::lock_guard lock(fieldsMutex_);
    // Already applied, so the requests must not be repeated by a later subscribe or pass.
    services.clear();
}

// Returns before the value is known; it arrives through peripheralDidUpdateValue, and so goes to
// the framing instead of the characteristic event when one is set. Each check relies on throwError
// not returning, since the lines after it use the pointer just tested.
void BLEBluetoothHelper::readCharacteristic(const BluetoothHelperCharacteristic& characteristic) {
    const auto target = getPeripheral();
    if (!connected.load() || !target) throwError(BluetoothHelperError::BluetoothNotConnectedError);
    const auto service = getServiceByUUID(characteristic.getService());
    if (!service) throwError(BluetoothHelperError::ServiceNotFoundException);
    const auto found = getCharacteristicByUUID(characteristic.getName(), service);
    if (!found) throwError(BluetoothHelperError::CharacteristicNotFoundException);
    Log::line("trying to read characteristic");
    target->readValue(found);
}

void BLEBluetoothHelper::writeCharacteristic(const BluetoothHelperCharacteristic& characteristic, const ByteArray& bytes) {
    const auto target = getPeripheral();
    if (!connected.load() || !target) throwError(BluetoothHelperError::BluetoothNotConnectedError);
    Log::line("Writing to:");
    Log::line(characteristic.getName() + " of " + characteristic.getService());
    const auto service = getServiceByUUID(characteristic.getService());
    if (!service) throwError(BluetoothHelperError::ServiceNotFoundException);
    const auto found = getCharacteristicByUUID(characteristic.getName(), service);
    if (!found) throwError(BluetoothHelperError::CharacteristicNotFoundException);
    Log::line("Actual writing");
    // All the bytes as one write, not split to the connection's write length,
    // in turn with the byte stream's writes: a link takes one write with
    // response at a time.
    if (stream_ != nullptr) {
        // Returning from here does not mean the device has the bytes; a failure reported later
        // comes in through peripheralDidWriteValue.
        stream_->writeOnce(target, found, writeTypeFor(*found), ByteView(bytes));
    } else {
        target->writeValue(ByteView(bytes), found, writeTypeFor(*found));
    }
}

void BLEBluetoothHelper::peripheralDidWriteValue(const std::shared_ptr<ble::Peripheral>& written,
                                                 const std::shared_ptr<ble::Characteristic>& characteristic,
                                                 const std::optional<std::string>& error) {
    // The stream gets the answer first, and true means it has dealt with it. Other failed writes
    // are only logged.
    if (stream_ != nullptr && stream_->writeCompleted(written, characteristic, error)) return;
    if (error) {
        Log::line("Low Energy link: a write to " + (characteristic ? characteristic->uuid() : std::string()) +
                  " failed: " + *error);
    }
}

// The platform signals that it has room for writes without response again; the waiting writes are
// the stream's, so it decides what goes next.
void BLEBluetoothHelper::peripheralIsReadyToSendWriteWithoutResponse(const std::shared_ptr<ble::Peripheral>& ready) {
    if (stream_ != nullptr) stream_->readyToSend(ready);
}

void BLEBluetoothHelper::peripheralDidUpdateValue(const std::shared_ptr<ble::Peripheral>&,
                                                  const std::shared_ptr<ble::Characteristic>& characteristic,
                                                  const std::optional<ByteArray>& value,
                                                  const std::optional<std::string>&) {
    // A device may notify thousands of times a second.
    valueLog_.line("value changed...");
    // A failed read carries no value; there is nothing to deliver.
    if (!value || !characteristic) return;
    // Decided anew for every value: with a framing the bytes are stream data.
    if (hasFraming()) {
        if (stream_ != nullptr) stream_->InvokeMessageReceived(ByteView(*value));
        return;
    }
    // The version is read before the listener. If the listener is replaced between the two reads,
    // the new one is stored under the old number and simply fetched again at the next value. Read
    // the other way round, an old listener could be kept under the new number.
    const std::uint64_t version = listenerVersion();
    if (version != valueListenerVersion_) {
        valueListener_ = getListener();
        valueListenerVersion_ = version;
    }
    // A copy: the listener may replace itself while it runs.
    const std::shared_ptr<BluetoothEventListener> target = valueListener_;
    if (!target) return;
    const std::shared_ptr<ble::Service> owner = characteristic->service();
    // Compares ownership instead of addresses, so a new object placed where a freed one used to be
    // does not count as the same. An absent service equals an absent service.
    const auto same = [](const auto& weak, const auto& strong) {
        return !weak.owner_before(strong) && !strong.owner_before(weak);
    };
    // The record is built only when the source changes: values from A, A, B, A build it three
    // times, and a long run from one characteristic builds it once.
    if (!valueSource_.record || !same(valueSource_.characteristic, characteristic) ||
        !same(valueSource_.service, owner)) {
        auto made = std::make_shared<BluetoothHelperCharacteristic>(characteristic->uuid());
        if (owner) made->setService(owner->uuid());
        valueSource_ = ValueSource{characteristic, owner, std::move(made)};
    }
    // Held here: a value that arrives while the listener runs may replace the source.
    const std::shared_ptr<const BluetoothHelperCharacteristic> record = valueSource_.record;
    target->OnCharacteristicChanged(ByteView(*value), *record);
}

}  // namespace corvel
