#include "classic/ClassicBluetoothHelper.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "classic/SocketTransceiver.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace corvel {
namespace {

// One inquiry at a time for the whole process, whichever helper started it.
std::atomic<bool> isScanningFlag{false};

// Paired-device records are not radio readings.
constexpr std::int8_t pairedRssi = 127;

std::string wantedAddress(const std::string& address) {
    std::string dashed = address;
    std::replace(dashed.begin(), dashed.end(), ':', '-');
    return Text::upper(dashed);
}

// A device's name as the host is shown it (valid UTF-8), so that a search by
// the shown name finds the device.
std::optional<std::string> shownName(const classic::Device& device) {
    std::optional<std::string> name = device.name();
    if (name && !Text::isValidUtf8(*name)) name = Text::validUtf8(*name);
    return name;
}

std::vector<std::shared_ptr<classic::Device>> pairedPlatformDevices() {
    return classic::classicSystem().pairedDevices().value_or(std::vector<std::shared_ptr<classic::Device>>{});
}

}  // namespace

// ---- construction ----------------------------------------------------------

ClassicBluetoothHelper::ClassicBluetoothHelper(const std::string& name) : BluetoothHelper(name) {}

ClassicBluetoothHelper::~ClassicBluetoothHelper() {
    // The inquiry's complete callback dies with this helper's delegate, so
    // nothing else would clear the class-wide flag.
    if (inquiryRunning.load()) isScanningFlag.store(false);
}

std::shared_ptr<ClassicBluetoothHelper> ClassicBluetoothHelper::create(const std::string& deviceName) {
    std::shared_ptr<ClassicBluetoothHelper> helper(new ClassicBluetoothHelper(deviceName));
    // The search runs before the transceiver exists, as it would from the base
    // constructor.
    helper->searchForDevice();
    helper->cnxDelegate = std::make_shared<ConnectionDelegate>(helper);
    helper->inquiryDelegate = std::make_shared<InquiryDelegate>(helper);
    helper->setTransceiver(std::make_shared<SocketTransceiver>(*helper));
    return helper;
}

bool ClassicBluetoothHelper::isScanning() { return isScanningFlag.load(); }

std::shared_ptr<classic::RfcommChannel> ClassicBluetoothHelper::getComChannel() const {
    std::lock_guard lock(classicMutex_);
    return comChannel;
}

std::shared_ptr<classic::Device> ClassicBluetoothHelper::getPeripheral() const {
    std::lock_guard lock(classicMutex_);
    return peripheral;
}

// ---- discovery -------------------------------------------------------------

bool ClassicBluetoothHelper::ScanNearbyDevices() {
    bool expected = false;
    if (!isScanningFlag.compare_exchange_strong(expected, true)) return false;
    {
        std::lock_guard lock(classicMutex_);
        nearbyDevicesTmp.clear();
    }
    const std::shared_ptr<classic::DeviceInquiry> inquiry = classic::classicSystem().createInquiry(inquiryDelegate);
    if (!inquiry) {
        // No complete callback will ever clear the flag; leaving it set would
        // refuse every later scan of every Classic helper.
        isScanningFlag.store(false);
        return false;
    }
    inquiryRunning.store(true);
    inquiry->setUpdateNewDeviceNames(true);
    // The platform keeps the started inquiry alive; its result tells nothing
    // the callbacks do not.
    inquiry->start();
    return true;
}

void ClassicBluetoothHelper::inquiryFound(const classic::Device& found) {
    const std::optional<std::string> name = shownName(found);
    const std::optional<std::string> address = found.addressString();
    if (!name || !address) return;
    // Records have no equality, so a device reported twice gives two records.
    BluetoothDevice record(*name, Text::upper(*address), found.rawRSSI());
    std::lock_guard lock(classicMutex_);
    nearbyDevicesTmp.push_back(std::move(record));
}

void ClassicBluetoothHelper::inquiryComplete() {
    std::vector<BluetoothDevice> found;
    {
        std::lock_guard lock(classicMutex_);
        found = nearbyDevicesTmp;
    }
    inquiryRunning.store(false);
    isScanningFlag.store(false);
    replaceNearbyDevices(std::move(found));
    if (auto target = getListener()) target->OnScanEnded();
}

void ClassicBluetoothHelper::searchForDevice() {
    devicePaired.store(false);
    setDevice(std::nullopt);

    const std::optional<std::string> name = getDeviceName();
    const std::optional<std::string> address = getDeviceAddress();
    if (!name && !address) return;
    const std::string wanted = address ? wantedAddress(*address) : std::string();

    for (const std::shared_ptr<classic::Device>& candidate : pairedPlatformDevices()) {
        if (!candidate) continue;
        const std::optional<std::string> candidateName = shownName(*candidate);
        const std::optional<std::string> candidateAddress = candidate->addressString();
        if (!candidateName || !candidateAddress) continue;
        const std::string upperAddress = Text::upper(*candidateAddress);
        const bool matches = name ? Text::canonicallyEqual(*candidateName, *name) : upperAddress == wanted;
        if (!matches) continue;

        devicePaired.store(true);
        setDevice(BluetoothDevice(*candidateName, upperAddress, pairedRssi));
        std::lock_guard lock(classicMutex_);
        peripheral = candidate;
        return;
    }
}

bool ClassicBluetoothHelper::isBluetoothEnabled() {
    return classic::classicSystem().isPoweredOn();
}

std::vector<BluetoothDevice> ClassicBluetoothHelper::getPairedDevicesList() {
    {
        std::lock_guard lock(classicMutex_);
        if (pairedDevices) return *pairedDevices;
    }
    std::vector<BluetoothDevice> list;
    for (const std::shared_ptr<classic::Device>& candidate : pairedPlatformDevices()) {
        if (!candidate) continue;
        const std::optional<std::string> candidateName = shownName(*candidate);
        const std::optional<std::string> candidateAddress = candidate->addressString();
        if (!candidateName || !candidateAddress) continue;
        list.emplace_back(*candidateName, Text::upper(*candidateAddress), pairedRssi);
    }
    std::lock_guard lock(classicMutex_);
    // Two first calls racing each other: the list stored first stays.
    if (!pairedDevices) pairedDevices = std::move(list);
    return *pairedDevices;
}

// ---- connection ------------------------------------------------------------

std::optional<std::uint8_t> ClassicBluetoothHelper::findChannelID(const classic::Device& target) const {
    const auto records = target.services();
    if (!records) return std::nullopt;
    // Not filtered by service class: the first record with a channel decides.
    for (const std::shared_ptr<classic::ServiceRecord>& record : *records) {
        if (!record) continue;
        std::uint8_t channelID = 0;
        if (record->getRFCOMMChannelID(channelID) == 0) return channelID;
    }
    return std::nullopt;
}

void ClassicBluetoothHelper::Connect() {
    if (!devicePaired.load()) throwError(BluetoothHelperError::BluetoothNotReadyError);
    const std::shared_ptr<classic::Device> target = getPeripheral();
    if (connected.load() || !target) return;
    bool expected = false;
    if (!isConnecting.compare_exchange_strong(expected, true)) return;
    std::uint64_t attempt = 0;
    {
        std::lock_guard lock(classicMutex_);
        attempt = ++attempt_;
        openingChannel.reset();
    }

    const std::optional<std::uint8_t> channelID = findChannelID(*target);
    std::shared_ptr<classic::RfcommChannel> channel;
    if (!channelID || target->openRFCOMMChannelAsync(channel, *channelID, cnxDelegate) != 0) {
        // No platform callback will ever end this attempt. It fails from the
        // main queue, once Connect has returned, so that a host that connects
        // again from OnConnectionFailed never nests one attempt in the next.
        std::weak_ptr<ClassicBluetoothHelper> weak =
            std::static_pointer_cast<ClassicBluetoothHelper>(shared_from_this());
        mainQueue().async([weak, attempt] {
            if (auto owner = weak.lock()) owner->attemptFailed(attempt);
        });
        return;
    }
    bool cancelled = false;
    {
        std::lock_guard lock(classicMutex_);
        cancelled = attempt != attempt_;
        if (!cancelled) {
            comChannel = channel;
            openingChannel = channel;
        }
    }
    // Disconnect on another thread cancelled the attempt before its channel
    // was known: the channel is closed here instead.
    if (cancelled && channel) closeLocally(channel);
}

void ClassicBluetoothHelper::attemptFailed(std::uint64_t attempt) {
    {
        std::lock_guard lock(classicMutex_);
        // A cancelled attempt, or one a newer attempt replaced, ends silently.
        if (attempt != attempt_ || !isConnecting.exchange(false)) return;
    }
    if (auto target = getListener()) target->OnConnectionFailed();
}

void ClassicBluetoothHelper::Disconnect() {
    std::shared_ptr<classic::RfcommChannel> channel;
    std::shared_ptr<classic::Device> target;
    {
        std::lock_guard lock(classicMutex_);
        if (connected.exchange(false)) {
            channel = comChannel;
        } else if (isConnecting.exchange(false)) {
            // Nothing may ever answer this attempt (a device gone, an open
            // that never completes): cancelled, so that Connect works again.
            ++attempt_;
            channel = std::move(openingChannel);
            openingChannel.reset();
        } else {
            return;
        }
        target = channel ? peripheral : nullptr;
    }
    // The closed callback that follows raises nothing, even when a new Connect
    // is already under way by then.
    if (channel) closeLocally(channel);
    if (target) target->closeConnection();
}

void ClassicBluetoothHelper::closeLocally(const std::shared_ptr<classic::RfcommChannel>& channel) {
    {
        std::lock_guard lock(classicMutex_);
        locallyClosedChannels.push_back(channel);
    }
    if (channel->closeChannel() == 0) return;
    // Already closed: no callback will come to take it off the list.
    std::lock_guard lock(classicMutex_);
    const auto found = std::find(locallyClosedChannels.begin(), locallyClosedChannels.end(), channel);
    if (found != locallyClosedChannels.end()) locallyClosedChannels.erase(found);
}

bool ClassicBluetoothHelper::acceptOpenOutcome(const std::shared_ptr<classic::RfcommChannel>& channel, bool opened) {
    std::lock_guard lock(classicMutex_);
    if (!channel || !isConnecting.load()) return false;
    if (std::find(locallyClosedChannels.begin(), locallyClosedChannels.end(), channel) != locallyClosedChannels.end()) {
        return false;
    }
    // Null while Connect has not stored the channel yet: with the main queue
    // on another thread the open can complete first.
    if (openingChannel && openingChannel != channel) return false;
    openingChannel.reset();
    // A listener that writes from OnConnected must already find the channel.
    if (opened) comChannel = channel;
    return true;
}

void ClassicBluetoothHelper::channelClosed(const std::shared_ptr<classic::RfcommChannel>& channel) {
    {
        std::lock_guard lock(classicMutex_);
        const auto found = std::find(locallyClosedChannels.begin(), locallyClosedChannels.end(), channel);
        if (channel && found != locallyClosedChannels.end()) {
            locallyClosedChannels.erase(found);
            return;
        }
        // A channel the helper has let go of for a newer attempt: its end
        // was the end of a connection the host has already left.
        if (!isCurrentChannel(channel)) return;
    }
    InvokeOnConnectionFailed();
}

bool ClassicBluetoothHelper::isCurrentChannel(const std::shared_ptr<classic::RfcommChannel>& channel) const {
    return !channel || channel == comChannel || channel == openingChannel;
}

void ClassicBluetoothHelper::channelData(const std::shared_ptr<classic::RfcommChannel>& channel,
                                         const std::uint8_t* data, std::size_t length) {
    {
        // Late bytes of a channel let go of for a newer attempt belong to no
        // connection the host still has.
        std::lock_guard lock(classicMutex_);
        if (!isCurrentChannel(channel)) return;
    }
    const auto socket = std::dynamic_pointer_cast<SocketTransceiver>(getTransceiver());
    if (!socket) return;
    // The platform's bytes live only during its callback; the framing may keep
    // a chunk that arrives while it is still delivering.
    const ByteArray chunk = data ? ByteArray(data, data + length) : ByteArray();
    socket->InvokeMessageReceived(chunk);
}

// ---- operations Classic does not offer --------------------------------------

void ClassicBluetoothHelper::subscribe(const BluetoothHelperCharacteristic&) {
    throwError(BluetoothHelperError::MethodNotSupportedException);
}

void ClassicBluetoothHelper::writeCharacteristic(const BluetoothHelperCharacteristic&, const ByteArray&) {
    throwError(BluetoothHelperError::MethodNotSupportedException);
}

void ClassicBluetoothHelper::readCharacteristic(const BluetoothHelperCharacteristic&) {
    throwError(BluetoothHelperError::MethodNotSupportedException);
}

void ClassicBluetoothHelper::setTxCharacteristic(const std::string&, const std::string&) {
    throwError(BluetoothHelperError::MethodNotSupportedException);
}

void ClassicBluetoothHelper::setRxCharacteristic(const std::string&, const std::string&) {
    throwError(BluetoothHelperError::MethodNotSupportedException);
}

std::vector<std::shared_ptr<BluetoothHelperService>> ClassicBluetoothHelper::getGattServices() {
    throwError(BluetoothHelperError::MethodNotSupportedException);
    // Not reached: an override of throwError is not known to end the call.
    return {};
}

// ---- delegates -------------------------------------------------------------

ClassicBluetoothHelper::InquiryDelegate::InquiryDelegate(std::weak_ptr<ClassicBluetoothHelper> owner)
    : helper(std::move(owner)) {}

void ClassicBluetoothHelper::InquiryDelegate::deviceInquiryStarted() { Log::line("started"); }

void ClassicBluetoothHelper::InquiryDelegate::deviceInquiryDeviceFound(const std::shared_ptr<classic::Device>& device) {
    if (!device) return;
    if (auto owner = helper.lock()) owner->inquiryFound(*device);
}

void ClassicBluetoothHelper::InquiryDelegate::deviceInquiryComplete(int, bool) {
    // A failed or aborted inquiry publishes what it collected, like a complete one.
    if (auto owner = helper.lock()) owner->inquiryComplete();
}

ClassicBluetoothHelper::ConnectionDelegate::ConnectionDelegate(std::weak_ptr<ClassicBluetoothHelper> owner)
    : helper(std::move(owner)) {}

void ClassicBluetoothHelper::ConnectionDelegate::rfcommChannelOpenComplete(
    const std::shared_ptr<classic::RfcommChannel>& channel, int status) {
    auto owner = helper.lock();
    // A late outcome of a cancelled or replaced attempt changes nothing.
    if (!owner || !owner->acceptOpenOutcome(channel, status == 0)) return;
    if (status == 0) {
        owner->beginFramingConnection();
        owner->InvokeOnConnected();
    } else {
        owner->InvokeOnConnectionFailed();
    }
}

void ClassicBluetoothHelper::ConnectionDelegate::rfcommChannelClosed(
    const std::shared_ptr<classic::RfcommChannel>& channel) {
    if (auto owner = helper.lock()) owner->channelClosed(channel);
}

void ClassicBluetoothHelper::ConnectionDelegate::rfcommChannelData(
    const std::shared_ptr<classic::RfcommChannel>& channel, const std::uint8_t* data, std::size_t length) {
    if (auto owner = helper.lock()) owner->channelData(channel, data, length);
}

}  // namespace corvel
