#pragma once

#include "stream/BasicTransceiver.h"
#include "stream/FrameSequencer.h"

namespace corvel {

class BLEBluetoothHelper;

// The Low Energy byte transport: writes each frame to the helper's bound
// transmit characteristic, and passes the values the helper receives to the
// framing once listening (BasicTransceiver).
class CharacteristicTransceiver : public BasicTransceiver {
public:
    explicit CharacteristicTransceiver(BLEBluetoothHelper& owner) : helper(owner) {}

    // One platform write of all the bytes (an empty frame included), with
    // response when the characteristic allows it. A frame longer than one
    // write of that type carries on the link goes out as consecutive writes
    // of at most that length, in order, never mixed with another frame's.
    // Without a bound transmit characteristic, or without a peripheral,
    // nothing is written.
    void write(ByteView bytes) override;
    using BasicTransceiver::write;

private:
    BLEBluetoothHelper& helper;
    FrameSequencer frames_;
};

}  // namespace corvel
