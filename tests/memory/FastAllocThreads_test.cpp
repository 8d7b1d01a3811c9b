// flow-test-label: cross-thread
// Size classes across threads: blocks released by other threads, lists handed
// back at thread exit and the order in which the pool refills a thread. Each
// test owns its size classes, so the pool holds only what the test put there.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/FastAlloc.h"

// These tests look at the magazines themselves, so the size classes serve them
// even in leak-checked builds.
#if FASTALLOC_LEAK_CHECKED
bool fastalloc_detail::g_sizeClassesFromHeap = false;
#endif

namespace {

struct ExitedList {
    void* listHead = nullptr;
    void* spareHead = nullptr;
};

// Releases `blocks` on a new thread that then exits; reports what its record
// held at the end.
template <int Size>
ExitedList releaseOnThreadThatExits(std::vector<void*> blocks) {
    using A = FastAllocator<Size>;
    ExitedList held;
    const int64_t activeBefore = A::getActiveThreads();
    int64_t activeInside = 0;
    std::thread thread([&] {
        for (void* block : blocks)
            A::release(block);
        auto& thr = A::threadData();
        held.listHead = thr.freelist;
        held.spareHead = thr.alternate;
        activeInside = A::getActiveThreads();
    });
    thread.join();
    EXPECT_EQ(activeInside, activeBefore + 1);
    EXPECT_EQ(A::getActiveThreads(), activeBefore);
    return held;
}

std::vector<void*> take(std::vector<void*>& from, size_t n) {
    std::vector<void*> taken(from.end() - n, from.end());
    from.resize(from.size() - n);
    return taken;
}

template <int Size>
void checkExitAndRefillOrder() {
    SCOPED_TRACE(Size);
    using A = FastAllocator<Size>;
    const int ms = A::magazine_size;
    const int k = 5, k1 = 3, k2 = 7;
    GTEST_ASSERT_EQ(A::getApproximateMemoryUnused(), 0);

    std::vector<void*> blocks;
    for (int i = 0; i < ms + k + k1 + k2; ++i)
        blocks.push_back(A::allocate());

    // A thread that releases ms + k foreign blocks exits with a full spare and
    // k blocks on its list: the spare goes to the full stack, the list to the
    // partial stack.
    ExitedList first = releaseOnThreadThatExits<Size>(take(blocks, ms + k));
    GTEST_ASSERT_NE(first.spareHead, nullptr);
    EXPECT_EQ(A::getApproximateMemoryUnused(), A::magazineBytes + int64_t(k) * Size);
    ExitedList second = releaseOnThreadThatExits<Size>(take(blocks, k1));
    ExitedList third = releaseOnThreadThatExits<Size>(take(blocks, k2));
    EXPECT_EQ(second.spareHead, nullptr);
    const int64_t pooled = A::magazineBytes + int64_t(k + k1 + k2) * Size;
    EXPECT_EQ(A::getApproximateMemoryUnused(), pooled);
    const int64_t mapped = A::getTotalMemory();

    // A fresh thread takes the full magazine first, although partial ones were
    // pushed after it, then the partial ones newest first, each with its count.
    std::thread refill([&] {
        auto& thr = A::threadData();
        std::vector<void*> got;
        struct Expect {
            void* head;
            int count;
        };
        const Expect order[] = {
            { first.spareHead, ms }, { third.listHead, k2 }, { second.listHead, k1 }, { first.listHead, k }
        };
        int64_t unused = pooled;
        for (const auto& e : order) {
            got.push_back(A::allocate());
            EXPECT_EQ(got.back(), e.head);
            EXPECT_EQ(thr.count, e.count - 1);
            unused -= int64_t(e.count) * Size;
            EXPECT_EQ(A::getApproximateMemoryUnused(), unused);
            while (thr.count > 0)
                got.push_back(A::allocate());
        }
        EXPECT_EQ(A::getTotalMemory(), mapped);
        for (void* block : got)
            A::release(block);
    });
    refill.join();
    for (void* block : blocks)
        A::release(block);
}

} // namespace

TEST(FastAllocatorThreads, ExitHandsBackListsAndPoolRefillsFullFirstThenNewest) {
    checkExitAndRefillOrder<2048>();
    // The 96-byte class counts 1365 blocks, 131040 bytes, per magazine.
    checkExitAndRefillOrder<96>();
}

namespace {
// Releases its block when the thread's thread_local objects are destroyed.
struct LateRelease {
    void* block = nullptr;
    ~LateRelease() {
        if (block)
            FastAllocator<4096>::release(block);
    }
};
} // namespace

// Regression: the per-thread record used to be a thread_local with a destructor.
// A release from another thread_local destructor that ran after it wrote into a
// destroyed record and the block was lost.
TEST(FastAllocatorThreads, ReleaseFromLateThreadLocalDestructorReachesThePool) {
    using A = FastAllocator<4096>;
    GTEST_ASSERT_EQ(A::getApproximateMemoryUnused(), 0);
    void* lateBlock = nullptr;
    std::thread thread([&] {
        // Constructed before the record is first used, so destroyed after any
        // destructor a record could have had.
        static thread_local LateRelease late;
        late.block = A::allocate();
        lateBlock = late.block;
        // Keep the record otherwise empty: the block taken is the only one out.
        auto& thr = A::threadData();
        std::vector<void*> rest;
        while (thr.count > 0)
            rest.push_back(A::allocate());
        for (void* block : rest)
            A::release(block);
    });
    thread.join();
    EXPECT_EQ(A::getApproximateMemoryUnused(), A::magazineBytes);
    std::thread check([&] {
        std::vector<void*> got;
        bool found = false;
        for (int i = 0; i < A::magazine_size; ++i) {
            got.push_back(A::allocate());
            found |= got.back() == lateBlock;
        }
        EXPECT_TRUE(found);
        for (void* block : got)
            A::release(block);
    });
    check.join();
}

// Blocks move between threads through a shared queue while every thread
// allocates across magazine boundaries; run under ThreadSanitizer this checks
// that the pool and the hand-over of lists are race-free.
TEST(FastAllocatorThreads, ConcurrentCrossThreadReleases) {
    using A = FastAllocator<128>;
    std::mutex queueMutex;
    std::vector<void*> queue;
    std::atomic<int> corrupted{ 0 };
    auto worker = [&](int id) {
        std::vector<void*> mine;
        for (int round = 0; round < 3000; ++round) {
            for (int i = 0; i < 4; ++i) {
                auto* block = static_cast<int*>(A::allocate());
                *block = id;
                mine.push_back(block);
            }
            std::lock_guard<std::mutex> lock(queueMutex);
            for (void* block : mine)
                queue.push_back(block);
            mine.clear();
            for (int i = 0; i < 3 && !queue.empty(); ++i) {
                mine.push_back(queue.back());
                queue.pop_back();
            }
        }
        for (void* block : mine) {
            int value = *static_cast<int*>(block);
            corrupted += value < 0 || value >= 4;
            A::release(block);
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id)
        threads.emplace_back(worker, id);
    for (auto& thread : threads)
        thread.join();
    for (void* block : queue)
        A::release(block);
    EXPECT_EQ(corrupted.load(), 0);
}
