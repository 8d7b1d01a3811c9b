// flow-test-label: cross-thread
// The sampling memory tracker: which allocations are sampled and with what
// weight, live and peak figures, the dump's events and the lost-sample path.
// The tracker never dereferences the pointers it is given, so most tests use
// made-up addresses.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/FastAlloc.h"
#include "flow/Knobs.h"
#include "flow/MemoryTracker.h"
#include "flow/Trace.h"
#include "support/TraceCapture.h"

namespace {

// Gives distinct addresses 16 bytes apart from a fixed base, e.g. n = 2 gives 0x10000020; equal n
// gives equal pointers, which the free and replace tests rely on.
void* fakePointer(uintptr_t n) {
    return reinterpret_cast<void*>(0x10000000 + n * 16);
}

std::vector<MemoryTrackerCallSite> sites() {
    // Copies every site out of the callback so tests can inspect the figures after
    // memTrackerForEachSite has returned.
    std::vector<MemoryTrackerCallSite> all;
    memTrackerForEachSite([&](const MemoryTrackerCallSite& site) { all.push_back(site); });
    return all;
}

std::vector<TraceEventFields> eventsOfType(const std::vector<CapturedTraceEvent>& events, const std::string& type) {
    std::vector<TraceEventFields> found;
    for (const auto& event : events) {
        std::string value;
        // Events without a Type field are skipped.
        if (event.fields.tryGetValue("Type", value) && value == type)
            found.push_back(event.fields);
    }
    return found;
}

// The keys of `fields` from the first occurrence of `expected[0]` on, as many as expected.
std::vector<std::string> keysFrom(const TraceEventFields& fields, const std::vector<std::string>& expected) {
    // Keys are gathered in the order the fields iterate; if expected[0] is missing, start is the
    // end and the window is empty, so the comparison fails instead of reading past the end.
    // expected must not be empty, since front() is called on it.
    std::vector<std::string> keys;
    for (const auto& [key, value] : fields)
        keys.push_back(key);
    auto start = std::find(keys.begin(), keys.end(), expected.front());
    std::vector<std::string> window(start, keys.end());
    if (window.size() > expected.size())
        window.resize(expected.size());
    return window;
}

class MemoryTrackerTest : public ::testing::Test {
protected:
    // The three tracking knobs are saved here and restored in TearDown, which also resets the
    // tracker so no records or thread state carry into the next test.
    void SetUp() override {
        savedInverse = FLOW_KNOBS->MEMORY_TRACKING_SAMPLE_INVERSE;
        savedForce = FLOW_KNOBS->MEMORY_TRACKING_FORCE_SAMPLE_BYTES;
        savedLive = FLOW_KNOBS->MEMORY_TRACKING_LIVE_TRACKING;
    }
    void TearDown() override {
        FLOW_KNOBS->MEMORY_TRACKING_SAMPLE_INVERSE = savedInverse;
        FLOW_KNOBS->MEMORY_TRACKING_FORCE_SAMPLE_BYTES = savedForce;
        FLOW_KNOBS->MEMORY_TRACKING_LIVE_TRACKING = savedLive;
        memTrackerResetForTest();
    }
    // Sets the knobs and starts from empty records with the tracker enabled
    // (or disabled, for an inverse of 0) on this thread.
    void start(int inverse, int64_t forceBytes = 100000, bool live = true) {
        FLOW_KNOBS->MEMORY_TRACKING_SAMPLE_INVERSE = inverse;
        FLOW_KNOBS->MEMORY_TRACKING_FORCE_SAMPLE_BYTES = forceBytes;
        FLOW_KNOBS->MEMORY_TRACKING_LIVE_TRACKING = live;
        memTrackerResetForTest();
    }

private:
    int savedInverse = 0;
    int64_t savedForce = 0;
    bool savedLive = true;
};

} // namespace

// The fresh thread starts with the tracker on and a countdown of 1; its first allocation reads the
// inverse 0, switches the thread off and zeroes the countdown. The 1 MiB allocation, above the
// force threshold, then leaves the countdown alone, and no site is ever recorded.
TEST_F(MemoryTrackerTest, KnobZeroSwitchesAThreadOffAtItsFirstAllocation) {
    start(0);
    std::thread thread([] {
        EXPECT_FALSE(gMemTrackerOff);
        EXPECT_EQ(gMemTrackerCounter, 1);
        memTrackerOnAlloc(fakePointer(1), 64);
        EXPECT_TRUE(gMemTrackerOff);
        EXPECT_EQ(gMemTrackerCounter, 0);
        memTrackerOnAlloc(fakePointer(2), 1 << 20);
        EXPECT_EQ(gMemTrackerCounter, 0); // never reached the countdown again
    });
    thread.join();
    EXPECT_TRUE(sites().empty());
}

// With inverse 1 each allocation is sampled at weight 1, so estimated and sampled figures match: 3
// allocations and 10 + 20 + 30 = 60 bytes, all in one site with fingerprint 0 and no frames.
TEST_F(MemoryTrackerTest, InverseOneSamplesEveryAllocationWithWeightOne) {
    start(1);
    memTrackerOnAlloc(fakePointer(1), 10);
    memTrackerOnAlloc(fakePointer(2), 20);
    memTrackerOnAlloc(fakePointer(3), 30);
    auto all = sites();
    GTEST_ASSERT_EQ(all.size(), 1u);
    const auto& site = all[0];
    EXPECT_EQ(site.fingerprint, 0u);
    EXPECT_EQ(site.numFrames, 0);
    EXPECT_EQ(site.cumulativeAllocs, 3);
    EXPECT_EQ(site.cumulativeBytes, 60);
    EXPECT_EQ(site.estCumulativeAllocs, 3);
    EXPECT_EQ(site.estCumulativeBytes, 60);
    EXPECT_EQ(site.liveCount, 3);
    EXPECT_EQ(site.liveBytes, 60);
    EXPECT_EQ(site.forceSampledCount, 0);
}

TEST_F(MemoryTrackerTest, LargeAllocationIsForcedMidCountdownWithWeightOne) {
    start(10, 100000);
    // The 99999 allocation is sampled by the countdown with weight 10; the countdown is then
    // re-armed somewhere in 1 to 19.
    memTrackerOnAlloc(fakePointer(1), 99999); // the countdown starts at 1: sampled
    EXPECT_GE(gMemTrackerCounter, 1);
    EXPECT_LE(gMemTrackerCounter, 19);
    // Setting the countdown to 5 puts the next allocation mid-countdown; 100000 reaches the force
    // threshold, so it is sampled at weight 1 and only decrements the countdown to 4. The third
    // allocation is below the threshold and not counted. Estimates: 10 + 1 = 11 allocations and
    // 99999 × 10 + 100000 = 1099990 bytes.
    gMemTrackerCounter = 5;
    memTrackerOnAlloc(fakePointer(2), 100000);
    EXPECT_EQ(gMemTrackerCounter, 4); // not re-armed
    memTrackerOnAlloc(fakePointer(3), 99999); // mid-countdown, not forced: ignored
    auto all = sites();
    GTEST_ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].cumulativeAllocs, 2);
    EXPECT_EQ(all[0].forceSampledCount, 1);
    EXPECT_EQ(all[0].estCumulativeAllocs, 10 + 1);
    EXPECT_EQ(all[0].estCumulativeBytes, 99999 * 10 + 100000);
    EXPECT_EQ(all[0].estLiveCount, 11);
}

TEST_F(MemoryTrackerTest, InverseAboveTwoToThe28IsClamped) {
    // INT_MAX is held to 2^28 = 268435456, so the single 8-byte sample weighs 2^28 (an estimate of
    // 2147483648 bytes) and the countdown is re-armed within 1 to 2^29 − 1. The threshold of −1
    // does not force this sample: its weight is the inverse, not 1.
    start(INT_MAX, -1);
    memTrackerOnAlloc(fakePointer(1), 8);
    auto all = sites();
    GTEST_ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].estCumulativeAllocs, 268435456);
    EXPECT_EQ(all[0].estCumulativeBytes, 8LL * 268435456);
    EXPECT_GE(gMemTrackerCounter, 1);
    EXPECT_LE(gMemTrackerCounter, 2 * 268435456 - 1);
}

TEST_F(MemoryTrackerTest, FreeLowersLiveFiguresButKeepsPeaksAndTotals) {
    start(1);
    memTrackerOnAlloc(fakePointer(1), 100);
    memTrackerOnAlloc(fakePointer(2), 50);
    // Freeing pointer 1 drops live figures to the 50 bytes of pointer 2; the peak keeps the 150
    // reached while both were live, and the totals keep both allocations. Pointer 99 was never
    // sampled, so its free is ignored.
    memTrackerOnFree(fakePointer(1));
    memTrackerOnFree(fakePointer(99)); // never sampled: changes nothing
    auto all = sites();
    GTEST_ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].liveBytes, 50);
    EXPECT_EQ(all[0].liveCount, 1);
    EXPECT_EQ(all[0].estLiveBytes, 50);
    EXPECT_EQ(all[0].peakBytes, 150);
    EXPECT_EQ(all[0].estPeakBytes, 150);
    EXPECT_EQ(all[0].cumulativeBytes, 150);
    EXPECT_EQ(all[0].cumulativeAllocs, 2);
}

TEST_F(MemoryTrackerTest, ResampledAddressReplacesItsUnreleasedEntry) {
    start(1);
    memTrackerOnAlloc(fakePointer(1), 100);
    // The same address sampled again without a free replaces its entry: live becomes 40 bytes in
    // one block rather than 140 in two, while cumulative allocations count both and the peak keeps
    // 100.
    memTrackerOnAlloc(fakePointer(1), 40);
    auto all = sites();
    GTEST_ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].liveBytes, 40);
    EXPECT_EQ(all[0].liveCount, 1);
    EXPECT_EQ(all[0].cumulativeAllocs, 2);
    EXPECT_EQ(all[0].peakBytes, 100);
}

TEST_F(MemoryTrackerTest, SizeClassAllocationsReachTheHooks) {
    start(1);
    // The size class reports its class size, 64, to the tracker; the release brings the live count
    // back to 0.
    void* block = FastAllocator<64>::allocate();
    auto all = sites();
    GTEST_ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].cumulativeAllocs, 1);
    EXPECT_EQ(all[0].liveBytes, 64);
    FastAllocator<64>::release(block);
    EXPECT_EQ(sites()[0].liveCount, 0);
}

TEST_F(MemoryTrackerTest, DumpWritesTheSiteThenTheSummary) {
    start(1);
    memTrackerOnAlloc(fakePointer(1), 1000);
    // Drains earlier events so only those written by the dump are examined.
    takeCapturedTraceEvents();
    memTrackerDump(0);
    auto events = takeCapturedTraceEvents();
    auto siteEvents = eventsOfType(events, "MemoryTrackerSite");
    auto summaries = eventsOfType(events, "MemoryTrackerSummary");
    GTEST_ASSERT_EQ(siteEvents.size(), 1u);
    GTEST_ASSERT_EQ(summaries.size(), 1u);

    const std::vector<std::string> siteKeys = { "Fingerprint",        "EstLiveBytes",       "EstLiveCount",
                                                "EstPeakBytes",       "EstCumulativeBytes", "EstCumulativeAllocs",
                                                "LiveBytes",          "LiveCount",          "PeakBytes",
                                                "CumulativeBytes",    "CumulativeAllocs",   "ForceSampledCount",
                                                "AddrCmd" };
    // keysFrom checks that these keys appear consecutively in this order from Fingerprint on; the
    // fingerprint is written as 16 hex digits and EstLiveBytes is 1000 × weight 1.
    EXPECT_EQ(keysFrom(siteEvents[0], siteKeys), siteKeys);
    EXPECT_EQ(siteEvents[0].getValue("Fingerprint"), "0000000000000000");
    EXPECT_EQ(siteEvents[0].getValue("EstLiveBytes"), "1000");
    const std::string command = siteEvents[0].getValue("AddrCmd");
    // The command must start with the addr2line invocation and end with its flags; streaming it
    // prints the command on failure.
    EXPECT_EQ(command.rfind("/usr/local/bin/llvm-addr2line -e ", 0), 0u) << command;
    EXPECT_TRUE(command.ends_with(" -p -C -f -i")) << command;

    const std::vector<std::string> summaryKeys = {
        "SitesTracked",     "SitesReported",   "EstLiveBytesTotal", "EstLiveBlocksTotal", "EstCumulativeBytes",
        "EstCumulativeAllocs", "LiveBlocks",   "LiveBytesTotal",    "LiveBlocksTotal",    "CumulativeAllocs",
        "CumulativeBytes",  "SamplesEmitted",  "SampleInverse",     "ForceSampleBytes",   "ReportBytesThreshold",
        "EstimateBasis"
    };
    EXPECT_EQ(keysFrom(summaries[0], summaryKeys), summaryKeys);
    EXPECT_EQ(summaries[0].getValue("SitesReported"), "1");
    EXPECT_EQ(summaries[0].getValue("LiveBlocks"), "1");
    EXPECT_EQ(summaries[0].getValue("SampleInverse"), "1");
    EXPECT_EQ(summaries[0].getValue("ForceSampleBytes"), "100000");
    EXPECT_EQ(summaries[0].getValue("EstimateBasis"),
              "Est*=sampled*SampleInverse; force-sampled weight 1; statistical estimate");

    // The site event comes before the summary.
    int order = 0, siteAt = -1, summaryAt = -1;
    // Records the position of the last site and summary events; an event without Type leaves type
    // empty and matches neither.
    for (const auto& event : events) {
        std::string type;
        event.fields.tryGetValue("Type", type);
        if (type == "MemoryTrackerSite")
            siteAt = order;
        if (type == "MemoryTrackerSummary")
            summaryAt = order;
        ++order;
    }
    EXPECT_LT(siteAt, summaryAt);

    // With a threshold of 1001 the site's 1000 estimated live bytes are not reported, but the
    // summary is still written and echoes the threshold.
    memTrackerDump(1001);
    events = takeCapturedTraceEvents();
    EXPECT_TRUE(eventsOfType(events, "MemoryTrackerSite").empty());
    summaries = eventsOfType(events, "MemoryTrackerSummary");
    GTEST_ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].getValue("SitesReported"), "0");
    EXPECT_EQ(summaries[0].getValue("ReportBytesThreshold"), "1001");
}

TEST_F(MemoryTrackerTest, DumpDoesNothingWhileDisabled) {
    start(0);
    takeCapturedTraceEvents();
    // With inverse 0 the tracker is off and the dump writes nothing, not even a summary.
    memTrackerDump(0);
    auto events = takeCapturedTraceEvents();
    EXPECT_TRUE(eventsOfType(events, "MemoryTrackerSummary").empty());
}

TEST_F(MemoryTrackerTest, FailedInternalAllocationLosesOnlyThatSample) {
    start(1);
    // Makes the tracker's own next allocation fail; that sample is lost, both reentry flags are
    // cleared, and the next sample records normally, so cumulativeAllocs is 1, not 2.
    memTrackerFailNextInternalAllocForTest();
    memTrackerOnAlloc(fakePointer(1), 10);
    EXPECT_TRUE(sites().empty());
    EXPECT_FALSE(gInMemTracker);
    EXPECT_FALSE(gInMemTrackerAlloc);
    // The lock was given back: the next sample is recorded.
    memTrackerOnAlloc(fakePointer(2), 20);
    auto all = sites();
    GTEST_ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].cumulativeAllocs, 1);
}

TEST_F(MemoryTrackerTest, ForEachSiteWithAnEmptyCallbackThrowsAndReleasesTheLock) {
    start(1);
    memTrackerOnAlloc(fakePointer(1), 10);
    // Calling an empty std::function throws std::bad_function_call inside the walk; the lock flag
    // must be clear afterwards, which the next sample confirms by being recorded, for 2
    // allocations.
    EXPECT_THROW(memTrackerForEachSite(std::function<void(const MemoryTrackerCallSite&)>()), std::bad_function_call);
    EXPECT_FALSE(gInMemTracker);
    memTrackerOnAlloc(fakePointer(2), 10);
    EXPECT_EQ(sites()[0].cumulativeAllocs, 2);
}

// Many threads sample and free at once; under ThreadSanitizer this checks the
// spin lock (acquire on taking, release on giving back) and the enabled flag.
TEST_F(MemoryTrackerTest, ConcurrentSamplingAndFreeing) {
    // Address t × 500 + i keeps the four threads' 2000 pointers distinct, so no sample replaces
    // another and each free matches one sample; the end state is 2000 allocations and nothing
    // live. The 50 snapshots taken by this thread meanwhile contend for the same lock.
    start(1);
    constexpr int threadCount = 4;
    constexpr int perThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                memTrackerOnAlloc(fakePointer(uintptr_t(t) * perThread + i), 16);
            for (int i = 0; i < perThread; ++i)
                memTrackerOnFree(fakePointer(uintptr_t(t) * perThread + i));
        });
    }
    // Meanwhile this thread reads snapshots.
    for (int i = 0; i < 50; ++i)
        sites();
    for (auto& thread : threads)
        thread.join();
    auto all = sites();
    GTEST_ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].cumulativeAllocs, threadCount * perThread);
    EXPECT_EQ(all[0].liveCount, 0);
    EXPECT_EQ(all[0].liveBytes, 0);
}
