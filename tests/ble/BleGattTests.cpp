// Discovery passes, the three binding paths, subscriptions, reads, writes and
// the routing of received values.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BleWorld.h"

namespace corvel::test {
namespace {

using Error = BluetoothHelperError;
using Events = std::vector<std::string>;

// Fixture for tests that build simulated peripherals, run a helper through scan and connect, and
// then compare three records: the ordered events, the log lines and the notification state the
// radio holds. The log shows how a pass reached its result, which the events alone cannot tell.
class BleGatt : public BleWorld {
protected:
    // A peripheral built from (service, [(characteristic, properties)]) in order;
    // the handles of its characteristics are kept by UUID text as given.
    struct Device {
        int peripheral = 0;
        std::map<std::string, int> characteristics;
        // Lookup goes by the spelling given in the layout, so a device laid out with "ffe1" must
        // be asked for "ffe1", not "FFE1". A text that was not laid out makes at() throw instead
        // of yielding a handle of 0.
        int operator[](const std::string& uuid) const { return characteristics.at(uuid); }
    };
    using Layout = std::vector<std::pair<const char*, std::vector<std::pair<const char*, unsigned>>>>;

    // Services and characteristics are added in layout order, and tests that compare the order of
    // discovery depend on that. The map has one entry per characteristic text, so a text repeated
    // under two services would keep just the later handle.
    static Device device(const char* name, const Layout& layout) {
        Device made;
        made.peripheral = corvel_sim_ble_add_peripheral(name, nullptr);
        for (const auto& [service, characteristics] : layout) {
            const int s = corvel_sim_ble_add_service(made.peripheral, service);
            for (const auto& [uuid, properties] : characteristics) {
                made.characteristics[uuid] = corvel_sim_ble_add_characteristic(s, uuid, properties);
            }
        }
        return made;
    }

    // 0x0C combines 0x04 (write without response) and 0x08 (write with response); 0x10 is notify.
    static Layout nordicUart() { return {{NUS_SERVICE, {{NUS_TX, 0x0C}, {NUS_RX, 0x10}}}}; }

    static BluetoothHelperCharacteristic record(const std::string& characteristic, const std::string& service) {
        BluetoothHelperCharacteristic made(characteristic);
        made.setService(service);
        return made;
    }

    // Flattens the services to one text each, so that a whole tree compares in one EXPECT_EQ: FFF0
    // holding FFF1 and FFF2 gives "FFF0: FFF1 FFF2", and a service with no characteristics gives
    // "BBB0:" with no trailing space.
    static std::vector<std::string> names(const std::vector<std::shared_ptr<BluetoothHelperService>>& services) {
        std::vector<std::string> out;
        for (const auto& service : services) {
            std::string line = service->getName() + ":";
            for (const auto& characteristic : service->getCharacteristics()) line += " " + characteristic->getName();
            out.push_back(line);
        }
        return out;
    }

    // The index of the first log line equal to `line`, or -1.
    long lineIndex(const std::string& line) const {
        // The lines are copied once, so that the iterator found and begin() belong to the same
        // container.
        const auto all = log.lines();
        const auto found = std::find(all.begin(), all.end(), line);
        return found == all.end() ? -1 : static_cast<long>(found - all.begin());
    }
};

TEST_F(BleGatt, NordicUartServiceIsBoundByDefault) {
    const Device d = device("Uart", nordicUart());
    Helper a = connectTo(d.peripheral, "Uart");

    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnected"}));
    EXPECT_EQ(uuidOf(a->getTxCharacteristic()), NUS_TX);
    EXPECT_EQ(uuidOf(a->getRxCharacteristic()), NUS_RX);
    // Binding RX turns its notifications on, while TX is just written to and stays quiet.
    EXPECT_EQ(corvel_sim_ble_is_notifying(d[NUS_RX]), 1);
    EXPECT_EQ(corvel_sim_ble_is_notifying(d[NUS_TX]), 0);
    for (const std::string& line : std::vector<std::string>{
             "Connected !!", "Discovered Services :", std::string("+ ") + NUS_SERVICE,
             std::string("Discovered characteristics for ") + NUS_SERVICE + " :", "All completed",
             std::string("No error subscribing to ") + NUS_RX}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

TEST_F(BleGatt, SerialServicesBindTheirFirstCharacteristicBothWays) {
    struct Case {
        const char* name;
        Layout layout;
        std::string tx;
        std::string rx;
        std::vector<const char*> notifying;
        std::vector<const char*> quiet;
    };
    // The properties 0x1C are both write kinds plus notify. FFE0 and DFB0 bind their first
    // characteristic as TX and RX at once; in "two", FFE2 is bound to neither and still has its
    // notifications enabled. A serial service with no characteristics binds nothing, and 180D is
    // not a serial service, so its 2A37 stays quiet although it could notify.
    const std::vector<Case> cases = {
        {"one", {{"FFE0", {{"FFE1", 0x1C}}}}, "FFE1", "FFE1", {"FFE1"}, {}},
        {"two", {{"FFE0", {{"FFE1", 0x1C}, {"FFE2", 0x10}}}}, "FFE1", "FFE1", {"FFE1", "FFE2"}, {}},
        {"robot", {{"DFB0", {{"DFB1", 0x1C}}}}, "DFB1", "DFB1", {"DFB1"}, {}},
        {"empty", {{"FFE0", {}}}, "(none)", "(none)", {}, {}},
        {"other", {{"180D", {{"2A37", 0x10}}}}, "(none)", "(none)", {}, {"2A37"}},
    };
    std::vector<Device> devices;
    std::vector<std::pair<int, int>> adverts;
    for (const auto& c : cases) {
        devices.push_back(device(c.name, c.layout));
        adverts.emplace_back(devices.back().peripheral, -50);
    }
    // One scan by a helper whose name fits no device finds all five. The helpers made in the loop
    // connect by name from those results, which is why their events hold OnConnected with no
    // OnScanEnded before it.
    Helper scanner = make("nobody");
    scan(scanner, adverts);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Helper h = make(c.name);
        h->Connect();
        settle();
        EXPECT_EQ(events(h), Events{"OnConnected"});
        EXPECT_EQ(uuidOf(h->getTxCharacteristic()), c.tx);
        EXPECT_EQ(uuidOf(h->getRxCharacteristic()), c.rx);
        for (const char* uuid : c.notifying) EXPECT_EQ(corvel_sim_ble_is_notifying(devices[i][uuid]), 1) << uuid;
        for (const char* uuid : c.quiet) EXPECT_EQ(corvel_sim_ble_is_notifying(devices[i][uuid]), 0) << uuid;
    }
    // The log spans all five connections, and FFE2 exists on just one of the devices.
    EXPECT_EQ(log.count("Subscribed to FFE2"), 1u);
}

TEST_F(BleGatt, SubscriptionRequestedBeforeConnectingReplacesTheDefaultsForOnePass) {
    const Device d = device("Uart", nordicUart());
    Helper a = make("Uart");
    scan(a, {{d.peripheral, -50}});
    // The request is given in lower case, yet the log and the matching below use upper case: the
    // record converts the text, so the spelling the host chooses does not matter.
    a->subscribe(record("6e400003-b5a3-f393-e0a9-e50e24dcca9e", "6e400001-b5a3-f393-e0a9-e50e24dcca9e"));
    EXPECT_TRUE(log.contains(std::string("** Adding ") + NUS_RX + " to service " + NUS_SERVICE));
    EXPECT_EQ(log.count("** actual adding"), 1u);

    a->Connect();
    settle();
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnected"}));
    EXPECT_EQ(corvel_sim_ble_is_notifying(d[NUS_RX]), 1);
    // A request enables notifications but binds neither TX nor RX. Both staying null shows that
    // the Nordic defaults were skipped, since they would have bound this same service.
    EXPECT_EQ(a->getTxCharacteristic(), nullptr);
    EXPECT_EQ(a->getRxCharacteristic(), nullptr);
    // These lines trace the walk over the discovered characteristics: TX comes first, is not among
    // those requested and is passed over; RX is, and gets subscribed.
    for (const std::string& line : std::vector<std::string>
         {std::string("++  ") + NUS_TX, std::string("Service ") + NUS_SERVICE + " doesnt have " + NUS_TX,
          std::string("++  ") + NUS_RX, std::string("Service ") + NUS_SERVICE + " HAS " + NUS_RX,
          std::string("Actual Subscribing to : ") + NUS_SERVICE + "  " + NUS_RX}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }

    // The completed pass used up the request: the next pass binds the defaults.
    a->Disconnect();
    a->Connect();
    settle();
    EXPECT_EQ(uuidOf(a->getTxCharacteristic()), NUS_TX);
}

TEST_F(BleGatt, ConfiguredTxAndRxWinOverRequestsAndDefaults) {
    const Device d = device("Dev", {{"FFE0", {{"FFE1", 0x1C}}}, {"FFF0", {{"FFF1", 0x08}, {"FFF2", 0x10}}}});
    Helper a = make("Dev");
    scan(a, {{d.peripheral, -50}});
    // Three claims compete here: a configured pair on FFF0, a request for the serial FFE1 that the
    // device does have, and a request for 180D that it does not.
    a->setTxCharacteristic("fff1", "fff0");
    a->setRxCharacteristic("fff2", "fff0");
    a->subscribe(record("FFE1", "FFE0"));
    a->subscribe(record("2A37", "180D"));

    a->Connect();
    settle();
    // Requests are still checked against the device when a configured pair decides the binding, so
    // the absent 180D is reported. The report comes before OnConnected and does not prevent it.
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnServiceNotFound 180D", "OnConnected"}));
    EXPECT_EQ(uuidOf(a->getTxCharacteristic()), "FFF1");
    EXPECT_EQ(uuidOf(a->getRxCharacteristic()), "FFF2");
    EXPECT_EQ(corvel_sim_ble_is_notifying(d["FFF2"]), 1);
    EXPECT_EQ(corvel_sim_ble_is_notifying(d["FFF1"]), 0);
    EXPECT_EQ(corvel_sim_ble_is_notifying(d["FFE1"]), 0);  // neither the request nor the serial default

    // The requests were dropped with the completed pass.
    a->Disconnect();
    a->Connect();
    settle();
    // The events add up over both connections: OnConnected reaches 2 while the report stays at 1,
    // so the second pass had no request left to check.
    EXPECT_EQ(a.events->count("OnServiceNotFound 180D"), 1u);
    EXPECT_EQ(a.events->count("OnConnected"), 2u);
}

TEST_F(BleGatt, SameCharacteristicAsTxAndRxBindsOnlyTx) {
    const Device d = device("Dev", {{"FFF0", {{"FFF1", 0x18}}}});
    Helper a = make("Dev");
    scan(a, {{d.peripheral, -50}});
    a->setTxCharacteristic("FFF1", "FFF0");
    a->setRxCharacteristic("FFF1", "FFF0");
    a->Connect();
    settle();
    // TX claims the characteristic and RX is left null. As notifications are enabled through RX,
    // they stay off even though 0x18 includes the notify bit.
    EXPECT_EQ(uuidOf(a->getTxCharacteristic()), "FFF1");
    EXPECT_EQ(a->getRxCharacteristic(), nullptr);
    EXPECT_EQ(corvel_sim_ble_is_notifying(d["FFF1"]), 0);
}

TEST_F(BleGatt, SixteenBitServiceGivenInItsLongFormIsNotFound) {
    // This is 180D written out on the Bluetooth base UUID. The lookup does not treat the two
    // spellings as equal, so a host has to name the service in its short form, as the last write
    // of this test does.
    constexpr const char* kLong = "0000180d-0000-1000-8000-00805f9b34fb";
    const Device d = device("Heart", {{"180D", {{"2A37", 0x1A}}}});
    Helper a = make("Heart");
    scan(a, {{d.peripheral, -50}});
    a->subscribe(record("2a37", kLong));
    a->Connect();
    settle();
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnServiceNotFound 0000180D-0000-1000-8000-00805F9B34FB", "OnConnected"}));
    EXPECT_EQ(corvel_sim_ble_is_notifying(d["2A37"]), 0);

    EXPECT_EQ(failureOf([&] { a->writeCharacteristic(record("2a37", kLong), {1}); }), Error::ServiceNotFoundException);
    EXPECT_EQ(a->getLastError(), 6);
    a->writeCharacteristic(record("2a37", "180d"), {1});  // lower case is fine: records hold upper case
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0].characteristic, d["2A37"]);
}

TEST_F(BleGatt, MissingRequestedCharacteristicIsReportedAndTheOtherIsStillEnabled) {
    const Device d = device("Dev", {{"FFF0", {{"FFF1", 0x08}, {"FFF2", 0x10}}}});
    Helper a = make("Dev");
    scan(a, {{d.peripheral, -50}});
    a->subscribe(record("FFF2", "FFF0"));
    a->subscribe(record("FFF9", "FFF0"));
    EXPECT_EQ(log.count("** actual adding"), 2u);  // both into the one requested service record

    a->Connect();
    settle();
    // The event names the service first and then the characteristic. A missing characteristic does
    // not stop the pass: FFF2 is enabled and OnConnected follows.
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnCharacteristicNotFound FFF0 FFF9", "OnConnected"}));
    EXPECT_EQ(corvel_sim_ble_is_notifying(d["FFF2"]), 1);
    EXPECT_EQ(corvel_sim_ble_is_notifying(d["FFF1"]), 0);
    // Despite their wording these lines log comparisons, not matches: FFF9 is held against FFF1
    // and FFF2 in turn before it is reported missing.
    EXPECT_TRUE(log.contains("+++ FFF9 equals to FFF1"));
    EXPECT_TRUE(log.contains("+++ FFF9 equals to FFF2"));
}

TEST_F(BleGatt, SubscribeWhileConnectedEnablesAtOnceOrFails) {
    // Both characteristics can notify, but nothing enables them on connecting, so a notification
    // state of 1 below can come from subscribe() alone.
    const Device d = device("Dev", {{"FFF0", {{"FFF1", 0x10}, {"FFF2", 0x10}}}});
    Helper a = connectTo(d.peripheral, "Dev");

    a->subscribe(record("FFF1", "FFF0"));
    settle();
    EXPECT_EQ(corvel_sim_ble_is_notifying(d["FFF1"]), 1);

    // Once connected, the services are known, so a missing one is thrown to the caller at once.
    // The last error tells the two cases apart: 6 for the service, 7 for the characteristic.
    EXPECT_EQ(failureOf([&] { a->subscribe(record("2A37", "180D")); }), Error::ServiceNotFoundException);
    EXPECT_EQ(a->getLastError(), 6);
    EXPECT_EQ(failureOf([&] { a->subscribe(record("FFF9", "FFF0")); }), Error::CharacteristicNotFoundException);
    EXPECT_EQ(a->getLastError(), 7);
    // The failed request stays, so another characteristic of that service fails the same way.
    EXPECT_EQ(failureOf([&] { a->subscribe(record("FFF2", "FFF0")); }), Error::CharacteristicNotFoundException);
    // Lets the simulated radio answer anything still pending, so that the 0 checked next is a
    // final state and not merely an early one.
    settle();
    EXPECT_EQ(corvel_sim_ble_is_notifying(d["FFF2"]), 0);
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnected"}));  // failures are errors here, not events
}

TEST_F(BleGatt, GattServicesGrowDuringThePassAndEmptyOnDisconnect) {
    const Device d = device("Dev", {{"FFF0", {{"FFF1", 0x02}, {"FFF2", 0x10}}}, {"FFE0", {{"FFE1", 0x1C}}}});
    Helper a = make("Dev");
    scan(a, {{d.peripheral, -50}});

    std::vector<std::string> during;
    {
        // The line is logged once the first service's characteristics are in and the second's are
        // still due, so the callback sees the pass half done.
        LineTrigger trigger("Still not completed", [&] { during = names(a->getGattServices()); });
        a->Connect();
        settle();
        ASSERT_TRUE(trigger.fired());
    }
    EXPECT_EQ(during, std::vector<std::string>{"FFF0: FFF1 FFF2"});
    EXPECT_EQ(names(a->getGattServices()), (std::vector<std::string>{"FFF0: FFF1 FFF2", "FFE0: FFE1"}));
    EXPECT_EQ(a->getGattServices()[0]->getCharacteristics()[0]->getService(), "FFF0");
    a->Disconnect();
    // There is no settle() in between: the list is emptied within Disconnect() itself, without
    // waiting for the radio.
    EXPECT_TRUE(a->getGattServices().empty());
}

TEST_F(BleGatt, ServicesDiscoveredOneAfterAnotherCompleteOnce) {
    const Device d = device("Dev", {{"AAA0", {{"AAA1", 0x10}}}, {"BBB0", {{"BBB1", 0x10}}}, {"FFE0", {{"FFE1", 0x1C}}}});
    Helper a = connectTo(d.peripheral, "Dev");
    // Of three services the first two leave something outstanding and the third finishes the pass,
    // hence two lines of one kind and one of the other.
    EXPECT_EQ(log.count("Still not completed"), 2u);
    EXPECT_EQ(log.count("All completed"), 1u);
    EXPECT_EQ(a.events->count("OnConnected"), 1u);
    // Every service is counted before the first one's characteristics arrive.
    EXPECT_LT(lineIndex("+ FFE0"), lineIndex("Discovered characteristics for AAA0 :"));
    // The serial service is discovered last, so binding has to look through every service of the
    // pass and not just the first.
    EXPECT_EQ(uuidOf(a->getTxCharacteristic()), "FFE1");
}

TEST_F(BleGatt, AlreadyKnownServicesCompleteOneByOneWithOneOnConnected) {
    const Device d = device("Dev", {{"AAA0", {{"AAA1", 0x10}}}, {"FFE0", {{"FFE1", 0x1C}}}, {"BBB0", {}}});
    // With this setting a service's characteristics arrive before the next service is counted, the
    // reverse of the test above. It has to be set before connecting, because the pass starts as
    // soon as the link is up.
    corvel_sim_ble_set_discovery(d.peripheral, 1);
    Helper a = make("Dev");
    scan(a, {{d.peripheral, -50}});
    a->subscribe(record("AAA1", "AAA0"));
    a->Connect();
    settle();

    EXPECT_EQ(log.count("Discovered Services :"), 1u);
    EXPECT_EQ(log.count("All completed"), 3u);  // the counter goes 0, 1, 0 for each service
    EXPECT_EQ(log.count("Still not completed"), 0u);
    // The pass completes three times, but just the first completion may raise OnConnected; a host
    // that greets its device from there would otherwise do so three times.
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnected"}));
    EXPECT_LT(lineIndex("All completed"), lineIndex("+ FFE0"));
    // The first service used the request; the later ones, with the request gone, the defaults.
    EXPECT_EQ(corvel_sim_ble_is_notifying(d["AAA1"]), 1);
    EXPECT_EQ(uuidOf(a->getTxCharacteristic()), "FFE1");
    EXPECT_EQ(names(a->getGattServices()), (std::vector<std::string>{"AAA0: AAA1", "FFE0: FFE1", "BBB0:"}));
}

TEST_F(BleGatt, ReadAndWriteWhileOnlyConnectingFail) {
    const Device d = device("Bare", {});  // no services: the pass never completes
    Helper a = connectTo(d.peripheral, "Bare");
    // The radio holds a link, yet isConnected() is false: the helper counts as connected once a
    // pass has completed, and reads and writes are refused with error 9 until then.
    ASSERT_EQ(corvel_sim_ble_is_connected(d.peripheral), 1);
    EXPECT_FALSE(a->isConnected());

    EXPECT_EQ(failureOf([&] { a->readCharacteristic(record("FFE1", "FFE0")); }), Error::BluetoothNotConnectedError);
    EXPECT_EQ(a->getLastError(), 9);
    EXPECT_EQ(failureOf([&] { a->writeCharacteristic(record("FFE1", "FFE0"), {1}); }),
              Error::BluetoothNotConnectedError);
    EXPECT_EQ(a->getLastError(), 9);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(events(a), Events{"OnScanEnded"});

    corvel_sim_ble_disconnect(d.peripheral);
    settle();
    // A link lost before the pass completed is reported as a failed connection, because the host
    // was never told of a connection it could lose.
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnectionFailed"}));
}

TEST_F(BleGatt, WriteTypeFollowsTheWriteProperty) {
    struct Case {
        const char* name;
        unsigned properties;
        int type;
    };
    // Type 0 is a write with response and type 1 one without. Response wins whenever bit 0x08 is
    // present, so 0x0C gives 0, and just 0x04 alone gives 1.
    const std::vector<Case> cases = {{"both", 0x0C, 0}, {"withResponse", 0x08, 0}, {"withoutResponse", 0x04, 1}};
    std::vector<Device> devices;
    std::vector<std::pair<int, int>> adverts;
    for (const auto& c : cases) {
        devices.push_back(device(c.name, {{"FFE0", {{"FFE1", c.properties | 0x10}}}}));
        adverts.emplace_back(devices.back().peripheral, -50);
    }
    Helper scanner = make("nobody");
    scan(scanner, adverts);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Helper h = make(cases[i].name);
        h->setLengthBasedStream();
        h->Connect();
        settle();
        // writes() keeps growing over the three devices, so this round's two writes sit at before
        // and before + 1.
        const std::size_t before = writes().size();
        h->writeCharacteristic(record("ffe1", "ffe0"), {});  // empty data is still one write
        h->sendData("x");                                    // the byte stream, through the transceiver
        corvel_sim_run(0.0);  // a write with response waits for the answer to the one before
        const auto all = writes();
        ASSERT_EQ(all.size(), before + 2);
        EXPECT_EQ(all[before].target, devices[i].peripheral);
        EXPECT_EQ(all[before].bytes, ByteArray{});
        EXPECT_EQ(all[before].type, cases[i].type);
        // The framing applies to sendData() alone: "x" becomes the prefix 55 55, the big-endian
        // length 00 01 and the byte itself, while the empty direct write above went out with no
        // header.
        EXPECT_EQ(all[before + 1].bytes, (ByteArray{0x55, 0x55, 0x00, 0x01, 'x'}));
        EXPECT_EQ(all[before + 1].type, cases[i].type);
    }
    // There is one of each line per device although two writes were made: the direct write logs
    // them, and the stream's write takes another path.
    EXPECT_EQ(log.count("Writing to:"), cases.size());
    EXPECT_EQ(log.count("FFE1 of FFE0"), cases.size());
    EXPECT_EQ(log.count("Actual writing"), cases.size());
}

TEST_F(BleGatt, ValuesGoToOnCharacteristicChangedWithoutFramingAndToTheStreamWithIt) {
    // 0x1E is read, both write kinds and notify; 0x12 is read and notify. The layout is in lower
    // case, so the handles are looked up that way, while the events show upper case.
    const Device d = device("Dev", {{"ffe0", {{"ffe1", 0x1E}}}, {"6e400001-b5a3-f393-e0a9-e50e24dcca9e",
                                                                 {{"6e400003-b5a3-f393-e0a9-e50e24dcca9e", 0x12}}}});
    Helper a = make("Dev");
    scan(a, {{d.peripheral, -50}});
    a->subscribe(record("ffe1", "ffe0"));  // keeps the NUS defaults from binding, so only FFE1 notifies
    a->Connect();
    settle();
    a.events->clear();

    const unsigned char ab[] = {'A', 'B'};
    corvel_sim_ble_set_value(d["6e400003-b5a3-f393-e0a9-e50e24dcca9e"], ab, 2);
    // A read has no result of its own: the value arrives later through the same event as a
    // notification, in the order the radio handled them.
    a->readCharacteristic(record("6e400003-b5a3-f393-e0a9-e50e24dcca9e", "6e400001-b5a3-f393-e0a9-e50e24dcca9e"));
    EXPECT_TRUE(log.contains("trying to read characteristic"));
    const unsigned char cd[] = {0xC0, 0xDE};
    corvel_sim_ble_notify(d["ffe1"], cd, 2);
    settle();
    EXPECT_EQ(events(a), (Events{"OnCharacteristicChanged 41 42 " + std::string(NUS_RX) + " " + NUS_SERVICE,
                                 "OnCharacteristicChanged C0 DE FFE1 FFE0"}));

    // Values alternating between characteristics each name their own.
    a.events->clear();
    // Sends C0, reads 41 42 from the other characteristic, then sends DE. An event that took its
    // name from the latest request instead of its own value would mislabel one of them.
    corvel_sim_ble_notify(d["ffe1"], cd, 1);
    a->readCharacteristic(record("6e400003-b5a3-f393-e0a9-e50e24dcca9e", "6e400001-b5a3-f393-e0a9-e50e24dcca9e"));
    corvel_sim_ble_notify(d["ffe1"], cd + 1, 1);
    settle();
    EXPECT_EQ(events(a), (Events{"OnCharacteristicChanged C0 FFE1 FFE0",
                                 "OnCharacteristicChanged 41 42 " + std::string(NUS_RX) + " " + NUS_SERVICE,
                                 "OnCharacteristicChanged DE FFE1 FFE0"}));

    // With a framing, read results and notifications alike are stream data.
    a.events->clear();
    // From here values go to the framing, which strips the terminator: 68 69 0A arrives as 68 69.
    // Listening has to be started as well, since stream data that comes in before it is dropped.
    a->setTerminatorBasedStream("\n", false);
    a->startListening();
    const unsigned char hi[] = {'h', 'i', '\n'};
    corvel_sim_ble_set_value(d["ffe1"], hi, 3);
    a->readCharacteristic(record("FFE1", "FFE0"));
    const unsigned char yo[] = {'y', 'o', '\n'};
    corvel_sim_ble_notify(d["ffe1"], yo, 3);
    settle();
    EXPECT_EQ(events(a), (Events{"OnBinaryDataReceived 68 69", "OnBinaryDataReceived 79 6F"}));
}

TEST_F(BleGatt, ValueUpdateWithoutAValueIsDropped) {
    const Device d = device("Dev", {{"FFE0", {{"FFE1", 0x1E}}}});
    Helper a = connectTo(d.peripheral, "Dev");
    a.events->clear();
    // A null pointer with length -1 leaves the characteristic without a value, which differs from
    // an empty value of length 0. The update is logged but raises no event.
    corvel_sim_ble_set_value(d["FFE1"], nullptr, -1);
    a->readCharacteristic(record("FFE1", "FFE0"));
    settle();
    EXPECT_TRUE(log.contains("value changed..."));
    EXPECT_TRUE(events(a).empty());

    // A real value afterwards shows that the dropped update did not block the ones that follow.
    const unsigned char one[] = {1};
    corvel_sim_ble_notify(d["FFE1"], one, 1);
    settle();
    EXPECT_EQ(events(a), Events{"OnCharacteristicChanged 01 FFE1 FFE0"});
}

// A device that notifies as fast as it can: every value reaches the host,
// and the line each value writes comes at most once a second.
TEST_F(BleGatt, AFloodOfValuesWritesTheirLineOnceASecond) {
    const Device d = device("Dev", {{"FFE0", {{"FFE1", 0x1E}}}});
    Helper a = connectTo(d.peripheral, "Dev");
    a.events->clear();
    log.clear();
    for (int i = 0; i < 5000; ++i) {
        // The cast wraps, so 256 is sent as 0 again; the test counts the values and does not
        // compare their contents.
        const unsigned char value[] = {static_cast<unsigned char>(i)};
        corvel_sim_ble_notify(d["FFE1"], value, 1);
    }
    settle();
    EXPECT_EQ(events(a).size(), 5000u);
    // Once as it stands; any later one (a slow run that took seconds) carries
    // the count of those left out.
    EXPECT_EQ(log.count("value changed..."), 1u);
    std::size_t lines = 0;
    // rfind() from position 0 is a prefix test, so lines that carry a count of omitted ones are
    // included as well.
    for (const auto& line : log.lines()) lines += line.rfind("value changed...", 0) == 0 ? 1u : 0u;
    // At one line a second this leaves room for a run of many seconds, yet stays far below the
    // 5000 lines an unlimited log would give.
    EXPECT_LT(lines, 50u);
}

TEST_F(BleGatt, ReadAndWriteOfUnknownServiceOrCharacteristicFail) {
    const Device d = device("Dev", {{"FFE0", {{"FFE1", 0x1E}}}});
    Helper a = connectTo(d.peripheral, "Dev");
    struct Case {
        const char* characteristic;
        const char* service;
        Error error;
    };
    // The first case fails on the service, the second finds FFE0 and fails on the characteristic
    // within it.
    for (const Case& c : {Case{"2A37", "180D", Error::ServiceNotFoundException},
                          Case{"FFE9", "FFE0", Error::CharacteristicNotFoundException}}) {
        SCOPED_TRACE(c.characteristic);
        EXPECT_EQ(failureOf([&] { a->readCharacteristic(record(c.characteristic, c.service)); }), c.error);
        EXPECT_EQ(failureOf([&] { a->writeCharacteristic(record(c.characteristic, c.service), {1}); }), c.error);
        EXPECT_EQ(a->getLastError(), hostErrorNumber(c.error));
    }
    // The lookup fails before anything is handed to the radio.
    EXPECT_TRUE(writes().empty());
}

TEST_F(BleGatt, ReconnectionAfterAPassCutShortCompletes) {
    const Device d = device("Dev", {{"AAA0", {{"AAA1", 0x10}}}, {"FFE0", {{"FFE1", 0x1C}}}});
    Helper a = make("Dev");
    scan(a, {{d.peripheral, -50}});
    {
        // The link drops after the first service, before the second one's characteristics.
        LineTrigger trigger("Still not completed", [&] { corvel_sim_ble_disconnect(d.peripheral); });
        a->Connect();
        settle();
        ASSERT_TRUE(trigger.fired());
    }
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnectionFailed"}));

    a->Connect();
    settle();
    // The second pass has to count from zero. Had the one service left over from the cut pass been
    // kept, two new services and two completions would still leave one outstanding, and
    // OnConnected would not come.
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnectionFailed", "OnConnected"}));
    EXPECT_TRUE(a->isConnected());
}

// The platform has connected and the discovery pass runs when the host gives
// up: the pass completes nothing, not even with a callback that arrives late.
TEST_F(BleGatt, DisconnectDuringThePassCancelsTheAttemptAndLateCallbacksChangeNothing) {
    const Device d = device("Dev", {{"AAA0", {{"AAA1", 0x10}}}, {"FFE0", {{"FFE1", 0x1C}}}});
    Helper a = make("Dev");
    scan(a, {{d.peripheral, -50}});
    std::optional<std::vector<std::shared_ptr<ble::Service>>> services;
    {
        LineTrigger trigger("Still not completed", [&] {
            // The services are taken before Disconnect() empties the helper's view of them; the
            // shared pointers keep them usable for the late callbacks replayed below.
            services = a->getPeriferal()->services();
            a->Disconnect();
        });
        a->Connect();
        settle();
        ASSERT_TRUE(trigger.fired());
    }
    settle();
    // A disconnect the host asked for during the attempt raises neither OnConnected nor
    // OnConnectionFailed.
    EXPECT_EQ(events(a), Events{"OnScanEnded"});
    EXPECT_FALSE(a->isConnected());
    EXPECT_EQ(corvel_sim_ble_is_connected(d.peripheral), 0) << "the central cancelled the link";
    EXPECT_TRUE(a->getGattServices().empty());

    ASSERT_TRUE(services.has_value());
    // Replays the callbacks by hand for both services, with no error, which is what would complete
    // a pass that was still running.
    for (const auto& service : *services) a->peripheralDidDiscoverCharacteristics(a->getPeriferal(), service, std::nullopt);
    EXPECT_EQ(events(a), Events{"OnScanEnded"});
    EXPECT_FALSE(a->isConnected());

    // A fresh attempt shows that the replayed callbacks left no count behind that would complete
    // the new pass too early or hold it up.
    a->Connect();
    settle();
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnected"}));
    EXPECT_EQ(uuidOf(a->getTxCharacteristic()), "FFE1");
}

TEST_F(BleGatt, FailedServiceDiscoveryGivesUpTheConnection) {
    const Device d = device("Dev", {{"FFE0", {{"FFE1", 0x1C}}}});
    // Setting 2 makes service discovery fail; 0, used further down, restores the normal answer.
    corvel_sim_ble_set_discovery(d.peripheral, 2);
    Helper a = connectTo(d.peripheral, "Dev");
    settle();
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnectionFailed"}));
    EXPECT_EQ(corvel_sim_ble_is_connected(d.peripheral), 0);
    EXPECT_FALSE(a->isConnected());
    // Giving up also removes the helper as the manager's listener for this peripheral; the
    // Connect() below has to work from that state.
    EXPECT_EQ(BLECentralManager::getBleManager()->getEventListener(a->getPeriferal()), nullptr);

    corvel_sim_ble_set_discovery(d.peripheral, 0);
    a->Connect();
    settle();
    EXPECT_EQ(a.events->count("OnConnected"), 1u);
}

TEST_F(BleGatt, RefusedNotificationIsLoggedAndThePassStillCompletes) {
    const Device d = device("Uart", nordicUart());
    corvel_sim_ble_set_notify_error(d[NUS_RX], "Notify not permitted");
    Helper a = connectTo(d.peripheral, "Uart");
    EXPECT_TRUE(log.contains("Notify not permitted"));
    EXPECT_EQ(corvel_sim_ble_is_notifying(d[NUS_RX]), 0);
    // Completion depends on the characteristics having been discovered, not on the device
    // accepting the subscription, so a host can be connected and still receive nothing on RX.
    EXPECT_EQ(a.events->count("OnConnected"), 1u);
}

TEST_F(BleGatt, TransceiverWithoutTxCharacteristicWritesNothing) {
    // 2A37 can be written (0x18 includes 0x08), but 180D is not bound by default, so the stream
    // has no TX to write to.
    const Device d = device("Dev", {{"180D", {{"2A37", 0x18}}}});
    Helper a = connectTo(d.peripheral, "Dev");
    a->setTerminatorBasedStream("\n", true);
    // The call returns normally: with no TX bound the framed message is logged and dropped, and no
    // exception reaches the host.
    a->sendData("lost");
    EXPECT_TRUE(log.contains("Default characteristic is nil"));
    EXPECT_TRUE(writes().empty());
}

}  // namespace
}  // namespace corvel::test
