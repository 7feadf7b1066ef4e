#pragma once

// The Low Energy central on BlueZ: state from the chosen adapter, discovery
// on the Low Energy bus connection, connections through Device1.Connect and
// Disconnect (the peripheral keeps each link's state).
//
// Threads: the seam's calls come from any thread and never call the delegate
// themselves. The deliver* operations run on the main queue only; they are
// what every posted callback ends in.

#include <memory>
#include <optional>
#include <string>

#include "ble/BlePlatform.h"

namespace corvel::bluez {

class BleAdapter;
class BleRegistry;

class BluezCentral final : public ble::Central, public std::enable_shared_from_this<BluezCentral> {
public:
    BluezCentral(BleAdapter& adapter, BleRegistry& registry, std::weak_ptr<ble::CentralDelegate> delegate);

    int state() const override;
    void setDelegate(std::weak_ptr<ble::CentralDelegate> delegate) override;
    // The `le` filter with DuplicateData, then StartDiscovery; every
    // advertisement is reported, so duplicates are always allowed.
    void scanForPeripherals(bool allowDuplicates) override;
    void stopScan() override;
    void connect(const std::shared_ptr<ble::Peripheral>& peripheral) override;
    void cancelConnection(const std::shared_ptr<ble::Peripheral>& peripheral) override;

    // Main queue only.
    void deliverState();
    void deliverDiscover(const std::shared_ptr<ble::Peripheral>& peripheral, int rssi);
    void deliverConnect(const std::shared_ptr<ble::Peripheral>& peripheral);
    void deliverDisconnect(const std::shared_ptr<ble::Peripheral>& peripheral, const std::optional<std::string>& error);
    void deliverFailToConnect(const std::shared_ptr<ble::Peripheral>& peripheral, const std::string& error);

private:
    std::shared_ptr<ble::CentralDelegate> delegate() const;

    // The state and the shared scan, and the registry whose lock it shares:
    // all of the Low Energy system a central needs.
    BleAdapter& adapter_;
    BleRegistry& registry_;
    // Under the registry's lock (set from the host's thread, read on the main queue).
    std::weak_ptr<ble::CentralDelegate> delegate_;
};

}  // namespace corvel::bluez
