#pragma once

// The simulated radio's world: the virtual clock and its queue (SimClock),
// and the two radios' settings and objects (SimRegistries.h), behind one
// process-wide instance (never destroyed, so
// exit order never matters). One mutex guards the whole world, including the
// fields of every Sim* platform object; it is never held while a delegate
// callback, a main-queue task or the write observer runs.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ble/BlePlatform.h"
#include "classic/ClassicPlatform.h"
#include "corvel/corvel_sim.h"
#include "sim/SimClock.h"
#include "sim/SimRegistries.h"

namespace corvel::sim {

// The non-zero result and status the simulated platform gives for a refusal or failure.
inline constexpr int kSimFailure = -1;

// The virtual time a connection request or an RFCOMM open request takes to be
// answered. Outcomes take time on a radio; a host that retries from a failure
// therefore moves the clock on instead of keeping a run busy at one instant.
inline constexpr double kAnswerDelaySeconds = 0.001;

// corvel_sim_run stops after this many tasks at one virtual instant.
inline constexpr std::uint64_t kTasksPerInstant = 1000000;

class SimWorld {
public:
    static SimWorld& instance();

    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    // ---- World and virtual time (the corvel_sim_* functions of the same names) ----
    void reset();
    double now() const;
    void run(double seconds);
    int pending() const;
    // Queues a task due `delay` seconds from now (negative or NaN: now).
    void post(double delay, TaskTag tag, std::function<void()> task);

    // ---- Low Energy ----
    void setBleState(int state);
    void setIdentifiersAvailable(bool available);
    bool identifiersAvailable() const;
    bool isScanning() const;
    std::shared_ptr<SimCentral> createCentral(std::weak_ptr<ble::CentralDelegate> delegate);
    std::shared_ptr<SimCentral> createPlainCentral();
    int addPeripheral(const char* name, const char* identifier);
    int addService(int peripheral, const char* uuid);
    int addCharacteristic(int service, const char* uuid, unsigned properties);
    void advertise(int peripheral, int rssi);
    // corvel_sim_ble_notify: the lookup and the notification under one lock.
    void notify(int characteristic, std::optional<ByteArray> value);
    void setWriteObserver(corvel_sim_write_fn fn, void* context);

    // ---- Classic ----
    void setClassicPower(bool on);
    void setInquiryLength(double seconds);
    int addDevice(const char* name, const char* address, int rssi, bool paired, bool inRange);
    std::vector<std::shared_ptr<classic::Device>> pairedDevices() const;
    std::shared_ptr<classic::DeviceInquiry> createInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate);

    // ---- Objects by handle (null: unknown handle) ----
    std::shared_ptr<SimPeripheral> peripheral(int handle) const;
    std::shared_ptr<SimService> service(int handle) const;
    std::shared_ptr<SimCharacteristic> characteristic(int handle) const;
    std::shared_ptr<SimDevice> device(int handle) const;

    // ---- C++-only test hook ----
    // While set, ClassicSystem::createInquiry gives no inquiry. Cleared by reset.
    void setInquiryCreationFails(bool fails);

    // ---- For the Sim* platform objects ----
    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }
    // The ...Locked members require the world lock to be held.
    void postLocked(double delay, TaskTag tag, std::function<void()> task);
    // Posts one platform callback. On its turn `arrive` brings the world up to
    // date and the delegate is read, both under the world lock; the call then
    // runs without the lock, and not at all once the delegate is gone.
    // `arrive` may be nullptr. The three callables are kept by value inside
    // the one queued task, so a post costs one allocation at most.
    template <class Delegate, class DelegateOf, class Arrive, class Call>
    void postCallbackLocked(double delay, TaskTag tag, DelegateOf delegateOf, Arrive arrive, Call call) {
        postLocked(delay, tag, [this, delegateOf = std::move(delegateOf), arrive = std::move(arrive), call = std::move(call)] {
            std::shared_ptr<Delegate> delegate;
            {
                auto held = lock();
                if constexpr (!std::is_null_pointer_v<Arrive>) {
                    arrive();
                }
                delegate = delegateOf();
            }
            if (delegate) call(*delegate);
        });
    }
    void discardLocked(const std::function<bool(const TaskTag&)>& matches, Garbage& garbage);
    double nowLocked() const { return clock_.now(); }
    int bleStateLocked() const { return ble_.state; }
    bool identifiersAvailableLocked() const { return ble_.identifiersAvailable; }
    bool classicPowerLocked() const { return classic_.power; }
    double inquiryLengthLocked() const { return classic_.inquiryLength; }
    std::uint64_t nextSerialLocked() { return ++serial_; }
    std::vector<std::shared_ptr<SimDevice>> devicesInRangeLocked() const;
    using WriteObserver = SimBleRegistry::WriteObserver;
    WriteObserver writeObserverLocked() const { return ble_.observer; }
    // A started inquiry stays alive until it completes, as the platform keeps it.
    void keepInquiryLocked(const std::shared_ptr<SimDeviceInquiry>& inquiry);
    void releaseInquiryLocked(const SimDeviceInquiry* inquiry);

private:
    SimWorld() = default;

    int nextHandleLocked() { return ++lastHandle_; }
    std::string freshIdentifierLocked();

    mutable std::mutex mutex_;
    std::condition_variable runnerDone_;
    bool running_ = false;  // some thread is inside run()

    SimClock clock_;

    // Handles and identifiers keep counting across resets, so a stale handle
    // never names a new device and a removed peripheral's identifier is never reused.
    int lastHandle_ = 0;
    std::uint64_t serial_ = 0;
    std::uint64_t identifiersMade_ = 0;

    SimBleRegistry ble_;
    SimClassicRegistry classic_;
};

}  // namespace corvel::sim
