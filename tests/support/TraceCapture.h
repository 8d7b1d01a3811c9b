#pragma once

// What the process trace log takes, kept in memory for tests: each record as the
// log receives it (before annotation), with its tracking key, whether the log
// tracks it as an error, and whether it is written or only cached. Installed
// through the log's tap when this file's object is linked; any thread.

#include <string>
#include <vector>

#include "flow/Trace.h"

struct CapturedTraceEvent {
    TraceEventFields fields;
    std::string trackingKey;
    bool trackError = false;
    // false for tracking-only events, which only the latest-event cache sees.
    bool write = true;
};

// Every record taken since the last call, oldest first (at most the newest 100000);
// empties the capture.
std::vector<CapturedTraceEvent> takeCapturedTraceEvents();
