#include "flow/Trace.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include "flow/Error.h"
#include "flow/IRandom.h"
#include "flow/Knobs.h"
#include "flow/MetricSample.h"
#include "flow/ProcessEvents.h"
#include "flow/TDMetric.h"
#include "flow/Platform.h"
#include "flow/flow.h"
#include "flow/TraceLog.h"
#include "flow/network.h"

thread_local int g_allocation_tracing_disabled = 1;
std::atomic<int> g_trace_clock{ TRACE_CLOCK_NOW };
thread_local bool BaseTraceEvent::networkThread = false;
bool g_traceProcessEvents = false;
thread_local int failedLineOverflow = 0;
// Relaxed: a count for the stop message only.
std::atomic<int> tracedLines{ 0 };
TransientThresholdMetricSample<Standalone<StringRef>>* traceEventThrottlerCache = nullptr;

namespace {

// Ends a va_list on every way out of the variadic function that started it.
struct VaListEnd {
    va_list& args;
    ~VaListEnd() { va_end(args); }
};

// Acquire pairs with the release in setTraceNetworkView: a thread that sees the view sees
// it constructed.
std::atomic<ITraceNetworkView*> traceNetwork{ nullptr };

// The view of the process network while no other view is installed: events
// see the network exactly while g_network exists.
class GlobalNetworkView final : public ITraceNetworkView {
public:
    double now() const override { return g_network->now(); }
    bool isSimulated() const override { return g_network->isSimulated(); }
    // No process address is registered yet.
    std::string machine() const override { return "0.0.0.0:0"; }
};
GlobalNetworkView globalNetworkView;

ITraceNetworkView* network() {
    if (ITraceNetworkView* installed = traceNetwork.load(std::memory_order_acquire))
        return installed;
    return g_network ? &globalNetworkView : nullptr;
}

bool networkIsSimulated() {
    ITraceNetworkView* net = network();
    return net && net->isSimulated();
}

// Knob readers with the defaults that hold before the knobs exist.
int minTraceSeverity() {
    return FLOW_KNOBS ? FLOW_KNOBS->MIN_TRACE_SEVERITY : 10;
}
int knobMaxFieldLength() {
    return FLOW_KNOBS ? FLOW_KNOBS->MAX_TRACE_FIELD_LENGTH : 495;
}
int knobMaxEventLength() {
    return FLOW_KNOBS ? FLOW_KNOBS->MAX_TRACE_EVENT_LENGTH : 4000;
}
bool dateTimeEnabled() {
    return FLOW_KNOBS && FLOW_KNOBS->TRACE_DATETIME_ENABLED;
}
bool allocationTracingEnabled() {
    return !FLOW_KNOBS || FLOW_KNOBS->ALLOCATION_TRACING_ENABLED;
}
int maxTraceSuppressions() {
    return FLOW_KNOBS ? FLOW_KNOBS->MAX_TRACE_SUPPRESSIONS : 10000;
}

// Written by the network thread only; relaxed: a reader elsewhere may see an older count
// and nothing is published with it.
std::array<std::atomic<uint64_t>, 5> eventCounts{};

thread_local uint64_t threadId = 0;

// Set while this thread reports a failed write, so that the report cannot recurse.
thread_local bool reportingLoggingError = false;

// Depth of hand-overs to a trace log in progress on this thread. An event raised while
// one is handed over (an assertion while annotating) goes one level deep; deeper, it would
// fail the same way for ever, so its record goes to standard error and is dropped.
thread_local int handOverDepth = 0;

// "Machine", "LogGroup", "Roles" and "TrackLatestType": the hand-over's copy has room for
// them, so the log appends without moving the record.
constexpr size_t annotationRoom = 4;

void handOver(TraceLog& log, TraceEventFields&& fields, const std::string& trackingKey, bool trackError, bool write) {
    if (handOverDepth >= 2) {
        fprintf(stderr, "Dropped trace event raised while logging: %s\n", fields.toString().c_str());
        return;
    }
    struct Depth {
        Depth() { ++handOverDepth; }
        ~Depth() { --handOverDepth; }
    } depth;
    log.writeEvent(std::move(fields), trackingKey, trackError, write);
}

// Suppression windows per event type. Network thread only, so no lock.
struct SuppressionEntry {
    double windowEnd = 0.0;
    int64_t suppressedCount = 0;
};
std::map<std::string, SuppressionEntry>& suppressedEvents() {
    static auto* map = new std::map<std::string, SuppressionEntry>();
    return *map;
}

// Returns the count to report for an event of `type` that is let through, or sets
// `suppress` and returns the running count of dropped events.
int64_t checkAndInsertSuppression(const std::string& type, double duration, bool& suppress) {
    ITraceNetworkView* net = network();
    ASSERT(net);
    auto& map = suppressedEvents();
    if (map.size() >= static_cast<size_t>(std::max(0, maxTraceSuppressions()))) {
        TraceEvent(SevWarnAlways, "ClearingTraceSuppressionMap").writeEvent();
        map.clear();
    }
    double now = net->now();
    auto [it, inserted] = map.try_emplace(type);
    SuppressionEntry& entry = it->second;
    if (!inserted && now < entry.windowEnd) {
        suppress = true;
        return ++entry.suppressedCount;
    }
    suppress = false;
    int64_t count = entry.suppressedCount;
    entry.windowEnd = now + duration;
    entry.suppressedCount = 0;
    return count;
}

int64_t throttlerUnitsPerSample() {
    return FLOW_KNOBS ? FLOW_KNOBS->TRACE_EVENT_METRIC_UNITS_PER_SAMPLE : 500;
}
int64_t throttlerMessageLimit() {
    return FLOW_KNOBS ? FLOW_KNOBS->TRACE_EVENT_THROTTLER_MSG_LIMIT : 20000;
}
double throttlerSampleExpiry() {
    return FLOW_KNOBS ? FLOW_KNOBS->TRACE_EVENT_THROTTLER_SAMPLE_EXPIRY : 1800;
}

// Network thread. True when the type is over its limit; otherwise counts one occurrence.
bool typeIsThrottled(const char* type, double now) {
    if (!traceEventThrottlerCache)
        return false;
    StringRef key(type);
    if (traceEventThrottlerCache->isCrossed(key))
        return true;
    traceEventThrottlerCache->addAndExpire(Standalone<StringRef>(key), 1, now + throttlerSampleExpiry());
    return false;
}

const char* errorKindText(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Unset:
        return "Unset";
    case ErrorKind::DiskIssue:
        return "DiskIssue";
    case ErrorKind::BugDetected:
        return "BugDetected";
    }
    ASSERT(false);
    return "Unset";
}

// Logged when suppression, sampling or operation_cancelled comes after the first detail.
void logInvalidSuppression(const char* type) {
    std::string invalidType = std::string("InvalidSuppression_") + type;
    TraceEvent(networkIsSimulated() ? SevError : SevWarnAlways, invalidType.c_str()).suppressFor(5.0);
}

} // namespace

void setTraceNetworkView(ITraceNetworkView* network) {
    traceNetwork.store(network, std::memory_order_release);
}

ITraceNetworkView* getTraceNetworkView() {
    return network();
}

// ---------------------------------------------------------------------------------------
// Value text.

namespace detail {

std::string traceFormat(const char* format, ...) {
    std::string result;
    va_list args;
    va_start(args, format);
    int length = vsformat(result, format, args);
    va_end(args);
    ASSERT(length >= 0);
    return result;
}

bool traceNeedsEscaping(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\\' || byte < 0x20 || byte > 0x7E)
            return true;
    }
    return false;
}

std::string escapeTraceString(std::string_view value) {
    size_t backslashes = 0;
    size_t unprintables = 0;
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\\')
            ++backslashes;
        else if (byte < 0x20 || byte > 0x7E)
            ++unprintables;
    }
    if (backslashes == 0 && unprintables == 0)
        return std::string(value);

    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string result;
    result.reserve(value.size() + backslashes + 3 * unprintables);
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            result += "\\\\";
        } else if (byte < 0x20 || byte > 0x7E) {
            result += "\\x";
            result += hexDigits[byte >> 4];
            result += hexDigits[byte & 0xF];
        } else {
            result += c;
        }
    }
    return result;
}

void checkTraceLiteralTerminated(bool terminated) {
    if (!terminated && networkIsSimulated() && !isAssertDisabled(__LINE__))
        throw internal_error_impl(
            "!g_network->isSimulated() || (S > 0 && value[S - 1] == '\\0')", __FILE__, __LINE__);
}

// The event's temporary metric: every detail is set on it by kind, so that the
// event's "TraceEvent.<type>" metric can take them when the event is written.
// Owned by one event; unnamed and never registered or enabled.
class TraceEventMetric {
public:
    TraceEventMetric() : metric(new DynamicEventMetric(MetricNameRef())) {}

    void setField(const std::string& name, int64_t value) { metric->setField(name.c_str(), (long long)value); }
    void setField(const std::string& name, double value) { metric->setField(name.c_str(), value); }
    void setField(const std::string& name, const std::string& value) {
        metric->setField(name.c_str(), Standalone<StringRef>(StringRef(value)));
    }
    DynamicEventMetric* get() const { return metric.getPtr(); }

private:
    Reference<DynamicEventMetric> metric;
};

} // namespace detail

// ---------------------------------------------------------------------------------------
// TraceEventFields

void TraceEventFields::addField(const std::string& key, const std::string& value) {
    bytes += key.size() + value.size();
    fields.emplace_back(key, value);
}

void TraceEventFields::addField(std::string&& key, std::string&& value) {
    bytes += key.size() + value.size();
    fields.emplace_back(std::move(key), std::move(value));
}

const TraceEventFields::Field& TraceEventFields::operator[](int index) const {
    ASSERT(index >= 0 && index < size());
    return fields.at(static_cast<size_t>(index));
}

TraceEventFields::Field& TraceEventFields::mutate(int index) {
    if (index < 0)
        throw std::out_of_range("TraceEventFields::mutate");
    return fields.at(static_cast<size_t>(index));
}

std::string TraceEventFields::toString() const {
    std::string result;
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first)
            result += ", ";
        first = false;
        result += detail::traceFormat("\"%s\"=\"%s\"", key.c_str(), value.c_str());
    }
    return result;
}

bool TraceEventFields::tryGetValue(std::string key, std::string& outValue) const {
    for (const auto& [fieldKey, fieldValue] : fields) {
        if (fieldKey == key) {
            outValue = fieldValue;
            return true;
        }
    }
    return false;
}

std::string TraceEventFields::getValue(std::string key) const {
    std::string value;
    if (tryGetValue(key, value))
        return value;
    {
        TraceEvent event(SevWarn, "TraceEventFieldNotFound");
        event.suppressFor(1.0);
        std::string eventType;
        if (tryGetValue("Type", eventType))
            event.detail("Event", eventType);
        event.detail("FieldName", key);
    }
    throw AttributeNotFoundError(key);
}

namespace {

// sscanf-style parsing of a whole field value. Returns the failure, or an invalid Error.
template <class T>
Error parseNumericValue(const std::string& text, T& outValue, bool permissive) {
    int consumed = 0;
    int converted;
    T value{};
    long long rawInteger = 0;
    if constexpr (std::is_same_v<T, double>) {
        converted = std::sscanf(text.c_str(), "%lf%n", &value, &consumed);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        unsigned long long raw = 0;
        converted = std::sscanf(text.c_str(), "%llu%n", &raw, &consumed);
        value = raw;
    } else {
        long long raw = 0;
        converted = std::sscanf(text.c_str(), "%lld%n", &raw, &consumed);
        rawInteger = raw;
    }
    if (converted != 1)
        return attribute_not_found();
    if (!permissive && static_cast<size_t>(consumed) != text.size())
        return attribute_not_found();
    // The range test comes last: trailing text is reported as such even when the number
    // before it would not fit.
    if constexpr (std::is_same_v<T, int>) {
        if (rawInteger < std::numeric_limits<int>::min() || rawInteger > std::numeric_limits<int>::max())
            return attribute_too_large();
    }
    if constexpr (!std::is_same_v<T, double> && !std::is_same_v<T, uint64_t>)
        value = static_cast<T>(rawInteger);
    outValue = value;
    return Error();
}

template <class T>
T getNumericValue(const TraceEventFields& fields, const std::string& key, bool permissive) {
    std::string text = fields.getValue(key);
    T value{};
    Error e = parseNumericValue(text, value, permissive);
    if (!e.isValid())
        return value;
    {
        TraceEvent event(SevWarn, "ErrorParsingNumericTraceEventField");
        event.error(e);
        std::string eventType;
        if (fields.tryGetValue("Type", eventType))
            event.detail("Event", eventType);
        event.detail("FieldName", key).detail("FieldValue", text);
    }
    throw e;
}

template <class T>
bool tryGetNumericValue(const TraceEventFields& fields, const std::string& key, T& outValue, bool permissive) {
    std::string text = fields.getValue(key);
    return !parseNumericValue(text, outValue, permissive).isValid();
}

} // namespace

int TraceEventFields::getInt(std::string key, bool permissive) const {
    return getNumericValue<int>(*this, key, permissive);
}
int64_t TraceEventFields::getInt64(std::string key, bool permissive) const {
    return getNumericValue<int64_t>(*this, key, permissive);
}
uint64_t TraceEventFields::getUint64(std::string key, bool permissive) const {
    return getNumericValue<uint64_t>(*this, key, permissive);
}
double TraceEventFields::getDouble(std::string key, bool permissive) const {
    return getNumericValue<double>(*this, key, permissive);
}
bool TraceEventFields::tryGetInt(std::string key, int& outValue, bool permissive) const {
    return tryGetNumericValue(*this, key, outValue, permissive);
}
bool TraceEventFields::tryGetInt64(std::string key, int64_t& outValue, bool permissive) const {
    return tryGetNumericValue(*this, key, outValue, permissive);
}
bool TraceEventFields::tryGetUint64(std::string key, uint64_t& outValue, bool permissive) const {
    return tryGetNumericValue(*this, key, outValue, permissive);
}
bool TraceEventFields::tryGetDouble(std::string key, double& outValue, bool permissive) const {
    return tryGetNumericValue(*this, key, outValue, permissive);
}

// ---------------------------------------------------------------------------------------
// BaseTraceEvent

BaseTraceEvent::BaseTraceEvent() : state(Off), initialized(true), logged(true) {}

BaseTraceEvent::BaseTraceEvent(Severity severity, const char* type)
  : severity(severity), type(type ? type : ""), maxFieldLength(knobMaxFieldLength()),
    maxEventLength(knobMaxEventLength()) {
    state = (network() && severity < minTraceSeverity()) ? Off : Enabled;
}

BaseTraceEvent::BaseTraceEvent(Severity severity, const char* type, const UID& id) : BaseTraceEvent(severity, type) {
    this->id.first = id.first();
    this->id.second = id.second();
}

BaseTraceEvent::BaseTraceEvent(BaseTraceEvent&& other) noexcept {
    *this = std::move(other);
}

BaseTraceEvent& BaseTraceEvent::operator=(BaseTraceEvent&& other) noexcept {
    if (this == &other)
        return *this;
    state = other.state;
    other.state = Off;
    err = other.err;
    fields = std::move(other.fields);
    other.fields = TraceEventFields();
    id = other.id;
    initialized = other.initialized;
    logged = other.logged;
    maxFieldLength = other.maxFieldLength;
    maxEventLength = other.maxEventLength;
    severity = other.severity;
    eventMetric = std::move(other.eventMetric);
    trackingKey = other.trackingKey;
    type = other.type;
    timeIndex = other.timeIndex;
    logToAudit = other.logToAudit;
    other.initialized = true;
    other.logged = true;
    return *this;
}

BaseTraceEvent::~BaseTraceEvent() {
    writeEvent();
    if (failedLineOverflow == 1) {
        // Simulation traced more than MAX_TRACE_LINES records: stop the process.
        failedLineOverflow = 2;
        std::string message = "Traced " + std::to_string(tracedLines.load(std::memory_order_relaxed)) + " lines";
        ProcessEvents::trigger("TracedTooManyLines"_sr, message, Error(error_code_test_failed));
        TraceEvent(SevError, "TracedTooManyLines").writeEvent();
        std::abort();
    }
}

BaseTraceEvent::State BaseTraceEvent::init() {
    ASSERT(!logged);
    if (initialized)
        return state;
    initialized = true;
    if (*type == '\0') {
        // Off while the assertion reports, so that the destructor does not stamp a record
        // that has no leading fields.
        State before = state;
        state = Off;
        ASSERT(*type != '\0');
        state = before;
    }

    detail::AllocationTracingPause pause;
    ITraceNetworkView* net = network();
    bool belowMinimum = net && severity < minTraceSeverity();
    if (net) {
        if (belowMinimum) {
            state = Off;
        } else if (state == Enabled && !net->isSimulated() && severity > SevDebug && networkThread) {
            if (typeIsThrottled(type, net->now())) {
                state = Off;
                std::string throttleType = std::string("TraceEventThrottle_") + type;
                TraceEvent(SevWarnAlways, throttleType.c_str()).suppressFor(5.0);
            }
        }
    }

    if (trackingKey.empty() || belowMinimum) {
        if (state == Off) {
            eventMetric.reset();
            return Off;
        }
    } else if (state == Off) {
        state = TrackingOnly;
    }

    eventMetric = std::make_unique<detail::TraceEventMetric>();
    if (err.isValid() && err.isInjectedFault() && severity == SevError)
        severity = SevWarnAlways;

    detail("Severity", static_cast<int>(severity));
    if (severity >= SevError) {
        errorKindIndex = fields.size();
        detail("ErrorKind", errorKind);
    }
    timeIndex = fields.size();
    detail("Time", "0.000000");
    if (dateTimeEnabled())
        detail("DateTime", "");
    detail("Type", type);
    if (net && net->isSimulated())
        detail("Machine", net->machine());
    detail("ID", UID(id.first, id.second));
    if (err.isValid())
        addErrorFields(err);
    return state;
}

void BaseTraceEvent::addErrorFields(const Error& e) {
    if (e.isInjectedFault()) {
        detail("ErrorIsInjectedFault", "1");
        if (severity == SevError)
            severity = SevWarnAlways;
    }
    detail("Error", e.name());
    detail("ErrorDescription", e.what());
    detail("ErrorCode", e.code());
}

void BaseTraceEvent::detailImpl(std::string&& key, std::string&& value, bool mirror) {
    if (init() == Off)
        return;
    detail::AllocationTracingPause pause;
    if (maxFieldLength >= 0 && value.size() > static_cast<size_t>(maxFieldLength)) {
        value.resize(static_cast<size_t>(maxFieldLength));
        value += "...";
    }
    if (mirror)
        mirrorString(key, value);
    fields.addField(std::move(key), std::move(value));
    if (maxEventLength >= 0 && fields.sizeBytes() > static_cast<uint64_t>(maxEventLength)) {
        TraceEvent overflow(networkIsSimulated() ? SevError : SevWarnAlways, "TraceEventOverflow");
        overflow.setMaxEventLength(1000);
        overflow.detail("TraceFirstBytes", fields.toString().substr(0, 300));
        state = Off;
    }
}

void BaseTraceEvent::detailfv(std::string key, const char* format, va_list args, bool mirror) {
    std::string text;
    int result = vsformat(text, format, args);
    ASSERT(result >= 0);
    detailImpl(std::move(key), std::move(text), mirror);
}

BaseTraceEvent& BaseTraceEvent::detailf(std::string key, const char* format, ...) {
    if (state == Off)
        return *this;
    va_list args;
    va_start(args, format);
    VaListEnd end(args);
    detailfv(std::move(key), format, args, true);
    return *this;
}

BaseTraceEvent& BaseTraceEvent::detailfNoMetric(std::string key, const char* format, ...) {
    if (state == Off)
        return *this;
    va_list args;
    va_start(args, format);
    VaListEnd end(args);
    detailfv(std::move(key), format, args, false);
    return *this;
}

BaseTraceEvent& BaseTraceEvent::log(const char* format, ...) {
    if (state == Off)
        return *this;
    va_list args;
    va_start(args, format);
    VaListEnd end(args);
    detailfv("LogMessage", format, args, true);
    return *this;
}

void BaseTraceEvent::mirrorInt64(const std::string& key, int64_t value) {
    if (eventMetric)
        eventMetric->setField(key, value);
}
void BaseTraceEvent::mirrorDouble(const std::string& key, double value) {
    if (eventMetric)
        eventMetric->setField(key, value);
}
void BaseTraceEvent::mirrorString(const std::string& key, const std::string& value) {
    if (eventMetric)
        eventMetric->setField(key, value);
}

void BaseTraceEvent::setField(const char* key, int64_t value) {
    detail::AllocationTracingPause pause;
    mirrorInt64(key, value);
}
void BaseTraceEvent::setField(const char* key, double value) {
    detail::AllocationTracingPause pause;
    mirrorDouble(key, value);
}
void BaseTraceEvent::setField(const char* key, const std::string& value) {
    detail::AllocationTracingPause pause;
    mirrorString(key, value);
}

BaseTraceEvent& BaseTraceEvent::GetLastError() {
    int errorNumber = errno;
    char buffer[256];
    // GNU strerror_r: returns the message, which may or may not live in `buffer`.
    const char* message = strerror_r(errorNumber, buffer, sizeof(buffer));
    detailf("UnixErrorCode", "%x", errorNumber);
    detail("UnixError", message ? std::string(message) : std::string());
    return *this;
}

BaseTraceEvent& BaseTraceEvent::backtrace(const std::string& prefix) {
    ASSERT(!logged);
    if (severity == SevError || !isEnabled())
        return *this;
    detail(prefix + "Backtrace", platform::get_backtrace());
    return *this;
}

BaseTraceEvent& BaseTraceEvent::trackLatest(const std::string& trackingKey) {
    ASSERT(!logged);
    this->trackingKey = trackingKey;
    ASSERT(!this->trackingKey.empty() && this->trackingKey[0] != '/' && this->trackingKey[0] != '\\');
    return *this;
}

BaseTraceEvent& BaseTraceEvent::setErrorKind(ErrorKind errorKind) {
    this->errorKind = errorKind;
    return *this;
}

BaseTraceEvent& BaseTraceEvent::errorUnsuppressed(const Error& e) {
    if (!isEnabled())
        return *this;
    ASSERT(!logged);
    err = e;
    if (initialized) {
        detail::AllocationTracingPause pause;
        addErrorFields(e);
    }
    if (e.isDiskError())
        errorKind = ErrorKind::DiskIssue;
    return *this;
}

BaseTraceEvent& BaseTraceEvent::setMaxFieldLength(int maxFieldLength) {
    ASSERT(!logged);
    this->maxFieldLength = maxFieldLength == 0 ? knobMaxFieldLength() : maxFieldLength;
    return *this;
}

BaseTraceEvent& BaseTraceEvent::setMaxEventLength(int maxEventLength) {
    ASSERT(!logged);
    this->maxEventLength = maxEventLength == 0 ? knobMaxEventLength() : maxEventLength;
    return *this;
}

BaseTraceEvent& BaseTraceEvent::logToAuditFile() {
    logToAudit = true;
    return *this;
}

void BaseTraceEvent::setThreadId() {
    uint64_t traceThreadId = 0;
    try {
        traceThreadId = getTraceThreadId();
    } catch (Error&) {
        // This thread's random source cannot be made (no entropy). The event still goes out,
        // with ThreadID 0; the next event tries again.
    }
    detail("ThreadID", static_cast<unsigned long long>(traceThreadId));
}

void BaseTraceEvent::writeEvent() {
    if (logged)
        return;
    try {
        init();
        detail::AllocationTracingPause pause;
        if (state == Enabled || state == EnabledExempt || state == TrackingOnly) {
            // The placeholders exist unless init was cut short by a failure; then the record
            // is handed over without them rather than failing in a destructor.
            double time = getCurrentTime();
            if (timeIndex < fields.size())
                fields.mutate(timeIndex).second = detail::traceFormat("%.6f", time);
            if (dateTimeEnabled() && timeIndex + 1 < fields.size())
                fields.mutate(timeIndex + 1).second = printRealTime(time);
            setThreadId();
        }
        if (isEnabled()) {
            if (severity == SevError) {
                severity = SevInfo;
                backtrace();
                severity = SevError;
                if (errorKindIndex != -1 && errorKindIndex < fields.size())
                    fields.mutate(errorKindIndex).second = errorKindText(errorKind);
            }
            if (networkThread) {
                size_t index = static_cast<size_t>(severity) / 10;
                if (severity >= 0 && index < eventCounts.size())
                    eventCounts[index].fetch_add(1, std::memory_order_relaxed);
            }
            if (g_traceProcessEvents) {
                std::string name = std::string("TraceEvent::") + type;
                ProcessEvents::trigger(StringRef(name), this, Error(error_code_success));
            }
            if (logToAudit && g_auditTraceLog && g_auditTraceLog->isOpen()) {
                // The writer thread must not wait for the process log's mutex.
                if (!isTraceWriterThread())
                    processTraceLog().annotateEvent(fields);
                handOver(*g_auditTraceLog, fields.copyWithRoom(annotationRoom), std::string(), false, true);
            } else {
                handOver(processTraceLog(),
                         fields.copyWithRoom(annotationRoom),
                         trackingKey,
                         severity > SevWarnAlways,
                         true);
            }
            feedTraceEventMetrics();
        } else if (state == TrackingOnly) {
            handOver(processTraceLog(), fields.copyWithRoom(annotationRoom), trackingKey, false, false);
        }
    } catch (Error& e) {
        // When writing itself keeps failing (say the thread id cannot be drawn), the report
        // would fail the same way: report once per failure, never from inside a report.
        if (!reportingLoggingError) {
            reportingLoggingError = true;
            try {
                TraceEvent failure(SevError, "TraceEventLoggingError");
                failure.errorUnsuppressed(e);
                failure.writeEvent();
            } catch (...) {
                reportingLoggingError = false;
                throw;
            }
            reportingLoggingError = false;
        }
    }
    eventMetric.reset();
    logged = true;
}

void BaseTraceEvent::feedTraceEventMetrics() {
    TraceLog& log = processTraceLog();
    if (!eventMetric || !networkThread || !log.isOpen() || !log.traceEventMetricsInitialized())
        return;
    std::string name = std::string("TraceEvent.") + type;
    Reference<DynamicEventMetric> metric =
        DynamicEventMetric::getOrCreateInstance(StringRef(name), StringRef(), true);
    uint64_t time = metric->setFieldsAndLogFrom(eventMetric->get(), 0);
    log.logMetrics(severity, type, UID(id.first, id.second), time);
}

void BaseTraceEvent::setNetworkThread() {
    if (networkThread)
        return;
    if (allocationTracingEnabled()) {
        getTraceThreadId();
        --g_allocation_tracing_disabled;
    }
    // An earlier throttler is not freed (a second marked thread may still be using it), but
    // stays referenced.
    if (traceEventThrottlerCache) {
        static auto* retired = new std::vector<TransientThresholdMetricSample<Standalone<StringRef>>*>();
        static auto* retiredMutex = new std::mutex();
        std::lock_guard<std::mutex> lock(*retiredMutex);
        retired->push_back(traceEventThrottlerCache);
    }
    traceEventThrottlerCache =
        new TransientThresholdMetricSample<Standalone<StringRef>>(throttlerUnitsPerSample(), throttlerMessageLimit());
    networkThread = true;
}

bool BaseTraceEvent::isNetworkThread() {
    return networkThread;
}

double BaseTraceEvent::getCurrentTime() {
    if (g_trace_clock.load(std::memory_order_relaxed) == TRACE_CLOCK_REALTIME)
        return timer();
    ITraceNetworkView* net = network();
    if (net && networkThread)
        return net->now();
    return timer_monotonic();
}

std::string BaseTraceEvent::printRealTime(double time) {
    if (networkIsSimulated())
        time = timer();
    // A time with no whole-microsecond count (NaN, infinities, beyond about 292000 years)
    // has no date; converting it would be undefined.
    double microsExact = time * 1e6;
    if (!(microsExact > -9.2e18 && microsExact < 9.2e18))
        return std::string();
    auto micros = static_cast<int64_t>(microsExact);
    auto seconds = static_cast<time_t>(micros / 1000000);
    struct tm utc;
    if (!gmtime_r(&seconds, &utc))
        return std::string();
    char buffer[64];
    size_t length = strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer, length);
}

uint64_t BaseTraceEvent::CountEventsLoggedAt(Severity sev) {
    ASSERT(sev <= SevMaxUsed);
    if (sev < 0 || sev > SevMaxUsed)
        return 0;
    return eventCounts[static_cast<size_t>(sev) / 10].load(std::memory_order_relaxed);
}

uint64_t getTraceThreadId() {
    while (threadId == 0)
        threadId = deterministicRandom()->randomUInt64();
    return threadId;
}

// ---------------------------------------------------------------------------------------
// Audited events and intervals

namespace {

constexpr std::string_view auditedNames[] = {
    "RyxCliAudit",
    "InvalidToken",
    "AuditTokenUsed",
    "IncomingConnection",
    "AuthzPublicKeySetApply",
    "N2_AcceptHandshakeError",
    "N2_ConnectHandshakeError",
    "UnauthorizedAccessPrevented",
    "AuthzPublicKeySetRefreshError",
    "AttemptedRPCToPrivatePrevented",
    "N2_AcceptHandshakeUnknownError",
    "N2_ConnectHandshakeUnknownError",
};

} // namespace

AuditedEvent::AuditedEvent(const char* text, int length) : text(text ? text : ""), length(length), valid(false) {
    if (!text || length < 0)
        return;
    // The text is also the event's type, read up to its NUL; a length past the NUL
    // must not make the comparison read beyond the text, and no audited name holds a NUL.
    size_t bytes = strnlen(text, static_cast<size_t>(length));
    if (bytes != static_cast<size_t>(length))
        return;
    std::string_view name(text, bytes);
    for (std::string_view audited : auditedNames)
        valid = valid || name == audited;
}

void BaseTraceEvent::applyAudit(const AuditedEvent& audited) {
    if (FLOW_KNOBS && !FLOW_KNOBS->AUDIT_LOGGING_ENABLED)
        return;
    if (audited.valid) {
        if (state == Enabled)
            state = EnabledExempt;
        return;
    }
    // At most up to the text's NUL: the length may run past it.
    size_t bytes = strnlen(audited.text, static_cast<size_t>(std::max(audited.length, 0)));
    std::string invalidType = "InvalidAuditLogType_" + std::string(audited.text, bytes);
    TraceEvent(networkIsSimulated() ? SevError : SevWarnAlways, invalidType.c_str()).suppressFor(5.0);
}

TraceInterval& TraceInterval::begin() {
    if (pairID.first == 0 && pairID.second == 0) {
        UID drawn = nondeterministicRandom()->randomUniqueID();
        pairID.first = drawn.first();
        pairID.second = drawn.second();
    }
    count = 0;
    return *this;
}

BaseTraceEvent& BaseTraceEvent::init(TraceInterval& interval) {
    init();
    int n = interval.count++;
    UID pair(interval.pairID.first, interval.pairID.second);
    if (n == 0)
        detail("BeginPair", pair);
    else if (n == 1)
        detail("EndPair", pair);
    else
        ASSERT(false);
    return *this;
}

// ---------------------------------------------------------------------------------------
// TraceEvent

TraceEvent& TraceEvent::error(const Error& e) {
    if (!isEnabled())
        return *this;
    if (e.code() == error_code_operation_cancelled) {
        ASSERT(!logged);
        if (!initialized)
            state = Off;
        else
            logInvalidSuppression(type);
        return *this;
    }
    errorUnsuppressed(e);
    return *this;
}

TraceEvent& TraceEvent::suppressFor(double duration, bool logSuppressedEventCount) {
    ASSERT(!logged);
    if (state != Enabled)
        return *this;
    if (initialized) {
        logInvalidSuppression(type);
        return *this;
    }
    if (network() && networkThread) {
        bool suppress = false;
        int64_t count = checkAndInsertSuppression(type, duration, suppress);
        if (suppress)
            state = Off;
        else if (logSuppressedEventCount)
            detail("SuppressedEventCount", static_cast<long long>(count));
    }
    init();
    return *this;
}

TraceEvent& TraceEvent::sample(double rate, bool logSampleRate) {
    if (!isEnabled())
        return *this;
    if (initialized) {
        logInvalidSuppression(type);
        return *this;
    }
    double r = deterministicRandom()->random01();
    if (r >= rate && state == Enabled)
        state = Off;
    else if (logSampleRate)
        detail("SampleRate", rate);
    return *this;
}

TraceEvent& TraceEvent::detailf(std::string key, const char* format, ...) {
    if (state == Off)
        return *this;
    va_list args;
    va_start(args, format);
    VaListEnd end(args);
    detailfv(std::move(key), format, args, true);
    return *this;
}

TraceEvent& TraceEvent::detailfNoMetric(std::string key, const char* format, ...) {
    if (state == Off)
        return *this;
    va_list args;
    va_start(args, format);
    VaListEnd end(args);
    detailfv(std::move(key), format, args, false);
    return *this;
}

TraceEvent& TraceEvent::log(const char* format, ...) {
    if (state == Off)
        return *this;
    va_list args;
    va_start(args, format);
    VaListEnd end(args);
    detailfv("LogMessage", format, args, true);
    return *this;
}

// ---------------------------------------------------------------------------------------
// TraceBatch

TraceBatch g_traceBatch;

TraceBatch::BuggifyInfo::BuggifyInfo(double time, int activated, int line, std::string file) {
    fields.addField("Severity", "10");
    fields.addField("Time", detail::traceFormat("%.6f", time));
    if (dateTimeEnabled())
        fields.addField("DateTime", BaseTraceEvent::printRealTime(time));
    fields.addField("Type", "BuggifySection");
    fields.addField("Activated", detail::traceFormat("%d", activated));
    fields.addField("File", std::move(file));
    fields.addField("Line", detail::traceFormat("%d", line));
}

namespace {

void addTraceAndSpan(TraceEventFields& fields, const UID& traceID, uint64_t spanID) {
    if (spanID != 0 && traceID.isValid()) {
        fields.addField("TraceID", traceID.toString());
        fields.addField("SpanID", detail::traceFormat("%016llx", static_cast<unsigned long long>(spanID)));
    }
}

} // namespace

TraceBatch::EventInfo::EventInfo(double time,
                                 double monotonicTime,
                                 const char* name,
                                 uint64_t id,
                                 const char* location,
                                 const UID& traceID,
                                 uint64_t spanID) {
    fields.addField("Severity", "10");
    fields.addField("Time", detail::traceFormat("%.6f", time));
    fields.addField("MonotonicTime", detail::traceFormat("%.6f", monotonicTime));
    if (dateTimeEnabled())
        fields.addField("DateTime", BaseTraceEvent::printRealTime(time));
    fields.addField("Type", name ? name : "");
    fields.addField("ID", detail::traceFormat("%016llx", static_cast<unsigned long long>(id)));
    fields.addField("Location", location ? location : "");
    addTraceAndSpan(fields, traceID, spanID);
}

TraceBatch::AttachInfo::AttachInfo(double time,
                                   const char* name,
                                   uint64_t id,
                                   uint64_t to,
                                   const UID& traceID,
                                   uint64_t spanID) {
    fields.addField("Severity", "10");
    fields.addField("Time", detail::traceFormat("%.6f", time));
    if (dateTimeEnabled())
        fields.addField("DateTime", BaseTraceEvent::printRealTime(time));
    fields.addField("Type", name ? name : "");
    fields.addField("ID", detail::traceFormat("%016llx", static_cast<unsigned long long>(id)));
    fields.addField("To", detail::traceFormat("%016llx", static_cast<unsigned long long>(to)));
    addTraceAndSpan(fields, traceID, spanID);
}

void TraceBatch::addEvent(const char* name, uint64_t id, const char* location, const UID& traceID, uint64_t spanID) {
    if (minTraceSeverity() > SevInfo)
        return;
    eventBatch.emplace_back(BaseTraceEvent::getCurrentTime(), timer_monotonic(), name, id, location, traceID, spanID);
    if (dumpImmediately())
        dump();
    else
        processTraceLog().annotateEvent(eventBatch.back().fields);
}

void TraceBatch::addAttach(const char* name, uint64_t id, uint64_t to, const UID& traceID, uint64_t spanID) {
    if (minTraceSeverity() > SevInfo)
        return;
    attachBatch.emplace_back(BaseTraceEvent::getCurrentTime(), name, id, to, traceID, spanID);
    if (dumpImmediately())
        dump();
    else
        processTraceLog().annotateEvent(attachBatch.back().fields);
}

void TraceBatch::addBuggify(int activated, int line, std::string file) {
    if (minTraceSeverity() > SevInfo)
        return;
    if (!network()) {
        buggifyBatch.emplace_back(0.0, activated, line, std::move(file));
        return;
    }
    buggifyBatch.emplace_back(BaseTraceEvent::getCurrentTime(), activated, line, std::move(file));
    if (dumpImmediately())
        dump();
    else
        processTraceLog().annotateEvent(buggifyBatch.back().fields);
}

bool TraceBatch::dumpImmediately() const {
    return networkIsSimulated() || !FLOW_KNOBS || FLOW_KNOBS->AUTOMATIC_TRACE_DUMP != 0;
}

void TraceBatch::dump() {
    if (!g_traceLog.isOpen() || minTraceSeverity() > SevInfo)
        return;
    bool simulated = networkIsSimulated();
    std::string machine;
    if (simulated)
        machine = network()->machine();
    auto hand = [&](TraceEventFields& fields) {
        if (simulated)
            fields.addField("Machine", machine);
        processTraceLog().writeEvent(fields, std::string(), false, true);
    };
    for (AttachInfo& record : attachBatch)
        hand(record.fields);
    for (EventInfo& record : eventBatch)
        hand(record.fields);
    for (BuggifyInfo& record : buggifyBatch)
        hand(record.fields);
    if (g_network)
        onMainThreadVoid([]() { (void)g_traceLog.flush(); }, TaskPriority::MainThreadHandoff);
    attachBatch.clear();
    eventBatch.clear();
    buggifyBatch.clear();
}

