/*
 * Keeps an in-memory picture of BlueZ's objects by decoding D-Bus messages through MessageReader,
 * with one property table steering type checks, storing and invalidation. A full reply goes
 * through load, which builds new tables and swaps them in; signals go through addInterfaces,
 * removeInterfaces and applyPropertiesChanged, which edit the live ones. The node table, the
 * per-parent child index and the adapter set must agree, so additions and removals update them
 * under one write lock. Every read path has to consume or skip the value it meets, because the
 * enclosing container cannot be left otherwise. Odd values end up as notes for the caller to
 * collect.
 */
#include "bluez/ObjectCache.h"

#include <cassert>
#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

namespace corvel::bluez {
namespace {

// Shared empty set that lets childrenOf return a reference even for a path without children.
const ObjectCache::Children kNoChildren;

bool underBluez(std::string_view path) {
    const std::string_view root = kBluezRoot;
    // The size test comes first because it keeps the index of the last test in range. The slash
    // test makes this a match on whole path elements: root/hci0 passes, while the root itself and
    // a sibling such as rootx do not.
    return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

// Reads the variant that follows with `read` when it holds `contents`;
// otherwise skips it. True when it was read.
template <typename Read>
bool inVariant(MessageReader& reader, const char* contents, Read&& read) {
    // Entering checks the contents: a variant of other contents stays unread.
    if (!reader.enterVariant(contents)) {
        // The variant must still be consumed, or the next read would start on it and the enclosing
        // entry could not be left.
        reader.skip("v");
        return false;
    }
    const bool ok = read();
    reader.exit();
    return ok;
}

// Reading a variant of the D-Bus type `type` into a stored field; false
// (and the variant skipped) when it holds another.
bool readInto(MessageReader& reader, std::string_view type, std::string& target) {
    std::string_view text;
    // Object paths and strings are distinct D-Bus types, each with its own read call, though both
    // end up in a std::string.
    const bool path = type == "o";
    if (!inVariant(reader, path ? "o" : "s",
                   [&] { return path ? reader.readObjectPath(text) : reader.readString(text); })) {
        return false;
    }
    // The text is a view into the message, so it is copied into the object, which outlives the
    // message.
    target.assign(text);
    return true;
}
bool readInto(MessageReader& reader, std::string_view type, std::optional<std::string>& target) {
    // Read into a temporary first: on a mismatch the optional keeps its earlier state, absent or
    // set.
    std::string text;
    if (!readInto(reader, type, text)) return false;
    target = std::move(text);
    return true;
}
bool readInto(MessageReader& reader, std::string_view, bool& target) {
    return inVariant(reader, "b", [&] { return reader.readBool(target); });
}
bool readNumber(MessageReader& reader, std::int16_t& number) { return reader.readInt16(number); }
bool readNumber(MessageReader& reader, std::uint16_t& number) { return reader.readUint16(number); }
template <typename Number>
bool readInto(MessageReader& reader, std::string_view type, std::optional<Number>& target) {
    Number number = 0;
    // enterVariant needs a terminated C string, which a string_view does not promise. The
    // temporary string lives until the whole expression ends, so the pointer holds for the call.
    if (!inVariant(reader, std::string(type).c_str(), [&] { return readNumber(reader, number); })) return false;
    target = number;
    return true;
}
bool readInto(MessageReader& reader, std::string_view, std::vector<std::string>& target) {
    return inVariant(reader, "as", [&] { return reader.readStrings(target); });
}

// Tells stored whether a field can be absent, and so whether it gets an invalidate function.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The properties of BlueZ's four interfaces, each declared once: its name,
// its D-Bus type, the bit a change of it reports and where it is stored.
// The known-property check, reading and invalidating all come from here.
// A property that may be absent is stored as an optional and is the one
// kind an invalidation resets; one stored nowhere (no `read`) is only
// reported as changed, or, with no bit, is one BlueZ documents that the
// plug-in does not need (no type either: not checked).
struct KnownProperty {
    unsigned interface;
    std::string_view key;
    std::string_view type;
    std::uint32_t bit;
    bool (*read)(MessageReader& reader, std::string_view type, BluezObject& object);
    void (*invalidate)(BluezObject& object);
};

// The member pointers are template arguments rather than function arguments, so the lambdas below
// capture nothing and convert to plain function pointers. That is what lets the whole table be
// constexpr.
template <auto Part, auto Field>
constexpr KnownProperty stored(unsigned interface, std::string_view key, std::string_view type, std::uint32_t bit) {
    using Value = std::remove_reference_t<decltype(std::declval<BluezObject&>().*Part.*Field)>;
    void (*invalidate)(BluezObject&) = nullptr;
    // Fields that are not optional keep a null pointer here, and ObjectCache::invalidate then
    // leaves their last value in place.
    if constexpr (IsOptional<Value>::value) invalidate = [](BluezObject& object) { (object.*Part.*Field).reset(); };
    return KnownProperty{interface, key, type, bit,
                         [](MessageReader& reader, std::string_view kind, BluezObject& object) {
                             return readInto(reader, kind, object.*Part.*Field);
                         },
                         invalidate};
}
// The type is still checked, but without a read function readProperty skips the value and returns
// just the bit. Value is the exception, handled there by its bit.
constexpr KnownProperty reported(unsigned interface, std::string_view key, std::string_view type, std::uint32_t bit) {
    return KnownProperty{interface, key, type, bit, nullptr, nullptr};
}
// The empty type turns off the check in expected, and the zero bit means the property never counts
// as a change.
constexpr KnownProperty unused(unsigned interface, std::string_view key) {
    return KnownProperty{interface, key, {}, 0, nullptr, nullptr};
}

constexpr auto A = &BluezObject::adapter;
constexpr auto D = &BluezObject::device;
constexpr auto S = &BluezObject::service;
constexpr auto C = &BluezObject::characteristic;

// An entry is identified by interface and key together, since names repeat: AddressType is stored
// for a device but unused for an adapter. A name left out of the table is noted as unknown when it
// arrives.
constexpr KnownProperty kKnownProperties[] = {
    stored<A, &AdapterProperties::address>(kAdapter, "Address", "s", kAddress),
    stored<A, &AdapterProperties::name>(kAdapter, "Name", "s", kName),
    stored<A, &AdapterProperties::powered>(kAdapter, "Powered", "b", kPowered),
    stored<A, &AdapterProperties::discovering>(kAdapter, "Discovering", "b", kDiscovering),
    stored<D, &DeviceProperties::address>(kDevice, "Address", "s", kAddress),
    stored<D, &DeviceProperties::name>(kDevice, "Name", "s", kName),
    stored<D, &DeviceProperties::rssi>(kDevice, "RSSI", "n", kRssi),
    stored<D, &DeviceProperties::adapter>(kDevice, "Adapter", "o", kAdapterPath),
    stored<D, &DeviceProperties::addressType>(kDevice, "AddressType", "s", kAddressType),
    stored<D, &DeviceProperties::connected>(kDevice, "Connected", "b", kConnected),
    stored<D, &DeviceProperties::servicesResolved>(kDevice, "ServicesResolved", "b", kServicesResolved),
    stored<D, &DeviceProperties::paired>(kDevice, "Paired", "b", kPaired),
    stored<D, &DeviceProperties::uuids>(kDevice, "UUIDs", "as", kUuids),
    reported(kDevice, "ManufacturerData", "a{qv}", kManufacturerData),
    reported(kDevice, "ServiceData", "a{sv}", kServiceData),
    stored<S, &GattServiceProperties::uuid>(kGattService, "UUID", "s", kUuid),
    stored<S, &GattServiceProperties::primary>(kGattService, "Primary", "b", kPrimary),
    stored<S, &GattServiceProperties::device>(kGattService, "Device", "o", kDevicePath),
    stored<C, &GattCharacteristicProperties::uuid>(kGattCharacteristic, "UUID", "s", kUuid),
    stored<C, &GattCharacteristicProperties::service>(kGattCharacteristic, "Service", "o", kServicePath),
    stored<C, &GattCharacteristicProperties::flags>(kGattCharacteristic, "Flags", "as", kFlags),
    stored<C, &GattCharacteristicProperties::notifying>(kGattCharacteristic, "Notifying", "b", kNotifying),
    stored<C, &GattCharacteristicProperties::mtu>(kGattCharacteristic, "MTU", "q", kMtu),
    // Never stored: each value travels with its own report (ObjectCache::Change).
    reported(kGattCharacteristic, "Value", "ay", kValue),
    unused(kAdapter, "Alias"),
    unused(kAdapter, "AddressType"),
    unused(kAdapter, "Class"),
    unused(kAdapter, "Connectable"),
    unused(kAdapter, "Discoverable"),
    unused(kAdapter, "DiscoverableTimeout"),
    unused(kAdapter, "ExperimentalFeatures"),
    unused(kAdapter, "Manufacturer"),
    unused(kAdapter, "Modalias"),
    unused(kAdapter, "Pairable"),
    unused(kAdapter, "PairableTimeout"),
    unused(kAdapter, "PowerState"),
    unused(kAdapter, "Roles"),
    unused(kAdapter, "UUIDs"),
    unused(kAdapter, "Version"),
    unused(kDevice, "AdvertisingData"),
    unused(kDevice, "AdvertisingFlags"),
    unused(kDevice, "Alias"),
    unused(kDevice, "Appearance"),
    unused(kDevice, "Blocked"),
    unused(kDevice, "Bonded"),
    unused(kDevice, "CablePairing"),
    unused(kDevice, "Class"),
    unused(kDevice, "Icon"),
    unused(kDevice, "LegacyPairing"),
    unused(kDevice, "Modalias"),
    unused(kDevice, "PreferredBearer"),
    unused(kDevice, "Sets"),
    unused(kDevice, "Trusted"),
    unused(kDevice, "TxPower"),
    unused(kDevice, "WakeAllowed"),
    unused(kGattService, "Handle"),
    unused(kGattService, "Includes"),
    unused(kGattCharacteristic, "Descriptors"),
    unused(kGattCharacteristic, "Handle"),
    unused(kGattCharacteristic, "NotifyAcquired"),
    unused(kGattCharacteristic, "WriteAcquired"),
};

// The result points into the static table, so it stays valid for good; null means the pair is not
// listed.
const KnownProperty* knownProperty(unsigned interface, std::string_view key) {
    for (const KnownProperty& property : kKnownProperties) {
        if (property.interface == interface && property.key == key) return &property;
    }
    return nullptr;
}

// An unknown property is reported once per name, and only this many names:
// a daemon that invents names without end must not fill the log or memory.
constexpr std::size_t kMostUnknownNoted = 64;

std::string_view interfaceName(unsigned interface) {
    switch (interface) {
    case kAdapter: return kAdapterInterface;
    case kDevice: return kDeviceInterface;
    case kGattService: return kGattServiceInterface;
    case kGattCharacteristic: return kGattCharacteristicInterface;
    default: return "?";
    }
}

}  // namespace

bool ObjectCache::expected(MessageReader& reader, unsigned interface, std::string_view key) {
    const KnownProperty* known = knownProperty(interface, key);
    // The name is put together only for a line: a property as expected, every
    // notification's Value among them, costs no allocation here.
    const auto name = [&] { return std::string(interfaceName(interface)) + "." + std::string(key); };
    if (!known) {
        // The size test comes first, so once 64 names are noted nothing more is inserted. Below
        // that, insert reports false for a name already there, which keeps a repeated property
        // from being noted twice.
        if (unknownNoted_.size() < kMostUnknownNoted && unknownNoted_.insert(name()).second) {
            note("BlueZ: ignored " + name() + " of " + std::string(reading_) + ": not a property the plug-in knows");
        }
        reader.skip("v");
        return false;
    }
    // Accepted without looking at the type; the variant is still unread and readProperty skips it.
    if (known->type.empty()) return true;
    // Peeking leaves the variant in place, so on a match the caller reads it whole, and on a
    // mismatch it is skipped here. A next value that is not a variant gives an empty type, which
    // no typed entry matches.
    const std::string_view type = reader.variantContents();
    if (type == known->type) return true;
    note("BlueZ: ignored " + name() + " of " + std::string(reading_) + ": type " + std::string(type) + ", expected " +
         std::string(known->type));
    reader.skip("v");
    return false;
}

// Gives one bit per kept interface so that sets of them combine with a bitwise or; 0 means the
// interface is not kept.
unsigned ObjectCache::interfaceBit(std::string_view name) {
    if (name == kAdapterInterface) return kAdapter;
    if (name == kDeviceInterface) return kDevice;
    if (name == kGattServiceInterface) return kGattService;
    if (name == kGattCharacteristicInterface) return kGattCharacteristic;
    return 0;
}

// Gives a view into the caller's path, without a copy: /a/b yields /a, while /a, / and a text
// without any slash yield /.
std::string_view ObjectCache::parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// The pointer refers to the node inside the table. It holds until that object is removed or the
// table is replaced, so a thread other than the writer must keep its read lock while using it.
const BluezObject* ObjectCache::find(std::string_view path) const {
    const auto found = nodes_.find(path);
    return found == nodes_.end() ? nullptr : &found->second;
}

const ObjectCache::Children& ObjectCache::childrenOf(std::string_view path) const {
    const auto found = children_.find(path);
    return found == children_.end() ? kNoChildren : found->second;
}

std::optional<std::string> ObjectCache::chosenAdapter(const std::optional<std::string>& wanted) const {
    const std::string prefix = std::string(kBluezRoot) + "/";
    if (wanted) {
        const std::string path = prefix + *wanted;
        // A named adapter that is not present gives nothing; there is no fallback to another one.
        if (adapters_.count(path) != 0) return path;
        return std::nullopt;
    }
    // Lowest hciN by number, not by text: hci10 comes after hci9.
    const std::string* best = nullptr;
    // The largest number stands for a name that is not hci followed by digits only, so such
    // adapters rank last.
    unsigned long bestNumber = std::numeric_limits<unsigned long>::max();
    for (const std::string& path : adapters_) {
        // Paths enter the set only after underBluez accepted them, so each is at least as long as
        // the prefix and substr cannot throw.
        const std::string_view name = std::string_view(path).substr(prefix.size());
        unsigned long number = std::numeric_limits<unsigned long>::max();
        if (name.size() > 3 && name.substr(0, 3) == "hci") {
            const char* first = name.data() + 3;
            const char* last = name.data() + name.size();
            const auto [end, error] = std::from_chars(first, last, number);
            // The whole rest of the name must be digits: hci1x parses as 1 but stops at the x, so
            // it is treated as unnumbered.
            if (error != std::errc() || end != last) number = std::numeric_limits<unsigned long>::max();
        }
        // The test for no best yet lets an unnumbered adapter win when it is the only one. The set
        // yields hci10 before hci9; 10 is taken first, then 9 replaces it. On equal numbers the
        // earlier path stays.
        if (!best || number < bestNumber) {
            best = &path;
            bestNumber = number;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

// Consumes the variant and returns the bit of the property, or 0 when nothing usable came. A bit
// means the property was reported, not that its value differs from the stored one.
std::uint32_t ObjectCache::readProperty(MessageReader& reader, unsigned interface, std::string_view key,
                                        BluezObject& object, std::optional<ByteView>* value) {
    if (!expected(reader, interface, key)) return 0;
    // The lookup cannot give null here, because expected has already returned false for names
    // outside the table.
    const KnownProperty& known = *knownProperty(interface, key);
    if (known.read) return known.read(reader, known.type, object) ? known.bit : 0;
    if (known.bit == kValue) {
        ByteView bytes;
        if (!value || !inVariant(reader, "ay", [&] { return reader.readBytes(bytes); })) {
            // Without a place for the bytes the condition stops before inVariant, so the variant
            // is still unread and has to be skipped. In the other failing case inVariant has dealt
            // with it already.
            if (!value) reader.skip("v");
            return 0;
        }
        // The limit itself is allowed: 512 bytes pass and 513 are dropped with a note, leaving the
        // caller's value as it was.
        if (bytes.size() > kLongestValue) {
            note("BlueZ: ignored " + std::string(kGattCharacteristicInterface) + ".Value of " + std::string(reading_) +
                 ": " + std::to_string(bytes.size()) + " bytes, longer than any attribute (" +
                 std::to_string(kLongestValue) + ")");
            return 0;
        }
        *value = bytes;
        return kValue;
    }
    // Only that it came is kept, or not even that.
    const bool skipped = reader.skip("v");
    return skipped ? known.bit : 0;
}

std::uint32_t ObjectCache::invalidate(unsigned interface, std::string_view key, BluezObject& object) {
    const KnownProperty* known = knownProperty(interface, key);
    // Names outside the table and properties without an invalidate function change nothing: an
    // invalidated RSSI becomes absent, while an invalidated Connected keeps its last value.
    if (!known || !known->invalidate) return 0;
    known->invalidate(object);
    return known->bit;
}

// A null value means the caller has no use for a characteristic's Value, which is then skipped.
std::uint32_t ObjectCache::readProperties(MessageReader& reader, unsigned interface, BluezObject& object,
                                          std::optional<ByteView>* value) {
    std::uint32_t changed = 0;
    if (!reader.enterArray("{sv}")) return 0;
    while (reader.enterDictEntry("sv")) {
        std::string_view key;
        if (reader.readString(key)) changed |= readProperty(reader, interface, key, object, value);
        // Works because readProperty has consumed or skipped the variant, leaving the entry at its
        // end; the loop then stops at the end of the array.
        reader.exit();
    }
    reader.exit();
    return changed;
}

unsigned ObjectCache::readInterfaces(MessageReader& reader, BluezObject& object) {
    unsigned found = 0;
    if (!reader.enterArray("{sa{sv}}")) return 0;
    while (reader.enterDictEntry("sa{sv}")) {
        std::string_view name;
        const unsigned bit = reader.readString(name) ? interfaceBit(name) : 0;
        // A fresh set of properties per interface: what the reply omits is not kept from before.
        switch (bit) {
        case kAdapter: object.adapter = AdapterProperties(); break;
        case kDevice: object.device = DeviceProperties(); break;
        case kGattService: object.service = GattServiceProperties(); break;
        case kGattCharacteristic: object.characteristic = GattCharacteristicProperties(); break;
        default: break;
        }
        if (bit != 0) {
            // The property bits are dropped, since callers of readInterfaces deal in whole
            // interfaces.
            readProperties(reader, bit, object, nullptr);
            found |= bit;
        } else {
            // The properties of an interface that is not kept are passed over whole, so that the
            // entry can be left.
            reader.skip("a{sv}");
        }
        reader.exit();
    }
    reader.exit();
    return found;
}

// Takes the tables as parameters so that load can fill its private ones while the signal handlers
// update the live ones. Repeating it for the same path is harmless to the sets, which ignore
// duplicates.
void ObjectCache::index(std::string_view path, const BluezObject& object, ChildIndex& children, Children& adapters) {
    const std::string_view parent = parentOf(path);
    // Searching by view first means a string for the parent is built only when it gets its first
    // child.
    auto slot = children.find(parent);
    if (slot == children.end()) slot = children.emplace(std::string(parent), Children()).first;
    slot->second.emplace(path);
    if ((object.interfaces & kAdapter) != 0) {
        adapters.emplace(path);
    } else {
        // An object that stays but has lost its adapter interface must leave the adapter set, or
        // chosenAdapter could still pick it.
        const auto adapter = adapters.find(path);
        if (adapter != adapters.end()) adapters.erase(adapter);
    }
}

void ObjectCache::unindex(std::string_view path) {
    // Removes the path from its parent's set only. Objects below the path keep their own entries
    // until they are removed themselves.
    const auto slot = children_.find(parentOf(path));
    if (slot != children_.end()) {
        const auto child = slot->second.find(path);
        if (child != slot->second.end()) slot->second.erase(child);
        // Parents without children are dropped, so the index does not grow with every path ever
        // seen.
        if (slot->second.empty()) children_.erase(slot);
    }
    const auto adapter = adapters_.find(path);
    if (adapter != adapters_.end()) adapters_.erase(adapter);
}

bool ObjectCache::load(MessageReader& reply) {
    assert(onWriter());
    // Checked before anything is touched, so a reply of another shape leaves the current picture
    // in place.
    if (!reply.hasSignature("a{oa{sa{sv}}}")) return false;
    // Built aside and swapped in, so readers never see half a reading.
    Nodes nodes;
    ChildIndex children;
    Children adapters;
    if (!reply.enterArray("{oa{sa{sv}}}")) return false;
    while (reply.enterDictEntry("oa{sa{sv}}")) {
        std::string_view path;
        if (reply.readObjectPath(path) && underBluez(path)) {
            // A view into the message, kept for the notes written while this object is read.
            reading_ = path;
            BluezObject object;
            // The mask has to be set before index, which uses it to decide whether the path is an
            // adapter.
            object.interfaces = readInterfaces(reply, object);
            if (object.interfaces != 0) {
                index(path, object, children, adapters);
                nodes.emplace(std::string(path), std::move(object));
            }
        } else {
            reply.skip("a{sa{sv}}");
        }
        reply.exit();
    }
    reply.exit();
    // Parsing is finished by now, so other threads are held up only for three swaps.
    std::unique_lock lock(mutex_);
    nodes_.swap(nodes);
    children_.swap(children);
    adapters_.swap(adapters);
    loaded_ = true;
    lock.unlock();
    // The old picture is released outside the lock.
    return true;
}

void ObjectCache::clear() {
    assert(onWriter());
    // Declared before the lock, so they are destroyed after it: the old tables, swapped into
    // these, are freed once the lock has been released.
    Nodes nodes;
    ChildIndex children;
    Children adapters;
    std::unique_lock lock(mutex_);
    nodes_.swap(nodes);
    children_.swap(children);
    adapters_.swap(adapters);
    loaded_ = false;
}

unsigned ObjectCache::addInterfaces(std::string_view path, MessageReader& interfaces) {
    assert(onWriter());
    if (!underBluez(path)) return 0;
    reading_ = path;
    // Held while the message is parsed, because readInterfaces writes straight into the live node.
    std::unique_lock lock(mutex_);
    auto node = nodes_.find(path);
    const bool created = node == nodes_.end();
    if (created) node = nodes_.emplace(std::string(path), BluezObject()).first;
    const unsigned added = readInterfaces(interfaces, node->second);
    // Added to the mask, not assigned: an object that already holds one interface and gains
    // another ends up with both, and the properties of the first are untouched.
    node->second.interfaces |= added;
    // Stored objects have at least one interface, so this is reached only for a node created just
    // above. It has not been indexed yet, so erasing it is enough.
    if (node->second.interfaces == 0) {
        nodes_.erase(node);
        return 0;
    }
    index(path, node->second, children_, adapters_);
    return added;
}

unsigned ObjectCache::removeInterfaces(std::string_view path, MessageReader& interfaces, BluezObject& before) {
    assert(onWriter());
    std::vector<std::string> names;
    // The names are read before locking, since this part needs nothing from the cache.
    if (!interfaces.readStrings(names)) return 0;
    unsigned removed = 0;
    for (const std::string& name : names) removed |= interfaceBit(name);
    std::unique_lock lock(mutex_);
    const auto node = nodes_.find(path);
    if (node == nodes_.end()) return 0;
    // Limits the result to what the object really held: if the signal names two interfaces and the
    // object has one of them, only that one is reported. When none is left, before stays
    // untouched.
    removed &= node->second.interfaces;
    if (removed == 0) return 0;
    before = node->second;
    // Only the bits are cleared; the properties remain in the object until readInterfaces resets
    // them. The mask therefore decides which parts of an object count.
    node->second.interfaces &= ~removed;
    if (node->second.interfaces == 0) {
        nodes_.erase(node);
        // The path is used after the node is gone, so it must not be a view of that node's own
        // key.
        unindex(path);
    } else {
        index(path, node->second, children_, adapters_);
    }
    return removed;
}

bool ObjectCache::readValueOnly(MessageReader& body, ByteView& value) {
    std::string_view key;
    // The order follows the message layout, and the first mismatch stops the chain with the reader
    // somewhere inside the body. The bytes may already be set when the length test fails, so value
    // counts only when the result is true.
    if (!body.enterArray("{sv}") || !body.enterDictEntry("sv") || !body.readString(key) || key != "Value" ||
        !body.enterVariant("ay") || !body.readBytes(value) || value.size() > kLongestValue) {
        return false;
    }
    // The variant, the entry, then the end of the changed properties, and an
    // empty list of invalidated ones.
    if (!body.exit() || !body.exit() || !body.atEnd() || !body.exit()) return false;
    return body.enterArray("s") && body.atEnd() && body.exit();
}

// Bits are added to change.changed and a value is set only when one arrives, so the caller has to
// pass a fresh Change for each signal.
bool ObjectCache::applyPropertiesChanged(std::string_view path, std::string_view interface, MessageReader& body,
                                         Change& change) {
    assert(onWriter());
    change.interface = interfaceBit(interface);
    if (change.interface == 0) return false;
    reading_ = path;
    // The bus thread is the only writer, so finding the node needs no lock;
    // the lock is taken only once a stored property is about to change.
    const auto node = nodes_.find(path);
    BluezObject unknown;
    // For an object not in the cache the same reading code fills a throwaway one, so a
    // characteristic's Value still reaches the caller while everything else is lost.
    BluezObject& target = node == nodes_.end() ? unknown : node->second;
    std::unique_lock lock(mutex_, std::defer_lock);
    const auto lockIfStored = [&] {
        // Locks at most once, at the first property that may be stored, and then holds the lock
        // until the method returns. Without a node nothing shared is written, so no lock is taken.
        if (node != nodes_.end() && !lock.owns_lock()) lock.lock();
    };
    if (!body.enterArray("{sv}")) return false;
    while (body.enterDictEntry("sv")) {
        std::string_view key;
        if (body.readString(key)) {
            // Needs no lock because readProperty puts the bytes in change.value and leaves target
            // alone.
            if (change.interface == kGattCharacteristic && key == "Value") {
                change.changed |= readProperty(body, change.interface, key, target, &change.value);
            } else {
                // Comes before the read, since readProperty writes into the live object as it
                // decodes. It is taken for every key but Value, even one that turns out not to be
                // stored.
                lockIfStored();
                change.changed |= readProperty(body, change.interface, key, target, nullptr);
            }
        }
        body.exit();
    }
    body.exit();
    if (body.enterArray("s")) {
        std::string_view key;
        while (body.readString(key)) {
            lockIfStored();
            change.changed |= invalidate(change.interface, key, target);
        }
        body.exit();
    }
    // True does not mean that something changed: a known object gives true even with
    // change.changed at 0. For an unknown object only a Value makes the signal worth passing on.
    return node != nodes_.end() || change.value.has_value();
}

}  // namespace corvel::bluez
