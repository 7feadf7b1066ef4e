#pragma once

#include <string>

namespace corvel {

class BluetoothHelperService;

// One GATT characteristic, named together with its service. Both names are
// UUID texts kept in upper case, so they compare without regard to case.
// Not synchronised: the code that shares a record guards it.
class BluetoothHelperCharacteristic {
public:
    BluetoothHelperCharacteristic();
    explicit BluetoothHelperCharacteristic(const std::string& name);

    void setName(const std::string& value);
    void setService(const std::string& value);
    const std::string& getName() const { return name; }
    const std::string& getService() const { return service; }

    // Equal to another characteristic record whose name, in upper case, is the
    // same text; the services are not compared. Null and services are unequal.
    bool isEqual(const BluetoothHelperCharacteristic* other) const;
    bool isEqual(const BluetoothHelperService* other) const;
    bool operator==(const BluetoothHelperCharacteristic& other) const { return isEqual(&other); }

private:
    std::string name;
    std::string service;
};

}  // namespace corvel
