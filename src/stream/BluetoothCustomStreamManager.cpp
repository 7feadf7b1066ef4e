#include "stream/BluetoothCustomStreamManager.h"

#include <utility>

#include "core/BluetoothEventListener.h"

namespace corvel {

BluetoothCustomStreamManager::BluetoothCustomStreamManager(BluetoothHelper& owner, std::shared_ptr<IStreamManager> manager)
    : BluetoothStreamManager(owner), streamManager(std::move(manager)) {}

void BluetoothCustomStreamManager::didRegister() { streamManager->setInvokeOnDataReceived(this); }

void BluetoothCustomStreamManager::receive(ByteView bytes) { streamManager->handleReceivedData(bytes); }

std::optional<ByteArray> BluetoothCustomStreamManager::frame(const ByteArray& data) {
    // Written as formatted, even when empty.
    return streamManager->formatDataToSend(data);
}

void BluetoothCustomStreamManager::InvokeOnDataReceived(ByteView bytes) {
    if (const std::shared_ptr<BluetoothEventListener> target = listener()) target->OnBinaryDataReceived(bytes);
}

}  // namespace corvel
