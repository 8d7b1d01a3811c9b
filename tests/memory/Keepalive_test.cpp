// The keepalive allocator: scopes that keep released memory readable, how the
// size classes divert into them, and the aborts that catch misuse.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Error.h"
#include "flow/FastAlloc.h"
#include "flow/SimpleCounter.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "support/TestHelpers.h"

// These tests look at the magazines themselves, so the size classes serve them
// even in leak-checked builds.
#if FASTALLOC_LEAK_CHECKED
bool fastalloc_detail::g_sizeClassesFromHeap = false;
#endif

namespace {

// Runs body and returns the code of a flow Error it throws, or 0 when it returns normally; an
// exception of any other type passes through uncaught.
int internalErrorCode(void (*body)()) {
    try {
        body();
    } catch (const Error& e) {
        return e.code();
    }
    return 0;
}

} // namespace

// The expectations are relative to the value read first, so the test holds under whatever
// tracing-disable depth is already in force: the scope adds exactly one on opening and takes it
// back on closing, and g_active follows the scope's lifetime.
TEST(Keepalive, EmptyScopeOpensAndClosesAndRestoresTracing) {
    const int tracingBefore = g_allocation_tracing_disabled;
    {
        keepalive_allocator::ActiveScope scope;
        EXPECT_TRUE(keepalive_allocator::detail::g_active);
        EXPECT_EQ(g_allocation_tracing_disabled, tracingBefore + 1);
    }
    EXPECT_FALSE(keepalive_allocator::detail::g_active);
    EXPECT_EQ(g_allocation_tracing_disabled, tracingBefore);
}

TEST(Keepalive, ReleasedMemoryStaysReadableUntilTheScopeEnds) {
    keepalive_allocator::ActiveScope scope;
    // Reading the 300 bytes after freeOrMaybeKeepalive is only valid because the scope is still
    // open; changed counts the bytes that lost the 0x5a pattern and must stay 0.
    auto* bytes = static_cast<uint8_t*>(allocateAndMaybeKeepalive(300));
    std::memset(bytes, 0x5a, 300);
    freeOrMaybeKeepalive(bytes);
    int changed = 0;
    for (int i = 0; i < 300; ++i)
        changed += bytes[i] != 0x5a;
    EXPECT_EQ(changed, 0);

    const uint8_t area[4] = {};
    // trackWipedArea keeps (pointer, length) pairs in call order, so the stack area recorded first
    // is at index 0 and the released block at index 1.
    keepalive_allocator::trackWipedArea(area, 4);
    keepalive_allocator::trackWipedArea(bytes, 300);
    auto& wiped = keepalive_allocator::getWipedAreaSet();
    GTEST_ASSERT_EQ(wiped.size(), 2u);
    EXPECT_EQ(wiped[0], std::make_pair(static_cast<const uint8_t*>(area), 4));
    EXPECT_EQ(wiped[1], std::make_pair(static_cast<const uint8_t*>(bytes), 300));
}

TEST(Keepalive, SizeClassesInsideAScopeTouchNeitherCountersNorLists) {
    // One allocate and release before the snapshot make the counters and this thread's record
    // exist, so the values read below are real starting points.
    FastAllocator<64>::release(FastAllocator<64>::allocate()); // counters and record exist
    auto& thr = FastAllocator<64>::threadData();
    const auto record = std::make_tuple(thr.freelist, thr.count, thr.alternate);
    const long long allocs = counterValue("/flow/fastalloc/allocateCallsSize64");
    const long long releases = counterValue("/flow/fastalloc/releaseCallsSize64");
    {
        keepalive_allocator::ActiveScope scope;
        // Inside the scope the class serves from the keepalive sets: the block is listed as
        // allocated here and as freed after release, while the freelist record and both counters
        // stay as they were.
        void* block = FastAllocator<64>::allocate();
        EXPECT_TRUE(keepalive_allocator::detail::g_allocatedSet.contains(block));
        std::memset(block, 1, 64);
        FastAllocator<64>::release(block);
        EXPECT_TRUE(keepalive_allocator::detail::g_freedSet.contains(block));
    }
    EXPECT_EQ(std::make_tuple(thr.freelist, thr.count, thr.alternate), record);
    EXPECT_EQ(counterValue("/flow/fastalloc/allocateCallsSize64"), allocs);
    EXPECT_EQ(counterValue("/flow/fastalloc/releaseCallsSize64"), releases);
}

// Regression: inside a scope the page-sized classes handed out plain heap
// memory without their 4096-byte alignment, which aligned arena buffers need.
TEST(Keepalive, PageSizedClassesStayPageAlignedInsideAScope) {
    // Each case allocates four blocks, checks each sits on a 4096 boundary and fills its full
    // size; all are released before the scope closes, since a scope ending with an unreleased
    // block aborts.
    keepalive_allocator::ActiveScope scope;
    struct Case {
        int size;
        void* (*allocate)();
        void (*release)(void*);
    };
    const Case cases[] = { { 4096, &FastAllocator<4096>::allocate, &FastAllocator<4096>::release },
                           { 8192, &FastAllocator<8192>::allocate, &FastAllocator<8192>::release },
                           { 16384, &FastAllocator<16384>::allocate, &FastAllocator<16384>::release } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<void*> blocks;
        for (int i = 0; i < 4; ++i) {
            blocks.push_back(c.allocate());
            EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back()) % 4096, 0u);
            std::memset(blocks.back(), 0x11, c.size);
        }
        for (void* block : blocks)
            c.release(block);
    }
}

TEST(Keepalive, SecondScopeOnTheSameThreadThrowsInternalError) {
    keepalive_allocator::ActiveScope scope;
    // The nested scope throws internal_error, caught by internalErrorCode; g_active staying true
    // afterwards shows the failed nested scope left the outer one open.
    EXPECT_EQ(internalErrorCode([] { keepalive_allocator::ActiveScope nested; }), error_code_internal_error);
    EXPECT_TRUE(keepalive_allocator::detail::g_active);
}

TEST(Keepalive, ScopesOnTwoThreadsAtOnceAreIndependent) {
    std::atomic<bool> otherOpen{ false };
    std::atomic<bool> mainDone{ false };
    // The release store of otherOpen pairs with the main thread's acquire load, so the main scope
    // opens only once the other is live with a block held. mainDone keeps the other scope open
    // until the main scope has closed, and that thread frees its block before its own scope ends.
    std::thread other([&] {
        keepalive_allocator::ActiveScope scope;
        void* block = allocateAndMaybeKeepalive(32);
        otherOpen.store(true, std::memory_order_release);
        while (!mainDone.load(std::memory_order_acquire))
            std::this_thread::yield();
        freeOrMaybeKeepalive(block);
    });
    while (!otherOpen.load(std::memory_order_acquire))
        std::this_thread::yield();
    {
        keepalive_allocator::ActiveScope scope;
        // Empty even though the other thread holds an unreleased block in its own scope: each
        // thread's scope keeps its own set.
        EXPECT_TRUE(keepalive_allocator::detail::g_allocatedSet.empty());
        freeOrMaybeKeepalive(allocateAndMaybeKeepalive(16));
    }
    mainDone.store(true, std::memory_order_release);
    other.join();
}

TEST(Keepalive, RegisteredThreadIsolationTestPasses) {
    const UnitTest* found = nullptr;
    // Scans the registered flow unit tests by name; if the name appeared twice, the last match
    // would be run.
    for (const UnitTest* test = g_unittests.tests; test; test = test->next)
        if (std::string(test->name) == "/flow/FastAlloc/KeepaliveScopeThreadIsolation")
            found = test;
    GTEST_ASSERT_NE(found, nullptr);
    UnitTestParameters params;
    // Run with default parameters, the registered test is expected to finish at once, with a
    // ready, non-error future.
    Future<Void> result = found->func(params);
    EXPECT_TRUE(result.isReady());
    EXPECT_FALSE(result.isError());
}

TEST(KeepaliveDeathTest, ScopeLeftWithAnUnreleasedBlockAborts) {
    // The block is allocated inside the scope and never released, so at the scope's end the
    // allocated and freed sets differ and the assertion comparing them aborts the child process.
    EXPECT_DEATH(
        {
            keepalive_allocator::ActiveScope scope;
            allocateAndMaybeKeepalive(10);
        },
        "detail::g_allocatedSet == detail::g_freedSet");
}

TEST(KeepaliveDeathTest, DoubleReleaseInsideAScopeAborts) {
    // The second release finds the block already in g_freedSet; the pattern escapes the dot and
    // parentheses of the assertion text.
    EXPECT_DEATH(
        {
            keepalive_allocator::ActiveScope scope;
            void* block = FastAllocator<32>::allocate();
            FastAllocator<32>::release(block);
            FastAllocator<32>::release(block);
        },
        "!detail::g_freedSet\\.contains\\(ptr\\)");
}

TEST(KeepaliveDeathTest, ReleasingABlockFromBeforeTheScopeAborts) {
    // The block comes from the ordinary class before the scope opens, so it is absent from
    // g_allocatedSet when released inside the scope.
    EXPECT_DEATH(
        {
            void* block = FastAllocator<32>::allocate();
            keepalive_allocator::ActiveScope scope;
            FastAllocator<32>::release(block);
        },
        "detail::g_allocatedSet\\.contains\\(ptr\\)");
}

TEST(KeepaliveDeathTest, KeepaliveAllocationOutsideAScopeAborts) {
    // Both calls require an open scope and abort on the g_active assertion when none is.
    EXPECT_DEATH(keepalive_allocator::allocate(8), "detail::g_active");
    EXPECT_DEATH(keepalive_allocator::getWipedAreaSet(), "detail::g_active");
}
