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
