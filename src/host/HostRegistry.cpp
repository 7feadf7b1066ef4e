/*
 * Turns the opaque pointers the host holds back into objects, through one map per kind of handle,
 * all guarded by a single mutex. The add functions file an object under its own address and return
 * that address; the find functions only compare addresses, so an unknown handle gives null without
 * being dereferenced. Nothing here erases an entry, so raw pointers found stay usable after the
 * lock is released.
 */
#include "host/HostRegistry.h"

#include <pthread.h>

#include "host/BridgeBluetoothHelper.h"
#include "host/IStreamManagerWrapper.h"

namespace corvel {

std::atomic<bool> HostRegistry::forkedChild_{false};

// Holding the mutex across fork() gives the child complete maps and a mutex it can unlock, even if
// another parent thread was busy in the registry.
HostRegistry::HostRegistry() {
    // The library is never unmapped (-z nodelete), so the handlers stay valid.
    pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                   [] {
                       forkedChild_.store(true, std::memory_order_relaxed);
                       instance().mutex_.unlock();
                   });
}

HostRegistry& HostRegistry::instance() {
    // Never destroyed: instances outlive every host thread, and tearing down
    // helpers during the process's exit would race with the radio's queue.
    static HostRegistry* const registry = new HostRegistry();
    return *registry;
}

void* HostRegistry::add(std::shared_ptr<BridgeBluetoothHelper> bridge) {
    // Read before the move below, which leaves the shared pointer empty.
    void* handle = bridge.get();
    DeviceList* nearby = &bridge->nearbyDevices();
    DeviceList* paired = &bridge->pairedDevices();
    std::lock_guard lock(mutex_);
    deviceLists_.emplace(nearby, nearby);
    deviceLists_.emplace(paired, paired);
    bridges_.emplace(handle, std::move(bridge));
    return handle;
}

void* HostRegistry::add(std::shared_ptr<IStreamManagerWrapper> manager) {
    void* handle = manager.get();
    std::lock_guard lock(mutex_);
    streamManagers_.emplace(handle, std::move(manager));
    return handle;
}

void HostRegistry::addInvoker(IInvokeOnDataReceived* invoker) {
    std::lock_guard lock(mutex_);
    // Keyed by the interface pointer's address, which can differ from that of the whole object
    // under multiple inheritance.
    invokers_.emplace(static_cast<const void*>(invoker), invoker);
}

BridgeBluetoothHelper* HostRegistry::findBridge(const void* handle) const {
    std::lock_guard lock(mutex_);
    const auto found = bridges_.find(handle);
    return found == bridges_.end() ? nullptr : found->second.get();
}

// Shares ownership with the caller, unlike the other lookups.
std::shared_ptr<IStreamManagerWrapper> HostRegistry::findStreamManager(const void* handle) const {
    std::lock_guard lock(mutex_);
    const auto found = streamManagers_.find(handle);
    return found == streamManagers_.end() ? nullptr : found->second;
}

IInvokeOnDataReceived* HostRegistry::findInvoker(const void* handle) const {
    std::lock_guard lock(mutex_);
    const auto found = invokers_.find(handle);
    return found == invokers_.end() ? nullptr : found->second;
}

DeviceList* HostRegistry::findDeviceList(const void* handle) const {
    std::lock_guard lock(mutex_);
    const auto found = deviceLists_.find(handle);
    return found == deviceLists_.end() ? nullptr : found->second;
}

}  // namespace corvel
