#include "flow/Net2.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "flow/IRandom.h"
#include "flow/Knobs.h"
#include "flow/Platform.h"
#include "flow/SimpleCounter.h"
#include "flow/ThreadHelper.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "flow/genericactors.h"

intptr_t g_stackYieldLimit = 0;

namespace N2 {

Net2* g_net2 = nullptr;
thread_local Net2* thread_network = nullptr;

namespace {

// The processor's cycle counter: far cheaper than a clock, and all the yield
// rule needs.
inline int64_t timestampCounter() {
#if defined(__x86_64__) || defined(__i386__)
    return int64_t(__rdtsc());
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

constexpr double delayNeverEnds = 4e12;

} // namespace

// ---------------------------------------------------------------------------
// Reactor

ASIOReactor::ASIOReactor(Net2* network)
  : asioContext(), workGuard(boost::asio::make_work_guard(asioContext)), network(network), wakeTimer(asioContext) {}

// Members go in reverse order: the timer, then the work guard, then the context
// (which shuts its services down first).
ASIOReactor::~ASIOReactor() = default;

void ASIOReactor::sleep(double sleepTime) {
    const double threshold = FLOW_KNOBS->BUSY_WAIT_THRESHOLD;
    const int64_t flags = FLOW_KNOBS->REACTOR_FLAGS;
    if (sleepTime > threshold) {
        if ((flags & 4) == 0) {
            const double d = sleepTime - threshold;
            if (d < delayNeverEnds) {
                wakeTimer.expires_after(std::chrono::microseconds(int64_t(d * 1e6)));
                wakeTimer.async_wait(&nullWaitHandler);
            }
            setProfilingEnabled(0);
            asioContext.run_one();
            setProfilingEnabled(1);
            // A wait that did not complete has its aborted handler run by a
            // later poll.
            wakeTimer.cancel();
        }
    } else if (sleepTime > 0 && (flags & 8) == 0) {
        threadYield();
    }
}

void ASIOReactor::react() {
    while (asioContext.poll_one()) {
    }
}

void ASIOReactor::wake() {
    boost::asio::post(asioContext, &nullCompletionHandler);
}

// ---------------------------------------------------------------------------
// Construction and the simple slots

Net2::Net2(const TLSConfig& tlsConfig, bool useThreadPool, bool useMetrics)
  : globals(size_t(globalSlotCount), nullptr), useThreadPool(useThreadPool), reactor(this), tlsConfig(tlsConfig),
    networkConnections(this), readyFuture(Void()) {
    (void)useMetrics;
    TraceEvent("Net2Starting");
    setGlobal(3, static_cast<void*>(networkConnections));
    setGlobal(6, static_cast<void*>(&reactor.asioContext));
    setGlobal(10, static_cast<void*>(&globalStringList));
    setGlobal(22, static_cast<void*>(&globalOptionalString));
    currentTime.store(::timer_monotonic(), std::memory_order_relaxed);
}

double Net2::timer() {
    return ::timer();
}

double Net2::timer_monotonic() {
    return ::timer_monotonic();
}

void Net2::setCurrentTask(TaskPriority taskID) {
    currentTaskID = taskID;
}

void* Net2::global(int id) const {
    if (id < 0 || size_t(id) >= globals.size())
        return nullptr;
    return globals[size_t(id)];
}

void Net2::setGlobal(size_t id, void* value) {
    ASSERT_LT(id, globals.size());
    // The table must never be written past its end, silenced assertion or not.
    if (id >= globals.size()) {
        throw internal_error_impl("id",
                                  detail::assertValueText(static_cast<unsigned long>(id)),
                                  "<",
                                  "globals.size()",
                                  detail::assertValueText(static_cast<unsigned long>(globals.size())),
                                  __FILE__,
                                  __LINE__);
    }
    globals[id] = value;
}

THREAD_HANDLE Net2::startThread(void* (*func)(void*), void* arg, int stackSize, const char* name) {
    return ::startThread(func, arg, stackSize, name);
}

void Net2::getDiskBytes(const std::string& directory, int64_t& free, int64_t& total) {
    ::getDiskBytes(directory, free, total);
}

bool Net2::checkRunnable() {
    // Relaxed: only decides which caller is first; publishes nothing.
    return !started.exchange(true, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Delays and yields

Future<Void> Net2::delay(double seconds, TaskPriority taskID) {
    // A NaN time would break the timer heap's order: treated like a delay that
    // never ends.
    if (seconds >= delayNeverEnds || std::isnan(seconds))
        return Never();
    auto task = std::make_unique<PromiseTask>();
    Future<Void> result = task->promise.getFuture();
    if (seconds <= 0)
        taskQueue.addReady(taskID, task.get());
    else
        taskQueue.addTimer(now() + seconds, taskID, task.get());
    task.release();
    return result;
}

bool Net2::check_yield(TaskPriority taskID, int64_t tscNow) {
    if (g_stackYieldLimit != 0) {
        volatile char local = 0;
        if (reinterpret_cast<intptr_t>(&local) < g_stackYieldLimit)
            return true;
    }
    taskQueue.processThreadReady();
    if (taskID == TaskPriority::Yielding)
        taskID = currentTaskID;
    if (taskQueue.hasReadyTask() && taskQueue.topReadyKey() > (int64_t(taskID) << 32))
        return true;
    // The counter went backwards: another processor's counter; yield rather
    // than trust the slice.
    if (tscNow < tscBegin)
        return true;
    if (tscNow > tscEnd) {
        ++passYields;
        return true;
    }
    return false;
}

bool Net2::check_yield(TaskPriority taskID) {
    // Once the slice is spent, every later check of the pass yields.
    if (passYields != 0) {
        ++passYields;
        return true;
    }
    return check_yield(taskID, timestampCounter());
}

Future<Void> Net2::yield(TaskPriority taskID) {
    if (taskID == TaskPriority::Yielding)
        taskID = currentTaskID;
    if (check_yield(taskID))
        return delay(0, taskID);
    g_network->setCurrentTask(taskID);
    return readyFuture;
}

// ---------------------------------------------------------------------------
// Hand-off, stop

void Net2::onMainThread(Promise<Void>&& signal, TaskPriority taskID) {
    if (stopped.load(std::memory_order_acquire))
        return;
    auto task = std::make_unique<PromiseTask>(std::move(signal));
    if (taskQueue.addReadyThreadSafe(isOnMainThread(), taskID, task.get())) {
        task.release();
        reactor.wake();
        return;
    }
    task.release();
}

void Net2::stopOnNetworkThread() {
    stopped.exchange(true, std::memory_order_acq_rel);
    taskQueue.clearForStop(parkedTasks);
}

void Net2::stop() {
    if (isOnMainThread()) {
        stopOnNetworkThread();
        return;
    }
    onMainThreadVoid([this] { stopOnNetworkThread(); }, TaskPriority::MainThreadHandoff);
}

void Net2::addStopCallback(std::function<void()> fn) {
    if (isOnMainThread()) {
        stopCallbacks.push_back(std::move(fn));
        return;
    }
    onMainThreadVoid([this, fn = std::move(fn)] { stopCallbacks.push_back(fn); }, TaskPriority::MainThreadHandoff);
}

// ---------------------------------------------------------------------------
// Accounting

void Net2::trackAtPriority(TaskPriority priority, double now) {
    (void)now;
    lastPriority = priority;
}

void Net2::checkForSlowTask(int64_t tscBegin, int64_t tscEnd, double duration, TaskPriority priority) {
    if (tscBegin <= 0)
        return;
    const int64_t clocks = tscEnd - tscBegin;
    if (clocks <= FLOW_KNOBS->TSC_YIELD_TIME)
        return;
    const double megaclocks = double(clocks) / 1000000;
    // Below one megaclock (a TSC_YIELD_TIME under 1000000) the logarithm is
    // negative: such tasks count in bin 0.
    const double lg = std::log2(megaclocks);
    const int bin = lg < 1 ? 0 : int(std::min(lg, 15.0));
    ++slowTaskCounts[bin];

    const int64_t threshold = isSimulated() ? 10000000000LL : 500000000LL;
    double sampleRate = clocks > threshold ? 1.0 : std::min(double(clocks) / 1e10, 1.0);
    const double limit =
        std::max(FLOW_KNOBS->SLOWTASK_PROFILING_LOG_INTERVAL, FLOW_KNOBS->RUN_LOOP_PROFILING_INTERVAL);
    if (limit > 0 && duration > limit)
        sampleRate = 1.0;
    const double r = nondeterministicRandom()->random01();
    if (r < sampleRate) {
        TraceEvent(clocks > threshold ? SevWarnAlways : SevInfo, "SlowTask")
            .detail("TaskID", int(priority))
            .detail("MClocks", megaclocks)
            .detail("Duration", duration)
            .detail("SampleRate", sampleRate)
            .detail("NumYields", passYields);
    }
}

Future<Void> Net2::logTimeOffset() {
    for (;;) {
        const double processTime = timer_monotonic();
        const double systemTime = timer();
        TraceEvent("ProcessTimeOffset")
            .detailf("ProcessTime", "%lf", processTime)
            .detailf("SystemTime", "%lf", systemTime)
            .detailf("OffsetFromSystemTime", "%lf", processTime - systemTime);
        co_await g_network->delay(FLOW_KNOBS->TIME_OFFSET_LOGGING_INTERVAL, TaskPriority::TimerWakeup);
    }
}

// ---------------------------------------------------------------------------
// The run loop

void Net2::run() {
    BaseTraceEvent::setNetworkThread();
    TraceEvent("Net2Running");
    thread_network = this;
    timeOffsetLogger = logTimeOffset();
    if (const char* profiler = std::getenv("FLOW_PROFILER_ENABLED"); profiler != nullptr && *profiler != '\0')
        startProfiling();
    // Read once: a later change of the slot does not reach this run.
    void (*hook)() = reinterpret_cast<void (*)()>(g_network->global(8));
    started.exchange(true, std::memory_order_relaxed);

    double passEnd = timer_monotonic();
    while (!stopped.load(std::memory_order_relaxed))
        runOnePass(passEnd, hook);

    // Only the callbacks present now run. Each is copied before it is called:
    // one that adds another would otherwise move the vector under itself.
    const size_t callbackCount = stopCallbacks.size();
    for (size_t i = 0; i < callbackCount; ++i) {
        std::function<void()> callback = stopCallbacks[i];
        callback();
    }
    simpleCounterReport(SevInfo);
}

void Net2::runOnePass(double& passEnd, void (*hook)()) {
    if (hook) {
        tscBegin = timestampCounter();
        taskBegin = passEnd;
        trackAtPriority(TaskPriority::LoopHook, taskBegin);
        hook();
        const double t = timer_monotonic();
        trackAtPriority(TaskPriority::LoopOverhead, t);
        checkForSlowTask(tscBegin, timestampCounter(), t - taskBegin, TaskPriority::LoopHook);
    }

    if (taskQueue.hasReadyTask()) {
        // Ready work: no sleep.
    } else if (!taskQueue.canSleep()) {
        // Hand-overs are queued or being pushed.
    } else {
        // Sleep is announced: a producer that pushes from now on wakes the
        // reactor. With no timer the loop polls again at once.
        const double t = timer_monotonic();
        if (taskQueue.hasTimer()) {
            const double d = taskQueue.firstTimerAt() - t;
            if (d > 0) {
                trackAtPriority(TaskPriority::Sleeping, t);
                reactor.sleep(d);
            }
        }
    }

    tscBegin = timestampCounter();
    taskBegin = timer_monotonic();
    trackAtPriority(TaskPriority::ReactorPoll, taskBegin);
    reactor.react();
    const double now = timer_monotonic();
    currentTime.store(now, std::memory_order_relaxed);
    trackAtPriority(TaskPriority::LoopOverhead, now);
    checkForSlowTask(tscBegin, timestampCounter(), now - taskBegin, TaskPriority::ReactorPoll);

    const double elapsedTop = now - passEnd;
    if (elapsedTop > FLOW_KNOBS->SLOW_LOOP_CUTOFF) {
        const double r = nondeterministicRandom()->random01();
        if (elapsedTop * FLOW_KNOBS->SLOW_LOOP_SAMPLING_RATE > r)
            TraceEvent("SomewhatSlowRunLoopTop").detail("Elapsed", elapsedTop);
    }

    taskQueue.processReadyTimers(now);
    taskQueue.processThreadReady();

    tscBegin = timestampCounter();
    tscEnd = tscBegin + FLOW_KNOBS->TSC_YIELD_TIME;
    taskBegin = timer_monotonic();
    passYields = 0;
    int64_t tasksRun = 0;
    if (taskQueue.hasReadyTask())
        runTasks(hook, tasksRun);

    static SimpleCounter<long long>* const callbacksExecuted =
        SimpleCounter<long long>::makeCounter("/Net2/callbacksExecuted");
    static SimpleCounter<double>* const mainThreadExecutionTime =
        SimpleCounter<double>::makeCounter("/Net2/mainThreadExecutionTime");
    callbacksExecuted->increment(tasksRun);
    trackAtPriority(TaskPriority::LoopOverhead, taskBegin);
    passEnd = timer_monotonic();
    const double elapsedBottom = passEnd - now;
    mainThreadExecutionTime->increment(elapsedBottom);
    if (elapsedBottom > FLOW_KNOBS->SLOW_LOOP_CUTOFF) {
        const double r = nondeterministicRandom()->random01();
        if (elapsedBottom * FLOW_KNOBS->SLOW_LOOP_SAMPLING_RATE > r)
            TraceEvent("SomewhatSlowRunLoopBottom").detail("Elapsed", elapsedBottom);
    }
}

void Net2::runTasks(void (*hook)(), int64_t& tasksRun) {
    TaskPriority minPriority = TaskPriority::Max;
    uint32_t sinceReact = 0;
    for (;;) {
        const TaskQueue<PromiseTask>::OrderedTask entry = taskQueue.popReadyTask();
        currentTaskID = entry.taskID;
        {
            std::unique_ptr<PromiseTask> task(entry.task);
            try {
                task->promise.send(Void());
            } catch (const Error& e) {
                TraceEvent(SevError, "TaskError").error(e);
            } catch (...) {
                TraceEvent(SevError, "TaskError").error(Error(error_code_unknown_error));
            }
        }

        if (currentTaskID < minPriority) {
            trackAtPriority(currentTaskID, taskBegin);
            minPriority = currentTaskID;
        }

        // Unsigned on purpose: 0 polls after every task, a negative knob never.
        if (++sinceReact >= uint32_t(FLOW_KNOBS->TASKS_PER_REACTOR_CHECK)) {
            if (hook)
                hook();
            reactor.react();
            sinceReact = 0;
        }
        ++tasksRun;

        const int64_t tscNow = timestampCounter();
        const double t = timer_monotonic();
        if (check_yield(TaskPriority::Max, tscNow)) {
            checkForSlowTask(tscBegin, tscNow, t - taskBegin, currentTaskID);
            taskBegin = t;
            return;
        }
        taskBegin = t;
        tscBegin = tscNow;
        if (!taskQueue.hasReadyTask())
            return;
    }
}

} // namespace N2

N2::Net2* newNet2(const TLSConfig& tlsConfig, bool useThreadPool, bool useMetrics) {
    try {
        N2::g_net2 = new N2::Net2(tlsConfig, useThreadPool, useMetrics);
    } catch (const boost::system::system_error& e) {
        TraceEvent("Net2InitError").detail("Message", std::string(e.what()));
        throw Error(error_code_unknown_error);
    } catch (const std::exception& e) {
        TraceEvent("Net2InitError").detail("Message", std::string(e.what()));
        throw Error(error_code_unknown_error);
    }
    return N2::g_net2;
}

// ---------------------------------------------------------------------------
// Registered unit tests of the hand-over queue and of the hand-off order.

TEST_CASE("flow/Net2/ThreadSafeQueue/Interface") {
    ThreadSafeQueue<int> tq;
    ASSERT(!tq.pop().present());
    ASSERT(tq.canSleep());
    ASSERT(tq.push(1) == true);
    ASSERT(!tq.canSleep());
    ASSERT(!tq.canSleep());
    ASSERT(tq.push(2) == false);
    ASSERT(tq.push(3) == false);
    ASSERT(tq.pop().get() == 1);
    ASSERT(tq.pop().get() == 2);
    ASSERT(tq.push(4) == false);
    ASSERT(tq.pop().get() == 3);
    ASSERT(tq.pop().get() == 4);
    ASSERT(!tq.pop().present());
    ASSERT(tq.canSleep());
    return Void();
}

namespace {

// One producer of the threaded tests. The producer thread writes `produced`;
// the consumer (the network thread, for the hand-off test) writes `consumed`
// and reads `produced` only after the join.
struct QueueTestThreadState {
    int threadId = 0;
    THREAD_HANDLE thread{};
    int toProduce = 0;
    int produced = 0;
    Promise<Void> doneProducing;
    int consumed = 0;

    ThreadSafeQueue<int>* queue = nullptr;

    int nextConsumed() { return (threadId << 20) + consumed++; }

    void checkDone() const {
        ASSERT_EQ(produced, toProduce);
        ASSERT_EQ(consumed, produced);
    }
};

// Gives the processor away now and then, at random intervals, so producers
// interleave differently on every run.
struct ProducerPacing {
    int delay = 0;
    void step() {
        if (delay == 0) {
            sched_yield();
            delay = nondeterministicRandom()->randomInt(0, 100);
        } else {
            --delay;
        }
    }
};

void* queueTestProducerMain(void* arg) {
    QueueTestThreadState& s = *static_cast<QueueTestThreadState*>(arg);
    std::printf("Thread%d\n", s.threadId);
    ProducerPacing pacing;
    while (s.produced < s.toProduce) {
        s.queue->push((s.threadId << 20) + s.produced);
        ++s.produced;
        pacing.step();
    }
    std::printf("T%dDone\n", s.threadId);
    return nullptr;
}

void* handOffTestProducerMain(void* arg) {
    QueueTestThreadState& s = *static_cast<QueueTestThreadState*>(arg);
    ProducerPacing pacing;
    while (s.produced < s.toProduce) {
        pacing.step();
        const int v = (s.threadId << 20) + s.produced;
        ++s.produced;
        onMainThreadVoid([v, &s] { ASSERT_EQ(v, s.nextConsumed()); }, TaskPriority::MainThreadHandoff);
    }
    onMainThreadVoid([&s] { s.doneProducing.send(Void()); }, TaskPriority::MainThreadHandoff);
    return nullptr;
}

constexpr int queueTestCounts[3] = { 1000000, 100000, 1000000 };

THREAD_HANDLE startQueueTestThread(void* (*func)(void*), QueueTestThreadState& s) {
    // Through the network when there is one; its startThread only forwards to
    // the platform's, which callers without a network use directly.
    return g_network ? g_network->startThread(func, &s, 0, nullptr) : startThread(func, &s, 0, nullptr);
}

} // namespace

TEST_CASE("flow/Net2/ThreadSafeQueue/Threaded") {
    noUnseed = true;
    ThreadSafeQueue<int> tq;
    QueueTestThreadState producers[3];
    int total = 0;
    for (int i = 0; i < 3; i++) {
        producers[i].threadId = i;
        producers[i].toProduce = queueTestCounts[i];
        producers[i].queue = &tq;
        total += queueTestCounts[i];
    }
    for (auto& s : producers)
        s.thread = startQueueTestThread(&queueTestProducerMain, s);

    int consumed = 0;
    while (consumed < total) {
        Optional<int> popped = tq.pop();
        if (!popped.present()) {
            sched_yield();
            continue;
        }
        const int v = popped.get();
        QueueTestThreadState& s = producers[v >> 20];
        ASSERT(v == s.nextConsumed());
        if (++consumed % 4 == 0)
            tq.canSleep();
    }

    for (auto& s : producers)
        waitThread(s.thread);
    for (auto& s : producers)
        s.checkDone();
    return Void();
}

TEST_CASE("noSim/flow/Net2/onMainThreadFIFO") {
    noUnseed = true;
    QueueTestThreadState producers[3];
    std::vector<Future<Void>> done;
    for (int i = 0; i < 3; i++) {
        producers[i].threadId = i;
        producers[i].toProduce = queueTestCounts[i];
        done.push_back(producers[i].doneProducing.getFuture());
    }
    for (auto& s : producers)
        s.thread = startQueueTestThread(&handOffTestProducerMain, s);

    co_await waitForAll(done);
    // Every hand-off made before the producers' last one has run by now; one
    // more round trip settles anything queued behind it.
    Promise<Void> signal;
    Future<Void> settled = signal.getFuture();
    g_network->onMainThread(std::move(signal), TaskPriority::MainThreadHandoff);
    co_await settled;

    for (auto& s : producers)
        waitThread(s.thread);
    for (auto& s : producers)
        s.checkDone();
}
