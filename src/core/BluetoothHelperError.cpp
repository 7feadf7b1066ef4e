/*
 * Gives each failure case its two outward forms: the number that getLastError hands to the host
 * and the text of what().
 */
#include "core/BluetoothHelperError.h"

namespace corvel {

int hostErrorNumber(BluetoothHelperError error) {
    // Hosts see these numbers, so existing ones must stay as they are and a new case needs one of
    // its own, other than 0. Leaving out a default label lets compilers warn when a case is
    // missing.
    switch (error) {
        case BluetoothHelperError::BlueToothNotEnabledError: return 2;
        case BluetoothHelperError::BluetoothNotSupportedError: return 1;
        case BluetoothHelperError::BluetoothNotReadyError: return 3;
        case BluetoothHelperError::BluetoothListeningMethodNotSetError: return 4;
        case BluetoothHelperError::BluetoothPermissionNotGrantedError: return 5;
        case BluetoothHelperError::ServiceNotFoundException: return 6;
        case BluetoothHelperError::CharacteristicNotFoundException: return 7;
        case BluetoothHelperError::MethodNotSupportedException: return 8;
        case BluetoothHelperError::BluetoothNotConnectedError: return 9;
    }
    // Reached only by a value outside the enum; getLastError also returns 0 for an empty slot.
    return 0;
}

// Returns string literals, so nothing is allocated and the pointer outlives the exception.
const char* BluetoothHelperFailure::what() const noexcept {
    switch (error_) {
        case BluetoothHelperError::BlueToothNotEnabledError: return "BlueToothNotEnabledError";
        case BluetoothHelperError::BluetoothNotSupportedError: return "BluetoothNotSupportedError";
        case BluetoothHelperError::BluetoothNotReadyError: return "BluetoothNotReadyError";
        case BluetoothHelperError::BluetoothListeningMethodNotSetError: return "BluetoothListeningMethodNotSetError";
        case BluetoothHelperError::BluetoothPermissionNotGrantedError: return "BluetoothPermissionNotGrantedError";
        case BluetoothHelperError::ServiceNotFoundException: return "ServiceNotFoundException";
        case BluetoothHelperError::CharacteristicNotFoundException: return "CharacteristicNotFoundException";
        case BluetoothHelperError::MethodNotSupportedException: return "MethodNotSupportedException";
        case BluetoothHelperError::BluetoothNotConnectedError: return "BluetoothNotConnectedError";
    }
    return "BluetoothHelperError";
}

}  // namespace corvel
