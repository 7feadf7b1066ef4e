#pragma once

#include <cstdint>

#include "stream/BluetoothStreamManager.h"

namespace corvel {

// Frames of 0x55 0x55, a 16-bit big-endian payload length, and the payload.
// Each received payload is delivered as bytes through OnBinaryDataReceived;
// a zero-length frame delivers nothing. Bytes outside frames are dropped
// while hunting for the preamble. Data longer than 65535 bytes cannot be
// framed and is not sent.
class BluetoothLengthStreamManager : public BluetoothStreamManager {
public:
    enum class STATE { PRE1, PRE2, LENGTH1, LENGTH2, DATA };

    explicit BluetoothLengthStreamManager(FramingOwner& owner);

    STATE currentState() const { return state; }
    const ByteArray& buffered() const { return messageBuffer; }

protected:
    void receive(ByteView bytes) override;
    std::optional<ByteArray> frame(const ByteArray& data) override;
    void clearReceiveState() override;
    // At most 65535 bytes.
    bool canFrame(std::size_t size) override;

private:
    ByteArray messageBuffer;
    std::int64_t length = 0;
    std::int64_t remaining = 0;
    STATE state = STATE::PRE1;
};

}  // namespace corvel
