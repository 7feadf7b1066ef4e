// The BlueZ backend's Low Energy seam driven directly, for what the core
// asks of it that no exported function reaches: ending a subscription.
// Against the test peer, under with-bus, like the host-level suites.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/BlePlatform.h"
#include "bluez/BusConnection.h"
#include "bluez/BusObserver.h"
#include "bluez/BusRole.h"
#include "bluez/support/TestPeer.h"
#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using corvel::ble::Central;
using corvel::ble::CentralDelegate;
using corvel::ble::Characteristic;
using corvel::ble::Peripheral;
using corvel::ble::PeripheralDelegate;
using corvel::ble::Service;
using corvel::test::TestPeer;
using corvel::test::eventually;

constexpr const char* kNusService = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kNusTx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kNusRx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";

// What the seam's delegates heard (they run on the plug-in's main queue).
class Events : public CentralDelegate, public PeripheralDelegate {
public:
    void centralDidUpdateState() override {}
    void centralDidDiscover(const std::shared_ptr<Peripheral>& peripheral, int) override {
        std::lock_guard lock(mutex_);
        if (peripheral->name() == std::optional<std::string>("Uart")) found_ = peripheral;
    }
    void centralDidConnect(const std::shared_ptr<Peripheral>&) override { count("connected"); }
    void centralDidDisconnect(const std::shared_ptr<Peripheral>&, const std::optional<std::string>&) override {
        count("disconnected");
    }
    void centralDidFailToConnect(const std::shared_ptr<Peripheral>&, const std::optional<std::string>&) override {
        count("failed");
    }
    void peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>&, const std::optional<std::string>& error) override {
        count(error ? "services failed" : "services");
    }
    void peripheralDidDiscoverCharacteristics(const std::shared_ptr<Peripheral>&, const std::shared_ptr<Service>&,
                                              const std::optional<std::string>& error) override {
        count(error ? "characteristics failed" : "characteristics");
    }
    void peripheralDidUpdateNotificationState(const std::shared_ptr<Peripheral>&, const std::shared_ptr<Characteristic>&,
                                              const std::optional<std::string>& error) override {
        count(error ? "notification state failed" : "notification state");
    }
    void peripheralDidUpdateValue(const std::shared_ptr<Peripheral>&, const std::shared_ptr<Characteristic>&,
                                  const std::optional<corvel::ByteArray>& value, const std::optional<std::string>&) override {
        if (value) count("value");
    }

    std::shared_ptr<Peripheral> found() {
        std::lock_guard lock(mutex_);
        return found_;
    }
    int seen(const std::string& what) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& event : events_) n += event == what ? 1 : 0;
        return n;
    }

private:
    void count(const std::string& what) {
        std::lock_guard lock(mutex_);
        events_.push_back(what);
    }

    std::mutex mutex_;
    std::shared_ptr<Peripheral> found_;
    std::vector<std::string> events_;
};

class SeamTest : public ::testing::TestWithParam<const char*> {
protected:
    TestPeer peer;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<Central> central;
    std::shared_ptr<Peripheral> peripheral;
    std::shared_ptr<Characteristic> rx;
    std::string device, rxPath;

    void SetUp() override {
        setenv("CORVEL_BLUEZ_ACQUIRE", GetParam(), 1);
        peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
        central = corvel::ble::bleSystem().createCentral(events);
        ASSERT_TRUE(eventually([&] { return central->state() == corvel::ble::kStatePoweredOn; }));
        central->scanForPeripherals(false);
        ASSERT_TRUE(eventually([&] { return callsOfAnywhere("StartDiscovery") == 1; }));
        // Heard at once: added during the scan with a signal strength.
        device = peer.AddDevice("hci0", "AA:00:00:00:00:02",
                                {{"AddressType", sdbus::Variant(std::string("public"))},
                                 {"Name", sdbus::Variant(std::string("Uart"))},
                                 {"RSSI", sdbus::Variant(std::int16_t{-40})}});
        const std::string service = peer.AddService(device, kNusService, true);
        peer.AddCharacteristic(service, kNusTx, {"write"});
        rxPath = peer.AddCharacteristic(service, kNusRx, {"notify"});
        peer.SetCharacteristic(rxPath, {{"Acquired", sdbus::Variant(true)}});
        ASSERT_TRUE(eventually([&] { return events->found() != nullptr; }));
        central->stopScan();
        peripheral = events->found();
        peripheral->setDelegate(events);
        central->connect(peripheral);
        ASSERT_TRUE(eventually([&] { return events->seen("connected") == 1; }));
        peripheral->discoverServices();
        ASSERT_TRUE(eventually([&] { return events->seen("services") == 1; }));
        const auto services = peripheral->services();
        ASSERT_TRUE(services && services->size() == 1);
        peripheral->discoverCharacteristics(services->front());
        ASSERT_TRUE(eventually([&] { return events->seen("characteristics") == 1; }));
        const auto characteristics = services->front()->characteristics();
        ASSERT_TRUE(characteristics);
        for (const auto& c : *characteristics) {
            if (c->uuid() == "6E400003-B5A3-F393-E0A9-E50E24DCCA9E") rx = c;
        }
        ASSERT_NE(rx, nullptr);
    }

    void TearDown() override {
        if (central && peripheral) central->cancelConnection(peripheral);
        if (!device.empty()) {
            EXPECT_TRUE(eventually([&] { return !peerSays(device, "org.bluez.Device1", "Connected"); }));
        }
    }

    // A boolean property of one of the peer's objects, as BlueZ shows it.
    bool peerSays(const std::string& path, const char* interface, const char* property) {
        auto connection = sdbus::createSessionBusConnectionWithAddress(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"));
        auto proxy = sdbus::createProxy(*connection, "org.bluez", path);
        return proxy->getProperty(property).onInterface(interface).get<bool>();
    }

    // Whether any client's subscription (a StartNotify session or an
    // acquired socket) to the receive characteristic is open at the peer.
    bool peerNotifying() { return peerSays(rxPath, "org.bluez.GattCharacteristic1", "Notifying"); }

    std::size_t callsOfAnywhere(const std::string& method) {
        std::size_t n = 0;
        for (const auto& call : peer.GetCalls()) n += call.method == method ? 1u : 0u;
        return n;
    }

    std::size_t callsOf(const std::string& method) {
        std::size_t n = 0;
        for (const auto& call : peer.GetCalls()) n += call.method == method && call.path == rxPath ? 1u : 0u;
        return n;
    }
};

// Ending the subscription ends it at BlueZ, on the link that stays: the
// acquired socket is closed (no StopNotify: the socket is the subscription),
// or StartNotify's session is stopped; values sent after it reach nobody.
TEST_P(SeamTest, UnsubscribingEndsTheSubscriptionAtBlueZ) {
    const bool acquired = std::string(GetParam()) == "on";
    peripheral->setNotifyValue(true, rx);
    ASSERT_TRUE(eventually([&] { return events->seen("notification state") == 1; }));
    ASSERT_TRUE(eventually([&] { return peerNotifying(); }));
    EXPECT_EQ(callsOf("AcquireNotify"), acquired ? 1u : 0u);
    EXPECT_EQ(callsOf("StartNotify"), acquired ? 0u : 1u);
    peer.Notify(rxPath, {{1}});
    ASSERT_TRUE(eventually([&] { return events->seen("value") == 1; }));

    peripheral->setNotifyValue(false, rx);
    EXPECT_TRUE(eventually([&] { return !peerNotifying(); }));
    EXPECT_EQ(callsOf("StopNotify"), acquired ? 0u : 1u);
    // Neither the acquired socket's end nor StopNotify is a new subscription.
    EXPECT_EQ(callsOf("StartNotify"), acquired ? 0u : 1u);
    EXPECT_EQ(events->seen("disconnected"), 0);
}

INSTANTIATE_TEST_SUITE_P(Acquire, SeamTest, ::testing::Values("on", "off"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string("Acquire") + (std::string(param.param) == "on" ? "On" : "Off");
                         });

// The role's state while no bus thread runs is the main queue's: a new
// connection's bus thread, whose first reading already reports to the
// observer, starts only once the task the main queue runs in its stead has
// ended, and from then on the role's tasks run on that bus thread.
TEST(BusRoleTest, ANewBusThreadTakesOverOnlyBetweenTheMainQueuesTasks) {
    TestPeer peer;
    peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
    struct Observer : corvel::bluez::BusObserver {
        std::atomic<bool> inTask{false}, overlapped{false}, loaded{false};
        void cacheLoaded() override {
            if (inTask.load()) overlapped.store(true);
            loaded.store(true);
        }
    };
    const auto observer = std::make_shared<Observer>();
    corvel::bluez::BusRole role("test");
    role.observeWith(observer);
    std::atomic<bool> began{false}, ended{false};
    role.post([&](const std::shared_ptr<corvel::bluez::BusConnection>& connection) {
        EXPECT_EQ(connection, nullptr);
        observer->inTask.store(true);
        began.store(true);
        std::this_thread::sleep_for(300ms);
        observer->inTask.store(false);
        ended.store(true);
    });
    ASSERT_TRUE(eventually([&] { return began.load(); }));
    const auto connection = role.firstUse();
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(ended.load());
    ASSERT_TRUE(eventually([&] { return observer->loaded.load(); }));
    EXPECT_FALSE(observer->overlapped.load());

    std::atomic<bool> onBusThread{false};
    role.run([&](const std::shared_ptr<corvel::bluez::BusConnection>& given) {
        onBusThread.store(given == connection && given->onBusThread());
    });
    EXPECT_TRUE(onBusThread.load());
}

}  // namespace
