#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/BluetoothHelperService.h"

namespace corvel {

// The GATT lists handed to the host: immutable snapshots that live for the
// rest of the process. They are interned by content, so a host that asks for
// the services every frame gets the same objects back and memory stays flat;
// only a service list never seen before adds storage.
class GattCatalog {
public:
    struct CharacteristicList {
        std::vector<std::string> names;
        bool operator<(const CharacteristicList& other) const { return names < other.names; }
    };

    struct Service {
        std::string name;
        const CharacteristicList* characteristics = nullptr;
        bool operator<(const Service& other) const;
    };

    struct ServiceList {
        std::vector<const Service*> services;
        bool operator<(const ServiceList& other) const;
    };

    static GattCatalog& instance();

    // The snapshot of the records as they are now.
    const ServiceList& intern(const std::vector<std::shared_ptr<BluetoothHelperService>>& records);

    // The object behind a host handle, or null when the handle is not one of ours.
    const ServiceList* findServiceList(const void* handle) const;
    const Service* findService(const void* handle) const;
    const CharacteristicList* findCharacteristicList(const void* handle) const;

private:
    GattCatalog() = default;

    const CharacteristicList& internCharacteristics(CharacteristicList list);
    const Service& internService(Service service);

    mutable std::mutex mutex_;
    // Node-based sets: an element's address never changes once inserted.
    std::set<CharacteristicList> characteristicLists_;
    std::set<Service> services_;
    std::set<ServiceList> serviceLists_;
    std::unordered_set<const void*> knownCharacteristicLists_;
    std::unordered_set<const void*> knownServices_;
    std::unordered_set<const void*> knownServiceLists_;
};

}  // namespace corvel
