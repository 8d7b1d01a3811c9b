// The process's real network for benchmarks: made on first use, published in
// g_network, its loop run on a thread of its own until exit. A benchmark hands
// a job to the network thread and waits until the job's future is ready.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "flow/Net2.h"
#include "flow/ThreadHelper.h"
#include "flow/flow.h"

namespace flowbench {

class RealNetwork {
public:
    static RealNetwork& get() {
        static RealNetwork* const instance = new RealNetwork();
        return *instance;
    }

    N2::Net2* network() const { return net; }

    // Runs `job()` on the network thread; returns when its future is ready.
    void run(std::function<Future<Void>()> job) {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        auto signal = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            finished.notify_one();
        };
        onMainThreadVoid([&] { *running = whenReady(job(), signal); }, TaskPriority::MainThreadHandoff);
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&] { return done; });
    }

private:
    RealNetwork() {
        net = newNet2(TLSConfig(), false, false);
        g_network = net;
        loop = std::thread([n = net] { n->run(); });
        std::atexit(&stopAtExit);
    }

    static Future<Void> whenReady(Future<Void> f, std::function<void()> signal) {
        try {
            co_await f;
        } catch (const Error&) {
        }
        signal();
    }

    static void stopAtExit() {
        RealNetwork& self = get();
        self.net->stop();
        self.loop.join();
    }

    N2::Net2* net = nullptr;
    std::thread loop;
    // Network thread only: the job now running.
    Future<Void>* running = new Future<Void>();
};

} // namespace flowbench
