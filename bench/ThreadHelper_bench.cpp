// Cross-thread hand-offs and cross-thread futures.
//
// 1. Hand-off throughput: 1, 2 and 4 producer threads hand work to the network
//    thread with onMainThreadVoid while that thread runs it, against
//    Boost.Asio's post into an io_context run by one thread. The network is a
//    small stand-in for the run loop: it drains the hand-off queue, sends each
//    signal, and sleeps on a condition variable when the queue says it may.
// 2. Wake-up: a ThreadFuture set on one thread wakes a waiter blocked on
//    another (round trips of two cells), against std::promise/std::future.
// CPU time is the whole process's, so producers and consumer count alike.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "BenchRatio.h"
#include "flow/ThreadHelper.h"
#include "flow/ThreadSafeQueue.h"
#include "flow/network.h"

namespace {

constexpr int handOffsPerIteration = 1 << 16;

// Just enough of a network for hand-offs: the queue, the sleep protocol and a
// loop that runs handed-over tasks in arrival order.
class HandOffNetwork final : public INetwork {
public:
    HandOffNetwork() : previous(g_network), mainThread(std::this_thread::get_id()) { g_network = this; }
    ~HandOffNetwork() override {
        runPending();
        g_network = previous;
    }

    double now() const override { return 0; }
    double timer() override { return 0; }
    double timer_monotonic() override { return 0; }
    Future<Void> delay(double, TaskPriority) override { return Never(); }
    Future<Void> yield(TaskPriority) override { return Void(); }
    bool check_yield(TaskPriority) override { return false; }
    TaskPriority getCurrentTask() const override { return currentTask; }
    void setCurrentTask(TaskPriority p) override { currentTask = p; }
    void* global(int) const override { return nullptr; }
    void setGlobal(size_t, void*) override {}
    void stop() override {}
    void addStopCallback(std::function<void()>) override {}
    bool isSimulated() const override { return false; }
    bool isOnMainThread() const override { return std::this_thread::get_id() == mainThread; }
    THREAD_HANDLE startThread(void* (*func)(void*), void* arg, int stackSize, const char* name) override {
        return ::startThread(func, arg, stackSize, name);
    }
    void run() override {}
    bool checkRunnable() override { return true; }
    const TLSConfig& getTLSConfig() const override { return tlsConfig; }
    void getDiskBytes(const std::string& directory, int64_t& free, int64_t& total) override {
        ::getDiskBytes(directory, free, total);
    }

    void onMainThread(Promise<Void>&& signal, TaskPriority priority) override {
        auto* task = new PromiseTask(std::move(signal));
        if (queue.push(std::make_pair(priority, task))) {
            std::lock_guard<std::mutex> lock(wakeMutex);
            wakePending = true;
            wake.notify_one();
        }
    }

    // Runs handed-over tasks until `done()`; sleeps when the queue allows.
    template <class Done>
    void runUntil(Done done) {
        while (!done()) {
            if (runPending() > 0)
                continue;
            if (!queue.canSleep())
                continue;
            std::unique_lock<std::mutex> lock(wakeMutex);
            wake.wait(lock, [&] { return wakePending; });
            wakePending = false;
        }
    }

private:
    // From the size classes, as the run loop's own task objects.
    struct PromiseTask : FastAllocated<PromiseTask> {
        explicit PromiseTask(Promise<Void>&& p) : promise(std::move(p)) {}
        Promise<Void> promise;
    };

    int runPending() {
        int n = 0;
        for (;;) {
            Optional<std::pair<TaskPriority, PromiseTask*>> next = queue.pop();
            if (!next.present())
                return n;
            std::unique_ptr<PromiseTask> task(next.get().second);
            currentTask = next.get().first;
            task->promise.send(Void());
            ++n;
        }
    }

    INetwork* previous;
    TLSConfig tlsConfig;
    std::thread::id mainThread;
    TaskPriority currentTask = TaskPriority::Min;
    ThreadSafeQueue<std::pair<TaskPriority, PromiseTask*>> queue;
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool wakePending = false;
};

template <class Post, class Run>
void runProducers(int producers, Post post, Run runConsumer) {
    const int perProducer = handOffsPerIteration / producers;
    std::atomic<bool> go{ false };
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&] {
            // Acquire pairs with the release below: start together.
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (int i = 0; i < perProducer; i++)
                post();
        });
    }
    go.store(true, std::memory_order_release);
    runConsumer(perProducer * producers);
    for (auto& t : threads)
        t.join();
}

void BM_HandOff_OnMainThread(benchmark::State& state) {
    const int producers = int(state.range(0));
    HandOffNetwork net;
    // Only the network thread touches it.
    long long ran = 0;
    for (auto _ : state) {
        long long target = ran + (handOffsPerIteration / producers) * producers;
        runProducers(
            producers,
            [&ran] { onMainThreadVoid([&ran] { ++ran; }, TaskPriority::MainThreadHandoff); },
            [&](int) { net.runUntil([&] { return ran >= target; }); });
    }
    state.SetItemsProcessed(state.iterations() * int64_t(handOffsPerIteration / producers) * producers);
}

void BM_HandOff_AsioPost(benchmark::State& state) {
    const int producers = int(state.range(0));
    boost::asio::io_context context(1);
    auto guard = boost::asio::make_work_guard(context);
    long long ran = 0;
    for (auto _ : state) {
        long long target = ran + (handOffsPerIteration / producers) * producers;
        runProducers(
            producers,
            [&] { boost::asio::post(context, [&ran] { ++ran; }); },
            [&](int) {
                while (ran < target)
                    context.run_one();
            });
    }
    state.SetItemsProcessed(state.iterations() * int64_t(handOffsPerIteration / producers) * producers);
}

BENCHMARK(BM_HandOff_OnMainThread)->Arg(1)->Arg(2)->Arg(4)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_HandOff_AsioPost)->Arg(1)->Arg(2)->Arg(4)->MeasureProcessCPUTime()->UseRealTime();

const flowbench::Ratio handOff1("onMainThreadVoid/asio post, 1 producer",
                                "BM_HandOff_OnMainThread/1/process_time/real_time",
                                "BM_HandOff_AsioPost/1/process_time/real_time",
                                1.5);
const flowbench::Ratio handOff2("onMainThreadVoid/asio post, 2 producers",
                                "BM_HandOff_OnMainThread/2/process_time/real_time",
                                "BM_HandOff_AsioPost/2/process_time/real_time",
                                1.5);
const flowbench::Ratio handOff4("onMainThreadVoid/asio post, 4 producers",
                                "BM_HandOff_OnMainThread/4/process_time/real_time",
                                "BM_HandOff_AsioPost/4/process_time/real_time",
                                1.5);

constexpr int roundTripsPerIteration = 1000;

// A round trip: this thread sets request i, the other thread (blocked on it)
// wakes and sets reply i, which wakes this thread.
void BM_Wake_ThreadFuture(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<ThreadFuture<Void>> requests, replies;
        requests.reserve(roundTripsPerIteration);
        replies.reserve(roundTripsPerIteration);
        for (int i = 0; i < roundTripsPerIteration; i++) {
            requests.emplace_back(new ThreadSingleAssignmentVar<Void>());
            replies.emplace_back(new ThreadSingleAssignmentVar<Void>());
        }
        std::thread other([&] {
            for (int i = 0; i < roundTripsPerIteration; i++) {
                requests[i].blockUntilSet();
                replies[i].send(Void());
            }
        });
        for (int i = 0; i < roundTripsPerIteration; i++) {
            requests[i].send(Void());
            replies[i].blockUntilSet();
        }
        other.join();
    }
    state.SetItemsProcessed(state.iterations() * roundTripsPerIteration);
}

void BM_Wake_StdFuture(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::promise<void>> requests(roundTripsPerIteration), replies(roundTripsPerIteration);
        std::vector<std::future<void>> requestFutures, replyFutures;
        requestFutures.reserve(roundTripsPerIteration);
        replyFutures.reserve(roundTripsPerIteration);
        for (int i = 0; i < roundTripsPerIteration; i++) {
            requestFutures.push_back(requests[i].get_future());
            replyFutures.push_back(replies[i].get_future());
        }
        std::thread other([&] {
            for (int i = 0; i < roundTripsPerIteration; i++) {
                requestFutures[i].wait();
                replies[i].set_value();
            }
        });
        for (int i = 0; i < roundTripsPerIteration; i++) {
            requests[i].set_value();
            replyFutures[i].wait();
        }
        other.join();
    }
    state.SetItemsProcessed(state.iterations() * roundTripsPerIteration);
}

BENCHMARK(BM_Wake_ThreadFuture)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Wake_StdFuture)->MeasureProcessCPUTime()->UseRealTime();

const flowbench::Ratio wake("ThreadFuture/std::future, set wakes a blocked thread",
                            "BM_Wake_ThreadFuture/process_time/real_time",
                            "BM_Wake_StdFuture/process_time/real_time");

} // namespace

FLOW_BENCH_MAIN();
