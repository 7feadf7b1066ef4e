#include "bluez/ObjectCache.h"

#include <charconv>
#include <limits>
#include <utility>

namespace corvel::bluez {
namespace {

const ObjectCache::Children kNoChildren;

bool underBluez(std::string_view path) {
    const std::string_view root = kBluezRoot;
    return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

// Reads the variant that follows with `read` when it holds `contents`;
// otherwise skips it. True when it was read.
template <typename Read>
bool inVariant(MessageReader& reader, const char* contents, Read&& read) {
    // Entering checks the contents: a variant of other contents stays unread.
    if (!reader.enterVariant(contents)) {
        reader.skip("v");
        return false;
    }
    const bool ok = read();
    reader.exit();
    return ok;
}

std::uint32_t readText(MessageReader& reader, std::string& target, std::uint32_t bit) {
    std::string_view text;
    if (!inVariant(reader, "s", [&] { return reader.readString(text); })) return 0;
    target.assign(text);
    return bit;
}

std::uint32_t readOptionalText(MessageReader& reader, std::optional<std::string>& target, std::uint32_t bit) {
    std::string_view text;
    if (!inVariant(reader, "s", [&] { return reader.readString(text); })) return 0;
    target.emplace(text);
    return bit;
}

std::uint32_t readPath(MessageReader& reader, std::string& target, std::uint32_t bit) {
    std::string_view path;
    if (!inVariant(reader, "o", [&] { return reader.readObjectPath(path); })) return 0;
    target.assign(path);
    return bit;
}

std::uint32_t readFlag(MessageReader& reader, bool& target, std::uint32_t bit) {
    bool value = false;
    if (!inVariant(reader, "b", [&] { return reader.readBool(value); })) return 0;
    target = value;
    return bit;
}

std::uint32_t readOptionalFlag(MessageReader& reader, std::optional<bool>& target, std::uint32_t bit) {
    bool value = false;
    if (!inVariant(reader, "b", [&] { return reader.readBool(value); })) return 0;
    target = value;
    return bit;
}

std::uint32_t readTexts(MessageReader& reader, std::vector<std::string>& target, std::uint32_t bit) {
    return inVariant(reader, "as", [&] { return reader.readStrings(target); }) ? bit : 0;
}

// A property whose contents are not kept, only that it came.
std::uint32_t noteOnly(MessageReader& reader, std::uint32_t bit) { return reader.skip("v") ? bit : 0; }

// The properties of BlueZ's four interfaces: those the cache reads, with
// their type, and those BlueZ documents that it does not need (no type).
struct KnownProperty {
    unsigned interface;
    std::string_view key;
    std::string_view type;
};
constexpr KnownProperty kKnownProperties[] = {
    {kAdapter, "Address", "s"},
    {kAdapter, "Name", "s"},
    {kAdapter, "Powered", "b"},
    {kAdapter, "Discovering", "b"},
    {kDevice, "Address", "s"},
    {kDevice, "Name", "s"},
    {kDevice, "RSSI", "n"},
    {kDevice, "Adapter", "o"},
    {kDevice, "AddressType", "s"},
    {kDevice, "Connected", "b"},
    {kDevice, "ServicesResolved", "b"},
    {kDevice, "Paired", "b"},
    {kDevice, "UUIDs", "as"},
    {kDevice, "ManufacturerData", "a{qv}"},
    {kDevice, "ServiceData", "a{sv}"},
    {kGattService, "UUID", "s"},
    {kGattService, "Primary", "b"},
    {kGattService, "Device", "o"},
    {kGattCharacteristic, "UUID", "s"},
    {kGattCharacteristic, "Service", "o"},
    {kGattCharacteristic, "Flags", "as"},
    {kGattCharacteristic, "Notifying", "b"},
    {kGattCharacteristic, "MTU", "q"},
    {kGattCharacteristic, "Value", "ay"},
    {kGattCharacteristic, "WriteAcquired", "b"},
    {kGattCharacteristic, "NotifyAcquired", "b"},
    {kAdapter, "Alias", {}},
    {kAdapter, "AddressType", {}},
    {kAdapter, "Class", {}},
    {kAdapter, "Connectable", {}},
    {kAdapter, "Discoverable", {}},
    {kAdapter, "DiscoverableTimeout", {}},
    {kAdapter, "ExperimentalFeatures", {}},
    {kAdapter, "Manufacturer", {}},
    {kAdapter, "Modalias", {}},
    {kAdapter, "Pairable", {}},
    {kAdapter, "PairableTimeout", {}},
    {kAdapter, "PowerState", {}},
    {kAdapter, "Roles", {}},
    {kAdapter, "UUIDs", {}},
    {kAdapter, "Version", {}},
    {kDevice, "AdvertisingData", {}},
    {kDevice, "AdvertisingFlags", {}},
    {kDevice, "Alias", {}},
    {kDevice, "Appearance", {}},
    {kDevice, "Blocked", {}},
    {kDevice, "Bonded", {}},
    {kDevice, "CablePairing", {}},
    {kDevice, "Class", {}},
    {kDevice, "Icon", {}},
    {kDevice, "LegacyPairing", {}},
    {kDevice, "Modalias", {}},
    {kDevice, "PreferredBearer", {}},
    {kDevice, "Sets", {}},
    {kDevice, "Trusted", {}},
    {kDevice, "TxPower", {}},
    {kDevice, "WakeAllowed", {}},
    {kGattService, "Handle", {}},
    {kGattService, "Includes", {}},
    {kGattCharacteristic, "Descriptors", {}},
    {kGattCharacteristic, "Handle", {}},
};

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
    const KnownProperty* known = nullptr;
    for (const KnownProperty& property : kKnownProperties) {
        if (property.interface == interface && property.key == key) {
            known = &property;
            break;
        }
    }
    // The name is put together only for a line: a property as expected, every
    // notification's Value among them, costs no allocation here.
    const auto name = [&] { return std::string(interfaceName(interface)) + "." + std::string(key); };
    if (!known) {
        if (unknownNoted_.size() < kMostUnknownNoted && unknownNoted_.insert(name()).second) {
            note("BlueZ: ignored " + name() + " of " + std::string(reading_) + ": not a property the plug-in knows");
        }
        reader.skip("v");
        return false;
    }
    if (known->type.empty()) return true;
    const std::string_view type = reader.variantContents();
    if (type == known->type) return true;
    note("BlueZ: ignored " + name() + " of " + std::string(reading_) + ": type " + std::string(type) + ", expected " +
         std::string(known->type));
    reader.skip("v");
    return false;
}

unsigned ObjectCache::interfaceBit(std::string_view name) {
    if (name == kAdapterInterface) return kAdapter;
    if (name == kDeviceInterface) return kDevice;
    if (name == kGattServiceInterface) return kGattService;
    if (name == kGattCharacteristicInterface) return kGattCharacteristic;
    return 0;
}

std::string_view ObjectCache::parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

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
        if (adapters_.count(path) != 0) return path;
        return std::nullopt;
    }
    // Lowest hciN by number, not by text: hci10 comes after hci9.
    const std::string* best = nullptr;
    unsigned long bestNumber = std::numeric_limits<unsigned long>::max();
    for (const std::string& path : adapters_) {
        const std::string_view name = std::string_view(path).substr(prefix.size());
        unsigned long number = std::numeric_limits<unsigned long>::max();
        if (name.size() > 3 && name.substr(0, 3) == "hci") {
            const char* first = name.data() + 3;
            const char* last = name.data() + name.size();
            const auto [end, error] = std::from_chars(first, last, number);
            if (error != std::errc() || end != last) number = std::numeric_limits<unsigned long>::max();
        }
        if (!best || number < bestNumber) {
            best = &path;
            bestNumber = number;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::uint32_t ObjectCache::readProperty(MessageReader& reader, unsigned interface, std::string_view key,
                                        BluezObject& object, std::optional<ByteView>* value) {
    if (!expected(reader, interface, key)) return 0;
    switch (interface) {
    case kAdapter: {
        AdapterProperties& adapter = object.adapter;
        if (key == "Address") return readText(reader, adapter.address, kAddress);
        if (key == "Name") return readOptionalText(reader, adapter.name, kName);
        if (key == "Powered") return readFlag(reader, adapter.powered, kPowered);
        if (key == "Discovering") return readFlag(reader, adapter.discovering, kDiscovering);
        break;
    }
    case kDevice: {
        DeviceProperties& device = object.device;
        if (key == "Address") return readText(reader, device.address, kAddress);
        if (key == "Name") return readOptionalText(reader, device.name, kName);
        if (key == "RSSI") {
            std::int16_t rssi = 0;
            if (!inVariant(reader, "n", [&] { return reader.readInt16(rssi); })) return 0;
            device.rssi = rssi;
            return kRssi;
        }
        if (key == "Adapter") return readPath(reader, device.adapter, kAdapterPath);
        if (key == "AddressType") return readOptionalText(reader, device.addressType, kAddressType);
        if (key == "Connected") return readFlag(reader, device.connected, kConnected);
        if (key == "ServicesResolved") return readFlag(reader, device.servicesResolved, kServicesResolved);
        if (key == "Paired") return readFlag(reader, device.paired, kPaired);
        if (key == "UUIDs") return readTexts(reader, device.uuids, kUuids);
        if (key == "ManufacturerData") return noteOnly(reader, kManufacturerData);
        if (key == "ServiceData") return noteOnly(reader, kServiceData);
        break;
    }
    case kGattService: {
        GattServiceProperties& service = object.service;
        if (key == "UUID") return readText(reader, service.uuid, kUuid);
        if (key == "Primary") return readFlag(reader, service.primary, kPrimary);
        if (key == "Device") return readPath(reader, service.device, kDevicePath);
        break;
    }
    case kGattCharacteristic: {
        GattCharacteristicProperties& characteristic = object.characteristic;
        if (key == "UUID") return readText(reader, characteristic.uuid, kUuid);
        if (key == "Service") return readPath(reader, characteristic.service, kServicePath);
        if (key == "Flags") return readTexts(reader, characteristic.flags, kFlags);
        if (key == "Notifying") return readFlag(reader, characteristic.notifying, kNotifying);
        if (key == "WriteAcquired") return readOptionalFlag(reader, characteristic.writeAcquired, kWriteAcquired);
        if (key == "NotifyAcquired") return readOptionalFlag(reader, characteristic.notifyAcquired, kNotifyAcquired);
        if (key == "MTU") {
            std::uint16_t mtu = 0;
            if (!inVariant(reader, "q", [&] { return reader.readUint16(mtu); })) return 0;
            characteristic.mtu = mtu;
            return kMtu;
        }
        if (key == "Value" && value) {
            ByteView bytes;
            if (!inVariant(reader, "ay", [&] { return reader.readBytes(bytes); })) return 0;
            if (bytes.size() > kLongestValue) {
                note("BlueZ: ignored " + std::string(kGattCharacteristicInterface) + ".Value of " +
                     std::string(reading_) + ": " + std::to_string(bytes.size()) +
                     " bytes, longer than any attribute (" + std::to_string(kLongestValue) + ")");
                return 0;
            }
            *value = bytes;
            return kValue;
        }
        break;
    }
    default:
        break;
    }
    reader.skip("v");
    return 0;
}

std::uint32_t ObjectCache::invalidate(unsigned interface, std::string_view key, BluezObject& object) {
    if (interface == kDevice) {
        if (key == "RSSI") {
            object.device.rssi.reset();
            return kRssi;
        }
        if (key == "Name") {
            object.device.name.reset();
            return kName;
        }
        if (key == "AddressType") {
            object.device.addressType.reset();
            return kAddressType;
        }
    } else if (interface == kAdapter && key == "Name") {
        object.adapter.name.reset();
        return kName;
    } else if (interface == kGattCharacteristic && key == "MTU") {
        object.characteristic.mtu.reset();
        return kMtu;
    }
    return 0;
}

std::uint32_t ObjectCache::readProperties(MessageReader& reader, unsigned interface, BluezObject& object,
                                          std::optional<ByteView>* value) {
    std::uint32_t changed = 0;
    if (!reader.enterArray("{sv}")) return 0;
    while (reader.enterDictEntry("sv")) {
        std::string_view key;
        if (reader.readString(key)) changed |= readProperty(reader, interface, key, object, value);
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
            readProperties(reader, bit, object, nullptr);
            found |= bit;
        } else {
            reader.skip("a{sv}");
        }
        reader.exit();
    }
    reader.exit();
    return found;
}

void ObjectCache::index(std::string_view path, const BluezObject& object, ChildIndex& children, Children& adapters) {
    const std::string_view parent = parentOf(path);
    auto slot = children.find(parent);
    if (slot == children.end()) slot = children.emplace(std::string(parent), Children()).first;
    slot->second.emplace(path);
    if ((object.interfaces & kAdapter) != 0) {
        adapters.emplace(path);
    } else {
        const auto adapter = adapters.find(path);
        if (adapter != adapters.end()) adapters.erase(adapter);
    }
}

void ObjectCache::unindex(std::string_view path) {
    const auto slot = children_.find(parentOf(path));
    if (slot != children_.end()) {
        const auto child = slot->second.find(path);
        if (child != slot->second.end()) slot->second.erase(child);
        if (slot->second.empty()) children_.erase(slot);
    }
    const auto adapter = adapters_.find(path);
    if (adapter != adapters_.end()) adapters_.erase(adapter);
}

bool ObjectCache::load(MessageReader& reply) {
    if (!reply.hasSignature("a{oa{sa{sv}}}")) return false;
    // Built aside and swapped in, so readers never see half a reading.
    Nodes nodes;
    ChildIndex children;
    Children adapters;
    if (!reply.enterArray("{oa{sa{sv}}}")) return false;
    while (reply.enterDictEntry("oa{sa{sv}}")) {
        std::string_view path;
        if (reply.readObjectPath(path) && underBluez(path)) {
            reading_ = path;
            BluezObject object;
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
    if (!underBluez(path)) return 0;
    reading_ = path;
    std::unique_lock lock(mutex_);
    auto node = nodes_.find(path);
    const bool created = node == nodes_.end();
    if (created) node = nodes_.emplace(std::string(path), BluezObject()).first;
    const unsigned added = readInterfaces(interfaces, node->second);
    node->second.interfaces |= added;
    if (node->second.interfaces == 0) {
        nodes_.erase(node);
        return 0;
    }
    index(path, node->second, children_, adapters_);
    return added;
}

unsigned ObjectCache::removeInterfaces(std::string_view path, MessageReader& interfaces, BluezObject& before) {
    std::vector<std::string> names;
    if (!interfaces.readStrings(names)) return 0;
    unsigned removed = 0;
    for (const std::string& name : names) removed |= interfaceBit(name);
    std::unique_lock lock(mutex_);
    const auto node = nodes_.find(path);
    if (node == nodes_.end()) return 0;
    removed &= node->second.interfaces;
    if (removed == 0) return 0;
    before = node->second;
    node->second.interfaces &= ~removed;
    if (node->second.interfaces == 0) {
        nodes_.erase(node);
        unindex(path);
    } else {
        index(path, node->second, children_, adapters_);
    }
    return removed;
}

bool ObjectCache::readValueOnly(MessageReader& body, ByteView& value) {
    std::string_view key;
    if (!body.enterArray("{sv}") || !body.enterDictEntry("sv") || !body.readString(key) || key != "Value" ||
        !body.enterVariant("ay") || !body.readBytes(value) || value.size() > kLongestValue) {
        return false;
    }
    // The variant, the entry, then the end of the changed properties, and an
    // empty list of invalidated ones.
    if (!body.exit() || !body.exit() || !body.atEnd() || !body.exit()) return false;
    return body.enterArray("s") && body.atEnd() && body.exit();
}

bool ObjectCache::applyPropertiesChanged(std::string_view path, std::string_view interface, MessageReader& body,
                                         Change& change) {
    change.interface = interfaceBit(interface);
    if (change.interface == 0) return false;
    reading_ = path;
    // The bus thread is the only writer, so finding the node needs no lock;
    // the lock is taken only once a stored property is about to change.
    const auto node = nodes_.find(path);
    BluezObject unknown;
    BluezObject& target = node == nodes_.end() ? unknown : node->second;
    std::unique_lock lock(mutex_, std::defer_lock);
    const auto lockIfStored = [&] {
        if (node != nodes_.end() && !lock.owns_lock()) lock.lock();
    };
    if (!body.enterArray("{sv}")) return false;
    while (body.enterDictEntry("sv")) {
        std::string_view key;
        if (body.readString(key)) {
            if (change.interface == kGattCharacteristic && key == "Value") {
                change.changed |= readProperty(body, change.interface, key, target, &change.value);
            } else {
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
    return node != nodes_.end() || change.value.has_value();
}

}  // namespace corvel::bluez
