#pragma once

// Reading what the corvel tool printed, for the tests that run it.
#include <gtest/gtest.h>

#include <pty.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace corvel::test {

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The received messages of a connect run, without their timestamps; every
// line of standard output must be one, stamped in seconds.
inline std::vector<std::string> messagesOf(const ChildResult& result) {
    std::vector<std::string> messages;
    static const std::regex stamped(R"(\[[0-9]+\.[0-9]{3}\] (.*))");
    for (const std::string& line : linesOf(result.out)) {
        std::smatch match;
        if (!std::regex_match(line, match, stamped)) {
            ADD_FAILURE() << "not a timestamped message: " << line;
            continue;
        }
        messages.push_back(match[1]);
    }
    return messages;
}

// Runs a program as from a terminal: its standard error is a pseudo-terminal
// (what a person watches), its standard output a pipe, its standard input
// empty. `environment` as for runChild. The terminal turns each "\n" into
// "\r\n". A child still running after `limit` is killed by its process id.
inline ChildResult runWithTerminalError(const std::vector<std::string>& arguments,
                                        const std::map<std::string, std::optional<std::string>>& environment,
                                        std::chrono::milliseconds limit) {
    ChildResult result;
    std::vector<std::string> variables = childEnvironment(environment);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& argument : args) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int terminal = -1;
    int device = -1;
    int out[2];
    if (openpty(&terminal, &device, nullptr, nullptr, nullptr) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        result.err = std::string("openpty or pipe: ") + std::strerror(errno);
        return result;
    }
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    fcntl(device, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, device, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(device);
    if (spawned != 0) {
        close(out[0]);
        close(terminal);
        result.err = "cannot start " + arguments.front() + ": " + std::strerror(spawned);
        return result;
    }
    int fds[2] = {out[0], terminal};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The terminal reads end with EIO once the child (its last holder) has gone.
    while (fds[0] >= 0 || fds[1] >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(polled, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i], buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    if (result.timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace corvel::test
