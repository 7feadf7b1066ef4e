#pragma once

#include "platform/Bytes.h"
#include "stream/BasicTransceiver.h"

namespace corvel {

class ClassicBluetoothHelper;

// The byte transport of a Classic helper: frames go out on the helper's RFCOMM
// channel, received chunks come in through InvokeMessageReceived.
class SocketTransceiver : public BasicTransceiver {
public:
    // `owner` owns this transceiver and outlives it.
    explicit SocketTransceiver(ClassicBluetoothHelper& owner);

    // One asynchronous channel write per frame, never split and never waited
    // for. A frame is dropped, with a diagnostic line, when the helper has no
    // channel or when it is too long for the channel's 16-bit length (65536
    // bytes or more): a shortened frame would corrupt the stream.
    void write(ByteView bytes) override;
    using BasicTransceiver::write;

private:
    ClassicBluetoothHelper& helper;
};

}  // namespace corvel
