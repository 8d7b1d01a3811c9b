#pragma once

// Time-series metrics: named values and events sampled into levels of encoded
// blocks meant for a metric database, their registry and database keys, the
// flush that hands finished blocks to a batch, and the statsd and OTEL export
// helpers.
//
// Threads: everything here except the statsd text helpers belongs to the
// network thread and takes no lock; reference counts are plain ints.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "flow/Arena.h"
#include "flow/Coroutines.h"
#include "flow/Deque.h"
#include "flow/Error.h"
#include "flow/FastRef.h"
#include "flow/IRandom.h"
#include "flow/IndexedSet.h"
#include "flow/Knobs.h"
#include "flow/Optional.h"
#include "flow/Platform.h"
#include "flow/flow.h"
#include "flow/genericactors.h"
#include "flow/network.h"
#include "flow/serialize.h"

class TDMetricCollection;
class IMetricDB;
struct MetricBatch;
struct RYXScope;

// ---------------------------------------------------------------------------------------
// Names and keys.

// A metric's kind, name and instance id. Names order by type, then name, then
// id, each bytewise with a proper prefix first.
struct MetricNameRef {
    StringRef type;
    StringRef name;
    StringRef id;

    MetricNameRef() = default;
    MetricNameRef(StringRef type, StringRef name, StringRef id) : type(type), name(name), id(id) {}
    // Deep copy into `arena`.
    MetricNameRef(Arena& arena, const MetricNameRef& other)
      : type(arena, other.type), name(arena, other.name), id(arena, other.id) {}

    // Negative, zero or positive as this name orders before, equal to or after `r`.
    int compare(const MetricNameRef& r) const;
    int expectedSize() const { return type.size() + name.size() + id.size(); }
};

// Describes one database key of metric data. The metric classes copy the key
// they are given and set `fieldName`, `fieldType` and `level` themselves.
struct MetricKeyRef {
    StringRef prefix;
    MetricNameRef metric;
    StringRef qualifier;
    StringRef fieldName;
    StringRef fieldType;
    uint64_t level = 0;

    MetricKeyRef() = default;
    // Deep copy into `arena`.
    MetricKeyRef(Arena& arena, const MetricKeyRef& other)
      : prefix(arena, other.prefix), metric(arena, other.metric), qualifier(arena, other.qualifier),
        fieldName(arena, other.fieldName), fieldType(arena, other.fieldType), level(other.level) {}
    int expectedSize() const {
        return prefix.size() + metric.expectedSize() + qualifier.size() + fieldName.size() + fieldType.size();
    }

    bool isField() const { return fieldName.size() > 0 && fieldType.size() > 0; }

    // Framed name, type, qualifier and id.
    void writeMetricName(BinaryWriter& wr) const;
    // Framed field name and field type.
    void writeField(BinaryWriter& wr) const;

    // prefix, "TDMetricsLastValue", the metric-name part.
    Standalone<StringRef> packLatestKey() const;
    // prefix, "TDFieldData" (field keys) or "TDMetricData", the metric-name
    // part, the field part (field keys), the level and, when `time` >= 0, the
    // time as ordered integers. A negative time gives the prefix shared by all
    // data keys of the field and level.
    Standalone<StringRef> packDataKey(long long time) const;
    // prefix, "TDFields", framed name, type, field name and field type.
    // Asserts "isField()" (`internal_error`).
    Standalone<StringRef> packFieldRegKey() const;
};

// A file name without its directories and without runs of eight or more
// lowercase hexadecimal digits.
std::string reduceFilename(std::string const& filename);

// ---------------------------------------------------------------------------------------
// The abstract metric and the registry.

// Draws the level of one sample from a uniform r in [0, 1) and the weight d
// (how long a continuous value lasted, in nanoseconds; 1 for an event):
// MAX_METRIC_LEVEL - 1 when r is 0, 0 when d is 0, else
// min(MAX_METRIC_LEVEL - 1, trunc(ln(d / r) / METRIC_LEVEL_DIVISOR)), and never
// below 0. Pure apart from reading the two knobs.
int64_t drawMetricLevel(double r, double d);

// The protocol version that level blocks and stored values assume: the
// network's, or the current one when there is no network.
ProtocolVersion metricProtocolVersion();

class BaseMetric {
public:
    explicit BaseMetric(MetricNameRef const& name) : metricName(name) {}
    BaseMetric(const BaseMetric&) = delete;
    BaseMetric& operator=(const BaseMetric&) = delete;
    virtual ~BaseMetric() = default;

    virtual void addref() = 0;
    virtual void delref() = 0;
    // Closes the open block of every level at roll time `t`.
    virtual void rollMetric(uint64_t t) = 0;
    // Hands finished blocks and the latest value to `batch`, under keys built from `mk`.
    virtual void flushData(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch) = 0;
    // Appends the registration key of every field; none by default.
    virtual void registerFields(MetricKeyRef const& mk, std::vector<Standalone<StringRef>>& keys) {
        (void)mk;
        (void)keys;
    }
    // Prepares the levels as the metric becomes enabled.
    virtual void onEnable() = 0;
    virtual void onDisable() {}

    // The one way to enable or disable a metric: sets `collection` (whose
    // canLog the metric consults; null refuses nothing) and `minLevel`, and on
    // a change of state runs onEnable before the metric counts as enabled, or
    // onDisable after it stops, so an enabled metric always has its levels.
    void setConfig(bool enable, TDMetricCollection* collection = nullptr, int minLevel = 0);

    bool isEnabled() const { return enabled; }
    int getMinLevel() const { return minLevel; }
    TDMetricCollection* getCollection() const { return collection; }

    // The metric's own copy of its name.
    Standalone<MetricNameRef> metricName;
    // Cleared whenever a dynamic event metric creates a field; nothing sets it.
    bool registered = false;

protected:
    bool enabled = false;
    int minLevel = 0;
    TDMetricCollection* collection = nullptr;
};

// A metric of kind "Event".
class BaseEventMetric : public BaseMetric {
public:
    explicit BaseEventMetric(MetricNameRef const& name) : BaseMetric(name) {}
    virtual StringRef getTypeName() const = 0;
};

// The registry of named metrics with its roll bookkeeping. The network owns one
// and publishes it as global 2.
class TDMetricCollection {
public:
    using MetricMap = Map<Standalone<MetricNameRef>,
                          Reference<BaseMetric>,
                          MapPair<Standalone<MetricNameRef>, Reference<BaseMetric>>,
                          int>;

    TDMetricCollection() = default;
    TDMetricCollection(const TDMetricCollection&) = delete;
    TDMetricCollection& operator=(const TDMetricCollection&) = delete;

    // One reference on every registered metric; entries are never removed.
    MetricMap metricMap;
    AsyncTrigger onMetricAdded;
    AsyncTrigger onMetricsRolled;
    AsyncTrigger onFieldsChanged;
    // The times of the rolls made so far, oldest first.
    Deque<uint64_t> pendingRollTimes;
    int64_t bytesSinceRoll = 0;
    Standalone<StringRef> qualifier;

    // Whether a sample drawn at `level` may be logged: every level while fewer
    // than METRIC_LIMIT_START_QUEUE_SIZE rolls are pending, then only levels
    // above (pending - start) / METRIC_LIMIT_RESPONSE_FACTOR (a factor of 0 or
    // less counts as 1).
    bool canLog(int level) const;
    // Counts `usedBytes`; past 1,000,000 since the last roll, records a roll at
    // `t`, rolls every registered metric in name order and fires onMetricsRolled.
    void checkRoll(uint64_t t, int64_t usedBytes);

    // The network's published collection (global 2), or null.
    static TDMetricCollection* getTDMetrics();
};

namespace detail {
// Ends the process's use of a found metric of another class.
[[noreturn]] void metricClassMismatch(const MetricNameRef& name);
} // namespace detail

template <class T, class ValueType = Void>
struct MetricUtil {
    // Finds the registered metric of kind T::metricType, `name` and `id`, or
    // (with `create`) makes one with `initial` and registers it when the
    // network publishes its collection and `name` is not empty. Without a
    // collection or a name a created metric has the all-empty name and is not
    // registered; without `create` the result is then empty. A registered
    // metric of the same kind but another class is an `internal_error`.
    static Reference<T> getOrCreateInstance(StringRef const& name,
                                            StringRef const& id = StringRef(),
                                            bool create = false,
                                            ValueType initial = ValueType()) {
        TDMetricCollection* collection = TDMetricCollection::getTDMetrics();
        bool named = collection != nullptr && name.size() > 0;
        MetricNameRef key(T::metricType, name, id);
        if (named) {
            // The lookup key adopts the caller's bytes: nothing is copied.
            auto it = collection->metricMap.find(Standalone<MetricNameRef>(key, Arena()));
            if (it != collection->metricMap.end()) {
                T* found = dynamic_cast<T*>(it->value.getPtr());
                if (found == nullptr)
                    detail::metricClassMismatch(key);
                return Reference<T>::addRef(found);
            }
        }
        if (!create)
            return Reference<T>();
        Reference<T> metric(new T(named ? key : MetricNameRef(), initial));
        if (named) {
            collection->metricMap[Standalone<MetricNameRef>(key)] = metric;
            collection->onMetricAdded.trigger();
        }
        return metric;
    }
};

// Owns a reference to a metric that is never empty. Network thread.
template <class T>
struct MetricHandle {
    using ValueType = typename T::ValueType;

    // An unnamed, unregistered metric with the zero value.
    MetricHandle() : ref(T::getOrCreateInstance(StringRef(), StringRef(), true, ValueType())) {}

    // Rebinds to the metric `name`/`id`, found or created; a created
    // continuous metric starts from this handle's current value.
    void init(StringRef const& name, StringRef const& id = StringRef()) {
        ValueType v{};
        if constexpr (requires { ref->getValue(); })
            v = ref->getValue();
        ref = T::getOrCreateInstance(name, id, true, v);
    }

    T* operator->() const { return ref.getPtr(); }
    T& operator*() const { return *ref; }

    // Value operations of continuous metrics.
    const ValueType& getValue() const
        requires requires(T& m) { m.getValue(); }
    {
        return ref->getValue();
    }
    MetricHandle& operator=(const ValueType& v)
        requires requires(T& m, const ValueType& x) { m.setValue(x); }
    {
        ref->setValue(v);
        return *this;
    }
    MetricHandle& operator+=(const ValueType& d)
        requires requires(T& m, const ValueType& x) { m += x; }
    {
        *ref += d;
        return *this;
    }
    MetricHandle& operator++()
        requires requires(T& m) { ++m; }
    {
        ++*ref;
        return *this;
    }

    Reference<T> ref;
};

// ---------------------------------------------------------------------------------------
// Samples, headers and encodings.

// The sample of a continuous metric: the value and the time it began.
template <class T>
struct TimeAndValue {
    uint64_t time = 0;
    T value = T();

    TimeAndValue() = default;
    TimeAndValue(uint64_t time, T value) : time(time), value(value) {}
    bool operator==(const TimeAndValue& o) const { return time == o.time && value == o.value; }
};

namespace detail {
// Two's-complement arithmetic: sums and differences of samples wrap.
constexpr int64_t wrapAdd(int64_t a, int64_t b) {
    return int64_t(uint64_t(a) + uint64_t(b));
}
constexpr int64_t wrapSub(int64_t a, int64_t b) {
    return int64_t(uint64_t(a) - uint64_t(b));
}
constexpr int64_t wrapMul(int64_t a, int64_t b) {
    return int64_t(uint64_t(a) * uint64_t(b));
}

template <class T>
struct IsTimeAndValue : std::false_type {};
template <class T>
struct IsTimeAndValue<TimeAndValue<T>> : std::true_type {};

// Header sums: binary64 for doubles, int64 otherwise.
template <class T>
struct HeaderSum {
    using type = int64_t;
};
template <>
struct HeaderSum<double> {
    using type = double;
};
template <>
struct HeaderSum<TimeAndValue<double>> {
    using type = double;
};

template <class Ar, class H>
void serializeHeader(Ar& ar, H& h) {
    if constexpr (Ar::isDeserializing) {
        ar >> h.version;
        ASSERT(h.version == 1);
    } else {
        ar << h.version;
        ASSERT(h.version == 1);
    }
    if constexpr (Ar::isDeserializing)
        ar >> h.valueCount >> h.sumRef();
    else
        ar << h.valueCount << h.sumRef();
}
} // namespace detail

// The 17-byte header of a stored value: version 1, the count of samples and
// their sum (values, string lengths). In memory it also runs as the level's
// running totals.
template <class T>
struct FieldHeader {
    using Sum = typename detail::HeaderSum<T>::type;
    static constexpr int serializedSize = 17;

    uint8_t version = 1;
    int64_t valueCount = 0;
    Sum valueSum = 0;

    void update(const T& v) {
        valueCount = detail::wrapAdd(valueCount, 1);
        if constexpr (std::is_same_v<Sum, double>)
            valueSum += v;
        else if constexpr (std::is_same_v<T, Standalone<StringRef>>)
            valueSum = detail::wrapAdd(valueSum, v.size());
        else
            valueSum = detail::wrapAdd(valueSum, v);
    }
    // Adds the other's count and sum; the version stays.
    void merge(const FieldHeader& o) {
        valueCount = detail::wrapAdd(valueCount, o.valueCount);
        if constexpr (std::is_same_v<Sum, double>)
            valueSum += o.valueSum;
        else
            valueSum = detail::wrapAdd(valueSum, o.valueSum);
    }
    Sum& sumRef() { return valueSum; }
    // Version byte, then the assertion "version == 1", then count and sum.
    template <class Ar>
    void serialize(Ar& ar) {
        detail::serializeHeader(ar, *this);
    }
    bool operator==(const FieldHeader& o) const {
        return version == o.version && valueCount == o.valueCount && valueSum == o.valueSum;
    }
};

// The header of continuous samples: the sum is weighted by how long each value
// lasted, measured from the previous sample's time (kept in memory only).
template <class T>
struct FieldHeader<TimeAndValue<T>> {
    using Sum = typename detail::HeaderSum<TimeAndValue<T>>::type;
    static constexpr int serializedSize = 17;

    uint8_t version = 1;
    int64_t valueCount = 0;
    Sum timeWeightedSum = 0;
    int64_t lastSampleTime = 0;

    void update(const TimeAndValue<T>& v) {
        valueCount = detail::wrapAdd(valueCount, 1);
        if (lastSampleTime > 0) {
            int64_t span = detail::wrapSub(int64_t(v.time), lastSampleTime);
            if constexpr (std::is_same_v<Sum, double>)
                timeWeightedSum += v.value * double(span);
            else
                timeWeightedSum = detail::wrapAdd(timeWeightedSum, detail::wrapMul(int64_t(v.value), span));
        }
        lastSampleTime = int64_t(v.time);
    }
    void merge(const FieldHeader& o) {
        valueCount = detail::wrapAdd(valueCount, o.valueCount);
        if constexpr (std::is_same_v<Sum, double>)
            timeWeightedSum += o.timeWeightedSum;
        else
            timeWeightedSum = detail::wrapAdd(timeWeightedSum, o.timeWeightedSum);
    }
    Sum& sumRef() { return timeWeightedSum; }
    template <class Ar>
    void serialize(Ar& ar) {
        detail::serializeHeader(ar, *this);
    }
    bool operator==(const FieldHeader& o) const {
        return version == o.version && valueCount == o.valueCount && timeWeightedSum == o.timeWeightedSum;
    }
};

// Encodes the samples of one key; the state runs on across the key's blocks
// and starts afresh (value-initialised) at each key.
template <class T>
struct FieldValueBlockEncoding;

// int64: the difference from the previous value, compressed.
template <>
struct FieldValueBlockEncoding<long long> {
    int64_t prev = 0;
    void write(BinaryWriter& w, long long v) {
        w << CompressedInt<int64_t>(detail::wrapSub(v, prev));
        prev = v;
    }
    long long read(BinaryReader& r) {
        CompressedInt<int64_t> d;
        r >> d;
        prev = detail::wrapAdd(prev, d.value);
        return prev;
    }
};

// double: the raw 8 bytes.
template <>
struct FieldValueBlockEncoding<double> {
    void write(BinaryWriter& w, double v) { w << v; }
    double read(BinaryReader& r) {
        double v;
        r >> v;
        return v;
    }
};

// Strings: the length shared with the previous string, the length of the
// rest, then the rest. Keeps a reference to the previous string's memory.
template <>
struct FieldValueBlockEncoding<Standalone<StringRef>> {
    Standalone<StringRef> prev;
    void write(BinaryWriter& w, const Standalone<StringRef>& v);
    // Stored bytes come from outside: a prefix longer than the previous value
    // or a negative length fails "reuse.value >= 0 && extra.value >= 0 &&
    // reuse.value <= prev.size()" even with assertions silenced.
    Standalone<StringRef> read(BinaryReader& r);
};

template <>
struct FieldValueBlockEncoding<TimeAndValue<long long>> {
    int64_t prevTime = 0;
    int64_t prevValue = 0;
    void write(BinaryWriter& w, const TimeAndValue<long long>& v) {
        w << CompressedInt<int64_t>(detail::wrapSub(int64_t(v.time), prevTime));
        w << CompressedInt<int64_t>(detail::wrapSub(v.value, prevValue));
        prevTime = int64_t(v.time);
        prevValue = v.value;
    }
    TimeAndValue<long long> read(BinaryReader& r) {
        CompressedInt<int64_t> dt, dv;
        r >> dt;
        r >> dv;
        prevTime = detail::wrapAdd(prevTime, dt.value);
        prevValue = detail::wrapAdd(prevValue, dv.value);
        return TimeAndValue<long long>(uint64_t(prevTime), prevValue);
    }
};

template <>
struct FieldValueBlockEncoding<TimeAndValue<double>> {
    int64_t prevTime = 0;
    void write(BinaryWriter& w, const TimeAndValue<double>& v) {
        w << CompressedInt<int64_t>(detail::wrapSub(int64_t(v.time), prevTime));
        w << v.value;
        prevTime = int64_t(v.time);
    }
    TimeAndValue<double> read(BinaryReader& r) {
        CompressedInt<int64_t> dt;
        r >> dt;
        double v;
        r >> v;
        prevTime = detail::wrapAdd(prevTime, dt.value);
        return TimeAndValue<double>(uint64_t(prevTime), v);
    }
};

// bool: time and value packed as p = 2 * time + value; the difference of p.
template <>
struct FieldValueBlockEncoding<TimeAndValue<bool>> {
    int64_t prevTime = 0;
    bool prevValue = false;
    int64_t prevP = 0;
    void write(BinaryWriter& w, const TimeAndValue<bool>& v) {
        int64_t p = detail::wrapAdd(detail::wrapMul(int64_t(v.time), 2), v.value ? 1 : 0);
        w << CompressedInt<int64_t>(detail::wrapSub(p, prevP));
        prevP = p;
        prevTime = int64_t(v.time);
        prevValue = v.value;
    }
    TimeAndValue<bool> read(BinaryReader& r) {
        CompressedInt<int64_t> d;
        r >> d;
        prevP = detail::wrapAdd(prevP, d.value);
        prevValue = (prevP & 1) != 0;
        prevTime = prevP >> 1;
        return TimeAndValue<bool>(uint64_t(prevTime), prevValue);
    }
};

// ---------------------------------------------------------------------------------------
// Blocks, batches and levels.

// One block of a level: the bytes produced between two closing events.
struct MetricData {
    static constexpr uint64_t openRollTime = std::numeric_limits<uint64_t>::max();

    // Time of the first sample, 0 while none.
    uint64_t start = 0;
    // Time the block was closed; openRollTime while open.
    uint64_t rollTime = openRollTime;
    // 0 for a block that begins a key; else the start of the key's first block.
    uint64_t appendStart = 0;
    // Set by a merge on a key-beginning block whose header was written before
    // the stored totals were known: the flush adds them to its header.
    bool headerNeedsPatch = false;
    BinaryWriter writer;

    explicit MetricData(uint64_t appendStart = 0)
      : appendStart(appendStart), writer(AssumeVersion(metricProtocolVersion())) {}

    // "MetricData(addr=%p start=%llu appendStart=%llu rollTime=%llu writerLen=%d)".
    std::string toString() const;
};

// One write of a batch; the writer was moved out of its block.
struct KeyWithWriter {
    Standalone<StringRef> key;
    BinaryWriter writer;
    int reserved = 0;

    KeyWithWriter(Standalone<StringRef> key, BinaryWriter& w, int reserved = 0)
      : key(std::move(key)), writer(std::move(w)), reserved(reserved) {}
};

// Pending writes towards a metric database.
struct RYXScope {
    // Complete stored values (header and samples) for new keys.
    std::vector<KeyWithWriter> newKeyWrites;
    // Samples appended to the value of the key that began them.
    std::vector<KeyWithWriter> appendWrites;
    // Plain key/value writes, such as latest values.
    std::vector<std::pair<Standalone<StringRef>, Standalone<StringRef>>> valueWrites;
    // Work the database runs against a scope, awaiting each future; the writes
    // it adds to that scope are applied like the rest.
    std::vector<std::function<Future<Void>(IMetricDB*, RYXScope*)>> callbacks;
};

struct MetricBatch {
    RYXScope scope;

    MetricBatch() = default;
    // Takes the four lists of `*in`, leaving it empty. Asserts "in != nullptr".
    explicit MetricBatch(RYXScope* in);
};

// What the merge needs of a metric database. Network thread: the futures must
// be set there, because the merge touches its level.
class IMetricDB {
public:
    virtual ~IMetricDB() = default;
    // The complete value stored under the last key (in byte order) that begins
    // with `keyPrefix`, or nothing when no key does.
    virtual Future<Optional<Standalone<StringRef>>> readLastBlock(Standalone<StringRef> keyPrefix) = 0;
};

// The samples of one field at one level, as a queue of blocks of encoded keys.
// Counted: the merge callbacks queued for it hold it too. Network thread.
template <class T, class Header = FieldHeader<T>, class Encoder = FieldValueBlockEncoding<T>>
class FieldLevel : public ThreadUnsafeReferenceCounted<FieldLevel<T, Header, Encoder>> {
public:
    // One open block holding the 17-byte default header.
    FieldLevel() {
        metrics.emplace_back();
        header.serialize(metrics.back().writer);
    }
    FieldLevel(const FieldLevel&) = delete;
    FieldLevel& operator=(const FieldLevel&) = delete;

    // Logs `v` at time `t` into the open block and adds the bytes written to
    // `bytes`. Sets `overflow` (never clears it) when the key already held more
    // than MAX_METRIC_SIZE bytes before this sample.
    void log(const T& v, uint64_t t, bool& overflow, int64_t& bytes) {
        MetricData& m = metrics.back();
        if (m.start == 0)
            m.start = t;
        int before = m.writer.getLength();
        header.update(v);
        encoder.write(m.writer, v);
        bytes += m.writer.getLength() - before;
        if (priorKeyBytes + before > FLOW_KNOBS->MAX_METRIC_SIZE)
            overflow = true;
    }

    // Closes the current key at `t`; the next sample begins a key whose header
    // carries the running totals.
    void nextKey(uint64_t t) {
        MetricData& m = metrics.back();
        if (m.start == 0 && m.appendStart == 0)
            return;
        if (m.appendStart != 0 && m.writer.getLength() == 0) {
            // An append block with nothing in it yet becomes the key's first block.
            m.appendStart = 0;
            header.serialize(m.writer);
            encoder = Encoder();
            return;
        }
        m.rollTime = t;
        metrics.emplace_back();
        header.serialize(metrics.back().writer);
        encoder = Encoder();
        priorKeyBytes = 0;
    }

    // Closes the open block at `t` and continues the key in an append block.
    void rollMetric(uint64_t t) {
        ASSERT(!metrics.empty());
        if (metrics.empty())
            return;
        MetricData& m = metrics.back();
        if (m.start == 0)
            return;
        m.rollTime = t;
        priorKeyBytes += m.writer.getLength();
        uint64_t keyStart = m.appendStart != 0 ? m.appendStart : m.start;
        metrics.emplace_back(keyStart);
    }

    // Hands the blocks closed at or before `rollTime` to `batch`; before the
    // level's first merge, queues a merge callback instead.
    void flush(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch);
    void flushUpdates(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch) {
        flushUpdates(mk, rollTime, batch.scope);
    }
    void flushUpdates(MetricKeyRef const& mk, uint64_t rollTime, RYXScope& scope);

    // The header of a stored value as of its end. Throws `serialization_failed`
    // for a value cut short and `internal_error` for a wrong version or a bad
    // string prefix. Strings are tracked by length only.
    static Header calculateHeader(StringRef value);
    // Adds `patch` into the 17-byte header at the start of `block`, in place.
    static void updateSerializedHeader(StringRef block, Header const& patch);
    // Reads the level's last stored value, merges its totals into the level
    // once, then flushes into `scope`. A failed read or an undecodable value
    // leaves the level unmerged.
    static Future<Void> updatePreviousHeader(Reference<FieldLevel> self,
                                             IMetricDB* db,
                                             Standalone<MetricKeyRef> mk,
                                             uint64_t rollTime,
                                             RYXScope* scope);

    // Bytes the current key holds in blocks closed by rolls.
    int64_t priorKeyBytes = 0;
    // Oldest first; never empty; the last one is open.
    Deque<MetricData> metrics;
    Header header;
    // The stored header found by the merge; absent until then.
    Optional<Header> previousHeader;
    Encoder encoder;

private:
    // The merge's bookkeeping once a stored value (or none) was read.
    void mergeStored(Optional<Standalone<StringRef>> const& stored);
};

// ---------------------------------------------------------------------------------------
// Fields and descriptors.

// A compile-time string as a template argument.
template <size_t N>
struct FixedString {
    char value[N]{};
    constexpr FixedString(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i)
            value[i] = s[i];
    }
    StringRef ref() const { return StringRef(reinterpret_cast<const uint8_t*>(value), int(N - 1)); }
};

// The type names of field values.
template <class T>
struct MetricValueTypeName;
template <>
struct MetricValueTypeName<long long> {
    static StringRef name() { return "Int64"_sr; }
};
template <>
struct MetricValueTypeName<double> {
    static StringRef name() { return "Double"_sr; }
};
template <>
struct MetricValueTypeName<bool> {
    static StringRef name() { return "Bool"_sr; }
};
template <>
struct MetricValueTypeName<Standalone<StringRef>> {
    static StringRef name() { return "String"_sr; }
};

// The field of a continuous metric has no name of its own.
struct NullDescriptor {
    StringRef fieldName() const { return StringRef(); }
};
// The events' times.
struct TimeDescriptor {
    StringRef fieldName() const { return "Time"_sr; }
};
// A field created by name at run time.
struct DynamicDescriptor {
    explicit DynamicDescriptor(const char* name) : name(StringRef(name)) {}
    StringRef fieldName() const { return name; }
    Standalone<StringRef> name;
};
template <class>
struct MemberPointerTraits;
template <class E, class V>
struct MemberPointerTraits<V E::*> {
    using Event = E;
    using Value = V;
};
// A descriptor member as a field: its pointer, its name and a second name
// that nothing reads.
template <auto Member, FixedString Name, FixedString Alt>
struct DescribeField {
    using Event = typename MemberPointerTraits<decltype(Member)>::Event;
    using ValueType = typename MemberPointerTraits<decltype(Member)>::Value;
    StringRef fieldName() const { return Name.ref(); }
    static const ValueType& get(const Event& e) { return e.*Member; }
};

// One field of a metric: one level per sampling level, none until init.
template <class V, class Descriptor, class LevelType = FieldLevel<V>>
class EventField : public Descriptor {
public:
    using Descriptor::Descriptor;
    EventField() = default;

    // Makes MAX_METRIC_LEVEL fresh levels unless exactly that many exist.
    void init() {
        size_t count = size_t(std::max<int64_t>(FLOW_KNOBS->MAX_METRIC_LEVEL, 0));
        if (levels.size() == count)
            return;
        std::vector<Reference<LevelType>> fresh;
        fresh.reserve(count);
        for (size_t i = 0; i < count; ++i)
            fresh.push_back(makeReference<LevelType>());
        levels = std::move(fresh);
    }
    void log(const V& v, uint64_t t, int64_t level, bool& overflow, int64_t& bytes) {
        levels[size_t(level)]->log(v, t, overflow, bytes);
    }
    void nextKey(uint64_t t, int64_t level) { levels[size_t(level)]->nextKey(t); }
    void nextKeyAllLevels(uint64_t t) {
        for (auto& l : levels)
            l->nextKey(t);
    }
    void rollMetric(uint64_t t) {
        for (auto& l : levels)
            l->rollMetric(t);
    }
    // Flushes every level under this field's name and type.
    void flushField(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch) {
        MetricKeyRef fk = mk;
        fk.fieldName = this->fieldName();
        fk.fieldType = MetricValueTypeName<V>::name();
        for (size_t i = 0; i < levels.size(); ++i) {
            fk.level = i;
            levels[i]->flush(fk, rollTime, batch);
        }
    }
    void registerField(MetricKeyRef const& mk, std::vector<Standalone<StringRef>>& keys) {
        MetricKeyRef fk = mk;
        fk.fieldName = this->fieldName();
        fk.fieldType = MetricValueTypeName<V>::name();
        keys.push_back(fk.packFieldRegKey());
    }

    std::vector<Reference<LevelType>> levels;
};

namespace detail {
template <class T>
struct ContinuousKind;
inline constexpr uint8_t int64Kind[] = { 'I', 'n', 't', '6', '4' };
inline constexpr uint8_t doubleKind[] = { 'D', 'o', 'u', 'b', 'l', 'e' };
inline constexpr uint8_t boolKind[] = { 'B', 'o', 'o', 'l' };
inline constexpr uint8_t eventKind[] = { 'E', 'v', 'e', 'n', 't' };
template <>
struct ContinuousKind<long long> {
    static constexpr StringRef value = StringRef(int64Kind, 5);
};
template <>
struct ContinuousKind<double> {
    static constexpr StringRef value = StringRef(doubleKind, 6);
};
template <>
struct ContinuousKind<bool> {
    static constexpr StringRef value = StringRef(boolKind, 4);
};
inline constexpr StringRef eventMetricType = StringRef(eventKind, 5);
} // namespace detail

// ---------------------------------------------------------------------------------------
// Continuous metrics.

// A value that holds between changes (T: long long, double or bool). While
// enabled, each change logs the outgoing value with the time it began, at a
// level drawn by how long it lasted. Network thread.
template <class T>
class ContinuousMetric : public ThreadUnsafeReferenceCounted<ContinuousMetric<T>>,
                         public MetricUtil<ContinuousMetric<T>, T>,
                         public BaseMetric {
public:
    using ValueType = T;
    static constexpr StringRef metricType = detail::ContinuousKind<T>::value;

    ContinuousMetric(MetricNameRef const& name, T const& initial) : BaseMetric(name), current(0, initial) {}

    void addref() override { ThreadUnsafeReferenceCounted<ContinuousMetric<T>>::addref(); }
    void delref() override { ThreadUnsafeReferenceCounted<ContinuousMetric<T>>::delref(); }

    const T& getValue() const { return current.value; }
    // An equal value changes nothing; otherwise an enabled metric logs the
    // outgoing value first.
    void setValue(const T& v) {
        if (v == current.value)
            return;
        if (enabled)
            change();
        current.value = v;
    }
    ContinuousMetric& operator=(const T& v) {
        setValue(v);
        return *this;
    }
    ContinuousMetric& operator+=(const T& d)
        requires(!std::is_same_v<T, bool>)
    {
        if (d != T())
            setValue(T(current.value + d));
        return *this;
    }
    ContinuousMetric& operator++()
        requires(!std::is_same_v<T, bool>)
    {
        return *this += T(1);
    }

    // Logs the outgoing value (unless its level is refused) and restarts the clock.
    void change();

    void rollMetric(uint64_t t) override { field.rollMetric(t); }
    void flushData(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch) override;
    void onEnable() override {
        field.init();
        change();
    }
    void onDisable() override { change(); }

    // The current value as a stored value: a default header, then `current`
    // encoded against zero.
    Standalone<StringRef> getLatestAsValue() const;

    EventField<TimeAndValue<T>, NullDescriptor> field;
    TimeAndValue<T> current;
    // The current value was queued as the latest value by a flush.
    bool recorded = false;
};

using Int64Metric = ContinuousMetric<long long>;
using DoubleMetric = ContinuousMetric<double>;
using BoolMetric = ContinuousMetric<bool>;
using Int64MetricHandle = MetricHandle<Int64Metric>;
using DoubleMetricHandle = MetricHandle<DoubleMetric>;
using BoolMetricHandle = MetricHandle<BoolMetric>;

// ---------------------------------------------------------------------------------------
// Event metrics.

// The fields of an event descriptor, as a std::tuple of DescribeField types.
template <class E>
struct EventFieldsOf;

// The run loop's slow tasks.
struct SlowTaskDescriptor {
    static StringRef typeName() { return "SlowTask"_sr; }
    long long clocks = 0;
    long long duration = 0;
    long long priority = 0;
    long long numYields = 0;
};
template <>
struct EventFieldsOf<SlowTaskDescriptor> {
    using type = std::tuple<DescribeField<&SlowTaskDescriptor::clocks, "clocks", "clocks">,
                            DescribeField<&SlowTaskDescriptor::duration, "duration", "duration">,
                            DescribeField<&SlowTaskDescriptor::priority, "priority", "priority">,
                            DescribeField<&SlowTaskDescriptor::numYields, "numYields", "numYields">>;
};

// The trace log's per-severity events.
struct TraceEventNameIDDescriptor {
    static StringRef typeName() { return "TraceEventNameID"_sr; }
    Standalone<StringRef> name;
    Standalone<StringRef> id;
};
template <>
struct EventFieldsOf<TraceEventNameIDDescriptor> {
    using type = std::tuple<DescribeField<&TraceEventNameIDDescriptor::name, "name", "">,
                            DescribeField<&TraceEventNameIDDescriptor::id, "id", "">>;
};

namespace detail {
template <class Tuple>
struct EventFieldTuple;
template <class... D>
struct EventFieldTuple<std::tuple<D...>> {
    using type = std::tuple<EventField<typename D::ValueType, D>...>;
};
} // namespace detail

// Discrete events with the fields of descriptor E, whose public members hold
// the values of the next event. Each event goes to one drawn level in every
// field. Network thread.
template <class E>
class EventMetric : public E,
                    public ThreadUnsafeReferenceCounted<EventMetric<E>>,
                    public MetricUtil<EventMetric<E>, Void>,
                    public BaseEventMetric {
public:
    using ValueType = Void;
    static constexpr StringRef metricType = detail::eventMetricType;

    EventMetric(MetricNameRef const& name, Void) : BaseEventMetric(name) {}

    void addref() override { ThreadUnsafeReferenceCounted<EventMetric<E>>::addref(); }
    void delref() override { ThreadUnsafeReferenceCounted<EventMetric<E>>::delref(); }

    // Logs one event with the members' current values at `t` (0: now).
    // Returns the time logged, or 0 when disabled or the level was refused.
    uint64_t log(uint64_t t = 0) {
        if (!enabled)
            return 0;
        return logEnabled(t);
    }

    StringRef getTypeName() const override { return E::typeName(); }

    void rollMetric(uint64_t t) override {
        time.rollMetric(t);
        std::apply([t](auto&... f) { (f.rollMetric(t), ...); }, fields);
    }
    void flushData(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch) override;
    void registerFields(MetricKeyRef const& mk, std::vector<Standalone<StringRef>>& keys) override {
        time.registerField(mk, keys);
        std::apply([&](auto&... f) { (f.registerField(mk, keys), ...); }, fields);
    }
    void onEnable() override {
        time.init();
        std::apply([](auto&... f) { (f.init(), ...); }, fields);
    }

    EventField<long long, TimeDescriptor> time;
    bool latestQueued = false;
    typename detail::EventFieldTuple<typename EventFieldsOf<E>::type>::type fields;

private:
    // Out of line from log() so that a disabled log is a flag test.
    [[gnu::noinline]] uint64_t logEnabled(uint64_t t);
};

// ---------------------------------------------------------------------------------------
// Dynamic event metrics.

template <class T>
class DynamicField;

// A field of a dynamic event metric, of type "String", "Int64" or "Double".
class DynamicFieldBase {
public:
    virtual ~DynamicFieldBase() = default;
    virtual StringRef fieldName() const = 0;
    virtual StringRef getDerivedTypeName() const = 0;
    virtual void init() = 0;
    // Back to the zero value.
    virtual void clear() = 0;
    virtual void log(uint64_t t, int64_t level, bool& overflow, int64_t& bytes) = 0;
    virtual void nextKey(uint64_t t, int level) = 0;
    virtual void nextKeyAllLevels(uint64_t t) = 0;
    virtual void rollMetric(uint64_t t) = 0;
    virtual void flushField(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch) = 0;
    virtual void registerField(MetricKeyRef const& mk, std::vector<Standalone<StringRef>>& keys) = 0;
    // Takes the source's value as this field's type; another type clears this
    // field and reports the clash under `eventType`.
    virtual void setValueFrom(DynamicFieldBase* source, StringRef eventType) = 0;
    // A new field of this type and value.
    virtual std::unique_ptr<DynamicFieldBase> createNewWithValue(char const* name) = 0;

    // This field as a DynamicField<T>, or null after tracing
    // "ScopeEventFieldTypeMismatch" (SevError on a simulated network, else
    // SevWarnAlways) with EventType, FieldName, OldType and NewType.
    template <class T>
    DynamicField<T>* safe_downcast(StringRef eventType);
};

namespace detail {
void reportFieldTypeMismatch(StringRef eventType, StringRef fieldName, StringRef oldType, StringRef newType);
void reportDuplicateTraceProperty(char const* name);
} // namespace detail

template <class T>
class DynamicField : public DynamicFieldBase, public EventField<T, DynamicDescriptor> {
public:
    // Copies `name`; no levels; the zero value.
    explicit DynamicField(char const* name) : EventField<T, DynamicDescriptor>(name) {}

    StringRef fieldName() const override { return DynamicDescriptor::fieldName(); }
    StringRef getDerivedTypeName() const override { return MetricValueTypeName<T>::name(); }
    void init() override { EventField<T, DynamicDescriptor>::init(); }
    void clear() override { value = T(); }
    void log(uint64_t t, int64_t level, bool& overflow, int64_t& bytes) override {
        EventField<T, DynamicDescriptor>::log(value, t, level, overflow, bytes);
    }
    void nextKey(uint64_t t, int level) override { EventField<T, DynamicDescriptor>::nextKey(t, level); }
    void nextKeyAllLevels(uint64_t t) override { EventField<T, DynamicDescriptor>::nextKeyAllLevels(t); }
    void rollMetric(uint64_t t) override { EventField<T, DynamicDescriptor>::rollMetric(t); }
    void flushField(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch) override {
        EventField<T, DynamicDescriptor>::flushField(mk, rollTime, batch);
    }
    void registerField(MetricKeyRef const& mk, std::vector<Standalone<StringRef>>& keys) override {
        EventField<T, DynamicDescriptor>::registerField(mk, keys);
    }
    void setValueFrom(DynamicFieldBase* source, StringRef eventType) override {
        DynamicField<T>* s = source->safe_downcast<T>(eventType);
        value = s ? s->value : T();
    }
    std::unique_ptr<DynamicFieldBase> createNewWithValue(char const* name) override {
        auto f = std::make_unique<DynamicField<T>>(name);
        f->value = value;
        return f;
    }

    T value = T();
};

template <class T>
DynamicField<T>* DynamicFieldBase::safe_downcast(StringRef eventType) {
    if (getDerivedTypeName() == MetricValueTypeName<T>::name())
        return static_cast<DynamicField<T>*>(this);
    detail::reportFieldTypeMismatch(eventType, fieldName(), getDerivedTypeName(), MetricValueTypeName<T>::name());
    return nullptr;
}

// An event metric whose fields are created by name at run time. Network thread.
class DynamicEventMetric : public ThreadUnsafeReferenceCounted<DynamicEventMetric>,
                           public MetricUtil<DynamicEventMetric, Void>,
                           public BaseEventMetric {
public:
    using ValueType = Void;
    static constexpr StringRef metricType = detail::eventMetricType;

    DynamicEventMetric(MetricNameRef const& name, Void = Void()) : BaseEventMetric(name) {}

    void addref() override { ThreadUnsafeReferenceCounted<DynamicEventMetric>::addref(); }
    void delref() override { ThreadUnsafeReferenceCounted<DynamicEventMetric>::delref(); }

    // Sets the field `name` (T: Standalone<StringRef>, long long or double),
    // creating it. A name set before traces SevError "DuplicateTraceProperty"
    // (an `internal_error` on a simulated network) and is recreated.
    template <class T>
    void setField(char const* name, T const& value);

    // Copies every field value of `source` (creating missing fields with the
    // source's type), then logs one event at `t`. Returns what log returns.
    uint64_t setFieldsAndLogFrom(DynamicEventMetric* source, uint64_t t);
    // Logs one event with every field's value at `t` (0: now), then clears the
    // values. Returns the time logged, or 0 when disabled or refused (values kept).
    uint64_t log(uint64_t t = 0);

    // The metric's own name.
    StringRef getTypeName() const override { return metricName.name; }

    void rollMetric(uint64_t t) override;
    void flushData(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch) override;
    void registerFields(MetricKeyRef const& mk, std::vector<Standalone<StringRef>>& keys) override;
    void onEnable() override;

    EventField<long long, TimeDescriptor> time;
    bool latestQueued = false;
    std::map<Standalone<StringRef>, std::unique_ptr<DynamicFieldBase>> fields;
    std::set<Standalone<StringRef>> unregisteredFields;
    bool fieldsAdded = false;

private:
    // The bookkeeping of a created field.
    void fieldCreated(StringRef name, DynamicFieldBase& field);
};

template <class T>
void DynamicEventMetric::setField(char const* name, T const& value) {
    static_assert(std::is_same_v<T, Standalone<StringRef>> || std::is_same_v<T, long long> ||
                  std::is_same_v<T, double>);
    Standalone<StringRef> key{ StringRef(name) };
    std::unique_ptr<DynamicFieldBase>& slot = fields[key];
    if (slot)
        detail::reportDuplicateTraceProperty(name);
    slot = std::make_unique<DynamicField<T>>(name);
    fieldCreated(key, *slot);
    DynamicField<T>* f = slot->safe_downcast<T>(getTypeName());
    if (f)
        f->value = value;
    else
        slot->clear();
}

// ---------------------------------------------------------------------------------------
// Template bodies.

template <class T, class Header, class Encoder>
void FieldLevel<T, Header, Encoder>::flush(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch) {
    if (metrics.empty() || metrics.front().start == 0)
        return;
    if (previousHeader.present()) {
        flushUpdates(mk, rollTime, batch.scope);
        return;
    }
    Reference<FieldLevel> self = Reference<FieldLevel>::addRef(this);
    Standalone<MetricKeyRef> key(mk);
    batch.scope.callbacks.push_back([self, key, rollTime](IMetricDB* db, RYXScope* scope) {
        return updatePreviousHeader(self, db, key, rollTime, scope);
    });
}

template <class T, class Header, class Encoder>
void FieldLevel<T, Header, Encoder>::flushUpdates(MetricKeyRef const& mk, uint64_t rollTime, RYXScope& scope) {
    while (!metrics.empty()) {
        MetricData& f = metrics.front();
        if (f.start == 0 || f.rollTime > rollTime)
            break;
        if (f.appendStart != 0) {
            scope.appendWrites.emplace_back(mk.packDataKey((long long)f.appendStart), f.writer, 0);
        } else {
            if (f.headerNeedsPatch) {
                ASSERT(previousHeader.present());
                if (previousHeader.present())
                    updateSerializedHeader(f.writer.toStringRef(), previousHeader.get());
                f.headerNeedsPatch = false;
            }
            scope.newKeyWrites.emplace_back(mk.packDataKey((long long)f.start), f.writer, 0);
        }
        if (metrics.size() == 1) {
            rollMetric(f.rollTime);
            metrics.pop_front();
            break;
        }
        metrics.pop_front();
    }
}

template <class T, class Header, class Encoder>
Header FieldLevel<T, Header, Encoder>::calculateHeader(StringRef value) {
    BinaryReader reader(value, AssumeVersion(metricProtocolVersion()));
    Header h;
    h.serialize(reader);
    if constexpr (std::is_same_v<T, Standalone<StringRef>>) {
        // Only lengths count: no string is rebuilt, so the work is linear in the value.
        int64_t prevLength = 0;
        while (!reader.empty()) {
            CompressedInt<int32_t> reuse, extra;
            reader >> reuse;
            reader >> extra;
            ASSERT_ALWAYS(reuse.value >= 0 && extra.value >= 0 && reuse.value <= prevLength);
            reader.readBytes(extra.value);
            prevLength = int64_t(reuse.value) + extra.value;
            h.valueCount = detail::wrapAdd(h.valueCount, 1);
            h.valueSum = detail::wrapAdd(h.valueSum, prevLength);
        }
    } else {
        Encoder decoder;
        while (!reader.empty())
            h.update(decoder.read(reader));
    }
    return h;
}

template <class T, class Header, class Encoder>
void FieldLevel<T, Header, Encoder>::updateSerializedHeader(StringRef block, Header const& patch) {
    BinaryReader reader(block, AssumeVersion(metricProtocolVersion()));
    Header h;
    h.serialize(reader);
    h.merge(patch);
    OverWriter wr(const_cast<uint8_t*>(block.begin()), block.size(), AssumeVersion(metricProtocolVersion()));
    h.serialize(wr);
}

template <class T, class Header, class Encoder>
void FieldLevel<T, Header, Encoder>::mergeStored(Optional<Standalone<StringRef>> const& stored) {
    if (!stored.present()) {
        previousHeader = Header();
        return;
    }
    // Decode first: a value that fails leaves the level untouched.
    Header h = calculateHeader(stored.get());
    header.merge(h);
    previousHeader = h;
    // Exactly the key-beginning blocks written so far lack the stored totals;
    // keys begun from now on carry them through the running header.
    for (size_t i = 0; i < metrics.size(); ++i)
        if (metrics[i].appendStart == 0)
            metrics[i].headerNeedsPatch = true;
}

template <class T, class Header, class Encoder>
Future<Void> FieldLevel<T, Header, Encoder>::updatePreviousHeader(Reference<FieldLevel> self,
                                                                  IMetricDB* db,
                                                                  Standalone<MetricKeyRef> mk,
                                                                  uint64_t rollTime,
                                                                  RYXScope* scope) {
    if (!self->previousHeader.present()) {
        Standalone<StringRef> key = mk.packDataKey(-1);
        Optional<Standalone<StringRef>> stored = co_await db->readLastBlock(key);
        // Another callback of the same level may have merged while this one waited.
        if (!self->previousHeader.present())
            self->mergeStored(stored);
    }
    self->flushUpdates(mk, rollTime, *scope);
    co_return;
}

template <class T>
void ContinuousMetric<T>::change() {
    uint64_t now = timer_int();
    int64_t bytes = 0;
    if (current.time != 0) {
        double r = deterministicRandom()->random01();
        double d = now == current.time ? 0.0 : double(now - current.time);
        int64_t level = drawMetricLevel(r, d);
        if (level < minLevel)
            return;
        if (collection && !collection->canLog(int(level)))
            return;
        bool overflow = false;
        field.log(current, current.time, level, overflow, bytes);
        if (overflow)
            field.nextKey(now, level);
    }
    current.time = now;
    recorded = false;
    if (TDMetricCollection* published = TDMetricCollection::getTDMetrics())
        published->checkRoll(now, bytes);
}

template <class T>
void ContinuousMetric<T>::flushData(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch) {
    if (!recorded) {
        batch.scope.valueWrites.emplace_back(mk.packLatestKey(), getLatestAsValue());
        recorded = true;
    }
    MetricKeyRef key = mk;
    key.fieldName = StringRef();
    key.fieldType = metricType;
    for (size_t i = 0; i < field.levels.size(); ++i) {
        key.level = i;
        field.levels[i]->flush(key, rollTime, batch);
    }
}

template <class T>
Standalone<StringRef> ContinuousMetric<T>::getLatestAsValue() const {
    BinaryWriter wr(AssumeVersion(metricProtocolVersion()));
    FieldHeader<TimeAndValue<T>> header;
    header.serialize(wr);
    FieldValueBlockEncoding<TimeAndValue<T>> encoder;
    encoder.write(wr, current);
    return wr.toValue();
}

template <class E>
uint64_t EventMetric<E>::logEnabled(uint64_t t) {
    if (t == 0)
        t = timer_int();
    int64_t level = drawMetricLevel(deterministicRandom()->random01(), 1.0);
    if (level < minLevel)
        return 0;
    if (collection && !collection->canLog(int(level)))
        return 0;
    bool overflow = false;
    // Event metrics report no bytes towards a roll.
    int64_t bytes = 0;
    time.log((long long)t, t, level, overflow, bytes);
    const E& values = *this;
    std::apply(
        [&](auto&... f) {
            (f.log(std::remove_reference_t<decltype(f)>::get(values), t, level, overflow, bytes), ...);
        },
        fields);
    if (overflow) {
        time.nextKey(t, level);
        std::apply([&](auto&... f) { (f.nextKey(t, level), ...); }, fields);
    }
    latestQueued = false;
    return t;
}

template <class E>
void EventMetric<E>::flushData(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch) {
    time.flushField(mk, rollTime, batch);
    std::apply([&](auto&... f) { (f.flushField(mk, rollTime, batch), ...); }, fields);
    if (!latestQueued) {
        batch.scope.valueWrites.emplace_back(mk.packLatestKey(), Standalone<StringRef>());
        latestQueued = true;
    }
}

// ---------------------------------------------------------------------------------------
// Statsd and OTEL export helpers.

// The kind of a statsd line.
enum class StatsDMetric { GAUGE = 0, COUNTER = 1 };
// The export data model chosen by METRICS_DATA_MODEL.
enum class MetricsDataModel { STATSD = 0, OTLP = 1, NONE = 2 };

namespace OTEL {
struct Attribute {
    std::string key;
    std::string value;
    Attribute(std::string key, std::string value) : key(std::move(key)), value(std::move(value)) {}
};

struct NumberDataPoint {
    // -1.0: unset.
    double startTime = -1.0;
    // The network's now() when the point was made.
    double recordTime = 0.0;
    std::vector<Attribute> attributes;
    std::variant<int64_t, double> val;
    uint32_t flags = 0;

    NumberDataPoint(double recordTime, double value) : recordTime(recordTime), val(value) {}
    // Appends the attribute; returns this point for chaining.
    NumberDataPoint& addAttribute(const std::string& key, const std::string& value) {
        attributes.emplace_back(key, value);
        return *this;
    }
};

struct HistogramDataPoint {
    double startTime = -1.0;
    double recordTime = 0.0;
    std::vector<Attribute> attributes;
    uint64_t count = 0;
    double sum = 0.0;
    std::vector<uint64_t> bucketCounts;
    uint32_t flags = 0;
};

struct OTELGauge {
    std::string name;
    std::vector<NumberDataPoint> points;
};
struct OTELSum {
    std::string name;
    std::vector<NumberDataPoint> points;
};
struct OTELHistogram {
    std::string name;
    std::vector<HistogramDataPoint> points;
};
} // namespace OTEL

// The network's export registry (network global 20). Network thread, no lock.
struct MetricCollection {
    // Entries own nothing.
    std::unordered_map<UID, const void*> map;
    std::unordered_map<UID, OTEL::OTELSum> sumMap;
    std::unordered_map<UID, OTEL::OTELHistogram> histMap;
    std::unordered_map<UID, OTEL::OTELGauge> gaugeMap;
    std::vector<std::string> statsd_message;

    // The network's published collection (global 20), or null.
    static MetricCollection* getMetricCollection();
};

// "name:value|g" or "|c", then "|#k1:v1,#k2:v2" when there are tags. Asserts
// "!name.empty()" (`internal_error`). Names, values and tags are not rewritten.
std::string createStatsdMessage(const std::string& name,
                                StatsDMetric type,
                                const std::string& value,
                                const std::vector<std::pair<std::string, std::string>>& tags = {});
// The parts of `text` between occurrences of `delimiter` (never empty),
// empty parts included. Any thread.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);
// An optional leading '-', digits and at most one '.'; "-" and "5." count. Any thread.
bool isNumber(const std::string& text);
// Whether `text` is "name:number|c" or "|g", optionally followed by "|#tags". Any thread.
bool verifyStatsdMessage(const std::string& text);
// "statsd", "otel" or "none", exactly; anything else fails the assertion
// "false" and, with assertions silenced, gives NONE.
MetricsDataModel knobToMetricModel(const std::string& knob);
// With a network, the OTEL data model and a published MetricCollection: adds a
// point carrying `value` to the gauge `id` (created named `name`), with the
// attributes "ip" "0.0.0.0" and "port" "0" (the local-address function of
// network global 4 is not consulted), then `attrs`.
void createOtelGauge(UID id, const std::string& name, double value);
void createOtelGauge(UID id, const std::string& name, double value, const std::vector<OTEL::Attribute>& attrs);
