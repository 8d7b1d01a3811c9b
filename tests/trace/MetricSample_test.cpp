// flow-test-label: cross-thread
#include "flow/MetricSample.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "flow/Arena.h"
#include "flow/Knobs.h"
#include "flow/TraceLog.h"
#include "support/TestHelpers.h"

namespace {

using Sample = TransientThresholdMetricSample<Standalone<StringRef>>;

Standalone<StringRef> key(const char* text) {
    return Standalone<StringRef>(StringRef(text));
}

// Unit 1 and a limit of 3. The adds at times 0 to 3 expire at 10 to 13. Polling at 9 keeps all
// four; at 10 one expires, leaving 3, still crossed. At 11 only 2 remain and the key is no longer
// crossed. At 13 none remain.
TEST(TransientThresholdMetricSample, CountsCrossesAndExpires) {
    Sample sample(1, 3);
    struct Step {
        const char* what;
        double at; // add at this time with expiry at + 10, or poll when amount is 0
        int64_t amount;
        int64_t count;
        bool crossed;
    };
    const Step steps[] = {
        { "first add", 0, 1, 1, false },   { "second add", 1, 1, 2, false }, { "reaches the limit", 2, 1, 3, true },
        { "stays over", 3, 1, 4, true },   { "poll before expiry", 9, 0, 4, true },
        { "first expiry", 10, 0, 3, true }, { "falls below", 11, 0, 2, false },
        { "all expired", 13, 0, 0, false },
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // With unit 1 every amount is counted whole, so the returned count equals the amount
        // added.
        if (s.amount != 0)
            EXPECT_EQ(sample.addAndExpire(key("T"), s.amount, s.at + 10), s.amount);
        else
            sample.poll(s.at);
        EXPECT_EQ(sample.countOf(key("T")), s.count);
        EXPECT_EQ(sample.isCrossed(StringRef("T")), s.crossed);
    }
    // Once every entry has expired, neither the key nor any pending expiry remains.
    EXPECT_EQ(sample.keyCount(), 0u);
    EXPECT_EQ(sample.pendingExpiries(), 0u);
}

// With unit 500, an add of exactly 500 counts as 500. Adds of 1 or -1 are sampled: each counts as
// nothing or as one whole unit of the same sign, never as a fraction.
TEST(TransientThresholdMetricSample, SmallAmountsAreSampledAsWholeUnits) {
    Sample sample(500, 1000000);
    EXPECT_EQ(sample.add(key("k"), 0), 0);
    EXPECT_EQ(sample.add(key("k"), 500), 500);
    for (int i = 0; i < 200; ++i) {
        int64_t counted = sample.add(key("k"), 1);
        EXPECT_TRUE(counted == 0 || counted == 500) << counted;
        counted = sample.add(key("k"), -1);
        EXPECT_TRUE(counted == 0 || counted == -500) << counted;
    }
}

// Stands in for the network: its clock is set by the test.
struct ManualNetwork final : ITraceNetworkView {
    // Starts at 1000 seconds, and the test moves it forward to pass throttle windows and expiries.
    double time = 1000.0;
    bool simulated = false;
    double now() const override { return time; }
    bool isSimulated() const override { return simulated; }
    std::string machine() const override { return "1.2.3.4:5"; }
};

class TypeThrottle : public ::testing::Test {
protected:
    // Installs the manual clock, marks this thread as the network thread, swaps in a fresh
    // throttler and lowers the minimum severity so SevDebug events are written. Events captured
    // before the test are discarded. TearDown undoes this in reverse, deleting the test's
    // throttler before restoring the saved one.
    void SetUp() override {
        setTraceNetworkView(&net);
        BaseTraceEvent::setNetworkThread();
        // Unit 1 and a limit of 3: every occurrence counts, the fourth is throttled.
        saved = traceEventThrottlerCache;
        traceEventThrottlerCache = new Sample(1, 3);
        savedMin = FLOW_KNOBS->MIN_TRACE_SEVERITY;
        FLOW_KNOBS->MIN_TRACE_SEVERITY = SevDebug;
        takeCapturedTraceEvents();
    }
    void TearDown() override {
        FLOW_KNOBS->MIN_TRACE_SEVERITY = savedMin;
        setTraceNetworkView(nullptr);
        delete traceEventThrottlerCache;
        traceEventThrottlerCache = saved;
    }
    // Types of the written records since the last call.
    std::vector<std::string> written() {
        std::vector<std::string> types;
        for (const auto& e : takeCapturedTraceEvents()) {
            if (!e.write)
                continue;
            // Appended piecewise: g++ 12 at -O3 reports a false -Wrestrict for "#" + std::string.
            std::string type = eventField(e, "Type");
            std::string suppressed = eventField(e, "SuppressedEventCount");
            if (!suppressed.empty()) {
                type += '#';
                type += suppressed;
            }
            types.push_back(std::move(type));
        }
        return types;
    }
    ManualNetwork net;
    int savedMin = 10;
    Sample* saved = nullptr;
};

// Three events reach the limit. The fourth is dropped and announced with a count of 0. The fifth,
// under five seconds later, is dropped silently. Six seconds on, the sixth is dropped and
// announced with the one silent drop counted.
TEST_F(TypeThrottle, OverTheLimitIsDroppedAndAnnouncedAtMostEveryFiveSeconds) {
    for (int i = 0; i < 3; ++i)
        TraceEvent("Noisy").detail("I", i);
    EXPECT_EQ(written(), (std::vector<std::string>{ "Noisy", "Noisy", "Noisy" }));
    TraceEvent("Noisy").detail("I", 3);
    TraceEvent("Noisy").detail("I", 4);
    EXPECT_EQ(written(), (std::vector<std::string>{ "TraceEventThrottle_Noisy#0" }));
    net.time += 6;
    TraceEvent("Noisy").detail("I", 5);
    EXPECT_EQ(written(), (std::vector<std::string>{ "TraceEventThrottle_Noisy#1" }));

    // Exempt: SevDebug, other threads, simulation.
    TraceEvent(SevDebug, "Noisy").detail("I", 6);
    // A thread that is not the network thread is not throttled.
    std::thread([] { TraceEvent("Noisy").detail("I", 7); }).join();
    net.simulated = true;
    TraceEvent("Noisy").detail("I", 8);
    net.simulated = false;
    EXPECT_EQ(written(), (std::vector<std::string>{ "Noisy", "Noisy", "Noisy" }));

    // A flush on the network thread polls: after the expiry the type is written again.
    net.time += 1801;
    (void)g_traceLog.flush();
    // The flush's poll has expired the earlier counts, so this event is written as an ordinary
    // record.
    TraceEvent("Noisy").detail("I", 9);
    EXPECT_EQ(written(), (std::vector<std::string>{ "Noisy" }));
}

} // namespace
