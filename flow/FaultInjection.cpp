#include "flow/FaultInjection.h"

#include <algorithm>
#include <cmath>

#include "flow/DeterministicRandom.h"
#include "flow/Error.h"
#include "flow/Trace.h"
#include "flow/network.h"

bool (*should_inject_fault)(const char* context, const char* file, int line, int error_code) = nullptr;

bool faultInjectionActivated = true;

void enableFaultInjection(bool enabled) {
    faultInjectionActivated = enabled;
}

BitFlipper* BitFlipper::flipper() {
    ASSERT_ALWAYS(g_network != nullptr);
    auto* flipper = static_cast<BitFlipper*>(g_network->global(bitFlipperGlobalSlot));
    if (flipper == nullptr) {
        // Lives for the rest of the process: the slot does not own it and
        // callers keep the pointer.
        flipper = new BitFlipper();
        g_network->setGlobal(bitFlipperGlobalSlot, flipper);
    }
    return flipper;
}

void ChaosMetrics::clear() {
    diskDelays = 0;
    bitFlips = 0;
    s3Errors = 0;
    s3Throttles = 0;
    s3Delays = 0;
    s3Corruptions = 0;
    startTime = g_network ? g_network->now() : 0;
}

void ChaosMetrics::getFields(TraceEvent* e) const {
    if (e == nullptr)
        return;
    e->detail("DiskDelays", diskDelays)
        .detail("BitFlips", bitFlips)
        .detail("S3Errors", s3Errors)
        .detail("S3Throttles", s3Throttles)
        .detail("S3Delays", s3Delays)
        .detail("S3Corruptions", s3Corruptions);
}

namespace {

// The object in `slot`, or a new one stored there. The objects live for the
// rest of the process: the slot does not own them and callers keep the
// pointer. Without a network there is no slot to keep it in, so this is an
// internal error rather than a null dereference.
template <class T>
T* globalInjector(int slot) {
    ASSERT_ALWAYS(g_network != nullptr);
    auto* object = static_cast<T*>(g_network->global(slot));
    if (object == nullptr) {
        object = new T();
        g_network->setGlobal(slot, object);
    }
    return object;
}

} // namespace

DiskFailureInjector* DiskFailureInjector::injector() {
    return globalInjector<DiskFailureInjector>(diskFailureInjectorGlobalSlot);
}

S3FaultInjector* S3FaultInjector::injector() {
    return globalInjector<S3FaultInjector>(s3FaultInjectorGlobalSlot);
}

void DiskFailureInjector::setDiskFailure(double interval, double stallFor, double throttleFor) {
    stallInterval = interval;
    stallPeriod = stallFor;
    stallUntil = std::max(stallUntil, g_network->now() + stallFor);
    stallDuration = 0.001 * deterministicRandom()->randomInt(1, 5);
    throttlePeriod = throttleFor;
    throttleUntil = std::max(throttleUntil, g_network->now() + throttleFor);
    TraceEvent("SetDiskFailure")
        .detail("Now", g_network->now())
        .detail("StallInterval", stallInterval)
        .detail("StallPeriod", stallPeriod)
        .detail("StallUntil", stallUntil)
        .detail("ThrottlePeriod", throttlePeriod)
        .detail("ThrottleUntil", throttleUntil);
}

double DiskFailureInjector::getStallDelay() const {
    const double now = g_network->now();
    if (stallUntil > now && stallInterval != 0) {
        double delay = stallDuration - std::fmod(now, stallInterval);
        return delay > 0 ? delay : 0;
    }
    return 0;
}

double DiskFailureInjector::getThrottleDelay() const {
    if (throttleUntil > g_network->now())
        return 0.001 * deterministicRandom()->randomInt(1, 3);
    return 0;
}

double DiskFailureInjector::getDiskDelay() const {
    return getStallDelay() + getThrottleDelay();
}
