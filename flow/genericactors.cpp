#include "flow/genericactors.h"

#include <variant>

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
        return safeYieldActor(priority, amount);
    }
    return takeActor(priority, amount);
}

void FlowLock::removeWaiter(const SAV<Void>* grant) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->first.isValid() && it->first.getPtr() == grant) {
            waiters.erase(it);
            return;
        }
    }
}

Future<Void> FlowLock::safeYieldActor(TaskPriority priority, long long amount) {
    try {
        Future<std::variant<Void, Void>> admitted = race(g_network->yield(priority), brokenOnDestroy.getFuture());
        co_await admitted;
    } catch (const Error&) {
        release(amount);
        throw;
    }
}
