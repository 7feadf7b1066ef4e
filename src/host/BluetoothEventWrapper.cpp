#include "host/BluetoothEventWrapper.h"

#include "host/HostBuffer.h"
#include "platform/Log.h"
#include "platform/Text.h"

#include <cstring>
#include <string>

namespace corvel {
namespace {

// A log line that cannot be built is skipped; the host still hears of the event.
void logTriggered(const char* event, std::int32_t id) noexcept {
    try {
        Log::system(std::string(event) + " triggered for id " + std::to_string(id));
    } catch (...) {
    }
}

// Events run inside the radio's callbacks and the framings, which expect
// listeners not to fail: an event whose copy cannot even be allocated is
// dropped instead of unwinding into them.
template <class Body>
void deliver(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// A copy of a text for the time of one callback: on the stack when it is
// short, as characteristic and service texts always are (at most 36
// characters), so a notification allocates nothing for them.
class TextCopy {
public:
    explicit TextCopy(const std::string& text) {
        if (text.size() < sizeof local_) {
            std::memcpy(local_, text.c_str(), text.size() + 1);
            data_ = local_;
        } else {
            long_ = text;
            data_ = long_.c_str();
        }
    }
    TextCopy(const TextCopy&) = delete;
    TextCopy& operator=(const TextCopy&) = delete;
    const char* c_str() const { return data_; }

private:
    char local_[64];
    std::string long_;
    const char* data_ = nullptr;
};

}  // namespace

void BluetoothEventWrapper::setOnConnected(corvel_on_connected_fn value) { _onConnected.store(value); }
void BluetoothEventWrapper::setOnConnectionFailed(corvel_on_connection_failed_fn value) { _onConnectionFailed.store(value); }
void BluetoothEventWrapper::setOnDataReceived(corvel_on_data_received_fn value) { _onDataReceived.store(value); }
void BluetoothEventWrapper::setOnBinaryDataReceived(corvel_on_binary_data_received_fn value) { _onBinaryDataReceived.store(value); }
void BluetoothEventWrapper::setOnScanEnded(corvel_on_scan_ended_fn value) { _onScanEnded.store(value); }
void BluetoothEventWrapper::setOnServiceNotFound(corvel_on_service_not_found_fn value) { _onServiceNotFound.store(value); }
void BluetoothEventWrapper::setOnCharacteristicNotFound(corvel_on_characteristic_not_found_fn value) {
    _onCharacteristicNotFound.store(value);
}
void BluetoothEventWrapper::setOnCharacteristicChanged(corvel_on_characteristic_changed_fn value) {
    _onCharacteristicChanged.store(value);
}
void BluetoothEventWrapper::setId(std::int32_t value) { identifier.store(value); }

void BluetoothEventWrapper::OnConnected() {
    const std::int32_t id = identifier.load();
    logTriggered("OnConnected", id);
    if (auto callback = _onConnected.load()) callback(id);
}

void BluetoothEventWrapper::OnConnectionFailed() {
    const std::int32_t id = identifier.load();
    logTriggered("OnConnectionFailed", id);
    if (auto callback = _onConnectionFailed.load()) callback(id);
}

void BluetoothEventWrapper::OnScanEnded() {
    const std::int32_t id = identifier.load();
    logTriggered("OnScanEnded", id);
    if (auto callback = _onScanEnded.load()) callback(id);
}

void BluetoothEventWrapper::OnDataReceived(const std::string& text) {
    deliver([&] {
        auto callback = _onDataReceived.load();
        if (!callback) return;
        // Received bytes are taken as text as they come; the host gets valid UTF-8.
        if (Text::isValidUtf8(text)) {
            callback(identifier.load(), text.c_str());
        } else {
            const std::string valid = Text::validUtf8(text);
            callback(identifier.load(), valid.c_str());
        }
    });
}

void BluetoothEventWrapper::OnBinaryDataReceived(ByteView bytes) {
    deliver([&] {
        auto callback = _onBinaryDataReceived.load();
        if (!callback) return;
        const HostBuffer buffer(bytes);
        callback(identifier.load(), buffer.data(), buffer.size());
    });
}

void BluetoothEventWrapper::OnServiceNotFound(const std::string& service) {
    deliver([&] {
        if (auto callback = _onServiceNotFound.load()) callback(identifier.load(), service.c_str());
    });
}

void BluetoothEventWrapper::OnCharacteristicNotFound(const std::string& service, const std::string& characteristic) {
    deliver([&] {
        if (auto callback = _onCharacteristicNotFound.load()) {
            callback(identifier.load(), service.c_str(), characteristic.c_str());
        }
    });
}

void BluetoothEventWrapper::OnCharacteristicChanged(ByteView bytes, const BluetoothHelperCharacteristic& characteristic) {
    deliver([&] {
        auto callback = _onCharacteristicChanged.load();
        if (!callback) return;
        const HostBuffer buffer(bytes);
        // Copies: the record may be shared with the radio's side, and the host may
        // call back into the plug-in before it returns.
        const TextCopy name(characteristic.getName());
        const TextCopy service(characteristic.getService());
        callback(identifier.load(), buffer.data(), buffer.size(), name.c_str(), service.c_str());
    });
}

}  // namespace corvel
