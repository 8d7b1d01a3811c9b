// FastAllocator<64> against glibc malloc, mimalloc, jemalloc and tcmalloc, one
// thread allocating and releasing, and one thread allocating while another
// releases. The peers are loaded with dlopen into a private namespace so that
// none of them replaces malloc for the rest of the program.
#include "BenchRatio.h"

#include "flow/FastAlloc.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using MallocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);

struct PeerAllocator {
    const char* library;
    const char* mallocName;
    const char* freeName;
    MallocFn allocate = nullptr;
    FreeFn release = nullptr;

    bool load() {
        if (allocate)
            return true;
        void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!handle) {
            std::fprintf(stderr, "%s: %s\n", library, dlerror());
            return false;
        }
        allocate = reinterpret_cast<MallocFn>(dlsym(handle, mallocName));
        release = reinterpret_cast<FreeFn>(dlsym(handle, freeName));
        return allocate && release;
    }
};

PeerAllocator mimallocPeer{ "libmimalloc.so.2", "mi_malloc", "mi_free" };
PeerAllocator jemallocPeer{ "libjemalloc.so.2", "malloc", "free" };
PeerAllocator tcmallocPeer{ "libtcmalloc_minimal.so.4", "tc_malloc", "tc_free" };

struct Fast64 {
    static void* allocate() { return FastAllocator<64>::allocate(); }
    static void release(void* p) { FastAllocator<64>::release(p); }
    static bool ready() { return true; }
};
struct Glibc64 {
    static void* allocate() { return std::malloc(64); }
    static void release(void* p) { std::free(p); }
    static bool ready() { return true; }
};
template <PeerAllocator* Peer>
struct Dl64 {
    static void* allocate() { return Peer->allocate(64); }
    static void release(void* p) { Peer->release(p); }
    static bool ready() { return Peer->load(); }
};
using Mimalloc64 = Dl64<&mimallocPeer>;
using Jemalloc64 = Dl64<&jemallocPeer>;
using Tcmalloc64 = Dl64<&tcmallocPeer>;

// A batch keeps several blocks live at once, as real callers do, so that the
// benchmark is not just one block bouncing between allocate and release.
constexpr int batch = 64;

template <class A>
void BM_AllocRelease64(benchmark::State& state) {
    if (!A::ready()) {
        state.SkipWithError("allocator not available");
        return;
    }
    void* blocks[batch];
    for (auto _ : state) {
        for (auto& b : blocks) {
            b = A::allocate();
            benchmark::DoNotOptimize(b);
        }
        for (auto& b : blocks)
            A::release(b);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK_TEMPLATE(BM_AllocRelease64, Fast64);
BENCHMARK_TEMPLATE(BM_AllocRelease64, Glibc64);
BENCHMARK_TEMPLATE(BM_AllocRelease64, Mimalloc64);
BENCHMARK_TEMPLATE(BM_AllocRelease64, Jemalloc64);
BENCHMARK_TEMPLATE(BM_AllocRelease64, Tcmalloc64);

// One thread allocates batches and hands them over a single-slot mailbox to a
// second thread that releases them: every block is released by a thread other
// than the one that made it.
template <class A>
void BM_CrossThreadRelease64(benchmark::State& state) {
    std::atomic<void**> mailbox{ nullptr };
    std::atomic<bool> done{ false };
    std::thread releaser([&] {
        for (;;) {
            void** blocks = mailbox.exchange(nullptr, std::memory_order_acquire);
            if (!blocks) {
                if (done.load(std::memory_order_acquire) && !mailbox.load(std::memory_order_acquire))
                    return;
                continue;
            }
            for (int i = 0; i < batch; ++i)
                A::release(blocks[i]);
            delete[] blocks;
        }
    });
    for (auto _ : state) {
        void** blocks = new void*[batch];
        for (int i = 0; i < batch; ++i)
            blocks[i] = A::allocate();
        void** expected = nullptr;
        while (!mailbox.compare_exchange_weak(expected, blocks, std::memory_order_release))
            expected = nullptr;
    }
    done.store(true, std::memory_order_release);
    releaser.join();
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK_TEMPLATE(BM_CrossThreadRelease64, Fast64)->UseRealTime();
BENCHMARK_TEMPLATE(BM_CrossThreadRelease64, Glibc64)->UseRealTime();

flowbench::Ratio r1("FastAllocator<64> vs glibc malloc (goal 2x)", "BM_AllocRelease64<Fast64>",
                    "BM_AllocRelease64<Glibc64>", 2.0);
flowbench::Ratio r2("FastAllocator<64> vs mimalloc (goal 1x)", "BM_AllocRelease64<Fast64>",
                    "BM_AllocRelease64<Mimalloc64>", 1.0);
flowbench::Ratio r3("FastAllocator<64> vs jemalloc (goal 1x)", "BM_AllocRelease64<Fast64>",
                    "BM_AllocRelease64<Jemalloc64>", 1.0);
flowbench::Ratio r4("FastAllocator<64> vs tcmalloc (goal 1x)", "BM_AllocRelease64<Fast64>",
                    "BM_AllocRelease64<Tcmalloc64>", 1.0);
flowbench::Ratio r5("cross-thread release vs glibc malloc", "BM_CrossThreadRelease64<Fast64>/real_time",
                    "BM_CrossThreadRelease64<Glibc64>/real_time");

} // namespace

int main(int argc, char** argv) {
    // jemalloc needs room in the static TLS block to be dlopen'ed; that room is
    // fixed when the process starts, so ask for it and start again.
    if (!std::getenv("FLOW_BENCH_REEXEC")) {
        setenv("FLOW_BENCH_REEXEC", "1", 1);
        setenv("GLIBC_TUNABLES", "glibc.rtld.optional_static_tls=65536", 1);
        execv("/proc/self/exe", argv);
    }
    return flowbench::runBenchmarks(argc, argv);
}
