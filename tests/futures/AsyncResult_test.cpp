// AsyncResult: synchronous reads of producers that never suspend, awaiting
// from another producer, errors, cancellation by releasing the handle (also
// cascading into an awaited inner producer) and the misuse assertions. Every
// case also checks that frames and states are all gone afterwards.

#include <coroutine>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Coroutines.h"
#include "flow/SimpleCounter.h"
#include "flow/flow.h"
#include "support/TestHelpers.h"

namespace {

using Log = std::vector<std::string>;

// Appends "<name> destroyed" to the log when its scope ends, so the log shows when a producer
// frame's locals die. Copying is deleted so that each guard logs only once.
struct Guard {
    Log* log;
    std::string name;
    Guard(Log* log, std::string name) : log(log), name(std::move(name)) {}
    Guard(const Guard&) = delete;
    ~Guard() { log->push_back(name + " destroyed"); }
};

// Finishes without suspending, so its frame, and the guard in it, is destroyed before the caller
// gets the handle.
AsyncResult<std::vector<std::string>> listsAtOnce(Log* log) {
    Guard g(log, "producer local");
    co_return std::vector<std::string>{ "a", "b" };
}

// The co_return makes this a coroutine, so the throw is stored in the result instead of escaping
// the call.
AsyncResult<int> throwsIoError() {
    throw io_error();
    co_return 0;
}

// The invalid Error() means "no error" in the state: storing it as such would
// leave a result that reads as a value that was never stored.
AsyncResult<int> throwsInvalidError() {
    throw Error();
    co_return 0;
}

// A std::exception, which the test expects to be stored as unknown_error.
AsyncResult<int> throwsStd() {
    throw std::runtime_error("boom");
    co_return 0;
}

// Waits on `f`, logging how the wait ends.
AsyncResult<int> waitsOn(Log* log, std::string name, Future<int> f) {
    // On an error, this logs the code it caught and rethrows, so the error still reaches the
    // result's state.
    Guard g(log, name + " local");
    try {
        int v = co_await f;
        co_return v;
    } catch (const Error& e) {
        log->push_back(name + " caught " + codeOf(e));
        throw;
    }
}

// Awaits an inner producer's result and stores what it got.
AsyncResult<Void> awaitsInner(Log* log, AsyncResult<int> inner, int* got) {
    // Awaiting std::move(inner) consumes the handle. Failures are logged and rethrown, so the
    // error is stored in the outer result.
    Guard g(log, "outer local");
    try {
        *got = co_await std::move(inner);
        log->push_back("outer got " + std::to_string(*got));
    } catch (const Error& e) {
        log->push_back("outer caught " + codeOf(e));
        throw;
    }
}

// Compares live allocations before and after each test body. The body's handles are gone by
// TearDown, so any frame or state still alive counts as a leak.
class AsyncResultTest : public ::testing::Test {
protected:
    void SetUp() override { liveBefore = liveAllocations(); }
    void TearDown() override { EXPECT_EQ(liveAllocations(), liveBefore) << "frames or states leaked"; }
    int64_t liveBefore = 0;
};

TEST_F(AsyncResultTest, ProducerThatNeverSuspendsIsReadAtOnce) {
    Log log;
    AsyncResult<std::vector<std::string>> r = listsAtOnce(&log);
    EXPECT_EQ(log, (Log{ "producer local destroyed" })); // the frame is gone already
    EXPECT_TRUE(r.isReady());
    EXPECT_FALSE(r.isError());
    // get is called on std::move(r), so reading the value consumes the handle.
    EXPECT_EQ(std::move(r).get(), (std::vector<std::string>{ "a", "b" }));
}

TEST_F(AsyncResultTest, ProducerErrorsAreStored) {
    struct Case {
        const char* label;
        AsyncResult<int> (*producer)();
        int code;
    };
    const Case cases[] = { { "Error keeps its code", &throwsIoError, error_code_io_error },
                           { "other exceptions become unknown_error", &throwsStd, error_code_unknown_error },
                           { "an invalid Error becomes unknown_error", &throwsInvalidError, error_code_unknown_error } };
    // Each r dies at the end of its iteration, and the fixture's check then confirms that its
    // state was freed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AsyncResult<int> r = c.producer();
        ASSERT_TRUE(r.isError());
        EXPECT_EQ(r.getError().code(), c.code);
    }
}

// outer suspends on inner, which suspends on p. send(9) resumes inner, which finishes and then
// resumes outer, so inner's local dies before outer logs the value.
TEST_F(AsyncResultTest, AwaitingProducerGetsValueOrError) {
    Log log;
    int got = 0;
    Promise<int> p;
    AsyncResult<Void> outer = awaitsInner(&log, waitsOn(&log, "inner", p.getFuture()), &got);
    EXPECT_FALSE(outer.isReady());
    p.send(9);
    EXPECT_EQ(got, 9);
    EXPECT_TRUE(outer.canGet());
    EXPECT_EQ(log, (Log{ "inner local destroyed", "outer got 9", "outer local destroyed" }));

    log.clear();
    // The inner producer has already failed, so outer catches io_error at once without suspending.
    // throwsIoError has no guard, so only outer entries appear.
    AsyncResult<Void> failed = awaitsInner(&log, throwsIoError(), &got);
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.getError().code(), error_code_io_error);
    EXPECT_EQ(log, (Log{ "outer caught 1510", "outer local destroyed" }));
}

TEST_F(AsyncResultTest, ReleasingASuspendedProducerCancelsIt) {
    Log log;
    Promise<int> p;
    AsyncResult<int> r = waitsOn(&log, "producer", p.getFuture());
    EXPECT_EQ(p.getFutureReferenceCount(), 2); // the producer's parameter and its wait
    // Releasing the suspended producer makes its wait fail with code 1101. Its handler logs and
    // rethrows, its frame dies, both references to p's future are dropped, and the handle becomes
    // invalid.
    r.release();
    EXPECT_EQ(log, (Log{ "producer caught 1101", "producer local destroyed" }));
    EXPECT_EQ(p.getFutureReferenceCount(), 0);
    EXPECT_FALSE(r.isValid());
}

TEST_F(AsyncResultTest, CancellationCascadesIntoTheAwaitedProducer) {
    Log log;
    int got = 0;
    Promise<int> p;
    {
        // Nothing is logged here, so both producers are still suspended. Destroying outer at the
        // block's end cancels it the way release does.
        AsyncResult<Void> outer = awaitsInner(&log, waitsOn(&log, "inner", p.getFuture()), &got);
        EXPECT_TRUE(log.empty());
    }
    // The outer await's unwinding releases the inner result before the outer
    // handler runs.
    EXPECT_EQ(log,
              (Log{ "inner caught 1101", "inner local destroyed", "outer caught 1101", "outer local destroyed" }));
    EXPECT_EQ(p.getFutureReferenceCount(), 0);
}

// After send(4) the producer has already finished, so release has nothing to cancel and logs
// nothing more.
TEST_F(AsyncResultTest, ReleasingAReadyResultOnlyDropsTheReference) {
    Log log;
    Promise<int> p;
    AsyncResult<int> r = waitsOn(&log, "producer", p.getFuture());
    p.send(4);
    EXPECT_EQ(log, (Log{ "producer local destroyed" }));
    r.release();
    EXPECT_EQ(log.size(), 1u);
}

// The file each assertion reports: the handle's own check in Coroutines.h,
// the rest in CoroutinesImpl.h.
TEST_F(AsyncResultTest, MisuseFailsItsAssertions) {
    // Clears earlier trace events, runs fn, and requires an internal_error. It then compares the
    // FailedAssertion of the last InternalError event exactly and its File by suffix.
    auto expectInternalError = [](const char* label, const char* assertion, const char* file, auto&& fn) {
        SCOPED_TRACE(label);
        takeCapturedTraceEvents();
        try {
            fn();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), error_code_internal_error);
        }
        std::string failed, reportedFile;
        for (const auto& ev : takeCapturedTraceEvents()) {
            if (eventField(ev, "Type") == "InternalError") {
                failed = eventField(ev, "FailedAssertion");
                reportedFile = eventField(ev, "File");
            }
        }
        EXPECT_EQ(failed, assertion);
        EXPECT_TRUE(std::string_view(reportedFile).ends_with(file)) << reportedFile;
    };
    const char* impl = "flow/include/flow/CoroutinesImpl.h";
    const char* handle = "flow/include/flow/Coroutines.h";
    Log log;
    Promise<int> p;
    AsyncResult<int> pending = waitsOn(&log, "producer", p.getFuture());
    // pending stays suspended on p and is released at the end of the test, which cancels its
    // producer.
    expectInternalError("get of a result that is not ready", "canGet()", impl, [&] { (void)std::move(pending).get(); });
    AsyncResult<int> failed = throwsIoError();
    expectInternalError("get of an error", "canGet()", impl, [&] { (void)std::move(failed).get(); });
    // Future<int>(1) is already ready, so the producer finishes at once with the value 1 and no
    // error.
    AsyncResult<int> valued = waitsOn(&log, "ready", Future<int>(1));
    expectInternalError("getError without an error", "isError()", impl, [&] { (void)valued.getError(); });
    valued.release();
    expectInternalError(
        "get through a released handle", "resultState", handle, [&] { (void)std::move(valued).get(); });

    // A bare state is driven by hand to reach each assertion of registerContinuation and setValue
    // in turn. The fields are reset between steps, and delref at the end must free it to pass the
    // leak check.
    coro::AsyncResultState<int>* state = new coro::AsyncResultState<int>();
    state->registerContinuation(std::noop_coroutine());
    expectInternalError("a second continuation", "!continuation", impl, [&] {
        state->registerContinuation(std::noop_coroutine());
    });
    state->continuation = nullptr;
    state->ready = true;
    expectInternalError("a continuation on a ready state", "!ready", impl, [&] {
        state->registerContinuation(std::noop_coroutine());
    });
    state->setError(io_error());
    expectInternalError("a value after an error", "!hasValue && !error.isValid()", impl, [&] { state->setValue(1); });
    state->delref();

    // Awaiting a released handle fails inside the awaiting producer.
    int got = 0;
    takeCapturedTraceEvents();
    // A default-constructed AsyncResult has no state, so the await inside awaitsInner fails. outer
    // stores that failure as internal_error instead of throwing it out of the call.
    AsyncResult<Void> outer = awaitsInner(&log, AsyncResult<int>(), &got);
    ASSERT_TRUE(outer.isError());
    EXPECT_EQ(outer.getError().code(), error_code_internal_error);
}

} // namespace
