#ifndef FLOW_OPTIONAL_H
#define FLOW_OPTIONAL_H

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/functional/hash.hpp>

#include "flow/Error.h"

template <class T>
class Optional;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<Optional<T>> : std::true_type {};
} // namespace detail

// A value or nothing. Reading an empty Optional is a bug in the caller and raises `internal_error`
// ("impl.has_value()"), even when assertions are silenced by DISABLE_ASSERTS.
// A plain value type: not synchronised.
template <class T>
class Optional {
public:
    using ValueType = T;

    Optional() = default;
    Optional(std::nullopt_t) {}
    template <class U = T,
              std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                   !std::is_same_v<std::decay_t<U>, Optional<T>> &&
                                   !std::is_same_v<std::decay_t<U>, std::nullopt_t>,
                               int> = 0>
    Optional(U&& value) : impl(std::in_place, std::forward<U>(value)) {}
    template <class U, std::enable_if_t<std::is_constructible_v<T, const U&> && !std::is_same_v<U, T>, int> = 0>
    Optional(const Optional<U>& other) {
        if (other.present())
            impl.emplace(other.get());
    }

    // Deep copy into an arena: the value is built with T(arena, value). Arena-typed to keep this
    // header free of Arena.h.
    template <class ArenaT, std::enable_if_t<std::is_constructible_v<T, ArenaT&, const T&>, int> = 0>
    Optional(ArenaT& arena, const Optional<T>& other) {
        if (other.present())
            impl.emplace(arena, other.get());
    }

    bool present() const noexcept { return impl.has_value(); }

    // Throws internal_error when empty.
    const T& get() const& {
        ASSERT_ALWAYS(impl.has_value());
        return impl.value();
    }
    T& get() & {
        ASSERT_ALWAYS(impl.has_value());
        return impl.value();
    }
    T get() && {
        ASSERT_ALWAYS(impl.has_value());
        T value = std::move(impl.value());
        impl.reset();
        return value;
    }

    T orDefault(T const& defaultValue) const& { return impl.has_value() ? impl.value() : defaultValue; }

    const T& operator*() const& { return get(); }
    T& operator*() & { return get(); }
    const T* operator->() const { return &get(); }
    T* operator->() { return &get(); }

    template <class... Args>
    T& emplace(Args&&... args) {
        return impl.emplace(std::forward<Args>(args)...);
    }
    void reset() noexcept { impl.reset(); }
    void swap(Optional& other) noexcept(std::is_nothrow_swappable_v<T>) { impl.swap(other.impl); }

    // Empty gives empty; otherwise an Optional of `f` applied to the value. `f` may be a pointer to a
    // data member, a pointer to a member function (called with `args`), or any callable.
    template <class F, class... Args>
    auto map(F&& f, Args&&... args) const& {
        using R = std::decay_t<std::invoke_result_t<F, const T&, Args...>>;
        if (!impl.has_value())
            return Optional<R>();
        return Optional<R>(std::invoke(std::forward<F>(f), impl.value(), std::forward<Args>(args)...));
    }

    // Like map, but `f` returns an Optional, which is returned without nesting.
    template <class F, class... Args>
    auto flatMap(F&& f, Args&&... args) const& {
        using R = std::decay_t<std::invoke_result_t<F, const T&, Args...>>;
        static_assert(detail::IsOptional<R>::value, "flatMap needs a function that returns an Optional");
        if (!impl.has_value())
            return R();
        return R(std::invoke(std::forward<F>(f), impl.value(), std::forward<Args>(args)...));
    }

    // map and flatMap through a pointer-like value (Reference<U> or U*): a null pointer gives an
    // empty result.
    template <class F, class... Args>
    auto mapRef(F&& f, Args&&... args) const& {
        using Pointee = decltype(*std::declval<const T&>());
        using R = std::decay_t<std::invoke_result_t<F, Pointee, Args...>>;
        if (!impl.has_value() || !static_cast<bool>(impl.value()))
            return Optional<R>();
        return Optional<R>(std::invoke(std::forward<F>(f), *impl.value(), std::forward<Args>(args)...));
    }
    template <class F, class... Args>
    auto flatMapRef(F&& f, Args&&... args) const& {
        using Pointee = decltype(*std::declval<const T&>());
        using R = std::decay_t<std::invoke_result_t<F, Pointee, Args...>>;
        static_assert(detail::IsOptional<R>::value, "flatMapRef needs a function that returns an Optional");
        if (!impl.has_value() || !static_cast<bool>(impl.value()))
            return R();
        return R(std::invoke(std::forward<F>(f), *impl.value(), std::forward<Args>(args)...));
    }

    // Sum of the value's expected size, for Standalone reservations of records holding Optionals.
    template <class U = T>
    auto expectedSize() const -> decltype(std::declval<const U&>().expectedSize()) {
        return impl.has_value() ? impl.value().expectedSize() : 0;
    }

    bool operator==(const Optional& o) const { return impl == o.impl; }
    bool operator!=(const Optional& o) const { return !(*this == o); }
    // Empty orders first.
    bool operator<(const Optional& o) const { return impl < o.impl; }

private:
    std::optional<T> impl;
};

// Boost's hash: the value's hash when present, 0 when empty.
template <class T>
std::size_t hash_value(const Optional<T>& value) {
    return value.present() ? boost::hash<T>()(value.get()) : 0;
}

namespace std {
template <class T>
struct hash<Optional<T>> {
    std::size_t operator()(const Optional<T>& value) const {
        return value.present() ? std::hash<T>()(value.get()) : 0;
    }
};
} // namespace std

#endif
