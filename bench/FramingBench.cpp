// Receive throughput, long messages and the send path of the five built-in
// framings, each beside the plain memory work that it cannot beat.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "BenchSupport.h"
#include "FramingInputs.h"
#include "Registry.h"
#include "stream/BluetoothStreamManager.h"

namespace corvel::bench {
namespace {

// Bytes of messages per receive pass: large enough that per-pass overhead
// vanishes, small enough to stay in the caches for framing and reference alike.
constexpr std::size_t kPassBytes = 256 * 1024;
// Length is the one framing that does not use this size. With a one-byte terminator, 1 MiB in
// 20-byte chunks arrives in 52429 pieces, so work repeated over the whole buffer at each arrival
// shows up clearly against the long-base run.
constexpr std::size_t kLongMessage = 1024 * 1024;
// The length framing's 16-bit length field cannot announce more.
constexpr std::size_t kLongestLengthFrame = 0xFFFF;
constexpr std::size_t kLongChunk = 20;
constexpr std::size_t kLongBaseMessage = 256;

// Call it after the timed loop, when iterations() is the number of passes actually run.
std::uint64_t passes(const benchmark::State& state) { return static_cast<std::uint64_t>(state.iterations()); }

// Must agree with the `text` choice in makeReceiveInput: the terminator framings need payloads
// free of terminator bytes, while the other two cut by count and can carry any byte.
bool isText(Framing framing) { return framing != Framing::Length && framing != Framing::FixedLength; }

// Inputs are built once, on first use, outside the timed loops.
const ReceiveInput& inputFor(Framing framing, std::size_t messageSize, std::size_t chunkSize, std::size_t messages) {
    using Key = std::tuple<int, std::size_t, std::size_t, std::size_t>;
    // The map owns each input through a unique_ptr and nothing is erased, so a returned reference
    // stays valid while later cases add entries. A reference run and its framing ask with the same
    // key and so read the very same bytes.
    static std::map<Key, std::unique_ptr<ReceiveInput>> cache;
    auto& slot = cache[Key{static_cast<int>(framing), messageSize, chunkSize, messages}];
    if (!slot) slot = std::make_unique<ReceiveInput>(makeReceiveInput(framing, messageSize, chunkSize, messages));
    return *slot;
}

// 262144 / 16 gives 16384 messages and 262144 / 4096 gives 64. The lower bound of 1 keeps a size
// above kPassBytes from yielding an empty pass; messageSize must not be zero.
std::size_t messagesPerPass(std::size_t messageSize) { return std::max<std::size_t>(1, kPassBytes / messageSize); }

// Takes the messages cut by the reference kernels and keeps the two totals that delivered()
// checks. DoNotOptimize stops the compiler from dropping the copy whose cost is being measured.
struct MessageSink {
    void take(const ByteArray& message) {
        benchmark::DoNotOptimize(message.data());
        ++messages;
        bytes += message.size();
    }
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
};

// memchr for each terminator (restarted at every chunk, as data arrives no
// faster) and one copy of each message into a fresh byte array. Messages are
// copied straight out of the contiguous stream, so no buffering is paid.
void referenceTerminator(const ReceiveInput& input, const ByteArray& terminator, MessageSink& sink) {
    const std::size_t t = terminator.size();
    // The terminator must not be empty, since its first byte is what memchr looks for;
    // runReference comes here only for the three terminator framings.
    const std::uint8_t first = terminator[0];
    const std::uint8_t* streamEnd = input.stream.data() + input.stream.size();
    const std::uint8_t* messageStart = input.stream.data();
    const std::uint8_t* resume = messageStart;
    for (const ByteView chunk : input.chunks) {
        const std::uint8_t* end = chunk.data() + chunk.size();
        // A terminator that began at the end of the previous chunk may have been completed with
        // bytes of this one. Starting at `resume` skips those bytes instead of searching them
        // again.
        const std::uint8_t* p = std::max(chunk.data(), resume);
        while (p < end) {
            const auto* hit = static_cast<const std::uint8_t*>(std::memchr(p, first, static_cast<std::size_t>(end - p)));
            if (hit == nullptr) break;
            // For a one-byte terminator the memchr hit is the whole match. For "##" the second
            // byte is compared in the contiguous stream, even past this chunk's end, once it is
            // clear that the stream still holds two bytes from the hit on.
            if (t > 1 && (streamEnd - hit < static_cast<std::ptrdiff_t>(t) ||
                          std::memcmp(hit + 1, terminator.data() + 1, t - 1) != 0)) {
                // A first byte without the rest is payload: the search moves on by one while
                // messageStart stays, so the byte remains in the message.
                p = hit + 1;
                continue;
            }
            // With 16-byte messages and "##" the first hit is at offset 16: bytes 0 to 15 are
            // copied without the terminator, then messageStart and p move to 18.
            sink.take(ByteArray(messageStart, hit));
            messageStart = hit + t;
            p = messageStart;
        }
        // After a miss p is still below `end`, but the rest of the chunk has been searched, so the
        // next search starts at `end`. After a match across the boundary p is already beyond `end`
        // and wins.
        resume = std::max(p, end);
    }
}

// One copy of each payload into a fresh byte array.
void referenceLength(const ReceiveInput& input, MessageSink& sink) {
    const std::uint8_t* p = input.stream.data();
    const std::uint8_t* end = p + input.stream.size();
    // makeReceiveInput lays down whole frames only, so four remaining bytes mean a complete header
    // with its payload behind it. The two leading 0x55 bytes are skipped without a check.
    while (end - p >= 4) {
        // High byte first: 0x10 and 0x00 give 4096.
        const std::size_t length = std::size_t{p[2]} << 8 | p[3];
        sink.take(ByteArray(p + 4, p + 4 + length));
        p += 4 + length;
    }
}

void referenceFixed(const ReceiveInput& input, MessageSink& sink) {
    const std::size_t size = input.messageSize;
    const std::uint8_t* p = input.stream.data();
    const std::uint8_t* end = p + input.stream.size();
    // The stream is a whole number of messages, so nothing is left over at the end. The size must
    // not be zero, or p would never advance.
    for (; static_cast<std::size_t>(end - p) >= size; p += size) sink.take(ByteArray(p, p + size));
}

// The two setters take totals over all passes, from which the library derives rates, while the
// counters describe one pass: for 16-byte one-char messages 16384 items and 278528 wire bytes,
// terminators included.
void setCounters(benchmark::State& state, const ReceiveInput& input) {
    const auto passes = static_cast<std::int64_t>(state.iterations());
    state.SetBytesProcessed(passes * static_cast<std::int64_t>(input.stream.size()));
    state.SetItemsProcessed(passes * static_cast<std::int64_t>(input.messages));
    state.counters["wire_bytes"] = static_cast<double>(input.stream.size());
    state.counters["items"] = static_cast<double>(input.messages);
}

// Both totals must match, since a framing that cut in the wrong places could still deliver the
// right number of messages. On a mismatch the run is marked as failed and the callers leave the
// counters unset.
bool delivered(benchmark::State& state, std::uint64_t messages, std::uint64_t bytes, const ReceiveInput& input,
               std::uint64_t passes) {
    if (messages == passes * input.messages && bytes == passes * input.payloadBytes) return true;
    state.SkipWithError("the messages delivered do not match the input");
    return false;
}

void runReference(benchmark::State& state, Framing framing, std::size_t messageSize, std::size_t chunkSize) {
    const ReceiveInput& input = inputFor(framing, messageSize, chunkSize, messagesPerPass(messageSize));
    const ByteArray terminator = terminatorOf(framing);
    MessageSink sink;
    for (auto _ : state) {
        // Chosen once per pass and not per message, so the branch hardly weighs against a pass of
        // about 256 KiB.
        if (framing == Framing::Length) {
            referenceLength(input, sink);
        } else if (framing == Framing::FixedLength) {
            referenceFixed(input, sink);
        } else {
            referenceTerminator(input, terminator, sink);
        }
        benchmark::ClobberMemory();
    }
    if (delivered(state, sink.messages, sink.bytes, input, passes(state))) setCounters(state, input);
}

void feed(BluetoothStreamManager& framing, const ReceiveInput& input) {
    for (const ByteView chunk : input.chunks) framing.OnMessageReceived(chunk);
}

void runReceive(benchmark::State& state, Framing framing, std::size_t messageSize, std::size_t chunkSize) {
    const ReceiveInput& input = inputFor(framing, messageSize, chunkSize, messagesPerPass(messageSize));
    auto helper = BenchHelper::create();
    chooseFraming(*helper, framing, messageSize, false);
    // Fetched only after chooseFraming, which selects the framing under test. This one framing
    // serves every pass, so the listener's totals below cover the whole run.
    const std::shared_ptr<BluetoothStreamManager> manager = helper->getStreamManager();
    for (auto _ : state) feed(*manager, input);
    const CountingListener& events = helper->events();
    if (delivered(state, events.messages, events.bytes, input, passes(state))) setCounters(state, input);
}

// A fresh framing for every pass, built and torn down outside the timing, so
// that the growth of its buffer is part of what is measured.
void runFreshPasses(benchmark::State& state, Framing framing, std::size_t messageSize, std::size_t messages) {
    const ReceiveInput& input = inputFor(framing, messageSize, kLongChunk, messages);
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto helper = BenchHelper::create();
        chooseFraming(*helper, framing, messageSize, false);
        const std::shared_ptr<BluetoothStreamManager> manager = helper->getStreamManager();
        state.ResumeTiming();
        feed(*manager, input);
        state.PauseTiming();
        // Each pass has a listener of its own, so its counts are added up here, with the timer
        // paused, before the helper goes out of scope.
        count += helper->events().messages;
        bytes += helper->events().bytes;
        state.ResumeTiming();
    }
    if (delivered(state, count, bytes, input, passes(state))) setCounters(state, input);
}

std::size_t longMessageSize(Framing framing) { return framing == Framing::Length ? kLongestLengthFrame : kLongMessage; }

void runLong(benchmark::State& state, Framing framing) { runFreshPasses(state, framing, longMessageSize(framing), 1); }

// The same number of bytes as the long message, as 256-byte messages.
void runLongBase(benchmark::State& state, Framing framing) {
    // 1048576 / 256 gives 4096 messages. For Length, 65535 / 256 rounds down to 255 messages,
    // which is 65280 payload bytes.
    runFreshPasses(state, framing, kLongBaseMessage, std::max<std::size_t>(1, longMessageSize(framing) / kLongBaseMessage));
}

void runSend(benchmark::State& state, Framing framing, std::size_t messageSize) {
    auto helper = BenchHelper::create();
    // Appending is on here, unlike in the receive runs, so that the terminator framings write the
    // full frame that frameOf predicts.
    chooseFraming(*helper, framing, messageSize, true);
    const ByteArray payload = messageBytes(messageSize, isText(framing), 7);
    for (auto _ : state) helper->sendBData(payload);
    // A 16-byte payload must leave as 17, 18, 18, 20 or 16 bytes, in the order of kFramings. The
    // radio's counters start at zero with the new helper, so a send split over two writes, or a
    // write made during set-up, fails the check.
    const std::uint64_t expected = frameOf(framing, payload).size() * passes(state);
    if (helper->radio().writes != passes(state) || helper->radio().written != expected) {
        state.SkipWithError("the frames written do not match the payload");
        return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["items"] = 1;
    // kIsRate makes the library divide the count by the measured time.
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One fresh byte array holding the frame, written once: the least a send does.
void runSendReference(benchmark::State& state, Framing framing, std::size_t messageSize) {
    auto helper = BenchHelper::create();
    const ByteArray payload = messageBytes(messageSize, isText(framing), 7);
    const ByteArray terminator = terminatorOf(framing);
    ITransceiver& radio = helper->radio();
    for (auto _ : state) {
        ByteArray frame;
        // Leaves room for a header and a terminator whichever framing it is, so the inserts below
        // never reallocate and each pass pays for one allocation.
        frame.reserve(payload.size() + 4 + terminator.size());
        if (framing == Framing::Length) {
            const std::uint8_t header[4] = {0x55, 0x55, static_cast<std::uint8_t>(payload.size() >> 8),
                                            static_cast<std::uint8_t>(payload.size() & 0xFF)};
            frame.insert(frame.end(), header, header + 4);
        }
        frame.insert(frame.end(), payload.begin(), payload.end());
        frame.insert(frame.end(), terminator.begin(), terminator.end());
        radio.write(ByteView(frame));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["items"] = 1;
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Gives for instance "receive/text/msg:256/chunk:20". Registry.h lists this pattern as shared with
// the summary, so a change has to be made in all three places.
std::string caseName(const char* kind, Framing framing, std::size_t messageSize, std::size_t chunkSize) {
    return std::string(kind) + "/" + framingName(framing) + "/msg:" + std::to_string(messageSize) +
           "/chunk:" + std::to_string(chunkSize);
}

}  // namespace

void registerFramingBenchmarks() {
    for (const Framing framing : kFramings) {
        for (const std::size_t message : kMessageSizes) {
            // The sizes range from a message spread over many chunks (4096 bytes in pieces of 20)
            // to many messages in one chunk (16 bytes in pieces of 4096).
            for (const std::size_t chunk : kChunkSizes) {
                // Each reference runs right before its framing, so that both see the same machine state.
                benchmark::RegisterBenchmark(caseName("reference", framing, message, chunk).c_str(), runReference,
                                             framing, message, chunk)
                    ->Unit(benchmark::kMicrosecond);
                benchmark::RegisterBenchmark(caseName("receive", framing, message, chunk).c_str(), runReceive, framing,
                                             message, chunk)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    for (const Framing framing : kFramings) {
        const std::string name = framingName(framing);
        benchmark::RegisterBenchmark(("long-base/" + name).c_str(), runLongBase, framing)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("long/" + name).c_str(), runLong, framing)->Unit(benchmark::kMicrosecond);
    }
    for (const Framing framing : kFramings) {
        for (const std::size_t message : kMessageSizes) {
            const std::string suffix = std::string(framingName(framing)) + "/msg:" + std::to_string(message);
            // No Unit() here: a single send is short, so the library's default of nanoseconds
            // stays.
            benchmark::RegisterBenchmark(("send-reference/" + suffix).c_str(), runSendReference, framing, message);
            benchmark::RegisterBenchmark(("send/" + suffix).c_str(), runSend, framing, message);
        }
    }
}

}  // namespace corvel::bench
