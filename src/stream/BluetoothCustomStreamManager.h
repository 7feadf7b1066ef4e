#pragma once

#include <memory>

#include "stream/BluetoothStreamManager.h"
#include "stream/IStreamManager.h"

namespace corvel {

// Hands framing to an IStreamManager: every received chunk goes to it
// unchanged, every outgoing message is written as it formats it, and each
// message it hands back through InvokeOnDataReceived is delivered through
// OnBinaryDataReceived (dropped when the helper has no listener).
class BluetoothCustomStreamManager : public BluetoothStreamManager, public IInvokeOnDataReceived {
public:
    BluetoothCustomStreamManager(FramingOwner& owner, std::shared_ptr<IStreamManager> manager);

    void InvokeOnDataReceived(ByteView bytes) override;

protected:
    void receive(ByteView bytes) override;
    std::optional<ByteArray> frame(const ByteArray& data) override;
    void didRegister() override;

private:
    const std::shared_ptr<IStreamManager> streamManager;
};

}  // namespace corvel
