#pragma once

// Values that cross threads, and the ways work and results reach the network
// thread.
//
// `SAV<T>`, `Future<T>` and `Promise<T>` belong to the network thread. Their
// cross-thread counterpart is the cell `ThreadSingleAssignmentVar<T>` with its
// read handle `ThreadFuture<T>`: any thread may set, read, wait on or release
// it. Every access to a cell's state goes through the cell's own spin lock and
// no waiter ever runs while that lock is held.
//
// Work enters the network thread only through `INetwork::onMainThread`:
//  - `onMainThreadVoid(f, priority)` runs `f` there and reports nothing;
//  - `onMainThread(f)` runs `f` (which returns a `Future<T>`) there and gives
//    back a `ThreadFuture<T>`;
//  - `ThreadReturnPromise<T>` carries a result from any thread to a future the
//    network thread awaits;
//  - `safeThreadFutureToFuture` lets a coroutine await a `ThreadFuture<T>`.
//
// The hand-off coroutines start on the calling thread and suspend on a signal
// before the signal leaves that thread; from then on only the network thread
// touches them. Their bodies read no thread identity, errno or thread-local
// across a suspension: whatever runs after resumption does so through
// out-of-line calls.

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "flow/Error.h"
#include "flow/FastAlloc.h"
#include "flow/FastRef.h"
#include "flow/Optional.h"
#include "flow/TaskPriority.h"
#include "flow/ThreadPrimitives.h"
#include "flow/flow.h"
#include "flow/genericactors.h"
#include "flow/network.h"

class ThreadMultiCallback;

// A waiter on a cross-thread cell. It runs on whichever thread sets the cell
// (or on the attaching thread when the cell is already set), always outside
// the cell's lock; it is told only that the cell is ready and reads the value
// from the cell itself. `canFire`, `isMultiCallback` and `addCallback` run
// under the cell's lock and must not block.
class ThreadCallback {
public:
    // One membership of this callback in one multi-callback. The holder
    // embedded in the callback heads a chain; further memberships get holders
    // from the 64-byte class linked directly after it.
    struct MultiCallbackHolder {
        ThreadMultiCallback* owner = nullptr;
        int32_t index = 0;
        MultiCallbackHolder* previous = nullptr;
        MultiCallbackHolder* next = nullptr;
    };

    // Whether the callback still wants to run. The cell always passes 0.
    virtual bool canFire(int notMadeActive) const = 0;
    // The cell now holds a value.
    virtual void fire(const Void& unused, int& loopDepth) = 0;
    // The cell now holds `err`.
    virtual void error(const Error& err, int& loopDepth) = 0;
    // Attaches `second` beside this callback; returns the callback the cell
    // must hold from now on (a new multi-callback holding both).
    virtual ThreadCallback* addCallback(ThreadCallback* second);
    // Removes a waiter; whether one was removed. The base removes nothing.
    virtual bool clearCallback(ThreadCallback* cb);
    // The cell is being destroyed with this callback still attached. The base
    // fails the assertion "false" (`internal_error`, never silenced).
    virtual void destroy();
    virtual bool isMultiCallback() const;

    // The holder recording this callback's membership of `multi`, or null.
    MultiCallbackHolder* getHolder(ThreadMultiCallback* multi);
    // Frees `h` (the embedded holder is only marked free). Asserts
    // "h != nullptr".
    void destroyHolder(MultiCallbackHolder* h);

    MultiCallbackHolder firstHolder;

protected:
    ThreadCallback() = default;
    ThreadCallback(const ThreadCallback&) = delete;
    ThreadCallback& operator=(const ThreadCallback&) = delete;
    // Callbacks are owned by whoever made them and never deleted through this
    // type.
    ~ThreadCallback() = default;
};

// The fan-out a cell holds once it has more than one waiter. From the 64-byte
// class. Fires its waiters last-added first, on the thread that sets the cell;
// stays attached until the cell is destroyed.
class ThreadMultiCallback final : public ThreadCallback, public FastAllocated<ThreadMultiCallback> {
public:
    ThreadMultiCallback() = default;

    bool canFire(int) const override { return true; }
    void fire(const Void& value, int& loopDepth) override;
    void error(const Error& err, int& loopDepth) override;
    // Asserts "callback->getHolder(this) == nullptr" (never silenced).
    ThreadCallback* addCallback(ThreadCallback* callback) override;
    bool clearCallback(ThreadCallback* callback) override;
    // Asserts "callbacks.empty()" (never silenced) and frees this object.
    void destroy() override;
    bool isMultiCallback() const override { return true; }

    std::vector<ThreadCallback*> callbacks;
};

// The untyped part of a cross-thread cell. Any thread may call every public
// operation. `status`, `error` and `callback` (and a typed cell's value) are
// read and written only under `isLocked`.
class ThreadSingleAssignmentVarBase {
public:
    // Blocks the constructing thread until the cell is set. Lives on that
    // thread's stack: by the time the constructor returns the cell has
    // detached or popped it.
    class BlockCallback final : public ThreadCallback {
    public:
        explicit BlockCallback(ThreadSingleAssignmentVarBase& cell);
        bool canFire(int) const override { return true; }
        void fire(const Void&, int&) override { ev.set(); }
        void error(const Error&, int&) override { ev.set(); }

    private:
        Event ev;
    };

    static constexpr int32_t statusUnset = 0;
    static constexpr int32_t statusValue = 2;
    static constexpr int32_t statusError = 3;

    // The spin lock: a one-byte flag alone on a 64-byte line.
    ThreadSpinLock isLocked;
    // 0 unset, 2 value, 3 error; ready at 2 and above. Written with exchanges
    // under the lock.
    std::atomic<int32_t> status{ statusUnset };
    Error error;
    ThreadCallback* callback = nullptr;
    // The network-thread coroutine that will set this cell (onMainThread), or
    // empty. Written by the creating thread before its hand-off, afterwards
    // read, cancelled and cleared only on the network thread.
    Future<Void> completion;

    ThreadSingleAssignmentVarBase() = default;
    ThreadSingleAssignmentVarBase(const ThreadSingleAssignmentVarBase&) = delete;
    ThreadSingleAssignmentVarBase& operator=(const ThreadSingleAssignmentVarBase&) = delete;

    virtual void addref() = 0;
    virtual void delref() = 0;
    // The caller gives up one reference it holds. A ready cell drops it at
    // once on this thread; otherwise the network thread first cancels
    // `completion` (the producer) and then drops it, at priority 7500. Once
    // the network has stopped that never happens and the reference stays.
    virtual void cancel();
    // Marks the cell as released (`future_released` unless it holds an error)
    // and drops one reference the caller gave it. Nothing in the runtime calls
    // it.
    virtual void cleanupUnsafe();
    // Destroys an attached callback (`destroy()`) and drops `completion`.
    virtual ~ThreadSingleAssignmentVarBase();

    bool isReady();
    bool isError();
    // The stored error; throws `future_not_error` when there is none.
    Error getError();
    // Sets the error; asserts "trySendError(err)" (a set cell keeps its first
    // result).
    void sendError(const Error& err);
    // Sets the error; false (and nothing changes) when the cell is set.
    bool trySendError(const Error& err);
    // Runs `cb` at once on this thread when the cell is ready, else registers
    // it.
    void attachCallback(ThreadCallback* cb);
    // Returns once the cell is set.
    void blockUntilSet();

protected:
    // Called with the lock held right after `status` was set: detaches a
    // single waiter and returns the callback to fire (null when none wants to
    // run), releasing the lock.
    ThreadCallback* takeCallbackAndUnlock(bool& keepAlive);
    // Fires `cb` outside the lock, holding the cell alive around a
    // multi-callback (which stays attached) when `keepAlive`.
    void fireTaken(ThreadCallback* cb, bool keepAlive, bool isErrorResult, const Error& err);
};

// The cross-thread cell. Created with aligned `new` (64 bytes); the reference
// count starts at 1 and the last `delref` destroys the cell on whichever
// thread makes it. Subclasses may add members after `value`.
template <class T>
class ThreadSingleAssignmentVar : public ThreadSingleAssignmentVarBase,
                                  public ThreadSafeReferenceCounted<ThreadSingleAssignmentVar<T>> {
public:
    T value{};

    ThreadSingleAssignmentVar() = default;

    void addref() override { ThreadSafeReferenceCounted<ThreadSingleAssignmentVar<T>>::addref(); }
    void delref() override { ThreadSafeReferenceCounted<ThreadSingleAssignmentVar<T>>::delref(); }

    // Sets the value and fires the waiter. A set cell fails the assertion
    // "false" and keeps its first result.
    void send(const T& v) {
        isLocked.enter();
        if (status.load(std::memory_order_relaxed) != statusUnset) {
            isLocked.leave();
            ASSERT(false);
            return;
        }
        try {
            value = v;
        } catch (...) {
            // A copy that throws leaves the cell unset and its lock free.
            isLocked.leave();
            throw;
        }
        status.exchange(statusValue, std::memory_order_acq_rel);
        bool keepAlive = false;
        ThreadCallback* cb = takeCallbackAndUnlock(keepAlive);
        if (cb)
            fireTaken(cb, keepAlive, false, Error());
    }

    // A copy of the value. Throws `future_not_set` (2015) before the cell is
    // set and the stored error after it was set to one.
    T get() {
        ThreadSpinLockHolder holder(isLocked);
        int32_t s = status.load(std::memory_order_relaxed);
        if (s < statusValue)
            throw Error(error_code_future_not_set);
        if (s == statusError)
            throw error;
        return value;
    }

    void cleanupUnsafe() override {
        isLocked.enter();
        try {
            value = T();
        } catch (...) {
            isLocked.leave();
            throw;
        }
        if (status.load(std::memory_order_relaxed) != statusError) {
            error = Error(error_code_future_released);
            status.exchange(statusError, std::memory_order_acq_rel);
        }
        isLocked.leave();
        addref();
        cancel();
    }
};

// The read handle of a cross-thread cell; holds one reference. Dropping a
// handle never cancels the producer; only `cancel()` does. One handle object
// must not be written by one thread while another uses it; the cell behind it
// may be shared freely.
template <class T>
class ThreadFuture {
public:
    using Element = T;

    ThreadFuture() noexcept = default;
    // Takes over one reference the caller holds.
    explicit ThreadFuture(ThreadSingleAssignmentVar<T>* cell) noexcept : sav(cell) {}
    // Already set, on a fresh cell.
    ThreadFuture(const T& presentValue) : sav(new ThreadSingleAssignmentVar<T>()) { sav->send(presentValue); }
    ThreadFuture(const Error& err) : sav(new ThreadSingleAssignmentVar<T>()) { sav->sendError(err); }
    // Never set.
    ThreadFuture(Never) : sav(new ThreadSingleAssignmentVar<T>()) {}

    ThreadFuture(const ThreadFuture& other) noexcept : sav(other.sav) {
        if (sav)
            sav->addref();
    }
    ThreadFuture(ThreadFuture&& other) noexcept : sav(other.sav) { other.sav = nullptr; }
    ThreadFuture& operator=(const ThreadFuture& other) {
        if (other.sav)
            other.sav->addref();
        ThreadSingleAssignmentVar<T>* old = sav;
        sav = other.sav;
        if (old)
            old->delref();
        return *this;
    }
    ThreadFuture& operator=(ThreadFuture&& other) {
        if (this != &other) {
            ThreadSingleAssignmentVar<T>* old = sav;
            sav = other.sav;
            other.sav = nullptr;
            if (old)
                old->delref();
        }
        return *this;
    }
    ~ThreadFuture() {
        if (sav)
            sav->delref();
    }

    bool isValid() const noexcept { return sav != nullptr; }
    bool isReady() { return checked()->isReady(); }
    bool isError() { return checked()->isError(); }
    // The value; throws the stored error, or `future_not_set` (2015).
    T get() { return checked()->get(); }
    // The stored error; throws `future_not_error` (2016) when there is none.
    Error getError() { return checked()->getError(); }
    // Sets the cell (the trace log completes flush barriers this way).
    void send(const T& v) { checked()->send(v); }
    void sendError(const Error& err) { checked()->sendError(err); }
    // Empties the handle, then gives its reference up through the cell's
    // `cancel()`, which stops the cell's producer when it is not set yet.
    void cancel() {
        ThreadSingleAssignmentVar<T>* s = sav;
        sav = nullptr;
        if (s)
            s->cancel();
    }
    // Returns once the cell is set; at once when it already is.
    void blockUntilSet() { checked()->blockUntilSet(); }
    // Runs `cb` at once when the cell is ready, else registers it.
    void attachCallback(ThreadCallback* cb) { checked()->attachCallback(cb); }

    ThreadSingleAssignmentVar<T>* getPtr() const noexcept { return sav; }
    // Releases the pointer without dropping its reference.
    ThreadSingleAssignmentVar<T>* extractPtr() noexcept {
        ThreadSingleAssignmentVar<T>* s = sav;
        sav = nullptr;
        return s;
    }
    bool operator==(const ThreadFuture& r) const noexcept { return sav == r.sav; }
    bool operator!=(const ThreadFuture& r) const noexcept { return sav != r.sav; }

private:
    // An empty handle has no cell to read: `internal_error`, also with
    // assertions silenced.
    ThreadSingleAssignmentVar<T>* checked() const {
        if (!sav) {
            ASSERT(isValid());
            throw Error(error_code_internal_error);
        }
        return sav;
    }

    ThreadSingleAssignmentVar<T>* sav = nullptr;
};

namespace internal_thread_helper {
// Keeps a promise that belongs to the network thread for the rest of the
// process, untouched, when a stopped network refused it on another thread:
// dropping it there would resume and free network-thread coroutines on that
// thread while the network thread may still run. Its waiters are never
// resumed. Any thread.
void parkNetworkPromise(Promise<Void>&& promise);

// Hands `signal` to the network thread at `priority`. When the network has
// stopped and the caller is not the network thread, the refused signal is
// parked (its waiter may hold a network-thread promise); on the network
// thread it is dropped here, breaking it.
void handOverOrPark(Promise<Void>&& signal, TaskPriority priority);
} // namespace internal_thread_helper

// Brings the news that a cross-thread cell is set back to the network thread:
// `promise` is handed over at priority 7500 from the setting thread. Lives on
// the heap; deletes itself once fired. Created on the network thread. Once the
// network has stopped, a promise refused on another thread is parked, never
// dropped there, so the awaiting coroutine is not resumed off the network
// thread; on the network thread it is dropped (`broken_promise`).
template <class T>
class UtilCallback final : public ThreadCallback {
public:
    UtilCallback(ThreadFuture<T> threadFuture, Promise<Void>&& promise)
      : threadFuture(std::move(threadFuture)), promise(std::move(promise)) {}

    bool canFire(int) const override { return true; }
    void fire(const Void&, int&) override { handOver(); }
    void error(const Error&, int&) override { handOver(); }
    void destroy() override {}

    ThreadFuture<T> threadFuture;
    Promise<Void> promise;

private:
    void handOver() {
        internal_thread_helper::handOverOrPark(std::move(promise), TaskPriority::MainThreadHandoff);
        delete this;
    }
};

// ---------------------------------------------------------------------------
// Hand-off to the network thread.

namespace internal_thread_helper {

// The user's function of an `onMainThread` cell, as two plain functions over
// the cell: `call` runs it (network thread), `reset` destroys it.
template <class T>
struct OnMainThreadFunction {
    Future<T> (*call)(ThreadSingleAssignmentVar<T>*);
    void (*reset)(ThreadSingleAssignmentVar<T>*);
};

// Settles `result` with `e` after the producing coroutine failed: logs
// "OnMainThreadSetTwice" when it is already set, then sends `e` (asserting
// "trySendError(err)"). Out of line of the coroutine on purpose.
void settleFailedOnMainThread(ThreadSingleAssignmentVarBase* result, const Error& e);
// `unknown_error` for a non-`Error` exception.
Error unknownError() noexcept;

// Awaits `signal`, then runs `f`. Errors of the signal and exceptions of `f`
// are dropped. Starts on the calling thread; the frame frees itself wherever
// the body ends.
template <class F>
coro::DetachedCoroutine doOnMainThreadVoid(Future<Void> signal, F f) {
    bool signalled = false;
    try {
        co_await signal;
        signalled = true;
    } catch (...) {
    }
    if (signalled) {
        try {
            f();
        } catch (...) {
        }
    }
}

// The producer of an `onMainThread` cell: awaits `signal`, runs the function
// and its future, and settles `result`. Whatever happens (an `Error`,
// cancellation, or any other exception, stored as `unknown_error`), it then
// destroys the function, clears `completion` and drops its reference, in that
// order, so the cell never holds the last future of a running coroutine.
template <class T>
Future<Void> doOnMainThread(Future<Void> signal,
                            OnMainThreadFunction<T> fn,
                            ThreadSingleAssignmentVar<T>* result,
                            ExplicitVoid) {
    Optional<Error> failure;
    try {
        co_await signal;
        Future<T> produced = fn.call(result);
        T value = co_await produced;
        result->send(value);
    } catch (const Error& e) {
        failure = e;
    } catch (...) {
        failure = unknownError();
    }
    if (failure.present())
        settleFailedOnMainThread(result, failure.get());
    fn.reset(result);
    result->completion = Future<Void>();
    result->delref();
    co_return Void();
}

// The priority of a result handed back: from the network thread, the current
// task's with its lowest bit set; from elsewhere 7500.
TaskPriority returnPriority();

} // namespace internal_thread_helper

// Any thread. Runs `f()` on the network thread at `priority`. Nothing is
// reported back: an exception of `f` is dropped, and once the network has
// stopped `f` never runs.
template <class F>
void onMainThreadVoid(F f, TaskPriority priority = TaskPriority::MainThreadHandoff) {
    Promise<Void> signal;
    internal_thread_helper::doOnMainThreadVoid(signal.getFuture(), std::move(f));
    g_network->onMainThread(std::move(signal), priority);
    // A stopped network left the signal here; dropping it breaks it, and the
    // coroutine ends on this thread without running `f`.
}

// Any thread. Runs `f()`, which returns a `Future<T>`, on the network thread at
// 7500 and returns a `ThreadFuture<T>` that gets its result (`broken_promise`
// once the network has stopped). `cancel()` on the handle cancels the work on
// the network thread (`operation_cancelled`). `f` is destroyed on the network
// thread (on the calling thread when the network has stopped).
template <class F>
ThreadFuture<typename std::invoke_result_t<F&>::Element> onMainThread(F f) {
    using T = typename std::invoke_result_t<F&>::Element;

    class ReturnValue final : public ThreadSingleAssignmentVar<T> {
    public:
        explicit ReturnValue(F&& f) : function(std::move(f)) {}
        static Future<T> call(ThreadSingleAssignmentVar<T>* self) {
            return std::invoke(static_cast<ReturnValue*>(self)->function.get());
        }
        static void reset(ThreadSingleAssignmentVar<T>* self) { static_cast<ReturnValue*>(self)->function.reset(); }

        Optional<F> function;
    };

    Promise<Void> signal;
    auto* result = new ReturnValue(std::move(f));
    result->addref(); // the producing coroutine's
    result->completion = internal_thread_helper::doOnMainThread<T>(
        signal.getFuture(),
        internal_thread_helper::OnMainThreadFunction<T>{ &ReturnValue::call, &ReturnValue::reset },
        result,
        ExplicitVoid());
    g_network->onMainThread(std::move(signal), TaskPriority::MainThreadHandoff);
    return ThreadFuture<T>(result);
}

// A result from another thread for the network thread. Made on the network
// thread, which awaits `getFuture()`; any thread then calls `send` or
// `sendError`, at most one of them, once. The result arrives at 7500 (from the
// network thread itself: the current priority with its lowest bit set). A
// promise destroyed unsent delivers `broken_promise`. Destruction may happen
// on any thread. Once the network has stopped, a delivery from the network
// thread gives `broken_promise`; one from another thread never arrives (the
// network thread's promise is parked, not touched there).
template <class T>
class ThreadReturnPromise {
public:
    ThreadReturnPromise() = default;
    ThreadReturnPromise(const ThreadReturnPromise&) = delete;
    ThreadReturnPromise& operator=(const ThreadReturnPromise&) = delete;
    ~ThreadReturnPromise() {
        if (promise.isValid()) {
            try {
                sendError(Error(error_code_broken_promise));
            } catch (...) {
            }
        }
    }

    // Network thread, before `send`. Asserts "isValid()".
    Future<T> getFuture() {
        ASSERT(isValid());
        if (!isValid())
            throw Error(error_code_internal_error);
        return promise.getFuture();
    }
    // Whether neither `send` nor `sendError` ran yet.
    bool isValid() const noexcept { return promise.isValid(); }

    // Any thread. The promise is handed on here; its cell is next touched on
    // the network thread.
    template <class U>
    void send(U&& value) {
        checkUnsent();
        Promise<Void> signal;
        tagAndForward(&promise, T(std::forward<U>(value)), signal.getFuture(), Uncancellable());
        internal_thread_helper::handOverOrPark(std::move(signal), internal_thread_helper::returnPriority());
    }
    void sendError(const Error& err) {
        checkUnsent();
        Promise<Void> signal;
        tagAndForwardError(&promise, err, signal.getFuture(), Uncancellable());
        internal_thread_helper::handOverOrPark(std::move(signal), internal_thread_helper::returnPriority());
    }

private:
    // A second delivery has no promise left to deliver to.
    void checkUnsent() const {
        if (!promise.isValid()) {
            ASSERT(isValid());
            throw Error(error_code_internal_error);
        }
    }

    Promise<T> promise;
};

// Network thread. Awaits the cross-thread cell as a `Future<T>`: its value or
// its error, after a hop through the network's queue (even when the cell is
// already set). Cancelling the returned future cancels the `ThreadFuture`,
// and through it an `onMainThread` producer. Once the network has stopped, a
// cell set on the network thread gives `broken_promise`; one set on another
// thread leaves the future unset for good.
template <class T>
Future<T> safeThreadFutureToFutureImpl(ThreadFuture<T> threadFuture, ExplicitVoid) {
    Promise<Void> ready;
    Future<Void> onReady = ready.getFuture();
    // Owned here until the cell has taken it (or run it, and it deleted
    // itself): an empty handle or a failed registration must not leak it.
    std::unique_ptr<UtilCallback<T>> callback(new UtilCallback<T>(threadFuture, std::move(ready)));
    threadFuture.attachCallback(callback.get());
    callback.release();
    try {
        co_await onReady;
    } catch (const Error& e) {
        ASSERT(e.code() == error_code_operation_cancelled || e.code() == error_code_broken_promise);
        if (e.code() == error_code_operation_cancelled)
            threadFuture.cancel();
        throw;
    }
    ASSERT(threadFuture.isReady());
    if (threadFuture.isError())
        throw threadFuture.getError();
    co_return threadFuture.get();
}

template <class T>
Future<T> safeThreadFutureToFuture(ThreadFuture<T> threadFuture) {
    return safeThreadFutureToFutureImpl(std::move(threadFuture), ExplicitVoid());
}
