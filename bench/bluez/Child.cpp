/*
 * Runs a program as a child process and exchanges text lines with it over two pipes. The
 * constructor sets the pid and both descriptors only once pipes and fork have succeeded, so after
 * an earlier failure the other methods find -1 and do nothing. Incoming bytes gather in one buffer
 * that outlives each receive call, so a line split across reads, or several lines in one read,
 * come out whole and in order.
 */
#include "Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "Measure.h"

namespace corvel::bench::bluez {
namespace {
constexpr std::size_t kNotesKept = 8;
}  // namespace

Child::Child(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the dup2 copies on
    // descriptors 0 and 1 don't inherit the flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Tied to the driver's life: a driver killed by a timeout takes it along.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its copy of the write end, or read would never report end of file after
    // the child exits.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return;
    }
    pid_ = pid;
    toChild_ = in[1];
    fromChild_ = out[0];
}

Child::~Child() { stop(); }

void Child::send(const std::string& line) {
    if (toChild_ < 0) return;
    const std::string text = line + "\n";
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t wrote = write(toChild_, text.data() + sent, text.size() - sent);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        sent += static_cast<std::size_t>(wrote);
    }
}

std::optional<std::string> Child::receive(std::chrono::milliseconds limit) {
    // One deadline spans all rounds, so a stream of notes or interrupted polls can't extend the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (line.rfind(kAnswerMark, 0) == 0) return line.substr(std::strlen(kAnswerMark));
            if (notes_.size() == kNotesKept) notes_.erase(notes_.begin());
            notes_.push_back(std::move(line));
            continue;
        }
        if (fromChild_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{fromChild_, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t got = read(fromChild_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // End of file or a read error closes the pipe for good; the next round returns
            // nothing, since no complete line is left in the buffer.
            close(fromChild_);
            fromChild_ = -1;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> Child::ask(const std::string& line, std::chrono::milliseconds limit) {
    send(line);
    return receive(limit);
}

void Child::hold() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void Child::release() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

void Child::stop() {
    // A process held by SIGSTOP can't read "quit", so it is resumed first.
    release();
    if (pid_ <= 0) return;
    send("quit");
    if (toChild_ >= 0) close(toChild_);
    toChild_ = -1;
    int status = 0;
    bool gone = false;
    // 250 polls of 20 ms give the child about 5 seconds to leave.
    for (int i = 0; i < 250 && !gone; ++i) {
        gone = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // Makes a second stop, such as the destructor's, return early and never signal a reaped pid.
    pid_ = -1;
    if (fromChild_ >= 0) close(fromChild_);
    fromChild_ = -1;
}

std::string Child::notes() const {
    std::string text;
    for (const std::string& note : notes_) text += (text.empty() ? "" : " | ") + note;
    return text;
}

}  // namespace corvel::bench::bluez
