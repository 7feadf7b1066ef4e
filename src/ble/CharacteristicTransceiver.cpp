#include "ble/CharacteristicTransceiver.h"

#include "ble/BLEBluetoothHelper.h"
#include "platform/Log.h"

namespace corvel {

void CharacteristicTransceiver::write(ByteView bytes) {
    const auto characteristic = helper.getTxCharacteristic();
    if (!characteristic) {
        Log::line("Default characteristic is nil");
        return;
    }
    // A bound characteristic without a peripheral has nowhere to go: dropped.
    const auto peripheral = helper.getPeriferal();
    if (!peripheral) return;
    peripheral->writeValue(bytes, characteristic, BLEBluetoothHelper::writeTypeFor(*characteristic));
}

}  // namespace corvel
