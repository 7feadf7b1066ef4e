#pragma once

#include <cstdint>

#include "platform/Bytes.h"

namespace corvel {

// The receiver of the bytes a transceiver receives: the stream manager.
class OnTransceiverMessageReceived {
public:
    virtual ~OnTransceiverMessageReceived() = default;
    // One chunk as the radio delivered it, in arrival order, one call at a time.
    virtual void OnMessageReceived(ByteView bytes) = 0;
};

// The byte transport under a stream manager.
class ITransceiver {
public:
    virtual ~ITransceiver() = default;

    // From now on received bytes are passed to the receiver.
    virtual void listen() = 0;
    virtual void write(std::uint8_t byte) = 0;
    // Writes one frame: one platform write, or, where the link carries less
    // in one write, consecutive writes that together are exactly the frame,
    // never mixed with another frame's.
    virtual void write(ByteView bytes) = 0;
    // The receiver must outlive its registration (the helper owns both).
    virtual void setOnMessageReceived(OnTransceiverMessageReceived* receiver) = 0;
    virtual void stop(bool value) = 0;
};

}  // namespace corvel
