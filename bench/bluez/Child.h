#pragma once

// A measured program started by the driver: its standard input and output
// are pipes for the line protocol of Measure.h. It dies with the driver
// (PR_SET_PDEATHSIG) and is stopped by its process id: asked to quit, then
// killed if it has not left within a bounded time.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvel::bench::bluez {

class Child {
public:
    // Starts `argv` (argv[0] a path); check running().
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() const { return pid_ > 0; }
    void send(const std::string& line);
    // The next answer line (Measure.h's mark taken off), or nothing when none
    // came within `limit` (or the child left). Other lines are kept as notes.
    std::optional<std::string> receive(std::chrono::milliseconds limit);
    // Sends `line` and gives the answer.
    std::optional<std::string> ask(const std::string& line, std::chrono::milliseconds limit);
    // Stops (SIGSTOP) and resumes (SIGCONT) it, by its process id: while it
    // is held, the bus keeps what is sent to it.
    void hold();
    void release();
    // Asks it to quit and waits (bounded), then kills it by its process id.
    void stop();
    // The child's last few lines that were not answers (its diagnostic lines).
    std::string notes() const;

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
    std::vector<std::string> notes_;
};

}  // namespace corvel::bench::bluez
