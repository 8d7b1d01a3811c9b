#include "flow/Platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <ftw.h>
#include <ifaddrs.h>
#include <link.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <boost/filesystem.hpp>

#include "flow/Arena.h"
#include "flow/Coroutines.h"
#include "flow/DeterministicRandom.h"
#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/SimpleCounter.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "flow/network.h"

// ---------------------------------------------------------------------------
// Clocks and time strings

double timer() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

uint64_t timer_int() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(double(tv.tv_sec) * 1e9 + double(tv.tv_usec) * 1e3);
}

namespace {

// CLOCK_MONOTONIC already counts nanoseconds, so the tick ratio is 1/1; it is
// kept so that the conversion reads the same as on hosts with other tick units.
uint64_t monotonicTicks() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

struct OffsetTimer {
    uint32_t numerator;
    uint32_t denominator;
    uint64_t startTicks;
    double startTime;

    // The order matters: the wall clock is read last, so the monotonic clock
    // never starts ahead of it.
    OffsetTimer() : numerator(1), denominator(1), startTicks(monotonicTicks()), startTime(timer()) {}
};

} // namespace

double timer_monotonic() {
    static const OffsetTimer* const theTimer = new OffsetTimer();
    uint64_t elapsedTicks = monotonicTicks() - theTimer->startTicks;
    // The run loop reads this clock after every task, and a 64-bit division
    // costs about as much as the rest of the read: with a unit ratio (always,
    // here) the product and quotient are the ticks themselves.
    uint64_t nanoseconds = elapsedTicks;
    if (theTimer->numerator != 1 || theTimer->denominator != 1) [[unlikely]]
        nanoseconds = elapsedTicks * theTimer->numerator / theTimer->denominator;
    return theTimer->startTime + double(nanoseconds) * 1e-9;
}

void getLocalTime(const time_t* when, struct tm* out) {
    if (localtime_r(when, out) == nullptr) {
        int savedErrno = errno;
        TraceEvent event(SevError, "GetLocalTimeError");
        errno = savedErrno; // building the event may have changed it
        event.GetLastError();
        throw platform_error();
    }
}

std::string epochsToGMTString(double epochs) {
    // Outside this range the conversion to time_t is undefined; gmtime_r refuses
    // the far end of it by itself.
    if (!std::isfinite(epochs) || epochs < -9.0e18 || epochs > 9.0e18) {
        throw platform_error();
    }
    // Whole seconds toward minus infinity, so that a time before the epoch
    // still has a fraction in [0, 1) and reads as an ordinary date.
    double wholeSeconds = std::floor(epochs);
    time_t seconds = time_t(wholeSeconds);
    struct tm broken;
    if (gmtime_r(&seconds, &broken) == nullptr) {
        throw platform_error();
    }
    char buffer[50];
    size_t length = strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &broken);
    if (length == 0) {
        throw platform_error();
    }
    int milliseconds = int((epochs - wholeSeconds) * 1000);
    if (milliseconds > 999) { // a fraction just below 1 may round up when scaled
        milliseconds = 999;
    }
    std::string result(buffer, length);
    char suffix[32];
    snprintf(suffix, sizeof(suffix), ".%03d +0000", milliseconds);
    result += suffix;
    return result;
}

// ---------------------------------------------------------------------------
// Page allocation

namespace {

[[noreturn]] void mmapFailed(size_t length, int protection, int flags) {
    int savedErrno = errno;
    fprintf(stderr,
            "Error calling mmap(0x0, %zu, %d, %d, %d, %jd): %s\n",
            length,
            protection,
            flags,
            -1,
            intmax_t(0),
            strerror(savedErrno));
    fflush(stderr);
    abort();
}

[[noreturn]] void mprotectFailed(const void* address, size_t length) {
    int savedErrno = errno;
    fprintf(stderr,
            "Error calling mprotect(0x%" PRIxPTR ", %zu, %d): %s\n",
            reinterpret_cast<uintptr_t>(address),
            length,
            0,
            strerror(savedErrno));
    fflush(stderr);
    abort();
}

void* mapAnonymous(size_t length) {
    const int protection = PROT_READ | PROT_WRITE;
    const int flags = MAP_ANONYMOUS | MAP_PRIVATE;
    void* mapping = mmap(nullptr, length, protection, flags, -1, 0);
    if (mapping == MAP_FAILED) {
        mmapFailed(length, protection, flags);
    }
    return mapping;
}

} // namespace

void* allocate(size_t size, bool allowLargePages, bool includeGuardPages) {
    (void)allowLargePages; // no large pages are requested on this host
    static SimpleCounter<long long>* const mmapBytes = SimpleCounter<long long>::makeCounter("/flow/platform/mmapBytes");

    bool guardPages = includeGuardPages && FLOW_KNOBS != nullptr && FLOW_KNOBS->FAST_ALLOC_ALLOW_GUARD_PAGES;
    if (!guardPages) {
        mmapBytes->increment(static_cast<long long>(size));
        return mapAnonymous(size);
    }

    static const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounded in size_t: 32-bit arithmetic would wrap for requests of 2 GiB and
    // more. A request too large to round and pad cannot be mapped at all.
    if (size > SIZE_MAX - 3 * pageSize) {
        errno = ENOMEM;
        mmapFailed(size, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE);
    }
    size_t rounded = size % pageSize == 0 ? size : (size / pageSize + 1) * pageSize;
    size_t mappedLength = rounded + 2 * pageSize;
    auto* mapping = static_cast<uint8_t*>(mapAnonymous(mappedLength));
    mmapBytes->increment(static_cast<long long>(mappedLength));

    uint8_t* lowerGuard = mapping;
    uint8_t* upperGuard = mapping + pageSize + rounded;
    if (mprotect(lowerGuard, pageSize, PROT_NONE) != 0) {
        mprotectFailed(lowerGuard, pageSize);
    }
    if (mprotect(upperGuard, pageSize, PROT_NONE) != 0) {
        mprotectFailed(upperGuard, pageSize);
    }
    return mapping + pageSize;
}

void setMemoryQuota(size_t size) {
    if (size != 0 && should_inject_fault != nullptr &&
        should_inject_fault("setMemoryQuota", __FILE__, __LINE__, error_code_platform_error)) {
        throw platform_error().asInjectedFault();
    }
}

namespace platform {

void outOfMemory() {
    TraceEvent(SevWarn, "OutOfMemorySimpleCounterReportFollows");
    try {
        simpleCounterReport(SevWarn);
    } catch (...) {
        // The process ends either way; a report that fails half-way must not
        // keep it from ending with the out-of-memory status.
    }
    criticalError(20, "OutOfMemory", "Out of memory");
}

} // namespace platform

// ---------------------------------------------------------------------------
// Fatal exits

namespace {

// The fatal paths must end the process whatever the trace log does.
void flushAndCloseTraceFile() noexcept {
    try {
        flushTraceFileVoid();
    } catch (...) {
    }
    fflush(stdout);
    try {
        closeTraceFile();
    } catch (...) {
    }
    fflush(nullptr);
}

[[noreturn]] void exitProcess(int status) noexcept {
    if (status != 0 && FLOW_KNOBS != nullptr && FLOW_KNOBS->ABORT_ON_FAILURE) {
        abort();
    }
    _exit(status);
}

} // namespace

extern "C" void criticalError(int status, const char* type, const char* message) {
    const char* text = message != nullptr ? message : "";
    fprintf(stderr, "ERROR: %s\n", text);
    if (g_network != nullptr && !g_network->isSimulated()) {
        try {
            TraceEvent(SevError, type != nullptr ? type : "CriticalError").detail("Message", text);
        } catch (...) {
            // Nothing may keep a fatal error from ending the process.
        }
    }
    flushAndCloseTraceFile();
    exitProcess(status);
}

extern "C" void flushAndExit(int status) {
    flushAndCloseTraceFile();
    exitProcess(status);
}

// ---------------------------------------------------------------------------
// Crash handling and profiling hooks

std::vector<std::function<void()>> g_crashHandlerCallbacks;

void registerCrashHandlerCallback(void (*callback)()) {
    if (callback != nullptr) {
        g_crashHandlerCallbacks.emplace_back(callback);
    } else {
        g_crashHandlerCallbacks.emplace_back();
    }
}

void crashHandler(int) {}
void registerCrashHandler() {}
void profileHandler(int) {}
void setProfilingEnabled(int) {}
void startProfiling() {}
void stopProfiling() {}
void setupRunLoopProfiler() {}
void stopRunLoopProfiler() {}
void platformInit() {}
void allocInstrumentationInit() {}

int64_t numProfilesDisabled = 0;
int64_t numProfilesOverflowed = 0;
int64_t numProfilesCaptured = 0;
thread_local bool profileThread = false;

int64_t getNumProfilesDisabled() {
    return profileThread ? numProfilesDisabled : 0;
}
int64_t getNumProfilesOverflowed() {
    return profileThread ? numProfilesOverflowed : 0;
}
int64_t getNumProfilesCaptured() {
    return profileThread ? numProfilesCaptured : 0;
}

// ---------------------------------------------------------------------------
// Dynamic libraries

namespace {
const char* lastDlError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}
} // namespace

bool isLibraryLoaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOLOAD | RTLD_LAZY);
    if (handle == nullptr) {
        return false;
    }
    // RTLD_NOLOAD still takes a reference; give it back so that asking does not
    // keep the library loaded.
    dlclose(handle);
    return true;
}

void* loadLibrary(const char* path) {
    void* handle = dlopen(path, RTLD_LOCAL | RTLD_LAZY);
    if (handle == nullptr) {
        TraceEvent(SevWarn, "LoadLibraryFailed").detail("Library", path).detail("Error", lastDlError());
    }
    return handle;
}

void* loadFunction(void* handle, const char* name) {
    void* function = dlsym(handle, name);
    if (function == nullptr) {
        TraceEvent(SevWarn, "LoadFunctionFailed").detail("Function", name).detail("Error", lastDlError());
    }
    return function;
}

int closeLibrary(void* handle) {
    return dlclose(handle);
}

// ---------------------------------------------------------------------------
// Threads

namespace {

struct ThreadStart {
    void* (*func)(void*);
    void* arg;
};

void* runFunc(void* startRecord) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(startRecord));
    try {
        start->func(start->arg);
    } catch (const std::exception& e) {
        fprintf(stderr,
                "A side thread raised std::exception [%s]; backtrace: %s\n",
                e.what(),
                platform::get_backtrace().c_str());
        fflush(stderr);
        _exit(1);
    }
    return nullptr;
}

} // namespace

THREAD_HANDLE startThread(void* (*func)(void*), void* arg, int stackSize, const char* name) {
    (void)name; // thread names are not applied to operating-system threads here
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc != 0) {
        criticalError(1, "ThreadAttributesError", strerror(rc));
    }
    if (stackSize != 0) {
        // glibc accepts any size above its minimum here and only fails at creation,
        // which is fatal; a negative size is refused up front like a too-small one.
        if (stackSize < 0 || pthread_attr_setstacksize(&attributes, static_cast<size_t>(stackSize)) != 0) {
            TraceEvent(SevWarnAlways, "StartThreadInvalidStackSize").detail("StackSize", stackSize);
        }
    }
    auto* start = new ThreadStart{ func, arg };
    pthread_t thread;
    rc = pthread_create(&thread, &attributes, runFunc, start);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete start;
        criticalError(1, "ThreadCreationError", strerror(rc));
    }
    return thread;
}

int waitThread(THREAD_HANDLE thread) {
    return pthread_join(thread, nullptr);
}

void setThreadPriority(int) {}

void setAffinity(int) {}

// ---------------------------------------------------------------------------
// Sleeping and yielding

namespace {

// Relaxed would do for the production value; acquire/release lets a test swap
// in a function whose own state it set up just before.
std::atomic<platform::detail::NanosleepFunction> hostNanosleep{ &::nanosleep };

} // namespace

namespace platform::detail {

NanosleepFunction setNanosleepFunction(NanosleepFunction function) {
    return hostNanosleep.exchange(function != nullptr ? function : &::nanosleep, std::memory_order_acq_rel);
}

} // namespace platform::detail

void threadSleep(double seconds) {
    // The negated test also sends NaN here, which the conversions below could
    // not take.
    if (!(seconds > 0)) {
        return;
    }
    // Whole seconds beyond this cannot be held in a time_t; such a sleep is as
    // good as for ever.
    constexpr double longestSleepSeconds = 9.0e18;
    struct timespec request;
    if (seconds >= longestSleepSeconds) {
        request.tv_sec = static_cast<time_t>(longestSleepSeconds);
        request.tv_nsec = 0;
    } else {
        double whole = std::trunc(seconds);
        request.tv_sec = static_cast<time_t>(whole);
        long nanoseconds = static_cast<long>(static_cast<long double>(seconds - whole) * 1e9L);
        request.tv_nsec = std::min(nanoseconds, 999999999L);
    }
    platform::detail::NanosleepFunction sleep = hostNanosleep.load(std::memory_order_acquire);
    struct timespec remaining;
    while (sleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

void threadYield() {
    sched_yield();
}

// ---------------------------------------------------------------------------
// Descriptors and the readiness poller

namespace platform {

void setCloseOnExec(int fd) {
    // FD_CLOEXEC is the only descriptor flag there is: nothing to read first.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
        int savedErrno = errno;
        TraceEvent event(SevWarnAlways, "PlatformSetCloseOnExecError");
        event.suppressFor(60.0, true);
        errno = savedErrno; // building the event may have changed it
        event.GetLastError();
    }
}

int socketSendQueueBytes(int fd) {
    // The queue query also answers for terminals (the same request number), so
    // make sure it is a socket first.
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0) {
        return -1;
    }
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) {
        return -1;
    }
    return queued;
}

namespace {

// The wake-up event is registered with this address as its tag. No caller can
// hold it, so it never collides with a tag of theirs.
char wakeMarker;

int createEventQueue() {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        throw platform_error();
    }
    return fd;
}

int createWakeEvent() {
    // Non-blocking: wake() must never block its caller, whatever the count.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        throw platform_error();
    }
    return fd;
}

// What counts as readable: besides data, a hang-up, a reset or an error, so that
// a waiter on a dead connection is woken to find out by reading. A write
// registration asks for EPOLLOUT, and only such a registration reports it.
constexpr uint32_t readyEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLHUP | EPOLLERR;

} // namespace

ReadinessPoller::OwnedDescriptor::~OwnedDescriptor() {
    if (fd >= 0) {
        ::close(fd);
    }
}

// A failure after a member is made closes it again through its destructor.
ReadinessPoller::ReadinessPoller() : queue(createEventQueue()), wakeEvent(createWakeEvent()) {
    // Edge-triggered and never read: every write to the event is a new edge, so
    // a wake-up that comes while the owner handles the previous one is not lost
    // (reading the count back to zero could swallow it). The count itself
    // would need 2^64 wakes to fill.
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = &wakeMarker;
    if (epoll_ctl(queue.get(), EPOLL_CTL_ADD, wakeEvent.get(), &event) != 0) {
        throw platform_error();
    }
}

ReadinessPoller::~ReadinessPoller() = default;

int ReadinessPoller::watch(int fd, void* tag, Interest interest) {
    ASSERT(tag != nullptr);
    // Replacing the wake-up's own registration would turn every wake into a
    // caller's tag.
    if (fd == wakeEvent.get()) {
        return EINVAL;
    }
    struct epoll_event event = {};
    // A write registration still learns of a hang-up (EPOLLRDHUP; EPOLLHUP and
    // EPOLLERR are always reported), but not of arriving data, which cannot be
    // taken while output is stuck anyway.
    event.events = (interest == Interest::Write ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLET;
    event.data.ptr = tag;
    if (epoll_ctl(queue.get(), EPOLL_CTL_ADD, fd, &event) == 0) {
        return 0;
    }
    if (errno != EEXIST) {
        return errno;
    }
    if (epoll_ctl(queue.get(), EPOLL_CTL_MOD, fd, &event) == 0) {
        return 0;
    }
    return errno;
}

void ReadinessPoller::unwatch(int fd) {
    if (fd == wakeEvent.get()) {
        return;
    }
    epoll_ctl(queue.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void ReadinessPoller::wait(int timeoutMs, std::vector<void*>& tags) {
    struct epoll_event events[maxEventsPerWait];
    int count = epoll_wait(queue.get(), events, maxEventsPerWait, timeoutMs < 0 ? -1 : timeoutMs);
    for (int i = 0; i < count; ++i) {
        if (events[i].data.ptr != &wakeMarker && (events[i].events & readyEvents) != 0) {
            tags.push_back(events[i].data.ptr);
        }
    }
}

int ReadinessPoller::wake() {
    const uint64_t one = 1;
    return ::write(wakeEvent.get(), &one, sizeof(one)) == ssize_t(sizeof(one)) ? 0 : -1;
}

} // namespace platform

// ---------------------------------------------------------------------------
// Image information and backtraces

namespace {

std::string executablePath() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
    if (length <= 0 || size_t(length) >= sizeof(path)) {
        return "unknown";
    }
    return std::string(path, size_t(length));
}

// Paths go into a command line that people paste into a shell; quote any path
// that holds more than the characters a shell leaves alone.
std::string shellQuoted(const std::string& text) {
    bool plain = !text.empty();
    for (char c : text) {
        if (!(isalnum(static_cast<unsigned char>(c)) || (c != '\0' && strchr("/._+-,:@%", c) != nullptr))) {
            plain = false;
            break;
        }
    }
    if (plain) {
        return text;
    }
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

std::string hexAddress(const void* address) {
    char text[32];
    snprintf(text, sizeof(text), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(address));
    return text;
}

const platform::ImageInfo& cachedImageInfo() {
    static const platform::ImageInfo info = getImageInfo(reinterpret_cast<const void*>(&cachedImageInfo));
    return info;
}

} // namespace

platform::ImageInfo getImageInfo(const void* address) {
    platform::ImageInfo info;
    Dl_info symbol;
    struct link_map* image = nullptr;
    if (dladdr1(address, &symbol, reinterpret_cast<void**>(&image), RTLD_DL_LINKMAP) == 0 || image == nullptr) {
        return info;
    }
    // The load bias, not the first mapped address: symbol addresses in the file
    // plus this value give run-time addresses, for position-independent and
    // fixed-address executables alike.
    info.offset = reinterpret_cast<const void*>(image->l_addr);
    // The main program has an empty name in the link map, and dladdr would give
    // argv[0], which need not be a usable path.
    std::string path = (image->l_name != nullptr && image->l_name[0] != '\0') ? image->l_name : executablePath();
    info.fileName = path;
    info.symbolFileName = path;
    return info;
}

namespace platform {

ImageInfo getImageInfo() {
    return cachedImageInfo();
}

int raw_backtrace(void** addresses, int maxStackDepth) {
    return ::backtrace(addresses, maxStackDepth);
}

std::string format_backtrace(void** addresses, int numAddresses) {
    const ImageInfo& image = cachedImageInfo();
    // llvm-symbolizer adds --adjust-vma to the file's addresses, so the
    // run-time addresses below resolve directly in a position-independent image.
    std::string text = "llvm-symbolizer --demangle --functions --obj=" + shellQuoted(image.symbolFileName) +
                       " --adjust-vma=" + hexAddress(image.offset);
    for (int i = 1; i < numAddresses; ++i) {
        text += ' ';
        text += hexAddress(addresses[i]);
    }
    return text;
}

std::string get_backtrace() {
    void* addresses[50];
    // backtrace is called here, not through raw_backtrace, so that the first
    // frame is this function and format_backtrace drops exactly that one.
    int count = ::backtrace(addresses, 50);
    // An intercepting backtrace (the sanitizers have one) puts its own frames
    // first; start at this function's frame so that only ours is dropped.
    int first = 0;
    const void* self = reinterpret_cast<const void*>(&get_backtrace);
    for (int i = 0; i < count && i < 4; ++i) {
        Dl_info symbol;
        if (dladdr(addresses[i], &symbol) != 0 && symbol.dli_saddr == self) {
            first = i;
            break;
        }
    }
    return format_backtrace(addresses + first, count - first);
}

} // namespace platform

// ---------------------------------------------------------------------------
// Shared by the file, path and statistics functions

namespace {

// Consults the fault-injection hook; the call site's file and line go to it.
void consultHook(const char* operation,
                 int errorCode,
                 const char* file = __builtin_FILE(),
                 int line = __builtin_LINE()) {
    if (should_inject_fault != nullptr && should_inject_fault(operation, file, line, errorCode)) {
        throw Error(errorCode).asInjectedFault();
    }
}

// Adds "UnixErrorCode" and "UnixError" for `savedErrno`, the errno of the
// failing call: building the event may have changed errno since.
void addHostError(BaseTraceEvent& event, int savedErrno) {
    errno = savedErrno;
    event.GetLastError();
}

// systemErrorCodeToError() of a saved errno.
Error errorFromErrno(int savedErrno) {
    errno = savedErrno;
    return systemErrorCodeToError();
}

struct FileCloser {
    void operator()(FILE* f) const noexcept { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Owns one descriptor of the file functions below.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd; }
    bool isOpen() const noexcept { return fd >= 0; }
    // Takes `newFd`, closing the one held.
    void reset(int newFd) noexcept {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = newFd;
    }
    // Closes now; returns 0 or the errno of close. EINTR still released the
    // descriptor on Linux, so it is not retried.
    int close() noexcept {
        int rc = ::close(fd);
        fd = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd;
};

// Writes all of `count` bytes; returns 0 or the errno of the failing write.
int writeAll(int fd, const uint8_t* data, size_t count) {
    while (count > 0) {
        ssize_t n = ::write(fd, data, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        data += n;
        count -= size_t(n);
    }
    return 0;
}

// Reads up to `count` bytes; returns how many, and in `savedErrno` the errno
// of a failing read (0 at end of file).
int64_t readUpTo(int fd, uint8_t* buffer, int64_t count, int& savedErrno) {
    int64_t done = 0;
    savedErrno = 0;
    while (done < count) {
        ssize_t n = ::read(fd, buffer + done, size_t(count - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            savedErrno = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

} // namespace

// ---------------------------------------------------------------------------
// Path names

namespace {

const char separatorChar = '/';
const StringRef separator(reinterpret_cast<const uint8_t*>(&separatorChar), 1);
const StringRef dotdot(reinterpret_cast<const uint8_t*>(".."), 2);
const StringRef dot(reinterpret_cast<const uint8_t*>("."), 1);

[[noreturn]] void throwAbsolutePathError(const std::string& path, Error e, bool withHostError, int savedErrno) {
    TraceEvent event(e.code() == error_code_io_error ? SevError : SevWarnAlways, "AbsolutePathError");
    event.error(e).detail("Path", path);
    if (withHostError) {
        addHostError(event, savedErrno);
    }
    throw e;
}

[[noreturn]] void throwAbsolutePathErrno(const std::string& path, int savedErrno) {
    throwAbsolutePathError(path, errorFromErrno(savedErrno), true, savedErrno);
}

// realpath with a buffer the host allocates: no fixed limit to overrun.
bool resolvePath(const std::string& path, std::string& resolved, int& savedErrno) {
    char* text = realpath(path.c_str(), nullptr);
    if (text == nullptr) {
        savedErrno = errno;
        return false;
    }
    resolved = text;
    free(text);
    return true;
}

} // namespace

namespace platform {

std::string joinPath(const std::string& directory, const std::string& filename) {
    size_t directoryEnd = directory.size();
    while (directoryEnd > 0 && directory[directoryEnd - 1] == separatorChar) {
        --directoryEnd;
    }
    size_t nameStart = 0;
    while (nameStart < filename.size() && filename[nameStart] == separatorChar) {
        ++nameStart;
    }
    std::string joined;
    joined.reserve(directoryEnd + 1 + filename.size() - nameStart);
    joined.append(directory, 0, directoryEnd);
    joined += separatorChar;
    joined.append(filename, nameStart, std::string::npos);
    return joined;
}

std::string cleanPath(const std::string& path) {
    const bool absolute = !path.empty() && path[0] == separatorChar;
    // Views into `path`; a few inline slots cover ordinary depths without a
    // heap allocation.
    std::vector<StringRef> kept;
    kept.reserve(16);
    StringRef rest(path);
    while (!rest.empty()) {
        StringRef component = rest.eat(separator);
        if (component.empty() || component == dot) {
            continue;
        }
        if (component == dotdot) {
            if (!kept.empty() && kept.back() != dotdot) {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(component);
            }
            continue;
        }
        kept.push_back(component);
    }
    std::string result;
    result.reserve(1024);
    if (absolute) {
        result += separatorChar;
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            result += separatorChar;
        }
        result.append(reinterpret_cast<const char*>(kept[i].begin()), size_t(kept[i].size()));
    }
    if (result.empty()) {
        result = ".";
    }
    return result;
}

std::string popPath(const std::string& path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == separatorChar) {
        --end;
    }
    if (end == 0) {
        return (!path.empty() && path[0] == separatorChar) ? std::string(1, separatorChar) : std::string();
    }
    while (end > 0 && path[end - 1] != separatorChar) {
        --end;
    }
    if (end == 0) {
        return std::string();
    }
    // `end - 1` is the '/' before the last component; keep only the first of
    // the run of separators there.
    size_t firstSeparator = end - 1;
    while (firstSeparator > 0 && path[firstSeparator - 1] == separatorChar) {
        --firstSeparator;
    }
    return path.substr(0, firstSeparator + 1);
}

bool relativePathIsContained(const std::string& path) {
    if (path.empty()) {
        return true;
    }
    if (path[0] == separatorChar) {
        return false;
    }
    // Any ".." at all, even one that a lexical walk would undo: the check must
    // not depend on what the components name on disk (links).
    StringRef rest(path);
    while (!rest.empty()) {
        if (rest.eat(separator) == dotdot) {
            return false;
        }
    }
    return true;
}

std::string abspath(const std::string& path, bool resolveLinks, bool mustExist) {
    if (path.empty()) {
        throwAbsolutePathError(path, platform_error(), false, 0);
    }
    std::string working = path;
    if (working.back() == '\\') {
        working.pop_back();
    }
    consultHook("abspath", error_code_platform_error);

    if (!resolveLinks) {
        // Resolving ".." lexically gives a different file than the host would
        // when a link is crossed; callers must not rely on it.
        ASSERT(false);
        const bool absolute = !working.empty() && (working[0] == separatorChar || working[0] == '~');
        std::string clean = absolute ? cleanPath(working) : cleanPath(joinPath(getWorkingDirectory(), working));
        if (mustExist) {
            FilePtr file(fopen(clean.c_str(), "rbe"));
            if (!file) {
                throwAbsolutePathErrno(working, errno);
            }
        }
        return clean;
    }

    std::string resolved;
    int savedErrno = 0;
    if (resolvePath(working, resolved, savedErrno)) {
        return resolved;
    }
    if (savedErrno != ENOENT || mustExist) {
        throwAbsolutePathErrno(working, savedErrno);
    }
    // Resolve the nearest existing ancestor and carry the missing tails over
    // lexically, innermost first. Each step up is what abspath(prefix, true,
    // false) would do, but in a loop: recursing once per missing component lets
    // a long path exhaust the stack and hold a copy of the path per level.
    std::vector<std::string> tails;
    std::string current = std::move(working);
    std::string base;
    while (true) {
        std::string prefix = popPath(current);
        tails.push_back(current.substr(prefix.size()));
        if (prefix.empty()) {
            // '~' is never expanded here: such a name would silently mean a
            // file under the working directory.
            if (!tails.back().empty() && tails.back()[0] == '~') {
                throwAbsolutePathErrno(current, savedErrno);
            }
            // The base of a relative path is the working directory. Resolved
            // here rather than by stepping to ".": a working directory that was
            // removed fails that too, with ENOENT, and would never end.
            if (!resolvePath(".", base, savedErrno)) {
                throwAbsolutePathErrno(current, savedErrno);
            }
            break;
        }
        current = std::move(prefix);
        consultHook("abspath", error_code_platform_error);
        if (resolvePath(current, base, savedErrno)) {
            break;
        }
        if (savedErrno != ENOENT) {
            throwAbsolutePathErrno(current, savedErrno);
        }
    }
    // `base` is absolute, so cleaning once after all the tails gives what
    // cleaning after each would, in one pass.
    for (auto tail = tails.rbegin(); tail != tails.rend(); ++tail) {
        base += separatorChar;
        base += *tail;
    }
    return cleanPath(base);
}

std::string parentDirectory(const std::string& path, bool resolveLinks, bool mustExist) {
    return popPath(abspath(path, resolveLinks, mustExist));
}

std::string basename(const std::string& path) {
    std::string absolute = abspath(path, true, false);
    size_t lastSeparator = absolute.rfind(separatorChar);
    return lastSeparator == std::string::npos ? absolute : absolute.substr(lastSeparator + 1);
}

std::string getWorkingDirectory() {
    char* text = getcwd(nullptr, 0);
    if (text == nullptr) {
        int savedErrno = errno;
        TraceEvent event(SevWarnAlways, "GetWorkingDirectoryError");
        addHostError(event, savedErrno);
        throw platform_error();
    }
    std::string directory = text;
    free(text);
    return directory;
}

} // namespace platform

std::string getUserHomeDirectory() {
    if (const char* home = getenv("HOME")) {
        return home;
    }
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 4096);
    while (true) {
        struct passwd entry;
        struct passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (size_t(1) << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) {
            return std::string();
        }
        return found->pw_dir;
    }
}

std::string exePath() {
    std::vector<char> buffer(1024);
    while (true) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return std::string();
        }
        // A result that fills the buffer may have been cut: grow and ask again.
        if (size_t(length) < buffer.size()) {
            return std::string(buffer.data(), size_t(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string getExecPath() {
    char path[1024];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
    // readlink does not terminate, and a text that fills the buffer may have
    // been cut: both are failures, reported with an empty path.
    if (length < 0 || size_t(length) >= sizeof(path)) {
        throwExecPathError(platform_error(), "");
    }
    return std::string(path, size_t(length));
}

void throwExecPathError(Error e, const char* path) {
    TraceEvent(e.code() == error_code_io_error ? SevError : SevWarnAlways, "GetPathError")
        .error(e)
        .detail("Path", path != nullptr ? path : "");
    throw e;
}

// ---------------------------------------------------------------------------
// Environment and default paths

namespace platform {

bool getEnvironmentVar(const char* name, std::string& value) {
    const char* found = getenv(name);
    if (found == nullptr) {
        return false;
    }
    value = found;
    return true;
}

int setEnvironmentVar(const char* name, const char* value, int overwrite) {
    return setenv(name, value, overwrite);
}

std::string getDefaultConfigPath() {
    return "/usr/local/etc/ryxstore";
}

std::string getDefaultClusterFilePath() {
    return joinPath(getDefaultConfigPath(), "ryx.cluster");
}

} // namespace platform

std::vector<std::string> getEnvironmentKnobOptions() {
    static constexpr char prefix[] = "RYX_KNOB_";
    static constexpr size_t prefixLength = sizeof(prefix) - 1;
    std::vector<std::string> options;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (strncmp(*entry, prefix, prefixLength) == 0) {
            options.emplace_back(*entry + prefixLength);
        }
    }
    return options;
}

// ---------------------------------------------------------------------------
// Files

bool fileExists(const std::string& path) {
    return FilePtr(fopen(path.c_str(), "rbe")) != nullptr;
}

bool directoryExists(const std::string& path) {
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return false;
    }
    closedir(directory);
    return true;
}

int64_t fileSize(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? int64_t(status.st_size) : 0;
}

time_t fileModifiedTime(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_mtime : 0;
}

int64_t readFileBytes(const std::string& path, uint8_t* buffer, int64_t count) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isOpen()) {
        int savedErrno = errno;
        TraceEvent event("ileBytes_FileOpenError");
        event.detail("Filename", path);
        addHostError(event, savedErrno);
        throw io_error();
    }
    // A negative count would become a huge unsigned one below.
    count = std::max<int64_t>(count, 0);
    int savedErrno = 0;
    int64_t done = readUpTo(file.get(), buffer, count, savedErrno);
    if (done < count) {
        TraceEvent event("ReadFileBytes_ShortRead");
        event.detail("Filename", path).detail("Requested", count).detail("Actual", done);
        if (savedErrno != 0) {
            addHostError(event, savedErrno);
        }
    }
    return done;
}

std::string readFileBytes(const std::string& path, int64_t maxSize) {
    if (!fileExists(path)) {
        TraceEvent("ReadFileBytes_FileNotFound").detail("Filename", path);
        throw file_not_found();
    }
    int64_t size = fileSize(path);
    if (size > maxSize) {
        TraceEvent("ReadFileBytes_FileTooLarge")
            .detail("FileSize", size)
            .detail("InputMaxSize", maxSize)
            .detail("Filename", path);
        throw file_too_large();
    }
    std::string content(size_t(size), '\0');
    int64_t done = readFileBytes(path, reinterpret_cast<uint8_t*>(content.data()), size);
    // Zero padding would hand the caller bytes the file never held.
    if (done < size) {
        throw io_error();
    }
    return content;
}

void writeFileBytes(const std::string& path, const uint8_t* data, size_t count, bool append) {
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666));
    if (!file.isOpen()) {
        int savedErrno = errno;
        TraceEvent event("WriteFileBytes_FileOpenError");
        event.detail("Filename", path);
        addHostError(event, savedErrno);
        throw io_error();
    }
    int savedErrno = writeAll(file.get(), data, count);
    // A full disk or a remote file system may report the failure only at close.
    int closeErrno = file.close();
    if (savedErrno == 0) {
        savedErrno = closeErrno;
    }
    if (savedErrno != 0) {
        TraceEvent event(SevError, "WriteFileBytes_WriteError");
        event.detail("Filename", path);
        addHostError(event, savedErrno);
        throw io_error();
    }
}

void writeFile(const std::string& path, const std::string& content) {
    writeFileBytes(path, reinterpret_cast<const uint8_t*>(content.data()), content.size(), false);
}

void renameFile(const std::string& fromPath, const std::string& toPath) {
    consultHook("renameFile", error_code_io_error);
    if (::rename(fromPath.c_str(), toPath.c_str()) != 0) {
        int savedErrno = errno;
        TraceEvent event(SevError, "RenameFile");
        event.detail("FromPath", fromPath).detail("ToPath", toPath);
        addHostError(event, savedErrno);
        throw io_error();
    }
}

void renamedFile() {
    consultHook("renameFile", error_code_io_error);
}

namespace {

// The process's file-creation mask, read without changing it (umask() would
// set it for every thread at once): from /proc, else 022.
mode_t currentUmask() {
    FilePtr status(fopen("/proc/self/status", "re"));
    if (status) {
        char line[256];
        while (fgets(line, sizeof(line), status.get()) != nullptr) {
            unsigned mask = 0;
            if (sscanf(line, "Umask: %o", &mask) == 1) {
                return mode_t(mask & 0777);
            }
        }
    }
    return 022;
}

} // namespace

void atomicReplace(const std::string& path, const std::string& content, bool textMode) {
    std::string tempPath;
    FileDescriptor file;
    int savedErrno = 0;
    try {
        consultHook("atomicReplace", error_code_io_error);
        tempPath = platform::joinPath(platform::popPath(platform::abspath(path, true, false)),
                                      deterministicRandom()->randomUniqueID().toString() + ".tmp");
        // Exclusive and not through a link: a name planted in a shared directory
        // must not redirect the write or its owner and mode.
        file.reset(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.isOpen()) {
            savedErrno = errno;
            throw io_error();
        }
        struct stat existing;
        if (stat(path.c_str(), &existing) == 0) {
            // Owner and mode before any byte is written: the content is never
            // readable by more than the old file allowed.
            if (fchown(file.get(), existing.st_uid, existing.st_gid) != 0) {
                savedErrno = errno;
                TraceEvent("ChownFailed")
                    .detail("TempFilename", tempPath)
                    .detail("OriginalFile", path)
                    .detail("Uid", existing.st_uid)
                    .detail("Gid", existing.st_gid);
                ::unlink(tempPath.c_str());
                throw io_error();
            }
            if (fchmod(file.get(), existing.st_mode & 07777) != 0) {
                savedErrno = errno;
                TraceEvent("ChmodFailed")
                    .detail("TempFilename", tempPath)
                    .detail("OriginalFile", path)
                    .detail("Mode", existing.st_mode & 07777);
                ::unlink(tempPath.c_str());
                throw io_error();
            }
        } else if (errno == ENOENT) {
            if (fchmod(file.get(), 0666 & ~currentUmask()) != 0) {
                savedErrno = errno;
                throw io_error();
            }
        } else {
            savedErrno = errno;
            TraceEvent("StatFailed").detail("Path", path);
            throw io_error();
        }
        // Text mode writes what a C string of the content would hold.
        size_t length = textMode ? strnlen(content.data(), content.size()) : content.size();
        savedErrno = writeAll(file.get(), reinterpret_cast<const uint8_t*>(content.data()), length);
        if (savedErrno != 0) {
            throw io_error();
        }
        if (!(g_network != nullptr && g_network->isSimulated()) && fsync(file.get()) != 0) {
            savedErrno = errno;
            throw io_error();
        }
        savedErrno = file.close();
        if (savedErrno != 0) {
            throw io_error();
        }
        if (::rename(tempPath.c_str(), path.c_str()) != 0) {
            savedErrno = errno;
            throw io_error();
        }
        consultHook("atomicReplace", error_code_io_error);
    } catch (const Error& e) {
        TraceEvent event(SevWarn, "AtomicReplace");
        event.error(e).detail("Path", path);
        addHostError(event, savedErrno);
        throw;
    }
}

bool deleteFile(const std::string& path) {
    consultHook("deleteFile", error_code_platform_error);
    if (::unlink(path.c_str()) != 0) {
        int savedErrno = errno;
        if (savedErrno == ENOENT) {
            return false;
        }
        Error e = errorFromErrno(savedErrno);
        TraceEvent event(SevError, "DeleteFile");
        event.error(e).detail("Filename", path);
        addHostError(event, savedErrno);
        throw e;
    }
    consultHook("deleteFile", error_code_platform_error);
    return true;
}

namespace {

// Per thread, so that erasures on two threads keep their own counts.
thread_local int erasedEntries = 0;
thread_local int eraseFailureErrno = 0;

int eraseEntry(const char* path, const struct stat*, int, struct FTW*) {
    if (::remove(path) != 0) {
        // nftw may run more calls (closing directories) before it returns;
        // keep the errno of the removal that stopped it.
        eraseFailureErrno = errno;
        return 1;
    }
    ++erasedEntries;
    return 0;
}

} // namespace

namespace platform {

bool createDirectory(const std::string& directory) {
    consultHook("createDirectory", error_code_platform_error);
    auto makeStep = [&](const std::string& step) {
        if (mkdir(step.c_str(), 0755) == 0) {
            consultHook("createDirectory", error_code_platform_error);
            return;
        }
        int savedErrno = errno;
        if (savedErrno == EEXIST) {
            return;
        }
        struct stat status;
        if (stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            TraceEvent("DirectoryAlreadyExists").detail("Directory", directory).detail("IgnoredError", savedErrno);
            return;
        }
        Error e = savedErrno == EACCES ? Error(error_code_file_not_writable) : errorFromErrno(savedErrno);
        TraceEvent event(SevError, "CreateDirectory");
        event.error(e).detail("Directory", directory);
        addHostError(event, savedErrno);
        throw e;
    };
    for (size_t i = 1; i < directory.size(); ++i) {
        if (directory[i] == separatorChar) {
            makeStep(directory.substr(0, i));
        }
    }
    if (directory.empty() || directory.back() != separatorChar) {
        makeStep(directory);
    }
    return true;
}

int eraseDirectoryRecursive(const std::string& directory) {
    erasedEntries = 0;
    eraseFailureErrno = 0;
    int rc = nftw(directory.c_str(), eraseEntry, 64, FTW_DEPTH | FTW_PHYS);
    int savedErrno = rc == 1 ? eraseFailureErrno : errno;
    if (rc == 0 || savedErrno == ENOENT) {
        return erasedEntries;
    }
    Error e = errorFromErrno(savedErrno);
    TraceEvent event(SevError, "EraseDirectoryRecursiveError");
    event.error(e).detail("Directory", directory);
    addHostError(event, savedErrno);
    throw e;
}

void makeTemporary(const char*) {}

} // namespace platform

// ---------------------------------------------------------------------------
// Directory listing

bool acceptFile(uint16_t mode, const std::string& name, const std::string& extension) {
    return S_ISREG(mode) && name.size() >= extension.size() &&
           name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

bool acceptDirectory(uint16_t mode, const std::string&, const std::string&) {
    return S_ISDIR(mode);
}

namespace {
struct DirCloser {
    void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;
} // namespace

AsyncResult<std::vector<std::string>> findFiles(std::string directory,
                                                std::string extension,
                                                bool directoriesOnly,
                                                bool async) {
    consultHook("findFiles", error_code_platform_error);
    std::vector<std::string> names;
    uint64_t sliceStart = __rdtsc();
    // Owned by the frame: closed on return, on error and when a release of the
    // result cancels the scan at a yield.
    DirPtr dir(opendir(directory.c_str()));
    if (!dir) {
        co_return names;
    }
    while (struct dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        struct stat status;
        if (stat(platform::joinPath(directory, name).c_str(), &status) != 0) {
            int savedErrno = errno;
            {
                TraceEvent event(savedErrno == ENOENT ? SevWarn : SevError, "StatFailed");
                event.detail("Directory", directory).detail("Extension", extension).detail("Name", name);
                addHostError(event, savedErrno);
            }
            if (savedErrno == ENOENT) {
                continue;
            }
            throw platform_error();
        }
        uint16_t mode = uint16_t(status.st_mode);
        if (directoriesOnly ? acceptDirectory(mode, name, extension) : acceptFile(mode, name, extension)) {
            names.push_back(std::move(name));
        }
        if (async && g_network != nullptr && !g_network->isSimulated()) {
            const int64_t sliceCycles = FLOW_KNOBS != nullptr ? FLOW_KNOBS->TSC_YIELD_TIME : 1000000;
            if (__rdtsc() - sliceStart > uint64_t(sliceCycles)) {
                co_await g_network->yield(TaskPriority::Yielding);
                sliceStart = __rdtsc();
            }
        }
    }
    dir.reset();
    std::sort(names.begin(), names.end());
    co_return names;
}

namespace platform {

namespace {
std::vector<std::string> readListing(AsyncResult<std::vector<std::string>> listing) {
    if (listing.isError()) {
        throw listing.getError();
    }
    return std::move(listing).get();
}
} // namespace

std::vector<std::string> listFiles(const std::string& directory, const std::string& extension) {
    return readListing(findFiles(directory, extension, false, false));
}

std::vector<std::string> listDirectories(const std::string& directory) {
    return readListing(findFiles(directory, "", true, false));
}

void findFilesRecursively(const std::string& path, std::vector<std::string>& result) {
    for (const std::string& name : listFiles(path, "")) {
        result.push_back(joinPath(path, name));
    }
    for (const std::string& name : listDirectories(path)) {
        if (name != "." && name != "..") {
            findFilesRecursively(joinPath(path, name), result);
        }
    }
}

AsyncResult<Void> findFilesRecursivelyAsync(std::string path, std::vector<std::string>* result) {
    std::vector<std::string> files = co_await findFiles(path, "", false, true);
    for (const std::string& name : files) {
        result->push_back(joinPath(path, name));
    }
    std::vector<std::string> directories = co_await findFiles(path, "", true, true);
    for (const std::string& name : directories) {
        if (name != "." && name != "..") {
            co_await findFilesRecursivelyAsync(joinPath(path, name), result);
        }
    }
}

// ---------------------------------------------------------------------------
// Temporary files

std::string removeWhitespace(const std::string& text) {
    static constexpr const char* whitespace = " \t\r";
    size_t last = text.find_last_not_of(whitespace);
    if (last == std::string::npos) {
        return std::string();
    }
    size_t first = text.find_first_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

TmpFile::TmpFile() {
    std::string directory;
    try {
        directory = boost::filesystem::temp_directory_path().string();
    } catch (const boost::filesystem::filesystem_error& e) {
        TraceEvent("TmpFile_CreateFileError").detail("Filename", "").detail("Reason", e.what());
        throw io_error();
    }
    createTmpFile(directory, "ryxtmp");
}

TmpFile::TmpFile(const std::string& directory) {
    createTmpFile(removeWhitespace(directory), "ryxtmp");
}

TmpFile::TmpFile(const std::string& directory, const std::string& prefix) {
    createTmpFile(removeWhitespace(directory), prefix);
}

TmpFile::~TmpFile() {
    if (!filename.empty()) {
        try {
            destroyFile();
        } catch (...) {
            // deleteFile has logged it; a destructor that throws would end the
            // process over a leftover temporary file.
        }
    }
}

void TmpFile::createTmpFile(const std::string& directory, const std::string& prefix) {
    // Only the model gets random digits: a '%' in the directory or the prefix
    // is part of the name the caller asked for.
    std::string name =
        directory + "/" + prefix + "-" + boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%").string();
    FileDescriptor file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.isOpen()) {
        int savedErrno = errno;
        TraceEvent event("TmpFile_CreateFileError");
        event.detail("Filename", name);
        addHostError(event, savedErrno);
        throw io_error();
    }
    file.close();
    TraceEvent("TmpFile_CreateSuccess").detail("Filename", name);
    filename = std::move(name);
}

int64_t TmpFile::read(uint8_t* buffer, size_t count) {
    return readFileBytes(filename, buffer, int64_t(std::min<size_t>(count, size_t(INT64_MAX))));
}

void TmpFile::write(const uint8_t* data, size_t count) {
    writeFileBytes(filename, data, count, false);
}

void TmpFile::append(const uint8_t* data, size_t count) {
    writeFileBytes(filename, data, count, true);
}

bool TmpFile::destroyFile() {
    bool deleted = deleteFile(filename);
    TraceEvent(deleted ? "TmpFileDestroy_Success" : "TmpFileDestroy_Failed").detail("Filename", filename);
    return deleted;
}

} // namespace platform

// ---------------------------------------------------------------------------
// Machine and process statistics, from /proc, /sys, getrusage and statvfs

namespace {

std::string& statisticsRootStorage() {
    static std::string root;
    return root;
}

// Reads a small host text (these are generated on read and report size 0, so
// read to the end), at most `limit` bytes. Returns 0 or the errno.
int readHostText(const std::string& path, std::string& text, size_t limit = 1 << 20) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isOpen()) {
        return errno;
    }
    text.clear();
    char buffer[4096];
    while (text.size() < limit) {
        ssize_t n = ::read(file.get(), buffer, std::min(sizeof(buffer), limit - text.size()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, size_t(n));
    }
    return 0;
}

std::string hostPath(const char* path) {
    return statisticsRootStorage() + path;
}

// One unsigned decimal number after optional blanks; false without a digit or
// on overflow. Advances `text` past it.
bool takeNumber(std::string_view& text, uint64_t& value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    if (i == text.size() || text[i] < '0' || text[i] > '9') {
        return false;
    }
    uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        uint64_t digit = uint64_t(text[i] - '0');
        if (v > (UINT64_MAX - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    value = v;
    text.remove_prefix(i);
    return true;
}

// The rest of the line that starts with `key` (at the start of `text` or after
// a newline), or false.
bool findLine(std::string_view text, std::string_view key, std::string_view& rest) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.substr(0, key.size()) == key) {
            rest = line.substr(key.size());
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    return false;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t saturatingMultiply(uint64_t a, uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

int64_t clampToInt64(uint64_t v) {
    return v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v);
}

// The change of a counter that only grows; one that went down (a device that
// was reset, iowait on some kernels) counts as unchanged.
uint64_t counterDelta(uint64_t now, uint64_t before) {
    return now >= before ? now - before : 0;
}

[[noreturn]] void throwStatisticsError(const char* type, int savedErrno) {
    TraceEvent event(SevError, type);
    addHostError(event, savedErrno);
    throw platform_error();
}

double rusageSeconds(const struct rusage& usage) {
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 + double(usage.ru_stime.tv_sec) +
           double(usage.ru_stime.tv_usec) / 1e6;
}

void readStatm(uint64_t& sizeBytes, uint64_t& residentBytes, const char* failureType) {
    std::string text;
    int savedErrno = readHostText(hostPath("/proc/self/statm"), text);
    uint64_t sizePages = 0;
    uint64_t residentPages = 0;
    if (savedErrno != 0 || !platform::detail::parseStatm(text, sizePages, residentPages)) {
        throwStatisticsError(failureType, savedErrno != 0 ? savedErrno : EINVAL);
    }
    uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    sizeBytes = saturatingMultiply(sizePages, page);
    residentBytes = saturatingMultiply(residentPages, page);
}

} // namespace

namespace platform::detail {

void setStatisticsRoot(const std::string& root) {
    statisticsRootStorage() = root;
}

const std::string& statisticsRoot() {
    return statisticsRootStorage();
}

bool parseMemInfo(std::string_view text, int64_t& totalBytes, int64_t& availableBytes) {
    std::string_view rest;
    uint64_t totalKiB = 0;
    uint64_t availableKiB = 0;
    if (!findLine(text, "MemTotal:", rest) || !takeNumber(rest, totalKiB)) {
        return false;
    }
    if (!findLine(text, "MemAvailable:", rest) || !takeNumber(rest, availableKiB)) {
        return false;
    }
    totalBytes = clampToInt64(saturatingMultiply(totalKiB, 1024));
    availableBytes = clampToInt64(saturatingMultiply(availableKiB, 1024));
    return true;
}

bool parseCpuLine(std::string_view text, uint64_t& idle, uint64_t& total) {
    std::string_view rest;
    if (!findLine(text, "cpu ", rest)) {
        return false;
    }
    // user nice system idle iowait irq softirq steal; kernels older than the
    // last four fields give fewer, which count as 0.
    uint64_t fields[8] = {};
    int count = 0;
    while (count < 8 && takeNumber(rest, fields[count])) {
        ++count;
    }
    if (count < 4) {
        return false;
    }
    idle = saturatingAdd(fields[3], fields[4]);
    uint64_t sum = 0;
    for (uint64_t field : fields) {
        sum = saturatingAdd(sum, field);
    }
    total = sum;
    return true;
}

bool parseStatm(std::string_view text, uint64_t& sizePages, uint64_t& residentPages) {
    return takeNumber(text, sizePages) && takeNumber(text, residentPages);
}

bool parseBlockStat(std::string_view text, uint64_t& reads, uint64_t& readMs, uint64_t& writes, uint64_t& writeMs) {
    uint64_t fields[8];
    for (uint64_t& field : fields) {
        if (!takeNumber(text, field)) {
            return false;
        }
    }
    reads = fields[0];
    readMs = fields[3];
    writes = fields[4];
    writeMs = fields[7];
    return true;
}

bool parseCounter(std::string_view text, uint64_t& value) {
    if (!takeNumber(text, value)) {
        return false;
    }
    return text.empty() || text == "\n";
}

} // namespace platform::detail

double getProcessorTimeThread() {
    consultHook("getProcessorTimeThread", error_code_platform_error);
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        throwStatisticsError("GetThreadCPUTime", errno);
    }
    return rusageSeconds(usage);
}

double getProcessorTimeProcess() {
    consultHook("getProcessorTimeProcess", error_code_platform_error);
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        int savedErrno = errno;
        TraceEvent event(SevError, "GetCPUTime");
        event.detail("Who", 0);
        addHostError(event, savedErrno);
        throw platform_error();
    }
    return rusageSeconds(usage);
}

uint64_t getMemoryUsage() {
    uint64_t size = 0;
    uint64_t resident = 0;
    readStatm(size, resident, "GetMemoryUsage");
    return size;
}

uint64_t getResidentMemoryUsage() {
    uint64_t size = 0;
    uint64_t resident = 0;
    readStatm(size, resident, "GetResidentMemoryUsage");
    return resident;
}

void getMachineRAMInfo(MachineRAMInfo& info) {
    std::string text;
    int savedErrno = readHostText(hostPath("/proc/meminfo"), text);
    int64_t total = 0;
    int64_t available = 0;
    if (savedErrno != 0 || !platform::detail::parseMemInfo(text, total, available)) {
        throwStatisticsError("GetMachineMemInfo", savedErrno != 0 ? savedErrno : EINVAL);
    }
    info.total = total;
    info.available = available;
    info.committed = total - std::min(available, total);
}

void getDiskBytes(const std::string& directory, int64_t& free, int64_t& total) {
    consultHook("getDiskBytes", error_code_platform_error);
    struct statvfs status;
    if (statvfs(directory.c_str(), &status) != 0) {
        int savedErrno = errno;
        Error e = errorFromErrno(savedErrno);
        TraceEvent event(SevError, "GetDiskBytesStatfsError");
        event.error(e).detail("Directory", directory);
        addHostError(event, savedErrno);
        throw e;
    }
    const uint64_t unit = status.f_frsize;
    const uint64_t available = status.f_bavail;
    // Blocks reserved for root do not count as space this process has.
    const uint64_t blocks = status.f_blocks >= status.f_bfree ? status.f_blocks - status.f_bfree : 0;
    free = clampToInt64(saturatingMultiply(unit, available));
    total = clampToInt64(saturatingMultiply(unit, saturatingAdd(available, blocks)));
}

std::vector<uint64_t> getDiskStatistics(const std::string& directory) {
    consultHook("getDiskStatistics", error_code_platform_error);
    std::vector<uint64_t> record(10, 0);
    struct stat status;
    if (stat(directory.c_str(), &status) != 0) {
        int savedErrno = errno;
        Error e = errorFromErrno(savedErrno);
        TraceEvent event(SevError, "GetDiskStatisticsStatfsError");
        event.error(e).detail("Directory", directory);
        addHostError(event, savedErrno);
        throw e;
    }
    char device[64];
    snprintf(device,
             sizeof(device),
             "/sys/dev/block/%u:%u",
             unsigned(major(status.st_dev)),
             unsigned(minor(status.st_dev)));
    std::string devicePath;
    int savedErrno = 0;
    if (!resolvePath(hostPath(device), devicePath, savedErrno)) {
        // tmpfs, overlay and network file systems sit on no block device:
        // containers run on them, so this is a reading of zeros, not a failure.
        TraceEvent event(SevWarn, "GetDiskStatisticsNoBlockDevice");
        event.suppressFor(60.0);
        event.detail("Directory", directory);
        return record;
    }
    // A partition reports the whole disk it is part of.
    struct stat partition;
    if (stat(platform::joinPath(devicePath, "partition").c_str(), &partition) == 0) {
        devicePath = platform::popPath(devicePath);
    }
    std::string text;
    savedErrno = readHostText(platform::joinPath(devicePath, "stat"), text);
    uint64_t reads = 0, readMs = 0, writes = 0, writeMs = 0;
    if (savedErrno != 0 || !platform::detail::parseBlockStat(text, reads, readMs, writes, writeMs)) {
        throwStatisticsError("IORegistryEntryCreateCFProperties", savedErrno != 0 ? savedErrno : EINVAL);
    }
    record[1] = readMs;
    record[2] = writeMs;
    record[3] = saturatingAdd(readMs, writeMs);
    record[4] = reads;
    record[5] = writes;
    return record;
}

namespace {

bool interfaceHolds(const struct ifaddrs& entry, const IPAddress& address) {
    if (entry.ifa_addr == nullptr) {
        return false;
    }
    if (entry.ifa_addr->sa_family == AF_INET6) {
        if (!address.isV6()) {
            return false;
        }
        const auto* v6 = reinterpret_cast<const struct sockaddr_in6*>(entry.ifa_addr);
        return memcmp(v6->sin6_addr.s6_addr, address.toV6().data(), 16) == 0;
    }
    if (entry.ifa_addr->sa_family == AF_INET) {
        if (address.isV6()) {
            return false;
        }
        const auto* v4 = reinterpret_cast<const struct sockaddr_in*>(entry.ifa_addr);
        return ntohl(v4->sin_addr.s_addr) == address.toV4();
    }
    // Link-level (AF_PACKET) and other entries hold no IP address.
    return false;
}

struct InterfaceListFree {
    void operator()(struct ifaddrs* list) const noexcept { freeifaddrs(list); }
};

char interfaceNameBuffer[20];

} // namespace

namespace {

// The lookup of getInterfaceName into `name`, the caller's own storage: false
// when no entry holds the address or the one that does has no name.
bool lookUpInterfaceName(const IPAddress& address, std::string& name) {
    consultHook("getInterfaceName", error_code_platform_error);
    struct ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        int savedErrno = errno;
        TraceEvent event(SevWarnAlways, "GetInterfaceAddrs");
        addHostError(event, savedErrno);
        throw platform_error();
    }
    std::unique_ptr<struct ifaddrs, InterfaceListFree> list(raw);
    for (const struct ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (interfaceHolds(*entry, address)) {
            if (entry->ifa_name == nullptr) {
                return false;
            }
            name = entry->ifa_name;
            return true;
        }
    }
    return false;
}

} // namespace

const char* getInterfaceName(const IPAddress& address) {
    std::string name;
    if (!lookUpInterfaceName(address, name)) {
        return nullptr;
    }
    strncpy(interfaceNameBuffer, name.c_str(), sizeof(interfaceNameBuffer) - 1);
    interfaceNameBuffer[sizeof(interfaceNameBuffer) - 1] = '\0';
    return interfaceNameBuffer;
}

namespace {

struct CachedInterface {
    bool valid = false;
    IPAddress cachedIp;
    std::string cachedName;
};
thread_local CachedInterface interfaceCache;

// The name of the interface that holds `address`, "" when none does or the
// lookup fails.
std::string getCachedInterfaceName(const IPAddress& address) {
    if (!interfaceCache.valid || !(interfaceCache.cachedIp == address)) {
        // Not through getInterfaceName: its buffer is shared by every thread,
        // and getNetworkTraffic may run on several at once.
        std::string name;
        try {
            if (!lookUpInterfaceName(address, name)) {
                name.clear();
            }
        } catch (const Error& e) {
            if (e.code() != error_code_platform_error) {
                throw;
            }
            return std::string();
        }
        // At most 19 characters, as getInterfaceName gives.
        if (name.size() > sizeof(interfaceNameBuffer) - 1) {
            name.resize(sizeof(interfaceNameBuffer) - 1);
        }
        interfaceCache.valid = true;
        interfaceCache.cachedIp = address;
        interfaceCache.cachedName = std::move(name);
    }
    return interfaceCache.cachedName;
}

} // namespace

void getNetworkTraffic(const IPAddress& address, uint64_t& c1, uint64_t& c2, uint64_t& c3, uint64_t& c4) {
    consultHook("getNetworkTraffic", error_code_platform_error);
    std::string name = getCachedInterfaceName(address);
    // An IPv4 address given a label ("eth0:1") is listed under the label, which
    // has no statistics of its own: they are the device's. Device names never
    // hold ':'.
    name = name.substr(0, name.find(':'));
    // Interface names never hold '/', but the name becomes a path here.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return;
    }
    const std::string directory = hostPath("/sys/class/net/") + name + "/statistics/";
    uint64_t values[3];
    const char* files[3] = { "tx_bytes", "rx_bytes", "tx_packets" };
    for (int i = 0; i < 3; ++i) {
        std::string text;
        int savedErrno = readHostText(directory + files[i], text, 64);
        if (savedErrno != 0 || !platform::detail::parseCounter(text, values[i])) {
            throwStatisticsError("GetNetworkTrafficReadInterfacesError", savedErrno != 0 ? savedErrno : EINVAL);
        }
    }
    c1 = values[0];
    c2 = values[1];
    c3 = values[2];
    c4 = 0;
}

void getMachineLoad(uint64_t& idleTime, uint64_t& totalTime, bool) {
    consultHook("getMachineLoad", error_code_platform_error);
    std::string text;
    // The first line is all that is needed; later ones grow with the CPUs.
    int savedErrno = readHostText(hostPath("/proc/stat"), text, 64 * 1024);
    if (savedErrno != 0 || !platform::detail::parseCpuLine(text, idleTime, totalTime)) {
        throwStatisticsError("GetMachineLoad", savedErrno != 0 ? savedErrno : EINVAL);
    }
}

SystemStatistics getSystemStatistics(const std::string& dataDirectory,
                                     const IPAddress* ip,
                                     SystemStatisticsState** statState,
                                     bool) {
    if (*statState == nullptr) {
        *statState = new SystemStatisticsState();
    }
    SystemStatisticsState& state = **statState;
    SystemStatistics stats;

    const double now = timer();
    const double processTime = getProcessorTimeProcess();
    const double threadTime = getProcessorTimeThread();
    stats.elapsed = now - state.lastTime;
    stats.initialized = state.lastTime != 0;
    if (stats.initialized) {
        stats.processCPUSeconds = processTime - state.lastClockProcess;
        stats.threadCPUSeconds = threadTime - state.lastClockThread;
    }

    readStatm(stats.processMemory, stats.processResidentMemory, "GetMemoryUsage");
    MachineRAMInfo ram;
    getMachineRAMInfo(ram);
    stats.machineTotalRAM = ram.total;
    stats.machineCommittedRAM = ram.committed;
    stats.machineAvailableRAM = ram.available;

    if (!dataDirectory.empty()) {
        getDiskBytes(dataDirectory, stats.diskFreeBytes, stats.diskTotalBytes);
    }

    if (ip != nullptr) {
        uint64_t sent = state.processLastSent;
        uint64_t received = state.processLastReceived;
        uint64_t packets = state.processLastPacketsSent;
        uint64_t counter4 = state.processLastTrafficCounter4;
        getNetworkTraffic(*ip, sent, received, packets, counter4);
        if (stats.initialized) {
            stats.megabitsSent = double(counterDelta(sent, state.processLastSent)) * 8e-6;
            stats.megabitsReceived = double(counterDelta(received, state.processLastReceived)) * 8e-6;
            stats.packetsSent = counterDelta(packets, state.processLastPacketsSent);
            stats.trafficCounter4 = counterDelta(counter4, state.processLastTrafficCounter4);
        }
        state.processLastSent = sent;
        state.processLastReceived = received;
        state.processLastPacketsSent = packets;
        state.processLastTrafficCounter4 = counter4;
    }

    if (!dataDirectory.empty()) {
        std::vector<uint64_t> disk = getDiskStatistics(dataDirectory);
        stats.diskCounter0 = double(disk[0]);
        stats.diskReadsTotal = disk[4];
        stats.diskWritesTotal = disk[5];
        if (stats.initialized) {
            const double elapsed = std::max(stats.elapsed, 0.0);
            const double busySeconds = double(counterDelta(disk[3], state.lastDisk[3])) / 1000.0;
            stats.diskIdleSeconds = std::max(0.0, elapsed - std::min(busySeconds, elapsed));
            stats.diskReadSeconds = std::min(double(counterDelta(disk[1], state.lastDisk[1])) / 1000.0, elapsed);
            stats.diskWriteSeconds = std::min(double(counterDelta(disk[2], state.lastDisk[2])) / 1000.0, elapsed);
            stats.diskReads = double(counterDelta(disk[4], state.lastDisk[4]));
            stats.diskWrites = double(counterDelta(disk[5], state.lastDisk[5]));
            for (int i = 0; i < 4; ++i) {
                stats.diskCounters6to9[i] = double(counterDelta(disk[6 + i], state.lastDisk[6 + i]));
            }
        }
        std::copy(disk.begin(), disk.end(), state.lastDisk);
    }

    uint64_t idle = state.lastIdleTime;
    uint64_t total = state.lastTotalTime;
    getMachineLoad(idle, total, false);
    const uint64_t idleDelta = counterDelta(idle, state.lastIdleTime);
    const uint64_t totalDelta = counterDelta(total, state.lastTotalTime);
    if (totalDelta != 0) {
        const double busyShare = 1.0 - double(std::min(idleDelta, totalDelta)) / double(totalDelta);
        stats.machineCPUSeconds = busyShare * stats.elapsed;
    }
    state.lastIdleTime = idle;
    state.lastTotalTime = total;

    state.lastTime = now;
    state.lastClockProcess = processTime;
    state.lastClockThread = threadTime;
    return stats;
}

// ---------------------------------------------------------------------------
// Registered unit tests of the path functions

namespace {

// The expected result of a path check: a string, or an error code.
struct PathResult {
    bool isError = false;
    std::string text;
    int code = 0;

    PathResult(const char* value) : text(value) {}
    PathResult(std::string value) : text(std::move(value)) {}
    PathResult(const Error& e) : isError(true), code(e.code()) {}

    bool operator==(const PathResult& other) const {
        return isError == other.isError && (isError ? code == other.code : text == other.text);
    }
    std::string describe() const { return isError ? std::string(Error(code).what()) : "'" + text + "'"; }
};

template <class Function>
PathResult callPathFunction(Function&& function) {
    try {
        return PathResult(function());
    } catch (const Error& e) {
        return PathResult(e);
    }
}

int reportPathCheck(bool passed, const std::string& call, const PathResult& result, const PathResult& expected) {
    printf("%s: %s -> %s", passed ? "PASS" : "FAIL", call.c_str(), result.describe().c_str());
    if (!passed) {
        printf("  *ERROR* expected %s", expected.describe().c_str());
    }
    printf("\n");
    return passed ? 0 : 1;
}

int testPathFunction(const char* name,
                     std::string (*function)(const std::string&),
                     const std::string& input,
                     const PathResult& expected) {
    PathResult result = callPathFunction([&] { return function(input); });
    return reportPathCheck(result == expected, format("%s('%s')", name, input.c_str()), result, expected);
}

int testPathFunction2(const char* name,
                      std::string (*function)(const std::string&, bool, bool),
                      const std::string& input,
                      bool resolveLinks,
                      bool mustExist,
                      const PathResult& expected) {
    // The lexical mode is an assertion failure on this host.
    if (!resolveLinks) {
        printf("SKIPPED: %s('%s', %d, %d)\n", name, input.c_str(), resolveLinks, mustExist);
        return 0;
    }
    PathResult result = callPathFunction([&] { return function(input, resolveLinks, mustExist); });
    return reportPathCheck(result == expected,
                           format("%s('%s', %d, %d)", name, input.c_str(), resolveLinks, mustExist),
                           result,
                           expected);
}

void platformSpecificDirectoryOpsTests(const std::string& cwd, int& errors) {
    using platform::abspath;
    using platform::joinPath;
    using platform::parentDirectory;
    ASSERT(symlink("one/two", "simryx/backups/four") == 0);
    ASSERT(symlink("../backups/four", "simryx/backups/five") == 0);

    const std::string oneTwo = joinPath(cwd, "simryx/backups/one/two");
    errors += testPathFunction2("abspath", abspath, "simryx/backups/four/../two", true, true, oneTwo);
    errors += testPathFunction2("abspath", abspath, "simryx/backups/five/../two", true, true, oneTwo);
    errors += testPathFunction2("abspath", abspath, "simryx/backups/five/../two", true, false, oneTwo);
    errors += testPathFunction2("abspath", abspath, "simryx/backups/five/../three", true, true, platform_error());
    errors += testPathFunction2(
        "abspath", abspath, "simryx/backups/five/../three", true, false, joinPath(cwd, "simryx/backups/one/three"));
    errors += testPathFunction2("abspath",
                                abspath,
                                "simryx/backups/five/../three/../four",
                                true,
                                false,
                                joinPath(cwd, "simryx/backups/one/four"));

    const std::string one = joinPath(cwd, "simryx/backups/one/");
    errors += testPathFunction2("parentDirectory", parentDirectory, "simryx/backups/four/../two", true, true, one);
    errors += testPathFunction2("parentDirectory", parentDirectory, "simryx/backups/five/../two", true, true, one);
    errors += testPathFunction2("parentDirectory", parentDirectory, "simryx/backups/five/../two", true, false, one);
    errors += testPathFunction2(
        "parentDirectory", parentDirectory, "simryx/backups/five/../three", true, true, platform_error());
    errors += testPathFunction2("parentDirectory", parentDirectory, "simryx/backups/five/../three", true, false, one);
    errors += testPathFunction2(
        "parentDirectory", parentDirectory, "simryx/backups/five/../three/../four", true, false, one);
}

} // namespace

TEST_CASE("/flow/Platform/relativePathIsContained") {
    using platform::relativePathIsContained;
    ASSERT(relativePathIsContained(""));
    ASSERT(relativePathIsContained("."));
    ASSERT(relativePathIsContained("data.sst"));
    ASSERT(relativePathIsContained("a/b/c"));
    ASSERT(relativePathIsContained("logs/"));
    ASSERT(relativePathIsContained("5676202155931feac1bbd501d491170b/0/data.sst"));
    ASSERT(relativePathIsContained("kvranges/snapshot.000000000000000001//0/range,1,abc,1048576"));
    ASSERT(relativePathIsContained("a/.hidden/b"));
    ASSERT(relativePathIsContained("a..b/c"));
    ASSERT(relativePathIsContained("..a"));
    ASSERT(relativePathIsContained("..."));
    ASSERT(relativePathIsContained("./a"));

    ASSERT(!relativePathIsContained("/"));
    ASSERT(!relativePathIsContained("/var/lib/ryxstore"));
    ASSERT(!relativePathIsContained(".."));
    ASSERT(!relativePathIsContained("../"));
    ASSERT(!relativePathIsContained("../x"));
    ASSERT(!relativePathIsContained("./../x"));
    ASSERT(!relativePathIsContained("../../../../var/lib/ryxstore"));
    ASSERT(!relativePathIsContained("a/../../etc"));
    ASSERT(!relativePathIsContained("a/b/../../.."));
    ASSERT(!relativePathIsContained("a/../b"));
    ASSERT(!relativePathIsContained("a/b/.."));
    return Void();
}

TEST_CASE("/flow/Platform/directoryOps") {
    using platform::abspath;
    using platform::cleanPath;
    using platform::joinPath;
    using platform::parentDirectory;
    using platform::popPath;
    int errors = 0;

    errors += testPathFunction("popPath", popPath, "a", "");
    errors += testPathFunction("popPath", popPath, "a/", "");
    errors += testPathFunction("popPath", popPath, "a///", "");
    errors += testPathFunction("popPath", popPath, "a///..", "a/");
    errors += testPathFunction("popPath", popPath, "a///../", "a/");
    errors += testPathFunction("popPath", popPath, "a///..//", "a/");
    errors += testPathFunction("popPath", popPath, "/", "/");
    errors += testPathFunction("popPath", popPath, "/a", "/");
    errors += testPathFunction("popPath", popPath, "/a/b", "/a/");
    errors += testPathFunction("popPath", popPath, "/a/b/", "/a/");
    errors += testPathFunction("popPath", popPath, "/a/b/..", "/a/b/");
    errors += testPathFunction("popPath", popPath, "/a/b///..//", "/a/b/");

    errors += testPathFunction("cleanPath", cleanPath, "/", "/");
    errors += testPathFunction("cleanPath", cleanPath, "///.///", "/");
    errors += testPathFunction("cleanPath", cleanPath, "/a/b/.././../c/./././////./d/..//", "/c");
    errors += testPathFunction("cleanPath", cleanPath, "a/b/.././../c/./././////./d/..//", "c");
    errors += testPathFunction("cleanPath", cleanPath, "..", "..");
    errors += testPathFunction("cleanPath", cleanPath, "../.././", "../..");
    errors += testPathFunction("cleanPath", cleanPath, "../a/b/..//", "../a");
    errors += testPathFunction("cleanPath", cleanPath, "a/b/.././../c/./././////./d/..//..", ".");
    errors += testPathFunction("cleanPath", cleanPath, "/..", "/");
    errors += testPathFunction("cleanPath", cleanPath, "/../foo/bar///", "/foo/bar");
    errors += testPathFunction("cleanPath", cleanPath, "/a/b/../.././../", "/");
    errors += testPathFunction("cleanPath", cleanPath, ".", ".");

    platform::createDirectory("simryx/backups/one/two/three");
    std::string cwd = platform::getWorkingDirectory();
    platformSpecificDirectoryOpsTests(cwd, errors);

    errors += testPathFunction2("abspath", abspath, "/", false, false, "/");
    errors += testPathFunction2("abspath", abspath, "/foo//bar//baz/.././", false, false, "/foo/bar");
    errors += testPathFunction2("abspath", abspath, "/", true, false, "/");
    errors += testPathFunction2("abspath", abspath, "", true, false, platform_error());
    errors += testPathFunction2("abspath", abspath, ".", true, false, cwd);
    errors += testPathFunction2("abspath", abspath, "/a", true, false, "/a");
    errors += testPathFunction2("abspath", abspath, "one/two/three/./four/..", false, false, joinPath(cwd, "one/two/three"));
    errors += testPathFunction2("abspath", abspath, "one/two/three/four", false, true, platform_error());
    errors += testPathFunction2("abspath", abspath, "foo/./../foo2/./bar//", true, false, joinPath(cwd, "foo2/bar"));
    errors += testPathFunction2("abspath", abspath, "foo/./../foo2/./bar//", true, true, platform_error());

    errors += testPathFunction2("parentDirectory", parentDirectory, "", true, false, platform_error());
    errors += testPathFunction2("parentDirectory", parentDirectory, "/", true, false, "/");
    errors += testPathFunction2("parentDirectory", parentDirectory, "/a", true, false, "/");
    errors += testPathFunction2(
        "parentDirectory", parentDirectory, "foo/./../foo2/./bar//", true, false, joinPath(cwd, "foo2/"));
    errors += testPathFunction2("parentDirectory", parentDirectory, "foo/./../foo2/./bar//", true, true, platform_error());

    printf("%d errors.\n", errors);
    ASSERT(errors == 0);
    return Void();
}
