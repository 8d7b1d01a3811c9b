// Time-series metrics on the hot paths of their callers: a disabled metric must
// cost no more than the relaxed atomic add a plain counter would, and an
// enabled event must stay within a few such adds per field. Debian packages no
// C++ metrics client, so the peer is std::atomic<int64_t>::fetch_add.

#include <atomic>
#include <cstdint>

#include "BenchRatio.h"
#include "flow/TDMetric.h"

namespace {

std::atomic<int64_t> peerCounters[5];

void BM_AtomicAdd(benchmark::State& state) {
    for (auto _ : state) {
        // Relaxed: a statistic, publishing nothing.
        peerCounters[0].fetch_add(1, std::memory_order_relaxed);
    }
}
BENCHMARK(BM_AtomicAdd);

void BM_AtomicAdd5(benchmark::State& state) {
    int64_t i = 0;
    for (auto _ : state) {
        ++i;
        // Relaxed, as above: five fields' worth of counting.
        peerCounters[0].fetch_add(i, std::memory_order_relaxed);
        peerCounters[1].fetch_add(i, std::memory_order_relaxed);
        peerCounters[2].fetch_add(i, std::memory_order_relaxed);
        peerCounters[3].fetch_add(i, std::memory_order_relaxed);
        peerCounters[4].fetch_add(i, std::memory_order_relaxed);
    }
}
BENCHMARK(BM_AtomicAdd5);

void BM_EventMetric_LogDisabled(benchmark::State& state) {
    MetricHandle<EventMetric<SlowTaskDescriptor>> slow;
    for (auto _ : state) {
        slow->clocks = 1;
        benchmark::DoNotOptimize(slow->log(0));
    }
}
BENCHMARK(BM_EventMetric_LogDisabled);

void BM_ContinuousMetric_AddDisabled(benchmark::State& state) {
    Int64MetricHandle count;
    for (auto _ : state) {
        count += 1;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(count.getValue());
}
BENCHMARK(BM_ContinuousMetric_AddDisabled);

// Five fields (Time and the four members) at a drawn level. The metric is
// replaced now and then, untimed, so its blocks do not grow without bound.
void BM_EventMetric_LogEnabled(benchmark::State& state) {
    TDMetricCollection collection;
    Reference<EventMetric<SlowTaskDescriptor>> slow;
    auto fresh = [&] {
        slow = EventMetric<SlowTaskDescriptor>::getOrCreateInstance(StringRef(), StringRef(), true);
        slow->setConfig(true, &collection);
    };
    fresh();
    uint64_t t = 1000000;
    int64_t sinceFresh = 0;
    for (auto _ : state) {
        if (++sinceFresh == 65536) {
            state.PauseTiming();
            fresh();
            sinceFresh = 0;
            state.ResumeTiming();
        }
        t += 1000;
        slow->clocks = int64_t(t) * 3;
        slow->duration = 200;
        slow->priority = 7000;
        slow->numYields = sinceFresh & 3;
        benchmark::DoNotOptimize(slow->log(t));
    }
}
BENCHMARK(BM_EventMetric_LogEnabled);

const flowbench::Ratio disabledLog("disabled EventMetric<SlowTask>::log / atomic add",
                                   "BM_EventMetric_LogDisabled",
                                   "BM_AtomicAdd",
                                   1.0);
const flowbench::Ratio disabledAdd("disabled ContinuousMetric<long long> += / atomic add",
                                   "BM_ContinuousMetric_AddDisabled",
                                   "BM_AtomicAdd",
                                   1.0);
const flowbench::Ratio enabledLog("enabled EventMetric<SlowTask>::log(t) / 5 atomic adds",
                                  "BM_EventMetric_LogEnabled",
                                  "BM_AtomicAdd5",
                                  0.25);

} // namespace

FLOW_BENCH_MAIN()
