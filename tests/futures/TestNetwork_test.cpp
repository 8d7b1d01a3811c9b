// flow-test-label: cross-thread
// The test network behind g_network: ready-queue order, timers on the manual
// clock, yields, hand-offs from other threads, stop and the global slots.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/flow.h"
#include "flow/network.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"

namespace {

// Resumes once f is ready and records name@priority, where priority is the network's current task
// at resumption. The log therefore shows both the order and the priority of each wake-up.
Future<Void> logAfter(std::vector<std::string>* log, Future<Void> f, std::string name) {
    co_await f;
    log->push_back(name + "@" + std::to_string(int(g_network->getCurrentTask())));
}

} // namespace

TEST(TestNetwork, InstallsItselfAndRestoresThePreviousNetwork) {
    // Each TestNetwork installs itself as g_network and restores the one it replaced. Nested
    // networks therefore unwind like a stack, back to whatever was there before.
    INetwork* before = g_network;
    {
        TestNetwork outer;
        EXPECT_EQ(g_network, &outer);
        {
            TestNetwork inner;
            EXPECT_EQ(g_network, &inner);
        }
        EXPECT_EQ(g_network, &outer);
        EXPECT_TRUE(outer.isOnMainThread());
        EXPECT_FALSE(outer.isSimulated());
    }
    EXPECT_EQ(g_network, before);
}

TEST(TestNetwork, ReadyQueueRunsHigherPrioritiesFirstAndEqualOnesInOrder) {
    TestNetwork net;
    std::vector<std::string> log;
    std::vector<Future<Void>> waits;
    // The expected log implies TraceWriter is 10500, TimerWakeup 7010 and Min 1000. Higher numbers
    // run first, and a and c, both at 1000, keep the order they were queued in.
    waits.push_back(logAfter(&log, net.delay(0, TaskPriority::Min), "a"));
    waits.push_back(logAfter(&log, net.delay(0, TaskPriority::TraceWriter), "b"));
    waits.push_back(logAfter(&log, net.delay(0, TaskPriority::Min), "c"));
    waits.push_back(logAfter(&log, net.delay(0, TaskPriority::TimerWakeup), "d"));
    // A zero delay is never set within the call.
    EXPECT_TRUE(log.empty());
    net.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{ "b@10500", "d@7010", "a@1000", "c@1000" }));
}

TEST(TestNetwork, TimersFireInDueOrderOnTheManualClock) {
    TestNetwork net;
    std::vector<std::string> log;
    // Timers are created out of due order. The manual clock starts at 0, and runUntilReady moves
    // it to each due time in turn: 0.5 for early, then 2.0 for late.
    Future<Void> late = logAfter(&log, net.delay(2.0, TaskPriority::Min), "late");
    Future<Void> early = logAfter(&log, net.delay(0.5, TaskPriority::Min), "early");
    Future<Void> never = net.delay(4e12, TaskPriority::Min);
    EXPECT_EQ(net.now(), 0.0);
    EXPECT_TRUE(net.runUntilReady(early));
    EXPECT_EQ(net.now(), 0.5);
    EXPECT_EQ(log, (std::vector<std::string>{ "early@1000" }));
    EXPECT_TRUE(net.runUntilReady(late));
    EXPECT_EQ(net.now(), 2.0);
    // A timer due at 4e12 is not reached. runUntilReady returns false and leaves the future unset.
    EXPECT_FALSE(net.runUntilReady(never));
    EXPECT_FALSE(never.isReady());
}

TEST(TestNetwork, YieldIsReadyUnlessAYieldIsDue) {
    TestNetwork net;
    // With no yield due, yield is ready at once and makes the requested priority the current task.
    Future<Void> now = net.yield(TaskPriority::TraceWriter);
    EXPECT_TRUE(now.isReady());
    EXPECT_EQ(net.getCurrentTask(), TaskPriority::TraceWriter);
    net.setYieldDue(true);
    // Yielding stands for the current priority.
    Future<Void> later = net.yield(TaskPriority::Yielding);
    EXPECT_FALSE(later.isReady());
    net.setCurrentTask(TaskPriority::Min);
    std::vector<std::string> log;
    Future<Void> w = logAfter(&log, later, "y");
    net.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{ "y@10500" }));
}

TEST(TestNetwork, DroppingTheNetworkBreaksPendingTasks) {
    Future<Void> pending;
    {
        TestNetwork net;
        pending = net.delay(1.0, TaskPriority::Min);
    }
    // Destroying the network with a timer still pending breaks that timer's promise.
    EXPECT_EQ(pending.getError().code(), error_code_broken_promise);
}

TEST(TestNetwork, GlobalSlots) {
    TestNetwork net;
    int x = 0;
    // Slots start null. Reads outside the range (-1 or globalSlotCount) return nullptr, but a
    // write outside the range throws internal_error.
    EXPECT_EQ(net.global(17), nullptr);
    net.setGlobal(17, &x);
    EXPECT_EQ(net.global(17), &x);
    EXPECT_EQ(net.global(-1), nullptr);
    EXPECT_EQ(net.global(INetwork::globalSlotCount), nullptr);
    EXPECT_EQ(thrownErrorCode([&] { net.setGlobal(INetwork::globalSlotCount, &x); }), error_code_internal_error);
}

TEST(TestNetwork, OnMainThreadFromTheNetworkThreadEntersTheReadyQueue) {
    TestNetwork net;
    std::vector<std::string> log;
    Promise<Void> signal;
    Future<Void> w = logAfter(&log, signal.getFuture(), "s");
    // Even when called from the network thread, the hand-off is queued rather than sent inline. It
    // fires at its 7500 priority only when the queue runs.
    net.onMainThread(std::move(signal), TaskPriority::MainThreadHandoff);
    EXPECT_TRUE(log.empty());
    net.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{ "s@7500" }));
}

TEST(TestNetwork, AfterStopHandOffsAreRefusedAndTheCallerKeepsTheSignal) {
    TestNetwork net;
    bool stopCallbackRan = false;
    net.addStopCallback([&] { stopCallbackRan = true; });
    Future<Void> queued = net.delay(0, TaskPriority::Min);
    // stop runs the registered stop callbacks and breaks work still in the ready queue.
    net.stop();
    EXPECT_TRUE(stopCallbackRan);
    EXPECT_EQ(queued.getError().code(), error_code_broken_promise);
    Promise<Void> signal;
    Future<Void> f = signal.getFuture();
    net.onMainThread(std::move(signal), TaskPriority::MainThreadHandoff);
    // After stop, the hand-off is refused and the moved-from signal stays valid in the caller.
    // Replacing it drops the last promise, so f sees broken_promise.
    EXPECT_TRUE(signal.isValid());
    signal = Promise<Void>();
    EXPECT_EQ(f.getError().code(), error_code_broken_promise);
}

namespace {

// Prepared on its producer thread before the hand-off, fired on the network
// thread; everything it records lives on the network thread.
struct HandOffRecorder final : Callback<Void> {
    // Identifies the producer thread and the order in which that thread sent this hand-off.
    int thread = 0;
    int seq = 0;
    std::vector<std::pair<int, int>>* seen = nullptr;
    std::vector<int>* priorities = nullptr;
    Promise<Void>* done = nullptr;
    int total = 0;
    void fire(Void const&) override {
        this->remove();
        seen->emplace_back(thread, seq);
        priorities->push_back(int(g_network->getCurrentTask()));
        // The recorder that fires last sends done, which lets runUntilReady on allDone return.
        if (int(seen->size()) == total)
            done->send(Void());
    }
    // On an error the recorder only unlinks itself, so a broken signal is never counted toward
    // total.
    void error(Error) override { this->remove(); }
};

} // namespace

TEST(TestNetwork, HandOffsFromOtherThreadsArriveInOrderPerThread) {
    TestNetwork net;
    const int threads = 4, perThread = 2000;
    // One recorder per hand-off, all filled in before any thread starts. Producers then only link
    // and send, and the vector never reallocates under them.
    std::vector<HandOffRecorder> recorders(size_t(threads * perThread));
    std::vector<std::pair<int, int>> seen;
    std::vector<int> priorities;
    Promise<Void> done;
    Future<Void> allDone = done.getFuture();
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < perThread; ++i) {
            auto& r = recorders[size_t(t * perThread + i)];
            r.thread = t;
            r.seq = i;
            r.seen = &seen;
            r.priorities = &priorities;
            r.done = &done;
            r.total = threads * perThread;
        }
    }
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // The cell is made and linked here, then handed over whole.
                Promise<Void> signal;
                signal.getFuture().addCallbackAndClear(&recorders[size_t(t * perThread + i)]);
                // A priority of 7500 + t tags each producer, so the current task seen at firing
                // shows which thread's hand-off ran.
                g_network->onMainThread(std::move(signal), TaskPriority(7500 + t));
            }
        });
    }
    // Runs the network on this thread until every hand-off has fired. The producers are joined
    // only afterwards.
    EXPECT_TRUE(net.runUntilReady(allDone, true));
    for (auto& p : producers)
        p.join();
    GTEST_ASSERT_EQ(seen.size(), size_t(threads * perThread));
    std::vector<int> next(size_t(threads), 0);
    for (size_t i = 0; i < seen.size(); ++i) {
        // Per thread, seq values must arrive as 0, 1, 2, ... in send order. How the threads
        // interleave with each other is left unchecked.
        EXPECT_EQ(seen[i].second, next[size_t(seen[i].first)]++);
        EXPECT_EQ(priorities[i], 7500 + seen[i].first);
    }
}

TEST(TestNetwork, StopFromAnotherThreadEndsRun) {
    TestNetwork net;
    std::thread stopper([&] { net.stop(); });
    // run blocks this thread until the stop issued from the other thread ends it.
    net.run();
    stopper.join();
    EXPECT_TRUE(net.isStopped());
}
