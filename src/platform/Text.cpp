/*
 * Validates, repairs, upper-cases, compares and counts UTF-8 text through utf8proc. The public
 * functions first take a shortcut for ASCII or check validity, and only then walk the text one
 * code point at a time with decode. Each picks its own fallback for invalid input: empty text,
 * replacement characters, single bytes or plain inequality. No state is kept between calls.
 */
#include "platform/Text.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utf8proc.h>

namespace corvel {
namespace {

// ORs all bytes together, so a single byte of 0x80 or more leaves the top bit set. Empty text
// counts as ASCII.
bool isAscii(std::string_view text) {
    unsigned char bits = 0;
    for (char c : text) bits = static_cast<unsigned char>(bits | static_cast<unsigned char>(c));
    return bits < 0x80;
}

const utf8proc_uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const utf8proc_uint8_t*>(text.data());
}

utf8proc_ssize_t sizeOf(std::string_view text) { return static_cast<utf8proc_ssize_t>(text.size()); }

// Decodes one code point at `pos`; returns its length in bytes, or 0 on invalid input.
std::size_t decode(std::string_view text, std::size_t pos, utf8proc_int32_t& codePoint) {
    const auto remaining = static_cast<utf8proc_ssize_t>(text.size() - pos);
    const utf8proc_ssize_t used = utf8proc_iterate(bytesOf(text) + pos, remaining, &codePoint);
    // utf8proc_iterate reports invalid input as a negative number; folding that into 0 gives the
    // callers one failure value to test.
    return used > 0 ? static_cast<std::size_t>(used) : 0;
}

std::string normalizeNfc(std::string_view text) {
    utf8proc_uint8_t* result = nullptr;
    // The length is passed explicitly, so a NUL inside the text does not end it. utf8proc
    // allocates the result with malloc, hence the std::free on both paths. "e" followed by U+0301
    // comes back as the single U+00E9.
    const utf8proc_ssize_t length =
        utf8proc_map(bytesOf(text), sizeOf(text), &result, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0 || result == nullptr) {
        std::free(result);
        return std::string(text);
    }
    std::string normalized(reinterpret_cast<const char*>(result), static_cast<std::size_t>(length));
    std::free(result);
    return normalized;
}

// Length in bytes of the first grapheme cluster of valid UTF-8 `text`.
std::size_t firstClusterLength(std::string_view text) {
    // The break test carries state across calls, because some clusters, such as flag pairs, depend
    // on more than two neighbouring code points.
    utf8proc_int32_t previous = 0;
    utf8proc_int32_t state = 0;
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        utf8proc_int32_t codePoint = 0;
        const std::size_t used = decode(text, pos, codePoint);
        if (used == 0) return text.size();
        if (!first && utf8proc_grapheme_break_stateful(previous, codePoint, &state)) return pos;
        first = false;
        previous = codePoint;
        pos += used;
    }
    return pos;
}

}  // namespace

std::string Text::fromUtf8(const char* bytes) {
    if (bytes == nullptr) return {};
    std::string_view text(bytes, std::strlen(bytes));
    // One invalid byte rejects the whole text; validUtf8 is the function that keeps the rest.
    return isValidUtf8(text) ? std::string(text) : std::string();
}

bool Text::isValidUtf8(std::string_view text) {
    if (isAscii(text)) return true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        utf8proc_int32_t codePoint = 0;
        const std::size_t used = decode(text, pos, codePoint);
        if (used == 0) return false;
        pos += used;
    }
    return true;
}

std::string Text::validUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    // A lone bad byte grows from one byte to three, so the 8 spare bytes cover four of them before
    // the string reallocates.
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) {
        utf8proc_int32_t codePoint = 0;
        const std::size_t used = decode(text, pos, codePoint);
        if (used > 0) {
            out.append(text, pos, used);
            pos += used;
            continue;
        }
        out.append(kReplacement);
        ++pos;
        // For E2 82 41, decoding fails at E2, this loop skips 82 and stops at 41, and the output
        // is one U+FFFD followed by "A".
        for (int k = 0; k < 3 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80; ++k) {
            ++pos;
        }
    }
    return out;
}

std::string Text::upper(std::string_view text) {
    if (isAscii(text) || !isValidUtf8(text)) {
        std::string result(text);
        for (char& c : result) {
            const auto u = static_cast<unsigned char>(c);
            // The subtraction wraps for bytes below 'a', so one comparison tests both ends of the
            // range: 'a' gives 0 and becomes 'A', '{' gives 26 and stays.
            c = static_cast<char>(u - (static_cast<unsigned char>(u - 'a') < 26u ? 0x20 : 0));
        }
        return result;
    }
    std::string result;
    result.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        utf8proc_int32_t codePoint = 0;
        // The text was validated above, so decode never returns 0 here and the loop always
        // advances.
        pos += decode(text, pos, codePoint);
        utf8proc_uint8_t encoded[4];
        const utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_toupper(codePoint), encoded);
        result.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    }
    return result;
}

bool Text::canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two different ASCII texts cannot be canonically equivalent, so normalisation is skipped.
    if (isAscii(a) && isAscii(b)) return false;
    if (!isValidUtf8(a) || !isValidUtf8(b)) return false;
    return normalizeNfc(a) == normalizeNfc(b);
}

std::size_t Text::countCharacters(std::string_view text) {
    if (isAscii(text)) {
        // CR LF is the only ASCII pair that forms one cluster.
        std::size_t count = text.size();
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i - 1] == '\r' && text[i] == '\n') --count;
        }
        return count;
    }
    // Invalid text counts one character per byte, which matches firstCharacter returning a single
    // byte for it.
    if (!isValidUtf8(text)) return text.size();
    std::size_t count = 0;
    utf8proc_int32_t previous = 0;
    utf8proc_int32_t state = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        utf8proc_int32_t codePoint = 0;
        pos += decode(text, pos, codePoint);
        if (count == 0 || utf8proc_grapheme_break_stateful(previous, codePoint, &state)) ++count;
        previous = codePoint;
    }
    return count;
}

std::string Text::firstCharacter(std::string_view text) {
    if (text.empty()) return {};
    if (!isValidUtf8(text)) return std::string(text.substr(0, 1));
    return std::string(text.substr(0, firstClusterLength(text)));
}

}  // namespace corvel
