/*
 * Keeps a simulated Bluetooth world, with Low Energy and Classic objects found by integer handle
 * and a virtual clock of queued tasks, all behind one mutex. Scripting calls change the objects
 * under the lock and post the resulting callbacks to the clock instead of calling delegates
 * directly. run() then takes the due tasks one at a time and executes them with the lock released,
 * so a callback may call back into the world. Functions whose names end in Locked rely on the
 * caller holding the lock. The accessors at the end give the rest of the program its single queue
 * and its two radio systems.
 */
#include "sim/SimWorld.h"

#include "platform/Guard.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/Guard.h"
#include "sim/SimBleSystem.h"
#include "sim/SimCentral.h"
#include "sim/SimCharacteristic.h"
#include "sim/SimClassicSystem.h"
#include "sim/SimDevice.h"
#include "sim/SimDeviceInquiry.h"
#include "sim/SimMainQueue.h"
#include "sim/SimPeripheral.h"
#include "sim/SimService.h"

namespace corvel::sim {
namespace {

// Set while this thread runs main-queue tasks, so that a nested run does nothing.
thread_local bool runningHere = false;

// Changes only the bytes a to z, whatever the locale, so "180f" becomes "180F" while digits,
// hyphens and non-ASCII bytes pass through.
std::string asciiUpper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

// Keeps a missing text apart from an empty one: nullptr gives nullopt, "" gives a present, empty
// string.
std::optional<std::string> optionalText(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

// The SplitMix64 mixing step. Unsigned overflow wraps by definition, and each operation is
// reversible, so different inputs give different outputs.
std::uint64_t splitMix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Writes the lowest `digits` hex digits, highest first, keeping leading zeros and dropping higher
// bits: 0x4A with 4 digits uses shifts 12, 8, 4, 0 and gives "004A". `digits` must not exceed 16,
// or the shift would reach the width of the value.
void appendHex(std::string& out, std::uint64_t value, int digits) {
    static const char* const kDigits = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kDigits[(value >> shift) & 0xF]);
    }
}

}  // namespace

// Needs no lock: the flag is thread-local, so it is true only on the thread that is inside run().
bool SimWorld::runsOnThisThread() { return runningHere; }

SimWorld& SimWorld::instance() {
    static SimWorld* const world = new SimWorld();  // never destroyed: safe at exit
    return *world;
}

// Empties both registries and restores their settings. The list of centrals, the clock's time and
// identifiersMade_ are not touched here, so existing centrals stay registered and generated
// identifiers continue their sequence.
void SimWorld::reset() {
    // These locals are declared before the lock, so they are destroyed after it is released.
    // Whatever the discarded tasks and removed objects run in their destructors therefore does not
    // happen under the world lock.
    Garbage garbage;
    std::vector<std::shared_ptr<SimDeviceInquiry>> running;
    std::map<int, std::shared_ptr<SimPeripheral>> peripherals;
    std::map<int, std::shared_ptr<SimService>> services;
    std::map<int, std::shared_ptr<SimCharacteristic>> characteristics;
    std::map<int, std::shared_ptr<SimDevice>> devices;
    auto lock = this->lock();
    // Every device goes out of range at once: its links end as a lost device's
    // do, reported on the next turn, after the radio's other queued callbacks
    // are gone.
    discardLocked([](const TaskTag& tag) { return tag.fromRadio; }, garbage);
    for (const auto& [handle, peripheral] : ble_.peripherals) {
        peripheral->detachLocked(garbage);
    }
    for (const auto& [handle, device] : classic_.devices) {
        device->detachLocked(garbage);
    }
    // A reset radio ends its inquiries as aborted: without that completion the
    // plug-in would wait for the inquiry forever.
    running.swap(classic_.inquiries);
    // Walks the swapped-out list, so a change to classic_.inquiries during the loop cannot
    // invalidate the iteration.
    for (const auto& inquiry : running) {
        inquiry->abortLocked();
    }
    // From here the old handles are unknown: lookups give nullptr, and adding a service or
    // characteristic to one gives 0.
    peripherals.swap(ble_.peripherals);
    services.swap(ble_.services);
    characteristics.swap(ble_.characteristics);
    devices.swap(classic_.devices);
    ble_.resetSettings();
    classic_.resetSettings();
}

double SimWorld::now() const {
    auto lock = this->lock();
    return clock_.now();
}

// Runs what falls due within `seconds` of virtual time, including tasks posted meanwhile, then
// moves the clock to the end of that span. One thread runs at a time; others wait their turn. A
// span of 0 runs only what is already due.
void SimWorld::run(double seconds) {
    // A nested call must return before the wait below: it would wait for running_ to clear, which
    // only its own caller can do.
    if (runningHere) {
        return;
    }
    // Written as a negation so that NaN, which fails every ordering comparison, also becomes 0.
    if (!(seconds > 0.0) || !std::isfinite(seconds)) {
        seconds = 0.0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    runnerDone_.wait(lock, [this] { return !running_; });
    running_ = true;
    runningHere = true;
    // Fixed once, so tasks that post further tasks cannot extend the span.
    const double end = clock_.now() + seconds;
    double instant = clock_.now();
    std::uint64_t ranAtInstant = 0;
    bool stopped = false;
    while (clock_.hasTaskDueBy(end)) {
        // Callbacks that keep posting work for the same instant would hold
        // this run there for good: stop, and say so, instead of hanging.
        const double due = std::max(clock_.now(), clock_.nextDue());
        // The limit counts tasks per instant, not per run, so a long run with many spread-out
        // tasks never reaches it.
        if (due > instant) {
            instant = due;
            ranAtInstant = 0;
        }
        // Tested before the task is taken, so the task that would exceed the limit stays queued.
        // Exactly kTasksPerInstant tasks at one instant still pass if no further one is due then.
        if (ranAtInstant == kTasksPerInstant) {
            stopped = true;
            break;
        }
        ++ranAtInstant;
        std::function<void()> task = clock_.takeNext();
        // Released because tasks call world functions that take this non-recursive mutex
        // themselves.
        lock.unlock();
        {
            // A task that throws must not stop the clock or leave the runner flag set.
            guarded("the simulated world's task", task);
            // Destroys the task's captures while the lock is still free, since their destructors
            // may need it.
            task = nullptr;
        }
        lock.lock();
    }
    // After an early stop the clock is not moved to the end, so it does not jump past the tasks
    // still queued; a later run starts with a fresh count.
    if (!stopped) {
        clock_.advanceTo(end);
    }
    const double stoppedAt = clock_.now();
    running_ = false;
    runningHere = false;
    lock.unlock();
    // Wakes all waiting threads; the first to get the mutex sets running_ again and the others go
    // back to waiting.
    runnerDone_.notify_all();
    if (stopped) {
        std::fprintf(stderr,
                     "corvel_sim_run: stopped after %llu tasks at virtual time %.6f s: callbacks keep posting work "
                     "at the same instant\n",
                     static_cast<unsigned long long>(kTasksPerInstant), stoppedAt);
    }
}

int SimWorld::pending() const {
    auto lock = this->lock();
    const std::size_t count = clock_.pending();
    // Clamped because a size_t count may not fit in an int.
    return static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max()));
}

// For callers without the lock; code already holding it must use postLocked, as the mutex cannot
// be taken twice by one thread.
void SimWorld::post(double delay, TaskTag tag, std::function<void()> task) {
    auto lock = this->lock();
    postLocked(delay, tag, std::move(task));
}

void SimWorld::postLocked(double delay, TaskTag tag, std::function<void()> task) {
    clock_.post(delay, tag, std::move(task));
}

// Matching tasks go into `garbage` rather than being destroyed here, which lets the caller free
// them after unlocking.
void SimWorld::discardLocked(const std::function<bool(const TaskTag&)>& matches, Garbage& garbage) {
    clock_.discard(matches, garbage);
}

// Queues a callback for each live central with a delegate, even if the state is unchanged. The
// callback carries no value.
void SimWorld::setBleState(int state) {
    auto lock = this->lock();
    ble_.state = state;
    for (const auto& weak : ble_.centrals) {
        const std::shared_ptr<SimCentral> central = weak.lock();
        if (central && central->hasDelegateLocked()) {
            central->postLocked(nullptr, [](ble::CentralDelegate& delegate) { delegate.centralDidUpdateState(); });
        }
    }
}

void SimWorld::setIdentifiersAvailable(bool available) {
    auto lock = this->lock();
    ble_.identifiersAvailable = available;
}

bool SimWorld::identifiersAvailable() const {
    auto lock = this->lock();
    return ble_.identifiersAvailable;
}

bool SimWorld::isScanning() const {
    auto lock = this->lock();
    return std::any_of(ble_.centrals.begin(), ble_.centrals.end(), [](const std::weak_ptr<SimCentral>& weak) {
        const std::shared_ptr<SimCentral> central = weak.lock();
        return central && central->scanningLocked();
    });
}

std::shared_ptr<SimCentral> SimWorld::createCentral(std::weak_ptr<ble::CentralDelegate> delegate) {
    auto central = std::make_shared<SimCentral>(std::move(delegate), false);
    auto lock = this->lock();
    // Drops entries of destroyed centrals, so the list does not grow with each one ever created.
    ble_.centrals.erase(std::remove_if(ble_.centrals.begin(), ble_.centrals.end(),
                                   [](const std::weak_ptr<SimCentral>& weak) { return weak.expired(); }),
                    ble_.centrals.end());
    ble_.centrals.push_back(central);
    // Queued rather than called, since the lock is held and the caller does not have the central
    // yet.
    central->postLocked(nullptr, [](ble::CentralDelegate& d) { d.centralDidUpdateState(); });
    return central;
}

// Not added to ble_.centrals, the list that state changes, advertisements and isScanning() go
// through.
std::shared_ptr<SimCentral> SimWorld::createPlainCentral() {
    return std::make_shared<SimCentral>(std::weak_ptr<ble::CentralDelegate>(), true);
}

int SimWorld::addPeripheral(const char* name, const char* identifier) {
    auto lock = this->lock();
    // Peripherals, services, characteristics and devices all draw their handles from this one
    // source.
    const int handle = nextHandleLocked();
    // A generated identifier is used up only when none is given, so explicit ones do not shift the
    // sequence.
    std::string id = identifier != nullptr ? asciiUpper(identifier) : freshIdentifierLocked();
    ble_.peripherals.emplace(handle, std::make_shared<SimPeripheral>(handle, optionalText(name), std::move(id)));
    return handle;
}

// Returns 0 for a null UUID or an unknown peripheral, before any handle is drawn.
int SimWorld::addService(int peripheral, const char* uuid) {
    if (uuid == nullptr) {
        return 0;
    }
    auto lock = this->lock();
    const auto found = ble_.peripherals.find(peripheral);
    if (found == ble_.peripherals.end()) {
        return 0;
    }
    const int handle = nextHandleLocked();
    auto service = std::make_shared<SimService>(handle, asciiUpper(uuid), found->second);
    found->second->addServiceLocked(service);
    // Moved only after the peripheral has received its pointer; the other order would hand it an
    // empty one.
    ble_.services.emplace(handle, std::move(service));
    return handle;
}

int SimWorld::addCharacteristic(int service, const char* uuid, unsigned properties) {
    if (uuid == nullptr) {
        return 0;
    }
    auto lock = this->lock();
    const auto found = ble_.services.find(service);
    if (found == ble_.services.end()) {
        return 0;
    }
    const int handle = nextHandleLocked();
    auto characteristic = std::make_shared<SimCharacteristic>(handle, asciiUpper(uuid), properties, found->second);
    found->second->addCharacteristicLocked(characteristic);
    ble_.characteristics.emplace(handle, std::move(characteristic));
    return handle;
}

void SimWorld::advertise(int peripheral, int rssi) {
    auto lock = this->lock();
    const auto found = ble_.peripherals.find(peripheral);
    if (found == ble_.peripherals.end()) {
        return;
    }
    // The queued report shares ownership, so the peripheral outlives its removal from the map for
    // as long as the report exists.
    std::shared_ptr<SimPeripheral> advertiser = found->second;
    for (const auto& weak : ble_.centrals) {
        const std::shared_ptr<SimCentral> central = weak.lock();
        if (!central || !central->scanningLocked()) {
            continue;
        }
        // Reported only to a central that still scans when the report arrives.
        central->postLocked([](const SimCentral& c) { return c.scanningLocked(); },
                            [advertiser, rssi](ble::CentralDelegate& d) { d.centralDidDiscover(advertiser, rssi); });
    }
}

void SimWorld::notify(int characteristic, std::optional<ByteArray> value) {
    auto lock = this->lock();
    const auto found = ble_.characteristics.find(characteristic);
    if (found != ble_.characteristics.end()) {
        found->second->notifyLocked(std::move(value));
    }
}

void SimWorld::setWriteObserver(corvel_sim_write_fn fn, void* context) {
    auto lock = this->lock();
    // Without a function the context is dropped too, so no stale pointer is kept.
    ble_.observer = WriteObserver{fn, fn != nullptr ? context : nullptr};
}

void SimWorld::setClassicPower(bool on) {
    auto lock = this->lock();
    classic_.power = on;
}

void SimWorld::setInquiryLength(double seconds) {
    auto lock = this->lock();
    // Negative values and NaN both fail the comparison and become 0.
    classic_.inquiryLength = seconds > 0.0 ? seconds : 0.0;
}

int SimWorld::addDevice(const char* name, const char* address, int rssi, bool paired, bool inRange) {
    // Clamped before narrowing: 200 becomes 127, where a bare cast would wrap it to -56.
    const auto strength = static_cast<std::int8_t>(std::clamp(rssi, -128, 127));
    auto lock = this->lock();
    const int handle = nextHandleLocked();
    classic_.devices.emplace(handle, std::make_shared<SimDevice>(handle, optionalText(name), optionalText(address), strength,
                                                         paired, inRange));
    return handle;
}

std::vector<std::shared_ptr<classic::Device>> SimWorld::pairedDevices() const {
    std::vector<std::shared_ptr<classic::Device>> paired;
    auto lock = this->lock();
    for (const auto& [handle, device] : classic_.devices) {
        if (device->pairedLocked()) {
            paired.push_back(device);
        }
    }
    return paired;
}

// Returns nullptr when creation is scripted to fail. The inner block releases the lock before the
// inquiry is built; keepInquiryLocked is what registers one with the world.
std::shared_ptr<classic::DeviceInquiry> SimWorld::createInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate) {
    {
        auto lock = this->lock();
        if (classic_.inquiryCreationFails) {
            return nullptr;
        }
    }
    return std::make_shared<SimDeviceInquiry>(std::move(delegate));
}

// Returns a shared pointer, as the lookups below do, so the object stays valid even if another
// thread resets the world meanwhile.
std::shared_ptr<SimPeripheral> SimWorld::peripheral(int handle) const {
    auto lock = this->lock();
    const auto found = ble_.peripherals.find(handle);
    return found != ble_.peripherals.end() ? found->second : nullptr;
}

std::shared_ptr<SimService> SimWorld::service(int handle) const {
    auto lock = this->lock();
    const auto found = ble_.services.find(handle);
    return found != ble_.services.end() ? found->second : nullptr;
}

std::shared_ptr<SimCharacteristic> SimWorld::characteristic(int handle) const {
    auto lock = this->lock();
    const auto found = ble_.characteristics.find(handle);
    return found != ble_.characteristics.end() ? found->second : nullptr;
}

std::shared_ptr<SimDevice> SimWorld::device(int handle) const {
    auto lock = this->lock();
    const auto found = classic_.devices.find(handle);
    return found != classic_.devices.end() ? found->second : nullptr;
}

void SimWorld::setInquiryCreationFails(bool fails) {
    auto lock = this->lock();
    classic_.inquiryCreationFails = fails;
}

std::vector<std::shared_ptr<SimDevice>> SimWorld::devicesInRangeLocked() const {
    std::vector<std::shared_ptr<SimDevice>> inRange;
    for (const auto& [handle, device] : classic_.devices) {
        if (device->inRangeLocked()) {
            inRange.push_back(device);
        }
    }
    return inRange;
}

// The strong reference keeps the inquiry alive until it is released or the world is reset, even if
// its creator lets go of it.
void SimWorld::keepInquiryLocked(const std::shared_ptr<SimDeviceInquiry>& inquiry) { classic_.inquiries.push_back(inquiry); }

void SimWorld::releaseInquiryLocked(const SimDeviceInquiry* inquiry) {
    // The caller still holds the inquiry, so it is never destroyed under the lock.
    classic_.inquiries.erase(std::remove_if(classic_.inquiries.begin(), classic_.inquiries.end(),
                                    [inquiry](const std::shared_ptr<SimDeviceInquiry>& kept) {
                                        return kept.get() == inquiry;
                                    }),
                     classic_.inquiries.end());
}

// Call number n mixes the inputs 2n and 2n+1, so no two calls share an input.
std::string SimWorld::freshIdentifierLocked() {
    // A version-4 UUID text from a fixed sequence: random-looking, the same in every run.
    ++identifiersMade_;
    // The low 16 bits form the third group; its first digit is cleared and set to 4, the UUID
    // version.
    const std::uint64_t high = (splitMix(identifiersMade_ * 2) & ~0xF000ull) | 0x4000ull;
    // Forces the top two bits to binary 10, the UUID variant, so the fourth group starts with 8,
    // 9, A or B.
    const std::uint64_t low = (splitMix(identifiersMade_ * 2 + 1) & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    std::string text;
    // 32 hex digits and 4 hyphens.
    text.reserve(36);
    appendHex(text, high >> 32, 8);
    text.push_back('-');
    appendHex(text, (high >> 16) & 0xFFFF, 4);
    text.push_back('-');
    appendHex(text, high & 0xFFFF, 4);
    text.push_back('-');
    appendHex(text, low >> 48, 4);
    text.push_back('-');
    appendHex(text, low & 0xFFFFFFFFFFFFull, 12);
    return text;
}

}  // namespace corvel::sim

#ifndef CORVEL_SIM_WORLD_ONLY

// The backend's accessors live beside the world, in the unit every use of the
// simulated radio pulls in, so that they resolve whatever the order of the
// static libraries on a link line. None is ever destroyed: safe at exit.

namespace corvel {

// Built on the first call, once even if threads race, so static initialisation order across source
// files does not matter.
MainQueue& mainQueue() {
    static sim::SimMainQueue* const queue = new sim::SimMainQueue();
    return *queue;
}

}  // namespace corvel

namespace corvel::ble {

BleSystem& bleSystem() {
    static sim::SimBleSystem* const system = new sim::SimBleSystem();
    return *system;
}

}  // namespace corvel::ble

namespace corvel::classic {

ClassicSystem& classicSystem() {
    static sim::SimClassicSystem* const system = new sim::SimClassicSystem();
    return *system;
}

}  // namespace corvel::classic

#endif  // CORVEL_SIM_WORLD_ONLY
