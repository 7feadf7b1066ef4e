#pragma once

// The one picture of BlueZ's objects that a bus connection keeps: filled by
// one GetManagedObjects reply, then kept current from InterfacesAdded,
// InterfacesRemoved and PropertiesChanged; never polled.
//
// Threads: only the connection's bus thread changes the cache, each change
// under the write lock. The bus thread reads without a lock (nobody else
// writes); any other thread reads under lockForReading(). Lookups are by
// path in a hash table; listing the objects under a path uses a per-parent
// index in object-path order, never a scan of the whole cache.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bluez/BluezObject.h"
#include "bluez/MessageReader.h"

namespace corvel::bluez {

// Hash and equality that let a std::string-keyed table be searched with a
// std::string_view, so a lookup by a path read out of a message allocates nothing.
struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const noexcept { return std::hash<std::string_view>{}(path); }
};
template <typename Value>
using PathMap = std::unordered_map<std::string, Value, PathHash, std::equal_to<>>;

class ObjectCache {
public:
    using Children = std::set<std::string, std::less<>>;

    // ---- reading (bus thread, or any thread under lockForReading()) ----
    std::shared_lock<std::shared_mutex> lockForReading() const { return std::shared_lock(mutex_); }
    // True once a GetManagedObjects reply has been taken in (and until BlueZ vanishes).
    bool loaded() const { return loaded_; }
    const BluezObject* find(std::string_view path) const;
    // The paths directly under `path` that hold a kept interface, in object-path order.
    const Children& childrenOf(std::string_view path) const;
    const Children& adapters() const { return adapters_; }
    // The adapter the plug-in uses: `wanted` ("hciN") when given, otherwise
    // the adapter with the lowest hciN number; absent when there is none.
    std::optional<std::string> chosenAdapter(const std::optional<std::string>& wanted) const;

    // ---- changes (bus thread only) ----
    // Tells the cache how to recognise its one writer, the thread every
    // change asserts it runs on (debug builds).
    void setWriter(std::function<bool()> isWriter) { isWriter_ = std::move(isWriter); }
    bool onWriter() const { return !isWriter_ || isWriter_(); }
    // Replaces everything by a GetManagedObjects reply (a{oa{sa{sv}}}); false
    // (and nothing changed) when the reply has another shape.
    bool load(MessageReader& reply);
    // Empties the cache: BlueZ is gone.
    void clear();
    // InterfacesAdded(o, a{sa{sv}}), read past the object path. Gives the
    // kept interfaces that were added.
    unsigned addInterfaces(std::string_view path, MessageReader& interfaces);
    // InterfacesRemoved(o, as), read past the object path. Gives the kept
    // interfaces that were removed and the object as it was before.
    unsigned removeInterfaces(std::string_view path, MessageReader& interfaces, BluezObject& before);

    // One PropertiesChanged(s, a{sv}, as), read past the interface name:
    // what it changed of a kept interface, and a characteristic's Value,
    // which is not stored. Only a change of stored properties takes the
    // write lock, so a stream of values costs no lock.
    struct Change {
        unsigned interface = 0;
        std::uint32_t changed = 0;
        std::optional<ByteView> value;
    };
    bool applyPropertiesChanged(std::string_view path, std::string_view interface, MessageReader& body, Change& change);
    // The usual form of that signal for a characteristic, read past the
    // interface name: its Value and nothing else, as every notification
    // comes. Such a change touches nothing stored, so it needs neither the
    // cache nor a lock. True with the bytes; false for any other content
    // (more properties, invalidated ones, another type, a Value longer than
    // any attribute), and the reader must then be rewound before
    // applyPropertiesChanged reads the signal.
    static bool readValueOnly(MessageReader& body, ByteView& value);

    // What the last changes ignored, one diagnostic line each ("BlueZ:
    // ignored ..."): properties of an unexpected type, values longer than
    // any attribute, properties the plug-in does not know (each name once).
    // Bus thread only; the caller prints them outside every lock.
    bool hasNotes() const { return !notes_.empty(); }
    std::vector<std::string> takeNotes() { return std::exchange(notes_, {}); }
    void note(std::string line) { notes_.push_back(std::move(line)); }

    // No attribute value is longer (ATT's limit); a longer Value is not one.
    static constexpr std::size_t kLongestValue = 512;

    static unsigned interfaceBit(std::string_view name);
    static std::string_view parentOf(std::string_view path);

private:
    using Nodes = PathMap<BluezObject>;
    using ChildIndex = PathMap<Children>;

    // Reads one interface's a{sv} into `object`; gives what it set. A value
    // of an unexpected type is skipped.
    std::uint32_t readProperties(MessageReader& reader, unsigned interface, BluezObject& object,
                                 std::optional<ByteView>* value);
    std::uint32_t readProperty(MessageReader& reader, unsigned interface, std::string_view key, BluezObject& object,
                               std::optional<ByteView>* value);
    // False (and the value skipped, with a note) when the property is not
    // one of the interface's or not of its type.
    bool expected(MessageReader& reader, unsigned interface, std::string_view key);
    static std::uint32_t invalidate(unsigned interface, std::string_view key, BluezObject& object);
    // Reads an a{sa{sv}} into `object`; gives the kept interfaces it held.
    unsigned readInterfaces(MessageReader& reader, BluezObject& object);
    static void index(std::string_view path, const BluezObject& object, ChildIndex& children, Children& adapters);
    void unindex(std::string_view path);

    // Lock (the cache's one reader-writer lock): the bus thread writes, other threads read.
    mutable std::shared_mutex mutex_;
    Nodes nodes_;
    ChildIndex children_;
    Children adapters_;
    bool loaded_ = false;

    std::function<bool()> isWriter_;
    // Bus thread only.
    std::string_view reading_;  // the path whose properties are being read
    std::vector<std::string> notes_;
    std::set<std::string, std::less<>> unknownNoted_;
};

}  // namespace corvel::bluez
