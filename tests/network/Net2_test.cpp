// The run loop on the real network: order, timers, yields, stop.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Net2.h"
#include "flow/flow.h"
#include "support/RealNetwork.h"

namespace {

Future<Void> waitThenStop(double seconds, double* firedAt) {
    co_await g_network->delay(seconds, TaskPriority::TimerWakeup);
    *firedAt = g_network->timer_monotonic();
    g_network->stop();
}

} // namespace

TEST(Net2, DelayFiresOnTheRealLoopAfterItsTime) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    double firedAt = 0;
    const double start = net->timer_monotonic();
    Future<Void> f = waitThenStop(0.05, &firedAt);
    ASSERT_TRUE(runWithWatchdog(net));
    EXPECT_GE(firedAt - start, 0.05 - 1e-7);
    EXPECT_TRUE(f.isReady());
}
