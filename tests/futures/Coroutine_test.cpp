// The coroutine layer: starting, awaiting, delivery, cancellation by dropping
// the last future, exceptions, detached coroutines and ErrorOr awaits. Every
// case also checks that frames, cells and locals are all gone afterwards.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/DeterministicRandom.h"
#include "flow/SimpleCounter.h"
#include "flow/flow.h"
#include "support/TestHelpers.h"

namespace {

using Log = std::vector<std::string>;

// A local whose destruction shows up in the log.
struct Guard {
    // Counts the Guards alive across all cases; every case checks it is back at 0, so a frame that
    // was never destroyed is caught even when its log line is missing.
    static inline int live = 0;
    Log* log;
    std::string name;
    Guard(Log* log, std::string name) : log(log), name(std::move(name)) { ++live; }
    // Copying is deleted so each Guard counts and logs exactly once.
    Guard(const Guard&) = delete;
    ~Guard() {
        --live;
        log->push_back(name + " destroyed");
    }
};

// Unlike the combinator tests' helper, this one includes the int, as in "value 42".
std::string outcome(const Future<int>& f) {
    if (!f.isReady())
        return "pending";
    if (f.isError())
        return "error " + codeOf(f.getError());
    return "value " + std::to_string(f.get());
}

// --- coroutines used by the cases ---------------------------------------

Future<int> neverSuspends(Log* log) {
    // With no await, the body runs to co_return during the call; the case shows the local
    // destroyed before the caller reads the ready future.
    Guard g(log, "local");
    co_return 42;
}

Future<int> waitsOn(Log* log, Future<int> f, std::string name) {
    Guard g(log, name + " local");
    try {
        int v = co_await f;
        log->push_back(name + " got " + std::to_string(v));
        co_return v;
    } catch (const Error& e) {
        log->push_back(name + " caught " + codeOf(e));
        // Rethrowing after the log line keeps the caught error as this coroutine's result.
        throw;
    }
}

// The Uncancellable argument keeps this coroutine running after its futures are dropped; it ends
// only when f is set.
Future<int> waitsUncancellable(Log* log, Future<int> f, Uncancellable) {
    Guard g(log, "uncancellable local");
    int v = co_await f;
    log->push_back("uncancellable got " + std::to_string(v));
    co_return v;
}

// The inner coroutine's future is held only by this await, so cancelling the outer coroutine
// cancels the inner one first.
Future<int> awaitsCoroutine(Log* log, Future<int> f) {
    try {
        int v = co_await waitsOn(log, f, "inner");
        co_return v;
    } catch (const Error& e) {
        log->push_back("outer caught " + codeOf(e));
        throw;
    }
}

// Throws before the first suspension; the co_return is there only to make this a coroutine and is
// never reached.
Future<int> throwsStd() {
    throw std::runtime_error("boom");
    co_return 0;
}

// Throws a flagged Error after resuming; the case checks that both its code and its injected-fault
// flag reach the future.
Future<int> throwsError(Future<int> f) {
    co_await f;
    throw io_error().asInjectedFault();
}

// Throws a default-constructed Error, which the case expects to surface as 4000 rather than as a
// value.
Future<int> throwsInvalidError() {
    throw Error();
    co_return 0;
}

// Drops its own last future (through `holder`) while running, then awaits a
// future that is already set.
Future<int> dropsItself(Log* log, Future<int> gate, Future<int>* holder) {
    Guard g(log, "self local");
    co_await gate;
    *holder = Future<int>();
    log->push_back("dropped own future");
    try {
        // Even a future that is already set throws 1101 here, because the pending cancellation is
        // met at the next await.
        co_await Future<int>(5);
        log->push_back("ready await passed");
    } catch (const Error& e) {
        log->push_back("ready await threw " + codeOf(e));
        throw;
    }
    co_return 1;
}

Future<int> awaitsErrorOr(Log* log, Future<int> f) {
    // FutureErrorOr hands a failed future back as an ErrorOr instead of throwing, so the body goes
    // on to co_return 0.
    ErrorOr<int> r = co_await coro::FutureErrorOr(f);
    log->push_back(r.isError() ? "errorOr error " + codeOf(r.getError()) : "errorOr value " + std::to_string(r.get()));
    co_return 0;
}

// Catches its cancellation, then finds every later await cancelled too.
Future<int> catchesCancellation(Log* log, Future<int> f) {
    try {
        co_await f;
    } catch (const Error& e) {
        log->push_back("first " + codeOf(e));
    }
    try {
        // Catching the cancellation does not consume it: this ready await throws 1101 again.
        co_await Future<int>(1);
    } catch (const Error& e) {
        log->push_back("second " + codeOf(e));
    }
    // Outside any try, so the cancellation met at this ErrorOr await (as errorOrAfterOwnDrop
    // shows) ends the body, and other holders read 1101.
    ErrorOr<int> r = co_await coro::FutureErrorOr(Future<int>(2)).future;
    (void)r;
    co_return 7;
}

// A cancellation pending while the coroutine runs still throws at an ErrorOr await.
Future<int> errorOrAfterOwnDrop(Log* log, Future<int> gate, Future<int>* holder) {
    co_await gate;
    *holder = Future<int>();
    try {
        // The source's io_error would come back as a value from FutureErrorOr, but the pending
        // cancellation throws 1101 first.
        co_await coro::FutureErrorOr(Future<int>(io_error()));
        log->push_back("errorOr await passed");
    } catch (const Error& e) {
        log->push_back("errorOr await threw " + codeOf(e));
    }
    co_return 0;
}

// No future holds a detached coroutine: it runs until its body ends, and an error at its await
// ends it without being passed on.
coro::DetachedCoroutine detached(Log* log, Future<int> f) {
    Guard g(log, "detached local");
    int v = co_await f;
    log->push_back("detached got " + std::to_string(v));
}

// No co_return: reaching the end of the body completes the future with Void.
Future<Void> voidCoroutine(Log* log, Future<Void> f) {
    co_await f;
    log->push_back("void resumed");
}

template <class T>
Future<T> explicitVoidForward(Future<T> f, ExplicitVoid) {
    co_return co_await f;
}

// A frame above 256 bytes comes from counted heap allocation.
Future<int> bigFrame(Future<int> f) {
    // 600 bytes of locals that live across the await push the frame above the 256-byte size
    // classes.
    char pad[600];
    memset(pad, 1, sizeof(pad));
    int v = co_await f;
    // pad[599] is 1, so sending 1 yields 2.
    co_return v + pad[599];
}

// run builds its own promises and futures and returns the log; everything it made is gone on
// return, so the test loop can check Guard::live and allocations right after.
struct CoroCase {
    const char* label;
    std::function<Log()> run;
    Log expected;
};

const CoroCase coroCases[] = {
    { "never suspends: ready at once, frame freed with the future",
      [] {
          Log log;
          Future<int> f = neverSuspends(&log);
          log.push_back(outcome(f));
          return log;
      },
      { "local destroyed", "value 42" } },

    { "dropping the only future of a waiting coroutine unwinds it before the release returns",
      [] {
          Log log;
          Promise<int> p;
          Future<int> f = waitsOn(&log, p.getFuture(), "w");
          log.push_back("refs " + std::to_string(p.getFutureReferenceCount()));
          // Replacing the only future cancels the waiting coroutine synchronously: it logs 1101
          // and destroys its local before the assignment returns.
          f = Future<int>();
          log.push_back("released, refs " + std::to_string(p.getFutureReferenceCount()));
          p.send(1); // nobody left
          return log;
      },
      { "refs 2", "w caught 1101", "w local destroyed", "released, refs 0" } },

    { "dropping the only future while the coroutine runs cancels at its next await, even a ready one",
      [] {
          Log log;
          Promise<int> gate;
          Future<int> holder;
          // holder is assigned before gate is sent, so the coroutine finds and clears its own
          // future when it resumes.
          holder = dropsItself(&log, gate.getFuture(), &holder);
          gate.send(1);
          log.push_back(holder.isValid() ? "still held" : "gone");
          return log;
      },
      { "dropped own future", "ready await threw 1101", "self local destroyed", "gone" } },

    { "an uncancellable coroutine runs to its end after its futures are dropped",
      [] {
          Log log;
          Promise<int> p;
          // The returned future is discarded at once; the coroutine stays suspended on p.
          waitsUncancellable(&log, p.getFuture(), Uncancellable());
          log.push_back("dropped");
          p.send(3);
          return log;
      },
      { "dropped", "uncancellable got 3", "uncancellable local destroyed" } },

    { "cancelling a coroutine cancels the coroutine it waits on",
      [] {
          Log log;
          Promise<int> p;
          Future<int> outer = awaitsCoroutine(&log, p.getFuture());
          // Dropping the outer cancels the inner first: the inner's log lines come before the
          // outer's catch.
          outer = Future<int>();
          log.push_back("refs " + std::to_string(p.getFutureReferenceCount()));
          return log;
      },
      { "inner caught 1101", "inner local destroyed", "outer caught 1101", "refs 0" } },

    { "a std::exception becomes unknown_error",
      [] { return Log{ outcome(throwsStd()) }; },
      { "error 4000" } },

    { "an Error keeps its code and flags",
      [] {
          Promise<int> p;
          Future<int> f = throwsError(p.getFuture());
          p.send(1);
          // The injected-fault flag is read from the error stored in f.
          return Log{ outcome(f), f.getError().isInjectedFault() ? "injected" : "plain" };
      },
      { "error 1510", "injected" } },

    { "a thrown invalid Error becomes unknown_error instead of a value that was never stored",
      [] { return Log{ outcome(throwsInvalidError()) }; },
      { "error 4000" } },

    { "two coroutines on one future: the later runs to its next suspension first",
      [] {
          Log log;
          Promise<int> p, next;
          Future<int> a = waitsOn(&log, p.getFuture(), "a");
          auto chained = [](Log* log, Future<int> f, Future<int> next) -> Future<int> {
              int v = co_await f;
              log->push_back("b got " + std::to_string(v));
              co_await next;
              log->push_back("b done");
              co_return v;
          };
          // a waits on p first and b second, yet b runs first: it logs and suspends on next before
          // a resumes.
          Future<int> b = chained(&log, p.getFuture(), next.getFuture());
          p.send(9);
          // next then lets b finish after a has already ended.
          next.send(0);
          return log;
      },
      { "b got 9", "a got 9", "a local destroyed", "b done" } },

    { "awaiting FutureErrorOr of a failing future returns the error",
      [] {
          Log log;
          Promise<int> p;
          Future<int> f = awaitsErrorOr(&log, p.getFuture());
          p.sendError(io_error());
          log.push_back(outcome(f));
          return log;
      },
      { "errorOr error 1510", "value 0" } },

    { "a pending cancellation still throws at an ErrorOr await",
      [] {
          Log log;
          Promise<int> gate;
          Future<int> holder;
          holder = errorOrAfterOwnDrop(&log, gate.getFuture(), &holder);
          gate.send(1);
          return log;
      },
      { "errorOr await threw 1101" } },

    { "a detached coroutine swallows its awaited error and frees its frame",
      [] {
          Log log;
          Promise<int> p;
          // The first detached coroutine fails at its await: its local is destroyed with no "got"
          // line.
          detached(&log, p.getFuture());
          p.sendError(io_error());
          Promise<int> q;
          detached(&log, q.getFuture());
          q.send(2);
          return log;
      },
      { "detached local destroyed", "detached got 2", "detached local destroyed" } },

    { "a coroutine awaiting Never waits until its last future is dropped",
      [] {
          Log log;
          // Never is never set, so only dropping f ends the wait.
          Future<int> f = waitsOn(&log, Future<int>(Never()), "n");
          log.push_back(outcome(f));
          f = Future<int>();
          return log;
      },
      { "pending", "n caught 1101", "n local destroyed" } },

    { "Future::cancel with other holders delivers operation_cancelled to them",
      [] {
          Log log;
          Promise<int> p;
          Future<int> f = waitsOn(&log, p.getFuture(), "c");
          // other keeps the result alive, so cancel stores 1101 there for it to read.
          Future<int> other = f;
          f.cancel();
          log.push_back(outcome(other));
          return log;
      },
      { "c caught 1101", "c local destroyed", "error 1101" } },

    { "a body that catches its cancellation meets it at every later await, and its result is delivered",
      [] {
          Log log;
          Promise<int> p;
          Future<int> f = catchesCancellation(&log, p.getFuture());
          Future<int> other = f;
          // The body catches the cancellation yet meets it again at each later await; other still
          // reads 1101.
          f.cancel();
          log.push_back(outcome(other));
          return log;
      },
      { "first 1101", "second 1101", "error 1101" } },

    { "a send resumes a whole chain before it returns",
      [] {
          Log log;
          Promise<int> p;
          Future<int> inner = waitsOn(&log, p.getFuture(), "x");
          Future<int> outer = waitsOn(&log, inner, "y");
          // One send runs x, whose result resumes y, all before send returns.
          p.send(4);
          log.push_back("send returned, " + outcome(outer));
          return log;
      },
      { "x got 4", "x local destroyed", "y got 4", "y local destroyed", "send returned, value 4" } },

    { "Future<Void> coroutines, ExplicitVoid forwarding and big frames",
      [] {
          Log log;
          Promise<Void> p;
          Future<Void> v = voidCoroutine(&log, p.getFuture());
          Future<Void> fwd = explicitVoidForward(v, ExplicitVoid());
          Promise<int> q;
          Future<int> big = bigFrame(q.getFuture());
          // p's value resumes voidCoroutine, and its result is forwarded through
          // explicitVoidForward.
          p.send(Void());
          q.send(1);
          log.push_back(fwd.isReady() && !fwd.isError() ? "forwarded" : "not forwarded");
          log.push_back(outcome(big));
          return log;
      },
      { "void resumed", "forwarded", "value 2" } },
};

} // namespace

TEST(Coroutine, EdgeCases) {
    for (const auto& c : coroCases) {
        SCOPED_TRACE(c.label);
        // Measured per case, so a leak is blamed on the case named in the scoped trace.
        int64_t before = liveAllocations();
        Log log = c.run();
        EXPECT_EQ(log, c.expected);
        EXPECT_EQ(Guard::live, 0);
        EXPECT_EQ(liveAllocations(), before) << "frames or cells left behind";
    }
}

// neverSuspends' frame fits a size class, so the fastalloc new-call counter does not move, while
// bigFrame's frame adds exactly one.
TEST(Coroutine, FramesUpTo256BytesUseTheSizeClasses) {
    Log log;
    long long heapBefore = counterValue("/flow/fastalloc/newCalls");
    { Future<int> f = neverSuspends(&log); }
    EXPECT_EQ(counterValue("/flow/fastalloc/newCalls"), heapBefore);
    {
        Promise<int> q;
        Future<int> big = bigFrame(q.getFuture());
        // The big frame is counted while it is still suspended on q.
        EXPECT_EQ(counterValue("/flow/fastalloc/newCalls"), heapBefore + 1);
    }
    EXPECT_EQ(counterValue("/flow/fastalloc/deleteCalls") > 0, true);
}

// --- randomised cancellation stress ---------------------------------------

namespace {

// Counts the stress coroutines' frames alive; checked at 0 after every run.
struct Tracked {
    static inline int live = 0;
    Tracked() { ++live; }
    Tracked(const Tracked&) = delete;
    ~Tracked() { --live; }
};

// Where the worker's last future is dropped: from the test loop before a gate is sent, inside the
// worker before step dropAt, inside the leaf of step dropAt, or never.
enum class DropMode { Outside, InsideOuter, InsideLeaf, None };

// Shared by the test loop and every coroutine of one run; holder is the worker's only future, so
// clearing it cancels the worker.
struct World {
    std::vector<Promise<int>> gates;
    Future<int> holder;
    DropMode mode = DropMode::None;
    // Only Outside mode acts on a dropAt equal to steps, after the last gate has been sent.
    int dropAt = 0;
};

Future<int> leaf(World* w, int i) {
    Tracked t;
    int v = co_await w->gates[i].getFuture();
    // Drop the outer coroutine's last future while this one runs, nested in it.
    if (w->mode == DropMode::InsideLeaf && w->dropAt == i)
        w->holder = Future<int>();
    co_return v;
}

// Not cancelled with the worker; it ends only when its gate is set, and the test loop sets every
// gate.
Future<int> uncancellableLeaf(World* w, int i, Uncancellable) {
    Tracked t;
    int v = co_await w->gates[i].getFuture();
    co_return v;
}

// kinds picks one await per step: 0 the gate itself, 1 a nested leaf, 2 a ready future, 3 an
// ErrorOr of the gate, any other value an uncancellable leaf; step i only ever uses gate i.
Future<int> worker(World* w, std::vector<int> kinds) {
    Tracked t;
    // Each step adds its int; for kind 3 a failed gate adds 0.
    int sum = 0;
    for (int i = 0; i < int(kinds.size()); ++i) {
        // Dropping before the step's await means that await meets the cancellation, even a ready
        // one.
        if (w->mode == DropMode::InsideOuter && w->dropAt == i)
            w->holder = Future<int>();
        switch (kinds[i]) {
        case 0:
            sum += co_await w->gates[i].getFuture();
            break;
        case 1:
            sum += co_await leaf(w, i);
            break;
        case 2:
            sum += co_await Future<int>(1);
            break;
        case 3: {
            ErrorOr<int> r = co_await coro::FutureErrorOr(w->gates[i].getFuture());
            sum += r.present() ? r.get() : 0;
            break;
        }
        default:
            sum += co_await uncancellableLeaf(w, i, Uncancellable());
            break;
        }
    }
    co_return sum;
}

} // namespace

// Drops the last future at every suspension point and while the coroutine (or
// one it awaits) runs, over random programs; nothing may be left behind.
TEST(Coroutine, RandomisedCancellationStress) {
    // The fixed seed makes every run draw the same programs, so a failing run index reproduces.
    DeterministicRandom random(1234);
    const int runs = 100000;
    int64_t before = liveAllocations();
    int cancelled = 0;
    for (int run = 0; run < runs; ++run) {
        const int steps = random.randomInt(1, 7);
        std::vector<int> kinds;
        for (int i = 0; i < steps; ++i)
            kinds.push_back(random.randomInt(0, 5));
        {
            World w;
            w.gates.resize(size_t(steps));
            w.mode = DropMode(random.randomInt(0, 4));
            w.dropAt = random.randomInt(0, steps + 1);
            // Some gates are set before anybody waits: those awaits do not suspend.
            std::vector<bool> sent(size_t(steps), false);
            for (int i = 0; i < steps; ++i) {
                if (random.random01() < 0.2) {
                    w.gates[i].send(i);
                    sent[i] = true;
                }
            }
            // The worker starts here and runs until its first await that suspends.
            w.holder = worker(&w, kinds);
            for (int i = 0; i < steps; ++i) {
                // Outside mode drops the holder before gate dropAt is sent, so the worker is
                // cancelled at a suspension point.
                if (w.mode == DropMode::Outside && w.dropAt == i)
                    w.holder = Future<int>();
                if (sent[i])
                    continue;
                // One unsent gate in ten fails with io_error; that error fails the worker at kinds
                // 0, 1 and the uncancellable leaf, while kind 3 absorbs it.
                if (random.random01() < 0.1)
                    w.gates[i].sendError(io_error());
                else
                    w.gates[i].send(i);
            }
            if (w.mode == DropMode::Outside && w.dropAt == steps)
                w.holder = Future<int>();
            // An invalid holder means one of the drop modes cleared it.
            if (!w.holder.isValid())
                ++cancelled;
            else if (w.holder.isReady()) {
                // A finished worker has either its sum or io_error from a gate; no other error is
                // accepted.
                EXPECT_TRUE(!w.holder.isError() || w.holder.getError().code() == error_code_io_error);
            }
            // Dropping any remaining holder ends the run with nothing left waiting.
            w.holder = Future<int>();
            // Nobody may still wait on a gate.
            for (auto& gate : w.gates) {
                EXPECT_EQ(gate.getFutureReferenceCount(), 0);
            }
        }
        // Stops at the first run that leaves a frame behind, printing its index.
        GTEST_ASSERT_EQ(Tracked::live, 0) << "run " << run;
    }
    // More than a tenth of the runs must end cancelled, so the drop paths are really exercised.
    EXPECT_GT(cancelled, runs / 10);
    EXPECT_EQ(liveAllocations(), before);
}

// --- waiters that throw -------------------------------------------------

namespace {

// A waiter on a coroutine's result that unlinks itself, then throws io_error.
struct ThrowingWaiter final : Callback<int> {
    Log* log;
    explicit ThrowingWaiter(Log* log) : log(log) {}
    void fire(int const&) override { fail(); }
    void error(Error) override { fail(); }
    void fail() {
        log->push_back("thrower");
        // Unlinks itself before throwing, so it is no longer among the cell's waiters once the
        // exception leaves fire.
        this->remove();
        throw io_error();
    }
};

// Sends on `p` from inside a coroutine: the send's exception is the
// coroutine's, so its own waiters get that error instead of a value.
Future<int> sendsOn(Log* log, Future<int> gate, Promise<int>* p) {
    Guard g(log, "sender local");
    int v = co_await gate;
    // If a waiter of p throws, the exception leaves send here inside the body, so co_return is
    // never reached and this coroutine fails with it.
    p->send(v);
    co_return v;
}

} // namespace

// Regression: a waiter that threw while a finished coroutine delivered its
// result ended the process, since that delivery cannot throw. Now every other
// waiter still runs, and the exception comes out of the send that resumed the
// coroutine.
TEST(Coroutine, AThrowingWaiterOfAFinishedCoroutineStillLetsTheOthersRun) {
    const int64_t before = liveAllocations();
    Log log;
    {
        Promise<int> p;
        Future<int> x = waitsOn(&log, p.getFuture(), "x");
        Future<int> y = waitsOn(&log, x, "y");
        ThrowingWaiter thrower(&log);
        // addFutureRef followed by addCallbackAndDelFutureRef registers thrower on x's cell
        // directly, leaving the reference count where it was.
        x.getPtr()->addFutureRef();
        x.getPtr()->addCallbackAndDelFutureRef(&thrower);
        // z registers after thrower; the expected log shows z running before thrower, and y last.
        Future<int> z = waitsOn(&log, x, "z");
        // The send still surfaces io_error, but only after every waiter has run.
        EXPECT_EQ(thrownErrorCode([&] { p.send(4); }), error_code_io_error);
        EXPECT_EQ(log,
                  (Log{ "x got 4",
                        "x local destroyed",
                        "z got 4",
                        "z local destroyed",
                        "thrower",
                        "y got 4",
                        "y local destroyed" }));
        EXPECT_EQ(outcome(x), "value 4");
        EXPECT_EQ(outcome(y), "value 4");
        EXPECT_EQ(outcome(z), "value 4");
    }
    EXPECT_EQ(Guard::live, 0);
    EXPECT_EQ(liveAllocations(), before) << "frames or cells left behind";
}

// A coroutine whose send meets a throwing waiter never produces its value: its
// own waiters get the error, and every waiter of the cell it set still runs.
TEST(Coroutine, ASendThatMeetsAThrowingWaiterFailsTheSendingCoroutine) {
    const int64_t before = liveAllocations();
    Log log;
    {
        Promise<int> gate;
        Promise<int> target;
        // earlier registers on target before thrower does.
        Future<int> earlier = waitsOn(&log, target.getFuture(), "earlier");
        ThrowingWaiter thrower(&log);
        target.getPtr()->addFutureRef();
        target.getPtr()->addCallbackAndDelFutureRef(&thrower);
        Future<int> sender = sendsOn(&log, gate.getFuture(), &target);
        Future<int> follower = waitsOn(&log, sender, "follower");
        // Unlike the previous test, io_error does not come out of gate.send: it becomes the
        // sender's error, as the next checks show.
        EXPECT_EQ(thrownErrorCode([&] { gate.send(3); }), -1);
        EXPECT_EQ(outcome(earlier), "value 3");
        EXPECT_EQ(outcome(sender), "error " + std::to_string(error_code_io_error));
        EXPECT_EQ(outcome(follower), "error " + std::to_string(error_code_io_error));
        EXPECT_EQ(log,
                  (Log{ "thrower",
                        "earlier got 3",
                        "earlier local destroyed",
                        "sender local destroyed",
                        "follower caught " + std::to_string(error_code_io_error),
                        "follower local destroyed" }));
    }
    EXPECT_EQ(Guard::live, 0);
    EXPECT_EQ(liveAllocations(), before) << "frames or cells left behind";
}
