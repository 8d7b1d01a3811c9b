#include "flow/ThreadPrimitives.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {
// Short enough not to burn a core, long enough to catch a set() that is
// already on its way without a sleep.
constexpr int spinChecksBeforeSleep = 64;

inline void pauseProcessor() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}
} // namespace

void Event::set() noexcept {
    // Release: what the setter wrote before set() is visible to every thread
    // that block() lets through.
    if (counter.fetch_sub(1, std::memory_order_release) == 1)
        counter.notify_all();
}

void Event::block() noexcept {
    // Acquire pairs with the release in set(). A counter below 0 (set() called
    // again) still counts as set rather than stranding the waiters for ever.
    for (int i = 0; i < spinChecksBeforeSleep; ++i) {
        if (counter.load(std::memory_order_acquire) <= 0)
            return;
        pauseProcessor();
    }
    for (;;) {
        int64_t current = counter.load(std::memory_order_acquire);
        if (current <= 0)
            return;
        counter.wait(current, std::memory_order_acquire);
    }
}

Mutex::Mutex() : impl(new pthread_mutex_t) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(impl, &attr);
    pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(impl);
    delete impl;
}

void Mutex::enter() noexcept {
    pthread_mutex_lock(impl);
}

void Mutex::leave() noexcept {
    pthread_mutex_unlock(impl);
}
