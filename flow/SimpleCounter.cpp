#include "flow/SimpleCounter.h"

#include <pthread.h>

#include <cctype>
#include <new>

#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/Platform.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "flow/flow.h"

// ---------------------------------------------------------------------------
// Per-thread shards of the int64 counters

thread_local constinit detail::CounterShard* detail::tlsCounterShard = nullptr;
std::atomic<detail::CounterShard*> detail::g_counterShards{ nullptr };

namespace {

// Runs at thread exit (after the thread's C++ thread_local destructors, which
// may still bump through the shard) and hands the shard back whole.
void handBackCounterShard(void* shard) {
    detail::tlsCounterShard = detail::retiredCounterShard();
    static_cast<detail::CounterShard*>(shard)->inUse.store(false, std::memory_order_release);
}

pthread_key_t* counterShardExitKey() {
    static pthread_key_t* const key = [] {
        auto* k = new pthread_key_t;
        if (pthread_key_create(k, &handBackCounterShard) != 0) {
            delete k;
            return static_cast<pthread_key_t*>(nullptr);
        }
        return k;
    }();
    return key;
}

// A shard that no thread holds, else a new one. Lock-free: shards are only
// ever added to the list, and taking one is a compare-exchange of its flag.
detail::CounterShard* takeCounterShard() {
    for (auto* s = detail::g_counterShards.load(std::memory_order_acquire); s; s = s->next) {
        bool expected = false;
        if (!s->inUse.load(std::memory_order_relaxed) &&
            s->inUse.compare_exchange_strong(expected, true, std::memory_order_acquire))
            return s;
    }
    auto* fresh = new (std::nothrow) detail::CounterShard();
    if (!fresh)
        return nullptr;
    fresh->inUse.store(true, std::memory_order_relaxed);
    auto* head = detail::g_counterShards.load(std::memory_order_relaxed);
    do {
        fresh->next = head;
    } while (!detail::g_counterShards.compare_exchange_weak(
        head, fresh, std::memory_order_release, std::memory_order_relaxed));
    return fresh;
}

} // namespace

void detail::addWithoutShard(std::atomic<long long>& shared, int slot, long long delta) noexcept {
    if (tlsCounterShard == nullptr) {
        pthread_key_t* key = counterShardExitKey();
        // Without an exit hook the shard could never be handed back; such a
        // thread adds to the shared values instead.
        CounterShard* shard = key ? takeCounterShard() : nullptr;
        if (shard && pthread_setspecific(*key, shard) != 0) {
            shard->inUse.store(false, std::memory_order_release);
            shard = nullptr;
        }
        tlsCounterShard = shard ? shard : retiredCounterShard();
    }
    CounterShard* shard = tlsCounterShard;
    if (shard != retiredCounterShard() && slot < CounterShard::slotCount) {
        std::atomic<long long>& v = shard->values[slot];
        v.store(v.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
        return;
    }
    // Relaxed: as any bump, this publishes nothing.
    shared.fetch_add(delta, std::memory_order_relaxed);
}

bool isValidPrometheusMetricName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    auto validFirst = [](char c) { return isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; };
    auto validOther = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; };
    if (!validFirst(name[0])) {
        return false;
    }
    if (name.size() == 1) {
        return true;
    }
    // Names beginning with "__" are reserved for the metric system's own use.
    if (name[0] == '_' && name[1] == '_') {
        return false;
    }
    for (size_t i = 1; i < name.size(); ++i) {
        if (!validOther(name[i])) {
            return false;
        }
    }
    return true;
}

std::string simpleCounterFieldName(std::string_view path) {
    std::string name;
    name.reserve(path.size());
    for (char c : path) {
        if (c != '/') {
            name += c;
        } else if (!name.empty()) {
            name += '_';
        }
    }
    return name;
}

namespace {

int maxFieldsPerReportEvent() {
    int maxEventLength = FLOW_KNOBS != nullptr ? FLOW_KNOBS->MAX_TRACE_EVENT_LENGTH : 4000;
    return maxEventLength / 100;
}

// Writes `counters` in events of at most `maxFields` fields (at least one each).
// `checkName` raises the assertion for a name that is not a valid metric name;
// the batch under way is still written as the exception unwinds the event.
template <class T, class CheckName>
void reportCounters(Severity severity,
                    const std::vector<SimpleCounter<T>*>& counters,
                    int maxFields,
                    CheckName checkName) {
    size_t next = 0;
    while (next < counters.size()) {
        TraceEvent event(severity, "SimpleCounters", UID());
        int fields = 0;
        do {
            SimpleCounter<T>* counter = counters[next++];
            std::string n = simpleCounterFieldName(counter->getName());
            checkName(n);
            event.detail(n, counter->get());
            ++fields;
        } while (next < counters.size() && fields < maxFields);
    }
}

} // namespace

void simpleCounterReport(Severity severity) {
    static SimpleCounter<long long>* const reportCount =
        SimpleCounter<long long>::makeCounter("/flow/counters/reports");
    reportCount->increment(1);

    std::vector<SimpleCounter<long long>*> int64Counters = SimpleCounter<long long>::getCounters();
    std::vector<SimpleCounter<double>*> doubleCounters = SimpleCounter<double>::getCounters();
    int maxFields = maxFieldsPerReportEvent();

    reportCounters(severity, int64Counters, maxFields, [](const std::string& n) {
        ASSERT(isValidPrometheusMetricName(n));
    });
    reportCounters(severity, doubleCounters, maxFields, [](const std::string& n) {
        ASSERT(isValidPrometheusMetricName(n));
    });
}

namespace {

void* addOneToAMillion(void* arg) {
    auto* counter = static_cast<SimpleCounter<long long>*>(arg);
    for (long long i = 1; i <= 1000000; ++i) {
        counter->increment(i);
    }
    return nullptr;
}

void* addHalvesToAMillion(void* arg) {
    auto* counter = static_cast<SimpleCounter<double>*>(arg);
    for (int i = 1; i <= 2000000; ++i) {
        counter->increment(i * 0.5);
    }
    return nullptr;
}

} // namespace

TEST_CASE("/flow/simplecounter/int64") {
    SimpleCounter<long long>* foo = SimpleCounter<long long>::makeCounter("/flow/counters/foo");
    foo->increment(5);
    foo->increment(1);
    ASSERT(foo->get() == 6);
    SimpleCounter<long long>* bar = SimpleCounter<long long>::makeCounter("/flow/counters/bar");
    bar->increment(10);
    ASSERT(bar->get() == 10);
    for (int j = 0; j < 100; ++j) {
        SimpleCounter<long long>* many =
            SimpleCounter<long long>::makeCounter("/flow/counters/many" + std::to_string(j));
        many->increment(j);
        ASSERT(many->get() == j);
    }
    SimpleCounter<long long>* lots = SimpleCounter<long long>::makeCounter("/flow/counters/lots");
    std::vector<THREAD_HANDLE> threads;
    for (int t = 0; t < 10; ++t) {
        threads.push_back(startThread(&addOneToAMillion, lots));
    }
    for (THREAD_HANDLE thread : threads) {
        waitThread(thread);
    }
    ASSERT(lots->get() == 5000005000000LL);
    ASSERT(SimpleCounter<long long>::getCounters().size() >= 103);
    simpleCounterReport(SevInfo);
    return Void();
}

TEST_CASE("/flow/simplecounter/double") {
    SimpleCounter<double>* baz = SimpleCounter<double>::makeCounter("/flow/counters/baz");
    std::vector<THREAD_HANDLE> threads;
    for (int t = 0; t < 10; ++t) {
        threads.push_back(startThread(&addHalvesToAMillion, baz));
    }
    for (THREAD_HANDLE thread : threads) {
        waitThread(thread);
    }
    // Every partial sum is a multiple of 0.5 below 2^53, so the total is exact
    // whatever order the threads add in.
    ASSERT(baz->get() == 1.0000005e13);
    ASSERT(!SimpleCounter<double>::getCounters().empty());
    simpleCounterReport(SevInfo);
    return Void();
}
