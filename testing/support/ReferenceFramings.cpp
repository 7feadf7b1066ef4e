/*
 * Models, in plain loops, how received chunks are cut into messages and how outgoing data is
 * wrapped, one class per framing. The factory functions at the end pick the class and refuse
 * settings under which receive() could not work. Each object keeps its unfinished input between
 * receive() calls, so a message may be spread over several chunks, and chunks must be passed in
 * arrival order. Completed messages go out through the callback during receive(); frame() is const
 * and leaves that state alone.
 */
#include "support/ReferenceFramings.h"

#include <utf8proc.h>

namespace corvel::fuzz {
namespace {

// The range is clamped to the array and the rest becomes zeros. For {1, 2, 3} with from 1 and to
// 5, end is 3 and pad is 2, giving {2, 3, 0, 0}, or {0, 0, 2, 3} with padFirst. A from equal to
// the size is allowed and takes no elements.
std::optional<Bytes> copyRange(const Bytes& arr, std::int64_t from, std::int64_t to, bool padFirst) {
    const auto count = static_cast<std::int64_t>(arr.size());
    if (from < 0 || to < from || from > count) return std::nullopt;
    const std::int64_t end = to < count ? to : count;
    const std::int64_t pad = to > count ? to - count : 0;
    Bytes elements;
    for (std::int64_t k = from; k < end; ++k) elements.push_back(arr[static_cast<std::size_t>(k)]);
    Bytes zeros(static_cast<std::size_t>(pad), 0);
    Bytes out;
    if (padFirst) {
        out = zeros;
        out.insert(out.end(), elements.begin(), elements.end());
    } else {
        out = elements;
        out.insert(out.end(), zeros.begin(), zeros.end());
    }
    return out;
}

}  // namespace

std::optional<Bytes> referenceCopyOfRange(const Bytes& arr, std::int64_t from, std::int64_t to) {
    return copyRange(arr, from, to, false);
}

std::optional<Bytes> referenceCopyOfRangePadFirst(const Bytes& arr, std::int64_t from, std::int64_t to) {
    return copyRange(arr, from, to, true);
}

std::vector<std::string> graphemeClusters(const std::string& text) {
    std::vector<std::string> clusters;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t pos = 0;
    utf8proc_int32_t previous = -1;
    // utf8proc keeps its place in longer sequences, such as joined emoji or flag pairs, in this
    // variable, so it must start at 0 and be carried from one pair of code points to the next.
    utf8proc_int32_t breakState = 0;
    while (pos < size) {
        utf8proc_int32_t codePoint = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(bytes + pos, size - pos, &codePoint);
        if (used <= 0) break;  // not valid UTF-8; callers pass valid text only
        const std::string piece(text, static_cast<std::size_t>(pos), static_cast<std::size_t>(used));
        // A negative previous marks the first code point, which always opens a cluster; this also
        // ensures that back() below has something to extend. "e" followed by U+0301 becomes one
        // cluster of three bytes.
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codePoint, &breakState)) {
            clusters.push_back(piece);
        } else {
            clusters.back() += piece;
        }
        previous = codePoint;
        pos += used;
    }
    return clusters;
}

std::uint8_t oneCharTerminatorByte(const std::string& text) {
    const std::vector<std::string> clusters = graphemeClusters(text);
    if (clusters.empty()) return 0;
    const std::string& first = clusters.front();
    // CR LF is a single grapheme cluster, so it arrives as one two-byte piece and would fail the
    // one-byte test below.
    if (first == "\r\n") return 0x0A;
    if (first.size() == 1 && static_cast<unsigned char>(first[0]) < 0x80) return static_cast<std::uint8_t>(first[0]);
    return 0;
}

// ---- One-character terminator ----

RefOneCharTerminator::RefOneCharTerminator(const std::string& terminatorText, bool append)
    : terminator(oneCharTerminatorByte(terminatorText)), appendTerminator(append) {}

// Only the part after the last terminator stays buffered. With terminator 0x0A, the chunks "ab"
// and "c\nd" deliver "abc" and leave "d"; two terminators in a row deliver an empty message.
void RefOneCharTerminator::receive(const Bytes& data, const Deliver& deliver) {
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t k = i;
        while (k < n && data[k] != terminator) ++k;
        if (k == n) {
            for (std::size_t p = i; p < n; ++p) messageBuffer.push_back(data[p]);
            return;
        }
        Delivery message;
        message.bytes = messageBuffer;
        for (std::size_t p = i; p < k; ++p) message.bytes.push_back(data[p]);
        deliver(message);
        messageBuffer.clear();
        i = k + 1;
    }
}

std::optional<Bytes> RefOneCharTerminator::frame(const Bytes& data) const {
    if (!appendTerminator) return data;
    const auto count = static_cast<std::int64_t>(data.size());
    // Asking for one byte more than there is adds a zero at the end, which the terminator then
    // replaces.
    std::optional<Bytes> out = referenceCopyOfRange(data, 0, count + 1);
    out->back() = terminator;
    return out;
}

// ---- Multi-character terminator text ----

RefTerminatorText::RefTerminatorText(const std::string& terminatorText, bool append)
    : terminatorChar(terminatorText), appendTerminator(append) {}

void RefTerminatorText::receive(const Bytes& data, const Deliver& deliver) {
    // One character per byte; bytes above 0x7F are kept as they are.
    for (std::uint8_t b : data) messageBuffer.push_back(static_cast<char>(b));
    if (messageBuffer.find(terminatorChar) == std::string::npos) return;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        // Requires a non-empty terminator text: an empty one would match at start each time and
        // the loop would never end. referenceTerminatorBased sends empty text to the one-character
        // class instead.
        const std::size_t at = messageBuffer.find(terminatorChar, start);
        if (at == std::string::npos) break;
        pieces.push_back(messageBuffer.substr(start, at - start));
        start = at + terminatorChar.size();
    }
    pieces.push_back(messageBuffer.substr(start));
    // The last piece has no terminator after it, so it is held back: with "##", the buffer
    // "a##b##c" delivers "a" and "b" and keeps "c".
    for (std::size_t m = 0; m + 1 < pieces.size(); ++m) {
        Delivery message;
        message.text = true;
        message.bytes.assign(pieces[m].begin(), pieces[m].end());
        deliver(message);
    }
    messageBuffer = pieces.back();
}

std::optional<Bytes> RefTerminatorText::frame(const Bytes& data) const {
    if (!appendTerminator) return data;
    Bytes out = data;
    out.insert(out.end(), terminatorChar.begin(), terminatorChar.end());
    return out;
}

// ---- Byte-sequence terminator ----

RefBytesTerminator::RefBytesTerminator(const Bytes& terminatorBytes, bool append)
    : terminator(terminatorBytes), tempData(terminatorBytes.size(), 0), appendTerminator(append) {}

void RefBytesTerminator::receive(const Bytes& data, const Deliver& deliver) {
    const std::size_t n = data.size();
    const std::size_t t = terminator.size();
    if (n == 0) return;
    std::size_t i = 0;
    while (i < n) {
        // state is the number of terminator bytes matched so far and survives between chunks. It
        // stays below t, as a full match resets it at once; an empty terminator would break this
        // index.
        if (data[i] == terminator[state]) {
            tempData[state] = data[i];
            state += 1;
            if (state == t) {
                Delivery message;
                message.bytes = messageBuffer;
                deliver(message);
                state = 0;
                messageBuffer.clear();
            }
            i += 1;
        } else {
            // The bytes held as a possible terminator were data after all. With terminator 0D 0A
            // and input 41 0D 42, the 42 puts 0D back, is compared again with 0D and is then
            // stored, giving 41 0D 42.
            for (j = 0; j < state; ++j) messageBuffer.push_back(tempData[j]);
            // Held bytes are not searched for a later start. With terminator 1 1 2, the input 1 1
            // 1 2 gives no match: the third 1 releases both held bytes and starts anew, so 2 meets
            // the second 1.
            if (state != 0) {
                state = 0;  // the same byte is compared again, with terminator[0]
            } else {
                messageBuffer.push_back(data[i]);
                i += 1;
            }
        }
    }
}

std::optional<Bytes> RefBytesTerminator::frame(const Bytes& data) const {
    if (!appendTerminator) return data;
    const auto count = static_cast<std::int64_t>(data.size());
    const auto t = static_cast<std::int64_t>(terminator.size());
    std::optional<Bytes> out = referenceCopyOfRange(data, 0, count + t);
    for (std::size_t k = 0; k < terminator.size(); ++k) (*out)[data.size() + k] = terminator[k];
    return out;
}

// ---- Length prefix ----

void RefLength::receive(const Bytes& data, const Deliver& deliver) {
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = data[i];
        switch (state) {
            case State::PRE1:
                state = b == 0x55 ? State::PRE2 : State::PRE1;
                i += 1;
                break;
            case State::PRE2:
                state = b == 0x55 ? State::LENGTH1 : State::PRE1;
                i += 1;
                break;
            case State::LENGTH1:
                length = static_cast<std::int64_t>(b) * 256;
                state = State::LENGTH2;
                i += 1;
                break;
            case State::LENGTH2:
                length = length + b;
                remaining = length;
                messageBuffer.clear();
                // A length of 0 goes straight back to the search for a header, so an empty message
                // is not delivered.
                state = length != 0 ? State::DATA : State::PRE1;
                i += 1;
                break;
            case State::DATA: {
                const auto available = static_cast<std::int64_t>(n - i);
                // Takes no more than this message still needs, since the chunk may also hold the
                // start of the next frame.
                const std::int64_t take = remaining < available ? remaining : available;
                for (std::int64_t k = 0; k < take; ++k) messageBuffer.push_back(data[i + static_cast<std::size_t>(k)]);
                remaining -= take;
                i += static_cast<std::size_t>(take);
                if (remaining == 0) {
                    Delivery message;
                    message.bytes = messageBuffer;
                    deliver(message);
                    state = State::PRE1;
                }
                break;
            }
        }
    }
}

std::optional<Bytes> RefLength::frame(const Bytes& data) const {
    const auto n = static_cast<std::int64_t>(data.size());
    if (n > 65535) return std::nullopt;
    // Reserves four leading zeros for the header, then overwrites them. For 300 bytes the length
    // field is 0x01 0x2C, as 300 is 1 * 256 + 44.
    std::optional<Bytes> out = referenceCopyOfRangePadFirst(data, 0, n + 4);
    (*out)[0] = 0x55;
    (*out)[1] = 0x55;
    (*out)[2] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
    (*out)[3] = static_cast<std::uint8_t>(n & 0xFF);
    return out;
}

// ---- Fixed length ----

RefFixedLength::RefFixedLength(std::int64_t messageLength) : length(messageLength) {}

void RefFixedLength::receive(const Bytes& data, const Deliver& deliver) {
    messageBuffer.insert(messageBuffer.end(), data.begin(), data.end());
    // One chunk can complete several messages: with length 4, chunks of 3 and 6 bytes deliver two
    // messages and leave one byte. A length of 0 would never leave this loop, hence the check in
    // referenceFixedLengthBased.
    while (static_cast<std::int64_t>(messageBuffer.size()) >= length) {
        const auto size = static_cast<std::size_t>(length);
        Delivery message;
        message.bytes.assign(messageBuffer.begin(), messageBuffer.begin() + static_cast<std::ptrdiff_t>(size));
        deliver(message);
        messageBuffer.erase(messageBuffer.begin(), messageBuffer.begin() + static_cast<std::ptrdiff_t>(size));
    }
}

std::optional<Bytes> RefFixedLength::frame(const Bytes& data) const { return data; }

// ---- Choices ----

bool selectsOneCharFraming(const std::string& terminatorText) { return graphemeClusters(terminatorText).size() <= 1; }

// Characters are counted, not bytes: CR LF and a lone "é" both take the first branch, where "é"
// gives terminator byte 0.
std::unique_ptr<ReferenceFraming> referenceTerminatorBased(const std::string& terminatorText, bool appendTerminator) {
    if (selectsOneCharFraming(terminatorText)) {
        return std::make_unique<RefOneCharTerminator>(terminatorText, appendTerminator);
    }
    return std::make_unique<RefTerminatorText>(terminatorText, appendTerminator);
}

std::unique_ptr<ReferenceFraming> referenceBytesTerminatorBased(const Bytes& terminator, bool appendTerminator) {
    // An empty terminator could never be matched: the choice is refused.
    if (terminator.empty()) return nullptr;
    return std::make_unique<RefBytesTerminator>(terminator, appendTerminator);
}

std::unique_ptr<ReferenceFraming> referenceLengthBased() { return std::make_unique<RefLength>(); }

std::unique_ptr<ReferenceFraming> referenceFixedLengthBased(std::int64_t length) {
    // No message size can be cut from a length below 1: the choice is refused.
    if (length < 1) return nullptr;
    return std::make_unique<RefFixedLength>(length);
}

}  // namespace corvel::fuzz
