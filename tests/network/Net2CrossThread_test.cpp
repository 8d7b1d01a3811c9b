// flow-test-label: cross-thread
//
// The real network with other threads: hand-off order through the registered
// test runner, stop() racing producers, and a wake sent before the loop
// blocks.

#include <atomic>
#include <chrono>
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

TEST(Net2CrossThread, HandOffsFromEachProducerRunInOrderOnTheRealLoop) {
    const UnitTest* test = registeredTest("noSim/flow/Net2/onMainThreadFIFO");
    ASSERT_NE(test, nullptr);
    UnitTestResult result = runRegisteredUnitTest(*test, UnitTestParameters());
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
