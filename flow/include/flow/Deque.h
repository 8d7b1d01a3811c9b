#pragma once

// A double-ended queue in one power-of-two ring buffer addressed by 32-bit
// indices: metric data blocks, roll times, throttler samples and flush
// barriers live in it.

#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "flow/Error.h"
#include "flow/Platform.h"

// Elements are appended at the back and removed at the front; element k
// (counting from the front) sits at arr[(begin + k) & mask]. `begin` stays
// within 0..mask while `end` may run past it, so `end - begin` is always the
// size. The buffer doubles when full (8, 16, ... up to 2^30 elements) and never
// shrinks; removing from the front never moves elements.
//
// Requires T to be move-constructible; growth moves every element, so T's move
// constructor should not throw. Not synchronised: one thread at a time (or
// under the owner's lock).
template <class T>
class Deque {
public:
    using value_type = T;

    Deque() noexcept = default;
    // A copy with the same elements in the same order (and the same capacity).
    Deque(const Deque& other);
    // Takes the other's buffer; the other is left empty, as if new.
    Deque(Deque&& other) noexcept;
    Deque& operator=(const Deque& other);
    Deque& operator=(Deque&& other) noexcept;
    // Destroys the elements front to back and frees the buffer.
    ~Deque();

    // Appends a copy (or the moved value, or one built from `args`) at the back.
    // The argument may refer to an element of this deque, even when the append
    // grows the buffer. Throws std::bad_alloc when the deque already holds 2^30
    // elements; ends the process through platform::outOfMemory() when the
    // buffer cannot be allocated. Leaves the deque unchanged when it throws.
    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    template <class... Args>
    T& emplace_back(Args&&... args);

    // Removes the front element. Asserts "!empty()" (internal_error); an empty
    // deque is left alone even when that assertion is silenced.
    void pop_front();

    // The front and back elements and element i from the front. The deque must
    // not be empty (and i < size()); these do not check.
    T& front() { return arr[begin & mask]; }
    const T& front() const { return arr[begin & mask]; }
    T& back() { return arr[(end - 1) & mask]; }
    const T& back() const { return arr[(end - 1) & mask]; }
    T& operator[](size_t i) { return arr[(begin + uint32_t(i)) & mask]; }
    const T& operator[](size_t i) const { return arr[(begin + uint32_t(i)) & mask]; }

    size_t size() const noexcept { return end - begin; }
    bool empty() const noexcept { return end == begin; }
    // Elements the buffer holds before it must grow; 0 before the first append.
    size_t capacity() const noexcept { return arr ? size_t(mask) + 1 : 0; }

    // Destroys every element; keeps the buffer.
    void clear() noexcept;

private:
    static constexpr uint32_t initialCapacity = 8;
    // Growing past this capacity would need indices beyond 32 bits' reach.
    static constexpr uint32_t maxCapacity = uint32_t(1) << 30;
    static constexpr size_t bufferAlignment = alignof(T) > 8 ? alignof(T) : 8;

    bool full() const noexcept { return end == uint32_t(begin + mask + 1); }
    // Doubles the buffer (or makes the first one), moving the elements oldest
    // first to the start of the new one.
    void grow();
    static T* allocateBuffer(uint32_t capacity);
    void release() noexcept;

    T* arr = nullptr;
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t mask = 0xFFFFFFFF;
};

// ---------------------------------------------------------------------------

template <class T>
T* Deque<T>::allocateBuffer(uint32_t capacity) {
    void* buffer = aligned_alloc(bufferAlignment, size_t(capacity) * sizeof(T));
    if (!buffer)
        platform::outOfMemory();
    return static_cast<T*>(buffer);
}

template <class T>
void Deque<T>::grow() {
    uint32_t newCapacity;
    if (!arr)
        newCapacity = initialCapacity;
    else if (mask > 0x1FFFFFFF)
        throw std::bad_alloc();
    else
        newCapacity = 2 * (mask + 1);

    T* newArr = allocateBuffer(newCapacity);
    const uint32_t count = end - begin;
    for (uint32_t i = 0; i < count; i++)
        new (&newArr[i]) T(std::move(arr[(begin + i) & mask]));
    for (uint32_t i = 0; i < count; i++)
        arr[(begin + i) & mask].~T();
    free(arr);

    arr = newArr;
    end -= begin;
    begin = 0;
    mask = newCapacity - 1;
}

template <class T>
template <class... Args>
T& Deque<T>::emplace_back(Args&&... args) {
    if (full()) {
        // Build the value before growing: the arguments may refer to an element
        // that growth is about to move away, and a throwing constructor must
        // leave the deque as it was.
        T value(std::forward<Args>(args)...);
        grow();
        T* slot = &arr[end & mask];
        new (slot) T(std::move(value));
        ++end;
        return *slot;
    }
    T* slot = &arr[end & mask];
    new (slot) T(std::forward<Args>(args)...);
    ++end;
    return *slot;
}

template <class T>
void Deque<T>::pop_front() {
    ASSERT(!empty());
    if (empty())
        return;
    arr[begin].~T();
    if (begin == mask) {
        begin = 0;
        end -= mask + 1;
    } else {
        ++begin;
    }
}

template <class T>
void Deque<T>::clear() noexcept {
    for (uint32_t i = begin; i != end; i++)
        arr[i & mask].~T();
    begin = end = 0;
}

template <class T>
void Deque<T>::release() noexcept {
    if (arr) {
        clear();
        free(arr);
    }
    arr = nullptr;
    begin = end = 0;
    mask = 0xFFFFFFFF;
}

template <class T>
Deque<T>::~Deque() {
    release();
}

template <class T>
Deque<T>::Deque(const Deque& other) {
    if (!other.arr)
        return;
    T* newArr = allocateBuffer(other.mask + 1);
    const uint32_t count = other.end - other.begin;
    uint32_t built = 0;
    try {
        for (; built < count; built++)
            new (&newArr[built]) T(other[built]);
    } catch (...) {
        for (uint32_t i = 0; i < built; i++)
            newArr[i].~T();
        free(newArr);
        throw;
    }
    arr = newArr;
    begin = 0;
    end = count;
    mask = other.mask;
}

template <class T>
Deque<T>::Deque(Deque&& other) noexcept
  : arr(other.arr), begin(other.begin), end(other.end), mask(other.mask) {
    other.arr = nullptr;
    other.begin = other.end = 0;
    other.mask = 0xFFFFFFFF;
}

template <class T>
Deque<T>& Deque<T>::operator=(const Deque& other) {
    if (this != &other) {
        Deque copy(other);
        *this = std::move(copy);
    }
    return *this;
}

template <class T>
Deque<T>& Deque<T>::operator=(Deque&& other) noexcept {
    if (this != &other) {
        release();
        arr = other.arr;
        begin = other.begin;
        end = other.end;
        mask = other.mask;
        other.arr = nullptr;
        other.begin = other.end = 0;
        other.mask = 0xFFFFFFFF;
    }
    return *this;
}
