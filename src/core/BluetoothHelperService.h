#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/BluetoothHelperCharacteristic.h"

namespace corvel {

// A GATT service with the characteristics recorded for it, in the order
// added and unique by name. The service shares the characteristic records with
// whoever added them. Not synchronised: the code that shares a record guards it.
class BluetoothHelperService {
public:
    BluetoothHelperService();
    explicit BluetoothHelperService(const std::string& name);

    void setName(const std::string& value);
    const std::string& getName() const { return name; }

    // Appends the record itself (stamping its service with this name) unless
    // a characteristic of the same name is already recorded.
    void addCharacteristic(const std::shared_ptr<BluetoothHelperCharacteristic>& characteristic);
    bool hasCharacteristic(const std::string& characteristicName) const;
    // A copy of the list; the records themselves are shared.
    std::vector<std::shared_ptr<BluetoothHelperCharacteristic>> getCharacteristics() const { return characteristics; }
    const std::vector<std::shared_ptr<BluetoothHelperCharacteristic>>& characteristicList() const { return characteristics; }

    // Equal to another service record whose name, in upper case, is the same
    // text; characteristics are not compared. Null and characteristics are unequal.
    bool isEqual(const BluetoothHelperService* other) const;
    bool isEqual(const BluetoothHelperCharacteristic* other) const;
    bool operator==(const BluetoothHelperService& other) const { return isEqual(&other); }

private:
    std::string name;
    std::vector<std::shared_ptr<BluetoothHelperCharacteristic>> characteristics;
};

}  // namespace corvel
