#pragma once

#include <atomic>
#include <cstdint>

#include "stream/ITransceiver.h"

namespace corvel {

// What both radio transceivers share: the listening gate and the receiver.
// Received bytes reach the receiver only once `listen` was called and a
// receiver registered; earlier bytes are dropped, not kept. `listening` goes
// from false to true once and stays true across reconnections.
class BasicTransceiver : public ITransceiver {
public:
    void listen() override { listening.store(true, std::memory_order_release); }
    void setOnMessageReceived(OnTransceiverMessageReceived* receiver) override {
        listener.store(receiver, std::memory_order_release);
    }
    // Nothing in the system stops a transceiver; kept for the interface.
    void stop(bool) override {}
    void write(std::uint8_t byte) override { write(ByteView(&byte, 1)); }
    using ITransceiver::write;

    // Hands received bytes to the receiver, synchronously, when listening.
    void InvokeMessageReceived(ByteView bytes) {
        if (!listening.load(std::memory_order_acquire)) return;
        if (OnTransceiverMessageReceived* receiver = listener.load(std::memory_order_acquire)) {
            receiver->OnMessageReceived(bytes);
        }
    }

    bool isListening() const { return listening.load(std::memory_order_acquire); }

private:
    std::atomic<bool> listening{false};
    std::atomic<OnTransceiverMessageReceived*> listener{nullptr};
};

}  // namespace corvel
