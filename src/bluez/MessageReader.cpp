/*
 * Wraps sd-bus's container and basic-type calls so that their integer results become plain
 * booleans. The cursor lives in the sd-bus message itself, so readers made on one message share a
 * position. Callers enter a container, read or skip what it holds, then exit it in reverse order.
 * Texts and byte runs come out as views into the message and must be copied to outlive it.
 */
#include "bluez/MessageReader.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "bluez/SdbusInternals.h"

namespace corvel::bluez {
namespace {

// sd-bus checks the type itself: a value of another type is an error that
// leaves it unread, the end of a container is 0.
bool readBasic(sd_bus_message* message, char type, void* target) {
    return sd_bus_message_read_basic(message, type, target) > 0;
}

}  // namespace

MessageReader::MessageReader(const sdbus::Message& message) : message_(raw(message)) {}

sd_bus_message* MessageReader::raw(const sdbus::Message& message) { return sdbusx::rawMessage(message); }

bool MessageReader::hasSignature(const char* signature) const {
    return message_ != nullptr && sd_bus_message_has_signature(message_, signature) > 0;
}

bool MessageReader::enterArray(const char* contents) {
    return sd_bus_message_enter_container(message_, SD_BUS_TYPE_ARRAY, contents) > 0;
}

bool MessageReader::enterDictEntry(const char* contents) {
    return sd_bus_message_enter_container(message_, SD_BUS_TYPE_DICT_ENTRY, contents) > 0;
}

bool MessageReader::enterVariant(const char* contents) {
    return sd_bus_message_enter_container(message_, SD_BUS_TYPE_VARIANT, contents) > 0;
}

bool MessageReader::exit() { return sd_bus_message_exit_container(message_) >= 0; }

// Zero asks about the container now entered, not the whole message.
bool MessageReader::atEnd() const { return sd_bus_message_at_end(message_, 0) > 0; }

// One rewinds to the start of the body rather than of the current container.
bool MessageReader::rewind() { return sd_bus_message_rewind(message_, 1) >= 0; }

// Only peeks, so the variant can still be entered or skipped afterwards.
std::string_view MessageReader::variantContents() {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message_, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT || !contents) {
        return {};
    }
    return contents;
}

bool MessageReader::readString(std::string_view& text) {
    const char* value = nullptr;
    if (!readBasic(message_, SD_BUS_TYPE_STRING, &value) || !value) return false;
    text = value;
    return true;
}

bool MessageReader::readObjectPath(std::string_view& path) {
    const char* value = nullptr;
    if (!readBasic(message_, SD_BUS_TYPE_OBJECT_PATH, &value) || !value) return false;
    path = value;
    return true;
}

bool MessageReader::readBool(bool& value) {
    // sd-bus stores a boolean as an int, so reading straight into a bool would write past it.
    int read = 0;
    if (!readBasic(message_, SD_BUS_TYPE_BOOLEAN, &read)) return false;
    value = read != 0;
    return true;
}

bool MessageReader::readInt16(std::int16_t& value) { return readBasic(message_, SD_BUS_TYPE_INT16, &value); }

bool MessageReader::readUint16(std::uint16_t& value) { return readBasic(message_, SD_BUS_TYPE_UINT16, &value); }

bool MessageReader::readBytes(ByteView& bytes) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read_array(message_, SD_BUS_TYPE_BYTE, &data, &size) < 0) return false;
    // An empty array gives an empty view without relying on the pointer.
    bytes = size == 0 ? ByteView() : ByteView(static_cast<const std::uint8_t*>(data), size);
    return true;
}

bool MessageReader::readStrings(std::vector<std::string>& texts) {
    if (!enterArray("s")) return false;
    // Collected aside, so texts keeps its old content when the read fails.
    std::vector<std::string> read;
    std::string_view text;
    while (readString(text)) read.emplace_back(text);
    // sd-bus refuses to leave an array with elements still unread, which catches a loop that
    // stopped early.
    if (!exit()) return false;
    texts = std::move(read);
    return true;
}

bool MessageReader::skip(const char* types) { return sd_bus_message_skip(message_, types) >= 0; }

}  // namespace corvel::bluez
