// The run loop on the real network: order, timers, yields, stop, globals,
// the reactor's waits, slow-task reports and the time-offset log. Each case
// that runs the loop needs a process of its own (see support/RealNetwork.h).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include "flow/Net2.h"
#include "flow/ThreadHelper.h"
#include "flow/flow.h"
#include "flow/genericactors.h"
#include "support/RealNetwork.h"
#include "support/TestHelpers.h"
#include "support/TraceCapture.h"

namespace {

TaskPriority priorityOf(int p) {
    return static_cast<TaskPriority>(p);
}

struct OrderLog {
    std::vector<std::string> entries;
    std::string text() const {
        std::string out;
        for (const auto& e : entries)
            out += (out.empty() ? "" : ",") + e;
        return out;
    }
};

Future<Void> record(Future<Void> f, OrderLog* log, std::string label) {
    co_await f;
    log->entries.push_back(label);
}

// Passes of the loop so far, counted by the run-loop hook (global 8).
int passes = 0;
void countPass() {
    ++passes;
}

Future<int> passWhenReady(Future<Void> f) {
    co_await f;
    co_return passes;
}

void spinFor(double seconds) {
    const double end = timer_monotonic() + seconds;
    while (timer_monotonic() < end) {
    }
}

// Starts a fresh pass with a full slice of `sliceCycles` cycles.
Future<Void> freshPass(int64_t sliceCycles) {
    FLOW_KNOBS->TSC_YIELD_TIME = sliceCycles;
    co_await g_network->delay(0.001, TaskPriority::TimerWakeup);
}

Future<std::string> readyTasksByPriorityThenArrival() {
    OrderLog log;
    std::vector<Future<Void>> all;
    all.push_back(record(g_network->delay(0, priorityOf(7000)), &log, "7000a"));
    all.push_back(record(g_network->delay(0, priorityOf(8000)), &log, "8000"));
    all.push_back(record(g_network->delay(-1, priorityOf(7000)), &log, "7000b"));
    co_await waitForAll(all);
    co_return log.text();
}

// The pass spends its slice while the timer falls due, so both are ready in
// the next pass; the timer's place was taken when it was asked for.
Future<std::string> timerBeforeALaterYieldAtItsPriority() {
    co_await freshPass(1000000);
    OrderLog log;
    std::vector<Future<Void>> all;
    all.push_back(record(g_network->delay(0.001, TaskPriority::TimerWakeup), &log, "timer"));
    spinFor(0.01);
    all.push_back(record(g_network->delay(0, TaskPriority::TimerWakeup), &log, "yield"));
    co_await waitForAll(all);
    co_return log.text();
}

// Two hand-offs from one thread, then one made on the network thread.
Future<std::string> handOffsInOrderNetworkThreadLast() {
    OrderLog log;
    Promise<Void> a, b, c;
    std::vector<Future<Void>> all;
    all.push_back(record(a.getFuture(), &log, "threadA"));
    all.push_back(record(b.getFuture(), &log, "threadB"));
    all.push_back(record(c.getFuture(), &log, "network"));
    std::thread producer([&] {
        g_network->onMainThread(std::move(a), TaskPriority::MainThreadHandoff);
        g_network->onMainThread(std::move(b), TaskPriority::MainThreadHandoff);
    });
    producer.join();
    g_network->onMainThread(std::move(c), TaskPriority::MainThreadHandoff);
    co_await waitForAll(all);
    co_return log.text();
}

// Once a pass's slice is spent, every later check of that pass says yield.
Future<std::string> yieldsStickAfterASpentSlice() {
    co_await freshPass(int64_t(1) << 40);
    auto* net = static_cast<N2::Net2*>(g_network);
    std::string out;
    out += net->check_yield(TaskPriority::Max) ? "yield" : "go";
    out += net->check_yield(TaskPriority::Max, net->tscEnd + 1) ? ",yield" : ",go";
    out += net->check_yield(TaskPriority::Max) ? ",yield" : ",go";
    out += g_network->yield(TaskPriority::Yielding).isReady() ? ",ready" : ",waits";
    out += net->passYields >= 3 ? ",counted" : ",uncounted";
    co_await g_network->delay(0, TaskPriority::Min);
    co_return out;
}

// A task queued above Max makes the loop end the phase after the current task.
Future<std::string> aTaskAboveMaxEndsThePhase() {
    co_await freshPass(int64_t(1) << 40);
    int queuedIn = passes;
    int atMax = co_await passWhenReady(g_network->delay(0, TaskPriority::Max));
    std::string out = atMax == queuedIn ? "max:same pass" : "max:next pass";
    co_await freshPass(int64_t(1) << 40);
    queuedIn = passes;
    int aboveMax = co_await passWhenReady(g_network->delay(0, priorityOf(int(TaskPriority::Max) + 1)));
    out += aboveMax == queuedIn ? ",above:same pass" : ",above:next pass";
    co_return out;
}

struct LoopOrderCase {
    const char* name;
    Future<std::string> (*run)();
    const char* expected;
};

const LoopOrderCase loopOrderCases[] = {
    { "8000 before two 7000s in order", &readyTasksByPriorityThenArrival, "8000,7000a,7000b" },
    { "a 7010 timer before a later delay(0) at 7010", &timerBeforeALaterYieldAtItsPriority, "timer,yield" },
    { "one thread's hand-offs in order, a network-thread one after them",
      &handOffsInOrderNetworkThreadLast,
      "threadA,threadB,network" },
    { "sticky yields after a spent slice", &yieldsStickAfterASpentSlice, "go,yield,yield,waits,counted" },
    { "a task above Max ends the phase", &aTaskAboveMaxEndsThePhase, "max:same pass,above:next pass" },
};

Future<Void> runLoopOrderCases(std::vector<std::string>* results) {
    co_await g_network->delay(0, TaskPriority::Min);
    const int64_t savedSlice = FLOW_KNOBS->TSC_YIELD_TIME;
    for (const auto& c : loopOrderCases)
        results->push_back(co_await c.run());
    FLOW_KNOBS->TSC_YIELD_TIME = savedSlice;
    g_network->stop();
}

} // namespace

TEST(Net2, RunsTasksByPriorityArrivalAndYieldRules) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    net->setGlobal(8, reinterpret_cast<void*>(&countPass));
    std::vector<std::string> results;
    Future<Void> done = runLoopOrderCases(&results);
    ASSERT_TRUE(runWithWatchdog(net));
    ASSERT_TRUE(done.isReady());
    EXPECT_FALSE(done.isError());
    ASSERT_EQ(results.size(), std::size(loopOrderCases));
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(loopOrderCases[i].name);
        EXPECT_EQ(results[i], loopOrderCases[i].expected);
    }
}

namespace {

Future<Void> stopFromATask(N2::Net2* net, OrderLog* log) {
    co_await g_network->delay(0, TaskPriority::Min);
    Future<Void> other = record(g_network->delay(0, TaskPriority::Min), log, "other ready task");
    Future<Void> timer = record(g_network->delay(0.001, TaskPriority::Min), log, "timer");
    net->addStopCallback([net, log] {
        log->entries.push_back("callback 1");
        net->addStopCallback([log] { log->entries.push_back("callback added while stopping"); });
    });
    net->addStopCallback([log] { log->entries.push_back("callback 2"); });
    g_network->stop();
    log->entries.push_back("stopping task goes on");
    // Kept alive past run(): dropping them would cancel, not strand, them.
    static std::vector<Future<Void>> kept;
    kept.push_back(other);
    kept.push_back(timer);
}

} // namespace

TEST(Net2, StopFromATaskRunsNothingElseThenTheCallbacksAndTheCounterReport) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    (void)takeCapturedTraceEvents();
    OrderLog log;
    Future<Void> driver = stopFromATask(net, &log);
    ASSERT_TRUE(runWithWatchdog(net));
    EXPECT_EQ(log.text(), "stopping task goes on,callback 1,callback 2");
    bool reported = false;
    for (const auto& e : takeCapturedTraceEvents())
        reported = reported || eventField(e, "Type") == "SimpleCounters";
    EXPECT_TRUE(reported);
    EXPECT_TRUE(net->isStopped());
}

TEST(Net2, StopFromAnotherThreadEndsALongSleepAtOnce) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    Future<Void> farAway = g_network->delay(60, TaskPriority::TimerWakeup);
    std::thread stopper([net] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        net->stop();
    });
    const double start = timer_monotonic();
    // The watchdog would end it after 60 s: returning well before shows the
    // hand-off woke the sleeping reactor.
    const bool stoppedByHandOff = runWithWatchdog(net, std::chrono::seconds(60));
    const double elapsed = timer_monotonic() - start;
    stopper.join();
    EXPECT_TRUE(stoppedByHandOff);
    EXPECT_LT(elapsed, 30.0);
    EXPECT_FALSE(farAway.isReady());
}

TEST(Net2, StopBeforeRunEndsTheFirstPassAndLaterHandOffsAreBroken) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    Future<Void> lowReady = g_network->delay(0, TaskPriority::Min);
    net->stop();
    ASSERT_TRUE(runWithWatchdog(net, std::chrono::seconds(30)));
    EXPECT_FALSE(lowReady.isReady());

    // After the stop a hand-off is refused: the caller keeps the promise, and
    // dropping it breaks the waiter's future.
    Future<Void> refused;
    {
        Promise<Void> signal;
        refused = signal.getFuture();
        net->onMainThread(std::move(signal), TaskPriority::MainThreadHandoff);
    }
    ASSERT_TRUE(refused.isReady());
    EXPECT_EQ(refused.getError().code(), error_code_broken_promise);

    bool ran = false;
    std::thread other([&] { onMainThreadVoid([&ran] { ran = true; }, TaskPriority::MainThreadHandoff); });
    other.join();
    EXPECT_FALSE(ran);
}

TEST(Net2, GlobalsDelaysAndRunnableBeforeTheLoop) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    EXPECT_EQ(net->global(3), static_cast<void*>(static_cast<INetworkConnections*>(net)));
    EXPECT_EQ(net->global(6), static_cast<void*>(&net->reactor.asioContext));
    EXPECT_EQ(net->global(10), static_cast<void*>(&net->globalStringList));
    EXPECT_EQ(net->global(22), static_cast<void*>(&net->globalOptionalString));
    EXPECT_EQ(net->global(-1), nullptr);
    EXPECT_EQ(net->global(24), nullptr);
    EXPECT_EQ(N2::g_net2, net);

    // The table must not be written past its end, silenced assertions or not.
    const int saved = FLOW_KNOBS->DISABLE_ASSERTS;
    for (int disable : { 0, -1 }) {
        SCOPED_TRACE(disable);
        FLOW_KNOBS->DISABLE_ASSERTS = disable;
        EXPECT_EQ(thrownErrorCode([&] { net->setGlobal(24, net); }), error_code_internal_error);
    }
    FLOW_KNOBS->DISABLE_ASSERTS = saved;
    net->setGlobal(23, net);
    EXPECT_EQ(net->global(23), static_cast<void*>(net));

    struct DelayCase {
        double seconds;
        size_t timersAdded;
        size_t readyAdded;
    };
    const DelayCase delayCases[] = {
        // 4e12 and more, and NaN (which would break the timer heap's order),
        // give a future that is never set and queue nothing.
        { 4e12, 0, 0 }, { 1e300, 0, 0 }, { std::nan(""), 0, 0 }, { 3.9e12, 1, 0 },
        { 0.5, 1, 0 },  { 0, 0, 1 },     { -1, 0, 1 },
    };
    for (const auto& c : delayCases) {
        SCOPED_TRACE(c.seconds);
        const size_t timers = net->taskQueue.timerCount();
        const size_t ready = net->taskQueue.readyCount();
        Future<Void> f = net->delay(c.seconds, TaskPriority::Min);
        EXPECT_FALSE(f.isReady());
        EXPECT_EQ(net->taskQueue.timerCount() - timers, c.timersAdded);
        EXPECT_EQ(net->taskQueue.readyCount() - ready, c.readyAdded);
    }

    EXPECT_FALSE(net->isOnMainThread());
    EXPECT_TRUE(net->checkRunnable());
    EXPECT_FALSE(net->checkRunnable());
}

TEST(Net2, ReactorWaitsFollowTheBusyWaitThresholdAndFlags) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    struct ReactorCase {
        const char* name;
        double threshold;
        int64_t flags;
        double wait;
        // The blocking part of the wait, or a negative value when it must not
        // block (no wake timer is armed).
        double blocks;
    };
    const ReactorCase cases[] = {
        { "default: the whole wait blocks", 0.0, 0, 0.02, 0.02 },
        { "a wait under the threshold only yields", 0.01, 0, 0.005, -1 },
        { "a wait above the threshold blocks for the part above it", 0.01, 0, 0.05, 0.04 },
        { "flag 4 never blocks", 0.0, 4, 0.05, -1 },
        { "flag 8 with a short wait returns at once", 0.01, 8, 0.005, -1 },
    };
    const double savedThreshold = FLOW_KNOBS->BUSY_WAIT_THRESHOLD;
    const int64_t savedFlags = FLOW_KNOBS->REACTOR_FLAGS;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FLOW_KNOBS->BUSY_WAIT_THRESHOLD = c.threshold;
        FLOW_KNOBS->REACTOR_FLAGS = c.flags;
        const auto expiryBefore = net->reactor.wakeTimer.expiry();
        const auto before = std::chrono::steady_clock::now();
        net->reactor.sleep(c.wait);
        const auto after = std::chrono::steady_clock::now();
        const auto expiry = net->reactor.wakeTimer.expiry();
        net->reactor.react();
        if (c.blocks < 0) {
            EXPECT_EQ(expiry, expiryBefore);
            continue;
        }
        const auto armedFor = std::chrono::duration<double>(expiry - before).count();
        EXPECT_GE(armedFor, c.blocks - 1e-6);
        EXPECT_LE(armedFor, c.blocks + std::chrono::duration<double>(after - before).count());
        // Nothing else could end the wait: it lasted until the timer.
        EXPECT_GE(after, expiry);
    }
    FLOW_KNOBS->BUSY_WAIT_THRESHOLD = savedThreshold;
    FLOW_KNOBS->REACTOR_FLAGS = savedFlags;

    // A wake sent before the reactor blocks ends the next wait at once.
    net->reactor.wake();
    const double start = timer_monotonic();
    net->reactor.sleep(60);
    EXPECT_LT(timer_monotonic() - start, 30.0);
}

TEST(Net2, SlowTasksAreBinnedAndSampled) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    struct BinCase {
        int64_t yieldCycles;
        int64_t clocks;
        int bin; // -1: not slow
    };
    const BinCase bins[] = {
        { 1000000, 1000000, -1 },      { 1000000, 1500000, 0 }, { 1000000, 3000000, 1 },
        { 1000000, 50000000000, 15 },  { 1000, 500000, 0 },     { 1000, 100000000000000, 15 },
    };
    const int64_t savedYield = FLOW_KNOBS->TSC_YIELD_TIME;
    for (const auto& c : bins) {
        SCOPED_TRACE(c.clocks);
        FLOW_KNOBS->TSC_YIELD_TIME = c.yieldCycles;
        std::vector<uint64_t> before;
        for (int i = 0; i < 16; ++i)
            before.push_back(net->networkInfo.networkMetrics.slowTaskCounts[i]);
        net->checkForSlowTask(1, 1 + c.clocks, 0.001, TaskPriority::Min);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(net->networkInfo.networkMetrics.slowTaskCounts[i] - before[size_t(i)], i == c.bin ? 1u : 0u) << "bin " << i;
    }
    FLOW_KNOBS->TSC_YIELD_TIME = savedYield;

    struct TraceCase {
        const char* name;
        int64_t clocks;
        double duration;
        int calls;
        const char* severity;
        double sampleRate;
        int minEvents, maxEvents;
    };
    const TraceCase traces[] = {
        { "2e8 cycles in 0.1 s are sampled at 0.02", 200000000, 0.1, 1000, "10", 0.02, 1, 100 },
        { "3e8 cycles in 0.15 s are always traced", 300000000, 0.15, 20, "10", 1.0, 20, 20 },
        { "6e8 cycles are always traced as warnings", 600000000, 0.01, 20, "30", 1.0, 20, 20 },
    };
    for (const auto& c : traces) {
        SCOPED_TRACE(c.name);
        (void)takeCapturedTraceEvents();
        for (int i = 0; i < c.calls; ++i)
            net->checkForSlowTask(1, 1 + c.clocks, c.duration, priorityOf(7500));
        int events = 0;
        for (const auto& e : takeCapturedTraceEvents()) {
            if (eventField(e, "Type") != "SlowTask")
                continue;
            ++events;
            EXPECT_EQ(eventField(e, "Severity"), c.severity);
            EXPECT_EQ(eventField(e, "TaskID"), "7500");
            EXPECT_DOUBLE_EQ(std::stod(eventField(e, "SampleRate")), c.sampleRate);
            EXPECT_DOUBLE_EQ(std::stod(eventField(e, "MClocks")), double(c.clocks) / 1e6);
        }
        EXPECT_GE(events, c.minEvents);
        EXPECT_LE(events, c.maxEvents);
    }
}

// A burst of completions must not hold ready tasks back: one poll runs
// handlers for about a quarter of a millisecond, leaves the rest for the next,
// and says so.
TEST(Net2, AReactorPollRunsHandlersForAQuarterMillisecondAndLeavesTheRest) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    constexpr int handlers = 200;
    // Each spins for 0.2 ms of the monotonic clock, so the two after the
    // first (the slice starts when one has run) fill it on any machine.
    int ran = 0;
    for (int i = 0; i < handlers; ++i)
        boost::asio::post(net->reactor.asioContext, [&ran] {
            spinFor(0.0002);
            ++ran;
        });
    const long long eventsBefore = net->countASIOEvents.getValue();
    net->reactor.react();
    EXPECT_GE(ran, 1);
    EXPECT_LE(ran, 1 + 2);
    EXPECT_TRUE(net->reactor.handlersMayRemain());
    EXPECT_EQ(net->countASIOEvents.getValue() - eventsBefore, ran);

    int polls = 1;
    while (net->reactor.handlersMayRemain() && polls < 10 * handlers) {
        net->reactor.react();
        ++polls;
    }
    EXPECT_EQ(ran, handlers);
    EXPECT_FALSE(net->reactor.handlersMayRemain());
    EXPECT_EQ(net->countASIOEvents.getValue() - eventsBefore, handlers);
    net->reactor.react();
    EXPECT_FALSE(net->reactor.handlersMayRemain());
}

namespace {

// Posts `handlers` handlers that each spin for 0.2 ms and then call `ran` with
// their index; ready once the last has run.
Future<Void> postSpinningHandlers(N2::Net2* net, int handlers, std::function<void(int)> ran) {
    auto lastRan = std::make_shared<Promise<Void>>();
    Future<Void> done = lastRan->getFuture();
    for (int i = 0; i < handlers; ++i) {
        boost::asio::post(net->reactor.asioContext, [ran, i, handlers, lastRan] {
            spinFor(0.0002);
            ran(i);
            if (i == handlers - 1)
                lastRan->send(Void());
        });
    }
    return done;
}

struct BurstSeen {
    int firstHandlerPass = -1;
    int lastHandlerPass = -1;
    std::chrono::steady_clock::time_point wakeTimerAtFirst;
    bool wakeTimerArmedMeanwhile = false;
};

// Posts a burst of handlers longer than a poll's slice while a far timer
// would let the loop sleep, and waits for the last one. (The loop may sleep
// once before the first handler: nothing polled had found the burst yet.)
Future<Void> burstOfHandlers(N2::Net2* net, BurstSeen* seen) {
    co_await g_network->delay(0, TaskPriority::Min);
    Future<Void> farAway = g_network->delay(60, TaskPriority::TimerWakeup);
    constexpr int handlers = 50;
    co_await postSpinningHandlers(net, handlers, [seen, net](int i) {
        if (i == 0) {
            seen->firstHandlerPass = passes;
            seen->wakeTimerAtFirst = net->reactor.wakeTimer.expiry();
        }
        if (i == handlers - 1) {
            seen->lastHandlerPass = passes;
            seen->wakeTimerArmedMeanwhile = net->reactor.wakeTimer.expiry() != seen->wakeTimerAtFirst;
        }
    });
    g_network->stop();
}

} // namespace

// Handlers a bounded poll leaves are ready work: the loop polls them over the
// next passes without going to sleep in between (which would arm the wake
// timer for a wait that the first of them ends at once).
TEST(Net2, HandlersLeftByABoundedPollRunBeforeTheLoopSleeps) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    net->setGlobal(8, reinterpret_cast<void*>(&countPass));
    BurstSeen seen;
    Future<Void> driver = burstOfHandlers(net, &seen);
    ASSERT_TRUE(runWithWatchdog(net));
    ASSERT_TRUE(driver.isReady());
    EXPECT_FALSE(driver.isError());
    EXPECT_GT(seen.lastHandlerPass, seen.firstHandlerPass) << "the burst ran in one poll";
    EXPECT_FALSE(seen.wakeTimerArmedMeanwhile) << "the loop slept with handlers ready";
}

namespace {

// Which pass ran the task that posted a burst, and which pass ran each handler.
struct BurstFromATask {
    long long taskPass = -1;
    std::vector<long long> handlerPasses;
};

// A task that posts a burst of handlers longer than a poll's slice and waits
// for the last one.
Future<Void> burstFromATask(N2::Net2* net, BurstFromATask* seen) {
    co_await g_network->delay(0, TaskPriority::Min);
    seen->taskPass = net->countRunLoop.getValue();
    co_await postSpinningHandlers(net, 20, [seen, net](int) {
        seen->handlerPasses.push_back(net->countRunLoop.getValue());
    });
    g_network->stop();
}

} // namespace

// A poll between tasks ends with the pass's slice: with a slice of one cycle
// and a poll after every task, the poll after the task that posted the burst
// runs one handler, not a poll's worth, and the rest run in later passes.
TEST(Net2, APollBetweenTasksEndsWithTheSlice) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    const int64_t savedSlice = FLOW_KNOBS->TSC_YIELD_TIME;
    const int savedCheck = FLOW_KNOBS->TASKS_PER_REACTOR_CHECK;
    FLOW_KNOBS->TSC_YIELD_TIME = 1;
    FLOW_KNOBS->TASKS_PER_REACTOR_CHECK = 1;
    BurstFromATask seen;
    Future<Void> driver = burstFromATask(net, &seen);
    const bool stopped = runWithWatchdog(net);
    FLOW_KNOBS->TSC_YIELD_TIME = savedSlice;
    FLOW_KNOBS->TASKS_PER_REACTOR_CHECK = savedCheck;
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(driver.isReady());
    EXPECT_FALSE(driver.isError());
    ASSERT_EQ(seen.handlerPasses.size(), 20u);
    EXPECT_EQ(std::count(seen.handlerPasses.begin(), seen.handlerPasses.end(), seen.taskPass), 1)
        << "handlers run in the task's pass";
    EXPECT_GT(seen.handlerPasses.back(), seen.taskPass);
}

namespace {

// A waiter of a task's promise that unlinks itself, then throws io_error.
struct ThrowingTaskWaiter final : Callback<Void> {
    int calls = 0;
    void fire(Void const&) override {
        ++calls;
        this->remove();
        throw io_error();
    }
};

Future<Void> runAThrowingTask(OrderLog* log, Future<Void>* task, ThrowingTaskWaiter* thrower) {
    co_await g_network->delay(0, TaskPriority::Min);
    *task = g_network->delay(0, TaskPriority::TimerWakeup);
    Future<Void> earlier = record(*task, log, "earlier");
    task->getPtr()->addFutureRef();
    task->getPtr()->addCallbackAndDelFutureRef(thrower);
    Future<Void> later = record(*task, log, "later");
    // Queued behind the throwing task: the loop goes on past it.
    co_await g_network->delay(0, TaskPriority::Min);
    log->entries.push_back("loop went on");
    g_network->stop();
}

} // namespace

// Regression: a task whose waiter threw left the waiters behind it waiting for
// ever, and its promise's cell was never freed.
TEST(Net2, ATaskWhoseWaiterThrowsIsReportedAndStillResumesItsOtherWaiters) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    (void)takeCapturedTraceEvents();
    OrderLog log;
    Future<Void> task;
    ThrowingTaskWaiter thrower;
    Future<Void> driver = runAThrowingTask(&log, &task, &thrower);
    ASSERT_TRUE(runWithWatchdog(net));
    EXPECT_EQ(thrower.calls, 1);
    EXPECT_EQ(log.text(), "later,earlier,loop went on");
    int taskErrors = 0;
    for (const auto& e : takeCapturedTraceEvents()) {
        if (eventField(e, "Type") != "TaskError")
            continue;
        ++taskErrors;
        EXPECT_EQ(eventField(e, "Severity"), "40");
        EXPECT_EQ(eventField(e, "ErrorCode"), std::to_string(error_code_io_error));
    }
    EXPECT_EQ(taskErrors, 1);
    // The task's promise is gone with the task: nothing holds the cell but us.
    ASSERT_TRUE(task.isReady());
    EXPECT_EQ(task.getPromiseReferenceCount(), 0);
    EXPECT_EQ(task.getFutureReferenceCount(), 1);
}

namespace {

Future<Void> stopAfter(double seconds) {
    co_await g_network->delay(seconds, TaskPriority::Min);
    g_network->stop();
}

} // namespace

TEST(Net2, LogsTheClockOffsetEveryInterval) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    const double saved = FLOW_KNOBS->TIME_OFFSET_LOGGING_INTERVAL;
    FLOW_KNOBS->TIME_OFFSET_LOGGING_INTERVAL = 0.1;
    (void)takeCapturedTraceEvents();
    Future<Void> stopper = stopAfter(0.35);
    ASSERT_TRUE(runWithWatchdog(net));
    FLOW_KNOBS->TIME_OFFSET_LOGGING_INTERVAL = saved;

    const std::regex sixDecimals("-?[0-9]+\\.[0-9]{6}");
    int events = 0;
    for (const auto& e : takeCapturedTraceEvents()) {
        if (eventField(e, "Type") != "ProcessTimeOffset")
            continue;
        ++events;
        const std::string process = eventField(e, "ProcessTime");
        const std::string system = eventField(e, "SystemTime");
        const std::string offset = eventField(e, "OffsetFromSystemTime");
        EXPECT_TRUE(std::regex_match(process, sixDecimals)) << process;
        EXPECT_TRUE(std::regex_match(system, sixDecimals)) << system;
        EXPECT_TRUE(std::regex_match(offset, sixDecimals)) << offset;
        EXPECT_NEAR(std::stod(process) - std::stod(system), std::stod(offset), 2e-6);
    }
    EXPECT_GE(events, 3);
    EXPECT_LE(events, 4);
}

namespace {

Future<Void> waitThenStop(double seconds, double* firedAt) {
    co_await g_network->delay(seconds, TaskPriority::TimerWakeup);
    *firedAt = g_network->timer_monotonic();
    g_network->stop();
}

} // namespace

TEST(Net2, DelayFiresOnTheRealLoopAfterItsTime) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    double firedAt = 0;
    const double start = net->timer_monotonic();
    Future<Void> f = waitThenStop(0.05, &firedAt);
    ASSERT_TRUE(runWithWatchdog(net));
    EXPECT_GE(firedAt - start, 0.05 - 1e-7);
    EXPECT_TRUE(f.isReady());
}

namespace {

struct MetricsSeen {
    bool awakeAtFirstTask = true;
    bool awakeAfterASleep = false;
    long long runLoopAtFirstTask = 0;
};

Future<Void> observeMetrics(N2::Net2* net, MetricsSeen* seen) {
    co_await g_network->delay(0, TaskPriority::Min);
    seen->awakeAtFirstTask = net->awakeMetric.getValue();
    seen->runLoopAtFirstTask = net->countRunLoop.getValue();
    co_await g_network->delay(0.05, TaskPriority::Min);
    seen->awakeAfterASleep = net->awakeMetric.getValue();
    g_network->stop();
}

} // namespace

TEST(Net2, LoopMetricsCountPassesTasksTimersAndSleeps) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    EXPECT_FALSE(net->awakeMetric.getValue());

    // An idle poll counts nothing; with REACTOR_FLAGS 4 a wait never blocks and
    // counts one event.
    const long long events = net->countASIOEvents.getValue();
    net->reactor.react();
    EXPECT_EQ(net->countASIOEvents.getValue(), events);
    const int64_t savedFlags = FLOW_KNOBS->REACTOR_FLAGS;
    FLOW_KNOBS->REACTOR_FLAGS = 4;
    net->reactor.sleep(60);
    FLOW_KNOBS->REACTOR_FLAGS = savedFlags;
    EXPECT_EQ(net->countASIOEvents.getValue(), events + 1);

    MetricsSeen seen;
    Future<Void> observer = observeMetrics(net, &seen);
    ASSERT_TRUE(runWithWatchdog(net));
    EXPECT_FALSE(seen.awakeAtFirstTask);
    EXPECT_TRUE(seen.awakeAfterASleep);
    EXPECT_GE(seen.runLoopAtFirstTask, 1);
    EXPECT_GE(net->countTasks.getValue(), 2);
    EXPECT_GE(net->taskQueue.countTimers.getValue(), 1);
    EXPECT_GE(net->countReactTime.getValue(), 0.0);

    // The loop accounted its time: asleep through most of the 0.05 s wait,
    // polling, in overhead, and at the tasks' priority.
    auto& stats = net->networkInfo.networkMetrics.priorityStats;
    for (TaskPriority p : { TaskPriority::Sleeping, TaskPriority::ReactorPoll, TaskPriority::LoopOverhead,
                            TaskPriority::Min }) {
        SCOPED_TRACE(int(p));
        EXPECT_EQ(stats.count(p), 1u);
    }
    EXPECT_GT(stats.at(TaskPriority::Sleeping).totalTime, 0.02);
    EXPECT_EQ(net->lastPriorityStats, &stats.at(TaskPriority::LoopOverhead));
    EXPECT_GT(net->networkInfo.networkMetrics.busyTracker.totalTime, 0.0);

    // Named only once the network publishes its collection; values carry over.
    const long long passes = net->countRunLoop.getValue();
    net->setGlobal(2, &net->tdMetrics);
    net->initMetrics();
    EXPECT_EQ(net->countRunLoop->metricName.name, "Net2.CountRunLoop"_sr);
    EXPECT_EQ(net->countRunLoop.getValue(), passes);
    EXPECT_EQ(net->taskQueue.countWontSleep->metricName.name, "Net2.CountWontSleep"_sr);
    EXPECT_EQ(net->slowTaskMetric->metricName.name, "Net2.SlowTask"_sr);
    EXPECT_EQ(net->udpSendCount->metricName.name.size(), 0);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define NET2_TEST_GLIBC_MALLOC 1
#endif

namespace {

// The environment variables through which an operator gives glibc its malloc
// thresholds; glibc reads them when the process starts.
constexpr const char* mallocVariables[] = { "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "GLIBC_TUNABLES" };

// Sets each of the malloc variables as `values` says (null: unset) for the
// processes started meanwhile, and puts them back afterwards.
class MallocEnvironment {
public:
    explicit MallocEnvironment(const std::vector<std::pair<const char*, const char*>>& values) {
        for (const char* name : mallocVariables) {
            const char* old = getenv(name);
            saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            const char* value = nullptr;
            for (const auto& [n, v] : values)
                if (std::strcmp(n, name) == 0)
                    value = v;
            if (value != nullptr)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~MallocEnvironment() {
        for (const auto& [name, value] : saved) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }
    MallocEnvironment(const MallocEnvironment&) = delete;
    MallocEnvironment& operator=(const MallocEnvironment&) = delete;

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

#if NET2_TEST_GLIBC_MALLOC
// Whether a block of `bytes` gets a mapping of its own.
bool mappedAlone(size_t bytes) {
    const struct mallinfo2 before = mallinfo2();
    // Through a volatile pointer: the compiler may not drop the pair.
    void* volatile block = std::malloc(bytes);
    std::memset(block, 1, bytes);
    const bool mapped = mallinfo2().hblkhd > before.hblkhd;
    std::free(block);
    return mapped;
}

// Whether a block of `bytes` comes from the heap and, freed, stays there for reuse.
bool keptInTheHeap(size_t bytes) {
    const struct mallinfo2 before = mallinfo2();
    void* volatile block = std::malloc(bytes);
    std::memset(block, 1, bytes);
    const struct mallinfo2 held = mallinfo2();
    std::free(block);
    const struct mallinfo2 after = mallinfo2();
    return held.hblkhd == before.hblkhd && after.fordblks >= held.fordblks + bytes;
}

// Whether `bytes` freed at the top of the heap go back to the kernel (at least
// half of them). Made of 64 KiB blocks, below every mapping threshold used
// here, so that they come from the heap whatever it is.
bool freedHeapTopReturned(size_t bytes) {
    constexpr size_t piece = size_t(64) << 10;
    std::vector<void*> pieces;
    pieces.reserve(bytes / piece);
    for (size_t i = 0; i < bytes / piece; ++i) {
        pieces.push_back(std::malloc(piece));
        std::memset(pieces.back(), 1, piece);
    }
    const struct mallinfo2 held = mallinfo2();
    for (auto p = pieces.rbegin(); p != pieces.rend(); ++p)
        std::free(*p);
    const struct mallinfo2 after = mallinfo2();
    return after.arena + bytes / 2 <= held.arena;
}

// What small thresholds, as a program or an operator might choose to give
// memory back, look like: a block of `mappedBlock` bytes has a mapping of its
// own, and 8 MiB freed at the top of the heap go back. Empty when both hold.
std::string smallThresholdsMissing(size_t mappedBlock) {
    std::string missing;
    if (!mappedAlone(mappedBlock))
        missing += " a " + std::to_string(mappedBlock) + "-byte block came from the heap;";
    if (!freedHeapTopReturned(size_t(8) << 20))
        missing += " 8 MiB freed at the heap's top stayed in the process;";
    return missing;
}

// Ends the process (a death-test child) with 0 when `missing` is empty, else
// with 1 after saying what is missing.
[[noreturn]] void exitWith(const std::string& missing) {
    if (!missing.empty())
        std::fprintf(stderr, "%s\n", missing.c_str());
    std::fflush(stderr);
    std::_Exit(missing.empty() ? 0 : 1);
}
#endif

} // namespace

// The allocator's thresholds are the program's business: making the network
// leaves the ones the program chose with mallopt() and the ones the
// environment gave (trim and mapping threshold alike) as they are. glibc reads
// the environment at start, hence a new process for each case.
TEST(Net2, MakingTheNetworkLeavesTheMallocThresholdsAsTheProgramAndTheEnvironmentSetThem) {
#if !NET2_TEST_GLIBC_MALLOC
    GTEST_SKIP() << "needs glibc's own allocator";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> environment;
        bool programSetsThresholds;
    };
    const Case cases[] = {
        { "the program's mallopt", {}, true },
        { "the environment's variables",
          { { "MALLOC_MMAP_THRESHOLD_", "262144" }, { "MALLOC_TRIM_THRESHOLD_", "262144" } },
          false },
        { "the environment's tunables",
          { { "GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=262144:glibc.malloc.trim_threshold=262144" } },
          false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MallocEnvironment environment(c.environment);
        EXPECT_EXIT(
            {
                if (c.programSetsThresholds) {
                    mallopt(M_MMAP_THRESHOLD, 256 << 10);
                    mallopt(M_TRIM_THRESHOLD, 256 << 10);
                }
                g_network = newNet2(TLSConfig(), false, false);
                // Thresholds of 256 KiB map a 1 MiB block alone.
                exitWith(smallThresholdsMissing(size_t(1) << 20));
            },
            ::testing::ExitedWithCode(0),
            "");
    }
#endif
}

// A burst of connections closed on the network thread used to hand their
// memory back to the kernel at once (glibc trims a heap whose free top passes
// 128 KiB, and maps larger blocks alone): each return flushed the TLB of every
// CPU the process ran on, and a worker trimming its arena held the network
// thread's frees on the arena's lock for milliseconds. A program that asks,
// before or after making the network, keeps freed blocks of these sizes in
// the heap for reuse; thresholds the operator gave through the environment
// (either one) still stand, both of them.
TEST(Net2, AskingToKeepFreedHeapMemoryKeepsItForReuseUnlessTheEnvironmentSetsThresholds) {
#if !NET2_TEST_GLIBC_MALLOC
    GTEST_SKIP() << "needs glibc's own allocator";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool askFirst : { true, false }) {
        SCOPED_TRACE(askFirst ? "asked before making the network" : "asked after making the network");
        MallocEnvironment environment({});
        EXPECT_EXIT(
            {
                std::string missing;
                auto check = [&missing](const char* when) {
                    for (const size_t bytes : { size_t(256) << 10, size_t(4) << 20, size_t(16) << 20 })
                        if (!keptInTheHeap(bytes))
                            missing += " " + std::to_string(bytes) + " bytes " + when + " were not kept;";
                };
                if (askFirst) {
                    keepFreedHeapMemoryForReuse();
                    check("before the network was made");
                    g_network = newNet2(TLSConfig(), false, false);
                } else {
                    g_network = newNet2(TLSConfig(), false, false);
                    keepFreedHeapMemoryForReuse();
                }
                check("with the network made");
                exitWith(missing);
            },
            ::testing::ExitedWithCode(0),
            "");
    }
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> environment;
        // A block that the environment's thresholds map alone, where the
        // thresholds asked for would keep it in the heap.
        size_t mappedBlock;
    };
    const Case cases[] = {
        { "only the trim threshold, as a variable", { { "MALLOC_TRIM_THRESHOLD_", "131072" } }, size_t(256) << 10 },
        { "only the mapping threshold, as a tunable",
          { { "GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=262144" } },
          size_t(1) << 20 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MallocEnvironment environment(c.environment);
        EXPECT_EXIT(
            {
                keepFreedHeapMemoryForReuse();
                g_network = newNet2(TLSConfig(), false, false);
                // The default trim threshold (128 KiB) stands beside a mapping
                // threshold alone, and the other way round.
                exitWith(smallThresholdsMissing(c.mappedBlock));
            },
            ::testing::ExitedWithCode(0),
            "");
    }
#endif
}
