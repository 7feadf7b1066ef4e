// Messages from BlueZ of any shape, read by the object cache as the bus
// thread reads them: PropertiesChanged, InterfacesAdded, InterfacesRemoved
// and the reply of GetManagedObjects, with properties of any name and of
// many types (nested ones included), one after another on one cache.
//
// Besides running clean under the sanitizers, the short path of a
// notification (ObjectCache::readValueOnly) is checked against what the
// message holds: it takes exactly the signals whose only content is a
// characteristic's Value of at most 512 bytes, with those bytes, and the
// full reading of the same signal agrees.

#include <systemd/sd-bus.h>
#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "bluez/MessageReader.h"
#include "bluez/ObjectCache.h"
#include "support/Checks.h"
#include "support/FuzzInput.h"

namespace corvel::fuzz {
namespace {

using bluez::MessageReader;
using bluez::ObjectCache;

// Only the characteristic interface, at index 3, lets propertiesChanged reach the short path.
// strings() draws from this table as well as from kKeys.
constexpr std::array kInterfaces = {bluez::kAdapterInterface,  bluez::kDeviceInterface,
                                    bluez::kGattServiceInterface, bluez::kGattCharacteristicInterface,
                                    "org.freedesktop.DBus.Introspectable", "org.corvel.Other1"};
// Value sits at index 0, so a selector byte that is a multiple of 22 picks it; the short path
// depends on that key.
constexpr std::array kKeys = {"Value",   "MTU",     "UUID",      "Flags",      "Notifying",        "Service",
                              "Address", "Name",    "RSSI",      "Connected",  "ServicesResolved", "Paired",
                              "UUIDs",   "Powered", "Discovering", "Primary",  "Device",           "Adapter",
                              "AddressType", "ManufacturerData", "ServiceData", "CorvelUnknown"};
// The paths nest from adapter to device, service and characteristic, so messages can add children
// before, after or without their parents. objectsChanged walks the same table to query the cache.
constexpr std::array kPaths = {"/org/bluez/hci0",
                               "/org/bluez/hci1",
                               "/org/bluez/hci0/dev_AA_00_00_00_00_01",
                               "/org/bluez/hci0/dev_AA_00_00_00_00_01/service0001",
                               "/org/bluez/hci0/dev_AA_00_00_00_00_01/service0001/char0002",
                               "/org/bluez/hci0/dev_AA_00_00_00_00_01/service0001/char0003",
                               "/"};
// Variant contents the generator writes: a byte array, the basic types
// BlueZ uses, a string array, ManufacturerData's a{qv}, a nested a{sv} and a
// variant inside the variant.
constexpr std::array<char, 10> kKinds = {'y', 's', 'b', 'n', 'q', 'i', 'o', 'a', 'm', 'v'};

// Takes one input byte modulo the table size: with the 22 keys, byte 23 gives index 1, MTU. An
// exhausted input reads as 0 and gives the first entry. A table of more than 256 entries would
// have a tail that one byte cannot reach.
template <typename T, std::size_t N>
T pick(FuzzInput& in, const std::array<T, N>& from) {
    return from[in.u8() % N];
}

// Messages need a bus object, not a connection: one that never connects
// anywhere, made once.
sd_bus* fuzzBus() {
    // The static initializer runs once per process, so a failure is remembered as null too, and
    // checkBluezMessages then reports it on each call instead of trying again.
    static sd_bus* const bus = [] {
        sd_bus* made = nullptr;
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) < 0) return made;
        // sd-bus refuses to create messages on a bus that was not started, hence the socket pair
        // and the start call. The same descriptor serves for input and output because the socket
        // carries both directions, and nothing answers on the other end.
        if (sd_bus_new(&made) < 0 || sd_bus_set_fd(made, ends[0], ends[0]) < 0 || sd_bus_start(made) < 0) {
            // The cast keeps the lambda's return type the same on each path; a plain nullptr would
            // have its own type and break the deduction.
            return static_cast<sd_bus*>(nullptr);
        }
        return made;
    }();
    return bus;
}

struct Message {
    // Filled through its address by sd_bus_message_new_signal. If that call fails it stays null,
    // which the unref in the destructor accepts.
    sd_bus_message* raw = nullptr;
    ~Message() { sd_bus_message_unref(raw); }
};

// One generated dictionary entry, as far as the short path cares.
struct Entry {
    // Keys may come from the free text generator as well as from kKeys, and nothing keeps them
    // distinct within one dictionary.
    std::string key;
    // One of kKinds. Entries are recorded only for the outermost dictionary, at depth 0, where a
    // 'v' is still written as a nested variant and not replaced by a byte array.
    char kind = 0;
    Bytes bytes;  // the value of a 'y' entry
};

// Appends D-Bus values to a borrowed message while drawing choices from the shared input. The
// public methods return false at the first sd-bus refusal, which leaves containers open, so the
// caller must drop the message. Sealing is left to the caller.
class Writer {
public:
    Writer(FuzzInput& in, sd_bus_message* m) : in_(in), m_(m) {}

    // Writes one variant of the given kind. The bytes are handed back only for kind 'y' and only
    // if a target is given; depth counts the nesting so far and ends the recursion.
    bool variant(char kind, Bytes* bytes, int depth) {
        switch (kind) {
        case 'y': {
            // Up to 700 bytes: around the 512 that no attribute value exceeds.
            const Bytes value = in_.bytes(in_.u16() % 701);
            // Recorded after reading, since the input may hold fewer bytes than asked for. A
            // length word of 1024 asks for 1024 % 701 = 323 bytes, but with 100 left the value is
            // those 100.
            if (bytes) *bytes = value;
            return open('v', "ay") && sd_bus_message_append_array(m_, 'y', value.data(), value.size()) >= 0 && close();
        }
        case 's': return open('v', "s") && sd_bus_message_append_basic(m_, 's', text().c_str()) >= 0 && close();
        case 'b': {
            // sd-bus reads a 'b' through a pointer to int, so a C++ bool here would let it read
            // past the variable.
            const int flag = in_.flag() ? 1 : 0;
            return open('v', "b") && sd_bus_message_append_basic(m_, 'b', &flag) >= 0 && close();
        }
        case 'n': {
            // The 16 bits are reinterpreted as signed, so 0xFFC4 becomes -60 and negative numbers
            // occur too.
            const auto number = static_cast<std::int16_t>(in_.u16());
            return open('v', "n") && sd_bus_message_append_basic(m_, 'n', &number) >= 0 && close();
        }
        case 'q': {
            const std::uint16_t number = in_.u16();
            return open('v', "q") && sd_bus_message_append_basic(m_, 'q', &number) >= 0 && close();
        }
        case 'i': {
            const auto number = static_cast<std::int32_t>(in_.u32());
            return open('v', "i") && sd_bus_message_append_basic(m_, 'i', &number) >= 0 && close();
        }
        // For strings and paths sd-bus takes the text pointer itself, not the address of a
        // variable. The path comes from kPaths because free text would mostly be refused as an
        // object path and cost the whole message.
        case 'o': return open('v', "o") && sd_bus_message_append_basic(m_, 'o', pick(in_, kPaths)) >= 0 && close();
        case 'a': {
            if (!open('v', "as") || !open('a', "s")) return false;
            for (unsigned i = in_.u8() % 4; i > 0; --i) {
                if (sd_bus_message_append_basic(m_, 's', text().c_str()) < 0) return false;
            }
            return close() && close();
        }
        case 'm': {
            // The array is opened with the braces in its contents, "{qv}", while each entry is
            // opened as type 'e' with the bare "qv". sd-bus checks both against the enclosing
            // signature.
            if (!open('v', "a{qv}") || !open('a', "{qv}")) return false;
            for (unsigned i = in_.u8() % 3; i > 0; --i) {
                const std::uint16_t company = in_.u16();
                if (!open('e', "qv") || sd_bus_message_append_basic(m_, 'q', &company) < 0 ||
                    !variant('y', nullptr, depth + 1) || !close()) {
                    return false;
                }
            }
            return close() && close();
        }
        // Reached for kind 'v'. Nesting stops at depth 2: a 'v' at depth 0 may hold another 'v' at
        // depth 1, and a 'v' inside that is written as a plain byte array, so no input can recurse
        // further.
        default: {
            // A variant holding a variant, or, deeper down, a dictionary.
            if (depth >= 2) return variant('y', nullptr, depth + 1);
            if (in_.flag()) {
                const char inner = pick(in_, kKinds);
                return open('v', "v") && variant(inner, nullptr, depth + 1) && close();
            }
            return open('v', "a{sv}") && dictionary(nullptr, depth + 1) && close();
        }
        }
    }

    // An a{sv}; `entries` records what it held.
    bool dictionary(std::vector<Entry>* entries, int depth) {
        if (!open('a', "{sv}")) return false;
        for (unsigned i = in_.u8() % 5; i > 0; --i) {
            Entry entry;
            // Free text can spell a known key by chance, which is why propertiesChanged compares
            // the recorded key and not where it came from.
            entry.key = in_.flag() ? pick(in_, kKeys) : text();
            entry.kind = pick(in_, kKinds);
            if (!open('e', "sv") || sd_bus_message_append_basic(m_, 's', entry.key.c_str()) < 0 ||
                !variant(entry.kind, &entry.bytes, depth) || !close()) {
                return false;
            }
            // Recorded only once the entry is written and closed, so the list matches what the
            // message holds, in order and with repeated keys.
            if (entries) entries->push_back(std::move(entry));
        }
        return close();
    }

    // An a{sa{sv}}: interfaces with their properties.
    bool interfaces() {
        if (!open('a', "{sa{sv}}")) return false;
        for (unsigned i = in_.u8() % 4; i > 0; --i) {
            if (!open('e', "sa{sv}") || sd_bus_message_append_basic(m_, 's', pick(in_, kInterfaces)) < 0 ||
                !dictionary(nullptr, 0) || !close()) {
                return false;
            }
        }
        return close();
    }

    bool strings(std::vector<std::string>* written) {
        if (!open('a', "s")) return false;
        for (unsigned i = in_.u8() % 3; i > 0; --i) {
            // Mixes property and interface names because the same list serves as the invalidated
            // properties of one signal and as the removed interfaces of another.
            const std::string key = in_.flag() ? pick(in_, kKeys) : pick(in_, kInterfaces);
            if (sd_bus_message_append_basic(m_, 's', key.c_str()) < 0) return false;
            if (written) written->push_back(key);
        }
        return close();
    }

private:
    bool open(char type, const char* contents) { return sd_bus_message_open_container(m_, type, contents) >= 0; }
    bool close() { return sd_bus_message_close_container(m_) >= 0; }
    // Printable text of up to 12 characters (D-Bus strings are UTF-8 without NUL).
    std::string text() {
        std::string made;
        // Byte 200 gives 200 % 95 = 10, and 32 + 10 is '*'. The range ends at '~', so neither
        // control characters nor bytes above ASCII appear.
        for (unsigned i = in_.u8() % 13; i > 0; --i) made += static_cast<char>(' ' + in_.u8() % 95);
        return made;
    }

    // Shared with the caller, which draws from it between calls to the writer, so the order of the
    // draws decides what an input means.
    FuzzInput& in_;
    sd_bus_message* m_;
};

// A message can only be read once it is sealed. The rewind then puts the read position at the very
// start, outside all containers.
bool seal(sd_bus_message* m) { return sd_bus_message_seal(m, 1, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0; }

// Null means either that the checks held or that no message could be built; a text names the first
// disagreement.
std::optional<std::string> propertiesChanged(FuzzInput& in, ObjectCache& cache) {
    const char* path = pick(in, kPaths);
    const char* interface = pick(in, kInterfaces);
    Message message;
    if (sd_bus_message_new_signal(fuzzBus(), &message.raw, path, bluez::kPropertiesInterface, "PropertiesChanged") < 0) {
        return std::nullopt;
    }
    Writer writer(in, message.raw);
    std::vector<Entry> entries;
    std::vector<std::string> invalidated;
    if (sd_bus_message_append_basic(message.raw, 's', interface) < 0 || !writer.dictionary(&entries, 0) ||
        !writer.strings(&invalidated) || !seal(message.raw)) {
        return std::nullopt;
    }

    MessageReader reader(message.raw);
    if (!reader.hasSignature("sa{sv}as")) return "a generated PropertiesChanged has another signature";
    std::string_view read;
    if (!reader.readString(read) || read != interface) return "the interface name did not read back";
    const bool characteristic = read == bluez::kGattCharacteristicInterface;
    // The expected answer, worked out from what was written and not from the message. A Value of
    // 513 to 700 bytes, a second entry or one invalidated name each make it false.
    const bool valueAlone = characteristic && entries.size() == 1 && entries[0].key == "Value" &&
                            entries[0].kind == 'y' && entries[0].bytes.size() <= ObjectCache::kLongestValue &&
                            invalidated.empty();
    ByteView shortValue;
    // The reader already stands behind the interface name. readValueOnly is not told the
    // interface, so the comparison in front of it has to rule out the other ones.
    const bool shortPath = characteristic && ObjectCache::readValueOnly(reader, shortValue);
    if (shortPath != valueAlone) {
        return std::string("the short path ") + (shortPath ? "took" : "refused") + " a signal with " +
               std::to_string(entries.size()) + " properties and " + std::to_string(invalidated.size()) +
               " invalidated" + (entries.empty() ? "" : ", the first " + entries[0].key + " of kind " + entries[0].kind);
    }
    // Reaching this with shortPath set means valueAlone held too, so entries[0] exists. The form
    // of std::equal with four iterators also fails on different lengths.
    if (shortPath && !std::equal(shortValue.begin(), shortValue.end(), entries[0].bytes.begin(), entries[0].bytes.end())) {
        return "the short path read other bytes than the Value held";
    }

    // The short path may have moved the reader whether or not it took the signal, so the full
    // reading starts over and reads past the interface name again.
    if (!reader.rewind() || !reader.readString(read)) return "the signal could not be read a second time";
    ObjectCache::Change change;
    cache.applyPropertiesChanged(path, read, reader, change);
    (void)cache.takeNotes();
    if (shortPath) {
        // Holds for any drawn path, including one for which the cache has no object.
        if (!change.value || !std::equal(change.value->begin(), change.value->end(), shortValue.begin(), shortValue.end())) {
            return "the full reading did not find the Value the short path took";
        }
        if (change.changed != bluez::kValue) return "the full reading found more than the Value the short path took";
    }
    return std::nullopt;
}

// InterfacesAdded, InterfacesRemoved or a GetManagedObjects reply, applied to the cache.
std::optional<std::string> objectsChanged(FuzzInput& in, ObjectCache& cache, unsigned kind) {
    // The three kinds share one signal as an envelope, because the cache is given only a reader of
    // the body and the body alone differs.
    Message message;
    if (sd_bus_message_new_signal(fuzzBus(), &message.raw, "/", bluez::kObjectManagerInterface, "InterfacesAdded") < 0) {
        return std::nullopt;
    }
    Writer writer(in, message.raw);
    const char* path = pick(in, kPaths);
    bool written = false;
    if (kind == 1) {
        written = sd_bus_message_append_basic(message.raw, 'o', path) >= 0 && writer.interfaces();
    } else if (kind == 2) {
        written = sd_bus_message_append_basic(message.raw, 'o', path) >= 0 && writer.strings(nullptr);
    } else {
        written = sd_bus_message_open_container(message.raw, 'a', "{oa{sa{sv}}}") >= 0;
        // Writes zero to three objects, and a path may repeat within one reply. A failed append
        // ends the loop through the condition.
        for (unsigned i = in.u8() % 4; written && i > 0; --i) {
            written = sd_bus_message_open_container(message.raw, 'e', "oa{sa{sv}}") >= 0 &&
                      sd_bus_message_append_basic(message.raw, 'o', pick(in, kPaths)) >= 0 && writer.interfaces() &&
                      sd_bus_message_close_container(message.raw) >= 0;
        }
        written = written && sd_bus_message_close_container(message.raw) >= 0;
    }
    if (!written || !seal(message.raw)) return std::nullopt;

    MessageReader reader(message.raw);
    std::string_view read;
    if (kind == 1) {
        if (!reader.readObjectPath(read)) return "the object path did not read back";
        cache.addInterfaces(read, reader);
    } else if (kind == 2) {
        // Only the path is compared here; the state from before the removal is fetched but not
        // checked.
        if (!reader.readObjectPath(read)) return "the object path did not read back";
        bluez::BluezObject before;
        cache.removeInterfaces(read, reader, before);
    } else if (!cache.load(reader)) {
        return "a generated reading of every object was refused";
    }
    (void)cache.takeNotes();
    // Whatever the cache now holds is reachable the way its readers go.
    for (const char* known : kPaths) {
        (void)cache.find(known);
        for (const std::string& child : cache.childrenOf(known)) {
            // Parents and children must stay consistent after each change: a child that is listed
            // under a path must be found under its own.
            if (cache.find(child) == nullptr) return "a listed child " + child + " is not in the cache";
        }
    }
    (void)cache.chosenAdapter(std::nullopt);
    return std::nullopt;
}

}  // namespace

// One cache serves up to eight messages, so later ones meet the objects earlier ones left. The
// first problem ends the run and is returned.
std::optional<std::string> checkBluezMessages(const std::uint8_t* data, std::size_t size) {
    if (fuzzBus() == nullptr) return "no bus object to make messages with";
    FuzzInput in(data, size);
    ObjectCache cache;
    for (int step = 0; step < 8 && !in.empty(); ++step) {
        // 0 is PropertiesChanged, 1 InterfacesAdded, 2 InterfacesRemoved and 3 the
        // GetManagedObjects reply; a first byte of 5 gives 5 % 4 = 1.
        const unsigned kind = in.u8() % 4;
        auto problem = kind == 0 ? propertiesChanged(in, cache) : objectsChanged(in, cache, kind);
        if (problem) return problem;
    }
    return std::nullopt;
}

}  // namespace corvel::fuzz
