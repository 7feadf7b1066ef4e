#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ble/BLECentralManagerDelegate.h"
#include "ble/BlePlatform.h"
#include "ble/ScanResultPeripheral.h"
#include "platform/LogLimiter.h"

namespace corvel {

// The one Low Energy central of the process, shared by every BLE helper.
//
// It runs the shared 5.0-second scan on behalf of one requesting helper (whose
// results end up in `sharedPeripherals` and in the helpers' nearby-device
// list), keeps the registry `events` from peripheral key to the helper that
// connects to it and routes the platform's connection callbacks there, and
// starts and cancels connections.
//
// Peripheral key: the identifier text (upper case) where the system offers
// identifiers, otherwise the advertised name or the empty text.
//
// Threads: the platform callbacks and the scan end run on the main queue; the
// helpers call in from the host's thread. The lists, the registry and the
// flags are guarded by one lock that is never held while a delegate or the
// platform is called.
class BLECentralManager : public ble::CentralDelegate, public std::enable_shared_from_this<BLECentralManager> {
public:
    static constexpr double kScanSeconds = 5.0;

    ~BLECentralManager() override = default;
    BLECentralManager(const BLECentralManager&) = delete;
    BLECentralManager& operator=(const BLECentralManager&) = delete;

    // The process-wide instance, created by the first call that finds none.
    // Creation fails (throws BluetoothHelperFailure) with
    // BluetoothNotSupportedError when the central reports state 2 and with
    // BlueToothNotEnabledError for state 4; nothing is stored then, so the
    // next call tries again. Once it exists, a call fails with
    // BluetoothNotSupportedError only while the system says its radio cannot
    // be reached (BleSystem::reachable); the instance stays.
    static std::shared_ptr<BLECentralManager> obtainBleManager();
    // The class-wide `bleManager` (null until created) and `sharedPeripherals`
    // (the results of the last completed scan, in order of first sighting).
    static std::shared_ptr<BLECentralManager> getBleManager();
    static std::vector<std::shared_ptr<ScanResultPeripheral>> getSharedPeripherals();

    // The registry key of a peripheral.
    static std::string peripheralKey(const ble::Peripheral& peripheral);

    // True exactly when the central reports state 5 (powered on).
    bool isBluetoothEnabled() const;

    void centralDidDiscover(const std::shared_ptr<ble::Peripheral>& peripheral, int rssi) override;
    // Retries a scan deferred before power-on, once per process.
    void centralDidUpdateState() override;
    void centralDidConnect(const std::shared_ptr<ble::Peripheral>& peripheral) override;
    void centralDidDisconnect(const std::shared_ptr<ble::Peripheral>& peripheral,
                              const std::optional<std::string>& error) override;
    void centralDidFailToConnect(const std::shared_ptr<ble::Peripheral>& peripheral,
                                 const std::optional<std::string>& error) override;

    std::shared_ptr<BLECentralManagerDelegate> getEventListener(const std::shared_ptr<ble::Peripheral>& peripheral) const;
    // Clears the central's delegate when the registry becomes empty.
    void removeEventListener(const std::shared_ptr<ble::Peripheral>& peripheral);
    void setEventListener(const std::shared_ptr<ble::Peripheral>& peripheral,
                          std::shared_ptr<BLECentralManagerDelegate> delegate);

    // True when the scan was started, or deferred until the first state
    // update; false when a scan runs, or the central is not powered on and the
    // one deferral of the process is used up. Only the last accepted
    // requester hears OnScanEnded.
    bool StartSharedScan(std::shared_ptr<BLECentralManagerDelegate> delegate);
    // Registers the delegate for the peripheral and asks the system to connect.
    void Connect(const std::shared_ptr<ble::Peripheral>& peripheral, std::shared_ptr<BLECentralManagerDelegate> delegate);
    // Cancels the connection and unregisters the peripheral's delegate.
    void Disconnect(const std::shared_ptr<ble::Peripheral>& peripheral);

    const std::shared_ptr<ble::Central>& getCentral() const { return manager; }
    // The running (or last) scan's records, in order of first sighting.
    std::vector<std::shared_ptr<ScanResultPeripheral>> getPeripherals() const;

private:
    BLECentralManager();
    // Creates the system central with this object as delegate and checks its state.
    void start();
    void scanEnded();
    // Removes the peripheral's entry, giving its delegate.
    std::shared_ptr<BLECentralManagerDelegate> takeEventListener(const std::shared_ptr<ble::Peripheral>& peripheral);
    // Clears the system central's delegate when no peripheral is registered
    // and no scan runs.
    void releaseCentralDelegateIfIdle();
    std::weak_ptr<ble::CentralDelegate> asDelegate();

    mutable std::mutex mutex_;
    // A scan reports every advertisement: each device's lines once a second.
    LogLimiter discoveryLog_;
    std::vector<std::shared_ptr<ScanResultPeripheral>> peripherals;
    // Position of each peripheral's record in `peripherals`, so that a sighting
    // costs the same however many peripherals were seen.
    std::unordered_map<const ble::Peripheral*, std::size_t> peripheralIndex;
    // Set by start() before the instance is shared; never changes afterwards.
    std::shared_ptr<ble::Central> manager;
    bool isScanning = false;
    bool willStartScanning = false;
    bool willStartScanning_Scanned = false;
    // One registry entry. `linkUp` turns true when the platform reports this
    // registration's connection; until then a disconnection reported for the
    // peripheral belongs to an earlier link (a Disconnect() followed at once by
    // a new Connect()) and must not end the new attempt.
    struct Registration {
        std::shared_ptr<BLECentralManagerDelegate> delegate;
        bool linkUp = false;
    };
    std::map<std::string, Registration> events;
    std::shared_ptr<BLECentralManagerDelegate> scanAwaitingEvent;
};

}  // namespace corvel
