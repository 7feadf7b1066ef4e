#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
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

// The table-driven checks every framing's tests share. A receive row feeds
// its chunks to a fresh rig with the framing `setting` chooses, then checks
// the messages delivered and what the framing still holds (and, for a
// framing that carries a partial terminator match, how much of it).
template <typename Setting>
struct ReceiveRow {
    const char* name;
    Setting setting;
    std::vector<std::string> chunks;
    std::vector<std::string> messages;
    std::string buffered;
    std::optional<std::size_t> matched = std::nullopt;
};

// How the framing delivers its messages: as bytes or as text.
enum class Delivered { Bytes, Text };

inline std::string heldText(ByteView bytes) { return textOf(bytes); }
inline std::string heldText(const std::string& text) { return text; }

template <typename Framing, typename Setting, typename Choose>
void expectReceiveTable(const std::vector<ReceiveRow<Setting>>& rows, Choose&& choose,
                        Delivered delivered = Delivered::Bytes) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StreamRig rig(choose(row.setting));
        rig.feedAll(row.chunks);
        EXPECT_EQ(delivered == Delivered::Text ? rig.texts() : rig.binary(), row.messages);
        const auto framing = rig.framing<Framing>();
        EXPECT_EQ(heldText(framing->buffered()), row.buffered);
        if constexpr (requires { framing->matched(); }) {
            if (row.matched) {
                EXPECT_EQ(framing->matched(), *row.matched);
            }
        }
    }
}

// A terminator framing's send row: what one send of `data` writes.
struct SendRow {
    std::string terminator;
    bool append;
    std::string data;
    std::string written;
};

template <typename Choose>
void expectSendTable(const std::vector<SendRow>& rows, Choose&& choose) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data + " / " + row.terminator);
        EXPECT_EQ(frameWritten(choose(row.terminator, row.append), bytesOf(row.data)), row.written);
    }
}

}  // namespace corvel::test
