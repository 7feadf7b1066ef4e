#include "stream/BluetoothBytesTerminatorBasedStream.h"

#include <cstring>

namespace corvel {

BluetoothBytesTerminatorBasedStream::BluetoothBytesTerminatorBasedStream(FramingOwner& owner,
                                                                         const ByteArray& terminatorBytes,
                                                                         bool append)
    : BluetoothStreamManager(owner), terminator(terminatorBytes), appendTerminator(append) {}

// The matcher compares each byte with terminator[state]. A mismatch moves the
// partial match into the message and compares the failing byte again with
// terminator[0] only, never with a shorter match starting inside the failed
// one. The partial match is always terminator[0, state), so it needs no copy.
//
// At state 0 the next candidate is found with memchr, and the run of message
// bytes since the last terminator stays in the chunk until it ends: it is
// delivered from the chunk when nothing was carried over, and appended in one
// piece otherwise. While a message past the bound is discarded, the matcher
// runs the same way and only the keeping stops.
void BluetoothBytesTerminatorBasedStream::receive(ByteView bytes) {
    const std::size_t t = terminator.size();
    if (t == 0) return;  // never matched; the helper refuses such a framing
    const std::shared_ptr<MessageListener>& target = receiveListener();
    const std::uint8_t* data = bytes.data();
    const std::size_t n = bytes.size();
    const std::uint8_t* term = terminator.data();
    const auto deliver = [&target](const std::uint8_t* message, std::size_t size) {
        if (target) target->OnBinaryDataReceived(ByteView(message, size));
    };
    std::size_t i = 0;

    // A partial match carried over from the previous chunk.
    while (state > 0 && i < n) {
        if (data[i] == term[state]) {
            ++state;
            ++i;
            if (state == t) {
                messageBuffer.complete(data, 0, deliver);
                state = 0;
            }
        } else {
            messageBuffer.keep(term, state);
            state = 0;
        }
    }
    if (state > 0) return;

    std::size_t runStart = i;  // first message byte of the chunk not yet kept
    while (i < n) {
        const void* hit = std::memchr(data + i, term[0], n - i);
        if (hit == nullptr) break;
        const auto k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
        std::size_t matched = 1;
        std::size_t j = k + 1;
        while (matched < t && j < n && data[j] == term[matched]) {
            ++matched;
            ++j;
        }
        if (matched == t) {
            messageBuffer.complete(data + runStart, k - runStart, deliver);
            i = j;
            runStart = j;
        } else if (j == n) {
            // The chunk ends inside a possible terminator; keep the match going.
            messageBuffer.keep(data + runStart, k - runStart);
            state = matched;
            return;
        } else {
            // Mismatch at j: the matched bytes stay in the message run and the
            // search goes on at the failing byte itself.
            i = j;
        }
    }
    messageBuffer.keep(data + runStart, n - runStart);
}

void BluetoothBytesTerminatorBasedStream::clearReceiveState() {
    messageBuffer = {};
    state = 0;
}

std::optional<ByteArray> BluetoothBytesTerminatorBasedStream::frame(const ByteArray& data) {
    if (!appendTerminator) return data;
    ByteArray out;
    out.reserve(data.size() + terminator.size());
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), terminator.begin(), terminator.end());
    return out;
}

}  // namespace corvel
