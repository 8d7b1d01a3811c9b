// flow-test-label: cross-thread
// Statistics readers on several threads at once.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Platform.h"
#include "flow/network.h"

namespace {

// Regression: the per-thread interface cache filled itself through the one
// process-wide name buffer, so two threads reading traffic raced on it. Each
// thread alternates between a held and an unheld address, so every call looks
// the interface up again.
TEST(StatisticsCrossThread, TrafficOfSeveralThreadsLooksUpInterfacesApart) {
    const IPAddress loopback(0x7f000001u);
    const IPAddress unheld(0xc0000201u); // 192.0.2.1, documentation range
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    std::vector<int> loopbackReadings(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                uint64_t sent = 0, received = 0, packets = 0, counter4 = 0;
                getNetworkTraffic(i % 2 == 0 ? loopback : unheld, sent, received, packets, counter4);
                if (i % 2 == 0 && received > 0)
                    ++loopbackReadings[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(loopbackReadings[t], kRounds / 2) << "thread " << t;
}

} // namespace
