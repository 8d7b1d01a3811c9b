// flow-test-label: cross-thread
#include "flow/ThreadSafeQueue.h"

#include <atomic>
#include <cstring>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/UnitTest.h"

// Stops a push between its two steps: the head is exchanged, the link to the
// new node not yet made.
struct detail::ThreadSafeQueueTestAccess {
    template <class T>
    static auto beginPush(ThreadSafeQueue<T>& q, T value) {
        auto* node = ThreadSafeQueue<T>::newNode(std::move(value));
        auto* previous = q.head.exchange(node, std::memory_order_seq_cst);
        return std::make_pair(node, previous);
    }
    template <class T, class Pair>
    static void finishPush(ThreadSafeQueue<T>&, Pair halfDone) {
        halfDone.second->next.store(halfDone.first, std::memory_order_release);
    }
    // Bytes between the head and the nearest consumer field.
    template <class T>
    static std::ptrdiff_t headToConsumerBytes(ThreadSafeQueue<T>& q) {
        auto* head = reinterpret_cast<const char*>(&q.head);
        auto* tail = reinterpret_cast<const char*>(&q.tail);
        return tail - head;
    }
    // Bytes of the queue before its head.
    template <class T>
    static std::ptrdiff_t bytesBeforeHead(ThreadSafeQueue<T>& q) {
        return reinterpret_cast<const char*>(&q.head) - reinterpret_cast<const char*>(&q);
    }
    // Pushes the sleep marker behind itself: a chain no real sequence makes.
    template <class T>
    static void pushMarkerAgain(ThreadSafeQueue<T>& q) {
        q.sleepMarker.next.store(nullptr, std::memory_order_relaxed);
        q.pushNode(&q.sleepMarker);
    }
    // Puts the stub behind the last node, as the consumer does when it takes
    // the last value, but without taking it: the chain a producer makes by
    // pushing just between the consumer's check and its stub push.
    template <class T>
    static void pushStubBehindLast(ThreadSafeQueue<T>& q) {
        q.stub.next.store(nullptr, std::memory_order_relaxed);
        q.pushNode(&q.stub);
    }
    // Puts a queue without value nodes back to its new state.
    template <class T>
    static void resetEmpty(ThreadSafeQueue<T>& q) {
        q.stub.next.store(nullptr, std::memory_order_relaxed);
        q.sleepMarker.next.store(nullptr, std::memory_order_relaxed);
        q.head.store(&q.stub, std::memory_order_relaxed);
        q.tail = &q.stub;
        q.sleeping = false;
    }
};

namespace {

using Access = detail::ThreadSafeQueueTestAccess;

// Runs a test that the runtime registers, by name, and fails unless it is ready
// with a value.
void runRegistered(const char* name) {
    for (UnitTest* t = g_unittests.tests; t; t = t->next) {
        if (std::strcmp(t->name, name) != 0)
            continue;
        Future<Void> result = t->func(UnitTestParameters());
        GTEST_ASSERT_EQ(result.isReady(), true);
        EXPECT_FALSE(result.isError()) << "error " << result.getError().code();
        return;
    }
    ADD_FAILURE() << "no registered unit test named " << name;
}

} // namespace

TEST(ThreadSafeQueue, RegisteredInterfaceSequence) {
    runRegistered("flow/Net2/ThreadSafeQueue/Interface");
}

TEST(ThreadSafeQueue, RegisteredThreadedProducersKeepTheirOrder) {
    runRegistered("flow/Net2/ThreadSafeQueue/Threaded");
}

// Producers contend for the head: wherever the queue lies, no other field of
// it, nor of the object around it, may share the head's cache line.
TEST(ThreadSafeQueue, HeadHasACacheLineOfItsOwn) {
    ThreadSafeQueue<int> q;
    EXPECT_GE(Access::bytesBeforeHead(q), std::ptrdiff_t(64 - sizeof(void*)));
    EXPECT_GE(Access::headToConsumerBytes(q), 64);
}

// A producer stopped between its two steps: its value is invisible, and so is
// the value linked just before it (pop cannot take the last linked node while
// the head has moved past it). Both come out, in order, once the link is made.
TEST(ThreadSafeQueue, PopDuringAHalfDonePushReturnsNothing) {
    ThreadSafeQueue<int> q;
    auto half = Access::beginPush(q, 1);
    EXPECT_FALSE(q.pop().present());
    Access::finishPush(q, half);
    Optional<int> v = q.pop();
    GTEST_ASSERT_EQ(v.present(), true);
    EXPECT_EQ(v.get(), 1);
    EXPECT_FALSE(q.pop().present());

    q.push(2);
    auto half3 = Access::beginPush(q, 3);
    EXPECT_FALSE(q.pop().present());
    EXPECT_FALSE(q.pop().present());
    Access::finishPush(q, half3);
    EXPECT_EQ(q.pop().get(), 2);
    EXPECT_EQ(q.pop().get(), 3);
    EXPECT_FALSE(q.pop().present());
    EXPECT_TRUE(q.canSleep());
}

// A producer that gets in between the consumer's emptiness check and its
// marker push: canSleep says false and the marker follows the value.
TEST(ThreadSafeQueue, CanSleepFalseWhenAPushRacesTheMarker) {
    ThreadSafeQueue<int> q;
    auto half = Access::beginPush(q, 7);
    // The stub still looks empty from the consumer's side, but the head moved.
    EXPECT_FALSE(q.canSleep());
    EXPECT_FALSE(q.canSleep()); // announced: further calls say false
    Access::finishPush(q, half);
    EXPECT_EQ(q.pop().get(), 7);
    EXPECT_FALSE(q.pop().present()); // passes the marker, withdraws the announcement
    EXPECT_TRUE(q.canSleep());
    EXPECT_TRUE(q.push(8)); // the marker is the head: wake the consumer
    EXPECT_FALSE(q.push(9));
    EXPECT_EQ(q.pop().get(), 8);
    EXPECT_EQ(q.pop().get(), 9);
}

// The marker met again right after being passed means the chain is broken:
// pop raises internal_error instead of reading a value out of a bare link.
TEST(ThreadSafeQueue, BrokenChainRaisesInternalError) {
    ThreadSafeQueue<int> q;
    ASSERT_TRUE(q.canSleep());
    Access::pushMarkerAgain(q);
    try {
        q.pop();
        ADD_FAILURE() << "pop over a broken chain did not throw";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_internal_error);
    }
    Access::resetEmpty(q);
}

namespace {

std::vector<int> popAll(ThreadSafeQueue<int>& q, ThreadSafeQueue<int>::DrainBound& bound) {
    std::vector<int> out;
    for (Optional<int> v = q.pop(bound); v.present(); v = q.pop(bound))
        out.push_back(v.get());
    return out;
}

std::vector<int> popAll(ThreadSafeQueue<int>& q) {
    std::vector<int> out;
    for (Optional<int> v = q.pop(); v.present(); v = q.pop())
        out.push_back(v.get());
    return out;
}

struct DrainBoundCase {
    const char* name;
    // Brings the queue to the state in which the bound is made.
    void (*before)(ThreadSafeQueue<int>& q);
    std::vector<int> pushedAfter;
    std::vector<int> withinBound;
    std::vector<int> afterwards;
};

const DrainBoundCase drainBoundCases[] = {
    { "values", [](ThreadSafeQueue<int>& q) { q.push(1), q.push(2), q.push(3); }, { 4, 5 }, { 1, 2, 3 }, { 4, 5 } },
    { "an empty queue", [](ThreadSafeQueue<int>&) {}, { 1 }, {}, { 1 } },
    { "values behind the sleep marker",
      [](ThreadSafeQueue<int>& q) {
          EXPECT_TRUE(q.canSleep());
          EXPECT_TRUE(q.push(1));
      },
      { 2 },
      { 1 },
      { 2 } },
    { "nothing but the sleep marker", [](ThreadSafeQueue<int>& q) { EXPECT_TRUE(q.canSleep()); }, { 1 }, {}, { 1 } },
    { "a value with the stub behind it",
      [](ThreadSafeQueue<int>& q) {
          q.push(1);
          q.push(2);
          EXPECT_EQ(q.pop().get(), 1);
          Access::pushStubBehindLast(q);
      },
      { 3 },
      { 2 },
      { 3 } },
};

} // namespace

// A drain bound covers what was queued when it was made, in order; values
// pushed later wait for a later drain, whatever marks the end of the chain.
TEST(ThreadSafeQueue, DrainBoundCoversWhatWasQueuedWhenItWasMade) {
    for (const auto& c : drainBoundCases) {
        SCOPED_TRACE(c.name);
        ThreadSafeQueue<int> q;
        c.before(q);
        auto bound = q.drainBound();
        for (int v : c.pushedAfter)
            q.push(v);
        EXPECT_EQ(popAll(q, bound), c.withinBound);
        EXPECT_TRUE(bound.reached());
        EXPECT_FALSE(q.pop(bound).present());
        EXPECT_EQ(popAll(q), c.afterwards);
        // Passing the marker withdrew the announcement.
        EXPECT_TRUE(q.canSleep());
    }
}

// A producer that pushes one value for every value the drain takes would keep
// an unbounded drain going for ever; a bounded one ends with what was queued.
TEST(ThreadSafeQueue, DrainBoundEndsThoughEveryPopIsMatchedByAPush) {
    ThreadSafeQueue<int> q;
    int next = 0;
    for (; next < 3; ++next)
        q.push(next);
    auto bound = q.drainBound();
    std::vector<int> taken;
    for (Optional<int> v = q.pop(bound); v.present() && taken.size() < 100; v = q.pop(bound)) {
        taken.push_back(v.get());
        q.push(next++);
    }
    EXPECT_EQ(taken, (std::vector<int>{ 0, 1, 2 }));
    EXPECT_EQ(popAll(q), (std::vector<int>{ 3, 4, 5 }));
}

// A push that has swapped the head but not linked its node holds back the
// values behind it, bound or not; once linked they come out within the bound.
TEST(ThreadSafeQueue, DrainBoundWaitsOutAHalfDonePushItCovers) {
    ThreadSafeQueue<int> q;
    q.push(1);
    auto half = Access::beginPush(q, 2);
    auto bound = q.drainBound();
    EXPECT_FALSE(q.pop(bound).present());
    EXPECT_FALSE(bound.reached());
    Access::finishPush(q, half);
    q.push(3);
    EXPECT_EQ(popAll(q, bound), (std::vector<int>{ 1, 2 }));
    EXPECT_EQ(popAll(q), (std::vector<int>{ 3 }));
}

// Producers push without pause while the consumer drains with bounds: each
// drain takes only values whose push began before its bound was made (a
// producer counts a value before pushing it, so the count read after the
// bound covers every value the bound does), and each producer's values come
// out in order.
TEST(ThreadSafeQueue, BoundedDrainsNeverTakeValuesPushedAfterTheirBound) {
    constexpr int producers = 4;
    constexpr int perProducer = 50000;
    ThreadSafeQueue<int> q;
    std::atomic<int> announced[producers] = {};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; i++) {
                // Release, then the push's exchange: a consumer whose bound
                // covers this value synchronises with that exchange and so
                // sees the count.
                announced[p].store(i + 1, std::memory_order_release);
                q.push(p * perProducer + i);
            }
        });
    }
    std::vector<int> next(producers);
    for (int p = 0; p < producers; p++)
        next[p] = p * perProducer;
    int consumed = 0;
    int drains = 0;
    while (consumed < producers * perProducer) {
        auto bound = q.drainBound();
        int counted[producers];
        for (int p = 0; p < producers; p++)
            counted[p] = announced[p].load(std::memory_order_acquire);
        ++drains;
        for (Optional<int> v = q.pop(bound); v.present(); v = q.pop(bound)) {
            const int p = v.get() / perProducer;
            const int i = v.get() % perProducer;
            GTEST_ASSERT_EQ(v.get(), next[p]);
            GTEST_ASSERT_LT(i, counted[p]) << "taken although pushed after the bound (drain " << drains << ")";
            ++next[p];
            ++consumed;
        }
        std::this_thread::yield();
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(q.pop().present());
}

// Values larger than a 64-byte node and move-only values; whatever is left at
// destruction is freed (ASan reports a leak or an overflow otherwise).
TEST(ThreadSafeQueue, LargeAndMoveOnlyValuesAndDestructionFreesTheRest) {
    struct Big {
        char bytes[200];
    };
    {
        ThreadSafeQueue<Big> q;
        for (int i = 0; i < 10; i++) {
            Big b;
            std::memset(b.bytes, 'a' + i, sizeof(b.bytes));
            q.push(b);
        }
        for (int i = 0; i < 5; i++) {
            Big b = q.pop().get();
            EXPECT_EQ(b.bytes[0], 'a' + i);
            EXPECT_EQ(b.bytes[199], 'a' + i);
        }
    }
    {
        ThreadSafeQueue<std::unique_ptr<std::string>> q;
        for (int i = 0; i < 100; i++)
            q.push(std::make_unique<std::string>(64, char('0' + i % 10)));
        EXPECT_EQ(*q.pop().get(), std::string(64, '0'));
        q.canSleep();
    }
}

// The sleep protocol end to end: the consumer blocks whenever canSleep allows
// it, producers wake it when push says so. A lost wake-up hangs the test.
TEST(ThreadSafeQueue, SleepingConsumerIsAlwaysWoken) {
    constexpr int producers = 4;
    constexpr int perProducer = 20000;
    ThreadSafeQueue<int> q;
    std::counting_semaphore<> wake(0);
    std::atomic<int> wakeups{ 0 };

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; i++) {
                if (q.push(p * perProducer + i)) {
                    wakeups.fetch_add(1, std::memory_order_relaxed);
                    wake.release();
                }
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        });
    }

    std::vector<int> next(producers);
    for (int p = 0; p < producers; p++)
        next[p] = p * perProducer;
    int consumed = 0;
    int sleeps = 0;
    while (consumed < producers * perProducer) {
        Optional<int> v = q.pop();
        if (v.present()) {
            int p = v.get() / perProducer;
            GTEST_ASSERT_EQ(v.get(), next[p]);
            ++next[p];
            ++consumed;
            continue;
        }
        if (q.canSleep()) {
            ++sleeps;
            wake.acquire();
        }
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(q.pop().present());
    // Every true push matched one announcement; none is left unconsumed beyond one.
    EXPECT_LE(sleeps, wakeups.load() + 1);
}
