#include "support/TestNetwork.h"

TestNetwork::TestNetwork()
  : previous(g_network), mainThread(std::this_thread::get_id()), globals(size_t(globalSlotCount), nullptr) {
    g_network = this;
}

TestNetwork::~TestNetwork() {
    stopped.store(true, std::memory_order_release);
    discardAll();
    g_network = previous;
}

// Dropping a task's promise may resume waiters that queue more work; keep
// going until everything is gone.
void TestNetwork::discardAll() {
    for (;;) {
        drainHandOffs();
        if (!ready.empty()) {
            auto node = ready.extract(ready.begin());
            continue;
        }
        if (!timers.empty()) {
            auto node = timers.extract(timers.begin());
            continue;
        }
        break;
    }
}

Future<Void> TestNetwork::delay(double seconds, TaskPriority priority) {
    if (seconds >= 4e12)
        return Never();
    Promise<Void> promise;
    Future<Void> f = promise.getFuture();
    if (seconds <= 0)
        enqueueReady(std::move(promise), priority);
    else
        timers.emplace(TimerKey(currentTime + seconds, arrivals++), std::make_pair(priority, std::move(promise)));
    return f;
}

Future<Void> TestNetwork::yield(TaskPriority priority) {
    if (priority == TaskPriority::Yielding)
        priority = currentTask;
    if (check_yield(priority))
        return delay(0, priority);
    currentTask = priority;
    return Void();
}

bool TestNetwork::check_yield(TaskPriority) {
    return yieldDue;
}

void* TestNetwork::global(int id) const {
    if (id < 0 || size_t(id) >= globals.size())
        return nullptr;
    return globals[size_t(id)];
}

void TestNetwork::setGlobal(size_t id, void* value) {
    ASSERT_LT(id, globals.size());
    if (id >= globals.size())
        throw Error(error_code_internal_error);
    globals[id] = value;
}

void TestNetwork::stop() {
    if (isOnMainThread()) {
        stopOnNetworkThread();
        return;
    }
    stopRequested.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(wakeMutex);
    wakePending = true;
    wake.notify_one();
}

void TestNetwork::stopOnNetworkThread() {
    if (stopped.exchange(true, std::memory_order_acq_rel))
        return;
    discardAll();
    std::vector<std::function<void()>> callbacks;
    callbacks.swap(stopCallbacks);
    for (auto& fn : callbacks)
        fn();
}

void TestNetwork::addStopCallback(std::function<void()> fn) {
    stopCallbacks.push_back(std::move(fn));
}

void TestNetwork::onMainThread(Promise<Void>&& signal, TaskPriority priority) {
    // Refused after stop: the signal stays with the caller.
    if (stopped.load(std::memory_order_acquire))
        return;
    if (isOnMainThread()) {
        enqueueReady(std::move(signal), priority);
        return;
    }
    // The task is built here and from then on touched only by the network
    // thread; the promise's cell is not touched on this thread again.
    PromiseTask* task = new PromiseTask{ std::move(signal) };
    if (handOffs.push(std::make_pair(priority, task))) {
        std::lock_guard<std::mutex> lock(wakeMutex);
        wakePending = true;
        wake.notify_one();
    }
}

THREAD_HANDLE TestNetwork::startThread(void* (*func)(void*), void* arg, int stackSize, const char* name) {
    return ::startThread(func, arg, stackSize, name);
}

void TestNetwork::enqueueReady(Promise<Void>&& promise, TaskPriority priority) {
    ready.emplace(ReadyKey(-int(priority), arrivals++), std::make_pair(priority, std::move(promise)));
}

void TestNetwork::drainHandOffs() {
    for (;;) {
        Optional<std::pair<TaskPriority, PromiseTask*>> next = handOffs.pop();
        if (!next.present())
            break;
        std::unique_ptr<PromiseTask> task(next.get().second);
        if (!stopped.load(std::memory_order_relaxed))
            enqueueReady(std::move(task->promise), next.get().first);
        // else: dropped here, so its waiters see broken_promise.
    }
    if (stopRequested.exchange(false, std::memory_order_acq_rel))
        stopOnNetworkThread();
}

bool TestNetwork::step() {
    drainHandOffs();
    if (ready.empty()) {
        if (timers.empty())
            return false;
        // Nothing ready: jump the clock to the earliest timer and release every
        // timer due by then, in due order.
        double due = timers.begin()->first.first;
        if (due > currentTime)
            currentTime = due;
        while (!timers.empty() && timers.begin()->first.first <= currentTime) {
            auto node = timers.extract(timers.begin());
            enqueueReady(std::move(node.mapped().second), node.mapped().first);
        }
        return true;
    }
    auto node = ready.extract(ready.begin());
    TaskPriority priority = node.mapped().first;
    Promise<Void> promise = std::move(node.mapped().second);
    currentTask = priority;
    ++taskCount;
    promise.send(Void());
    return true;
}

bool TestNetwork::sleepUntilHandOff(std::chrono::steady_clock::time_point deadline) {
    // The queue's sleep protocol: only after a true canSleep() may we block,
    // and a producer whose push reports it wakes us. A stop taken in by the
    // last step leaves nothing to wait for. A sleep that times out leaves its
    // announcement in the queue; the next pop withdraws it.
    if (stopped.load(std::memory_order_relaxed))
        return std::chrono::steady_clock::now() < deadline;
    if (!handOffs.canSleep()) {
        // A producer is between the two steps of its push: give it the core
        // rather than spin against it until it links its node.
        std::this_thread::yield();
        return std::chrono::steady_clock::now() < deadline;
    }
    std::unique_lock<std::mutex> lock(wakeMutex);
    if (deadline == std::chrono::steady_clock::time_point::max())
        wake.wait(lock, [&] { return wakePending; });
    else if (!wake.wait_until(lock, deadline, [&] { return wakePending; }))
        return false;
    wakePending = false;
    return true;
}

void TestNetwork::run() {
    while (!stopped.load(std::memory_order_relaxed)) {
        if (!step())
            sleepUntilHandOff();
    }
}

bool TestNetwork::checkRunnable() {
    bool was = runnable;
    runnable = true;
    return !was;
}
