/*
 * Turns each listener callback into a line of text, so a scenario test can compare a whole run of
 * events with a list of strings. Callbacks go through add(), which appends under the mutex; binary
 * messages are also kept as raw bytes in a second list. The same mutex covers both lists, and the
 * readers return copies, so callbacks and checks may run on different threads.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/BluetoothEventListener.h"

namespace corvel::test {

// Records every event as one readable line, in order, for scenario tests:
//   "OnConnected", "OnConnectionFailed", "OnScanEnded",
//   "OnDataReceived <text>", "OnBinaryDataReceived <hex bytes>",
//   "OnServiceNotFound <service>", "OnCharacteristicNotFound <service> <characteristic>",
//   "OnCharacteristicChanged <hex bytes> <characteristic> <service>".
// Hex bytes are two upper-case digits per byte, space-separated ("" when empty).
class RecordingListener : public BluetoothEventListener {
public:
    void OnDataReceived(const std::string& text) override { add("OnDataReceived " + text); }
    void OnBinaryDataReceived(ByteView bytes) override {
        add("OnBinaryDataReceived " + hex(bytes));
        // Locked only after add() has returned, because add() takes the same non-recursive mutex
        // and would deadlock otherwise. The two steps are separate, so another thread may briefly
        // see the event without its message.
        std::lock_guard lock(mutex_);
        messages_.emplace_back(bytes.begin(), bytes.end());
    }
    void OnConnected() override { add("OnConnected"); }
    void OnConnectionFailed() override { add("OnConnectionFailed"); }
    void OnScanEnded() override { add("OnScanEnded"); }
    void OnServiceNotFound(const std::string& service) override { add("OnServiceNotFound " + service); }
    void OnCharacteristicNotFound(const std::string& service, const std::string& characteristic) override {
        add("OnCharacteristicNotFound " + service + " " + characteristic);
    }
    void OnCharacteristicChanged(ByteView bytes, const BluetoothHelperCharacteristic& characteristic) override {
        add("OnCharacteristicChanged " + hex(bytes) + " " + characteristic.getName() + " " + characteristic.getService());
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The byte messages of OnBinaryDataReceived, in order.
    std::vector<ByteArray> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t count(const std::string& event) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) {
            // The full line must match: "OnDataReceived" alone does not count "OnDataReceived hi".
            if (e == event) ++n;
        }
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        messages_.clear();
    }

    // The high four bits of each byte pick the first digit and the low four the second: bytes 0x0A
    // and 0xF3 give "0A F3".
    static std::string hex(ByteView bytes) {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) out.push_back(' ');
            out.push_back(digits[bytes[i] >> 4]);
            out.push_back(digits[bytes[i] & 0x0F]);
        }
        return out;
    }

private:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<ByteArray> messages_;
};

}  // namespace corvel::test
