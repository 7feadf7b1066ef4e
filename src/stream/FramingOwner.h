#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Bytes.h"
#include "stream/ITransceiver.h"

namespace corvel {

// Where a framing hands each complete received message. The helper's event
// listener is one; the bytes and texts are valid only during the call.
class MessageListener {
public:
    virtual ~MessageListener() = default;
    virtual void OnDataReceived(const std::string& text) = 0;
    virtual void OnBinaryDataReceived(ByteView bytes) = 0;
};

// What a framing needs from whoever owns it, and nothing more: the transport
// it writes frames to and registers with, and the listener of the moment.
// The helper is the owner in the plug-in; a test can be one in a few lines.
// The owner outlives its framing.
class FramingOwner {
public:
    virtual ~FramingOwner() = default;

    // The transport under the framing; the same one for the owner's life.
    virtual ITransceiver& framingTransceiver() = 0;
    // The listener at this moment (may be null).
    virtual std::shared_ptr<MessageListener> messageListener() const = 0;
    // Changes whenever the listener is replaced, so that a framing can keep
    // its own reference and ask for the listener again only after a change.
    virtual std::uint64_t messageListenerVersion() const = 0;
};

}  // namespace corvel
