#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/BluetoothHelper.h"
#include "stream/BasicTransceiver.h"

// RecordingListener::count adds an int to a size_t; until that is fixed in the
// shared support header, keep it from failing -Werror builds here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
#include "support/RecordingListener.h"
#pragma GCC diagnostic pop

namespace corvel::test {

// A transceiver that keeps every frame written, in order. Received bytes are
// fed with InvokeMessageReceived, through the same listening gate as the radios.
class RecordingTransceiver : public BasicTransceiver {
public:
    using BasicTransceiver::write;
    void write(ByteView bytes) override {
        std::lock_guard lock(mutex_);
        writes_.emplace_back(bytes.begin(), bytes.end());
    }
    std::vector<ByteArray> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ByteArray> writes_;
};

// The radio-independent part of the helper with no radio behind it: the
// radio operations do nothing (or record their call), and create() runs the
// documented construction order (id, search, transceiver).
class TestHelper : public BluetoothHelper {
public:
    static std::shared_ptr<TestHelper> create(const std::string& name = "device") {
        std::shared_ptr<TestHelper> helper(new TestHelper(name));
        helper->searchForDevice();
        helper->radio_ = std::make_shared<RecordingTransceiver>();
        helper->setTransceiver(helper->radio_);
        return helper;
    }

    RecordingTransceiver& radio() { return *radio_; }
    int searches() const { return searches_; }
    bool connecting() const { return isConnecting.load(); }
    void found(std::optional<BluetoothDevice> value) { setDevice(std::move(value)); }
    // Connects and starts listening; a framing must have been chosen.
    void connectAndListen() {
        InvokeOnConnected();
        startListening();
    }
    std::vector<ByteArray> characteristicWrites() const { return characteristicWrites_; }

    void Disconnect() override {}
    bool ScanNearbyDevices() override { return false; }
    void Connect() override { isConnecting.store(true); }
    void searchForDevice() override { ++searches_; }
    bool isBluetoothEnabled() override { return true; }
    std::vector<BluetoothDevice> getPairedDevicesList() override { return {}; }
    void subscribe(const BluetoothHelperCharacteristic&) override {}
    void writeCharacteristic(const BluetoothHelperCharacteristic&, const ByteArray& bytes) override {
        characteristicWrites_.push_back(bytes);
    }
    void readCharacteristic(const BluetoothHelperCharacteristic&) override {}
    void setTxCharacteristic(const std::string&, const std::string&) override {}
    void setRxCharacteristic(const std::string&, const std::string&) override {}
    std::vector<std::shared_ptr<BluetoothHelperService>> getGattServices() override { return {}; }

private:
    explicit TestHelper(const std::string& name) : BluetoothHelper(name) {}

    std::shared_ptr<RecordingTransceiver> radio_;
    int searches_ = 0;
    std::vector<ByteArray> characteristicWrites_;
};

inline ByteArray bytesOf(std::string_view text) { return ByteArray(text.begin(), text.end()); }

}  // namespace corvel::test
