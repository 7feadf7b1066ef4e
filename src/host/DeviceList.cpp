/*
 * Holds a refillable snapshot of devices that the host reads by index. A refill copies names,
 * addresses and signal values under the mutex, and each read takes the same mutex, so it sees
 * either the old list or the new one. Indexes outside the list give null or nullopt.
 */
#include "host/DeviceList.h"

namespace corvel {

void DeviceList::replace(const std::vector<BluetoothDevice>& devices) {
    std::lock_guard lock(mutex_);
    entries_.resize(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        entries_[i].name.assign(devices[i].getDeviceName());
        entries_[i].address.assign(devices[i].getDeviceAddress());
        entries_[i].rssi = devices[i].getRssi();
    }
}

std::uint64_t DeviceList::length() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// The caller must already hold mutex_, and must finish with the pointer before releasing it,
// because a refill can move the entries.
const DeviceList::Entry* DeviceList::entryAt(std::int64_t index) const {
    if (index < 0 || static_cast<std::uint64_t>(index) >= entries_.size()) return nullptr;
    return &entries_[static_cast<std::size_t>(index)];
}

const char* DeviceList::nameAt(std::int64_t index) const {
    std::lock_guard lock(mutex_);
    const Entry* entry = entryAt(index);
    return entry ? nameSlot_.store(entry->name) : nullptr;
}

const char* DeviceList::addressAt(std::int64_t index) const {
    std::lock_guard lock(mutex_);
    const Entry* entry = entryAt(index);
    return entry ? addressSlot_.store(entry->address) : nullptr;
}

std::optional<std::int8_t> DeviceList::rssiAt(std::int64_t index) const {
    std::lock_guard lock(mutex_);
    const Entry* entry = entryAt(index);
    if (!entry) return std::nullopt;
    return entry->rssi;
}

}  // namespace corvel
