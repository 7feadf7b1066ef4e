/*
 * Builds the bytes that the framing benchmarks feed in and check against. frameOf wraps a payload
 * in the header or terminator of a framing, and makeReceiveInput joins such frames into one stream
 * and cuts it into chunks. chooseFraming sets a helper up for the same format, so it, terminatorOf
 * and frameOf have to change together. The bytes depend on the arguments alone, so equal arguments
 * give equal input on every run.
 */
#include "FramingInputs.h"

#include <algorithm>
#include <string_view>

namespace corvel::bench {
namespace {

// Multi-character terminator text of the text framing. The message alphabet
// below does not contain '#', so the first terminator byte is never a false
// candidate (the same holds for the reference kernel).
constexpr std::string_view kTextTerminator = "##";
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ,.;:-";

}  // namespace

const char* framingName(Framing framing) {
    switch (framing) {
        case Framing::OneChar: return "one-char";
        case Framing::TerminatorText: return "text";
        case Framing::BytesTerminator: return "bytes";
        case Framing::Length: return "length";
        case Framing::FixedLength: return "fixed";
    }
    return "?";
}

ByteArray terminatorOf(Framing framing) {
    switch (framing) {
        // Must stay the same byte as the "\n" that chooseFraming passes; the other two terminators
        // have one definition that both functions use.
        case Framing::OneChar: return {0x0A};
        case Framing::TerminatorText: return ByteArray(kTextTerminator.begin(), kTextTerminator.end());
        case Framing::BytesTerminator: return {0x0D, 0x0A};
        case Framing::Length:
        case Framing::FixedLength: return {};
    }
    return {};
}

void chooseFraming(BluetoothHelper& helper, Framing framing, std::size_t messageSize, bool append) {
    switch (framing) {
        case Framing::OneChar: helper.setTerminatorBasedStream("\n", append); break;
        case Framing::TerminatorText: helper.setTerminatorBasedStream(std::string(kTextTerminator), append); break;
        case Framing::BytesTerminator: helper.setBytesTerminatorBasedStream(terminatorOf(framing), append); break;
        // `append` plays no part for the last two framings, which have no terminator.
        case Framing::Length: helper.setLengthBasedStream(); break;
        case Framing::FixedLength: helper.setFixedLengthBasedStream(static_cast<std::int64_t>(messageSize)); break;
    }
}

ByteArray messageBytes(std::size_t size, bool text, std::uint32_t seed) {
    ByteArray out(size);
    std::uint32_t x = seed * 2654435761u + 1u;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. For text, 200 % 68 is 64, which picks '.'.
        const std::uint32_t r = x >> 24;
        b = text ? static_cast<std::uint8_t>(kAlphabet[r % kAlphabet.size()]) : static_cast<std::uint8_t>(r);
    }
    return out;
}

ByteArray frameOf(Framing framing, const ByteArray& payload) {
    ByteArray frame;
    const ByteArray terminator = terminatorOf(framing);
    frame.reserve(payload.size() + 4 + terminator.size());
    if (framing == Framing::Length) {
        frame.push_back(0x55);
        frame.push_back(0x55);
        // Only 16 bits of the size are stored, high byte first, so the payload must not exceed
        // 65535 bytes: 4096 is written as 0x10, 0x00.
        frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.insert(frame.end(), terminator.begin(), terminator.end());
    return frame;
}

ReceiveInput makeReceiveInput(Framing framing, std::size_t messageSize, std::size_t chunkSize, std::size_t messages) {
    ReceiveInput input;
    input.messageSize = messageSize;
    const bool text = framing != Framing::Length && framing != Framing::FixedLength;
    for (std::size_t m = 0; m < messages; ++m) {
        // The message index is the seed, so neighbouring messages differ.
        const ByteArray frame = frameOf(framing, messageBytes(messageSize, text, static_cast<std::uint32_t>(m)));
        input.stream.insert(input.stream.end(), frame.begin(), frame.end());
    }
    input.messages = messages;
    input.payloadBytes = messages * messageSize;
    // The chunks are cut only once the stream is complete, because an insert may reallocate it and
    // leave earlier pointers dangling.
    const std::uint8_t* data = input.stream.data();
    // chunkSize must be above zero, or the loop would not advance. The last chunk takes what is
    // left: three 17-byte frames, 51 bytes, cut by 20 give 20, 20 and 11.
    for (std::size_t at = 0; at < input.stream.size(); at += chunkSize) {
        input.chunks.emplace_back(data + at, std::min(chunkSize, input.stream.size() - at));
    }
    return input;
}

}  // namespace corvel::bench
