// The leak checker must see memory lost through the size classes: a lost
// FastAllocated cell and the heap buffer it holds are reported, as a lost
// heap object would be.

#include <string>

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

#if defined(__SANITIZE_ADDRESS__)
TEST(LeakCheckDeathTest, ALostSizeClassCellAndItsHeapBufferAreReported) {
    EXPECT_DEATH(
        {
            loseACellHoldingAHeapBuffer();
            __lsan_do_leak_check();
        },
        "Direct leak of 64 byte.*Indirect leak of 201 byte");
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
