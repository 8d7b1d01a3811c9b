// The generic combinators on the manual clock of the test network: quorum and
// waitForAll (with 0, with errors, cancelled), race (ready inputs, losers
// released before the winner is delivered, dropped races), timeout, the
// forwarders, ready/fmap/map/mapAsync, uncancellable and recurring. Every case
// also checks that cells, frames and states are all gone afterwards.

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "flow/SimpleCounter.h"
#include "flow/flow.h"
#include "flow/genericactors.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"

namespace {

using Log = std::vector<std::string>;

// Collapses a future into one comparable string: "pending" before it is ready, "error <code>" once
// it failed, otherwise "value" without the value, so cases over different value types can share
// the same expectations.
template <class T>
std::string outcome(const Future<T>& f) {
    if (!f.isReady())
        return "pending";
    if (f.isError())
        return "error " + codeOf(f.getError());
    return "value";
}

// An input producer that logs how it ends: finished, or the error at its wait
// (1101 when it was cancelled).
Future<Void> producer(Log* log, std::string name, Future<Void> gate) {
    // Rethrowing after the log line keeps the producer's own future failed with the same error
    // that was logged.
    try {
        co_await gate;
        log->push_back(name + " finished");
    } catch (const Error& e) {
        log->push_back(name + " caught " + codeOf(e));
        throw;
    }
}

// Awaits `f` and logs what it got.
template <class T>
Future<Void> observer(Log* log, Future<T> f) {
    // The error is caught and not rethrown, so the observer's own future ends with a value either
    // way; only the log tells the two outcomes apart.
    try {
        co_await f;
        log->push_back("observer got value");
    } catch (const Error& e) {
        log->push_back("observer caught " + codeOf(e));
    }
}

// Each test compares the live-allocation count taken in SetUp with the one in TearDown, so any
// frame, cell or state still alive when the test body has ended fails that test.
class CombinatorTest : public ::testing::Test {
protected:
    void SetUp() override { liveBefore = liveAllocations(); }
    void TearDown() override { EXPECT_EQ(liveAllocations(), liveBefore) << "cells, frames or states leaked"; }

    int64_t liveBefore = 0;
};

// --- quorum and waitForAll --------------------------------------------------

// The input script of a quorum case: per input, what happens at the call
// ("value", "error", "pending") and later, in this order of `laterOrder`.
struct QuorumCase {
    const char* label;
    // How many inputs must succeed; 0 means the quorum needs no input at all and is a value at
    // once.
    int n;
    // One entry per input; its size also sets the number of inputs and of promises.
    std::vector<const char*> atCall;
    // Sent in list order after the call; only inputs that were "pending" at the call are tied to
    // the promise that gets sent.
    std::vector<std::pair<int, const char*>> later; // (input, "value" | "error")
    // Expected outcome right after quorum returns, before any later send.
    std::string afterCall;
    // Expected outcome after every later send has run.
    std::string atEnd;
};

// The third case traces the rule: with n 2 over three inputs, inputs 1 and 2 succeed first, so the
// quorum already holds a value and input 0's later error leaves it unchanged.
const QuorumCase quorumCases[] = {
    { "n 0 is ready at the call though every input later fails",
      0,
      { "pending", "pending", "pending" },
      { { 0, "error" }, { 1, "error" }, { 2, "error" } },
      "value",
      "value" },
    { "first input fails, the other two succeed later: the first error",
      2,
      { "pending", "pending", "pending" },
      { { 0, "error" }, { 1, "value" }, { 2, "value" } },
      "pending",
      "error 1510" },
    { "two values before the third fails: success, the error changes nothing",
      2,
      { "pending", "pending", "pending" },
      { { 1, "value" }, { 2, "value" }, { 0, "error" } },
      "pending",
      "value" },
    { "inputs already set decide at the call",
      2,
      { "value", "pending", "value" },
      { { 1, "error" } },
      "value",
      "value" },
    { "an already failed input fails at the call",
      3,
      { "value", "error", "pending" },
      { { 2, "value" } },
      "error 1510",
      "error 1510" },
    { "all inputs needed, all arrive",
      3,
      { "pending", "pending", "pending" },
      { { 2, "value" }, { 0, "value" }, { 1, "value" } },
      "pending",
      "value" },
};

TEST_F(CombinatorTest, QuorumOutcomes) {
    for (const auto& c : quorumCases) {
        SCOPED_TRACE(c.label);
        // One promise per input, even for inputs set at the call; those promises are never sent
        // and are destroyed at the end of the iteration.
        std::vector<Promise<Void>> promises(c.atCall.size());
        std::vector<Future<Void>> items;
        for (size_t i = 0; i < c.atCall.size(); i++) {
            std::string what = c.atCall[i];
            // Inputs set at the call are built as ready futures, so quorum can decide from them
            // without waiting.
            if (what == "value")
                items.push_back(Future<Void>(Void()));
            else if (what == "error")
                items.push_back(Future<Void>(io_error()));
            else
                items.push_back(promises[i].getFuture());
        }
        Future<Void> q = quorum(items.data(), int(items.size()), c.n);
        // Checked before any later send, so this shows what quorum decided from the inputs already
        // set at the call.
        EXPECT_EQ(outcome(q), c.afterCall);
        // Sends follow the script order, so the case's listed order decides which error or which
        // n-th value reaches the quorum first.
        for (auto [i, what] : c.later) {
            if (std::string(what) == "value")
                promises[i].send(Void());
            else
                promises[i].sendError(io_error());
        }
        EXPECT_EQ(outcome(q), c.atEnd);
    }
}

// A count above the number of inputs or below zero makes quorum throw internal_error at the call
// instead of returning a failed future.
TEST_F(CombinatorTest, QuorumRejectsOutOfRangeCounts) {
    std::vector<Future<Void>> items(3, Future<Void>(Void()));
    for (int n : { 4, -1 }) {
        SCOPED_TRACE(n);
        try {
            quorum(items.data(), 3, n);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), error_code_internal_error);
        }
    }
}

// An empty vector and all-ready inputs need no waiting, so waitForAll is a value when it returns;
// one pending input keeps it pending until that input is sent.
TEST_F(CombinatorTest, WaitForAllEmptyAndReadyInputsAreReadyAtTheCall) {
    EXPECT_EQ(outcome(waitForAll(std::vector<Future<Void>>())), "value");
    EXPECT_EQ(outcome(waitForAll(std::vector<Future<Void>>(4, Future<Void>(Void())))), "value");
    Promise<Void> p;
    std::vector<Future<Void>> mixed{ Future<Void>(Void()), p.getFuture() };
    Future<Void> all = waitForAll(mixed);
    EXPECT_EQ(outcome(all), "pending");
    p.send(Void());
    EXPECT_EQ(outcome(all), "value");
}

TEST_F(CombinatorTest, DroppingAQuorumCancelsInputsNobodyElseHolds) {
    Log log;
    Promise<Void> gate;
    {
        // Both producers suspend on the same gate; nothing outside this scope holds their futures.
        std::vector<Future<Void>> items{ producer(&log, "a", gate.getFuture()), producer(&log, "b", gate.getFuture()) };
        Future<Void> q = waitForAll(items);
        // Clearing the vector leaves the quorum's references as the last ones, so the producers
        // stay suspended with nothing logged yet.
        items.clear();
        EXPECT_TRUE(log.empty());
    }
    // Leaving the scope dropped q, which cancelled both producers in argument order, and no future
    // is left waiting on the gate.
    EXPECT_EQ(log, (Log{ "a caught 1101", "b caught 1101" }));
    EXPECT_EQ(gate.getFutureReferenceCount(), 0);
}

TEST_F(CombinatorTest, CancellingAQuorumStoresOperationCancelled) {
    Promise<Void> p;
    // An input marked never to be set is waited on like a pending one.
    std::vector<Future<Void>> items{ p.getFuture(), p.getFuture(), Future<Void>(Never()) };
    // n is 1 over three inputs, with p's future appearing twice.
    Future<Void> q = quorum(items.data(), 3, 1);
    items.clear();
    // The cancelled quorum stores 1101 for any holder to read, and releases both references to p's
    // future.
    q.cancel();
    EXPECT_EQ(outcome(q), "error 1101");
    EXPECT_EQ(p.getFutureReferenceCount(), 0);
    p.send(Void()); // reaches nobody
}

// A waiter of the quorum drops the quorum's future while the result fires and
// inputs are still outstanding: the state must survive until the end of the
// delivery, then be freed.
TEST_F(CombinatorTest, QuorumSurvivesBeingDroppedByItsOwnWaiter) {
    Promise<Void> a, b;
    std::vector<Future<Void>> items{ a.getFuture(), b.getFuture() };
    // Held through a unique_ptr so the coroutine below can destroy the quorum's last future from
    // inside its own resumption.
    auto q = std::make_unique<Future<Void>>(quorum(items.data(), 2, 1));
    items.clear();
    Log log;
    // Awaits the holder's future itself, so the reset drops the last one.
    auto dropper = [](Log* log, std::unique_ptr<Future<Void>>* holder) -> Future<Void> {
        co_await **holder;
        holder->reset();
        log->push_back("dropped");
    };
    Future<Void> d = dropper(&log, &q);
    // a's value satisfies n 1: the quorum delivers into dropper, which resets the last future
    // during that delivery while b is still outstanding.
    a.send(Void());
    EXPECT_EQ(log, (Log{ "dropped" }));
    // b's future count at 0 shows the quorum state released b once the delivery had ended.
    EXPECT_EQ(b.getFutureReferenceCount(), 0);
}

// --- waitForAllReady and ready ------------------------------------------------

TEST_F(CombinatorTest, WaitForAllReadyIgnoresErrors) {
    EXPECT_EQ(outcome(waitForAllReady(std::vector<Future<Void>>())), "value");
    Promise<Void> a, b;
    // An input that has already failed counts as ready, so only a and b are waited on.
    Future<Void> all = waitForAllReady(std::vector<Future<Void>>{ Future<Void>(io_error()), a.getFuture(), b.getFuture() });
    EXPECT_EQ(outcome(all), "pending");
    // b failing only marks it ready; errors never reach the result, which turns into a value once
    // a is sent.
    b.sendError(io_error());
    EXPECT_EQ(outcome(all), "pending");
    a.send(Void());
    EXPECT_EQ(outcome(all), "value");
}

TEST_F(CombinatorTest, ReadyCompletesWithVoidEvenOnError) {
    Promise<std::vector<int>> p;
    // ready turns a Future<std::vector<int>> into a Future<Void>, so the payload is never looked
    // at.
    Future<Void> r = ready(p.getFuture());
    EXPECT_EQ(outcome(r), "pending");
    p.sendError(io_error());
    // The error is dropped: ready reports only that p was set.
    EXPECT_EQ(outcome(r), "value");
    EXPECT_EQ(outcome(ready(Future<int>(7))), "value");
}

// --- race ----------------------------------------------------------------

TEST_F(CombinatorTest, RaceOfReadyInputsTakesTheFirstInArgumentOrder) {
    {
        Future<Void> a{ Void() }, b{ Void() };
        // Both inputs are moved in, but since the first is already ready the race decides during
        // the call.
        auto r = race(std::move(a), std::move(b));
        ASSERT_TRUE(r.isReady());
        // Index 0 names the first argument's slot in the result variant.
        EXPECT_EQ(r.get().index(), 0u);
        // Decided at the call: the inputs stay with the caller.
        EXPECT_TRUE(a.isValid());
        EXPECT_TRUE(b.isValid());
    }
    {
        Promise<Void> a;
        // Only the second input is ready, so it wins with index 1 and the pending first input is
        // released at once.
        auto r = race(a.getFuture(), Future<Void>(Void()));
        ASSERT_TRUE(r.isReady());
        EXPECT_EQ(r.get().index(), 1u);
        EXPECT_EQ(a.getFutureReferenceCount(), 0);
    }
    {
        // A ready failing input wins just like a ready value, and the race fails with its error.
        auto r = race(Future<int>(io_error()), Future<Void>(Void()));
        EXPECT_EQ(outcome(r), "error 1510");
    }
}

TEST_F(CombinatorTest, RaceWinnerCarriesItsValue) {
    Promise<int> a;
    Promise<Void> b;
    auto r = race(a.getFuture(), b.getFuture());
    EXPECT_EQ(outcome(r), "pending");
    // a wins with 42 in variant slot 0; by the time the result is read both winner and loser have
    // been released.
    a.send(42);
    ASSERT_TRUE(r.isReady());
    EXPECT_EQ(std::get<0>(r.get()), 42);
    EXPECT_EQ(b.getFutureReferenceCount(), 0);
    EXPECT_EQ(a.getFutureReferenceCount(), 0);
}

Future<std::string> spells(Future<int> f) {
    int v = co_await f;
    // Values 0 to 9 map to their digit characters, so 7 gives forty '7's as the test expects.
    co_return std::string(40, char('0' + v)); // long enough to live on the heap
}

// The winner's value lives in the winning coroutine's frame, which is freed as
// soon as that coroutine's delivery ends: the race's result holds its own copy.
TEST_F(CombinatorTest, RaceWinnerValueSurvivesTheWinnersRelease) {
    Promise<int> gate;
    Promise<Void> other;
    auto r = race(spells(gate.getFuture()), other.getFuture());
    // The send resumes spells, which finishes and hands its string to the race; the result is read
    // only after the spells frame has gone.
    gate.send(7);
    ASSERT_TRUE(r.isReady());
    EXPECT_EQ(std::get<0>(r.get()), std::string(40, '7'));
}

TEST_F(CombinatorTest, RaceLoserIsCancelledBeforeTheWaitersRun) {
    Log log;
    Promise<Void> gateA, gateB;
    Future<Void> a = producer(&log, "a", gateA.getFuture());
    auto r = race(std::move(a), gateB.getFuture());
    EXPECT_FALSE(a.isValid()); // moved into the race
    // The observer waits on the race result, so its log line shows when the waiters run relative
    // to the loser's cancellation.
    Future<Void> obs = observer(&log, r);
    gateB.send(Void());
    // The loser's 1101 line comes before the observer's, proving the loser was cancelled before
    // the winner was delivered.
    EXPECT_EQ(log, (Log{ "a caught 1101", "observer got value" }));
    EXPECT_EQ(r.get().index(), 1u);
    EXPECT_EQ(gateA.getFutureReferenceCount(), 0);
}

TEST_F(CombinatorTest, RaceFailsWithTheFirstError) {
    Log log;
    Promise<Void> gateA, gateB;
    auto r = race(producer(&log, "a", gateA.getFuture()), gateB.getFuture());
    // b fails first: the race takes io_error as its result and, just as with a winning value,
    // cancels the still-pending producer a.
    gateB.sendError(io_error());
    EXPECT_EQ(outcome(r), "error 1510");
    EXPECT_EQ(log, (Log{ "a caught 1101" }));
}

TEST_F(CombinatorTest, DroppingAPendingRaceReleasesBothInputs) {
    Log log;
    Promise<Void> gateA, gateB;
    {
        // Neither gate is sent inside the scope, so the race is still pending when r is dropped.
        auto r = race(producer(&log, "a", gateA.getFuture()), producer(&log, "b", gateB.getFuture()));
        EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(log, (Log{ "b caught 1101", "a caught 1101" })); // the last input first
    EXPECT_EQ(gateA.getFutureReferenceCount(), 0);
    EXPECT_EQ(gateB.getFutureReferenceCount(), 0);
    gateA.send(Void()); // reaches nobody
}

TEST_F(CombinatorTest, CancellingARaceThatOthersHoldStoresOperationCancelled) {
    Promise<Void> a, b;
    auto r = race(a.getFuture(), b.getFuture());
    // Cancelling a pending race stores 1101 in its result and releases both inputs, leaving
    // neither promise with a waiting future.
    r.cancel();
    EXPECT_EQ(outcome(r), "error 1101");
    EXPECT_EQ(a.getFutureReferenceCount(), 0);
    EXPECT_EQ(b.getFutureReferenceCount(), 0);
    a.send(Void()); // reaches nobody
}

// Regression: inputs passed by name were copied, so a loser held only by the
// caller's variable was never cancelled.
TEST_F(CombinatorTest, RaceMovesInputsPassedByName) {
    Log log;
    Promise<Void> gateA, gateB;
    Future<Void> a = producer(&log, "a", gateA.getFuture());
    Future<Void> b = gateB.getFuture();
    // Named arguments are moved from, so the race holds the only reference to producer a and can
    // cancel it when b wins.
    auto r = race(a, b);
    EXPECT_FALSE(a.isValid());
    EXPECT_FALSE(b.isValid());
    gateB.send(Void());
    EXPECT_EQ(log, (Log{ "a caught 1101" }));
    EXPECT_EQ(r.get().index(), 1u);
}

TEST_F(CombinatorTest, RaceKeepsInputsOthersStillHold) {
    Log log;
    Promise<Void> gateA;
    Promise<Void> b;
    Future<Void> a = producer(&log, "a", gateA.getFuture());
    auto r = race(Future<Void>(a), b.getFuture()); // the caller keeps its own future
    // b wins, but the caller's a keeps the producer alive: it is not cancelled and logs nothing.
    b.send(Void());
    EXPECT_TRUE(log.empty());
    // The producer then runs to its normal end.
    gateA.send(Void());
    EXPECT_EQ(log, (Log{ "a finished" }));
}

// --- timeout ---------------------------------------------------------------

TEST_F(CombinatorTest, TimeoutAtZeroWithAReadySourceYieldsTheValue) {
    TestNetwork net;
    // A ready source wins even against a zero delay, so the Optional holds 5 during the call
    // itself.
    Future<Optional<int>> t = timeout(Future<int>(5), 0.0, TaskPriority::TimerWakeup);
    ASSERT_TRUE(t.isReady());
    ASSERT_TRUE(t.get().present());
    EXPECT_EQ(t.get().get(), 5);
    net.runUntilIdle();
}

TEST_F(CombinatorTest, TimeoutOfAStuckSourceIsEmptyAndCancelsTheProducer) {
    TestNetwork net;
    Log log;
    Promise<Void> never;
    Future<Optional<Void>> t = timeout(producer(&log, "source", never.getFuture()), 1.0, TaskPriority::TimerWakeup);
    EXPECT_FALSE(t.isReady());
    // runUntilReady advances the clock to the 1.0 delay; the delay winning gives an empty Optional
    // rather than an error, and the stuck producer is cancelled.
    EXPECT_TRUE(net.runUntilReady(t));
    ASSERT_FALSE(t.isError());
    EXPECT_FALSE(t.get().present());
    EXPECT_EQ(log, (Log{ "source caught 1101" }));
    EXPECT_EQ(never.getFutureReferenceCount(), 0);
}

TEST_F(CombinatorTest, TimeoutSourceFirstReleasesTheDelay) {
    TestNetwork net;
    Promise<int> p;
    Future<Optional<int>> t = timeout(p.getFuture(), 10.0, TaskPriority::TimerWakeup);
    // The source wins long before the 10.0 delay, so the result is ready without running the
    // network.
    p.send(3);
    ASSERT_TRUE(t.isReady());
    EXPECT_EQ(t.get().get(), 3);
    Promise<int> q;
    Future<Optional<int>> failed = timeout(q.getFuture(), 10.0, TaskPriority::TimerWakeup);
    // A source error passes through as the timeout's error instead of an empty Optional.
    q.sendError(io_error());
    EXPECT_EQ(outcome(failed), "error 1510");
    net.runUntilIdle();
}

// --- forwarders -------------------------------------------------------------

TEST_F(CombinatorTest, TagAndForwardSendsWhenTheGateFires) {
    Promise<Void> target;
    Future<Void> result = target.getFuture();
    Promise<Void> gate;
    // The forwarder takes the promise out of target during the call and sends the Void tag to it
    // when the gate fires.
    Future<Void> fwd = tagAndForward(&target, Void(), gate.getFuture(), Uncancellable());
    EXPECT_FALSE(target.isValid()); // taken at the call
    EXPECT_EQ(outcome(result), "pending");
    gate.send(Void());
    EXPECT_EQ(outcome(result), "value");
    // The forwarder's own future completes once the tag has been sent.
    EXPECT_EQ(outcome(fwd), "value");
}

TEST_F(CombinatorTest, TagAndForwardWithAFailedGateBreaksThePromise) {
    Promise<Void> target;
    Future<Void> result = target.getFuture();
    Promise<Void> gate;
    Future<Void> fwd = tagAndForward(&target, Void(), gate.getFuture(), Uncancellable());
    // A failed gate never sends the tag: the taken promise is broken, so its future sees 1100,
    // while the forwarder itself fails with the gate's 1510.
    gate.sendError(io_error());
    EXPECT_EQ(outcome(result), "error 1100");
    EXPECT_EQ(outcome(fwd), "error 1510");
}

TEST_F(CombinatorTest, TagAndForwardErrorSendsTheErrorAndRunsWithoutItsFuture) {
    Promise<Void> target;
    Future<Void> result = target.getFuture();
    Promise<Void> gate;
    // Dropped at once: the forwarder is uncancellable and still delivers.
    tagAndForwardError(&target, io_error(), gate.getFuture(), Uncancellable());
    // The gate's value makes the forwarder send the stored io_error to the target.
    gate.send(Void());
    EXPECT_EQ(outcome(result), "error 1510");
}

// --- fmap, map, mapAsync ------------------------------------------------------

TEST_F(CombinatorTest, MappingAppliesTheFunctionAndPassesErrors) {
    Promise<int> p;
    auto twice = [](int v) { return v * 2; };
    // fmap takes the function first and map takes the future first; both hang on the same pending
    // promise.
    Future<int> f = fmap(twice, p.getFuture());
    Future<std::string> m = map(p.getFuture(), [](int v) { return std::to_string(v); });
    // A failed source skips the function and is ready with its error during the call.
    Future<int> failed = map(Future<int>(io_error()), twice);
    EXPECT_EQ(outcome(failed), "error 1510");
    // One send fires both mappings: 21 doubled gives 42, and the string mapping gives "21".
    p.send(21);
    EXPECT_EQ(f.get(), 42);
    EXPECT_EQ(m.get(), "21");

    Future<Void> voidResult = map(Future<int>(1), [](int) { return Void(); });
    EXPECT_EQ(outcome(voidResult), "value");
    // An exception thrown by the function becomes the mapped future's error; a std::runtime_error
    // comes out as 4000.
    Future<int> thrown = map(Future<int>(1), [](int) -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(outcome(thrown), "error 4000");
}

TEST_F(CombinatorTest, MapAsyncAwaitsTheFunctionsFuture) {
    Promise<int> source;
    Promise<std::string> inner;
    auto next = [&inner](int) { return inner.getFuture(); };
    Future<std::string> r = mapAsync(source.getFuture(), next);
    // The source value calls next, but mapAsync then waits on the future next returned, so it
    // stays pending.
    source.send(1);
    EXPECT_EQ(outcome(r), "pending");
    inner.send(std::string("connected"));
    EXPECT_EQ(r.get(), "connected");

    Promise<std::string> failing;
    auto fails = [&failing](int) { return failing.getFuture(); };
    Future<std::string> e = mapAsync(Future<int>(1), fails);
    // A failure of the function's future becomes mapAsync's error.
    failing.sendError(io_error());
    EXPECT_EQ(outcome(e), "error 1510");
}

// --- uncancellable and recurring ------------------------------------------------

TEST_F(CombinatorTest, UncancellableKeepsTheSourceRunning) {
    Log log;
    Promise<Void> gate;
    {
        Future<Void> wrapped = uncancellable(producer(&log, "source", gate.getFuture()));
        EXPECT_EQ(outcome(wrapped), "pending");
    } // dropping the wrapper cancels only its own wait
    // Dropping the wrapper did not cancel the producer, which still waits on the gate.
    EXPECT_TRUE(log.empty());
    gate.send(Void());
    EXPECT_EQ(log, (Log{ "source finished" }));

    Promise<Void> failing;
    Future<Void> wrapped = uncancellable(failing.getFuture());
    // Errors of the source still pass through the wrapper.
    failing.sendError(io_error());
    EXPECT_EQ(outcome(wrapped), "error 1510");
}

// The counter is static so recurring can call it through a plain function pointer; each test
// resets calls before starting a loop.
struct CallCounter {
    static inline int calls = 0;
    static Future<Void> call() {
        ++calls;
        // Returns a ready future, so each call finishes at once and the next interval starts
        // straight away.
        return Future<Void>(Void());
    }
};

TEST_F(CombinatorTest, RecurringCallsAfterEachIntervalNotAtTheStart) {
    TestNetwork net;
    CallCounter::calls = 0;
    // With an interval of 1.0, the first call comes after one interval and not during this call.
    Future<Void> loop = recurring(&CallCounter::call, 1.0, TaskPriority::TraceWriter);
    EXPECT_EQ(CallCounter::calls, 0);
    // The loop never ends by itself: run up to a horizon on the manual clock.
    EXPECT_TRUE(net.runUntilReady(net.delay(3.5, TaskPriority::Min)));
    // Up to time 3.5 the calls at 1, 2 and 3 have run, giving three.
    EXPECT_EQ(CallCounter::calls, 3);
    EXPECT_FALSE(loop.isReady());
    loop = Future<Void>(); // cancels it
    // Three more units pass with the loop cancelled, and the count stays at 3.
    EXPECT_TRUE(net.runUntilReady(net.delay(3.0, TaskPriority::Min)));
    EXPECT_EQ(CallCounter::calls, 3);
}

TEST_F(CombinatorTest, RecurringWrappedInUncancellableKeepsCalling) {
    {
        TestNetwork net;
        CallCounter::calls = 0;
        // The wrapper's future is discarded at once, yet the loop keeps running because the drop
        // does not reach it.
        uncancellable(recurring(&CallCounter::call, 2.0, TaskPriority::TraceWriter));
        EXPECT_TRUE(net.runUntilReady(net.delay(5.0, TaskPriority::Min)));
        // An interval of 2.0 up to time 5.0 gives calls at 2 and 4, so two calls.
        EXPECT_EQ(CallCounter::calls, 2);
    }
    // The network's end broke the pending delay, which ended the loop and
    // freed everything (checked by the fixture).
}

} // namespace
