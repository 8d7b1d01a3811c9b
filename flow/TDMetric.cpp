/*
 * Builds the byte keys that metric data is stored under and runs the logging side of dynamic event
 * metrics. Keys are the prefix, a framed tag naming the key kind, framed metric and field names,
 * then tuple-encoded level and time. DynamicEventMetric logs a time column plus its fields at a
 * randomly drawn level. It is throttled by TDMetricCollection, whose byte count rolls every metric
 * once about a megabyte has been logged, and it later flushes the data and its latest-value key
 * into a MetricBatch. String fields are stored prefix-compressed against the previous value.
 * Statsd lines are built and checked by text helpers, and OTEL gauge points are appended to the
 * collection published by the network.
 */
#include "flow/TDMetric.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "flow/CodeProbe.h"
#include "flow/Trace.h"

namespace {

// 01, the bytes verbatim (a 00 inside is not escaped), 00.
void writeFramed(BinaryWriter& wr, StringRef s) {
    *wr.writeBytes(1) = 0x01;
    wr.serializeBytes(s);
    *wr.writeBytes(1) = 0x00;
}

// False when no network is set up yet.
bool simulatedNetwork() {
    return g_network != nullptr && g_network->isSimulated();
}

// Lowercase only: a run in uppercase hex is not removed by reduceFilename.
bool isLowerHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

// ---------------------------------------------------------------------------------------
// Names and keys.

int MetricNameRef::compare(const MetricNameRef& r) const {
    // Orders by type, then name, then id; the first difference decides.
    int c = type.compare(r.type);
    if (c != 0)
        return c;
    c = name.compare(r.name);
    if (c != 0)
        return c;
    return id.compare(r.id);
}

// Name, type, qualifier, id: the key order differs from compare(), which puts type first.
void MetricKeyRef::writeMetricName(BinaryWriter& wr) const {
    writeFramed(wr, metric.name);
    writeFramed(wr, metric.type);
    writeFramed(wr, qualifier);
    writeFramed(wr, metric.id);
}

void MetricKeyRef::writeField(BinaryWriter& wr) const {
    writeFramed(wr, fieldName);
    writeFramed(wr, fieldType);
}

// Carries neither level nor time, so each metric name and qualifier has a single latest-value key.
Standalone<StringRef> MetricKeyRef::packLatestKey() const {
    BinaryWriter wr(Unversioned());
    wr.serializeBytes(prefix);
    writeFramed(wr, "TDMetricsLastValue"_sr);
    writeMetricName(wr);
    return wr.toValue();
}

Standalone<StringRef> MetricKeyRef::packDataKey(long long time) const {
    BinaryWriter wr(Unversioned());
    wr.serializeBytes(prefix);
    if (isField())
        writeFramed(wr, "TDFieldData"_sr);
    else
        writeFramed(wr, "TDMetricData"_sr);
    writeMetricName(wr);
    if (isField())
        writeField(wr);
    // With a negative time, the key stops after the level and is a byte prefix of every timed key
    // for that level.
    wr.serializeAsTuple(int64_t(level));
    if (time >= 0)
        wr.serializeAsTuple(time);
    return wr.toValue();
}

// Leaves out qualifier and id, so every instance of a metric shares one registration key per field
// name and type.
Standalone<StringRef> MetricKeyRef::packFieldRegKey() const {
    ASSERT(isField());
    BinaryWriter wr(Unversioned());
    wr.serializeBytes(prefix);
    writeFramed(wr, "TDFields"_sr);
    writeFramed(wr, metric.name);
    writeFramed(wr, metric.type);
    writeFramed(wr, fieldName);
    writeFramed(wr, fieldType);
    return wr.toValue();
}

// Drops the directory (either slash) and then deletes each run of 8 or more lowercase hex digits.
// Example: "trace.0123456789abcdef.xml" gives "trace..xml"; the run "ace" is too short and is
// kept.
std::string reduceFilename(std::string const& filename) {
    std::string name = filename;
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    size_t h = 0;
    while (h < name.size()) {
        size_t p = h;
        while (p < name.size() && !isLowerHexDigit(name[p]))
            ++p;
        if (p == name.size())
            break;
        size_t e = p + 1;
        while (e < name.size() && isLowerHexDigit(name[e]))
            ++e;
        // After an erase h stays put, and the scan resumes over the text that moved into place.
        if (e - p >= 8)
            name.erase(p, e - p);
        else
            h = e + 1;
    }
    return name;
}

// ---------------------------------------------------------------------------------------
// Levels, the registry and the base metric.

int64_t drawMetricLevel(double r, double d) {
    const int64_t top = FLOW_KNOBS->MAX_METRIC_LEVEL - 1;
    if (r == 0)
        return top;
    if (d == 0)
        return 0;
    double level = std::log(d / r) / FLOW_KNOBS->METRIC_LEVEL_DIVISOR;
    // Compared as doubles: a level beyond int64 (a zero divisor) must not be
    // converted, and a negative one (a negative divisor) would index before the levels.
    if (!(level < double(top)))
        return top;
    if (!(level > 0))
        return 0;
    return int64_t(level);
}

ProtocolVersion metricProtocolVersion() {
    return g_network != nullptr ? g_network->protocolVersion() : currentProtocolVersion();
}

void BaseMetric::setConfig(bool enable, TDMetricCollection* newCollection, int newMinLevel) {
    collection = newCollection;
    minLevel = newMinLevel;
    if (enable == enabled)
        return;
    if (enable) {
        // Levels first: a metric that counts as enabled logs into them.
        onEnable();
        enabled = true;
    } else {
        // Cleared before onDisable, so the metric never counts as enabled while its levels are
        // torn down.
        enabled = false;
        onDisable();
    }
}

// Below the start size, every level logs. Past it, only levels above (pending − start) / factor
// log. Example: with start 10, factor 2 and 16 rolls pending, the bar is 3, so level 4 logs and
// level 3 does not.
bool TDMetricCollection::canLog(int level) const {
    const int start = FLOW_KNOBS->METRIC_LIMIT_START_QUEUE_SIZE;
    const uint32_t pending = uint32_t(pendingRollTimes.size());
    if (pending < uint32_t(start))
        return true;
    int factor = FLOW_KNOBS->METRIC_LIMIT_RESPONSE_FACTOR;
    // A zero or negative factor is treated as 1 so the division below is defined.
    if (factor <= 0)
        factor = 1;
    return int(pending - uint32_t(start)) / factor < level;
}

void TDMetricCollection::checkRoll(uint64_t t, int64_t usedBytes) {
    bytesSinceRoll += usedBytes;
    // Exactly 1000000 bytes does not roll; the first byte past it does.
    if (bytesSinceRoll <= 1000000)
        return;
    CODE_PROBE(true, "metrics were rolled");
    bytesSinceRoll = 0;
    pendingRollTimes.push_back(t);
    for (auto it = metricMap.begin(); it != metricMap.end(); ++it)
        it->value->rollMetric(t);
    onMetricsRolled.trigger();
}

TDMetricCollection* TDMetricCollection::getTDMetrics() {
    // Null before a network exists; otherwise the network's global slot 2 is taken as the
    // collection.
    return g_network != nullptr ? static_cast<TDMetricCollection*>(g_network->global(2)) : nullptr;
}

namespace detail {
void metricClassMismatch(const MetricNameRef& name) {
    (void)name;
    // The name is not used in the error.
    throw internal_error_impl("the metric registered under this name has another class", __FILE__, __LINE__);
}

void reportFieldTypeMismatch(StringRef eventType, StringRef fieldName, StringRef oldType, StringRef newType) {
    // In simulation a type clash is an error; otherwise only a warning.
    TraceEvent(simulatedNetwork() ? SevError : SevWarnAlways, "ScopeEventFieldTypeMismatch")
        .detail("EventType", eventType.toString())
        .detail("FieldName", fieldName.toString())
        .detail("OldType", oldType.toString())
        .detail("NewType", newType.toString());
}

void reportDuplicateTraceProperty(char const* name) {
    TraceEvent(SevError, "DuplicateTraceProperty").detail("Property", std::string(name)).backtrace();
    bool simulated = simulatedNetwork();
    // Outside simulation only the event and its backtrace are left.
    ASSERT(!simulated);
}
} // namespace detail

// ---------------------------------------------------------------------------------------
// Blocks and encodings.

std::string MetricData::toString() const {
    char buf[160];
    // snprintf truncates anything longer than the buffer rather than overrunning it.
    snprintf(buf,
             sizeof(buf),
             "MetricData(addr=%p start=%llu appendStart=%llu rollTime=%llu writerLen=%d)",
             static_cast<const void*>(this),
             (unsigned long long)start,
             (unsigned long long)appendStart,
             (unsigned long long)rollTime,
             writer.getLength());
    return buf;
}

MetricBatch::MetricBatch(RYXScope* in) {
    ASSERT(in != nullptr);
    if (in == nullptr)
        return;
    // Takes the queued writes and callbacks; the source lists are then cleared, so they are empty
    // whatever state the moves left them in.
    scope.newKeyWrites = std::move(in->newKeyWrites);
    scope.appendWrites = std::move(in->appendWrites);
    scope.valueWrites = std::move(in->valueWrites);
    scope.callbacks = std::move(in->callbacks);
    in->newKeyWrites.clear();
    in->appendWrites.clear();
    in->valueWrites.clear();
    in->callbacks.clear();
}

// Stores only what differs from the previous value: the length of the shared prefix, the length of
// the rest, then the rest. Example: prev "abcd", v "abxy" writes 2, 2, "xy". read() must see the
// values in the same order, starting from the same prev.
void FieldValueBlockEncoding<Standalone<StringRef>>::write(BinaryWriter& w, const Standalone<StringRef>& v) {
    int reuse = 0;
    int shorter = std::min(v.size(), prev.size());
    while (reuse < shorter && v[reuse] == prev[reuse])
        ++reuse;
    int extra = v.size() - reuse;
    w << CompressedInt<int32_t>(reuse);
    w << CompressedInt<int32_t>(extra);
    w.serializeBytes(v.begin() + reuse, extra);
    prev = v;
}

Standalone<StringRef> FieldValueBlockEncoding<Standalone<StringRef>>::read(BinaryReader& r) {
    CompressedInt<int32_t> reuse, extra;
    r >> reuse;
    r >> extra;
    // A reuse longer than prev would copy past its end.
    ASSERT_ALWAYS(reuse.value >= 0 && extra.value >= 0 && reuse.value <= prev.size());
    const uint8_t* rest = r.readBytes(extra.value);
    // Summed in 64 bits so two large lengths cannot overflow before the check.
    int64_t length = int64_t(reuse.value) + extra.value;
    if (length > std::numeric_limits<int>::max())
        throw serialization_failed();
    Standalone<StringRef> value;
    // Allocated in value's own arena, so the result owns its bytes apart from the reader's buffer.
    uint8_t* bytes = new (value.arena()) uint8_t[size_t(length)];
    if (reuse.value > 0)
        memcpy(bytes, prev.begin(), size_t(reuse.value));
    if (extra.value > 0)
        memcpy(bytes + reuse.value, rest, size_t(extra.value));
    value.contents() = StringRef(bytes, int(length));
    prev = value;
    return value;
}

// ---------------------------------------------------------------------------------------
// Dynamic event metrics.

void DynamicEventMetric::fieldCreated(StringRef name, DynamicFieldBase& field) {
    // An enabled metric logs every field: it needs levels even without a collection.
    if (collection || enabled)
        field.init();
    // Queued so the next registerFields writes a registration key for it.
    unregisteredFields.insert(Standalone<StringRef>(name));
    // The next log starts new keys at all levels, so the new column lines up with the time column.
    fieldsAdded = true;
    registered = false;
    if (collection)
        collection->onFieldsChanged.trigger();
}

// Copies each source field into the field of the same name, creating any that are missing, then
// logs them all as one row. Returns what log() returns.
uint64_t DynamicEventMetric::setFieldsAndLogFrom(DynamicEventMetric* source, uint64_t t) {
    for (auto& [name, sourceField] : source->fields) {
        std::unique_ptr<DynamicFieldBase>& slot = fields[name];
        if (slot) {
            slot->setValueFrom(sourceField.get(), getTypeName());
        } else {
            std::string cName = name.toString();
            // cName lives until the call returns, so the C string it passes stays valid.
            slot = sourceField->createNewWithValue(cName.c_str());
            fieldCreated(name, *slot);
        }
    }
    return log(t);
}

// Returns the time logged, or 0 when disabled or throttled. A zero t means now. The level is drawn
// with d=1; without a published collection nothing throttles.
uint64_t DynamicEventMetric::log(uint64_t t) {
    if (!enabled)
        return 0;
    if (t == 0)
        t = timer_int();
    int64_t level = drawMetricLevel(deterministicRandom()->random01(), 1.0);
    TDMetricCollection* published = TDMetricCollection::getTDMetrics();
    if (published && !published->canLog(int(level)))
        return 0;
    if (fieldsAdded) {
        time.nextKeyAllLevels(t);
        for (auto& [name, field] : fields)
            field->nextKeyAllLevels(t);
        fieldsAdded = false;
    }
    bool overflow = false;
    int64_t bytes = 0;
    time.log((long long)t, t, level, overflow, bytes);
    for (auto& [name, field] : fields)
        field->log(t, level, overflow, bytes);
    // When any log reports overflow, the time column and every field start a new key at that level
    // together, keeping them aligned.
    if (overflow) {
        time.nextKey(t, level);
        for (auto& [name, field] : fields)
            field->nextKey(t, int(level));
    }
    // Lets the next flushData queue the latest-value key once more.
    latestQueued = false;
    if (published)
        published->checkRoll(t, bytes);
    // Fields are cleared after each row, so a field not set again logs its cleared value.
    for (auto& [name, field] : fields)
        field->clear();
    return t;
}

void DynamicEventMetric::rollMetric(uint64_t t) {
    time.rollMetric(t);
    for (auto& [name, field] : fields)
        field->rollMetric(t);
}

void DynamicEventMetric::flushData(MetricKeyRef const& mk, uint64_t rollTime, MetricBatch& batch) {
    time.flushField(mk, rollTime, batch);
    for (auto& [name, field] : fields)
        field->flushField(mk, rollTime, batch);
    if (!latestQueued) {
        // Queued with an empty value, once per logged row however many flushes follow.
        batch.scope.valueWrites.emplace_back(mk.packLatestKey(), Standalone<StringRef>());
        latestQueued = true;
    }
}

void DynamicEventMetric::registerFields(MetricKeyRef const& mk, std::vector<Standalone<StringRef>>& keys) {
    // The time column is registered on every call; fields are only registered while they are
    // queued.
    time.registerField(mk, keys);
    for (const auto& name : unregisteredFields) {
        auto it = fields.find(name);
        // A queued name with no field left is dropped without a key.
        if (it != fields.end())
            it->second->registerField(mk, keys);
    }
    unregisteredFields.clear();
}

// Prepares the levels that log() writes into.
void DynamicEventMetric::onEnable() {
    time.init();
    for (auto& [name, field] : fields)
        field->init();
}

// ---------------------------------------------------------------------------------------
// Statsd and OTEL export helpers.

std::string createStatsdMessage(const std::string& name,
                                StatsDMetric type,
                                const std::string& value,
                                const std::vector<std::pair<std::string, std::string>>& tags) {
    ASSERT(!name.empty());
    // Gives "name:value|g" for a gauge and "|c" for anything else. Tags follow as "|#k:v,#k2:v2".
    // Example: "reqs:3|c|#host:a".
    std::string line = name + ":" + value + (type == StatsDMetric::GAUGE ? "|g" : "|c");
    if (!tags.empty()) {
        line += "|";
        for (size_t i = 0; i < tags.size(); ++i) {
            if (i > 0)
                line += ",";
            line += "#" + tags[i].first + ":" + tags[i].second;
        }
    }
    return line;
}

// Keeps empty pieces: "a||b" with "|" gives "a", "", "b". Empty text gives one empty piece.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> parts;
    // An empty delimiter would match everywhere: the text stays whole.
    if (delimiter.empty()) {
        parts.push_back(text);
        return parts;
    }
    size_t from = 0;
    for (;;) {
        size_t at = text.find(delimiter, from);
        if (at == std::string::npos) {
            parts.push_back(text.substr(from));
            return parts;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + delimiter.size();
    }
}

// An optional leading '-', digits, and at most one '.'. There is no exponent or '+'. Example:
// "-12.5" passes and "1.2.3" fails.
bool isNumber(const std::string& text) {
    if (text.empty())
        return false;
    size_t i = 0;
    if (text[0] == '-')
        i = 1;
    else if (!isdigit(static_cast<unsigned char>(text[0])))
        return false;
    else
        i = 1;
    bool seenDot = false;
    for (; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '.') {
            if (seenDot)
                return false;
            seenDot = true;
        } else if (!isdigit(c)) {
            return false;
        }
    }
    return true;
}

// Checks shape only: "name:value|type" with an optional tag part. Example: "reqs:3|c|#a:b,#c:d"
// passes, since only the tag part's first character is checked. A ':' in the name, or a '|' in a
// tag, fails.
bool verifyStatsdMessage(const std::string& text) {
    std::vector<std::string> parts = splitString(text, "|");
    if (parts.size() < 2 || parts.size() > 3)
        return false;
    std::vector<std::string> nameValue = splitString(parts[0], ":");
    if (nameValue.size() != 2 || !isNumber(nameValue[1]))
        return false;
    if (parts[1] != "c" && parts[1] != "g")
        return false;
    if (parts.size() == 3 && (parts[2].empty() || parts[2][0] != '#'))
        return false;
    return true;
}

MetricsDataModel knobToMetricModel(const std::string& knob) {
    if (knob == "statsd")
        return MetricsDataModel::STATSD;
    if (knob == "otel")
        return MetricsDataModel::OTLP;
    if (knob == "none")
        return MetricsDataModel::NONE;
    // An unknown knob fails the assertion; if that returns, it counts as NONE.
    ASSERT(false);
    return MetricsDataModel::NONE;
}

MetricCollection* MetricCollection::getMetricCollection() {
    // Null before a network exists; otherwise global slot 20 is taken as the collection.
    return g_network != nullptr ? static_cast<MetricCollection*>(g_network->global(20)) : nullptr;
}

namespace {
// The gauge's newest point, or null when no gauge is kept (no network, the
// data model is not OTEL, or no collection is published).
OTEL::NumberDataPoint* addOtelGaugePoint(UID id, const std::string& name, double value) {
    // Only the NONE model returns here, so a statsd model still records points. An unknown knob
    // value fails in knobToMetricModel.
    if (g_network == nullptr || knobToMetricModel(FLOW_KNOBS->METRICS_DATA_MODEL) == MetricsDataModel::NONE)
        return nullptr;
    MetricCollection* collection = MetricCollection::getMetricCollection();
    if (collection == nullptr)
        return nullptr;
    // Network global 4 (the local-address function) is not consulted: every
    // point carries the address an empty global gives, 0.0.0.0 port 0.
    NetworkAddress local;
    double now = g_network->now();
    // One gauge per UID; its name is set only when it is first made, and later names are ignored.
    auto it = collection->gaugeMap.find(id);
    if (it == collection->gaugeMap.end()) {
        OTEL::OTELGauge gauge;
        gauge.name = name;
        it = collection->gaugeMap.emplace(id, std::move(gauge)).first;
    }
    // Every call appends a point stamped with the network's clock.
    it->second.points.emplace_back(now, value);
    OTEL::NumberDataPoint& point = it->second.points.back();
    point.addAttribute("ip", local.ip.toString()).addAttribute("port", std::to_string(local.port));
    return &point;
}
} // namespace

void createOtelGauge(UID id, const std::string& name, double value) {
    // The point is not needed here, and no gauge being kept is not an error.
    addOtelGaugePoint(id, name, value);
}

void createOtelGauge(UID id, const std::string& name, double value, const std::vector<OTEL::Attribute>& attrs) {
    OTEL::NumberDataPoint* point = addOtelGaugePoint(id, name, value);
    if (point == nullptr)
        return;
    // Caller attributes follow the ip and port ones on the same point.
    for (const auto& a : attrs)
        point->addAttribute(a.key, a.value);
}
