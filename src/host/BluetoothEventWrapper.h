#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/BluetoothEventListener.h"
#include "corvel/corvel.h"

namespace corvel {

// The event bridge: turns each listener event into a call of the host's
// function pointer, at once, on the calling thread, with the instance id first.
// A null pointer means the host does not want that event: it is skipped.
//
// The fields are atomics because the helper may raise events on the radio's
// thread while the host thread is still registering the callbacks and the id.
// No lock is ever held while the host runs.
class BluetoothEventWrapper : public BluetoothEventListener {
public:
    void setOnConnected(corvel_on_connected_fn value);
    void setOnConnectionFailed(corvel_on_connection_failed_fn value);
    void setOnDataReceived(corvel_on_data_received_fn value);
    void setOnBinaryDataReceived(corvel_on_binary_data_received_fn value);
    void setOnScanEnded(corvel_on_scan_ended_fn value);
    void setOnServiceNotFound(corvel_on_service_not_found_fn value);
    void setOnCharacteristicNotFound(corvel_on_characteristic_not_found_fn value);
    void setOnCharacteristicChanged(corvel_on_characteristic_changed_fn value);
    void setId(std::int32_t value);

    // Writes "OnConnected triggered for id %d" to the system log, then calls the host.
    void OnConnected() override;
    // Writes "OnConnectionFailed triggered for id %d" to the system log, then calls the host.
    void OnConnectionFailed() override;
    // Writes "OnScanEnded triggered for id %d" to the system log, then calls the host.
    void OnScanEnded() override;
    // The text as NUL-terminated UTF-8.
    void OnDataReceived(const std::string& text) override;
    // The bytes in a buffer of exactly their length (never null), freed when the host returns.
    void OnBinaryDataReceived(ByteView bytes) override;
    void OnServiceNotFound(const std::string& service) override;
    // Service name first, then characteristic name.
    void OnCharacteristicNotFound(const std::string& service, const std::string& characteristic) override;
    // The bytes as for OnBinaryDataReceived, then the characteristic name, then the service name.
    void OnCharacteristicChanged(ByteView bytes, const BluetoothHelperCharacteristic& characteristic) override;

private:
    std::atomic<std::int32_t> identifier{0};
    std::atomic<corvel_on_connected_fn> _onConnected{nullptr};
    std::atomic<corvel_on_connection_failed_fn> _onConnectionFailed{nullptr};
    std::atomic<corvel_on_data_received_fn> _onDataReceived{nullptr};
    std::atomic<corvel_on_binary_data_received_fn> _onBinaryDataReceived{nullptr};
    std::atomic<corvel_on_scan_ended_fn> _onScanEnded{nullptr};
    std::atomic<corvel_on_service_not_found_fn> _onServiceNotFound{nullptr};
    std::atomic<corvel_on_characteristic_not_found_fn> _onCharacteristicNotFound{nullptr};
    std::atomic<corvel_on_characteristic_changed_fn> _onCharacteristicChanged{nullptr};
};

}  // namespace corvel
