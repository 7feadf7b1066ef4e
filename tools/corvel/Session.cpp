/*
 * Carries out one command of the tool against the plug-in and returns its exit code. run() picks
 * the command; those that need a device first go through findTarget(), which makes the instance
 * and finds the device, and then connectTarget(). The plug-in reports through callbacks of
 * EventQueue, and handle() turns the queued events into printed lines and into the flags that
 * waitUntil() tests. Events are therefore acted on while waitUntil() or the loop of connect()
 * drains the queue, and not in between. Results go to stdout, notices and errors to stderr.
 */
#include "Session.h"

#include "AssignedNumbers.h"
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
// A read's value, and a write on its way out before the link is closed.
constexpr double readSeconds = 10.0;
// A write that goes well spends this time in full, because no event ends that wait early except a
// lost connection.
constexpr double writeSeconds = 0.5;

// The texts for getLastError(). Callers test 0, no error, beforehand, and several treat 9 apart,
// as a connection that was lost.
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

// Null becomes the empty text, since a std::string must not be built from a null pointer.
std::string copy(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Letter case ignored, for the hint about a name typed differently.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ByteText::upper(a) == ByteText::upper(b);
}

// Brings an address to one spelling for comparison: "aa-bb-cc-dd-ee-ff" becomes
// "AA:BB:CC:DD:EE:FF". Only texts of 17 characters, six pairs and five separators, have their
// dashes replaced; a 36-character UUID identifier keeps its own.
std::string normalAddress(const std::string& text) {
    std::string address = ByteText::upper(text);
    if (address.size() == 17) {
        for (char& c : address) c = c == '-' ? ':' : c;
    }
    return address;
}

// The first entry of a device list named `name` (letter case ignored) or at
// `address`; the empty text when none is.
std::string findInList(const Plugin& corvel, void* list, const std::string& name, const std::string& address) {
    // An empty `name` or `address` switches that comparison off, so entries without a name never
    // match by accident. `address` must already have passed through normalAddress(), as only the
    // entry's side is normalised here.
    const uint64_t count = corvel.getDevicesListLength(list);
    for (int32_t i = 0; static_cast<uint64_t>(i) < count; ++i) {
        const std::string entryName = copy(corvel.getDeviceListNameAt(list, i));
        const std::string entryAddress = copy(corvel.getDeviceListAddressAt(list, i));
        if (!name.empty() && sameIgnoringCase(entryName, name)) return entryName;
        // An entry without a name is returned by its address, because callers take the empty text
        // to mean that nothing matched.
        if (!address.empty() && normalAddress(entryAddress) == address) return entryName.empty() ? entryAddress : entryName;
    }
    return {};
}

}  // namespace

// One flag for the whole process, read by each wait. Nothing in this class clears it, so once it
// is set every later wait tests its condition once and then gives up.
std::atomic<bool> Session::interrupted{false};

// `facts` may be null: search() then draws no device count, and propertiesOf() answers unknown.
Session::Session(const Plugin& plugin, Pace& pace, const ToolOptions& options, RadioFacts* facts, Progress& progress)
    : corvel_(plugin), pace_(pace), options_(options), facts_(facts), progress_(progress) {}

int Session::run() {
    switch (options_.command) {
    case ToolOptions::Command::scan: return scan();
    case ToolOptions::Command::connect: return connect();
    case ToolOptions::Command::gatt: return gatt();
    case ToolOptions::Command::read: return read();
    case ToolOptions::Command::write: return write();
    case ToolOptions::Command::notify: return notify();
    case ToolOptions::Command::doctor: break;  // main runs the doctor, without a plug-in
    }
    return 2;
}

// The order matters on a terminal: the progress line is erased first, then results still buffered
// in stdout are pushed out, so that the message follows them on a line of its own. It returns 1 so
// that a command can end with `return fail(...)`; the functions that return bool ignore the value.
// It does not disconnect; callers that need that do it themselves.
int Session::fail(const std::string& message) const {
    progress_.finish();
    std::fflush(stdout);
    std::fprintf(stderr, "corvel: %s\n", message.c_str());
    return 1;
}

// Gives "name (address)" once findTarget() has filled both. Before that, or for a device without a
// name, it starts from what the person typed, and the address is left out when it would merely
// repeat that text.
std::string Session::describeTarget() const {
    std::string text = foundName_.empty() ? options_.target : foundName_;
    if (!foundAddress_.empty() && foundAddress_ != text) text += " (" + foundAddress_ + ")";
    return text;
}

std::string Session::lost() const { return "not connected: the connection to " + describeTarget() + " was lost"; }

std::string Session::valueText(const std::string& bytes) const {
    return options_.hex ? ByteText::hex(bytes) : ByteText::escaped(bytes);
}

// The ending for commands that still hold a connection: it closes the link and passes the exit
// code through.
int Session::finish(int code) {
    corvel_.Disconnect(handle_);
    return code;
}

// Handles queued events until `done` holds (true), or until the time is up or the person
// interrupts (false); callers tell those two apart by reading `interrupted`. `each` runs after
// every step, which is how search() keeps its line moving.
bool Session::waitUntil(const std::function<bool()>& done, double seconds, int descriptor,
                        const std::function<void()>& each) {
    const double deadline = pace_.now() + seconds;
    for (;;) {
        for (const Event& event : EventQueue::instance().take()) {
            handle(event);
        }
        // Tested after the events and before the deadline, so an event that arrives during the
        // last step still counts. With `seconds` at 0.0 the queue is drained and the condition
        // tested exactly once.
        if (done()) return true;
        if (pace_.now() >= deadline || interrupted.load()) return false;
        pace_.step(descriptor);
        if (each) each();
    }
}

void Session::handle(const Event& event) {
    if (event.kind == Event::Kind::scanEnded) {
        // Compared with searchId_ and not id_, because hintForMissingTarget() searches with a
        // second instance. The "or" keeps the flag set when the end of another search is handled
        // afterwards.
        scanEnded_ = scanEnded_ || event.id == searchId_;
        return;
    }
    // Everything but the end of a scan counts only for the main instance, whose id
    // createInstance() stored in id_.
    if (event.id != id_) return;
    switch (event.kind) {
    case Event::Kind::connected:
        connected_ = true;
        break;
    case Event::Kind::connectionFailed:
        // Set when an attempt fails and also when an open connection ends: after connectTarget()
        // has succeeded, the commands read this flag as a lost connection.
        connectionFailed_ = true;
        break;
    case Event::Kind::scanEnded:
        break;
    case Event::Kind::message:
        std::printf("[%.3f] %s\n", pace_.now(), valueText(event.bytes).c_str());
        std::fflush(stdout);
        break;
    case Event::Kind::valueChanged:
        if (options_.command == ToolOptions::Command::read || options_.command == ToolOptions::Command::notify) {
            // Only the characteristic asked for: a device may notify others at the same time.
            if (event.characteristic != options_.characteristic || event.service != service_) break;
            // One drained batch may hold more values than were asked for. With a count of 3 and
            // five values queued, three are printed and the other two dropped here, before
            // valuesSeen_ goes up.
            if (options_.count > 0 && valuesSeen_ >= options_.count) break;
            ++valuesSeen_;
            if (options_.command == ToolOptions::Command::read) {
                // A read prints the bare value, without a time, and only the first one: a
                // notification of the same characteristic may follow before the link is closed.
                if (valuesSeen_ == 1) std::printf("%s\n", valueText(event.bytes).c_str());
            } else {
                std::printf("[%.3f] %s\n", pace_.now(), valueText(event.bytes).c_str());
            }
        } else if (options_.command == ToolOptions::Command::connect) {
            std::printf("[%.3f] %s of %s: %s\n", pace_.now(), event.characteristic.c_str(), event.service.c_str(),
                        valueText(event.bytes).c_str());
        }
        std::fflush(stdout);
        break;
    case Event::Kind::serviceNotFound:
        // This event and the next one are only reported; they set no flag, so a wait in progress
        // goes on.
        std::fprintf(stderr, "corvel: the device has no service %s\n", event.service.c_str());
        break;
    case Event::Kind::characteristicNotFound:
        std::fprintf(stderr, "corvel: the device has no characteristic %s in service %s\n",
                     event.characteristic.c_str(), event.service.c_str());
        break;
    }
}

// Makes an instance for one radio and returns it when that radio is usable, else null. `quiet`
// suppresses the messages for hintForMissingTarget(), where a missing second radio is no error. It
// leaves handle_ and id_ alone, so a second instance can exist beside the main one.
void* Session::createInstance(const std::string& name, bool lowEnergy, bool quiet) {
    void* instance = corvel_.GetInstance(name.c_str(), lowEnergy, EventQueue::onConnected,
                                         EventQueue::onConnectionFailed, EventQueue::onScanEnded,
                                         EventQueue::onDataReceived, EventQueue::onBinaryDataReceived,
                                         EventQueue::onServiceNotFound, EventQueue::onCharacteristicNotFound,
                                         EventQueue::onCharacteristicChanged);
    // An instance whose radio cannot be set up comes back with id 0 and no
    // error to read: that is how a machine without Low Energy shows, and
    // also one whose adapter is powered off; the two cannot be told apart.
    if (corvel_.getId(instance) == 0) {
        if (!quiet) fail("no radio: Bluetooth Low Energy is off or not available on this machine");
        return nullptr;
    }
    // A Low Energy radio may report its state a moment after the central exists.
    const auto enabled = [this, instance] { return corvel_.isBluetoothEnabled(instance); };
    // Low Energy gets up to one second to report its state; for Classic, 0.0 means that the first
    // answer is final.
    if (!waitUntil(enabled, lowEnergy ? 1.0 : 0.0)) {
        if (!quiet) {
            fail(lowEnergy ? "no radio: Bluetooth is powered off"
                           : "no radio: Bluetooth Classic is off or not available on this machine");
        }
        return nullptr;
    }
    return instance;
}

// Makes the main instance on the radio the options choose. From here on handle() matches events
// against id_, so this has to come before anything whose events matter.
bool Session::createInstance(const std::string& name) {
    handle_ = createInstance(name, !options_.classic);
    id_ = corvel_.getId(handle_);
    return handle_ != nullptr;
}

// Runs one search to its end and leaves the results in the instance's own list. True means that it
// ended by itself; a search that could not start, ran out of time or was interrupted gives false,
// with a message unless `quiet`.
bool Session::search(void* instance, bool lowEnergy, bool quiet) {
    // Both are set before the search starts, so that its end is recognised however early it is
    // reported and the end of a previous search is not taken for it.
    scanEnded_ = false;
    searchId_ = corvel_.getId(instance);
    // Counting starts first, so that no device heard at the very start is missed.
    if (facts_ != nullptr) facts_->startCounting(lowEnergy);
    if (!corvel_.ScanNearbyDevices(instance)) {
        const int32_t error = corvel_.getLastError(instance);
        if (!quiet) {
            fail(error == 1 || error == 2 ? std::string("no radio: ") + errorText(error)
                                          : "the search did not start (another search of this process may be running)");
        }
        return false;
    }
    progress_.start(lowEnergy ? "scanning" : "inquiry", pace_.now());
    const auto draw = [this] { progress_.update(pace_.now(), facts_ != nullptr ? facts_->heard() : std::nullopt); };
    // The first drawing comes before the wait, so the line is there at once; later ones follow
    // each step and are thinned out by Progress::update().
    draw();
    const double bound = lowEnergy ? scanSeconds : inquirySeconds;
    const bool ended = waitUntil([this] { return scanEnded_; }, bound, -1, draw);
    // Erased before anything else is printed, whatever the outcome, because devices or an error
    // message follow on the same terminal.
    progress_.finish();
    if (!ended) {
        if (!quiet) {
            fail(interrupted.load() ? "interrupted"
                                    : "the search did not end within " + std::to_string(int(bound)) + " s");
        }
        return false;
    }
    return true;
}

// The address column is 36 wide, the length of a UUID text, so a 17-character address is padded
// and the RSSI column stays aligned. `mark` is appended as it is and brings its own leading
// spaces.
void Session::printDevices(void* list, const char* mark) {
    const uint64_t count = corvel_.getDevicesListLength(list);
    for (int32_t i = 0; static_cast<uint64_t>(i) < count; ++i) {
        const std::string address = copy(corvel_.getDeviceListAddressAt(list, i));
        const int32_t rssi = corvel_.getDeviceListRssiAt(list, i);
        const std::string name = copy(corvel_.getDeviceListNameAt(list, i));
        std::printf("%-36s %4d  %s%s\n", address.c_str(), static_cast<int>(rssi), ByteText::escaped(name).c_str(), mark);
    }
}

// An empty radio neighbourhood is a valid result: the exit code stays 0 and the notice goes to
// stderr, so that stdout holds device lines or nothing.
int Session::scan() {
    if (!createInstance("") || !search(handle_, !options_.classic)) return 1;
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

// Prepares handle_ for connectTarget() and fills foundName_ and foundAddress_, which the messages
// and propertiesOf() use. On false the person has already been told why, so callers just return 1.
bool Session::findTarget() {
    const bool byAddress = options_.targetIsAddress();
    if (!createInstance(byAddress ? std::string() : options_.target)) return false;
    // The instance was made with an empty name in this case, so the address is what identifies the
    // device; it is set before the scan starts.
    if (byAddress) corvel_.setDeviceAddress(handle_, normalAddress(options_.target).c_str());
    // Low Energy finds its device among the results of a scan; Classic among the paired devices.
    if (!options_.classic && !search(handle_, true)) return false;
    // Asked on both radios: for Low Energy it tells whether the scan found the device, for Classic
    // whether it is among the paired ones.
    if (!corvel_.isDevicePaired(handle_)) {
        // The hint is worked out before the message is printed. With --classic that may take
        // another Low Energy scan, so the error can appear up to scanSeconds later.
        fail("device not found: " + options_.target +
             (options_.classic ? " is not among the paired devices" : " did not answer the scan") +
             hintForMissingTarget());
        return false;
    }
    foundName_ = copy(corvel_.getBluetoothDeviceName(handle_));
    foundAddress_ = copy(corvel_.getBluetoothDeviceAddress(handle_));
    return true;
}

// What the person may have meant: the name in another letter case on the
// same radio, else the device on the other radio. The plug-in compares names
// exactly, so these are only hints.
std::string Session::hintForMissingTarget() {
    const bool byAddress = options_.targetIsAddress();
    const std::string name = byAddress ? std::string() : options_.target;
    const std::string address = byAddress ? normalAddress(options_.target) : std::string();
    // The list of the radio already used comes first, as looking there costs no further search. An
    // address is not looked up in it, since normalAddress() has already removed differences of
    // case and separator.
    void* own = options_.classic ? corvel_.getPairedDevicesList(handle_) : corvel_.getNearbyDevicesList(handle_);
    if (!byAddress) {
        const std::string other = findInList(corvel_, own, name, {});
        if (!other.empty()) return "; did you mean \"" + other + "\"?";
    }
    // Passing options_.classic as `lowEnergy` selects the other radio: a Classic run asks Low
    // Energy, and a Low Energy run asks Classic.
    void* instance = createInstance("", options_.classic, true);
    if (instance == nullptr) return {};
    if (options_.classic) {
        // A Low Energy device is known only once heard: one more scan.
        if (!search(instance, true, true)) return {};
        if (!findInList(corvel_, corvel_.getNearbyDevicesList(instance), name, address).empty()) {
            return "; it is a Low Energy device: leave out --classic";
        }
    } else if (!findInList(corvel_, corvel_.getPairedDevicesList(instance), name, address).empty()) {
        return "; it is a Classic device: add --classic";
    }
    return {};
}

bool Session::connectTarget() {
    // Cleared before Connect(), so that the wait below sees the outcome of this attempt alone.
    connected_ = connectionFailed_ = false;
    corvel_.Connect(handle_);
    // An attempt refused at once shows here; the outcome of one that started arrives later as an
    // event.
    if (const int32_t error = corvel_.getLastError(handle_); error != 0) {
        fail("connection failed: " + describeTarget() + ": " + errorText(error));
        return false;
    }
    if (!waitUntil([this] { return connected_ || connectionFailed_; }, connectSeconds)) {
        // The attempt is still open after a timeout or an interruption, so it is called off before
        // the message.
        corvel_.Disconnect(handle_);
        fail(interrupted.load() ? "interrupted"
                                : "connection failed: " + describeTarget() + " did not answer within " +
                                      std::to_string(int(connectSeconds)) + " s");
        return false;
    }
    // connected_ decides even if both flags are set. A link made and lost within one batch of
    // events counts as connected here, and the caller finds connectionFailed_ set at its next
    // check.
    if (!connected_) {
        fail("connection failed: " + describeTarget());
        return false;
    }
    return true;
}

// Tells the plug-in how to cut the incoming stream into messages; connect() calls it before the
// connection opens. A text terminator is passed as a C string and so ends at its first zero byte,
// while the bytes form carries its size and may contain zeros.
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

// Sends one line without its line end. False means just one thing, that the connection is gone; a
// line that is not valid hexadecimal or that the plug-in refuses is reported and gives true, so
// one bad line does not end the session. With --hex, "4869" goes out as the two bytes 0x48 and
// 0x69.
bool Session::send(const std::string& line) {
    std::string message = line;
    if (options_.hex) {
        const auto bytes = ByteText::fromHex(line);
        if (!bytes) {
            std::fprintf(stderr, "corvel: not sent, not hexadecimal bytes: %s\n", ByteText::escaped(line).c_str());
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

// Finds the service that holds a characteristic, comparing the UUID texts exactly. If several
// services have it, the first in the plug-in's order wins. It needs an open connection, and a
// count that stays 0 gives no result.
std::optional<std::string> Session::serviceOf(const std::string& characteristic) {
    int64_t count = 0;
    void* services = corvel_.getGattServices(handle_, &count);
    for (int32_t i = 0; i < count; ++i) {
        void* service = corvel_.getServiceAt(services, i);
        int64_t characteristics = 0;
        void* list = corvel_.getGattServiceCharacteristics(service, &characteristics);
        for (int32_t k = 0; k < characteristics; ++k) {
            if (copy(corvel_.getCharacteristicAt(list, k)) == characteristic) return copy(corvel_.getServiceName(service));
        }
    }
    return std::nullopt;
}

// No value means unknown, which callers must not read as "allows nothing". findTarget() must have
// run, as the device is looked up by foundAddress_.
std::optional<unsigned> Session::propertiesOf(const std::string& service, const std::string& characteristic) {
    if (facts_ == nullptr) return std::nullopt;
    return facts_->properties(foundAddress_, service, characteristic);
}

// The common opening of read, write and notify: find, connect, locate the service, check the
// properties. `wanted` is a mask of which one bit is enough, and 0 skips the check. For notify it
// is 0x30: properties 0x12 pass because 0x12 & 0x30 is 0x10, while 0x0A gives 0 and is refused.
bool Session::openCharacteristic(unsigned wanted, const char* verb) {
    if (!findTarget() || !connectTarget()) return false;
    const std::string& characteristic = options_.characteristic;
    const auto service = serviceOf(characteristic);
    if (!service) {
        fail("the device has no characteristic " + characteristic + "; corvel gatt lists those it has");
        corvel_.Disconnect(handle_);
        return false;
    }
    // handle() compares each changed value with service_, so it must be set before a read or a
    // subscription is started.
    service_ = *service;
    const auto properties = propertiesOf(service_, characteristic);
    // Unknown properties let the command through; the plug-in's own error then decides.
    if (wanted != 0 && properties && (*properties & wanted) == 0) {
        fail(characteristic + " of " + service_ + " cannot be " + verb + ": it allows " +
             (*properties != 0 ? describeProperties(*properties) : std::string("none of read, write, notify")));
        corvel_.Disconnect(handle_);
        return false;
    }
    return true;
}

// An interactive session: lines from stdin are sent, messages received are printed. Each pass
// handles events, sends the complete lines, checks for an end and then waits for input or the next
// step. Ctrl-C and the end of input both give exit code 0, a lost connection gives 1.
int Session::connect() {
    if (!findTarget()) return 1;
    chooseFraming();
    if (options_.tx) corvel_.setTxCharacteristic(handle_, "", options_.tx->c_str());
    if (options_.rx) corvel_.setRxCharacteristic(handle_, "", options_.rx->c_str());
    if (!connectTarget()) return 1;
    // The plug-in binds what it finds and says nothing of what it did not:
    // a named characteristic the device lacks would swallow every line.
    for (const auto& [option, characteristic] : {std::pair{"--tx", options_.tx}, std::pair{"--rx", options_.rx}}) {
        if (characteristic && !serviceOf(*characteristic)) {
            corvel_.Disconnect(handle_);
            return fail("the device has no characteristic " + *characteristic + " (" + option +
                        "); corvel gatt lists those it has");
        }
    }
    std::fprintf(stderr, "corvel: connected to %s; lines typed are sent, messages received are printed\n",
                 describeTarget().c_str());
    corvel_.startListening(handle_);

    std::string pending;
    bool inputOpen = true;
    double lingerUntil = -1.0;
    for (;;) {
        for (const Event& event : EventQueue::instance().take()) {
            handle(event);
        }
        if (connectionFailed_) return fail(lost());
        // Every complete line, and at the end of input what is left of the last one.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos || (!inputOpen && !pending.empty());) {
            // With pending "ab\r\ncd", `end` is 3: "ab" is sent and "cd" stays until its newline
            // or the end of input. In that last case `end` is npos and substr() takes all that is
            // left.
            std::string line = pending.substr(0, end);
            // The case of npos is kept apart because npos + 1 wraps to 0: nothing would be erased
            // and the same line would be sent forever.
            pending.erase(0, end == std::string::npos ? std::string::npos : end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!send(line)) return fail(lost());
        }
        if (interrupted.load()) break;
        if (!inputOpen) {
            // Set once, on the first pass after the input ended; -1.0 means not yet set. Replies
            // are handled at the top of the loop until then.
            if (lingerUntil < 0.0) lingerUntil = pace_.now() + lingerSeconds;
            if (pace_.now() >= lingerUntil) break;
        }
        // A descriptor at its end stays readable to poll(), so stdin is no longer passed once the
        // input has ended.
        pace_.step(inputOpen ? STDIN_FILENO : -1);
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // A timeout of 0 only asks, so the read below cannot hold up the events. A closed pipe
        // also makes poll() return more than 0, and read() then gives 0.
        if (inputOpen && poll(&input, 1, 0) > 0) {
            char buffer[65536];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) {
                pending.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // The end of input, or a read error other than EINTR; after EINTR the next pass
                // tries again.
                inputOpen = false;
            }
        }
    }
    return finish(0);
}

int Session::gatt() {
    if (!findTarget() || !connectTarget()) return 1;
    int64_t count = 0;
    void* services = corvel_.getGattServices(handle_, &count);
    // Null means that the list could not be had. A device with no services has a count of 0
    // instead, prints nothing and exits with 0.
    if (services == nullptr) {
        const int32_t error = corvel_.getLastError(handle_);
        return fail(error == 9 ? lost() : std::string("no service list: ") + errorText(error));
    }
    const auto named = [](const std::string& uuid, const std::string& name) {
        return name.empty() ? uuid : uuid + "  " + name;
    };
    for (int32_t i = 0; i < count; ++i) {
        void* service = corvel_.getServiceAt(services, i);
        const std::string serviceUuid = copy(corvel_.getServiceName(service));
        std::printf("%s\n", named(serviceUuid, AssignedNumbers::serviceName(serviceUuid)).c_str());
        int64_t characteristics = 0;
        void* list = corvel_.getGattServiceCharacteristics(service, &characteristics);
        for (int32_t k = 0; k < characteristics; ++k) {
            const std::string uuid = copy(corvel_.getCharacteristicAt(list, k));
            const auto properties = propertiesOf(serviceUuid, uuid);
            std::string line = uuid;
            // Unknown properties leave the brackets out, whereas known ones that name nothing show
            // as "[]".
            if (properties) line += "  [" + describeProperties(*properties) + "]";
            const std::string name = AssignedNumbers::characteristicName(uuid);
            if (!name.empty()) line += "  " + name;
            std::printf("  %s\n", line.c_str());
        }
    }
    std::fflush(stdout);
    return finish(0);
}

int Session::read() {
    if (!openCharacteristic(property::read, "read")) return 1;
    // The value does not come back from this call: it arrives as a valueChanged event, which
    // handle() prints and counts in valuesSeen_.
    corvel_.readCharacteristic(handle_, service_.c_str(), options_.characteristic.c_str());
    if (const int32_t error = corvel_.getLastError(handle_); error != 0) {
        corvel_.Disconnect(handle_);
        return fail(error == 9 ? lost() : std::string("not read: ") + errorText(error));
    }
    if (!waitUntil([this] { return valuesSeen_ > 0 || connectionFailed_; }, readSeconds)) {
        corvel_.Disconnect(handle_);
        return fail(interrupted.load() ? "interrupted"
                                       : "no value: " + describeTarget() + " did not answer the read of " +
                                             options_.characteristic + " within " +
                                             std::to_string(int(readSeconds)) + " s");
    }
    // Tested by the value and not by connectionFailed_, so a read whose answer arrived just before
    // the link dropped is still a success.
    if (valuesSeen_ == 0) return fail(lost());
    return finish(0);
}

int Session::write() {
    const std::string& characteristic = options_.characteristic;
    // Either kind of write will do here; which one is used is settled below.
    if (!openCharacteristic(property::write | property::writeWithoutResponse, "written")) return 1;
    const auto properties = propertiesOf(service_, characteristic);
    // The plug-in chooses the kind of write from the properties, with
    // response whenever the characteristic allows it: the tool can only
    // refuse a kind that will not happen.
    const bool withResponse = !properties || (*properties & property::write) != 0;
    // With --without-response, 0x04 goes ahead, 0x08 is refused by the first test and 0x0C by the
    // second. If the properties are unknown the option cannot be checked and the write proceeds.
    if (options_.withoutResponse && properties) {
        if ((*properties & property::writeWithoutResponse) == 0) {
            corvel_.Disconnect(handle_);
            return fail(characteristic + " of " + service_ + " takes no write without response: it allows " +
                        describeProperties(*properties));
        }
        if (withResponse) {
            corvel_.Disconnect(handle_);
            return fail(characteristic + " of " + service_ +
                        " also takes writes with response, and the plug-in writes with response where that is "
                        "allowed; --without-response applies to a characteristic that takes writes without response only");
        }
    }
    const std::string& value = options_.value;
    corvel_.writeCharacteristic(handle_, reinterpret_cast<const unsigned char*>(value.data()),
                                static_cast<int32_t>(value.size()), service_.c_str(), characteristic.c_str());
    if (const int32_t error = corvel_.getLastError(handle_); error != 0) {
        corvel_.Disconnect(handle_);
        return fail(error == 9 ? lost() : std::string("not written: ") + errorText(error));
    }
    // The write leaves through the plug-in's queue: let it go before the link closes.
    waitUntil([this] { return connectionFailed_; }, writeSeconds);
    // No event reports a finished write, so success here means that the plug-in gave no error and
    // the link held during the wait.
    if (connectionFailed_) return fail(lost());
    std::fprintf(stderr, "corvel: wrote %zu byte%s to %s of %s%s\n", value.size(), value.size() == 1 ? "" : "s",
                 characteristic.c_str(),
                 service_.c_str(),
                 properties ? (withResponse ? " (with response)" : " (without response)") : "");
    return finish(0);
}

int Session::notify() {
    if (!openCharacteristic(property::notify | property::indicate, "subscribed to")) return 1;
    // service_ and options_.characteristic are also what handle() filters by, so exactly the
    // values of this subscription are printed.
    corvel_.subscribeCharact(handle_, service_.c_str(), options_.characteristic.c_str());
    if (const int32_t error = corvel_.getLastError(handle_); error != 0) {
        corvel_.Disconnect(handle_);
        return fail(error == 9 ? lost() : std::string("not subscribed: ") + errorText(error));
    }
    std::fprintf(stderr, "corvel: listening to %s of %s on %s; Ctrl-C ends\n", options_.characteristic.c_str(),
                 service_.c_str(), describeTarget().c_str());
    const auto enough = [this] {
        // A count of 0 or less means no limit, and then a lost connection is the one thing that
        // satisfies this condition.
        return connectionFailed_ || (options_.count > 0 && valuesSeen_ >= options_.count);
    };
    // Without a count it ends on Ctrl-C alone; the bound is only there to keep every wait bounded.
    while (!waitUntil(enough, 3600.0) && !interrupted.load()) {
    }
    // Reaching the count outweighs a loss: with a count of 5, a link that drops along with the
    // fifth value still exits with 0. Ctrl-C also ends in finish(0).
    if (connectionFailed_ && !(options_.count > 0 && valuesSeen_ >= options_.count)) return fail(lost());
    return finish(0);
}

}  // namespace corvel::tool
