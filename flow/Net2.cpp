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
        ++network->countASIOEvents;
    } else if (sleepTime > 0 && (flags & 8) == 0) {
        threadYield();
    }
}

void ASIOReactor::react() {
    while (asioContext.poll_one())
        ++network->countASIOEvents;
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

    if (taskQueue.hasReadyTask()) {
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
            reactor.react();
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

#include "flow/Coroutines.h"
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

void traceSocketError(const char* type, const UID& id, const NetworkAddress& peer, const boost::system::error_code& ec) {
    TraceEvent(SevWarn, type, id)
        .suppressFor(1.0)
        .detail("PeerAddr", peer.toString())
        .detail("PeerAddress", peer.toString())
        .detail("ErrorCode", ec.value())
        .detail("Message", ec.message());
}

} // namespace

namespace N2 {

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
            if (peerAddr.isValid())
                ev.detail("PeerAddr", peerAddr.toString()).detail("PeerAddress", peerAddr.toString());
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
            .detail("PeerAddr", peerAddress.toString())
            .detail("PeerAddress", peerAddress.toString())
            .detail("ErrorCode", ec.value())
            .detail("Message", ec.message());
}

void Connection::onReadError(const boost::system::error_code& error) {
    traceSocketError("N2_ReadError", id, peerAddress, error);
    closeSocket();
}

void Connection::onWriteError(const boost::system::error_code& error) {
    traceSocketError("N2_WriteError", id, peerAddress, error);
    closeSocket();
}

Future<Void> Connection::onWritable() {
    BindPromise ready("N2_WriteProbeError", id, peerAddress);
    Future<Void> f = ready.getFuture();
    socket.async_write_some(boost::asio::null_buffers(), std::move(ready));
    return f;
}

Future<Void> Connection::onReadable() {
    BindPromise ready("N2_ReadProbeError", id, peerAddress);
    Future<Void> f = ready.getFuture();
    socket.async_read_some(boost::asio::null_buffers(), std::move(ready));
    return f;
}

int Connection::read(uint8_t* begin, uint8_t* end) {
    boost::system::error_code error;
    size_t size = socket.read_some(boost::asio::mutable_buffer(begin, end - begin), error);
    if (error) {
        if (error == boost::asio::error::would_block)
            return 0;
        onReadError(error);
        throw connection_failed();
    }
    ASSERT(size);
    return int(size);
}

int Connection::write(SendBuffer const* buffer, int limit) {
    // Asio itself sends at most 64 buffers in one call; gathering no more keeps
    // the sequence on the stack.
    boost::container::static_vector<boost::asio::const_buffer, 64> buffers;
    for (SendBufferIterator it(buffer, limit), end; it != end && buffers.size() < buffers.capacity(); ++it)
        buffers.push_back(*it);

    boost::system::error_code error;
    size_t sent = socket.write_some(buffers, error);
    if (error) {
        if (limit <= 0)
            failLimitCheck(limit, __FILE__, __LINE__);
        requireUnsentBytes(buffer);
        if (error == boost::asio::error::would_block)
            return 0;
        onWriteError(error);
        throw connection_failed();
    }
    ASSERT(sent);
    return int(sent);
}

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
        TraceEvent(SevError, "PlainTextConnectionDisabled").detail("toAddr", toAddr.toString());
        throw connection_failed();
    }
    ASSERT(existingSocket == nullptr);
    return Connection::connect(&ioContext, toAddr);
}

Reference<IListener> listenStream(boost::asio::io_context& ioContext, NetworkAddress localAddr) {
    if (localAddr.isTLS())
        throw unsupported_operation();
    try {
        return Reference<IListener>(new Listener(ioContext, localAddr));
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

} // namespace N2

namespace N2 {

Future<Reference<IConnection>> Net2::connect(NetworkAddress toAddr, FlowTcpSocket* existingSocket) {
    return connectStream(reactor.asioContext, tlsConfig.getDisablePlainTextConnection(), toAddr, existingSocket);
}

Future<Reference<IConnection>> Net2::connectExternal(NetworkAddress toAddr) {
    return connect(toAddr, nullptr);
}

Future<Reference<IConnection>> Net2::connectExternalWithHostname(NetworkAddress toAddr,
                                                                 const std::string&,
                                                                 FlowTcpSocket* existingSocket) {
    // The host name only matters to a secured stream's certificate check.
    return connect(toAddr, existingSocket);
}

Reference<IListener> Net2::listen(NetworkAddress localAddr) {
    return listenStream(reactor.asioContext, localAddr);
}

} // namespace N2
