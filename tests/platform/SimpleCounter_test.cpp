// flow-test-label: cross-thread
#include "flow/SimpleCounter.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/Platform.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "flow/flow.h"
#include "support/TraceCapture.h"

namespace {

struct NameCase {
    const char* path;
    const char* fieldName;
    bool valid;
};

const NameCase nameCases[] = {
    { "/Net2/TLS/ServerTLSHandshakesOnMainThread", "Net2_TLS_ServerTLSHandshakesOnMainThread", true },
    { "/flow/counters/reports", "flow_counters_reports", true },
    { "//a//b", "a__b", true },
    { "/x", "x", true },
    { "_", "_", true },
    { ":a:b_9", ":a:b_9", true },
    { "/_x", "_x", true },
    { "/a-b", "a-b", false },
    { "/9x", "9x", false },
    { "/__x", "__x", false },
    { "/", "", false },
    { "", "", false },
    { "/a b", "a b", false },
};

TEST(SimpleCounterNames, FieldNamesAndTheirValidity) {
    for (const auto& c : nameCases) {
        SCOPED_TRACE(c.path);
        std::string name = simpleCounterFieldName(c.path);
        EXPECT_EQ(name, c.fieldName);
        EXPECT_EQ(isValidPrometheusMetricName(name), c.valid);
    }
}

TEST(SimpleCounter, EveryMakeCounterCallCreatesANewCounter) {
    SimpleCounter<long long>* first = SimpleCounter<long long>::makeCounter("/test/dup");
    SimpleCounter<long long>* second = SimpleCounter<long long>::makeCounter("/test/dup");
    EXPECT_NE(first, second);
    first->increment(3);
    EXPECT_EQ(first->get(), 3);
    EXPECT_EQ(second->get(), 0);
    auto counters = SimpleCounter<long long>::getCounters();
    auto firstAt = std::find(counters.begin(), counters.end(), first);
    auto secondAt = std::find(counters.begin(), counters.end(), second);
    ASSERT_TRUE(firstAt != counters.end() && secondAt != counters.end());
    EXPECT_LT(firstAt, secondAt);
    // The two types keep separate registries.
    auto doubles = SimpleCounter<double>::getCounters();
    SimpleCounter<double>* d = SimpleCounter<double>::makeCounter("/test/dup");
    EXPECT_EQ(SimpleCounter<double>::getCounters().size(), doubles.size() + 1);
    EXPECT_EQ(SimpleCounter<long long>::getCounters().size(), counters.size());
    d->increment(0.25);
    d->increment(0.5);
    EXPECT_EQ(d->get(), 0.75);
}

// The counter fields of captured "SimpleCounters" events: every field whose key
// is the field name of a registered counter.
struct ReportedEvent {
    std::string severity;
    std::vector<std::pair<std::string, std::string>> fields;
};

std::vector<ReportedEvent> captureReport(Severity severity) {
    takeCapturedTraceEvents();
    simpleCounterReport(severity);
    std::vector<ReportedEvent> events;
    for (const CapturedTraceEvent& captured : takeCapturedTraceEvents()) {
        std::string type;
        if (!captured.fields.tryGetValue("Type", type) || type != "SimpleCounters") {
            continue;
        }
        ReportedEvent event;
        captured.fields.tryGetValue("Severity", event.severity);
        for (const auto& [key, value] : captured.fields) {
            event.fields.emplace_back(key, value);
        }
        events.push_back(std::move(event));
    }
    return events;
}

// Checks that `events` hold `counters`' fields in order, `perEvent` per event,
// each batch as one contiguous run of fields.
template <class T>
void expectBatches(const std::vector<ReportedEvent>& events,
                   size_t firstEvent,
                   const std::vector<SimpleCounter<T>*>& counters,
                   size_t perEvent) {
    size_t eventCount = (counters.size() + perEvent - 1) / perEvent;
    GTEST_ASSERT_GE(events.size(), firstEvent + eventCount);
    for (size_t e = 0; e < eventCount; ++e) {
        SCOPED_TRACE(e);
        const auto& fields = events[firstEvent + e].fields;
        size_t begin = e * perEvent;
        size_t end = std::min(counters.size(), begin + perEvent);
        std::string firstKey = simpleCounterFieldName(counters[begin]->getName());
        size_t at = 0;
        while (at < fields.size() && fields[at].first != firstKey) {
            ++at;
        }
        GTEST_ASSERT_LE(at + (end - begin), fields.size());
        for (size_t i = begin; i < end; ++i) {
            EXPECT_EQ(fields[at + (i - begin)].first, simpleCounterFieldName(counters[i]->getName()));
        }
    }
}

TEST(SimpleCounterReport, WritesEveryCounterInBatchesOfForty) {
    // Enough int64 counters for more than one event, with values to look for.
    std::vector<SimpleCounter<long long>*> made;
    for (int i = 0; i < 45; ++i) {
        made.push_back(SimpleCounter<long long>::makeCounter("/test/report/int" + std::to_string(i)));
        made.back()->increment(1000 + i);
    }
    SimpleCounter<double>* half = SimpleCounter<double>::makeCounter("/test/report/half");
    half->increment(2.5);

    // Trace events copy their details into arenas; a report that first needs an
    // allocator size class creates that class's counters while it runs. A first
    // report makes them, so the lists below match the report they are checked against.
    captureReport(SevWarn);
    std::vector<ReportedEvent> events = captureReport(SevWarn);
    // The report counts itself before it takes the lists, so the lists now match.
    auto int64Counters = SimpleCounter<long long>::getCounters();
    auto doubleCounters = SimpleCounter<double>::getCounters();
    const size_t perEvent = size_t(FLOW_KNOBS->MAX_TRACE_EVENT_LENGTH / 100);
    EXPECT_EQ(perEvent, 40u);
    size_t int64Events = (int64Counters.size() + perEvent - 1) / perEvent;
    size_t doubleEvents = (doubleCounters.size() + perEvent - 1) / perEvent;
    GTEST_ASSERT_EQ(events.size(), int64Events + doubleEvents);
    for (const auto& event : events) {
        EXPECT_EQ(event.severity, "20");
    }
    expectBatches(events, 0, int64Counters, perEvent);
    expectBatches(events, int64Events, doubleCounters, perEvent);

    auto valueOf = [&](const std::string& key) {
        for (const auto& event : events) {
            for (const auto& [k, v] : event.fields) {
                if (k == key) {
                    return v;
                }
            }
        }
        return std::string("<missing>");
    };
    EXPECT_EQ(valueOf("test_report_int0"), "1000");
    EXPECT_EQ(valueOf("test_report_int44"), "1044");
    EXPECT_EQ(valueOf("test_report_half"), "2.5");
}

TEST(SimpleCounterReport, CountsItsOwnReports) {
    auto reportsValue = [](const std::vector<ReportedEvent>& events) {
        for (const auto& event : events) {
            for (const auto& [k, v] : event.fields) {
                if (k == "flow_counters_reports") {
                    return std::stoll(v);
                }
            }
        }
        return -1LL;
    };
    long long first = reportsValue(captureReport(SevInfo));
    EXPECT_GE(first, 1);
    EXPECT_EQ(reportsValue(captureReport(SevInfo)), first + 1);
}

TEST(SimpleCounterReportDeathTest, InvalidNameFailsTheAssertionAndStopsTheReport) {
    // Run in a child: a counter is never removed, so the bad name would fail
    // every later report of this process.
    EXPECT_EXIT(
        {
            SimpleCounter<long long>::makeCounter("/test/bad-name");
            SimpleCounter<long long>* after = SimpleCounter<long long>::makeCounter("/test/afterBadName");
            (void)after;
            takeCapturedTraceEvents();
            int status = 2;
            try {
                simpleCounterReport(SevInfo);
            } catch (const Error& e) {
                status = e.code() == error_code_internal_error ? 0 : 3;
            }
            for (const auto& captured : takeCapturedTraceEvents()) {
                std::string value;
                if (captured.fields.tryGetValue("test_afterBadName", value)) {
                    status = 4;
                }
            }
            _exit(status);
        },
        ::testing::ExitedWithCode(0),
        "");
}

// The unit tests that the counters register in the process's registry.
void runRegisteredTest(const char* name) {
    for (UnitTest* test = g_unittests.tests; test != nullptr; test = test->next) {
        if (strcmp(test->name, name) == 0) {
            UnitTestParameters params;
            Future<Void> result = test->func(params);
            EXPECT_TRUE(result.isReady());
            EXPECT_FALSE(result.isError());
            return;
        }
    }
    ADD_FAILURE() << name << " is not registered";
}

TEST(SimpleCounterUnitTests, Int64) {
    runRegisteredTest("/flow/simplecounter/int64");
}

TEST(SimpleCounterUnitTests, Double) {
    runRegisteredTest("/flow/simplecounter/double");
}

// ---------------------------------------------------------------------------
// Int64 counters are per-thread shards summed on read.

// One reader never sees a value go down while threads add, some of them
// exiting (and handing their shards on) as it reads; after the joins the value
// is exact.
TEST(SimpleCounterShards, ReadsNeverGoDownAndAreExactAfterTheJoins) {
    SimpleCounter<long long>* c = SimpleCounter<long long>::makeCounter("/flow/counters/shardsMonotonic");
    std::atomic<bool> stop{ false };
    std::atomic<int> wentDown{ 0 };
    // Relaxed: the flags only end the loops; the joins order the final read.
    std::thread reader([&] {
        long long last = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const long long now = c->get();
            if (now < last)
                wentDown.fetch_add(1, std::memory_order_relaxed);
            last = now;
        }
    });
    constexpr int kRounds = 20, kThreads = 4, kAdds = 10000;
    for (int round = 0; round < kRounds; round++) {
        std::vector<std::thread> adders;
        for (int t = 0; t < kThreads; t++)
            adders.emplace_back([c] {
                for (int i = 0; i < kAdds; i++)
                    c->increment(1);
            });
        for (auto& a : adders)
            a.join();
        EXPECT_EQ(c->get(), static_cast<long long>(round + 1) * kThreads * kAdds);
    }
    stop.store(true, std::memory_order_relaxed);
    reader.join();
    EXPECT_EQ(wentDown.load(), 0);
}

pthread_key_t g_lateBumpKey;
SimpleCounter<long long>* g_lateBumpCounter = nullptr;
void bumpAtThreadExit(void*) {
    g_lateBumpCounter->increment(7);
}

// A thread's adds outlive it, and so do adds made while it exits: from a C++
// thread_local destructor, and from thread-exit hooks that run after the shard
// was handed back.
TEST(SimpleCounterShards, AddsMadeWhileAThreadExitsAreKept) {
    SimpleCounter<long long>* c = SimpleCounter<long long>::makeCounter("/flow/counters/shardsAtExit");
    g_lateBumpCounter = c;
    GTEST_ASSERT_EQ(pthread_key_create(&g_lateBumpKey, &bumpAtThreadExit), 0);
    for (int i = 0; i < 10; i++) {
        std::thread t([c] {
            struct BumpOnDestruction {
                SimpleCounter<long long>* c;
                ~BumpOnDestruction() { c->increment(100); }
            };
            thread_local BumpOnDestruction late{ nullptr };
            late.c = c;
            c->increment(1);
            // Set after the first add, so this key's hook may run after the shard's.
            pthread_setspecific(g_lateBumpKey, c);
        });
        t.join();
    }
    pthread_key_delete(g_lateBumpKey);
    EXPECT_EQ(c->get(), 10 * (1 + 100 + 7));
}

// A scaled counter is a counter of its own (listed and reported) that reads as
// its source times the scale, plus what is added to it directly.
TEST(SimpleCounterShards, ScaledCountersFollowTheirSource) {
    SimpleCounter<long long>* calls = SimpleCounter<long long>::makeCounter("/flow/counters/scaledCalls");
    SimpleCounter<long long>* bytes =
        SimpleCounter<long long>::makeScaledCounter("/flow/counters/scaledBytes", calls, 96);
    std::thread t([calls] { calls->increment(3); });
    t.join();
    calls->increment(2);
    EXPECT_EQ(bytes->get(), 5 * 96);
    bytes->increment(1);
    EXPECT_EQ(bytes->get(), 5 * 96 + 1);
    const auto all = SimpleCounter<long long>::getCounters();
    EXPECT_NE(std::find(all.begin(), all.end(), bytes), all.end());
}

// A reader that lists the counters while another thread makes scaled ones
// reads each new counter whole: its scale is in place before it is listed.
TEST(SimpleCounterShards, ScaledCountersAreWholeWhenListed) {
    SimpleCounter<long long>* source = SimpleCounter<long long>::makeCounter("/flow/counters/scaledRaceSource");
    source->increment(1);
    std::atomic<bool> stop{ false };
    std::atomic<int> wrong{ 0 };
    const std::string name = "/flow/counters/scaledRace";
    // Relaxed: the flag only ends the loop; the join orders the final checks.
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            for (SimpleCounter<long long>* c : SimpleCounter<long long>::getCounters())
                if (c->getName() == name && c->get() != 3)
                    wrong.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < 500; i++)
        SimpleCounter<long long>::makeScaledCounter(name, source, 3);
    stop.store(true, std::memory_order_relaxed);
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Counters made beyond the shards' slots add to their shared value, exactly.
TEST(SimpleCounterShards, CountersBeyondTheShardSlotsStayExact) {
    std::vector<SimpleCounter<long long>*> made;
    while (made.empty() || SimpleCounter<long long>::getCounters().size() <= size_t(detail::CounterShard::slotCount))
        made.push_back(SimpleCounter<long long>::makeCounter("/flow/counters/beyondSlots"));
    SimpleCounter<long long>* beyond = made.back();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([beyond, &made] {
            for (int i = 0; i < 1000; i++) {
                beyond->increment(2);
                made.front()->increment(1);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(beyond->get(), 8000);
    EXPECT_EQ(made.front()->get(), 4000);
}

} // namespace
