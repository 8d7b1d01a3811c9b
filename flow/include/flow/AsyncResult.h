#pragma once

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

#include <coroutine>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "flow/FastAlloc.h"
#include "flow/flow.h"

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
        ASSERT(canGet());
        if (!canGet())
            throw Error(error_code_internal_error);
        return std::move(resultState->value());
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

template <class T, class... Args>
struct std::coroutine_traits<AsyncResult<T>, Args...> {
    using promise_type = coro::AsyncResultPromise<T, true, false, false>;
};
