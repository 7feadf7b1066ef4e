#pragma once

#include <cstdint>

#include "stream/BluetoothStreamManager.h"

namespace corvel {

// Cuts the received stream into messages of `length` bytes (at least 1; the
// helper refuses other lengths), delivered through OnBinaryDataReceived.
// Outgoing data is written unchanged.
class BluetoothFixedLengthStreamManager : public BluetoothStreamManager {
public:
    BluetoothFixedLengthStreamManager(FramingOwner& owner, std::int64_t length);

    const ByteArray& buffered() const { return messageBuffer; }

protected:
    void receive(ByteView bytes) override;
    std::optional<ByteArray> frame(const ByteArray& data) override;
    void clearReceiveState() override;

private:
    ByteArray messageBuffer;
    const std::int64_t length;
};

}  // namespace corvel
