#include "flow/Net2.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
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

// Thresholds an operator gave glibc for this process stay as given.
bool mallocThresholdsSetByOperator() noexcept {
    if (getenv("MALLOC_TRIM_THRESHOLD_") != nullptr || getenv("MALLOC_MMAP_THRESHOLD_") != nullptr)
        return true;
    const char* tunables = getenv("GLIBC_TUNABLES");
    return tunables != nullptr && (strstr(tunables, "glibc.malloc.trim_threshold") != nullptr ||
                                   strstr(tunables, "glibc.malloc.mmap_threshold") != nullptr);
}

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
        ++network->countASIOEvents;
    } else if (sleepTime > 0 && (flags & 8) == 0) {
        threadYield();
    }
}

void ASIOReactor::react(int64_t tscDeadline) {
    sliceEnded = false;
    if (!asioContext.poll_one())
        return;
    ++network->countASIOEvents;
    // The clock is read only once a handler has run, so an idle poll costs
    // none; a handler takes longer than the read.
    const double sliceEnd = ::timer_monotonic() + reactSlice;
    for (;;) {
        if (timestampCounter() >= tscDeadline) {
            sliceEnded = true;
            return;
        }
        if (!asioContext.poll_one())
            return;
        ++network->countASIOEvents;
        if (::timer_monotonic() >= sliceEnd) {
            sliceEnded = true;
            return;
        }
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
    TraceEvent("Net2Starting");
    if (useMetrics)
        setGlobal(2, static_cast<void*>(&tdMetrics));
    setGlobal(20, static_cast<void*>(&metricCollection));
    chaosMetrics.clear();
    if (FLOW_KNOBS->ENABLE_CHAOS_FEATURES)
        setGlobal(chaosMetricsGlobalSlot, static_cast<void*>(&chaosMetrics));
    setGlobal(3, static_cast<void*>(networkConnections));
    setGlobal(6, static_cast<void*>(&reactor.asioContext));
    setGlobal(10, static_cast<void*>(&globalStringList));
    setGlobal(22, static_cast<void*>(&globalOptionalString));
    // Unconfigured until initTLS: TLS streams need a context to exist.
    currentSslContext.set(
        makeReference<ReferencedObject<boost::asio::ssl::context>>(std::in_place, boost::asio::ssl::context::tls));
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
    priorityMetric = int64_t(taskID);
}

void Net2::initMetrics() {
    bytesReceived.init("Net2.BytesReceived"_sr);
    countWriteProbes.init("Net2.CountWriteProbes"_sr);
    countReadProbes.init("Net2.CountReadProbes"_sr);
    countReads.init("Net2.CountReads"_sr);
    countWouldBlock.init("Net2.CountWouldBlock"_sr);
    countWrites.init("Net2.CountWrites"_sr);
    countRunLoop.init("Net2.CountRunLoop"_sr);
    countTasks.init("Net2.CountTasks"_sr);
    countYields.init("Net2.CountYields"_sr);
    countYieldBigStack.init("Net2.CountYieldBigStack"_sr);
    countYieldCalls.init("Net2.CountYieldCalls"_sr);
    countASIOEvents.init("Net2.CountASIOEvents"_sr);
    countYieldCallsTrue.init("Net2.CountYieldCallsTrue"_sr);
    countRunLoopProfilingSignals.init("Net2.CountRunLoopProfilingSignals"_sr);
    countTLSPolicyFailures.init("Net2.CountTLSPolicyFailures"_sr);
    priorityMetric.init("Net2.Priority"_sr);
    awakeMetric.init("Net2.Awake"_sr);
    Reference<EventMetric<SlowTaskDescriptor>> slowTask =
        EventMetric<SlowTaskDescriptor>::getOrCreateInstance("Net2.SlowTask"_sr, StringRef(), true);
    if (slowTask.getPtr() != slowTaskMetric.ref.getPtr())
        slowTaskMetric.ref = slowTask;
    countLaunchTime.init("Net2.CountLaunchTime"_sr);
    countReactTime.init("Net2.CountReactTime"_sr);
    taskQueue.countTimers.init("Net2.CountTimers"_sr);
    taskQueue.countCantSleep.init("Net2.CountCantSleep"_sr);
    taskQueue.countWontSleep.init("Net2.CountWontSleep"_sr);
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
        if (reinterpret_cast<intptr_t>(&local) < g_stackYieldLimit) {
            ++countYieldBigStack;
            return true;
        }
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
    ++countYieldCalls;
    if (taskID == TaskPriority::Yielding)
        taskID = currentTaskID;
    if (check_yield(taskID)) {
        ++countYieldCallsTrue;
        return delay(0, taskID);
    }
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
    ::trackAtPriority(networkInfo.networkMetrics, lastPriorityStats, priority, now);
}

void Net2::updateStarvationTracker(NetworkMetrics::PriorityStats& stats,
                                   TaskPriority newPriority,
                                   TaskPriority oldPriority,
                                   double now) {
    ::updateStarvationTracker(stats, newPriority, oldPriority, now);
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
    ++networkInfo.networkMetrics.slowTaskCounts[bin];

    slowTaskMetric->clocks = clocks;
    slowTaskMetric->duration = int64_t(duration * 1e9);
    slowTaskMetric->priority = int64_t(priority);
    slowTaskMetric->numYields = int64_t(passYields);
    slowTaskMetric->log(0);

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
    dnsCacheRefresher = coordinatorDNSCacheRefresh(this);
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
    ++countRunLoop;
    if (hook) {
        tscBegin = timestampCounter();
        taskBegin = passEnd;
        trackAtPriority(TaskPriority::LoopHook, taskBegin);
        hook();
        const double t = timer_monotonic();
        trackAtPriority(TaskPriority::LoopOverhead, t);
        countLaunchTime += t - taskBegin;
        checkForSlowTask(tscBegin, timestampCounter(), t - taskBegin, TaskPriority::LoopHook);
    }

    // Handlers the last poll left are ready work too: sleeping would only
    // arm the wake timer for run_one to return with the first of them.
    if (taskQueue.hasReadyTask() || reactor.handlersMayRemain()) {
        ++taskQueue.countWontSleep;
    } else if (!taskQueue.canSleep()) {
        // Hand-overs are queued or being pushed.
        ++taskQueue.countCantSleep;
    } else {
        // Sleep is announced: a producer that pushes from now on wakes the
        // reactor. With no timer the loop polls again at once.
        const double t = timer_monotonic();
        if (taskQueue.hasTimer()) {
            const double d = taskQueue.firstTimerAt() - t;
            if (d > 0) {
                trackAtPriority(TaskPriority::Sleeping, t);
                awakeMetric = false;
                priorityMetric = 0;
                reactor.sleep(d);
                awakeMetric = true;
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
    countReactTime += now - taskBegin;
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
        ++countTasks;
        const TaskQueue<PromiseTask>::OrderedTask entry = taskQueue.popReadyTask();
        currentTaskID = entry.taskID;
        priorityMetric = int64_t(currentTaskID);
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
            // Within the slice: a poll begun near its end would otherwise add
            // a whole poll's handlers to the pass. What it leaves runs first
            // in the next pass.
            reactor.react(tscEnd);
            sinceReact = 0;
        }
        ++tasksRun;

        const int64_t tscNow = timestampCounter();
        const double t = timer_monotonic();
        if (check_yield(TaskPriority::Max, tscNow)) {
            checkForSlowTask(tscBegin, tscNow, t - taskBegin, currentTaskID);
            taskBegin = t;
            ++countYields;
            return;
        }
        taskBegin = t;
        tscBegin = tscNow;
        if (!taskQueue.hasReadyTask())
            return;
    }
}

} // namespace N2

// glibc would hand a heap's free top back to the kernel once it passes
// 128 KiB (or twice the largest block it had mapped alone): each return (brk,
// madvise, munmap) flushes the TLB of every CPU the process's threads run on,
// milliseconds on a busy or virtual machine, and a handshake worker trimming
// its arena holds the arena's lock meanwhile, while the network thread,
// freeing a connection whose TLS state that worker allocated, waits for the
// lock. Setting the trim threshold turns glibc's own raising of the mapping
// threshold off, so blocks below 32 MiB, the most it would raise it to, come
// from the heaps, as they would after that raising. Process-wide, hence only
// when the program asks.
void keepFreedHeapMemoryForReuse() noexcept {
#if defined(__GLIBC__)
    if (N2::mallocThresholdsSetByOperator())
        return;
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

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

// ---- Stream connections -------------------------------------------------

#include <exception>
#include <optional>

#include <boost/container/static_vector.hpp>

#include "flow/DeterministicRandom.h"
#include "flow/Error.h"

namespace {

using boost::asio::ip::tcp;

// Checks that bound the memory a write hands to the kernel: they hold even
// when assertions are silenced.
[[noreturn]] void failLimitCheck(int limit, const char* file, int line) {
    throw internal_error_impl("limit", std::to_string(limit), ">", "0", "0", file, line);
}

tcp::endpoint endpointOf(const NetworkAddress& addr) {
    if (addr.ip.isV6())
        return tcp::endpoint(boost::asio::ip::address_v6(addr.ip.toV6(), 0), addr.port);
    return tcp::endpoint(boost::asio::ip::address_v4(addr.ip.toV4()), addr.port);
}

IPAddress ipOf(const boost::asio::ip::address& a) {
    if (a.is_v6())
        return IPAddress(a.to_v6().to_bytes());
    return IPAddress(a.to_v4().to_uint());
}

// The process (or the system) is out of descriptors or kernel memory: the
// listener stays readable, so an immediate retry would fail the same way.
bool isOutOfResources(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

constexpr std::chrono::milliseconds outOfResourcesAcceptPause{ 100 };

// Connections count into the process's network; one made on a bare
// io_context (no network yet) counts nowhere.
void countConnection(Int64MetricHandle N2::Net2::*metric, int64_t amount = 1) {
    if (N2::g_net2 != nullptr)
        (N2::g_net2->*metric) += amount;
}

void traceSocketError(const char* type, const UID& id, const NetworkAddress& peer, const boost::system::error_code& ec) {
    TraceEvent(SevWarn, type, id)
        .suppressFor(1.0)
        .detail("PeerAddr", peer)
        .detail("PeerAddress", peer)
        .detail("ErrorCode", ec.value())
        .detail("Message", ec.message());
}

} // namespace

namespace N2 {

namespace {

enum class Readiness { Read, Write };

// Counts the probe (a read or a write probe, by the slot that asked) and waits,
// on the TCP socket, for the readiness the stream's last step needs.
Future<Void> waitForSocket(FlowTcpSocket& socket,
                           Readiness probe,
                           Readiness until,
                           UID id,
                           const NetworkAddress& peer) {
    countConnection(probe == Readiness::Write ? &Net2::countWriteProbes : &Net2::countReadProbes);
    BindPromise ready(probe == Readiness::Write ? "N2_WriteProbeError" : "N2_ReadProbeError", id, peer);
    Future<Void> f = ready.getFuture();
    if (until == Readiness::Write)
        socket.async_write_some(boost::asio::null_buffers(), std::move(ready));
    else
        socket.async_read_some(boost::asio::null_buffers(), std::move(ready));
    return f;
}

} // namespace

BindPromise::BindPromise(const char* errorContext,
                         UID errorID,
                         NetworkAddress peerAddr,
                         boost::system::error_code* errorOut)
  : errorContext(errorContext), errorID(errorID), peerAddr(peerAddr), errorOut(errorOut) {}

BindPromise::BindPromise(AuditedEvent errorContext,
                         UID errorID,
                         NetworkAddress peerAddr,
                         boost::system::error_code* errorOut)
  : errorContext(errorContext), errorID(errorID), peerAddr(peerAddr), errorOut(errorOut) {}

void BindPromise::operator()(const boost::system::error_code& error, size_t) {
    if (!error) {
        promise.send(Void());
        return;
    }
    if (errorOut)
        *errorOut = error;
    {
        auto fill = [&](TraceEvent& ev) {
            ev.suppressFor(1.0)
                .detail("ErrorCode", error.value())
                .detail("ErrorMsg", error.message())
                .detail("BackgroundThread", false);
            // Values from this one up are the TLS library's packed codes,
            // which only its own text explains.
            if (error.value() >= 0x1000000)
                ev.detail("WhichMeans", TLSPolicy::ErrorString(error));
            if (peerAddr.isValid())
                ev.detail("PeerAddr", peerAddr).detail("PeerAddress", peerAddr);
        };
        if (const auto* audited = std::get_if<AuditedEvent>(&errorContext)) {
            TraceEvent ev(SevWarn, *audited, errorID);
            fill(ev);
        } else {
            TraceEvent ev(SevWarn, std::get<const char*>(errorContext), errorID);
            fill(ev);
        }
    }
    promise.sendError(connection_failed());
}

Connection::Connection(boost::asio::io_context& ioContext)
  : id(nondeterministicRandom()->randomUniqueID()), socket(ioContext) {}

Future<Reference<IConnection>> Connection::connect(boost::asio::io_context* ioContext, NetworkAddress addr) {
    Reference<Connection> self = makeReference<Connection>(*ioContext);
    self->peerAddress = addr;
    try {
        tcp::endpoint to = endpointOf(addr);
        BindPromise onConnected("N2_ConnectError", self->id, addr);
        Future<Void> connected = onConnected.getFuture();
        self->socket.async_connect(to, std::move(onConnected));
        co_await connected;
        self->init();
        co_return Reference<IConnection>(std::move(self));
    } catch (Error&) {
        self->closeSocket();
        throw;
    }
}

void Connection::init() {
    socket.non_blocking(true);
    if (FLOW_KNOBS->FLOW_TCP_NODELAY & 1)
        socket.set_option(tcp::no_delay(true));
    if (FLOW_KNOBS->FLOW_TCP_QUICKACK & 1)
        TraceEvent(SevWarn, "N2_InitWarn").detail("Message", "TCP_QUICKACK not supported");
    platform::setCloseOnExec(socket.native_handle());
}

void Connection::closeSocket() {
    boost::system::error_code ec;
    socket.close(ec);
    if (ec)
        TraceEvent(SevWarn, "N2_CloseError", id)
            .suppressFor(1.0)
            .detail("PeerAddr", peerAddress)
            .detail("PeerAddress", peerAddress)
            .detail("ErrorCode", ec.value())
            .detail("Message", ec.message());
}

size_t Connection::readSome(uint8_t* begin, uint8_t* end, boost::system::error_code& error) {
    return socket.read_some(boost::asio::mutable_buffer(begin, end - begin), error);
}

size_t Connection::writeSome(SendBuffer const* buffer, int limit, boost::system::error_code& error) {
    // Asio itself sends at most 64 buffers in one call; gathering no more keeps
    // the sequence on the stack.
    boost::container::static_vector<boost::asio::const_buffer, 64> buffers;
    for (SendBufferIterator it(buffer, limit), end; it != end && buffers.size() < buffers.capacity(); ++it)
        buffers.push_back(*it);
    return socket.write_some(buffers, error);
}

template <class Stream>
void StreamConnection<Stream>::onReadError(const boost::system::error_code& error) {
    traceSocketError("N2_ReadError", self().id, self().peerAddress, error);
    self().closeSocket();
}

template <class Stream>
void StreamConnection<Stream>::onWriteError(const boost::system::error_code& error) {
    traceSocketError("N2_WriteError", self().id, self().peerAddress, error);
    self().closeSocket();
}

template <class Stream>
Future<Void> StreamConnection<Stream>::onWritable() {
    Readiness until = self().writeWaitsForRead() ? Readiness::Read : Readiness::Write;
    return waitForSocket(self().socket, Readiness::Write, until, self().id, self().peerAddress);
}

template <class Stream>
Future<Void> StreamConnection<Stream>::onReadable() {
    if (self().readWaitsForWrite())
        return waitForSocket(self().socket, Readiness::Read, Readiness::Write, self().id, self().peerAddress);
    if (self().readableNow()) {
        // The bytes are above the socket: it may never signal them.
        countConnection(&Net2::countReadProbes);
        return Void();
    }
    return waitForSocket(self().socket, Readiness::Read, Readiness::Read, self().id, self().peerAddress);
}

template <class Stream>
int StreamConnection<Stream>::read(uint8_t* begin, uint8_t* end) {
    countConnection(&Net2::countReads);
    boost::system::error_code error;
    size_t size = self().readSome(begin, end, error);
    if (size > 0)
        countConnection(&Net2::bytesReceived, int64_t(size));
    if (error)
        return failedStep(error, &StreamConnection::onReadError);
    ASSERT(size);
    return int(size);
}

template <class Stream>
int StreamConnection<Stream>::write(SendBuffer const* buffer, int limit) {
    countConnection(&Net2::countWrites);
    boost::system::error_code error;
    size_t sent = self().writeSome(buffer, limit, error);
    if (error) {
        if (limit <= 0)
            failLimitCheck(limit, __FILE__, __LINE__);
        requireUnsentBytes(buffer);
        return failedStep(error, &StreamConnection::onWriteError);
    }
    ASSERT(sent);
    return int(sent);
}

template <class Stream>
int StreamConnection<Stream>::failedStep(const boost::system::error_code& error,
                                         void (StreamConnection::*onError)(const boost::system::error_code&)) {
    if (error == boost::asio::error::would_block) {
        countConnection(&Net2::countWouldBlock);
        return 0;
    }
    (this->*onError)(error);
    throw connection_failed();
}

template class StreamConnection<Connection>;

Listener::Listener(boost::asio::io_context& ioContext, NetworkAddress listenAddress)
  : ioContext(ioContext), listenAddress(listenAddress), acceptor(ioContext) {
    tcp::endpoint at = endpointOf(listenAddress);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(128);
    if (listenAddress.port == 0) {
        tcp::endpoint bound = acceptor.local_endpoint();
        this->listenAddress = NetworkAddress(ipOf(bound.address()), bound.port(), true, false, false);
    }
    platform::setCloseOnExec(acceptor.native_handle());
}

// Shared by an accept's coroutine and its completion handler, so that the
// socket accepted into and the peer endpoint outlive a dropped accept().
struct AcceptState : ReferenceCounted<AcceptState> {
    Reference<Connection> connection;
    tcp::endpoint peer;
    boost::system::error_code error;
    std::optional<boost::asio::steady_timer> pause;
};

Future<Reference<IConnection>> Listener::finishAccept(Reference<AcceptState> state, Future<Void> accepted) {
    try {
        co_await accepted;
        Reference<Connection> conn = state->connection;
        conn->peerAddress = NetworkAddress(ipOf(state->peer.address()), state->peer.port(), false, false, false);
        conn->init();
        co_return Reference<IConnection>(std::move(conn));
    } catch (...) {
        state->connection->closeSocket();
        throw;
    }
}

Future<Reference<IConnection>> Listener::accept() {
    Reference<AcceptState> state = makeReference<AcceptState>();
    state->connection = makeReference<Connection>(ioContext);
    BindPromise onAccepted("N2_AcceptError", UID(), NetworkAddress(), &state->error);
    Future<Void> accepted = onAccepted.getFuture();
    auto handler = [state, onAccepted = std::move(onAccepted)](const boost::system::error_code& ec) mutable {
        if (!isOutOfResources(ec)) {
            onAccepted(ec, 0);
            return;
        }
        // The listener stays readable while the process lacks descriptors or
        // memory: failing at once would let a retrying accept loop spin.
        state->pause.emplace(state->connection->socket.get_executor(), outOfResourcesAcceptPause);
        state->pause->async_wait([state, onAccepted = std::move(onAccepted), ec](const boost::system::error_code&) mutable {
            onAccepted(ec, 0);
        });
    };
    acceptor.async_accept(state->connection->socket, state->peer, std::move(handler));
    return finishAccept(std::move(state), std::move(accepted));
}

Future<Reference<IConnection>> connectStream(boost::asio::io_context& ioContext,
                                             bool disablePlainText,
                                             NetworkAddress toAddr,
                                             FlowTcpSocket* existingSocket) {
    if (toAddr.isTLS())
        throw unsupported_operation();
    if (disablePlainText) {
        TraceEvent(SevError, "PlainTextConnectionDisabled").detail("toAddr", toAddr);
        throw connection_failed();
    }
    ASSERT(existingSocket == nullptr);
    return Connection::connect(&ioContext, toAddr);
}

namespace {

// Turns what building a listener raises into the network's listen errors,
// with a "Net2ListenError" event.
template <class MakeListener>
Reference<IListener> mapListenErrors(MakeListener&& makeListener) {
    try {
        return makeListener();
    } catch (boost::system::system_error& e) {
        Error mapped = Error(error_code_bind_failed);
        if (e.code() == boost::asio::error::address_in_use)
            mapped = Error(error_code_address_in_use);
        else if (e.code() == boost::system::errc::address_not_available)
            mapped = Error(error_code_invalid_local_address);
        TraceEvent("Net2ListenError").error(mapped).detail("Message", e.what());
        throw mapped;
    } catch (Error& e) {
        TraceEvent("Net2ListenError").error(e);
        throw;
    } catch (std::exception& e) {
        Error mapped = Error(error_code_unknown_error);
        TraceEvent("Net2ListenError").error(mapped).detail("Message", e.what());
        throw mapped;
    } catch (...) {
        Error mapped = Error(error_code_unknown_error);
        TraceEvent("Net2ListenError").error(mapped);
        throw mapped;
    }
}

} // namespace

Reference<IListener> listenStream(boost::asio::io_context& ioContext, NetworkAddress localAddr) {
    if (localAddr.isTLS())
        throw unsupported_operation();
    return mapListenErrors([&] { return Reference<IListener>(new Listener(ioContext, localAddr)); });
}

} // namespace N2

namespace N2 {

Future<Reference<IConnection>> Net2::connect(NetworkAddress toAddr, FlowTcpSocket* existingSocket) {
    if (toAddr.isTLS())
        return connectExternalWithHostname(toAddr, std::string(), existingSocket);
    return connectStream(reactor.asioContext, tlsConfig.getDisablePlainTextConnection(), toAddr, existingSocket);
}

Future<Reference<IConnection>> Net2::connectExternal(NetworkAddress toAddr) {
    return connect(toAddr, nullptr);
}

Future<Reference<IConnection>> Net2::connectExternalWithHostname(NetworkAddress toAddr,
                                                                 const std::string& host,
                                                                 FlowTcpSocket* existingSocket) {
    // The host name only matters to a secured stream's certificate check.
    if (!toAddr.isTLS())
        return connect(toAddr, existingSocket);
    initTLS(ETLSInitState::Connect);
    return SSLConnection::connect(&reactor.asioContext, currentSslContext.get(), toAddr, existingSocket, host);
}

Reference<IListener> Net2::listen(NetworkAddress localAddr) {
    if (!localAddr.isTLS())
        return listenStream(reactor.asioContext, localAddr);
    return mapListenErrors([&] {
        initTLS(ETLSInitState::Listen);
        return Reference<IListener>(new SSLListener(reactor.asioContext, &currentSslContext, localAddr));
    });
}

} // namespace N2

// ---------------------------------------------------------------------------
// Names: resolution, the DNS cache and its refresh, the address check

#include <condition_variable>
#include <list>
#include <mutex>

namespace N2 {

LookupFunction testResolver = nullptr;

ResolvedEntries systemLookup(const std::string& host, const std::string& service) {
    // The blocking resolver needs a context to exist, not to run: it calls
    // the system resolver on this thread.
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    ResolvedEntries answer;
    const auto results = resolver.resolve(host, service, answer.error);
    for (const auto& entry : results)
        answer.entries.push_back(entry.endpoint());
    return answer;
}

// One queued, running or answered lookup. The host, service and function are
// fixed before it is queued; `entries` is written by the pool thread that
// runs it, under the mutex, before it moves to `answered`.
struct ResolverPoolLookup {
    uint64_t id;
    std::string host;
    std::string service;
    LookupFunction lookup;
    // Network thread only.
    Promise<ResolvedEntries> answer;
    ResolvedEntries entries;
};

struct ResolverPool::State {
    explicit State(boost::asio::io_context& ioContext) : ioContext(ioContext) {}

    boost::asio::io_context& ioContext;
    std::mutex mutex;
    std::condition_variable wake;
    // Lookups move between these by splicing, which never allocates or
    // destroys one: a lookup (and the promise in it) is only destroyed on the
    // network thread.
    std::list<ResolverPoolLookup> queued;
    std::list<ResolverPoolLookup> running;
    std::list<ResolverPoolLookup> answered;
    // Threads waiting for a lookup.
    size_t idleThreads = 0;
    // A delivery handler is posted and has not yet taken `answered`.
    bool deliveryPosted = false;
    bool stopping = false;

    // Network thread, from the posted handler: sends every answer taken.
    static void deliver(const std::shared_ptr<State>& self) {
        std::list<ResolverPoolLookup> taken;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            taken.splice(taken.end(), self->answered);
            self->deliveryPosted = false;
        }
        // Unlocked: a waiter resumed here may start or cancel lookups.
        for (ResolverPoolLookup& l : taken)
            l.answer.send(std::move(l.entries));
    }
};

ResolverPool::Ticket& ResolverPool::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        cancel();
        state = std::move(other.state);
        id = other.id;
    }
    return *this;
}

void ResolverPool::Ticket::cancel() noexcept {
    if (!state)
        return;
    std::list<ResolverPoolLookup> dropped;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        auto it = std::find_if(
            state->queued.begin(), state->queued.end(), [this](const ResolverPoolLookup& l) { return l.id == id; });
        if (it != state->queued.end())
            dropped.splice(dropped.end(), state->queued, it);
    }
    state.reset();
}

ResolverPool::ResolverPool(boost::asio::io_context& ioContext, size_t maxThreads)
  : state(std::make_shared<State>(ioContext)), maxThreads(std::max<size_t>(maxThreads, 1)) {}

ResolverPool::~ResolverPool() {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopping = true;
    }
    state->wake.notify_all();
    for (std::thread& t : threads)
        t.join();
    // Every thread has returned, so nothing runs; what is queued or answered
    // but undelivered is dropped here, on the network thread.
    std::list<ResolverPoolLookup> dropped;
    std::lock_guard<std::mutex> lock(state->mutex);
    dropped.splice(dropped.end(), state->queued);
    dropped.splice(dropped.end(), state->answered);
}

ResolverPool::Ticket ResolverPool::start(std::string host,
                                         std::string service,
                                         LookupFunction lookup,
                                         Promise<ResolvedEntries> answer) {
    std::list<ResolverPoolLookup> node;
    const uint64_t id = nextId++;
    node.push_back(ResolverPoolLookup{ id, std::move(host), std::move(service), lookup, std::move(answer), {} });
    bool wantThread;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->queued.splice(state->queued.end(), node);
        wantThread = state->queued.size() > state->idleThreads && threads.size() < maxThreads;
    }
    state->wake.notify_one();
    Ticket ticket;
    ticket.state = state;
    ticket.id = id;
    if (wantThread) {
        try {
            threads.emplace_back(&ResolverPool::threadMain, state);
        } catch (const std::exception&) {
            // The threads already running will take it; with none, nothing
            // ever would.
            if (threads.empty())
                throw lookup_failed();
        }
    }
    return ticket;
}

void ResolverPool::threadMain(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        ++state->idleThreads;
        state->wake.wait(lock, [&] { return state->stopping || !state->queued.empty(); });
        --state->idleThreads;
        if (state->stopping)
            return;
        const auto it = state->queued.begin();
        state->running.splice(state->running.end(), state->queued, it);
        lock.unlock();

        ResolvedEntries entries;
        try {
            entries = it->lookup(it->host, it->service);
        } catch (...) {
            entries = ResolvedEntries();
            entries.error = boost::asio::error::no_memory;
        }

        lock.lock();
        it->entries = std::move(entries);
        state->answered.splice(state->answered.end(), state->running, it);
        if (state->stopping || state->deliveryPosted)
            continue;
        state->deliveryPosted = true;
        lock.unlock();
        try {
            // The handler holds the state, not the pool: it may outlive the
            // pool, though never the context it is queued in.
            boost::asio::post(state->ioContext, [state] { State::deliver(state); });
            lock.lock();
        } catch (...) {
            // Left in `answered` for the next completion to post.
            lock.lock();
            state->deliveryPosted = false;
        }
    }
}

namespace {

IPAddress toIPAddress(const boost::asio::ip::address& address) {
    if (address.is_v4())
        return IPAddress(address.to_v4().to_uint());
    return IPAddress(address.to_v6().to_bytes());
}

// Resolved addresses are private, without TLS and not from a host name; the
// caller adds what it needs.
std::vector<NetworkAddress> toNetworkAddresses(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                                               bool skipV6Loopback) {
    std::vector<NetworkAddress> addresses;
    for (const boost::asio::ip::tcp::endpoint& endpoint : endpoints) {
        const boost::asio::ip::address address = endpoint.address();
        if (!address.is_v4() && skipV6Loopback && address.to_v6() == boost::asio::ip::address_v6::loopback())
            continue;
        addresses.emplace_back(toIPAddress(address), endpoint.port());
    }
    return addresses;
}

LookupFunction currentLookup() {
    return testResolver != nullptr ? testResolver : &systemLookup;
}

} // namespace

Future<std::vector<NetworkAddress>> resolveTCPEndpoint_impl(Net2* network, std::string host, std::string service) {
    if (!isServiceInPortRange(service))
        throw connection_string_invalid();
    Promise<ResolvedEntries> answered;
    Future<ResolvedEntries> answer = answered.getFuture();
    // Destroyed with the frame: a cancelled resolution drops its lookup if no
    // thread has taken it yet.
    ResolverPool::Ticket ticket = network->resolvers.start(host, service, currentLookup(), std::move(answered));
    const ResolvedEntries entries = co_await answer;
    std::vector<NetworkAddress> addresses;
    if (!entries.error)
        addresses = toNetworkAddresses(entries.entries, true);
    if (addresses.empty())
        throw lookup_failed();
    co_return addresses;
}

Future<std::vector<NetworkAddress>> Net2::resolveTCPEndpoint(const std::string& host, const std::string& service) {
    return resolveTCPEndpoint_impl(this, host, service);
}

std::vector<NetworkAddress> Net2::resolveTCPEndpointBlocking(const std::string& host, const std::string& service) {
    if (!isServiceInPortRange(service))
        throw connection_string_invalid();
    std::vector<NetworkAddress> addresses;
    try {
        const ResolvedEntries answer = currentLookup()(host, service);
        if (answer.error)
            throw lookup_failed();
        addresses = toNetworkAddresses(answer.entries, false);
    } catch (...) {
        // Whatever failed (the lookup, memory), the caller sees a failed lookup.
        throw lookup_failed();
    }
    if (addresses.empty())
        throw lookup_failed();
    return addresses;
}

Future<std::vector<NetworkAddress>> cacheResolvedTCPEndpoint(DNSCache* cache,
                                                             std::string host,
                                                             std::string service,
                                                             Future<std::vector<NetworkAddress>> resolved) {
    std::vector<NetworkAddress> addresses = co_await resolved;
    cache->add(host, service, addresses);
    co_return addresses;
}

Future<std::vector<NetworkAddress>> Net2::resolveTCPEndpointWithDNSCache(const std::string& host,
                                                                         const std::string& service) {
    if (!FLOW_KNOBS->ENABLE_COORDINATOR_DNS_CACHE)
        return resolveTCPEndpoint(host, service);
    if (Optional<std::vector<NetworkAddress>> cached = dnsCache.find(host, service); cached.present())
        return cached.get();
    return cacheResolvedTCPEndpoint(&dnsCache, host, service, resolveTCPEndpoint(host, service));
}

std::vector<NetworkAddress> Net2::resolveTCPEndpointBlockingWithDNSCache(const std::string& host,
                                                                         const std::string& service) {
    const bool useCache = FLOW_KNOBS->ENABLE_COORDINATOR_DNS_CACHE;
    if (useCache) {
        if (Optional<std::vector<NetworkAddress>> cached = dnsCache.find(host, service); cached.present())
            return cached.get();
    }
    std::vector<NetworkAddress> addresses = resolveTCPEndpointBlocking(host, service);
    if (useCache)
        dnsCache.add(host, service, addresses);
    return addresses;
}

Future<Void> coordinatorDNSCacheRefresh(Net2* network) {
    if (!FLOW_KNOBS->ENABLE_COORDINATOR_DNS_CACHE)
        co_return;
    for (;;) {
        co_await network->delay(FLOW_KNOBS->COORDINATOR_DNS_CACHE_REFRESH_INTERVAL, TaskPriority::TimerWakeup);
        // Keys added during the pass wait for the next one.
        const std::vector<std::string> keys = network->dnsCache.getKeys();
        for (const std::string& key : keys) {
            const size_t colon = key.find(':');
            if (colon == std::string::npos)
                continue;
            const std::string host = key.substr(0, colon);
            const std::string service = key.substr(colon + 1);
            const Optional<double> lastAccess = network->dnsCache.getLastAccess(host, service);
            const double secondsSinceLastAccess = network->now() - (lastAccess.present() ? lastAccess.get() : 0.0);
            if (secondsSinceLastAccess > FLOW_KNOBS->COORDINATOR_DNS_CACHE_TTL) {
                network->dnsCache.remove(host, service);
                TraceEvent("DNSCacheEntryEvicted")
                    .detail("Host", host)
                    .detail("Service", service)
                    .detail("SecondsSinceLastAccess", secondsSinceLastAccess);
                continue;
            }
            try {
                std::vector<NetworkAddress> addresses = co_await resolveTCPEndpoint_impl(network, host, service);
                network->dnsCache.update(host, service, addresses);
            } catch (const Error& e) {
                if (e.code() == error_code_operation_cancelled)
                    throw;
                TraceEvent(SevWarn, "DNSCacheRefreshFailed").error(e).detail("Host", host).detail("Service", service);
            }
        }
    }
}

bool Net2::isAddressOnThisHost(const NetworkAddress& address) const {
    if (auto it = addressOnHostCache.find(address.ip); it != addressOnHostCache.end())
        return it->second;
    if (addressOnHostCache.size() > 50000)
        addressOnHostCache.clear();

    // Connecting a datagram socket sends nothing: it only makes the system
    // pick the route, and with it the local address.
    boost::asio::io_context ioContext;
    boost::asio::ip::udp::socket socket(ioContext);
    boost::asio::ip::address destination;
    if (address.ip.isV6())
        destination = boost::asio::ip::address_v6(address.ip.toV6());
    else
        destination = boost::asio::ip::address_v4(address.ip.toV4());
    socket.connect(boost::asio::ip::udp::endpoint(destination, 1));
    const boost::asio::ip::address local = socket.local_endpoint().address();
    socket.close();
    bool onHost;
    if (address.ip.isV6())
        onHost = local.to_v6().to_bytes() == address.ip.toV6();
    else
        onHost = local.to_v4().to_uint() == address.ip.toV4();
    if (onHost)
        TraceEvent("AddressIsOnHost").detail("Address", address);
    addressOnHostCache[address.ip] = onHost;
    return onHost;
}

void Net2::addMockTCPEndpoint(const std::string&, const std::string&, const std::vector<NetworkAddress>&) {
    throw operation_failed();
}

void Net2::removeMockTCPEndpoint(const std::string&, const std::string&) {
    throw operation_failed();
}

void Net2::parseMockDNSFromString(const std::string&) {
    throw operation_failed();
}

std::string Net2::convertMockDNSToString() {
    throw operation_failed();
}


// ---------------------------------------------------------------------------
// Datagram sockets

// The completion of a datagram transfer: success sends the byte count,
// failure traces a SevWarn event of the given type and id (one a second per
// type) and sends connection_failed. It owns the transfer's datagram buffer
// and, for receiveFrom, the sender's endpoint, so that both live until the
// completion has been handled. Dropped unrun, its waiters see broken_promise.
class ReadPromise {
public:
    ReadPromise(const char* errorContext,
                UID errorID,
                std::shared_ptr<const void> buffer,
                std::shared_ptr<boost::asio::ip::udp::endpoint> endpoint = nullptr)
      : errorContext(errorContext), errorID(errorID), endpoint(std::move(endpoint)), buffer(std::move(buffer)) {}
    ReadPromise(ReadPromise&&) noexcept = default;
    ReadPromise& operator=(ReadPromise&&) = delete;

    Future<int> getFuture() const { return promise.getFuture(); }

    void operator()(const boost::system::error_code& error, size_t bytesTransferred) noexcept {
        try {
            if (!error) {
                promise.send(int(bytesTransferred));
                return;
            }
            TraceEvent(SevWarn, errorContext, errorID)
                .suppressFor(1.0)
                .detail("ErrorCode", error.value())
                .detail("Message", error.message());
            promise.sendError(connection_failed());
        } catch (const Error& e) {
            if (promise.canBeSet())
                promise.sendError(e);
        } catch (...) {
            if (promise.canBeSet())
                promise.sendError(Error(error_code_unknown_error));
        }
    }

private:
    Promise<int> promise;
    const char* errorContext;
    UID errorID;
    std::shared_ptr<boost::asio::ip::udp::endpoint> endpoint;
    std::shared_ptr<const void> buffer;
};

namespace {

boost::asio::ip::address toAsioAddress(const IPAddress& ip) {
    if (ip.isV6())
        return boost::asio::ip::address_v6(ip.toV6());
    return boost::asio::ip::address_v4(ip.toV4());
}

boost::asio::ip::udp::endpoint udpEndpoint(const NetworkAddress& address) {
    return boost::asio::ip::udp::endpoint(toAsioAddress(address.ip), address.port);
}

// No datagram is larger: its length field has 16 bits.
constexpr size_t maxDatagramBytes = 65535;

// A receive's own buffer: as large as the caller's, up to the largest
// datagram, and not cleared, since only the bytes received are read from it.
struct DatagramBuffer {
    DatagramBuffer(uint8_t* begin, uint8_t* end)
      : size(std::min(size_t(end - begin), maxDatagramBytes)), bytes(std::make_shared_for_overwrite<uint8_t[]>(size)) {}
    boost::asio::mutable_buffer asio() const { return boost::asio::buffer(bytes.get(), size); }

    size_t size;
    std::shared_ptr<uint8_t[]> bytes;
};

// Copies a received datagram to the caller, while the caller still holds the
// future: a dropped receive is cancelled here and writes nothing.
Future<int> deliverDatagram(Future<int> received,
                            std::shared_ptr<uint8_t[]> datagram,
                            uint8_t* begin,
                            std::shared_ptr<boost::asio::ip::udp::endpoint> from,
                            NetworkAddress* sender) {
    const int bytes = co_await received;
    std::copy(datagram.get(), datagram.get() + bytes, begin);
    if (sender != nullptr && from != nullptr) {
        sender->ip = toIPAddress(from->address());
        sender->port = from->port();
    }
    if (bytes > 0 && g_net2 != nullptr)
        g_net2->udpReceivedBytes += bytes;
    co_return bytes;
}

// Counts into the network's metric; a socket outliving every network counts
// nowhere.
void countUdp(Int64MetricHandle Net2::*metric, int64_t amount = 1) {
    if (g_net2 != nullptr)
        (g_net2->*metric) += amount;
}

} // namespace

// A datagram socket on the network's io_context. Network thread only.
class UDPSocket final : public IUDPSocket, public ThreadUnsafeReferenceCounted<UDPSocket> {
public:
    // Opens a socket of the family. Throws boost::system::system_error.
    UDPSocket(boost::asio::io_context& ioContext, bool isV6)
      : id(nondeterministicRandom()->randomUniqueID()),
        socket(ioContext, isV6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4()) {}

    static Future<Reference<IUDPSocket>> connect(boost::asio::io_context* ioContext,
                                                 Optional<NetworkAddress> toAddress,
                                                 bool isV6);

    void addref() override { ThreadUnsafeReferenceCounted<UDPSocket>::addref(); }
    void delref() override { ThreadUnsafeReferenceCounted<UDPSocket>::delref(); }
    void close() override { closeSocket(); }

    Future<int> send(uint8_t const* begin, uint8_t const* end) override {
        countUdp(&Net2::udpSendCount);
        auto datagram = std::make_shared<std::vector<uint8_t>>(begin, end);
        ReadPromise completion("N2_UDPWriteError", id, datagram);
        Future<int> sent = completion.getFuture();
        socket.async_send(boost::asio::buffer(*datagram), std::move(completion));
        return sent;
    }

    Future<int> sendTo(uint8_t const* begin, uint8_t const* end, NetworkAddress const& peer) override {
        countUdp(&Net2::udpSendCount);
        auto datagram = std::make_shared<std::vector<uint8_t>>(begin, end);
        ReadPromise completion("N2_UDPWriteError", id, datagram);
        Future<int> sent = completion.getFuture();
        socket.async_send_to(boost::asio::buffer(*datagram), udpEndpoint(peer), std::move(completion));
        return sent;
    }

    Future<int> receive(uint8_t* begin, uint8_t* end) override {
        countUdp(&Net2::udpReceiveCount);
        const DatagramBuffer datagram(begin, end);
        ReadPromise completion("N2_UDPReadError", id, datagram.bytes);
        Future<int> received = completion.getFuture();
        socket.async_receive(datagram.asio(), std::move(completion));
        return deliverDatagram(received, datagram.bytes, begin, nullptr, nullptr);
    }

    Future<int> receiveFrom(uint8_t* begin, uint8_t* end, NetworkAddress* sender) override {
        countUdp(&Net2::udpReceiveCount);
        const DatagramBuffer datagram(begin, end);
        auto from = std::make_shared<boost::asio::ip::udp::endpoint>();
        ReadPromise completion("N2_UDPReadFromError", id, datagram.bytes, from);
        Future<int> received = completion.getFuture();
        socket.async_receive_from(datagram.asio(), *from, std::move(completion));
        return deliverDatagram(received, datagram.bytes, begin, from, sender);
    }

    void bind(NetworkAddress const& addr) override {
        boost::system::error_code ec;
        if (socket.is_open())
            socket.bind(udpEndpoint(addr), ec);
        if (!socket.is_open() || ec) {
            // Compared by symbolic value: the numbers differ between systems.
            Error x = !socket.is_open()                                       ? Error(error_code_bind_failed)
                      : ec == boost::system::errc::address_in_use            ? Error(error_code_address_in_use)
                      : ec == boost::system::errc::address_not_available     ? Error(error_code_invalid_local_address)
                                                                              : Error(error_code_bind_failed);
            TraceEvent(SevWarnAlways, "Net2UDPBindError", id).error(x);
            throw x;
        }
        bound = true;
    }

    UID getDebugID() const override { return id; }

    NetworkAddress localAddress() const override {
        const boost::asio::ip::udp::endpoint local = socket.local_endpoint();
        return NetworkAddress(toIPAddress(local.address()), local.port(), bound, false);
    }

    int native_handle() override { return socket.native_handle(); }

private:
    void closeSocket() {
        boost::system::error_code ec;
        socket.close(ec);
        if (ec)
            TraceEvent(SevWarn, "N2_CloseError", id)
                .suppressFor(1.0)
                .detail("ErrorCode", ec.value())
                .detail("Message", ec.message());
    }

    void init() {
        socket.non_blocking(true);
        platform::setCloseOnExec(socket.native_handle());
    }

    UID id;
    boost::asio::ip::udp::socket socket;
    bool bound = false;
};

Future<Reference<IUDPSocket>> UDPSocket::connect(boost::asio::io_context* ioContext,
                                                 Optional<NetworkAddress> toAddress,
                                                 bool isV6) {
    Reference<UDPSocket> self(new UDPSocket(*ioContext, isV6));
    ASSERT(!toAddress.present() || toAddress.get().ip.isV6() == isV6);
    if (!toAddress.present()) {
        // Left blocking, as specified for unconnected sockets, but not
        // inherited by child processes: nothing relies on that.
        platform::setCloseOnExec(self->socket.native_handle());
        co_return Reference<IUDPSocket>(self);
    }
    try {
        BindPromise connected("N2_UDPConnectError", self->id, toAddress.get());
        Future<Void> done = connected.getFuture();
        self->socket.async_connect(udpEndpoint(toAddress.get()), std::move(connected));
        co_await done;
        self->init();
        co_return Reference<IUDPSocket>(self);
    } catch (...) {
        self->closeSocket();
        throw;
    }
}

Future<Reference<IUDPSocket>> Net2::createUDPSocket(NetworkAddress toAddr) {
    return UDPSocket::connect(&reactor.asioContext, toAddr, toAddr.ip.isV6());
}

Future<Reference<IUDPSocket>> Net2::createUDPSocket(bool isV6) {
    return UDPSocket::connect(&reactor.asioContext, Optional<NetworkAddress>(), isV6);
}

} // namespace N2

TEST_CASE("/flow/Net2/DNSCacheArgumentLifetime") {
    DNSCache cache;
    std::string host = "original-host";
    std::string service = "4500";
    Promise<std::vector<NetworkAddress>> resolved;
    Future<std::vector<NetworkAddress>> result = N2::cacheResolvedTCPEndpoint(&cache, host, service, resolved.getFuture());
    ASSERT(!result.isReady());

    host = "overwritten-host";
    service = "overwritten-service";
    const std::vector<NetworkAddress> addresses = { NetworkAddress::parse("127.0.0.1:4500") };
    resolved.send(addresses);

    ASSERT(result.isReady());
    ASSERT(result.get() == addresses);
    Optional<std::vector<NetworkAddress>> original = cache.find("original-host", "4500");
    ASSERT(original.present() && original.get() == addresses);
    ASSERT(!cache.find(host, service).present());
    return Void();
}

// ---- TLS set-up, streams, listener and handshakes --------------------------

#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>

namespace N2 {

namespace {

using boost::asio::ip::tcp;
using HandshakeType = boost::asio::ssl::stream_base::handshake_type;

SimpleCounter<long long>* counter(const char* name) {
    return SimpleCounter<long long>::makeCounter(name);
}

// One TLS write never passes more to the stream than this.
constexpr int maxTLSWriteBytes = 2016;

void eraseThrottleEntry(Net2& net, std::map<ThrottleKey, std::pair<int, double>>::iterator it) {
    net.handshakeThrottleExpiry.erase({ it->second.second, it->first });
    net.networkInfo.handshakeThrottle.erase(it);
}

} // namespace

// ---- TLS set-up in the network ----

std::function<void()> Net2::policyFailureCallback() {
    // A raw pointer, not a reference to the network: the callback runs on
    // handshake threads, where no counted reference may be copied.
    std::atomic<int64_t>* failures = &tlsPolicyFailures;
    return [failures] { failures->fetch_add(1, std::memory_order_relaxed); };
}

void Net2::updateTLSPolicyFailureMetric() {
    countTLSPolicyFailures = tlsPolicyFailures.load(std::memory_order_relaxed);
}

void Net2::initTLS(ETLSInitState target) {
    if (tlsStage >= target)
        return;
    if (tlsStage == ETLSInitState::Uninitialized) {
        std::function<void()> onPolicyFailure = policyFailureCallback();
        // Not an Error when it fails: passes through without the event.
        boost::asio::ssl::context context(boost::asio::ssl::context::tls);
        try {
            LoadedTLSConfig loaded = tlsConfig.loadSync();
            std::string verifyPeers;
            for (const std::string& rule : loaded.getVerifyPeers()) {
                if (!verifyPeers.empty())
                    verifyPeers += "|";
                verifyPeers += rule;
            }
            TraceEvent("Net2TLSConfig")
                .detail("CAPath", tlsConfig.getCAPathSync())
                .detail("CertificatePath", tlsConfig.getCertificatePathSync())
                .detail("KeyPath", tlsConfig.getKeyPathSync())
                .detail("HasPassword", !loaded.getPassword().empty())
                .detail("VerifyPeers", verifyPeers)
                .detail("DisablePlainTextConnection", tlsConfig.getDisablePlainTextConnection());
            LoadedTLSConfig applied = tlsConfig.loadSync();
            ConfigureSSLContext(applied, context);
            Reference<TLSPolicy> policy = makeReference<TLSPolicy>(applied, onPolicyFailure);
            // Nothing is published before every step succeeded: a context
            // that failed part-way is dropped unused.
            tlsPolicy = std::move(policy);
            currentSslContext.set(makeReference<ReferencedObject<boost::asio::ssl::context>>(std::move(context)));
        } catch (Error& e) {
            TraceEvent("Net2TLSInitError").error(e);
            flushTraceFileVoid();
            throw;
        }
        certificateReloader = reloadCertificatesOnChange(tlsConfig, onPolicyFailure, &currentSslContext, &tlsPolicy);
    }
    if (target >= ETLSInitState::Connect) {
        const bool listening = target == ETLSInitState::Listen;
        const int wanted =
            listening ? FLOW_KNOBS->TLS_SERVER_HANDSHAKE_THREADS : FLOW_KNOBS->TLS_CLIENT_HANDSHAKE_THREADS;
        const bool useWorkers = FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS;
        const int toStart = wanted - handshakeThreadsStarted;
        if (toStart > 0) {
            // Threads of the other kind would have no pool to join, or would
            // split the handshakes between two dispatch paths.
            if (handshakeThreadsStarted > 0) {
                ASSERT(useWorkers == handshakeThreadsAreWorkers);
                if (useWorkers != handshakeThreadsAreWorkers)
                    throw Error(error_code_internal_error);
            }
            if (handshakeThreadsStarted == 0) {
                handshakeThreadsAreWorkers = useWorkers;
                if (!useWorkers)
                    handshakePool = createGenericThreadPool(FLOW_KNOBS->TLS_HANDSHAKE_THREAD_STACKSIZE, 10);
            }
            for (int i = 0; i < toStart; ++i) {
                // Counted once it exists: a worker whose poller cannot be made
                // starts no thread.
                if (useWorkers)
                    handshakeWorkers.push_back(new TLSHandshakeWorker(FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT));
                else
                    handshakePool->addThread(new SSLHandshakerThread(), "ryx-ssl-connect");
                ++handshakeThreadsStarted;
            }
        }
        TraceEvent("TLSHandshakeSettings")
            .detail("TargetState", listening ? "Listen" : "Connect")
            .detail("HandshakeThreads", handshakeThreadsStarted)
            .detail("NonblockingWorkers", !handshakeWorkers.empty())
            .detail("DisableMainThreadHandshake", FLOW_KNOBS->DISABLE_MAINTHREAD_TLS_HANDSHAKE);
    }
    tlsStage = target;
}

// ---- Handshake throttle ----

bool isHandshakeThrottled(const ThrottleKey& key, int attempts) {
    Net2& net = *g_net2;
    auto& throttle = net.networkInfo.handshakeThrottle;
    auto it = throttle.find(key);
    if (it == throttle.end())
        return false;
    if (it->second.second <= net.now()) {
        eraseThrottleEntry(net, it);
        return false;
    }
    return it->second.first >= attempts;
}

void recordThrottledFailure(const ThrottleKey& key, double windowSeconds) {
    Net2& net = *g_net2;
    auto& throttle = net.networkInfo.handshakeThrottle;
    auto& expiry = net.handshakeThrottleExpiry;
    const double now = net.now();
    // Entries of peers that never return would otherwise stay for ever; each
    // is swept once, so the sweep costs O(log n) per insert over time.
    while (!expiry.empty() && expiry.begin()->first <= now) {
        auto it = throttle.find(expiry.begin()->second);
        if (it != throttle.end() && it->second.second == expiry.begin()->first)
            throttle.erase(it);
        expiry.erase(expiry.begin());
    }
    auto it = throttle.find(key);
    if (it != throttle.end()) {
        if (it->second.second > now) {
            ++it->second.first;
            return;
        }
        eraseThrottleEntry(net, it);
    }
    while (throttle.size() >= maxHandshakeThrottleEntries && !expiry.empty()) {
        auto nearest = throttle.find(expiry.begin()->second);
        TraceEvent(SevWarnAlways, "TLSHandshakeThrottleEvicted")
            .suppressFor(1.0)
            .detail("PeerIP", expiry.begin()->second.first.toString())
            .detail("Entries", throttle.size());
        if (nearest != throttle.end())
            throttle.erase(nearest);
        expiry.erase(expiry.begin());
    }
    const double expires = now + windowSeconds;
    throttle[key] = { 0, expires };
    expiry.insert({ expires, key });
}

PoolHandshakeSlot::PoolHandshakeSlot(Net2* network) noexcept : network(network) {
    ++network->poolHandshakesInProgress;
}

PoolHandshakeSlot& PoolHandshakeSlot::operator=(PoolHandshakeSlot&& other) noexcept {
    if (this != &other) {
        release();
        network = other.network;
        other.network = nullptr;
    }
    return *this;
}

void PoolHandshakeSlot::release() noexcept {
    if (network != nullptr)
        --network->poolHandshakesInProgress;
    network = nullptr;
}

// ---- TLS connection ----

SSLConnection::SSLConnection(SSLContextRef context, FlowTcpSocket* existingSocket)
  : id(nondeterministicRandom()->randomUniqueID()), socket(std::move(*existingSocket)),
    sslStream(socket, context->mutate()), sslContext(std::move(context)) {}

SSLConnection::SSLConnection(boost::asio::io_context& ioContext, SSLContextRef context)
  : id(nondeterministicRandom()->randomUniqueID()), socket(ioContext), sslStream(socket, context->mutate()),
    sslContext(std::move(context)) {}

SSLConnection::~SSLConnection() = default;

void SSLConnection::init() {
    socket.non_blocking(true);
    socket.set_option(tcp::no_delay(true));
    platform::setCloseOnExec(socket.native_handle());
}

void SSLConnection::closeSocket() noexcept {
    if (workerJob) {
        // The worker owns the socket until the job completes; the failure
        // path that follows closes it.
        workerJobCancelled = true;
        if (workerJob->worker != nullptr) {
            try {
                workerJob->worker->cancelJob(*workerJob);
            } catch (...) {
            }
        }
        return;
    }
    if (poolHandshakeInFlight) {
        // A blocked pool thread cannot be cancelled; shutting the socket down
        // wakes it (and tells the peer). The descriptor stays ours until the
        // pool has let go, so it cannot be reused under the pool thread.
        poolHandshakeAbandoned = true;
        ::shutdown(poolSocketFd, SHUT_RDWR);
        return;
    }
    boost::system::error_code ignored;
    if (socket.is_open())
        socket.cancel(ignored);
    socket.close(ignored);
    sslStream.shutdown(ignored);
    // What still waited to go out has nowhere to go; nor may a later write
    // report it as sent.
    transport.reset();
}

size_t SSLConnection::readSome(uint8_t* begin, uint8_t* end, boost::system::error_code& error) {
    return transport.read(sslStream.native_handle(), socket.native_handle(), begin, size_t(end - begin), error);
}

size_t SSLConnection::writeSome(SendBuffer const* buffer, int limit, boost::system::error_code& error) {
    limit = std::min(limit, maxTLSWriteBytes);
    if (limit <= 0)
        failLimitCheck(limit, __FILE__, __LINE__);
    // One record from the chain: the bytes are few enough to gather.
    uint8_t gathered[maxTLSWriteBytes];
    size_t length = 0;
    for (SendBufferIterator it(buffer, limit), end; it != end; ++it) {
        boost::asio::const_buffer piece = *it;
        size_t take = std::min(piece.size(), size_t(limit) - length);
        std::memcpy(gathered + length, piece.data(), take);
        length += take;
        if (length == size_t(limit))
            break;
    }
    return transport.write(sslStream.native_handle(), socket.native_handle(), gathered, length, error);
}

template class StreamConnection<SSLConnection>;

bool SSLConnection::handshakeTimedOutOrDisconnected() const {
    namespace errc = boost::system::errc;
    return handshakeTimedOut || handshakeError == errc::timed_out || handshakeError == errc::operation_canceled ||
           handshakeError == boost::asio::error::eof || handshakeError == boost::asio::ssl::error::stream_truncated ||
           handshakeError == errc::connection_reset || handshakeError == errc::connection_aborted ||
           handshakeError == errc::broken_pipe;
}

std::function<void(bool)> SSLConnection::trustedPeerCallback() {
    // The connection outlives every handshake on its stream: the handshake
    // coroutine holds it until the handshake's end is handed back.
    bool* trusted = &trustedPeer;
    return [trusted](bool verified) { *trusted = verified; };
}

SSLConnection::Dispatched SSLConnection::dispatchHandshake(HandshakeType type,
                                                           SimpleCounter<long long>* sideThreads,
                                                           SimpleCounter<long long>* mainThread,
                                                           AuditedEvent errorType) {
    Net2& net = *g_net2;
    Dispatched dispatched;
    if (!net.handshakeWorkers.empty()) {
        sideThreads->increment(1);
        dispatched.ended = startWorkerHandshake(type);
        return dispatched;
    }
    if ((net.handshakeThreadsStarted > 0 && FLOW_KNOBS->DISABLE_MAINTHREAD_TLS_HANDSHAKE) ||
        net.poolHandshakesInProgress < net.handshakeThreadsStarted) {
        sideThreads->increment(1);
        dispatched.poolSlot = PoolHandshakeSlot(&net);
        auto* handshake = new SSLHandshakerThread::Handshake(sslStream, type, peerAddress, &handshakeError);
        Future<Void> done = handshake->done.getFuture();
        poolHandshakeInFlight = true;
        poolHandshakeAbandoned = false;
        poolSocketFd = socket.native_handle();
        net.handshakePool->post(handshake);
        dispatched.ended = finishPoolHandshake(Reference<SSLConnection>::addRef(this), std::move(done));
        return dispatched;
    }
    mainThread->increment(1);
    BindPromise onHandshake(errorType, id, peerAddress, &handshakeError);
    dispatched.ended = onHandshake.getFuture();
    sslStream.async_handshake(type, std::move(onHandshake));
    return dispatched;
}

Future<Void> SSLConnection::finishPoolHandshake(Reference<SSLConnection> self, Future<Void> done) {
    Optional<Error> failure;
    try {
        co_await done;
    } catch (Error& e) {
        failure = e;
    }
    self->poolHandshakeInFlight = false;
    // The time limit passed meanwhile: whatever the pool thread achieved, the
    // handshake failed, as a cancelled worker job does.
    if (self->poolHandshakeAbandoned)
        throw connection_failed();
    if (failure.present())
        throw failure.get();
}

Future<Void> SSLConnection::startWorkerHandshake(HandshakeType type) {
    workerJob = std::make_shared<TLSHandshakeJob>(sslStream, type, peerAddress);
    Future<Void> ended = workerJob->done.getFuture();
    std::vector<TLSHandshakeWorker*>& workers = g_net2->handshakeWorkers;
    TLSHandshakeWorker* chosen = workers.front();
    int fewest = chosen->pending();
    for (size_t i = 1; i < workers.size(); ++i) {
        int pending = workers[i]->pending();
        if (pending < fewest) {
            chosen = workers[i];
            fewest = pending;
        }
    }
    chosen->submitJob(workerJob);
    return ended;
}

void SSLConnection::abandonWorkerHandshake() noexcept {
    if (workerJob) {
        handshakeError = workerJob->result;
        workerJob.reset();
    }
}

void SSLConnection::endWorkerHandshake() {
    abandonWorkerHandshake();
    if (workerJobCancelled)
        throw connection_failed();
}

void SSLConnection::recordHandshakeFailure(ThrottleKey key, double windowSeconds) {
    if (FLOW_KNOBS->TLS_THROTTLE_IGNORE_TIMEOUTS_AND_DISCONNECTS && handshakeTimedOutOrDisconnected())
        return;
    recordThrottledFailure(key, windowSeconds);
}

Future<Void> SSLConnection::acceptHandshake() {
    return acceptHandshakeWrapper(Reference<SSLConnection>::addRef(this));
}

Future<Void> SSLConnection::acceptHandshakeWrapper(Reference<SSLConnection> self) {
    static SimpleCounter<long long>* const throttled = counter("/Net2/TLS/ServerTLSHandshakeThrottled");
    static SimpleCounter<long long>* const locked = counter("/Net2/TLS/ServerTLSHandshakeLocked");
    static SimpleCounter<long long>* const timedOut = counter("/Net2/TLS/ServerTLSHandshakesTimedout");
    static SimpleCounter<long long>* const succeeded = counter("/Net2/TLS/ServerTLSHandshakesSucceed");

    const ThrottleKey key(self->peerAddress.ip, 0);
    if (isHandshakeThrottled(key, FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS)) {
        TraceEvent("TLSIncomingConnectionThrottlingWarning").suppressFor(1.0).detail("PeerIP", key.first.toString());
        co_await g_network->delay(FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT, TaskPriority::TimerWakeup);
        self->closeSocket();
        throttled->increment(1);
        throw connection_failed();
    }

    co_await handshakeUnderTimeLimit(
        self, true, key, FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_TIMEOUT, locked, timedOut, succeeded);
}

Future<Void> SSLConnection::handshakeUnderTimeLimit(Reference<SSLConnection> self,
                                                    bool accepting,
                                                    ThrottleKey key,
                                                    double throttleWindowSeconds,
                                                    SimpleCounter<long long>* locked,
                                                    SimpleCounter<long long>* timedOut,
                                                    SimpleCounter<long long>* succeeded) {
    const int p = FLOW_KNOBS->TLS_HANDSHAKE_FLOWLOCK_PRIORITY;
    ASSERT(p >= static_cast<int>(TaskPriority::Min) && p <= static_cast<int>(TaskPriority::Max));
    FlowLock* lock = g_network->networkInfo.handshakeLock;
    co_await lock->take(TaskPriority(p));
    FlowLock::Releaser permit(*lock);
    locked->increment(1);

    Promise<Void> connected;
    if (accepting)
        (void)doAcceptHandshake(Uncancellable(), self, connected);
    else
        (void)doConnectHandshake(Uncancellable(), self, connected);
    try {
        Optional<Void> outcome =
            co_await timeout(connected.getFuture(), FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT, TaskPriority::TimerWakeup);
        if (!outcome.present()) {
            timedOut->increment(1);
            self->handshakeTimedOut = true;
            throw connection_failed();
        }
        succeeded->increment(1);
        permit.release();
    } catch (Error& e) {
        if (e.code() != error_code_operation_cancelled)
            self->recordHandshakeFailure(key, throttleWindowSeconds);
        self->closeSocket();
        throw;
    }
}

Future<Void> SSLConnection::doAcceptHandshake(Uncancellable, Reference<SSLConnection> self, Promise<Void> connected) {
    static SimpleCounter<long long>* const onSideThreads = counter("/Net2/TLS/ServerTLSHandshakesOnSideThreads");
    static SimpleCounter<long long>* const onMainThread = counter("/Net2/TLS/ServerTLSHandshakesOnMainThread");

    // Held to the end of this coroutine, the post-handshake delay included;
    // its destructor also runs when the frame is destroyed unfinished.
    PoolHandshakeSlot poolSlot;
    bool failed = false;
    try {
        ConfigureSSLStream(g_net2->tlsPolicy, self->sslStream, self->peerAddress, self->trustedPeerCallback());
        Dispatched dispatched = self->dispatchHandshake(
            boost::asio::ssl::stream_base::server, onSideThreads, onMainThread, AuditedEvent("N2_AcceptHandshakeError"));
        poolSlot = std::move(dispatched.poolSlot);
        Future<Void> ended = std::move(dispatched.ended);
        try {
            co_await ended;
        } catch (...) {
            g_net2->updateTLSPolicyFailureMetric();
            throw;
        }
        g_net2->updateTLSPolicyFailureMetric();
        self->endWorkerHandshake();
        co_await g_network->delay(0.0, TaskPriority::PostHandshake);
        connected.send(Void());
    } catch (...) {
        failed = true;
    }
    if (failed) {
        self->abandonWorkerHandshake();
        self->closeSocket();
        connected.sendError(connection_failed());
    }
}

// ---- TLS client ----

} // namespace N2

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace N2 {

namespace {

// Checks a server reached by host name with the TLS library's own chain and
// name checks, in place of the verify-peers policy. Owned by the stream's SSL
// object and called from C frames on whichever thread drives the handshake:
// it holds plain copies and a pointer into the connection (never a counted
// reference, whose count belongs to the network thread), and lets nothing
// unwind into the library.
class HostnameVerifyCallback {
public:
    HostnameVerifyCallback(bool* trustedPeer, NetworkAddress peerAddress, std::string host)
      : trustedPeer(trustedPeer), peerAddress(peerAddress), host(std::move(host)) {}

    bool operator()(bool preverified, boost::asio::ssl::verify_context& ctx) const noexcept {
        if (!preverified) {
            try {
                X509_STORE_CTX* storeCtx = ctx.native_handle();
                const int error = storeCtx != nullptr ? X509_STORE_CTX_get_error(storeCtx) : X509_V_ERR_UNSPECIFIED;
                TraceEvent(SevWarn, "TLSExternalServerVerifyFailed")
                    .suppressFor(1.0)
                    .detail("PeerAddress", peerAddress)
                    .detail("Hostname", host)
                    .detail("VerifyError", X509_verify_cert_error_string(error));
            } catch (...) {
                // Tracing is best effort here; the verdict below stands.
            }
        }
        *trustedPeer = preverified;
        return preverified;
    }

private:
    bool* trustedPeer;
    NetworkAddress peerAddress;
    std::string host;
};

} // namespace

Future<Reference<IConnection>> SSLConnection::connect(boost::asio::io_context* ioContext,
                                                      SSLContextRef context,
                                                      NetworkAddress toAddr,
                                                      FlowTcpSocket* existingSocket,
                                                      std::string host) {
    static SimpleCounter<long long>* const throttled = counter("/Net2/TLS/ClientTLSHandshakeThrottled");

    // Outgoing attempts key by the real port: another service on the same
    // host is another destination.
    const ThrottleKey key(toAddr.ip, toAddr.port);
    if (isHandshakeThrottled(key, FLOW_KNOBS->TLS_CLIENT_CONNECTION_THROTTLE_ATTEMPTS)) {
        TraceEvent("TLSOutgoingConnectionThrottlingWarning").suppressFor(1.0).detail("PeerIP", toAddr);
        co_await g_network->delay(FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT, TaskPriority::TimerWakeup);
        throttled->increment(1);
        throw connection_failed();
    }

    if (existingSocket != nullptr) {
        // The caller connected it already: no TCP connect here.
        Reference<SSLConnection> self = makeReference<SSLConnection>(std::move(context), existingSocket);
        self->peerAddress = toAddr;
        self->host = std::move(host);
        self->init();
        co_return Reference<IConnection>(std::move(self));
    }

    Reference<SSLConnection> self = makeReference<SSLConnection>(*ioContext, std::move(context));
    self->peerAddress = toAddr;
    self->host = std::move(host);
    try {
        const tcp::endpoint to = endpointOf(toAddr);
        if (!self->socket.is_open())
            self->socket.open(to.protocol());
        BindPromise onConnected("N2_ConnectError", self->id, self->peerAddress);
        Future<Void> connected = onConnected.getFuture();
        self->socket.async_connect(to, std::move(onConnected));
        co_await connected;
    } catch (Error&) {
        self->closeSocket();
        throw;
    }
    self->init();
    co_return Reference<IConnection>(std::move(self));
}

Future<Void> SSLConnection::connectHandshake() {
    return connectHandshakeWrapper(Reference<SSLConnection>::addRef(this));
}

Future<Void> SSLConnection::connectHandshakeWrapper(Reference<SSLConnection> self) {
    static SimpleCounter<long long>* const locked = counter("/Net2/TLS/ClientTLSHandshakeLocked");
    static SimpleCounter<long long>* const timedOut = counter("/Net2/TLS/ClientTLSHandshakesTimedout");
    static SimpleCounter<long long>* const succeeded = counter("/Net2/TLS/ClientTLSHandshakesSucceed");

    // No throttle check here: connect() made it for this destination.
    const ThrottleKey key(self->peerAddress.ip, self->peerAddress.port);
    return handshakeUnderTimeLimit(
        self, false, key, FLOW_KNOBS->TLS_CLIENT_CONNECTION_THROTTLE_TIMEOUT, locked, timedOut, succeeded);
}

namespace {

// Verification by name for a connection made for `host`: the TLS library's
// chain and host-name checks decide, and the name travels as the server-name
// indication. Throws connection_failed when the library refuses the name.
void configureHostnameVerification(SSLConnection& conn) {
    conn.sslStream.set_verify_callback(HostnameVerifyCallback(&conn.trustedPeer, conn.peerAddress, conn.host));
    SSL* ssl = conn.sslStream.native_handle();
    const int sniResult = static_cast<int>(SSL_ctrl(
        ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(conn.host.c_str())));
    if (SSL_set1_host(ssl, conn.host.c_str()) != 1) {
        TraceEvent(SevWarnAlways, "TLSSetHostnameCheckFailed")
            .detail("Hostname", conn.host)
            .detail("Addr", conn.peerAddress);
        throw connection_failed();
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    TraceEvent("SSLSetSNIResult")
        .detail("Hostname", conn.host)
        .detail("Result", sniResult)
        .detail("Addr", conn.peerAddress);
}

} // namespace

Future<Void> SSLConnection::doConnectHandshake(Uncancellable, Reference<SSLConnection> self, Promise<Void> connected) {
    static SimpleCounter<long long>* const onSideThreads = counter("/Net2/TLS/ClientTLSHandshakesOnSideThreads");
    static SimpleCounter<long long>* const onMainThread = counter("/Net2/TLS/ClientTLSHandshakesOnMainThread");

    // Held to the end of this coroutine, as on the server side.
    PoolHandshakeSlot poolSlot;
    bool failed = false;
    try {
        if (self->host.empty())
            ConfigureSSLStream(g_net2->tlsPolicy, self->sslStream, self->peerAddress, self->trustedPeerCallback());
        else
            configureHostnameVerification(*self);
        Dispatched dispatched = self->dispatchHandshake(
            boost::asio::ssl::stream_base::client, onSideThreads, onMainThread, AuditedEvent("N2_ConnectHandshakeError"));
        poolSlot = std::move(dispatched.poolSlot);
        Future<Void> ended = std::move(dispatched.ended);
        try {
            co_await ended;
        } catch (...) {
            g_net2->updateTLSPolicyFailureMetric();
            throw;
        }
        g_net2->updateTLSPolicyFailureMetric();
        self->endWorkerHandshake();
        co_await g_network->delay(0.0, TaskPriority::PostHandshake);
        connected.send(Void());
    } catch (...) {
        failed = true;
    }
    if (failed) {
        self->abandonWorkerHandshake();
        self->closeSocket();
        connected.sendError(connection_failed());
    }
}

// ---- TLS listener ----

// Shared by an accept's coroutine and its completion handler, so that the
// socket accepted into and the peer endpoint outlive a dropped accept().
struct SSLListener::AcceptState : ReferenceCounted<SSLListener::AcceptState> {
    Reference<SSLConnection> connection;
    tcp::endpoint peer;
    boost::system::error_code error;
    std::optional<boost::asio::steady_timer> pause;
};

SSLListener::SSLListener(boost::asio::io_context& ioContext,
                         AsyncVar<SSLContextRef>* contextVar,
                         NetworkAddress listenAddress)
  : ioContext(ioContext), listenAddress(listenAddress), acceptor(ioContext), contextVar(contextVar) {
    tcp::endpoint at = endpointOf(listenAddress);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(128);
    if (listenAddress.port == 0) {
        tcp::endpoint bound = acceptor.local_endpoint();
        this->listenAddress = NetworkAddress(ipOf(bound.address()), bound.port(), true, listenAddress.isTLS(), false);
    }
    platform::setCloseOnExec(acceptor.native_handle());
}

Future<Reference<IConnection>> SSLListener::finishAccept(Reference<AcceptState> state, Future<Void> accepted) {
    try {
        co_await accepted;
        Reference<SSLConnection> conn = state->connection;
        // Accepted peers are private and TLS (flags 3).
        conn->peerAddress = NetworkAddress(ipOf(state->peer.address()), state->peer.port(), false, true, false);
        conn->init();
        co_return Reference<IConnection>(std::move(conn));
    } catch (...) {
        state->connection->closeSocket();
        throw;
    }
}

Future<Reference<IConnection>> SSLListener::accept() {
    Reference<AcceptState> state = makeReference<AcceptState>();
    state->connection = makeReference<SSLConnection>(ioContext, contextVar->get());
    BindPromise onAccepted("N2_AcceptError", UID(), NetworkAddress(), &state->error);
    Future<Void> accepted = onAccepted.getFuture();
    auto handler = [state, onAccepted = std::move(onAccepted)](const boost::system::error_code& ec) mutable {
        if (!isOutOfResources(ec)) {
            onAccepted(ec, 0);
            return;
        }
        // As the plain listener: without descriptors the listener stays
        // readable, and failing at once would let a retrying loop spin.
        state->pause.emplace(state->connection->socket.get_executor(), outOfResourcesAcceptPause);
        state->pause->async_wait([state, onAccepted = std::move(onAccepted), ec](const boost::system::error_code&) mutable {
            onAccepted(ec, 0);
        });
    };
    acceptor.async_accept(state->connection->socket, state->peer, std::move(handler));
    return finishAccept(std::move(state), std::move(accepted));
}

// ---- Blocking handshake pool ----

std::string SSLHandshakerThread::Handshake::getPeerEndPointAddress() {
    boost::system::error_code ec;
    tcp::endpoint peerEnd = stream.next_layer().remote_endpoint(ec);
    if (ec)
        return "0.0.0.0";
    return peerEnd.address().to_string();
}

void SSLHandshakerThread::action(Handshake& h) {
    const bool server = h.type == boost::asio::ssl::stream_base::server;
    bool unknownFailure = false;
    try {
        h.stream.next_layer().non_blocking(false, h.error);
        if (!h.error)
            h.stream.handshake(h.type, h.error);
        if (!h.error)
            h.stream.next_layer().non_blocking(true, h.error);
    } catch (...) {
        unknownFailure = true;
    }
    if (unknownFailure) {
        TraceEvent(SevWarn,
                   server ? AuditedEvent("N2_AcceptHandshakeUnknownError")
                          : AuditedEvent("N2_ConnectHandshakeUnknownError"))
            .detail("PeerAddr", h.peer)
            .detail("PeerAddress", h.peer)
            .detail("PeerEndPoint", h.getPeerEndPointAddress())
            .detail("BackgroundThread", true);
        h.done.sendError(connection_failed());
        return;
    }
    if (!h.error) {
        h.done.send(Void());
        return;
    }
    if (h.errorOut != nullptr)
        *h.errorOut = h.error;
    TraceEvent(SevWarn, server ? AuditedEvent("N2_AcceptHandshakeError") : AuditedEvent("N2_ConnectHandshakeError"))
        .detail("PeerAddr", h.peer)
        .detail("PeerAddress", h.peer)
        .detail("PeerEndPoint", h.getPeerEndPointAddress())
        .detail("ErrorCode", h.error.value())
        .detail("ErrorMsg", h.error.message())
        .detail("BackgroundThread", true);
    h.done.sendError(connection_failed());
}

} // namespace N2

// ---- Certificate reload -------------------------------------------------

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "flow/IAsyncFile.h"

namespace N2 {

namespace {

// The reloader's shortest wait: its poll for the file service, and the floor
// of the watchers' interval.
constexpr int minimumReloadWaitSeconds = 1;

// A query without a published service fails as an unreadable file does (the
// loader reports the same): the watcher keeps polling and says so.
Future<int64_t> queryLastWriteTime(const std::string& filename) {
    auto* files = static_cast<IAsyncFileSystem*>(g_network->global(IAsyncFileSystem::globalSlot));
    if (files == nullptr)
        return Future<int64_t>(io_error());
    return files->lastWriteTime(filename);
}

} // namespace

Future<Void> reloadCertificatesOnChange(TLSConfig config,
                                        std::function<void()> onPolicyFailure,
                                        AsyncVar<SSLContextRef>* contextVar,
                                        Reference<TLSPolicy>* policy) {
    if (FLOW_KNOBS->TLS_CERT_REFRESH_DELAY_SECONDS <= 0)
        co_return;
    while (g_network->global(IAsyncFileSystem::globalSlot) == nullptr)
        co_await g_network->delay(minimumReloadWaitSeconds, TaskPriority::TimerWakeup);

    int mismatches = 0;
    AsyncTrigger fileChanged;
    // After the trigger: the watchers point at it and must be cancelled first.
    std::vector<Future<Void>> watchers;
    const int* interval = &FLOW_KNOBS->TLS_CERT_REFRESH_DELAY_SECONDS;
    watchers.push_back(
        watchFileForChanges(config.getCertificatePathSync(), &fileChanged, interval, "TLSCertificateRefreshStatError"));
    watchers.push_back(
        watchFileForChanges(config.getKeyPathSync(), &fileChanged, interval, "TLSKeyRefreshStatError"));
    watchers.push_back(watchFileForChanges(config.getCAPathSync(), &fileChanged, interval, "TLSCARefreshStatError"));

    for (;;) {
        co_await fileChanged.whenTriggered();
        TraceEvent("TLSCertificateRefreshBegin");
        try {
            LoadedTLSConfig loaded = co_await config.loadAsync();
            boost::asio::ssl::context context(boost::asio::ssl::context::tls);
            // Also refuses a key that does not fit its certificate.
            ConfigureSSLContext(loaded, context);
            Reference<TLSPolicy> newPolicy = makeReference<TLSPolicy>(loaded, onPolicyFailure);
            // Everything has been checked: policy and context change in this
            // turn, with no wait between them, so no handshake pairs a new
            // policy with an old context or the other way round.
            *policy = std::move(newPolicy);
            TraceEvent("TLSCertificateRefreshSucceeded");
            mismatches = 0;
            contextVar->set(makeReference<ReferencedObject<boost::asio::ssl::context>>(std::move(context)));
        } catch (const Error& e) {
            if (e.code() == error_code_actor_cancelled)
                throw;
            ++mismatches;
            TraceEvent(SevWarn, "TLSCertificateRefreshMismatch").error(e).detail("mismatches", mismatches);
        }
    }
}

Future<Void> watchFileForChanges(std::string filename,
                                 AsyncTrigger* fileChanged,
                                 const int* intervalSeconds,
                                 const char* errorType) {
    if (filename.empty()) {
        co_await Future<Void>(Never());
        co_return;
    }
    int64_t lastWriteTime = 0;
    bool firstRun = true;
    bool queryFailed = false;
    for (;;) {
        try {
            const int64_t writeTime = co_await queryLastWriteTime(filename);
            // A file that could not be examined may have been replaced
            // meanwhile, with its old time or not: reload in any case.
            if (queryFailed || (!firstRun && writeTime != lastWriteTime))
                fileChanged->trigger();
            lastWriteTime = writeTime;
            queryFailed = false;
            firstRun = false;
        } catch (const Error& e) {
            if (e.code() != error_code_io_error)
                throw;
            TraceEvent(SevWarnAlways, errorType).detail("File", filename);
            queryFailed = true;
        }
        // The knob may be lowered to 0 or below once the watchers run; that
        // must not turn the poll into a busy loop on the network thread.
        co_await g_network->delay(std::max(*intervalSeconds, minimumReloadWaitSeconds), TaskPriority::TimerWakeup);
    }
}

} // namespace N2
