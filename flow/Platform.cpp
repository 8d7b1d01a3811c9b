#include "flow/Platform.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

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

#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/SimpleCounter.h"
#include "flow/Trace.h"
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
    uint64_t nanoseconds = elapsedTicks * theTimer->numerator / theTimer->denominator;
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
    int flags = fcntl(fd, F_GETFD);
    if (flags == -1 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) {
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
// a waiter on a dead connection is woken to find out by reading.
constexpr uint32_t readableEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;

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

int ReadinessPoller::watch(int fd, void* tag) {
    ASSERT(tag != nullptr);
    // Replacing the wake-up's own registration would turn every wake into a
    // caller's tag.
    if (fd == wakeEvent.get()) {
        return EINVAL;
    }
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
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
        if (events[i].data.ptr != &wakeMarker && (events[i].events & readableEvents) != 0) {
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
