#pragma once

// A small network for tests, until the real run loop exists: a manual clock,
// the prioritised ready queue (higher priority first, equal priorities first in
// first out), timers, yields, the cross-thread hand-off through a
// ThreadSafeQueue, stop and the global slots. It implements INetwork as the
// real loop will, so tests written against g_network keep working.
//
// Threads: everything on the thread that constructed it (the "network
// thread"), except onMainThread() and stop(), which any thread may call.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "flow/ThreadSafeQueue.h"
#include "flow/TLSConfig.h"
#include "flow/network.h"

class TestNetwork final : public INetwork {
public:
    // Installs itself as g_network; the constructing thread is the network
    // thread. The clock starts at 0.
    TestNetwork();
    // Drops every queued task (its waiters see broken_promise), then puts the
    // previous g_network back.
    ~TestNetwork() override;
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    double now() const override { return currentTime; }
    double timer() override { return currentTime; }
    double timer_monotonic() override { return currentTime; }
    Future<Void> delay(double seconds, TaskPriority priority) override;
    Future<Void> yield(TaskPriority priority) override;
    // True when the test asked for yields with setYieldDue(true).
    bool check_yield(TaskPriority priority) override;
    TaskPriority getCurrentTask() const override { return currentTask; }
    void setCurrentTask(TaskPriority priority) override { currentTask = priority; }
    void* global(int id) const override;
    void setGlobal(size_t id, void* value) override;
    void stop() override;
    void addStopCallback(std::function<void()> fn) override;
    bool isSimulated() const override { return false; }
    bool isOnMainThread() const override { return std::this_thread::get_id() == mainThread; }
    void onMainThread(Promise<Void>&& signal, TaskPriority priority) override;
    THREAD_HANDLE startThread(void* (*func)(void*), void* arg, int stackSize, const char* name) override;
    // Runs until stop(): ready tasks, due timers (the clock jumps to the next
    // one when nothing is ready) and hand-offs; sleeps while there is nothing.
    void run() override;
    bool checkRunnable() override;
    const TLSConfig& getTLSConfig() const override { return tlsConfig; }
    void getDiskBytes(const std::string& directory, int64_t& free, int64_t& total) override {
        ::getDiskBytes(directory, free, total);
    }

    // Test controls, network thread only.

    // Runs one ready task, or moves hand-offs and the next due timers into the
    // ready queue (advancing the clock to the earliest timer when nothing else
    // is ready). Returns false when there was nothing at all to do.
    bool step();
    // Steps until `f` is ready or nothing is left to do; with
    // `waitForOtherThreads`, idles until another thread hands work over
    // instead of giving up, for at most `idleLimit` from the call (another
    // thread that never hands anything over must not hang the test). Returns
    // f.isReady().
    template <class T>
    bool runUntilReady(const Future<T>& f,
                       bool waitForOtherThreads = false,
                       std::chrono::steady_clock::duration idleLimit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + idleLimit;
        while (!f.isReady()) {
            if (step())
                continue;
            if (!waitForOtherThreads || stopped)
                break;
            if (!sleepUntilHandOff(deadline))
                break;
        }
        return f.isReady();
    }
    // Steps until nothing is left to do, without waiting for other threads.
    void runUntilIdle() {
        while (step()) {
        }
    }
    // Makes check_yield() (and so yield()) answer `due`.
    void setYieldDue(bool due) { yieldDue = due; }
    bool isStopped() const { return stopped; }
    int64_t tasksRun() const { return taskCount; }
    size_t readyCount() const { return ready.size(); }
    size_t timerCount() const { return timers.size(); }

private:
    struct PromiseTask {
        Promise<Void> promise;
    };
    using ReadyKey = std::pair<int, uint64_t>; // (-priority, arrival)
    using TimerKey = std::pair<double, uint64_t>; // (due time, arrival)

    void enqueueReady(Promise<Void>&& promise, TaskPriority priority);
    void drainHandOffs();
    // Blocks until another thread hands work over (or asks to stop); false
    // when `deadline` passed first.
    bool sleepUntilHandOff(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    void stopOnNetworkThread();
    void discardAll();

    INetwork* previous;
    std::thread::id mainThread;
    double currentTime = 0;
    TaskPriority currentTask = TaskPriority::Min;
    uint64_t arrivals = 0;
    int64_t taskCount = 0;
    bool yieldDue = false;
    // Written on the network thread; onMainThread reads it from any thread.
    std::atomic<bool> stopped{ false };
    bool runnable = false;
    TLSConfig tlsConfig;
    std::map<ReadyKey, std::pair<TaskPriority, Promise<Void>>> ready;
    std::map<TimerKey, std::pair<TaskPriority, Promise<Void>>> timers;
    std::vector<void*> globals;
    std::vector<std::function<void()>> stopCallbacks;

    // Hand-offs from other threads; the flag below only says "stop was asked
    // from elsewhere", published with release and read with acquire.
    ThreadSafeQueue<std::pair<TaskPriority, PromiseTask*>> handOffs;
    std::atomic<bool> stopRequested{ false };
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool wakePending = false; // guarded by wakeMutex
};
