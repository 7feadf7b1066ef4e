#include "ble/BLECentralManager.h"

#include <utility>

#include "core/BluetoothDevice.h"
#include "core/BluetoothHelper.h"
#include "core/BluetoothHelperError.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace corvel {
namespace {

// Class-wide state: the process's central and the last scan's results. Never
// destroyed: a host may search for its device from its own exit code.
std::mutex classMutex;
std::shared_ptr<BLECentralManager>& bleManager() {
    static auto* const instance = new std::shared_ptr<BLECentralManager>();
    return *instance;
}
std::vector<std::shared_ptr<ScanResultPeripheral>>& sharedPeripherals() {
    static auto* const records = new std::vector<std::shared_ptr<ScanResultPeripheral>>();
    return *records;
}

// Half of each value, truncated toward zero; the sum always fits.
std::int8_t smoothed(std::int8_t previous, std::int8_t value) {
    return static_cast<std::int8_t>(previous / 2 + value / 2);
}

}  // namespace

BLECentralManager::BLECentralManager() = default;

std::shared_ptr<BLECentralManager> BLECentralManager::obtainBleManager() {
    if (auto existing = getBleManager()) {
        if (!ble::bleSystem().reachable()) throw BluetoothHelperFailure(BluetoothHelperError::BluetoothNotSupportedError);
        return existing;
    }
    // Built without the class lock: creating the central calls the platform.
    std::shared_ptr<BLECentralManager> created(new BLECentralManager());
    created->start();
    std::lock_guard lock(classMutex);
    // Helpers are created on the host's thread; should two ever race, the
    // first stored instance stays the only one.
    if (!bleManager()) bleManager() = std::move(created);
    return bleManager();
}

std::shared_ptr<BLECentralManager> BLECentralManager::getBleManager() {
    std::lock_guard lock(classMutex);
    return bleManager();
}

std::vector<std::shared_ptr<ScanResultPeripheral>> BLECentralManager::getSharedPeripherals() {
    std::lock_guard lock(classMutex);
    return sharedPeripherals();
}

std::string BLECentralManager::peripheralKey(const ble::Peripheral& peripheral) {
    if (ble::bleSystem().identifiersAvailable()) {
        if (std::optional<std::string> identifier = peripheral.identifier()) return Text::upper(*identifier);
    }
    return peripheral.name().value_or(std::string());
}

std::weak_ptr<ble::CentralDelegate> BLECentralManager::asDelegate() {
    return std::static_pointer_cast<ble::CentralDelegate>(shared_from_this());
}

void BLECentralManager::start() {
    manager = ble::bleSystem().createCentral(asDelegate());
    const int state = manager->state();
    if (state == ble::kStateUnsupported) throw BluetoothHelperFailure(BluetoothHelperError::BluetoothNotSupportedError);
    if (state == ble::kStatePoweredOff) throw BluetoothHelperFailure(BluetoothHelperError::BlueToothNotEnabledError);
    manager->setDelegate(asDelegate());
}

bool BLECentralManager::isBluetoothEnabled() const { return manager && manager->state() == ble::kStatePoweredOn; }

bool BLECentralManager::StartSharedScan(std::shared_ptr<BLECentralManagerDelegate> delegate) {
    if (!manager) return false;
    // Both state readings are taken before the lock; reading the state has no
    // effect, so this keeps the decision below in one critical section.
    const int first = manager->state();
    const int second = first == ble::kStatePoweredOn ? first : manager->state();
    {
        std::lock_guard lock(mutex_);
        if (isScanning) return false;
        scanAwaitingEvent = std::move(delegate);
        if (first != ble::kStatePoweredOn && !willStartScanning) {
            willStartScanning = true;
            return true;
        }
        if (second != ble::kStatePoweredOn) return false;
        isScanning = true;
        peripherals.clear();
        peripheralIndex.clear();
    }
    Log::line("found device new scanning");
    manager->setDelegate(asDelegate());
    manager->scanForPeripherals(true);
    mainQueue().asyncAfter(kScanSeconds, [self = shared_from_this()] { self->scanEnded(); });
    return true;
}

void BLECentralManager::centralDidDiscover(const std::shared_ptr<ble::Peripheral>& peripheral, int rssi) {
    if (!peripheral) return;
    const std::optional<std::string> name = peripheral->name();
    const std::string foundLine =
        ble::bleSystem().identifiersAvailable()
            ? "found device " + name.value_or(std::string()) + "  " + peripheral->identifier().value_or(std::string())
            : "found device " + name.value_or(std::string()) + " ";
    discoveryLog_.line(foundLine, foundLine);
    if (!name) return;
    const std::string addingLine = "adding device [" + *name + "]";
    discoveryLog_.line(addingLine, addingLine);
    const auto value = static_cast<std::int8_t>(rssi);
    std::lock_guard lock(mutex_);
    const auto found = peripheralIndex.find(peripheral.get());
    if (found != peripheralIndex.end()) {
        ScanResultPeripheral& record = *peripherals[found->second];
        record.setRssi(smoothed(record.getRssi(), value));
        return;
    }
    peripheralIndex.emplace(peripheral.get(), peripherals.size());
    peripherals.push_back(std::make_shared<ScanResultPeripheral>(peripheral, value));
}

void BLECentralManager::scanEnded() {
    std::vector<std::shared_ptr<ScanResultPeripheral>> results;
    std::shared_ptr<BLECentralManagerDelegate> requester;
    {
        std::lock_guard lock(mutex_);
        isScanning = false;
        results = peripherals;
        requester = scanAwaitingEvent;
    }
    manager->stopScan();
    releaseCentralDelegateIfIdle();

    std::vector<BluetoothDevice> devices;
    devices.reserve(results.size());
    for (const auto& record : results) {
        // The name is read again: a peripheral that lost it gets no device record.
        const std::optional<std::string> name = record->getName();
        if (!name) continue;
        devices.push_back(BluetoothDevice::withUuid(*name, record->getUuid(), record->getRssi()));
    }
    {
        std::lock_guard lock(classMutex);
        sharedPeripherals() = std::move(results);
    }
    BluetoothHelper::replaceNearbyDevices(std::move(devices));
    if (requester) requester->OnScanEnded();
}

void BLECentralManager::centralDidUpdateState() {
    std::shared_ptr<BLECentralManagerDelegate> requester;
    {
        std::lock_guard lock(mutex_);
        if (!willStartScanning || willStartScanning_Scanned || !scanAwaitingEvent) return;
        willStartScanning_Scanned = true;
        requester = scanAwaitingEvent;
    }
    StartSharedScan(std::move(requester));
}

void BLECentralManager::Connect(const std::shared_ptr<ble::Peripheral>& peripheral,
                                std::shared_ptr<BLECentralManagerDelegate> delegate) {
    setEventListener(peripheral, std::move(delegate));
    manager->setDelegate(asDelegate());
    manager->connect(peripheral);
}

void BLECentralManager::Disconnect(const std::shared_ptr<ble::Peripheral>& peripheral) {
    manager->cancelConnection(peripheral);
    removeEventListener(peripheral);
}

void BLECentralManager::centralDidConnect(const std::shared_ptr<ble::Peripheral>& peripheral) {
    if (!peripheral) return;
    const std::string key = peripheralKey(*peripheral);
    std::shared_ptr<BLECentralManagerDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        const auto found = events.find(key);
        if (found == events.end()) return;
        found->second.linkUp = true;
        delegate = found->second.delegate;
    }
    if (delegate) delegate->OnConnected(peripheral);
}

// The entry is removed before the delegate hears of the disconnection, so a
// delegate that reconnects from inside the callback keeps its new entry.
void BLECentralManager::centralDidDisconnect(const std::shared_ptr<ble::Peripheral>& peripheral,
                                             const std::optional<std::string>&) {
    if (!peripheral) return;
    const std::string key = peripheralKey(*peripheral);
    std::shared_ptr<BLECentralManagerDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        const auto found = events.find(key);
        if (found != events.end()) {
            // The end of an earlier link, reported after a new attempt registered.
            if (!found->second.linkUp) return;
            delegate = std::move(found->second.delegate);
            events.erase(found);
        }
    }
    releaseCentralDelegateIfIdle();
    if (delegate) delegate->OnConnectionFailed(peripheral);
}

void BLECentralManager::centralDidFailToConnect(const std::shared_ptr<ble::Peripheral>& peripheral,
                                                const std::optional<std::string>& error) {
    if (!peripheral) return;
    auto delegate = takeEventListener(peripheral);
    releaseCentralDelegateIfIdle();
    if (delegate) delegate->OnFailedToConnect(peripheral, error);
}

std::shared_ptr<BLECentralManagerDelegate> BLECentralManager::getEventListener(
    const std::shared_ptr<ble::Peripheral>& peripheral) const {
    const std::string key = peripheralKey(*peripheral);
    std::lock_guard lock(mutex_);
    const auto found = events.find(key);
    return found == events.end() ? nullptr : found->second.delegate;
}

void BLECentralManager::setEventListener(const std::shared_ptr<ble::Peripheral>& peripheral,
                                         std::shared_ptr<BLECentralManagerDelegate> delegate) {
    const std::string key = peripheralKey(*peripheral);
    std::lock_guard lock(mutex_);
    events[key] = Registration{std::move(delegate), false};
}

void BLECentralManager::removeEventListener(const std::shared_ptr<ble::Peripheral>& peripheral) {
    takeEventListener(peripheral);
    releaseCentralDelegateIfIdle();
}

std::shared_ptr<BLECentralManagerDelegate> BLECentralManager::takeEventListener(
    const std::shared_ptr<ble::Peripheral>& peripheral) {
    const std::string key = peripheralKey(*peripheral);
    std::shared_ptr<BLECentralManagerDelegate> delegate;
    std::lock_guard lock(mutex_);
    const auto found = events.find(key);
    if (found != events.end()) {
        delegate = std::move(found->second.delegate);
        events.erase(found);
    }
    return delegate;
}

// The decision and the clearing happen under the lock that registrations and
// scan starts take, so a Connect or a scan starting on another thread between
// the two can never lose its delegate. A running scan keeps the delegate too:
// clearing it then would drop the rest of the scan's sightings.
void BLECentralManager::releaseCentralDelegateIfIdle() {
    std::lock_guard lock(mutex_);
    if (events.empty() && !isScanning) manager->setDelegate(std::weak_ptr<ble::CentralDelegate>());
}

std::vector<std::shared_ptr<ScanResultPeripheral>> BLECentralManager::getPeripherals() const {
    std::lock_guard lock(mutex_);
    return peripherals;
}

}  // namespace corvel
