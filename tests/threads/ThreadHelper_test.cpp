// flow-test-label: cross-thread
// Cross-thread cells, their callbacks and the hand-off to the network thread.

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/ThreadHelper.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"

namespace {

// Records the order in which it runs (and whether as an error).
class RecordingCallback final : public ThreadCallback {
public:
    RecordingCallback(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
    bool canFire(int) const override { return true; }
    void fire(const Void&, int&) override { log->push_back(name); }
    void error(const Error& e, int&) override { log->push_back(name + ":" + std::to_string(e.code())); }

private:
    std::vector<std::string>* log;
    std::string name;
};

int countEvents(const std::vector<CapturedTraceEvent>& events, const std::string& type) {
    int n = 0;
    for (const auto& e : events) {
        std::string t;
        if (e.write && e.fields.tryGetValue("Type", t) && t == type)
            ++n;
    }
    return n;
}

} // namespace

TEST(ThreadSingleAssignmentVar, ReadsAndMisuseGiveTheirErrors) {
    ThreadFuture<int> fresh(new ThreadSingleAssignmentVar<int>());
    EXPECT_FALSE(fresh.isReady());
    EXPECT_EQ(thrownErrorCode([&] { fresh.get(); }), error_code_future_not_set);
    EXPECT_EQ(thrownErrorCode([&] { fresh.getError(); }), error_code_future_not_error);

    ThreadFuture<int> value(7);
    EXPECT_TRUE(value.isReady());
    EXPECT_FALSE(value.isError());
    EXPECT_EQ(value.get(), 7);
    EXPECT_EQ(thrownErrorCode([&] { value.getError(); }), error_code_future_not_error);
    // A second result fails its assertion and the first one stays.
    EXPECT_EQ(thrownErrorCode([&] { value.send(8); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([&] { value.sendError(io_error()); }), error_code_internal_error);
    EXPECT_EQ(value.get(), 7);

    ThreadFuture<int> failed(io_error());
    EXPECT_TRUE(failed.isError());
    EXPECT_EQ(thrownErrorCode([&] { failed.get(); }), error_code_io_error);
    EXPECT_EQ(failed.getError().code(), error_code_io_error);
    EXPECT_FALSE(failed.getPtr()->trySendError(operation_failed()));
    EXPECT_EQ(failed.getError().code(), error_code_io_error);
}

namespace {

// A value whose copy fails when it says so.
struct CopyMayThrow {
    int n = 0;
    bool failCopies = false;
    CopyMayThrow() = default;
    CopyMayThrow(int n, bool failCopies) : n(n), failCopies(failCopies) {}
    CopyMayThrow(const CopyMayThrow& other) : n(other.n) {
        if (other.failCopies)
            throw std::runtime_error("copy failed");
    }
    CopyMayThrow& operator=(const CopyMayThrow& other) {
        if (other.failCopies)
            throw std::runtime_error("copy failed");
        n = other.n;
        return *this;
    }
};

} // namespace

// A send whose value cannot be copied must leave the cell unset and its lock
// free: a held lock would make every later read spin for ever.
TEST(ThreadSingleAssignmentVar, SendWhoseCopyThrowsLeavesTheCellUsable) {
    ThreadFuture<CopyMayThrow> f(new ThreadSingleAssignmentVar<CopyMayThrow>());
    EXPECT_THROW(f.send(CopyMayThrow(1, true)), std::runtime_error);
    EXPECT_FALSE(f.isReady());
    f.send(CopyMayThrow(2, false));
    EXPECT_EQ(f.get().n, 2);
}

TEST(ThreadSingleAssignmentVar, WaitersRunLastAddedFirst) {
    for (bool asError : { false, true }) {
        SCOPED_TRACE(asError ? "error" : "value");
        std::vector<std::string> log;
        RecordingCallback first(&log, "first"), second(&log, "second"), third(&log, "third");
        ThreadFuture<Void> f(new ThreadSingleAssignmentVar<Void>());
        f.attachCallback(&first);
        EXPECT_FALSE(f.getPtr()->callback->isMultiCallback());
        f.attachCallback(&second);
        EXPECT_TRUE(f.getPtr()->callback->isMultiCallback());
        f.attachCallback(&third);
        if (asError)
            f.sendError(io_error());
        else
            f.send(Void());
        std::string e = asError ? ":1510" : "";
        EXPECT_EQ(log, (std::vector<std::string>{ "third" + e, "second" + e, "first" + e }));
        // Every membership was released when the multi-callback fired.
        EXPECT_EQ(first.firstHolder.owner, nullptr);
        EXPECT_EQ(third.firstHolder.owner, nullptr);
    }
}

TEST(ThreadSingleAssignmentVar, CallbackOnAReadyCellRunsAtOnce) {
    std::vector<std::string> log;
    RecordingCallback cb(&log, "cb");
    ThreadFuture<Void> ready{ Void() };
    ready.attachCallback(&cb);
    ThreadFuture<Void> failed{ operation_failed() };
    failed.attachCallback(&cb);
    EXPECT_EQ(log, (std::vector<std::string>{ "cb", "cb:1000" }));
    EXPECT_EQ(ready.getPtr()->callback, nullptr);
}

TEST(ThreadMultiCallback, ClearCallbackAndSeveralMemberships) {
    std::vector<std::string> log;
    RecordingCallback a(&log, "a"), b(&log, "b"), c(&log, "c");
    auto* m1 = new ThreadMultiCallback();
    auto* m2 = new ThreadMultiCallback();
    m1->addCallback(&a);
    m1->addCallback(&b);
    m1->addCallback(&c);
    // `b` joins a second multi-callback: an extra holder is chained.
    m2->addCallback(&b);
    ASSERT_TRUE(b.firstHolder.next != nullptr);
    EXPECT_EQ(b.getHolder(m2)->owner, m2);
    EXPECT_EQ(thrownErrorCode([&] { m1->addCallback(&a); }), error_code_internal_error);

    // Removing the first entry moves the last into its place.
    EXPECT_TRUE(m1->clearCallback(&a));
    EXPECT_FALSE(m1->clearCallback(&a));
    EXPECT_EQ(m1->callbacks, (std::vector<ThreadCallback*>{ &c, &b }));
    EXPECT_EQ(c.getHolder(m1)->index, 0);

    int loopDepth = 0;
    m1->fire(Void(), loopDepth);
    EXPECT_EQ(log, (std::vector<std::string>{ "b", "c" }));
    EXPECT_EQ(b.getHolder(m1), nullptr);
    EXPECT_EQ(b.getHolder(m2)->owner, m2);
    loopDepth = 1;
    EXPECT_EQ(thrownErrorCode([&] { m2->fire(Void(), loopDepth); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([&] { m2->destroy(); }), error_code_internal_error);
    EXPECT_TRUE(m2->clearCallback(&b));
    EXPECT_EQ(b.firstHolder.next, nullptr);
    m1->destroy();
    m2->destroy();
}

TEST(ThreadMultiCallback, LargeFanOutLogsOneEventPerFiring) {
    std::vector<std::string> log;
    std::vector<std::unique_ptr<RecordingCallback>> callbacks;
    for (int i = 0; i < 10001; ++i)
        callbacks.push_back(std::make_unique<RecordingCallback>(&log, "x"));
    ThreadFuture<Void> f(new ThreadSingleAssignmentVar<Void>());
    for (auto& cb : callbacks)
        f.attachCallback(cb.get());
    takeCapturedTraceEvents();
    f.send(Void());
    EXPECT_EQ(log.size(), 10001u);
    EXPECT_EQ(countEvents(takeCapturedTraceEvents(), "LargeMultiCallback"), 1);
}

TEST(ThreadFuture, BlockUntilSetReturnsOnceAnotherThreadSets) {
    ThreadFuture<int> ready(1);
    ready.blockUntilSet();

    auto* cell = new ThreadSingleAssignmentVar<int>();
    ThreadFuture<int> f(cell);
    std::thread setter([cell] { cell->send(5); });
    f.blockUntilSet();
    EXPECT_EQ(f.get(), 5);
    setter.join();
}

// Regression: the multi-callback stays attached while it fires; a woken
// waiter that drops the last reference must not free it mid-loop.
TEST(ThreadFuture, WokenWaitersMayDropTheLastReferenceWhileTheSetterFires) {
    for (int round = 0; round < 100; ++round) {
        auto* cell = new ThreadSingleAssignmentVar<int>();
        std::atomic<int> attached{ 0 };
        std::vector<std::thread> waiters;
        // Three waiters, each with its own reference; the setter has none.
        for (int i = 0; i < 3; ++i) {
            cell->addref();
            waiters.emplace_back([cell, &attached] {
                ThreadFuture<int> mine(cell);
                attached.fetch_add(1);
                mine.blockUntilSet();
                EXPECT_EQ(mine.get(), 9);
            });
        }
        while (attached.load() < 3)
            std::this_thread::yield();
        cell->delref(); // the creator's reference
        // Only the waiters hold the cell now.
        cell->send(9);
        for (auto& t : waiters)
            t.join();
    }
}

TEST(ThreadFuture, CancelOnASetCellReleasesAtOnceAndOnAnUnsetCellThroughTheNetwork) {
    TestNetwork net;
    auto* set = new ThreadSingleAssignmentVar<int>();
    set->send(1);
    set->addref();
    ThreadFuture<int> keep(set);
    ThreadFuture<int>(set).cancel();
    EXPECT_EQ(set->debugGetReferenceCount(), 1);

    // An unset cell made by onMainThread: the network thread cancels the
    // producer, which stores operation_cancelled, then drops the reference.
    ThreadFuture<Void> f = onMainThread([] { return Future<Void>(Never()); });
    ThreadFuture<Void> other = f;
    net.runUntilIdle();
    EXPECT_FALSE(other.isReady());
    std::thread([f = std::move(f)]() mutable { f.cancel(); }).join();
    // The caller's reference waits for the network thread.
    EXPECT_EQ(other.getPtr()->debugGetReferenceCount(), 3);
    net.runUntilIdle();
    EXPECT_TRUE(other.isError());
    EXPECT_EQ(other.getError().code(), error_code_operation_cancelled);
    EXPECT_EQ(other.getPtr()->debugGetReferenceCount(), 1);
}

TEST(ThreadFuture, CleanupUnsafeMarksTheCellReleased) {
    TestNetwork net;
    auto* cell = new ThreadSingleAssignmentVar<int>();
    ThreadFuture<int> f(cell);
    cell->cleanupUnsafe();
    EXPECT_TRUE(f.isError());
    EXPECT_EQ(f.getError().code(), error_code_future_released);
    EXPECT_EQ(cell->debugGetReferenceCount(), 1);
}

TEST(OnMainThread, ResultsReachOtherThreads) {
    TestNetwork net;
    struct Case {
        const char* label;
        std::function<Future<int>()> fn;
        int expectedValue;
        int expectedError;
    };
    const Case cases[] = {
        { "value", [] { return Future<int>(42); }, 42, 0 },
        { "Error", [] { return Future<int>(operation_failed()); }, 0, error_code_operation_failed },
        { "thrown Error", []() -> Future<int> { throw io_error(); }, 0, error_code_io_error },
        // Not an Error: unknown_error, and the cell is settled and released as
        // usual so that nobody blocks for ever.
        { "std::exception", []() -> Future<int> { throw std::runtime_error("x"); }, 0, error_code_unknown_error },
        { "after a delay",
          []() -> Future<int> {
              co_await g_network->delay(1, TaskPriority::TimerWakeup);
              co_return 3;
          },
          3,
          0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::atomic<bool> done{ false };
        ThreadFuture<int> result;
        auto fn = c.fn;
        std::thread caller([&] {
            result = onMainThread([fn] { return fn(); });
            result.blockUntilSet();
            done.store(true);
        });
        while (!done.load())
            net.step();
        caller.join();
        if (c.expectedError) {
            EXPECT_EQ(thrownErrorCode([&] { result.get(); }), c.expectedError);
        } else {
            EXPECT_EQ(result.get(), c.expectedValue);
        }
        // The producer has released its reference and cleared `completion`.
        EXPECT_EQ(result.getPtr()->debugGetReferenceCount(), 1);
        EXPECT_FALSE(result.getPtr()->completion.isValid());
    }
}

TEST(OnMainThread, VoidHandOffRunsAtItsPriority) {
    TestNetwork net;
    TaskPriority seen = TaskPriority::Min;
    int runs = 0;
    std::thread([&] {
        onMainThreadVoid(
            [&] {
                seen = g_network->getCurrentTask();
                ++runs;
                throw std::runtime_error("dropped");
            },
            TaskPriority::PostHandshake);
    }).join();
    net.runUntilIdle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, TaskPriority::PostHandshake);
}

TEST(OnMainThread, DroppingTheAwaitingFutureCancelsTheProducer) {
    TestNetwork net;
    bool producerCancelled = false;
    Promise<Void> never;
    ThreadFuture<Void> tf = onMainThread([&]() -> Future<Void> {
        try {
            co_await never.getFuture();
        } catch (const Error& e) {
            producerCancelled = e.code() == error_code_actor_cancelled;
            throw;
        }
    });
    net.runUntilIdle();
    Future<Void> awaited = safeThreadFutureToFuture(tf);
    net.runUntilIdle();
    EXPECT_FALSE(awaited.isReady());
    awaited = Future<Void>();
    net.runUntilIdle();
    EXPECT_TRUE(producerCancelled);
    EXPECT_EQ(tf.getError().code(), error_code_actor_cancelled);
}

TEST(OnMainThread, CancellingFromAnotherThreadFailsAnAwaitingCopy) {
    TestNetwork net;
    ThreadFuture<Void> tf = onMainThread([] { return Future<Void>(Never()); });
    Future<Void> awaited = safeThreadFutureToFuture(tf);
    net.runUntilIdle();
    std::thread([copy = tf]() mutable { copy.cancel(); }).join();
    EXPECT_TRUE(net.runUntilReady(awaited));
    EXPECT_EQ(awaited.getError().code(), error_code_actor_cancelled);
}

TEST(ThreadReturnPromise, DeliversOnTheNetworkThread) {
    TestNetwork net;
    {
        ThreadReturnPromise<Void> p;
        Future<Void> f = p.getFuture();
        std::thread([&] { p.send(Void()); }).join();
        EXPECT_FALSE(p.isValid());
        EXPECT_EQ(thrownErrorCode([&] { p.getFuture(); }), error_code_internal_error);
        EXPECT_FALSE(f.isReady());
        EXPECT_TRUE(net.runUntilReady(f));
        EXPECT_FALSE(f.isError());
        EXPECT_EQ(net.getCurrentTask(), TaskPriority::MainThreadHandoff);
    }
    {
        ThreadReturnPromise<Void> p;
        Future<Void> f = p.getFuture();
        std::thread([&] { p.sendError(connection_failed()); }).join();
        EXPECT_TRUE(net.runUntilReady(f));
        EXPECT_EQ(f.getError().code(), error_code_connection_failed);
    }
    {
        Future<Void> f;
        auto* p = new ThreadReturnPromise<Void>();
        f = p->getFuture();
        std::thread([p] { delete p; }).join();
        EXPECT_TRUE(net.runUntilReady(f));
        EXPECT_EQ(f.getError().code(), error_code_broken_promise);
    }
}

TEST(ThreadReturnPromise, FromTheNetworkThreadUsesTheCurrentPriorityWithItsLowBitSet) {
    const std::pair<TaskPriority, int> cases[] = { { TaskPriority::Yielding, 7001 },
                                                   { TaskPriority::MainThreadHandoff, 7501 },
                                                   { TaskPriority::PostHandshake, 8901 },
                                                   { TaskPriority(7001), 7001 } };
    for (const auto& [current, expected] : cases) {
        SCOPED_TRACE(int(current));
        TestNetwork net;
        ThreadReturnPromise<Void> p;
        Future<Void> f = p.getFuture();
        net.setCurrentTask(current);
        p.send(Void());
        EXPECT_TRUE(net.runUntilReady(f));
        EXPECT_EQ(int(net.getCurrentTask()), expected);
    }
}

TEST(HandOff, AfterTheNetworkStoppedNothingRunsAndOnlyTheNetworkThreadBreaksItsPromises) {
    TestNetwork net;
    ThreadReturnPromise<Void> p;
    Future<Void> returned = p.getFuture();
    ThreadFuture<int> pending(new ThreadSingleAssignmentVar<int>());
    Future<int> converted = safeThreadFutureToFuture(pending);
    net.stop();
    ASSERT_TRUE(net.isStopped());

    bool ran = false;
    ThreadFuture<int> produced;
    std::thread([&] {
        onMainThreadVoid([&] { ran = true; }, TaskPriority::MainThreadHandoff);
        produced = onMainThread([&] {
            ran = true;
            return Future<int>(1);
        });
        p.send(Void());
        pending.send(4);
    }).join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(thrownErrorCode([&] { produced.get(); }), error_code_broken_promise);
    // The network thread's promises were parked by the other thread, not
    // broken there: their waiters never run.
    EXPECT_FALSE(returned.isReady());
    EXPECT_FALSE(converted.isReady());
    // On the network thread a stopped network breaks the hop at once.
    EXPECT_EQ(safeThreadFutureToFuture(pending).getError().code(), error_code_broken_promise);
    ThreadReturnPromise<Void> local;
    Future<Void> localReturned = local.getFuture();
    local.send(Void());
    EXPECT_EQ(localReturned.getError().code(), error_code_broken_promise);
}

namespace {

// Watches a network-thread future from the network thread while another
// thread runs `work`, as a run loop would keep touching its own cells.
// Returns whether the future was ever seen set.
template <class T, class Work>
bool watchWhileAnotherThreadWorks(const Future<T>& f, Work work) {
    std::atomic<bool> done{ false };
    std::thread worker([&] {
        work();
        // Release: only signals the end of the work to the loop below.
        done.store(true, std::memory_order_release);
    });
    bool seenReady = false;
    // Acquire: pairs with the store above.
    while (!done.load(std::memory_order_acquire))
        seenReady = f.isReady() || seenReady;
    worker.join();
    return seenReady || f.isReady();
}

} // namespace

// Regression: after stop(), a worker that set a cell awaited through
// safeThreadFutureToFuture dropped the network thread's promise there,
// resuming and freeing the awaiting coroutine on the worker while the network
// thread ran (a data race under ThreadSanitizer).
TEST(HandOff, AfterStopACellSetElsewhereNeverResumesItsAwaiterThere) {
    TestNetwork net;
    ThreadFuture<int> pending(new ThreadSingleAssignmentVar<int>());
    Future<int> converted = safeThreadFutureToFuture(pending);
    net.stop();
    EXPECT_FALSE(watchWhileAnotherThreadWorks(converted, [&] { pending.send(4); }));
    EXPECT_TRUE(pending.isReady());
}

// Regression: the same for ThreadReturnPromise::send and sendError: the
// forwarding coroutine resumed on the worker and set the network thread's
// promise there.
TEST(HandOff, AfterStopAThreadReturnPromiseSentElsewhereIsParked) {
    for (bool asError : { false, true }) {
        SCOPED_TRACE(asError);
        TestNetwork net;
        ThreadReturnPromise<Void> p;
        Future<Void> returned = p.getFuture();
        net.stop();
        EXPECT_FALSE(watchWhileAnotherThreadWorks(returned, [&] {
            if (asError)
                p.sendError(io_error());
            else
                p.send(Void());
        }));
        EXPECT_FALSE(p.isValid());
    }
}

namespace {

// Runs a test the runtime registers, by name, the way the registered-test
// runner does (a fresh network, run until the test's future is ready). Kept
// here because this program also runs under ThreadSanitizer, where the runner
// program does not.
void runRegisteredOnFreshNetwork(const char* name) {
    for (UnitTest* t = g_unittests.tests; t != nullptr; t = t->next) {
        if (std::string(t->name) != name)
            continue;
        TestNetwork net;
        Future<Void> result = t->func(UnitTestParameters());
        ASSERT_TRUE(result.isValid());
        // Another thread may still hand over the work that finishes it.
        ASSERT_TRUE(net.runUntilReady(result, true)) << name << " never completed";
        EXPECT_FALSE(result.isError()) << name << " ended in error " << result.getError().code();
        return;
    }
    ADD_FAILURE() << "no registered unit test named " << name;
}

} // namespace

TEST(RegisteredCrossThreadTests, PassOnAFreshNetwork) {
    for (const char* name : { "/flow/safeThreadFutureToFuture/Send",
                              "/flow/safeThreadFutureToFuture/Cancel",
                              "/flow/onMainThread/CompletionLifetime",
                              "/flow/onMainThread/ConcurrentDestroy" }) {
        SCOPED_TRACE(name);
        runRegisteredOnFreshNetwork(name);
    }
}

// Awaiting an empty handle is a misuse reported as `internal_error`; the
// callback made for it must not be left behind (LeakSanitizer checks).
TEST(SafeThreadFutureToFuture, AnEmptyHandleIsAnInternalErrorAndLeavesNothingBehind) {
    TestNetwork net;
    Future<int> f = safeThreadFutureToFuture(ThreadFuture<int>());
    ASSERT_TRUE(f.isReady());
    EXPECT_EQ(f.getError().code(), error_code_internal_error);
}
