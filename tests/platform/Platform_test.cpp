/*
 * Exercises the platform layer: time strings and clocks, page allocation with optional guard pages
 * and its mmap byte counter, fatal exits, threads, image and backtrace information, dynamic
 * libraries, and a few hooks. Results are read from return values, from /proc/self, and from
 * captured trace events; the capture buffer is drained before an action, so only that action's
 * events are inspected. Fatal paths run as gtest death tests in child processes, so knobs they
 * need are set inside the death statement. The allocation fixture saves the guard-page knob and
 * restores it in TearDown, since FLOW_KNOBS is shared.
 */
#include "flow/Platform.h"

#include <gtest/gtest.h>

#include <gnu/libc-version.h>
#include <link.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/SimpleCounter.h"
#include "flow/Trace.h"
#include "support/TraceCapture.h"

namespace {

// ---------------------------------------------------------------------------
// Clocks and time strings

struct GmtCase {
    double epochs;
    const char* text;
};

// Milliseconds are cut to three digits, and the offset is always +0000. The rows cover a leap day
// in 2000, times past 2^31 seconds, and times before the epoch.
const GmtCase gmtCases[] = {
    { 0.0, "1970-01-01 00:00:00.000 +0000" },
    { 0.5, "1970-01-01 00:00:00.500 +0000" },
    { 1.9999, "1970-01-01 00:00:01.999 +0000" }, // truncated, not rounded
    { 86399.001, "1970-01-01 23:59:59.001 +0000" },
    { 951782400.0, "2000-02-29 00:00:00.000 +0000" },
    { 1700000000.25, "2023-11-14 22:13:20.250 +0000" },
    { 4102444800.0, "2100-01-01 00:00:00.000 +0000" },
    // Before the epoch the seconds go down to the previous whole second, so the
    // milliseconds stay a plain three-digit fraction.
    { -0.5, "1969-12-31 23:59:59.500 +0000" },
    { -86400.0, "1969-12-31 00:00:00.000 +0000" },
};

TEST(TimeStrings, EpochsToGMTStringTable) {
    for (const auto& c : gmtCases) {
        SCOPED_TRACE(c.epochs);
        EXPECT_EQ(epochsToGMTString(c.epochs), c.text);
    }
}

// Each value must throw platform_error; ADD_FAILURE marks a value that returned without one.
TEST(TimeStrings, UnconvertibleTimesAreErrors) {
    const double badTimes[] = { std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                1e300,
                                -1e300,
                                1e17 }; // fits time_t, but its year does not fit struct tm
    for (double t : badTimes) {
        SCOPED_TRACE(t);
        try {
            epochsToGMTString(t);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), error_code_platform_error);
        }
    }
}

TEST(Clocks, MonotonicNeverDecreases) {
    double last = timer_monotonic();
    for (int i = 0; i < 100000; ++i) {
        double now = timer_monotonic();
        GTEST_ASSERT_GE(now, last);
        last = now;
    }
}

TEST(Clocks, TimerIntAgreesWithTimer) {
    // Sandwiched between two readings of timer(); the slack covers the double
    // rounding of a 19-digit nanosecond count.
    double before = timer();
    uint64_t nanoseconds = timer_int();
    double after = timer();
    EXPECT_GE(double(nanoseconds), before * 1e9 - 1e3);
    EXPECT_LE(double(nanoseconds), after * 1e9 + 1e3);
}

// Comparing through mktime checks that both structs name the same instant, not that every field
// matches.
TEST(Clocks, LocalTimeMatchesTheCLibrary) {
    time_t when = 1700000000;
    struct tm ours {};
    struct tm expected {};
    getLocalTime(&when, &ours);
    GTEST_ASSERT_NE(localtime_r(&when, &expected), nullptr);
    EXPECT_EQ(mktime(&ours), mktime(&expected));
}

// The largest time_t has a year that struct tm cannot hold. The call must throw platform_error and
// write a GetLocalTimeError event with severity "40" and a UnixError detail.
TEST(Clocks, LocalTimeThatCannotBeConvertedIsAPlatformError) {
    time_t when = std::numeric_limits<time_t>::max();
    struct tm out {};
    takeCapturedTraceEvents();
    try {
        getLocalTime(&when, &out);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_platform_error);
    }
    bool logged = false;
    for (const CapturedTraceEvent& event : takeCapturedTraceEvents()) {
        std::string type, severity, unixError;
        if (event.fields.tryGetValue("Type", type) && type == "GetLocalTimeError") {
            logged = true;
            EXPECT_TRUE(event.fields.tryGetValue("Severity", severity) && severity == "40");
            EXPECT_TRUE(event.fields.tryGetValue("UnixError", unixError));
        }
    }
    EXPECT_TRUE(logged);
}

// ---------------------------------------------------------------------------
// Page allocation

SimpleCounter<long long>* mmapBytesCounter() {
    // The counter is made by the first allocation.
    allocate(1, false, false);
    // The counter is found by name among all registered SimpleCounter<long long> objects. nullptr
    // means it was never made, which the fixture treats as a setup failure.
    for (SimpleCounter<long long>* counter : SimpleCounter<long long>::getCounters()) {
        if (counter->getName() == "/flow/platform/mmapBytes") {
            return counter;
        }
    }
    return nullptr;
}

// The permission text ("rw-p", "---p") of the mapping that holds `address`.
std::string mappingPermissions(const void* address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    auto target = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        // Each /proc/self/maps line starts with a hexadecimal "begin-end" range, end exclusive,
        // then the permission field. The first range holding the address gives the answer, and an
        // address outside every range gives "unmapped".
        size_t dash = range.find('-');
        uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (begin <= target && target < end) {
            return permissions;
        }
    }
    return "unmapped";
}

bool allZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// The counter is looked up once per test, and each case measures the change around its own
// allocation.
class PageAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        counter = mmapBytesCounter();
        GTEST_ASSERT_NE(counter, nullptr);
        savedGuardKnob = FLOW_KNOBS->FAST_ALLOC_ALLOW_GUARD_PAGES;
    }
    void TearDown() override { setGuardPagesKnob(savedGuardKnob); }
    static void setGuardPagesKnob(bool on) { FLOW_KNOBS->FAST_ALLOC_ALLOW_GUARD_PAGES = on; }

    SimpleCounter<long long>* counter = nullptr;
    bool savedGuardKnob = false;
};

// With the knob off, asking for guards changes nothing. The counter grows by exactly 10001 bytes
// with no rounding to pages, the memory is zero, and its first and last bytes can be written.
TEST_F(PageAllocation, WithoutGuardPagesCountsExactlyTheRequest) {
    setGuardPagesKnob(false);
    for (bool askForGuards : { false, true }) {
        SCOPED_TRACE(askForGuards);
        long long before = counter->get();
        auto* p = static_cast<uint8_t*>(allocate(10001, false, askForGuards));
        EXPECT_EQ(counter->get() - before, 10001);
        EXPECT_TRUE(allZero(p, 10001));
        p[0] = 1;
        p[10000] = 1;
        // Nothing around the memory is protected when the knob is off.
        EXPECT_EQ(mappingPermissions(p), "rw-p");
    }
}

// With the knob on, the size is rounded up to whole pages and one inaccessible page is added on
// each side, all counted. With 4096-byte pages, 10000 rounds to 12288 and the counter grows by
// 20480. The pointer is the page-aligned start of the usable range, so the bytes just before it
// and just past the rounded end are "---p".
TEST_F(PageAllocation, GuardPagesSurroundTheRoundedRange) {
    setGuardPagesKnob(true);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Case {
        size_t size;
        size_t rounded;
    };
    const Case cases[] = { { 10000, ((10000 + page - 1) / page) * page }, { page, page }, { 1, page } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        long long before = counter->get();
        auto* p = static_cast<uint8_t*>(allocate(c.size, false, true));
        EXPECT_EQ(counter->get() - before, static_cast<long long>(c.rounded + 2 * page));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
        EXPECT_TRUE(allZero(p, c.rounded));
        p[0] = 1;
        p[c.rounded - 1] = 1;
        EXPECT_EQ(mappingPermissions(p - page), "---p");
        EXPECT_EQ(mappingPermissions(p - 1), "---p");
        EXPECT_EQ(mappingPermissions(p), "rw-p");
        EXPECT_EQ(mappingPermissions(p + c.rounded - 1), "rw-p");
        EXPECT_EQ(mappingPermissions(p + c.rounded), "---p");
        EXPECT_EQ(mappingPermissions(p + c.rounded + page - 1), "---p");
    }
}

TEST_F(PageAllocation, GuardPageRoundingDoesNotWrapAboveTwoGiB) {
    // 32-bit rounding would turn this size negative. The range is only
    // reserved, never touched, so it costs address space and no memory.
    setGuardPagesKnob(true);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = (size_t(1) << 31) + 1;
    long long before = counter->get();
    auto* p = static_cast<uint8_t*>(allocate(size, false, true));
    size_t rounded = (size_t(1) << 31) + page;
    EXPECT_EQ(counter->get() - before, static_cast<long long>(rounded + 2 * page));
    EXPECT_EQ(mappingPermissions(p + rounded), "---p");
    EXPECT_EQ(mappingPermissions(p - 1), "---p");
    // The mapping begins one guard page below p. Unmapping from there with rounded + 2 pages
    // releases both guards and the usable range together.
    munmap(p - page, rounded + 2 * page);
}

// A write into a guard page must kill the process with SIGSEGV. The sanitizers
// catch SIGSEGV to report it and then exit normally, so the child restores the
// default action first.
void writeAt(size_t offsetFromGuardedBlock, bool below) {
    // Set here, inside the death-test child, so the parent keeps its own value.
    FLOW_KNOBS->FAST_ALLOC_ALLOW_GUARD_PAGES = true;
    signal(SIGSEGV, SIG_DFL);
    auto* p = static_cast<volatile uint8_t*>(allocate(10000, false, true));
    if (below) {
        p[-1] = 1;
    } else {
        p[offsetFromGuardedBlock] = 1;
    }
}

TEST(PageAllocationDeathTest, WriteIntoGuardPageDiesWithSegv) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounded as the allocator rounds, so offset rounded is the first byte of the upper guard
    // page, and p[-1] is the last byte of the lower one.
    const size_t rounded = ((10000 + page - 1) / page) * page;
    EXPECT_EXIT(writeAt(0, true), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(writeAt(rounded, false), ::testing::KilledBySignal(SIGSEGV), "");
}

// 2^62 bytes cannot be mapped, and the fatal message prints the mmap call with that size in
// decimal. SIZE_MAX - 10 would wrap once rounded and padded by two pages, so it reaches mmap
// unrounded and fails the same way.
TEST(PageAllocationDeathTest, FailedMappingPrintsTheCallAndAborts) {
    const size_t huge = size_t(1) << 62;
    EXPECT_DEATH(allocate(huge, false, false),
                 "Error calling mmap\\(0x0, 4611686018427387904, 3, 34, -1, 0\\): Cannot allocate memory");
    // Too large to round up and pad: refused as a failed mapping, not wrapped.
    EXPECT_DEATH(
        {
            FLOW_KNOBS->FAST_ALLOC_ALLOW_GUARD_PAGES = true;
            allocate(SIZE_MAX - 10, false, true);
        },
        "Error calling mmap\\(0x0, 18446744073709551605, 3, 34, -1, 0\\)");
}

// ---------------------------------------------------------------------------
// Fatal exits

void setAbortOnFailure(bool on) {
    // Called only inside death statements, so only the child process sees ABORT_ON_FAILURE set.
    FLOW_KNOBS->ABORT_ON_FAILURE = on;
}

// criticalError writes "ERROR: " and the message to stderr, then exits with the given status. With
// ABORT_ON_FAILURE set, a nonzero status aborts with SIGABRT, while status 0 still exits normally.
TEST(CriticalErrorDeathTest, ExitsWithTheStatusOrAbortsWhenTheKnobSaysSo) {
    EXPECT_EXIT(criticalError(7, "TestCriticalError", "seven"), ::testing::ExitedWithCode(7), "ERROR: seven\n");
    EXPECT_EXIT(
        {
            setAbortOnFailure(true);
            criticalError(0, "X", "m");
        },
        ::testing::ExitedWithCode(0),
        "ERROR: m\n");
    EXPECT_EXIT(
        {
            setAbortOnFailure(true);
            criticalError(1, "X", "m");
        },
        ::testing::KilledBySignal(SIGABRT),
        "ERROR: m\n");
}

// flushAndExit follows the same rule. The empty pattern accepts any output.
TEST(CriticalErrorDeathTest, FlushAndExitUsesTheSameRule) {
    EXPECT_EXIT(flushAndExit(3), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(
        {
            setAbortOnFailure(true);
            flushAndExit(3);
        },
        ::testing::KilledBySignal(SIGABRT),
        "");
}

TEST(CriticalErrorDeathTest, OutOfMemoryExitsWithStatus20) {
    EXPECT_EXIT(platform::outOfMemory(), ::testing::ExitedWithCode(20), "ERROR: Out of memory\n");
}

// A counter named "/not-a-metric", registered first, must not keep outOfMemory from exiting with
// status 20.
TEST(CriticalErrorDeathTest, OutOfMemoryStillExitsWhenACounterNameIsInvalid) {
    EXPECT_EXIT(
        {
            SimpleCounter<long long>::makeCounter("/not-a-metric");
            platform::outOfMemory();
        },
        ::testing::ExitedWithCode(20),
        "ERROR: Out of memory\n");
}

// ---------------------------------------------------------------------------
// Threads

void* storeArgument(void* arg) {
    *static_cast<int*>(arg) = 42;
    return nullptr;
}

// The values of `key` in the captured events of `type`, oldest first.
std::vector<std::string> capturedDetails(const char* type, const char* key) {
    std::vector<std::string> values;
    for (const CapturedTraceEvent& event : takeCapturedTraceEvents()) {
        std::string eventType, value;
        if (event.fields.tryGetValue("Type", eventType) && eventType == type &&
            event.fields.tryGetValue(key, value)) {
            values.push_back(value);
        }
    }
    return values;
}

// Sizes 0 and 1 MiB raise no event. Sizes 1 and -1 raise one StartThreadInvalidStackSize event
// naming the size, yet the thread still starts, runs, and joins with 0, so a refused size is
// reported, not fatal.
TEST(Threads, StartThreadRunsTheFunctionAndWaitThreadJoins) {
    struct Case {
        int stackSize;
        bool rejected;
    };
    // A negative size would only fail at thread creation, which is fatal; it is
    // refused up front like a size below the system's minimum.
    const Case cases[] = { { 0, false }, { 1 << 20, false }, { 1, true }, { -1, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stackSize);
        takeCapturedTraceEvents();
        int value = 0;
        THREAD_HANDLE thread = startThread(&storeArgument, &value, c.stackSize, "test-thread");
        EXPECT_EQ(waitThread(thread), 0);
        EXPECT_EQ(value, 42);
        std::vector<std::string> reported = capturedDetails("StartThreadInvalidStackSize", "StackSize");
        if (c.rejected) {
            EXPECT_EQ(reported, std::vector<std::string>{ std::to_string(c.stackSize) });
        } else {
            EXPECT_TRUE(reported.empty());
        }
    }
}

void* throwStdException(void*) {
    throw std::runtime_error("boom");
}

// A std::exception leaving a thread function ends the whole process with status 1. It first prints
// what() in brackets and a backtrace command.
TEST(ThreadsDeathTest, StdExceptionInASideThreadEndsTheProcess) {
    EXPECT_EXIT(
        {
            THREAD_HANDLE thread = startThread(&throwStdException, nullptr);
            waitThread(thread);
        },
        ::testing::ExitedWithCode(1),
        "A side thread raised std::exception \\[boom\\]; backtrace: llvm-symbolizer ");
}

// ---------------------------------------------------------------------------
// Image information and backtraces

std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
}

std::string selfPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
    // readlink writes no terminating NUL, so its returned length bounds the string; a failure
    // gives "".
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

TEST(ImageInfo, DescribesTheRunningExecutable) {
    platform::ImageInfo info = platform::getImageInfo();
    EXPECT_EQ(info.fileName, selfPath());
    EXPECT_EQ(info.symbolFileName, selfPath());
    // The load bias, worked out from where the kernel put the program headers
    // (zero for a fixed-address build, the slide for a position-independent one).
    auto headers = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
    uintptr_t bias = 0;
    for (unsigned long i = 0; i < getauxval(AT_PHNUM); ++i) {
        if (headers[i].p_type == PT_PHDR)
            bias = reinterpret_cast<uintptr_t>(headers) - headers[i].p_vaddr;
    }
    EXPECT_EQ(info.offset, reinterpret_cast<const void*>(bias));
}

// An address inside a libc function resolves to the libc image, whose symbols come from the same
// file. An address on the stack belongs to no image and gives "unknown" for both names.
TEST(ImageInfo, AddressLookup) {
    platform::ImageInfo libc = getImageInfo(reinterpret_cast<const void*>(&gnu_get_libc_version));
    EXPECT_NE(libc.fileName.find("libc"), std::string::npos) << libc.fileName;
    EXPECT_EQ(libc.fileName, libc.symbolFileName);

    int onTheStack = 0;
    platform::ImageInfo none = getImageInfo(&onTheStack);
    EXPECT_EQ(none.fileName, "unknown");
    EXPECT_EQ(none.symbolFileName, "unknown");
}

// noinline keeps this a frame of its own, which the symbolizer test looks for by name.
[[gnu::noinline]] std::string backtraceFromPlatformTestFrame() {
    std::string text = platform::get_backtrace();
    asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
    return text;
}

// The backtrace is one line: the llvm-symbolizer command with the symbol file and the load address
// for --adjust-vma, then each frame as " 0x" and hex digits. No frame may print as "(nil)".
TEST(Backtrace, LayoutIsCommandImageLoadAddressThenFrames) {
    std::string text = backtraceFromPlatformTestFrame();
    platform::ImageInfo info = platform::getImageInfo();
    char loadAddress[32];
    // A literal 0x before PRIxPTR gives, for example, "0x0" for a fixed-address build. The
    // backtrace's prefix must match this text exactly.
    snprintf(loadAddress, sizeof(loadAddress), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(info.offset));
    std::string prefix = "llvm-symbolizer --demangle --functions --obj=" + info.symbolFileName +
                         " --adjust-vma=" + loadAddress + " 0x";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_EQ(text.find("(nil)"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Backtrace, PrintedCommandSymbolisesTheCaller) {
    std::string text = backtraceFromPlatformTestFrame();
    // The backtrace text is run as a shell command, so it must carry all llvm-symbolizer needs to
    // name the calling frame.
    std::string symbols = runCommand(text);
    EXPECT_NE(symbols.find("backtraceFromPlatformTestFrame"), std::string::npos) << text << "\n" << symbols;
    // The innermost frame, the backtrace function itself, is left out.
    EXPECT_EQ(symbols.find("platform::get_backtrace"), std::string::npos) << symbols;
}

// The image path goes into a shell command line: a path with a space or a
// quote must still name the image when the command runs.
TEST(Backtrace, PrintedCommandQuotesAnImagePathWithSpecialCharacters) {
    char dirTemplate[] = "/tmp/flow platform 'test'.XXXXXX";
    char* dir = mkdtemp(dirTemplate);
    GTEST_ASSERT_NE(dir, nullptr);
    std::string copy = std::string(dir) + "/Platform_test copy";
    {
        std::ifstream in(selfPath(), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    GTEST_ASSERT_EQ(chmod(copy.c_str(), 0700), 0);
    // The copy prints its own backtrace command; running that command must find
    // the copy's function.
    std::string quoted = "'";
    for (char c : copy) {
        // A quote cannot be escaped inside single quotes, so each one becomes '\'' : close the
        // quotes, add an escaped quote, then reopen.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    // The copy runs the previous test, which passes only if the command it printed still names the
    // copy's image.
    std::string output = runCommand(quoted + " --gtest_filter=Backtrace.PrintedCommandSymbolisesTheCaller");
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    unlink(copy.c_str());
    rmdir(dir);
}

// format_backtrace leaves out frames[0] and writes the rest as " 0x2000 0xabc0", exactly the last
// 14 characters. raw_backtrace stores at least one and at most the given count of frames.
TEST(Backtrace, FormatBacktraceSkipsTheFirstFrame) {
    void* frames[3] = { reinterpret_cast<void*>(0x1000),
                        reinterpret_cast<void*>(0x2000),
                        reinterpret_cast<void*>(0xabc0) };
    std::string text = platform::format_backtrace(frames, 3);
    EXPECT_EQ(text.find(" 0x1000"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 14), " 0x2000 0xabc0");
    void* buffer[8];
    int n = platform::raw_backtrace(buffer, 8);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 8);
}

// ---------------------------------------------------------------------------
// Dynamic libraries and hooks

TEST(DynamicLibraries, LoadLookUpAndClose) {
    EXPECT_TRUE(isLibraryLoaded("libc.so.6"));
    EXPECT_FALSE(isLibraryLoaded("libflow-no-such-library.so"));

    takeCapturedTraceEvents();
    EXPECT_EQ(loadLibrary("libflow-no-such-library.so"), nullptr);
    EXPECT_EQ(capturedDetails("LoadLibraryFailed", "Library"),
              std::vector<std::string>{ "libflow-no-such-library.so" });

    void* libm = loadLibrary("libm.so.6");
    GTEST_ASSERT_NE(libm, nullptr);
    auto* cosine = reinterpret_cast<double (*)(double)>(loadFunction(libm, "cos"));
    GTEST_ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(loadFunction(libm, "flow_no_such_function"), nullptr);
    EXPECT_EQ(capturedDetails("LoadFunctionFailed", "Function"), std::vector<std::string>{ "flow_no_such_function" });
    EXPECT_EQ(closeLibrary(libm), 0);
}

// Callbacks are appended in order and kept even when empty; the nullptr registration sits at index
// before as an empty function. No profile has been captured in this process.
TEST(PlatformHooks, CrashCallbacksAreKeptAndProfileCountersReadZero) {
    size_t before = g_crashHandlerCallbacks.size();
    registerCrashHandlerCallback(nullptr);
    registerCrashHandlerCallback([] {});
    GTEST_ASSERT_EQ(g_crashHandlerCallbacks.size(), before + 2);
    EXPECT_FALSE(static_cast<bool>(g_crashHandlerCallbacks[before]));
    EXPECT_TRUE(static_cast<bool>(g_crashHandlerCallbacks[before + 1]));
    EXPECT_EQ(getNumProfilesCaptured(), 0);
}

// The hook fails only setMemoryQuota with platform_error. A quota of 0 still succeeds, so the
// fault is reached only with a nonzero quota, and the error raised is marked as injected. The
// saved hook is restored afterwards.
TEST(PlatformHooks, SetMemoryQuotaFailsOnlyByInjectedFault) {
    EXPECT_NO_THROW(setMemoryQuota(1 << 20));
    auto* saved = should_inject_fault;
    should_inject_fault = [](const char* op, const char*, int, int code) {
        return std::string(op) == "setMemoryQuota" && code == error_code_platform_error;
    };
    EXPECT_NO_THROW(setMemoryQuota(0));
    try {
        setMemoryQuota(1 << 20);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_platform_error);
        EXPECT_TRUE(e.isInjectedFault());
    }
    should_inject_fault = saved;
}

} // namespace
