#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/TestHelper.h"
#include "stream/BluetoothStreamManager.h"

namespace corvel::test {

using ChooseFraming = std::function<void(BluetoothHelper&)>;

inline ByteView viewOf(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

inline std::string textOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// A connected, listening helper with one framing and a recording listener;
// chunks go in through the transceiver exactly as the radios deliver them.
class StreamRig {
public:
    explicit StreamRig(const ChooseFraming& choose, std::shared_ptr<RecordingListener> listener = nullptr)
        : events(listener ? std::move(listener) : std::make_shared<RecordingListener>()) {
        helper->setOnEventReceivedListener(events);
        choose(*helper);
        helper->connectAndListen();
        events->clear();
    }

    void feed(ByteView chunk) { helper->radio().InvokeMessageReceived(chunk); }
    void feed(std::string_view chunk) { feed(viewOf(chunk)); }
    void feedAll(const std::vector<std::string>& chunks) {
        for (const auto& chunk : chunks) feed(chunk);
    }

    template <class Framing>
    std::shared_ptr<Framing> framing() const {
        auto typed = std::dynamic_pointer_cast<Framing>(helper->getStreamManager());
        EXPECT_NE(typed, nullptr) << "unexpected framing type";
        return typed;
    }

    // The byte messages delivered so far; every event must be OnBinaryDataReceived.
    std::vector<std::string> binary() const {
        const auto all = events->events();
        for (const auto& e : all) EXPECT_EQ(e.rfind("OnBinaryDataReceived", 0), 0u) << e;
        std::vector<std::string> out;
        for (const auto& m : events->messages()) out.push_back(textOf(m));
        return out;
    }

    // The text messages delivered so far; every event must be OnDataReceived.
    std::vector<std::string> texts() const {
        static const std::string prefix = "OnDataReceived ";
        std::vector<std::string> out;
        for (const auto& e : events->events()) {
            EXPECT_EQ(e.rfind(prefix, 0), 0u) << e;
            out.push_back(e.size() >= prefix.size() ? e.substr(prefix.size()) : e);
        }
        return out;
    }

    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& w : helper->radio().writes()) out.push_back(textOf(w));
        return out;
    }

    std::shared_ptr<TestHelper> helper = TestHelper::create("device");
    std::shared_ptr<RecordingListener> events;
};

// One send through the helper and the single frame it wrote ("<none>" when
// nothing was written).
inline std::string frameWritten(const ChooseFraming& choose, const ByteArray& data) {
    StreamRig rig(choose);
    rig.helper->sendBData(data);
    const auto writes = rig.writes();
    EXPECT_LE(writes.size(), 1u);
    return writes.empty() ? std::string("<none>") : writes.front();
}

}  // namespace corvel::test
