#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/BluetoothHelper.h"

#include "support/NoRadioHelper.h"
#include "support/RecordingListener.h"
#include "support/RecordingTransceiver.h"

namespace corvel::test {

// The radio-independent part of the helper with no radio behind it: the
// radio operations do nothing (or record their call), and create() runs the
// documented construction order (id, search, transceiver).
class TestHelper : public NoRadioHelper {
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

    void Connect() override { isConnecting.store(true); }
    void searchForDevice() override { ++searches_; }
    void writeCharacteristic(const BluetoothHelperCharacteristic&, const ByteArray& bytes) override {
        characteristicWrites_.push_back(bytes);
    }

private:
    explicit TestHelper(const std::string& name) : NoRadioHelper(name) {}

    std::shared_ptr<RecordingTransceiver> radio_;
    int searches_ = 0;
    std::vector<ByteArray> characteristicWrites_;
};

inline ByteArray bytesOf(std::string_view text) { return ByteArray(text.begin(), text.end()); }

}  // namespace corvel::test
