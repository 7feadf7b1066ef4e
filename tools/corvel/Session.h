#pragma once

#include "EventQueue.h"
#include "Pace.h"
#include "Plugin.h"
#include "ToolOptions.h"

#include <atomic>
#include <functional>
#include <string>

namespace corvel::tool {

// One run of a command on one plug-in instance: find the device, connect,
// exchange, report. Every failure is one line "corvel: ..." on standard
// error and exit code 1; results go to standard output.
class Session {
public:
    Session(const Plugin& plugin, Pace& pace, const ToolOptions& options);

    // The exit code.
    int run();

    // Set from a signal handler: ends an exchange as the end of input does.
    static std::atomic<bool> interrupted;

private:
    int scan();
    int connect();
    int gatt();

    bool createInstance(const std::string& name);
    bool search();
    bool findTarget();
    bool connectTarget();
    void chooseFraming();
    bool send(const std::string& line);
    void printDevices(void* list, const char* mark);

    // Handles the queued events until `done` holds or `seconds` have passed;
    // true when it held. `descriptor` as for Pace::step.
    bool waitUntil(const std::function<bool()>& done, double seconds, int descriptor = -1);
    void handle(const Event& event);
    int fail(const std::string& message) const;
    std::string describeTarget() const;

    const Plugin& corvel_;
    Pace& pace_;
    const ToolOptions& options_;
    void* handle_ = nullptr;
    int32_t id_ = 0;
    bool scanEnded_ = false;
    bool connected_ = false;
    bool connectionFailed_ = false;
    std::string foundName_;
    std::string foundAddress_;
};

}  // namespace corvel::tool
