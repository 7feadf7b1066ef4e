/*
 * Checks the device, characteristic and service records, plus the numbers that error cases map to,
 * with no radio involved. Each test builds its own records and shares no variables with the
 * others, so the order of tests doesn't matter. Characteristic and service names are stored in
 * upper case, with "0000" standing in until one is given. Equality rests on that stored name,
 * which is also how a service recognises a characteristic it already holds. Where log lines
 * matter, a LogCapture is created before the records are used and the lines are compared exactly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/BluetoothDevice.h"
#include "core/BluetoothHelperCharacteristic.h"
#include "core/BluetoothHelperError.h"
#include "core/BluetoothHelperService.h"
#include "support/LogCapture.h"

namespace corvel::test {
namespace {

// The numbers are spelled out because hosts see them: CharacteristicTest.cpp expects 9, 7 and 6
// from __getLastError. Moving an enum case must not change its number. On a mismatch the failure
// text names the case that moved.
TEST(ErrorNumbers, EachCaseHasItsHostNumber) {
    const std::vector<std::pair<BluetoothHelperError, int>> table = {
        {BluetoothHelperError::BlueToothNotEnabledError, 2},
        {BluetoothHelperError::BluetoothNotSupportedError, 1},
        {BluetoothHelperError::BluetoothNotReadyError, 3},
        {BluetoothHelperError::BluetoothListeningMethodNotSetError, 4},
        {BluetoothHelperError::BluetoothPermissionNotGrantedError, 5},
        {BluetoothHelperError::ServiceNotFoundException, 6},
        {BluetoothHelperError::CharacteristicNotFoundException, 7},
        {BluetoothHelperError::MethodNotSupportedException, 8},
        {BluetoothHelperError::BluetoothNotConnectedError, 9},
    };
    for (const auto& [error, number] : table) {
        EXPECT_EQ(hostErrorNumber(error), number) << BluetoothHelperFailure(error).what();
    }
}

// The constructor changes separators but not letter case: "00-1A" becomes "00:1A", while the
// lower-case "00:1a:7d:da:71:13" comes back as it went in.
TEST(BluetoothDeviceRecord, ClassicFormTurnsHyphensIntoColons) {
    BluetoothDevice device("Sensor", "00-1A-7D-DA-71-13", -52);
    EXPECT_EQ(device.getDeviceName(), "Sensor");
    EXPECT_EQ(device.getDeviceAddress(), "00:1A:7D:DA:71:13");
    EXPECT_EQ(device.getRssi(), -52);
    device.setRssi(-70);
    EXPECT_EQ(device.getRssi(), -70);
    EXPECT_EQ(BluetoothDevice("x", "00:1a:7d:da:71:13", 127).getDeviceAddress(), "00:1a:7d:da:71:13");
}

// The same hyphenated text that the constructor would rewrite must survive here, because hyphens
// are part of a UUID. An empty identifier stays empty.
TEST(BluetoothDeviceRecord, UuidFormKeepsTheIdentifierUnchanged) {
    const auto device = BluetoothDevice::withUuid("Tag", "00-1A-7D-DA-71-13", 10);
    EXPECT_EQ(device.getDeviceAddress(), "00-1A-7D-DA-71-13");
    EXPECT_EQ(BluetoothDevice::withUuid("", "", 0).getDeviceAddress(), "");
}

// Upper-casing applies on both ways in, constructor and setters. Naming a characteristic does not
// give it a service, so getService() stays "0000" until setService() runs.
TEST(CharacteristicRecord, NamesAreUpperCaseAndDefaultToFourZeros) {
    const BluetoothHelperCharacteristic unnamed;
    EXPECT_EQ(unnamed.getName(), "0000");
    EXPECT_EQ(unnamed.getService(), "0000");

    BluetoothHelperCharacteristic c("6e400002-b5a3-f393-e0a9-e50e24dcca9e");
    EXPECT_EQ(c.getName(), "6E400002-B5A3-F393-E0A9-E50E24DCCA9E");
    EXPECT_EQ(c.getService(), "0000");
    c.setService("ffe0");
    EXPECT_EQ(c.getService(), "FFE0");
    c.setName("2a37");
    EXPECT_EQ(c.getName(), "2A37");
}

// The two records sit in different services, FFE0 and DFB0, and still compare equal because "ffe1"
// was stored as "FFE1". Code that must tell them apart has to compare getService() as well.
TEST(CharacteristicRecord, EqualityComparesNamesOnly) {
    BluetoothHelperCharacteristic lower("ffe1");
    BluetoothHelperCharacteristic upper("FFE1");
    lower.setService("FFE0");
    upper.setService("DFB0");
    EXPECT_TRUE(lower == upper);
    EXPECT_TRUE(upper.isEqual(&lower));
    EXPECT_FALSE(lower == BluetoothHelperCharacteristic("FFE2"));
    EXPECT_FALSE(lower.isEqual(static_cast<const BluetoothHelperCharacteristic*>(nullptr)));
    // A service with the very same name is still unequal: the kind of record counts as well as the
    // name.
    const BluetoothHelperService service("FFE1");
    EXPECT_FALSE(lower.isEqual(&service));
}

// The names differ as bytes, C3 A9 against 65 CC 81, so a plain string comparison would call them
// different. The bare "e" shows that the accent itself is not ignored.
TEST(CharacteristicRecord, EqualityIsUnderCanonicalEquivalence) {
    // Precomposed e acute and e followed by a combining acute accent.
    EXPECT_TRUE(BluetoothHelperCharacteristic("\xC3\xA9") == BluetoothHelperCharacteristic("e\xCC\x81"));
    EXPECT_FALSE(BluetoothHelperCharacteristic("\xC3\xA9") == BluetoothHelperCharacteristic("e"));
}

TEST(ServiceRecord, NamesAndEquality) {
    EXPECT_EQ(BluetoothHelperService().getName(), "0000");
    BluetoothHelperService service("ffe0");
    EXPECT_EQ(service.getName(), "FFE0");
    EXPECT_TRUE(service.getCharacteristics().empty());
    EXPECT_TRUE(service == BluetoothHelperService("FFE0"));
    EXPECT_FALSE(service == BluetoothHelperService("FFE1"));
    EXPECT_FALSE(service.isEqual(static_cast<const BluetoothHelperService*>(nullptr)));
    const BluetoothHelperCharacteristic sameName("FFE0");
    EXPECT_FALSE(service.isEqual(&sameName));
    service.setName("dfb0");
    EXPECT_EQ(service.getName(), "DFB0");
}

// The duplicate is spelled differently from the first, "2A37" against "2a37", but both are stored
// as "2A37", so the second add is refused.
TEST(ServiceRecord, AddCharacteristicStampsAndSharesTheRecordOncePerName) {
    LogCapture log;
    BluetoothHelperService service("180d");
    auto first = std::make_shared<BluetoothHelperCharacteristic>("2a37");
    auto duplicate = std::make_shared<BluetoothHelperCharacteristic>("2A37");
    auto other = std::make_shared<BluetoothHelperCharacteristic>("2a38");
    // A service set beforehand shows that adding overwrites it: FFFF becomes 180D.
    other->setService("FFFF");

    service.addCharacteristic(first);
    service.addCharacteristic(duplicate);
    service.addCharacteristic(other);

    // Three adds leave two lines, so a refused add is silent. The lines show stored names, not the
    // spelling given to the constructors.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"adding 2A37 to 180D", "adding 2A38 to 180D"}));
    const auto list = service.getCharacteristics();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], first);  // the record itself, not a copy
    EXPECT_EQ(list[1], other);
    EXPECT_EQ(first->getService(), "180D");
    EXPECT_EQ(other->getService(), "180D");
    EXPECT_EQ(duplicate->getService(), "0000");  // refused records are left alone
}

TEST(ServiceRecord, HasCharacteristicLogsTheNameAsPassed) {
    LogCapture log;
    BluetoothHelperService service("180D");
    service.addCharacteristic(std::make_shared<BluetoothHelperCharacteristic>("2A37"));
    // Drops the "adding" line written by the set-up, so that the comparison below sees just the
    // two lookups.
    log.clear();
    // The lookup ignores case, finding 2A37 for "2a37", yet the log line repeats the caller's
    // spelling.
    EXPECT_TRUE(service.hasCharacteristic("2a37"));
    EXPECT_FALSE(service.hasCharacteristic("2a38"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Service 180D HAS 2a37", "Service 180D doesnt have 2a38"}));
}

}  // namespace
}  // namespace corvel::test
