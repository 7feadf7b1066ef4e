#include "stream/BluetoothTerminatorCharStreamManager.h"

#include <cstring>

namespace corvel {
namespace {

// Position of the first occurrence of `needle` in haystack[from, size), or size.
std::size_t findFrom(const char* haystack, std::size_t size, std::size_t from, const std::string& needle) {
    const std::size_t t = needle.size();
    if (t == 0 || size < t) return size;
    const std::size_t lastStart = size - t;
    std::size_t i = from;
    while (i <= lastStart) {
        const void* hit = std::memchr(haystack + i, needle[0], lastStart - i + 1);
        if (hit == nullptr) return size;
        const auto k = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack);
        if (std::memcmp(haystack + k + 1, needle.data() + 1, t - 1) == 0) return k;
        i = k + 1;
    }
    return size;
}

}  // namespace

BluetoothTerminatorCharStreamManager::BluetoothTerminatorCharStreamManager(FramingOwner& owner,
                                                                           const std::string& terminator,
                                                                           bool append)
    : BluetoothStreamManager(owner), terminatorChar(terminator), appendTerminator(append) {}

std::string BluetoothTerminatorCharStreamManager::buffered() const { return messageBuffer; }

// Received bytes are taken one character per byte (bytes above 0x7F are kept
// as they are). messageBuffer never holds a whole terminator between chunks,
// so the leftmost terminator after a new chunk either starts in the last
// t - 1 buffered characters and ends in the chunk, or lies in the chunk; only
// those places are searched, and the chunk is consumed piece by piece from
// where it arrived.
void BluetoothTerminatorCharStreamManager::receive(ByteView bytes) {
    const std::size_t t = terminatorChar.size();
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    const std::size_t n = bytes.size();
    if (t == 0) {
        messageBuffer.append(data, n);
        return;
    }
    const std::shared_ptr<MessageListener>& target = receiveListener();
    const char* term = terminatorChar.data();
    std::size_t pos = 0;  // where the chunk's not yet consumed part begins

    if (!messageBuffer.empty()) {
        const std::size_t buffered = messageBuffer.size();
        const std::size_t firstStart = buffered > t - 1 ? buffered - (t - 1) : 0;
        bool crossed = false;
        for (std::size_t s = firstStart; s < buffered; ++s) {
            const std::size_t inBuffer = buffered - s;
            const std::size_t inChunk = t - inBuffer;
            if (inChunk <= n && messageBuffer[s] == term[0] &&
                std::memcmp(messageBuffer.data() + s, term, inBuffer) == 0 &&
                std::memcmp(data, term + inBuffer, inChunk) == 0) {
                messageBuffer.resize(s);
                pos = inChunk;
                crossed = true;
                break;
            }
        }
        if (!crossed) {
            const std::size_t k = findFrom(data, n, 0, terminatorChar);
            if (k == n) {
                messageBuffer.append(data, n);
                return;
            }
            messageBuffer.append(data, k);
            pos = k + t;
        }
        if (target) target->OnDataReceived(messageBuffer);
        messageBuffer.clear();
    }

    while (true) {
        const std::size_t k = findFrom(data, n, pos, terminatorChar);
        if (k == n) break;
        if (target) {
            piece_.assign(data + pos, k - pos);
            target->OnDataReceived(piece_);
        }
        pos = k + t;
    }
    messageBuffer.append(data + pos, n - pos);
}

std::optional<ByteArray> BluetoothTerminatorCharStreamManager::frame(const ByteArray& data) {
    if (!appendTerminator) return data;
    // Data bytes go out as they are (non-ASCII ones included), then the
    // terminator's UTF-8 bytes.
    ByteArray out;
    out.reserve(data.size() + terminatorChar.size());
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), terminatorChar.begin(), terminatorChar.end());
    return out;
}

}  // namespace corvel
