// Ready tasks on the run loop: chains of delay(0) (each step queues a task the
// loop runs next), against chains of boost::asio::post on an io_context run by
// one thread, and libuv idle callbacks (reported only). Each side runs on a
// thread of its own while the benchmark thread waits for the chains to finish.
// The loop reads the cycle counter and the monotonic clock after every task;
// the floor is an asio::post chain whose handler makes the same two reads.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#if FLOW_BENCH_HAVE_LIBUV
#include <uv.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "BenchRatio.h"
#include "RealNetwork.h"
#include "flow/Platform.h"
#include "flow/genericactors.h"

namespace {

constexpr int stepsPerIteration = 1 << 16;

Future<Void> delayChain(int steps) {
    for (int i = 0; i < steps; ++i)
        co_await g_network->delay(0, TaskPriority::Yielding);
}

void BM_Ready_Net2DelayChains(benchmark::State& state) {
    const int chains = int(state.range(0));
    auto& net = flowbench::RealNetwork::get();
    for (auto _ : state) {
        net.run([chains]() -> Future<Void> {
            std::vector<Future<Void>> all;
            for (int c = 0; c < chains; ++c)
                all.push_back(delayChain(stepsPerIteration / chains));
            return waitForAll(all);
        });
    }
    state.SetItemsProcessed(state.iterations() * stepsPerIteration);
}

// Completion of one iteration, signalled from the peer's thread.
struct Done {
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

// The two reads the run loop makes after each task: the cycle counter and the
// monotonic clock.
inline void readLoopClocks() {
#if defined(__x86_64__) || defined(__i386__)
    benchmark::DoNotOptimize(__rdtsc());
#endif
    benchmark::DoNotOptimize(timer_monotonic());
}

template <bool ReadClocks>
struct AsioChain {
    boost::asio::io_context* context;
    int left;
    int* chainsLeft;
    Done* done;
    void operator()() {
        if constexpr (ReadClocks)
            readLoopClocks();
        if (--left > 0) {
            boost::asio::post(*context, *this);
            return;
        }
        if (--*chainsLeft == 0)
            done->signal();
    }
};

template <bool ReadClocks>
void asioPostChains(benchmark::State& state) {
    const int chains = int(state.range(0));
    boost::asio::io_context context(1);
    auto guard = boost::asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });
    Done done;
    int chainsLeft = 0; // io_context thread only, once posted
    for (auto _ : state) {
        boost::asio::post(context, [&] {
            chainsLeft = chains;
            for (int c = 0; c < chains; ++c)
                boost::asio::post(context, AsioChain<ReadClocks>{ &context, stepsPerIteration / chains, &chainsLeft, &done });
        });
        done.wait();
    }
    guard.reset();
    context.stop();
    runner.join();
    state.SetItemsProcessed(state.iterations() * stepsPerIteration);
}

void BM_Ready_AsioPostChains(benchmark::State& state) {
    asioPostChains<false>(state);
}

void BM_Ready_AsioPostChainsReadingClocks(benchmark::State& state) {
    asioPostChains<true>(state);
}

BENCHMARK(BM_Ready_Net2DelayChains)->Arg(1)->Arg(64)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Ready_AsioPostChains)->Arg(1)->Arg(64)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Ready_AsioPostChainsReadingClocks)->Arg(1)->Arg(64)->MeasureProcessCPUTime()->UseRealTime();

// The bare post chains skip the two clock reads the loop must make per task,
// which alone cost about as much as a post: reported only. The goal is set
// against the chains that read the clocks too.
const flowbench::Ratio ready1("delay(0) chains/asio post chains, 1 chain",
                              "BM_Ready_Net2DelayChains/1/process_time/real_time",
                              "BM_Ready_AsioPostChains/1/process_time/real_time",
                              0,
                              true);
const flowbench::Ratio ready64("delay(0) chains/asio post chains, 64 chains",
                               "BM_Ready_Net2DelayChains/64/process_time/real_time",
                               "BM_Ready_AsioPostChains/64/process_time/real_time",
                               0,
                               true);
const flowbench::Ratio floor1("delay(0) chains/post chains + 2 clock reads, 1 chain",
                              "BM_Ready_Net2DelayChains/1/process_time/real_time",
                              "BM_Ready_AsioPostChainsReadingClocks/1/process_time/real_time",
                              0.8,
                              true);
const flowbench::Ratio floor64("delay(0) chains/post chains + 2 clock reads, 64 chains",
                               "BM_Ready_Net2DelayChains/64/process_time/real_time",
                               "BM_Ready_AsioPostChainsReadingClocks/64/process_time/real_time",
                               0.8,
                               true);

#if FLOW_BENCH_HAVE_LIBUV

struct UvChains {
    uv_loop_t* loop;
    std::vector<uv_idle_t> idles;
    std::vector<int> left;
    int chainsLeft = 0;
    Done* done;
};

void uvIdleStep(uv_idle_t* idle) {
    auto* chains = static_cast<UvChains*>(idle->loop->data);
    const size_t i = size_t(idle - chains->idles.data());
    if (--chains->left[i] > 0)
        return;
    uv_idle_stop(idle);
    if (--chains->chainsLeft == 0)
        chains->done->signal();
}

void uvStart(uv_async_t* async) {
    auto* chains = static_cast<UvChains*>(async->loop->data);
    chains->chainsLeft = int(chains->idles.size());
    for (size_t i = 0; i < chains->idles.size(); ++i) {
        chains->left[i] = stepsPerIteration / int(chains->idles.size());
        uv_idle_start(&chains->idles[i], &uvIdleStep);
    }
}

void uvQuit(uv_async_t* async) {
    uv_stop(async->loop);
}

void BM_Ready_LibuvIdleCallbacks(benchmark::State& state) {
    const int chains = int(state.range(0));
    uv_loop_t loop;
    uv_loop_init(&loop);
    Done done;
    UvChains uvChains{ &loop, std::vector<uv_idle_t>(size_t(chains)), std::vector<int>(size_t(chains)), 0, &done };
    loop.data = &uvChains;
    for (auto& idle : uvChains.idles)
        uv_idle_init(&loop, &idle);
    uv_async_t start, quit;
    uv_async_init(&loop, &start, &uvStart);
    uv_async_init(&loop, &quit, &uvQuit);
    std::thread runner([&] { uv_run(&loop, UV_RUN_DEFAULT); });
    for (auto _ : state) {
        uv_async_send(&start);
        done.wait();
    }
    uv_async_send(&quit);
    runner.join();
    for (auto& idle : uvChains.idles)
        uv_close(reinterpret_cast<uv_handle_t*>(&idle), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&start), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&quit), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    state.SetItemsProcessed(state.iterations() * stepsPerIteration);
}

BENCHMARK(BM_Ready_LibuvIdleCallbacks)->Arg(1)->Arg(64)->MeasureProcessCPUTime()->UseRealTime();

const flowbench::Ratio uv1("delay(0) chains/libuv idle callbacks, 1 chain",
                           "BM_Ready_Net2DelayChains/1/process_time/real_time",
                           "BM_Ready_LibuvIdleCallbacks/1/process_time/real_time",
                           0,
                           true);
const flowbench::Ratio uv64("delay(0) chains/libuv idle callbacks, 64 chains",
                            "BM_Ready_Net2DelayChains/64/process_time/real_time",
                            "BM_Ready_LibuvIdleCallbacks/64/process_time/real_time",
                            0,
                            true);

#endif

} // namespace

FLOW_BENCH_MAIN();
