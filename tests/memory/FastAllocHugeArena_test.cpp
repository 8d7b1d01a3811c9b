// Huge-arena sampling: samples are grouped by call stack and reported at most
// once per HUGE_ARENA_LOGGING_INTERVAL of network time, on the network thread
// only. The network clock is stood in for by a test clock.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/FastAlloc.h"
#include "flow/SimpleCounter.h"
#include "flow/Trace.h"
#include "support/TestHelpers.h"

namespace {

double g_testNow = 0;
double testNow() {
    return g_testNow;
}

// Two call sites with different call stacks: two functions the optimiser may
// neither inline, merge nor end with a tail call (an optimised build folded the
// two calls of one function into one site).
[[gnu::noinline, gnu::no_icf]] void sampleAtSiteZero(int size) {
    hugeArenaSample(size);
    asm volatile("" ::: "memory");
}
[[gnu::noinline, gnu::no_icf]] void sampleAtSiteOne(int size) {
    hugeArenaSample(size);
    asm volatile("nop" ::: "memory");
}
void sampleAt(int site, int size) {
    if (site == 0)
        sampleAtSiteZero(size);
    else
        sampleAtSiteOne(size);
}

struct Step {
    double now;
    int site;
    int size;
};

std::vector<TraceEventFields> hugeArenaEvents() {
    std::vector<TraceEventFields> found;
    for (const auto& event : takeCapturedTraceEvents()) {
        std::string type;
        if (event.fields.tryGetValue("Type", type) && type == "HugeArenaSample")
            found.push_back(event.fields);
    }
    return found;
}

} // namespace

TEST(HugeArenaSample, OffTheNetworkThreadChangesNothing) {
    takeCapturedTraceEvents();
    const long long before = counterValue("/flow/fastalloc/hugeArenaSample");
    g_testNow = 100;
    g_hugeArenaNowForTest = &testNow;
    std::thread thread([] { hugeArenaSample(1 << 30); });
    thread.join();
    g_hugeArenaNowForTest = nullptr;
    EXPECT_EQ(counterValue("/flow/fastalloc/hugeArenaSample"), before);
    EXPECT_TRUE(hugeArenaEvents().empty());
}

TEST(HugeArenaSample, GroupsByCallStackAndReportsOncePerInterval) {
    g_hugeArenaNowForTest = &testNow;
    takeCapturedTraceEvents();
    const long long before = counterValue("/flow/fastalloc/hugeArenaSample");
    std::vector<std::vector<TraceEventFields>> reports;
    std::thread network([&] {
        BaseTraceEvent::setNetworkThread();
        const Step steps[] = {
            { 10, 0, 100 }, // the clock already reads more than the interval: reported at once
            { 11, 0, 200 }, { 11, 0, 300 }, { 12, 1, 7 }, // within the interval: collected
            { 20, 0, 400 }, // interval passed: both stacks reported
        };
        for (const auto& step : steps) {
            g_testNow = step.now;
            sampleAt(step.site, step.size);
            reports.push_back(hugeArenaEvents());
        }
    });
    network.join();
    g_hugeArenaNowForTest = nullptr;

    EXPECT_EQ(counterValue("/flow/fastalloc/hugeArenaSample") - before, 5);
    GTEST_ASSERT_EQ(reports.size(), 5u);
    GTEST_ASSERT_EQ(reports[0].size(), 1u);
    EXPECT_EQ(reports[0][0].getValue("Count"), "1");
    EXPECT_EQ(reports[0][0].getValue("Size"), "100");
    EXPECT_TRUE(reports[1].empty());
    EXPECT_TRUE(reports[2].empty());
    EXPECT_TRUE(reports[3].empty());

    const auto& last = reports[4];
    GTEST_ASSERT_EQ(last.size(), 2u);
    const std::string firstStack = last[0].getValue("Backtrace");
    const std::string secondStack = last[1].getValue("Backtrace");
    EXPECT_LT(firstStack, secondStack);
    // Whichever stack sorts first, site 0 has three samples of 900 bytes and
    // site 1 one sample of 7.
    const int siteZeroAt = last[0].getValue("Count") == "3" ? 0 : 1;
    EXPECT_EQ(last[siteZeroAt].getValue("Count"), "3");
    EXPECT_EQ(last[siteZeroAt].getValue("Size"), "900");
    EXPECT_EQ(last[1 - siteZeroAt].getValue("Count"), "1");
    EXPECT_EQ(last[1 - siteZeroAt].getValue("Size"), "7");
    EXPECT_EQ(reports[0][0].getValue("Backtrace"), last[siteZeroAt].getValue("Backtrace"));
}
