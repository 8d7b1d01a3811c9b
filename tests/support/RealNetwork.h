#pragma once

// Tests that run the real network's loop on the test's own thread. The network
// is never destroyed and runs its loop once, so each such case needs a process
// of its own: CTest runs every case alone.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "flow/Net2.h"

// Makes the process's network and publishes it in g_network; skips the case
// when an earlier case of this process already made one.
#define REQUIRE_FRESH_NET2(net)                                                                                        \
    do {                                                                                                               \
        if (N2::g_net2 != nullptr)                                                                                     \
            GTEST_SKIP() << "needs a network of its own: run this case alone (ctest does)";                            \
        (net) = newNet2(TLSConfig(), false, false);                                                                    \
        g_network = (net);                                                                                             \
    } while (false)

// Runs `net`'s loop on the calling thread until it stops. After `limit` a
// watchdog thread stops it; returns false when the watchdog had to.
inline bool runWithWatchdog(N2::Net2* net, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    bool fired = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!returned.wait_for(lock, limit, [&] { return done; })) {
            fired = true;
            lock.unlock();
            net->stop();
        }
    });
    net->run();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        returned.notify_all();
    }
    watchdog.join();
    return !fired;
}

// Runs `body` on the network's loop, then stops it; fails the test if the loop is still
// running after `limit`.
template <class Body>
void runOnLoop(N2::Net2* net, Body body, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    Future<Void> driver = [](Body body) -> Future<Void> {
        try {
            // The body starts inside the loop, after run() has set it up.
            co_await g_network->delay(0, TaskPriority::TimerWakeup);
            co_await body();
        } catch (const Error& e) {
            ADD_FAILURE() << "error " << e.name();
        }
        g_network->stop();
    }(std::move(body));
    ASSERT_TRUE(runWithWatchdog(net, limit));
}

// The code of the error `f` ends in, 0 when it succeeds.
template <class T>
Future<int> errorCodeOf(Future<T> f) {
    try {
        co_await f;
        co_return 0;
    } catch (const Error& e) {
        co_return e.code();
    }
}
