#pragma once

// Coordination objects for coroutines on the network thread:
//  - `FlowLock`, a counting lock that hands out units to takers, queues the
//    others in arrival order and grants them as units come back;
//  - `AsyncVar<T>`, a value with a future for its next change;
//  - `AsyncTrigger`, a change signal without a value.
// Network thread only: nothing is locked or atomic. Granting and changing
// resume waiters synchronously, inside the call.

#include <cstdint>
#include <list>
#include <utility>

#include "flow/FastRef.h"
#include "flow/TaskPriority.h"
#include "flow/flow.h"

// A counting lock of `permits` units. A taker whose amount fits (or any taker
// while nothing is handed out) is admitted at once, even past queued takers;
// the others queue, and a large oldest taker that does not fit holds back
// every taker behind it. The owner deletes the lock directly; destroying it
// fails every pending take with `broken_promise`.
class FlowLock : public ThreadUnsafeReferenceCounted<FlowLock> {
public:
    // Holds units taken from a lock and gives back what it still holds when it
    // goes.
    class Releaser {
    public:
        Releaser() = default;
        // After a successful `take(priority, amount)`.
        explicit Releaser(FlowLock& lock, int64_t amount = 1) : lock(&lock), remaining(amount) {}
        Releaser(Releaser&& other) noexcept : lock(other.lock), remaining(other.remaining) { other.remaining = 0; }
        Releaser& operator=(Releaser&& other) {
            if (this != &other) {
                release();
                lock = other.lock;
                remaining = other.remaining;
                other.remaining = 0;
            }
            return *this;
        }
        Releaser(const Releaser&) = delete;
        Releaser& operator=(const Releaser&) = delete;
        ~Releaser() {
            if (remaining != 0)
                lock->release(remaining);
        }

        // Gives back `amount` units now (all it holds when -1 or more).
        void release(int64_t amount = -1) {
            if (amount < 0 || amount > remaining)
                amount = remaining;
            if (amount == 0)
                return;
            remaining -= amount;
            lock->release(amount);
        }

    private:
        FlowLock* lock = nullptr;
        int64_t remaining = 0;
    };

    explicit FlowLock(int64_t permits = 1) : permits(permits) {}
    // Fails every pending take (`broken_promise`): yielding and granted takers
    // give their units back, queued takers are dropped oldest first.
    ~FlowLock();
    FlowLock(const FlowLock&) = delete;
    FlowLock& operator=(const FlowLock&) = delete;

    // Ready once the caller holds `amount` units; the caller gives them back
    // with `release` (usually through a `Releaser`). Cancelling the future
    // before it is ready gives back whatever was counted.
    Future<Void> take(TaskPriority priority, int64_t amount = 1);
    // Gives back `amount` units and admits queued takers that now fit, oldest
    // first. Asserts "(active > 0 || amount == 0) && active - amount >= 0"
    // (`internal_error`) before anything changes.
    void release(int64_t amount = 1);

    int64_t activePermits() const { return active; }
    int64_t totalPermits() const { return permits; }
    int64_t available() const { return permits - active; }
    int waitersCount() const { return int(waiters.size()); }

private:
    static Future<Void> takeActor(FlowLock* lock, TaskPriority priority, int64_t amount);
    static Future<Void> safeYieldActor(FlowLock* lock, TaskPriority priority, int64_t amount);
    void removeWaiter(const SAV<Void>* grant);

    // {grant, amount} per queued taker, oldest first.
    std::list<std::pair<Promise<Void>, int64_t>> waiters;
    int64_t permits;
    int64_t active = 0;
    // Never sent a value; broken when the lock goes.
    Promise<Void> brokenOnDestroy;
};

// A value with a change signal. `whenChanged()` is ready at the next change;
// waiters run inside the call that changes the value and see the new value.
// Destroying the variable fails pending `whenChanged` futures with
// `broken_promise`.
template <class T>
class AsyncVar : public ThreadUnsafeReferenceCounted<AsyncVar<T>> {
public:
    AsyncVar() : value() {}
    explicit AsyncVar(T const& v) : value(v) {}
    AsyncVar(const AsyncVar&) = delete;
    AsyncVar& operator=(const AsyncVar&) = delete;

    T const& get() const { return value; }
    // Ready at the next `set` that changes the value, `setUnconditional` or
    // `trigger`; not at a past one.
    Future<Void> whenChanged() const { return changePromise.getFuture(); }

    // Does nothing when `v` equals the value; otherwise `setUnconditional(v)`.
    void set(T const& v) {
        if (value == v)
            return;
        setUnconditional(v);
    }
    // Replaces the value and wakes every waiter, even when `v` equals it.
    void setUnconditional(T const& v) {
        Promise<Void> old;
        changePromise.swap(old);
        value = v;
        old.send(Void());
    }
    // Wakes every waiter without changing the value.
    void trigger() {
        Promise<Void> old;
        changePromise.swap(old);
        old.send(Void());
    }

private:
    T value;
    Promise<Void> changePromise;
};

// A change signal without a value.
class AsyncTrigger {
public:
    AsyncTrigger() = default;
    AsyncTrigger(const AsyncTrigger&) = delete;
    AsyncTrigger& operator=(const AsyncTrigger&) = delete;

    // Wakes every waiter of `whenTriggered`.
    void trigger() { var.trigger(); }
    // Ready at the next `trigger`; `broken_promise` when the trigger goes first.
    Future<Void> whenTriggered() const { return var.whenChanged(); }

private:
    AsyncVar<Void> var;
};
