#pragma once

#include "platform/Bytes.h"
#include "platform/LogLimiter.h"
#include "stream/BasicTransceiver.h"
#include "stream/FrameSequencer.h"

namespace corvel {

class ClassicBluetoothHelper;

// The byte transport of a Classic helper: frames go out on the helper's RFCOMM
// channel, received chunks come in through InvokeMessageReceived.
class SocketTransceiver : public BasicTransceiver {
public:
    // `owner` owns this transceiver and outlives it.
    explicit SocketTransceiver(ClassicBluetoothHelper& owner);

    // One asynchronous channel write per frame, never waited for. A frame
    // too long for the channel's 16-bit write length (65536 bytes or more)
    // goes out as consecutive writes of at most 65535 bytes, in order, never
    // mixed with another frame's: RFCOMM is a byte stream, so they join
    // into the frame. Without a channel the frame is dropped with a
    // diagnostic line.
    void write(ByteView bytes) override;
    using BasicTransceiver::write;

private:
    ClassicBluetoothHelper& helper;
    FrameSequencer frames_;
    // A host that keeps sending without a channel is told once a second.
    LogLimiter log_;
};

}  // namespace corvel
