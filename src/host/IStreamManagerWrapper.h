#pragma once

#include <atomic>
#include <cstdint>

#include "corvel/corvel.h"
#include "stream/IStreamManager.h"

namespace corvel {

// The bridge to a framing implemented by the host through three callbacks.
// Every buffer passed to the host is a private copy of exactly the data's
// length, freed when the host returns. A null callback pointer skips that
// step: no formatter gives an empty frame, no receiver drops the chunk.
//
// The fields are atomics so the bridge can be configured and used from any
// thread; no lock is held while the host runs.
class IStreamManagerWrapper : public IStreamManager {
public:
    void setformatDataToSend(corvel_format_data_to_send_fn value);
    void setHandleReceivedData(corvel_handle_received_data_fn value);
    void setSetInvokeOnDataReceived(corvel_set_invoke_on_data_received_fn value);
    void setId(std::int32_t value);

    // The first result-length bytes of the host's result, none when that
    // length is 0 or less or the result is null. The plug-in owns the returned
    // buffer and releases it with delete[].
    ByteArray formatDataToSend(ByteView bytes) override;
    void handleReceivedData(ByteView bytes) override;
    // Makes the invoker known to __InvokeOnDataReceived, then hands it to the host.
    void setInvokeOnDataReceived(IInvokeOnDataReceived* invoker) override;

private:
    std::atomic<std::int32_t> identifier{0};
    std::atomic<corvel_format_data_to_send_fn> _formatDataToSend{nullptr};
    std::atomic<corvel_handle_received_data_fn> _handleReceivedData{nullptr};
    std::atomic<corvel_set_invoke_on_data_received_fn> _setInvokeOnDataReceived{nullptr};
};

}  // namespace corvel
