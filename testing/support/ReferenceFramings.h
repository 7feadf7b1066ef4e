#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel::fuzz {

// The same byte arrays as the fuzz input's.
using Bytes = std::vector<std::uint8_t>;

// One message a framing hands to the listener: text (OnDataReceived) or
// bytes (OnBinaryDataReceived).
// `chunk` marks instead a received chunk reaching a host-defined framing.
struct Delivery {
    bool text = false;
    bool chunk = false;
    Bytes bytes;
};

// Plain transcriptions of the framings' byte-by-byte rules, written on their
// own so that the real framings can be checked against them (by the fuzz
// checks and by the split property tests, which share this one model): no shared code,
// no shortcuts, every documented quirk kept. receive() runs the rules for one
// chunk and reports each completed message; frame() is the single write of a
// send, or nothing at all.
class ReferenceFraming {
public:
    using Deliver = std::function<void(const Delivery&)>;
    virtual ~ReferenceFraming() = default;
    virtual void receive(const Bytes& chunk, const Deliver& deliver) = 0;
    virtual std::optional<Bytes> frame(const Bytes& data) const = 0;
    // A host-defined framing handing back a message on its own, outside any
    // reception; the built-in framings have no such path.
    virtual void invoke(const Bytes& /*message*/, const Deliver& /*deliver*/) {}
};

// arr[from, min(to, count)) then zero bytes up to length to - from; absent
// when from < 0, to < from or from > count.
std::optional<Bytes> referenceCopyOfRange(const Bytes& arr, std::int64_t from, std::int64_t to);
// The same, with the zero bytes first.
std::optional<Bytes> referenceCopyOfRangePadFirst(const Bytes& arr, std::int64_t from, std::int64_t to);

// The user-perceived characters (extended grapheme clusters) of valid UTF-8.
std::vector<std::string> graphemeClusters(const std::string& text);
// The terminator byte of the one-character framing: the first character's
// ASCII code; LF for CR LF; 0 for an empty text or a non-ASCII first character.
std::uint8_t oneCharTerminatorByte(const std::string& text);

// Splits at one terminator byte; bytes messages.
class RefOneCharTerminator : public ReferenceFraming {
public:
    RefOneCharTerminator(const std::string& terminatorText, bool appendTerminator);
    void receive(const Bytes& chunk, const Deliver& deliver) override;
    std::optional<Bytes> frame(const Bytes& data) const override;
    std::uint8_t terminatorByte() const { return terminator; }

private:
    Bytes messageBuffer;
    std::uint8_t terminator;
    bool appendTerminator;
};

// Splits the ASCII-decoded text at a terminator text of two or more
// characters; text messages. Bytes above 0x7F pass through unchanged.
class RefTerminatorText : public ReferenceFraming {
public:
    RefTerminatorText(const std::string& terminatorText, bool appendTerminator);
    void receive(const Bytes& chunk, const Deliver& deliver) override;
    std::optional<Bytes> frame(const Bytes& data) const override;

private:
    std::string terminatorChar;
    std::string messageBuffer;
    bool appendTerminator;
};

// Matches a terminator byte sequence with a partial-match state that
// restarts only at the failing byte.
class RefBytesTerminator : public ReferenceFraming {
public:
    RefBytesTerminator(const Bytes& terminatorBytes, bool appendTerminator);
    void receive(const Bytes& chunk, const Deliver& deliver) override;
    std::optional<Bytes> frame(const Bytes& data) const override;

private:
    Bytes messageBuffer;
    Bytes terminator;
    Bytes tempData;
    std::size_t state = 0;
    std::size_t j = 0;
    bool appendTerminator;
};

// 0x55 0x55, a 16-bit big-endian length, the payload.
class RefLength : public ReferenceFraming {
public:
    void receive(const Bytes& chunk, const Deliver& deliver) override;
    // Nothing for more than 65535 bytes: the length field cannot hold them.
    std::optional<Bytes> frame(const Bytes& data) const override;

private:
    enum class State { PRE1, PRE2, LENGTH1, LENGTH2, DATA };
    Bytes messageBuffer;
    std::int64_t length = 0;
    std::int64_t remaining = 0;
    State state = State::PRE1;
};

// Messages of one fixed size; sends unchanged.
class RefFixedLength : public ReferenceFraming {
public:
    explicit RefFixedLength(std::int64_t messageLength);
    void receive(const Bytes& chunk, const Deliver& deliver) override;
    std::optional<Bytes> frame(const Bytes& data) const override;

private:
    Bytes messageBuffer;
    std::int64_t length;
};

// What each framing choice gives; null when the choice is refused (no framing).
std::unique_ptr<ReferenceFraming> referenceTerminatorBased(const std::string& terminatorText, bool appendTerminator);
// True when the terminator text selects the one-character framing.
bool selectsOneCharFraming(const std::string& terminatorText);
std::unique_ptr<ReferenceFraming> referenceBytesTerminatorBased(const Bytes& terminator, bool appendTerminator);
std::unique_ptr<ReferenceFraming> referenceLengthBased();
std::unique_ptr<ReferenceFraming> referenceFixedLengthBased(std::int64_t length);

}  // namespace corvel::fuzz
