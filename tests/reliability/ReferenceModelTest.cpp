// The reference models that the differential fuzzers trust must themselves
// give the documented results, quirks included; otherwise a fuzzer finding
// could point at the model instead of the framing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ReferenceFramings.h"

namespace corvel::fuzz {
namespace {

// Copies the string's whole length, so a zero byte survives only if the caller built the
// std::string with an explicit length, as in std::string("a\0b\0", 4). A bare literal would end at
// its first zero.
Bytes b(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The prefix makes the kind of delivery part of the comparison: the right bytes delivered as the
// wrong kind fail the case. An empty message still shows as "B:" or "T:", so it can't be mistaken
// for no message.
std::string show(const Delivery& d) { return (d.text ? "T:" : "B:") + std::string(d.bytes.begin(), d.bytes.end()); }

struct ReceiveCase {
    const char* name;
    // A factory rather than a model, so the table can be copied from an initializer list and each
    // case starts with no bytes left over from another.
    std::function<std::unique_ptr<ReferenceFraming>()> make;
    // Each entry is one receive() call. The cut points matter: "ab#" then "#cd" puts the
    // terminator "##" across two calls.
    std::vector<std::string> chunks;
    std::vector<std::string> expected;  // "B:" bytes or "T:" text messages
};

// Feeds the chunks to one model, so an unfinished message carries over from chunk to chunk. Bytes
// still waiting for their terminator or length at the end don't show up in the result.
std::vector<std::string> receiveAll(ReferenceFraming& model, const std::vector<std::string>& chunks) {
    std::vector<std::string> out;
    for (const auto& chunk : chunks) model.receive(b(chunk), [&](const Delivery& d) { out.push_back(show(d)); });
    return out;
}

// The true asks frame() to append the terminator; the receive cases don't call frame(), so it has
// no bearing on them.
std::unique_ptr<ReferenceFraming> terminatorText(const char* text) { return referenceTerminatorBased(text, true); }
std::unique_ptr<ReferenceFraming> terminatorBytes(const char* text) { return referenceBytesTerminatorBased(b(text), true); }

// Matches don't overlap: for "aa", the chunks "aaa" and "a" give two empty messages, the third "a"
// pairing with the fourth. After a failed match the search doesn't go back: in "AAAB" the third A
// breaks "AAB" and counts as a new first A, so B fails too, while "x\r\r\n" still ends at its
// second CR.
TEST(ReferenceModel, ReceivesTheDocumentedMessages) {
    // Frames are joined from separate strings because a hex escape takes in every hex digit after
    // it: in "\x02AB" the letters would belong to the escape.
    const std::string u = "\x55";
    // The length is two bytes, high byte first, after 55 55. So 55 55 55 01 announces 0x5501 =
    // 21761 bytes, sent here as 21760 times 'q' and a final 'z'. A lone 55 followed by 13 is
    // skipped as noise, a 55 55 inside a payload is plain data, and a zero length delivers
    // nothing.
    const std::vector<ReceiveCase> cases = {
        {"one-char LF", [] { return terminatorText("\n"); }, {"ab\ncd", "\n\nx"}, {"B:ab", "B:cd", "B:"}},
        {"one-char CR LF cuts at LF", [] { return terminatorText("\r\n"); }, {"hi\r\n"}, {"B:hi\r"}},
        {"one-char empty text splits at zero", [] { return terminatorText(""); }, {std::string("a\0b\0", 4)}, {"B:a", "B:b"}},
        {"one-char non-ASCII splits at zero", [] { return terminatorText("\xC3\xA9"); }, {std::string("x\0", 2)}, {"B:x"}},
        {"one-char combining cluster splits at zero", [] { return terminatorText("a\xCC\x81"); },
         {std::string("a\0", 2)}, {"B:a"}},
        {"text ##", [] { return terminatorText("##"); }, {"ab#", "#cd####ef"}, {"T:ab", "T:cd", "T:"}},
        {"text aa", [] { return terminatorText("aa"); }, {"aaa", "a"}, {"T:", "T:"}},
        {"text passes high bytes", [] { return terminatorText("#\xC3\xA9"); }, {"\xFFx#\xC3", "\xA9y"}, {"T:\xFFx"}},
        {"bytes CR LF", [] { return terminatorBytes("\r\n"); }, {"ab\r", "\ncd"}, {"B:ab"}},
        {"bytes x CR CR LF", [] { return terminatorBytes("\r\n"); }, {"x\r\r\n"}, {"B:x\r"}},
        {"bytes CR LF CR LF", [] { return terminatorBytes("\r\n"); }, {"\r\n\r\n"}, {"B:", "B:"}},
        {"bytes AAB misses inside AAAB", [] { return terminatorBytes("AAB"); }, {"AAAB"}, {}},
        {"bytes AAB", [] { return terminatorBytes("AAB"); }, {"AAB"}, {"B:"}},
        {"length two", [] { return referenceLengthBased(); }, {"\x55\x55" + std::string("\0\x02", 2) + "AB"}, {"B:AB"}},
        {"length empty frame", [] { return referenceLengthBased(); }, {"\x55\x55" + std::string("\0\0", 2)}, {}},
        {"length resynchronises", [] { return referenceLengthBased(); },
         {"\x12\x55\x13\x55\x55" + std::string("\0\x01", 2) + "A"}, {"B:A"}},
        {"length payload holds preamble, then drops", [] { return referenceLengthBased(); },
         {"\x55\x55" + std::string("\0\x03", 2) + "A" + u + u, "B"}, {"B:A" + u + u}},
        {"length third 55 is the high length byte", [] { return referenceLengthBased(); },
         {"\x55\x55\x55\x01", std::string(0x5501 - 1, 'q'), "z"}, {"B:" + std::string(0x5501 - 1, 'q') + "z"}},
        {"length split payload", [] { return referenceLengthBased(); },
         {"\x55\x55" + std::string("\0\x05", 2), "1", "2", "3", "4", "5"}, {"B:12345"}},
        {"fixed 4", [] { return referenceFixedLengthBased(4); }, {"123", "456789"}, {"B:1234", "B:5678"}},
        {"fixed 4 twelve", [] { return referenceFixedLengthBased(4); }, {"abcdefghijkl"}, {"B:abcd", "B:efgh", "B:ijkl"}},
        {"fixed 1", [] { return referenceFixedLengthBased(1); }, {"xy"}, {"B:x", "B:y"}},
    };
    for (const auto& c : cases) {
        auto model = c.make();
        // Must be fatal, because the next line dereferences the model.
        ASSERT_NE(model, nullptr) << c.name;
        // Comparing whole vectors also catches extra, missing or reordered messages.
        EXPECT_EQ(receiveAll(*model, c.chunks), c.expected) << c.name;
    }
}

TEST(ReferenceModel, FramesTheDocumentedWrites) {
    struct FrameCase {
        const char* name;
        std::unique_ptr<ReferenceFraming> model;
        std::string data;
        // An empty optional means that frame() refuses the data, which differs from a frame that
        // is merely short.
        std::optional<std::string> expected;
    };
    // Filled by push_back because FrameCase owns a unique_ptr: an initializer list would have to
    // copy its elements.
    std::vector<FrameCase> cases;
    cases.push_back({"one-char appends", referenceTerminatorBased("\n", true), "hi", std::string("hi\n")});
    cases.push_back({"one-char CR LF appends LF only", referenceTerminatorBased("\r\n", true), "hi", std::string("hi\n")});
    cases.push_back({"one-char empty data", referenceTerminatorBased("#", true), "", std::string("#")});
    cases.push_back({"one-char not appended", referenceTerminatorBased("#", false), "hi", std::string("hi")});
    cases.push_back({"text appends", referenceTerminatorBased("##", true), "hi", std::string("hi##")});
    cases.push_back({"text keeps high bytes", referenceTerminatorBased("##", true), "\xC3\xA9", std::string("\xC3\xA9##")});
    cases.push_back({"bytes appends", referenceBytesTerminatorBased(b("\r\n"), true), "hi", std::string("hi\r\n")});
    cases.push_back({"bytes empty data", referenceBytesTerminatorBased(b("\r\n"), true), "", std::string("\r\n")});
    // The literal is split before "AB" so the letters stay out of the \x02 escape, and the
    // explicit 6 keeps the zero byte and what follows it.
    cases.push_back({"length", referenceLengthBased(), "AB", std::string("\x55\x55\0\x02" "AB", 6)});
    cases.push_back({"length empty", referenceLengthBased(), "", std::string("\x55\x55\0\0", 4)});
    cases.push_back({"length 65535", referenceLengthBased(), std::string(65535, 'x'),
                     "\x55\x55\xFF\xFF" + std::string(65535, 'x')});
    // 65535 is 0xFFFF, the largest length two bytes can hold; one byte more must be refused, not
    // wrapped round to a length of zero.
    cases.push_back({"length 65536 writes nothing", referenceLengthBased(), std::string(65536, 'x'), std::nullopt});
    cases.push_back({"fixed sends unchanged", referenceFixedLengthBased(4), "abc", std::string("abc")});
    for (const auto& c : cases) {
        const std::optional<Bytes> frame = c.model->frame(b(c.data));
        // The continue keeps a refused case away from the dereferences below, which need both
        // optionals to hold a value.
        if (!c.expected) {
            EXPECT_FALSE(frame.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(frame.has_value()) << c.name;
        EXPECT_EQ(std::string(frame->begin(), frame->end()), *c.expected) << c.name;
    }
    Bytes header = *referenceLengthBased()->frame(Bytes(300, 7));
    // Leaves just the header to compare: 300 = 1 * 256 + 44, so the length bytes are 01 2C.
    header.resize(4);
    EXPECT_EQ(header, (Bytes{0x55, 0x55, 0x01, 0x2C}));
}

TEST(ReferenceModel, ChoosesAndRefusesAsDocumented) {
    EXPECT_TRUE(selectsOneCharFraming(""));
    // CR LF counts as one character, as does a letter with its combining accent, although each is
    // several bytes long. LF CR in the other order counts as two.
    EXPECT_TRUE(selectsOneCharFraming("\r\n"));
    EXPECT_TRUE(selectsOneCharFraming("a\xCC\x81"));
    EXPECT_FALSE(selectsOneCharFraming("##"));
    EXPECT_FALSE(selectsOneCharFraming("\n\r"));
    EXPECT_EQ(oneCharTerminatorByte("\r\n"), 0x0A);
    EXPECT_EQ(oneCharTerminatorByte("#"), '#');
    EXPECT_EQ(oneCharTerminatorByte(""), 0);
    // A character outside ASCII has no single byte to cut at, so the terminator becomes zero; the
    // non-ASCII receive case above splits at zero for the same reason.
    EXPECT_EQ(oneCharTerminatorByte("\xE2\x82\xAC"), 0);
    // Unusable settings are refused with a null model, so callers must check before use. For fixed
    // lengths, 1 is the smallest value accepted here.
    EXPECT_EQ(referenceBytesTerminatorBased({}, true), nullptr);
    EXPECT_EQ(referenceFixedLengthBased(0), nullptr);
    EXPECT_EQ(referenceFixedLengthBased(-3), nullptr);
    EXPECT_NE(referenceFixedLengthBased(1), nullptr);
}

TEST(ReferenceModel, CopyOfRangeAsDocumented) {
    const Bytes arr{1, 2, 3};
    // The end is exclusive and may lie past the array: 1 to 5 asks for four bytes, finds 2 and 3,
    // and pads the other two with zeros.
    EXPECT_EQ(referenceCopyOfRange(arr, 1, 5), (Bytes{2, 3, 0, 0}));
    EXPECT_EQ(referenceCopyOfRangePadFirst(arr, 1, 5), (Bytes{0, 0, 2, 3}));
    EXPECT_EQ(referenceCopyOfRange(arr, 3, 3), Bytes{});
    // A start equal to the size is still valid and yields pure padding; a start of 4, a negative
    // start or an end before the start gives no result.
    EXPECT_EQ(referenceCopyOfRange(arr, 3, 4), Bytes{0});
    EXPECT_EQ(referenceCopyOfRange(arr, 0, 2), (Bytes{1, 2}));
    EXPECT_FALSE(referenceCopyOfRange(arr, 4, 6).has_value());
    EXPECT_FALSE(referenceCopyOfRange(arr, -1, 2).has_value());
    EXPECT_FALSE(referenceCopyOfRange(arr, 2, 1).has_value());
}

}  // namespace
}  // namespace corvel::fuzz
