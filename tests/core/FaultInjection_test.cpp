/*
 * Checks the global fault-injection switch and hook, the lazily created BitFlipper,
 * DiskFailureInjector and S3FaultInjector objects kept in network global slots, and the clearing
 * and tracing of ChaosMetrics. Tests that need a clock build a TestNetwork and move its manual
 * clock forward with advanceTo. Captured trace events are drained before each step, so
 * eventsOfType sees only that step's events. Each injector a test creates is taken out of its slot
 * and deleted by the test, since the runtime never frees them. The internal_error tests need
 * g_network to be null, which holds only while no TestNetwork is alive.
 */
#include "flow/FaultInjection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "flow/Error.h"
#include "flow/network.h"
#include "flow/Trace.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"
#include "support/TraceCapture.h"

namespace {

TEST(FaultInjection, SwitchIsOnAtStartAndFollowsEnable) {
    // The switch is expected on at start, and the test ends by turning it back on so later tests
    // still see it on.
    EXPECT_TRUE(faultInjectionActivated);
    enableFaultInjection(false);
    EXPECT_FALSE(faultInjectionActivated);
    enableFaultInjection(true);
    EXPECT_TRUE(faultInjectionActivated);
}

TEST(FaultInjection, HookIsEmptyUntilATestSetsIt) {
    EXPECT_EQ(should_inject_fault, nullptr);
    // The hook ignores the file and line arguments and decides only by the context text and the
    // error code.
    should_inject_fault = [](const char* context, const char*, int, int code) {
        return std::string(context) == "op" && code == error_code_io_error;
    };
    EXPECT_TRUE(should_inject_fault("op", __FILE__, __LINE__, error_code_io_error));
    EXPECT_FALSE(should_inject_fault("other", __FILE__, __LINE__, error_code_io_error));
    // Clearing the hook puts back the empty state this test started from, so no other test
    // inherits it.
    should_inject_fault = nullptr;
}

TEST(FaultInjection, BitFlipperIsCreatedOnceInGlobalSlot17) {
    TestNetwork network;
    // The slot is empty before the first call, and the later calls return the same pointer, so the
    // object is created once per network.
    EXPECT_EQ(g_network->global(17), nullptr);
    BitFlipper* first = BitFlipper::flipper();
    ASSERT_TRUE(first != nullptr);
    // A new flipper starts with bits at zero.
    EXPECT_EQ(first->bits, 0u);
    EXPECT_EQ(g_network->global(17), first);
    EXPECT_EQ(BitFlipper::flipper(), first);
    // Never freed by the runtime; the test owns what it made.
    g_network->setGlobal(17, nullptr);
    delete first;
}

TEST(FaultInjection, BitFlipperWithoutANetworkIsAnInternalError) {
    // The test stops here unless no TestNetwork is alive, because the error it checks depends on
    // there being no network.
    ASSERT_TRUE(g_network == nullptr);
    try {
        BitFlipper::flipper();
        // Reached only if flipper() returns instead of throwing.
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_internal_error);
    }
}

// ---- Chaos metrics and injectors ------------------------------------------

// Moves the manual clock to `t` (later than now) through a timer.
void advanceTo(TestNetwork& network, double t) {
    // The delay is relative to now, so `t` must not be earlier than the current time; TimerWakeup
    // is the priority of the wait.
    Future<Void> f = g_network->delay(t - g_network->now(), TaskPriority::TimerWakeup);
    // Runs the manual network until the timer fires, and the next line checks that the clock
    // landed exactly on `t`.
    ASSERT_TRUE(network.runUntilReady(f));
    ASSERT_DOUBLE_EQ(g_network->now(), t);
}

std::vector<CapturedTraceEvent> eventsOfType(const std::string& type) {
    std::vector<CapturedTraceEvent> found;
    // Takes every captured event, so events of other types are thrown away too; callers drain the
    // capture before the action they check.
    for (auto& e : takeCapturedTraceEvents())
        if (field(e.fields, "Type") == type)
            found.push_back(std::move(e));
    return found;
}

TEST(ChaosMetrics, ClearZeroesCountsAndStampsNetworkTime) {
    ChaosMetrics metrics;
    // Chained assignment sets all three counts to 3, and the next line sets the other three to 4,
    // so every count starts non-zero.
    metrics.diskDelays = metrics.bitFlips = metrics.s3Errors = 3;
    metrics.s3Throttles = metrics.s3Delays = metrics.s3Corruptions = 4;
    metrics.clear();
    EXPECT_EQ(metrics.diskDelays + metrics.bitFlips + metrics.s3Errors + metrics.s3Throttles + metrics.s3Delays +
                  metrics.s3Corruptions,
              0u);
    // Without a network, startTime reads 0.0 after clear.
    EXPECT_EQ(metrics.startTime, 0.0); // no network

    TestNetwork network;
    advanceTo(network, 12.5);
    metrics.bitFlips = 1;
    metrics.clear();
    EXPECT_EQ(metrics.bitFlips, 0u);
    // With the clock moved to 12.5, clear stamps startTime with the network's current time.
    EXPECT_DOUBLE_EQ(metrics.startTime, 12.5);
}

TEST(ChaosMetrics, GetFieldsTracesTheSixCountsInOrderAndIgnoresNull) {
    ChaosMetrics metrics;
    metrics.clear();
    // A null event pointer must be ignored; the check is that this call does not crash.
    metrics.getFields(nullptr);
    metrics.diskDelays = 1;
    metrics.bitFlips = 2;
    metrics.s3Errors = 3;
    metrics.s3Throttles = 4;
    metrics.s3Delays = 5;
    metrics.s3Corruptions = 4000000000u;
    // Drains earlier events so only the event built below is seen.
    takeCapturedTraceEvents();
    {
        // The event is logged when it is destroyed at the end of this block, which is why it is
        // scoped before eventsOfType runs.
        TraceEvent e("ChaosMetricsForTest");
        metrics.getFields(&e);
    }
    auto events = eventsOfType("ChaosMetricsForTest");
    GTEST_ASSERT_EQ(events.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : events[0].fields)
        keys.push_back(key);
    const std::vector<std::string> counts = { "DiskDelays", "BitFlips", "S3Errors",
                                              "S3Throttles", "S3Delays", "S3Corruptions" };
    // Fields before DiskDelays, such as Type, are skipped; from there the six counts must follow
    // one another in this order.
    auto first = std::find(keys.begin(), keys.end(), "DiskDelays");
    ASSERT_TRUE(first != keys.end());
    // The min keeps the slice inside the keys, so fewer than six remaining keys give a short
    // vector that fails the comparison instead of reading past the end.
    EXPECT_EQ(std::vector<std::string>(first, first + std::min<ptrdiff_t>(6, keys.end() - first)), counts);
    EXPECT_EQ(field(events[0].fields, "S3Corruptions"), "4000000000");
    EXPECT_EQ(field(events[0].fields, "S3Delays"), "5");
    // startTime is kept by clear but is not one of the traced fields.
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "StartTime"), keys.end());
}

// The injectors are never freed by the runtime; the test frees what it made.
template <class T>
struct GlobalObjectCleanup {
    int slot;
    // Deletes through T* so the injector's own destructor runs, then empties the slot; with no
    // network there is nothing to free.
    ~GlobalObjectCleanup() {
        if (g_network) {
            delete static_cast<T*>(g_network->global(slot));
            g_network->setGlobal(slot, nullptr);
        }
    }
};

TEST(ChaosInjectors, AreCreatedOnceInTheirGlobalSlotsWithTheirDefaults) {
    TestNetwork network;
    // Declared after the TestNetwork, so these are destroyed first, while g_network still points
    // at it.
    GlobalObjectCleanup<DiskFailureInjector> diskCleanup{ 16 };
    GlobalObjectCleanup<S3FaultInjector> s3Cleanup{ 23 };
    EXPECT_EQ(g_network->global(16), nullptr);
    EXPECT_EQ(g_network->global(23), nullptr);

    DiskFailureInjector* disk = DiskFailureInjector::injector();
    EXPECT_EQ(g_network->global(16), disk);
    EXPECT_EQ(DiskFailureInjector::injector(), disk);
    // A new disk injector adds no delay of either kind.
    EXPECT_EQ(disk->getStallDelay(), 0.0);
    EXPECT_EQ(disk->getThrottleDelay(), 0.0);
    EXPECT_EQ(disk->getDiskDelay(), 0.0);

    S3FaultInjector* s3 = S3FaultInjector::injector();
    EXPECT_EQ(g_network->global(23), s3);
    EXPECT_EQ(S3FaultInjector::injector(), s3);
    // The raw layout check depends on the type being exactly nine 8-byte words.
    static_assert(sizeof(S3FaultInjector) == 9 * 8);
    int64_t words[9];
    // The bytes are copied rather than cast, which reads the fields without aliasing the object;
    // the first four words must be zero and the next five must hold these doubles.
    std::memcpy(words, s3, sizeof(words));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(words[i], 0) << i;
    const double doubles[5] = { 5.0, 1.0, 1.0, 1.0, 1.0 };
    for (int i = 0; i < 5; ++i) {
        double d;
        std::memcpy(&d, &words[4 + i], sizeof(d));
        EXPECT_EQ(d, doubles[i]) << i;
    }
}

TEST(ChaosInjectors, WithoutANetworkAreAnInternalError) {
    ASSERT_TRUE(g_network == nullptr);
    // thrownErrorCode runs the lambda and returns the code of the Error it throws.
    EXPECT_EQ(thrownErrorCode([] { DiskFailureInjector::injector(); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([] { S3FaultInjector::injector(); }), error_code_internal_error);
}

TEST(DiskFailureInjector, StallsAtTheStartOfEachCycleInsideTheWindow) {
    TestNetwork network;
    advanceTo(network, 100);
    DiskFailureInjector injector;
    takeCapturedTraceEvents();
    // At time 100, a stall interval of 1, a stall period of 10 and a throttle period of 0 give
    // stallUntil 100+10 = 110 and throttleUntil 100+0 = 100. The stall duration is drawn as 1 to 4
    // milliseconds.
    injector.setDiskFailure(1, 10, 0);
    EXPECT_DOUBLE_EQ(injector.stallUntil, 110);
    EXPECT_DOUBLE_EQ(injector.throttleUntil, 100);
    const double stall = injector.stallDuration;
    EXPECT_TRUE(stall == 0.001 || stall == 0.002 || stall == 0.003 || stall == 0.004) << stall;

    auto events = eventsOfType("SetDiskFailure");
    GTEST_ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(field(events[0].fields, "Now"), "100");
    EXPECT_EQ(field(events[0].fields, "StallInterval"), "1");
    EXPECT_EQ(field(events[0].fields, "StallPeriod"), "10");
    EXPECT_EQ(field(events[0].fields, "StallUntil"), "110");
    EXPECT_EQ(field(events[0].fields, "ThrottlePeriod"), "0");
    EXPECT_EQ(field(events[0].fields, "ThrottleUntil"), "100");

    struct Case {
        double at;
        // -1 stands for the full stallDuration and -2 for stallDuration minus the fraction of the
        // second already passed; for example, at 103.0005 with a 0.003 stall the expected value is
        // 0.0025.
        double stall; // < 0: the full stallDuration
    };
    const Case cases[] = {
        { 100, -1 }, // a whole second: the full stall
        { 103, -1 },
        { 103.0005, -2 }, // half a millisecond into the cycle: shortened
        { 103.5, 0 }, // half a second in: nothing
        { 109, -1 },
        { 110, 0 }, // the window has closed
        { 111, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        // The cases run in rising time, and the first one is at the current time, so it needs no
        // advance.
        if (c.at > g_network->now())
            advanceTo(network, c.at);
        double expected = c.stall == -1 ? stall : c.stall == -2 ? stall - std::fmod(c.at, 1.0) : c.stall;
        // The throttle window already closed at 100, so the disk delay equals the stall delay.
        EXPECT_NEAR(injector.getStallDelay(), expected, 1e-9);
        EXPECT_EQ(injector.getThrottleDelay(), 0.0);
        EXPECT_NEAR(injector.getDiskDelay(), expected, 1e-9);
    }
}

TEST(DiskFailureInjector, ThrottleDrawsOneOrTwoMillisecondsUntilItsWindowEnds) {
    TestNetwork network;
    DiskFailureInjector injector;
    // At time 0 this opens a throttle window until 5 and a stall window until 10, but with a stall
    // interval of 0.
    injector.setDiskFailure(0, 10, 5);
    bool sawOne = false, sawTwo = false;
    // Two hundred draws are enough to expect both values to show up.
    for (int i = 0; i < 200; ++i) {
        double d = injector.getThrottleDelay();
        ASSERT_TRUE(d == 0.001 || d == 0.002) << d;
        (d == 0.001 ? sawOne : sawTwo) = true;
        // A zero interval never stalls, even inside the window.
        GTEST_ASSERT_EQ(injector.getStallDelay(), 0.0);
    }
    EXPECT_TRUE(sawOne && sawTwo);
    // At exactly 5 the throttle window counts as closed.
    advanceTo(network, 5);
    EXPECT_EQ(injector.getThrottleDelay(), 0.0);
}

TEST(DiskFailureInjector, ALaterShorterRequestKeepsTheWindowsButReplacesTheRest) {
    TestNetwork network;
    DiskFailureInjector injector;
    // At time 0 this sets stallUntil to 10 and throttleUntil to 8.
    injector.setDiskFailure(1, 10, 8);
    injector.stallDuration = 0.5; // marks that the next call draws anew
    advanceTo(network, 2);
    // At time 2 the requested ends would be 3 and 3, earlier than 10 and 8, so the window ends
    // stay while the interval and periods are replaced.
    injector.setDiskFailure(3, 1, 1);
    EXPECT_DOUBLE_EQ(injector.stallUntil, 10);
    EXPECT_DOUBLE_EQ(injector.throttleUntil, 8);
    EXPECT_DOUBLE_EQ(injector.stallInterval, 3);
    EXPECT_DOUBLE_EQ(injector.stallPeriod, 1);
    EXPECT_DOUBLE_EQ(injector.throttlePeriod, 1);
    EXPECT_LE(injector.stallDuration, 0.004);
    // A longer request extends them.
    injector.setDiskFailure(3, 20, 20);
    EXPECT_DOUBLE_EQ(injector.stallUntil, 22);
    EXPECT_DOUBLE_EQ(injector.throttleUntil, 22);
}

} // namespace
