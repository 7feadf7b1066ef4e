/*
 * Keeps the state that a helper for either radio needs and passes calls on to the framing, the
 * listener and the subclass. Outgoing data passes a check for a connection and a framing, then
 * goes to the framing as bytes. Connection changes flip atomic flags first and reach the listener
 * only when a flag really changed. Code that calls out takes a shared reference under the instance
 * lock, releases the lock and then calls. The id count and the nearby-device list are shared by
 * all instances, so they have their own synchronisation.
 */
#include "core/BluetoothHelper.h"

#include <utility>

#include "platform/Text.h"
#include "stream/BluetoothBytesTerminatorBasedStream.h"
#include "stream/BluetoothCustomStreamManager.h"
#include "stream/BluetoothFixedLengthStreamManager.h"
#include "stream/BluetoothLengthStreamManager.h"
#include "stream/BluetoothOneCharTerminatorBasedStream.h"
#include "stream/BluetoothStreamManager.h"
#include "stream/BluetoothTerminatorCharStreamManager.h"
#include "stream/ITransceiver.h"

namespace corvel {
namespace {

// The class-wide count of ids handed out. Ids are 16-bit: 1 to 32,767, then
// the negative ones from -32,768 to -1 (the count's bits read as signed),
// 65,535 in all. 0 is never an id: it means "could not be built".
std::atomic<std::uint32_t> identifier{0};
constexpr std::uint32_t kIds = 0xFFFF;

// Separate from the instance lock: two helpers hold different mutex_ objects, which could not
// protect one common list.
std::mutex nearbyMutex;
std::vector<BluetoothDevice>& nearbyDevices() {
    // Never destroyed: a host may read the list from its own exit code.
    static auto* const devices = new std::vector<BluetoothDevice>();
    return *devices;
}

// The limit is tested again on each retry, so the count stops at 65,535 however many threads
// compete. A plain fetch_add would keep counting past the limit and, after wrapping, hand out old
// ids again.
std::int16_t nextId() {
    std::uint32_t count = identifier.load(std::memory_order_relaxed);
    do {
        if (count == kIds) throw InstanceIdsExhausted();
    } while (!identifier.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
    // A count of 32,767 gives 32,768, which reads as -32,768; the last usable count, 65,534, gives
    // 65,535, which reads as -1.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(count + 1));
}

}  // namespace

const char* InstanceIdsExhausted::what() const noexcept { return "every instance id is in use"; }

BluetoothHelper::BluetoothHelper(const std::string& name) : deviceName(name), id(nextId()) {}

BluetoothHelper::~BluetoothHelper() = default;

// On return the caller owns a reference to the framing and can use it without the lock. The link
// may still drop between this check and that use.
void BluetoothHelper::requireConnectedFraming(std::shared_ptr<BluetoothStreamManager>& framing) {
    // The connection is tested before the framing.
    if (!connected.load()) throwError(BluetoothHelperError::BluetoothNotConnectedError);
    framing = getStreamManager();
    if (!framing) throwError(BluetoothHelperError::BluetoothListeningMethodNotSetError);
}

void BluetoothHelper::startListening() {
    std::shared_ptr<BluetoothStreamManager> framing;
    requireConnectedFraming(framing);
    framing->Listen();
}

void BluetoothHelper::sendData(std::string_view text) {
    std::shared_ptr<BluetoothStreamManager> framing;
    requireConnectedFraming(framing);
    // The view's own length is used, so embedded NULs are sent and no terminator is added.
    framing->send(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void BluetoothHelper::sendBData(ByteView bytes) {
    std::shared_ptr<BluetoothStreamManager> framing;
    requireConnectedFraming(framing);
    framing->send(bytes);
}

bool BluetoothHelper::isConnected() const { return connected.load(); }

// The exchange lets one caller through per connection: a repeated report finds the flag already
// true and raises no second event. The flags are settled before the listener runs, so
// isConnected() no longer reads false because of this call's own order.
void BluetoothHelper::InvokeOnConnected() {
    bool expected = false;
    if (!connected.compare_exchange_strong(expected, true)) return;
    isConnecting.store(false);
    if (auto target = getListener()) target->OnConnected();
}

void BluetoothHelper::InvokeOnConnectionFailed() {
    // Both flags are cleared before either is tested. A single test joined with || would skip the
    // second exchange and leave isConnecting set. A repeated report finds both false and stays
    // silent.
    const bool wasConnected = connected.exchange(false);
    const bool wasConnecting = isConnecting.exchange(false);
    if (!wasConnected && !wasConnecting) return;
    if (auto target = getListener()) target->OnConnectionFailed();
}

// Reserves the choice under the lock, builds the framing outside it, then publishes it under the
// lock. While make runs, choosingFraming_ turns away other choices, including one the host makes
// from inside make, so two framings can never both be installed.
template <class MakeFraming>
void BluetoothHelper::chooseFraming(MakeFraming&& make) {
    {
        std::lock_guard lock(mutex_);
        if (streamManager || choosingFraming_) return;
        choosingFraming_ = true;
    }
    // Built without the lock: registering a host-defined framing calls the host.
    std::shared_ptr<BluetoothStreamManager> framing;
    try {
        framing = make();
    } catch (...) {
        // Without giving the reservation back, one failed build would make the helper ignore every
        // later choice.
        std::lock_guard lock(mutex_);
        choosingFraming_ = false;
        throw;
    }
    std::lock_guard lock(mutex_);
    streamManager = std::move(framing);
    choosingFraming_ = false;
    // Set only after streamManager holds the framing, so a thread that reads true from
    // hasFraming() can rely on getStreamManager() finding one. A null result leaves the choice
    // open.
    if (streamManager) hasFraming_.store(true, std::memory_order_release);
}

void BluetoothHelper::setTerminatorBasedStream(const std::string& terminator, bool appendTerminator) {
    chooseFraming([&]() -> std::shared_ptr<BluetoothStreamManager> {
        // A count of 0 also takes the one-character framing; unlike the byte form, nothing is
        // refused here. The terminator "ab" counts 2 and takes the other one.
        if (Text::countCharacters(terminator) <= 1) {
            return BluetoothStreamManager::create<BluetoothOneCharTerminatorBasedStream>(*this, terminator, appendTerminator);
        }
        return BluetoothStreamManager::create<BluetoothTerminatorCharStreamManager>(*this, terminator, appendTerminator);
    });
}

void BluetoothHelper::setCustomStreamManager(const std::shared_ptr<IStreamManager>& manager) {
    // Returning before the reservation leaves a null manager without effect, so a later choice
    // still counts.
    if (!manager) return;
    chooseFraming([&]() -> std::shared_ptr<BluetoothStreamManager> {
        return BluetoothStreamManager::create<BluetoothCustomStreamManager>(*this, manager);
    });
}

void BluetoothHelper::setBytesTerminatorBasedStream(const ByteArray& terminator, bool appendTerminator) {
    // An empty terminator can never be matched; refusing it keeps a later,
    // valid choice possible.
    if (terminator.empty()) return;
    chooseFraming([&]() -> std::shared_ptr<BluetoothStreamManager> {
        return BluetoothStreamManager::create<BluetoothBytesTerminatorBasedStream>(*this, terminator, appendTerminator);
    });
}

void BluetoothHelper::setLengthBasedStream() {
    chooseFraming([&]() -> std::shared_ptr<BluetoothStreamManager> {
        return BluetoothStreamManager::create<BluetoothLengthStreamManager>(*this);
    });
}

void BluetoothHelper::setFixedLengthBasedStream(std::int64_t length) {
    // No message size can be cut from a length below 1.
    if (length < 1) return;
    chooseFraming([&]() -> std::shared_ptr<BluetoothStreamManager> {
        return BluetoothStreamManager::create<BluetoothFixedLengthStreamManager>(*this, length);
    });
}

void BluetoothHelper::setOnEventReceivedListener(std::shared_ptr<BluetoothEventListener> value) {
    std::lock_guard lock(mutex_);
    listener = std::move(value);
    // Raised after the new listener is stored and under the same lock: a framing that sees the new
    // number and then asks for the listener cannot get the old one.
    listenerVersion_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<std::string> BluetoothHelper::getDeviceName() const {
    std::lock_guard lock(mutex_);
    return deviceName;
}

std::optional<std::string> BluetoothHelper::getDeviceAddress() const {
    std::lock_guard lock(mutex_);
    return deviceAddress;
}

// Returns a copy made under the lock, so the caller may walk it while another search replaces the
// list.
std::vector<BluetoothDevice> BluetoothHelper::getNearbyDevices() const {
    std::lock_guard lock(nearbyMutex);
    return nearbyDevices();
}

void BluetoothHelper::replaceNearbyDevices(std::vector<BluetoothDevice> devices) {
    std::lock_guard lock(nearbyMutex);
    nearbyDevices() = std::move(devices);
}

std::string BluetoothHelper::getBluetoothDeviceName() const {
    std::lock_guard lock(mutex_);
    return device ? device->getDeviceName() : std::string();
}

std::string BluetoothHelper::getBluetoothDeviceAddress() const {
    std::lock_guard lock(mutex_);
    return device ? device->getDeviceAddress() : std::string();
}

std::int8_t BluetoothHelper::getBluetoothDeviceRssi() const {
    std::lock_guard lock(mutex_);
    // With no device recorded the result is 127, the top of the 8-bit range, not 0.
    return device ? device->getRssi() : std::int8_t{127};
}

// Each call runs a new search first, so it costs as much as the subclass's search does; the flag
// is read once that returns.
bool BluetoothHelper::isDevicePaired() {
    searchForDevice();
    return devicePaired.load();
}

// Name and address exclude each other: setting one clears the other in the same locked step. The
// search runs after the lock is released because mutex_ is not recursive, and a search that calls
// getDeviceName() or setDevice() would lock it again.
void BluetoothHelper::setDeviceName(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        deviceAddress.reset();
        deviceName = name;
    }
    searchForDevice();
}

void BluetoothHelper::setDeviceAddress(const std::string& address) {
    {
        std::lock_guard lock(mutex_);
        deviceAddress = Text::upper(address);
        deviceName.reset();
    }
    searchForDevice();
}

// Reading and clearing share one lock, so an error recorded by another thread in between cannot be
// wiped unread. Only the latest error is kept.
int BluetoothHelper::getLastError() {
    std::lock_guard lock(mutex_);
    const int number = lastError ? hostErrorNumber(*lastError) : 0;
    lastError.reset();
    return number;
}

void BluetoothHelper::writeStringCharacteristic(const BluetoothHelperCharacteristic& characteristic, const std::string& text) {
    writeCharacteristic(characteristic, ByteArray(text.begin(), text.end()));
}

std::int16_t BluetoothHelper::getId() const { return id; }

// The id, the device texts, the found device and the transceiver stay as they are. The listener
// version moves on instead of returning to 0, so a number kept from before the reset does not
// match again.
void BluetoothHelper::resetForReuse() {
    connected.store(false);
    devicePaired.store(false);
    isConnecting.store(false);
    std::lock_guard lock(mutex_);
    streamManager.reset();
    choosingFraming_ = false;
    hasFraming_.store(false, std::memory_order_release);
    listener.reset();
    listenerVersion_.fetch_add(1, std::memory_order_acq_rel);
    lastError.reset();
}

void BluetoothHelper::recordError(BluetoothHelperError error) {
    std::lock_guard lock(mutex_);
    lastError = error;
}

void BluetoothHelper::throwError(BluetoothHelperError error) {
    recordError(error);
    throw BluetoothHelperFailure(error);
}

// The returned reference keeps the listener alive through the event even if another thread
// replaces it meanwhile; that event still goes to the old listener.
std::shared_ptr<BluetoothEventListener> BluetoothHelper::getListener() const {
    std::lock_guard lock(mutex_);
    return listener;
}

std::shared_ptr<BluetoothStreamManager> BluetoothHelper::getStreamManager() const {
    std::lock_guard lock(mutex_);
    return streamManager;
}

void BluetoothHelper::beginFramingConnection() {
    if (auto framing = getStreamManager()) framing->beginConnection();
}

std::optional<BluetoothDevice> BluetoothHelper::getDevice() const {
    std::lock_guard lock(mutex_);
    return device;
}

void BluetoothHelper::setDevice(std::optional<BluetoothDevice> value) {
    std::lock_guard lock(mutex_);
    device = std::move(value);
}

}  // namespace corvel
