// flow-test-label: cross-thread
#include "flow/Arena.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/SimpleCounter.h"
#include "support/TestHelpers.h"

namespace {

// Handles to one graph are copied and dropped on several threads; whichever thread drops the last one
// frees the graph exactly once, and every thread reads the bytes intact until then.
TEST(ArenaCrossThread, LastReleaseOnAnyThreadFreesTheGraphOnce) {
    const long long destroyedBefore = counterValue("/flow/arena/arenaBlocksDestroyed");
    constexpr int kRounds = 50;
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; round++) {
        Standalone<StringRef> text = StringRef(std::string(3000, 'q'));
        Arena shared;
        shared.dependsOn(text.arena());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([copy = text]() mutable {
                Standalone<StringRef> mine = copy;
                EXPECT_EQ(mine[2999], 'q');
                copy = Standalone<StringRef>();
            });
        }
        text = Standalone<StringRef>();
        shared = Arena();
        for (auto& thread : threads)
            thread.join();
    }
    // Each round: the string's block and the dependent arena's block.
    EXPECT_GE(counterValue("/flow/arena/arenaBlocksDestroyed") - destroyedBefore, 2 * kRounds);
}

// Regression: the exact size walk stored each block's estimate with a plain write, so copies of one value
// sized on several threads raced on the blocks they share.
TEST(ArenaCrossThread, CopiesOfOneValueMayBeSizedOnSeveralThreads) {
    Arena other(3000);
    Standalone<StringRef> text = StringRef(std::string(1000, 'z'));
    text.arena().dependsOn(other);
    const int64_t exact = text.arena().getSize();
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([copy = text, exact] {
            for (int i = 0; i < 2000; i++) {
                EXPECT_EQ(copy.arena().getSize(), exact);
                EXPECT_EQ(copy.arena().getSize(FastInaccurateEstimate::True), exact);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
}

} // namespace
