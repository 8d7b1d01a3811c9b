#pragma once

// Thread pools: units of work (`ThreadAction`s) run on threads of their own,
// away from the network thread. Each pool thread owns one receiver
// (`IThreadPoolReceiver`), its private state, and every action runs against
// the receiver of the thread that takes it.
//
//  - `createGenericThreadPool` makes a pool whose threads all serve one queue;
//    each posted action runs on whichever thread takes it first.
//  - `DummyThreadPool` runs every action at once on the posting thread (the
//    trace log uses it when the network is simulated).
//
// Users post `TypedAction<Receiver, Action>`s, which carry their result
// channels (typically a `ThreadReturnPromise<Void>`): an action destroyed
// unrun therefore reports `broken_promise` to its waiter.

#include <cstdint>

#include "flow/Error.h"
#include "flow/FastRef.h"
#include "flow/flow.h"

// The private state of one pool thread. Touched only by its own thread, from
// `init()` to its deletion, which the pool does when the thread ends.
class IThreadPoolReceiver {
public:
    virtual ~IThreadPoolReceiver() = default;
    // Runs on the pool thread before any action.
    virtual void init() = 0;
};

// A unit of work. Posting passes ownership to the pool; exactly one of
// `operator()` or `cancel()` then disposes of it (after a throwing
// `operator()`, the pool calls `cancel()`).
class ThreadAction {
public:
    // Runs the action against the receiver of the running thread.
    virtual void operator()(IThreadPoolReceiver* receiver) = 0;
    // The action will never run.
    virtual void cancel() = 0;
    // Seconds the action is expected to take; the pools here do not read it.
    virtual double getTimeEstimate() const = 0;

protected:
    ThreadAction() = default;
    // Disposed of through `operator()` or `cancel()`, never deleted through
    // this type.
    ~ThreadAction() = default;
};

// The shape users post: `Action` derives from `TypedAction<Receiver, Action>`
// and `Receiver` has `void action(Action&)`. Running calls it, then deletes
// the action; cancelling deletes it unrun. A throwing `action` leaves the
// action to the pool's `cancel()`.
template <class Receiver, class Action>
class TypedAction : public ThreadAction {
public:
    void operator()(IThreadPoolReceiver* receiver) override {
        Action* self = static_cast<Action*>(this);
        static_cast<Receiver*>(receiver)->action(*self);
        delete self;
    }
    void cancel() override { delete static_cast<Action*>(this); }
};

// A pool of threads. `post` from any thread; `addThread`, `stop` and the
// reference count belong to the pool's owner (the network thread here).
class IThreadPool {
public:
    virtual ~IThreadPool() = default;
    // Fires when the pool reports a failure; never for a generic pool.
    virtual Future<Void> getError() const = 0;
    // Starts a thread for `receiver`, which the pool owns from now on.
    virtual void addThread(IThreadPoolReceiver* receiver, char const* name = nullptr) = 0;
    // Queues `action`; never runs it inline.
    virtual void post(ThreadAction* action) = 0;
    // Shuts the pool down and joins its threads; ready when done. A second
    // call does nothing. The error is not used.
    virtual Future<Void> stop(Error const& e = Error(error_code_success)) = 0;
    virtual bool isCoro() const { return false; }
    virtual void addref() = 0;
    virtual void delref() = 0;
};

// A pool with no threads yet. `stackSize` 0 is the platform's default;
// `threadPriority` is asked of each new thread (a no-op on this platform).
// Dropping the last reference stops the pool (waiting for running actions),
// cancels every action never taken and frees it.
Reference<IThreadPool> createGenericThreadPool(int stackSize = 0, int threadPriority = 10);

// Runs each action at once on the posting thread, against its one receiver.
// The first failing action's error (`unknown_error` for a non-`Error`
// exception) fires `getError()`; later failures are dropped. No locking: the
// owner's thread only (the network thread).
class DummyThreadPool final : public IThreadPool, public ThreadUnsafeReferenceCounted<DummyThreadPool> {
public:
    DummyThreadPool() = default;

    Future<Void> getError() const override { return errors.getFuture(); }
    // Asserts "!thread": one receiver only. Its `init()` runs here.
    void addThread(IThreadPoolReceiver* receiver, char const* = nullptr) override {
        ASSERT(!thread);
        thread = receiver;
        thread->init();
    }
    void post(ThreadAction* action) override;
    Future<Void> stop(Error const& = Error(error_code_success)) override { return Void(); }
    bool isCoro() const override { return false; }
    void addref() override { ThreadUnsafeReferenceCounted<DummyThreadPool>::addref(); }
    // The last release drops `errors`; the receiver is never deleted here.
    void delref() override { ThreadUnsafeReferenceCounted<DummyThreadPool>::delref(); }

private:
    IThreadPoolReceiver* thread = nullptr;
    Promise<Void> errors;
};
