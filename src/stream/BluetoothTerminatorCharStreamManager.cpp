#include "stream/BluetoothTerminatorCharStreamManager.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

std::string BluetoothTerminatorCharStreamManager::buffered() const { return messageBuffer.bytes(); }

std::size_t BluetoothTerminatorCharStreamManager::bufferedCapacity() const { return messageBuffer.capacity(); }

std::optional<std::pair<std::size_t, std::size_t>> BluetoothTerminatorCharStreamManager::straddle(
    const std::string& carried, const char* data, std::size_t n) const {
    const std::size_t t = terminatorChar.size();
    const char* term = terminatorChar.data();
    const std::size_t buffered = carried.size();
    const std::size_t firstStart = buffered > t - 1 ? buffered - (t - 1) : 0;
    for (std::size_t s = firstStart; s < buffered; ++s) {
        const std::size_t inBuffer = buffered - s;
        const std::size_t inChunk = t - inBuffer;
        if (inChunk <= n && carried[s] == term[0] && std::memcmp(carried.data() + s, term, inBuffer) == 0 &&
            std::memcmp(data, term + inBuffer, inChunk) == 0) {
            return std::pair{s, inChunk};
        }
    }
    return std::nullopt;
}

void BluetoothTerminatorCharStreamManager::keepText(const char* from, std::size_t count) {
    const std::size_t t = terminatorChar.size();
    const std::size_t tailSize = t > 0 ? t - 1 : 0;
    if (!messageBuffer.discarding() && messageBuffer.size() + count <= messageBuffer.kMaxPendingMessage) {
        messageBuffer.keep(from, count);
        return;
    }
    // Past the bound nothing is kept but the last t - 1 characters, where the
    // terminator that ends the discarded stretch may begin.
    const std::string& before = messageBuffer.discarding() ? discardTail_ : messageBuffer.bytes();
    std::string tail;
    if (count >= tailSize) {
        tail.assign(from + count - tailSize, tailSize);
    } else {
        const std::size_t fromBefore = std::min(before.size(), tailSize - count);
        tail.assign(before, before.size() - fromBefore, fromBefore);
        tail.append(from, count);
    }
    discardTail_ = std::move(tail);
    messageBuffer.keep(from, count);
}

// Received bytes are taken one character per byte (bytes above 0x7F are kept
// as they are). messageBuffer never holds a whole terminator between chunks,
// so the leftmost terminator after a new chunk either starts in the last
// t - 1 buffered characters and ends in the chunk, or lies in the chunk; only
// those places are searched, and the chunk is consumed piece by piece from
// where it arrived. While a message past the bound is discarded, the last
// t - 1 discarded characters stand in for the buffer.
void BluetoothTerminatorCharStreamManager::receive(ByteView bytes) {
    const std::size_t t = terminatorChar.size();
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    const std::size_t n = bytes.size();
    if (t == 0) {
        messageBuffer.keep(data, n);
        return;
    }
    const std::shared_ptr<MessageListener>& target = receiveListener();
    const auto deliver = [this, &target](const char* message, std::size_t size) {
        if (!target) return;
        if (message == messageBuffer.bytes().data()) {
            target->OnDataReceived(messageBuffer.bytes());
        } else {
            piece_.assign(message, size);
            target->OnDataReceived(piece_);
        }
    };
    std::size_t pos = 0;  // where the chunk's not yet consumed part begins

    const bool discarding = messageBuffer.discarding();
    const std::string& carried = discarding ? discardTail_ : messageBuffer.bytes();
    if (!carried.empty()) {
        if (const auto crossing = straddle(carried, data, n)) {
            if (!discarding) messageBuffer.cut(crossing->first);
            messageBuffer.complete(data, 0, deliver);
            pos = crossing->second;
        } else {
            const std::size_t k = findFrom(data, n, 0, terminatorChar);
            if (k == n) {
                keepText(data, n);
                return;
            }
            messageBuffer.complete(data, k, deliver);
            pos = k + t;
        }
        discardTail_.clear();
    }

    while (true) {
        const std::size_t k = findFrom(data, n, pos, terminatorChar);
        if (k == n) break;
        messageBuffer.complete(data + pos, k - pos, deliver);
        discardTail_.clear();
        pos = k + t;
    }
    keepText(data + pos, n - pos);
}

void BluetoothTerminatorCharStreamManager::clearReceiveState() {
    messageBuffer = {};
    discardTail_.clear();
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
