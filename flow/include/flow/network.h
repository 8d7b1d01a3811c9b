#pragma once

// The network as the rest of the runtime sees it: the process's one INetwork,
// reached through `g_network`. It owns the run loop with its prioritised ready
// queue and timers, and is the only way work reaches the network thread from
// elsewhere (`onMainThread`).

#include <cstddef>
#include <functional>

#include "flow/Platform.h"
#include "flow/ProtocolVersion.h"
#include "flow/TaskPriority.h"
#include "flow/flow.h"

class INetwork {
public:
    virtual ~INetwork() = default;

    // Network thread. Called by code about to run for a long time; may trace.
    virtual void longTaskCheck(const char* name) { (void)name; }
    // The network's current time in seconds.
    virtual double now() const = 0;
    // Wall-clock and monotonic time in seconds.
    virtual double timer() = 0;
    virtual double timer_monotonic() = 0;
    virtual void enqueueHook(void*) {}

    // A future on a fresh cell, set on the network thread at `priority` once
    // `seconds` have passed on the network's clock. 0 or less goes straight
    // into the ready queue, so it is never set within the call; 4e12 or more
    // returns a future that is never set. Network thread.
    virtual Future<Void> delay(double seconds, TaskPriority priority) = 0;
    // The same as `delay`.
    virtual Future<Void> orderedDelay(double seconds, TaskPriority priority) { return delay(seconds, priority); }
    // A ready future when no yield is due (and `priority` becomes the current
    // task priority), else `delay(0, priority)`. `TaskPriority::Yielding`
    // stands for the current task priority. Network thread.
    virtual Future<Void> yield(TaskPriority priority) = 0;
    // Whether a task at `priority` should yield now. Network thread.
    virtual bool check_yield(TaskPriority priority) = 0;
    // The priority of the task the run loop is executing.
    virtual TaskPriority getCurrentTask() const = 0;
    virtual void setCurrentTask(TaskPriority priority) = 0;

    // Numbered global slots; the network does not own what they point at.
    // Slot 17 holds the process's BitFlipper.
    static constexpr int globalSlotCount = 24;
    // The pointer in slot `id`, or null (also for an `id` out of range).
    virtual void* global(int id) const = 0;
    // Asserts "id" "<" "globals.size()" (`internal_error`).
    virtual void setGlobal(size_t id, void* value) = 0;

    // On the network thread: marks the network stopped (from then on
    // `onMainThread` refuses hand-offs) and discards queued tasks. From
    // another thread: hands itself to the network thread.
    virtual void stop() = 0;
    // Runs `fn` on the network thread when the network stops.
    virtual void addStopCallback(std::function<void()> fn) = 0;
    virtual bool isSimulated() const = 0;
    // True exactly on the thread that runs (or will run) `run()`.
    virtual bool isOnMainThread() const = 0;
    // Any thread. Sends `Void` into `signal` on the network thread while the
    // current task priority is `priority`. After `stop()` it returns at once
    // and leaves `signal` with the caller, whose dropping it gives waiters
    // `broken_promise`.
    virtual void onMainThread(Promise<Void>&& signal, TaskPriority priority) = 0;
    // Forwards to the platform's startThread.
    virtual THREAD_HANDLE startThread(void* (*func)(void*), void* arg, int stackSize = 0, const char* name = nullptr) = 0;
    // Runs the loop on the calling thread until `stop()`.
    virtual void run() = 0;
    virtual void initMetrics() {}
    // True for the first caller only.
    virtual bool checkRunnable() = 0;
    virtual ProtocolVersion protocolVersion() const { return currentProtocolVersion(); }
};

// The process's one network; null until one has been created. Set before any
// other thread may read it.
extern INetwork* g_network;
