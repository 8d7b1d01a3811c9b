#pragma once

// Generic combinators over `Future<T>`: forwarding into a promise when a
// signal fires, waiting for all or for a quorum, racing, time-outs, mapping,
// shielding from cancellation and repeating at an interval. Also the
// coordination objects `FlowLock`, `AsyncVar<T>` and `AsyncTrigger`.
//
// Rules shared by all of them:
//  - While a combinator waits for an input it holds a reference to the input's
//    cell. When it stops waiting (another input won, or it was cancelled) it
//    drops that reference, which cancels an input coroutine nobody else holds.
//    Wrap an input in `uncancellable` to keep its producer running.
//  - An input that is already set is consumed at once, without suspending; a
//    combinator whose result is decided at the call returns a ready future.
//  - Errors pass on unchanged unless a combinator says it ignores them. A
//    cancelled coroutine combinator sees `operation_cancelled` (1101) at its
//    wait; the `Uncancellable` ones are never cancelled.
// Everything here runs on the network thread.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "flow/Buggify.h"
#include "flow/CodeProbe.h"
#include "flow/FastAlloc.h"
#include "flow/FastRef.h"
#include "flow/IRandom.h"
#include "flow/Knobs.h"
#include "flow/Optional.h"
#include "flow/TaskPriority.h"
#include "flow/flow.h"
#include "flow/network.h"

namespace coro {

// Maps `Future<T>` (and `StrictFuture<T>`) to `T`.
template <class F>
struct FutureReturnType;
template <class T>
struct FutureReturnType<Future<T>> {
    using type = T;
};
template <class T>
struct FutureReturnType<StrictFuture<T>> {
    using type = T;
};
template <class F>
using FutureReturnTypeT = typename FutureReturnType<std::remove_cvref_t<F>>::type;

} // namespace coro

namespace detail {
// An invalid future handed to a combinator has no cell to wait on.
template <class T>
void requireValidInput(const Future<T>& f) {
    ASSERT_ALWAYS(f.isValid());
}
} // namespace detail

// ---------------------------------------------------------------------------
// Forwarding

// Takes the promise out of `*target` at the call (`*target` is empty
// afterwards); once `gate` is set sends `value` into it and completes with
// `Void`. An error on `gate` ends the forwarder with that error and drops the
// promise unsent, so its futures see `broken_promise` when no other promise to
// that cell exists. Never cancelled.
template <class T, class V>
Future<Void> tagAndForward(Promise<T>* target, V value, Future<Void> gate, Uncancellable) {
    Promise<T> forwarded(std::move(*target));
    co_await gate;
    forwarded.send(std::move(value));
}

// As `tagAndForward`, sending `error` (which must have a positive code).
template <class T>
Future<Void> tagAndForwardError(Promise<T>* target, Error error, Future<Void> gate, Uncancellable) {
    Promise<T> forwarded(std::move(*target));
    co_await gate;
    forwarded.sendError(error);
}

// ---------------------------------------------------------------------------
// Waiting for several futures

// Completes with `Void` once every input is set, with a value or an error;
// errors are ignored. Inputs that are already set cost no suspension. An
// empty vector completes at once.
template <class T>
Future<Void> waitForAllReady(std::vector<Future<T>> inputs) {
    for (size_t i = 0; i < inputs.size(); i++) {
        detail::requireValidInput(inputs[i]);
        if (!inputs[i].isReady())
            co_await coro::FutureIgnore<T>(inputs[i]);
    }
}

template <class T>
struct QuorumCallback;

// The result cell of `quorum`, followed in the same allocation by one
// `QuorumCallback` per input. Each input that has not reported yet holds one
// promise reference; the returned future holds the one future reference.
template <class Cb>
class QuorumState final : public SAV<Void> {
public:
    // The value of `promises` at which an arriving value completes the quorum.
    int32_t quorumMark;
    int32_t itemCount;

    QuorumState(int itemCount, int n) noexcept
      : SAV<Void>(itemCount, 1), quorumMark(itemCount - n + 1), itemCount(itemCount) {}

    static int blockSize(int itemCount) noexcept { return int(sizeof(QuorumState) + sizeof(Cb) * size_t(itemCount)); }
    Cb* callbacks() noexcept { return reinterpret_cast<Cb*>(this + 1); }

    void destroy() override {
        int count = itemCount;
        Cb* cbs = callbacks();
        for (int i = 0; i < count; i++)
            cbs[i].~Cb();
        this->~QuorumState();
        freeSmall(blockSize(count), this);
    }

    // The last future went while inputs are outstanding: stop waiting for
    // them (which may cancel their producers), then drop their promises.
    void cancel() override {
        // Promises are dropped only after every callback is unlinked: each
        // linked callback's promise keeps the block alive while unlinking runs
        // arbitrary code (cancelled inputs), which may even fire the callbacks
        // still linked.
        int detached = 0;
        Cb* cbs = callbacks();
        for (int i = 0; i < itemCount; i++) {
            if (cbs[i].isLinked()) {
                ++detached;
                cbs[i].remove();
            }
        }
        if (canBeSet())
            sendError(Error(error_code_operation_cancelled));
        for (int i = 0; i < detached; i++)
            delPromiseRef();
    }

    // An input delivered a value.
    void inputValue() {
        if (promises == quorumMark && canBeSet())
            sendAndDelPromiseRef(Void());
        else
            delPromiseRef();
    }
    // An input delivered an error: the first one decides unless the quorum
    // was reached already.
    void inputError(const Error& e) {
        if (canBeSet())
            sendErrorAndDelPromiseRef(e);
        else
            delPromiseRef();
    }

private:
    ~QuorumState() = default;
};

template <class T>
struct QuorumCallback final : public Callback<T> {
    QuorumState<QuorumCallback>* state;

    explicit QuorumCallback(QuorumState<QuorumCallback>* state) noexcept : state(state) {}

    void fire(T const&) override {
        // Unlinking may free the input's cell; the state lives on.
        this->remove();
        state->inputValue();
    }
    void error(Error e) override {
        this->remove();
        state->inputError(e);
    }
};

// Completes with `Void` once `n` of the `itemCount` inputs at `items` have a
// value, or with the first error that arrives before that. `n` 0 is ready at
// the call, whatever the inputs do later. Throws `internal_error` (assertion
// "n >= 0 && n <= itemCount") before allocating anything when `n` is out of
// range, and for an invalid input. Dropping the result while inputs are
// outstanding stops waiting for them.
template <class T>
Future<Void> quorum(Future<T> const* items, int itemCount, int n) {
    ASSERT(n >= 0 && n <= itemCount);
    // The counts size the allocation: this must hold even with assertions
    // silenced.
    if (!(n >= 0 && n <= itemCount))
        throw Error(error_code_internal_error);
    using Cb = QuorumCallback<T>;
    using State = QuorumState<Cb>;
    if (size_t(itemCount) > (size_t(INT_MAX) - sizeof(State)) / sizeof(Cb))
        throw Error(error_code_internal_error);
    for (int i = 0; i < itemCount; i++)
        detail::requireValidInput(items[i]);

    void* block = allocateSmall(State::blockSize(itemCount));
    State* state = new (block) State(itemCount, n);
    Cb* cbs = state->callbacks();
    for (int i = 0; i < itemCount; i++)
        new (&cbs[i]) Cb(state);
    // Adopts the state's one future reference.
    Future<Void> result(static_cast<SAV<Void>*>(state));

    if (n == 0)
        state->send(Void());
    for (int i = 0; i < itemCount; i++) {
        SAV<T>* input = items[i].getPtr();
        if (!input->isSet()) {
            input->addFutureRef();
            input->addCallbackAndDelFutureRef(&cbs[i]);
        } else if (input->isError()) {
            state->inputError(input->errorState);
        } else {
            state->inputValue();
        }
    }
    return result;
}

// `Void` once every input has a value; the first error that arrives before
// that fails it. An empty vector is ready at once.
template <class T>
Future<Void> waitForAll(std::vector<Future<T>> const& inputs) {
    if (inputs.empty())
        return Future<Void>(Void());
    return quorum(inputs.data(), int(inputs.size()), int(inputs.size()));
}

// ---------------------------------------------------------------------------
// Racing

namespace coro {

// A callback of an actor that reports input I; `Link` is the link of the
// actor's callback chain that embeds it.
template <class Link, int I, class T>
class ActorCallback : public Callback<T> {
public:
    void fire(T const& value) override { static_cast<Link*>(this)->template inputFired<I>(value); }
    void error(Error e) override { static_cast<Link*>(this)->inputFailed(e); }
};

// The chain of callbacks of a race actor A, one link per input from I on.
template <class A, int I, class... Fs>
class RaceImplCallback {
public:
    void registerCallbacks() {}
    void unregisterCallbacks() {}
};

template <class A, int I, class F, class... Fs>
class RaceImplCallback<A, I, F, Fs...>
  : public ActorCallback<RaceImplCallback<A, I, F, Fs...>, I, FutureReturnTypeT<F>>,
    public RaceImplCallback<A, I + 1, Fs...> {
    using Own = ActorCallback<RaceImplCallback, I, FutureReturnTypeT<F>>;
    using Rest = RaceImplCallback<A, I + 1, Fs...>;

public:
    // Links callback I on input I, then the following ones, each at the
    // front of its input's list with a reference of its own.
    void registerCallbacks() {
        auto* cell = std::get<I>(static_cast<A*>(this)->inputs).getPtr();
        cell->addFutureRef();
        cell->addCallbackAndDelFutureRef(static_cast<Own*>(this));
        Rest::registerCallbacks();
    }
    void unregisterCallbacks() {
        Own* own = static_cast<Own*>(this);
        if (own->isLinked())
            own->remove();
        Rest::unregisterCallbacks();
    }

    template <int J, class V>
    void inputFired(V const& value) {
        static_cast<A*>(this)->template finish<J>(value);
    }
    void inputFailed(const Error& e) { static_cast<A*>(this)->fail(e); }
};

// The result cell of a race whose inputs were all pending at the call.
// `waitState`: 1 while waiting, 0 once an input decided, -1 once cancelled.
template <class V, class... Fs>
class RaceImplActor final : public Actor<V>,
                            public RaceImplCallback<RaceImplActor<V, Fs...>, 0, Fs...>,
                            public FastAllocated<RaceImplActor<V, Fs...>> {
    using Chain = RaceImplCallback<RaceImplActor, 0, Fs...>;

public:
    using FastAllocated<RaceImplActor>::operator new;
    using FastAllocated<RaceImplActor>::operator delete;

    std::tuple<Fs...> inputs;

    explicit RaceImplActor(Fs&&... in) : inputs(std::move(in)...) {
        this->waitState = 1;
        Chain::registerCallbacks();
    }

    template <int I, class T>
    void finish(T const& value) {
        // Copy first: the value lives in an input cell that detaching may
        // release.
        V result(std::in_place_index<I>, value);
        this->waitState = 0;
        detach();
        this->sendAndDelPromiseRef(std::move(result));
    }
    void fail(Error e) {
        this->waitState = 0;
        detach();
        this->sendErrorAndDelPromiseRef(e);
    }

    void cancel() override {
        if (this->waitState > 0) {
            this->waitState = -1;
            detach();
            this->sendErrorAndDelPromiseRef(actor_cancelled());
        } else {
            this->waitState = -1;
        }
    }
    void destroy() override { delete this; }

private:
    ~RaceImplActor() = default;

    // Losers are released before the result is delivered, so a losing input
    // coroutine nobody else holds is cancelled before the race's waiters run.
    void detach() {
        Chain::unregisterCallbacks();
        releaseInputs(std::index_sequence_for<Fs...>());
    }
    template <size_t... Is>
    void releaseInputs(std::index_sequence<Is...>) {
        constexpr size_t last = sizeof...(Fs) - 1;
        ((std::get<last - Is>(inputs) = std::tuple_element_t<last - Is, std::tuple<Fs...>>()), ...);
    }
};

// A ready cell holding the outcome of input I, as alternative I of V.
template <size_t I, class V, class F>
Future<V> raceReadyResult(F const& input) {
    if (input.isError())
        return Future<V>(input.getError());
    return Future<V>(V(std::in_place_index<I>, input.get()));
}

namespace detail {
template <size_t I, class V, class... Fs>
Future<V> firstReady(const std::tuple<Fs&...>& in) {
    if constexpr (I == sizeof...(Fs)) {
        return Future<V>();
    } else {
        if (std::get<I>(in).isReady())
            return raceReadyResult<I, V>(std::get<I>(in));
        return firstReady<I + 1, V>(in);
    }
}
} // namespace detail

} // namespace coro

// Completes with alternative I of the variant, holding input I's value, when
// input I is the first to be set; with its error when the first one to be set
// fails. Inputs are looked at in argument order, so of several inputs already
// set the first wins, and the inputs are then left with the caller. Otherwise
// the race moves every input in, leaving the caller's futures empty (a const
// input cannot be emptied and is copied), and releases the losers before it
// delivers the winner, so a losing producer nobody else holds is cancelled.
// Dropping the race's future releases every input.
template <class... Fs>
    requires(sizeof...(Fs) > 0)
auto race(Fs&&... inputs) -> Future<std::variant<coro::FutureReturnTypeT<Fs>...>> {
    using V = std::variant<coro::FutureReturnTypeT<Fs>...>;
    (detail::requireValidInput(inputs), ...);
    Future<V> decided = coro::detail::firstReady<0, V>(std::tuple<std::remove_reference_t<Fs>&...>(inputs...));
    if (decided.isValid())
        return decided;
    using Actor = coro::RaceImplActor<V, std::remove_cvref_t<Fs>...>;
    // Moved even when passed by name: a caller's copy would keep a loser alive.
    Actor* actor = new Actor(std::remove_cvref_t<Fs>(std::move(inputs))...);
    return Future<V>(static_cast<SAV<V>*>(actor));
}

// ---------------------------------------------------------------------------
// Single-future combinators

// `source`'s value, or an empty Optional when `seconds` pass first on the
// network's clock (a delay at `priority`). A `source` that is already set wins
// even over a delay that is already due. A time-out releases `source`,
// cancelling its producer unless the caller holds another future to it.
template <class T>
Future<Optional<T>> timeout(Future<T> source, double seconds, TaskPriority priority, ExplicitVoid = {}) {
    ASSERT_ALWAYS(g_network != nullptr);
    Future<Void> wake = g_network->delay(seconds, priority);
    Future<std::variant<T, Void>> decided = race(std::move(source), std::move(wake));
    std::variant<T, Void> const& outcome = co_await decided;
    if (outcome.index() == 0)
        co_return Optional<T>(std::get<0>(outcome));
    co_return Optional<T>();
}

// `Void` once `source` is set, whatever it holds.
template <class T>
Future<Void> ready(Future<T> source) {
    try {
        co_await source;
    } catch (...) {
    }
}

// `fn` applied to `source`'s value; `source`'s error passes through.
template <class F, class T>
auto fmap(F fn, Future<T> source, ExplicitVoid = {})
    -> Future<std::remove_cvref_t<std::invoke_result_t<F&, T const&>>> {
    T const& value = co_await source;
    co_return std::invoke(fn, value);
}

// `fn` applied to `source`'s value; `source`'s error passes through.
template <class T, class F>
auto map(Future<T> source, F fn, ExplicitVoid = {})
    -> Future<std::remove_cvref_t<std::invoke_result_t<F&, T const&>>> {
    T const& value = co_await source;
    co_return std::invoke(fn, value);
}

// The value of the future that `fn` returns for `source`'s value; an error of
// either wait passes through.
template <class T, class F>
auto mapAsync(Future<T> source, F fn, ExplicitVoid = {})
    -> Future<coro::FutureReturnTypeT<std::invoke_result_t<F&, T const&>>> {
    using R = coro::FutureReturnTypeT<std::invoke_result_t<F&, T const&>>;
    T const& value = co_await source;
    Future<R> next = std::invoke(fn, value);
    R const& result = co_await next;
    co_return result;
}

// Forwards `source`'s value or error into `result` and completes with `Void`.
// Never cancelled: it runs until `source` is set.
template <class T>
Future<Void> uncancellable(Future<T> source, Promise<T> result, Uncancellable) {
    ErrorOr<T> outcome = co_await coro::FutureErrorOr<T>(source);
    if (outcome.present())
        result.send(outcome.get());
    else
        result.sendError(outcome.getError());
}

// `source`'s value or error. Dropping this future cancels only this wait:
// `source` is held by a forwarder that runs to its end, so it is never
// cancelled through this path.
template <class T>
Future<T> uncancellable(Future<T> source, ExplicitVoid = {}) {
    Promise<T> result;
    Future<T> forwarded = result.getFuture();
    uncancellable(source, result, Uncancellable());
    T const& value = co_await forwarded;
    co_return value;
}

// Calls `fn` every `seconds` at `priority`, for ever; the first call comes one
// interval after the start (a caller that wants one at once makes it itself).
// Whatever `fn` returns is dropped at once, never awaited. A failed delay
// ends the loop with its error. Dropping the returned future stops the loop;
// wrap it in `uncancellable` to keep it going.
template <class F>
Future<Void> recurring(F fn, double seconds, TaskPriority priority) {
    ASSERT_ALWAYS(g_network != nullptr);
    for (;;) {
        Future<Void> wake = g_network->delay(seconds, priority);
        co_await wake;
        wake = Future<Void>();
        (void)fn();
    }
}

// ---------------------------------------------------------------------------
// FlowLock, AsyncVar and AsyncTrigger: coordination objects for coroutines on
// the network thread. Nothing is locked or atomic; granting and changing
// resume waiters synchronously, inside the call.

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
            if (remaining == 0)
                return;
            // The lock's assertion (units given back behind the releaser's
            // back) has reported itself; its exception must not leave a
            // destructor, which would end the process.
            try {
                lock->release(remaining);
            } catch (...) {
            }
        }

        // Gives back `amount` units now (all it holds when negative). Giving
        // back more than it holds fails the assertion "amount <= remaining"
        // (`internal_error`, also with assertions silenced) and changes
        // nothing.
        void release(int64_t amount = -1) {
            if (amount < 0)
                amount = remaining;
            if (amount > remaining) {
                ASSERT(amount <= remaining);
                throw Error(error_code_internal_error);
            }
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
    // The waiting path of `take`: queues, and once granted passes through a
    // zero-length delay at `priority` (longer under BUGGIFY).
    Future<Void> takeActor(TaskPriority priority, long long amount);
    // The immediate path of `take`, whose units are already counted: yields
    // at `priority`.
    Future<Void> safeYieldActor(TaskPriority priority, long long amount);
    void removeWaiter(const SAV<Void>* grant);

    // {grant, amount} per queued taker, oldest first.
    std::list<std::pair<Promise<Void>, int64_t>> waiters;
    int64_t permits;
    int64_t active = 0;
    // Never sent a value; broken when the lock goes.
    Promise<Void> brokenOnDestroy;
};

// Here, not in genericactors.cpp: its assertion reports this file.
inline void FlowLock::release(int64_t amount) {
    ASSERT((active > 0 || amount == 0) && active - amount >= 0);
    active -= amount;
    // Re-read on every pass: a granted taker resumes inside send() and may
    // take or release again before it returns.
    while (!waiters.empty()) {
        auto& oldest = waiters.front();
        if (active != 0 && active + oldest.second > permits)
            break;
        active += oldest.second;
        Promise<Void> grant = std::move(oldest.first);
        waiters.pop_front();
        grant.send(Void());
    }
}

// Defined here, not in genericactors.cpp: the code probe of its cancellation
// path belongs to this file.
inline Future<Void> FlowLock::takeActor(TaskPriority priority, long long amount) {
    auto entry = waiters.emplace(waiters.end(), Promise<Void>(), amount);
    const SAV<Void>* grant = entry->first.getPtr();
    Future<Void> granted = entry->first.getFuture();
    try {
        co_await granted;
    } catch (const Error& e) {
        if (e.code() == error_code_operation_cancelled) {
            // Nothing was counted: only the queue changes, and the takers
            // behind this one may fit now.
            removeWaiter(grant);
            release(0);
        }
        throw;
    }
    try {
        double wait = 0;
        if (BUGGIFY_CHANCE(0.001))
            wait = deterministicRandom()->random01() * FLOW_KNOBS->BUGGIFY_FLOW_LOCK_RELEASE_DELAY;
        Future<std::variant<Void, Void>> passed = race(g_network->delay(wait, priority), brokenOnDestroy.getFuture());
        co_await passed;
    } catch (...) {
        CODE_PROBE(true, "If we get cancelled here, we are holding the lock but the caller doesn't know, so release it");
        release(amount);
        throw;
    }
}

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
