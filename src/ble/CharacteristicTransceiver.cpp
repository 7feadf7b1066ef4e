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
    const ble::WriteType type = BLEBluetoothHelper::writeTypeFor(*characteristic);
    frames_.write(bytes, [peripheral, characteristic, type](ByteView frame) {
        // The link cuts a longer write and loses the rest: the frame goes in
        // pieces that fit, read for each frame since the link may change.
        forEachPiece(frame, peripheral->maximumWriteValueLength(type),
                     [&](ByteView piece) { peripheral->writeValue(piece, characteristic, type); });
    });
}

}  // namespace corvel
