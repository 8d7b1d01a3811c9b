#pragma once

// Sampled counts per key over a sliding window, with the set of keys whose
// count has reached a limit. The trace layer throttles event types with it.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <tuple>

#include "flow/Arena.h"
#include "flow/Deque.h"
#include "flow/Error.h"
#include "flow/IRandom.h"
#include "flow/Trace.h"

// Counts per key, each addition expiring later. An amount smaller than
// `metricUnitsPerSample` is counted as a whole unit with probability
// amount/unit, so one in `unit` small additions touches the maps.
// Not thread-safe: one owner thread (the network thread for the throttler).
template <class T>
class TransientThresholdMetricSample {
public:
    TransientThresholdMetricSample(int64_t metricUnitsPerSample, int64_t thresholdLimit)
      : metricUnitsPerSample(metricUnitsPerSample), thresholdLimit(thresholdLimit) {}

    // Counts `amount` for `key` (sampled when smaller than the unit); returns what was
    // counted, 0 for nothing. A key reaching `thresholdLimit` enters the crossed set.
    int64_t add(const T& key, int64_t amount);
    // add(), then schedules the negation of what was counted for `expiry`.
    int64_t addAndExpire(const T& key, int64_t amount, double expiry);
    // Applies every expiry due by `now`; keys falling below the limit leave the set.
    void poll(double now);
    // poll() at the trace layer's network time; nothing without a network.
    void poll();

    template <class K>
    bool isCrossed(const K& key) const {
        return thresholdCrossedSet.find(key) != thresholdCrossedSet.end();
    }
    // The sampled count of `key` (0 when absent).
    int64_t countOf(const T& key) const {
        auto it = sample.find(key);
        return it == sample.end() ? 0 : it->second;
    }
    size_t keyCount() const { return sample.size(); }
    size_t pendingExpiries() const { return queue.size(); }

private:
    std::map<T, int64_t, std::less<>> sample;
    int64_t metricUnitsPerSample;
    // (expiry time, key, amount to add back).
    Deque<std::tuple<double, T, int64_t>> queue;
    std::map<T, int64_t, std::less<>> thresholdCrossedSet;
    int64_t thresholdLimit;
};

template <class T>
int64_t TransientThresholdMetricSample<T>::add(const T& key, int64_t amount) {
    if (amount == 0)
        return 0;
    int64_t magnitude = amount < 0 ? -amount : amount;
    if (magnitude < metricUnitsPerSample) {
        double r = nondeterministicRandom()->random01();
        if (!(r < static_cast<double>(magnitude) / static_cast<double>(metricUnitsPerSample)))
            return 0;
        amount = amount < 0 ? -metricUnitsPerSample : metricUnitsPerSample;
    }
    int64_t metric = amount;
    int64_t val = (sample[key] += metric);
    if (val >= thresholdLimit) {
        ASSERT((val - metric) < thresholdLimit ? thresholdCrossedSet.find(key) == thresholdCrossedSet.end()
                                               : thresholdCrossedSet.find(key) != thresholdCrossedSet.end());
        thresholdCrossedSet[key] = val;
    }
    if (val == 0)
        sample.erase(key);
    return metric;
}

template <class T>
int64_t TransientThresholdMetricSample<T>::addAndExpire(const T& key, int64_t amount, double expiry) {
    int64_t m = add(key, amount);
    if (m != 0)
        queue.push_back(std::make_tuple(expiry, key, -m));
    return m;
}

template <class T>
void TransientThresholdMetricSample<T>::poll(double now) {
    while (!queue.empty() && now >= std::get<0>(queue.front())) {
        const auto& [expiry, key, delta] = queue.front();
        ASSERT(delta != 0);
        int64_t val = (sample[key] += delta);
        int64_t magnitude = delta < 0 ? -delta : delta;
        if (val < thresholdLimit && val + magnitude >= thresholdLimit) {
            auto iter = thresholdCrossedSet.find(key);
            ASSERT(iter != thresholdCrossedSet.end());
            if (iter != thresholdCrossedSet.end())
                thresholdCrossedSet.erase(iter);
        }
        if (val == 0)
            sample.erase(key);
        queue.pop_front();
    }
}

template <class T>
void TransientThresholdMetricSample<T>::poll() {
    if (ITraceNetworkView* net = getTraceNetworkView())
        poll(net->now());
}

// The trace layer's type throttler, made by BaseTraceEvent::setNetworkThread; null before.
// Network thread only.
extern TransientThresholdMetricSample<Standalone<StringRef>>* traceEventThrottlerCache;
