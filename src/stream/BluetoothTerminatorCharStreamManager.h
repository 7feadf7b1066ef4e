#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "stream/BluetoothStreamManager.h"
#include "stream/PendingMessage.h"

namespace corvel {

// Messages ended by a terminator text of two or more characters, delivered as
// text without the terminator (empty texts included) through OnDataReceived.
// Received bytes are taken one character per byte; bytes above 0x7F pass
// through unchanged. Splits at every non-overlapping occurrence from the left.
// A message is bounded as PendingMessage says.
class BluetoothTerminatorCharStreamManager : public BluetoothStreamManager {
public:
    BluetoothTerminatorCharStreamManager(FramingOwner& owner, const std::string& terminator, bool appendTerminator);

    // The received text after the last terminator, not yet delivered.
    std::string buffered() const;
    std::size_t bufferedCapacity() const;

protected:
    void receive(ByteView bytes) override;
    std::optional<ByteArray> frame(const ByteArray& data) override;
    void clearReceiveState() override;

private:
    const std::string terminatorChar;
    // Where a terminator that begins in the last t - 1 characters of
    // `carried` ends in the chunk: that start, and the chunk characters it takes.
    std::optional<std::pair<std::size_t, std::size_t>> straddle(const std::string& carried, const char* data,
                                                                std::size_t n) const;
    // Keeps unterminated text, or the tail a discarded stretch needs.
    void keepText(const char* from, std::size_t count);

    PendingMessage<std::string> messageBuffer;
    // The last t - 1 characters of a stretch being discarded.
    std::string discardTail_;
    const bool appendTerminator;
    // Holds a message cut from inside one chunk while it is delivered; reused
    // so that short messages cost no allocation.
    std::string piece_;
};

}  // namespace corvel
