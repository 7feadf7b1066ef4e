#include "stream/BluetoothStreamManager.h"

#include <utility>

namespace corvel {

BluetoothStreamManager::BluetoothStreamManager(FramingOwner& owner)
    : owner_(owner), transceiver(owner.framingTransceiver()) {}

void BluetoothStreamManager::registerWithTransceiver() {
    transceiver.setOnMessageReceived(this);
    didRegister();
}

void BluetoothStreamManager::OnMessageReceived(ByteView bytes) {
    if (receiving_) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        return;
    }
    receiving_ = true;
    try {
        receive(bytes);
        clearIfRequested();
        while (!pending_.empty()) {
            ByteArray next;
            next.swap(pending_);
            receive(next);
            clearIfRequested();
        }
    } catch (...) {
        receiving_ = false;
        throw;
    }
    receiving_ = false;
}

void BluetoothStreamManager::beginConnection() {
    if (receiving_) {
        // Bytes queued so far came over the old link.
        pending_.clear();
        clearRequested_ = true;
        return;
    }
    clearReceiveState();
}

void BluetoothStreamManager::clearIfRequested() {
    if (!clearRequested_) return;
    clearRequested_ = false;
    clearReceiveState();
}

void BluetoothStreamManager::Listen() { transceiver.listen(); }

void BluetoothStreamManager::sendData() {
    std::optional<ByteArray> data = dataOut();
    if (!data) return;
    writeFrame(*data);
}

void BluetoothStreamManager::set(ByteArray bytes) {
    std::lock_guard lock(dataOutMutex_);
    data_out = std::move(bytes);
}

void BluetoothStreamManager::set(const std::string& text) { set(ByteArray(text.begin(), text.end())); }

void BluetoothStreamManager::send(ByteView bytes) {
    // Checked before any copy: a host's oversize buffer is neither copied nor kept.
    if (!canFrame(bytes.size())) return;
    ByteArray message(bytes.begin(), bytes.end());
    set(message);
    writeFrame(message);
}

std::optional<ByteArray> BluetoothStreamManager::dataOut() const {
    std::lock_guard lock(dataOutMutex_);
    return data_out;
}

void BluetoothStreamManager::writeFrame(const ByteArray& data) {
    if (std::optional<ByteArray> bytes = frame(data)) transceiver.write(*bytes);
}

std::shared_ptr<MessageListener> BluetoothStreamManager::listener() const { return owner_.messageListener(); }

const std::shared_ptr<MessageListener>& BluetoothStreamManager::receiveListener() {
    // Read before the listener: if the listener is replaced between the two reads, the older
    // version is stored and the next call fetches again.
    const std::uint64_t version = owner_.messageListenerVersion();
    if (version != receiveListenerVersion_) {
        receiveListener_ = owner_.messageListener();
        receiveListenerVersion_ = version;
    }
    return receiveListener_;
}

namespace {

// For 5 bytes, from 3 and to 8, end is 5 and pad is 3: the result is bytes 3 and 4 plus three
// zeros.
std::optional<ByteArray> copyRange(ByteView arr, std::int64_t from, std::int64_t to, bool padFirst) {
    const auto count = static_cast<std::int64_t>(arr.size());
    if (from < 0 || to < from || from > count) return std::nullopt;
    const std::int64_t end = to < count ? to : count;
    const std::int64_t pad = to > count ? to - count : 0;
    ByteArray result;
    result.reserve(static_cast<std::size_t>(to - from));
    if (padFirst) result.insert(result.end(), static_cast<std::size_t>(pad), 0);
    result.insert(result.end(), arr.begin() + from, arr.begin() + end);
    if (!padFirst) result.insert(result.end(), static_cast<std::size_t>(pad), 0);
    return result;
}

}  // namespace

std::optional<ByteArray> BluetoothStreamManager::copyOfRange(ByteView arr, std::int64_t from, std::int64_t to) {
    return copyRange(arr, from, to, false);
}

std::optional<ByteArray> BluetoothStreamManager::copyOfRangePadFirst(ByteView arr, std::int64_t from, std::int64_t to) {
    return copyRange(arr, from, to, true);
}

}  // namespace corvel
