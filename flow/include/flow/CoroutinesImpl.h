#pragma once

// The machinery behind "flow/Coroutines.h": result cells in coroutine frames,
// promise types and awaiters. Include "flow/Coroutines.h" instead.
//
// A promise type P that uses the awaiters below provides:
//   static constexpr bool isCancellable;   // whether awaits check waitState
//   int8_t& waitStateRef() noexcept;       // 0 running, >0 waiting, -1/-2 cancelling
//   std::coroutine_handle<> coroHandle() const noexcept;

#include <coroutine>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace coro {

// `unknown_error` (4000). Building it traces a "SystemError"; should that
// fail, the code is still what counts.
inline Error unknownErrorNoThrow() noexcept {
    try {
        return Error(error_code_unknown_error);
    } catch (...) {
        return Error::fromUnvalidatedCode(error_code_unknown_error);
    }
}

// What an awaiter offers to whoever must detach it from its cell without
// resuming anybody.
class AwaitCancelHandler {
public:
    virtual ~AwaitCancelHandler() = default;
    // Unlinks the awaiter from the awaited cell; an emptied list drops its
    // future reference through the cell's `unwait()`.
    virtual void cancelWait() = 0;
};

// The empty marker base of awaiters that resume into a value.
template <class A, class V, bool IsErrorOr, bool Unused>
class AwaitableResume {};

// Cancellation protocol shared by the future awaiters. A is the awaiter (a
// Callback<V>), P the awaiting promise.
template <class A, class P>
class AwaitableFutureState : public AwaitCancelHandler {
public:
    explicit AwaitableFutureState(P* promise) noexcept : promise(promise) {}

    void cancelWait() override {
        A* self = static_cast<A*>(this);
        if (self->isLinked())
            self->remove();
    }

    // The cancellation check, then readiness. A pending cancellation makes
    // the await throw even when the future is already set.
    template <class V>
    [[gnu::always_inline]] bool readyCheck(const Future<V>& f) {
        if constexpr (P::isCancellable) {
            int8_t& ws = promise->waitStateRef();
            if (ws < 0) [[unlikely]] {
                ws = -2;
                return true;
            }
        }
        SAV<V>* s = f.getPtr();
        if (!s) [[unlikely]]
            coroAwaitInvalid();
        return s->isSet();
    }

    // Links the awaiter into the cell with a reference of its own, which the
    // list keeps while the awaiter is linked.
    template <class V>
    void link(const Future<V>& f) {
        promise->waitStateRef() = 1;
        SAV<V>* s = f.getPtr();
        s->addFutureRef();
        s->addCallbackAndDelFutureRef(static_cast<A*>(this));
    }

    // The awaited cell fired: the wait ended normally. Unlinks and settles the
    // wait state here, before resuming, so the resumed await takes its fast
    // path. (A cancellation resumes directly, never through here, and
    // leaves the unlinking to `resumeSlow`.)
    [[gnu::always_inline]] void wake() {
        static_cast<A*>(this)->remove();
        promise->waitStateRef() = 0;
        promise->coroHandle().resume();
    }

    // Settles the wait state after resumption; throws `actor_cancelled()` when
    // cancelled.
    [[gnu::always_inline]] void resumeImpl() {
        if (promise->waitStateRef() != 0) [[unlikely]]
            resumeSlow();
    }

    // The value of a set cell, or its error thrown.
    template <class V>
    [[gnu::always_inline]] static V const& resultOf(const Future<V>& f) {
        SAV<V>* s = f.getPtr();
        if (s->stateCode() != ::detail::savValueSet) [[unlikely]]
            return f.get();
        return s->value();
    }

protected:
    [[gnu::noinline, gnu::cold]] void resumeSlow() {
        int8_t& ws = promise->waitStateRef();
        if (ws == -2)
            throw actor_cancelled();
        A* self = static_cast<A*>(this);
        if (self->isLinked())
            self->remove();
        if (ws == -1)
            throw actor_cancelled();
        ws = 0;
    }
    [[noreturn, gnu::noinline, gnu::cold]] static void coroAwaitInvalid() {
        ASSERT(false);
        throw Error(error_code_internal_error);
    }
    ~AwaitableFutureState() = default;
    P* promise;
};

// Awaits a `Future<V>` that lives in the frame for the whole await (a named
// future or the temporary of the `co_await` expression). Yields a reference to
// the value, valid while that future lives; throws the stored error.
template <class P, class V, bool Unused, bool ExplicitVoidFlag>
class AwaitableFuture final : public Callback<V>,
                              public AwaitableFutureState<AwaitableFuture<P, V, Unused, ExplicitVoidFlag>, P>,
                              public AwaitableResume<AwaitableFuture<P, V, Unused, ExplicitVoidFlag>, V, false, false> {
    using State = AwaitableFutureState<AwaitableFuture, P>;

public:
    AwaitableFuture(const Future<V>& f, P* promise) noexcept : State(promise), future(&f) {}
    AwaitableFuture(AwaitableFuture&&) = delete;

    bool await_ready() { return this->readyCheck(*future); }
    void await_suspend(std::coroutine_handle<>) { this->link(*future); }
    V const& await_resume() {
        this->resumeImpl();
        return this->resultOf(*future);
    }

    void fire(V const&) override { this->wake(); }
    void fire(V&&) override { this->wake(); }
    void error(Error) override { this->wake(); }

private:
    const Future<V>* future;
};

// Awaits a future it owns; its reference goes with the awaiter.
template <class P, class V>
class AwaitableFutureOwning : public Callback<V>, public AwaitableFutureState<AwaitableFutureOwning<P, V>, P> {
    using State = AwaitableFutureState<AwaitableFutureOwning, P>;

public:
    AwaitableFutureOwning(Future<V>&& f, P* promise) noexcept : State(promise), future(std::move(f)) {}
    AwaitableFutureOwning(AwaitableFutureOwning&&) = delete;

    bool await_ready() { return this->readyCheck(future); }
    void await_suspend(std::coroutine_handle<>) { this->link(future); }
    V const& await_resume() {
        this->resumeImpl();
        return this->resultOf(future);
    }

    void fire(V const&) override { this->wake(); }
    void fire(V&&) override { this->wake(); }
    void error(Error) override { this->wake(); }

protected:
    Future<V> future;
};

// Yields the outcome as `ErrorOr<V>`; only a cancellation throws.
template <class P, class V, class U>
class AwaitableFutureErrorOr : public AwaitableFutureOwning<P, V> {
public:
    using AwaitableFutureOwning<P, V>::AwaitableFutureOwning;
    ErrorOr<V> await_resume() {
        this->resumeImpl();
        if (this->future.isError())
            return ErrorOr<V>(this->future.getError());
        return ErrorOr<V>(this->future.get());
    }
};

// Waits only.
template <class P, class V>
class AwaitableFutureIgnore : public AwaitableFutureErrorOr<P, V, Void> {
public:
    using AwaitableFutureErrorOr<P, V, Void>::AwaitableFutureErrorOr;
    void await_resume() { this->resumeImpl(); }
};

// A coroutine's result cell, living in its frame as the promise's first
// member. One promise reference belongs to the running coroutine until it
// finishes; `destroy()` destroys the frame.
template <class T, bool Cancellable>
class CoroActor final : public Actor<T> {
public:
    std::coroutine_handle<> handle;

    CoroActor() noexcept = default;
    ~CoroActor() = default;

    void destroy() override { handle.destroy(); }

    // The last future went, or `Future::cancel()`. A waiting coroutine is
    // resumed now and unwinds from its await; a running one meets
    // `actor_cancelled()` at its next await.
    void cancel() override {
        if constexpr (Cancellable) {
            int8_t old = this->waitState;
            this->waitState = -1;
            if (old > 0)
                handle.resume();
        }
    }

    // Stores the body's result without telling anybody yet.
    template <class U>
    void setValue(U&& v) {
        ASSERT(this->canBeSet());
        if (!this->canBeSet())
            throw Error(error_code_internal_error);
        new (&this->value()) T(std::forward<U>(v));
        this->errorState = Error();
    }
    void setError(const Error& e) noexcept {
        if (this->stateCode() == ::detail::savValueSet)
            this->value().~T();
        // A code that reads as negative would pass for a sentinel state (an
        // invalid Error() would read as "value set" with nothing stored).
        this->errorState = int16_t(e.code()) >= 0 ? e : unknownErrorNoThrow();
    }

    // Delivers the result to the waiters and drops the coroutine's promise
    // reference. Returns whether the frame must stay (suspended at its end).
    // The final suspension cannot throw: a waiter's exception is kept for the
    // firing loop that resumed this coroutine, after every waiter has run.
    bool finish() noexcept {
        std::exception_ptr thrown;
        if (this->stateCode() < 0) {
            thrown = this->fireValue();
        } else {
            if (this->promises == 1 && this->futures == 0)
                return false;
            thrown = this->fireError();
        }
        if (thrown) [[unlikely]]
            ::detail::deferWaiterException(std::move(thrown));
        return !(--this->promises == 0 && this->futures == 0);
    }

};

// The part of every promise that turns exceptions into results.
template <class Promise, class T>
class CoroPromiseCommon {
public:
    // An `Error` keeps its code and flags; anything else is `unknown_error`.
    void unhandled_exception() noexcept {
        auto& actor = static_cast<Promise*>(this)->actor;
        try {
            throw;
        } catch (const Error& e) {
            actor.setError(e);
        } catch (...) {
            actor.setError(unknownErrorNoThrow());
        }
    }

};

// `co_return value` for every T, and for Future<Void> with ExplicitVoid.
template <class Promise, class T, bool ExplicitVoidFlag>
class CoroPromiseBase : public CoroPromiseCommon<Promise, T> {
public:
    template <class U = T>
    void return_value(U&& v) {
        static_cast<Promise*>(this)->actor.setValue(std::forward<U>(v));
    }
};
// `co_return;` or falling off the end stores `Void`.
template <class Promise>
class CoroPromiseBase<Promise, Void, false> : public CoroPromiseCommon<Promise, Void> {
public:
    void return_void() { static_cast<Promise*>(this)->actor.setValue(Void()); }
};

// Awaits a future inside the final awaiter's rules: see CoroActor::finish.
struct CoroFinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        // false: the coroutine runs off its end and the frame goes at once.
        return h.promise().actor.finish();
    }
    void await_resume() const noexcept {}
};

template <class T, bool Cancellable, bool ExplicitVoidFlag, bool Unused>
class CoroPromise : public CoroPromiseBase<CoroPromise<T, Cancellable, ExplicitVoidFlag, Unused>, T, ExplicitVoidFlag> {
public:
    static constexpr bool isCancellable = Cancellable;

    CoroActor<T, Cancellable> actor;

    // Frames up to 256 bytes come from the size classes, larger ones from
    // countedNew.
    static void* operator new(size_t size) { return allocateSmall(int(size)); }
    static void operator delete(void* ptr, size_t size) { freeSmall(int(size), ptr); }

    Future<T> get_return_object() noexcept {
        actor.handle = std::coroutine_handle<CoroPromise>::from_promise(*this);
        return Future<T>(static_cast<SAV<T>*>(&actor));
    }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    CoroFinalAwaiter final_suspend() const noexcept { return {}; }

    int8_t& waitStateRef() noexcept { return actor.waitState; }
    std::coroutine_handle<> coroHandle() const noexcept { return actor.handle; }

    template <class V>
    AwaitableFuture<CoroPromise, V, false, ExplicitVoidFlag> await_transform(const Future<V>& f) noexcept {
        return AwaitableFuture<CoroPromise, V, false, ExplicitVoidFlag>(f, this);
    }
    template <class V, class U>
    AwaitableFutureErrorOr<CoroPromise, V, U> await_transform(FutureErrorOr<V, U> f) noexcept {
        return AwaitableFutureErrorOr<CoroPromise, V, U>(std::move(f.future), this);
    }
    template <class V>
    AwaitableFutureIgnore<CoroPromise, V> await_transform(FutureIgnore<V> f) noexcept {
        return AwaitableFutureIgnore<CoroPromise, V>(std::move(f.future), this);
    }
    // Other awaitables pass through unchanged.
    template <class A>
        requires requires(A& a) { a.await_ready(); }
    A&& await_transform(A&& a) noexcept {
        return std::forward<A>(a);
    }
};

// Awaits a future inside a detached coroutine; no cancellation.
template <class V>
class DetachedAwaitableFuture final : public Callback<V>,
                                      public AwaitableResume<DetachedAwaitableFuture<V>, V, false, false> {
public:
    DetachedAwaitableFuture(const Future<V>& f, DetachedPromise* promise) noexcept : future(&f), promise(promise) {}
    DetachedAwaitableFuture(DetachedAwaitableFuture&&) = delete;

    bool await_ready() const;
    void await_suspend(std::coroutine_handle<>);
    V const& await_resume();

    void fire(V const&) override;
    void fire(V&&) override;
    void error(Error) override;

private:
    const Future<V>* future;
    DetachedPromise* promise;
};

class DetachedPromise {
public:
    static constexpr bool isCancellable = false;
    int8_t waitState = 0;
    std::coroutine_handle<> handle;

    static void* operator new(size_t size) { return allocateSmall(int(size)); }
    static void operator delete(void* ptr, size_t size) { freeSmall(int(size), ptr); }

    DetachedCoroutine get_return_object() noexcept {
        handle = std::coroutine_handle<DetachedPromise>::from_promise(*this);
        return {};
    }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() noexcept {}
    // Nobody is there to tell.
    void unhandled_exception() noexcept {}

    int8_t& waitStateRef() noexcept { return waitState; }
    std::coroutine_handle<> coroHandle() const noexcept { return handle; }

    template <class V>
    DetachedAwaitableFuture<V> await_transform(const Future<V>& f) noexcept {
        return DetachedAwaitableFuture<V>(f, this);
    }
    template <class A>
        requires requires(A& a) { a.await_ready(); }
    A&& await_transform(A&& a) noexcept {
        return std::forward<A>(a);
    }
};

template <class V>
bool DetachedAwaitableFuture<V>::await_ready() const {
    if (!future->isValid()) {
        ASSERT(future->isValid());
        throw Error(error_code_internal_error);
    }
    return future->isReady();
}
template <class V>
void DetachedAwaitableFuture<V>::await_suspend(std::coroutine_handle<>) {
    promise->waitState = 1;
    SAV<V>* s = future->getPtr();
    s->addFutureRef();
    s->addCallbackAndDelFutureRef(this);
}
template <class V>
V const& DetachedAwaitableFuture<V>::await_resume() {
    if (promise->waitState > 0) {
        this->remove();
        promise->waitState = 0;
    }
    return future->get();
}
template <class V>
void DetachedAwaitableFuture<V>::fire(V const&) {
    promise->handle.resume();
}
template <class V>
void DetachedAwaitableFuture<V>::fire(V&&) {
    promise->handle.resume();
}
template <class V>
void DetachedAwaitableFuture<V>::error(Error) {
    promise->handle.resume();
}

} // namespace coro

// ---------------------------------------------------------------------------
// AsyncResult<T>: the shared state, its awaiter and the producer's promise.

template <class T>
class AsyncResult;

namespace coro {

template <class T, bool Cancellable, bool B2, bool B3>
class AsyncResultPromise;
template <class P, class U>
class AwaitableAsyncResult;

// The block shared by producer and consumer; freed when both have released it.
template <class T>
class AsyncResultState : public FastAllocated<AsyncResultState<T>> {
public:
    int32_t refCount = 1;
    // The producer has finished, normally or by cancellation.
    bool ready = false;
    bool hasValue = false;
    bool cancellable = false;

private:
    alignas(T) unsigned char valueStorage[sizeof(T)];

public:
    // Invalid (`Error()`) while there is none.
    Error error;
    std::coroutine_handle<> continuation;
    // Both null once the producer has finished.
    std::coroutine_handle<> producer;
    int8_t* producerWaitState = nullptr;

    AsyncResultState() noexcept = default;
    AsyncResultState(const AsyncResultState&) = delete;
    AsyncResultState& operator=(const AsyncResultState&) = delete;

    T& value() noexcept { return *std::launder(reinterpret_cast<T*>(valueStorage)); }

    bool isError() const noexcept { return ready && error.isValid(); }
    bool canGet() const noexcept { return ready && !error.isValid(); }

    // Asserts "!ready" and "!continuation".
    void registerContinuation(std::coroutine_handle<> h) {
        ASSERT(!ready);
        ASSERT(!continuation);
        continuation = h;
    }
    // Moves the value out. Asserts "canGet()", which holds even with
    // assertions silenced, since there would be nothing to read.
    T takeValue() {
        ASSERT(canGet());
        if (!canGet())
            throw Error(error_code_internal_error);
        return std::move(value());
    }
    // Asserts "isError()".
    Error getError() const {
        ASSERT(isError());
        return error;
    }

    // Stores the result; a second one fails "!hasValue && !error.isValid()".
    template <class U>
    void setValue(U&& v) {
        checkNothingStored();
        new (valueStorage) T(std::forward<U>(v));
        hasValue = true;
    }
    void setError(const Error& e) {
        checkNothingStored();
        error = e;
    }

    // Stops a producer that has not finished. One waiting at an await is
    // resumed now and unwinds from it (and finishes, dropping its reference);
    // one running further up this stack meets `actor_cancelled()` at its next
    // await.
    void cancelProducer() {
        if (!cancellable || ready || !producer || !producerWaitState)
            return;
        int8_t old = *producerWaitState;
        *producerWaitState = -1;
        if (old > 0)
            producer.resume();
    }

    void delref() noexcept {
        if (--refCount == 0) {
            if (hasValue)
                value().~T();
            delete this;
        }
    }

private:
    void checkNothingStored() const {
        ASSERT(!hasValue && !error.isValid());
        // A second value would leak the first.
        if (hasValue)
            throw Error(error_code_internal_error);
    }
};

} // namespace coro

namespace coro {

// Awaits an `AsyncResult<U>` inside a producer with promise P, owning it.
template <class P, class U>
class AwaitableAsyncResult final : public AwaitCancelHandler {
public:
    AwaitableAsyncResult(AsyncResult<U>&& r, P* promise) : result(std::move(r)), promise(promise) {
        ASSERT(result.resultState);
        if (!result.resultState)
            throw Error(error_code_internal_error);
    }
    AwaitableAsyncResult(AwaitableAsyncResult&&) = delete;

    bool await_ready() {
        if constexpr (P::isCancellable) {
            int8_t& ws = promise->waitStateRef();
            if (ws < 0) {
                ws = -2;
                return true;
            }
        }
        return result.resultState->ready;
    }
    void await_suspend(std::coroutine_handle<>) {
        promise->waitStateRef() = 1;
        result.resultState->registerContinuation(promise->coroHandle());
    }
    U await_resume() {
        int8_t& ws = promise->waitStateRef();
        AsyncResultState<U>* s = result.resultState;
        if (ws == -2)
            throw actor_cancelled();
        if (ws == -1) {
            s->continuation = nullptr;
            throw actor_cancelled();
        }
        if (ws > 0) {
            s->continuation = nullptr;
            ws = 0;
        }
        if (s->error.isValid())
            throw s->error;
        ASSERT(s->canGet());
        if (!s->canGet())
            throw Error(error_code_internal_error);
        return std::move(s->value());
    }

    void cancelWait() override { result.resultState->continuation = nullptr; }

private:
    AsyncResult<U> result;
    P* promise;
};

// `co_return v` stores a value; for Void, `co_return;` or the end of the body.
template <class Promise, class T>
class AsyncResultPromiseBase {
public:
    template <class U = T>
    void return_value(U&& v) {
        static_cast<Promise*>(this)->state->setValue(std::forward<U>(v));
    }
};
template <class Promise>
class AsyncResultPromiseBase<Promise, Void> {
public:
    void return_void() { static_cast<Promise*>(this)->state->setValue(Void()); }
};

template <class T, bool Cancellable, bool B2, bool B3>
class AsyncResultPromise : public AsyncResultPromiseBase<AsyncResultPromise<T, Cancellable, B2, B3>, T> {
public:
    static constexpr bool isCancellable = Cancellable;

    AsyncResultState<T>* state = nullptr;
    std::coroutine_handle<> handle;
    int8_t waitState = 0;

    // Frames up to 256 bytes come from the size classes, larger ones from
    // countedNew.
    static void* operator new(size_t size) { return allocateSmall(int(size)); }
    static void operator delete(void* ptr, size_t size) { freeSmall(int(size), ptr); }

    AsyncResult<T> get_return_object() {
        state = new AsyncResultState<T>();
        handle = std::coroutine_handle<AsyncResultPromise>::from_promise(*this);
        waitState = 0;
        state->cancellable = Cancellable;
        state->producer = handle;
        state->producerWaitState = &waitState;
        state->refCount++;
        return AsyncResult<T>(state);
    }
    std::suspend_never initial_suspend() const noexcept { return {}; }

    void unhandled_exception() {
        try {
            throw;
        } catch (const Error& e) {
            // A code that reads as negative would pass for "no error".
            state->setError(int16_t(e.code()) >= 0 ? e : unknownErrorNoThrow());
        } catch (...) {
            state->setError(unknownErrorNoThrow());
        }
    }

    // Marks the result ready, resumes the continuation on this stack, drops
    // the producer's reference and lets the frame go.
    struct FinalAwaitable {
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<AsyncResultPromise> h) noexcept {
            AsyncResultState<T>* s = h.promise().state;
            s->ready = true;
            s->producer = nullptr;
            s->producerWaitState = nullptr;
            if (s->continuation) {
                std::coroutine_handle<> c = s->continuation;
                s->continuation = nullptr;
                c.resume();
            }
            s->delref();
            return false;
        }
        void await_resume() const noexcept {}
    };
    FinalAwaitable final_suspend() const noexcept { return {}; }

    int8_t& waitStateRef() noexcept { return waitState; }
    std::coroutine_handle<> coroHandle() const noexcept { return handle; }

    template <class V>
    AwaitableFuture<AsyncResultPromise, V, false, false> await_transform(const Future<V>& f) noexcept {
        return AwaitableFuture<AsyncResultPromise, V, false, false>(f, this);
    }
    template <class V, class U>
    AwaitableFutureErrorOr<AsyncResultPromise, V, U> await_transform(FutureErrorOr<V, U> f) noexcept {
        return AwaitableFutureErrorOr<AsyncResultPromise, V, U>(std::move(f.future), this);
    }
    template <class V>
    AwaitableFutureIgnore<AsyncResultPromise, V> await_transform(FutureIgnore<V> f) noexcept {
        return AwaitableFutureIgnore<AsyncResultPromise, V>(std::move(f.future), this);
    }
    template <class U>
    AwaitableAsyncResult<AsyncResultPromise, U> await_transform(AsyncResult<U>&& r) {
        return AwaitableAsyncResult<AsyncResultPromise, U>(std::move(r), this);
    }
};

} // namespace coro
