#pragma once

// Language coroutines over `Future<T>`.
//
// A function returning `Future<T>` (or `coro::DetachedCoroutine`) whose body
// uses `co_await`/`co_return` is a coroutine of this runtime:
//  - it starts at the call and runs until its first suspension before the
//    caller gets its future; awaiting a future that is already set does not
//    suspend;
//  - a waiting coroutine is resumed directly by whoever sets the awaited cell,
//    inside that call;
//  - dropping the last future of a cancellable coroutine cancels it:
//    `actor_cancelled()` (1101) is thrown where it waits, or at its next await
//    when it is running at that moment;
//  - `co_await f` on a `Future<V>` yields the value or throws the stored
//    error; awaiting `coro::FutureErrorOr(f)` yields an `ErrorOr<V>` instead,
//    and `coro::FutureIgnore(f)` only waits;
//  - an `Error` thrown out of the body becomes its result; any other
//    exception becomes `unknown_error` (4000).
// Coroutines run on the network thread. Take parameters by value, and name a
// capturing lambda before awaiting something built from it (g++ 12 frees such
// temporaries twice).

#include <coroutine>
#include <type_traits>

#include "flow/flow.h"

// A coroutine with a parameter of this type anywhere in its list runs to its
// end even when its last future is dropped.
struct Uncancellable {};

// The last parameter of generic coroutine templates. Selects the promise
// variant whose `co_return` takes a value also for `Future<Void>`; nothing
// changes at run time.
struct ExplicitVoid {};

namespace coro {

template <class T, bool Cancellable>
class CoroActor;
template <class T, bool Cancellable, bool ExplicitVoidFlag, bool Unused>
class CoroPromise;
class DetachedPromise;

// The return type of fire-and-forget coroutines: the caller gets nothing to
// hold, nothing can cancel them, an exception that leaves the body is dropped
// and the frame frees itself when the body ends.
class DetachedCoroutine {
public:
    using promise_type = DetachedPromise;
};

// Awaiting this yields `ErrorOr<V>`: the value or the error of the future,
// never throwing it. A cancellation of the awaiting coroutine still throws.
template <class V, class U = Void>
class FutureErrorOr {
public:
    explicit FutureErrorOr(Future<V> f) noexcept : future(std::move(f)) {}
    Future<V> future;
};
template <class V>
FutureErrorOr(Future<V>) -> FutureErrorOr<V, Void>;

// Awaiting this waits until the future is set; value and error are dropped.
template <class V>
class FutureIgnore : public FutureErrorOr<V, Void> {
public:
    explicit FutureIgnore(Future<V> f) noexcept : FutureErrorOr<V, Void>(std::move(f)) {}
};
template <class V>
FutureIgnore(Future<V>) -> FutureIgnore<V>;

namespace detail {
template <class... Args>
inline constexpr bool hasUncancellable = (std::is_same_v<std::remove_cvref_t<Args>, Uncancellable> || ...);
template <class... Args>
inline constexpr bool hasExplicitVoid = (std::is_same_v<std::remove_cvref_t<Args>, ExplicitVoid> || ...);
} // namespace detail

} // namespace coro

#include "flow/CoroutinesImpl.h"

template <class T, class... Args>
struct std::coroutine_traits<Future<T>, Args...> {
    using promise_type = coro::CoroPromise<T,
                                           !coro::detail::hasUncancellable<Args...>,
                                           coro::detail::hasExplicitVoid<Args...>,
                                           false>;
};

// `AsyncResult<T>`: a lighter coroutine result than `Future<T>`, with exactly
// one producer (the coroutine that returns it) and one consumer (the holder of
// the handle). No waiter list, no future counting.
//
//  - The producer starts at the call. When it finished without suspending,
//    the caller reads the result at once: `isError()`, then `getError()` or
//    `std::move(r).get()`.
//  - Another `AsyncResult` coroutine may `co_await` it (moving the handle in);
//    it becomes the single continuation and is resumed, nested, when the
//    producer finishes. Producers may also await `Future<V>` values.
//  - Releasing the handle before the producer has finished cancels it:
//    `operation_cancelled` (1101) is thrown at its await, and a producer that
//    awaits another result cancels that one in turn.
//  - An `Error` leaving the body is the result; any other exception becomes
//    `unknown_error` (4000).
// Producer and consumer are used on one thread, with plain counts.
//
// The consumer's handle: one reference to the shared state. Moved, never
// copied; a moved-from or released handle holds null.
template <class T>
class AsyncResult {
public:
    AsyncResult() noexcept = default;
    explicit AsyncResult(coro::AsyncResultState<T>* state) noexcept : resultState(state) {}
    AsyncResult(AsyncResult&& other) noexcept : resultState(other.resultState) { other.resultState = nullptr; }
    AsyncResult& operator=(AsyncResult&& other) {
        if (this != &other) {
            release();
            resultState = other.resultState;
            other.resultState = nullptr;
        }
        return *this;
    }
    AsyncResult(const AsyncResult&) = delete;
    AsyncResult& operator=(const AsyncResult&) = delete;
    ~AsyncResult() { release(); }

    bool isValid() const noexcept { return resultState != nullptr; }
    // The producer has finished (value, error or cancellation).
    bool isReady() const noexcept { return resultState && resultState->ready; }
    bool isError() const noexcept { return resultState && resultState->isError(); }
    bool canGet() const noexcept { return resultState && resultState->canGet(); }

    // Moves the value out. Asserts "resultState" and "canGet()"; both hold
    // even with assertions silenced, since there would be nothing to read.
    T get() && {
        checkHeld();
        return resultState->takeValue();
    }
    // Asserts "resultState" and "isError()".
    Error getError() const {
        checkHeld();
        return resultState->getError();
    }

    // Cancels a producer that has not finished, then drops the reference.
    void release() {
        coro::AsyncResultState<T>* s = resultState;
        if (!s)
            return;
        resultState = nullptr;
        if (!s->ready)
            s->cancelProducer();
        s->delref();
    }

private:
    template <class P, class U>
    friend class coro::AwaitableAsyncResult;

    void checkHeld() const {
        ASSERT(resultState);
        if (!resultState)
            throw Error(error_code_internal_error);
    }

    coro::AsyncResultState<T>* resultState = nullptr;
};

template <class T, class... Args>
struct std::coroutine_traits<AsyncResult<T>, Args...> {
    using promise_type = coro::AsyncResultPromise<T, true, false, false>;
};
