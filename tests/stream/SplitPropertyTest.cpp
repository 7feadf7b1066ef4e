// Chunk boundaries carry no meaning: whatever the split of a stream, a
// framing delivers exactly the messages (and keeps exactly the rest) that the
// reference model of its rules (support/ReferenceFramings.h, the fuzz checks'
// model too) gives for the whole stream.

#include <memory>
#include <random>

#include "stream/BluetoothBytesTerminatorBasedStream.h"
#include "stream/BluetoothFixedLengthStreamManager.h"
#include "stream/BluetoothLengthStreamManager.h"
#include "stream/BluetoothOneCharTerminatorBasedStream.h"
#include "stream/BluetoothTerminatorCharStreamManager.h"
#include "stream/StreamRig.h"
#include "support/ReferenceFramings.h"

namespace corvel::test {
namespace {

using Events = std::vector<std::string>;

// These two build lines in the form the recording listener uses, so the model's events can be
// compared directly with those of a real run.
std::string binaryEvent(ByteView bytes) { return "OnBinaryDataReceived " + RecordingListener::hex(bytes); }
std::string textEvent(const std::string& text) { return "OnDataReceived " + text; }

// The shared reference model, run over the whole stream at once.
Events referenceEvents(std::unique_ptr<fuzz::ReferenceFraming> model, const ByteArray& stream) {
    Events out;
    model->receive(stream, [&out](const fuzz::Delivery& message) {
        // The model marks each message as text or binary, so a framing that used the wrong
        // callback would fail the comparison too.
        out.push_back(message.text ? textEvent(std::string(message.bytes.begin(), message.bytes.end()))
                                   : binaryEvent(message.bytes));
    });
    return out;
}

// Random streams, dense in the bytes that matter to each framing.

ByteArray randomStream(std::mt19937& rng, const std::string& alphabet, std::size_t size) {
    // The alphabet must not be empty, or the upper bound would wrap around to a huge index.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> anyByte(0, 255);
    std::bernoulli_distribution fromAlphabet(0.85);
    ByteArray out(size);
    for (auto& b : out) {
        b = fromAlphabet(rng) ? static_cast<std::uint8_t>(alphabet[pick(rng)]) : static_cast<std::uint8_t>(anyByte(rng));
    }
    return out;
}

// Filler bytes mixed with whole terminators and their beginnings, so that
// matches, near misses and restarts are frequent whatever the terminator's length.
ByteArray terminatedStream(std::mt19937& rng, const std::string& terminator, const std::string& filler) {
    // Of 100 draws on average, 25 add a whole terminator, 20 only a beginning of it and 55 a run
    // of 1 to 4 filler bytes.
    std::uniform_int_distribution<int> kind(0, 99);
    // A beginning is at least one byte and shorter than the terminator. For a one-byte terminator
    // that range would be empty, so the bound becomes 1 and the "beginning" is the terminator
    // itself.
    std::uniform_int_distribution<std::size_t> prefix(1, terminator.size() > 1 ? terminator.size() - 1 : 1);
    std::uniform_int_distribution<std::size_t> run(1, 4);
    ByteArray out;
    // The size is checked before each addition, so the stream can run a little past 2000 bytes and
    // may end in the middle of a match.
    while (out.size() < 2000) {
        const int k = kind(rng);
        if (k < 25) {
            out.insert(out.end(), terminator.begin(), terminator.end());
        } else if (k < 45) {
            out.insert(out.end(), terminator.begin(), terminator.begin() + static_cast<std::ptrdiff_t>(prefix(rng)));
        } else {
            const ByteArray bytes = randomStream(rng, filler, run(rng));
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    }
    return out;
}

ByteArray randomLengthFrames(std::mt19937& rng) {
    std::uniform_int_distribution<std::size_t> payloadSize(0, 300);
    std::bernoulli_distribution junk(0.2);
    ByteArray out;
    while (out.size() < 3000) {
        if (junk(rng)) {
            // Junk between frames: stray bytes and lone preamble bytes (a
            // 0x55 0x55 pair would be a real preamble and misread the rest).
            for (std::size_t k = payloadSize(rng) % 4; k > 0; --k) {
                if (junk(rng)) out.push_back(0x55);
                out.push_back(0x12);
            }
        }
        // 43 of the 301 possible sizes are multiples of 7, so one draw in seven forces an empty
        // payload. Otherwise a second draw sets the size.
        const std::size_t n = payloadSize(rng) % 7 == 0 ? 0 : payloadSize(rng);
        out.push_back(0x55);
        out.push_back(0x55);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n & 0xFF));
        // Payloads made mostly of 0x55 and 0x00 look like headers, so a framing that searched for
        // preambles inside a payload would be caught. The explicit size 2 keeps the zero byte in
        // the alphabet.
        const ByteArray payload = randomStream(rng, std::string("\x55\x00", 2), n);
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

std::vector<ByteArray> randomSplit(std::mt19937& rng, const ByteArray& stream, std::size_t maxChunk) {
    std::uniform_int_distribution<std::size_t> size(1, maxChunk);
    std::vector<ByteArray> chunks;
    for (std::size_t i = 0; i < stream.size();) {
        // At least 1, because the loop runs only while bytes remain, so it always advances. The
        // last chunk is cut to what is left, and the chunks joined together give the stream again.
        const std::size_t n = std::min(size(rng), stream.size() - i);
        chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(i),
                            stream.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
    }
    return chunks;
}

// One row of the parameterised tests: how to select the framing, how to make input that suits it,
// and what the model expects from that input.
struct FramingUnderTest {
    std::string name;
    ChooseFraming choose;
    std::function<ByteArray(std::mt19937&)> stream;
    std::function<Events(const ByteArray&)> reference;
    // The receive state left after a stream, as text, to compare runs.
    std::function<std::string(BluetoothStreamManager&)> rest;
};

// Found by GoogleTest through argument-dependent lookup, so failures show the name rather than the
// raw bytes of the object.
void PrintTo(const FramingUnderTest& framing, std::ostream* os) { *os << framing.name; }

template <class Framing>
std::string bufferedHex(BluetoothStreamManager& framing) {
    // A cast to a reference throws if the rig holds another framing type, so a wrong selection
    // fails the test instead of comparing the wrong state.
    return RecordingListener::hex(dynamic_cast<Framing&>(framing).buffered());
}

// The text selects the framing and the byte is what really ends a message, so the two can differ:
// "\r\n" goes with 0x0A and "" with 0x00. The stream is built from the byte, or it would hold too
// few message ends.
FramingUnderTest oneChar(std::string name, std::string terminatorText, std::uint8_t byte, std::string alphabet) {
    return {std::move(name), [terminatorText](BluetoothHelper& h) { h.setTerminatorBasedStream(terminatorText, true); },
            [byte, alphabet](std::mt19937& rng) { return terminatedStream(rng, std::string(1, static_cast<char>(byte)), alphabet); },
            [terminatorText](const ByteArray& s) { return referenceEvents(fuzz::referenceTerminatorBased(terminatorText, true), s); },
            bufferedHex<BluetoothOneCharTerminatorBasedStream>};
}

FramingUnderTest multiChar(std::string name, std::string terminator, std::string alphabet) {
    // The same setter as for one character. The longer terminator text is what leads to the other
    // framing class that the rest function casts to.
    return {std::move(name), [terminator](BluetoothHelper& h) { h.setTerminatorBasedStream(terminator, true); },
            [terminator, alphabet](std::mt19937& rng) { return terminatedStream(rng, terminator, alphabet); },
            [terminator](const ByteArray& s) { return referenceEvents(fuzz::referenceTerminatorBased(terminator, true), s); },
            [](BluetoothStreamManager& f) { return dynamic_cast<BluetoothTerminatorCharStreamManager&>(f).buffered(); }};
}

FramingUnderTest bytesTerminator(std::string name, std::string terminator, std::string alphabet) {
    const ByteArray bytes = bytesOf(terminator);
    return {std::move(name), [bytes](BluetoothHelper& h) { h.setBytesTerminatorBasedStream(bytes, true); },
            [terminator, alphabet](std::mt19937& rng) { return terminatedStream(rng, terminator, alphabet); },
            [bytes](const ByteArray& s) { return referenceEvents(fuzz::referenceBytesTerminatorBased(bytes, true), s); },
            [](BluetoothStreamManager& f) {
                auto& typed = dynamic_cast<BluetoothBytesTerminatorBasedStream&>(f);
                // The matched count is needed because those bytes are outside the buffer. With
                // "\r\n", inputs "ab" and "ab\r" leave the same buffer but not the same state.
                return RecordingListener::hex(typed.buffered()) + " / " + std::to_string(typed.matched());
            }};
}

FramingUnderTest fixedLength(std::string name, std::int64_t length) {
    return {std::move(name), [length](BluetoothHelper& h) { h.setFixedLengthBasedStream(length); },
            [](std::mt19937& rng) { return randomStream(rng, "ab", 2000); },
            [length](const ByteArray& s) { return referenceEvents(fuzz::referenceFixedLengthBased(length), s); },
            bufferedHex<BluetoothFixedLengthStreamManager>};
}

std::vector<FramingUnderTest> framingsUnderTest() {
    using namespace std::string_literals;
    // Several terminators repeat their own beginning, such as "aba", "ABAB" and "AAAAAB", because
    // failed matches and restarts are where a split could change the result. Names must be unique,
    // since they become test names.
    return {
        oneChar("OneCharLineFeed", "\n", 0x0A, "\nab"),
        oneChar("OneCharCrLf", "\r\n", 0x0A, "\r\na"),
        oneChar("OneCharZero", "", 0x00, "\0a"s),
        multiChar("MultiCharHashes", "##", "#a"),
        multiChar("MultiCharSelfOverlapping", "aba", "ab"),
        multiChar("MultiCharBlankLine", "\r\n\r\n", "\r\nx"),
        multiChar("MultiCharArrows", "\xE2\x86\x92\xE2\x86\x92", "\xE2\x86\x92x"),
        bytesTerminator("BytesCrLf", "\r\n", "\r\nx"),
        bytesTerminator("BytesAAB", "AAB", "AB"),
        bytesTerminator("BytesABAB", "ABAB", "AB"),
        bytesTerminator("BytesLong", "AAAAAB", "AB"),
        bytesTerminator("BytesSingleZero", "\0"s, "\0a"s),
        {"Length", [](BluetoothHelper& h) { h.setLengthBasedStream(); }, randomLengthFrames,
         [](const ByteArray& s) { return referenceEvents(fuzz::referenceLengthBased(), s); },
         [](BluetoothStreamManager& f) {
             auto& typed = dynamic_cast<BluetoothLengthStreamManager&>(f);
             // The state is compared as well, because a header cut at different points leaves the
             // same empty payload buffer.
             return std::to_string(static_cast<int>(typed.currentState())) + " / " +
                    RecordingListener::hex(typed.buffered());
         }},
        fixedLength("FixedOne", 1),
        fixedLength("FixedSeven", 7),
    };
}

class SplitProperty : public ::testing::TestWithParam<FramingUnderTest> {
protected:
    // Feeds the chunks to a fresh framing; returns the events and the rest.
    std::pair<Events, std::string> run(const std::vector<ByteArray>& chunks) const {
        // A new rig for each run, so no partial match or buffered byte carries over from another
        // split.
        StreamRig rig(GetParam().choose);
        for (const auto& chunk : chunks) rig.feed(chunk);
        return {rig.events->events(), GetParam().rest(*rig.helper->getStreamManager())};
    }
};

TEST_P(SplitProperty, EverySplitDeliversWhatTheWholeStreamDelivers) {
    const FramingUnderTest& f = GetParam();
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // A fixed seed makes a failure repeatable with the same standard library. The splits below
        // draw from the same generator, so changing the stream or the order of chunk sizes changes
        // them too.
        std::mt19937 rng(seed);
        const ByteArray stream = f.stream(rng);
        const Events expected = f.reference(stream);
        // Guards against an empty comparison: with few or no messages the checks below would prove
        // little.
        ASSERT_GT(expected.size(), 3u) << "the stream should hold several messages";

        // The whole stream in one chunk is checked against the model first. The model gives only
        // events, so the rest of this run serves as the reference for the rest of the split runs.
        const auto [wholeEvents, wholeRest] = run({stream});
        EXPECT_EQ(wholeEvents, expected);
        // A maximum of 1 feeds single bytes. A length frame has at most 304 bytes, so chunks of up
        // to 700 can also hold several frames.
        for (std::size_t maxChunk : {1u, 2u, 3u, 5u, 16u, 64u, 700u}) {
            SCOPED_TRACE(testing::Message() << "chunks of at most " << maxChunk);
            const auto [events, rest] = run(randomSplit(rng, stream, maxChunk));
            EXPECT_EQ(events, expected);
            EXPECT_EQ(rest, wholeRest);
        }
    }
}

TEST_P(SplitProperty, EveryCutPointOfAShortStream) {
    const FramingUnderTest& f = GetParam();
    std::mt19937 rng(99);
    ByteArray stream = f.stream(rng);
    // Keeps the number of runs small, at most 161 cuts. Taking the minimum prevents resize from
    // padding a shorter stream with zeros. The cut may fall inside a message, so the expected
    // events are computed afterwards.
    stream.resize(std::min<std::size_t>(stream.size(), 160));
    const Events expected = f.reference(stream);
    const auto whole = run({stream});
    // Both ends are included: at 0 and at the full size one chunk is empty, which must change
    // nothing.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        const auto split = run({ByteArray(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)),
                                ByteArray(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end())});
        EXPECT_EQ(split.first, expected);
        EXPECT_EQ(split.second, whole.second);
    }
}

// The second argument turns each row's name into the test's suffix, so names may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Framings, SplitProperty, ::testing::ValuesIn(framingsUnderTest()),
                         [](const ::testing::TestParamInfo<FramingUnderTest>& param) { return param.param.name; });

}  // namespace
}  // namespace corvel::test
