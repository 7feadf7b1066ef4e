/*
 * Carries out one command of the tool against the plug-in. Each command creates an instance,
 * starts an operation and then waits in a loop that takes queued events, turns them into flags or
 * printed lines, and lets Pace advance time. Callbacks never touch the session directly, so its
 * flags need no lock. Results go to standard output, notices and errors to standard error, and the
 * return values become the exit code.
 */
#include "Session.h"

#include "ByteText.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace corvel::tool {
namespace {

// Bounds of every wait, generous for a real radio: a Low Energy scan lasts
// 5 s, a Classic inquiry about 10 s, a connection a few seconds.
constexpr double scanSeconds = 15.0;
constexpr double inquirySeconds = 60.0;
constexpr double connectSeconds = 30.0;
// After the end of input, replies still in flight are printed for this long.
constexpr double lingerSeconds = 2.0;

// Texts for the numbers getLastError returns. search() singles out 1 and 2, while send() and
// gatt() treat 9 as a lost connection.
const char* errorText(int32_t error) {
    switch (error) {
    case 1: return "Low Energy not supported";
    case 2: return "Bluetooth powered off";
    case 3: return "device not found";
    case 4: return "no framing chosen";
    case 5: return "permission not granted";
    case 6: return "service not found";
    case 7: return "characteristic not found";
    case 8: return "not supported by this radio";
    case 9: return "not connected";
    default: return "unknown error";
    }
}

std::string copy(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

// Checked on each round of the waiting loops. Once set, waitUntil() gives up unless its condition
// already holds, and connect() leaves its loop.
std::atomic<bool> Session::interrupted{false};

Session::Session(const Plugin& plugin, Pace& pace, const ToolOptions& options)
    : corvel_(plugin), pace_(pace), options_(options) {}

int Session::run() {
    switch (options_.command) {
    case ToolOptions::Command::scan: return scan();
    case ToolOptions::Command::connect: return connect();
    case ToolOptions::Command::gatt: return gatt();
    }
    // Reached only if the command holds a value outside the enumeration.
    return 2;
}

// Flushes the results first, so that they come before the error when both streams go to one place.
// It returns 1 so that a command can end with "return fail(...)".
int Session::fail(const std::string& message) const {
    std::fflush(stdout);
    std::fprintf(stderr, "corvel: %s\n", message.c_str());
    return 1;
}

// Prefers the name the plug-in reported over what was typed, and adds the address only if it says
// something new: "Corvel Classic (00:1A:7D:DA:71:13)".
std::string Session::describeTarget() const {
    std::string text = foundName_.empty() ? options_.target : foundName_;
    if (!foundAddress_.empty() && foundAddress_ != text) text += " (" + foundAddress_ + ")";
    return text;
}

// Events are handled before the condition is tested, and the condition before the deadline, so an
// answer that is already queued still counts when time is up. With 0 seconds the condition is
// tested exactly once and no step is taken. False means either timeout or interruption; callers
// read the interrupted flag to tell which.
bool Session::waitUntil(const std::function<bool()>& done, double seconds, int descriptor) {
    const double deadline = pace_.now() + seconds;
    for (;;) {
        for (const Event& event : EventQueue::instance().take()) {
            handle(event);
        }
        if (done()) return true;
        if (pace_.now() >= deadline || interrupted.load()) return false;
        pace_.step(descriptor);
    }
}

void Session::handle(const Event& event) {
    // The queue serves the whole process, so events of any other instance are dropped.
    if (event.id != id_) return;
    switch (event.kind) {
    case Event::Kind::connected:
        connected_ = true;
        break;
    case Event::Kind::connectionFailed:
        connectionFailed_ = true;
        break;
    case Event::Kind::scanEnded:
        scanEnded_ = true;
        break;
    case Event::Kind::message:
        // The stamp is the time of printing, not of the callback. Escaping or hexadecimal keeps
        // each message on one line.
        std::printf("[%.3f] %s\n", pace_.now(),
                    (options_.hex ? ByteText::hex(event.bytes) : ByteText::escaped(event.bytes)).c_str());
        // Output to a pipe is buffered in blocks; without the flush a reader would see messages
        // late.
        std::fflush(stdout);
        break;
    case Event::Kind::valueChanged:
        std::printf("[%.3f] %s of %s: %s\n", pace_.now(), event.characteristic.c_str(), event.service.c_str(),
                    (options_.hex ? ByteText::hex(event.bytes) : ByteText::escaped(event.bytes)).c_str());
        std::fflush(stdout);
        break;
    case Event::Kind::serviceNotFound:
        std::fprintf(stderr, "corvel: the device has no service %s\n", event.service.c_str());
        break;
    case Event::Kind::characteristicNotFound:
        std::fprintf(stderr, "corvel: the device has no characteristic %s in service %s\n",
                     event.characteristic.c_str(), event.service.c_str());
        break;
    }
}

// Must come before any other use of the handle. Callbacks raised while the instance is being
// created wait in the queue until id_ is known, because nothing takes events before that.
bool Session::createInstance(const std::string& name) {
    handle_ = corvel_.GetInstance(name.c_str(), !options_.classic, EventQueue::onConnected,
                                  EventQueue::onConnectionFailed, EventQueue::onScanEnded,
                                  EventQueue::onDataReceived, EventQueue::onBinaryDataReceived,
                                  EventQueue::onServiceNotFound, EventQueue::onCharacteristicNotFound,
                                  EventQueue::onCharacteristicChanged);
    id_ = corvel_.getId(handle_);
    // An instance whose radio cannot be set up comes back with id 0 and no
    // error to read: that is how a machine without Low Energy shows, and
    // also one whose adapter is powered off; the two cannot be told apart.
    if (id_ == 0) {
        fail("no radio: Bluetooth Low Energy is off or not available on this machine");
        return false;
    }
    // A Low Energy radio may report its state a moment after the central exists.
    const auto enabled = [this] { return corvel_.isBluetoothEnabled(handle_); };
    // Classic gets 0 seconds, which is a single check; Low Energy gets up to one second for its
    // state to arrive.
    if (!waitUntil(enabled, options_.classic ? 0.0 : 1.0)) {
        fail(options_.classic ? "no radio: Bluetooth Classic is off or not available on this machine"
                              : "no radio: Bluetooth is powered off");
        return false;
    }
    return true;
}

// Returns true only after the plug-in has reported the end of the search, so the device list is
// complete when callers read it.
bool Session::search() {
    // Cleared before the start, so that the end of an earlier search is not taken for this one.
    scanEnded_ = false;
    if (!corvel_.ScanNearbyDevices(handle_)) {
        const int32_t error = corvel_.getLastError(handle_);
        // These two mean there is no usable radio, so they get the same "no radio" prefix as the
        // checks in createInstance().
        if (error == 1 || error == 2) {
            fail(std::string("no radio: ") + errorText(error));
        } else {
            fail("the search did not start (another search of this process may be running)");
        }
        return false;
    }
    const double bound = options_.classic ? inquirySeconds : scanSeconds;
    if (!waitUntil([this] { return scanEnded_; }, bound)) {
        fail(interrupted.load() ? "interrupted" : "the search did not end within " + std::to_string(int(bound)) + " s");
        return false;
    }
    return true;
}

void Session::printDevices(void* list, const char* mark) {
    const uint64_t count = corvel_.getDevicesListLength(list);
    // The plug-in takes 32-bit signed indexes but reports an unsigned 64-bit count, hence the
    // cast.
    for (int32_t i = 0; static_cast<uint64_t>(i) < count; ++i) {
        const std::string address = copy(corvel_.getDeviceListAddressAt(list, i));
        const int32_t rssi = corvel_.getDeviceListRssiAt(list, i);
        const std::string name = copy(corvel_.getDeviceListNameAt(list, i));
        // 36 columns fit a Low Energy identifier; a Classic address of 17 characters is padded to
        // the same width. The name comes from the device, so it is escaped to keep control bytes
        // from breaking the row.
        std::printf("%-36s %4d  %s%s\n", address.c_str(), static_cast<int>(rssi), ByteText::escaped(name).c_str(), mark);
    }
}

// Finding nothing is not a failure: the exit code stays 0 and the remark goes to standard error,
// which leaves standard output a plain list.
int Session::scan() {
    if (!createInstance("") || !search()) return 1;
    void* nearby = corvel_.getNearbyDevicesList(handle_);
    const uint64_t found = corvel_.getDevicesListLength(nearby);
    printDevices(nearby, "");
    uint64_t paired = 0;
    if (options_.classic) {
        // Paired devices carry RSSI 127: the list comes from the system, not from a reading.
        void* list = corvel_.getPairedDevicesList(handle_);
        paired = corvel_.getDevicesListLength(list);
        printDevices(list, "  (paired)");
    }
    std::fflush(stdout);
    if (found == 0 && paired == 0) std::fprintf(stderr, "corvel: no devices found\n");
    return 0;
}

// Leaves the instance bound to the wanted device, by name or by address, and remembers how the
// plug-in describes it for later messages. Every failure has already been reported when it returns
// false.
bool Session::findTarget() {
    const bool byAddress = options_.targetIsAddress();
    if (!createInstance(byAddress ? std::string() : options_.target)) return false;
    if (byAddress) {
        std::string address = ByteText::upper(options_.target);
        // 17 characters are six pairs with five separators, so 00-1a-7d-da-71-13 becomes
        // 00:1A:7D:DA:71:13. A longer Low Energy identifier must keep its hyphens.
        if (address.size() == 17) {
            for (char& c : address) c = c == '-' ? ':' : c;
        }
        corvel_.setDeviceAddress(handle_, address.c_str());
    }
    // Low Energy finds its device among the results of a scan; Classic among the paired devices.
    if (!options_.classic && !search()) return false;
    // For both radios this tells whether the target was found: after the scan on Low Energy, from
    // the paired devices on Classic.
    if (!corvel_.isDevicePaired(handle_)) {
        fail("device not found: " + options_.target +
             (options_.classic ? " is not among the paired devices" : " did not answer the scan"));
        return false;
    }
    foundName_ = copy(corvel_.getBluetoothDeviceName(handle_));
    foundAddress_ = copy(corvel_.getBluetoothDeviceAddress(handle_));
    return true;
}

bool Session::connectTarget() {
    // Cleared before the call, since its callbacks may be queued before Connect returns.
    connected_ = connectionFailed_ = false;
    corvel_.Connect(handle_);
    // An immediate error ends the attempt here instead of waiting up to 30 s for an event.
    if (const int32_t error = corvel_.getLastError(handle_); error != 0) {
        fail("connection failed: " + describeTarget() + ": " + errorText(error));
        return false;
    }
    if (!waitUntil([this] { return connected_ || connectionFailed_; }, connectSeconds)) {
        // Gives up the attempt that is still under way, so that it cannot complete after the
        // failure was reported.
        corvel_.Disconnect(handle_);
        fail(interrupted.load() ? "interrupted"
                                : "connection failed: " + describeTarget() + " did not answer within " +
                                      std::to_string(int(connectSeconds)) + " s");
        return false;
    }
    if (!connected_) {
        fail("connection failed: " + describeTarget());
        return false;
    }
    return true;
}

// Sets how the plug-in marks and cuts messages. A text terminator is passed as a C string, a byte
// terminator with its length, so the latter may contain zero bytes.
void Session::chooseFraming() {
    const Framing& framing = options_.framing;
    const auto* bytes = reinterpret_cast<const unsigned char*>(framing.terminator.data());
    switch (framing.kind) {
    case Framing::Kind::terminatorText:
        corvel_.setTerminatorBasedStream(handle_, framing.terminator.c_str(), true);
        break;
    case Framing::Kind::terminatorBytes:
        corvel_.setBytesTerminatorBasedStream(handle_, bytes, static_cast<int32_t>(framing.terminator.size()), true);
        break;
    case Framing::Kind::length:
        corvel_.setLengthBasedStream(handle_);
        break;
    case Framing::Kind::fixedLength:
        corvel_.setFixedLengthBasedStream(handle_, framing.fixedLength);
        break;
    }
}

// Returns false only when the connection is gone. A line that cannot be sent for another reason is
// reported and skipped, so one typing error does not end the session.
bool Session::send(const std::string& line) {
    std::string message = line;
    if (options_.hex) {
        const auto bytes = ByteText::fromHex(line);
        if (!bytes) {
            std::fprintf(stderr, "corvel: not sent, not hexadecimal bytes: %s\n", ByteText::escaped(line).c_str());
            // True, because the link is fine and the next line can still be sent.
            return true;
        }
        message = *bytes;
    }
    corvel_.sendBData(handle_, reinterpret_cast<const unsigned char*>(message.data()),
                      static_cast<int32_t>(message.size()));
    const int32_t error = corvel_.getLastError(handle_);
    if (error == 9) return false;
    if (error != 0) std::fprintf(stderr, "corvel: not sent: %s\n", errorText(error));
    return true;
}

// Framing and characteristics are set before connecting, so they are in place when the first
// message can arrive.
int Session::connect() {
    if (!findTarget()) return 1;
    chooseFraming();
    if (options_.tx) corvel_.setTxCharacteristic(handle_, "", options_.tx->c_str());
    if (options_.rx) corvel_.setRxCharacteristic(handle_, "", options_.rx->c_str());
    if (!connectTarget()) return 1;
    // Goes to standard error, because standard output holds only stamped messages.
    std::fprintf(stderr, "corvel: connected to %s; lines typed are sent, messages received are printed\n",
                 describeTarget().c_str());
    corvel_.startListening(handle_);

    // Bytes read but not yet sent. A line may arrive in several reads, so its beginning waits here
    // for the rest.
    std::string pending;
    bool inputOpen = true;
    // Negative until the end of input has been reached and the last line sent.
    double lingerUntil = -1.0;
    const auto lost = [this] { return "not connected: the connection to " + describeTarget() + " was lost"; };
    for (;;) {
        for (const Event& event : EventQueue::instance().take()) {
            handle(event);
        }
        // connectionFailed_ also reports a link lost after connecting. It is tested after all
        // queued events are handled, so messages that came before the loss are still printed.
        if (connectionFailed_) return fail(lost());
        // Every complete line, and at the end of input what is left of the last one.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos || (!inputOpen && !pending.empty());) {
            // With "one\r\ntwo" pending, end is 4: the line is "one\r" and "two" stays. At the end
            // of input find returns npos, and both calls then take everything that is left.
            std::string line = pending.substr(0, end);
            pending.erase(0, end == std::string::npos ? std::string::npos : end + 1);
            // Drops the CR of a CR LF line end, so "one\r" is sent as "one".
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!send(line)) return fail(lost());
        }
        if (interrupted.load()) break;
        if (!inputOpen) {
            // Set once, after the last line was sent; setting it on each round would push the end
            // away forever.
            if (lingerUntil < 0.0) lingerUntil = pace_.now() + lingerSeconds;
            if (pace_.now() >= lingerUntil) break;
        }
        // After the end of input the descriptor must be left out: it would stay readable, and
        // every poll would return at once.
        pace_.step(inputOpen ? STDIN_FILENO : -1);
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // step() may also return because of an event or its timeout, so this checks without
        // waiting that input is there; otherwise read could block and hold up incoming messages.
        if (inputOpen && poll(&input, 1, 0) > 0) {
            char buffer[65536];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) {
                pending.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file and read errors both close the input; a read cut short by a signal
                // is simply tried again on a later round.
                inputOpen = false;
            }
        }
    }
    corvel_.Disconnect(handle_);
    return 0;
}

// Needs a connection, because the services are read from the connected device.
int Session::gatt() {
    if (!findTarget() || !connectTarget()) return 1;
    int64_t count = 0;
    void* services = corvel_.getGattServices(handle_, &count);
    // A null list is an error, not a device without services. Error 9 gets the same wording as a
    // loss in connect().
    if (services == nullptr) {
        const int32_t error = corvel_.getLastError(handle_);
        return fail(error == 9 ? "not connected: the connection to " + describeTarget() + " was lost"
                               : std::string("no service list: ") + errorText(error));
    }
    for (int32_t i = 0; i < count; ++i) {
        void* service = corvel_.getServiceAt(services, i);
        std::printf("%s\n", copy(corvel_.getServiceName(service)).c_str());
        // Starts at 0, so the inner loop prints nothing if the call leaves the count untouched.
        int64_t characteristics = 0;
        void* list = corvel_.getGattServiceCharacteristics(service, &characteristics);
        for (int32_t k = 0; k < characteristics; ++k) {
            std::printf("  %s\n", copy(corvel_.getCharacteristicAt(list, k)).c_str());
        }
    }
    std::fflush(stdout);
    corvel_.Disconnect(handle_);
    return 0;
}

}  // namespace corvel::tool
