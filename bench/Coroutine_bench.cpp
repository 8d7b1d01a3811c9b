// Coroutine costs of flow's Future<T> coroutines against Boost.Asio's
// awaitable/co_spawn on an io_context, on the same work: a call that returns
// without suspending, an await of a value that is already there, a wake-up of
// a waiting coroutine by its producer, and the cancellation of a waiting
// coroutine. A plain function call is printed as the floor. Each benchmark
// iteration runs a batch of `batch` operations inside one outer coroutine.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "BenchRatio.h"
#include "flow/flow.h"

namespace asio = boost::asio;

namespace {

// Operations per benchmark iteration; SetItemsProcessed multiplies the iteration count by it, so
// the reported rate is per single call, await, wake-up or cancel.
constexpr int batch = 1000;

// --- floor ----------------------------------------------------------------

__attribute__((noinline)) int plainAddOne(int x) {
    // The memory barrier, together with noinline, keeps the compiler from folding the loop into a
    // closed form, so each of the 1000 steps pays a real call.
    benchmark::ClobberMemory();
    return x + 1;
}

void BM_PlainCall(benchmark::State& state) {
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < batch; ++i)
            sum += plainAddOne(i);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PlainCall);

// --- call and return without suspending ------------------------------------

Future<int> flowAddOne(int x) {
    // Returns without ever suspending, so the await in flowCallLoop finds the value already there.
    co_return x + 1;
}
Future<int> flowCallLoop() {
    int sum = 0;
    for (int i = 0; i < batch; ++i)
        sum += co_await flowAddOne(i);
    co_return sum;
}
void BM_CallReturn_Flow(benchmark::State& state) {
    for (auto _ : state) {
        Future<int> f = flowCallLoop();
        // Nothing in flowCallLoop suspends, so the coroutine has finished before flowCallLoop
        // returns and get() reads a value that is already set.
        benchmark::DoNotOptimize(f.get());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_CallReturn_Flow);

asio::awaitable<int> asioAddOne(int x) {
    co_return x + 1;
}
asio::awaitable<void> asioCallLoop(int* out) {
    int sum = 0;
    for (int i = 0; i < batch; ++i)
        sum += co_await asioAddOne(i);
    *out = sum;
}
void BM_CallReturn_Asio(benchmark::State& state) {
    // One io_context serves every iteration: run() drives the spawned coroutine to completion, and
    // restart() clears the stopped state run() leaves behind, without which the next run() would
    // return at once.
    asio::io_context io;
    int out = 0;
    for (auto _ : state) {
        // The detached token discards the coroutine's completion; the sum comes back only through
        // `out`.
        asio::co_spawn(io, asioCallLoop(&out), asio::detached);
        io.run();
        io.restart();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_CallReturn_Asio);

// --- awaiting a value that is already there ---------------------------------

Future<int> flowReadyLoop(Future<int> ready) {
    int sum = 0;
    for (int i = 0; i < batch; ++i)
        sum += co_await ready;
    co_return sum;
}
void BM_AwaitReady_Flow(benchmark::State& state) {
    // A future that is already set; each by-value copy passed to flowReadyLoop shares it, so all
    // 1000 awaits find the value without suspending.
    Future<int> ready(1);
    for (auto _ : state) {
        Future<int> f = flowReadyLoop(ready);
        benchmark::DoNotOptimize(f.get());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AwaitReady_Flow);

// Asio's cheapest await that never suspends.
asio::awaitable<void> asioReadyLoop(int* out) {
    int sum = 0;
    for (int i = 0; i < batch; ++i) {
        // Awaiting this_coro::executor yields the coroutine's executor without suspending.
        auto ex = co_await asio::this_coro::executor;
        // The comparison gives sum a dependency on each await; the executor is never the empty
        // default, so every step adds 1.
        sum += ex == asio::any_io_executor() ? 0 : 1;
    }
    *out = sum;
}
void BM_AwaitReady_Asio(benchmark::State& state) {
    asio::io_context io;
    int out = 0;
    for (auto _ : state) {
        asio::co_spawn(io, asioReadyLoop(&out), asio::detached);
        io.run();
        io.restart();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AwaitReady_Asio);

// --- a producer wakes a waiting coroutine -----------------------------------

Future<int> flowWaiter(Promise<int>** slot) {
    int sum = 0;
    for (int i = 0; i < batch; ++i) {
        // A fresh promise lives on the coroutine frame for each step; the slot tells the driver
        // which one to send to.
        Promise<int> p;
        *slot = &p;
        sum += co_await p.getFuture();
    }
    *slot = nullptr;
    co_return sum;
}
void BM_SendResume_Flow(benchmark::State& state) {
    for (auto _ : state) {
        Promise<int>* slot = nullptr;
        // flowWaiter runs until its first await before returning, so slot already points at the
        // first promise; each send resumes it, and it repoints slot at the next promise before
        // suspending again.
        Future<int> f = flowWaiter(&slot);
        for (int i = 0; i < batch; ++i)
            slot->send(i);
        // The last send lets the loop end and clear slot, so f is set by now.
        benchmark::DoNotOptimize(f.get());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SendResume_Flow);

// A move-only completion handler of void(int), type-erased.
struct IntHandlerBase {
    virtual ~IntHandlerBase() = default;
    virtual void call(int v) = 0;
};
// Wraps any handler type behind the virtual call so the slot can hold it without knowing its type.
template <class H>
struct IntHandlerImpl final : IntHandlerBase {
    explicit IntHandlerImpl(H h) : handler(std::move(h)) {}
    // Invoked as an rvalue, since an Asio completion handler may be called only once.
    void call(int v) override { std::move(handler)(v); }
    H handler;
};
using IntHandler = std::unique_ptr<IntHandlerBase>;

asio::awaitable<void> asioWaiter(IntHandler* slot, int* out) {
    int sum = 0;
    for (int i = 0; i < batch; ++i) {
        // The initiation only parks the handler in the slot; the await stays suspended until that
        // handler is called, and its int becomes the await's result.
        sum += co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
            [slot](auto handler) { *slot = std::make_unique<IntHandlerImpl<decltype(handler)>>(std::move(handler)); },
            asio::use_awaitable);
    }
    *out = sum;
}
void BM_SendResume_Asio(benchmark::State& state) {
    asio::io_context io;
    int out = 0;
    for (auto _ : state) {
        IntHandler slot;
        asio::co_spawn(io, asioWaiter(&slot, &out), asio::detached);
        // Runs the new coroutine up to its first await, which fills the slot.
        io.poll();
        for (int i = 0; i < batch; ++i) {
            // Taken out of the slot first so the handler outlives its own call, while the
            // coroutine may store its next handler into the slot.
            IntHandler h = std::move(slot);
            h->call(i);
            // Runs whatever the completion made ready, bringing the coroutine to its next await
            // before the next step.
            io.poll();
        }
        // Lets the coroutine finish after its last value and write `out`.
        io.run();
        io.restart();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SendResume_Asio);

// --- cancelling a waiting coroutine -----------------------------------------

Future<int> flowBlocked(Future<int> never) {
    co_return co_await never;
}
void BM_Cancel_Flow(benchmark::State& state) {
    // Never sent, so each flowBlocked stays suspended until its future is dropped.
    Promise<int> never;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            Future<int> f = flowBlocked(never.getFuture());
            // Dropping the last future cancels the waiting coroutine.
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Cancel_Flow);

asio::awaitable<void> asioBlocked(asio::steady_timer* timer) {
    try {
        co_await timer->async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
}
void BM_Cancel_Asio(benchmark::State& state) {
    asio::io_context io;
    // An expiry of time_point::max means the wait ends only through cancel().
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    for (auto _ : state) {
        // The waiting coroutine gets operation_aborted at its await and
        // unwinds, as a cancelled flow coroutine does.
        for (int i = 0; i < batch; ++i) {
            asio::co_spawn(io, asioBlocked(&timer), asio::detached);
            // The first poll starts the coroutine and parks it on the timer; cancel() completes
            // that wait with operation_aborted; the second poll resumes it so it catches and
            // returns.
            io.poll();
            timer.cancel();
            io.poll();
        }
        // poll() leaves the io_context stopped once it runs out of work, so it is restarted for
        // the next iteration.
        io.restart();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Cancel_Asio);

// Each ratio is Asio's time over flow's; the goal is the least acceptable ratio, so 2.0 means Asio
// must take at least twice as long.
flowbench::Ratio callRatio("call and return without suspending (flow vs asio)", "BM_CallReturn_Flow", "BM_CallReturn_Asio", 1.0);
flowbench::Ratio readyRatio("await of a ready value (flow vs asio)", "BM_AwaitReady_Flow", "BM_AwaitReady_Asio", 2.0);
flowbench::Ratio sendRatio("send resumes a waiter (flow vs asio)", "BM_SendResume_Flow", "BM_SendResume_Asio", 3);
flowbench::Ratio cancelRatio("cancel a waiting coroutine (flow vs asio)", "BM_Cancel_Flow", "BM_Cancel_Asio", 1.2);
// Ours is flow and the peer the plain call, so the printed value is plain time over flow time,
// with no goal.
flowbench::Ratio floorCall("plain call floor vs flow call (floor / flow)", "BM_CallReturn_Flow", "BM_PlainCall");

} // namespace

FLOW_BENCH_MAIN()
