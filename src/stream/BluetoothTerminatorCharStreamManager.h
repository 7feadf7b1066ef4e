#pragma once

#include <string>

#include "stream/BluetoothStreamManager.h"

namespace corvel {

// Messages ended by a terminator text of two or more characters, delivered as
// text without the terminator (empty texts included) through OnDataReceived.
// Received bytes are taken one character per byte; bytes above 0x7F pass
// through unchanged. Splits at every non-overlapping occurrence from the left.
class BluetoothTerminatorCharStreamManager : public BluetoothStreamManager {
public:
    BluetoothTerminatorCharStreamManager(FramingOwner& owner, const std::string& terminator, bool appendTerminator);

    // The received text after the last terminator, not yet delivered.
    std::string buffered() const;

protected:
    void receive(ByteView bytes) override;
    std::optional<ByteArray> frame(const ByteArray& data) override;

private:
    const std::string terminatorChar;
    std::string messageBuffer;
    const bool appendTerminator;
    // Holds a message cut from inside one chunk while it is delivered; reused
    // so that short messages cost no allocation.
    std::string piece_;
};

}  // namespace corvel
