#pragma once

// Named process-wide counters: the cheapest metric. A call site creates its
// counter once and keeps the pointer in a function-local static:
//
//     static SimpleCounter<long long>* const bytesMapped =
//         SimpleCounter<long long>::makeCounter("/flow/platform/mmapBytes");
//     bytesMapped->increment(n);
//
// Counters are never freed. simpleCounterReport writes them all into
// "SimpleCounters" trace events.

#include <atomic>
#include <type_traits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "flow/Trace.h"

// T is `long long` or `double`. Any thread may increment or read a counter at
// any time; makeCounter and getCounters serialise on the type's mutex.
template <class T>
class SimpleCounter {
public:
    // Creates a new counter with value 0 and a copy of `name`, and registers it.
    // Every call creates a counter, even for a name already in use.
    static SimpleCounter* makeCounter(std::string_view name) {
        auto* counter = new SimpleCounter(name);
        std::lock_guard<std::mutex> lock(mutex());
        counters().push_back(counter);
        return counter;
    }

    // A copy of the registered counters of this type, in creation order. The
    // counters themselves are live: values read through them are current.
    static std::vector<SimpleCounter*> getCounters() {
        std::lock_guard<std::mutex> lock(mutex());
        return counters();
    }

    // Relaxed: a counter publishes no other data, readers only want its value.
    void increment(T delta) noexcept {
        if constexpr (std::is_integral_v<T>) {
            value.fetch_add(delta, std::memory_order_relaxed);
        } else {
            T old = value.load(std::memory_order_relaxed);
            while (!value.compare_exchange_weak(old, old + delta, std::memory_order_relaxed)) {
            }
        }
    }

    T get() const noexcept { return value.load(std::memory_order_relaxed); }

    const std::string& getName() const noexcept { return name; }

    SimpleCounter(const SimpleCounter&) = delete;
    SimpleCounter& operator=(const SimpleCounter&) = delete;

private:
    explicit SimpleCounter(std::string_view name) : name(name) {}

    // Never destroyed: counters may be made or reported from threads that still
    // run while static destructors do, and the list keeps the counters reachable.
    static std::mutex& mutex() {
        static std::mutex* const m = new std::mutex();
        return *m;
    }
    static std::vector<SimpleCounter*>& counters() {
        static std::vector<SimpleCounter*>* const list = new std::vector<SimpleCounter*>();
        return *list;
    }

    std::atomic<T> value{ 0 };
    std::string name;
};

// True when `name` may be used as a Prometheus metric name: non-empty, first
// character a letter, '_' or ':', every further one a letter, digit, '_' or ':',
// and not starting with "__".
bool isValidPrometheusMetricName(std::string_view name);

// The trace field name of a counter path: leading '/'s dropped, every later '/'
// turned into '_' ("/Net2/TLS/X" -> "Net2_TLS_X").
std::string simpleCounterFieldName(std::string_view path);

// Writes every counter into "SimpleCounters" events of `severity`, at most
// MAX_TRACE_EVENT_LENGTH/100 fields per event, int64 counters first. Counts
// itself under "/flow/counters/reports". Any thread.
// A counter whose field name is not a valid metric name fails an assertion
// (internal_error), and the counters after it are not reported.
void simpleCounterReport(Severity severity);
