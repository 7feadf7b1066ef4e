#pragma once

// The simulated radio's world: virtual devices, radio settings and the main
// queue on a virtual clock. One process-wide instance (never destroyed, so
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

namespace corvel::sim {

class SimCentral;
class SimCharacteristic;
class SimDevice;
class SimDeviceInquiry;
class SimPeripheral;
class SimService;

// The non-zero result and status the simulated platform gives for a refusal or failure.
inline constexpr int kSimFailure = -1;

// The virtual time a connection request or an RFCOMM open request takes to be
// answered. Outcomes take time on a radio; a host that retries from a failure
// therefore moves the clock on instead of keeping a run busy at one instant.
inline constexpr double kAnswerDelaySeconds = 0.001;

// corvel_sim_run stops after this many tasks at one virtual instant.
inline constexpr std::uint64_t kTasksPerInstant = 1000000;

// Where a queued task came from, and what it belongs to, so that a reset or a
// dropped link can discard exactly the radio's own callbacks.
struct TaskTag {
    bool fromRadio = true;                // false: posted by the plug-in through MainQueue
    int gattPeripheral = 0;               // a GATT callback of this peripheral's current link
    std::uint64_t openingChannel = 0;     // the open-complete callback of this RFCOMM channel
    int connectingPeripheral = 0;         // the answer to a connection request to this peripheral
};

// Tasks removed under the lock; destroyed by the caller after unlocking,
// since a task may hold the last reference to an object of the plug-in.
using Garbage = std::vector<std::function<void()>>;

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
    int bleStateLocked() const { return bleState_; }
    bool identifiersAvailableLocked() const { return identifiersAvailable_; }
    bool classicPowerLocked() const { return classicPower_; }
    double inquiryLengthLocked() const { return inquiryLength_; }
    std::uint64_t nextSerialLocked() { return ++serial_; }
    std::vector<std::shared_ptr<SimDevice>> devicesInRangeLocked() const;
    struct WriteObserver {
        corvel_sim_write_fn fn = nullptr;
        void* context = nullptr;
    };
    WriteObserver writeObserverLocked() const { return observer_; }
    // A started inquiry stays alive until it completes, as the platform keeps it.
    void keepInquiryLocked(const std::shared_ptr<SimDeviceInquiry>& inquiry);
    void releaseInquiryLocked(const SimDeviceInquiry* inquiry);

private:
    SimWorld() = default;

    struct Task {
        double due = 0.0;
        std::uint64_t sequence = 0;
        TaskTag tag;
        std::function<void()> run;
    };
    // Heap order for the delayed tasks: the earliest (due, sequence) on top.
    struct LaterFirst {
        bool operator()(const Task& a, const Task& b) const {
            return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
        }
    };

    bool hasTaskDueByLocked(double end) const;
    // The due time of the task that runs next; the queue must not be empty.
    double nextDueLocked() const;
    Task takeNextTaskLocked();

    int nextHandleLocked() { return ++lastHandle_; }
    std::string freshIdentifierLocked();

    mutable std::mutex mutex_;
    std::condition_variable runnerDone_;
    bool running_ = false;  // some thread is inside run()

    double now_ = 0.0;
    std::uint64_t sequence_ = 0;
    // The queue, without a node per task. A task due now goes to the back of
    // `dueNow_`: the clock never goes back, so that list stays ordered by
    // (due, sequence) and its front is its earliest. A later task goes to the
    // heap `delayed_`. The next task to run is the earlier of the two fronts.
    // Slots before `dueNowHead_` are already taken (moved from).
    std::vector<Task> dueNow_;
    std::size_t dueNowHead_ = 0;
    std::vector<Task> delayed_;

    // Handles and identifiers keep counting across resets, so a stale handle
    // never names a new device and a removed peripheral's identifier is never reused.
    int lastHandle_ = 0;
    std::uint64_t serial_ = 0;
    std::uint64_t identifiersMade_ = 0;

    int bleState_ = ble::kStatePoweredOn;
    bool identifiersAvailable_ = true;
    bool classicPower_ = true;
    double inquiryLength_ = 10.24;
    bool inquiryCreationFails_ = false;
    WriteObserver observer_;

    std::vector<std::weak_ptr<SimCentral>> centrals_;
    std::map<int, std::shared_ptr<SimPeripheral>> peripherals_;
    std::map<int, std::shared_ptr<SimService>> services_;
    std::map<int, std::shared_ptr<SimCharacteristic>> characteristics_;
    std::map<int, std::shared_ptr<SimDevice>> devices_;  // by handle, so in the order added
    std::vector<std::shared_ptr<SimDeviceInquiry>> inquiries_;
};

}  // namespace corvel::sim
