#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "support/ReferenceFramings.h"

namespace corvel {
class BluetoothHelper;
class BluetoothStreamManager;
}  // namespace corvel

namespace corvel::fuzz {

// One observable effect, in the order it happened: a message reaching the
// listener, a frame written to the radio, a chunk reaching a host-defined
// framing, or any other (unexpected) event, named in `bytes`.
struct Entry {
    enum class Kind { Binary, Text, Write, Chunk, Other };
    Kind kind;
    Bytes bytes;
    bool operator==(const Entry& other) const { return kind == other.kind && bytes == other.bytes; }
};
using Trace = std::vector<Entry>;

// What a scenario does after the framing was chosen.
struct Op {
    enum class Kind {
        Feed,            // the radio delivers a chunk
        Send,            // the host sends one message
        ToggleListener,  // the listener is removed, or set again
        Invoke,          // a host-defined framing hands back a message on its own
    };
    Kind kind;
    Bytes data;
};

struct Scenario {
    // The listener sends every message it gets straight back (the common host
    // reply from inside a callback).
    bool echo = false;
    std::vector<Op> ops;
};

// Reads the operations that follow the settings. Generated runs (a length and
// a short repeated pattern) reach large messages from small inputs; all
// generated chunks together stay within `feedBudget` bytes, and the generated
// sends within a fixed budget that still allows a few past 65535 bytes.
Scenario parseScenario(FuzzInput& in, std::size_t feedBudget);

// The expected trace: the reference framing (null: the choice was refused)
// under the scenario.
Trace runReference(ReferenceFraming* model, const Scenario& scenario);

// Runs the scenario on a real helper: `choose` makes the framing choice, then
// the helper is connected and listening, and the operations are replayed
// through its transceiver and its send operation. Returns the trace, or the
// description of a broken expectation (a framing chosen that should have been
// refused, a send that failed, ...).
struct RealRun {
    Trace trace;
    std::optional<std::string> problem;
};
// `choose` gets the trace too, for a host-defined framing that records into it.
using ChooseFraming = std::function<void(BluetoothHelper&, Trace&)>;
using FramingCheck = std::function<std::optional<std::string>(const std::shared_ptr<BluetoothStreamManager>&)>;
RealRun runReal(const ChooseFraming& choose, bool expectFraming, const Scenario& scenario,
                const FramingCheck& checkFraming = nullptr,
                const std::function<void(const Op&)>& onInvoke = nullptr);

// Null when both traces agree; otherwise where and how they differ.
std::optional<std::string> compareTraces(const Trace& expected, const Trace& actual);

std::string describe(const Entry& entry);

}  // namespace corvel::fuzz
