/*
 * Installs a tap on the process trace log during static initialisation and appends each record it
 * reports to one mutex-guarded queue of bounded size. takeCapturedTraceEvents moves the whole
 * queue out under the same lock and leaves it empty.
 */
#include "support/TraceCapture.h"

#include <deque>
#include <mutex>

#include "flow/TraceLog.h"

namespace {

constexpr size_t maxCapturedTraceEvents = 100000;

struct Capture {
    std::mutex mutex;
    std::deque<CapturedTraceEvent> events;
};

Capture& capture() {
    // Never destroyed: events are logged from static destructors and other threads.
    static Capture* c = new Capture();
    return *c;
}

void tap(const TraceEventFields& fields, const std::string& trackingKey, bool trackError, bool write) {
    Capture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    // When the queue already holds the limit, the oldest record is dropped first, so a long run
    // keeps only the newest 100000.
    if (c.events.size() >= maxCapturedTraceEvents)
        c.events.pop_front();
    c.events.push_back(CapturedTraceEvent{ fields, trackingKey, trackError, write });
}

const bool tapInstalled = [] {
    setTraceLogTap(&tap);
    return true;
}();

} // namespace

std::vector<CapturedTraceEvent> takeCapturedTraceEvents() {
    (void)tapInstalled;
    Capture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Because the records are moved out and the queue cleared under one lock, a record tapped at
    // the same time from another thread lands in this batch or the next.
    std::vector<CapturedTraceEvent> events(std::make_move_iterator(c.events.begin()),
                                           std::make_move_iterator(c.events.end()));
    c.events.clear();
    return events;
}
