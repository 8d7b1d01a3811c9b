#include "flow/FastAlloc.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <thread>

#include "flow/Error.h"
#include "flow/IRandom.h"
#include "flow/Knobs.h"
#include "flow/MemoryTracker.h"
#include "flow/Platform.h"
#include "flow/SimpleCounter.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"

#if __has_include("flow/network.h")
#include "flow/network.h"
#define FLOW_FASTALLOC_HAS_NETWORK 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Magazines are mapped, not heap memory, so the leak checker would not look
// inside them: a heap block whose only pointer sits in a live size-class block
// (a huge arena block hung off a small one, a string in a FastAllocated
// object) would be reported as leaked. Magazines are never unmapped.
#define FASTALLOC_LEAK_CHECK_ROOT(p, n) __lsan_register_root_region((p), (n))
#else
#define FASTALLOC_LEAK_CHECK_ROOT(p, n) ((void)(p), (void)(n))
#endif

// For failures where no exception may pass (thread exit, the keepalive release
// paths): report the internal error, then abort. Never silenced, because going
// on would free or reuse memory that is still in use.
#define FASTALLOC_ASSERT_ABORT(condition)                                                                              \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            (void)internal_error_impl(#condition, __FILE__, __LINE__);                                                 \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

void (*g_fastAllocMagazineSampleHookForTest)(int size) = nullptr;
double (*g_hugeArenaNowForTest)() = nullptr;

namespace {

SimpleCounter<long long>* makeSizeCounter(const char* prefix, int size) {
    return SimpleCounter<long long>::makeCounter(std::string(prefix) + std::to_string(size));
}

inline void setNext(void* block, void* next) {
    *static_cast<void**>(block) = next;
}

} // namespace

// ---------------------------------------------------------------------------
// Size classes

fastalloc_detail::SizeCounters fastalloc_detail::makeSizeCounters(const char* callsPrefix,
                                                                   const char* bytesPrefix,
                                                                   int size) {
    SimpleCounter<long long>* calls = makeSizeCounter(callsPrefix, size);
    return { calls,
             SimpleCounter<long long>::makeScaledCounter(std::string(bytesPrefix) + std::to_string(size), calls, size) };
}

#if FASTALLOC_LEAK_CHECKED
// Weak: a test program of the magazines themselves defines it as false.
[[gnu::weak]] bool fastalloc_detail::g_sizeClassesFromHeap = true;

namespace {
// The alignment a magazine gives a block of this class (blocks sit at
// multiples of the size in page-aligned memory), so that over-aligned objects
// in the size classes stay aligned in these builds too.
std::align_val_t heapBlockAlignment(int size) {
    constexpr int pageAlignment = 4096;
    return std::align_val_t(size_t(std::min(size & -size, pageAlignment)));
}
} // namespace

// Sized and aligned new and delete: the sanitizer then reports a block
// released to a class other than its own (say, freeSmall given a size from
// another class), which the magazines would take without a word.
void* fastalloc_detail::allocateFromHeap(int size) {
    void* block = ::operator new(size_t(size), heapBlockAlignment(size), std::nothrow);
    if (!block)
        platform::outOfMemory();
    return block;
}

void fastalloc_detail::releaseToHeap(int size, void* ptr) {
    ::operator delete(ptr, size_t(size), heapBlockAlignment(size));
}
#endif

template <int Size>
constinit thread_local typename FastAllocator<Size>::ThreadData FastAllocator<Size>::threadDataRecord;

// Makes the empty list usable: the spare first (no lock), else the pool. The
// loop covers a refill whose sampling event used up the new list again.
template <int Size>
void FastAllocator<Size>::allocateSlow(ThreadData& thr) {
    if (!thr.registered)
        registerThread(thr);
    while (!thr.freelist) {
        if (thr.alternate) {
            thr.freelist = thr.alternate;
            thr.alternate = nullptr;
            thr.count = magazine_size;
        } else {
            getMagazine();
        }
    }
}

// A full list becomes the spare (the old spare goes to the pool), and the
// block starts a new list; or the thread's first use registers its record.
template <int Size>
void FastAllocator<Size>::releaseSlow(ThreadData& thr) {
    if (!thr.registered)
        registerThread(thr);
    if (thr.count == magazine_size) {
        if (thr.alternate)
            releaseMagazine(thr.alternate);
        thr.alternate = thr.freelist;
        thr.freelist = nullptr;
        thr.count = 0;
    } else {
        ASSERT(!thr.freelist == (thr.count == 0));
    }
}

template <int Size>
typename FastAllocator<Size>::ThreadData& FastAllocator<Size>::threadData() {
    ThreadData& thr = threadDataRecord;
    if (!thr.registered)
        registerThread(thr);
    return thr;
}

namespace {

// One thread-exit key per class. Key destructors run after the thread's C++
// thread_local destructors, and a record used again during that clean-up is
// registered again (the C library repeats the destructor rounds).
pthread_key_t* makeExitKey(void (*hook)(void*)) {
    auto* key = new pthread_key_t;
    if (pthread_key_create(key, hook) != 0) {
        delete key;
        return nullptr;
    }
    return key;
}

} // namespace

template <int Size>
void FastAllocator<Size>::registerThread(ThreadData& thr) {
    static pthread_key_t* const exitKey = makeExitKey(&FastAllocator<Size>::threadExit);
    // Relaxed: a statistic; the pool itself is published by globalData's guard.
    globalData()->activeThreadCount.fetch_add(1, std::memory_order_relaxed);
    thr.freelist = nullptr;
    thr.alternate = nullptr;
    thr.count = 0;
    thr.registered = true;
    if (exitKey)
        pthread_setspecific(*exitKey, &thr);
}

template <int Size>
void FastAllocator<Size>::threadExit(void* record) {
    ThreadData& thr = *static_cast<ThreadData*>(record);
    GlobalData* g = globalData();
    {
        std::lock_guard<std::recursive_mutex> lock(g->mutex);
        if (thr.freelist) {
            const int count = thr.count;
            FASTALLOC_ASSERT_ABORT(count > 0 && count <= magazine_size);
            g->partialMagazines.emplace_back(count, thr.freelist);
            g->partialFreeBytes += int64_t(count) * Size;
        }
        if (thr.alternate)
            g->fullMagazines.push_back(thr.alternate);
        g->activeThreadCount.fetch_sub(1, std::memory_order_relaxed);
    }
    thr.count = 0;
    thr.alternate = nullptr;
    thr.freelist = nullptr;
    thr.registered = false;
}

template <int Size>
typename FastAllocator<Size>::GlobalData* FastAllocator<Size>::globalData() {
    // Never destroyed: blocks released during process teardown still find it.
    static GlobalData* const data = new GlobalData();
    return data;
}

template <int Size>
void FastAllocator<Size>::getMagazine() {
    ThreadData& thr = threadData();
    ASSERT(!thr.freelist && !thr.alternate && thr.count == 0);
    if (thr.freelist)
        return; // assertion silenced: the list is still usable, keep it

    GlobalData* g = globalData();
    std::unique_lock<std::recursive_mutex> lock(g->mutex);
    if (!g->fullMagazines.empty()) {
        void* head = g->fullMagazines.back();
        g->fullMagazines.pop_back();
        lock.unlock();
        thr.freelist = head;
        thr.count = magazine_size;
        return;
    }
    if (!g->partialMagazines.empty()) {
        auto [count, head] = g->partialMagazines.back();
        g->partialMagazines.pop_back();
        g->partialFreeBytes -= int64_t(count) * Size;
        lock.unlock();
        thr.freelist = head;
        thr.count = count;
        return;
    }
    g->mappedBytes.fetch_add(magazineBytes, std::memory_order_relaxed);
    lock.unlock();

    // Neither the page allocator nor the trace layer is entered with the mutex
    // held. The new list is installed before the sampling event is written:
    // the event may itself allocate from this class, and must then take from
    // this list instead of mapping (and later overwriting) another one.
    auto* block = static_cast<uint8_t*>(::allocate(size_t(magazineBytes), false, true));
    for (int i = 0; i < magazine_size - 1; ++i)
        setNext(block + i * Size, block + (i + 1) * Size);
    setNext(block + (magazine_size - 1) * Size, nullptr);
    FASTALLOC_POISON(block, size_t(magazineBytes));
    FASTALLOC_LEAK_CHECK_ROOT(block, size_t(magazineBytes));
    thr.freelist = block;
    thr.count = magazine_size;

    if (FLOW_KNOBS && g_allocation_tracing_disabled == 0) {
        double r = nondeterministicRandom()->random01();
        if (r < double(magazineBytes) / FLOW_KNOBS->FAST_ALLOC_LOGGING_BYTES) {
            detail::AllocationTracingPause noSampling; // also when the trace layer throws
            TraceEvent("GetMagazineSample").detail("Size", Size).backtrace("");
            if (g_fastAllocMagazineSampleHookForTest)
                g_fastAllocMagazineSampleHookForTest(Size);
        }
    }
}

template <int Size>
void FastAllocator<Size>::releaseMagazine(void* head) {
    GlobalData* g = globalData();
    std::lock_guard<std::recursive_mutex> lock(g->mutex);
    g->fullMagazines.push_back(head);
}

template <int Size>
int64_t FastAllocator<Size>::getTotalMemory() {
    return globalData()->mappedBytes.load(std::memory_order_relaxed);
}

template <int Size>
int64_t FastAllocator<Size>::getApproximateMemoryUnused() {
    GlobalData* g = globalData();
    std::lock_guard<std::recursive_mutex> lock(g->mutex);
    return int64_t(g->fullMagazines.size()) * magazineBytes + g->partialFreeBytes;
}

template <int Size>
int64_t FastAllocator<Size>::getActiveThreads() {
    return globalData()->activeThreadCount.load(std::memory_order_relaxed);
}

template class FastAllocator<16>;
template class FastAllocator<32>;
template class FastAllocator<64>;
template class FastAllocator<96>;
template class FastAllocator<128>;
template class FastAllocator<256>;
template class FastAllocator<512>;
template class FastAllocator<1024>;
template class FastAllocator<2048>;
template class FastAllocator<4096>;
template class FastAllocator<8192>;
template class FastAllocator<16384>;

int64_t getTotalUnusedAllocatedMemory() {
    return FastAllocator<16>::getApproximateMemoryUnused() + FastAllocator<32>::getApproximateMemoryUnused() +
           FastAllocator<64>::getApproximateMemoryUnused() + FastAllocator<96>::getApproximateMemoryUnused() +
           FastAllocator<128>::getApproximateMemoryUnused() + FastAllocator<256>::getApproximateMemoryUnused() +
           FastAllocator<512>::getApproximateMemoryUnused() + FastAllocator<1024>::getApproximateMemoryUnused() +
           FastAllocator<2048>::getApproximateMemoryUnused() + FastAllocator<4096>::getApproximateMemoryUnused() +
           FastAllocator<8192>::getApproximateMemoryUnused() + FastAllocator<16384>::getApproximateMemoryUnused();
}

void* countedNew(size_t size) {
    static SimpleCounter<long long>* const calls = SimpleCounter<long long>::makeCounter("/flow/fastalloc/newCalls");
    static SimpleCounter<long long>* const bytes = SimpleCounter<long long>::makeCounter("/flow/fastalloc/newBytes");
    calls->increment(1);
    bytes->increment((long long)size);
    return new uint8_t[size];
}

void countedDelete(size_t size, void* ptr) {
    static SimpleCounter<long long>* const calls =
        SimpleCounter<long long>::makeCounter("/flow/fastalloc/deleteCalls");
    static SimpleCounter<long long>* const bytes =
        SimpleCounter<long long>::makeCounter("/flow/fastalloc/deleteBytes");
    calls->increment(1);
    bytes->increment((long long)size);
    if (ptr)
        delete[] static_cast<uint8_t*>(ptr);
}

// ---------------------------------------------------------------------------
// Keepalive allocator

namespace keepalive_allocator {
namespace detail {
constinit thread_local bool g_active = false;
thread_local std::set<void*> g_allocatedSet;
thread_local std::set<void*> g_freedSet;
thread_local std::vector<std::pair<const uint8_t*, int>> g_wipedSet;
} // namespace detail

ActiveScope::ActiveScope() {
    ASSERT(!detail::g_active);
    ASSERT(detail::g_allocatedSet.empty());
    ASSERT(detail::g_freedSet.empty());
    ASSERT(detail::g_wipedSet.empty());
    detail::g_active = true;
    ++g_allocation_tracing_disabled;
}

ActiveScope::~ActiveScope() {
    FASTALLOC_ASSERT_ABORT(detail::g_active);
    FASTALLOC_ASSERT_ABORT(detail::g_allocatedSet == detail::g_freedSet);
    --g_allocation_tracing_disabled;
    for (void* ptr : detail::g_allocatedSet)
        std::free(ptr);
    detail::g_allocatedSet.clear();
    detail::g_freedSet.clear();
    detail::g_wipedSet.clear();
    detail::g_active = false;
}

void* allocate(size_t size) {
    FASTALLOC_ASSERT_ABORT(detail::g_active);
    // The 4096- to 16384-byte size classes promise 4096-byte alignment, and
    // arena buffers rely on it also inside a scope.
    constexpr size_t pageAlignment = 4096;
    void* ptr = size >= pageAlignment
                    ? std::aligned_alloc(pageAlignment, (size + pageAlignment - 1) / pageAlignment * pageAlignment)
                    : std::malloc(size ? size : 1);
    if (!ptr)
        throw std::bad_alloc();
    bool inserted = detail::g_allocatedSet.insert(ptr).second;
    FASTALLOC_ASSERT_ABORT(inserted);
    return ptr;
}

void invalidate(void* ptr) {
    FASTALLOC_ASSERT_ABORT(detail::g_active);
    FASTALLOC_ASSERT_ABORT(detail::g_allocatedSet.contains(ptr));
    FASTALLOC_ASSERT_ABORT(!detail::g_freedSet.contains(ptr));
    detail::g_freedSet.insert(ptr);
}

void trackWipedArea(const uint8_t* start, int length) {
    FASTALLOC_ASSERT_ABORT(detail::g_active);
    detail::g_wipedSet.emplace_back(start, length);
}

std::vector<std::pair<const uint8_t*, int>>& getWipedAreaSet() {
    FASTALLOC_ASSERT_ABORT(detail::g_active);
    return detail::g_wipedSet;
}

} // namespace keepalive_allocator

namespace fastalloc_detail {

void countAllocateAndMaybeKeepalive(size_t size) {
    static SimpleCounter<long long>* const calls =
        SimpleCounter<long long>::makeCounter("/flow/fastalloc/AllocateAndMaybeKeepaliveCalls");
    static SimpleCounter<long long>* const bytes =
        SimpleCounter<long long>::makeCounter("/flow/fastalloc/AllocateAndMaybeKeepaliveBytes");
    calls->increment(1);
    bytes->increment((long long)size);
}

void countFreeOrMaybeKeepalive() {
    static SimpleCounter<long long>* const calls =
        SimpleCounter<long long>::makeCounter("/flow/fastalloc/FreeOrMaybeKeepaliveCalls");
    calls->increment(1);
}

} // namespace fastalloc_detail

// ---------------------------------------------------------------------------
// Huge-arena sampling. Network thread only, so no lock.

namespace {
std::map<std::string, std::pair<int, int64_t>> hugeArenaTraces;
double hugeArenaLastLogged = 0;

// The network clock, or 0 while no network exists (nothing is reported then).
double networkNow() {
    if (g_hugeArenaNowForTest)
        return g_hugeArenaNowForTest();
#ifdef FLOW_FASTALLOC_HAS_NETWORK
    if (g_network)
        return g_network->now();
#endif
    return 0;
}
} // namespace

void hugeArenaSample(int size) {
    if (!BaseTraceEvent::isNetworkThread())
        return;
    static SimpleCounter<long long>* const samples =
        SimpleCounter<long long>::makeCounter("/flow/fastalloc/hugeArenaSample");
    samples->increment(1);

    auto& entry = hugeArenaTraces[platform::get_backtrace()];
    entry.first += 1;
    entry.second += size;

    double now = networkNow();
    if (FLOW_KNOBS && now - hugeArenaLastLogged > FLOW_KNOBS->HUGE_ARENA_LOGGING_INTERVAL) {
        for (const auto& [backtrace, countAndBytes] : hugeArenaTraces) {
            TraceEvent("HugeArenaSample")
                .detail("Count", countAndBytes.first)
                .detail("Size", (long long)countAndBytes.second)
                .detail("Backtrace", backtrace);
        }
        hugeArenaLastLogged = now;
        hugeArenaTraces.clear();
    }
}

// A scope on one thread must not divert another thread's allocation: the block
// the second thread allocates while the scope is open comes from, and goes back
// to, the plain heap (else the scope's end would abort or free it early).
TEST_CASE("/flow/FastAlloc/KeepaliveScopeThreadIsolation") {
    std::atomic<bool> scopeOpened{ false };
    std::atomic<bool> allocated{ false };
    std::atomic<bool> scopeClosed{ false };
    // Acquire/release: each flag hands the other thread the step before it.
    std::thread other([&] {
        while (!scopeOpened.load(std::memory_order_acquire))
            std::this_thread::yield();
        void* block = allocateAndMaybeKeepalive(64);
        allocated.store(true, std::memory_order_release);
        while (!scopeClosed.load(std::memory_order_acquire))
            std::this_thread::yield();
        freeOrMaybeKeepalive(block);
    });
    {
        keepalive_allocator::ActiveScope scope;
        scopeOpened.store(true, std::memory_order_release);
        while (!allocated.load(std::memory_order_acquire))
            std::this_thread::yield();
    }
    scopeClosed.store(true, std::memory_order_release);
    other.join();
    return Void();
}
