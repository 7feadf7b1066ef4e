#pragma once

#include "EventQueue.h"
#include "Pace.h"
#include "Plugin.h"
#include "Progress.h"
#include "RadioFacts.h"
#include "ToolOptions.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace corvel::tool {

// One run of a command on one plug-in instance: find the device, connect,
// exchange, report. Every failure is one line "corvel: ..." on standard
// error and exit code 1; results go to standard output.
class Session {
public:
    // `facts` may be null: the tool then knows only what the plug-in says.
    Session(const Plugin& plugin, Pace& pace, const ToolOptions& options, RadioFacts* facts, Progress& progress);

    // The exit code.
    int run();

    // Set from a signal handler: ends an exchange as the end of input does.
    static std::atomic<bool> interrupted;

private:
    int scan();
    int connect();
    int gatt();
    int read();
    int write();
    int notify();

    void* createInstance(const std::string& name, bool lowEnergy, bool quiet = false);
    bool createInstance(const std::string& name);
    bool search(void* instance, bool lowEnergy, bool quiet = false);
    bool findTarget();
    std::string hintForMissingTarget();
    bool connectTarget();
    void chooseFraming();
    bool send(const std::string& line);
    void printDevices(void* list, const char* mark);

    // The service of the connected device that holds `characteristic`;
    // nullopt when none does.
    std::optional<std::string> serviceOf(const std::string& characteristic);
    // Connects, finds the service of the command's characteristic and checks
    // that its properties allow `wanted` (any of those bits; 0: no check).
    // On failure: the message printed, false.
    bool openCharacteristic(unsigned wanted, const char* verb);
    std::optional<unsigned> propertiesOf(const std::string& service, const std::string& characteristic);
    std::string lost() const;
    int finish(int code);

    // Handles the queued events until `done` holds or `seconds` have passed;
    // true when it held. `descriptor` as for Pace::step; `each` runs after
    // every step.
    bool waitUntil(const std::function<bool()>& done, double seconds, int descriptor = -1,
                   const std::function<void()>& each = {});
    void handle(const Event& event);
    int fail(const std::string& message) const;
    std::string describeTarget() const;
    std::string valueText(const std::string& bytes) const;

    const Plugin& corvel_;
    Pace& pace_;
    const ToolOptions& options_;
    RadioFacts* facts_;
    Progress& progress_;
    void* handle_ = nullptr;
    int32_t id_ = 0;
    int32_t searchId_ = 0;  // the instance whose search is waited for
    bool scanEnded_ = false;
    bool connected_ = false;
    bool connectionFailed_ = false;
    std::string foundName_;
    std::string foundAddress_;
    std::string service_;     // read, write, notify: the service of the characteristic
    int64_t valuesSeen_ = 0;  // read, notify: values of the characteristic received
};

}  // namespace corvel::tool
