#pragma once

#include <cstddef>

#include "stream/BluetoothStreamManager.h"
#include "stream/PendingMessage.h"

namespace corvel {

// Messages ended by a terminator byte sequence (never empty: the helper
// refuses an empty one), delivered as bytes without the terminator through
// OnBinaryDataReceived. The matcher keeps a partial match across chunks and,
// on a mismatch, restarts only at the byte that failed, so a terminator whose
// beginning repeats inside itself can be missed (A A B in A A A B).
// A message is bounded as PendingMessage says.
class BluetoothBytesTerminatorBasedStream : public BluetoothStreamManager {
public:
    BluetoothBytesTerminatorBasedStream(FramingOwner& owner, const ByteArray& terminator, bool appendTerminator);

    const ByteArray& buffered() const { return messageBuffer.bytes(); }
    std::size_t bufferedCapacity() const { return messageBuffer.capacity(); }
    std::size_t matched() const { return state; }

protected:
    void receive(ByteView bytes) override;
    std::optional<ByteArray> frame(const ByteArray& data) override;
    void clearReceiveState() override;

private:
    PendingMessage<ByteArray> messageBuffer;
    const ByteArray terminator;
    std::size_t state = 0;
    const bool appendTerminator;
};

}  // namespace corvel
