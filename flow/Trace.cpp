#include "flow/Trace.h"

#include <array>
#include <bit>
#include <charconv>
#include <cerrno>
#include <cmath>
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
#include "flow/FastAlloc.h"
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
// Pairs an event's record is given at init: five leading fields, six details,
// "ThreadID" and the annotation.
constexpr size_t recordRoom = 16;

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

std::string traceSignedText(long long value) {
    char buffer[24];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof(buffer), value).ptr);
}

std::string traceUnsignedText(unsigned long long value) {
    char buffer[24];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof(buffer), value).ptr);
}

namespace {

constexpr uint64_t powersOfTen[] = { 1,       10,       100,       1000,       10000,      100000,
                                     1000000, 10000000, 100000000, 1000000000, 10000000000 };

// |value| * 10^decimals rounded down (`truncated`) and rounded to the nearest integer,
// ties to even (`rounded`), computed exactly on the binary value, as printf rounds.
// False for what it does not take: values not finite, 2^52 or more, or below 2^-64
// other than zero.
bool scaledDecimal(double value, int decimals, unsigned __int128& truncated, unsigned __int128& rounded) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
    if (biased == 0 && fraction == 0) {
        truncated = rounded = 0;
        return true;
    }
    if (biased == 0 || biased == 0x7FF)
        return false;
    uint64_t mantissa = fraction | (uint64_t(1) << 52);
    int shift = 1075 - biased; // |value| = mantissa / 2^shift
    if (shift <= 0 || shift > 116)
        return false;
    unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * powersOfTen[decimals];
    unsigned __int128 quotient = product >> shift;
    unsigned __int128 remainder = product - (quotient << shift);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    truncated = rounded = quotient;
    if (remainder > half || (remainder == half && (quotient & 1)))
        ++rounded;
    return true;
}

// Writes `digits` / 10^decimals in fixed notation with `decimals` decimals; with
// `trimZeros`, without trailing zeros and without a bare decimal point, as %g writes.
char* writeScaled(char* out, unsigned __int128 digits, int decimals, bool trimZeros) {
    uint64_t unit = powersOfTen[decimals];
    uint64_t whole;
    uint64_t part;
    // A 128-bit division is a library call; times and most values fit 64 bits.
    if (auto narrow = static_cast<uint64_t>(digits); narrow == digits) {
        whole = narrow / unit;
        part = narrow % unit;
    } else {
        whole = static_cast<uint64_t>(digits / unit);
        part = static_cast<uint64_t>(digits % unit);
    }
    out = std::to_chars(out, out + 24, whole).ptr;
    if (decimals == 0)
        return out;
    if (trimZeros) {
        if (part == 0)
            return out;
        while (part % 10 == 0) {
            part /= 10;
            --decimals;
        }
    }
    *out++ = '.';
    for (int i = decimals - 1; i >= 0; --i, part /= 10)
        out[i] = static_cast<char>('0' + part % 10);
    return out + decimals;
}

} // namespace

// "%g": six significant digits, in %f style when the decimal exponent after rounding is
// from -4 to 5, else in %e style, without trailing zeros. The %f style is made here,
// exactly; to_chars takes the rest: given a format and a precision it writes what printf
// writes in the C locale ("nan", "-nan", "inf" and "-inf" included).
std::string traceDoubleText(double value) {
    char buffer[32];
    char* out = buffer;
    if (std::signbit(value))
        *out++ = '-';
    double magnitude = std::fabs(value);
    if (magnitude == 0) {
        *out++ = '0';
        return std::string(buffer, out);
    }
    if (magnitude >= 1e-5 && magnitude < 1e7) {
        // The decimals that leave six digits before the point is dropped: estimated,
        // then corrected on the exact digits.
        int decimals = 5;
        for (double bound = 10; magnitude >= bound && decimals > -1; bound *= 10)
            --decimals;
        for (double bound = 1; magnitude < bound && decimals < 10; bound /= 10)
            ++decimals;
        for (int attempt = 0; attempt < 4 && decimals >= 0 && decimals <= 9; ++attempt) {
            unsigned __int128 truncated = 0;
            unsigned __int128 rounded = 0;
            if (!scaledDecimal(magnitude, decimals, truncated, rounded))
                break;
            if (truncated < 100000) {
                ++decimals;
            } else if (truncated >= 1000000) {
                --decimals;
            } else if (rounded == 1000000) {
                // Rounding carried into a seventh digit (999999.5): the exponent is one
                // higher, and the text is 10^(6 - decimals), in %e style past 999999.
                if (decimals == 0)
                    break;
                out = writeScaled(out, 100000, decimals - 1, true);
                return std::string(buffer, out);
            } else {
                out = writeScaled(out, rounded, decimals, true);
                return std::string(buffer, out);
            }
        }
    }
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    if (ec != std::errc())
        return traceFormat("%g", value);
    return std::string(buffer, end);
}

// "%.6f". The buffer holds the longest text, that of -DBL_MAX (317 bytes).
std::string traceFixed6Text(double value) {
    char buffer[330];
    unsigned __int128 truncated = 0;
    unsigned __int128 rounded = 0;
    if (scaledDecimal(value, 6, truncated, rounded)) {
        char* out = buffer;
        if (std::signbit(value))
            *out++ = '-';
        out = writeScaled(out, rounded, 6, false);
        return std::string(buffer, out);
    }
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
    if (ec != std::errc())
        return traceFormat("%.6f", value);
    return std::string(buffer, end);
}

std::string traceHex16Text(uint64_t value, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[16];
    for (int i = 15; i >= 0; --i, value >>= 4)
        text[i] = digits[value & 0xF];
    return std::string(text, sizeof(text));
}

namespace {

constexpr uint64_t everyByte(uint8_t byte) {
    return 0x0101010101010101ULL * byte;
}

// True when one of the eight bytes of `word` is a backslash or lies outside 0x20..0x7E.
// Each term sets a byte's high bit only when some byte matches (a borrow runs upwards
// from a match alone), which is all an any-test needs.
bool wordNeedsEscaping(uint64_t word) {
    uint64_t below = (word - everyByte(0x20)) & ~word;
    uint64_t del = word ^ everyByte(0x7F);
    del = (del - everyByte(0x01)) & ~del;
    uint64_t backslash = word ^ everyByte('\\');
    backslash = (backslash - everyByte(0x01)) & ~backslash;
    return ((word | below | del | backslash) & everyByte(0x80)) != 0;
}

} // namespace

// Eight bytes at a time: nearly every value needs nothing, and this runs on every string
// detail.
bool traceNeedsEscaping(std::string_view value) {
    const char* at = value.data();
    size_t left = value.size();
    for (; left >= 8; at += 8, left -= 8) {
        uint64_t word;
        std::memcpy(&word, at, sizeof(word));
        if (wordNeedsEscaping(word))
            return true;
    }
    for (; left > 0; ++at, --left) {
        auto byte = static_cast<unsigned char>(*at);
        if (byte == '\\' || byte < 0x20 || byte > 0x7E)
            return true;
    }
    return false;
}

std::string escapeTraceString(std::string_view value) {
    if (!traceNeedsEscaping(value))
        return std::string(value);
    size_t backslashes = 0;
    size_t unprintables = 0;
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\\')
            ++backslashes;
        else if (byte < 0x20 || byte > 0x7E)
            ++unprintables;
    }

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
    mirroring = std::exchange(other.mirroring, false);
    mirroredFieldMask = other.mirroredFieldMask;
    mirroredKeyFilter[0] = other.mirroredKeyFilter[0];
    mirroredKeyFilter[1] = other.mirroredKeyFilter[1];
    mirroredOtherKeys = std::move(other.mirroredOtherKeys);
    other.mirroredOtherKeys.clear();
    trackingKey = other.trackingKey;
    type = other.type;
    timeIndex = other.timeIndex;
    logToAudit = other.logToAudit;
    other.initialized = true;
    other.logged = true;
    return *this;
}

BaseTraceEvent::~BaseTraceEvent() {
    writeEventImpl(false);
    if (failedLineOverflow == 1) {
        // Simulation traced more than MAX_TRACE_LINES records: stop the process.
        failedLineOverflow = 2;
        std::string message = "Traced " + std::to_string(tracedLines.load(std::memory_order_relaxed)) + " lines";
        ProcessEvents::trigger("TracedTooManyLines"_sr, message, Error(error_code_test_failed));
        TraceEvent(SevError, "TracedTooManyLines").writeEvent();
        std::abort();
    }
}

BaseTraceEvent::State BaseTraceEvent::initFirst() {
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
            mirroring = false;
            return Off;
        }
    } else if (state == Off) {
        state = TrackingOnly;
    }

    // Only the network thread feeds the per-type metric, and it alone sets trace metrics
    // up: reading the flag elsewhere would race with nothing to gain.
    if (networkThread && processTraceLog().traceEventMetricsInitialized())
        eventMetric = std::make_unique<detail::TraceEventMetric>();
    else
        eventMetric.reset();
    mirroring = true;
    // A record the writer is done with keeps its room: filled again, it costs no fresh
    // memory.
    if (fields.size() == 0)
        processTraceLog().takeSpareRecord(fields);
    // Room for the leading fields, a few details, "ThreadID" and the trace log's own
    // fields, so that the record is neither moved while it grows nor copied to be
    // annotated.
    fields.reserve(recordRoom);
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
        mirrorString(key, value, true);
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

void BaseTraceEvent::mirrorInt64(const std::string& key, int64_t value, bool nextField) {
    if (eventMetric)
        eventMetric->setField(key, value);
    else if (mirroring)
        noteMirroredKey(key, nextField);
}
void BaseTraceEvent::mirrorDouble(const std::string& key, double value, bool nextField) {
    if (eventMetric)
        eventMetric->setField(key, value);
    else if (mirroring)
        noteMirroredKey(key, nextField);
}
void BaseTraceEvent::mirrorString(const std::string& key, const std::string& value, bool nextField) {
    if (eventMetric)
        eventMetric->setField(key, value);
    else if (mirroring)
        noteMirroredKey(key, nextField);
}

namespace {

// The metric names a field by its key up to the first NUL.
std::string_view mirroredName(const std::string& key) {
    return std::string_view(key.c_str());
}

// True when `key` names `name` (which holds no NUL) in the metric.
bool namesAlike(const std::string& key, std::string_view name) {
    return key.size() >= name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0 &&
           (key.size() == name.size() || key[name.size()] == '\0');
}

// One of 128 bits for the name `key` gives: a hash of its first eight bytes (fewer for
// a shorter name, the rest zero).
int mirroredKeyBit(const std::string& key) {
    const char* bytes = key.data();
    size_t size = key.size();
    uint64_t word = 0;
    uint64_t beyond = 0; // bytes past the key, set so that they read as no NUL
    if (size >= 8) {
        std::memcpy(&word, bytes, sizeof(word));
    } else if (size >= 4) {
        // Two loads that overlap cover the key; overlapping bytes are equal.
        uint32_t low;
        uint32_t high;
        std::memcpy(&low, bytes, sizeof(low));
        std::memcpy(&high, bytes + size - 4, sizeof(high));
        word = low | (uint64_t(high) << (8 * (size - 4)));
        beyond = ~uint64_t(0) << (8 * size);
    } else {
        for (size_t i = 0; i < size; ++i)
            word |= uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
        beyond = ~uint64_t(0) << (8 * size);
    }
    // Bytes from the first NUL on are not part of the name: the lowest zero byte is the
    // first one flagged (flags above a zero byte may be false, below it never).
    uint64_t probe = word | beyond;
    uint64_t zeros = (probe - 0x0101010101010101ULL) & ~probe & 0x8080808080808080ULL;
    if (zeros != 0)
        word &= (uint64_t(1) << (std::countr_zero(zeros) & ~7)) - 1;
    return static_cast<int>((word * 0x9E3779B97F4A7C15ULL) >> 57);
}

} // namespace

bool BaseTraceEvent::wasMirrored(std::string_view name) const {
    uint64_t mask = mirroredFieldMask;
    auto field = fields.begin();
    for (int index = 0; mask != 0 && index < fields.size(); ++index, mask >>= 1)
        if ((mask & 1) && namesAlike(field[index].first, name))
            return true;
    for (const std::string& key : mirroredOtherKeys)
        if (key == name)
            return true;
    return false;
}

void BaseTraceEvent::noteMirroredKey(const std::string& key, bool nextField) {
    int bit = mirroredKeyBit(key);
    uint64_t& filterWord = mirroredKeyFilter[bit >> 6];
    uint64_t filterBit = uint64_t(1) << (bit & 63);
    if (filterWord & filterBit) [[unlikely]]
        reportIfMirrored(key);
    filterWord |= filterBit;
    auto index = static_cast<size_t>(fields.size());
    if (nextField && index < 64) [[likely]]
        mirroredFieldMask |= uint64_t(1) << index;
    else
        rememberMirroredKey(key);
}

void BaseTraceEvent::reportIfMirrored(const std::string& key) {
    if (wasMirrored(mirroredName(key)))
        detail::reportDuplicateTraceProperty(key.c_str());
}

void BaseTraceEvent::rememberMirroredKey(const std::string& key) {
    mirroredOtherKeys.emplace_back(mirroredName(key));
}

void BaseTraceEvent::setField(const char* key, int64_t value) {
    detail::AllocationTracingPause pause;
    mirrorInt64(key, value, false);
}
void BaseTraceEvent::setField(const char* key, double value) {
    detail::AllocationTracingPause pause;
    mirrorDouble(key, value, false);
}
void BaseTraceEvent::setField(const char* key, const std::string& value) {
    detail::AllocationTracingPause pause;
    mirrorString(key, value, false);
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
    if (init() == Off)
        return;
    // The text of the thread's id, made once: it is the same in every event of the thread.
    // Trivially destructible, so that events written from other thread-exit code find it.
    thread_local struct {
        uint64_t id = 0;
        char text[24] = { '0' };
        size_t length = 1;
    } idText;
    if (idText.id != traceThreadId) {
        idText.length = static_cast<size_t>(
            std::to_chars(idText.text, idText.text + sizeof(idText.text), traceThreadId).ptr - idText.text);
        idText.id = traceThreadId;
    }
    detail::AllocationTracingPause pause;
    std::string key = "ThreadID";
    mirrorInt64(key, static_cast<int64_t>(traceThreadId), true);
    detailImpl(std::move(key), std::string(idText.text, idText.length), false);
}

void BaseTraceEvent::writeEvent() {
    writeEventImpl(true);
}

void BaseTraceEvent::writeEventImpl(bool keepRecord) {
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
                fields.mutate(timeIndex).second = detail::traceFixed6Text(time);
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
                handOver(*g_auditTraceLog, recordToHandOver(keepRecord), std::string(), false, true);
            } else {
                handOver(processTraceLog(), recordToHandOver(keepRecord), trackingKey, severity > SevWarnAlways, true);
            }
            feedTraceEventMetrics();
        } else if (state == TrackingOnly) {
            handOver(processTraceLog(), recordToHandOver(keepRecord), trackingKey, false, false);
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
    mirroring = false;
    mirroredOtherKeys.clear();
    logged = true;
}

TraceEventFields BaseTraceEvent::recordToHandOver(bool keepRecord) {
    if (keepRecord)
        return fields.copyWithRoom(annotationRoom);
    fields.reserve(static_cast<size_t>(fields.size()) + annotationRoom);
    return std::exchange(fields, TraceEventFields());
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

namespace {

// The date text of the whole second this thread printed last. Events come many to a
// second, and gmtime_r takes the C library's time-zone lock, which logging threads
// would otherwise queue on.
struct RealTimeText {
    bool valid = false;
    time_t seconds = 0;
    size_t length = 0;
    char text[64];
};
thread_local RealTimeText lastRealTimeText;

} // namespace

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
    RealTimeText& last = lastRealTimeText;
    if (!last.valid || last.seconds != seconds) {
        struct tm utc;
        if (!gmtime_r(&seconds, &utc))
            return std::string();
        last.length = strftime(last.text, sizeof(last.text), "%Y-%m-%dT%H:%M:%SZ", &utc);
        last.seconds = seconds;
        last.valid = true;
    }
    return std::string(last.text, last.length);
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

