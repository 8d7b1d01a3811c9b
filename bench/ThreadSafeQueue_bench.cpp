// Many producers hand values to one spinning consumer, as other threads hand
// tasks to the network thread: ThreadSafeQueue against moodycamel's
// ConcurrentQueue, 1, 2 and 4 producers. CPU time is the whole process's, so
// producers and consumer count alike.

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <concurrentqueue/concurrentqueue.h>

#include "BenchRatio.h"
#include "flow/ThreadSafeQueue.h"

namespace {

// The element of the network's hand-over queue: a priority and a task pointer.
using Item = std::pair<int, void*>;

// Each iteration hands over 1 << 18 = 262144 items, split evenly among the producers: 262144,
// 131072 or 65536 each for 1, 2 or 4 producers, so integer division loses none of them.
constexpr int itemsPerIteration = 1 << 18;

// Adapts ThreadSafeQueue to the same push and pop-into-reference interface as MoodycamelQueue, so
// BM_HandOff can drive either one. pop reports false when the queue's pop returns an empty
// Optional, and the consumer loop then simply tries again.
struct FlowQueue {
    ThreadSafeQueue<Item> q;
    void push(Item v) { q.push(v); }
    bool pop(Item& out) {
        Optional<Item> v = q.pop();
        if (!v.present())
            return false;
        out = v.get();
        return true;
    }
};

struct MoodycamelQueue {
    moodycamel::ConcurrentQueue<Item> q;
    void push(Item v) { q.enqueue(v); }
    // try_dequeue returns false when nothing can be taken, which keeps the same retry contract as
    // FlowQueue::pop.
    bool pop(Item& out) { return q.try_dequeue(out); }
};

// The queue lives across iterations. This works because each iteration's consumer pops exactly as
// many items as were pushed, so the queue is empty again when the next iteration's producers
// start. The benchmark's own thread is the single consumer.
template <class Queue>
void BM_HandOff(benchmark::State& state) {
    const int producers = int(state.range(0));
    const int perProducer = itemsPerIteration / producers;
    Queue queue;
    for (auto _ : state) {
        std::atomic<bool> go{ false };
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; p++) {
            // The producer index p is captured by value because the loop variable keeps changing.
            // Each item carries its producer's index in first and its sequence number in second.
            threads.emplace_back([&, p] {
                // Acquire pairs with the release below: start together.
                while (!go.load(std::memory_order_acquire))
                    std::this_thread::yield();
                for (int i = 0; i < perProducer; i++)
                    queue.push(Item(p, reinterpret_cast<void*>(intptr_t(i))));
            });
        }
        go.store(true, std::memory_order_release);
        long long sum = 0;
        Item v;
        // The consumer spins without sleeping: a failed pop just loops again. The loop ends only
        // when every item has arrived, so that busy-waiting counts toward the process CPU time.
        for (int received = 0; received < perProducer * producers;) {
            if (queue.pop(v)) {
                // For 2 producers, the 131072 items from producer 1 add 131072 to the sum.
                // DoNotOptimize on the sum keeps every pop's result in use.
                sum += v.first;
                ++received;
            }
        }
        // By this point every item has been received, so every producer has finished its pushes
        // and the joins wait only for the threads to exit.
        for (auto& t : threads)
            t.join();
        benchmark::DoNotOptimize(sum);
    }
    // perProducer is widened to int64_t so that the product is formed in 64 bits.
    state.SetItemsProcessed(state.iterations() * int64_t(perProducer) * producers);
}

// MeasureProcessCPUTime and UseRealTime add "/process_time/real_time" to the registered names, and
// the Ratio objects below must spell those names exactly.
BENCHMARK(BM_HandOff<FlowQueue>)->Arg(1)->Arg(2)->Arg(4)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_HandOff<MoodycamelQueue>)->Arg(1)->Arg(2)->Arg(4)->MeasureProcessCPUTime()->UseRealTime();

const flowbench::Ratio ratio1("ThreadSafeQueue/moodycamel, 1 producer",
                              "BM_HandOff<FlowQueue>/1/process_time/real_time",
                              "BM_HandOff<MoodycamelQueue>/1/process_time/real_time",
                              2.0);
const flowbench::Ratio ratio2("ThreadSafeQueue/moodycamel, 2 producers",
                              "BM_HandOff<FlowQueue>/2/process_time/real_time",
                              "BM_HandOff<MoodycamelQueue>/2/process_time/real_time",
                              0.25);
const flowbench::Ratio ratio4("ThreadSafeQueue/moodycamel, 4 producers",
                              "BM_HandOff<FlowQueue>/4/process_time/real_time",
                              "BM_HandOff<MoodycamelQueue>/4/process_time/real_time",
                              0.25);

} // namespace

FLOW_BENCH_MAIN();
