#include "stream/BluetoothLengthStreamManager.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/Log.h"

namespace corvel {
namespace {

constexpr std::uint8_t kPreamble = 0x55;
constexpr std::size_t kMaxPayload = 0xFFFF;

}  // namespace

BluetoothLengthStreamManager::BluetoothLengthStreamManager(FramingOwner& owner) : BluetoothStreamManager(owner) {}

void BluetoothLengthStreamManager::receive(ByteView bytes) {
    // A chunk inside a long payload completes nothing: it is all payload.
    if (state == STATE::DATA && static_cast<std::size_t>(remaining) > bytes.size()) {
        messageBuffer.insert(messageBuffer.end(), bytes.begin(), bytes.end());
        remaining -= static_cast<std::int64_t>(bytes.size());
        return;
    }
    const std::shared_ptr<MessageListener>& target = receiveListener();
    const std::uint8_t* data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        switch (state) {
            case STATE::PRE1: {
                // Everything before the next 0x55 is dropped.
                const void* hit = std::memchr(data + i, kPreamble, n - i);
                if (hit == nullptr) return;
                i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data) + 1;
                if (n - i >= 3 && data[i] == kPreamble) {
                    // The rest of the header is in this chunk: PRE2, LENGTH1
                    // and LENGTH2 in one step.
                    length = std::int64_t{data[i + 1]} * 256 + data[i + 2];
                    remaining = length;
                    messageBuffer.clear();
                    i += 3;
                    state = length != 0 ? STATE::DATA : STATE::PRE1;
                    break;
                }
                state = STATE::PRE2;
                break;
            }
            case STATE::PRE2:
                // A byte other than 0x55 is dropped here, not taken as a new first preamble byte.
                state = data[i] == kPreamble ? STATE::LENGTH1 : STATE::PRE1;
                ++i;
                break;
            case STATE::LENGTH1:
                length = std::int64_t{data[i]} * 256;
                ++i;
                state = STATE::LENGTH2;
                break;
            case STATE::LENGTH2:
                length += data[i];
                remaining = length;
                messageBuffer.clear();
                ++i;
                state = length != 0 ? STATE::DATA : STATE::PRE1;
                break;
            case STATE::DATA: {
                const auto want = static_cast<std::size_t>(remaining);
                const std::size_t take = std::min(want, n - i);
                if (take == want && messageBuffer.empty()) {
                    // The whole payload is in this chunk: deliver it from there.
                    if (target) target->OnBinaryDataReceived(ByteView(data + i, take));
                } else {
                    messageBuffer.insert(messageBuffer.end(), data + i, data + i + take);
                    if (take == want) {
                        if (target) target->OnBinaryDataReceived(messageBuffer);
                        messageBuffer.clear();
                    }
                }
                remaining -= static_cast<std::int64_t>(take);
                i += take;
                if (remaining == 0) state = STATE::PRE1;
                break;
            }
        }
    }
}

bool BluetoothLengthStreamManager::canFrame(std::size_t size) {
    if (size <= kMaxPayload) return true;
    // The length field cannot hold the count; a frame that disagrees with its
    // payload would desynchronise the receiver, so nothing is sent.
    Log::line("Length framing cannot send " + std::to_string(size) + " bytes (at most 65535)");
    return false;
}

void BluetoothLengthStreamManager::clearReceiveState() {
    ByteArray().swap(messageBuffer);
    length = 0;
    remaining = 0;
    state = STATE::PRE1;
}

std::optional<ByteArray> BluetoothLengthStreamManager::frame(const ByteArray& data) {
    const std::size_t n = data.size();
    if (!canFrame(n)) return std::nullopt;
    ByteArray out;
    out.reserve(n + 4);
    out.push_back(kPreamble);
    out.push_back(kPreamble);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace corvel
