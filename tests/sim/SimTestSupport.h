#pragma once

// Recording delegates and a fixture for the simulated radio's tests. Every
// recorder turns each callback into one readable line, so a test reads as the
// scenario it checks:
//   central:    "state", "discover <p> <rssi>", "connect <p>", "disconnect <p>[ error]", "fail <p>"
//   peripheral: "services <p>[ error <text>]", "characteristics <s>", "notify <c>[ error <text>]",
//               "value <c> <hex>" ("value <c> none" when the update carries no value)
//   channel:    "open <status>", "closed", "data <hex>"
//   inquiry:    "started", "found <d>", "complete <error> <aborted 0/1>"
// where <p>, <s>, <c>, <d> are the handles of the simulated objects and <hex>
// is two upper-case digits per byte, space-separated ("" when empty).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/BlePlatform.h"
#include "classic/ClassicPlatform.h"
#include "corvel/corvel_sim.h"
#include "sim/SimCharacteristic.h"
#include "sim/SimDevice.h"
#include "sim/SimPeripheral.h"
#include "sim/SimService.h"
#include "sim/SimWorld.h"
#include "support/SimTiming.h"

namespace corvel::sim::test {

inline std::string hex(const std::uint8_t* data, std::size_t length) {
    static const char* const kDigits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0) {
            out.push_back(' ');
        }
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xF]);
    }
    return out;
}

inline std::string hex(const ByteArray& bytes) { return hex(bytes.data(), bytes.size()); }

template <typename Object>
int handleOf(const std::shared_ptr<Object>& object) {
    if (auto p = std::dynamic_pointer_cast<SimPeripheral>(object)) {
        return p->handle();
    }
    if (auto s = std::dynamic_pointer_cast<SimService>(object)) {
        return s->handle();
    }
    if (auto c = std::dynamic_pointer_cast<SimCharacteristic>(object)) {
        return c->handle();
    }
    if (auto d = std::dynamic_pointer_cast<SimDevice>(object)) {
        return d->handle();
    }
    return 0;
}

// Thread-safe list of recorded lines.
class Recorder {
public:
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // The lines recorded since the last take.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> taken;
        taken.swap(events_);
        return taken;
    }

protected:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(line));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

inline std::string withError(std::string line, const std::optional<std::string>& error) {
    return error ? line + " error " + *error : line;
}

class CentralRecorder : public ble::CentralDelegate, public Recorder {
public:
    void centralDidUpdateState() override { add("state"); }
    void centralDidDiscover(const std::shared_ptr<ble::Peripheral>& p, int rssi) override {
        add("discover " + std::to_string(handleOf(p)) + " " + std::to_string(rssi));
        lastDiscovered = p;
    }
    void centralDidConnect(const std::shared_ptr<ble::Peripheral>& p) override {
        add("connect " + std::to_string(handleOf(p)));
    }
    void centralDidDisconnect(const std::shared_ptr<ble::Peripheral>& p, const std::optional<std::string>& error) override {
        add(error ? "disconnect " + std::to_string(handleOf(p)) + " error" : "disconnect " + std::to_string(handleOf(p)));
    }
    void centralDidFailToConnect(const std::shared_ptr<ble::Peripheral>& p, const std::optional<std::string>&) override {
        add("fail " + std::to_string(handleOf(p)));
    }

    std::shared_ptr<ble::Peripheral> lastDiscovered;  // touched on the running thread only
};

class PeripheralRecorder : public ble::PeripheralDelegate, public Recorder {
public:
    void peripheralDidDiscoverServices(const std::shared_ptr<ble::Peripheral>& p,
                                       const std::optional<std::string>& error) override {
        add(withError("services " + std::to_string(handleOf(p)), error));
    }
    void peripheralDidDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>&,
                                              const std::shared_ptr<ble::Service>& s,
                                              const std::optional<std::string>& error) override {
        add(withError("characteristics " + std::to_string(handleOf(s)), error));
    }
    void peripheralDidUpdateNotificationState(const std::shared_ptr<ble::Peripheral>&,
                                              const std::shared_ptr<ble::Characteristic>& c,
                                              const std::optional<std::string>& error) override {
        add(withError("notify " + std::to_string(handleOf(c)), error));
    }
    void peripheralDidUpdateValue(const std::shared_ptr<ble::Peripheral>&, const std::shared_ptr<ble::Characteristic>& c,
                                  const std::optional<ByteArray>& value, const std::optional<std::string>&) override {
        add("value " + std::to_string(handleOf(c)) + " " + (value ? hex(*value) : std::string("none")));
    }
    // Recorded only when asked, so that the other lines read as before.
    void peripheralDidWriteValue(const std::shared_ptr<ble::Peripheral>&, const std::shared_ptr<ble::Characteristic>& c,
                                 const std::optional<std::string>& error) override {
        if (writeOutcomes) add(withError("written " + std::to_string(handleOf(c)), error));
    }
    void peripheralIsReadyToSendWriteWithoutResponse(const std::shared_ptr<ble::Peripheral>& p) override {
        if (writeOutcomes) add("ready " + std::to_string(handleOf(p)));
    }
    std::atomic<bool> writeOutcomes{false};
};

class ChannelRecorder : public classic::RfcommChannelDelegate, public Recorder {
public:
    void rfcommChannelOpenComplete(const std::shared_ptr<classic::RfcommChannel>&, int status) override {
        add("open " + std::to_string(status));
    }
    void rfcommChannelClosed(const std::shared_ptr<classic::RfcommChannel>&) override { add("closed"); }
    void rfcommChannelData(const std::shared_ptr<classic::RfcommChannel>&, const std::uint8_t* data,
                           std::size_t length) override {
        add("data " + hex(data, length));
    }
};

class InquiryRecorder : public classic::DeviceInquiryDelegate, public Recorder {
public:
    void deviceInquiryStarted() override { add("started"); }
    void deviceInquiryDeviceFound(const std::shared_ptr<classic::Device>& device) override {
        add("found " + std::to_string(handleOf(device)));
    }
    void deviceInquiryComplete(int error, bool aborted) override {
        add("complete " + std::to_string(error) + " " + (aborted ? "1" : "0"));
    }
};

// One observed write, as the write observer saw it.
struct ObservedWrite {
    int target;
    int characteristic;
    std::string bytes;
    int type;
    bool operator==(const ObservedWrite&) const = default;
};

inline void PrintTo(const ObservedWrite& w, std::ostream* os) {
    *os << "{" << w.target << ", " << w.characteristic << ", \"" << w.bytes << "\", " << w.type << "}";
}

class WriteLog {
public:
    static void observe(void* context, int target, int characteristic, const unsigned char* bytes, std::uint64_t length,
                        int type) {
        auto* log = static_cast<WriteLog*>(context);
        std::lock_guard<std::mutex> lock(log->mutex_);
        log->writes_.push_back({target, characteristic, hex(bytes, static_cast<std::size_t>(length)), type});
    }
    std::vector<ObservedWrite> writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ObservedWrite> writes_;
};

// A fresh world per test. Virtual time is not reset (it never goes back), so
// tests only use times relative to corvel_sim_now().
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { corvel_sim_reset(); }
    void TearDown() override {
        corvel_sim_reset();
        // Run what the tests' own posted tasks left, while the fixture still lives.
        corvel_sim_run(1.0e6);
    }

    SimWorld& world = SimWorld::instance();
};

inline ByteArray bytesOf(std::initializer_list<std::uint8_t> list) { return ByteArray(list); }

}  // namespace corvel::sim::test
