#ifndef FLOW_FASTREF_H
#define FLOW_FASTREF_H
#pragma once

// Intrusive reference counting: the count lives in the object and `Reference<T>`
// raises and lowers it. Objects released from more than one thread derive from
// `ThreadSafeReferenceCounted<T>`; objects that live on one thread derive from
// `ThreadUnsafeReferenceCounted<T>` (alias `ReferenceCounted<T>`).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

// Atomic count; any thread may add and release references. Exactly one thread
// sees the count reach 0 and deletes the object as a T (a virtual destructor of
// T is honoured).
template <class T>
class ThreadSafeReferenceCounted {
public:
    ThreadSafeReferenceCounted() = default;
    // A copy is a new object with its own single owner.
    ThreadSafeReferenceCounted(const ThreadSafeReferenceCounted&) : referenceCount(1) {}
    ThreadSafeReferenceCounted& operator=(const ThreadSafeReferenceCounted&) { return *this; }

    // Relaxed: a new reference is always made from an existing one, which
    // already orders every access to the object.
    void addref() const noexcept { referenceCount.fetch_add(1, std::memory_order_relaxed); }

    // Releases one reference; the last release deletes the object.
    void delref() const {
        if (delref_no_destroy())
            delete static_cast<const T*>(this);
    }

    // Releases one reference without deleting; true when it was the last one.
    // For types that replace the action at 0 (arena blocks destroy their graph).
    // acq_rel: every thread's writes before its release happen before the
    // releasing thread's destruction.
    bool delref_no_destroy() const noexcept {
        return referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }

    // For tests and diagnostics only; stale as soon as it is read.
    int32_t debugGetReferenceCount() const noexcept { return referenceCount.load(std::memory_order_relaxed); }

protected:
    ~ThreadSafeReferenceCounted() = default;

private:
    mutable std::atomic<int32_t> referenceCount{ 1 };
};

// Plain count; only one thread at a time may touch it (the network thread for
// network objects, the owning thread for a random source).
template <class T>
class ThreadUnsafeReferenceCounted {
public:
    ThreadUnsafeReferenceCounted() = default;
    ThreadUnsafeReferenceCounted(const ThreadUnsafeReferenceCounted&) : referenceCount(1) {}
    ThreadUnsafeReferenceCounted& operator=(const ThreadUnsafeReferenceCounted&) { return *this; }

    void addref() const noexcept { ++referenceCount; }

    // Releases one reference; the last release deletes the object as a T.
    void delref() const {
        if (delref_no_destroy())
            delete static_cast<const T*>(this);
    }

    // Releases one reference without deleting; true when it was the last one.
    bool delref_no_destroy() const noexcept { return --referenceCount == 0; }

    int32_t debugGetReferenceCount() const noexcept { return referenceCount; }

protected:
    ~ThreadUnsafeReferenceCounted() = default;

private:
    mutable int32_t referenceCount = 1;
};

template <class T>
using ReferenceCounted = ThreadUnsafeReferenceCounted<T>;

// Free helpers, so generic code can count a possibly-null pointer.
template <class P>
void addref(P* ptr) noexcept {
    if (ptr)
        ptr->addref();
}
template <class P>
void delref(P* ptr) {
    if (ptr)
        ptr->delref();
}

// Owning pointer over an object with `addref()`/`delref()`. Copies count, moves
// do not. Not itself synchronised: one `Reference` object must not be written by
// one thread while another reads it, whatever base the object has.
template <class T>
class Reference {
public:
    Reference() noexcept : ptr(nullptr) {}
    // Adopts `ptr` without touching its count: the count of 1 a new object has
    // belongs to this reference.
    explicit Reference(T* ptr) noexcept : ptr(ptr) {}

    Reference(const Reference& r) noexcept : ptr(r.ptr) { addref(ptr); }
    Reference(Reference&& r) noexcept : ptr(r.ptr) { r.ptr = nullptr; }

    template <class P, class = std::enable_if_t<std::is_convertible_v<P*, T*>>>
    Reference(const Reference<P>& r) noexcept : ptr(r.getPtr()) {
        addref(ptr);
    }
    template <class P, class = std::enable_if_t<std::is_convertible_v<P*, T*>>>
    Reference(Reference<P>&& r) noexcept : ptr(r.extractPtr()) {}

    ~Reference() { delref(ptr); }

    // Counts the new object before releasing the old one, so assigning from a
    // reference that only the old object keeps alive is safe.
    Reference& operator=(const Reference& r) {
        if (r.ptr != ptr) {
            T* old = ptr;
            addref(r.ptr);
            ptr = r.ptr;
            delref(old);
        }
        return *this;
    }
    Reference& operator=(Reference&& r) {
        if (r.ptr != ptr) {
            T* old = ptr;
            ptr = r.ptr;
            r.ptr = nullptr;
            delref(old);
        }
        return *this;
    }
    template <class P, class = std::enable_if_t<std::is_convertible_v<P*, T*>>>
    Reference& operator=(const Reference<P>& r) {
        return *this = Reference(r);
    }
    template <class P, class = std::enable_if_t<std::is_convertible_v<P*, T*>>>
    Reference& operator=(Reference<P>&& r) {
        return *this = Reference(std::move(r));
    }

    // Releases the object (when any) and leaves the reference empty.
    void clear() {
        T* old = ptr;
        ptr = nullptr;
        delref(old);
    }

    T* operator->() const noexcept { return ptr; }
    T& operator*() const noexcept { return *ptr; }
    T* getPtr() const noexcept { return ptr; }
    bool isValid() const noexcept { return ptr != nullptr; }
    explicit operator bool() const noexcept { return ptr != nullptr; }

    // Gives up ownership without touching the count; the caller now owns one count.
    T* extractPtr() noexcept {
        T* p = ptr;
        ptr = nullptr;
        return p;
    }

    // A counted reference to the same object as a `P` (static cast; the
    // caller knows the dynamic type).
    template <class P>
    Reference<P> castTo() const {
        addref(ptr);
        return Reference<P>(static_cast<P*>(ptr));
    }

    // An extra count for a raw pointer that someone else already counts.
    static Reference<T> addRef(T* ptr) {
        addref(ptr);
        return Reference(ptr);
    }

    template <class P>
    bool operator==(const Reference<P>& r) const noexcept {
        return ptr == r.getPtr();
    }
    bool operator==(std::nullptr_t) const noexcept { return ptr == nullptr; }
    template <class P>
    bool operator<(const Reference<P>& r) const noexcept {
        return ptr < r.getPtr();
    }

private:
    T* ptr;
};

// Creates a T from `args` and its first reference together. When the
// constructor throws, `new` frees the memory and nothing is counted.
template <class T, class... Args>
Reference<T> makeReference(Args&&... args) {
    return Reference<T>(new T(std::forward<Args>(args)...));
}

// Makes any value countable (plain count: one thread at a time).
template <class V>
class ReferencedObject : public ThreadUnsafeReferenceCounted<ReferencedObject<V>> {
public:
    ReferencedObject() : value() {}
    template <class... Args>
    explicit ReferencedObject(std::in_place_t, Args&&... args) : value(std::forward<Args>(args)...) {}
    explicit ReferencedObject(const V& v) : value(v) {}
    explicit ReferencedObject(V&& v) : value(std::move(v)) {}

    const V& get() const noexcept { return value; }
    V& mutate() noexcept { return value; }
    void set(V v) { value = std::move(v); }

    static Reference<ReferencedObject<V>> from(V v) { return makeReference<ReferencedObject<V>>(std::move(v)); }

private:
    V value;
};

namespace std {
template <class T>
struct hash<Reference<T>> {
    size_t operator()(const Reference<T>& r) const noexcept { return std::hash<T*>()(r.getPtr()); }
};
} // namespace std

#endif
