#pragma once

#include <memory>
#include <string>

#include "core/BluetoothHelper.h"
#include "host/BluetoothEventWrapper.h"
#include "host/DeviceList.h"
#include "host/TextSlot.h"

namespace corvel {

// The instance handle: one helper of the chosen radio (absent when its
// construction failed) and the event bridge that the helper reports to, plus
// the storage of the texts and device lists this instance hands the host.
// Built once by initHelper, fixed afterwards.
class BridgeBluetoothHelper {
public:
    // One slot per kind of text result.
    enum class TextKind { DeviceName, DeviceAddress, BluetoothDeviceName, BluetoothDeviceAddress, Count };

    BridgeBluetoothHelper() = default;
    ~BridgeBluetoothHelper();
    BridgeBluetoothHelper(const BridgeBluetoothHelper&) = delete;
    BridgeBluetoothHelper& operator=(const BridgeBluetoothHelper&) = delete;

    // Builds a Low Energy helper when isLowEnergy is set, else a Classic one,
    // then the event bridge, and makes the bridge the helper's listener. A
    // construction failure leaves the helper absent; the reason is dropped.
    // Throws InstanceIdsExhausted, building nothing, when no id is left.
    void initHelper(const std::string& name, bool isLowEnergy);
    // Only the event bridge, no helper: an instance that can do nothing (id 0).
    void initWithoutHelper();

    std::shared_ptr<BluetoothHelper> getHelper() const { return helper; }
    std::shared_ptr<BluetoothEventWrapper> getWrapper() const { return wrapper; }

    TextSlot& textSlot(TextKind kind) { return textSlots_[static_cast<std::size_t>(kind)]; }
    DeviceList& nearbyDevices() { return nearbyDevices_; }
    DeviceList& pairedDevices() { return pairedDevices_; }

private:
    std::shared_ptr<BluetoothHelper> helper;
    std::shared_ptr<BluetoothEventWrapper> wrapper;

    TextSlot textSlots_[static_cast<std::size_t>(TextKind::Count)];
    DeviceList nearbyDevices_;
    DeviceList pairedDevices_;
};

}  // namespace corvel
