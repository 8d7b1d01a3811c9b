#pragma once

// Size-class allocation without a lock on the common path, the keepalive
// allocator that tests use to look at released memory, and the sampling of
// huge arena blocks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "flow/Error.h"
#include "flow/MemoryTracker.h"
#include "flow/SimpleCounter.h"

#if defined(__SANITIZE_ADDRESS__)
// Free blocks are poisoned so that a use after release is caught; the
// allocator unpoisons a block before it reads or writes its next word.
#define FASTALLOC_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define FASTALLOC_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
// Leak-checked builds may serve the size classes from the heap (see
// fastalloc_detail::g_sizeClassesFromHeap).
#define FASTALLOC_LEAK_CHECKED 1
#else
#define FASTALLOC_POISON(p, n) ((void)(p), (void)(n))
#define FASTALLOC_UNPOISON(p, n) ((void)(p), (void)(n))
#define FASTALLOC_LEAK_CHECKED 0
#endif

namespace keepalive_allocator {
namespace detail {
// True while a keepalive scope is open on this thread (see below).
extern thread_local constinit bool g_active;
} // namespace detail
void* allocate(size_t size);
void invalidate(void* ptr);
} // namespace keepalive_allocator

namespace fastalloc_detail {
#if FASTALLOC_LEAK_CHECKED
// The leak checker treats every magazine as a root and cannot see into it
// precisely: a lost size-class block, and any heap memory it points to, would
// never be reported. So in AddressSanitizer builds the size classes take each
// block from the heap and give it straight back (same sizes, the same counters
// and tracker hooks, and the alignment a magazine would give the block). A test
// program of the magazines themselves defines this as false; it is fixed
// before the program starts and never changes.
extern bool g_sizeClassesFromHeap;
void* allocateFromHeap(int size);
void releaseToHeap(int size, void* ptr);
#endif

// Calls and bytes of one operation of one class, made together so the common
// path passes one initialisation guard. The bytes counter reads as Size times
// the calls, so one bump counts both.
struct SizeCounters {
    SimpleCounter<long long>* calls;
    SimpleCounter<long long>* bytes;
};
SizeCounters makeSizeCounters(const char* callsPrefix, const char* bytesPrefix, int size);
} // namespace fastalloc_detail

// ---------------------------------------------------------------------------
// Size classes

// Blocks of exactly Size bytes, for Size in 16, 32, 64, 96, 128, 256, 512,
// 1024, 2048, 4096, 8192 and 16384 (the only instantiations that exist).
//
// Threads: any thread may allocate and release, and a block may be released by
// a thread other than the one that allocated it. Each thread keeps its own free
// list and at most one spare list; the process-wide pool of magazines is
// guarded by one recursive mutex per class. Memory is never returned to the
// operating system. Blocks carry no header and are not cleared. Blocks of the
// 4096-, 8192- and 16384-byte classes are 4096-byte aligned, also inside a
// keepalive scope.
template <int Size>
class FastAllocator {
public:
    // Blocks per magazine; a magazine is magazine_size * Size bytes (131040
    // for the 96-byte class, 131072 for every other one).
    static constexpr int magazine_size = 131072 / Size;
    static constexpr int64_t magazineBytes = int64_t(magazine_size) * Size;

    // The calling thread's record for this class. Only its owning thread
    // touches it. Trivially destructible on purpose: a release that runs after
    // the thread's other thread-local destructors still finds a valid record,
    // and the lists go back to the pool from a thread-exit hook instead.
    struct ThreadData {
        void* freelist = nullptr; // first free block; null exactly when count == 0
        int32_t count = 0; // blocks on freelist, 0..magazine_size
        void* alternate = nullptr; // spare list of exactly magazine_size blocks, or null
        bool registered = false; // counted in activeThreadCount, exit hook armed
    };

    // The class's pool. Created on first use, never destroyed.
    struct GlobalData {
        std::recursive_mutex mutex; // guards the two stacks and partialFreeBytes
        std::vector<void*> fullMagazines;
        std::vector<std::pair<int32_t, void*>> partialMagazines;
        // Relaxed atomics below: statistics only, they publish no other data.
        std::atomic<int64_t> mappedBytes{ 0 };
        int64_t partialFreeBytes = 0;
        std::atomic<int64_t> activeThreadCount{ 0 };
    };

    // Runs threadData() when a thread's copy is constructed. Declared for
    // completeness: nothing refers to it, so records are made on first use.
    struct ThreadDataInit {
        ThreadDataInit() { threadData(); }
    };

    // A block of Size bytes. Inside a keepalive scope the block comes from
    // keepalive_allocator::allocate(Size) and nothing is counted. Throws
    // internal_error when the thread's record is inconsistent.
    static void* allocate();
    // Returns a block of this class; each block exactly once, to its own class.
    // Inside a keepalive scope the release is only recorded.
    static void release(void* ptr);

    // The caller's record, registered (and its exit hook armed) at first use.
    static ThreadData& threadData();
    // The pool, created on first use under a thread-safe one-time guard.
    static GlobalData* globalData();
    // Refills the caller's empty free list from the pool or a new magazine.
    static void getMagazine();
    // Pushes a full list onto the pool.
    static void releaseMagazine(void* head);

    // Bytes of all magazines ever mapped for the class.
    static int64_t getTotalMemory();
    // Free bytes held by the pool (not by live threads' lists).
    static int64_t getApproximateMemoryUnused();
    // Threads that hold a registered record of the class.
    static int64_t getActiveThreads();

private:
    static void allocateSlow(ThreadData& thr);
    static void releaseSlow(ThreadData& thr);
    static void registerThread(ThreadData& thr);
    static void threadExit(void* record);
    static void countAllocate() noexcept {
        static const fastalloc_detail::SizeCounters counters = fastalloc_detail::makeSizeCounters(
            "/flow/fastalloc/allocateCallsSize", "/flow/fastalloc/allocateBytesSize", Size);
        counters.calls->increment(1);
    }
    static void countRelease() noexcept {
        static const fastalloc_detail::SizeCounters counters = fastalloc_detail::makeSizeCounters(
            "/flow/fastalloc/releaseCallsSize", "/flow/fastalloc/releaseBytesSize", Size);
        counters.calls->increment(1);
    }

    // Constant-initialised, so the inline paths reach it without a
    // thread-local initialisation call.
    static thread_local constinit ThreadData threadDataRecord;
    static thread_local ThreadDataInit threadDataInit;
};

// The common paths are inline: a thread-local list operation, the counters and
// the memory tracker's flag test. Refills, overflows and the first use on a
// thread go out of line.
template <int Size>
inline void* FastAllocator<Size>::allocate() {
    if (keepalive_allocator::detail::g_active) [[unlikely]]
        return keepalive_allocator::allocate(Size);
    countAllocate();
#if FASTALLOC_LEAK_CHECKED
    if (fastalloc_detail::g_sizeClassesFromHeap) {
        void* block = fastalloc_detail::allocateFromHeap(Size);
        memTrackerOnAlloc(block, Size);
        return block;
    }
#endif
    ThreadData& thr = threadDataRecord;
    if (!thr.freelist) [[unlikely]] {
        ASSERT(thr.count == 0);
        allocateSlow(thr);
    }
    void* block = thr.freelist;
    FASTALLOC_UNPOISON(block, Size);
    --thr.count;
    thr.freelist = *static_cast<void**>(block);
    ASSERT(!thr.freelist == (thr.count == 0));
    memTrackerOnAlloc(block, Size);
    return block;
}

template <int Size>
inline void FastAllocator<Size>::release(void* ptr) {
    if (keepalive_allocator::detail::g_active) [[unlikely]] {
        keepalive_allocator::invalidate(ptr);
        return;
    }
    countRelease();
#if FASTALLOC_LEAK_CHECKED
    if (fastalloc_detail::g_sizeClassesFromHeap) {
        // The tracker first: once freed, another thread may get the same
        // address from the heap and have it sampled.
        memTrackerOnFree(ptr);
        fastalloc_detail::releaseToHeap(Size, ptr);
        return;
    }
#endif
    ThreadData& thr = threadDataRecord;
    if (thr.count == magazine_size || !thr.registered) [[unlikely]]
        releaseSlow(thr);
    else
        ASSERT(!thr.freelist == (thr.count == 0));
    *static_cast<void**>(ptr) = thr.freelist;
    FASTALLOC_POISON(ptr, Size);
    thr.freelist = ptr;
    ++thr.count;
    memTrackerOnFree(ptr);
}

extern template class FastAllocator<16>;
extern template class FastAllocator<32>;
extern template class FastAllocator<64>;
extern template class FastAllocator<96>;
extern template class FastAllocator<128>;
extern template class FastAllocator<256>;
extern template class FastAllocator<512>;
extern template class FastAllocator<1024>;
extern template class FastAllocator<2048>;
extern template class FastAllocator<4096>;
extern template class FastAllocator<8192>;
extern template class FastAllocator<16384>;

// Sum of getApproximateMemoryUnused() over the twelve classes.
int64_t getTotalUnusedAllocatedMemory();

// A heap array of `size` bytes, counted under "/flow/fastalloc/newCalls" and
// "/flow/fastalloc/newBytes". Throws std::bad_alloc as array new does.
void* countedNew(size_t size);
// Counts under "/flow/fastalloc/deleteCalls" and ".../deleteBytes" (also for
// a null `ptr`), then deletes a countedNew array.
void countedDelete(size_t size, void* ptr);

// The smallest size class not less than `size`; 0 when none fits.
constexpr int fastAllocSizeClass(size_t size) {
    constexpr int classes[] = { 16, 32, 64, 96, 128, 256, 512, 1024, 2048, 4096, 8192, 16384 };
    for (int c : classes)
        if (size <= size_t(c))
            return c;
    return 0;
}

// The class that serves allocateSmall(size), or 0 for countedNew. Both
// allocateSmall and freeSmall choose through this one function, so a block
// always goes back where it came from. 17..32 bytes use the 32-byte class.
constexpr int smallSizeClass(int size) {
    if (size <= 16)
        return 16;
    if (size <= 32)
        return 32;
    if (size <= 64)
        return 64;
    if (size <= 96)
        return 96;
    if (size <= 128)
        return 128;
    if (size <= 256)
        return 256;
    return 0;
}

// Memory for a size known only at run time: a size class up to 256 bytes,
// countedNew above. Any thread.
// Always inlined: most callers pass a size the compiler knows (coroutine
// frames, queue nodes), and the choice of class then folds away.
[[gnu::always_inline]] inline void* allocateSmall(int size) {
    switch (smallSizeClass(size)) {
    case 16:
        return FastAllocator<16>::allocate();
    case 32:
        return FastAllocator<32>::allocate();
    case 64:
        return FastAllocator<64>::allocate();
    case 96:
        return FastAllocator<96>::allocate();
    case 128:
        return FastAllocator<128>::allocate();
    case 256:
        return FastAllocator<256>::allocate();
    default:
        return countedNew(size_t(size));
    }
}

// Releases allocateSmall memory; `size` must be the size given to allocateSmall.
// A null `ptr` does nothing, as `delete nullptr` does. Always inlined, as
// allocateSmall is.
[[gnu::always_inline]] inline void freeSmall(int size, void* ptr) {
    if (!ptr)
        return;
    switch (smallSizeClass(size)) {
    case 16:
        return FastAllocator<16>::release(ptr);
    case 32:
        return FastAllocator<32>::release(ptr);
    case 64:
        return FastAllocator<64>::release(ptr);
    case 96:
        return FastAllocator<96>::release(ptr);
    case 128:
        return FastAllocator<128>::release(ptr);
    case 256:
        return FastAllocator<256>::release(ptr);
    default:
        return countedDelete(size_t(size), ptr);
    }
}

// An empty base that routes `new` and `delete` of T to the smallest size class
// that holds sizeof(T). T's own size decides the class: `new` of a derived
// class too large for that class throws internal_error instead of overrunning
// the block (checked even with assertions silenced).
template <class T>
class FastAllocated {
public:
    static void* operator new(size_t size) {
        constexpr int S = fastAllocSizeClass(sizeof(T));
        static_assert(S != 0, "FastAllocated objects are at most 16384 bytes");
        ASSERT_ALWAYS(size <= size_t(S));
        return FastAllocator<S>::allocate();
    }
    static void operator delete(void* ptr) {
        constexpr int S = fastAllocSizeClass(sizeof(T));
        if (ptr)
            FastAllocator<S>::release(ptr);
    }
    // The class-level operator new hides the global placement form; keep it.
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
};

// ---------------------------------------------------------------------------
// Keepalive allocator: a per-thread checking aid for tests. While a scope is
// open on a thread, the cooperating allocators on that thread take memory from
// the heap and record releases without carrying them out, so released memory
// stays readable until the scope closes. The state is per thread; a scope on
// one thread never affects another.

namespace keepalive_allocator {
namespace detail {
extern thread_local std::set<void*> g_allocatedSet;
extern thread_local std::set<void*> g_freedSet;
extern thread_local std::vector<std::pair<const uint8_t*, int>> g_wipedSet;
} // namespace detail

// Opens a keepalive scope on the calling thread; scopes do not nest. The
// constructor throws internal_error when a scope is already open or records
// are left over. The destructor aborts, after reporting the internal error,
// unless every block allocated in the scope was released exactly once; then it
// frees them all.
class ActiveScope {
public:
    ActiveScope();
    ~ActiveScope();
    ActiveScope(const ActiveScope&) = delete;
    ActiveScope& operator=(const ActiveScope&) = delete;
};

// `size` bytes from the heap, recorded in the scope; 4096-byte aligned when
// `size` is 4096 or more. Aborts outside a scope.
void* allocate(size_t size);
// Records the release of a block allocated in this scope; the memory is left
// untouched. Aborts when `ptr` was not allocated in the scope or was already
// released.
void invalidate(void* ptr);
// Records a wiped memory area for a test to inspect. Aborts outside a scope.
void trackWipedArea(const uint8_t* start, int length);
// The wiped areas recorded in this scope, in recording order. Aborts outside a scope.
std::vector<std::pair<const uint8_t*, int>>& getWipedAreaSet();
} // namespace keepalive_allocator

namespace fastalloc_detail {
void countAllocateAndMaybeKeepalive(size_t size);
void countFreeOrMaybeKeepalive();
} // namespace fastalloc_detail

// A heap array of `size` bytes, or a keepalive block while a scope is open on
// this thread. Counted under "/flow/fastalloc/AllocateAndMaybeKeepalive*".
inline void* allocateAndMaybeKeepalive(size_t size) {
    fastalloc_detail::countAllocateAndMaybeKeepalive(size);
    if (keepalive_allocator::detail::g_active)
        return keepalive_allocator::allocate(size);
    return new uint8_t[size];
}

// Releases allocateAndMaybeKeepalive memory: deletes the array, or only
// records the release while a scope is open on this thread.
inline void freeOrMaybeKeepalive(void* ptr) {
    fastalloc_detail::countFreeOrMaybeKeepalive();
    if (keepalive_allocator::detail::g_active)
        keepalive_allocator::invalidate(ptr);
    else
        delete[] static_cast<uint8_t*>(ptr);
}

// Records one sampled huge arena block of `size` bytes by call stack, and every
// HUGE_ARENA_LOGGING_INTERVAL seconds writes the collected stacks as
// "HugeArenaSample" events. Does nothing off the network thread.
void hugeArenaSample(int size);

// Test seam: when set, stands in for the network clock (g_network->now()) that
// hugeArenaSample reads. Null in production.
extern double (*g_hugeArenaNowForTest)();

// Test seam: when set, called with the class size in the middle of a magazine
// refill, exactly where the "GetMagazineSample" event is written, so a test can
// allocate there as the trace layer may. Null in production.
extern void (*g_fastAllocMagazineSampleHookForTest)(int size);
