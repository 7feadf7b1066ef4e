/*
 * Adapts an IStreamManager to the framing interface: chunks and outgoing data are forwarded to it,
 * and the messages it completes return through the callback registered in didRegister.
 */
#include "stream/BluetoothCustomStreamManager.h"

#include <utility>

namespace corvel {

BluetoothCustomStreamManager::BluetoothCustomStreamManager(FramingOwner& owner, std::shared_ptr<IStreamManager> manager)
    : BluetoothStreamManager(owner), streamManager(std::move(manager)) {}

void BluetoothCustomStreamManager::didRegister() { streamManager->setInvokeOnDataReceived(this); }

void BluetoothCustomStreamManager::receive(ByteView bytes) { streamManager->handleReceivedData(bytes); }

std::optional<ByteArray> BluetoothCustomStreamManager::frame(const ByteArray& data) {
    // Written as formatted, even when empty.
    return streamManager->formatDataToSend(data);
}

void BluetoothCustomStreamManager::InvokeOnDataReceived(ByteView bytes) {
    // The local shared_ptr keeps the listener alive until the call returns.
    if (const std::shared_ptr<MessageListener> target = listener()) target->OnBinaryDataReceived(bytes);
}

}  // namespace corvel
