// A framing needs only what FramingOwner gives it (a transport and the
// listener of the moment): it runs here without any helper behind it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stream/BluetoothLengthStreamManager.h"
#include "stream/BluetoothOneCharTerminatorBasedStream.h"
#include "stream/FramingOwner.h"
#include "support/RecordingTransceiver.h"

namespace corvel::test {
namespace {

// Text callbacks get a "text " prefix, so an expected list without it also proves that messages
// came through the binary callback alone.
class Messages : public MessageListener {
public:
    void OnDataReceived(const std::string& text) override { got.push_back("text " + text); }
    void OnBinaryDataReceived(ByteView bytes) override { got.emplace_back(bytes.begin(), bytes.end()); }
    std::vector<std::string> got;
};

class Owner : public FramingOwner {
public:
    ITransceiver& framingTransceiver() override { return radio; }
    std::shared_ptr<MessageListener> messageListener() const override { return listener; }
    std::uint64_t messageListenerVersion() const override { return version; }
    // Changes the listener and the version together, so a framing that kept the earlier listener
    // can tell that it is out of date. Setting the pointer alone would not show in the version.
    void replaceListener(std::shared_ptr<MessageListener> value) {
        listener = std::move(value);
        ++version;
    }

    RecordingTransceiver radio;
    std::shared_ptr<MessageListener> listener;
    std::uint64_t version = 0;
};

// The view does not own the bytes, so the string must outlive it. A temporary passed within a call
// lives until that call's full expression ends.
ByteView bytesOf(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(FramingOwner, AFramingRegistersWithTheOwnersTransportAndWritesEachFrameThere) {
    Owner owner;
    auto framing = BluetoothStreamManager::create<BluetoothLengthStreamManager>(owner);
    framing->send(ByteArray{'h', 'i'});
    ASSERT_EQ(owner.radio.writes().size(), 1u);
    EXPECT_EQ(owner.radio.writes()[0], (ByteArray{0x55, 0x55, 0x00, 0x02, 'h', 'i'}));

    auto first = std::make_shared<Messages>();
    owner.replaceListener(first);
    framing->Listen();
    // The explicit size 5 keeps the zero byte, where a plain C string would stop. The header
    // announces one byte, so "z" is the message.
    owner.radio.InvokeMessageReceived(bytesOf(std::string("\x55\x55\x00\x01z", 5)));
    EXPECT_EQ(first->got, std::vector<std::string>{"z"});
}

TEST(FramingOwner, MessagesGoToTheListenerOfTheMomentEvenAfterTheFramingKeptAnEarlierOne) {
    Owner owner;
    auto first = std::make_shared<Messages>();
    auto second = std::make_shared<Messages>();
    owner.replaceListener(first);
    auto framing = BluetoothStreamManager::create<BluetoothOneCharTerminatorBasedStream>(owner, "\n", false);
    framing->Listen();

    // "a" is delivered to the first listener and "b" stays buffered. The line feed arriving after
    // the switch ends "b", so it goes to the second listener although its byte came earlier.
    owner.radio.InvokeMessageReceived(bytesOf("a\nb"));
    owner.replaceListener(second);
    owner.radio.InvokeMessageReceived(bytesOf("\nc\n"));
    // With no listener a completed message is dropped, and neither list grows.
    owner.replaceListener(nullptr);
    owner.radio.InvokeMessageReceived(bytesOf("dropped\n"));

    EXPECT_EQ(first->got, std::vector<std::string>{"a"});
    EXPECT_EQ(second->got, (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace corvel::test
