// flow-test-label: cross-thread
#include "flow/ThreadPrimitives.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Event, BlockAfterSetReturnsAtOnce) {
    Event e;
    e.set();
    e.block();
    e.block(); // stays set
}

TEST(Event, BlockedThreadWakesOnSetAndSeesTheSettersWrites) {
    for (int round = 0; round < 50; ++round) {
        Event e;
        int payload = 0; // plain: published by set(), read after block()
        std::thread waiter([&] {
            e.block();
            EXPECT_EQ(payload, 42);
        });
        if (round % 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // let the waiter reach the sleep path
        payload = 42;
        e.set();
        waiter.join();
    }
}

TEST(Event, EveryBlockedThreadIsWoken) {
    Event e;
    std::atomic<int> woken{ 0 };
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&] {
            e.block();
            woken.fetch_add(1, std::memory_order_relaxed);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    e.set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 6);
}

// Regression: a second set() takes the counter below 0; waiters must still
// pass instead of blocking for ever.
TEST(Event, RepeatedSetStillReleasesWaiters) {
    Event e;
    e.set();
    e.set();
    std::thread waiter([&] { e.block(); });
    waiter.join();
    e.block();
}

TEST(Mutex, OwnerCanEnterAgainAndNeedsAsManyLeaves) {
    Mutex m;
    m.enter();
    m.enter();
    std::atomic<bool> otherGotIn{ false };
    std::thread other([&] {
        m.enter();
        otherGotIn.store(true, std::memory_order_release);
        m.leave();
    });
    m.leave();
    // Still held once: the other thread must not get in (a wrong lock may
    // slip past this check now and then, but a right one never fails it).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(otherGotIn.load(std::memory_order_acquire));
    m.leave();
    other.join();
    EXPECT_TRUE(otherGotIn.load(std::memory_order_acquire));
}

TEST(Mutex, GuardsPlainDataAcrossThreads) {
    Mutex m;
    long counter = 0; // plain: TSan reports any unguarded access
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                m.enter();
                m.enter();
                ++counter;
                m.leave();
                m.leave();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

TEST(ThreadSpinLock, FillsACacheLineAndGuardsPlainDataAcrossThreads) {
    static_assert(alignof(ThreadSpinLock) == 64 && sizeof(ThreadSpinLock) == 64);
    ThreadSpinLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                ThreadSpinLockHolder hold(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

TEST(ThreadSpinLockDeathTest, DestroyingAHeldLockReportsAndAborts) {
    EXPECT_DEATH(
        {
            auto* lock = new ThreadSpinLock;
            lock->enter();
            delete lock;
        },
        "isLocked.test_and_set");
}

} // namespace
