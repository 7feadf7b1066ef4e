#pragma once

#include <exception>

namespace corvel {

// The failures with which helper operations end. The first case keeps its
// historical spelling; hosts only ever see the numbers of hostErrorNumber.
enum class BluetoothHelperError {
    BlueToothNotEnabledError,
    BluetoothNotSupportedError,
    BluetoothNotReadyError,
    BluetoothListeningMethodNotSetError,
    BluetoothPermissionNotGrantedError,
    ServiceNotFoundException,
    CharacteristicNotFoundException,
    MethodNotSupportedException,
    BluetoothNotConnectedError,
};

// The number `__getLastError` reports for a case (not the declaration order:
// not-enabled is 2 and not-supported is 1).
int hostErrorNumber(BluetoothHelperError error);

// Thrown by a failing helper operation after it recorded the case in the
// helper's lastError. Every exported function catches it.
class BluetoothHelperFailure : public std::exception {
public:
    explicit BluetoothHelperFailure(BluetoothHelperError error) : error_(error) {}
    BluetoothHelperError error() const { return error_; }
    const char* what() const noexcept override;

private:
    BluetoothHelperError error_;
};

}  // namespace corvel
