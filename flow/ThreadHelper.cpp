/*
 * Lets threads wait on and settle single-assignment cells whose work runs on the network thread,
 * and tests that behaviour. A cell keeps its status, error and one waiter under the spin lock
 * `isLocked`. A second waiter turns that waiter into a ThreadMultiCallback, which holds its
 * waiters in a vector. Each waiter records its slot in that vector through a chain of
 * MultiCallbackHolder nodes: one node is embedded in the waiter, and the others come from
 * FastAllocator<64>. Waiters are always fired after the lock is released, so a waiter may re-enter
 * the cell. The hand-off helpers move promises and priorities between client threads and the
 * network thread.
 */
#include "flow/ThreadHelper.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "flow/Trace.h"
#include "flow/UnitTest.h"

// ---------------------------------------------------------------------------
// Callbacks

ThreadCallback* ThreadCallback::addCallback(ThreadCallback* second) {
    // Turns a lone waiter into a multi-callback holding this waiter first and `second` after it;
    // the caller replaces its pointer with the returned one.
    auto* multi = new ThreadMultiCallback();
    multi->addCallback(this);
    multi->addCallback(second);
    return multi;
}

// A plain waiter holds no others, so there is never anything to clear.
bool ThreadCallback::clearCallback(ThreadCallback*) {
    return false;
}

// Only waiters that override destroy may be destroyed through it; reaching the base version
// aborts.
void ThreadCallback::destroy() {
    ASSERT_ALWAYS(false);
}

bool ThreadCallback::isMultiCallback() const {
    return false;
}

// Walks the holder chain from the embedded node and returns the node whose owner is `multi`, or
// nullptr.
ThreadCallback::MultiCallbackHolder* ThreadCallback::getHolder(ThreadMultiCallback* multi) {
    for (MultiCallbackHolder* h = &firstHolder; h != nullptr; h = h->next) {
        if (h->owner == multi)
            return h;
    }
    return nullptr;
}

// The embedded node cannot be freed, so it is only marked unused by clearing its owner. Any other
// node is unlinked, destroyed and handed back to the allocator it came from.
void ThreadCallback::destroyHolder(MultiCallbackHolder* h) {
    ASSERT_ALWAYS(h != nullptr);
    if (h == &firstHolder) {
        h->owner = nullptr;
        return;
    }
    h->previous->next = h->next;
    if (h->next)
        h->next->previous = h->previous;
    h->~MultiCallbackHolder();
    FastAllocator<64>::release(h);
}

ThreadCallback* ThreadMultiCallback::addCallback(ThreadCallback* callback) {
    // A waiter may be registered only once with a given multi-callback.
    ASSERT_ALWAYS(callback->getHolder(this) == nullptr);
    // The holder stores the waiter's slot, so clearCallback finds it without searching the vector.
    int32_t index = int32_t(callbacks.size());
    // The embedded node is reused when it is free. Otherwise a new node is linked in directly
    // after it.
    if (callback->firstHolder.owner == nullptr) {
        callback->firstHolder.owner = this;
        callback->firstHolder.index = index;
    } else {
        auto* h = new (FastAllocator<64>::allocate()) MultiCallbackHolder();
        h->owner = this;
        h->index = index;
        h->previous = &callback->firstHolder;
        h->next = callback->firstHolder.next;
        if (h->next)
            h->next->previous = h;
        callback->firstHolder.next = h;
    }
    callbacks.push_back(callback);
    return this;
}

// Removes a waiter by moving the last waiter into its slot. For example, clearing A from [A, B, C]
// moves C to slot 0 and sets C's holder index to 0, leaving [C, B]. Returns false when the waiter
// is not registered here.
bool ThreadMultiCallback::clearCallback(ThreadCallback* callback) {
    MultiCallbackHolder* h = callback->getHolder(this);
    if (h == nullptr)
        return false;
    // A slot outside the vector raises an internal error instead of corrupting memory.
    if (!(size_t(h->index) < callbacks.size() && h->index >= 0))
        throw internal_error_impl("h->index < callbacks.size() && h->index >= 0", __FILE__, __LINE__);
    size_t last = callbacks.size() - 1;
    if (size_t(h->index) != last) {
        callbacks[size_t(h->index)] = callbacks[last];
        callbacks[size_t(h->index)]->getHolder(this)->index = h->index;
    }
    callbacks.pop_back();
    callback->destroyHolder(h);
    return true;
}

namespace {
// Warns only when there are more than 10000 waiters.
void warnIfLarge(const std::vector<ThreadCallback*>& callbacks) {
    if (callbacks.size() > 10000)
        TraceEvent(SevWarn, "LargeMultiCallback").detail("CallbacksSize", (unsigned long)callbacks.size());
}

// Hands the result to every waiter, last added first; `deliver` gives it to one.
template <class Deliver>
void fireEach(ThreadMultiCallback* self, std::vector<ThreadCallback*>& callbacks, int loopDepth,
              Deliver&& deliver) {
    warnIfLarge(callbacks);
    // Firing is only allowed from the top level, never nested inside another callback's loop.
    ASSERT_ALWAYS(loopDepth == 0);
    while (!callbacks.empty()) {
        ThreadCallback* cb = callbacks.back();
        callbacks.pop_back();
        // The holder is removed before delivery, so a waiter that re-attaches or clears during its
        // callback sees no stale registration. Waiters whose canFire(0) is false are dropped
        // without delivery.
        cb->destroyHolder(cb->getHolder(self));
        if (cb->canFire(0))
            deliver(cb);
    }
}
} // namespace

void ThreadMultiCallback::fire(const Void& value, int& loopDepth) {
    fireEach(this, callbacks, loopDepth, [&](ThreadCallback* cb) {
        // Each waiter starts with its own loop depth of 0.
        int ld = 0;
        cb->fire(value, ld);
    });
}

void ThreadMultiCallback::error(const Error& err, int& loopDepth) {
    fireEach(this, callbacks, loopDepth, [&](ThreadCallback* cb) {
        int ld = 0;
        cb->error(err, ld);
    });
}

void ThreadMultiCallback::destroy() {
    // The multi-callback may only be destroyed once fireEach has drained every waiter.
    ASSERT_ALWAYS(callbacks.empty());
    delete this;
}

// ---------------------------------------------------------------------------
// Cells

ThreadSingleAssignmentVarBase::BlockCallback::BlockCallback(ThreadSingleAssignmentVarBase& cell) {
    // Registers itself with the cell and then blocks on `ev`, so the constructor returns only
    // after `ev` is set.
    cell.attachCallback(this);
    ev.block();
}

// Any waiter still attached, including a multi-callback kept through firing, is destroyed with the
// cell.
ThreadSingleAssignmentVarBase::~ThreadSingleAssignmentVarBase() {
    if (callback)
        callback->destroy();
}

bool ThreadSingleAssignmentVarBase::isReady() {
    ThreadSpinLockHolder holder(isLocked);
    // An error also counts as ready, because statusError is at or above statusValue.
    return status.load(std::memory_order_relaxed) >= statusValue;
}

bool ThreadSingleAssignmentVarBase::isError() {
    ThreadSpinLockHolder holder(isLocked);
    return status.load(std::memory_order_relaxed) == statusError;
}

Error ThreadSingleAssignmentVarBase::getError() {
    isLocked.enter();
    // The lock is released on both paths before returning or throwing.
    if (status.load(std::memory_order_relaxed) != statusError) {
        isLocked.leave();
        throw future_not_error();
    }
    Error e = error;
    isLocked.leave();
    return e;
}

void ThreadSingleAssignmentVarBase::sendError(const Error& err) {
    // Asserts that the cell was still unset.
    ASSERT(trySendError(err));
}

bool ThreadSingleAssignmentVarBase::trySendError(const Error& err) {
    isLocked.enter();
    // A cell that is already set or failed is left unchanged, and the call returns false.
    if (status.load(std::memory_order_relaxed) != statusUnset) {
        isLocked.leave();
        return false;
    }
    error = err;
    status.exchange(statusError, std::memory_order_acq_rel);
    bool keepAlive = false;
    // The waiter is taken while the lock is held, and fired only after the lock is released.
    ThreadCallback* cb = takeCallbackAndUnlock(keepAlive);
    if (cb)
        fireTaken(cb, keepAlive, true, err);
    return true;
}

// Called with the lock held, and returns with it released. Returns nullptr when no waiter is
// attached or when the waiter declines through canFire(0).
ThreadCallback* ThreadSingleAssignmentVarBase::takeCallbackAndUnlock(bool& keepAlive) {
    ThreadCallback* cb = callback;
    if (cb == nullptr) {
        isLocked.leave();
        return nullptr;
    }
    bool multi = cb->isMultiCallback();
    // A single waiter is detached now; a multi-callback stays until the cell
    // goes.
    if (!multi)
        callback = nullptr;
    bool wantsToRun = cb->canFire(0);
    // A multi-callback stays attached while it fires, and one of its waiters
    // may release the last reference to the cell (a blocked thread that wakes
    // and drops its handle): the cell, and the multi-callback with it, must
    // outlive the loop.
    if (wantsToRun && multi) {
        addref();
        keepAlive = true;
    }
    isLocked.leave();
    return wantsToRun ? cb : nullptr;
}

void ThreadSingleAssignmentVarBase::fireTaken(ThreadCallback* cb, bool keepAlive, bool isErrorResult, const Error& err) {
    // Drops the reference taken for a firing multi-callback, even when the callback throws.
    struct Release {
        ThreadSingleAssignmentVarBase* cell;
        ~Release() {
            if (cell)
                cell->delref();
        }
    } release{ keepAlive ? this : nullptr };
    int loopDepth = 0;
    if (isErrorResult)
        cb->error(err, loopDepth);
    else
        cb->fire(Void(), loopDepth);
}

void ThreadSingleAssignmentVarBase::attachCallback(ThreadCallback* cb) {
    isLocked.enter();
    int32_t s = status.load(std::memory_order_relaxed);
    // When the cell is already set, the waiter runs at once, outside the lock, with the error
    // copied while the lock was held.
    if (s >= statusValue) {
        bool wantsToRun = cb->canFire(0);
        Error err = error;
        isLocked.leave();
        if (wantsToRun) {
            int loopDepth = 0;
            if (s == statusError)
                cb->error(err, loopDepth);
            else
                cb->fire(Void(), loopDepth);
        }
        return;
    }
    if (callback != nullptr) {
        try {
            // Adding a waiter may allocate and throw, so the lock is released before the exception
            // is rethrown.
            cb = callback->addCallback(cb);
        } catch (...) {
            isLocked.leave();
            throw;
        }
    }
    callback = cb;
    isLocked.leave();
}

void ThreadSingleAssignmentVarBase::blockUntilSet() {
    // Fast path: a ready cell is not blocked on.
    if (isReady())
        return;
    BlockCallback cb(*this);
}

void ThreadSingleAssignmentVarBase::cancel() {
    // A ready cell has nothing left to stop, so cancel only drops the caller's reference.
    if (isReady()) {
        delref();
        return;
    }
    onMainThreadVoid(
        [this]() {
            // A copy: the producer clears `completion` while it unwinds.
            Future<Void> producer = completion;
            if (producer.isValid())
                producer.cancel();
            // The local copy of the producer is released before the cell reference, which may be
            // the last one.
            producer = Future<Void>();
            delref();
        },
        TaskPriority::MainThreadHandoff);
}

void ThreadSingleAssignmentVarBase::cleanupUnsafe() {
    isLocked.enter();
    if (status.load(std::memory_order_relaxed) != statusError) {
        // Marks an unset cell as failed with future_released, so waiters and readers see it as
        // settled.
        error = Error(error_code_future_released);
        status.exchange(statusError, std::memory_order_acq_rel);
    }
    isLocked.leave();
    // cancel consumes one reference, so one is added here to keep the caller's reference balanced.
    addref();
    cancel();
}

// ---------------------------------------------------------------------------
// Hand-off helpers

namespace internal_thread_helper {

void settleFailedOnMainThread(ThreadSingleAssignmentVarBase* result, const Error& e) {
    // A result that is already set is logged at SevError, and sendError then asserts.
    if (result->isReady())
        TraceEvent(SevError, "OnMainThreadSetTwice").errorUnsuppressed(e);
    result->sendError(e);
}

Error unknownError() noexcept {
    return coro::unknownErrorNoThrow();
}

void parkNetworkPromise(Promise<Void>&& promise) {
    // Never destroyed, and reachable for as long as the process runs, so the
    // parked cells and the coroutines waiting on them are not reported as
    // leaks.
    static std::mutex* const parkedMutex = new std::mutex;
    // Both the mutex and the vector are leaked on purpose, so they outlive static destruction.
    static std::vector<Promise<Void>>* const parked = new std::vector<Promise<Void>>;
    std::lock_guard<std::mutex> lock(*parkedMutex);
    // Moving a promise only moves its pointer: the cell is not touched here.
    parked->push_back(std::move(promise));
}

void handOverOrPark(Promise<Void>&& signal, TaskPriority priority) {
    g_network->onMainThread(std::move(signal), priority);
    // onMainThread may leave the signal valid when it refuses it. Off the network thread, dropping
    // the signal here would break it on the wrong thread, so it is parked instead.
    if (signal.isValid() && !g_network->isOnMainThread())
        parkNetworkPromise(std::move(signal));
    // Otherwise a refused signal is dropped by the caller, on the network
    // thread, breaking it there.
}

TaskPriority returnPriority() {
    // On the network thread, the current priority is returned with its low bit set. For example,
    // 8000 becomes 8001 and 8001 stays 8001.
    if (g_network->isOnMainThread())
        return TaskPriority(int(g_network->getCurrentTask()) | 1);
    return TaskPriority::MainThreadHandoff;
}

} // namespace internal_thread_helper

// ---------------------------------------------------------------------------
// Unit tests

namespace {

// Joins a thread however the test body leaves.
struct JoiningThread {
    std::thread thread;
    ~JoiningThread() {
        if (thread.joinable())
            thread.join();
    }
};

struct ThreadFutureSendObj {
    // Sends the cell's value from another thread.
    ThreadSingleAssignmentVar<Void>* cell;
    void operator()() const { cell->send(Void()); }
};

struct ThreadFutureCancelObj {
    ThreadFuture<Void> f;
    void operator()() { f.cancel(); }
};

} // namespace

// Skipped in simulation. A real thread sends the value while the network thread awaits the
// converted future.
TEST_CASE("/flow/safeThreadFutureToFuture/Send") {
    if (g_network->isSimulated())
        co_return;
    auto* cell = new ThreadSingleAssignmentVar<Void>();
    ThreadFuture<Void> threadFuture(cell);
    JoiningThread sender{ std::thread(ThreadFutureSendObj{ cell }) };
    Future<Void> f = safeThreadFutureToFuture(threadFuture);
    co_await f;
    sender.thread.join();
}

// The work never finishes, and another thread cancels it. Awaiting the converted future must throw
// actor_cancelled, and completing normally fails the test.
TEST_CASE("/flow/safeThreadFutureToFuture/Cancel") {
    if (g_network->isSimulated())
        co_return;
    ThreadFuture<Void> f = onMainThread([]() { return Future<Void>(Never()); });
    JoiningThread canceller{ std::thread(ThreadFutureCancelObj{ f }) };
    bool completed = false;
    try {
        Future<Void> awaited = safeThreadFutureToFuture(f);
        co_await awaited;
        completed = true;
    } catch (const Error& e) {
        ASSERT(e.code() == error_code_actor_cancelled);
    }
    if (completed)
        ASSERT(false);
    canceller.thread.join();
}

namespace {

// Records its destruction, and on every release made while it is ready and
// its producer has not finished, whether it had already dropped `completion`.
class OnMainThreadLifetimeResult final : public ThreadSingleAssignmentVar<int> {
public:
    OnMainThreadLifetimeResult(bool* destroyed, bool* detachedBeforeRelease, Promise<int>* source, Future<Void>* producer)
      : destroyed(destroyed), detachedBeforeRelease(detachedBeforeRelease), source(source), producer(producer) {}
    ~OnMainThreadLifetimeResult() override { *destroyed = true; }

    void delref() override {
        // Clears the flag when a release comes after the value is set but before the producer
        // finishes, while `completion` is still held.
        if (isReady() && !producer->isReady() && completion.isValid())
            *detachedBeforeRelease = false;
        ThreadSingleAssignmentVar<int>::delref();
    }

    static Future<int> call(ThreadSingleAssignmentVar<int>* self) {
        // Hands back the test's own promise, so the test decides when the work settles.
        return static_cast<OnMainThreadLifetimeResult*>(self)->source->getFuture();
    }
    static void reset(ThreadSingleAssignmentVar<int>*) {}

private:
    bool* destroyed;
    bool* detachedBeforeRelease;
    Promise<int>* source;
    Future<Void>* producer;
};

enum class LifetimeSettle { None, Fail, Cancel };

void testOnMainThreadLifetime(bool settleBeforeSignal, LifetimeSettle settle, bool releaseEarly) {
    bool destroyed = false;
    bool detachedBeforeRelease = true;
    Promise<Void> signal;
    Promise<int> source;
    Future<Void> completion;
    auto* result = new OnMainThreadLifetimeResult(&destroyed, &detachedBeforeRelease, &source, &completion);
    ThreadFuture<int> client(result);
    // The second reference is the one handed to doOnMainThread together with `result`.
    result->addref();
    completion = internal_thread_helper::doOnMainThread<int>(
        signal.getFuture(),
        internal_thread_helper::OnMainThreadFunction<int>{ &OnMainThreadLifetimeResult::call,
                                                           &OnMainThreadLifetimeResult::reset },
        result,
        ExplicitVoid());
    result->completion = completion;
    if (releaseEarly)
        client = ThreadFuture<int>();

    auto settleNow = [&]() {
        if (settle == LifetimeSettle::Cancel)
            completion.cancel();
        else if (settle == LifetimeSettle::Fail)
            source.sendError(operation_failed());
        else
            source.send(42);
    };
    // Each settle order is tried: before the signal and after it.
    if (settleBeforeSignal)
        settleNow();
    signal.send(Void());
    if (!settleBeforeSignal)
        settleNow();

    // Whatever the settle kind, the producer itself always completes without error.
    ASSERT(completion.isReady() && !completion.isError());
    ASSERT(detachedBeforeRelease);
    ASSERT(destroyed == releaseEarly);
    if (!releaseEarly) {
        bool cancel = settle == LifetimeSettle::Cancel;
        if (settle != LifetimeSettle::None) {
            ASSERT(client.isError());
            ASSERT(client.getError().code() == (cancel ? actor_cancelled() : operation_failed()).code());
        } else {
            ASSERT(client.get() == 42);
        }
        // Cancelling a ready cell only drops the client's reference, so the cell is destroyed
        // here.
        client.cancel();
        ASSERT(destroyed);
    }
}

Future<int> onMainThreadTestOperation(int i) {
    // Odd `i` waits once and multiples of 3 fail. For example, i = 3 delays and then throws, and i
    // = 4 returns 42 at once.
    if (i % 2 == 1)
        co_await g_network->delay(0, TaskPriority::TimerWakeup);
    if (i % 3 == 0)
        throw operation_failed();
    co_return 42;
}

} // namespace

TEST_CASE("/flow/onMainThread/CompletionLifetime") {
    // Runs all 12 combinations: 2 settle orders, times 3 settle kinds, times 2 release choices.
    for (bool settleBeforeSignal : { true, false }) {
        for (LifetimeSettle settle : { LifetimeSettle::None, LifetimeSettle::Fail, LifetimeSettle::Cancel }) {
            for (bool releaseEarly : { false, true })
                testOnMainThreadLifetime(settleBeforeSignal, settle, releaseEarly);
        }
    }
    return Void();
}

TEST_CASE("/flow/onMainThread/ConcurrentDestroy") {
    if (g_network->isSimulated())
        co_return;
    constexpr int threadCount = 4;
    constexpr int iterations = 1000;
    std::atomic<int> failures{ 0 };
    std::atomic<int> finished{ 0 };
    std::vector<JoiningThread> threads(threadCount);
    for (auto& t : threads) {
        t.thread = std::thread([&failures, &finished]() {
            for (int i = 0; i < iterations; ++i) {
                ThreadFuture<int> f = onMainThread([i]() { return onMainThreadTestOperation(i); });
                // Every fifth future is cancelled without being waited on, so its cancellation
                // races with the work on the network thread.
                if (i % 5 != 0) {
                    f.blockUntilSet();
                    bool ok = (i % 3 == 0) ? (f.isError() && f.getError().code() == error_code_operation_failed)
                                           : (!f.isError() && f.get() == 42);
                    if (!ok)
                        failures.fetch_add(1, std::memory_order_relaxed);
                }
                f.cancel();
            }
            // Release: the network thread reads `failures` after seeing this.
            finished.fetch_add(1, std::memory_order_release);
        });
    }
    // The network thread polls instead of joining, because the workers' operations need its event
    // loop to keep running.
    while (finished.load(std::memory_order_acquire) < threadCount)
        co_await g_network->delay(0.001, TaskPriority::TimerWakeup);
    for (auto& t : threads)
        t.thread.join();
    ASSERT(failures.load() == 0);
}
