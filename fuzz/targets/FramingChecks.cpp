// The differential checks of the six framings.

#include <array>
#include <limits>
#include <utility>

#include "../support/Checks.h"
#include "../support/FramingScenario.h"
#include "core/BluetoothHelper.h"
#include "stream/BluetoothOneCharTerminatorBasedStream.h"
#include "stream/BluetoothStreamManager.h"
#include "stream/BluetoothTerminatorCharStreamManager.h"
#include "stream/IStreamManager.h"

namespace corvel::fuzz {
namespace {

// Generated received bytes per input: enough for the longest length-framed
// payload where that matters, little elsewhere, so that the fuzzers stay fast
// (every message is recorded on both sides).
constexpr std::size_t kBudget = 1 << 14;
// This is 131072 bytes, eight times kBudget, and only checkLength asks for it.
constexpr std::size_t kLengthBudget = 1 << 17;

// Writes two digits per byte, high nibble first, so 0D 0A becomes "0D0A". Failure texts use it
// because a terminator may hold control or non-ASCII bytes.
std::string hexOf(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// A problem noted during the real run wins, and the reference is then not run at all. Otherwise
// both traces of the same scenario are compared. The settings lead either message so that a
// failure names its configuration; nullopt means both sides agreed. The model may be null, as the
// byte and fixed-length checks pass on whatever their reference factory returned.
std::optional<std::string> finish(const std::string& settings, ReferenceFraming* model, const RealRun& real,
                                  const Scenario& scenario) {
    if (real.problem) return settings + ": " + *real.problem;
    if (auto difference = compareTraces(runReference(model, scenario), real.trace)) return settings + ": " + *difference;
    return std::nullopt;
}

// Terminator texts are built from pieces so that every input is valid UTF-8
// and the interesting characters come up often: CR LF, combining marks, a
// joiner, regional indicators, Hangul jamo and characters of every length.
std::string terminatorText(FuzzInput& in, std::size_t minPieces, std::size_t maxPieces) {
    static const std::array<const char*, 12> palette = {
        "\xC3\xA9",          // e with acute
        "\xCC\x81",          // combining acute accent
        "\xE2\x82\xAC",      // euro sign
        "\xF0\x9F\x98\x80",  // emoji
        "\xE2\x80\x8D",      // zero-width joiner
        "\xC3\x9F",          // sharp s
        "\xEF\xBF\xBD",      // replacement character
        "\xF0\x9F\x87\xAB",  // regional indicator
        "\xE1\x84\x80",      // Hangul leading consonant
        "\xE1\x85\xA1",      // Hangul vowel
        "\xE2\x80\xA8",      // line separator
        "\xCD\x8F",          // combining grapheme joiner
    };
    // Both bounds are inclusive and maxPieces must not be below minPieces. With 2 and 6, an input
    // byte of 7 gives 2 + 7 % 5 = 4 pieces.
    const std::size_t pieces = minPieces + in.u8() % (maxPieces - minPieces + 1);
    std::string text;
    for (std::size_t k = 0; k < pieces; ++k) {
        // One byte picks one piece: 0 gives CR LF, so the text never holds a NUL; 1 to 0x7F stand
        // for themselves; the rest wrap around the palette, so 0x8D gives index 13 % 12 = 1, the
        // combining acute accent.
        const std::uint8_t b = in.u8();
        if (b == 0) {
            text += "\r\n";
        } else if (b < 0x80) {
            text.push_back(static_cast<char>(b));
        } else {
            text += palette[(b - 0x80u) % palette.size()];
        }
    }
    return text;
}

// The input is consumed in a fixed order: text, append flag, then the scenario from what is left.
// Changing that order changes what every saved input means.
std::optional<std::string> checkTerminatorBased(const std::uint8_t* data, std::size_t size, std::size_t minPieces,
                                                std::size_t maxPieces) {
    FuzzInput in(data, size);
    const std::string text = terminatorText(in, minPieces, maxPieces);
    const bool append = in.flag();
    // The expected class depends on the finished text, not on the piece count, because pieces can
    // join: "e" followed by the combining accent is two pieces but reads as one character.
    const bool oneChar = selectsOneCharFraming(text);
    const Scenario scenario = parseScenario(in, kBudget);
    const auto model = referenceTerminatorBased(text, append);
    const std::string settings = "terminator text " + hexOf(Bytes(text.begin(), text.end())) +
                                 (append ? " appended" : " not appended");
    // Looks at the class of the installed framing, since a wrong choice between the two could
    // still produce matching traces. Returning nullopt accepts it.
    const auto checkType = [&](const std::shared_ptr<BluetoothStreamManager>& framing) -> std::optional<std::string> {
        const bool isOneChar = dynamic_cast<BluetoothOneCharTerminatorBasedStream*>(framing.get()) != nullptr;
        const bool isText = dynamic_cast<BluetoothTerminatorCharStreamManager*>(framing.get()) != nullptr;
        if (oneChar && !isOneChar) return std::string("expected the one-character framing");
        if (!oneChar && !isText) return std::string("expected the multi-character framing");
        return std::nullopt;
    };
    const RealRun real = runReal([&](BluetoothHelper& h, Trace&) { h.setTerminatorBasedStream(text, append); }, true, scenario,
                                 checkType);
    return finish(settings, model.get(), real, scenario);
}

// ---- Host-defined framing ----

// The behaviour of a host-defined framing, picked by the input: how it
// formats outgoing data and which messages it hands back for each chunk.
class CustomScript {
public:
    explicit CustomScript(FuzzInput& in)
        : formatMode(in.u8() % 5), handleMode(in.u8() % 4), param(in.u8()), prefix(in.bytes(in.u8() % 5)) {}

    // Keeps no state, so the result depends only on the script and the data, however often or in
    // whatever order it is called.
    Bytes format(const Bytes& data) const {
        switch (formatMode) {
            case 0: return data;
            case 1: {
                Bytes out = prefix;
                out.insert(out.end(), data.begin(), data.end());
                return out;
            }
            // The cap keeps the end iterator inside the data: param 3 keeps three of ten bytes,
            // param 200 keeps all ten, and param 0 keeps none.
            case 2: return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(param, data.size())));
            case 3: return {};
            default: {
                Bytes out = data;
                out.insert(out.end(), data.begin(), data.end());
                return out;
            }
        }
    }

    // Not const because the terminator mode carries unfinished bytes in buffer from one call to
    // the next. Each side must therefore feed its own copy every chunk, in order.
    std::vector<Bytes> handle(const Bytes& chunk) {
        std::vector<Bytes> out;
        switch (handleMode) {
            case 0: break;  // keeps everything to itself
            // An empty chunk still yields one empty message here, while the splitting mode below
            // yields none.
            case 1: out.push_back(chunk); break;
            case 2: {
                // Several messages from one chunk, in order.
                const std::size_t piece = 1 + param % 16;
                // The piece size is 1 to 16, never 0, so the loop always advances. Param 18 gives
                // pieces of 3, and a 7-byte chunk becomes messages of 3, 3 and 1 bytes.
                for (std::size_t at = 0; at < chunk.size(); at += piece) {
                    const std::size_t end = std::min(chunk.size(), at + piece);
                    out.emplace_back(chunk.begin() + static_cast<std::ptrdiff_t>(at),
                                     chunk.begin() + static_cast<std::ptrdiff_t>(end));
                }
                break;
            }
            default:
                // Its own terminator byte, buffering across chunks.
                for (std::uint8_t b : chunk) {
                    // The terminator is dropped and an empty buffer is still delivered: with param
                    // 0x0A, the chunks 41 and 42 0A 0A give the message 41 42 and then an empty
                    // one.
                    if (b == param) {
                        out.push_back(buffer);
                        buffer.clear();
                    } else {
                        buffer.push_back(b);
                    }
                }
                break;
        }
        return out;
    }

    std::string describe() const {
        return "custom framing format " + std::to_string(formatMode) + " handle " + std::to_string(handleMode) +
               " param " + std::to_string(param) + " prefix " + hexOf(prefix);
    }

private:
    // Members are initialised in declaration order, so these four fields also fix the order in
    // which the constructor reads the input.
    std::uint8_t formatMode;
    std::uint8_t handleMode;
    std::uint8_t param;
    Bytes prefix;
    Bytes buffer;
};

// The reference side of the custom check. It owns its script, buffer included, and so shares no
// state with ScriptedStreamManager.
class RefCustom : public ReferenceFraming {
public:
    explicit RefCustom(CustomScript s) : script(std::move(s)) {}
    void receive(const Bytes& chunk, const Deliver& deliver) override {
        // The chunk reaches the host's framing unchanged, then its messages come back.
        deliver(Delivery{false, true, chunk});
        for (const Bytes& message : script.handle(chunk)) deliver(Delivery{false, false, message});
    }
    // Always holds a value: a script that formats to nothing returns empty bytes, not nullopt.
    std::optional<Bytes> frame(const Bytes& data) const override { return script.format(data); }
    // A message the host raises itself bypasses the script and leaves its buffer alone.
    void invoke(const Bytes& message, const Deliver& deliver) override { deliver(Delivery{false, false, message}); }

private:
    CustomScript script;
};

// The real side of the custom check, running the same script behind the library's interface. It
// holds the trace by reference, so the trace must outlive it.
class ScriptedStreamManager : public IStreamManager {
public:
    ScriptedStreamManager(CustomScript s, Trace& t) : script(std::move(s)), trace(t) {}

    ByteArray formatDataToSend(ByteView bytes) override { return script.format(Bytes(bytes.begin(), bytes.end())); }
    void handleReceivedData(ByteView bytes) override {
        const Bytes chunk(bytes.begin(), bytes.end());
        // Recorded before any message is raised, matching the order in which RefCustom::receive
        // delivers.
        trace.push_back({Entry::Kind::Chunk, chunk});
        // The invoker must have been set before the first chunk arrives.
        for (const Bytes& message : script.handle(chunk)) invoker->InvokeOnDataReceived(message);
    }
    // Keeps the latest pointer without owning it and counts the calls, so that checkCustom can
    // tell a missing or repeated introduction from a single one.
    void setInvokeOnDataReceived(IInvokeOnDataReceived* value) override {
        invoker = value;
        ++introductions;
    }

    CustomScript script;
    Trace& trace;
    IInvokeOnDataReceived* invoker = nullptr;
    int introductions = 0;
};

}  // namespace

// Zero pieces are allowed, so the empty terminator text is covered too.
std::optional<std::string> checkOneCharTerminator(const std::uint8_t* data, std::size_t size) {
    return checkTerminatorBased(data, size, 0, 1);
}

std::optional<std::string> checkTerminatorText(const std::uint8_t* data, std::size_t size) {
    return checkTerminatorBased(data, size, 2, 6);
}

std::optional<std::string> checkBytesTerminator(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const Bytes terminator = in.bytes(in.u8() % 9);
    const bool append = in.flag();
    const Scenario scenario = parseScenario(in, kBudget);
    // The reference decides whether this setting has a model at all, and that answer is also what
    // the real run is told to expect.
    const auto model = referenceBytesTerminatorBased(terminator, append);
    const RealRun real = runReal([&](BluetoothHelper& h, Trace&) { h.setBytesTerminatorBasedStream(terminator, append); },
                                 model != nullptr, scenario);
    return finish("terminator bytes " + hexOf(terminator) + (append ? " appended" : " not appended"), model.get(), real,
                  scenario);
}

// This framing has no settings, so the whole input goes to the scenario.
std::optional<std::string> checkLength(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const Scenario scenario = parseScenario(in, kLengthBudget);
    const auto model = referenceLengthBased();
    const RealRun real = runReal([](BluetoothHelper& h, Trace&) { h.setLengthBasedStream(); }, true, scenario);
    return finish("length framing", model.get(), real, scenario);
}

std::optional<std::string> checkFixedLength(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    std::int64_t length = 0;
    const std::uint8_t pick = in.u8();
    // The low three bits choose the case, so half of all pick values reach the default and its
    // short lengths of 1 to 32, which complete messages often.
    switch (pick % 8) {
        case 0: length = 0; break;
        // Widened before negating, giving -1 for 0 and -65536 for 65535.
        case 1: length = -static_cast<std::int64_t>(in.u16()) - 1; break;
        // Bit 3 plays no part in choosing the case, so it is free to choose the extreme: 0x0A
        // gives the maximum and 0x02 the minimum.
        case 2: length = (pick & 0x08) != 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min(); break;
        // Ranges from 1 to 65536, so some lengths exceed kBudget.
        case 3: length = static_cast<std::int64_t>(in.u16()) + 1; break;
        default: length = 1 + in.u8() % 32; break;
    }
    const Scenario scenario = parseScenario(in, kBudget);
    const auto model = referenceFixedLengthBased(length);
    const RealRun real =
        runReal([&](BluetoothHelper& h, Trace&) { h.setFixedLengthBasedStream(length); }, model != nullptr, scenario);
    return finish("fixed length " + std::to_string(length), model.get(), real, scenario);
}

std::optional<std::string> checkCustom(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    // Const, so handle cannot run on it and its buffer stays empty; the model and the manager both
    // start from clean copies.
    const CustomScript script(in);
    const Scenario scenario = parseScenario(in, kBudget);
    RefCustom model(script);
    // Declared out here because the later callbacks need the object that install creates; install
    // must run before either of them.
    std::shared_ptr<ScriptedStreamManager> manager;
    const auto install = [&](BluetoothHelper& h, Trace& trace) {
        manager = std::make_shared<ScriptedStreamManager>(script, trace);
        h.setCustomStreamManager(manager);
    };
    const auto checkIntroduction = [&](const std::shared_ptr<BluetoothStreamManager>& framing) -> std::optional<std::string> {
        // The count is tested first, so a missing introduction is reported as 0 times and not as a
        // wrong pointer.
        if (manager->introductions != 1) return "setInvokeOnDataReceived ran " + std::to_string(manager->introductions) + " times";
        if (manager->invoker != dynamic_cast<IInvokeOnDataReceived*>(framing.get())) {
            return std::string("the invoker handed over is not the custom framing");
        }
        return std::nullopt;
    };
    // Raises a message through the pointer the library handed over, the counterpart of
    // RefCustom::invoke.
    const auto invoke = [&](const Op& op) { manager->invoker->InvokeOnDataReceived(op.data); };
    const RealRun real = runReal(install, true, scenario, checkIntroduction, invoke);
    return finish(script.describe(), &model, real, scenario);
}

}  // namespace corvel::fuzz
