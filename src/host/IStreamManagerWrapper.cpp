#include "host/IStreamManagerWrapper.h"

#include <memory>

#include "host/HostBuffer.h"
#include "host/HostRegistry.h"

namespace corvel {

void IStreamManagerWrapper::setformatDataToSend(corvel_format_data_to_send_fn value) { _formatDataToSend.store(value); }
void IStreamManagerWrapper::setHandleReceivedData(corvel_handle_received_data_fn value) { _handleReceivedData.store(value); }
void IStreamManagerWrapper::setSetInvokeOnDataReceived(corvel_set_invoke_on_data_received_fn value) {
    _setInvokeOnDataReceived.store(value);
}
void IStreamManagerWrapper::setId(std::int32_t value) { identifier.store(value); }

ByteArray IStreamManagerWrapper::formatDataToSend(ByteView bytes) {
    auto callback = _formatDataToSend.load();
    if (!callback) return {};
    std::int64_t resultLength = 0;
    unsigned char* raw = nullptr;
    {
        const HostBuffer buffer(bytes);
        raw = callback(identifier.load(), buffer.data(), buffer.size(), &resultLength);
    }
    // From here the plug-in owns the host's buffer, whatever length it stored.
    const std::unique_ptr<unsigned char[]> result(raw);
    if (!result || resultLength <= 0) return {};
    return ByteArray(result.get(), result.get() + resultLength);
}

void IStreamManagerWrapper::handleReceivedData(ByteView bytes) {
    auto callback = _handleReceivedData.load();
    if (!callback) return;
    // Runs on the radio's side: a chunk whose copy cannot be allocated is
    // dropped rather than unwinding into the transceiver.
    try {
        const HostBuffer buffer(bytes);
        callback(identifier.load(), buffer.data(), buffer.size());
    } catch (...) {
    }
}

void IStreamManagerWrapper::setInvokeOnDataReceived(IInvokeOnDataReceived* invoker) {
    if (invoker) HostRegistry::instance().addInvoker(invoker);
    if (auto callback = _setInvokeOnDataReceived.load()) callback(identifier.load(), static_cast<void*>(invoker));
}

}  // namespace corvel
