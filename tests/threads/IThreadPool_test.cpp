// flow-test-label: cross-thread
// Thread pools: the generic pool over a shared queue and the inline dummy.

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/IThreadPool.h"
#include "flow/ThreadHelper.h"
#include "flow/Trace.h"
#include "support/TestNetwork.h"
#include "support/TraceCapture.h"

namespace {

// What the pool did, shared by the test and every pool thread.
struct PoolLog {
    std::mutex mutex;
    std::vector<std::string> entries;
    std::atomic<int> inits{ 0 };
    std::atomic<int> receiversDeleted{ 0 };
    std::atomic<int> ran{ 0 };
    std::atomic<int> cancelled{ 0 };

    void add(std::string s) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(s));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};

class Receiver final : public IThreadPoolReceiver {
public:
    explicit Receiver(PoolLog* log) : log(log) {}
    ~Receiver() override { log->receiversDeleted.fetch_add(1); }
    void init() override { log->inits.fetch_add(1); }

    struct Act final : TypedAction<Receiver, Act> {
        Act(PoolLog* log, std::function<void(Receiver&)> body) : log(log), body(std::move(body)) {}
        // Counts an Act as cancelled whenever it is destroyed before `action` finished its body:
        // this covers a body that threw and an action that was never run but deleted with its
        // pool.
        ~Act() {
            if (!done)
                log->cancelled.fetch_add(1);
        }
        double getTimeEstimate() const override { return 0.001; }

        PoolLog* log;
        std::function<void(Receiver&)> body;
        bool done = false;
        // Filled by a test from a pool thread; if the Act is deleted without a send, the awaiting
        // future gets broken_promise on the network thread.
        ThreadReturnPromise<Void> result;
    };

    // `done` is set only after `body` returns, so a throwing body leaves it false and the
    // destructor counts a cancellation.
    void action(Act& a) {
        a.body(*this);
        a.done = true;
        log->ran.fetch_add(1);
    }

    PoolLog* log;
};

// The Act is heap-allocated and handed to `post`; the tests never delete it themselves, so its end
// shows up through `ran` or `cancelled`.
Receiver::Act* act(PoolLog& log, std::function<void(Receiver&)> body = [](Receiver&) {}) {
    return new Receiver::Act(&log, std::move(body));
}

// Spins with yield and no timeout: a count that is never reached hangs the test instead of failing
// it.
void waitFor(const std::atomic<int>& counter, int value) {
    while (counter.load() < value)
        std::this_thread::yield();
}

} // namespace

TEST(ThreadPool, AnActionPostedFromAnActionIsQueuedNotRunInline) {
    TestNetwork net;
    PoolLog log;
    Reference<IThreadPool> pool = createGenericThreadPool(0, 10);
    pool->addThread(new Receiver(&log), "test-pool");
    IThreadPool* raw = pool.getPtr();
    pool->post(act(log, [raw, &log](Receiver&) {
        log.add("outer begins");
        raw->post(act(log, [&log](Receiver&) { log.add("inner"); }));
        log.add("outer ends");
    }));
    // With one pool thread, "inner" can start only after the outer body returns, so both runs give
    // exactly this order.
    waitFor(log.ran, 2);
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{ "outer begins", "outer ends", "inner" }));
    EXPECT_EQ(log.inits.load(), 1);
}

TEST(ThreadPool, StopJoinsIdleThreadsAndASecondStopDoesNothing) {
    TestNetwork net;
    PoolLog log;
    Reference<IThreadPool> pool = createGenericThreadPool(0, 10);
    for (int i = 0; i < 3; ++i)
        pool->addThread(new Receiver(&log), "test-pool");
    waitFor(log.inits, 3);
    // All three threads are idle, so stop joins them before returning and the future is already
    // ready with every receiver deleted.
    Future<Void> stopped = pool->stop(Error(error_code_success));
    EXPECT_TRUE(stopped.isReady());
    EXPECT_EQ(log.receiversDeleted.load(), 3);
    EXPECT_TRUE(pool->stop(Error(error_code_success)).isReady());
    // A stop with error_code_success leaves the error future unset.
    EXPECT_FALSE(pool->getError().isReady());
    EXPECT_FALSE(pool->isCoro());
    // A thread added after the stop ends at once and is joined when the pool
    // goes.
    pool->addThread(new Receiver(&log), "late");
    // Dropping the last reference joins the thread added after the stop, which deletes its
    // receiver: 3 + 1 = 4.
    pool.clear();
    EXPECT_EQ(log.receiversDeleted.load(), 4);
}

TEST(ThreadPool, AnActionPostedAfterStopNeverRunsAndBreaksItsPromiseWhenThePoolGoes) {
    TestNetwork net;
    PoolLog log;
    Reference<IThreadPool> pool = createGenericThreadPool(0, 10);
    pool->addThread(new Receiver(&log), "test-pool");
    pool->stop(Error(error_code_success));
    Receiver::Act* late = act(log);
    Future<Void> result = late->result.getFuture();
    // After the stop the action stays queued: it is neither run nor destroyed until the pool
    // itself goes.
    pool->post(late);
    EXPECT_EQ(log.ran.load(), 0);
    EXPECT_EQ(log.cancelled.load(), 0);
    pool.clear();
    EXPECT_EQ(log.cancelled.load(), 1);
    // The broken promise reaches the future only through the network thread, so the test must step
    // the network.
    EXPECT_TRUE(net.runUntilReady(result));
    EXPECT_EQ(result.getError().code(), error_code_broken_promise);
}

TEST(ThreadPool, AnErrorEndsOneThreadWhileTheOthersServe) {
    TestNetwork net;
    PoolLog log;
    Reference<IThreadPool> pool = createGenericThreadPool(0, 10);
    pool->addThread(new Receiver(&log), "test-pool");
    pool->addThread(new Receiver(&log), "test-pool");
    // Discards earlier events so that only the ones caused by the throwing action are counted
    // below.
    takeCapturedTraceEvents();
    pool->post(act(log, [](Receiver&) { throw io_error(); }));
    // The throw ends only the thread that ran the action; its receiver deletion is the signal that
    // it has gone.
    waitFor(log.receiversDeleted, 1);
    // The failing action was cancelled rather than leaked.
    EXPECT_EQ(log.cancelled.load(), 1);
    // All 20 actions are served by the surviving thread while the deleted count stays at 1.
    for (int i = 0; i < 20; ++i)
        pool->post(act(log));
    waitFor(log.ran, 20);
    EXPECT_EQ(log.receiversDeleted.load(), 1);

    int poolErrors = 0;
    for (const auto& e : takeCapturedTraceEvents()) {
        std::string type, code;
        if (e.write && e.fields.tryGetValue("Type", type) && type == "ThreadPoolError") {
            ++poolErrors;
            EXPECT_TRUE(e.fields.tryGetValue("ErrorCode", code));
            EXPECT_EQ(code, "1510");
        }
    }
    EXPECT_EQ(poolErrors, 1);
    // Stopping joins the remaining thread, giving 1 + 1 = 2 deleted receivers.
    pool->stop(Error(error_code_success));
    EXPECT_EQ(log.receiversDeleted.load(), 2);
}

TEST(ThreadPool, DroppingTheLastReferenceWaitsForTheRunningAction) {
    TestNetwork net;
    PoolLog log;
    std::atomic<int> started{ 0 };
    std::atomic<bool> finished{ false };
    Reference<IThreadPool> pool = createGenericThreadPool(0, 10);
    pool->addThread(new Receiver(&log), "test-pool");
    // The body marks `started` before sleeping, so the clear below lands while the action is still
    // running.
    pool->post(act(log, [&](Receiver&) {
        started.store(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished.store(true);
    }));
    waitFor(started, 1);
    pool.clear();
    // `finished` being true shows that clear waited for the running body; `cancelled` stays 0
    // because that body completed.
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(log.receiversDeleted.load(), 1);
    EXPECT_EQ(log.cancelled.load(), 0);
}

TEST(ThreadPool, ActionsReportThroughThreadReturnPromises) {
    TestNetwork net;
    PoolLog log;
    Reference<IThreadPool> pool = createGenericThreadPool(0, 10);
    pool->addThread(new Receiver(&log), "test-pool");
    pool->addThread(new Receiver(&log), "test-pool");
    std::vector<Future<Void>> results;
    for (int i = 0; i < 50; ++i) {
        Receiver::Act* a = act(log);
        results.push_back(a->result.getFuture());
        Receiver::Act* self = a;
        // The body is set after construction because it needs the Act's own address in order to
        // send its result from the pool thread.
        a->body = [self](Receiver&) { self->result.send(Void()); };
        pool->post(a);
    }
    for (auto& f : results) {
        EXPECT_TRUE(net.runUntilReady(f, true));
        EXPECT_FALSE(f.isError());
    }
}

TEST(DummyThreadPool, RunsInlineAndReportsTheFirstFailure) {
    TestNetwork net;
    PoolLog log;
    // This pool runs each posted action inline on the calling thread, so results are checked
    // directly after `post`.
    auto pool = makeReference<DummyThreadPool>();
    Receiver receiver(&log);
    pool->addThread(&receiver, "ignored");
    EXPECT_EQ(log.inits.load(), 1);
    Receiver other(&log);
    // This pool accepts only one receiver; a second `addThread` throws.
    EXPECT_THROW(pool->addThread(&other, "second"), Error);

    pool->post(act(log, [&log](Receiver&) { log.add("inline"); }));
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{ "inline" });
    Future<Void> errors = pool->getError();
    EXPECT_FALSE(errors.isReady());

    // An exception that is not an Error is recorded as unknown_error in the error future. The Act
    // is still destroyed with `done` false, so it counts as cancelled.
    pool->post(act(log, [](Receiver&) { throw std::runtime_error("not an Error"); }));
    EXPECT_EQ(log.cancelled.load(), 1);
    ASSERT_TRUE(errors.isError());
    EXPECT_EQ(errors.getError().code(), error_code_unknown_error);
    // A later failure is dropped; the first one stays.
    EXPECT_NO_THROW(pool->post(act(log, [](Receiver&) { throw io_error(); })));
    EXPECT_EQ(errors.getError().code(), error_code_unknown_error);
    EXPECT_EQ(log.cancelled.load(), 2);
    EXPECT_TRUE(pool->stop(Error(error_code_success)).isReady());
}
