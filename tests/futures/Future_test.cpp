// Single-assignment cells, futures and promises: firing order, reference
// counting, broken promises and the assertions that guard a cell.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Knobs.h"
#include "flow/flow.h"
#include "support/TestHelpers.h"

namespace {

// Counts live instances, so a test sees a value built, copied and destroyed.
struct Tracked {
    static inline int live = 0;
    static inline int built = 0;
    int v;
    explicit Tracked(int v) : v(v) {
        ++live;
        ++built;
    }
    Tracked(const Tracked& o) : v(o.v) {
        ++live;
        ++built;
    }
    ~Tracked() { --live; }
};

// A waiter that records what it saw and unlinks itself, as every waiter must.
template <class T>
struct Recorder final : Callback<T> {
    std::vector<std::string>* log;
    std::string name;
    Recorder(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
    void fire(T const&) override {
        log->push_back(name + ":value");
        this->remove();
    }
    void error(Error e) override {
        log->push_back(name + ":" + e.name());
        this->remove();
    }
};

} // namespace

TEST(Promise, LaterWaiterRunsFirst) {
    std::vector<std::string> log;
    Recorder<int> first(&log, "first"), second(&log, "second");
    Promise<int> p;
    p.getFuture().addCallbackAndClear(&first);
    p.getFuture().addCallbackAndClear(&second);
    // One future reference stands for the whole waiter list.
    EXPECT_EQ(p.getFutureReferenceCount(), 1);
    p.send(3);
    EXPECT_EQ(log, (std::vector<std::string>{ "second:value", "first:value" }));
    // The list's reference went with the last waiter; nobody reads any more.
    EXPECT_EQ(p.getFutureReferenceCount(), 0);
}

TEST(Promise, DroppedUnsetPromiseBreaksItsWaitersAndLaterReaders) {
    std::vector<std::string> log;
    Recorder<int> waiter(&log, "w");
    Future<int> reader;
    {
        Promise<int> p;
        reader = p.getFuture();
        p.getFuture().addCallbackAndClear(&waiter);
    }
    EXPECT_EQ(log, (std::vector<std::string>{ "w:broken_promise" }));
    EXPECT_TRUE(reader.isError());
    EXPECT_EQ(reader.getError().code(), error_code_broken_promise);
    EXPECT_EQ(thrownErrorCode([&] { reader.get(); }), error_code_broken_promise);
}

TEST(Promise, DroppedUnsetPromiseWithoutFuturesSendsNothing) {
    Tracked::built = 0;
    {
        Promise<Tracked> p;
        p.getFuture(); // dropped at once
    }
    EXPECT_EQ(Tracked::built, 0);
    EXPECT_EQ(Tracked::live, 0);
}

TEST(Promise, PromiseDroppedAfterNeverLeavesWaitersWaiting) {
    std::vector<std::string> log;
    Recorder<Void> waiter(&log, "w");
    Future<Void> reader;
    {
        Promise<Void> p;
        p.send(Never());
        reader = p.getFuture();
        p.getFuture().addCallbackAndClear(&waiter);
    }
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(waiter.isLinked());
    EXPECT_FALSE(reader.isReady());
    EXPECT_FALSE(reader.isError());
    waiter.remove(); // as a cancelled waiter would
    EXPECT_EQ(reader.getFutureReferenceCount(), 1);
}

TEST(Promise, SendAfterTheLastFutureWentStoresTheValueAndFiresNobody) {
    Promise<Tracked> p;
    {
        Future<Tracked> f = p.getFuture();
        f.cancel(); // a plain cell ignores it
    }
    EXPECT_EQ(p.getFutureReferenceCount(), 0);
    p.send(Tracked(4));
    EXPECT_TRUE(p.isSet());
    Future<Tracked> late = p.getFuture();
    EXPECT_EQ(late.get().v, 4);
}

TEST(Future, ReadyAndNeverFutures) {
    Future<Void> done(Void{});
    EXPECT_TRUE(done.isReady());
    EXPECT_NO_THROW(done.get());
    Future<int> never(Never{});
    EXPECT_TRUE(never.isValid());
    EXPECT_FALSE(never.isReady());
}

TEST(Future, GetOnAnErrorThrowsAnEqualError) {
    Promise<int> p;
    Future<int> f = p.getFuture();
    p.sendError(io_error().asInjectedFault());
    try {
        f.get();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_io_error);
        EXPECT_TRUE(e.isInjectedFault());
    }
}

// Every misuse of a cell is an internal error, and leaves the cell as it was.
TEST(Promise, MisuseFailsItsAssertion) {
    struct MisuseCase {
        const char* label;
        void (*misuse)(Promise<int>&);
    };
    const MisuseCase cases[] = {
        { "sendError with code 0", [](Promise<int>& p) { p.sendError(Error(0)); } },
        { "sendError with the invalid error", [](Promise<int>& p) { p.sendError(Error()); } },
        { "second send", [](Promise<int>& p) { p.send(1); p.send(2); } },
        { "send after sendError", [](Promise<int>& p) { p.sendError(io_error()); p.send(2); } },
        { "send after Never", [](Promise<int>& p) { p.send(Never()); p.send(2); } },
        { "sendAndDelPromiseRef on a set cell", [](Promise<int>& p) { p.send(1); p.getPtr()->sendAndDelPromiseRef(2); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Promise<int> p;
        Future<int> f = p.getFuture();
        EXPECT_EQ(thrownErrorCode([&] { c.misuse(p); }), error_code_internal_error);
        if (f.isReady() && !f.isError()) {
            EXPECT_EQ(f.get(), 1);
        }
    }
}

// Silencing the assertions must not let a second value be built over the first.
TEST(Promise, SecondSendStillThrowsWithSilencedAssertions) {
    int saved = FLOW_KNOBS->DISABLE_ASSERTS;
    FLOW_KNOBS->DISABLE_ASSERTS = -1;
    Promise<Tracked> p;
    p.send(Tracked(1));
    EXPECT_EQ(thrownErrorCode([&] { p.send(Tracked(2)); }), error_code_internal_error);
    EXPECT_EQ(p.getFuture().get().v, 1);
    FLOW_KNOBS->DISABLE_ASSERTS = saved;
}

TEST(SAV, SendAndDelPromiseRefWithNobodyListeningFreesWithoutStoring) {
    Tracked::built = 0;
    auto* sav = new SAV<Tracked>(1, 0);
    sav->sendAndDelPromiseRef(Tracked(9)); // the argument is built, never stored
    EXPECT_EQ(Tracked::built, 1);
    EXPECT_EQ(Tracked::live, 0);
}

TEST(SAV, SendAndDelPromiseRefDeliversThenReleases) {
    std::vector<std::string> log;
    Recorder<int> waiter(&log, "w");
    auto* sav = new SAV<int>(1, 1);
    Future<int> f(sav); // adopts the one future reference
    f.getPtr()->addFutureRef();
    sav->addCallbackAndDelFutureRef(&waiter);
    sav->sendAndDelPromiseRef(5);
    EXPECT_EQ(log, (std::vector<std::string>{ "w:value" }));
    EXPECT_EQ(f.getPromiseReferenceCount(), 0);
    EXPECT_EQ(f.get(), 5);
}

// A waiter that links another waiter on the cell it is fired from: the new one
// lands at the front and runs in the same loop.
TEST(SAV, WaiterLinkedDuringFiringRunsInTheSameLoop) {
    std::vector<std::string> log;
    Recorder<int> late(&log, "late");
    struct Linker final : Callback<int> {
        std::vector<std::string>* log;
        Callback<int>* other;
        Future<int> source;
        void fire(int const&) override {
            log->push_back("linker:value");
            this->remove();
            source.addCallbackAndClear(other);
        }
    } linker;
    linker.log = &log;
    linker.other = &late;
    Promise<int> p;
    linker.source = p.getFuture();
    p.getFuture().addCallbackAndClear(&linker);
    p.send(1);
    EXPECT_EQ(log, (std::vector<std::string>{ "linker:value", "late:value" }));
}

TEST(SAV, StoredValueIsDestroyedOnceWithTheCell) {
    {
        Promise<Tracked> p;
        Future<Tracked> a = p.getFuture();
        Future<Tracked> b = a;
        p.send(Tracked(1));
        EXPECT_EQ(Tracked::live, 1);
        Future<Tracked> c = std::move(b);
        EXPECT_FALSE(b.isValid());
        a = c;
        EXPECT_EQ(a.getFutureReferenceCount(), 2);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(Promise, CopiesShareTheCellAndOnlyTheLastOneBreaksIt) {
    Future<int> f;
    {
        Promise<int> a;
        f = a.getFuture();
        {
            Promise<int> b = a;
            EXPECT_EQ(f.getPromiseReferenceCount(), 2);
        }
        EXPECT_FALSE(f.isReady());
    }
    EXPECT_EQ(f.getError().code(), error_code_broken_promise);
}

// Regression: a waiter that destroys the last promise of the cell that is
// firing it (as a coroutine resumed from `send` does with a promise in its
// frame) must not leave the firing loop on freed memory.
TEST(Promise, WaiterMayDestroyThePromiseThatFiresIt) {
    struct Destroyer final : Callback<int> {
        Promise<int>* owned = nullptr;
        std::vector<std::string>* log = nullptr;
        void fire(int const&) override {
            this->remove();
            delete owned; // the last promise and, with the list gone, the last future
            log->push_back("destroyed");
        }
    };
    std::vector<std::string> log;
    Recorder<int> earlier(&log, "earlier");
    Destroyer destroyer;
    destroyer.log = &log;
    destroyer.owned = new Promise<int>();
    Promise<int>* p = destroyer.owned;
    p->getFuture().addCallbackAndClear(&earlier);
    p->getFuture().addCallbackAndClear(&destroyer);
    p->send(1);
    EXPECT_EQ(log, (std::vector<std::string>{ "destroyed", "earlier:value" }));

    std::vector<std::string> errorLog;
    Destroyer onError;
    onError.log = &errorLog;
    onError.owned = new Promise<int>();
    struct ErrorDestroyer final : Callback<int> {
        Destroyer* d;
        void fire(int const&) override { this->remove(); }
        void error(Error) override {
            this->remove();
            delete d->owned;
            d->log->push_back("destroyed on error");
        }
    } errorDestroyer;
    errorDestroyer.d = &onError;
    onError.owned->getFuture().addCallbackAndClear(&errorDestroyer);
    onError.owned->sendError(io_error());
    EXPECT_EQ(errorLog, (std::vector<std::string>{ "destroyed on error" }));
}

namespace {

// A waiter that throws `io_error` when called, after unlinking itself when
// `unlinksFirst` (a well-behaved waiter that then fails), or while still
// linked (one that breaks the unlinking rule too).
template <class T>
struct Thrower final : Callback<T> {
    std::vector<std::string>* log;
    bool unlinksFirst;
    Thrower(std::vector<std::string>* log, bool unlinksFirst) : log(log), unlinksFirst(unlinksFirst) {}
    void fire(T const&) override { fail("value"); }
    void error(Error e) override { fail(e.name()); }
    void fail(const std::string& seen) {
        log->push_back("thrower:" + seen);
        if (unlinksFirst)
            this->remove();
        throw io_error();
    }
};

template <class T>
void linkWaiter(SAV<T>* cell, Callback<T>* waiter) {
    cell->addFutureRef();
    cell->addCallbackAndDelFutureRef(waiter);
}

struct ThrowingWaiterCase {
    const char* name;
    // Sets the cell; `releasesPromise` says whether that also drops the
    // setter's promise reference.
    void (*set)(SAV<int>* cell);
    bool releasesPromise;
    const char* delivered;
};

const ThrowingWaiterCase throwingWaiterCases[] = {
    { "send", [](SAV<int>* c) { c->send(1); }, false, "value" },
    { "sendError", [](SAV<int>* c) { c->sendError(file_not_found()); }, false, "file_not_found" },
    { "sendAndDelPromiseRef", [](SAV<int>* c) { c->sendAndDelPromiseRef(1); }, true, "value" },
    { "sendErrorAndDelPromiseRef", [](SAV<int>* c) { c->sendErrorAndDelPromiseRef(file_not_found()); }, true, "file_not_found" },
    { "the last promise released unset", [](SAV<int>* c) { c->delPromiseRef(); }, true, "broken_promise" },
};

} // namespace

// Regression: a waiter that threw out of the firing loop left the loop's own
// promise reference behind (the cell leaked) and the waiters behind it were
// never called.
TEST(SAV, AThrowingWaiterLetsEveryOtherWaiterRunThenItsErrorReachesTheSetter) {
    for (const auto& c : throwingWaiterCases) {
        for (bool unlinksFirst : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (unlinksFirst ? ", thrower unlinks first" : ", thrower stays linked"));
            const int64_t before = liveAllocations();
            std::vector<std::string> log;
            {
                Recorder<int> earlier(&log, "earlier"), later(&log, "later");
                Thrower<int> thrower(&log, unlinksFirst);
                auto* cell = new SAV<int>(1, 0);
                linkWaiter<int>(cell, &earlier);
                linkWaiter<int>(cell, &thrower);
                linkWaiter<int>(cell, &later);
                EXPECT_EQ(thrownErrorCode([&] { c.set(cell); }), error_code_io_error);
                const std::string seen = std::string(":") + c.delivered;
                EXPECT_EQ(log, (std::vector<std::string>{ "later" + seen, "thrower" + seen, "earlier" + seen }));
                EXPECT_FALSE(thrower.isLinked());
                if (!c.releasesPromise) {
                    EXPECT_EQ(cell->promises, 1);
                    cell->delPromiseRef();
                }
            }
            EXPECT_EQ(liveAllocations(), before) << "the cell was left behind";
        }
    }
}

// A promise dropped in a destructor cannot throw: the exception of a waiter
// that fails on its broken_promise goes to the firing that dropped it, once
// every waiter of both cells has run.
TEST(SAV, AWaiterThrowingOnABrokenPromiseReachesTheEnclosingSetter) {
    struct Dropper final : Callback<int> {
        std::vector<std::string>* log = nullptr;
        Promise<int>* inner = nullptr;
        void fire(int const&) override {
            this->remove();
            log->push_back("dropper:value");
            delete inner;
        }
    };
    const int64_t before = liveAllocations();
    std::vector<std::string> log;
    {
        Recorder<int> innerEarlier(&log, "inner earlier"), outerEarlier(&log, "outer earlier");
        Thrower<int> thrower(&log, true);
        Dropper dropper;
        dropper.log = &log;
        dropper.inner = new Promise<int>();
        linkWaiter<int>(dropper.inner->getPtr(), &innerEarlier);
        linkWaiter<int>(dropper.inner->getPtr(), &thrower);
        Promise<int> outer;
        linkWaiter<int>(outer.getPtr(), &outerEarlier);
        linkWaiter<int>(outer.getPtr(), &dropper);
        EXPECT_EQ(thrownErrorCode([&] { outer.send(1); }), error_code_io_error);
        EXPECT_EQ(log,
                  (std::vector<std::string>{ "dropper:value",
                                             "thrower:broken_promise",
                                             "inner earlier:broken_promise",
                                             "outer earlier:value" }));
        // Nothing is left over for a later, unrelated firing.
        Recorder<int> bystander(&log, "bystander");
        Promise<int> unrelated;
        linkWaiter<int>(unrelated.getPtr(), &bystander);
        EXPECT_EQ(thrownErrorCode([&] { unrelated.send(2); }), -1);
    }
    EXPECT_EQ(liveAllocations(), before);
}
