/*
 * Converts between raw bytes and the text a person sees or types. The functions keep no state and
 * work byte by byte, so UTF-8 passes through escaped() and upper() unchanged except for the ASCII
 * characters they convert.
 */
#include "ByteText.h"

#include <cstdio>

namespace corvel::tool {
namespace {

// Returns -1 for anything that is not a digit, which fromHex() uses to recognize separators and
// errors.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string ByteText::escaped(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': text += "\\\\"; break;
        case '\t': text += "\\t"; break;
        case '\r': text += "\\r"; break;
        case '\n': text += "\\n"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                // Four characters, such as \x1F, and the terminating null.
                char code[5];
                std::snprintf(code, sizeof code, "\\x%02X", byte);
                text += code;
            } else {
                text += c;
            }
        }
    }
    return text;
}

std::string ByteText::hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // The space goes before each pair but the first, so none trails.
        if (!text.empty()) text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::optional<std::string> ByteText::fromHex(std::string_view text) {
    std::string bytes;
    // The first digit of an unfinished pair, or -1 between pairs.
    int high = -1;
    for (const char c : text) {
        const int digit = hexDigit(c);
        if (digit >= 0) {
            if (high < 0) {
                high = digit;
            } else {
                // For "68": 6 * 16 + 8 = 104, the letter h.
                bytes += static_cast<char>(high * 16 + digit);
                high = -1;
            }
        } else if ((c == ' ' || c == '\t' || c == ':' || c == '-') && high < 0) {
            // Separators count only between pairs: "68 69" passes, "6 8" does not.
            continue;
        } else {
            return std::nullopt;
        }
    }
    // A digit left without its partner. Empty text, in contrast, gives an empty string.
    if (high >= 0) return std::nullopt;
    return bytes;
}

std::string ByteText::upper(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

}  // namespace corvel::tool
