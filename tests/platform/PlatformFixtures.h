#pragma once

// Fixtures shared by the platform test programs: a scratch directory, the
// trace events of one type, a child process with its own credentials or
// environment, and a working-directory switch.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Trace.h"
#include "support/ScratchDir.h"
#include "support/TraceCapture.h"

namespace platformtest {

using ScratchDirectory = ::ScratchDir;

// Makes `directory` the working directory for the scope.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& directory) : previous(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous, ignored);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path previous;
};

// The written events of `type` among those captured since the last call.
inline std::vector<TraceEventFields> takeEvents(const std::string& type) {
    std::vector<TraceEventFields> found;
    for (const auto& event : takeCapturedTraceEvents()) {
        std::string eventType;
        if (event.write && event.fields.tryGetValue("Type", eventType) && eventType == type)
            found.push_back(event.fields);
    }
    return found;
}

// Every written event type captured since the last call, in order.
inline std::vector<std::string> takeEventTypes() {
    std::vector<std::string> types;
    for (const auto& event : takeCapturedTraceEvents()) {
        std::string eventType;
        if (event.write && event.fields.tryGetValue("Type", eventType))
            types.push_back(eventType);
    }
    return types;
}

// Runs `body` in a forked child and returns its exit status (body's result),
// or -1 when it did not exit normally. The child leaves through _exit, so no
// test state of the parent is torn down twice.
inline int runInChild(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
            status = 98;
        }
        fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The "UnixErrorCode" detail an event carries for errno `e`.
inline std::string unixErrorCode(int e) {
    char text[16];
    snprintf(text, sizeof(text), "%x", e);
    return text;
}

// The unprivileged user and group the EACCES cases run as.
constexpr uid_t nobodyId = 65534;

// In a child: gives up root for `nobodyId`. False when that is refused.
inline bool dropToNobody() {
    return setgroups(0, nullptr) == 0 && setgid(nobodyId) == 0 && setuid(nobodyId) == 0;
}

} // namespace platformtest
