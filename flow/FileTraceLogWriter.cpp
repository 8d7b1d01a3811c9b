/*
 * Writes trace records to a numbered series of files in one directory and keeps the files of one
 * process name under a size budget. open first prunes old files, then creates the next free name
 * exclusively, retrying until it succeeds; write loops until every byte is written; close renames
 * the file to drop the partial suffix. Open and write go through a replaceable table of calls, so
 * tests can substitute them. Failures go to stderr and to named issues, which are resolved once
 * the condition clears.
 */
#include "flow/FileTraceLogWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "flow/Arena.h"
#include "flow/Knobs.h"
#include "flow/Platform.h"
#include "flow/ThreadHelper.h"
#include "flow/TraceLog.h"
#include "flow/network.h"

// ---------------------------------------------------------------------------------------
// IssuesList

struct IssuesList::IssuesListImpl {
    // Mutable so the const retrieveIssues can lock it.
    mutable std::mutex mutex;
    // A set: adding an issue twice keeps one entry, and one resolve removes it.
    std::set<std::string> issues;
};

IssuesList::IssuesList() : impl(new IssuesListImpl()) {}

IssuesList::~IssuesList() {
    delete impl;
}

void IssuesList::addIssue(std::string issue) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->issues.insert(std::move(issue));
}

void IssuesList::resolveIssue(std::string issue) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->issues.erase(issue);
}

void IssuesList::retrieveIssues(std::set<std::string>& out) const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Adds to `out` without clearing it, so entries the caller already holds stay.
    out.insert(impl->issues.begin(), impl->issues.end());
}

// ---------------------------------------------------------------------------------------
// Host calls

namespace {

int hostOpen(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
ssize_t hostWrite(int fd, const void* data, size_t length) {
    return ::write(fd, data, length);
}
const TraceFileSystemCalls hostCalls{ &hostOpen, &hostWrite };

// Release/acquire: the writer thread that sees a test's table sees it filled in.
std::atomic<const TraceFileSystemCalls*> fileSystemCalls{ &hostCalls };

const TraceFileSystemCalls& calls() {
    // Never null: setTraceFileSystemCalls turns a null table into the host table.
    return *fileSystemCalls.load(std::memory_order_acquire);
}

std::string errorText(int err) {
    char buffer[256];
    // GNU strerror_r: the message may or may not live in `buffer`.
    const char* message = strerror_r(err, buffer, sizeof(buffer));
    return message ? message : "";
}

// When FLOW_KNOBS is null these fall back to a 1 second retry interval and a 1 byte pad.
double retryOpenInterval() {
    return FLOW_KNOBS ? FLOW_KNOBS->TRACE_RETRY_OPEN_INTERVAL : 1.0;
}

int zeroLengthFilePad() {
    return FLOW_KNOBS ? FLOW_KNOBS->ZERO_LENGTH_FILE_PAD : 1;
}

bool simulated() {
    ITraceNetworkView* net = getTraceNetworkView();
    return net && net->isSimulated();
}

constexpr const char* couldNotCreateIssue = "trace_log_could_not_create_file";
constexpr const char* writeErrorIssue = "trace_log_file_write_error";

} // namespace

void setTraceFileSystemCalls(const TraceFileSystemCalls* newCalls) {
    // Passing null restores the host calls.
    fileSystemCalls.store(newCalls ? newCalls : &hostCalls, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------
// FileTraceLogWriter

FileTraceLogWriter::FileTraceLogWriter(std::string directory,
                                       std::string processName,
                                       std::string baseFileName,
                                       std::string extension,
                                       std::string tracePartialFileSuffix,
                                       uint64_t maxLogsSize,
                                       std::function<void()> onError,
                                       Reference<ITraceLogIssuesReporter> issues)
  : directory(std::move(directory)), processName(std::move(processName)), baseFileName(std::move(baseFileName)),
    extension(std::move(extension)), tracePartialFileSuffix(std::move(tracePartialFileSuffix)),
    maxLogsSize(maxLogsSize), issues(std::move(issues)), onError(std::move(onError)) {}

FileTraceLogWriter::~FileTraceLogWriter() = default;

void FileTraceLogWriter::lastError(int err) {
    // Any nonzero errno other than EINTR runs onError.
    if (err != 0 && err != EINTR)
        onError();
}

void FileTraceLogWriter::setFinalName() {
    ASSERT(index > 0);
    // The width digit makes the bytewise order of names the numeric order of indices.
    int indexWidth = 0;
    // Counts digits beyond the first: index 7 gives width 0 and "base.0.7.ext", index 12 gives
    // width 1 and "base.1.12.ext", so "0.7" sorts before "1.12" bytewise although "7" sorts after
    // "12".
    for (int rest = index; rest >= 10; rest /= 10)
        ++indexWidth;
    // Keeps the width a single digit so the bytewise ordering holds.
    ASSERT(indexWidth < 10);
    finalName = format("%s.%d.%d.%s%s",
                       baseFileName.c_str(),
                       indexWidth,
                       index,
                       extension.c_str(),
                       tracePartialFileSuffix.c_str());
}

void FileTraceLogWriter::open() {
    // Pruning runs before the new file exists, so the budget counts only older files.
    cleanupTraceFiles();
    ++index;
    setFinalName();
    bool failedToCreate = false;
    for (;;) {
        // O_EXCL never reuses an existing file; a taken name moves on to the next index.
        fileDescriptor = calls().open(finalName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
        if (fileDescriptor >= 0)
            break;
        int err = errno;
        lastError(err);
        // A taken name moves to the next index at once, without sleeping.
        if (err == EEXIST) {
            ++index;
            setFinalName();
            continue;
        }
        // An interrupted call retries the same name immediately.
        if (err == EINTR)
            continue;
        // Any other error is reported and retried after a sleep, so open returns only once a file
        // exists.
        std::string text = errorText(err);
        fprintf(stderr, "ERROR: could not create trace log file `%s' (%d: %s)\n", finalName.c_str(), err, text.c_str());
        issues->addIssue(couldNotCreateIssue);
        failedToCreate = true;
        if (g_network) {
            std::string fileName = finalName;
            // The lambda holds copies because it runs later on the main thread; trackLatest keeps
            // the event visible until it is cleared after success.
            onMainThreadVoid([fileName, err, text]() {
                TraceEvent(SevWarnAlways, "TraceFileOpenError")
                    .detail("Filename", fileName)
                    .detail("ErrorCode", err)
                    .detail("Error", text)
                    .trackLatest("TraceFileOpenError");
            });
        }
        threadSleep(retryOpenInterval());
    }
    if (g_network)
        onMainThreadVoid([]() { clearLatestEventsWithPrefix("TraceFileOpenError"); });
    // The issue was raised only if this call failed at least once.
    if (failedToCreate)
        issues->resolveIssue(couldNotCreateIssue);
}

void FileTraceLogWriter::close() {
    if (fileDescriptor >= 0) {
        // One call only: Linux frees the descriptor even when close fails, so a retry
        // could close a descriptor another thread has just been given.
        if (::close(fileDescriptor) != 0 && errno != EINTR) {
            int err = errno;
            fprintf(stderr, "ERROR: close(%s): %d, %s\n", finalName.c_str(), err, errorText(err).c_str());
        }
        // Reset even after a failed close, so later write and sync calls do nothing.
        fileDescriptor = -1;
    }
    if (!tracePartialFileSuffix.empty() && !finalName.empty()) {
        try {
            // The name ends with the suffix added by setFinalName, so cutting its length yields
            // the final name, e.g. "x.ext.part" becomes "x.ext".
            renameFile(finalName, finalName.substr(0, finalName.size() - tracePartialFileSuffix.size()));
        } catch (Error&) {
            // Reported by its "RenameFile" event; the file keeps its suffix, and the next
            // clean-up of this process name strips it.
        }
    }
    // Cleared so a repeated close does not try the rename again.
    finalName.clear();
}

void FileTraceLogWriter::roll() {
    close();
    open();
}

void FileTraceLogWriter::write(const std::string& text) {
    write(text.data(), text.size());
}

void FileTraceLogWriter::write(const StringRef& text) {
    write(reinterpret_cast<const char*>(text.begin()), static_cast<size_t>(text.size()));
}

void FileTraceLogWriter::write(const char* data, size_t length) {
    // Nothing to do when no file is open or the text is empty.
    if (fileDescriptor < 0 || length == 0)
        return;
    bool failed = false;
    while (length > 0) {
        ssize_t written = calls().write(fileDescriptor, data, length);
        if (written > 0) {
            // Resume at the first unwritten byte, so no record stays half once space returns.
            data += written;
            length -= static_cast<size_t>(written);
            if (failed) {
                // The issue clears as soon as any bytes are written again.
                issues->resolveIssue(writeErrorIssue);
                failed = false;
            }
            continue;
        }
        // A zero-byte write carries no errno, so it reports error 0, which lastError ignores.
        int err = written < 0 ? errno : 0;
        failed = true;
        issues->addIssue(writeErrorIssue);
        fprintf(stderr, "Unexpected error [%d] (%s) when writing to trace file.\n", err, errorText(err).c_str());
        lastError(err);
        // Retries every 0.1 seconds with no limit, so write blocks until all bytes are written.
        threadSleep(0.1);
    }
}

void FileTraceLogWriter::sync() {
    if (fileDescriptor >= 0 && fsync(fileDescriptor) != 0) {
        int err = errno;
        fprintf(stderr, "ERROR: fsync(%s): %d, %s\n", finalName.c_str(), err, errorText(err).c_str());
    }
}

void FileTraceLogWriter::cleanupTraceFiles() {
    // No pruning in simulation, and a budget of 0 means none.
    if (simulated() || maxLogsSize == 0)
        return;
    try {
        // A file belongs to this process when its name starts with processName.
        auto ours = [this](const std::string& name) { return name.compare(0, processName.size(), processName) == 0; };
        if (!tracePartialFileSuffix.empty()) {
            // Partial files left behind are renamed first, so they are counted and pruned like
            // finished ones.
            for (const std::string& name : platform::listFiles(directory, tracePartialFileSuffix)) {
                if (!ours(name))
                    continue;
                renameFile(
                    platform::joinPath(directory, name),
                    platform::joinPath(directory, name.substr(0, name.size() - tracePartialFileSuffix.size())));
            }
        }
        std::vector<std::string> files;
        for (std::string& name : platform::listFiles(directory, extension))
            if (ours(name))
                files.push_back(std::move(name));
        // Descending order puts larger widths and indices first, so within one base name the
        // newest files come first.
        std::sort(files.begin(), files.end(), std::greater<std::string>());
        uint64_t total = 0;
        size_t kept = 0;
        // The file that crosses the budget is still kept: with a budget of 100, a pad of 1 and
        // three 60-byte files, totals reach 61 then 122, so two are kept and the third is deleted.
        while (kept < files.size() && total < maxLogsSize) {
            int64_t size = fileSize(platform::joinPath(directory, files[kept]));
            // A negative size counts as 0, and the pad makes even empty files use part of the
            // budget.
            total += static_cast<uint64_t>(std::max<int64_t>(size, 0)) +
                     static_cast<uint64_t>(std::max(zeroLengthFilePad(), 0));
            ++kept;
        }
        for (size_t i = kept; i < files.size(); ++i)
            deleteFile(platform::joinPath(directory, files[i]));
    } catch (Error&) {
        // Clean-up is best effort: the next file must be created all the same.
    }
}
