// FlowLock, AsyncVar and AsyncTrigger on the test network.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/CodeProbe.h"
#include "flow/genericactors.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"

namespace {

constexpr TaskPriority P = TaskPriority::PostHandshake;

// Hits of the probe at the site where a granted taker gives its units back.
unsigned releaseProbeHits() {
    for (const probe::ICodeProbe* p : probe::detail::registeredProbes()) {
        if (std::string(p->comment()) ==
            "If we get cancelled here, we are holding the lock but the caller doesn't know, so release it")
            return p->hitCount();
    }
    return 0;
}

int errorCodeOf(const Future<Void>& f) {
    return f.isError() ? f.getError().code() : -1;
}

class FlowLockTest : public testing::Test {
protected:
    TestNetwork net;
};

} // namespace

TEST_F(FlowLockTest, AdmitsUpToItsPermitsAndGrantsOnRelease) {
    FlowLock lock(2);
    Future<Void> a = lock.take(P, 1);
    Future<Void> b = lock.take(P, 1);
    // No yield is due: admitted takers complete within the call.
    EXPECT_TRUE(a.isReady());
    EXPECT_TRUE(b.isReady());
    Future<Void> c = lock.take(P, 1);
    net.runUntilIdle();
    EXPECT_FALSE(c.isReady());
    EXPECT_EQ(lock.waitersCount(), 1);
    lock.release(1);
    EXPECT_EQ(lock.activePermits(), 2);
    EXPECT_EQ(lock.waitersCount(), 0);
    // A granted taker passes through the run loop before it continues.
    EXPECT_FALSE(c.isReady());
    net.runUntilIdle();
    EXPECT_TRUE(c.isReady());
    EXPECT_FALSE(c.isError());
}

TEST_F(FlowLockTest, AFittingTakerPassesALargeOldestWaiterThatBlocksTheRest) {
    FlowLock lock(2);
    Future<Void> first = lock.take(P, 1);
    Future<Void> big = lock.take(P, 2);
    Future<Void> small = lock.take(P, 1); // fits: admitted past the queued one
    EXPECT_TRUE(small.isReady());
    EXPECT_EQ(lock.activePermits(), 2);
    lock.release(1);
    EXPECT_EQ(lock.waitersCount(), 1); // active 1: the large waiter still does not fit
    lock.release(1);
    EXPECT_EQ(lock.activePermits(), 2);
    net.runUntilIdle();
    EXPECT_TRUE(big.isReady());
}

TEST_F(FlowLockTest, AnIdleLockAdmitsATakerLargerThanItsPermits) {
    FlowLock lock(2);
    Future<Void> f = lock.take(P, 5);
    EXPECT_TRUE(f.isReady());
    EXPECT_EQ(lock.activePermits(), 5);
    FlowLock::Releaser releaser(lock, 5);
}

TEST_F(FlowLockTest, ReleaseChecksWhatIsActive) {
    FlowLock lock(2);
    lock.release(0);
    takeCapturedTraceEvents();
    EXPECT_THROW(lock.release(1), Error);
    std::string reportedFile;
    for (const auto& ev : takeCapturedTraceEvents()) {
        if (eventField(ev, "Type") == "InternalError" &&
            eventField(ev, "FailedAssertion") == "(active > 0 || amount == 0) && active - amount >= 0")
            reportedFile = eventField(ev, "File");
    }
    EXPECT_TRUE(reportedFile.ends_with("flow/include/flow/genericactors.h")) << reportedFile;
    EXPECT_EQ(lock.activePermits(), 0);
    Future<Void> f = lock.take(P, 1);
    EXPECT_THROW(lock.release(2), Error);
    EXPECT_EQ(lock.activePermits(), 1);
    {
        FlowLock::Releaser releaser(lock, 1);
    }
    EXPECT_EQ(lock.activePermits(), 0);
}

// Regression: a releaser asked for more than it held gave back what it held
// and reported nothing.
TEST_F(FlowLockTest, AReleaserRefusesToGiveBackMoreThanItHolds) {
    FlowLock lock(4);
    Future<Void> f = lock.take(P, 3);
    ASSERT_TRUE(f.isReady());
    FlowLock::Releaser releaser(lock, 3);
    EXPECT_THROW(releaser.release(4), Error);
    EXPECT_EQ(lock.activePermits(), 3);
    releaser.release(1);
    EXPECT_EQ(lock.activePermits(), 2);
    releaser.release(); // all that is left
    EXPECT_EQ(lock.activePermits(), 0);
    EXPECT_THROW(releaser.release(1), Error);
}

// Regression: a releaser whose units were already given back through the
// lock let the lock's failed assertion escape its destructor, ending the
// process.
TEST_F(FlowLockTest, AReleaserOutlivingItsUnitsReportsWithoutEndingTheProcess) {
    FlowLock lock(2);
    Future<Void> f = lock.take(P, 2);
    ASSERT_TRUE(f.isReady());
    takeCapturedTraceEvents();
    {
        FlowLock::Releaser releaser(lock, 2);
        lock.release(2);
    }
    bool reported = false;
    for (const auto& ev : takeCapturedTraceEvents()) {
        if (eventField(ev, "FailedAssertion") == "(active > 0 || amount == 0) && active - amount >= 0")
            reported = true;
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(lock.activePermits(), 0);
}

TEST_F(FlowLockTest, CancellingTheOldestQueuedTakerGrantsThoseBehindIt) {
    FlowLock lock(2);
    Future<Void> held = lock.take(P, 1);
    Future<Void> big = lock.take(P, 2);
    Future<Void> small = lock.take(P, 1);
    EXPECT_TRUE(small.isReady()); // fits at once
    Future<Void> another = lock.take(P, 1);
    EXPECT_EQ(lock.waitersCount(), 2);
    lock.release(1);
    EXPECT_EQ(lock.waitersCount(), 2); // `big` blocks the queue
    big = Future<Void>();
    EXPECT_EQ(lock.waitersCount(), 0);
    EXPECT_EQ(lock.activePermits(), 2);
    net.runUntilIdle();
    EXPECT_TRUE(another.isReady());
}

// Cancelling a taker in each phase gives back exactly what was counted.
TEST_F(FlowLockTest, CancellationInEachPhaseGivesBackWhatWasCounted) {
    enum class Phase { Yielding, Queued, Granted };
    struct Case {
        const char* label;
        Phase phase;
    };
    const Case cases[] = { { "yielding", Phase::Yielding }, { "queued", Phase::Queued }, { "granted", Phase::Granted } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FlowLock lock(1);
        Future<Void> holder;
        if (c.phase != Phase::Yielding) {
            holder = lock.take(P, 1);
            EXPECT_TRUE(holder.isReady());
        }
        net.setYieldDue(c.phase == Phase::Yielding);
        Future<Void> taker = lock.take(P, 1);
        net.setYieldDue(false);
        EXPECT_FALSE(taker.isReady());
        if (c.phase == Phase::Granted) {
            lock.release(1); // grants `taker`, which now waits out its zero delay
            EXPECT_EQ(lock.activePermits(), 1);
        }
        unsigned hitsBefore = releaseProbeHits();
        taker = Future<Void>();
        EXPECT_EQ(releaseProbeHits() - hitsBefore, c.phase == Phase::Granted ? 1u : 0u);
        int64_t expected = c.phase == Phase::Queued ? 1 : 0;
        EXPECT_EQ(lock.activePermits(), expected);
        EXPECT_EQ(lock.waitersCount(), 0);
        net.runUntilIdle();
        if (c.phase == Phase::Queued)
            lock.release(1);
    }
}

// Regression: destroying a lock with a yielding taker and a queued taker
// crashed when the yielding taker's release granted the queued one while the
// lock was going away.
TEST_F(FlowLockTest, DestructionWithWaitersInEveryPhaseFailsThemAll) {
    auto lock = std::make_unique<FlowLock>(1);
    net.setYieldDue(true);
    Future<Void> yielding = lock->take(P, 1);
    net.setYieldDue(false);
    Future<Void> queued = lock->take(P, 1);
    Future<Void> queuedToo = lock->take(P, 1);
    EXPECT_FALSE(yielding.isReady());
    EXPECT_EQ(lock->waitersCount(), 2);
    lock.reset();
    EXPECT_EQ(errorCodeOf(yielding), error_code_broken_promise);
    EXPECT_EQ(errorCodeOf(queued), error_code_broken_promise);
    EXPECT_EQ(errorCodeOf(queuedToo), error_code_broken_promise);
    net.runUntilIdle();

    // A granted taker waiting out its delay.
    lock = std::make_unique<FlowLock>(1);
    Future<Void> first = lock->take(P, 1);
    Future<Void> granted = lock->take(P, 1);
    lock->release(1);
    EXPECT_FALSE(granted.isReady());
    lock.reset();
    EXPECT_EQ(errorCodeOf(granted), error_code_broken_promise);
    net.runUntilIdle();
}

TEST(AsyncVar, ChangesWakeWaitersWhoSeeTheNewValue) {
    TestNetwork net;
    AsyncVar<int> var(1);
    std::vector<int> seen;
    auto watch = [&]() -> Future<Void> {
        co_await var.whenChanged();
        seen.push_back(var.get());
    };
    Future<Void> w1 = watch();
    var.set(1); // equal: nothing happens
    EXPECT_FALSE(w1.isReady());
    var.setUnconditional(1); // wakes even when equal
    EXPECT_TRUE(w1.isReady());
    Future<Void> w2 = watch();
    var.set(2);
    EXPECT_TRUE(w2.isReady());
    EXPECT_EQ(seen, (std::vector<int>{ 1, 2 }));

    // A future taken after a change waits for the next one.
    Future<Void> next = var.whenChanged();
    EXPECT_FALSE(next.isReady());
    var.trigger();
    EXPECT_TRUE(next.isReady());
    EXPECT_EQ(var.get(), 2);
}

TEST(AsyncVar, DestructionBreaksPendingWaiters) {
    TestNetwork net;
    Future<Void> changed;
    Future<Void> triggered;
    {
        AsyncVar<std::string> var("a");
        AsyncTrigger trigger;
        changed = var.whenChanged();
        triggered = trigger.whenTriggered();
    }
    EXPECT_EQ(errorCodeOf(changed), error_code_broken_promise);
    EXPECT_EQ(errorCodeOf(triggered), error_code_broken_promise);

    AsyncTrigger trigger;
    Future<Void> a = trigger.whenTriggered();
    Future<Void> b = trigger.whenTriggered();
    trigger.trigger();
    EXPECT_TRUE(a.isReady() && b.isReady());
    EXPECT_FALSE(trigger.whenTriggered().isReady());
}
