// The C interface under a random host: a random small world on the simulated
// radio, then a random sequence of exported calls with random arguments
// (null and unknown handles, null texts, invalid UTF-8, null bytes with a
// positive length, negative lengths, indexes outside every list), with
// callbacks that call back into the plug-in. Besides not crashing (the
// sanitizers watch memory and undefined behaviour), every result must be one
// the C interface documents for its arguments.
//
// The plug-in's state lives for the whole process (instances are never
// destroyed), so each input starts from an empty simulated world but meets the
// instances earlier inputs left behind; at most kMaxInstances are ever made.

#include <array>
#include <map>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "../support/Checks.h"
#include "../support/FuzzInput.h"
#include "corvel/corvel.h"
#include "corvel/corvel_sim.h"

namespace corvel::fuzz {
namespace {

// create() does nothing once this many handles are stored, since they stay in the process state
// from input to input.
constexpr std::size_t kMaxInstances = 2048;
// Also bounds the invokers, of which at most four times as many are kept.
constexpr std::size_t kMaxBridges = 256;
// Limits the steps of one input. The loop ends earlier when the input runs out, as each step takes
// at least its selector byte.
constexpr int kMaxOps = 400;

// The three UUIDs also appear in kTexts, this one in lower case, so random GATT calls can name
// what buildWorld creates.
const char* const kUart = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";
const char* const kUartTx = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";
const char* const kUartRx = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";

// Texts a host may pass: names of the world's devices, UUIDs in every form,
// invalid UTF-8 of every kind, empty, long.
const std::array<const char*, 24> kTexts = {
    "",
    "le0",
    "le1",
    "le2",
    "cl0",
    "cl1",
    "aa-bb-cc-dd-ee-01",
    "AA:BB:CC:DD:EE:01",
    "FFE0",
    "ffe1",
    "DFB0",
    "6e400001-b5a3-f393-e0a9-e50e24dcca9e",
    "6E400002-B5A3-F393-E0A9-E50E24DCCA9E",
    "6E400003-B5A3-F393-E0A9-E50E24DCCA9E",
    "0000FFE0-0000-1000-8000-00805F9B34FB",
    "\n",
    "\r\n",
    "##",
    "\xC3\xA9t\xC3\xA9",
    "\xFF\xFE",              // never valid
    "\xC3",                  // truncated sequence
    "\xC0\xAF",              // overlong
    "\xED\xA0\x80",          // surrogate
    "\xF4\x90\x80\x80",      // past U+10FFFF
};

// 703 bytes ending in a three-byte character. A result cut inside that character is no longer
// valid UTF-8, which expectText reports.
std::string longText() { return std::string(700, 'x') + "\xE2\x82\xAC"; }

// Walks the text one code point at a time; the empty text is valid because the loop does not run.
bool validUtf8(const char* text) {
    const std::size_t size = std::strlen(text);
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text);
    std::size_t pos = 0;
    while (pos < size) {
        utf8proc_int32_t codePoint = 0;
        // The remaining size keeps the decoder inside the text, so a lone 0xC3 at the end is an
        // error. The five bytes of the accented pool text are taken as 2, 1 and 2.
        const utf8proc_ssize_t used = utf8proc_iterate(bytes + pos, static_cast<utf8proc_ssize_t>(size - pos), &codePoint);
        if (used <= 0) return false;
        pos += static_cast<std::size_t>(used);
    }
    return true;
}

// Lets identity() skip the upper-case comparison for texts where asciiUpper says nothing about the
// non-ASCII letters.
bool asciiOnly(const std::string& text) {
    for (char c : text) {
        // Without the cast a signed char holding 0xC3 would be negative and pass as ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Changes only a to z, whatever the locale, so separators stay: aa-bb becomes AA-BB.
std::string asciiUpper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The state that outlives one input: the instances and bridges made so far.
struct Process {
    // Kept from oldest to newest and only appended to. handle() and the clean-up in
    // checkCInterface count back from the end and rely on that order.
    std::vector<void*> instances;
    // Filled by create() for nonzero ids and not emptied between inputs, so a late callback for an
    // older instance still resolves.
    std::unordered_map<std::int32_t, void*> byId;
    std::vector<void*> bridges;
    // Handed over through setInvokeOnDataReceived. They stay usable as arguments in later inputs.
    std::vector<void*> invokers;
};

// Built on first use and shared by the host callbacks, which get only an id and have no other way
// to reach the instances.
Process& process() {
    static Process p;
    return p;
}

// What one input does and what went wrong first.
struct Run {
    // Only the first failure is kept, and it also stops the loop over the steps.
    std::optional<std::string> problem;
    // A bit mask from the first input byte: 0x01 connected, 0x02 connection failed, 0x04 scan
    // ended, 0x08 text, 0x10 binary data, 0x20 characteristic changed, 0x40 custom framing.
    std::uint8_t reentry = 0;  // which callbacks call back in
    int depth = 0;             // callbacks currently running inside callbacks
    // Callbacks that call back in, left for this input: a reply to a device
    // that sends everything back would otherwise go on for ever within one
    // instant of virtual time.
    int reentryBudget = 64;
    std::map<std::string, int> events;
    // Handles gathered in this input, at most 64 here and 64 in services. gattLists() may use an
    // old one after newer lists were fetched, so they are expected to remain usable that long.
    std::vector<void*> serviceLists;
    std::vector<void*> services;
    std::vector<void*> characteristicLists;
};

// Points at the running input's Run, on the stack of checkCInterface, and is null between inputs.
// The callbacks reach their Run through it.
Run* current = nullptr;
int unknownObject = 0;  // its address is a handle the plug-in never gave out
void* const kUnknown = &unknownObject;

// Later failures are dropped because they may only follow from the first one.
void fail(const std::string& what) {
    if (current && !current->problem) current->problem = what;
}

void expect(bool condition, const char* what) {
    if (!condition) fail(what);
}

// A text result: null where allowed, else NUL-terminated valid UTF-8.
void expectText(const char* text, bool mayBeNull, const char* what) {
    if (text == nullptr) {
        // Null has to be settled before validUtf8, which measures the text with strlen.
        if (!mayBeNull) fail(std::string(what) + ": null text");
        return;
    }
    if (!validUtf8(text)) fail(std::string(what) + ": text is not valid UTF-8");
}

// An unknown id gives null, which the callbacks may pass straight on, as the C interface has to
// accept a null handle.
void* handleForId(std::int32_t id) {
    const auto found = process().byId.find(id);
    return found == process().byId.end() ? nullptr : found->second;
}

std::map<std::string, int> lastEvents;

// Counts the callback, then requires an id that create() has registered. Registration follows the
// return of __GetInstance, so a callback fired from within that call would be reported as unknown.
void checkId(std::int32_t id, const char* what) {
    if (current) ++current->events[what];
    if (id == 0 || handleForId(id) == nullptr) fail(std::string(what) + ": callback with unknown id " + std::to_string(id));
}

// Grants a call back into the plug-in if its bit is set, fewer than two callbacks are nested and
// budget is left. Refusals cost no budget. A caller that gets true must create a Depth before
// calling in, or the nesting limit would not count it.
bool reenter(std::uint8_t bit) {
    if (!current || (current->reentry & bit) == 0 || current->depth >= 2 || current->reentryBudget <= 0) return false;
    --current->reentryBudget;
    return true;
}

// Raises the nesting level for its scope, on each way out. It uses current unchecked, so it may
// only be made after reenter() returned true. Copying is disabled because a copy would lower the
// level twice.
struct Depth {
    Depth() { ++current->depth; }
    ~Depth() { --current->depth; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

// ---- Host callbacks ----

extern "C" void onConnected(int32_t id) {
    checkId(id, "OnConnected");
    if (!reenter(0x01)) return;
    Depth depth;
    void* h = handleForId(id);
    // A negative start value makes a call that does not store its count show up as a failure.
    std::int64_t count = -1;
    void* list = __getGattServices(h, &count);
    expect(count >= 0, "__getGattServices inside OnConnected: negative count");
    // With a positive count, entry 0 must exist and have a name, so a null from either nested call
    // is reported.
    if (list && count > 0) expectText(__getServiceName(__getServiceAt(list, 0)), false, "service name inside OnConnected");
    __startListening(h);
    __sendData(h, "hello");
    corvel_sim_run(1.0);  // returns at once inside a running task
}

extern "C" void onConnectionFailed(int32_t id) {
    checkId(id, "OnConnectionFailed");
    if (!reenter(0x02)) return;
    Depth depth;
    // An attempt that fails again comes back to this callback; the budget in reenter() ends that
    // chain.
    __Connect(handleForId(id));  // reconnect from inside the callback
}

extern "C" void onScanEnded(int32_t id) {
    checkId(id, "OnScanEnded");
    if (!reenter(0x04)) return;
    Depth depth;
    void* h = handleForId(id);
    void* list = __getNearbyDevicesList(h);
    const std::uint64_t length = __getDevicesListLength(list);
    // Looks at eight entries at most, so the callback stays cheap however long the list is. The
    // new scan below can end in this same callback.
    for (std::uint64_t k = 0; k < length && k < 8; ++k) {
        expectText(__getDeviceListNameAt(list, static_cast<std::int32_t>(k)), false, "nearby name inside OnScanEnded");
    }
    __ScanNearbyDevices(h);
}

extern "C" void onDataReceived(int32_t id, const char* text) {
    checkId(id, "OnDataReceived");
    expect(text != nullptr, "OnDataReceived: null text");
    // expect() only records the problem and returns, so null has to be tested again before the
    // text is used.
    if (!reenter(0x08) || text == nullptr) return;
    Depth depth;
    // Passes the callback's own pointer back in, so the text has to stay readable while the nested
    // send runs.
    __sendData(handleForId(id), text);
}

extern "C" void onBinaryDataReceived(int32_t id, const unsigned char* bytes, uint64_t length) {
    checkId(id, "OnBinaryDataReceived");
    // Null is refused here even for an empty message, unlike in onCharacteristicChanged, which
    // allows null with length 0.
    expect(bytes != nullptr, "OnBinaryDataReceived: null bytes");
    if (!reenter(0x10) || bytes == nullptr) return;
    Depth depth;
    // The cap bounds the echo and keeps the 64-bit length within the signed 32-bit parameter: 5000
    // bytes are sent back as 4096.
    __sendBData(handleForId(id), bytes, static_cast<std::int32_t>(length > 4096 ? 4096 : length));
}

extern "C" void onServiceNotFound(int32_t id, const char* service) {
    checkId(id, "OnServiceNotFound");
    expectText(service, false, "OnServiceNotFound service");
}

extern "C" void onCharacteristicNotFound(int32_t id, const char* service, const char* characteristic) {
    checkId(id, "OnCharacteristicNotFound");
    expectText(service, false, "OnCharacteristicNotFound service");
    expectText(characteristic, false, "OnCharacteristicNotFound characteristic");
}

extern "C" void onCharacteristicChanged(int32_t id, const unsigned char* bytes, uint64_t length,
                                        const char* characteristic, const char* service) {
    checkId(id, "OnCharacteristicChanged");
    expect(bytes != nullptr || length == 0, "OnCharacteristicChanged: null bytes with a length");
    expectText(characteristic, false, "OnCharacteristicChanged characteristic");
    expectText(service, false, "OnCharacteristicChanged service");
    if (!reenter(0x20)) return;
    Depth depth;
    void* h = handleForId(id);
    // The read comes first, so the names and bytes lent to this callback have to survive a nested
    // call before the write uses them.
    __readCharacteristic(h, service, characteristic);
    __writeCharacteristic(h, bytes, static_cast<std::int32_t>(length > 512 ? 512 : length), service, characteristic);
}

// ---- Host-defined framing callbacks ----
// The bridge id picks the behaviour: id % 4 == 0 identity, 1 a prefix, 2 a
// result length shorter than the buffer, 3 null with a length stored.

extern "C" unsigned char* formatDataToSend(int32_t id, const unsigned char* bytes, uint64_t length, int64_t* resultLength) {
    if (current) ++current->events["formatDataToSend"];
    expect(resultLength != nullptr, "formatDataToSend: null result length");
    expect(bytes != nullptr || length == 0, "formatDataToSend: null bytes with a length");
    // The failure is already recorded; the return is needed because each branch below stores
    // through the pointer.
    if (resultLength == nullptr) return nullptr;
    const std::size_t n = bytes ? static_cast<std::size_t>(length) : 0;
    switch (id & 3) {
        case 3:
            *resultLength = 17;
            return nullptr;
        default: {
            // For id 1 and three bytes the result is 7E 7E followed by the three, with length 5.
            // For id 2 and five bytes all five are copied but the length says 5 / 2 = 2.
            const std::size_t extra = (id & 3) == 1 ? 2 : 0;
            // The extra byte keeps the write to out[0] inside the buffer when the message is empty
            // and nothing is prefixed.
            auto* out = new unsigned char[n + extra + 1];
            out[0] = 0x7E;
            out[extra > 0 ? 1 : 0] = 0x7E;
            // Has to follow the two marker writes: without a prefix the copy overwrites the marker
            // at out[0], while with a prefix it starts behind both.
            if (n > 0) std::memcpy(out + extra, bytes, n);
            *resultLength = static_cast<std::int64_t>((id & 3) == 2 ? n / 2 : n + extra);
            return out;
        }
    }
}

extern "C" void handleReceivedData(int32_t id, const unsigned char* bytes, uint64_t length) {
    if (current) ++current->events["handleReceivedData"];
    expect(bytes != nullptr || length == 0, "handleReceivedData: null bytes with a length");
    // Hands the chunk back as a message at once, through the latest invoker,
    // and with odd arguments too.
    if (process().invokers.empty() || !reenter(0x40)) return;
    Depth depth;
    // The id is reduced by the number of invokers, so id 5 with three of them uses index 2. The
    // invoker may therefore belong to another bridge than the one that received the chunk.
    void* invoker = process().invokers[static_cast<std::size_t>(id) % process().invokers.size()];
    __InvokeOnDataReceived(invoker, bytes, static_cast<std::int32_t>(length > 4096 ? 4096 : length));
    __InvokeOnDataReceived(invoker, nullptr, 5);
    __InvokeOnDataReceived(invoker, bytes, -1);
}

// Stores invokers until there are 4 * 256 = 1024; later ones are checked for null but not kept.
extern "C" void setInvokeOnDataReceived(int32_t, void* invoker) {
    expect(invoker != nullptr, "setInvokeOnDataReceived: null invoker");
    if (invoker && process().invokers.size() < 4 * kMaxBridges) process().invokers.push_back(invoker);
}

// ---- Argument pools ----

struct World {
    // Identifiers returned by the simulator. The characteristics of different peripherals share
    // one flat list, so a random pick does not know which device it belongs to.
    std::vector<int> peripherals;
    std::vector<int> characteristics;
    std::vector<int> classic;
};

// Turns input bytes into checked calls. The helpers consume the input in call order, so adding,
// removing or swapping a draw changes what existing inputs do.
class Caller {
public:
    Caller(FuzzInput& input, Run& run, World& world) : in(input), r(run), w(world) {}

    // A handle: mostly a real instance, sometimes null or unknown.
    void* handle() {
        // Bytes 0 to 7 give null and 8 to 15 the unknown handle. An exhausted input reads as 0 and
        // so gives null.
        const std::uint8_t pick = in.u8();
        if (pick < 8) return nullptr;
        if (pick < 16) return kUnknown;
        // One of the newest eight; an offset past the oldest picks the newest.
        auto& all = process().instances;
        if (all.empty()) return nullptr;
        // With ten instances byte 19 gives offset 3 and index 10 - 1 - 3 = 6. With two, offset 3
        // is out of range and becomes 0, the newest at index 1.
        std::size_t offset = pick % 8u;
        if (offset >= all.size()) offset = 0;
        return all[all.size() - 1 - offset];
    }

    // A text: from the pool, the long one, or null; `storage` keeps it alive.
    const char* text(std::string& storage) {
        // 0xFF is null and 0xFE the long text; the others are taken modulo 24, so byte 25 picks
        // le0. The result points into storage, which must stay unchanged until the call under test
        // is over.
        const std::uint8_t pick = in.u8();
        if (pick == 0xFF) return nullptr;
        if (pick == 0xFE) {
            storage = longText();
            return storage.c_str();
        }
        storage = kTexts[pick % kTexts.size()];
        return storage.c_str();
    }

    // Bytes and a length: matching, zero, negative, or null with a length.
    std::pair<const unsigned char*, std::int32_t> bytes(Bytes& storage) {
        // Reads up to 47 bytes. With ten read, selector 3 gives null with length 11, while
        // selectors 5 to 7 give the matching pointer and length 10.
        storage = in.bytes(in.u8() % 48);
        const auto* data = storage.empty() ? nullptr : storage.data();
        const auto n = static_cast<std::int32_t>(storage.size());
        switch (in.u8() % 8) {
            case 0: return {data, 0};
            case 1: return {data, -1};
            case 2: return {data, INT_MIN};
            case 3: return {nullptr, 1 + n};
            case 4: return {nullptr, -7};
            // An empty buffer becomes a valid pointer with length 0 here, so that this case
            // differs from the null pointers above.
            default: return {data ? data : reinterpret_cast<const unsigned char*>(""), data ? n : 0};
        }
    }

    // An index around a list of `length` entries.
    std::int32_t index(std::uint64_t length) {
        // The cap keeps n + 1 and the cast in range. For a list of more than 1000 entries n is
        // then an index inside it, so callers decide what is inside from the real length.
        const auto n = static_cast<std::int32_t>(length > 1000 ? 1000 : length);
        switch (in.u8() % 8) {
            case 0: return -1;
            case 1: return n;
            case 2: return n + 1;
            case 3: return INT_MAX;
            case 4: return INT_MIN;
            // An empty list gives index 0, which already lies outside it.
            default: return n > 0 ? static_cast<std::int32_t>(in.u8() % static_cast<unsigned>(n)) : 0;
        }
    }

    // A byte below 16 gives the fallback even when the pool has entries; otherwise byte 20 with
    // three entries picks index 2. The byte is taken either way, and a fallback computed from the
    // input is drawn before it.
    template <class T>
    T pickFrom(const std::vector<T>& pool, T fallback) {
        const std::uint8_t pick = in.u8();
        if (pool.empty() || pick < 16) return fallback;
        return pool[pick % pool.size()];
    }

    // One exported call (or a step of the simulated world), checked.
    void step() {
        const std::uint8_t op = in.u8();
        switch (op % 20) {
            case 0: create(); break;
            // Passes the selector on because its upper bits choose the action, which saves a
            // second input byte.
            case 1: connection(op); break;
            case 2: state(); break;
            case 3: identity(); break;
            case 4: framing(); break;
            // Repeated labels give sending and the remote devices a larger share of the steps.
            case 5:
            case 6: send(); break;
            case 7: gattAccess(); break;
            case 8: deviceLists(); break;
            case 9: gattLists(); break;
            case 10: customFraming(); break;
            case 11:
            case 12:
            case 13: device(); break;
            case 14:
            // Moves virtual time on by 0 to 9.75 in quarters; the work that earlier calls left
            // waiting gets its chance to run here.
            case 15: corvel_sim_run(static_cast<double>(in.u8() % 40) / 4.0); break;
            case 16: corvel_sim_run(0); break;
            case 17: radios(); break;
            case 18: badHandles(); break;
            default: corvel_sim_run(7.0); break;
        }
    }

private:
    void create() {
        auto& p = process();
        if (p.instances.size() >= kMaxInstances) return;
        std::string name;
        // The qualification is needed because the local variable hides the member function of the
        // same name.
        const char* text = this->text(name);
        const bool lowEnergy = in.flag();
        void* h = __GetInstance(text, lowEnergy, onConnected, onConnectionFailed, onScanEnded,
                                onDataReceived, onBinaryDataReceived, onServiceNotFound, onCharacteristicNotFound,
                                onCharacteristicChanged);
        expect(h != nullptr, "__GetInstance returned null");
        if (!h) return;
        p.instances.push_back(h);
        const std::int32_t id = __getId(h);
        // Must happen before virtual time moves on, as checkId() accepts only ids found in this
        // map.
        if (id != 0) p.byId[id] = h;
        // A name that is not valid UTF-8 is the empty name.
        if (id != 0 && text && !validUtf8(text)) {
            const char* stored = __getDeviceName(h);
            expect(stored != nullptr && *stored == '\0', "__GetInstance with invalid UTF-8: name is not empty");
        }
    }

    void connection(std::uint8_t op) {
        void* h = handle();
        // Selector 41 arrives here as 41 % 20 = 1, and 41 >> 5 = 1 disconnects. Each of the four
        // actions can be reached this way.
        switch ((op >> 5) % 4) {
            case 0: __Connect(h); break;
            case 1: __Disconnect(h); break;
            case 2: __startListening(h); break;
            default: __ScanNearbyDevices(h); break;
        }
    }

    void state() {
        void* h = handle();
        const std::int32_t error = __getLastError(h);
        expect(error >= 0 && error <= 9, "__getLastError outside 0..9");
        // Reading the error also resets it, and nothing runs between the two calls, so the second
        // must give 0, for bad handles as well.
        expect(__getLastError(h) == 0, "__getLastError did not clear");
        __isConnected(h);
        __isDevicePaired(h);
        __isBluetoothEnabled(h);
        if (h && h != kUnknown) {
            const std::int32_t id = __getId(h);
            // The map must lead from the id back to this same handle, so two instances sharing an
            // id would be noticed.
            expect(id == 0 || handleForId(id) == h, "__getId changed");
        }
    }

    void identity() {
        void* h = handle();
        std::string storage;
        const char* value = text(storage);
        const bool byAddress = in.flag();
        // A nonzero id marks a real instance. Only those are held to the stricter expectations
        // below.
        const bool known = __getId(h) != 0;
        if (byAddress) {
            __setDeviceAddress(h, value);
        } else {
            __setDeviceName(h, value);
        }
        const char* name = __getDeviceName(h);
        // Copied before further calls into the plug-in, so the comparison below does not depend on
        // how long the returned pointer stays readable.
        const std::string nameCopy = name ? name : "<null>";
        expectText(name, true, "__getDeviceName");
        const char* address = __getDeviceAddress(h);
        expectText(address, true, "__getDeviceAddress");
        if (known && value) {
            // The expectation follows the rule used in create(): invalid UTF-8 is stored as the
            // empty text.
            const std::string expected = validUtf8(value) ? std::string(value) : std::string();
            // Name and address exclude each other: setting one must make the other read as null.
            if (byAddress) {
                expect(name == nullptr, "__getDeviceName after __setDeviceAddress is not null");
                // A null address is accepted here. Otherwise aa-bb-cc-dd-ee-01 has to come back as
                // AA-BB-CC-DD-EE-01, separators unchanged.
                if (address && asciiOnly(expected)) {
                    expect(address == asciiUpper(expected), "__getDeviceAddress is not the address in upper case");
                }
            } else {
                expect(address == nullptr, "__getDeviceAddress after __setDeviceName is not null");
                expect(nameCopy == expected, "__getDeviceName is not the name set");
            }
        }
        expectText(__getBluetoothDeviceName(h), !known, "__getBluetoothDeviceName");
        expectText(__getBluetoothDeviceAddress(h), !known, "__getBluetoothDeviceAddress");
        const std::int32_t rssi = __getBluetoothDeviceRssi(h);
        expect(rssi >= -128 && rssi <= 127, "__getBluetoothDeviceRssi outside a signed byte");
    }

    void framing() {
        void* h = handle();
        std::string storage;
        Bytes raw;
        switch (in.u8() % 5) {
            case 0: {
                const char* terminator = text(storage);
                __setTerminatorBasedStream(h, terminator, in.flag());
                break;
            }
            case 1: {
                const auto [data, length] = bytes(raw);
                __setBytesTerminatorBasedStream(h, data, length, in.flag());
                break;
            }
            case 2: __setLengthBasedStream(h); break;
            // The offset yields lengths from -8 to 65527, so zero and negative lengths come up as
            // well as large ones.
            case 3: __setFixedLengthBasedStream(h, static_cast<std::int32_t>(in.u16()) - 8); break;
            default: __setFixedLengthBasedStream(h, INT_MIN); break;
        }
    }

    void send() {
        void* h = handle();
        if (in.flag()) {
            std::string storage;
            __sendData(h, text(storage));
        } else {
            Bytes raw;
            const auto [data, length] = bytes(raw);
            __sendBData(h, data, length);
        }
    }

    void gattAccess() {
        void* h = handle();
        std::string service;
        std::string characteristic;
        // Each name needs its own storage; with a shared one the second draw would overwrite the
        // text the first pointer refers to.
        const char* s = text(service);
        const char* c = text(characteristic);
        switch (in.u8() % 5) {
            case 0: __subscribeCharact(h, s, c); break;
            case 1: __readCharacteristic(h, s, c); break;
            case 2: {
                Bytes raw;
                const auto [data, length] = bytes(raw);
                __writeCharacteristic(h, data, length, s, c);
                break;
            }
            case 3: __setTxCharacteristic(h, s, c); break;
            default: __setRxCharacteristic(h, s, c); break;
        }
    }

    void deviceLists() {
        void* h = handle();
        void* list = in.flag() ? __getNearbyDevicesList(h) : __getPairedDevicesList(h);
        if (!list) {
            expect(__getDevicesListLength(list) == 0, "__getDevicesListLength of null is not 0");
            return;
        }
        const std::uint64_t length = __getDevicesListLength(list);
        for (int k = 0; k < 3; ++k) {
            const std::int32_t at = index(length);
            // The sign is tested before the cast, as -1 would otherwise turn into a huge unsigned
            // index.
            const bool inside = at >= 0 && static_cast<std::uint64_t>(at) < length;
            const char* name = __getDeviceListNameAt(list, at);
            // Null is allowed exactly when the index is outside, and the next check then demands
            // it.
            expectText(name, !inside, "__getDeviceListNameAt");
            if (!inside) expect(name == nullptr, "__getDeviceListNameAt outside the list is not null");
            const char* address = __getDeviceListAddressAt(list, at);
            expectText(address, !inside, "__getDeviceListAddressAt");
            if (!inside) expect(address == nullptr, "__getDeviceListAddressAt outside the list is not null");
            const std::int32_t rssi = __getDeviceListRssiAt(list, at);
            if (!inside) expect(rssi == 0, "__getDeviceListRssiAt outside the list is not 0");
            expect(rssi >= -128 && rssi <= 127, "__getDeviceListRssiAt outside a signed byte");
        }
    }

    void gattLists() {
        void* h = handle();
        // The odd start value tells whether a count was stored at all, as the call is sometimes
        // given no place for one.
        std::int64_t count = -5;
        void* list = __getGattServices(h, in.flag() ? &count : nullptr);
        if (count != -5) {
            expect(count >= 0, "__getGattServices: negative count");
            expect(list != nullptr || count == 0, "__getGattServices: null list with entries");
        }
        if (list && r.serviceLists.size() < 64) r.serviceLists.push_back(list);
        // May pick a list from an earlier step, or the null or unknown fallback, instead of the
        // one just fetched.
        void* services = pickFrom(r.serviceLists, in.flag() ? kUnknown : nullptr);
        // The count of this list is not known here; probe around it.
        std::int64_t n = 0;
        // Only the list fetched in this step has a known count. For the others n stays 0, so the
        // index still probes them but the result is not judged.
        if (services == list && count >= 0) n = count;
        const std::int32_t at = index(static_cast<std::uint64_t>(n));
        void* service = __getServiceAt(services, at);
        // If both lists are null and a count of 0 was stored, each index is outside and null is
        // demanded.
        if (services == list && count >= 0 && (at < 0 || at >= n)) {
            expect(service == nullptr, "__getServiceAt outside the list is not null");
        }
        if (service && r.services.size() < 64) r.services.push_back(service);
        void* chosen = pickFrom(r.services, in.flag() ? kUnknown : nullptr);
        const char* name = __getServiceName(chosen);
        expectText(name, chosen == nullptr || chosen == kUnknown, "__getServiceName");
        if (chosen == nullptr || chosen == kUnknown) expect(name == nullptr, "__getServiceName of a non-service");
        // Unlike above, a place for the count is passed each time, so a value still at -5 fails
        // the next check.
        std::int64_t characteristicCount = -5;
        void* characteristics = __getGattServiceCharacteristics(chosen, &characteristicCount);
        expect(characteristicCount >= 0, "__getGattServiceCharacteristics: negative count");
        if (chosen == nullptr || chosen == kUnknown) {
            expect(characteristics == nullptr && characteristicCount == 0,
                   "__getGattServiceCharacteristics of a non-service");
        }
        const std::int32_t c = index(static_cast<std::uint64_t>(characteristicCount));
        const char* characteristic = __getCharacteristicAt(characteristics, c);
        // A null list has no inside, whatever its count says.
        const bool inside = characteristics && c >= 0 && c < characteristicCount;
        expectText(characteristic, !inside, "__getCharacteristicAt");
        if (!inside) expect(characteristic == nullptr, "__getCharacteristicAt outside the list is not null");
        expect(__getCharacteristicAt(kUnknown, 0) == nullptr, "__getCharacteristicAt of an unknown list");
    }

    void customFraming() {
        auto& p = process();
        switch (in.u8() % 3) {
            case 0:
                if (p.bridges.size() < kMaxBridges) {
                    // The id is a single byte, 0 to 255, whose two lowest bits select the
                    // behaviour in formatDataToSend.
                    void* bridge = __GetIStreamManagerInstance(static_cast<std::int32_t>(in.u8()), formatDataToSend,
                                                               handleReceivedData, setInvokeOnDataReceived);
                    expect(bridge != nullptr, "__GetIStreamManagerInstance returned null");
                    if (bridge) p.bridges.push_back(bridge);
                }
                break;
            case 1: {
                void* bridge = pickFrom(p.bridges, in.flag() ? kUnknown : nullptr);
                // The same bridge may be set on several instances, or be null or unknown.
                __setCustomStreamManager(handle(), bridge);
                break;
            }
            default: {
                Bytes raw;
                const auto [data, length] = bytes(raw);
                void* invoker = pickFrom(p.invokers, in.flag() ? kUnknown : nullptr);
                __InvokeOnDataReceived(invoker, data, length);
                break;
            }
        }
    }

    // The remote devices act: advertise, notify, send, drop the link.
    void device() {
        const std::uint8_t what = in.u8();
        // Drawn for each action, even those that ignore it, so the bytes that follow are read
        // alike whichever action is chosen.
        Bytes raw = in.bytes(in.u8() % 40);
        const auto* data = raw.empty() ? reinterpret_cast<const unsigned char*>("") : raw.data();
        const auto n = static_cast<int>(raw.size());
        switch (what % 10) {
            case 0: {
                const int p = pickFrom(w.peripherals, 0);
                // Shifts the byte to -128 to 127, the range that the RSSI checks on the C
                // interface allow.
                corvel_sim_ble_advertise(p, static_cast<int>(in.u8()) - 128);
                break;
            }
            case 1:
            case 2: corvel_sim_ble_notify(pickFrom(w.characteristics, 0), data, n); break;
            case 3: corvel_sim_ble_disconnect(pickFrom(w.peripherals, 0)); break;
            case 4: {
                const int c = pickFrom(w.characteristics, 0);
                // The null case keeps the length, so the simulator also sees null with a positive
                // n.
                corvel_sim_ble_set_value(c, in.flag() ? data : nullptr, n);
                break;
            }
            case 5:
            case 6: corvel_sim_classic_send(pickFrom(w.classic, 0), data, n); break;
            case 7: corvel_sim_classic_close(pickFrom(w.classic, 0)); break;
            case 8: {
                const int p = pickFrom(w.peripherals, 0);
                // Any peripheral may be renamed to le0, so two devices can end up sharing a name.
                corvel_sim_ble_set_name(p, in.flag() ? nullptr : "le0");
                break;
            }
            default: {
                const int p = pickFrom(w.peripherals, 0);
                corvel_sim_ble_set_connect_mode(p, in.u8() % 3);
                break;
            }
        }
    }

    void radios() {
        switch (in.u8() % 5) {
            case 0: corvel_sim_ble_set_state(in.flag() ? 5 : 4); break;
            case 1: corvel_sim_classic_set_power(in.flag() ? 1 : 0); break;
            case 2: corvel_sim_ble_set_identifiers(in.flag() ? 1 : 0); break;
            case 3: {
                const int d = pickFrom(w.classic, 0);
                corvel_sim_classic_set_open_mode(d, in.u8() % 4);
                break;
            }
            default: {
                const int p = pickFrom(w.peripherals, 0);
                corvel_sim_ble_set_discovery(p, in.u8() % 3);
                break;
            }
        }
    }

    // Every function on a null and an unknown handle: the documented nothing.
    void badHandles() {
        // The same bad pointer is used as instance, list, service, invoker and bridge in turn, so
        // each kind of handle is checked.
        for (void* h : {static_cast<void*>(nullptr), kUnknown}) {
            expect(!__ScanNearbyDevices(h), "__ScanNearbyDevices(bad handle)");
            __Connect(h);
            __Disconnect(h);
            __startListening(h);
            expect(!__isConnected(h), "__isConnected(bad handle)");
            expect(!__isDevicePaired(h), "__isDevicePaired(bad handle)");
            expect(!__isBluetoothEnabled(h), "__isBluetoothEnabled(bad handle)");
            expect(__getId(h) == 0, "__getId(bad handle)");
            expect(__getLastError(h) == 0, "__getLastError(bad handle)");
            expect(__getDeviceName(h) == nullptr, "__getDeviceName(bad handle)");
            expect(__getDeviceAddress(h) == nullptr, "__getDeviceAddress(bad handle)");
            expect(__getBluetoothDeviceName(h) == nullptr, "__getBluetoothDeviceName(bad handle)");
            expect(__getBluetoothDeviceAddress(h) == nullptr, "__getBluetoothDeviceAddress(bad handle)");
            expect(__getBluetoothDeviceRssi(h) == 0, "__getBluetoothDeviceRssi(bad handle)");
            expect(__getNearbyDevicesList(h) == nullptr, "__getNearbyDevicesList(bad handle)");
            expect(__getPairedDevicesList(h) == nullptr, "__getPairedDevicesList(bad handle)");
            expect(__getDevicesListLength(h) == 0, "__getDevicesListLength(bad list)");
            expect(__getDeviceListNameAt(h, 0) == nullptr, "__getDeviceListNameAt(bad list)");
            // Starts at 9 so that the check proves a 0 was stored, not just left there.
            std::int64_t count = 9;
            expect(__getGattServices(h, &count) == nullptr && count == 0, "__getGattServices(bad handle)");
            expect(__getServiceAt(h, 0) == nullptr, "__getServiceAt(bad list)");
            expect(__getServiceName(h) == nullptr, "__getServiceName(bad service)");
            // The bytes and length are valid here, which leaves the invoker as the only bad
            // argument.
            __InvokeOnDataReceived(h, reinterpret_cast<const unsigned char*>("x"), 1);
            __setCustomStreamManager(h, h);
        }
    }

    FuzzInput& in;
    Run& r;
    World& w;
};

// A small world: Low Energy peripherals of the kinds the helper binds by
// default, and Classic devices with RFCOMM records, some sending back what
// they receive.
World buildWorld(FuzzInput& in) {
    World w;
    // These names are in kTexts too, so a random instance can be made for a device that exists.
    static const char* const names[] = {"le0", "le1", "le2"};
    const int peripherals = in.u8() % 4;
    for (int k = 0; k < peripherals; ++k) {
        // One byte describes a peripheral. 0x2D gives kind 1, keeps the name because 0x80 is
        // clear, sets discovery to 2 % 3 = 2, and with 0x08 and 0x04 set uses service DFB0 and
        // adds FFE2.
        const std::uint8_t kind = in.u8();
        const int p = corvel_sim_ble_add_peripheral((kind & 0x80) != 0 ? nullptr : names[k], nullptr);
        w.peripherals.push_back(p);
        corvel_sim_ble_set_discovery(p, (kind >> 4) % 3);
        switch (kind % 4) {
            case 0: {
                const int s = corvel_sim_ble_add_service(p, kUart);
                const int tx = corvel_sim_ble_add_characteristic(s, kUartTx, 0x04 | 0x08);
                const int rx = corvel_sim_ble_add_characteristic(s, kUartRx, 0x10);
                // Both characteristics must exist first, as the loopback refers to their
                // identifiers.
                corvel_sim_ble_loopback(tx, rx);
                w.characteristics.push_back(tx);
                w.characteristics.push_back(rx);
                break;
            }
            case 1: {
                const int s = corvel_sim_ble_add_service(p, (kind & 0x08) != 0 ? "DFB0" : "ffe0");
                const int c = corvel_sim_ble_add_characteristic(s, "FFE1", 0x02 | 0x04 | 0x10);
                corvel_sim_ble_loopback(c, c);
                w.characteristics.push_back(c);
                if ((kind & 0x04) != 0) w.characteristics.push_back(corvel_sim_ble_add_characteristic(s, "FFE2", 0x10));
                break;
            }
            case 2: {
                const int s = corvel_sim_ble_add_service(p, "180D");
                w.characteristics.push_back(corvel_sim_ble_add_characteristic(s, "2A37", 0x10));
                w.characteristics.push_back(corvel_sim_ble_add_characteristic(s, "2a38", 0x02));
                // back() is the characteristic pushed just before, so this line has to stay
                // directly behind that push.
                if ((kind & 0x08) != 0) corvel_sim_ble_set_notify_error(w.characteristics.back(), "refused");
                break;
            }
            default:
                break;  // no services at all
        }
    }
    static const char* const classicNames[] = {"cl0", "cl1"};
    static const char* const addresses[] = {"aa-bb-cc-dd-ee-01", "AA-BB-CC-DD-EE-02"};
    const int classic = in.u8() % 3;
    for (int k = 0; k < classic; ++k) {
        // 0xB5 gives a device with an address, a signal of 53 - 80 = -27, a second record with 1 +
        // 181 % 30 = 2, no loopback and open mode 11 % 4 = 3.
        const std::uint8_t kind = in.u8();
        const int d = corvel_sim_classic_add_device(classicNames[k], (kind & 0x40) != 0 ? nullptr : addresses[k],
                                                    static_cast<int>(kind % 64) - 80, (kind & 0x01) != 0,
                                                    (kind & 0x02) != 0);
        // Each device gets this record; the one on the next line is added only for some.
        corvel_sim_classic_add_service_record(d, -1);
        if ((kind & 0x04) != 0) corvel_sim_classic_add_service_record(d, 1 + kind % 30);
        corvel_sim_classic_loopback(d, (kind & 0x08) != 0);
        corvel_sim_classic_set_open_mode(d, (kind & 0x80) != 0 ? (kind >> 4) % 4 : 0);
        w.classic.push_back(d);
    }
    return w;
}

}  // namespace

// Runs one input: reset the world, read the re-entry mask, build the world, take the steps, then
// wind down. The winding down also happens after a failure, so the next input does not inherit
// running work.
std::optional<std::string> checkCInterface(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    Run run;
    // Set before anything that could trigger a callback, since callbacks record their findings
    // through it.
    current = &run;
    corvel_sim_reset();
    run.reentry = in.u8();
    World world = buildWorld(in);
    Caller caller(in, run, world);
    for (int k = 0; k < kMaxOps && !in.empty() && !run.problem; ++k) caller.step();
    // Let every scan, inquiry and callback of this input finish.
    corvel_sim_run(30.0);
    // Earlier instances were disconnected at the end of their own input, and
    // later inputs reach only the newest ones.
    const auto& all = process().instances;
    // Disconnects the newest 16: with 100 instances it starts at 84, with 10 at 0. The comparison
    // avoids an unsigned wrap below zero.
    for (std::size_t k = all.size() > 16 ? all.size() - 16 : 0; k < all.size(); ++k) __Disconnect(all[k]);
    // Lets the disconnects take effect while callbacks can still report into this run.
    corvel_sim_run(1.0);
    corvel_sim_reset();
    // Run is a local, so the pointer must not outlast it.
    current = nullptr;
    lastEvents = run.events;
    // Read after the wind-down, so a failure found there is returned as well.
    return run.problem;
}

// A copy of the callback counts from the last finished input, keyed by callback name; empty before
// the first one.
std::map<std::string, int> lastCInterfaceEvents() { return lastEvents; }

}  // namespace corvel::fuzz
