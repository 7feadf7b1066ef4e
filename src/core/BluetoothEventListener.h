#pragma once

#include <string>

#include "core/BluetoothHelperCharacteristic.h"
#include "platform/Bytes.h"
#include "stream/FramingOwner.h"

namespace corvel {

// How a helper and its framing report to the host. Events are raised
// synchronously on the thread of the code that raises them; the bytes and
// texts passed are valid only during the call. The two message events
// (OnDataReceived, OnBinaryDataReceived) are the framing's, from MessageListener.
class BluetoothEventListener : public MessageListener {
public:
    ~BluetoothEventListener() override = default;

    virtual void OnConnected() = 0;
    virtual void OnConnectionFailed() = 0;
    virtual void OnScanEnded() = 0;
    virtual void OnServiceNotFound(const std::string& service) = 0;
    virtual void OnCharacteristicNotFound(const std::string& service, const std::string& characteristic) = 0;
    virtual void OnCharacteristicChanged(ByteView bytes, const BluetoothHelperCharacteristic& characteristic) = 0;
};

}  // namespace corvel
