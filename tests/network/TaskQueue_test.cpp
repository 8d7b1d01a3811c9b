// The network's task queue: ready order, timer order and slack, hand-overs,
// and what stop leaves behind.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/TaskQueue.h"
#include "support/TestHelpers.h"

namespace {

struct Task {
    std::string label;
};

using Queue = TaskQueue<Task>;

std::string drainLabels(Queue& q) {
    std::string out;
    while (q.hasReadyTask()) {
        if (!out.empty())
            out += ",";
        out += q.popReadyTask().task->label;
    }
    return out;
}

TaskPriority priorityOf(int p) {
    return static_cast<TaskPriority>(p);
}

// One step of a scenario: add a ready task, a timer or a hand-over, or move
// timers due at `at` into the ready heap.
struct Step {
    enum Kind { Ready, Timer, HandOver, FromNetworkThread, ProcessTimers, ProcessHandOvers } kind;
    int priority = 0;
    double at = 0;
};

struct OrderCase {
    const char* name;
    std::vector<Step> steps;
    std::string expected;
};

} // namespace

TEST(TaskQueue, RunsByPriorityThenArrivalWithTimersKeepingTheirPlace) {
    using S = Step;
    const double t = 100.0;
    const OrderCase cases[] = {
        { "higher priority first, equal priorities in arrival order",
          { { S::Ready, 7000 }, { S::Ready, 8000 }, { S::Ready, 7000 } },
          "1:8000,0:7000,2:7000" },
        // Regression guard: a timer takes its sequence number when asked for,
        // so it runs before a yield at its priority queued after the request.
        { "a timer keeps the place of its delay call",
          { { S::Timer, 7010, t }, { S::Ready, 7010 }, { S::ProcessTimers, 0, t } },
          "0:7010,1:7010" },
        { "a timer due 0.1 microseconds from now fires",
          { { S::Timer, 7010, t + 1e-7 }, { S::ProcessTimers, 0, t } },
          "0:7010" },
        { "a timer due 0.2 microseconds from now waits",
          { { S::Timer, 7010, t + 2e-7 }, { S::ProcessTimers, 0, t } },
          "" },
        { "due timers leave in time order, then order by key",
          { { S::Timer, 7000, t + 2 }, { S::Timer, 9000, t + 1 }, { S::Timer, 7000, t + 3 },
            { S::ProcessTimers, 0, t + 2.5 } },
          "1:9000,0:7000" },
        { "hand-overs keep their push order and follow ready tasks of their priority",
          { { S::Ready, 7500 }, { S::HandOver, 7500 }, { S::HandOver, 7500 }, { S::ProcessHandOvers } },
          "0:7500,1:7500,2:7500" },
        { "a network-thread hand-off follows earlier hand-overs",
          { { S::HandOver, 7500 }, { S::HandOver, 7500 }, { S::FromNetworkThread, 7500 } },
          "0:7500,1:7500,2:7500" },
        { "priorities far apart still order by priority",
          { { S::Ready, 1000 }, { S::Ready, 1000000 }, { S::Ready, 1001 } },
          "1:1000000,2:1001,0:1000" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queue q;
        std::vector<std::unique_ptr<Task>> tasks;
        auto make = [&](int p) {
            tasks.push_back(std::make_unique<Task>(
                Task{ std::to_string(tasks.size()) + ":" + std::to_string(p) }));
            return tasks.back().get();
        };
        for (const Step& s : c.steps) {
            switch (s.kind) {
            case S::Ready:
                q.addReady(priorityOf(s.priority), make(s.priority));
                break;
            case S::Timer:
                q.addTimer(s.at, priorityOf(s.priority), make(s.priority));
                break;
            case S::HandOver:
                q.addReadyThreadSafe(false, priorityOf(s.priority), make(s.priority));
                break;
            case S::FromNetworkThread:
                EXPECT_FALSE(q.addReadyThreadSafe(true, priorityOf(s.priority), make(s.priority)));
                break;
            case S::ProcessTimers:
                q.processReadyTimers(s.at);
                break;
            case S::ProcessHandOvers:
                q.processThreadReady();
                break;
            }
        }
        EXPECT_EQ(drainLabels(q), c.expected);
    }
}

// A hand-over takes its sequence number when drained, so draining nothing
// must not use one up (it would reorder later tasks only by accident, but the
// count is what the order rests on).
TEST(TaskQueue, DrainingNoHandOversIssuesNoSequenceNumber) {
    Queue q;
    Task a{ "a" };
    q.addReady(TaskPriority::Min, &a);
    q.processThreadReady();
    q.processThreadReady();
    EXPECT_EQ(q.issued(), 1);
}

// However long the backlog, one drain moves at most a batch of hand-overs, so
// producers cannot hold the loop in it; the rest follow in order. A hand-off
// made on the network thread still runs after every one pushed before it.
TEST(TaskQueue, ADrainMovesOneBatchYetANetworkThreadHandOffFollowsAllEarlierOnes) {
    constexpr int64_t batch = Queue::handOverBatch;
    const int handOvers = int(batch) + 10;
    std::vector<Task> tasks(size_t(handOvers) + 1);
    for (int i = 0; i < handOvers; ++i)
        tasks[size_t(i)].label = std::to_string(i);
    tasks.back().label = "network";
    std::string inOrder = "0";
    for (int i = 1; i < handOvers; ++i)
        inOrder.append(",").append(tasks[size_t(i)].label);

    Queue q;
    for (int i = 0; i < handOvers; ++i)
        q.addReadyThreadSafe(false, TaskPriority::MainThreadHandoff, &tasks[size_t(i)]);
    q.processThreadReady();
    EXPECT_EQ(q.readyCount(), size_t(batch));
    q.processThreadReady();
    EXPECT_EQ(q.readyCount(), size_t(handOvers));
    EXPECT_EQ(drainLabels(q), inOrder);

    for (int i = 0; i < handOvers; ++i)
        q.addReadyThreadSafe(false, TaskPriority::MainThreadHandoff, &tasks[size_t(i)]);
    q.addReadyThreadSafe(true, TaskPriority::MainThreadHandoff, &tasks.back());
    EXPECT_EQ(drainLabels(q), inOrder + ",network");
}

TEST(TaskQueue, HandOverWakesOnlyAnAnnouncedSleeper) {
    Queue q;
    Task a{ "a" }, b{ "b" };
    ASSERT_TRUE(q.canSleep());
    EXPECT_TRUE(q.addReadyThreadSafe(false, TaskPriority::MainThreadHandoff, &a));
    EXPECT_FALSE(q.addReadyThreadSafe(false, TaskPriority::MainThreadHandoff, &b));
    EXPECT_FALSE(q.canSleep());
    q.processThreadReady();
    EXPECT_EQ(drainLabels(q), "a,b");
}

TEST(TaskQueue, ClearForStopParksReadyAndTimersAndKeepsHandOvers) {
    Queue q;
    Task ready{ "ready" }, timer{ "timer" }, handedOver{ "handed" };
    q.addReady(TaskPriority::Min, &ready);
    q.addTimer(5.0, TaskPriority::Min, &timer);
    q.addReadyThreadSafe(false, TaskPriority::MainThreadHandoff, &handedOver);
    std::vector<Task*> parked;
    q.clearForStop(parked);
    EXPECT_FALSE(q.hasReadyTask());
    EXPECT_FALSE(q.hasTimer());
    EXPECT_EQ(q.readyCapacity(), 0u);
    EXPECT_EQ(parked, (std::vector<Task*>{ &ready, &timer }));
    // The queue keeps working afterwards, and the hand-over is still there.
    q.processThreadReady();
    EXPECT_EQ(drainLabels(q), "handed");
}

// A null task would be run (dereferenced) by the loop: refused even with
// assertions silenced, and the hand-overs behind it stay queued.
TEST(TaskQueue, NullHandOverIsAnInternalErrorEvenWithAssertsSilenced) {
    for (int disable : { 0, -1 }) {
        SCOPED_TRACE(disable);
        const int saved = FLOW_KNOBS->DISABLE_ASSERTS;
        FLOW_KNOBS->DISABLE_ASSERTS = disable;
        Queue q;
        Task after{ "after" };
        q.addReadyThreadSafe(false, TaskPriority::MainThreadHandoff, nullptr);
        q.addReadyThreadSafe(false, TaskPriority::MainThreadHandoff, &after);
        EXPECT_EQ(thrownErrorCode([&] { q.processThreadReady(); }), error_code_internal_error);
        FLOW_KNOBS->DISABLE_ASSERTS = saved;
        q.processThreadReady();
        EXPECT_EQ(drainLabels(q), "after");
    }
}

TEST(TaskQueue, ReservesTheKnobsReadyRoomAndRejectsANegativeOne) {
    const int saved = FLOW_KNOBS->READY_QUEUE_RESERVED_SIZE;
    FLOW_KNOBS->READY_QUEUE_RESERVED_SIZE = 100;
    EXPECT_GE(Queue().readyCapacity(), 100u);
    FLOW_KNOBS->READY_QUEUE_RESERVED_SIZE = 0;
    EXPECT_EQ(Queue().readyCapacity(), 0u);
    FLOW_KNOBS->READY_QUEUE_RESERVED_SIZE = -1;
    EXPECT_THROW(Queue(), std::length_error);
    FLOW_KNOBS->READY_QUEUE_RESERVED_SIZE = saved;
}
