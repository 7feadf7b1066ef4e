/*
 * Turns fuzzer bytes into a list of operations and plays that list twice, once against a reference
 * framing model and once against the real helper, so that the two traces can be compared entry by
 * entry. Both sides append to a trace in the order effects happen, which makes order as
 * significant as content. On the real side a recording transceiver and a recording listener share
 * one trace by reference. The helper behind them lives for the whole process, so one run has to
 * finish before the next begins.
 */
#include "FramingScenario.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/BluetoothEventListener.h"
#include "core/BluetoothHelper.h"
#include "stream/BasicTransceiver.h"
#include "support/NoRadioHelper.h"
#include "stream/BluetoothStreamManager.h"

namespace corvel::fuzz {
namespace {

// Every frame written, into the shared trace.
class TraceTransceiver : public BasicTransceiver {
public:
    explicit TraceTransceiver(Trace& trace) : trace_(trace) {}
    using BasicTransceiver::write;
    // Copies the bytes, since a view does not own what it points to and the entry is read after
    // the run.
    void write(ByteView bytes) override { trace_.push_back({Entry::Kind::Write, Bytes(bytes.begin(), bytes.end())}); }

private:
    Trace& trace_;
};

// Every event, into the shared trace; messages are also handed to `onMessage`.
class TraceListener : public BluetoothEventListener {
public:
    explicit TraceListener(Trace& trace) : trace_(trace) {}

    // Called after the message is recorded, so an echoed frame lands behind its message in the
    // trace, the order runReference also produces. Left empty when the scenario has no echo.
    std::function<void(ByteView)> onMessage;

    void OnDataReceived(const std::string& text) override {
        trace_.push_back({Entry::Kind::Text, Bytes(text.begin(), text.end())});
        if (onMessage) onMessage(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    void OnBinaryDataReceived(ByteView bytes) override {
        trace_.push_back({Entry::Kind::Binary, Bytes(bytes.begin(), bytes.end())});
        if (onMessage) onMessage(bytes);
    }
    void OnConnected() override { other("OnConnected"); }
    void OnConnectionFailed() override { other("OnConnectionFailed"); }
    void OnScanEnded() override { other("OnScanEnded"); }
    void OnServiceNotFound(const std::string&) override { other("OnServiceNotFound"); }
    void OnCharacteristicNotFound(const std::string&, const std::string&) override { other("OnCharacteristicNotFound"); }
    void OnCharacteristicChanged(ByteView, const BluetoothHelperCharacteristic&) override {
        other("OnCharacteristicChanged");
    }

private:
    // The reference run never records an entry of this kind, so a single such event is enough to
    // make the comparison fail, with the event's name in the description.
    void other(const std::string& name) { trace_.push_back({Entry::Kind::Other, Bytes(name.begin(), name.end())}); }
    Trace& trace_;
};

// The radio-independent helper with no radio behind it, one for the whole
// process: ids are never handed out twice, so a helper per input would stop
// the run after 65,535 inputs. Each run puts it back to its state right after
// creation (no framing, listener, connection or error) with a fresh radio
// that records into that run's trace.
class FramingHelper : public test::NoRadioHelper {
public:
    static std::shared_ptr<FramingHelper> reuse(Trace& trace) {
        // The constructor is private, which rules out std::make_shared; the lambda is inside a
        // member and may call new. The device search runs once here, not on each reuse.
        static const std::shared_ptr<FramingHelper> helper = [] {
            std::shared_ptr<FramingHelper> made(new FramingHelper());
            made->searchForDevice();
            return made;
        }();
        helper->resetForReuse();
        // A new radio is needed for each run because a TraceTransceiver is bound to one trace for
        // life. The typed pointer is kept here so that runReal can push received chunks through
        // radio(), which must not be called before reuse() has set it.
        helper->radio_ = std::make_shared<TraceTransceiver>(trace);
        helper->setTransceiver(helper->radio_);
        return helper;
    }

    TraceTransceiver& radio() { return *radio_; }

private:
    FramingHelper() : NoRadioHelper("device") {}
    std::shared_ptr<TraceTransceiver> radio_;
};

// Repeats a pattern of 1 to 8 input bytes up to the wanted length. With a first byte of 9 the
// pattern has 1 + 9 % 8 = 2 bytes; if these are AB CD, length 5 gives AB CD AB CD AB. An exhausted
// input falls back to a single zero byte, which also keeps the modulo below from dividing by zero.
Bytes generated(FuzzInput& in, std::size_t length) {
    const std::size_t patternLength = 1 + in.u8() % 8;
    Bytes pattern = in.bytes(patternLength);
    if (pattern.empty()) pattern.push_back(0);
    Bytes out(length);
    for (std::size_t k = 0; k < length; ++k) out[k] = pattern[k % pattern.size()];
    return out;
}

std::string hex(const Bytes& bytes, std::size_t limit = 48) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t k = 0; k < bytes.size() && k < limit; ++k) {
        if (k > 0) out.push_back(' ');
        out.push_back(digits[bytes[k] >> 4]);
        out.push_back(digits[bytes[k] & 0x0F]);
    }
    if (bytes.size() > limit) out += " ...";
    return out;
}

}  // namespace

// A two-byte write of 02 41 reads "write[2] 02 41". The bracketed size is the full one, even where
// the hex dump is cut off after 48 bytes.
std::string describe(const Entry& entry) {
    const char* kind = "?";
    switch (entry.kind) {
        case Entry::Kind::Binary: kind = "binary"; break;
        case Entry::Kind::Text: kind = "text"; break;
        case Entry::Kind::Write: kind = "write"; break;
        case Entry::Kind::Chunk: kind = "chunk"; break;
        case Entry::Kind::Other: return "event " + std::string(entry.bytes.begin(), entry.bytes.end());
    }
    return std::string(kind) + "[" + std::to_string(entry.bytes.size()) + "] " + hex(entry.bytes);
}

Scenario parseScenario(FuzzInput& in, std::size_t feedBudget) {
    // A few sends past the 16-bit limit, but not thousands of them.
    constexpr std::size_t sendBudget = 1 << 18;
    Scenario scenario;
    scenario.echo = in.flag();
    std::size_t fed = 0;
    std::size_t sent = 0;
    // Each pass takes at least the operation byte, so the loop ends with the input.
    while (!in.empty()) {
        const std::uint8_t op = in.u8();
        Op next{Op::Kind::Feed, {}};
        switch (op % 8) {
            case 0:
            case 1:
            case 2:
            case 3:
                // At most 255 bytes, taken literally from the input and not charged to the feed
                // budget.
                next.data = in.bytes(in.u8());
                break;
            case 4:
                next.kind = Op::Kind::Send;
                next.data = in.bytes(in.u8());
                break;
            case 5:
            case 6: {
                next.kind = op % 8 == 5 ? Op::Kind::Feed : Op::Kind::Send;
                // Mostly short runs; now and then long ones, and runs just
                // around the 16-bit limit of the length framing.
                std::size_t length = 0;
                switch (in.u8() % 4) {
                    case 0: length = in.u8(); break;
                    case 1: length = in.u16() % 1024u; break;
                    case 2: length = in.u16(); break;
                    // Gives 65530 to 65541: a remainder of 5 is exactly 65535, and 6 is the first
                    // length beyond 16 bits.
                    default: length = 65530u + in.u8() % 12u; break;
                }
                std::size_t& spent = next.kind == Op::Kind::Feed ? fed : sent;
                // Trims the run to what is left: with a feed budget of 100 and 80 already fed, a
                // run of 50 becomes 20. As spent can never pass its budget, the unsigned
                // subtraction does not wrap. Once the budget is used up, the operation stays in
                // the scenario with empty data.
                length = std::min(length, (next.kind == Op::Kind::Feed ? feedBudget : sendBudget) - spent);
                spent += length;
                next.data = generated(in, length);
                break;
            }
            default:
                // Bit 3 splits the remaining case: operation byte 7 toggles the listener, 15
                // invokes.
                next.kind = (op & 0x08) != 0 ? Op::Kind::Invoke : Op::Kind::ToggleListener;
                if (next.kind == Op::Kind::Invoke) next.data = in.bytes(in.u8() % 32);
                break;
        }
        scenario.ops.push_back(std::move(next));
    }
    return scenario;
}

Trace runReference(ReferenceFraming* model, const Scenario& scenario) {
    Trace trace;
    bool listening = true;
    // Captures listening by reference, so a toggle affects the deliveries after it. Chunks are
    // recorded before that test because they go to the framing itself, whether or not a listener
    // is set.
    const ReferenceFraming::Deliver deliver = [&](const Delivery& message) {
        if (message.chunk) {
            trace.push_back({Entry::Kind::Chunk, message.bytes});
            return;
        }
        if (!listening) return;  // no listener: the message is dropped
        trace.push_back({message.text ? Entry::Kind::Text : Entry::Kind::Binary, message.bytes});
        if (scenario.echo) {
            if (std::optional<Bytes> frame = model->frame(message.bytes)) trace.push_back({Entry::Kind::Write, *frame});
        }
    };
    for (const Op& op : scenario.ops) {
        switch (op.kind) {
            case Op::Kind::Feed:
                if (model) model->receive(op.data, deliver);
                break;
            case Op::Kind::Send:
                if (model) {
                    // A message the model cannot frame leaves no entry; the real send must then
                    // write nothing and still not throw, as runReal reports a throwing send as a
                    // problem.
                    if (std::optional<Bytes> frame = model->frame(op.data)) trace.push_back({Entry::Kind::Write, *frame});
                }
                break;
            case Op::Kind::ToggleListener:
                listening = !listening;
                break;
            case Op::Kind::Invoke:
                if (model) model->invoke(op.data, deliver);
                break;
        }
    }
    return trace;
}

// Stops at the first broken expectation and returns the trace recorded so far, so problem has to
// be looked at before the traces are compared.
RealRun runReal(const ChooseFraming& choose, bool expectFraming, const Scenario& scenario,
                const FramingCheck& checkFraming, const std::function<void(const Op&)>& onInvoke) {
    RealRun run;
    auto helper = FramingHelper::reuse(run.trace);
    helper->InvokeOnConnected();  // before the listener is set: no event
    auto listener = std::make_shared<TraceListener>(run.trace);
    helper->setOnEventReceivedListener(listener);

    choose(*helper, run.trace);
    const std::shared_ptr<BluetoothStreamManager> framing = helper->getStreamManager();
    if ((framing != nullptr) != expectFraming) {
        run.problem = expectFraming ? "the framing choice was refused" : "a framing was chosen that should be refused";
        return run;
    }
    if (checkFraming) {
        // Receives a null pointer when a refusal was expected and happened, so a check passed
        // along with expectFraming false must cope with that.
        if (auto problem = checkFraming(framing)) {
            run.problem = problem;
            return run;
        }
    }
    try {
        helper->startListening();
        if (!framing) run.problem = "startListening succeeded without a framing";
    } catch (const BluetoothHelperFailure& failure) {
        // Failing is the right outcome without a framing, but only if the helper also recorded
        // error 4.
        if (framing) run.problem = std::string("startListening failed: ") + failure.what();
        else if (helper->getLastError() != 4) run.problem = "startListening without framing did not record error 4";
    }
    if (run.problem) return run;

    // Sends from inside a delivery, as a host replying from its callback does.
    std::optional<std::string> echoProblem;
    if (scenario.echo) {
        listener->onMessage = [&](ByteView message) {
            try {
                helper->sendBData(ByteArray(message.begin(), message.end()));
            } catch (const std::exception& e) {
                // The exception is caught here so that it does not unwind through the framing that
                // is in the middle of delivering; the text is picked up after the current
                // operation.
                echoProblem = std::string("a reply sent from inside a delivery failed: ") + e.what();
            }
        };
    }

    bool listening = true;
    for (const Op& op : scenario.ops) {
        switch (op.kind) {
            case Op::Kind::Feed:
                helper->radio().InvokeMessageReceived(op.data);
                break;
            case Op::Kind::Send:
                try {
                    helper->sendBData(op.data);
                    if (!framing) run.problem = "a send succeeded without a framing";
                } catch (const BluetoothHelperFailure& failure) {
                    if (framing) run.problem = std::string("a send failed: ") + failure.what();
                    else if (helper->getLastError() != 4) run.problem = "a send without framing did not record error 4";
                }
                break;
            case Op::Kind::ToggleListener:
                listening = !listening;
                // The same listener object is set again, so its trace and echo handler survive the
                // gap.
                helper->setOnEventReceivedListener(listening ? listener : nullptr);
                break;
            case Op::Kind::Invoke:
                if (onInvoke) onInvoke(op);
                break;
        }
        if (echoProblem) run.problem = echoProblem;
        if (run.problem) return run;
    }
    return run;
}

// Compares the shared prefix first, so a differing entry is reported ahead of a differing count.
// With three entries expected and the first two seen, the message names expected[2] as the first
// missing one.
std::optional<std::string> compareTraces(const Trace& expected, const Trace& actual) {
    const std::size_t common = std::min(expected.size(), actual.size());
    for (std::size_t k = 0; k < common; ++k) {
        if (!(expected[k] == actual[k])) {
            return "entry " + std::to_string(k) + ": expected " + describe(expected[k]) + ", got " + describe(actual[k]);
        }
    }
    if (expected.size() != actual.size()) {
        const bool missing = expected.size() > actual.size();
        const Entry& first = missing ? expected[common] : actual[common];
        return std::to_string(expected.size()) + " entries expected, " + std::to_string(actual.size()) + " seen; first " +
               (missing ? "missing: " : "extra: ") + describe(first);
    }
    return std::nullopt;
}

}  // namespace corvel::fuzz
