// Structured trace events: severities, the record of one event (TraceEventFields), the
// text of every value type (Traceable<T>) and the event itself (BaseTraceEvent, TraceEvent).
//
// This header is included by nearly every component, so it stays light: Error.h and the
// standard library only. `UID`, `StringRef`, `ProtocolVersion` and `NetworkAddress` are
// named here without their headers; code that passes them has them complete.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "flow/Error.h"

class UID;
class StringRef;
class ProtocolVersion;
struct NetworkAddress;
// Opaque declarations (fixed underlying types), so details of these enumerations need not
// pull in the task or encryption headers here.
enum class TaskPriority : int;
enum EncryptAuthTokenMode : int;
enum EncryptAuthTokenAlgo : int;

// Severities of trace events. The values 0, 1 and 1000000 are accepted too and have no name.
enum Severity : int32_t {
    SevDebug = 5,
    SevInfo = 10,
    SevWarn = 20,
    SevWarnAlways = 30,
    SevError = 40,
    // The highest severity that has an event counter.
    SevMaxUsed = SevError,
};

// Classifies SevError events; its text ("Unset", "DiskIssue", "BugDetected") replaces the
// number in the "ErrorKind" field when the event is written.
enum class ErrorKind : uint8_t {
    Unset = 0,
    DiskIssue = 1,
    BugDetected = 2,
};

// Raised by one around every piece of the trace layer's own work so that allocation
// sampling does not trace it. 1 when a thread starts; setNetworkThread() lowers it on the
// network thread when ALLOCATION_TRACING_ENABLED is set.
extern thread_local int g_allocation_tracing_disabled;

namespace detail {
// Raises g_allocation_tracing_disabled for its scope.
struct AllocationTracingPause {
    AllocationTracingPause() noexcept { ++g_allocation_tracing_disabled; }
    ~AllocationTracingPause() { --g_allocation_tracing_disabled; }
    AllocationTracingPause(const AllocationTracingPause&) = delete;
    AllocationTracingPause& operator=(const AllocationTracingPause&) = delete;
};
} // namespace detail

// Source of event times: TRACE_CLOCK_NOW (0, the initial value) reads the network's clock on
// the network thread when a network exists, else the monotonic platform clock;
// TRACE_CLOCK_REALTIME (1) reads the wall clock. Chosen before the trace log opens.
// When set, every written event is also triggered on the process event bus as
// "TraceEvent::<type>" with a pointer to the event (BaseTraceEvent*). Set before events are
// written; nothing in the system sets it.
extern bool g_traceProcessEvents;
// Simulation's line limit: the trace log sets this thread's flag to 1 past MAX_TRACE_LINES
// records; the event's destructor then logs "TracedTooManyLines" and aborts.
extern thread_local int failedLineOverflow;
// Records buffered while the network is simulated.
extern std::atomic<int> tracedLines;

enum TraceClock : int { TRACE_CLOCK_NOW = 0, TRACE_CLOCK_REALTIME = 1 };
extern std::atomic<int> g_trace_clock;

// ---------------------------------------------------------------------------------------
// The record of one event: ordered (key, value) text pairs with their byte count.

// The record itself. A value type: copies duplicate every pair. Not thread-safe; one
// owner at a time.
class TraceEventFields {
public:
    using Field = std::pair<std::string, std::string>;
    using FieldContainer = std::vector<Field>;
    using FieldIterator = FieldContainer::const_iterator;

    TraceEventFields() = default;
    // A copy with room for `extraFields` more pairs, so that appending them (the trace
    // log's annotation) does not move the record.
    TraceEventFields copyWithRoom(size_t extraFields) const {
        TraceEventFields copy;
        copy.fields.reserve(fields.size() + extraFields);
        copy.fields.insert(copy.fields.end(), fields.begin(), fields.end());
        copy.bytes = bytes;
        copy.annotated = annotated;
        return copy;
    }

    // Makes room for `fieldCount` pairs in all, so that appending up to them does not
    // move the record.
    void reserve(size_t fieldCount) { fields.reserve(fieldCount); }
    // Pairs the record has room for, used or not.
    size_t capacity() const { return fields.capacity(); }
    // Back to an empty, unannotated record that keeps its room for pairs.
    void clear() {
        fields.clear();
        bytes = 0;
        annotated = false;
    }

    // Adds both lengths to sizeBytes(), then appends the pair. Keys may repeat.
    void addField(const std::string& key, const std::string& value);
    void addField(std::string&& key, std::string&& value);

    int size() const { return static_cast<int>(fields.size()); }
    // The sum of the key and value lengths as they were added; mutate() does not change it.
    uint64_t sizeBytes() const { return bytes; }
    FieldIterator begin() const { return fields.cbegin(); }
    FieldIterator end() const { return fields.cend(); }

    // The pair at `index`. Assertion "index >= 0 && index < size()"; when that is silenced,
    // the vector's bounds check throws std::out_of_range.
    const Field& operator[](int index) const;
    // Writable access by index (std::out_of_range when out of bounds); sizeBytes() stays.
    Field& mutate(int index);

    bool isAnnotated() const { return annotated; }
    void setAnnotated() { annotated = true; }

    // "key"="value", "key"="value" (no escaping; a key or value is cut at an embedded NUL).
    std::string toString() const;

    // The value of the first pair whose key equals `key`; false (and `outValue` untouched)
    // when there is none.
    bool tryGetValue(std::string key, std::string& outValue) const;
    // As tryGetValue; a missing key logs SevWarn "TraceEventFieldNotFound" (at most once a
    // second on the network thread) and throws AttributeNotFoundError(key).
    std::string getValue(std::string key) const;

    // Typed readers: getValue, then parse like sscanf "%lld%n" / "%llu%n" / "%lf%n".
    // A parse failure logs SevWarn "ErrorParsingNumericTraceEventField" and rethrows it:
    // attribute_not_found for no number or (unless `permissive`) trailing text,
    // attribute_too_large for an int out of the 32-bit range.
    int getInt(std::string key, bool permissive = false) const;
    int64_t getInt64(std::string key, bool permissive = false) const;
    uint64_t getUint64(std::string key, bool permissive = false) const;
    double getDouble(std::string key, bool permissive = false) const;

    // Trying readers: a missing key still throws (as getValue); a value that does not parse
    // returns false, logs nothing and leaves `outValue` unchanged.
    bool tryGetInt(std::string key, int& outValue, bool permissive = false) const;
    bool tryGetInt64(std::string key, int64_t& outValue, bool permissive = false) const;
    bool tryGetUint64(std::string key, uint64_t& outValue, bool permissive = false) const;
    bool tryGetDouble(std::string key, double& outValue, bool permissive = false) const;

private:
    FieldContainer fields;
    uint64_t bytes = 0;
    bool annotated = false;
};

// ---------------------------------------------------------------------------------------
// Value text.

namespace detail {
// printf-style text (the trace layer's own formatting; never fails silently).
std::string traceFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The texts printf gives the value types, byte for byte, made without printf: nearly
// every detail is one of these, and vsnprintf costs more than the rest of the detail.
// "%lld", "%llu", "%g", "%.6f", "%016llx" and "%016llX".
std::string traceSignedText(long long value);
std::string traceUnsignedText(unsigned long long value);
std::string traceDoubleText(double value);
std::string traceFixed6Text(double value);
std::string traceHex16Text(uint64_t value, bool upperCase);
// True when `value` holds a backslash or a byte outside 0x20..0x7E.
bool traceNeedsEscaping(std::string_view value);
// A backslash becomes two; a byte outside 0x20..0x7E becomes \xNN (lower-case hex);
// every other byte is copied. A value that needs nothing is returned as it is.
std::string escapeTraceString(std::string_view value);
// The check on string literals: in simulation a literal that needs no escaping must end
// in NUL. Throws internal_error otherwise (unless silenced).
void checkTraceLiteralTerminated(bool terminated);
} // namespace detail

// The bytes of a string-like value, before escaping.
template <class T>
struct TraceableString;

template <>
struct TraceableString<std::string> {
    static std::string_view view(const std::string& value) { return value; }
};
template <>
struct TraceableString<std::string_view> {
    static std::string_view view(std::string_view value) { return value; }
};
// Up to the first NUL. A null pointer reads as the empty text.
template <>
struct TraceableString<const char*> {
    static std::string_view view(const char* value) { return value ? std::string_view(value) : std::string_view(); }
};
template <>
struct TraceableString<char*> {
    static std::string_view view(const char* value) { return value ? std::string_view(value) : std::string_view(); }
};
// An array of S bytes (a string literal, or a buffer holding text): up to its
// first NUL, at most its first S - 1 bytes. A literal gives all but its
// terminator; a buffer gives its text, not the stale bytes behind it.
template <size_t S>
struct TraceableString<char[S]> {
    static std::string_view view(const char (&value)[S]) {
        return std::string_view(value, S > 0 ? strnlen(value, S - 1) : 0);
    }
};
// All bytes of the view, embedded NULs included. Instantiated only where StringRef is
// complete, so this header need not include the arena.
template <>
struct TraceableString<StringRef> {
    template <class S = StringRef>
    static std::string_view view(const S& value) {
        return std::string_view(reinterpret_cast<const char*>(value.begin()), static_cast<size_t>(value.size()));
    }
};

// The escaped text of a string-like value.
template <class T>
struct TraceableStringImpl : std::true_type {
    static std::string toString(const T& value) { return detail::escapeTraceString(TraceableString<T>::view(value)); }
};
template <size_t S>
struct TraceableStringImpl<char[S]> : std::true_type {
    static std::string toString(const char (&value)[S]) {
        std::string_view bytes = TraceableString<char[S]>::view(value);
        if (!detail::traceNeedsEscaping(bytes)) {
            detail::checkTraceLiteralTerminated(S > 0 && value[S - 1] == '\0');
            return std::string(bytes);
        }
        return detail::escapeTraceString(bytes);
    }
};

// Traceable<T>::toString(value) is the field text of a value of type T; `value` is true
// for the types that have one. A type without a specialization cannot be a detail.
template <class T, class Enable = void>
struct Traceable : std::false_type {};

template <>
struct Traceable<int> : std::true_type {
    static std::string toString(int value) { return detail::traceSignedText(value); }
};
template <>
struct Traceable<unsigned> : std::true_type {
    static std::string toString(unsigned value) { return detail::traceUnsignedText(value); }
};
template <>
struct Traceable<bool> : std::true_type {
    static std::string toString(bool value) { return std::string(1, value ? '1' : '0'); }
};
template <>
struct Traceable<unsigned short> : std::true_type {
    static std::string toString(unsigned short value) { return detail::traceSignedText(value); }
};
// int64_t is `long` on Linux and `long long` on macOS: both print the same.
template <>
struct Traceable<long> : std::true_type {
    static std::string toString(long value) { return detail::traceSignedText(value); }
};
template <>
struct Traceable<long long> : std::true_type {
    static std::string toString(long long value) { return detail::traceSignedText(value); }
};
template <>
struct Traceable<unsigned long long> : std::true_type {
    static std::string toString(unsigned long long value) { return detail::traceUnsignedText(value); }
};
template <>
struct Traceable<unsigned long> : std::true_type {
    static std::string toString(unsigned long value) { return detail::traceUnsignedText(value); }
};
template <>
struct Traceable<double> : std::true_type {
    static std::string toString(double value) { return detail::traceDoubleText(value); }
};
template <>
struct Traceable<ErrorKind> : std::true_type {
    static std::string toString(ErrorKind value) { return detail::traceSignedText(static_cast<int>(value)); }
};
// Enumerations written as their numbers; the event's metric receives them as int64.
template <>
struct Traceable<TaskPriority> : std::true_type {
    static std::string toString(TaskPriority value) { return detail::traceSignedText(static_cast<int>(value)); }
};
template <>
struct Traceable<EncryptAuthTokenMode> : std::true_type {
    static std::string toString(EncryptAuthTokenMode value) {
        return detail::traceSignedText(static_cast<int>(value));
    }
};
template <>
struct Traceable<EncryptAuthTokenAlgo> : std::true_type {
    static std::string toString(EncryptAuthTokenAlgo value) {
        return detail::traceSignedText(static_cast<int>(value));
    }
};
// The short form: 16 hex digits of the first word only.
template <>
struct Traceable<UID> : std::true_type {
    template <class U = UID>
    static std::string toString(const U& value) {
        return detail::traceHex16Text(value.first(), false);
    }
};
// The version without its four flag bits.
template <>
struct Traceable<ProtocolVersion> : std::true_type {
    template <class P = ProtocolVersion>
    static std::string toString(const P& value) {
        return "0x" + detail::traceHex16Text(value.version() & 0x0FFFFFFFFFFFFFFFULL, true);
    }
};
// NetworkAddress::toString(): "[v6]:port" in brackets, ":tls" and "(fromHostname)" when
// set. Printable ASCII without backslashes, so nothing to escape.
template <>
struct Traceable<NetworkAddress> : std::true_type {
    template <class A = NetworkAddress>
    static std::string toString(const A& value) {
        return value.toString();
    }
};
template <>
struct Traceable<std::string> : TraceableStringImpl<std::string> {};
template <>
struct Traceable<std::string_view> : TraceableStringImpl<std::string_view> {};
template <>
struct Traceable<const char*> : TraceableStringImpl<const char*> {};
template <>
struct Traceable<char*> : TraceableStringImpl<char*> {};
template <size_t S>
struct Traceable<char[S]> : TraceableStringImpl<char[S]> {};
template <>
struct Traceable<StringRef> : TraceableStringImpl<StringRef> {};

// ---------------------------------------------------------------------------------------
// Until the network exists as a type, the trace layer asks about it through this view.
// The network installs one when it is created (tests install a stand-in); with none
// installed, events behave as before any network exists: every severity is on, nothing
// is suppressed or throttled, and times come from the platform clock.
class ITraceNetworkView {
public:
    // The run loop's current time, seconds since the Unix epoch.
    virtual double now() const = 0;
    virtual bool isSimulated() const = 0;
    // "Machine" of simulated events: formatIpPort of this process's address, "0.0.0.0:0"
    // when none is registered.
    virtual std::string machine() const = 0;

protected:
    ~ITraceNetworkView() = default;
};
// Installs (or with nullptr removes) the view. The caller keeps it alive while installed.
// Install it before events are built on other threads.
void setTraceNetworkView(ITraceNetworkView* network);
// The installed view; null while no network exists. Any thread.
ITraceNetworkView* getTraceNetworkView();

namespace detail {
class TraceEventMetric;
} // namespace detail

// ---------------------------------------------------------------------------------------
// The type of an audited event. When AUDIT_LOGGING_ENABLED is set and the name is one of
// the security-relevant types, the event is exempt from suppression, sampling and
// throttling; another name is reported as "InvalidAuditLogType_<name>". A value; the text
// is not copied, so it must outlive the event (a string literal in practice).
struct AuditedEvent {
    // `length` bytes of `text` form the name; it is valid only when they match one of the
    // audited names exactly.
    AuditedEvent(const char* text, int length);
    // A string literal, without its terminator.
    template <size_t N>
    AuditedEvent(const char (&text)[N]) : AuditedEvent(text, static_cast<int>(N - 1)) {}

    const char* text;
    int32_t length;
    bool valid;
};

// A pair of events (begin, end) sharing a random pair id. One thread at a time.
struct TraceInterval {
    explicit TraceInterval(const char* type = "", Severity severity = SevInfo) : type(type), severity(severity) {}
    // Draws a pair id when it has none, and starts counting events afresh.
    TraceInterval& begin();

    const char* type;
    // The pair id's words; both 0 until begin() draws one.
    struct {
        uint64_t first = 0;
        uint64_t second = 0;
    } pairID;
    int32_t count = 0;
    Severity severity;
};

// ---------------------------------------------------------------------------------------
// One structured trace event, built in one statement and written by its destructor.
// Used by one thread; any thread may build events. Not copyable; movable.
class BaseTraceEvent {
public:
    // 0 off, 1 tracking only (feeds the latest-event cache, not the log), 2 on,
    // 3 on and exempt from suppression, sampling and throttling.
    enum State : int32_t { Off = 0, TrackingOnly = 1, Enabled = 2, EnabledExempt = 3 };

    // An inert event: it adds nothing and writes nothing.
    BaseTraceEvent();
    BaseTraceEvent(Severity severity, const char* type);
    BaseTraceEvent(Severity severity, const char* type, const UID& id);
    BaseTraceEvent(BaseTraceEvent&& other) noexcept;
    BaseTraceEvent& operator=(BaseTraceEvent&& other) noexcept;
    BaseTraceEvent(const BaseTraceEvent&) = delete;
    BaseTraceEvent& operator=(const BaseTraceEvent&) = delete;
    // Writes the event (writeEvent) unless it was written already. Never throws an Error.
    virtual ~BaseTraceEvent();

    // Adds key = the value's text (Traceable<T>), mirrored into the event's metric.
    // Runs init() first; does nothing for an event that is off. Assertion "!logged".
    template <class T>
    BaseTraceEvent& detail(std::string key, const T& value);
    // Key and value as strings, taken by value so callers may move them.
    BaseTraceEvent& detail(std::string key, std::string value) { return detail<std::string>(std::move(key), value); }
    // printf-style value; the (cut) text is mirrored as a string.
    BaseTraceEvent& detailf(std::string key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    BaseTraceEvent& detailfNoMetric(std::string key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // detailf with the key "LogMessage".
    BaseTraceEvent& log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Mirrors into the event's metric only; no field. Only after init() returned non-zero.
    void setField(const char* key, int64_t value);
    void setField(const char* key, double value);
    void setField(const char* key, const std::string& value);
    // "UnixErrorCode" (errno, "%x") and "UnixError" (its strerror text).
    BaseTraceEvent& GetLastError();
    // Adds prefix + "Backtrace" = the current call stack; nothing for SevError events
    // (their write adds one) or events that are not on.
    BaseTraceEvent& backtrace(const std::string& prefix = "");
    // Keeps the written record in the latest-event cache under `trackingKey`, which must be
    // non-empty and not begin with '/' or '\'.
    BaseTraceEvent& trackLatest(const std::string& trackingKey);
    BaseTraceEvent& setErrorKind(ErrorKind errorKind);
    // Attaches an error (its fields now when init has run, else after "ID"); an injected
    // fault turns SevError into SevWarnAlways; a disk error sets ErrorKind::DiskIssue.
    BaseTraceEvent& errorUnsuppressed(const Error& e);
    // 0 restores the knob's value; a negative limit is no limit.
    BaseTraceEvent& setMaxFieldLength(int maxFieldLength);
    int getMaxFieldLength() const { return maxFieldLength; }
    BaseTraceEvent& setMaxEventLength(int maxEventLength);
    int getMaxEventLength() const { return maxEventLength; }
    // Sends the event to the audit log, when one is open.
    BaseTraceEvent& logToAuditFile();

    bool isEnabled() const { return state == Enabled || state == EnabledExempt; }
    State getState() const { return state; }

    // Decides whether the event is logged and adds the leading fields; runs once.
    // Assertion "!logged". Every detail calls it, so the calls after the first stay inline.
    State init() {
        if (initialized && !logged) [[likely]]
            return state;
        return initFirst();
    }
    // init(), then "BeginPair" (first event of the interval since begin()) or "EndPair"
    // (second) = the pair id; a third event fails the assertion "false". An event that is
    // off adds nothing but still counts.
    BaseTraceEvent& init(TraceInterval& interval);
    // Appends one field: cuts it to maxFieldLength, mirrors it when `mirror`, and replaces
    // the event by "TraceEventOverflow" when it grows past maxEventLength.
    void detailImpl(std::string&& key, std::string&& value, bool mirror = true);

    // Stamps and hands the event over, once. Never throws an Error (a failure becomes a
    // "TraceEventLoggingError" event).
    void writeEvent();

    const TraceEventFields& getFields() const { return fields; }

    // Marks the calling thread as the network thread (once per process).
    static void setNetworkThread();
    static bool isNetworkThread();

    // The trace clock in seconds since the Unix epoch.
    static double getCurrentTime();
    // "%Y-%m-%dT%H:%M:%SZ" (UTC) of `time`; in simulation of the wall clock instead.
    static std::string printRealTime(double time);
    // Events of severity sev/10 written on the network thread. Assertion "sev <= SevMaxUsed".
    static uint64_t CountEventsLoggedAt(Severity sev);

protected:
    static thread_local bool networkThread;

    void setThreadId();
    // Audited construction: exempt when the name is valid and audit logging is on.
    void applyAudit(const AuditedEvent& audited);
    // Mirror one value under `key`. `nextField`: the key is that of the field appended
    // next (a detail); setField mirrors keys that get no field.
    void mirrorInt64(const std::string& key, int64_t value, bool nextField);
    void mirrorDouble(const std::string& key, double value, bool nextField);
    void mirrorString(const std::string& key, const std::string& value, bool nextField);
    // Without a metric: reports a key mirrored before as the metric would, then
    // remembers it.
    void noteMirroredKey(const std::string& key, bool nextField);
    bool wasMirrored(std::string_view name) const;
    // The rare paths of noteMirroredKey, kept out of it.
    [[gnu::noinline]] void reportIfMirrored(const std::string& key);
    [[gnu::noinline]] void rememberMirroredKey(const std::string& key);
    // Writes the event; `keepRecord` off hands the record itself over (the destructor's
    // write: nothing reads the record afterwards), on hands over a copy.
    void writeEventImpl(bool keepRecord);
    // init() when the event is written or not yet initialized.
    State initFirst();
    TraceEventFields recordToHandOver(bool keepRecord);
    void addErrorFields(const Error& e);
    void detailfv(std::string key, const char* format, va_list args, bool mirror);
    // On the network thread, with the process log open and its metrics set up:
    // logs the event's details in the metric "TraceEvent.<type>" and the event
    // in the metric of its severity.
    void feedTraceEventMetrics();

    // Built by init only when the trace log's "TraceEvent.<type>" metric will read it
    // (network thread, trace metrics set up): filling it costs more than all the rest
    // of an event.
    std::unique_ptr<detail::TraceEventMetric> eventMetric;
    // From init until the write, for an event that is on or tracked: its details are
    // mirrored, into `eventMetric` when there is one, else only their keys are kept
    // (below), so that a key mirrored twice is reported either way.
    bool mirroring = false;
    // Bit i: the key of field i (of the first 64) was mirrored.
    uint64_t mirroredFieldMask = 0;
    // One bit per mirrored key's hash: most keys are new, and skip the search.
    uint64_t mirroredKeyFilter[2] = { 0, 0 };
    // Mirrored keys without a field among the first 64.
    std::vector<std::string> mirroredOtherKeys;
    State state = Off;
    bool initialized = false;
    bool logged = false;
    std::string trackingKey;
    TraceEventFields fields;
    Severity severity = SevInfo;
    ErrorKind errorKind = ErrorKind::Unset;
    const char* type = "";
    // The event's UID (first word, second word); kept as words so this header need not
    // include flow.h.
    struct {
        uint64_t first = 0;
        uint64_t second = 0;
    } id;
    Error err;
    int32_t maxFieldLength = 495;
    int32_t maxEventLength = 4000;
    int32_t timeIndex = 0;
    int32_t errorKindIndex = -1;
    bool logToAudit = false;
};

// The event type for callers: BaseTraceEvent plus error attachment, suppression and
// sampling. Every chained call returns the TraceEvent.
class TraceEvent : public BaseTraceEvent {
public:
    TraceEvent() = default;
    explicit TraceEvent(const char* type) : BaseTraceEvent(SevInfo, type) {}
    TraceEvent(const char* type, const UID& id) : BaseTraceEvent(SevInfo, type, id) {}
    TraceEvent(Severity severity, const char* type) : BaseTraceEvent(severity, type) {}
    TraceEvent(Severity severity, const char* type, const UID& id) : BaseTraceEvent(severity, type, id) {}
    // Audited events: see AuditedEvent.
    TraceEvent(Severity severity, AuditedEvent type) : BaseTraceEvent(severity, type.text) { applyAudit(type); }
    TraceEvent(Severity severity, AuditedEvent type, const UID& id) : BaseTraceEvent(severity, type.text, id) {
        applyAudit(type);
    }
    explicit TraceEvent(AuditedEvent type) : TraceEvent(SevInfo, type) {}
    TraceEvent(AuditedEvent type, const UID& id) : TraceEvent(SevInfo, type, id) {}
    // Interval events: the interval's type, and its severity unless one is given.
    explicit TraceEvent(TraceInterval& interval) : BaseTraceEvent(interval.severity, interval.type) { init(interval); }
    TraceEvent(TraceInterval& interval, const UID& id) : BaseTraceEvent(interval.severity, interval.type, id) {
        init(interval);
    }
    TraceEvent(Severity severity, TraceInterval& interval) : BaseTraceEvent(severity, interval.type) { init(interval); }
    TraceEvent(Severity severity, TraceInterval& interval, const UID& id) : BaseTraceEvent(severity, interval.type, id) {
        init(interval);
    }
    TraceEvent(TraceEvent&&) noexcept = default;
    TraceEvent& operator=(TraceEvent&&) noexcept = default;

    // Attaches `e` (see errorUnsuppressed). operation_cancelled silences an event that has
    // no field yet; after init it is reported as "InvalidSuppression_<type>" instead.
    TraceEvent& error(const Error& e);
    // Lets one event of this type through per `duration` seconds of network time and drops
    // the rest (network thread only); the next one through carries "SuppressedEventCount".
    // Runs init(). Too late after a detail: "InvalidSuppression_<type>".
    TraceEvent& suppressFor(double duration, bool logSuppressedEventCount = true);
    // Keeps the event with probability `rate`; adds "SampleRate" when kept and asked to.
    TraceEvent& sample(double rate, bool logSampleRate = true);

    template <class T>
    TraceEvent& detail(std::string key, const T& value) {
        BaseTraceEvent::detail<T>(std::move(key), value);
        return *this;
    }
    TraceEvent& detail(std::string key, std::string value) {
        BaseTraceEvent::detail<std::string>(std::move(key), value);
        return *this;
    }
    TraceEvent& detailf(std::string key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    TraceEvent& detailfNoMetric(std::string key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    TraceEvent& log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    TraceEvent& GetLastError() {
        BaseTraceEvent::GetLastError();
        return *this;
    }
    TraceEvent& backtrace(const std::string& prefix = "") {
        BaseTraceEvent::backtrace(prefix);
        return *this;
    }
    TraceEvent& trackLatest(const std::string& trackingKey) {
        BaseTraceEvent::trackLatest(trackingKey);
        return *this;
    }
    TraceEvent& setErrorKind(ErrorKind errorKind) {
        BaseTraceEvent::setErrorKind(errorKind);
        return *this;
    }
    TraceEvent& errorUnsuppressed(const Error& e) {
        BaseTraceEvent::errorUnsuppressed(e);
        return *this;
    }
    TraceEvent& setMaxFieldLength(int maxFieldLength) {
        BaseTraceEvent::setMaxFieldLength(maxFieldLength);
        return *this;
    }
    TraceEvent& setMaxEventLength(int maxEventLength) {
        BaseTraceEvent::setMaxEventLength(maxEventLength);
        return *this;
    }
    TraceEvent& logToAuditFile() {
        BaseTraceEvent::logToAuditFile();
        return *this;
    }
};

// The calling thread's trace id: random, non-zero, fixed for the life of the thread.
uint64_t getTraceThreadId();

// ---------------------------------------------------------------------------------------
// Small fixed-shape records kept without building a TraceEvent (BUGGIFY decisions here).
// No lock: used by the thread that adds the records.
class TraceBatch {
public:
    // "Severity" "10", "Time", "MonotonicTime", ["DateTime"], "Type", "ID" (%016llx),
    // "Location", then "TraceID" and "SpanID" when both are non-zero.
    struct EventInfo {
        EventInfo(double time, double monotonicTime, const char* name, uint64_t id, const char* location,
                  const UID& traceID, uint64_t spanID);
        TraceEventFields fields;
    };
    // "Severity" "10", "Time", ["DateTime"], "Type", "ID", "To", then "TraceID" and "SpanID"
    // when both are non-zero.
    struct AttachInfo {
        AttachInfo(double time, const char* name, uint64_t id, uint64_t to, const UID& traceID, uint64_t spanID);
        TraceEventFields fields;
    };
    struct BuggifyInfo {
        // "Severity" "10", "Time", ["DateTime"], "Type" "BuggifySection", "Activated", "File", "Line".
        BuggifyInfo(double time, int activated, int line, std::string file);
        TraceEventFields fields;
    };

    // Keeps a BUGGIFY decision when MIN_TRACE_SEVERITY is at most SevInfo; stamped with the
    // trace time (0 without a network). With a network, dumps at once when dumpImmediately().
    void addBuggify(int activated, int line, std::string file);
    // An event of a traced request, and an attachment of one id to another. Need a network.
    void addEvent(const char* name, uint64_t id, const char* location, const UID& traceID, uint64_t spanID);
    void addAttach(const char* name, uint64_t id, uint64_t to, const UID& traceID, uint64_t spanID);
    // True when the network is simulated or AUTOMATIC_TRACE_DUMP is not 0.
    bool dumpImmediately() const;
    // Hands the kept records to the process trace log once it is open (attachments, then
    // events, then BUGGIFY decisions) and has the network thread flush it; until the log
    // opens they wait.
    void dump();

    std::vector<EventInfo> eventBatch;
    std::vector<AttachInfo> attachBatch;
    std::vector<BuggifyInfo> buggifyBatch;
};

// The process's batch.
extern TraceBatch g_traceBatch;

// Blocks until the writer thread has written everything queued (outside simulation);
// returns at once when no log is open, or on the writer thread. Any thread.
void flushTraceFileVoid();
// Closes the audit log, then the process log. Any thread.
void closeTraceFile();

// ---------------------------------------------------------------------------------------
// The trace log's plug-ins: record formats and the sinks the records go to.

// Turns one record into one line of a trace file. Reference-counted with a plain count:
// one owner thread at a time (the trace log's writer thread once the log is open).
class ITraceLogFormatter {
public:
    // The file extension without a dot ("xml", "json").
    virtual const char* getExtension() const = 0;
    // Written after each file is created, and before it is closed.
    virtual const char* getHeader() const = 0;
    virtual const char* getFooter() const = 0;
    // One record as one line, ending in a line feed.
    virtual std::string formatEvent(const TraceEventFields& fields) const = 0;
    virtual void addref() = 0;
    virtual void delref() = 0;
    // Appends formatEvent(fields) to `out`: the writer thread formats a whole batch into
    // one buffer.
    virtual void appendEvent(std::string& out, const TraceEventFields& fields) const { out += formatEvent(fields); }

protected:
    ~ITraceLogFormatter() = default;
};

// Where formatted records go. Writer thread only (constructed where the log opens).
class ITraceLogWriter {
public:
    // Creates the next file; returns once one is open (it may retry for ever).
    virtual void open() = 0;
    // close() then open().
    virtual void roll() = 0;
    // Closes the current file and drops its partial-file suffix.
    virtual void close() = 0;
    // Writes every byte, retrying until it can.
    virtual void write(const std::string& text) = 0;
    virtual void write(const StringRef& text) = 0;
    virtual void sync() = 0;
    virtual void addref() = 0;
    virtual void delref() = 0;

protected:
    ~ITraceLogWriter() = default;
};

// A set of named problems ("trace_log_could_not_create_file", "trace_log_file_write_error").
// Any thread.
class ITraceLogIssuesReporter {
public:
    virtual ~ITraceLogIssuesReporter() = default;
    virtual void addIssue(std::string issue) = 0;
    virtual void resolveIssue(std::string issue) = 0;
    // Inserts every current issue into `out`, which is not cleared first.
    virtual void retrieveIssues(std::set<std::string>& out) const = 0;
    virtual void addref() = 0;
    virtual void delref() = 0;
};

// ---------------------------------------------------------------------------------------
// Template bodies.

template <class T>
BaseTraceEvent& BaseTraceEvent::detail(std::string key, const T& value) {
    using V = std::remove_cv_t<T>;
    static_assert(Traceable<V>::value, "this type has no trace text (Traceable<T>)");
    if (init() == Off)
        return *this;
    detail::AllocationTracingPause pause;
    std::string text = Traceable<V>::toString(value);
    if constexpr (std::is_integral_v<V> || std::is_enum_v<V>) {
        mirrorInt64(key, static_cast<int64_t>(value), true);
    } else if constexpr (std::is_floating_point_v<V>) {
        mirrorDouble(key, value, true);
    } else {
        mirrorString(key, text, true);
    }
    detailImpl(std::move(key), std::move(text), false);
    return *this;
}
