#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/BluetoothHelper.h"
#include "platform/Bytes.h"

namespace corvel::bench {

// The five built-in framings as the benchmarks choose them.
enum class Framing { OneChar, TerminatorText, BytesTerminator, Length, FixedLength };

inline constexpr Framing kFramings[] = {Framing::OneChar, Framing::TerminatorText, Framing::BytesTerminator,
                                        Framing::Length, Framing::FixedLength};

// The receive matrix: message sizes and the chunk sizes they arrive in.
inline constexpr std::size_t kMessageSizes[] = {16, 256, 4096};
inline constexpr std::size_t kChunkSizes[] = {20, 244, 4096};

// Short names used in benchmark names and in the summary.
const char* framingName(Framing framing);

// The terminator each terminator framing is set up with (empty for the others).
ByteArray terminatorOf(Framing framing);

// Chooses the framing on the helper through its own set*Stream operation.
// `messageSize` is the fixed length of FixedLength; `append` whether sends
// append the terminator.
void chooseFraming(BluetoothHelper& helper, Framing framing, std::size_t messageSize, bool append);

// A received byte stream: messages of one size, framed for `framing`, laid
// out contiguously and cut into chunks as a radio would deliver them.
struct ReceiveInput {
    ReceiveInput() = default;
    // The chunks point into `stream`: moving keeps them valid, copying would not.
    ReceiveInput(const ReceiveInput&) = delete;
    ReceiveInput& operator=(const ReceiveInput&) = delete;
    ReceiveInput(ReceiveInput&&) = default;
    ReceiveInput& operator=(ReceiveInput&&) = default;

    ByteArray stream;
    std::vector<ByteView> chunks;
    std::size_t messages = 0;      // deliveries expected per pass
    std::size_t payloadBytes = 0;  // message bytes delivered per pass
    std::size_t messageSize = 0;
};

// Message bytes never contain a terminator byte; payloads of the length and
// fixed-length framings are arbitrary bytes (0x55 included). The stream ends
// on a message boundary, so every pass leaves the framing as it found it.
ReceiveInput makeReceiveInput(Framing framing, std::size_t messageSize, std::size_t chunkSize, std::size_t messages);

// Deterministic message bytes: text characters (no terminator bytes) or any byte.
ByteArray messageBytes(std::size_t size, bool text, std::uint32_t seed);

// The frame the framing writes for `payload` (what a send must produce at least).
ByteArray frameOf(Framing framing, const ByteArray& payload);

}  // namespace corvel::bench
