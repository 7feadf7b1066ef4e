/*
 * Stateless conversions; UUIDs and addresses share one upper-casing that touches only a to z, so
 * the locale has no say.
 */
#include "bluez/BluezText.h"

#include <array>
#include <utility>

#include "ble/BlePlatform.h"

namespace corvel::bluez {
namespace {

constexpr std::string_view kBaseSuffix = "-0000-1000-8000-00805F9B34FB";

std::string asciiUpper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

}  // namespace

std::string BluezText::uuid(std::string_view bluezUuid) {
    std::string upper = asciiUpper(bluezUuid);
    // The length test must come first: substr(8) throws on a text shorter than 8 characters. Such
    // a text is returned whole, upper-cased.
    if (upper.size() != 36 || std::string_view(upper).substr(8) != kBaseSuffix) return upper;
    // With the base suffix, 0000110a gives "110A", while 1234110a keeps all eight digits.
    if (upper.compare(0, 4, "0000") == 0) return upper.substr(4, 4);
    return upper.substr(0, 8);
}

unsigned BluezText::properties(const std::vector<std::string>& flags) {
    static constexpr std::array<std::pair<std::string_view, unsigned>, 8> kBits = {{
        {"broadcast", 0x01},
        {"read", ble::kPropertyRead},
        {"write-without-response", ble::kPropertyWriteWithoutResponse},
        {"write", ble::kPropertyWrite},
        {"notify", ble::kPropertyNotify},
        {"indicate", ble::kPropertyIndicate},
        {"authenticated-signed-writes", 0x40},
        {"extended-properties", 0x80},
    }};
    unsigned bits = 0;
    // Flags match whole and case-sensitively; a repeat changes nothing, as bits are ORed:
    // broadcast with extended-properties gives 0x81.
    for (const std::string& flag : flags) {
        for (const auto& [name, bit] : kBits) {
            if (flag == name) bits |= bit;
        }
    }
    return bits;
}

std::string BluezText::address(std::string_view bluezAddress) { return asciiUpper(bluezAddress); }

}  // namespace corvel::bluez
