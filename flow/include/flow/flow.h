#pragma once

// The runtime's core header: identifiers, printf-style formatting, the empty
// value types and the future handle.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// `format` and `vsformat` come before every other include: the assertion
// reports in "flow/Error.h" print their operands through `format`, and that
// header may declare it again with this exact signature.

// Formats `form` printf-style into a new string. Any thread.
// Throws `internal_error` (assertion "result >= 0") when the C library fails
// to format; with that assertion silenced, returns whatever `vsformat` left.
std::string format(const char* form, ...) __attribute__((format(printf, 1, 2)));

// Formats `form` with `args` into `outputString`, replacing its contents, and
// returns the length written, or -1 when the C library reports an encoding
// error (the string is then unchanged) or a second, longer pass does not fit.
// Texts under 200 bytes format once into a stack buffer. Never throws except
// for allocation failure. Any thread; `args` is consumed.
int vsformat(std::string& outputString, const char* form, va_list args) __attribute__((format(printf, 2, 0)));

#include "flow/Error.h"
#include "flow/Arena.h"
#include "flow/FastAlloc.h"
#include "flow/FastRef.h"
#include "flow/Optional.h"

// A 128-bit identifier of two unsigned 64-bit words. `UID()` is 0, 0.
// A plain value: any thread.
class UID {
public:
    constexpr UID() = default;
    constexpr UID(uint64_t first, uint64_t second) : part{ first, second } {}

    constexpr uint64_t first() const { return part[0]; }
    constexpr uint64_t second() const { return part[1]; }
    // True unless both words are zero.
    constexpr bool isValid() const { return part[0] != 0 || part[1] != 0; }

    // 32 lower-case hexadecimal digits: the first word, then the second, each
    // zero-padded to 16.
    std::string toString() const;
    // The 16 lower-case hexadecimal digits of the first word, as trace events
    // show an identifier.
    std::string shortString() const;

    // Parses the 32-digit form of `toString`. Text that is not 32 characters
    // long, or whose halves do not both read as hexadecimal, is an assertion
    // failure (`internal_error`). Use `fromStringThrowsOnFailure` for text
    // from outside the process.
    static UID fromString(const std::string& s);
    // Parses the 32-digit form of `toString`. Throws `operation_failed` when
    // the text is not exactly 32 characters or when either 16-character half
    // is not wholly consumed by a base-16 `strtoull`.
    static UID fromStringThrowsOnFailure(const std::string& s);

    constexpr bool operator==(const UID& r) const { return part[0] == r.part[0] && part[1] == r.part[1]; }
    constexpr bool operator!=(const UID& r) const { return !(*this == r); }
    constexpr bool operator<(const UID& r) const {
        return part[0] < r.part[0] || (part[0] == r.part[0] && part[1] < r.part[1]);
    }

    template <class Ar>
    void serialize(Ar& ar) {
        ar(part[0], part[1]);
    }

private:
    uint64_t part[2] = { 0, 0 };
};

template <>
struct std::hash<UID> {
    // Hashed containers key identifiers by their first word.
    size_t operator()(const UID& id) const noexcept { return size_t(id.first()); }
};

// The empty value: `Future<Void>` carries completion only.
struct Void {
    constexpr Void() = default;
    constexpr bool operator==(const Void&) const { return true; }
    constexpr bool operator!=(const Void&) const { return false; }
    template <class Ar>
    void serialize(Ar&) {}
};

// The empty tag of a future that is never set.
struct Never {};

// ---------------------------------------------------------------------------
// Single-assignment cells, futures and promises.
//
// Every asynchronous result passes through one `SAV<T>`: a counted cell that is
// set once, to a `T` or to an `Error`, and that keeps the list of its waiters.
// `Future<T>` is the read end, `Promise<T>` the write end; the cell counts the
// two kinds of handle apart. All of it belongs to the network thread: plain
// counts, no locks. Values cross threads only through the cross-thread cells
// and the hand-off to the network thread.

template <class T>
class SAV;

// A waiter linked into the circular list of one cell. Owned by whoever embeds
// it (a coroutine frame, an actor, a combinator's state); never deleted
// through a `Callback<T>*`, so it has no virtual destructor.
template <class T>
class Callback {
public:
    Callback<T>* prev = nullptr;
    Callback<T>* next = nullptr;

    // The cell was set to `value`. Must unlink this callback (`remove()`),
    // directly or through what it resumes, before it returns.
    virtual void fire(T const& value) = 0;
    // The same with an rvalue; the cell itself always calls the first form.
    virtual void fire(T&&) {}
    // The cell was set to `err`; the same unlinking rule applies.
    virtual void error(Error) {}
    // Called on the head of a list whose last waiter just left.
    virtual void unwait() {}

    // Links this node directly behind `head`, at the front of its list.
    void insert(Callback<T>* head) noexcept {
        prev = head;
        next = head->next;
        head->next->prev = this;
        head->next = this;
    }

    // Unlinks this node. When that empties the list, the head (the cell)
    // drops the list's future reference through its `unwait()`, which may free
    // or cancel the cell: touch nothing of it afterwards.
    void remove() {
        Callback<T>* p = prev;
        Callback<T>* n = next;
        p->next = n;
        n->prev = p;
        prev = next = nullptr;
        if (p == n)
            n->unwait();
    }

    bool isLinked() const noexcept { return next != nullptr; }

protected:
    Callback() = default;
    // Not virtual on purpose: see the class comment.
    ~Callback() = default;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
};

namespace detail {
// Codes of a cell's `errorState` read as a signed 16-bit number; 0 or more is
// the stored error itself.
inline constexpr int16_t savUnset = -3;
inline constexpr int16_t savNever = -2;
inline constexpr int16_t savValueSet = -1;

// The error behind a check that protects a cell's memory and so must hold even
// when assertions are silenced.
[[noreturn]] inline void cellMisuse() {
    throw Error(error_code_internal_error);
}

// An exception a waiter threw where nothing may throw: while a finished
// coroutine delivers its result, or while a promise dropped by a destructor
// breaks its cell. It is kept per thread and rethrown by the next firing loop
// of that thread to end, which is the one that resumed the coroutine or ran
// the destructor, so it reaches whoever set that outer cell. Set only when one
// is kept: the firing loops test it, and it costs them one thread-local load.
constinit inline thread_local bool waiterExceptionDeferred = false;
// Keeps `e` unless one is kept already: the first one wins, as in a firing
// loop.
void deferWaiterException(std::exception_ptr e) noexcept;
// The kept exception (null when none), which is forgotten.
std::exception_ptr takeDeferredWaiterException() noexcept;
} // namespace detail

// The single-assignment variable. `promises` counts write handles and
// producers, `futures` read handles plus one for the whole waiter list while it
// is not empty; the cell is freed by whichever release brings the second count
// to 0. Network thread only.
template <class T>
class SAV : public Callback<T>, public FastAllocated<SAV<T>> {
public:
    int32_t promises;
    int32_t futures;

private:
    alignas(T) unsigned char valueStorage[sizeof(T)];

public:
    Error errorState;

    // Unset, with an empty waiter list and the given counts.
    SAV(int promises, int futures) noexcept : promises(promises), futures(futures), errorState(detail::savUnset) {
        this->prev = this;
        this->next = this;
    }

    int16_t stateCode() const noexcept { return int16_t(errorState.code()); }
    bool isSet() const noexcept { return stateCode() > detail::savNever; }
    bool canBeSet() const noexcept { return stateCode() == detail::savUnset; }
    bool isError() const noexcept { return stateCode() >= 0; }
    bool isNever() const noexcept { return stateCode() == detail::savNever; }

    // The stored value; throws a copy of the stored error. Asserts "isSet()";
    // reading an unset cell throws `internal_error` even with assertions
    // silenced, since there is nothing to read.
    T const& get() const {
        ASSERT(isSet());
        if (!isSet())
            detail::cellMisuse();
        if (isError())
            throw errorState;
        return value();
    }
    T& value() noexcept { return *std::launder(reinterpret_cast<T*>(valueStorage)); }
    T const& value() const noexcept { return *std::launder(reinterpret_cast<const T*>(valueStorage)); }

    void addPromiseRef() noexcept { ++promises; }
    void addFutureRef() noexcept { ++futures; }

    // Releases one future reference; at 0 cancels the producer when promises
    // remain, else frees the cell. Touches nothing of the cell afterwards.
    void delFutureRef() {
        if (--futures == 0) {
            if (promises)
                cancel();
            else
                destroy();
        }
    }

    // Releases one promise reference. The last one, while futures remain and
    // the cell is unset, sends `broken_promise` to every waiter first; a
    // waiter's exception is rethrown once the reference is released.
    void delPromiseRef() {
        if (promises != 1) {
            --promises;
            return;
        }
        if (futures == 0) {
            promises = 0;
            destroy();
            return;
        }
        std::exception_ptr thrown;
        if (canBeSet()) {
            thrown = storeErrorAndFire(Error(error_code_broken_promise));
            ASSERT(promises == 1);
        }
        promises = 0;
        if (futures == 0)
            destroy();
        if (thrown) [[unlikely]]
            std::rethrow_exception(std::move(thrown));
    }
    // The same for a destructor, which must not throw: a waiter's exception
    // is kept for the enclosing firing loop (detail::deferWaiterException).
    void delPromiseRefInDestructor() noexcept {
        try {
            delPromiseRef();
        } catch (...) {
            detail::deferWaiterException(std::current_exception());
        }
    }

    // Stores `v` and fires every waiter, front first, inside this call.
    // Asserts "canBeSet()" (a second send throws `internal_error`, also with
    // assertions silenced: the value must not be built twice).
    // A waiter may release the last promise of this very cell (a coroutine
    // whose frame holds it, resumed by this call): the extra promise reference
    // keeps the cell alive until the loop is done.
    // A waiter that throws does not stop the others; the first exception is
    // rethrown once every waiter has run and the cell's counts are settled.
    template <class U>
    void send(U&& v) {
        checkCanBeSet();
        new (valueStorage) T(std::forward<U>(v));
        errorState = Error();
        if (this->next != this) {
            addPromiseRef();
            std::exception_ptr thrown = fireValue();
            delPromiseRef();
            if (thrown) [[unlikely]]
                std::rethrow_exception(std::move(thrown));
        }
    }
    // Marks the cell as one that will never be set; fires nothing.
    void send(Never) {
        checkCanBeSet();
        errorState = Error(detail::savNever);
    }
    // Stores `err` and calls `error(err)` on every waiter, front first.
    // Asserts "canBeSet() && int16_t(err.code()) > 0". A waiter's exception
    // is handled as in `send`.
    void sendError(Error err) {
        checkCanSendError(err);
        std::exception_ptr thrown = storeErrorAndFire(err);
        if (thrown) [[unlikely]]
            std::rethrow_exception(std::move(thrown));
    }

    // Sets and releases the caller's promise reference in one step. With 1
    // promise and 0 futures nobody can read the result: the cell is freed at
    // once and nothing is stored. A waiter's exception is rethrown after the
    // release.
    template <class U>
    void sendAndDelPromiseRef(U&& v) {
        checkCanBeSet();
        if (promises == 1 && futures == 0) {
            destroy();
            return;
        }
        new (valueStorage) T(std::forward<U>(v));
        errorState = Error();
        std::exception_ptr thrown = fireValue();
        finishPromiseRef();
        if (thrown) [[unlikely]]
            std::rethrow_exception(std::move(thrown));
    }
    void sendErrorAndDelPromiseRef(Error err) {
        checkCanSendError(err);
        if (promises == 1 && futures == 0) {
            destroy();
            return;
        }
        errorState = err;
        std::exception_ptr thrown = fireError();
        finishPromiseRef();
        if (thrown) [[unlikely]]
            std::rethrow_exception(std::move(thrown));
    }

    // Links `cb` at the front. The caller's future reference passes to the
    // list when the list was empty, otherwise it is released.
    void addCallbackAndDelFutureRef(Callback<T>* cb) {
        if (this->next != this)
            --futures; // The list already holds one; futures stays above 0.
        cb->insert(this);
    }

    // The cell heads its own list and is never fired.
    void fire(T const&) override { ASSERT(false); }
    // The last waiter left: drop the list's future reference.
    void unwait() override { delFutureRef(); }
    // Frees the cell: destroys the value when one is stored, then the memory.
    virtual void destroy() {
        this->~SAV();
        SAV::operator delete(this);
    }
    // The last future went while promises remain. A plain cell does nothing.
    virtual void cancel() {}

protected:
    ~SAV() {
        if (stateCode() == detail::savValueSet)
            value().~T();
    }

    // Runs the waiters of a cell just set. Each waiter unlinks itself; one
    // linked during the loop lands at the front and runs too. A waiter that
    // throws does not strand the ones behind it: it is unlinked if it is still
    // at the front (calling it again would only throw again), the loop goes
    // on, and the first exception, or else one deferred by what the waiters
    // ran, is returned for the caller to rethrow once the cell is settled.
    // The caller holds a promise reference, which keeps the cell alive.
    std::exception_ptr fireValue() {
        return fireEach([](SAV* self, Callback<T>* waiter) { waiter->fire(self->value()); });
    }
    std::exception_ptr fireError() {
        return fireEach([](SAV* self, Callback<T>* waiter) { waiter->error(self->errorState); });
    }

private:
    template <class Call>
    std::exception_ptr fireEach(Call call) {
        std::exception_ptr thrown;
        while (this->next != this) {
            Callback<T>* waiter = this->next;
            try {
                call(this, waiter);
            } catch (...) {
                if (!thrown)
                    thrown = std::current_exception();
                // Only compared, never read: a waiter that unlinked itself may
                // be gone already.
                if (this->next == waiter)
                    waiter->remove();
            }
        }
        if (detail::waiterExceptionDeferred) [[unlikely]] {
            std::exception_ptr deferred = detail::takeDeferredWaiterException();
            if (!thrown)
                thrown = std::move(deferred);
        }
        return thrown;
    }

    // Stores `err` and fires, with an extra promise reference held across the
    // loop as in `send`; returns what the loop returned.
    std::exception_ptr storeErrorAndFire(Error err) {
        errorState = err;
        if (this->next == this)
            return std::exception_ptr();
        addPromiseRef();
        std::exception_ptr thrown = fireError();
        delPromiseRef();
        return thrown;
    }

    void checkCanBeSet() const {
        ASSERT(canBeSet());
        if (!canBeSet())
            detail::cellMisuse();
    }
    void checkCanSendError(Error err) const {
        ASSERT(canBeSet() && int16_t(err.code()) > 0);
        if (!canBeSet() || int16_t(err.code()) < 0)
            detail::cellMisuse();
    }
    void finishPromiseRef() {
        if (--promises == 0 && futures == 0)
            destroy();
    }
};

// A cell set by code that runs on its behalf: the base of coroutine result
// cells and hand-written actors. `waitState`: 0 while the producer runs or has
// finished, above 0 while it waits at a suspension point, -1 once cancellation
// was requested, -2 while it is being delivered.
template <class T>
class Actor : public SAV<T> {
public:
    int8_t waitState = 0;

protected:
    // One promise (the producer) and one future (the one returned).
    Actor() noexcept : SAV<T>(1, 1) {}
    ~Actor() = default;
};

template <class T>
class Promise;

// The read end of a cell: one pointer, one future reference. Invalid (null)
// when default-constructed or moved from. Network thread only.
template <class T>
class Future {
public:
    using Element = T;

    Future() noexcept = default;
    // Ready with `value` at once, on a new cell.
    Future(const T& value) : sav(new SAV<T>(0, 1)) { sav->send(value); }
    Future(T&& value) : sav(new SAV<T>(0, 1)) { sav->send(std::move(value)); }
    // Ready with `error` at once. A code below 1 fails the assertion of
    // `sendError`.
    Future(const Error& error) : sav(new SAV<T>(0, 1)) { sav->sendError(error); }
    // Never ready.
    Future(Never) : sav(new SAV<T>(0, 1)) { sav->send(Never()); }
    // Adopts one future reference to `cell` that the caller already counted.
    explicit Future(SAV<T>* cell) noexcept : sav(cell) {}

    Future(const Future& other) noexcept : sav(other.sav) {
        if (sav)
            sav->addFutureRef();
    }
    Future(Future&& other) noexcept : sav(other.sav) { other.sav = nullptr; }
    Future& operator=(const Future& other) {
        if (other.sav)
            other.sav->addFutureRef();
        SAV<T>* old = sav;
        sav = other.sav;
        if (old)
            old->delFutureRef();
        return *this;
    }
    Future& operator=(Future&& other) {
        if (this != &other) {
            SAV<T>* old = sav;
            sav = other.sav;
            other.sav = nullptr;
            if (old)
                old->delFutureRef();
        }
        return *this;
    }
    ~Future() {
        if (sav)
            sav->delFutureRef();
    }

    bool isValid() const noexcept { return sav != nullptr; }
    // Holds a value or an error.
    bool isReady() const noexcept { return sav && sav->isSet(); }
    bool isError() const noexcept { return sav && sav->isError(); }
    // The value; throws the stored error. Reading an invalid or unset future
    // throws `internal_error` (assertion "isSet()"), also when silenced.
    T const& get() const {
        if (!sav) {
            ASSERT(isValid());
            detail::cellMisuse();
        }
        return sav->get();
    }
    // The stored error; asserts "isError()" (`internal_error`, also when
    // silenced, since there is no error to return).
    Error getError() const {
        ASSERT(isError());
        if (!isError())
            detail::cellMisuse();
        return sav->errorState;
    }
    // Calls the cell's `cancel()` whatever the counts; this handle keeps its
    // reference. Stops a producer that other holders still share.
    void cancel() {
        if (sav)
            sav->cancel();
    }

    // Links `cb` on this future's cell, handing it this handle's reference;
    // the handle is invalid afterwards. Requires a valid, unset future.
    void addCallbackAndClear(Callback<T>* cb) {
        SAV<T>* s = sav;
        sav = nullptr;
        s->addCallbackAndDelFutureRef(cb);
    }

    SAV<T>* getPtr() const noexcept { return sav; }
    // Releases the pointer without dropping its reference.
    SAV<T>* extractPtr() noexcept {
        SAV<T>* s = sav;
        sav = nullptr;
        return s;
    }
    void swap(Future& other) noexcept { std::swap(sav, other.sav); }

    int getFutureReferenceCount() const noexcept { return sav ? sav->futures : 0; }
    int getPromiseReferenceCount() const noexcept { return sav ? sav->promises : 0; }

    bool operator==(const Future& r) const noexcept { return sav == r.sav; }
    bool operator!=(const Future& r) const noexcept { return sav != r.sav; }

private:
    SAV<T>* sav = nullptr;
};

// A future handle with the layout and reference rules of `Future<T>`; the
// coroutine layer holds one while a waiter is linked. Converts both ways.
template <class T>
class StrictFuture : public Future<T> {
public:
    using Future<T>::Future;
    StrictFuture() = default;
    StrictFuture(const Future<T>& f) : Future<T>(f) {}
    StrictFuture(Future<T>&& f) noexcept : Future<T>(std::move(f)) {}
};

// The write end of a cell: one pointer, one promise reference. Null only
// after being moved from. Network thread only.
template <class T>
class Promise {
public:
    Promise() : sav(new SAV<T>(1, 0)) {}
    Promise(const Promise& other) noexcept : sav(other.sav) {
        if (sav)
            sav->addPromiseRef();
    }
    Promise(Promise&& other) noexcept : sav(other.sav) { other.sav = nullptr; }
    Promise& operator=(const Promise& other) {
        if (other.sav)
            other.sav->addPromiseRef();
        SAV<T>* old = sav;
        sav = other.sav;
        if (old)
            old->delPromiseRef();
        return *this;
    }
    Promise& operator=(Promise&& other) {
        if (this != &other) {
            SAV<T>* old = sav;
            sav = other.sav;
            other.sav = nullptr;
            if (old)
                old->delPromiseRef();
        }
        return *this;
    }
    // The last promise of an unset cell with futures sends `broken_promise`.
    // A waiter that throws on it cannot throw through here: its exception goes
    // to the enclosing firing loop (see SAV::delPromiseRefInDestructor).
    ~Promise() {
        if (sav)
            sav->delPromiseRefInDestructor();
    }

    // A new future on this cell.
    Future<T> getFuture() const {
        sav->addFutureRef();
        return Future<T>(sav);
    }
    // Sets the cell and fires its waiters inside this call. Asserts
    // "canBeSet()".
    template <class U>
    void send(U&& value) const {
        sav->send(std::forward<U>(value));
    }
    void send(Never) const { sav->send(Never()); }
    // Asserts "canBeSet() && int16_t(err.code()) > 0".
    void sendError(const Error& err) const { sav->sendError(err); }

    bool isValid() const noexcept { return sav != nullptr; }
    bool isSet() const noexcept { return sav->isSet(); }
    bool canBeSet() const noexcept { return sav->canBeSet(); }
    bool isError() const noexcept { return sav->isError(); }
    int getFutureReferenceCount() const noexcept { return sav->futures; }
    int getPromiseReferenceCount() const noexcept { return sav->promises; }
    SAV<T>* getPtr() const noexcept { return sav; }
    // Releases the pointer without dropping its reference.
    SAV<T>* extractRawPointer() noexcept {
        SAV<T>* s = sav;
        sav = nullptr;
        return s;
    }
    void swap(Promise& other) noexcept { std::swap(sav, other.sav); }

private:
    SAV<T>* sav;
};

template <class T>
void swap(Promise<T>& a, Promise<T>& b) noexcept {
    a.swap(b);
}
template <class T>
void swap(Future<T>& a, Future<T>& b) noexcept {
    a.swap(b);
}

// ---------------------------------------------------------------------------
// ErrorOr: an outcome as a value, either an `Error` or a `T`. A plain value;
// one thread at a time.

template <class T>
class ErrorOr;

namespace detail {
template <class T>
struct IsErrorOr : std::false_type {};
template <class T>
struct IsErrorOr<ErrorOr<T>> : std::true_type {};

template <class P>
decltype(auto) pointee(const P& p) {
    return *p;
}
} // namespace detail

// g++ 12 at -O2 and above reports the variant's copy of a trivially copyable
// alternative as a read of uninitialised bytes of the other one
// (-Wmaybe-uninitialized); the copy is the standard library's and is sound.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class T>
class ErrorOr {
public:
    using ValueType = T;

    // Holds `default_error_or` (1035).
    ErrorOr() : value(std::in_place_index<0>, Error(error_code_default_error_or)) {}
    ErrorOr(const Error& error) : value(std::in_place_index<0>, error) {}
    ErrorOr(const T& t) : value(std::in_place_index<1>, t) {}
    ErrorOr(T&& t) : value(std::in_place_index<1>, std::move(t)) {}
    // Any other value from which a `T` can be built.
    template <class U,
              class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                       !std::is_base_of_v<Error, std::remove_cvref_t<U>> &&
                                       !std::is_same_v<std::remove_cvref_t<U>, T> &&
                                       !std::is_same_v<std::remove_cvref_t<U>, ErrorOr>>>
    ErrorOr(U&& u) : value(std::in_place_index<1>, std::forward<U>(u)) {}

    ErrorOr(const ErrorOr&) = default;
    ErrorOr(ErrorOr&&) = default;
    ErrorOr& operator=(const ErrorOr&) = default;
    ErrorOr& operator=(ErrorOr&&) = default;

    bool present() const noexcept { return value.index() == 1; }
    bool isError() const noexcept { return value.index() == 0; }

    // The value. Throws `internal_error` ("present()") when none is held,
    // whatever DISABLE_ASSERTS says.
    T& get() & {
        ASSERT_ALWAYS(present());
        return std::get<1>(value);
    }
    const T& get() const& {
        ASSERT_ALWAYS(present());
        return std::get<1>(value);
    }
    T&& get() && {
        ASSERT_ALWAYS(present());
        return std::get<1>(std::move(value));
    }
    // The error. Asserts "isError()"; silenced, a value-holding union throws
    // std::bad_variant_access.
    const Error& getError() const {
        ASSERT(isError());
        return std::get<0>(value);
    }

    // Applies `f` (a callable, a data member or a const method followed by its
    // arguments) to the value; an error passes through. Never flattens.
    template <class F, class... Args>
    auto map(F&& f, Args&&... args) const
        -> ErrorOr<std::remove_cvref_t<std::invoke_result_t<F, const T&, Args...>>> {
        using R = std::remove_cvref_t<std::invoke_result_t<F, const T&, Args...>>;
        if (present())
            return ErrorOr<R>(std::invoke(std::forward<F>(f), get(), std::forward<Args>(args)...));
        return ErrorOr<R>(getError());
    }

    // As `map`, for a `T` that is a raw pointer or a `Reference`: applies the
    // member or method to the pointee; a null pointer gives `ErrorOr<R>()`.
    template <class F, class... Args, class P = T>
    auto mapRef(F&& f, Args&&... args) const
        -> ErrorOr<std::remove_cvref_t<std::invoke_result_t<F, decltype(detail::pointee(std::declval<const P&>())), Args...>>> {
        using R = std::remove_cvref_t<
            std::invoke_result_t<F, decltype(detail::pointee(std::declval<const P&>())), Args...>>;
        if (isError())
            return ErrorOr<R>(getError());
        if (!present())
            return ErrorOr<R>(getError()); // fails "isError()"
        if (!get())
            return ErrorOr<R>();
        return ErrorOr<R>(std::invoke(std::forward<F>(f), *get(), std::forward<Args>(args)...));
    }

    // `map` with something that yields an `ErrorOr<R>`, minus one level.
    template <class F, class... Args>
    auto flatMap(F&& f, Args&&... args) const {
        auto nested = map(std::forward<F>(f), std::forward<Args>(args)...);
        using Inner = typename decltype(nested)::ValueType;
        static_assert(detail::IsErrorOr<Inner>::value, "flatMap needs something that yields an ErrorOr");
        if (nested.present())
            return Inner(std::move(nested).get());
        return Inner(nested.getError());
    }
    template <class F, class... Args>
    auto flatMapRef(F&& f, Args&&... args) const {
        auto nested = mapRef(std::forward<F>(f), std::forward<Args>(args)...);
        using Inner = typename decltype(nested)::ValueType;
        static_assert(detail::IsErrorOr<Inner>::value, "flatMapRef needs something that yields an ErrorOr");
        if (nested.present())
            return Inner(std::move(nested).get());
        return Inner(nested.getError());
    }

private:
    std::variant<Error, T> value;
};
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Text and key utilities. All reentrant; no shared state.

// "1.50 KB" style texts: TB, GB, MB and KB with two decimals from 1024 on,
// "<n> bytes" below.
std::string formatBytesHumanReadable(long long bytes);
// "<h> hours [<m> minutes]", "<m> minutes" or "<s> seconds"; left-over
// seconds past a whole minute are dropped.
std::string formatDurationHumanReadable(int seconds);

// A number read with strtoull followed by a unit ("B", "KB", "KiB", ... "TiB");
// `defaultUnit` applies only when nothing follows the number. Empty for no
// number, an unknown unit or no unit at all. The product wraps on overflow.
Optional<uint64_t> parse_with_suffix(const std::string& toparse, const std::string& defaultUnit);
// The same with "s", "m", "h" and "d"; the result is in seconds.
Optional<uint64_t> parseDuration(const std::string& str, const std::string& defaultUnit);

// The shortest key greater than every key that begins with `key`. Throws
// `internal_error` ("index >= 0") for an empty key or one of 0xFF bytes only.
Standalone<StringRef> strinc(const StringRef& key);
StringRef strinc(const StringRef& key, Arena& arena);
// The key, ten zero bytes for a version stamp, then the key's size as a
// little-endian uint32 (14 bytes more than the key).
StringRef addVersionStampAtEnd(const StringRef& key, Arena& arena);
Standalone<StringRef> addVersionStampAtEnd(const StringRef& key);

// The number of ways to choose k of n. Throws `internal_error` for
// "n >= k && k >= 0" and when the result exceeds INT_MAX ("ret" "<="
// "INT_MAX"); overflow is caught before any intermediate product overflows.
int nChooseK(int n, int k);

// An out-of-line memcpy.
void* rte_memcpy_noinline(void* dst, const void* src, size_t n);

// Actor lineage: declared data only; nothing in the system builds a chain.
struct LineagePropertiesBase {
    virtual ~LineagePropertiesBase();
};

struct StackLineage : LineagePropertiesBase {
    static constexpr std::string_view name = "StackLineage";
};

// A node with an atomic count (starting at 1), owned property objects and a
// counted parent. Any thread may drop a reference.
class ActorLineage : public ThreadSafeReferenceCounted<ActorLineage> {
public:
    ActorLineage();
    ~ActorLineage();
    ActorLineage(const ActorLineage&) = delete;
    ActorLineage& operator=(const ActorLineage&) = delete;

    std::vector<std::pair<std::string_view, LineagePropertiesBase*>> properties;
    Reference<ActorLineage> parent;
    std::mutex mutex;
};

struct LineageReference {
    Reference<ActorLineage> lineage;
    const char* actorName = "";
    bool allocated = false;
    ~LineageReference();
};

extern LineageReference rootLineage;
extern thread_local LineageReference* currentLineage;

#include "flow/Coroutines.h"
