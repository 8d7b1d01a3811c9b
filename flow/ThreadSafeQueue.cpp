#include "flow/ThreadSafeQueue.h"

#include <sched.h>

#include <cstdio>

#include "flow/IRandom.h"
#include "flow/Platform.h"
#include "flow/UnitTest.h"
#include "flow/network.h"

// The queue is a template; this file carries its registered unit tests.

TEST_CASE("flow/Net2/ThreadSafeQueue/Interface") {
    ThreadSafeQueue<int> tq;
    ASSERT(!tq.pop().present());
    ASSERT(tq.canSleep());
    ASSERT(tq.push(1) == true);
    ASSERT(!tq.canSleep());
    ASSERT(!tq.canSleep());
    ASSERT(tq.push(2) == false);
    ASSERT(tq.push(3) == false);
    ASSERT(tq.pop().get() == 1);
    ASSERT(tq.pop().get() == 2);
    ASSERT(tq.push(4) == false);
    ASSERT(tq.pop().get() == 3);
    ASSERT(tq.pop().get() == 4);
    ASSERT(!tq.pop().present());
    ASSERT(tq.canSleep());
    return Void();
}

namespace {

// One producer of the threaded test. The producer thread writes `produced`;
// the consumer writes `consumed` and reads `produced` only after the join.
struct QueueTestProducer {
    int threadId = 0;
    int toProduce = 0;
    int produced = 0;
    int consumed = 0;
    ThreadSafeQueue<int>* queue = nullptr;
    THREAD_HANDLE thread{};

    int nextConsumed() { return (threadId << 20) + consumed++; }

    void checkDone() const {
        ASSERT_EQ(produced, toProduce);
        ASSERT_EQ(consumed, produced);
    }
};

void* queueTestProducerMain(void* arg) {
    QueueTestProducer& s = *static_cast<QueueTestProducer*>(arg);
    std::printf("Thread%d\n", s.threadId);
    int delay = 0;
    while (s.produced < s.toProduce) {
        s.queue->push((s.threadId << 20) + s.produced);
        ++s.produced;
        if (delay == 0) {
            sched_yield();
            delay = nondeterministicRandom()->randomInt(0, 100);
        } else {
            --delay;
        }
    }
    std::printf("T%dDone\n", s.threadId);
    return nullptr;
}

} // namespace

TEST_CASE("flow/Net2/ThreadSafeQueue/Threaded") {
    ThreadSafeQueue<int> tq;
    QueueTestProducer producers[3];
    const int toProduce[3] = { 1000000, 100000, 1000000 };
    int total = 0;
    for (int i = 0; i < 3; i++) {
        producers[i].threadId = i;
        producers[i].toProduce = toProduce[i];
        producers[i].queue = &tq;
        total += toProduce[i];
    }
    // Through the network when there is one; its startThread only forwards to
    // the platform's, which runners without a network call directly.
    for (auto& s : producers) {
        s.thread = g_network ? g_network->startThread(&queueTestProducerMain, &s, 0, nullptr)
                             : startThread(&queueTestProducerMain, &s, 0, nullptr);
    }

    int consumed = 0;
    while (consumed < total) {
        Optional<int> popped = tq.pop();
        if (!popped.present()) {
            sched_yield();
            continue;
        }
        const int v = popped.get();
        QueueTestProducer& s = producers[v >> 20];
        ASSERT(v == s.nextConsumed());
        if (++consumed % 4 == 0)
            tq.canSleep();
    }

    for (auto& s : producers)
        waitThread(s.thread);
    for (auto& s : producers)
        s.checkDone();
    return Void();
}
