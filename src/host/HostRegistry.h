#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace corvel {

class BridgeBluetoothHelper;
class DeviceList;
class IInvokeOnDataReceived;
class IStreamManagerWrapper;

// Everything the C interface has handed out, kept for the rest of the process
// (no export destroys anything) and used to tell our handles from anything
// else a host might pass: a pointer that is not in the registry is refused
// before it is ever dereferenced. The lock is held only around the maps.
//
// It also tells a child made by fork() from the process that made the
// instances: the plug-in's threads and bus connections exist only in that
// process, and the child shares their sockets, so in the child every call
// must fail at once and touch nothing of theirs. From the registry's first
// use on, a fork marks the child (and never leaves the registry's lock taken
// in it).
class HostRegistry {
public:
    static HostRegistry& instance();

    // True in a child made by fork() after the registry's first use.
    static bool inForkedChild() { return forkedChild_.load(std::memory_order_relaxed); }

    // Keeps the instance and its device lists; returns its handle.
    void* add(std::shared_ptr<BridgeBluetoothHelper> bridge);
    void* add(std::shared_ptr<IStreamManagerWrapper> manager);
    void addInvoker(IInvokeOnDataReceived* invoker);

    // Null when the handle is not one of ours.
    BridgeBluetoothHelper* findBridge(const void* handle) const;
    std::shared_ptr<IStreamManagerWrapper> findStreamManager(const void* handle) const;
    IInvokeOnDataReceived* findInvoker(const void* handle) const;
    DeviceList* findDeviceList(const void* handle) const;

private:
    HostRegistry();

    static std::atomic<bool> forkedChild_;

    mutable std::mutex mutex_;
    std::unordered_map<const void*, std::shared_ptr<BridgeBluetoothHelper>> bridges_;
    std::unordered_map<const void*, std::shared_ptr<IStreamManagerWrapper>> streamManagers_;
    std::unordered_map<const void*, IInvokeOnDataReceived*> invokers_;
    std::unordered_map<const void*, DeviceList*> deviceLists_;
};

}  // namespace corvel
