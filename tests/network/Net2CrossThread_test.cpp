// flow-test-label: cross-thread
//
// The real network with other threads: hand-off order through the registered
// test runner, stop() racing producers, and a wake sent before the loop
// blocks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Net2.h"
#include "flow/ThreadHelper.h"
#include "flow/flow.h"
#include "support/RealNetwork.h"
#include "support/RegisteredUnitTests.h"

namespace {

const UnitTest* registeredTest(const char* name) {
    for (const UnitTest* t = g_unittests.tests; t != nullptr; t = t->next) {
        if (std::strcmp(t->name, name) == 0)
            return t;
    }
    return nullptr;
}

Future<Void> reportsAFailedCheckFromAHandOff(const UnitTestParameters&) {
    // Swallowed by the hand-off, as the order test's checks are.
    onMainThreadVoid([] { ASSERT_EQ(1, 2); }, TaskPriority::MainThreadHandoff);
    co_await g_network->delay(0.01, TaskPriority::Min);
}

} // namespace

// Two million hand-offs take minutes under ThreadSanitizer on a loaded
// machine; the watchdog (and the program's ctest limit) leave room for that.
// As the registered runner does for this test, a check that failed on the
// network thread (reported, then swallowed by its hand-off) fails it.
TEST(Net2CrossThread, HandOffsFromEachProducerRunInOrderOnTheRealLoop) {
    const UnitTest* test = registeredTest("noSim/flow/Net2/onMainThreadFIFO");
    ASSERT_NE(test, nullptr);
    ASSERT_EQ(unitTestSkipReason(test->name), nullptr);
    UnitTestResult result =
        runUnitTestFunctionOnRealNetwork(test->func, UnitTestParameters(), std::chrono::seconds(840), true);
    EXPECT_EQ(result.outcome, UnitTestOutcome::Passed) << result.message;
}

// The order test swallows its failed checks; the runner must still see them.
TEST(Net2CrossThread, RunnerFailsATestWhoseSwallowedCheckReportedAnInternalError) {
    UnitTestResult result = runUnitTestFunctionOnRealNetwork(
        &reportsAFailedCheckFromAHandOff, UnitTestParameters(), std::chrono::seconds(60), true);
    EXPECT_EQ(result.outcome, UnitTestOutcome::Failed);
    EXPECT_NE(result.message.find("InternalError"), std::string::npos) << result.message;
}

TEST(Net2CrossThread, WatchdogStopsTheNetworkAndFailsAHungCase) {
    auto hangs = [](const UnitTestParameters&) -> Future<Void> { return Never(); };
    UnitTestResult result = runUnitTestFunctionOnRealNetwork(hangs, UnitTestParameters(), std::chrono::milliseconds(300));
    EXPECT_EQ(result.outcome, UnitTestOutcome::Failed);
    EXPECT_NE(result.message.find("watchdog"), std::string::npos) << result.message;
    auto passes = [](const UnitTestParameters&) -> Future<Void> { return Void(); };
    EXPECT_EQ(runUnitTestFunctionOnRealNetwork(passes, UnitTestParameters()).outcome, UnitTestOutcome::Failed);
}

// Producers keep handing work over while another thread stops the network:
// the loop ends, every hand-off either ran or was refused, and nothing races.
// Production is bounded: the loop has no back-pressure, and a producer
// preempted in the middle of a push holds the consumer up.
TEST(Net2CrossThread, StopRacingFourProducersEndsTheLoop) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    constexpr int perProducer = 4000;
    std::atomic<bool> go{ false };
    std::atomic<int64_t> handedOver{ 0 };
    int64_t ran = 0; // network thread only
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&] {
            // Acquire pairs with the release below; the count is only a tally.
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (int i = 1; i <= perProducer && !net->isStopped(); ++i) {
                onMainThreadVoid([&ran] { ++ran; }, TaskPriority::MainThreadHandoff);
                handedOver.fetch_add(1, std::memory_order_relaxed);
                if (i % 64 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    std::thread stopper([&] {
        go.store(true, std::memory_order_release);
        while (handedOver.load(std::memory_order_relaxed) < 2 * perProducer)
            std::this_thread::yield();
        net->stop();
    });
    EXPECT_TRUE(runWithWatchdog(net, std::chrono::seconds(120)));
    stopper.join();
    for (auto& t : producers)
        t.join();
    EXPECT_GT(ran, 0);
    EXPECT_LE(ran, handedOver.load(std::memory_order_relaxed));
}

// A producer's wake that lands before the loop blocks must not be lost: the
// loop, with only a 60 s timer, runs the hand-off at once.
TEST(Net2CrossThread, HandOffWhileTheLoopSleepsRunsWithoutWaitingForTheTimer) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    Future<Void> farAway = g_network->delay(60, TaskPriority::TimerWakeup);
    std::atomic<int> handOffsRun{ 0 };
    std::thread producer([&] {
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
            onMainThreadVoid(
                [&handOffsRun] { handOffsRun.fetch_add(1, std::memory_order_relaxed); },
                TaskPriority::MainThreadHandoff);
        }
        onMainThreadVoid([net] { net->stop(); }, TaskPriority::Min);
    });
    const double start = timer_monotonic();
    EXPECT_TRUE(runWithWatchdog(net, std::chrono::seconds(60)));
    EXPECT_LT(timer_monotonic() - start, 30.0);
    producer.join();
    EXPECT_EQ(handOffsRun.load(std::memory_order_relaxed), 50);
}

namespace {

// What the flood case sees of each stretch of the loop between two calls of
// the run-loop hook (a pass, or the part of one between reactor polls).
// Network thread only.
struct FloodWatch {
    N2::Net2* net = nullptr;
    int64_t issued = 0;
    long long tasks = 0;
    // The most hand-overs a stretch moved beyond one batch per drain; a drain
    // runs after every task and once more per pass.
    int64_t worstExcess = std::numeric_limits<int64_t>::min();
};
FloodWatch floodWatch;

void watchFloodStretch() {
    FloodWatch& w = floodWatch;
    const int64_t issued = w.net->taskQueue.issued();
    const long long tasks = w.net->countTasks.getValue();
    // Room for the sequence numbers the case's own timers take.
    constexpr int64_t timerSlack = 16;
    const int64_t allowed = TaskQueue<N2::Net2::PromiseTask>::handOverBatch * (1 + (tasks - w.tasks)) + timerSlack;
    w.worstExcess = std::max(w.worstExcess, (issued - w.issued) - allowed);
    w.issued = issued;
    w.tasks = tasks;
}

// Blocks the network thread until the producers have queued `backlog`
// hand-offs it has not run. Meanwhile the loop runs nothing, so the backlog
// only grows, however slowly the producers get to run. The counts understate
// it: a hand-off is counted once pushed, and `ran` only moves on this thread.
// Bounded: the watchdog's stop is a hand-off too, which this wait would hold
// back, so producers that never got there fail the case rather than hang it.
void awaitBacklog(const std::atomic<int64_t>* pushed, const std::atomic<int64_t>* ran, int64_t backlog) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (pushed->load(std::memory_order_relaxed) - ran->load(std::memory_order_relaxed) < backlog &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Once a backlog is queued, waits out `steps` one-millisecond timers above the
// hand-off priority in a row, each needing a pass of its own to fall due and
// fire, then stops with a backlog queued again. The stop drops the hand-offs
// the drains had moved among the ready tasks, and the rest of its pass runs at
// most a slice's worth of the others, far fewer than the backlog: some of
// those queued at the stop never run.
Future<Void> timersThenStop(std::atomic<bool>* go,
                            const std::atomic<int64_t>* pushed,
                            const std::atomic<int64_t>* ran,
                            int64_t backlog,
                            int steps) {
    co_await g_network->delay(0, TaskPriority::Min);
    // Release: the producers only poll it; it publishes nothing else.
    go->store(true, std::memory_order_release);
    awaitBacklog(pushed, ran, backlog);
    for (int i = 0; i < steps; ++i)
        co_await g_network->delay(0.001, static_cast<TaskPriority>(9000));
    awaitBacklog(pushed, ran, backlog);
    g_network->stop();
}

} // namespace

// Producers hand work over as fast as they can, far faster than the loop runs
// it, while the loop waits out a chain of timers above their priority and then
// stops. Every drain of the hand-over queue moves at most one batch, of what
// was queued when it began, so however long the backlog no stretch of the
// loop moves more, each timer fires in the pass after it falls due, and the
// stop comes while hand-offs are still queued. Regression: a drain that
// chased the producers held the pass, and with it every timer and the stop,
// until it found the queue empty. The timers start, and the stop comes, only
// once the producers have queued a backlog the loop has not run, so producers
// starved on a loaded machine cannot let the loop drain the flood first.
// Producers pause when 200000 hand-offs are outstanding, which only bounds the
// memory the case takes.
TEST(Net2CrossThread, HandOffFloodHoldsBackNeitherTimersNorTheStop) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    floodWatch.net = net;
    net->setGlobal(8, reinterpret_cast<void*>(&watchFloodStretch));
    constexpr int producerCount = 4;
    constexpr int64_t mostOutstanding = 200000;
    constexpr int64_t backlog = 10000;
    constexpr int timerSteps = 20;
    std::atomic<bool> go{ false };
    std::atomic<bool> keepPushing{ true };
    // Relaxed throughout: tallies, which publish nothing.
    std::atomic<int64_t> pushed{ 0 };
    std::atomic<int64_t> ran{ 0 };
    std::vector<std::thread> producers;
    for (int p = 0; p < producerCount; ++p) {
        producers.emplace_back([&] {
            // Acquire pairs with the driver's release.
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            while (keepPushing.load(std::memory_order_relaxed)) {
                if (pushed.load(std::memory_order_relaxed) - ran.load(std::memory_order_relaxed) > mostOutstanding) {
                    std::this_thread::yield();
                    continue;
                }
                onMainThreadVoid([&ran] { ran.fetch_add(1, std::memory_order_relaxed); },
                                 TaskPriority::MainThreadHandoff);
                pushed.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    Future<Void> driver = timersThenStop(&go, &pushed, &ran, backlog, timerSteps);
    const bool stoppedByItself = runWithWatchdog(net, std::chrono::seconds(240));
    const int64_t ranAtReturn = ran.load(std::memory_order_relaxed);
    const int64_t pushedAtReturn = pushed.load(std::memory_order_relaxed);
    keepPushing.store(false, std::memory_order_relaxed);
    for (auto& t : producers)
        t.join();
    EXPECT_TRUE(stoppedByItself);
    EXPECT_TRUE(driver.isReady());
    EXPECT_LE(floodWatch.worstExcess, 0) << "a stretch of the loop moved more than one batch of hand-overs per drain";
    EXPECT_GT(ranAtReturn, 0);
    EXPECT_LT(ranAtReturn, pushedAtReturn) << "the flood was drained before the stop: nothing was tested";
}
