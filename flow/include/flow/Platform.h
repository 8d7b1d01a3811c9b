#pragma once

// The host behind portable functions: clocks and time strings, page
// allocation, fatal exits, backtraces, image information, dynamic libraries,
// threads, sleeping, close-on-exec, the readiness poller, path names, files,
// the environment, directory listing, temporary files and machine and process
// statistics. Every function here may be called from any thread unless its
// comment says otherwise.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/Error.h"

// ---------------------------------------------------------------------------
// Clocks and time strings

// Seconds since the Unix epoch, from the wall clock (microsecond resolution).
double timer();

// Nanoseconds since the Unix epoch, from the wall clock. Computed in double
// precision, so it agrees with timer() * 1e9 to within a double's precision.
uint64_t timer_int();

// Monotonic seconds. Equals the wall clock at the first call in the process and
// afterwards advances only with the host's monotonic clock; later changes of
// the wall clock do not move it. Never decreases. Lock-free after the first call.
double timer_monotonic();

// Fills `out` with the local broken-down time of `*when`.
// Throws `platform_error` (after a SevError "GetLocalTimeError" event) when the
// time cannot be converted.
void getLocalTime(const time_t* when, struct tm* out);

// "YYYY-MM-DD HH:MM:SS.mmm +0000" for `epochs` seconds since the epoch, in UTC.
// Milliseconds are truncated, not rounded.
// Throws `platform_error` when the time cannot be broken down (not finite, or
// outside the years the C library can represent).
std::string epochsToGMTString(double epochs);

// ---------------------------------------------------------------------------
// Page allocation

// Returns `size` bytes of fresh, zero-filled, read-write anonymous memory. The
// memory is never given back. `allowLargePages` has no effect on this host.
// With `includeGuardPages` and the knob FAST_ALLOC_ALLOW_GUARD_PAGES, the
// length is rounded up to whole pages and one inaccessible page sits directly
// before and one directly after the returned range.
// Every mapped byte is added to the counter "/flow/platform/mmapBytes".
// Never fails: a failed mapping or protection prints the failing call to
// standard error and aborts the process.
void* allocate(size_t size, bool allowLargePages, bool includeGuardPages);

// Sets no quota on this host. A non-zero `size` consults the fault-injection
// hook ("setMemoryQuota", platform_error) and throws the injected error.
void setMemoryQuota(size_t size);

// ---------------------------------------------------------------------------
// Fatal exits

// Writes "ERROR: <message>" to standard error, logs a SevError event of type
// `type` with "Message" when a real (not simulated) network exists, flushes and
// closes the trace file and every stream, then leaves through _exit(status);
// a non-zero status aborts instead when the knob ABORT_ON_FAILURE is set.
extern "C" [[noreturn]] void criticalError(int status, const char* type, const char* message);

// Flushes and closes the trace file and every stream, then ends the process as
// criticalError does.
extern "C" [[noreturn]] void flushAndExit(int status);

// ---------------------------------------------------------------------------
// Crash handling and profiling hooks. They exist for callers; on this host they
// do nothing (crash handlers are recorded but never run).

extern std::vector<std::function<void()>> g_crashHandlerCallbacks;
void registerCrashHandlerCallback(void (*callback)());

void crashHandler(int sig);
void registerCrashHandler();
void profileHandler(int sig);
void setProfilingEnabled(int enabled);
void startProfiling();
void stopProfiling();
void setupRunLoopProfiler();
void stopRunLoopProfiler();
void platformInit();
void allocInstrumentationInit();

extern int64_t numProfilesDisabled;
extern int64_t numProfilesOverflowed;
extern int64_t numProfilesCaptured;
extern thread_local bool profileThread;

// The counter's value when called on the profiling thread, else 0.
int64_t getNumProfilesDisabled();
int64_t getNumProfilesOverflowed();
int64_t getNumProfilesCaptured();

// ---------------------------------------------------------------------------
// Dynamic libraries

// True when the library at `path` is already loaded into the process.
bool isLibraryLoaded(const char* path);
// Loads the library (local symbols, lazy binding). Returns null after a SevWarn
// "LoadLibraryFailed" event when it cannot be loaded.
void* loadLibrary(const char* path);
// Looks up `name` in `handle`. Returns null after a SevWarn "LoadFunctionFailed"
// event when it is not found.
void* loadFunction(void* handle, const char* name);
// Releases the library; returns dlclose's result.
int closeLibrary(void* handle);

// ---------------------------------------------------------------------------
// Threads

using THREAD_HANDLE = pthread_t;
using THREAD_FUNC_RETURN = void*;

// Starts a joinable thread that runs `func(arg)`. A non-zero `stackSize` is
// applied when the host accepts it; otherwise a SevWarnAlways
// "StartThreadInvalidStackSize" event is logged and the default stack is used.
// `name` is accepted and not applied to the operating-system thread.
// Failing to prepare or create the thread ends the process (criticalError with
// "ThreadAttributesError" or "ThreadCreationError"). A std::exception escaping
// `func` is printed with a backtrace and ends the process with status 1.
THREAD_HANDLE startThread(void* (*func)(void*), void* arg, int stackSize = 0, const char* name = nullptr);

// Joins a thread started by startThread; its return value is dropped.
int waitThread(THREAD_HANDLE thread);

// Does nothing on this host.
void setThreadPriority(int priority);

// Does nothing on this host.
void setAffinity(int processor);

// Sleeps the calling thread for `seconds`. A signal does not cut the sleep
// short: it resumes for the time that was left. A value that is not positive
// (or not a number) returns at once; one longer than the host can express
// sleeps as long as the host allows. Any thread.
void threadSleep(double seconds);

// Gives up the processor to another ready thread. Any thread.
void threadYield();

namespace platform {

// Logs SevWarn "OutOfMemorySimpleCounterReportFollows", reports every named
// counter at SevWarn and ends the process through
// criticalError(20, "OutOfMemory", "Out of memory").
[[noreturn]] void outOfMemory();

// Marks `fd` close-on-exec. A failure is not thrown: it logs a SevWarnAlways
// "PlatformSetCloseOnExecError" event (with the host's error; one per 60
// seconds on the network thread) and returns. Any thread.
void setCloseOnExec(int fd);

// Bytes that the socket `fd` still holds for sending (for TCP: sent but not yet
// acknowledged, plus not yet sent). -1 when `fd` is not a socket or the query
// fails. Any thread.
int socketSendQueueBytes(int fd);

// Edge-triggered wait for read (or, when asked, write) readiness on many
// descriptors, with a wake-up that other threads may trigger.
//
// Threads: the poller belongs to the thread that waits on it. `watch`,
// `unwatch` and `wait` are called on that thread only; `wake` may be called
// from any thread, also while the owner is blocked in `wait`. The owner must
// not destroy the poller while another thread may still call `wake`.
//
// Readiness counts as readable when data arrived and also when the peer hung
// up, reset the connection or the descriptor reports an error, so a waiter
// always learns that a read will not block.
//
// On this host a registration belongs to the open file, not to the descriptor
// number: when a watched descriptor has been duplicated (dup, fork), closing
// one copy does not end the registration, so `unwatch` before closing it.
class ReadinessPoller {
public:
    // Most tags that one `wait` appends.
    static constexpr int maxEventsPerWait = 128;

    // What a registration waits for. A hang-up, reset or error reports the
    // descriptor whichever is chosen.
    enum class Interest { Read, Write };

    // Creates the kernel event queue and its wake-up event, both close-on-exec.
    // Throws `platform_error` when the host refuses either.
    ReadinessPoller();
    // Closes the descriptors it created. Registrations end with them.
    ~ReadinessPoller();
    ReadinessPoller(const ReadinessPoller&) = delete;
    ReadinessPoller& operator=(const ReadinessPoller&) = delete;

    // Reports `fd` to `wait` with `tag` each time it becomes readable, or
    // writable for `Interest::Write` (edge-triggered: once per change, not
    // while it stays so; a descriptor already ready when watched is reported
    // once). Watching a descriptor that is already watched replaces its tag
    // and its interest. `tag` must not be null (assertion "tag != nullptr").
    // Returns 0, or the errno of the refused registration (EBADF for a closed
    // descriptor, EPERM for a regular file).
    int watch(int fd, void* tag, Interest interest = Interest::Read);

    // Ends the registration of `fd`; a descriptor that is not watched is ignored.
    void unwatch(int fd);

    // Blocks until a watched descriptor becomes ready, `timeoutMs`
    // milliseconds pass (negative: no limit; 0: only look) or `wake` is called,
    // then appends one tag per ready descriptor to `tags`, in the order the
    // host reported them, at most `maxEventsPerWait` per call; descriptors not
    // reported stay pending for the next call. `tags` is never cleared here.
    // A wake-up, a timeout or an interrupted wait appends nothing.
    void wait(int timeoutMs, std::vector<void*>& tags);

    // Makes a concurrent `wait` return, or else the next one. Wake-ups that
    // arrive before one `wait` collects them release that one `wait` only.
    // Returns 0, or -1 when the host refused. Any thread.
    int wake();

private:
    // Owns one descriptor: closed exactly once, by the destructor.
    class OwnedDescriptor {
    public:
        explicit OwnedDescriptor(int fd = -1) noexcept : fd(fd) {}
        ~OwnedDescriptor();
        OwnedDescriptor(const OwnedDescriptor&) = delete;
        OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
        int get() const noexcept { return fd; }

    private:
        int fd;
    };

    // Both are set in the constructor and never change, so `wake` may read
    // them from any thread that was handed the poller after construction.
    OwnedDescriptor queue;
    OwnedDescriptor wakeEvent;
};

namespace detail {
// Test seam: the host sleep that threadSleep calls (nanosleep unless a test
// replaces it). Returns the previous one. Not for production code.
using NanosleepFunction = int (*)(const struct timespec* request, struct timespec* remaining);
NanosleepFunction setNanosleepFunction(NanosleepFunction function);
} // namespace detail

// The program image: where it is loaded and which file it came from. Names that
// cannot be found read "unknown". On Linux the load address is the image's load
// bias (non-null for a position-independent executable).
struct ImageInfo {
    const void* offset = nullptr;
    std::string fileName = "unknown";
    std::string symbolFileName = "unknown";
};

// The program image, computed once per process.
ImageInfo getImageInfo();

// Fills `addresses` with up to `maxStackDepth` return addresses of the calling
// thread, innermost first; returns how many.
int raw_backtrace(void** addresses, int maxStackDepth);

// A ready-to-run symbolisation command for the frames: the command and the
// image, its load address, then " 0x<address>" for every frame but the first.
std::string format_backtrace(void** addresses, int numAddresses);

// format_backtrace of the calling thread's stack (at most 50 frames), without
// the frame of this function itself.
std::string get_backtrace();

} // namespace platform

// The image that contains `address`: its load address and its file path in
// both names; "unknown" names when the lookup fails.
platform::ImageInfo getImageInfo(const void* address);

// ---------------------------------------------------------------------------
// Failure conventions of the file, path and statistics functions below
//
// A failure of the host is described by a trace event (its type named with
// each function; the paths involved as details; "UnixErrorCode" and
// "UnixError" from the errno of the failing call) and then thrown as an
// `Error`. Functions that consult the fault-injection hook `should_inject_fault`
// throw `Error(code).asInjectedFault()` when it answers true; the name and code
// they pass are given with each function. All of them may be called from any
// thread unless a comment says otherwise.

template <class T>
class AsyncResult;
struct IPAddress;
struct Void;

namespace platform {

// ---------------------------------------------------------------------------
// Path names. Paths are byte strings; the separator is '/'.

// `directory` without its trailing '/'s, "/", then `filename` without its
// leading '/'s. Nothing else is normalised.
std::string joinPath(const std::string& directory, const std::string& filename);

// The lexically normalised path: empty components and "." dropped, ".." taking
// away the component before it (kept at the front of a relative path, dropped
// at the root). "." for a result that would be empty; no trailing '/' except
// the root. The file system is not consulted.
std::string cleanPath(const std::string& path);

// The path without its last component, ending in exactly one '/': "/a/" for
// "/a/b//"; "/" for a path under the root; "" for a single relative component.
std::string popPath(const std::string& path);

// True for the empty path and for a relative path none of whose components is
// "..". Meant for names that outside input may choose: such a path stays
// inside the directory it is joined to, whatever the text.
bool relativePathIsContained(const std::string& path);

// The absolute form of `path` (a trailing backslash is ignored). With
// `resolveLinks`, symbolic links are followed by the host; a path that does
// not exist is an error only with `mustExist`, and otherwise its missing tail
// is carried over lexically onto its nearest existing ancestor. Without
// `resolveLinks` the assertion "false" fails first (the mode is not supported
// here); with assertions disabled, the lexical form relative to the working
// directory is returned ('~' not expanded).
// Throws `platform_error` for an empty path, a missing path under `mustExist`,
// a relative path whose working directory is gone, or a missing path that
// starts with '~'; `io_error` for an I/O failure (EIO, EROFS). Each after a
// "AbsolutePathError" event ("Path"; SevError for io_error, else
// SevWarnAlways). Consults the hook ("abspath", platform_error).
std::string abspath(const std::string& path, bool resolveLinks = true, bool mustExist = false);

// popPath of abspath(path, resolveLinks, mustExist); throws as abspath does.
std::string parentDirectory(const std::string& path, bool resolveLinks = true, bool mustExist = false);

// The last component of abspath(path, true, false); "" for the root. Throws as
// abspath does.
std::string basename(const std::string& path);

// The working directory. Throws `platform_error` after a SevWarnAlways
// "GetWorkingDirectoryError" event when the host cannot give it (it was
// removed, for one).
std::string getWorkingDirectory();

// ---------------------------------------------------------------------------
// Environment and default paths

// True, with the value copied into `value`, when the variable is set (an empty
// value counts); false, and `value` untouched, otherwise. Not safe against a
// concurrent setEnvironmentVar.
bool getEnvironmentVar(const char* name, std::string& value);

// setenv(name, value, overwrite) and its result.
int setEnvironmentVar(const char* name, const char* value, int overwrite);

// "/usr/local/etc/ryxstore".
std::string getDefaultConfigPath();

// "/usr/local/etc/ryxstore/ryx.cluster".
std::string getDefaultClusterFilePath();

// ---------------------------------------------------------------------------
// Directories

// Creates `directory` and every missing parent, mode 0755 (less the umask).
// An existing directory is no error and logs nothing. Throws
// `file_not_writable` (EACCES), `io_error` (EIO, EROFS) or `platform_error`
// after a SevError "CreateDirectory" event ("Directory", the host error).
// Consults the hook ("createDirectory", platform_error) on entry and after each
// directory it created. Returns true.
bool createDirectory(const std::string& directory);

// Removes `directory` and everything under it, children first, without
// following symbolic links (a link is removed, its target kept). Returns the
// number of entries removed; 0 for a missing directory. Other failures throw
// systemErrorCodeToError() of the failing call after a SevError
// "EraseDirectoryRecursiveError" event ("Directory", the host error).
int eraseDirectoryRecursive(const std::string& directory);

// Does nothing on this host.
void makeTemporary(const char* fileName);

// The names of the regular files in `directory` that end with `extension`
// (a plain suffix; empty accepts all), sorted bytewise. A missing or
// unreadable directory gives no names. Throws as findFiles.
std::vector<std::string> listFiles(const std::string& directory, const std::string& extension = "");

// The names of the subdirectories of `directory`, "." and ".." included,
// sorted bytewise. Throws as findFiles.
std::vector<std::string> listDirectories(const std::string& directory);

// Appends the paths of every file under `path`: a directory's own files
// (sorted) before those of its subdirectories (in order). Never clears
// `result`. Throws as findFiles; what was appended before stays.
void findFilesRecursively(const std::string& path, std::vector<std::string>& result);

// findFilesRecursively as a coroutine that gives the run loop a turn while it
// scans. `result` belongs to the caller and must outlive the search. Network
// thread only.
AsyncResult<Void> findFilesRecursivelyAsync(std::string path, std::vector<std::string>* result);

// ---------------------------------------------------------------------------
// Temporary files

// A file that exists for the life of the object, named
// "<directory>/<prefix>-XXXX-XXXX-XXXX-XXXX" (X a random lower-case hex digit),
// created empty, exclusively and with mode 0600. Only the holder uses it; one
// thread at a time.
class TmpFile {
public:
    // In the system's temporary directory, prefix "ryxtmp".
    // Throws `io_error` after a SevInfo "TmpFile_CreateFileError" event
    // ("Filename") when the file cannot be created (a missing directory, a name
    // that exists) or the temporary directory cannot be found.
    TmpFile();
    // In `directory` (surrounding spaces, tabs and CRs removed), prefix "ryxtmp".
    explicit TmpFile(const std::string& directory);
    // In `directory` (trimmed as above) with `prefix`.
    TmpFile(const std::string& directory, const std::string& prefix);
    // destroyFile() when the path is not empty. A deletion that fails (beyond
    // the file being gone) is logged by deleteFile and then dropped.
    ~TmpFile();
    TmpFile(const TmpFile&) = delete;
    TmpFile& operator=(const TmpFile&) = delete;

    // readFileBytes(path, buffer, count): the bytes read.
    int64_t read(uint8_t* buffer, size_t count);
    // Replaces the whole content (writeFileBytes, not appending).
    void write(const uint8_t* data, size_t count);
    // Appends (writeFileBytes, appending).
    void append(const uint8_t* data, size_t count);
    // Deletes the file: true after a SevInfo "TmpFileDestroy_Success" event, false
    // (it was gone) after "TmpFileDestroy_Failed". Throws as deleteFile.
    bool destroyFile();
    const std::string& getFileName() const { return filename; }

private:
    void createTmpFile(const std::string& directory, const std::string& prefix);
    std::string filename;
};

// `text` without leading and trailing spaces, tabs and carriage returns (a
// line feed stays).
std::string removeWhitespace(const std::string& text);

namespace detail {
// Test seams for the statistics readers: the directory that stands for "/"
// when /proc and /sys are read ("" for the host's own). Not for production.
void setStatisticsRoot(const std::string& root);
const std::string& statisticsRoot();

// Parsers of the host's statistics texts. Each returns false for text that
// lacks what it needs; none reads past `text`.
// "MemTotal" and "MemAvailable" of /proc/meminfo, in bytes.
bool parseMemInfo(std::string_view text, int64_t& totalBytes, int64_t& availableBytes);
// The first "cpu" line of /proc/stat: idle + iowait, and the first 8 fields.
bool parseCpuLine(std::string_view text, uint64_t& idle, uint64_t& total);
// The first two fields of /proc/self/statm, in pages.
bool parseStatm(std::string_view text, uint64_t& sizePages, uint64_t& residentPages);
// Fields 1, 4, 5 and 8 of a block device's "stat": reads, read ms, writes,
// write ms.
bool parseBlockStat(std::string_view text, uint64_t& reads, uint64_t& readMs, uint64_t& writes, uint64_t& writeMs);
// One unsigned decimal counter (a /sys statistics file).
bool parseCounter(std::string_view text, uint64_t& value);
} // namespace detail

} // namespace platform

// ---------------------------------------------------------------------------
// Files

// True when `path` can be opened for reading.
bool fileExists(const std::string& path);
// True when `path` can be opened as a directory.
bool directoryExists(const std::string& path);
// The size from stat; 0 when stat fails.
int64_t fileSize(const std::string& path);
// The modification time from stat, whole seconds since the epoch; 0 when stat
// fails.
time_t fileModifiedTime(const std::string& path);

// Reads up to `count` bytes from the start of `path` into `buffer`; returns
// how many it read. Fewer than `count` logs SevInfo "ReadFileBytes_ShortRead"
// ("Filename", "Requested", "Actual"). Throws `io_error` after a SevInfo
// "ileBytes_FileOpenError" event ("Filename", host error) when the file cannot
// be opened.
int64_t readFileBytes(const std::string& path, uint8_t* buffer, int64_t count);

// The whole file. Throws `file_not_found` after SevInfo
// "ReadFileBytes_FileNotFound" ("Filename") when it cannot be opened;
// `file_too_large` after SevInfo "ReadFileBytes_FileTooLarge" ("FileSize",
// "InputMaxSize", "Filename") when larger than `maxSize` (exactly `maxSize` is
// read); `io_error` when fewer bytes can be read than its size (it shrank, or
// it is a directory), after "ReadFileBytes_ShortRead".
std::string readFileBytes(const std::string& path, int64_t maxSize);

// Writes `count` bytes to `path`, replacing it, or appending with `append`; a
// missing file is created (0666 less the umask). Throws `io_error` after a
// SevInfo "WriteFileBytes_FileOpenError" event when it cannot be opened, or a
// SevError "WriteFileBytes_WriteError" event ("Filename", host error) when a
// write or the close fails (a full disk may show only there).
void writeFileBytes(const std::string& path, const uint8_t* data, size_t count, bool append);

// writeFileBytes(path, content, size, false).
void writeFile(const std::string& path, const std::string& content);

// rename(from, to). Throws `io_error` after a SevError "RenameFile" event
// ("FromPath", "ToPath", host error). Consults the hook ("renameFile", io_error).
void renameFile(const std::string& fromPath, const std::string& toPath);

// Consults the hook ("renameFile", io_error) and does nothing else.
void renamedFile();

// Replaces `path` with `content` so that readers see the old or the new file,
// never a part: writes a new file beside it, fsyncs it (unless the network is
// simulated) and renames it over `path`. The new file keeps an existing
// file's owner, group and mode; a new path gets 0666 less the umask. In text
// mode the content ends at its first NUL. Throws `io_error` (after a SevWarn
// "AtomicReplace" event with the error, "Path" and host error); the
// permission-copy failures also log "ChownFailed" or "ChmodFailed" and remove
// the new file. Consults the hook ("atomicReplace", io_error) on entry and
// after the rename (which then has taken effect).
void atomicReplace(const std::string& path, const std::string& content, bool textMode = true);

// Removes `path`: true when removed, false when it did not exist (no event).
// Other failures throw systemErrorCodeToError() after a SevError "DeleteFile"
// event. Consults the hook ("deleteFile", platform_error) on entry and after
// the removal (which then has taken effect).
bool deleteFile(const std::string& path);

// ---------------------------------------------------------------------------
// Directory listing

// True when `mode` is a regular file and `name` ends with `extension`.
bool acceptFile(uint16_t mode, const std::string& name, const std::string& extension);
// True when `mode` is a directory.
bool acceptDirectory(uint16_t mode, const std::string& name, const std::string& extension);

// Lists `directory`: the regular files ending with `extension`, or with
// `directoriesOnly` the subdirectories, sorted bytewise; a missing or
// unreadable directory gives no names. An entry that vanished or a dangling
// link is skipped after a SevWarn "StatFailed" event; another stat failure (a
// link loop) ends the listing with `platform_error` after a SevError one
// ("Directory", "Extension", "Name", host error). With `async` (network thread
// only) the scan awaits g_network->yield(TaskPriority::Yielding) whenever more
// than TSC_YIELD_TIME time-stamp-counter cycles passed, outside simulation;
// releasing the result while it waits cancels it. The directory is closed on
// every way out. Consults the hook ("findFiles", platform_error).
AsyncResult<std::vector<std::string>> findFiles(std::string directory,
                                                std::string extension,
                                                bool directoriesOnly,
                                                bool async);

// ---------------------------------------------------------------------------
// Environment, user and executable

// The values of the environment entries that start with "RYX_KNOB_", without
// that prefix, in environment order. Not safe against a concurrent setenv.
std::vector<std::string> getEnvironmentKnobOptions();

// HOME when set, else the home directory of the real user's password entry,
// else "".
std::string getUserHomeDirectory();

// The path of the running executable (unresolved link text of
// /proc/self/exe); "" when it cannot be read.
std::string exePath();

// The path of the running executable, at most 1023 bytes. Throws
// `platform_error` through throwExecPathError (with an empty path) when it
// cannot be read or does not fit.
std::string getExecPath();

// Logs "GetPathError" (the error, "Path"; SevError for io_error, else
// SevWarnAlways) and throws `e`.
[[noreturn]] void throwExecPathError(Error e, const char* path);

// ---------------------------------------------------------------------------
// Machine and process statistics. The readers take the host's /proc and /sys
// (under platform::detail::statisticsRoot()).

struct MachineRAMInfo {
    int64_t total = 0;
    int64_t committed = 0;
    int64_t available = 0;
};

// Processor seconds of the calling thread (user + system). Throws
// `platform_error` after SevError "GetThreadCPUTime". Consults the hook
// ("getProcessorTimeThread", platform_error).
double getProcessorTimeThread();
// Processor seconds of the process. Throws `platform_error` after SevError
// "GetCPUTime" ("Who" 0). Consults the hook ("getProcessorTimeProcess").
double getProcessorTimeProcess();
// The process's virtual size in bytes. Throws `platform_error` after SevError
// "GetMemoryUsage".
uint64_t getMemoryUsage();
// The process's resident size in bytes. Throws `platform_error` after SevError
// "GetResidentMemoryUsage".
uint64_t getResidentMemoryUsage();
// Total, available and committed (total less available) physical memory.
// Throws `platform_error` after SevError "GetMachineMemInfo".
void getMachineRAMInfo(MachineRAMInfo& info);
// Free (available to this user) and total bytes of the file system holding
// `directory`, each at most INT64_MAX. Throws systemErrorCodeToError() after
// SevError "GetDiskBytesStatfsError". Consults the hook ("getDiskBytes").
void getDiskBytes(const std::string& directory, int64_t& free, int64_t& total);

// The disk record of the device holding `directory` (a partition reports its
// whole disk): [1] read ms, [2] write ms, [3] busy ms (their sum), [4] reads,
// [5] writes; the rest 0. A file system without a block device (tmpfs,
// overlay, network) gives zeros after a SevWarn
// "GetDiskStatisticsNoBlockDevice" event ("Directory"; one per 60 s). Throws
// systemErrorCodeToError() after SevError "GetDiskStatisticsStatfsError" when
// `directory` cannot be examined, or `platform_error` after SevError
// "IORegistryEntryCreateCFProperties" when the device's statistics cannot be
// read. Consults the hook ("getDiskStatistics").
std::vector<uint64_t> getDiskStatistics(const std::string& directory);

// The name of the interface that holds `address` (IPv4 or IPv6 entries only),
// or null. The text lives in a process-wide buffer that the next call
// overwrites: not for concurrent callers. Throws `platform_error` after
// SevWarnAlways "GetInterfaceAddrs" when the host cannot list its interfaces.
// Consults the hook ("getInterfaceName").
const char* getInterfaceName(const IPAddress& address);

// Bytes sent, bytes received and packets sent of the interface that holds
// `address` (c4 is always 0). Leaves the counters unchanged when no interface
// holds it. Throws `platform_error` after SevError
// "GetNetworkTrafficReadInterfacesError" when its statistics cannot be read.
// Consults the hook ("getNetworkTraffic").
void getNetworkTraffic(const IPAddress& address, uint64_t& c1, uint64_t& c2, uint64_t& c3, uint64_t& c4);

// Cumulative idle ticks (idle + iowait) and total ticks of all processors.
// Throws `platform_error` after SevError "GetMachineLoad". Consults the hook
// ("getMachineLoad").
void getMachineLoad(uint64_t& idleTime, uint64_t& totalTime, bool logDetails);

// What getSystemStatistics remembers between calls; owned by its caller.
struct SystemStatisticsState {
    double lastTime = 0;
    double lastClockThread = 0;
    double lastClockProcess = 0;
    uint64_t processLastSent = 0;
    uint64_t processLastReceived = 0;
    uint64_t processLastPacketsSent = 0;
    uint64_t processLastTrafficCounter4 = 0;
    uint64_t lastDisk[10] = {};
    uint64_t lastIdleTime = 0;
    uint64_t lastTotalTime = 0;
};

struct SystemStatistics {
    bool initialized = false;
    double elapsed = 0;
    double processCPUSeconds = 0;
    double threadCPUSeconds = 0;
    uint64_t processMemory = 0;
    uint64_t processResidentMemory = 0;
    int64_t diskTotalBytes = 0;
    int64_t diskFreeBytes = 0;
    double diskCounter0 = 0;
    double diskIdleSeconds = 0;
    double diskReadSeconds = 0;
    double diskWriteSeconds = 0;
    double diskReads = 0;
    double diskWrites = 0;
    uint64_t diskReadsTotal = 0;
    uint64_t diskWritesTotal = 0;
    double diskCounters6to9[4] = {};
    double megabitsSent = 0;
    double megabitsReceived = 0;
    uint64_t packetsSent = 0;
    uint64_t trafficCounter4 = 0;
    double machineCPUSeconds = 0;
    int64_t machineTotalRAM = 0;
    int64_t machineCommittedRAM = 0;
    int64_t machineAvailableRAM = 0;
};

// Readings of this call and rates since the previous one, whose memory is
// `*statState` (created on the first call; the caller deletes it). A counter
// that went down since then (a device reset) counts as unchanged. `ip` may be
// null (no traffic). An empty `dataDirectory` leaves the disk fields 0. Throws
// what the readers throw, except that a failed interface lookup only leaves
// the traffic fields 0.
SystemStatistics getSystemStatistics(const std::string& dataDirectory,
                                     const IPAddress* ip,
                                     SystemStatisticsState** statState,
                                     bool logDetails);
