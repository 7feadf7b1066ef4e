#pragma once

#include <cstdint>
#include <string>

#include "stream/BluetoothStreamManager.h"

namespace corvel {

// Messages ended by one terminator byte, delivered as bytes without the
// terminator (empty messages included) through OnBinaryDataReceived.
// The terminator byte is taken from the first character of the terminator
// text: 0 for an empty text or a non-ASCII first character, LF for CR LF,
// else the character's ASCII code. Sending appends that byte when asked to.
class BluetoothOneCharTerminatorBasedStream : public BluetoothStreamManager {
public:
    BluetoothOneCharTerminatorBasedStream(FramingOwner& owner, const std::string& terminatorText, bool appendTerminator);

    std::uint8_t terminatorByte() const { return terminator; }
    const ByteArray& buffered() const { return messageBuffer; }

    static std::uint8_t terminatorByteFor(const std::string& terminatorText);

protected:
    void receive(ByteView bytes) override;
    std::optional<ByteArray> frame(const ByteArray& data) override;

private:
    ByteArray messageBuffer;
    const std::uint8_t terminator;
    const bool appendTerminator;
};

}  // namespace corvel
