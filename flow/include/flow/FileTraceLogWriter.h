#pragma once

// Puts formatted trace records into numbered files: creates each file
// exclusively under a fresh index, never overwrites one, retries failed
// creations and writes for as long as it takes, keeps the total size of this
// process's old files under a limit, and reports trouble on standard error,
// through named issues and through the trace log's error callback.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "flow/FastRef.h"
#include "flow/Trace.h"

// The named problems of a trace log's file writer. Any thread; reference count atomic.
class IssuesList final : public ITraceLogIssuesReporter, public ThreadSafeReferenceCounted<IssuesList> {
public:
    IssuesList();
    ~IssuesList() override;
    void addIssue(std::string issue) override;
    void resolveIssue(std::string issue) override;
    void retrieveIssues(std::set<std::string>& out) const override;
    void addref() override { ThreadSafeReferenceCounted<IssuesList>::addref(); }
    void delref() override { ThreadSafeReferenceCounted<IssuesList>::delref(); }

private:
    struct IssuesListImpl;
    IssuesListImpl* impl;
};

// The host calls a trace file goes through. Tests replace them to make full disks and
// unwritable directories as root.
struct TraceFileSystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, size_t length);
};
// Installs `calls` (nullptr restores the host's). Before the files are used; the writer
// thread reads them.
void setTraceFileSystemCalls(const TraceFileSystemCalls* calls);

// Writer thread only, apart from construction. Reference count plain: one owner thread.
class FileTraceLogWriter final : public ITraceLogWriter {
public:
    // Stores the settings; opens nothing. `onError` runs on every creation or write
    // failure except EINTR and must be set. `maxLogsSize` 0 turns the clean-up off.
    FileTraceLogWriter(std::string directory,
                       std::string processName,
                       std::string baseFileName,
                       std::string extension,
                       std::string tracePartialFileSuffix,
                       uint64_t maxLogsSize,
                       std::function<void()> onError,
                       Reference<ITraceLogIssuesReporter> issues);
    // Does not close the descriptor: the trace log closes before it lets go.
    ~FileTraceLogWriter();

    // Cleans up old files, then creates the next index ("%s.%d.%d.%s%s": base name,
    // digits - 1, index, extension, suffix). EEXIST moves on to the next index; any
    // other failure reports and retries every TRACE_RETRY_OPEN_INTERVAL seconds.
    void open() override;
    void roll() override;
    // Closes the file once (EINTR counts as closed) and drops the partial-file suffix;
    // a failed rename leaves the suffix, after its "RenameFile" event.
    void close() override;
    // Writes every byte; a failure reports and retries every 0.1 s from the first byte
    // not yet written.
    void write(const std::string& text) override;
    void write(const StringRef& text) override;
    void write(const char* data, size_t length);
    // fsync; a failure is only printed.
    void sync() override;
    // Calls onError unless `err` is 0 or EINTR.
    void lastError(int err);
    // Strips this process's partial-file suffixes, then keeps the newest files up to
    // maxLogsSize and deletes the rest; errors end it silently.
    void cleanupTraceFiles();

    // The current file's path; empty when none is open.
    const std::string& currentFileName() const { return finalName; }

    void addref() override { ++referenceCount; }
    void delref() override {
        if (--referenceCount == 0)
            delete this;
    }

private:
    void setFinalName();

    int referenceCount = 1;
    std::string directory;
    std::string processName;
    std::string baseFileName;
    std::string extension;
    std::string finalName;
    std::string tracePartialFileSuffix;
    uint64_t maxLogsSize;
    int fileDescriptor = -1;
    int index = 0;
    Reference<ITraceLogIssuesReporter> issues;
    std::function<void()> onError;
};
