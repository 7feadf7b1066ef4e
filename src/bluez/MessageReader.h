#pragma once

// Reads the body of a D-Bus message in place, with sd-bus's own reader.
//
// sdbus-c++ decodes a byte array one element at a time and a variant into a
// message of its own; a characteristic's values are the hot path, so they are
// read here as one run of bytes straight out of the message. Every read
// checks the type first and reports a mismatch as false instead of throwing,
// so that a value of an unexpected type is skipped rather than taken for
// another. A reader lives on the thread that holds the message (messages are
// never shared between threads).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ble/BlePlatform.h"

struct sd_bus_message;

namespace sdbus {
class Message;
}

namespace corvel::bluez {

class MessageReader {
public:
    explicit MessageReader(sd_bus_message* message) : message_(message) {}
    explicit MessageReader(const sdbus::Message& message);

    // The sd-bus message inside an sdbus-c++ message.
    static sd_bus_message* raw(const sdbus::Message& message);

    // Whether the whole body has exactly this signature.
    bool hasSignature(const char* signature) const;

    // Containers: true when entered; false at the end of the enclosing array
    // or when the next value is not of that type.
    bool enterArray(const char* contents);
    bool enterDictEntry(const char* contents);
    bool enterVariant(const char* contents);
    bool exit();
    // Whether the container being read (or the body) has nothing more.
    bool atEnd() const;
    // Back to the start of the body, to read it again another way.
    bool rewind();

    // The signature of the next value when it is a variant's contents; empty otherwise.
    std::string_view variantContents();

    bool readString(std::string_view& text);
    bool readObjectPath(std::string_view& path);
    bool readBool(bool& value);
    bool readInt16(std::int16_t& value);
    bool readUint16(std::uint16_t& value);
    // An `ay` as one run of bytes, valid while the message lives.
    bool readBytes(ByteView& bytes);
    // An `as`.
    bool readStrings(std::vector<std::string>& texts);
    // Skips the next value(s) of the given complete types.
    bool skip(const char* types);

    sd_bus_message* message() const { return message_; }

private:
    sd_bus_message* message_;
};

}  // namespace corvel::bluez
