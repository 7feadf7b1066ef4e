#pragma once

#include <cstdint>
#include <string>

#include "stream/BluetoothStreamManager.h"
#include "stream/PendingMessage.h"

namespace corvel {

// Messages ended by one terminator byte, delivered as bytes without the
// terminator (empty messages included) through OnBinaryDataReceived.
// The terminator byte is taken from the first character of the terminator
// text: 0 for an empty text or a non-ASCII first character, LF for CR LF,
// else the character's ASCII code. Sending appends that byte when asked to.
// A message is bounded as PendingMessage says.
class BluetoothOneCharTerminatorBasedStream : public BluetoothStreamManager {
public:
    BluetoothOneCharTerminatorBasedStream(FramingOwner& owner, const std::string& terminatorText, bool appendTerminator);

    std::uint8_t terminatorByte() const { return terminator; }
    const ByteArray& buffered() const { return messageBuffer.bytes(); }
    std::size_t bufferedCapacity() const { return messageBuffer.capacity(); }

    static std::uint8_t terminatorByteFor(const std::string& terminatorText);

protected:
    void receive(ByteView bytes) override;
    std::optional<ByteArray> frame(const ByteArray& data) override;
    void clearReceiveState() override;

private:
    PendingMessage<ByteArray> messageBuffer;
    const std::uint8_t terminator;
    const bool appendTerminator;
};

}  // namespace corvel
