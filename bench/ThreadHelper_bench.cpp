// Cross-thread hand-offs and cross-thread futures.
//
// 1. Hand-off throughput: 1, 2 and 4 producer threads hand work to the network
//    thread with onMainThreadVoid while the real run loop (on a thread of its
//    own) runs it, against Boost.Asio's post into an io_context run by one
//    thread.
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
#include "RealNetwork.h"
#include "flow/ThreadHelper.h"
#include "flow/ThreadSafeQueue.h"
#include "flow/network.h"

namespace {

constexpr int handOffsPerIteration = 1 << 16;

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

// Completion of one iteration, signalled from the consumer's thread.
struct IterationDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    void signal() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return done; });
        done = false;
    }
};

// The consumer is the real network's loop on its own thread: each hand-off
// goes through the hand-over queue, the ready queue and a task run.
void BM_HandOff_OnMainThread(benchmark::State& state) {
    const int producers = int(state.range(0));
    const long long perIteration = (handOffsPerIteration / producers) * producers;
    flowbench::RealNetwork::get();
    IterationDone done;
    static long long ran = 0; // network thread only
    for (auto _ : state) {
        runProducers(
            producers,
            [&done, perIteration] {
                onMainThreadVoid(
                    [&done, perIteration] {
                        if (++ran % perIteration == 0)
                            done.signal();
                    },
                    TaskPriority::MainThreadHandoff);
            },
            [&](int) { done.wait(); });
    }
    state.SetItemsProcessed(state.iterations() * perIteration);
}

// The peer's consumer is one thread running the io_context.
void BM_HandOff_AsioPost(benchmark::State& state) {
    const int producers = int(state.range(0));
    const long long perIteration = (handOffsPerIteration / producers) * producers;
    boost::asio::io_context context(1);
    auto guard = boost::asio::make_work_guard(context);
    std::thread consumer([&] { context.run(); });
    IterationDone done;
    long long ran = 0; // consumer thread only
    for (auto _ : state) {
        runProducers(
            producers,
            [&] {
                boost::asio::post(context, [&] {
                    if (++ran % perIteration == 0)
                        done.signal();
                });
            },
            [&](int) { done.wait(); });
    }
    guard.reset();
    context.stop();
    consumer.join();
    state.SetItemsProcessed(state.iterations() * perIteration);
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
