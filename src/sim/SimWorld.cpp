#include "sim/SimWorld.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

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

std::string asciiUpper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

std::optional<std::string> optionalText(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

std::uint64_t splitMix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void appendHex(std::string& out, std::uint64_t value, int digits) {
    static const char* const kDigits = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kDigits[(value >> shift) & 0xF]);
    }
}

}  // namespace

SimWorld& SimWorld::instance() {
    static SimWorld* const world = new SimWorld();  // never destroyed: safe at exit
    return *world;
}

void SimWorld::reset() {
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
    for (const auto& [handle, peripheral] : peripherals_) {
        peripheral->detachLocked(garbage);
    }
    for (const auto& [handle, device] : devices_) {
        device->detachLocked(garbage);
    }
    // A reset radio ends its inquiries as aborted: without that completion the
    // plug-in would wait for the inquiry forever.
    running.swap(inquiries_);
    for (const auto& inquiry : running) {
        inquiry->abortLocked();
    }
    peripherals.swap(peripherals_);
    services.swap(services_);
    characteristics.swap(characteristics_);
    devices.swap(devices_);
    bleState_ = ble::kStatePoweredOn;
    identifiersAvailable_ = true;
    classicPower_ = true;
    inquiryLength_ = 10.24;
    inquiryCreationFails_ = false;
    observer_ = WriteObserver{};
}

double SimWorld::now() const {
    auto lock = this->lock();
    return now_;
}

void SimWorld::run(double seconds) {
    if (runningHere) {
        return;
    }
    if (!(seconds > 0.0) || !std::isfinite(seconds)) {
        seconds = 0.0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    runnerDone_.wait(lock, [this] { return !running_; });
    running_ = true;
    runningHere = true;
    const double end = now_ + seconds;
    double instant = now_;
    std::uint64_t ranAtInstant = 0;
    bool stopped = false;
    while (hasTaskDueByLocked(end)) {
        // Callbacks that keep posting work for the same instant would hold
        // this run there for good: stop, and say so, instead of hanging.
        const double due = std::max(now_, nextDueLocked());
        if (due > instant) {
            instant = due;
            ranAtInstant = 0;
        }
        if (ranAtInstant == kTasksPerInstant) {
            stopped = true;
            break;
        }
        ++ranAtInstant;
        Task next = takeNextTaskLocked();
        now_ = std::max(now_, next.due);
        std::function<void()> task = std::move(next.run);
        lock.unlock();
        {
            // A task that throws must not stop the clock or leave the runner flag set.
            try {
                task();
            } catch (...) {
            }
            task = nullptr;
        }
        lock.lock();
    }
    if (!stopped) {
        now_ = std::max(now_, end);
    }
    const double stoppedAt = now_;
    running_ = false;
    runningHere = false;
    lock.unlock();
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
    const std::size_t count = (dueNow_.size() - dueNowHead_) + delayed_.size();
    return static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max()));
}

void SimWorld::post(double delay, TaskTag tag, std::function<void()> task) {
    auto lock = this->lock();
    postLocked(delay, tag, std::move(task));
}

void SimWorld::postLocked(double delay, TaskTag tag, std::function<void()> task) {
    const std::uint64_t sequence = ++sequence_;
    if (!(delay > 0.0)) {
        // Due now: the clock never goes back, so the back of the list is its latest.
        if (dueNowHead_ == dueNow_.size()) {
            dueNow_.clear();
            dueNowHead_ = 0;
        } else if (dueNowHead_ > 0 && dueNowHead_ * 2 >= dueNow_.size()) {
            // Reuse the taken slots once they are half of the list (amortised constant time).
            dueNow_.erase(dueNow_.begin(), dueNow_.begin() + static_cast<std::ptrdiff_t>(dueNowHead_));
            dueNowHead_ = 0;
        }
        dueNow_.push_back(Task{now_, sequence, tag, std::move(task)});
        return;
    }
    delayed_.push_back(Task{now_ + delay, sequence, tag, std::move(task)});
    std::push_heap(delayed_.begin(), delayed_.end(), LaterFirst{});
}

bool SimWorld::hasTaskDueByLocked(double end) const {
    return (dueNowHead_ < dueNow_.size() && dueNow_[dueNowHead_].due <= end) ||
           (!delayed_.empty() && delayed_.front().due <= end);
}

double SimWorld::nextDueLocked() const {
    const bool haveDueNow = dueNowHead_ < dueNow_.size();
    if (haveDueNow && (delayed_.empty() || dueNow_[dueNowHead_].due <= delayed_.front().due)) {
        return dueNow_[dueNowHead_].due;
    }
    return delayed_.front().due;
}

SimWorld::Task SimWorld::takeNextTaskLocked() {
    // The earlier of the two fronts by (due, sequence): the same order as one sorted queue.
    const bool fromDueNow = dueNowHead_ < dueNow_.size() &&
                            (delayed_.empty() || !LaterFirst{}(dueNow_[dueNowHead_], delayed_.front()));
    if (fromDueNow) {
        Task next = std::move(dueNow_[dueNowHead_]);
        ++dueNowHead_;
        if (dueNowHead_ == dueNow_.size()) {
            dueNow_.clear();
            dueNowHead_ = 0;
        }
        return next;
    }
    std::pop_heap(delayed_.begin(), delayed_.end(), LaterFirst{});
    Task next = std::move(delayed_.back());
    delayed_.pop_back();
    return next;
}

void SimWorld::discardLocked(const std::function<bool(const TaskTag&)>& matches, Garbage& garbage) {
    // Kept tasks keep their order; removed ones go to the caller to be destroyed without the lock.
    const auto sift = [&](std::vector<Task>& tasks, std::size_t from) {
        std::size_t kept = from;
        for (std::size_t i = from; i < tasks.size(); ++i) {
            if (matches(tasks[i].tag)) {
                garbage.push_back(std::move(tasks[i].run));
            } else {
                if (kept != i) tasks[kept] = std::move(tasks[i]);
                ++kept;
            }
        }
        tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(kept), tasks.end());
    };
    sift(dueNow_, dueNowHead_);
    if (dueNowHead_ == dueNow_.size()) {
        dueNow_.clear();
        dueNowHead_ = 0;
    }
    sift(delayed_, 0);
    std::make_heap(delayed_.begin(), delayed_.end(), LaterFirst{});
}

void SimWorld::setBleState(int state) {
    auto lock = this->lock();
    bleState_ = state;
    for (const auto& weak : centrals_) {
        const std::shared_ptr<SimCentral> central = weak.lock();
        if (central && central->hasDelegateLocked()) {
            central->postLocked(nullptr, [](ble::CentralDelegate& delegate) { delegate.centralDidUpdateState(); });
        }
    }
}

void SimWorld::setIdentifiersAvailable(bool available) {
    auto lock = this->lock();
    identifiersAvailable_ = available;
}

bool SimWorld::identifiersAvailable() const {
    auto lock = this->lock();
    return identifiersAvailable_;
}

bool SimWorld::isScanning() const {
    auto lock = this->lock();
    return std::any_of(centrals_.begin(), centrals_.end(), [](const std::weak_ptr<SimCentral>& weak) {
        const std::shared_ptr<SimCentral> central = weak.lock();
        return central && central->scanningLocked();
    });
}

std::shared_ptr<SimCentral> SimWorld::createCentral(std::weak_ptr<ble::CentralDelegate> delegate) {
    auto central = std::make_shared<SimCentral>(std::move(delegate), false);
    auto lock = this->lock();
    centrals_.erase(std::remove_if(centrals_.begin(), centrals_.end(),
                                   [](const std::weak_ptr<SimCentral>& weak) { return weak.expired(); }),
                    centrals_.end());
    centrals_.push_back(central);
    central->postLocked(nullptr, [](ble::CentralDelegate& d) { d.centralDidUpdateState(); });
    return central;
}

std::shared_ptr<SimCentral> SimWorld::createPlainCentral() {
    return std::make_shared<SimCentral>(std::weak_ptr<ble::CentralDelegate>(), true);
}

int SimWorld::addPeripheral(const char* name, const char* identifier) {
    auto lock = this->lock();
    const int handle = nextHandleLocked();
    std::string id = identifier != nullptr ? asciiUpper(identifier) : freshIdentifierLocked();
    peripherals_.emplace(handle, std::make_shared<SimPeripheral>(handle, optionalText(name), std::move(id)));
    return handle;
}

int SimWorld::addService(int peripheral, const char* uuid) {
    if (uuid == nullptr) {
        return 0;
    }
    auto lock = this->lock();
    const auto found = peripherals_.find(peripheral);
    if (found == peripherals_.end()) {
        return 0;
    }
    const int handle = nextHandleLocked();
    auto service = std::make_shared<SimService>(handle, asciiUpper(uuid), found->second);
    found->second->addServiceLocked(service);
    services_.emplace(handle, std::move(service));
    return handle;
}

int SimWorld::addCharacteristic(int service, const char* uuid, unsigned properties) {
    if (uuid == nullptr) {
        return 0;
    }
    auto lock = this->lock();
    const auto found = services_.find(service);
    if (found == services_.end()) {
        return 0;
    }
    const int handle = nextHandleLocked();
    auto characteristic = std::make_shared<SimCharacteristic>(handle, asciiUpper(uuid), properties, found->second);
    found->second->addCharacteristicLocked(characteristic);
    characteristics_.emplace(handle, std::move(characteristic));
    return handle;
}

void SimWorld::advertise(int peripheral, int rssi) {
    auto lock = this->lock();
    const auto found = peripherals_.find(peripheral);
    if (found == peripherals_.end()) {
        return;
    }
    std::shared_ptr<SimPeripheral> advertiser = found->second;
    for (const auto& weak : centrals_) {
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
    const auto found = characteristics_.find(characteristic);
    if (found != characteristics_.end()) {
        found->second->notifyLocked(std::move(value));
    }
}

void SimWorld::setWriteObserver(corvel_sim_write_fn fn, void* context) {
    auto lock = this->lock();
    observer_ = WriteObserver{fn, fn != nullptr ? context : nullptr};
}

void SimWorld::setClassicPower(bool on) {
    auto lock = this->lock();
    classicPower_ = on;
}

void SimWorld::setInquiryLength(double seconds) {
    auto lock = this->lock();
    inquiryLength_ = seconds > 0.0 ? seconds : 0.0;
}

int SimWorld::addDevice(const char* name, const char* address, int rssi, bool paired, bool inRange) {
    const auto strength = static_cast<std::int8_t>(std::clamp(rssi, -128, 127));
    auto lock = this->lock();
    const int handle = nextHandleLocked();
    devices_.emplace(handle, std::make_shared<SimDevice>(handle, optionalText(name), optionalText(address), strength,
                                                         paired, inRange));
    return handle;
}

std::vector<std::shared_ptr<classic::Device>> SimWorld::pairedDevices() const {
    std::vector<std::shared_ptr<classic::Device>> paired;
    auto lock = this->lock();
    for (const auto& [handle, device] : devices_) {
        if (device->pairedLocked()) {
            paired.push_back(device);
        }
    }
    return paired;
}

std::shared_ptr<classic::DeviceInquiry> SimWorld::createInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate) {
    {
        auto lock = this->lock();
        if (inquiryCreationFails_) {
            return nullptr;
        }
    }
    return std::make_shared<SimDeviceInquiry>(std::move(delegate));
}

std::shared_ptr<SimPeripheral> SimWorld::peripheral(int handle) const {
    auto lock = this->lock();
    const auto found = peripherals_.find(handle);
    return found != peripherals_.end() ? found->second : nullptr;
}

std::shared_ptr<SimService> SimWorld::service(int handle) const {
    auto lock = this->lock();
    const auto found = services_.find(handle);
    return found != services_.end() ? found->second : nullptr;
}

std::shared_ptr<SimCharacteristic> SimWorld::characteristic(int handle) const {
    auto lock = this->lock();
    const auto found = characteristics_.find(handle);
    return found != characteristics_.end() ? found->second : nullptr;
}

std::shared_ptr<SimDevice> SimWorld::device(int handle) const {
    auto lock = this->lock();
    const auto found = devices_.find(handle);
    return found != devices_.end() ? found->second : nullptr;
}

void SimWorld::setInquiryCreationFails(bool fails) {
    auto lock = this->lock();
    inquiryCreationFails_ = fails;
}

std::vector<std::shared_ptr<SimDevice>> SimWorld::devicesInRangeLocked() const {
    std::vector<std::shared_ptr<SimDevice>> inRange;
    for (const auto& [handle, device] : devices_) {
        if (device->inRangeLocked()) {
            inRange.push_back(device);
        }
    }
    return inRange;
}

void SimWorld::keepInquiryLocked(const std::shared_ptr<SimDeviceInquiry>& inquiry) { inquiries_.push_back(inquiry); }

void SimWorld::releaseInquiryLocked(const SimDeviceInquiry* inquiry) {
    // The caller still holds the inquiry, so it is never destroyed under the lock.
    inquiries_.erase(std::remove_if(inquiries_.begin(), inquiries_.end(),
                                    [inquiry](const std::shared_ptr<SimDeviceInquiry>& kept) {
                                        return kept.get() == inquiry;
                                    }),
                     inquiries_.end());
}

std::string SimWorld::freshIdentifierLocked() {
    // A version-4 UUID text from a fixed sequence: random-looking, the same in every run.
    ++identifiersMade_;
    const std::uint64_t high = (splitMix(identifiersMade_ * 2) & ~0xF000ull) | 0x4000ull;
    const std::uint64_t low = (splitMix(identifiersMade_ * 2 + 1) & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    std::string text;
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

// The backend's accessors live beside the world, in the unit every use of the
// simulated radio pulls in, so that they resolve whatever the order of the
// static libraries on a link line. None is ever destroyed: safe at exit.

namespace corvel {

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
