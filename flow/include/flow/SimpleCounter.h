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
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Only the severity type of the trace layer: this header stays light, for the
// allocators' inline paths.
enum Severity : int32_t;

namespace detail {

// The per-thread part of the int64 counters. A thread that bumps a counter
// adds to its own slot of its own shard with a plain load and store, so bumps
// on different threads never share a cache line or a locked instruction; a
// read sums the counter's shared value and its slot of every shard.
//
// A shard has one writer at a time: the thread that holds it (`inUse`). Shards
// are never freed and keep their values: when a thread exits, its shard is
// handed on whole to a later thread, which goes on adding to the same values,
// so no value ever moves between places a reader sums.
struct alignas(64) CounterShard {
    // Counters beyond the first `slotCount` of a process add to their shared
    // value instead.
    static constexpr int slotCount = 1024;
    std::atomic<long long> values[slotCount] = {};
    // Acquire on taking, release on handing back: the next holder sees the
    // values the last one stored, and adds to them.
    std::atomic<bool> inUse{ false };
    // The next older shard; set before the shard is published, then fixed.
    CounterShard* next = nullptr;
};

// The calling thread's shard; null before its first bump, and
// retiredCounterShard() once the thread's exit hook has handed it back (later
// bumps on that thread add to the shared values).
extern thread_local constinit CounterShard* tlsCounterShard;
inline CounterShard* retiredCounterShard() noexcept {
    return reinterpret_cast<CounterShard*>(uintptr_t(1));
}
// The newest shard; shards are pushed with release, read with acquire.
extern std::atomic<CounterShard*> g_counterShards;

// Gives the calling thread a shard if it has none (and had none), then adds
// `delta` to `slot` of it, or to `shared` when the thread's shard is handed
// back or the slot is beyond the shards.
void addWithoutShard(std::atomic<long long>& shared, int slot, long long delta) noexcept;

} // namespace detail

// T is `long long` or `double`. Any thread may increment or read a counter at
// any time, without a lock; makeCounter and getCounters serialise on the
// type's mutex.
//
// Int64 counters are sharded per thread (see detail::CounterShard): get()
// includes every increment that happened before it (exact once the adding
// threads are joined), and successive reads on one thread never go down while
// only positive deltas are added. Double counters are one atomic value.
template <class T>
class SimpleCounter {
public:
    // Creates a new counter with value 0 and a copy of `name`, and registers it.
    // Every call creates a counter, even for a name already in use.
    static SimpleCounter* makeCounter(std::string_view name) { return registerCounter(new SimpleCounter(name)); }

    // Like makeCounter, for a counter that always reads as `scale` times
    // `source` (plus whatever is added to it directly): for a pair such as
    // calls and bytes of a fixed size, where one bump then serves both.
    static SimpleCounter* makeScaledCounter(std::string_view name, const SimpleCounter* source, T scale) {
        auto* counter = new SimpleCounter(name);
        // Before the counter is listed: a reader on another thread may read it
        // as soon as getCounters hands it out.
        counter->scaledSource = source;
        counter->scale = scale;
        return registerCounter(counter);
    }

    // A copy of the registered counters of this type, in creation order. The
    // counters themselves are live: values read through them are current.
    static std::vector<SimpleCounter*> getCounters() {
        std::lock_guard<std::mutex> lock(mutex());
        return counters();
    }

    // Adds `delta`. Relaxed: a counter publishes no other data, readers only
    // want its value.
    void increment(T delta) noexcept {
        if constexpr (std::is_integral_v<T>) {
            detail::CounterShard* shard = detail::tlsCounterShard;
            if (reinterpret_cast<uintptr_t>(shard) > 1 && slot < detail::CounterShard::slotCount) [[likely]] {
                // This thread is the slot's only writer: a load and a store add.
                std::atomic<long long>& v = shard->values[slot];
                v.store(v.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
                return;
            }
            detail::addWithoutShard(value, slot, delta);
        } else {
            T old = value.load(std::memory_order_relaxed);
            while (!value.compare_exchange_weak(old, old + delta, std::memory_order_relaxed)) {
            }
        }
    }

    // The current value. Relaxed loads: coherence alone makes every add that
    // happened before this call visible, and each part only grows.
    T get() const noexcept {
        T total = scaledSource ? scaledSource->get() * scale : T(0);
        total += value.load(std::memory_order_relaxed);
        if constexpr (std::is_integral_v<T>) {
            if (slot < detail::CounterShard::slotCount) {
                for (auto* s = detail::g_counterShards.load(std::memory_order_acquire); s; s = s->next)
                    total += s->values[slot].load(std::memory_order_relaxed);
            }
        }
        return total;
    }

    const std::string& getName() const noexcept { return name; }

    SimpleCounter(const SimpleCounter&) = delete;
    SimpleCounter& operator=(const SimpleCounter&) = delete;

private:
    static SimpleCounter* registerCounter(SimpleCounter* counter) {
        std::lock_guard<std::mutex> lock(mutex());
        // The index in the list is the counter's slot in every shard; slots are
        // never reused, so a new counter's slots all read 0.
        counter->slot = static_cast<int>(counters().size());
        counters().push_back(counter);
        return counter;
    }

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

    // The whole value of a double counter; for an int64 counter, the adds made
    // without a shard.
    std::atomic<T> value{ 0 };
    std::string name;
    // Set once in makeCounter, before the pointer is handed out.
    int slot = 0;
    // Set once in makeScaledCounter, likewise.
    const SimpleCounter* scaledSource = nullptr;
    T scale = 0;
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
