// Size classes on one thread at a time: magazine layout, the spare list, the
// pool, the variable-size path, FastAllocated and the sampled refill.

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "flow/Error.h"
#include "flow/FastAlloc.h"
#include "flow/Knobs.h"
#include "flow/SimpleCounter.h"
#include "flow/Trace.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"

// These tests look at the magazines themselves, so the size classes serve them
// even in leak-checked builds.
#if FASTALLOC_LEAK_CHECKED
bool fastalloc_detail::g_sizeClassesFromHeap = false;
#endif

namespace {

template <class F>
void onFreshThread(F&& body) {
    std::thread thread(std::forward<F>(body));
    thread.join();
}

template <int Size>
void checkFirstMagazine() {
    SCOPED_TRACE(Size);
    using A = FastAllocator<Size>;
    onFreshThread([] {
        // This test runs first in the program, so no thread has returned
        // anything yet and the first allocation must map a magazine.
        GTEST_ASSERT_EQ(A::getApproximateMemoryUnused(), 0);
        const int64_t mappedBefore = A::getTotalMemory();
        std::vector<uint8_t*> blocks;
        for (int i = 0; i < A::magazine_size; ++i)
            blocks.push_back(static_cast<uint8_t*>(A::allocate()));
        EXPECT_EQ(A::getTotalMemory() - mappedBefore, A::magazineBytes);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[0]) % 4096, 0u);
        int outOfOrder = 0;
        for (size_t i = 1; i < blocks.size(); ++i)
            outOfOrder += blocks[i] - blocks[i - 1] != Size;
        EXPECT_EQ(outOfOrder, 0);
        auto& thr = A::threadData();
        EXPECT_EQ(thr.count, 0);
        EXPECT_EQ(thr.freelist, nullptr);
        // Every byte of every block is usable, and blocks do not overlap.
        for (uint8_t* block : blocks)
            std::memset(block, 0xa5, Size);
        for (uint8_t* block : blocks)
            A::release(block);
        EXPECT_EQ(thr.count, A::magazine_size);
    });
}

} // namespace

static_assert(FastAllocator<16>::magazine_size == 8192);
static_assert(FastAllocator<96>::magazine_size == 1365);
static_assert(FastAllocator<96>::magazineBytes == 131040);
static_assert(FastAllocator<4096>::magazine_size == 32);
static_assert(FastAllocator<16384>::magazineBytes == 131072);

TEST(FastAllocator, FirstMagazineIsThreadedInAddressOrder) {
    checkFirstMagazine<16>();
    checkFirstMagazine<32>();
    checkFirstMagazine<64>();
    checkFirstMagazine<96>();
    checkFirstMagazine<128>();
    checkFirstMagazine<256>();
    checkFirstMagazine<512>();
    checkFirstMagazine<1024>();
    checkFirstMagazine<2048>();
    checkFirstMagazine<4096>();
    checkFirstMagazine<8192>();
    checkFirstMagazine<16384>();
}

TEST(FastAllocator, FullListBecomesSpareAndSpareRefillsWithoutThePool) {
    using A = FastAllocator<512>;
    onFreshThread([] {
        const int ms = A::magazine_size;
        std::vector<void*> held;
        for (int i = 0; i < 2 * ms + 1; ++i)
            held.push_back(A::allocate());
        auto& thr = A::threadData();
        GTEST_ASSERT_EQ(thr.count, ms - 1);
        const int64_t mapped = A::getTotalMemory();
        const int64_t unused = A::getApproximateMemoryUnused();

        A::release(held.back());
        held.pop_back();
        GTEST_ASSERT_EQ(thr.count, ms);
        void* fullHead = thr.freelist;

        // Releasing onto a full list sets it aside as the spare.
        void* extra = held.back();
        held.pop_back();
        A::release(extra);
        EXPECT_EQ(thr.alternate, fullHead);
        EXPECT_EQ(thr.freelist, extra);
        EXPECT_EQ(thr.count, 1);
        EXPECT_EQ(A::getApproximateMemoryUnused(), unused);

        // Emptying the list, then allocating once more, takes the spare.
        held.push_back(A::allocate());
        EXPECT_EQ(held.back(), extra);
        EXPECT_EQ(thr.count, 0);
        held.push_back(A::allocate());
        EXPECT_EQ(held.back(), fullHead);
        EXPECT_EQ(thr.count, ms - 1);
        EXPECT_EQ(thr.alternate, nullptr);
        EXPECT_EQ(A::getTotalMemory(), mapped);
        EXPECT_EQ(A::getApproximateMemoryUnused(), unused);

        // A second full list pushes the old spare onto the pool.
        for (int i = 0; i < 1 + ms; ++i) {
            A::release(held.back());
            held.pop_back();
        }
        GTEST_ASSERT_EQ(thr.count, ms);
        GTEST_ASSERT_NE(thr.alternate, nullptr);
        A::release(held.back());
        held.pop_back();
        EXPECT_EQ(thr.count, 1);
        EXPECT_EQ(A::getApproximateMemoryUnused(), unused + A::magazineBytes);

        for (void* block : held)
            A::release(block);
    });
}

struct SmallCase {
    int size;
    int sizeClass; // 0: counted heap allocation
};
const SmallCase smallCases[] = { { 1, 16 },    { 16, 16 },   { 17, 32 },   { 32, 32 },   { 33, 64 },
                                 { 48, 64 },   { 64, 64 },   { 65, 96 },   { 96, 96 },   { 97, 128 },
                                 { 128, 128 }, { 129, 256 }, { 256, 256 }, { 257, 0 },   { 4000, 0 } };

// Regression: allocateSmall and freeSmall must pick the same class for every
// size (a 17..32 byte block once came from one class and went back to another).
TEST(FastAllocator, AllocateSmallAndFreeSmallUseTheSameClass) {
    for (const auto& c : smallCases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(smallSizeClass(c.size), c.sizeClass);
        const std::string allocName =
            c.sizeClass ? "/flow/fastalloc/allocateCallsSize" + std::to_string(c.sizeClass) : "/flow/fastalloc/newCalls";
        const std::string releaseName = c.sizeClass ? "/flow/fastalloc/releaseCallsSize" + std::to_string(c.sizeClass)
                                                    : "/flow/fastalloc/deleteCalls";
        const long long allocsBefore = counterValue(allocName);
        const long long releasesBefore = counterValue(releaseName);
        const long long newBytesBefore = counterValue("/flow/fastalloc/newBytes");
        const long long deleteBytesBefore = counterValue("/flow/fastalloc/deleteBytes");

        void* block = allocateSmall(c.size);
        std::memset(block, 0x3c, c.size);
        freeSmall(c.size, block);

        EXPECT_EQ(counterValue(allocName) - allocsBefore, 1);
        EXPECT_EQ(counterValue(releaseName) - releasesBefore, 1);
        const long long heapBytes = c.sizeClass ? 0 : c.size;
        EXPECT_EQ(counterValue("/flow/fastalloc/newBytes") - newBytesBefore, heapBytes);
        EXPECT_EQ(counterValue("/flow/fastalloc/deleteBytes") - deleteBytesBefore, heapBytes);
    }
}

// Each allocate and release of a class counts one call and Size bytes.
TEST(FastAllocator, CountsCallsAndBytesPerClass) {
    FastAllocator<96>::release(FastAllocator<96>::allocate()); // makes sure the counters exist
    const char* names[] = { "/flow/fastalloc/allocateCallsSize96", "/flow/fastalloc/allocateBytesSize96",
                            "/flow/fastalloc/releaseCallsSize96", "/flow/fastalloc/releaseBytesSize96" };
    long long before[4];
    for (int i = 0; i < 4; i++)
        before[i] = counterValue(names[i]);
    std::vector<void*> blocks;
    for (int i = 0; i < 10; i++)
        blocks.push_back(FastAllocator<96>::allocate());
    for (int i = 0; i < 4; i++)
        FastAllocator<96>::release(blocks[i]);
    const long long expected[4] = { 10, 960, 4, 384 };
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(counterValue(names[i]) - before[i], expected[i]) << names[i];
    for (int i = 4; i < 10; i++)
        FastAllocator<96>::release(blocks[i]);
}

TEST(FastAllocator, CountedDeleteOfNullStillCounts) {
    countedDelete(0, nullptr); // makes sure the counters exist
    const long long calls = counterValue("/flow/fastalloc/deleteCalls");
    const long long bytes = counterValue("/flow/fastalloc/deleteBytes");
    countedDelete(77, nullptr);
    EXPECT_EQ(counterValue("/flow/fastalloc/deleteCalls") - calls, 1);
    EXPECT_EQ(counterValue("/flow/fastalloc/deleteBytes") - bytes, 77);
}

namespace {
struct Tiny : FastAllocated<Tiny> {
    char bytes[1];
};
struct Forty : FastAllocated<Forty> {
    char bytes[40];
};
struct SixtyFive : FastAllocated<SixtyFive> {
    char bytes[65];
};
struct Largest : FastAllocated<Largest> {
    char bytes[16384];
};

template <class T>
long long classAllocationsOf(int sizeClass) {
    T* object = new T();
    std::memset(object->bytes, 1, sizeof(object->bytes));
    delete object;
    return counterValue("/flow/fastalloc/allocateCallsSize" + std::to_string(sizeClass));
}
} // namespace

TEST(FastAllocator, FastAllocatedUsesSmallestFittingClass) {
    static_assert(fastAllocSizeClass(sizeof(Tiny)) == 16);
    static_assert(fastAllocSizeClass(sizeof(Forty)) == 64);
    static_assert(fastAllocSizeClass(sizeof(SixtyFive)) == 96);
    static_assert(fastAllocSizeClass(sizeof(Largest)) == 16384);
    static_assert(fastAllocSizeClass(16385) == 0);
    struct Case {
        int sizeClass;
        long long (*allocateOne)(int);
    };
    const Case cases[] = { { 16, &classAllocationsOf<Tiny> },
                           { 64, &classAllocationsOf<Forty> },
                           { 96, &classAllocationsOf<SixtyFive> },
                           { 16384, &classAllocationsOf<Largest> } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sizeClass);
        c.allocateOne(c.sizeClass);
        const long long before = counterValue("/flow/fastalloc/allocateCallsSize" + std::to_string(c.sizeClass));
        EXPECT_EQ(c.allocateOne(c.sizeClass) - before, 1);
    }
}

namespace {
struct SmallBase : FastAllocated<SmallBase> {
    virtual ~SmallBase() = default;
    char bytes[40]; // 48 bytes with the vtable pointer: the 64-byte class
};
struct StillFits : SmallBase {
    char more[16];
};
struct TooLarge : SmallBase {
    char more[100];
};
} // namespace

// Regression: operator new ignored the size it was asked for, so a derived class larger than its base's
// class overran the block.
TEST(FastAllocator, FastAllocatedRefusesADerivedClassTooLargeForItsClass) {
    static_assert(sizeof(StillFits) <= 64 && sizeof(TooLarge) > 64);
    long long allocations = 0;
    {
        // The refusal's trace event copies its details into arenas, which allocate
        // from this size class too: count without trace events.
        TestNetwork network;
        const int savedMinSeverity = FLOW_KNOBS->MIN_TRACE_SEVERITY;
        FLOW_KNOBS->MIN_TRACE_SEVERITY = SevMaxUsed + 1;
        allocations = counterValue("/flow/fastalloc/allocateCallsSize64");
        EXPECT_EQ(thrownErrorCode([] { delete new TooLarge(); }), error_code_internal_error);
        FLOW_KNOBS->MIN_TRACE_SEVERITY = savedMinSeverity;
    }
    EXPECT_EQ(counterValue("/flow/fastalloc/allocateCallsSize64"), allocations) << "nothing was allocated";
    SmallBase* fits = new StillFits();
    std::memset(static_cast<StillFits*>(fits)->more, 1, sizeof(StillFits::more));
    delete fits;
}

// Regression: freeSmall of a null pointer wrote the free-list link through it.
TEST(FastAllocator, FreeSmallOfNullDoesNothing) {
    for (int size : { 1, 16, 17, 48, 64, 96, 128, 200, 256, 257, 5000 }) {
        SCOPED_TRACE(size);
        const int64_t live = liveAllocations();
        freeSmall(size, nullptr);
        EXPECT_EQ(liveAllocations(), live);
    }
}

namespace {
std::vector<void*> g_blocksTakenBySample;
void allocateDuringSample(int size) {
    if (size == 1024)
        g_blocksTakenBySample.push_back(FastAllocator<1024>::allocate());
}
} // namespace

// Regression: a sampling event that itself allocated from the class being
// refilled made the refill map a second magazine, and the first one was lost.
TEST(FastAllocator, MagazineSampleThatAllocatesLosesNoMagazine) {
    using A = FastAllocator<1024>;
    const double savedLoggingBytes = FLOW_KNOBS->FAST_ALLOC_LOGGING_BYTES;
    FLOW_KNOBS->FAST_ALLOC_LOGGING_BYTES = 1; // every new magazine is sampled
    g_fastAllocMagazineSampleHookForTest = &allocateDuringSample;
    takeCapturedTraceEvents();

    onFreshThread([] {
        g_allocation_tracing_disabled = 0;
        std::vector<void*> held;
        auto& thr = A::threadData();
        // Use up whatever the pool holds until a magazine has to be mapped.
        int64_t mapped = 0;
        do {
            mapped = A::getTotalMemory();
            held.push_back(A::allocate());
        } while (A::getTotalMemory() == mapped);
        g_allocation_tracing_disabled = 1;
        EXPECT_EQ(A::getTotalMemory() - mapped, A::magazineBytes);
        EXPECT_EQ(g_blocksTakenBySample.size(), 1u);
        // One block went to the sampling event and one to the caller; the rest
        // of the one new magazine is still on the list.
        EXPECT_EQ(thr.count, A::magazine_size - 2);
        for (void* block : held)
            A::release(block);
        for (void* block : g_blocksTakenBySample)
            A::release(block);
        g_blocksTakenBySample.clear();
    });

    g_fastAllocMagazineSampleHookForTest = nullptr;
    FLOW_KNOBS->FAST_ALLOC_LOGGING_BYTES = savedLoggingBytes;

    int samples = 0;
    for (const auto& event : takeCapturedTraceEvents()) {
        std::string type, size, backtrace;
        if (event.fields.tryGetValue("Type", type) && type == "GetMagazineSample") {
            ++samples;
            EXPECT_TRUE(event.fields.tryGetValue("Size", size));
            EXPECT_EQ(size, "1024");
            EXPECT_TRUE(event.fields.tryGetValue("Backtrace", backtrace));
        }
    }
    EXPECT_EQ(samples, 1);
}

// An inconsistent record is reported as internal_error by the allocation path.
TEST(FastAllocator, InconsistentRecordFailsWithInternalError) {
    using A = FastAllocator<256>;
    onFreshThread([] {
        void* block = A::allocate();
        auto& thr = A::threadData();
        void* savedList = thr.freelist;
        thr.freelist = nullptr; // count stays above zero: "thr.count == 0" fails
        int code = 0;
        try {
            A::allocate();
        } catch (const Error& e) {
            code = e.code();
        }
        EXPECT_EQ(code, error_code_internal_error);
        thr.freelist = savedList;
        A::release(block);
    });
}

// At thread exit no exception can pass, so a broken record aborts the process.
TEST(FastAllocatorDeathTest, BrokenRecordAtThreadExitAborts) {
    EXPECT_DEATH(onFreshThread([] {
                     FastAllocator<256>::allocate();
                     FastAllocator<256>::threadData().count = 0; // list not empty, count 0
                 }),
                 "count > 0 && count <= magazine_size");
}

#if defined(__SANITIZE_ADDRESS__)
// Size-class blocks live in mapped magazines, not in the heap; a heap block whose only pointer sits
// in a live size-class block must still count as reachable for the leak checker.
TEST(FastAllocator, LeakCheckerScansSizeClassBlocks) {
    using A = FastAllocator<64>;
    void* block = A::allocate();
    void* heapBlock = ::operator new(100);
    memcpy(block, &heapBlock, sizeof(heapBlock));
    heapBlock = nullptr;
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    memcpy(&heapBlock, block, sizeof(heapBlock));
    ::operator delete(heapBlock);
    A::release(block);
}
#endif
