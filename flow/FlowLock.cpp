#include "flow/FlowLock.h"

#include <variant>

#include "flow/Buggify.h"
#include "flow/CodeProbe.h"
#include "flow/IRandom.h"
#include "flow/Knobs.h"
#include "flow/genericactors.h"
#include "flow/network.h"

FlowLock::~FlowLock() {
    // Detach the queue before breaking `brokenOnDestroy`: a yielding or
    // granted taker that fails below gives its units back through release(),
    // which must find no queued taker to grant and resume while the lock goes.
    std::list<std::pair<Promise<Void>, int64_t>> detached;
    detached.swap(waiters);
    // Broken in place rather than dropped, so the member stays usable for
    // whatever the failing takers still do with it.
    if (brokenOnDestroy.canBeSet())
        brokenOnDestroy.sendError(Error(error_code_broken_promise));
    while (!detached.empty()) {
        Promise<Void> grant = std::move(detached.front().first);
        detached.pop_front();
    }
}

Future<Void> FlowLock::take(TaskPriority priority, int64_t amount) {
    if (active == 0 || active + amount <= permits) {
        active += amount;
        return safeYieldActor(this, priority, amount);
    }
    return takeActor(this, priority, amount);
}

void FlowLock::release(int64_t amount) {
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

void FlowLock::removeWaiter(const SAV<Void>* grant) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->first.isValid() && it->first.getPtr() == grant) {
            waiters.erase(it);
            return;
        }
    }
}

Future<Void> FlowLock::safeYieldActor(FlowLock* lock, TaskPriority priority, int64_t amount) {
    try {
        Future<std::variant<Void, Void>> admitted = race(g_network->yield(priority), lock->brokenOnDestroy.getFuture());
        co_await admitted;
    } catch (const Error&) {
        lock->release(amount);
        throw;
    }
}

Future<Void> FlowLock::takeActor(FlowLock* lock, TaskPriority priority, int64_t amount) {
    auto entry = lock->waiters.emplace(lock->waiters.end(), Promise<Void>(), amount);
    const SAV<Void>* grant = entry->first.getPtr();
    Future<Void> granted = entry->first.getFuture();
    try {
        co_await granted;
    } catch (const Error& e) {
        if (e.code() == error_code_operation_cancelled) {
            // Nothing was counted: only the queue changes, and the takers
            // behind this one may fit now.
            lock->removeWaiter(grant);
            lock->release(0);
        }
        throw;
    }
    try {
        double wait = 0;
        if (BUGGIFY_CHANCE(0.001))
            wait = deterministicRandom()->random01() * FLOW_KNOBS->BUGGIFY_FLOW_LOCK_RELEASE_DELAY;
        Future<std::variant<Void, Void>> passed =
            race(g_network->delay(wait, priority), lock->brokenOnDestroy.getFuture());
        co_await passed;
    } catch (...) {
        CODE_PROBE(true, "If we get cancelled here, we are holding the lock but the caller doesn't know, so release it");
        lock->release(amount);
        throw;
    }
}
