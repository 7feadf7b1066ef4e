#include "host/BridgeBluetoothHelper.h"

#include "ble/BLEBluetoothHelper.h"
#include "classic/ClassicBluetoothHelper.h"
#include "platform/Log.h"

namespace corvel {

BridgeBluetoothHelper::~BridgeBluetoothHelper() { Log::system("Deallocating........."); }

void BridgeBluetoothHelper::initHelper(const std::string& name, bool isLowEnergy) {
    try {
        if (isLowEnergy) {
            helper = BLEBluetoothHelper::create(name);
        } else {
            helper = ClassicBluetoothHelper::create(name);
        }
    } catch (const InstanceIdsExhausted&) {
        // Not an instance that failed to build (which keeps its id), but no
        // instance at all: the caller hands out nothing.
        throw;
    } catch (...) {
        // The failure was recorded in the discarded helper; the instance
        // simply has none.
        helper.reset();
    }
    wrapper = std::make_shared<BluetoothEventWrapper>();
    if (helper) helper->setOnEventReceivedListener(wrapper);
}

void BridgeBluetoothHelper::initWithoutHelper() { wrapper = std::make_shared<BluetoothEventWrapper>(); }

}  // namespace corvel
