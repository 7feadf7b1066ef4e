// Inquiry, paired-device search and the paired-device list of the Classic helper.

#include <optional>
#include <ostream>

#include "ClassicWorld.h"
#include "sim/SimWorld.h"

namespace corvel::test {
namespace {

// Runs the Classic helper's inquiry and paired-device search against a simulated radio. A scan
// test registers devices, calls ScanNearbyDevices and then advances the clock with run; results
// and OnScanEnded appear once the 10.24 seconds of an inquiry have passed. The nearby list and the
// scanning state are common to all helpers, while the paired list is cached per helper. The search
// tests read their results without advancing the clock, since setting a target name or address
// looks through the paired devices at once. One test bypasses the radio and calls the inquiry
// delegate by hand.
constexpr double inquiryLength = 10.24;

using ClassicInquiry = ClassicWorld;

// The last two arguments of each added device say whether it is paired and whether it is in range.
// A device is published if it is in range and has both a name and an address. Pairing plays no
// part: unpaired Alpha and paired Beta both appear, while Away is paired but out of range.
TEST_F(ClassicInquiry, PublishesNamedDevicesWithColonAddressesThenRaisesScanEnded) {
    corvel_sim_classic_add_device("Alpha", "00-1a-7d-da-71-13", -40, 0, 1);
    corvel_sim_classic_add_device(nullptr, "11-22-33-44-55-66", -41, 0, 1);
    corvel_sim_classic_add_device("NoAddress", nullptr, -42, 0, 1);
    corvel_sim_classic_add_device("Beta", "AA-BB-CC-DD-EE-0F", -43, 1, 1);
    corvel_sim_classic_add_device("Away", "AA-BB-CC-DD-EE-01", -44, 1, 0);
    auto helper = makeHelper("Alpha");

    ASSERT_TRUE(helper->ScanNearbyDevices());
    EXPECT_TRUE(ClassicBluetoothHelper::isScanning());
    run(1.0);
    EXPECT_EQ(log.count("started"), 1u);
    EXPECT_TRUE(helper->getNearbyDevices().empty()) << "published only when the inquiry completes";
    EXPECT_TRUE(listener->events().empty());

    // Together with the first second this reaches 11.24, past the end of the inquiry at 10.24.
    run(inquiryLength);
    EXPECT_FALSE(ClassicBluetoothHelper::isScanning());
    // Addresses come out in upper case with colons whatever the radio reported, so 00-1a-7d
    // becomes 00:1A:7D. Signal strength is passed on unchanged.
    EXPECT_EQ(describe(helper->getNearbyDevices()),
              (std::vector<std::string>{"Alpha 00:1A:7D:DA:71:13 -40", "Beta AA:BB:CC:DD:EE:0F -43"}));
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnScanEnded"});
}

// Two helpers with separate listeners show what is shared and what is not: either one can read the
// nearby list, but the end of a scan is reported to the one that started it.
TEST_F(ClassicInquiry, SecondScanWhileOneRunsIsRefusedAndTouchesNoList) {
    corvel_sim_classic_add_device("First", "00-00-00-00-00-01", -40, 0, 1);
    auto scanner = makeHelper("First");
    auto other = ClassicBluetoothHelper::create("Other");
    auto otherListener = std::make_shared<RecordingListener>();
    other->setOnEventReceivedListener(otherListener);

    ASSERT_TRUE(scanner->ScanNearbyDevices());
    // The first inquiry must finish so that the list holds a known record. The later checks can
    // then tell an untouched list from an emptied one.
    run(inquiryLength + 1.0);
    ASSERT_EQ(scanner->getNearbyDevices().size(), 1u);

    corvel_sim_classic_add_device("Second", "00-00-00-00-00-02", -41, 0, 1);
    ASSERT_TRUE(scanner->ScanNearbyDevices());
    run(1.0);  // both devices found, not yet published
    // The refusal covers the whole process, not one helper: neither a different helper nor the one
    // already scanning can start a second inquiry.
    EXPECT_FALSE(other->ScanNearbyDevices());
    EXPECT_FALSE(scanner->ScanNearbyDevices());
    EXPECT_TRUE(ClassicBluetoothHelper::isScanning());
    // Second has been found by now, but readers still get the previous result until the running
    // inquiry completes.
    EXPECT_EQ(describe(other->getNearbyDevices()), std::vector<std::string>{"First 00:00:00:00:00:01 -40"});

    run(inquiryLength);
    // The refused calls did not empty what the running inquiry had collected.
    EXPECT_EQ(describe(other->getNearbyDevices()),
              (std::vector<std::string>{"First 00:00:00:00:00:01 -40", "Second 00:00:00:00:00:02 -41"}));
    // One event for each inquiry that ran. The two refused calls add neither an event nor a
    // "started" line.
    EXPECT_EQ(listener->count("OnScanEnded"), 2u);
    EXPECT_TRUE(otherListener->events().empty()) << "only the helper that started the inquiry hears its end";
    EXPECT_EQ(log.count("started"), 2u);
}

TEST_F(ClassicInquiry, InquiryFindingNothingEmptiesTheNearbyList) {
    const int device = corvel_sim_classic_add_device("Gone", "00-00-00-00-00-01", -40, 0, 1);
    auto helper = makeHelper("Gone");
    ASSERT_TRUE(helper->ScanNearbyDevices());
    run(inquiryLength + 1.0);
    ASSERT_EQ(helper->getNearbyDevices().size(), 1u);

    // With the only device out of range the second inquiry collects nothing. Its empty result
    // replaces the old list instead of being merged into it, and OnScanEnded is raised all the
    // same.
    corvel_sim_classic_set_in_range(device, 0);
    ASSERT_TRUE(helper->ScanNearbyDevices());
    run(inquiryLength + 1.0);
    EXPECT_TRUE(helper->getNearbyDevices().empty());
    EXPECT_EQ(listener->events(), (std::vector<std::string>{"OnScanEnded", "OnScanEnded"}));
}

// A scan that cannot get its inquiry object must return false and leave the scanning state clear.
// If the state stayed set, the second ScanNearbyDevices below would be refused.
TEST_F(ClassicInquiry, NoInquiryObjectRefusesTheScanAndLeavesItPossibleLater) {
    corvel_sim_classic_add_device("Alpha", "00-1A-7D-DA-71-13", -40, 0, 1);
    auto helper = makeHelper("Alpha");
    sim::SimWorld::instance().setInquiryCreationFails(true);
    EXPECT_FALSE(helper->ScanNearbyDevices());
    EXPECT_FALSE(ClassicBluetoothHelper::isScanning());
    // Twenty seconds is well beyond one inquiry, so a late OnScanEnded from the refused scan would
    // show up here.
    run(20.0);
    EXPECT_TRUE(listener->events().empty());
    EXPECT_FALSE(log.contains("started"));

    sim::SimWorld::instance().setInquiryCreationFails(false);
    EXPECT_TRUE(helper->ScanNearbyDevices());
    run(20.0);
    EXPECT_EQ(helper->getNearbyDevices().size(), 1u);
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnScanEnded"});
}

TEST_F(ClassicInquiry, HelperGoneDuringItsInquiryDoesNotBlockLaterScans) {
    corvel_sim_classic_add_device("Alpha", "00-1A-7D-DA-71-13", -40, 0, 1);
    auto gone = makeHelper("Alpha");
    ASSERT_TRUE(gone->ScanNearbyDevices());
    run(1.0);
    // This drops the test's only reference while the inquiry is one second old. The scanning state
    // has to clear with it, before the clock moves again, or no helper could scan any more.
    gone.reset();
    EXPECT_FALSE(ClassicBluetoothHelper::isScanning());

    auto helper = makeHelper("Alpha");
    ASSERT_TRUE(helper->ScanNearbyDevices());
    run(20.0);
    EXPECT_EQ(helper->getNearbyDevices().size(), 1u);
    // Both helpers report to the same listener, and the run lasts past the point where the first
    // inquiry would have ended. A single event therefore proves that the abandoned inquiry stayed
    // silent.
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnScanEnded"});
}

// A platform device built in the test, for reports the simulated radio does
// not produce on its own.
class FixedDevice : public classic::Device {
public:
    FixedDevice(std::string name, std::string address, std::int8_t rssi)
        : name_(std::move(name)), address_(std::move(address)), rssi_(rssi) {}
    std::optional<std::string> name() const override { return name_; }
    std::optional<std::string> addressString() const override { return address_; }
    std::int8_t rawRSSI() const override { return rssi_; }
    std::optional<std::vector<std::shared_ptr<classic::ServiceRecord>>> services() const override {
        return std::nullopt;
    }
    int openRFCOMMChannelAsync(std::shared_ptr<classic::RfcommChannel>&, std::uint8_t,
                               std::weak_ptr<classic::RfcommChannelDelegate>) override {
        return 1;
    }
    int closeConnection() override { return 0; }

private:
    std::string name_;
    std::string address_;
    std::int8_t rssi_;
};

// The delegate is called directly and in the order an inquiry would use: started, found, complete.
// No clock is involved, so the results are there as soon as the completion call returns.
TEST_F(ClassicInquiry, RepeatedReportsGiveOneRecordEachAndAFailedInquiryStillPublishes) {
    auto helper = makeHelper("Twice");
    ClassicBluetoothHelper::InquiryDelegate delegate(helper);
    auto device = std::make_shared<FixedDevice>("Twice", "0a-0b-0c-0d-0e-0f", -60);

    delegate.deviceInquiryStarted();
    delegate.deviceInquiryDeviceFound(device);
    // A null report in the middle must be skipped without a record or a log line, and without
    // disturbing the reports around it.
    delegate.deviceInquiryDeviceFound(nullptr);
    // This is the same address as before in upper case. Reports are not merged by address, so both
    // records remain, with -60 and -70.
    delegate.deviceInquiryDeviceFound(std::make_shared<FixedDevice>("Twice", "0A-0B-0C-0D-0E-0F", -70));
    // Completion with a nonzero error still publishes what was collected and raises OnScanEnded.
    // The error leaves no line in the log.
    delegate.deviceInquiryComplete(0x1F, true);

    EXPECT_EQ(describe(helper->getNearbyDevices()),
              (std::vector<std::string>{"Twice 0A:0B:0C:0D:0E:0F -60", "Twice 0A:0B:0C:0D:0E:0F -70"}));
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnScanEnded"});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"started"});
}

// ---- searching the paired devices -------------------------------------------

using ClassicSearch = ClassicWorld;

// One search and its outcome. byAddress selects the setter that receives target; without a match
// foundName is absent and foundAddress is an empty string, which is what the getters then return.
struct SearchCase {
    const char* label;
    bool byAddress;
    const char* target;
    std::optional<std::string> foundName;  // absent: no match
    const char* foundAddress;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SearchCase. Failures then show the label instead of raw bytes.
void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.label; }

class ClassicSearchTable : public ClassicWorld, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(ClassicSearchTable, MatchesOnlyPairedNamedDevicesWithAddress) {
    const SearchCase& c = GetParam();
    addPaired("Sensor", "00-1A-7D-DA-71-13");
    addPaired("Cafe\xCC\x81", "11-22-33-44-55-66");  // decomposed e + combining acute
    addPaired(nullptr, "AA-BB-CC-DD-EE-FF");
    addPaired("Lower", "de-ad-be-ef-00-01");
    corvel_sim_classic_add_device("Remote", "12-34-56-78-9A-BC", -30, 0, 1);

    // The helper starts with a name that matches nothing, so a later match can only come from the
    // setter under test.
    auto helper = makeHelper("nobody");
    ASSERT_FALSE(helper->isDevicePaired());
    if (c.byAddress) {
        helper->setDeviceAddress(c.target);
    } else {
        helper->setDeviceName(c.target);
    }

    EXPECT_EQ(helper->isDevicePaired(), c.foundName.has_value());
    EXPECT_EQ(helper->getPeripheral() != nullptr, c.foundName.has_value());
    EXPECT_EQ(helper->getBluetoothDeviceName(), c.foundName.value_or(""));
    EXPECT_EQ(helper->getBluetoothDeviceAddress(), c.foundAddress);
    // 127 is expected with and without a match. The paired devices were added with -50, but a
    // search does not report that value.
    EXPECT_EQ(helper->getBluetoothDeviceRssi(), 127);
}

// Names are compared by canonical equivalence but with case, so a precomposed e acute finds the
// decomposed name, and the getter returns the device's own spelling. Addresses match regardless of
// case and of dashes or colons. The labels become part of the test names, so they must be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Targets, ClassicSearchTable,
    ::testing::Values(
        SearchCase{"ExactName", false, "Sensor", "Sensor", "00:1A:7D:DA:71:13"},
        SearchCase{"NameIsCaseSensitive", false, "sensor", std::nullopt, ""},
        SearchCase{"UpperCaseNameDiffers", false, "SENSOR", std::nullopt, ""},
        SearchCase{"CanonicallyEquivalentName", false, "Caf\xC3\xA9", "Cafe\xCC\x81", "11:22:33:44:55:66"},
        SearchCase{"UnpairedName", false, "Remote", std::nullopt, ""},
        SearchCase{"LowerCaseColonAddress", true, "00:1a:7d:da:71:13", "Sensor", "00:1A:7D:DA:71:13"},
        SearchCase{"DashedAddress", true, "00-1A-7D-DA-71-13", "Sensor", "00:1A:7D:DA:71:13"},
        SearchCase{"LowerCasePlatformAddress", true, "DE:AD:BE:EF:00:01", "Lower", "DE:AD:BE:EF:00:01"},
        SearchCase{"NamelessDevice", true, "aa:bb:cc:dd:ee:ff", std::nullopt, ""},
        SearchCase{"UnpairedAddress", true, "12:34:56:78:9a:bc", std::nullopt, ""}),
    [](const ::testing::TestParamInfo<SearchCase>& row) { return std::string(row.param.label); });

TEST_F(ClassicSearch, ConstructionSearchesForTheGivenName) {
    addPaired("Sensor", "00-1A-7D-DA-71-13");
    auto helper = makeHelper("Sensor");
    EXPECT_EQ(helper->getBluetoothDeviceAddress(), "00:1A:7D:DA:71:13");
    EXPECT_TRUE(helper->getPeripheral() != nullptr);
    EXPECT_EQ(helper->getLastError(), 0);
}

// A failed search clears the found device but not the peripheral from the earlier success. Connect
// must therefore not rely on the peripheral: it refuses although getPeripheral still returns one.
TEST_F(ClassicSearch, FailedSearchAfterSuccessKeepsPeripheralButConnectRefuses) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    const auto found = helper->getPeripheral();
    ASSERT_TRUE(found != nullptr);

    helper->setDeviceName("Nobody");
    EXPECT_FALSE(helper->isDevicePaired());
    EXPECT_FALSE(helper->getDevice().has_value());
    EXPECT_EQ(helper->getBluetoothDeviceRssi(), 127);
    EXPECT_EQ(helper->getPeripheral(), found);

    try {
        helper->Connect();
        FAIL() << "Connect without a paired target must fail";
    } catch (const BluetoothHelperFailure& failure) {
        EXPECT_EQ(failure.error(), BluetoothHelperError::BluetoothNotReadyError);
    }
    // The thrown error is also stored as 3, and reading it resets it to 0.
    EXPECT_EQ(helper->getLastError(), 3);
    EXPECT_EQ(helper->getLastError(), 0);
    // This gives the radio time to answer, so an open request or a connection event caused by the
    // refused call would be visible below.
    run(1.0);
    EXPECT_EQ(corvel_sim_classic_open_channel(device), -1);
    EXPECT_TRUE(listener->events().empty());
}

// The first list keeps the order in which devices were added and leaves out the nameless, the
// addressless and the unpaired ones.
TEST_F(ClassicSearch, PairedListIsReadOnceAndLeavesOutDevicesWithoutNameOrAddress) {
    const int sensor = addPaired("Sensor", "00-1a-7d-da-71-13");
    addPaired(nullptr, "AA-BB-CC-DD-EE-FF");
    addPaired("NoAddress", nullptr);
    corvel_sim_classic_add_device("Remote", "12-34-56-78-9A-BC", -30, 0, 1);
    addPaired("Printer", "01-02-03-04-05-06");
    auto helper = makeHelper("Sensor");

    const std::vector<std::string> expected{"Sensor 00:1A:7D:DA:71:13 127", "Printer 01:02:03:04:05:06 127"};
    EXPECT_EQ(describe(helper->getPairedDevicesList()), expected);

    addPaired("Newcomer", "0F-0F-0F-0F-0F-0F");
    // The helper's list stays as first read although one device was added and another unpaired. A
    // new helper reads the current state and sees Newcomer but no longer Sensor.
    corvel_sim_classic_set_paired(sensor, 0);
    EXPECT_EQ(describe(helper->getPairedDevicesList()), expected);
    EXPECT_EQ(describe(ClassicBluetoothHelper::create("x")->getPairedDevicesList()),
              (std::vector<std::string>{"Printer 01:02:03:04:05:06 127", "Newcomer 0F:0F:0F:0F:0F:0F 127"}))
        << "the cache belongs to one helper";
}

// One helper is asked before and after each switch, so the answer cannot be a value remembered
// from construction.
TEST_F(ClassicSearch, BluetoothEnabledFollowsTheRadioPower) {
    auto helper = makeHelper("x");
    EXPECT_TRUE(helper->isBluetoothEnabled());
    corvel_sim_classic_set_power(0);
    EXPECT_FALSE(helper->isBluetoothEnabled());
    corvel_sim_classic_set_power(1);
    EXPECT_TRUE(helper->isBluetoothEnabled());
}

}  // namespace
}  // namespace corvel::test
