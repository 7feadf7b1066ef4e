#include "stream/BluetoothOneCharTerminatorBasedStream.h"

#include <cstring>

#include "platform/Text.h"

namespace corvel {

BluetoothOneCharTerminatorBasedStream::BluetoothOneCharTerminatorBasedStream(FramingOwner& owner,
                                                                             const std::string& terminatorText,
                                                                             bool append)
    : BluetoothStreamManager(owner), terminator(terminatorByteFor(terminatorText)), appendTerminator(append) {}

std::uint8_t BluetoothOneCharTerminatorBasedStream::terminatorByteFor(const std::string& terminatorText) {
    const std::string first = Text::firstCharacter(terminatorText);
    // CR LF is one character; the line feed is what ends the line on the wire.
    if (first == "\r\n") return 0x0A;
    if (first.size() != 1) return 0;
    const auto code = static_cast<std::uint8_t>(first[0]);
    return code < 0x80 ? code : 0;
}

void BluetoothOneCharTerminatorBasedStream::receive(ByteView bytes) {
    const std::shared_ptr<MessageListener>& target = receiveListener();
    const std::uint8_t* data = bytes.data();
    const std::size_t n = bytes.size();
    const auto deliver = [&target](const std::uint8_t* message, std::size_t size) {
        if (target) target->OnBinaryDataReceived(ByteView(message, size));
    };
    std::size_t i = 0;
    while (i < n) {
        const void* hit = std::memchr(data + i, terminator, n - i);
        if (hit == nullptr) {
            messageBuffer.keep(data + i, n - i);
            return;
        }
        const auto k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
        messageBuffer.complete(data + i, k - i, deliver);
        i = k + 1;
    }
}

void BluetoothOneCharTerminatorBasedStream::clearReceiveState() {
    messageBuffer = {};
}

std::optional<ByteArray> BluetoothOneCharTerminatorBasedStream::frame(const ByteArray& data) {
    if (!appendTerminator) return data;
    ByteArray out;
    out.reserve(data.size() + 1);
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(terminator);
    return out;
}

}  // namespace corvel
