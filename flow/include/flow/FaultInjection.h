#pragma once

// Process-wide fault-injection switches: the hook tests install to make
// operations fail, the on/off flag, and the process's bit flipper.
//
// Deliberately includes only standard headers: Error.h includes this header so
// that every caller of the hook finds it.

#include <cstdint>

// The fault-injection hook: given an operation name, the source file and line,
// and the error code the operation would raise, answers whether to inject that
// fault. Null unless a test installs one; set it before the threads that
// consult it start.
extern bool (*should_inject_fault)(const char* context, const char* file, int line, int error_code);

// Whether fault injection is on; true at start. A plain flag, written without
// synchronisation: set it during start-up.
extern bool faultInjectionActivated;

// Sets `faultInjectionActivated`.
void enableFaultInjection(bool enabled);

// The process's bit flipper, kept in the network's global slot 17 and never
// freed. Network thread only.
class BitFlipper {
public:
    // The process's bit flipper: the one in global slot 17, or a new
    // zero-filled one stored there. Requires `g_network`; throws
    // `internal_error` when no network exists.
    static BitFlipper* flipper();

    // Nothing in the runtime reads or writes it after creation.
    uint64_t bits = 0;
};

// The network global slot that holds the process's BitFlipper.
constexpr int bitFlipperGlobalSlot = 17;

class TraceEvent;

// Counts of the faults injected so far. The network owns one and, when the
// knob ENABLE_CHAOS_FEATURES is set, publishes it in global slot
// `chaosMetricsGlobalSlot`. Network thread only.
struct ChaosMetrics {
    unsigned int diskDelays = 0;
    unsigned int bitFlips = 0;
    unsigned int s3Errors = 0;
    unsigned int s3Throttles = 0;
    unsigned int s3Delays = 0;
    unsigned int s3Corruptions = 0;
    // Network time in seconds when the counts were last cleared.
    double startTime = 0;

    // Zeroes the counts; startTime becomes the network's now(), or 0 without
    // a network.
    void clear();
    // Adds "DiskDelays", "BitFlips", "S3Errors", "S3Throttles", "S3Delays"
    // and "S3Corruptions" to `e`, in that order; a null `e` does nothing.
    void getFields(TraceEvent* e) const;
};

// How long disk operations should stall or be throttled, in network seconds.
// A new injector injects nothing. Kept in global slot
// `diskFailureInjectorGlobalSlot` and never freed. Network thread only.
struct DiskFailureInjector {
    // The process's injector: the one in its global slot, or a new all-zero
    // one stored there. Throws `internal_error` when no network exists.
    static DiskFailureInjector* injector();

    // Stalls every `interval` seconds for the next `stallFor` seconds and
    // throttles for the next `throttleFor` seconds. A later call never
    // shortens a window already set; it replaces the interval, the periods
    // and the stall length. Traces "SetDiskFailure". Requires `g_network`.
    void setDiskFailure(double interval, double stallFor, double throttleFor);
    // Inside the stall window: the stall still due in the current cycle
    // (stallDuration less the time since the cycle began), never negative;
    // outside it, or with a zero interval, 0.
    double getStallDelay() const;
    // Inside the throttle window a fresh 1 or 2 ms draw; outside it, 0.
    double getThrottleDelay() const;
    // getStallDelay() + getThrottleDelay().
    double getDiskDelay() const;

    double stallInterval = 0;
    double stallPeriod = 0;
    double stallUntil = 0;
    double stallDuration = 0;
    double throttlePeriod = 0;
    double throttleUntil = 0;
};

// Settings for faults of an object store; nothing in the runtime reads them
// beyond their defaults. Kept in global slot `s3FaultInjectorGlobalSlot` and
// never freed. Network thread only.
struct S3FaultInjector {
    // The process's injector: the one in its global slot, or a new one with
    // the defaults stored there. Throws `internal_error` when no network
    // exists.
    static S3FaultInjector* injector();

    int64_t errorSettings[4] = { 0, 0, 0, 0 };
    double errorRateScale = 5.0;
    double throttleRateScale = 1.0;
    double delayRateScale = 1.0;
    double corruptionRateScale = 1.0;
    double maxDelayScale = 1.0;
};

// The network global slots of the chaos objects.
constexpr int chaosMetricsGlobalSlot = 15;
constexpr int diskFailureInjectorGlobalSlot = 16;
constexpr int s3FaultInjectorGlobalSlot = 23;
