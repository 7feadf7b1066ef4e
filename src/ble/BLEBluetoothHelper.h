#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/BLECentralManager.h"
#include "ble/BLECentralManagerDelegate.h"
#include "ble/BleBindingPlan.h"
#include "ble/BlePlatform.h"
#include "platform/LogLimiter.h"
#include "core/BluetoothHelper.h"
#include "platform/Dispatch.h"

namespace corvel {

class CharacteristicTransceiver;

// The BluetoothHelper for Bluetooth Low Energy: one remote peripheral, found
// among the shared scan's results by name or identifier, connected through the
// process-wide BLECentralManager.
//
// After the platform connects, one discovery pass finds the services and their
// characteristics (the GATT database `peripheralServices`), reports requested
// services and characteristics the peripheral lacks, enables notifications and
// binds the transmit and receive characteristics of the byte stream. Only when
// the pass completes does the helper count as connected and raise OnConnected.
// Binding, per service, takes the first path that applies: requested
// subscriptions (`services`, when no Tx/Rx is configured), the configured
// Tx/Rx names, or the built-in defaults (FFE0/DFB0 serial services, the Nordic
// UART Service).
//
// Threads: host calls run on the host's thread, every central and peripheral
// callback on the main queue. The helper's fields are guarded by one lock that
// is never held while the listener, the central or the platform is called;
// `passCount` is guarded by `semaphore` alone. Discovered service records
// are complete before they are published and never change afterwards;
// requested service records are touched only under the lock. What the pass
// decides (binding, subscriptions, reports, completion) is BleBindingPlan's;
// this class keeps the connection lifecycle and the I/O.
class BLEBluetoothHelper : public BluetoothHelper, public BLECentralManagerDelegate, public ble::PeripheralDelegate {
public:
    static constexpr const char* SERIAL_SERVICE_UUID = BleBindingPlan::SERIAL_SERVICE_UUID;
    static constexpr const char* DF_ROBOT_SERVICE_UUID = BleBindingPlan::DF_ROBOT_SERVICE_UUID;
    static constexpr const char* ADA_DATA_OUT_CHAR = BleBindingPlan::ADA_DATA_OUT_CHAR;
    static constexpr const char* ADA_DATA_IN_CHAR = BleBindingPlan::ADA_DATA_IN_CHAR;
    static constexpr const char* ADA_SERVICE_UUID = BleBindingPlan::ADA_SERVICE_UUID;

    // Runs the construction order: the base constructor (takes the next id),
    // searchForDevice(), the transceiver, then the shared central. When the
    // central cannot be created the case is recorded in lastError and thrown
    // as BluetoothHelperFailure; the id stays used.
    static std::shared_ptr<BLEBluetoothHelper> create(const std::string& deviceName);

    ~BLEBluetoothHelper() override;

    // While connected: cancels the link; while connecting: cancels the attempt
    // (the central's cancel) and returns to idle, so that a later Connect
    // works. Raises nothing; a late callback of the cancelled attempt changes
    // nothing.
    void Disconnect() override;
    bool ScanNearbyDevices() override;
    // Fails with BluetoothNotReadyError before the device was found; does
    // nothing while connecting or connected.
    void Connect() override;
    void searchForDevice() override;
    bool isBluetoothEnabled() override;
    // Always fails with MethodNotSupportedException.
    std::vector<BluetoothDevice> getPairedDevicesList() override;
    // Before connecting: recorded for the next discovery pass. While connected:
    // enabled at once, or fails with ServiceNotFoundException /
    // CharacteristicNotFoundException.
    void subscribe(const BluetoothHelperCharacteristic& characteristic) override;
    void writeCharacteristic(const BluetoothHelperCharacteristic& characteristic, const ByteArray& bytes) override;
    void readCharacteristic(const BluetoothHelperCharacteristic& characteristic) override;
    // Take effect in the next discovery pass; characteristic first, service second.
    void setTxCharacteristic(const std::string& characteristic, const std::string& service) override;
    void setRxCharacteristic(const std::string& characteristic, const std::string& service) override;
    // The services handled so far in the current pass, in that order.
    std::vector<std::shared_ptr<BluetoothHelperService>> getGattServices() override;

    std::shared_ptr<ble::Characteristic> getTxCharacteristic() const;
    std::shared_ptr<ble::Peripheral> getPeripheral() const;
    // The bound receive characteristic (may be absent).
    std::shared_ptr<ble::Characteristic> getRxCharacteristic() const;

    // A connection attempt that the platform reports as failed.
    void centralManager(const std::shared_ptr<ble::Central>& central, const std::shared_ptr<ble::Peripheral>& peripheral,
                        const std::optional<std::string>& error);

    void incrementServiceCounter();
    // Whether the counter is now 0.
    bool decrementServiceCounter();
    void peripheralDidDiscoverServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                                       const std::optional<std::string>& error) override;
    void serviceDiscovered(const std::shared_ptr<ble::Peripheral>& peripheral);
    std::shared_ptr<ble::Service> getServiceByUUID(const std::string& uuid) const;
    std::shared_ptr<ble::Characteristic> getCharacteristicByUUID(const std::string& uuid,
                                                                 const std::shared_ptr<ble::Service>& service) const;
    void peripheralDidDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>& peripheral,
                                              const std::shared_ptr<ble::Service>& service,
                                              const std::optional<std::string>& error) override;
    // With the error flag true (the host's subscribe) a missing requested
    // characteristic fails with CharacteristicNotFoundException; with it false
    // (a discovery pass) it raises OnCharacteristicNotFound.
    void subscribeServiceCharact(const std::shared_ptr<ble::Peripheral>& peripheral,
                                 const std::shared_ptr<ble::Service>& service, bool errorFlag);
    void charactsDiscovered(const std::shared_ptr<ble::Peripheral>& peripheral, const std::shared_ptr<ble::Service>& service);
    void peripheralDidUpdateNotificationState(const std::shared_ptr<ble::Peripheral>& peripheral,
                                              const std::shared_ptr<ble::Characteristic>& characteristic,
                                              const std::optional<std::string>& error) override;
    // With a framing the value goes to the byte stream, otherwise to
    // OnCharacteristicChanged. An update without a value is dropped.
    void peripheralDidUpdateValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                                  const std::shared_ptr<ble::Characteristic>& characteristic,
                                  const std::optional<ByteArray>& value, const std::optional<std::string>& error) override;
    // The outcome of a write with response: the byte stream's next piece, or
    // a diagnostic line for a failed write of the host's own.
    void peripheralDidWriteValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                                 const std::shared_ptr<ble::Characteristic>& characteristic,
                                 const std::optional<std::string>& error) override;
    void peripheralIsReadyToSendWriteWithoutResponse(const std::shared_ptr<ble::Peripheral>& peripheral) override;
    void addCharacteristicToService(const std::string& characteristic, const std::string& service);

    void OnScanEnded() override;
    void OnConnected(const std::shared_ptr<ble::Peripheral>& peripheral) override;
    void OnConnectionFailed(const std::shared_ptr<ble::Peripheral>& peripheral) override;
    void OnFailedToConnect(const std::shared_ptr<ble::Peripheral>& peripheral,
                           const std::optional<std::string>& error) override;

    // Type 0 (with response) when the write property 0x08 is set, else type 1.
    static ble::WriteType writeTypeFor(const ble::Characteristic& characteristic);

private:
    explicit BLEBluetoothHelper(const std::string& name);

    std::shared_ptr<BLEBluetoothHelper> self();
    std::shared_ptr<BLECentralManager> getManager() const;
    using Characteristics = std::optional<std::vector<std::shared_ptr<ble::Characteristic>>>;
    // A service, with one reading of its characteristics, as the binding decisions see it.
    static BleBindingPlan::Service describe(const std::string& uuid, const Characteristics& characteristics);
    void requestedSubscription(const std::shared_ptr<ble::Peripheral>& peripheral, const Characteristics& characteristics,
                               const BleBindingPlan::Service& described, const BleBindingPlan::Settings& settings);
    void applyBinding(const std::shared_ptr<ble::Peripheral>& peripheral, const Characteristics& characteristics,
                      const BleBindingPlan::Binding& binding);

    mutable std::mutex fieldsMutex_;
    // Main queue only (the value path).
    RepeatLimiter valueLog_;
    std::optional<BluetoothHelperCharacteristic> cTxCharacteristic;
    std::optional<BluetoothHelperCharacteristic> cRxCharacteristic;
    std::shared_ptr<ble::Characteristic> txCharacteristic;
    std::shared_ptr<ble::Characteristic> rxCharacteristic;
    std::vector<std::shared_ptr<BluetoothHelperService>> services;
    std::vector<std::shared_ptr<BluetoothHelperService>> peripheralServices;
    std::shared_ptr<ble::Peripheral> peripheral;
    Semaphore semaphore{1};
    BleBindingPlan::PassCount passCount;  // guarded by `semaphore` alone
    std::shared_ptr<BLECentralManager> manager;
    // The transceiver made in create(), typed, so that each received value
    // reaches it without a cast. Set before the helper is shared and owned by
    // the base class for the helper's whole life.
    CharacteristicTransceiver* stream_ = nullptr;
    // The record handed to OnCharacteristicChanged for the characteristic
    // (and its service) that delivered the last value without a framing: the
    // same characteristic mostly sends value after value, and its record never
    // changes, since the platform's UUIDs never do. Kept by weak references,
    // whose identity cannot be taken over by a later object. Main queue only:
    // the platform calls its delegates there, one call at a time.
    struct ValueSource {
        std::weak_ptr<ble::Characteristic> characteristic;
        std::weak_ptr<ble::Service> service;
        std::shared_ptr<const BluetoothHelperCharacteristic> record;
    };
    ValueSource valueSource_;
    // Main queue only, as above: the listener that values without a framing
    // go to, read again only once the listener was replaced, so that a value
    // takes no lock for it.
    std::shared_ptr<BluetoothEventListener> valueListener_;
    std::uint64_t valueListenerVersion_ = ~std::uint64_t{0};
};

}  // namespace corvel
