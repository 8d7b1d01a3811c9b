#pragma once

// The host behind portable functions: clocks and time strings, page
// allocation, fatal exits, backtraces, image information, dynamic libraries,
// threads, sleeping, close-on-exec and the readiness poller. Every function
// here may be called from any thread unless its comment says otherwise.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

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

// Edge-triggered wait for read readiness on many descriptors, with a wake-up
// that other threads may trigger.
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

    // Creates the kernel event queue and its wake-up event, both close-on-exec.
    // Throws `platform_error` when the host refuses either.
    ReadinessPoller();
    // Closes the descriptors it created. Registrations end with them.
    ~ReadinessPoller();
    ReadinessPoller(const ReadinessPoller&) = delete;
    ReadinessPoller& operator=(const ReadinessPoller&) = delete;

    // Reports `fd` to `wait` with `tag` each time it becomes readable
    // (edge-triggered: once per change, not while it stays readable). Watching a
    // descriptor that is already watched replaces its tag. `tag` must not be
    // null (assertion "tag != nullptr"). Returns 0, or the errno of the refused
    // registration (EBADF for a closed descriptor, EPERM for a regular file).
    int watch(int fd, void* tag);

    // Ends the registration of `fd`; a descriptor that is not watched is ignored.
    void unwatch(int fd);

    // Blocks until a watched descriptor becomes readable, `timeoutMs`
    // milliseconds pass (negative: no limit; 0: only look) or `wake` is called,
    // then appends one tag per readable descriptor to `tags`, in the order the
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
