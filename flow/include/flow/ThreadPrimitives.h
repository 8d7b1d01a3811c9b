#ifndef FLOW_THREADPRIMITIVES_H
#define FLOW_THREADPRIMITIVES_H
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "flow/Error.h"

// A one-shot signal: threads wait with block() until some thread calls set().
// Any thread, the network thread included. There is no reset.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Releases every thread blocked in block(), now and later. Meant to be
    // called once; a further call leaves the event set.
    void set() noexcept;
    // Returns once set() has run; at once when it already has.
    void block() noexcept;

private:
    // 1 until set; set when it reaches 0 (or below, after a repeated set()).
    std::atomic<int64_t> counter{ 1 };
};

// A recursive lock: the owning thread may enter again, and leaves once per
// enter. Any thread; enter() and leave() pair up on the same thread.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void enter() noexcept;
    void leave() noexcept;

private:
    pthread_mutex_t* impl;
};

// A spin lock for very short critical sections that never call into the
// operating system (the cross-thread cells guard their state with it). A
// one-byte flag alone on a 64-byte line. Any thread; not recursive. Must be
// free when destroyed: destroying a held lock is an internal error that ends
// the process (the destructor cannot throw) unless assertions are silenced.
class alignas(64) ThreadSpinLock {
public:
    ThreadSpinLock() = default;
    ThreadSpinLock(const ThreadSpinLock&) = delete;
    ThreadSpinLock& operator=(const ThreadSpinLock&) = delete;
    ~ThreadSpinLock() noexcept {
        if (isLocked.test_and_set(std::memory_order_acquire) && !isAssertDisabled(__LINE__)) {
            // No exception may leave a destructor: report like ASSERT, then abort.
            try {
                (void)internal_error_impl("!isLocked.test_and_set(std::memory_order_acquire)", __FILE__, __LINE__);
            } catch (...) {
            }
            std::abort();
        }
        isLocked.clear(std::memory_order_release);
    }

    // Acquire: the previous holder's writes are visible inside the section.
    void enter() noexcept {
        while (isLocked.test_and_set(std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        }
    }
    // Release: this section's writes are visible to the next holder.
    void leave() noexcept { isLocked.clear(std::memory_order_release); }

private:
    std::atomic_flag isLocked = ATOMIC_FLAG_INIT;
    [[maybe_unused]] uint8_t padding[64 - sizeof(std::atomic_flag)] = {};
};
static_assert(sizeof(ThreadSpinLock) == 64);

// Holds a ThreadSpinLock for the holder's scope.
class ThreadSpinLockHolder {
public:
    explicit ThreadSpinLockHolder(ThreadSpinLock& lock) noexcept : lock(lock) { lock.enter(); }
    ~ThreadSpinLockHolder() { lock.leave(); }
    ThreadSpinLockHolder(const ThreadSpinLockHolder&) = delete;
    ThreadSpinLockHolder& operator=(const ThreadSpinLockHolder&) = delete;

private:
    ThreadSpinLock& lock;
};

#endif
