// The network's loop statistics and handshake limits: priority-time
// accounting across the starvation trackers, and NetworkInfo's parts.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Knobs.h"
#include "flow/genericactors.h"
#include "flow/network.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"

namespace {

TaskPriority priority(int p) {
    return static_cast<TaskPriority>(p);
}

// The trackers (1, 3500, 7000, 7500, 8500, 8900, 10500), then busyTracker.
constexpr int trackerCount = 8;

struct Step {
    int priority;
    double now;
    const char* active; // one '1' or '0' per tracker
    double total[trackerCount];
    double longest[trackerCount];
};

// Times are binary fractions, so every sum is exact.
const Step steps[] = {
    // The first accounting activates every tracker at or below it: here all.
    { 20000, 1, "11111111", { 0, 0, 0, 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 0, 0, 0, 0 } },
    { 30000, 2, "11111111", { 0, 0, 0, 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 0, 0, 0, 0 } },
    // Falling to 7500 stops 8500, 8900 and 10500 after 2 s.
    { 7500, 3, "11110001", { 0, 0, 0, 0, 2, 2, 2, 0 }, { 0, 0, 0, 0, 2, 2, 2, 0 } },
    // Sleeping stops the rest, busyTracker included, after 3 s.
    { 0, 4, "00000000", { 3, 3, 3, 3, 2, 2, 2, 3 }, { 3, 3, 3, 3, 2, 2, 2, 3 } },
    // Polling wakes every tracker again.
    { 20001, 6, "11111111", { 3, 3, 3, 3, 2, 2, 2, 3 }, { 3, 3, 3, 3, 2, 2, 2, 3 } },
    // The same priority again changes nothing.
    { 20001, 7, "11111111", { 3, 3, 3, 3, 2, 2, 2, 3 }, { 3, 3, 3, 3, 2, 2, 2, 3 } },
    // Between bins: 7000 stays active, 7500 and above stop after 1.5 s; the
    // longest window stays the longest single one, not the sum.
    { 7200, 7.5, "11100001", { 3, 3, 3, 4.5, 3.5, 3.5, 3.5, 3 }, { 3, 3, 3, 3, 2, 2, 2, 3 } },
    // Rising to exactly a bin starts it.
    { 8500, 8, "11111001", { 3, 3, 3, 4.5, 3.5, 3.5, 3.5, 3 }, { 3, 3, 3, 3, 2, 2, 2, 3 } },
    // Down to the lowest bin: 3500 and 7000 end a 6 s window begun at 6.
    { 1, 12, "10000001", { 3, 9, 9, 8.5, 7.5, 3.5, 3.5, 3 }, { 3, 6, 6, 4, 4, 2, 2, 3 } },
    { 0, 13, "00000000", { 10, 9, 9, 8.5, 7.5, 3.5, 3.5, 10 }, { 7, 6, 6, 4, 4, 2, 2, 7 } },
};

TEST(TrackAtPriority, MovesTheTrackersTheChangeCrosses) {
    NetworkMetrics metrics;
    NetworkMetrics::PriorityStats* last = nullptr;
    for (const auto& step : steps) {
        SCOPED_TRACE("priority " + std::to_string(step.priority) + " at " + std::to_string(step.now));
        trackAtPriority(metrics, last, priority(step.priority), step.now);
        GTEST_ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->priority, priority(step.priority));
        EXPECT_TRUE(last->active);
        std::vector<const NetworkMetrics::PriorityStats*> trackers;
        for (const auto& t : metrics.starvationTrackers)
            trackers.push_back(&t);
        trackers.push_back(&metrics.busyTracker);
        GTEST_ASSERT_EQ(trackers.size(), size_t(trackerCount));
        for (int i = 0; i < trackerCount; ++i) {
            SCOPED_TRACE("tracker " + std::to_string(static_cast<int>(trackers[i]->priority)));
            EXPECT_EQ(trackers[i]->active, step.active[i] == '1');
            EXPECT_EQ(trackers[i]->totalTime, step.total[i]);
            EXPECT_EQ(trackers[i]->longestActive, step.longest[i]);
            EXPECT_EQ(trackers[i]->windowStart, trackers[i]->activeSince);
        }
    }
    EXPECT_EQ(metrics.starvationTrackers[4].windowStart, 8); // 8500: started by the rise to it
    EXPECT_EQ(metrics.starvationTrackers[6].windowStart, 6); // 10500: not since the poll

    // Per priority: the time spent exactly at it, only the last one active.
    struct Entry {
        int priority;
        double total;
    };
    const Entry entries[] = { { 20000, 1 }, { 30000, 1 }, { 7500, 1 }, { 0, 2 },
                              { 20001, 1.5 }, { 7200, 0.5 }, { 8500, 4 }, { 1, 1 } };
    EXPECT_EQ(metrics.priorityStats.size(), std::size(entries));
    for (const auto& e : entries) {
        SCOPED_TRACE(e.priority);
        auto found = metrics.priorityStats.find(priority(e.priority));
        GTEST_ASSERT_NE(found, metrics.priorityStats.end());
        EXPECT_EQ(found->second.totalTime, e.total);
        EXPECT_EQ(found->second.active, e.priority == 0);
        EXPECT_EQ(found->second.longestActive, 0);
    }
    EXPECT_EQ(last, &metrics.priorityStats.at(priority(0)));
}

TEST(NetworkMetrics, StartsWithOneIdleTrackerPerBin) {
    EXPECT_EQ(NetworkMetrics::starvationBins, (std::vector<int>{ 1, 3500, 7000, 7500, 8500, 8900, 10500 }));
    NetworkMetrics metrics;
    GTEST_ASSERT_EQ(metrics.starvationTrackers.size(), NetworkMetrics::starvationBins.size());
    for (size_t i = 0; i < metrics.starvationTrackers.size(); ++i) {
        EXPECT_EQ(metrics.starvationTrackers[i].priority, priority(NetworkMetrics::starvationBins[i]));
        EXPECT_FALSE(metrics.starvationTrackers[i].active);
    }
    EXPECT_EQ(metrics.busyTracker.priority, priority(1));
    EXPECT_TRUE(metrics.priorityStats.empty());
    for (uint64_t count : metrics.slowTaskCounts)
        EXPECT_EQ(count, 0u);

    // Before the bins exist (a network made during static initialisation)
    // construction fails instead of reading past an empty vector.
    std::vector<int> saved;
    saved.swap(NetworkMetrics::starvationBins);
    EXPECT_THROW(NetworkMetrics{}, std::out_of_range);
    saved.swap(NetworkMetrics::starvationBins);
}

TEST(NetworkInfo, HandshakeLockHasTheKnobsPermitsAndBreaksItsWaitersWhenDestroyed) {
    TestNetwork network;
    int saved = FLOW_KNOBS->TLS_HANDSHAKE_LIMIT;
    FLOW_KNOBS->TLS_HANDSHAKE_LIMIT = 2;
    Future<Void> waiting;
    {
        NetworkInfo info;
        FLOW_KNOBS->TLS_HANDSHAKE_LIMIT = saved; // read once, at construction
        EXPECT_EQ(info.handshakeLock->available(), 2);
        EXPECT_TRUE(info.handshakeThrottle.empty());
        Future<Void> first = info.handshakeLock->take(TaskPriority::Min, 2);
        EXPECT_TRUE(first.isReady());
        waiting = info.handshakeLock->take(TaskPriority::Min, 1);
        EXPECT_FALSE(waiting.isReady());
    }
    FLOW_KNOBS->TLS_HANDSHAKE_LIMIT = saved;
    ASSERT_TRUE(waiting.isError());
    EXPECT_EQ(waiting.getError().code(), error_code_broken_promise);
    // Every network carries one.
    EXPECT_EQ(network.networkInfo.handshakeLock->available(), saved);
}

} // namespace
