/*
 * Checks the UTF-8 helpers in Text: validation, repair, case mapping, canonical comparison and
 * splitting into user-perceived characters. Most tests run a table of literal byte sequences
 * through one function and print the offending input on failure. The shared constants reappear
 * across the tests, so an accented letter or a flag is held to the same reading in each function.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Text.h"

namespace corvel {
namespace {

// The same letter in two spellings, one code point against two. They differ as bytes, so only a
// comparison that knows canonical equivalence treats them as equal.
const std::string kPrecomposedE = "\xC3\xA9";     // U+00E9
const std::string kDecomposedE = "e\xCC\x81";     // e + U+0301
const std::string kFlag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // two regional indicators

TEST(Text, Utf8Validation) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"", true},
        {"plain ASCII", true},
        {kPrecomposedE, true},
        {kFlag, true},
        {"\xC3", false},              // truncated sequence
        {"a\xFF", false},             // never valid
        {"\xC0\xAF", false},          // overlong encoding
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
    };
    for (const auto& [text, valid] : table) {
        EXPECT_EQ(Text::isValidUtf8(text), valid) << text;
    }
}

TEST(Text, ValidUtf8ReplacesEachInvalidSequence) {
    const std::string fffd = "\xEF\xBF\xBD";
    // A replacement covers a sequence, not a byte: four stray continuation bytes give one U+FFFD
    // and five give two, while 0xFF and 0xFE get one each.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9", "caf" + fffd},
        {"\x80\x80\x80\x80", fffd},
        {"\x80\x80\x80\x80\x80", fffd + fffd},
        {"a\xE2\x82z", "a" + fffd + "z"},
        {"\xF0\x9F\x98", fffd},
        {"\xC0\xAF", fffd},
        {"\xED\xA0\x80", fffd},
        {"\xFF\xFEok", fffd + fffd + "ok"},
    };
    for (const auto& [raw, valid] : cases) {
        EXPECT_EQ(Text::validUtf8(raw), valid) << raw;
        // Repaired text must pass the validator too, which ties the two functions to one
        // definition of valid.
        EXPECT_TRUE(Text::isValidUtf8(Text::validUtf8(raw))) << raw;
    }
}

TEST(Text, FromUtf8RejectsNullAndInvalidInput) {
    EXPECT_EQ(Text::fromUtf8(nullptr), "");
    EXPECT_EQ(Text::fromUtf8("a\xFF"), "");
    EXPECT_EQ(Text::fromUtf8("h\xC3\xA9"), "h\xC3\xA9");
}

TEST(Text, UpperCase) {
    EXPECT_EQ(Text::upper("6e400001-b5a3-f393"), "6E400001-B5A3-F393");
    EXPECT_EQ(Text::upper(kPrecomposedE), "\xC3\x89");
    EXPECT_EQ(Text::upper(kDecomposedE), "E\xCC\x81");
    EXPECT_EQ(Text::upper("ab\xFF"), "AB\xFF");  // invalid UTF-8: only ASCII letters change
    EXPECT_EQ(Text::upper(""), "");
}

TEST(Text, CanonicalEquivalence) {
    EXPECT_TRUE(Text::canonicallyEqual(kPrecomposedE, kDecomposedE));
    EXPECT_TRUE(Text::canonicallyEqual("FFE0", "FFE0"));
    EXPECT_FALSE(Text::canonicallyEqual("FFE0", "ffe0"));
    EXPECT_FALSE(Text::canonicallyEqual(kPrecomposedE, "e"));
    EXPECT_FALSE(Text::canonicallyEqual("a\xFF", "a"));
}

TEST(Text, CountsUserPerceivedCharacters) {
    // CR LF counts as one character but LF CR as two, so "\r\r\n" gives 2: a lone CR, then the
    // pair.
    const std::vector<std::pair<std::string, std::size_t>> table = {
        {"", 0},        {"a", 1},          {"\r\n", 1},       {"\n\r", 2},     {"##", 2},
        {"a\r\nb", 3},  {"\r\r\n", 2},     {kPrecomposedE, 1}, {kDecomposedE, 1}, {kFlag, 1},
        {"x" + kDecomposedE + "\r\n", 3},
    };
    for (const auto& [text, count] : table) {
        EXPECT_EQ(Text::countCharacters(text), count) << text;
    }
}

TEST(Text, FirstCharacter) {
    // The literal "\xFF" "a" is split because a hex escape takes every hex digit that follows, and
    // the letter a is one.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""},
        {"abc", "a"},
        {"\r\nx", "\r\n"},
        {kDecomposedE + "x", kDecomposedE},
        {kFlag + "!", kFlag},
        {"\xFF" "a", "\xFF"},
    };
    for (const auto& [text, first] : table) {
        EXPECT_EQ(Text::firstCharacter(text), first) << text;
    }
}

}  // namespace
}  // namespace corvel
