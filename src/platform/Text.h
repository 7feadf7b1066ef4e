#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvel {

// Text helpers on utf8proc. Every text in the system is UTF-8 in a std::string.
class Text {
public:
    // The NUL-terminated bytes as text; null or invalid UTF-8 gives the empty text.
    static std::string fromUtf8(const char* bytes);
    static bool isValidUtf8(std::string_view text);
    // The text with every invalid UTF-8 sequence replaced by U+FFFD: a byte
    // where no valid sequence begins, with the continuation bytes right after
    // it (at most three), is one sequence. Valid text comes back unchanged.
    static std::string validUtf8(std::string_view text);
    // Upper-case mapping of every code point (utf8proc's mapping; text that is
    // not valid UTF-8 is returned with only its ASCII letters mapped).
    static std::string upper(std::string_view text);
    // Equality under Unicode canonical equivalence (compares the NFC forms).
    static bool canonicallyEqual(std::string_view a, std::string_view b);
    // Number of user-perceived characters (extended grapheme clusters); CR LF is one.
    static std::size_t countCharacters(std::string_view text);
    // The first user-perceived character, or the empty text.
    static std::string firstCharacter(std::string_view text);
};

}  // namespace corvel
