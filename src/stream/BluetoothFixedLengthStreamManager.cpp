#include "stream/BluetoothFixedLengthStreamManager.h"

#include <algorithm>

namespace corvel {

BluetoothFixedLengthStreamManager::BluetoothFixedLengthStreamManager(FramingOwner& owner, std::int64_t size)
    : BluetoothStreamManager(owner), length(size) {}

void BluetoothFixedLengthStreamManager::receive(ByteView bytes) {
    // No message size can be cut from a length below 1 (the helper never
    // creates such a framing); received data is ignored rather than looping.
    if (length < 1) return;
    const auto size = static_cast<std::size_t>(length);
    const std::uint8_t* data = bytes.data();
    const std::size_t n = bytes.size();
    // A chunk that does not complete the buffered message only extends it.
    if (!messageBuffer.empty() && n < size - messageBuffer.size()) {
        messageBuffer.insert(messageBuffer.end(), data, data + n);
        return;
    }
    const std::shared_ptr<MessageListener>& target = receiveListener();
    std::size_t i = 0;

    if (!messageBuffer.empty()) {
        i = size - messageBuffer.size();
        messageBuffer.insert(messageBuffer.end(), data, data + i);
        if (target) target->OnBinaryDataReceived(messageBuffer);
        messageBuffer.clear();
    }
    // Whole messages inside the chunk are delivered from it directly.
    while (n - i >= size) {
        if (target) target->OnBinaryDataReceived(ByteView(data + i, size));
        i += size;
    }
    messageBuffer.insert(messageBuffer.end(), data + i, data + n);
}

void BluetoothFixedLengthStreamManager::clearReceiveState() {
    messageBuffer.clear();
}

std::optional<ByteArray> BluetoothFixedLengthStreamManager::frame(const ByteArray& data) { return data; }

}  // namespace corvel
