#pragma once

// Small helpers that several test programs share. Everything is inline so each
// test program gets its own copy without a support object to link.

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "flow/Error.h"
#include "flow/SimpleCounter.h"
#include "flow/Trace.h"
#include "support/TraceCapture.h"

// The code of the Error that `f` throws, or -1 when it returns normally.
// Anything thrown that is not an Error passes through to the test.
template <class F>
inline int thrownErrorCode(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.code();
    }
    return -1;
}

// An error code as text, for the logs that tests compare line by line.
inline std::string codeOf(const Error& e) {
    return std::to_string(e.code());
}

// Current value of a named counter (summed, in case a name was made twice).
inline long long counterValue(const std::string& name) {
    long long total = 0;
    for (auto* counter : SimpleCounter<long long>::getCounters())
        if (counter->getName() == name)
            total += counter->get();
    return total;
}

// Size-class blocks and counted heap arrays handed out and not yet returned,
// by the allocator's own counters; a test compares it before and after to see
// that frames, cells and states are all gone.
inline int64_t liveAllocations() {
    int64_t live = 0;
    for (auto* c : SimpleCounter<long long>::getCounters()) {
        const std::string& n = c->getName();
        if (n.rfind("/flow/fastalloc/allocateCallsSize", 0) == 0 || n == "/flow/fastalloc/newCalls")
            live += c->get();
        else if (n.rfind("/flow/fastalloc/releaseCallsSize", 0) == 0 || n == "/flow/fastalloc/deleteCalls")
            live -= c->get();
    }
    return live;
}

// A field of a trace record, or "<missing KEY>" so a failed comparison names
// the field that was absent.
inline std::string field(const TraceEventFields& fields, const std::string& key) {
    std::string value;
    return fields.tryGetValue(key, value) ? value : "<missing " + key + ">";
}

// A field of a captured trace event, or "" when the event lacks it (field()
// on its fields names the missing key instead).
inline std::string eventField(const CapturedTraceEvent& e, const std::string& key) {
    std::string value;
    e.fields.tryGetValue(key, value);
    return value;
}

// Runs `f` on its own thread; false when it has not returned within `seconds`.
template <class F>
bool returnsWithin(double seconds, F&& f) {
    auto done = std::async(std::launch::async, std::forward<F>(f));
    return done.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}
