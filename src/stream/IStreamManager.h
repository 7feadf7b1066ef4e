#pragma once

#include "platform/Bytes.h"

namespace corvel {

// Where a host-defined framing hands back each complete received message.
// (The interface's operation is also called InvokeOnDataReceived, which C++
// does not allow for a class of the same name, hence the I.)
class IInvokeOnDataReceived {
public:
    virtual ~IInvokeOnDataReceived() = default;
    virtual void InvokeOnDataReceived(ByteView bytes) = 0;
};

// A framing implemented outside the plug-in (by the host, through the bridge).
class IStreamManager {
public:
    virtual ~IStreamManager() = default;
    // The frame to write for the outgoing data.
    virtual ByteArray formatDataToSend(ByteView bytes) = 0;
    // One received chunk, unchanged.
    virtual void handleReceivedData(ByteView bytes) = 0;
    // Where to hand complete messages; called once, when the framing is installed.
    virtual void setInvokeOnDataReceived(IInvokeOnDataReceived* invoker) = 0;
};

}  // namespace corvel
