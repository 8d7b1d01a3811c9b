#pragma once

// The network thread's work queue: a ready heap ordered by priority (first in,
// first out within one priority), a timer heap on the monotonic clock, and the
// lock-free hand-over queue through which other threads pass tasks in.
//
// Threads: everything on the network thread, except addReadyThreadSafe() with
// `onNetworkThread` false, which any other thread may call.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <queue>
#include <stdexcept>
#include <utility>
#include <vector>

#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/Optional.h"
#include "flow/TDMetric.h"
#include "flow/TaskPriority.h"
#include "flow/ThreadSafeQueue.h"

template <class Task>
class TaskQueue {
public:
    // One entry of the ready heap. The key orders the heap: priority in the
    // upper half, minus a sequence number, so equal priorities run in the
    // order they were queued and keys never tie.
    struct OrderedTask {
        int64_t priorityKey;
        TaskPriority taskID;
        Task* task;
        OrderedTask(int64_t priorityKey, TaskPriority taskID, Task* task)
          : priorityKey(priorityKey), taskID(taskID), task(task) {}
        bool operator<(const OrderedTask& rhs) const { return priorityKey < rhs.priorityKey; }
    };

    // One timer: the ready entry it becomes (its key fixed when the delay was
    // asked for) and the monotonic time at which it becomes ready.
    struct DelayedTask : OrderedTask {
        double at;
        DelayedTask(double at, int64_t priorityKey, TaskPriority taskID, Task* task)
          : OrderedTask(priorityKey, taskID, task), at(at) {}
        // The heap's top is the earliest timer.
        bool operator<(const DelayedTask& rhs) const { return at > rhs.at; }
    };

    // Reserves READY_QUEUE_RESERVED_SIZE ready entries, so normal operation
    // never reallocates the heap. A negative knob raises std::length_error.
    TaskQueue() {
        const int reserved = FLOW_KNOBS->READY_QUEUE_RESERVED_SIZE;
        if (reserved < 0)
            throw std::length_error("READY_QUEUE_RESERVED_SIZE is negative");
        readyQueue.reserve(size_t(reserved));
    }
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;
    // Frees the queue's storage and the hand-over queue's nodes; the tasks
    // themselves belong to the caller.
    ~TaskQueue() {
        while (threadReady.pop().present()) {
        }
    }

    // Ready at once: after every ready task of higher priority and every task
    // of `taskID` queued before.
    void addReady(TaskPriority taskID, Task* task) {
        ++tasksIssued;
        readyQueue.emplace_back(keyFor(taskID), taskID, task);
        std::push_heap(readyQueue.begin(), readyQueue.end());
    }

    // Ready at monotonic time `at`; its place among equal priorities is taken
    // now, not when it fires.
    void addTimer(double at, TaskPriority taskID, Task* task) {
        ++tasksIssued;
        timers.emplace(at, keyFor(taskID), taskID, task);
    }

    // On the network thread (`onNetworkThread`): drains earlier hand-overs
    // first, so they keep their place ahead of this one, then queues the task;
    // returns false. Elsewhere: pushes onto the hand-over queue and returns
    // true when the network thread had announced sleep and must be woken.
    bool addReadyThreadSafe(bool onNetworkThread, TaskPriority taskID, Task* task) {
        if (onNetworkThread) {
            // All of them, not one batch: this one must follow every hand-over
            // pushed before it.
            drainHandOvers(std::numeric_limits<int64_t>::max());
            addReady(taskID, task);
            return false;
        }
        return threadReady.push(std::make_pair(taskID, task));
    }

    // Moves every timer due by `now` (with 0.1 microseconds of slack, so a
    // timer due at this very time is not held back by rounding) into the
    // ready heap, keeping its key.
    void processReadyTimers(double now) {
        while (!timers.empty() && timers.top().at <= now + 1e-7) {
            ++countTimers;
            readyQueue.push_back(static_cast<const OrderedTask&>(timers.top()));
            std::push_heap(readyQueue.begin(), readyQueue.end());
            timers.pop();
        }
    }

    // Moves hand-overs into the ready heap, in queue order, each with a fresh
    // sequence number: those queued when it is called, at most
    // `handOverBatch` of them. The rest, and those pushed while it runs, wait
    // in order for the next call, so producers that push as fast as (or
    // faster than) it drains cannot hold the loop here. A null task throws
    // internal_error even with assertions silenced (it would be run); the
    // rest stays queued.
    void processThreadReady() { drainHandOvers(handOverBatch); }

    // The most hand-overs one processThreadReady() moves: a backlog, however
    // long, holds each drain of the loop to a millisecond or so, even when
    // every move misses the cache.
    static constexpr int64_t handOverBatch = 1024;

    bool hasReadyTask() const { return !readyQueue.empty(); }
    // The key of the next ready task; the heap must not be empty.
    int64_t topReadyKey() const { return readyQueue.front().priorityKey; }
    // Removes and returns the next ready task; the heap must not be empty.
    OrderedTask popReadyTask() {
        std::pop_heap(readyQueue.begin(), readyQueue.end());
        OrderedTask t = readyQueue.back();
        readyQueue.pop_back();
        return t;
    }
    bool hasTimer() const { return !timers.empty(); }
    // The time of the earliest timer; there must be one.
    double firstTimerAt() const { return timers.top().at; }
    // The hand-over queue's sleep announcement (see ThreadSafeQueue).
    bool canSleep() { return threadReady.canSleep(); }

    // Empties the ready heap and the timers and frees their storage. Their
    // tasks are neither run nor released, so their waiters never resume; they
    // are appended to `parked` instead, which keeps them reachable (the
    // network lives until the process ends). Hand-overs stay queued.
    void clearForStop(std::vector<Task*>& parked) {
        for (const OrderedTask& t : readyQueue)
            parked.push_back(t.task);
        while (!timers.empty()) {
            parked.push_back(timers.top().task);
            timers.pop();
        }
        std::vector<OrderedTask>().swap(readyQueue);
        decltype(timers)().swap(timers);
    }

    size_t readyCount() const { return readyQueue.size(); }
    size_t readyCapacity() const { return readyQueue.capacity(); }
    size_t timerCount() const { return timers.size(); }
    int64_t issued() const { return tasksIssued; }

    // Unnamed until the network's initMetrics names them. Timers that fired,
    // passes that could not sleep because hand-overs were pending, passes
    // that would not because work was ready (tasks, or handlers a reactor
    // poll left); the last two counted by the run loop.
    MetricHandle<ContinuousMetric<long long>> countTimers;
    MetricHandle<ContinuousMetric<long long>> countCantSleep;
    MetricHandle<ContinuousMetric<long long>> countWontSleep;

private:
    void drainHandOvers(int64_t limit) {
        auto bound = threadReady.drainBound();
        for (int64_t moved = 0; moved < limit; ++moved) {
            Optional<std::pair<TaskPriority, Task*>> t = threadReady.pop(bound);
            if (!t.present())
                return;
            if (t.get().second == nullptr) {
                ASSERT(t.get().second != nullptr);
                throw internal_error_impl("t.get().second != nullptr", __FILE__, __LINE__);
            }
            addReady(t.get().first, t.get().second);
        }
    }

    int64_t keyFor(TaskPriority taskID) const { return (int64_t(taskID) << 32) - tasksIssued; }

    int64_t tasksIssued = 0;
    std::vector<OrderedTask> readyQueue;
    ThreadSafeQueue<std::pair<TaskPriority, Task*>> threadReady;
    std::priority_queue<DelayedTask, std::vector<DelayedTask>, std::less<DelayedTask>> timers;
};
