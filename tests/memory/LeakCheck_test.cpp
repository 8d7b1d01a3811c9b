// The leak checker must see memory lost through the size classes: a lost
// FastAllocated cell and the heap buffer it holds are reported, as a lost
// heap object would be.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "flow/FastAlloc.h"

namespace {

// 48 bytes: the 64-byte class, like the cells behind futures.
struct Cell : FastAllocated<Cell> {
    std::string text;
    void* other[2] = {};
};
static_assert(fastAllocSizeClass(sizeof(Cell)) == 64);

[[gnu::noinline]] void loseACellHoldingAHeapBuffer() {
    Cell* cell = new Cell;
    cell->text.assign(200, 'x');
    asm volatile("" : : "r"(cell) : "memory");
}

// Each block of a class is aligned as a magazine aligns it (at a multiple of
// the size in page-aligned memory), whichever route serves this build.
template <int Size>
void expectMagazineAlignment() {
    constexpr uintptr_t alignment = std::min(Size & -Size, 4096);
    std::vector<void*> blocks;
    for (int i = 0; i < 64; i++) {
        blocks.push_back(FastAllocator<Size>::allocate());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back()) % alignment, 0u) << "class " << Size;
    }
    for (void* block : blocks)
        FastAllocator<Size>::release(block);
}

TEST(SizeClassRoute, BlocksKeepTheMagazineAlignment) {
    expectMagazineAlignment<16>();
    expectMagazineAlignment<32>();
    expectMagazineAlignment<64>();
    expectMagazineAlignment<96>();
    expectMagazineAlignment<128>();
    expectMagazineAlignment<256>();
    expectMagazineAlignment<512>();
    expectMagazineAlignment<1024>();
    expectMagazineAlignment<2048>();
    expectMagazineAlignment<4096>();
    expectMagazineAlignment<8192>();
    expectMagazineAlignment<16384>();
}

#if defined(__SANITIZE_ADDRESS__)
TEST(LeakCheckDeathTest, ALostSizeClassCellAndItsHeapBufferAreReported) {
    EXPECT_DEATH(
        {
            loseACellHoldingAHeapBuffer();
            __lsan_do_leak_check();
        },
        "Direct leak of 64 byte.*Indirect leak of 201 byte");
}

// A block released to a class other than its own is reported, as a wrong
// size given to a sized delete is.
TEST(SizeClassRouteDeathTest, ReleaseToAnotherClassIsReported) {
    EXPECT_DEATH(
        {
            void* block = allocateSmall(100);
            freeSmall(40, block);
        },
        "new-delete-type-mismatch");
}

TEST(LeakCheck, CellsThatAreReleasedAreNotReported) {
    for (int i = 0; i < 100; i++) {
        Cell* cell = new Cell;
        cell->text.assign(200, 'y');
        delete cell;
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
#else
TEST(LeakCheck, OnlyInLeakCheckedBuilds) {
    (void)&loseACellHoldingAHeapBuffer;
    GTEST_SKIP() << "no leak checker in this build";
}
#endif

} // namespace
