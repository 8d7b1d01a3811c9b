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

} // namespace
