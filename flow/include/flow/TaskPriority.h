#pragma once

// The integer priority of work on the network thread: higher runs first.
// Valid task priorities lie from Min to Max; the run loop accounts its own
// time at Sleeping, LoopHook, ReactorPoll and LoopOverhead.
enum class TaskPriority : int {
    Sleeping = 0,
    Min = 1000,
    // Passed to yield/check_yield, stands for the current task's priority.
    Yielding = 7000,
    // Delays and time-outs.
    TimerWakeup = 7010,
    // Work handed to the network thread from other threads.
    MainThreadHandoff = 7500,
    PostHandshake = 8900,
    TraceWriter = 10500,
    LoopHook = 20000,
    ReactorPoll = 20001,
    LoopOverhead = 30000,
    Max = 1000000,
};
