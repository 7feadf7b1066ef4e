/*
 * Turns GATT records into shared snapshots and recognizes their addresses when the host passes
 * them back. The names are copied out first; then, under one lock, content is stored from the
 * bottom up: characteristic lists, services pointing to them, and finally the service list.
 * Because the lower level is already unique, the upper ones can compare pointers instead of
 * content. Every stored address also goes into a set of known handles, which the find methods
 * consult before casting.
 */
#include "host/GattCatalog.h"

#include <algorithm>
#include <functional>

namespace corvel {

bool GattCatalog::Service::operator<(const Service& other) const {
    // Characteristic lists are interned first, so equal content means the same pointer.
    const std::less<const CharacteristicList*> before;
    if (name != other.name) return name < other.name;
    // Services with the same name but different characteristics remain separate entries.
    return before(characteristics, other.characteristics);
}

// The order of services counts: A, B and B, A are two different lists.
bool GattCatalog::ServiceList::operator<(const ServiceList& other) const {
    return std::lexicographical_compare(services.begin(), services.end(), other.services.begin(),
                                        other.services.end(), std::less<const Service*>());
}

GattCatalog& GattCatalog::instance() {
    // Never destroyed: the host may still hold these objects while the process ends.
    static GattCatalog* const catalog = new GattCatalog();
    return *catalog;
}

const GattCatalog::CharacteristicList& GattCatalog::internCharacteristics(CharacteristicList list) {
    // If an equal list exists, insert adds nothing and position refers to the stored one, whose
    // address is already known.
    const auto [position, inserted] = characteristicLists_.insert(std::move(list));
    if (inserted) knownCharacteristicLists_.insert(&*position);
    return *position;
}

const GattCatalog::Service& GattCatalog::internService(Service service) {
    const auto [position, inserted] = services_.insert(std::move(service));
    if (inserted) knownServices_.insert(&*position);
    return *position;
}

const GattCatalog::ServiceList& GattCatalog::intern(const std::vector<std::shared_ptr<BluetoothHelperService>>& records) {
    // Read the records before taking the catalog's lock: they belong to the helper.
    std::vector<std::pair<std::string, CharacteristicList>> content;
    content.reserve(records.size());
    for (const auto& record : records) {
        // Null records are skipped, so the snapshot can hold fewer services than the input.
        if (!record) continue;
        CharacteristicList characteristics;
        for (const auto& characteristic : record->getCharacteristics()) {
            if (characteristic) characteristics.names.push_back(characteristic->getName());
        }
        content.emplace_back(record->getName(), std::move(characteristics));
    }

    std::lock_guard lock(mutex_);
    ServiceList list;
    list.services.reserve(content.size());
    for (auto& [name, characteristics] : content) {
        const CharacteristicList& shared = internCharacteristics(std::move(characteristics));
        list.services.push_back(&internService(Service{std::move(name), &shared}));
    }
    const auto [position, inserted] = serviceLists_.insert(std::move(list));
    if (inserted) knownServiceLists_.insert(&*position);
    return *position;
}

const GattCatalog::ServiceList* GattCatalog::findServiceList(const void* handle) const {
    std::lock_guard lock(mutex_);
    // The handle is only compared as an address, so an unknown pointer is never read.
    return knownServiceLists_.count(handle) ? static_cast<const ServiceList*>(handle) : nullptr;
}

const GattCatalog::Service* GattCatalog::findService(const void* handle) const {
    std::lock_guard lock(mutex_);
    return knownServices_.count(handle) ? static_cast<const Service*>(handle) : nullptr;
}

const GattCatalog::CharacteristicList* GattCatalog::findCharacteristicList(const void* handle) const {
    std::lock_guard lock(mutex_);
    return knownCharacteristicLists_.count(handle) ? static_cast<const CharacteristicList*>(handle) : nullptr;
}

}  // namespace corvel
