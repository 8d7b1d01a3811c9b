/*
 * Checks the time-series metric machinery: how metric names and keys are packed into byte strings,
 * how the collection registers metrics and throttles or rolls logging, how a field level encodes
 * samples into blocks under a running header, how levels are drawn, and how continuous, event and
 * dynamic event metrics log. The later tests flush and merge levels against FakeMetricDB, which
 * applies a scope's writes and then runs its callbacks to completion, so a merge with stored data
 * can be followed end to end. framed, raw, headerBytes and hex let the expected bytes be written
 * out exactly. MetricsTest publishes a TDMetricCollection as global 2 on a test network and
 * restores the metric knobs it touches; MetricFlushTest adds a level-0 field key, a fake database
 * and one level.
 */
#include "flow/TDMetric.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "support/TestHelpers.h"
#include "support/TestNetwork.h"
#include "support/TraceCapture.h"

namespace {

// Builds one framed element as the expected keys use it: 0x01, the bytes unchanged, then 0x00;
// framed("ab") is 01 61 62 00. Embedded zero bytes are not escaped.
std::string framed(const std::string& s) {
    std::string out(1, '\x01');
    out += s;
    out.push_back('\0');
    return out;
}

// Builds a byte string from ints, each cut to a char, so values such as 0xE8 can be written
// directly.
std::string raw(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes)
        out.push_back(char(b));
    return out;
}

std::string str(StringRef s) {
    return s.toString();
}

// A test network that publishes a metric collection as global 2, with the
// metric knobs restored afterwards.
class MetricsTest : public ::testing::Test {
protected:
    // Saves the five metric knobs, publishes the fixture's collection as global 2 so metrics
    // created in the test register there, and drains trace events captured before the test.
    void SetUp() override {
        savedMaxLevel = FLOW_KNOBS->MAX_METRIC_LEVEL;
        savedMaxSize = FLOW_KNOBS->MAX_METRIC_SIZE;
        savedStart = FLOW_KNOBS->METRIC_LIMIT_START_QUEUE_SIZE;
        savedFactor = FLOW_KNOBS->METRIC_LIMIT_RESPONSE_FACTOR;
        savedModel = FLOW_KNOBS->METRICS_DATA_MODEL;
        network.setGlobal(2, &collection);
        takeCapturedTraceEvents();
    }
    void TearDown() override {
        // Clears global 2 first, so the network no longer points at the collection, which is
        // destroyed with the fixture.
        network.setGlobal(2, nullptr);
        FLOW_KNOBS->MAX_METRIC_LEVEL = savedMaxLevel;
        FLOW_KNOBS->MAX_METRIC_SIZE = savedMaxSize;
        FLOW_KNOBS->METRIC_LIMIT_START_QUEUE_SIZE = savedStart;
        FLOW_KNOBS->METRIC_LIMIT_RESPONSE_FACTOR = savedFactor;
        FLOW_KNOBS->METRICS_DATA_MODEL = savedModel;
    }
    // Every draw lands on level 0.
    void singleLevel() { FLOW_KNOBS->MAX_METRIC_LEVEL = 1; }
    int countEvents(const std::string& type) {
        int n = 0;
        for (const auto& e : takeCapturedTraceEvents())
            if (eventField(e, "Type") == type)
                ++n;
        return n;
    }

    TestNetwork network;
    TDMetricCollection collection;
    int64_t savedMaxLevel = 0, savedMaxSize = 0;
    int savedStart = 0, savedFactor = 0;
    std::string savedModel;
};

// ---------------------------------------------------------------------------------------
// Names, keys and the registry.

TEST(MetricNameRef, OrdersByTypeThenNameThenId) {
    // Names compare by type, then name, then id, each byte by byte: "Bool" before "Int64", "a"
    // before "ab", and id "2" after "10" because '2' > '1'. The result of compare is reduced to
    // −1, 0 or 1 before checking.
    struct Case {
        MetricNameRef a, b;
        int sign;
    };
    const Case cases[] = {
        { { "Bool"_sr, "z"_sr, ""_sr }, { "Int64"_sr, "a"_sr, ""_sr }, -1 },
        { { "Int64"_sr, "a"_sr, ""_sr }, { "Int64"_sr, "ab"_sr, ""_sr }, -1 },
        { { "Int64"_sr, "ab"_sr, ""_sr }, { "Int64"_sr, "a"_sr, ""_sr }, 1 },
        { { "Int64"_sr, "a"_sr, "2"_sr }, { "Int64"_sr, "a"_sr, "10"_sr }, 1 },
        { { "Event"_sr, "x"_sr, "i"_sr }, { "Event"_sr, "x"_sr, "i"_sr }, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(str(c.a.name) + " vs " + str(c.b.name));
        int r = c.a.compare(c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

TEST(MetricKeyRef, KeysOfAContinuousMetric) {
    MetricKeyRef mk;
    mk.metric = MetricNameRef("Bool"_sr, "Net2.Awake"_sr, ""_sr);
    // The name part frames name, type, qualifier and id in that order, the last two empty here.
    const std::string namePart = framed("Net2.Awake") + framed("Bool") + framed("") + framed("");
    mk.level = 3;
    EXPECT_EQ(str(mk.packLatestKey()), framed("TDMetricsLastValue") + namePart);
    // The data key adds the level and the time as ordered integers: level 3 as 15 03 and time 1000
    // = 0x03E8 as 16 03 E8. A time of −1 leaves the time off, giving the prefix shared by all of
    // the level's data keys.
    EXPECT_EQ(str(mk.packDataKey(1000)), framed("TDMetricData") + namePart + raw({ 0x15, 0x03, 0x16, 0x03, 0xE8 }));
    EXPECT_EQ(str(mk.packDataKey(-1)), framed("TDMetricData") + namePart + raw({ 0x15, 0x03 }));
    // Not a field: registering it is a broken invariant.
    EXPECT_EQ(thrownErrorCode([&] { mk.packFieldRegKey(); }), error_code_internal_error);
}

TEST(MetricKeyRef, KeysOfAnEventField) {
    MetricKeyRef mk;
    // The prefix is placed in front of the key bytes without framing.
    mk.prefix = "P"_sr;
    mk.metric = MetricNameRef("Event"_sr, "Net2.SlowTask"_sr, ""_sr);
    mk.fieldName = "clocks"_sr;
    mk.fieldType = "Int64"_sr;
    mk.level = 24;
    const std::string namePart = framed("Net2.SlowTask") + framed("Event") + framed("") + framed("");
    // Level 24 is 15 18 and time 256 is 16 01 00, following the field name and field type.
    EXPECT_EQ(str(mk.packDataKey(256)),
              "P" + framed("TDFieldData") + namePart + framed("clocks") + framed("Int64") +
                  raw({ 0x15, 0x18, 0x16, 0x01, 0x00 }));
    // The registration key carries name, type, field name and field type, but no qualifier, id,
    // level or time.
    EXPECT_EQ(str(mk.packFieldRegKey()),
              "P" + framed("TDFields") + framed("Net2.SlowTask") + framed("Event") + framed("clocks") +
                  framed("Int64"));
}

TEST(MetricKeyRef, FramedStringsAreNotEscapedAndQualifierSitsBeforeId) {
    MetricKeyRef mk;
    mk.metric = MetricNameRef("Int64"_sr, StringRef(reinterpret_cast<const uint8_t*>("a\0b"), 3), "id"_sr);
    mk.qualifier = "q"_sr;
    // The embedded zero byte passes through as is, and the qualifier's frame comes between the
    // type and the id.
    EXPECT_EQ(str(mk.packLatestKey()),
              framed("TDMetricsLastValue") + framed(std::string("a\0b", 3)) + framed("Int64") + framed("q") +
                  framed("id"));
}

TEST(MetricKeyRef, OrderedIntegersUseTheFewestBytes) {
    struct Case {
        long long time;
        std::string tail;
    };
    const Case cases[] = {
        { 0, raw({ 0x14 }) },
        { 255, raw({ 0x15, 0xFF }) },
        { 256, raw({ 0x16, 0x01, 0x00 }) },
        { 65536, raw({ 0x17, 0x01, 0x00, 0x00 }) },
        { 9223372036854775807LL, raw({ 0x1C, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }) },
    };
    MetricKeyRef mk;
    mk.level = 0;
    // head is the key without a time; each case appends the integer as 0x14 plus its byte count,
    // followed by its bytes most significant first: 0 takes no bytes, 255 one, 256 two, and the
    // largest int64 eight, under 0x1C.
    const std::string head = str(mk.packDataKey(-1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(str(mk.packDataKey(c.time)), head + c.tail);
    }
}

TEST(ReduceFilename, StripsDirectoriesAndLongLowercaseHexRuns) {
    const std::pair<std::string, std::string> cases[] = {
        { "/var/log/trace.0123abcd.xml", "trace..xml" },
        { "log-12345678-x", "log--x" },
        { "deadbeef-cafebabe", "-" },
        { "file.1234567.log", "file.1234567.log" },
        { "CAFE1234.log", "CAFE1234.log" },
        { "dir/", "" },
        { "c:\\logs\\x0123456789abcdefy", "xy" },
        { "ab12cd34ef", "" },
    };
    // Directories up to the last '/' or '\\' are dropped, then lowercase hex runs: a run of eight
    // is removed while one of seven is kept, and uppercase is left alone. "ab12cd34ef" is one
    // ten-character run and vanishes entirely; "dir/" leaves nothing.
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(reduceFilename(in), out);
    }
}

TEST_F(MetricsTest, CanLogBacksOffTheFinestLevelsAsRollsPileUp) {
    struct Case {
        int pending, level;
        bool allowed;
    };
    const Case cases[] = {
        { 9, 0, true },   { 10, 0, false }, { 10, 1, true },  { 19, 1, true },
        { 20, 1, false }, { 20, 2, true },  { 250, 24, false }, { 250, 0, false },
    };
    // Each case uses a fresh collection with that many pending roll times. The cases fit logging
    // being allowed while pending rolls stay below 10 + 10 × level: level 0 stops at 10, level 1
    // at 20, level 24 at 250.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pending) + " rolls, level " + std::to_string(c.level));
        TDMetricCollection fresh;
        for (int i = 0; i < c.pending; ++i)
            fresh.pendingRollTimes.push_back(uint64_t(i + 1));
        EXPECT_EQ(fresh.canLog(c.level), c.allowed);
    }
}

TEST_F(MetricsTest, CanLogReadsAZeroOrNegativeResponseFactorAsOne) {
    TDMetricCollection fresh;
    for (int i = 0; i < 13; ++i)
        fresh.pendingRollTimes.push_back(1);
    // With the factor read as 1 the same fit gives a limit of 10 + level, so 13 pending rolls
    // refuse level 3 (limit 13) and allow level 4 (limit 14).
    for (int factor : { 0, -5 }) {
        FLOW_KNOBS->METRIC_LIMIT_RESPONSE_FACTOR = factor;
        EXPECT_FALSE(fresh.canLog(3));
        EXPECT_TRUE(fresh.canLog(4));
    }
}

TEST_F(MetricsTest, CheckRollRollsEveryRegisteredMetricPastOneMillionBytes) {
    singleLevel();
    auto m = Int64Metric::getOrCreateInstance("m"_sr, ""_sr, true, 0);
    m->setConfig(true, &collection);
    m->setValue(7); // logs the value 0 that began at enabling
    // That sample gives the level something to roll; a level with nothing logged is not rolled.
    ASSERT_EQ(m->field.levels[0]->metrics.size(), 1u);
    // used holds bytes already counted, so the first checkRoll brings the total to exactly
    // 1,000,000, which does not roll.
    int64_t used = collection.bytesSinceRoll;
    Future<Void> rolled = collection.onMetricsRolled.whenTriggered();

    collection.checkRoll(500, 1000000 - used);
    EXPECT_TRUE(collection.pendingRollTimes.empty());
    EXPECT_EQ(collection.bytesSinceRoll, 1000000);
    EXPECT_FALSE(rolled.isReady());

    // One more byte passes 1,000,000: the roll time 600 is queued, the byte count restarts at 0,
    // onMetricsRolled fires and each registered metric closes its block at 600.
    collection.checkRoll(600, 1);
    ASSERT_EQ(collection.pendingRollTimes.size(), 1u);
    EXPECT_EQ(collection.pendingRollTimes.back(), 600u);
    EXPECT_EQ(collection.bytesSinceRoll, 0);
    EXPECT_TRUE(rolled.isReady());
    // The metric's level closed its block at 600 and opened an append block.
    ASSERT_EQ(m->field.levels[0]->metrics.size(), 2u);
    EXPECT_EQ(m->field.levels[0]->metrics.front().rollTime, 600u);
    m->setConfig(false);
}

TEST(MetricRegistry, WithoutACollectionMetricsAreUnnamedAndUnregistered) {
    // Without a collection, a lookup that may not create returns nothing, and a created metric
    // keeps its value but has no name or type and is not registered.
    EXPECT_FALSE(BoolMetric::getOrCreateInstance("Net2.Awake"_sr, ""_sr, false, false).isValid());
    auto made = BoolMetric::getOrCreateInstance("Net2.Awake"_sr, ""_sr, true, true);
    ASSERT_TRUE(made.isValid());
    EXPECT_EQ(str(made->metricName.name), "");
    EXPECT_EQ(str(made->metricName.type), "");
    EXPECT_TRUE(made->getValue());
    // A network without global 2 is the same.
    TestNetwork network;
    // A network lacking global 2 behaves the same: each call makes a new unregistered metric.
    auto again = BoolMetric::getOrCreateInstance("Net2.Awake"_sr, ""_sr, true, false);
    EXPECT_NE(again.getPtr(), made.getPtr());
    EXPECT_EQ(str(again->metricName.name), "");
}

TEST_F(MetricsTest, GetOrCreateRegistersOnceAndFindsTheSameMetric) {
    Future<Void> added = collection.onMetricAdded.whenTriggered();
    // The first call registers the metric and fires onMetricAdded; the second finds the same
    // object, ignores its initial value 9 and fires nothing.
    auto a = Int64Metric::getOrCreateInstance("Net2.CountReads"_sr, ""_sr, true, 3);
    EXPECT_TRUE(added.isReady());
    added = collection.onMetricAdded.whenTriggered();
    auto b = Int64Metric::getOrCreateInstance("Net2.CountReads"_sr, ""_sr, true, 9);
    EXPECT_FALSE(added.isReady());
    EXPECT_EQ(a.getPtr(), b.getPtr());
    EXPECT_EQ(b->getValue(), 3);
    EXPECT_EQ(str(a->metricName.type), "Int64");
    EXPECT_EQ(str(a->metricName.name), "Net2.CountReads");
    EXPECT_EQ(collection.metricMap.sumAll(), 1);
    // Another kind under the same name is another metric.
    auto d = DoubleMetric::getOrCreateInstance("Net2.CountReads"_sr, ""_sr, true, 1.5);
    EXPECT_EQ(collection.metricMap.sumAll(), 2);
    // Without create, a missing name gives nothing.
    EXPECT_FALSE(Int64Metric::getOrCreateInstance("missing"_sr).isValid());
    // An empty name is never registered.
    auto unnamed = Int64Metric::getOrCreateInstance(""_sr, ""_sr, true, 0);
    EXPECT_EQ(collection.metricMap.sumAll(), 2);
}

TEST_F(MetricsTest, AnEventNameTakenByAnotherClassIsAnInternalError) {
    // Event metric names are shared across descriptor classes: once SlowTask owns "Shared",
    // another class asking for it gets internal_error, while the same class gets the existing
    // instance.
    auto slow = EventMetric<SlowTaskDescriptor>::getOrCreateInstance("Shared"_sr, ""_sr, true);
    EXPECT_EQ(thrownErrorCode([] { DynamicEventMetric::getOrCreateInstance("Shared"_sr, ""_sr, true); }),
              error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([] { EventMetric<TraceEventNameIDDescriptor>::getOrCreateInstance("Shared"_sr); }),
              error_code_internal_error);
    EXPECT_EQ(EventMetric<SlowTaskDescriptor>::getOrCreateInstance("Shared"_sr).getPtr(), slow.getPtr());
}

TEST_F(MetricsTest, HandleInitCarriesItsValueOrSharesARegisteredOne) {
    Int64MetricHandle first;
    // Before init the handle holds an unnamed metric; init under a name carries its value 4 into
    // the registered metric.
    first += 4;
    EXPECT_EQ(str(first->metricName.name), "");
    first.init("Net2.CountTasks"_sr);
    EXPECT_EQ(str(first->metricName.name), "Net2.CountTasks");
    EXPECT_EQ(first.getValue(), 4);

    Int64MetricHandle second;
    // A second handle initialised with the same name shares the metric, so its increment shows
    // through the first: 5.
    second.init("Net2.CountTasks"_sr);
    EXPECT_EQ(second.ref.getPtr(), first.ref.getPtr());
    ++second;
    EXPECT_EQ(first.getValue(), 5);

    BoolMetricHandle awake;
    awake = true;
    // With global 2 cleared, init keeps the value true but leaves the metric unnamed.
    network.setGlobal(2, nullptr);
    awake.init("Net2.Awake"_sr);
    EXPECT_TRUE(awake.getValue());
    EXPECT_EQ(str(awake->metricName.name), "");
}


// ---------------------------------------------------------------------------------------
// Levels and block encoding.

std::string hex(StringRef s) {
    // Renders bytes as uppercase hex pairs separated by spaces, the form the expectations below
    // are written in.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < s.size(); ++i) {
        if (i)
            out.push_back(' ');
        out.push_back(digits[s[i] >> 4]);
        out.push_back(digits[s[i] & 15]);
    }
    return out;
}

// An empty header: version byte 1, then two 8-byte zero fields for count and sum.
const std::string defaultHeaderHex = "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

template <class Level>
std::string blockHex(Level& level, size_t i) {
    return hex(level.metrics[i].writer.toStringRef());
}

// The bytes of a block after its 17-byte header.
template <class Level>
std::string samplesHex(Level& level, size_t i) {
    // min keeps substr within range for any block shorter than the 17-byte header.
    StringRef all = level.metrics[i].writer.toStringRef();
    return hex(all.substr(std::min(all.size(), 17)));
}

template <class T>
Standalone<StringRef> headerBytes(int64_t count, T sum) {
    // Writes version 1, the count and the sum, low byte first: headerBytes(12, 108) renders as 01
    // 0C 00 ... 6C 00 ..., the form the merge tests expect.
    BinaryWriter wr(AssumeVersion(currentProtocolVersion()));
    wr << uint8_t(1) << count << sum;
    return wr.toValue();
}

Standalone<StringRef> concat(StringRef a, const std::string& b) {
    // Appends raw bytes to a serialized header to build a stored value.
    return Standalone<StringRef>(StringRef(a.toString() + b));
}

TEST(FieldLevel, NewLevelHoldsOneOpenBlockWithTheDefaultHeader) {
    FieldLevel<long long> ints;
    FieldLevel<Standalone<StringRef>> strings;
    FieldLevel<TimeAndValue<double>> doubles;
    // A new level holds one block with just the default header, still open, with start 0 meaning
    // no sample yet.
    EXPECT_EQ(ints.metrics.size(), 1u);
    EXPECT_EQ(blockHex(ints, 0), defaultHeaderHex);
    EXPECT_EQ(blockHex(strings, 0), defaultHeaderHex);
    EXPECT_EQ(blockHex(doubles, 0), defaultHeaderHex);
    EXPECT_EQ(ints.metrics.back().rollTime, MetricData::openRollTime);
    EXPECT_EQ(ints.metrics.back().start, 0u);
}

TEST(FieldLevel, SampleEncodings) {
    {
        SCOPED_TRACE("int64 deltas");
        FieldLevel<long long> level;
        bool overflow = false;
        int64_t bytes = 0;
        // Samples are deltas from the previous value, one byte each here: +5 is 85 and −2 is 7E,
        // i.e. 0x80 plus the delta. bytes grows by each sample's length, start takes the first
        // sample's time, and the header counts 2 with sum 8.
        level.log(5, 100, overflow, bytes);
        EXPECT_EQ(bytes, 1);
        level.log(3, 200, overflow, bytes);
        EXPECT_EQ(bytes, 2);
        EXPECT_EQ(samplesHex(level, 0), "85 7E");
        EXPECT_EQ(level.metrics.back().start, 100u);
        EXPECT_EQ(level.header.valueCount, 2);
        EXPECT_EQ(level.header.valueSum, 8);
    }
    {
        SCOPED_TRACE("strings share prefixes");
        FieldLevel<Standalone<StringRef>> level;
        bool overflow = false;
        int64_t bytes = 0;
        // Each string is written as how many bytes it reuses from the previous one, its remaining
        // length and those bytes: "abc" is 80 83 61 62 63, and "abd" reuses two, adding 81 64. The
        // sum counts string lengths, 3 + 3.
        level.log(Standalone<StringRef>("abc"_sr), 1, overflow, bytes);
        level.log(Standalone<StringRef>("abd"_sr), 2, overflow, bytes);
        EXPECT_EQ(samplesHex(level, 0), "80 83 61 62 63 82 81 64");
        EXPECT_EQ(level.header.valueSum, 6);
    }
    {
        SCOPED_TRACE("bool time and value packed");
        FieldLevel<TimeAndValue<bool>> level;
        bool overflow = false;
        int64_t bytes = 0;
        // Time and value share one byte per sample here.
        level.log(TimeAndValue<bool>(10, true), 10, overflow, bytes);
        level.log(TimeAndValue<bool>(15, false), 15, overflow, bytes);
        EXPECT_EQ(samplesHex(level, 0), "95 89");
    }
    {
        SCOPED_TRACE("doubles raw");
        FieldLevel<double> level;
        bool overflow = false;
        int64_t bytes = 0;
        // A double is written as its 8 raw IEEE bytes, low byte first, and counts 8 bytes.
        level.log(1.0, 1, overflow, bytes);
        EXPECT_EQ(samplesHex(level, 0), "00 00 00 00 00 00 F0 3F");
        EXPECT_EQ(bytes, 8);
    }
    {
        SCOPED_TRACE("int64 time and value");
        FieldLevel<TimeAndValue<long long>> level;
        bool overflow = false;
        int64_t bytes = 0;
        // Times and values are both chained: time 100 takes two bytes (C0 64) and value 5 one
        // (85); the next time delta +1 is 81 and the value delta −6 is 7A.
        level.log(TimeAndValue<long long>(100, 5), 100, overflow, bytes);
        level.log(TimeAndValue<long long>(101, -1), 101, overflow, bytes);
        EXPECT_EQ(samplesHex(level, 0), "C0 64 85 81 7A");
    }
}

// Every encoding reads back what it wrote, the delta chains wrapping at the ends of int64.
TEST(FieldValueBlockEncoding, ReadsBackWhatItWrote) {
    const long long big = std::numeric_limits<long long>::max(), small = std::numeric_limits<long long>::min();
    // Each list is written by one encoder and read by a fresh one of the same type, since the
    // encoders carry the previous value; the reader must end empty. The int64 list steps between
    // the largest and smallest values, so its deltas wrap around.
    auto roundTrip = [](auto encoder, const auto& values) {
        BinaryWriter wr(AssumeVersion(currentProtocolVersion()));
        for (const auto& v : values)
            encoder.write(wr, v);
        decltype(encoder) decoder;
        Standalone<StringRef> bytes = wr.toValue();
        BinaryReader rd(bytes, AssumeVersion(currentProtocolVersion()));
        for (const auto& v : values)
            EXPECT_TRUE(decoder.read(rd) == v);
        EXPECT_TRUE(rd.empty());
    };
    roundTrip(FieldValueBlockEncoding<long long>(), std::vector<long long>{ 5, 3, big, small, 0, -1, big });
    roundTrip(FieldValueBlockEncoding<double>(), std::vector<double>{ 1.5, -0.0, 1e300 });
    roundTrip(FieldValueBlockEncoding<Standalone<StringRef>>(),
              std::vector<Standalone<StringRef>>{ "abc"_sr, "abd"_sr, ""_sr, "x"_sr, "xyz"_sr, "x"_sr });
    roundTrip(FieldValueBlockEncoding<TimeAndValue<long long>>(),
              std::vector<TimeAndValue<long long>>{ { 10, 5 }, { 5, big }, { uint64_t(-1), small } });
    roundTrip(FieldValueBlockEncoding<TimeAndValue<double>>(),
              std::vector<TimeAndValue<double>>{ { 10, 5.5 }, { 3, -2.25 } });
    roundTrip(FieldValueBlockEncoding<TimeAndValue<bool>>(),
              std::vector<TimeAndValue<bool>>{ { 10, true }, { 15, false }, { 1ull << 61, true }, { 1, false } });
}

TEST(FieldHeader, TimeWeightedSumCountsFromTheSecondSample) {
    FieldHeader<TimeAndValue<long long>> h;
    // The first sample has no earlier time, so it adds nothing; the second adds its value times
    // the time since the first: 7 × 60 = 420.
    h.update(TimeAndValue<long long>(40, 3));
    EXPECT_EQ(h.timeWeightedSum, 0);
    h.update(TimeAndValue<long long>(100, 7));
    EXPECT_EQ(h.timeWeightedSum, 420);
    EXPECT_EQ(h.valueCount, 2);

    FieldHeader<TimeAndValue<double>> d;
    d.update(TimeAndValue<double>(40, 0.5));
    d.update(TimeAndValue<double>(100, 0.5));
    // 0.5 × 60 = 30.
    EXPECT_EQ(d.timeWeightedSum, 30.0);

    FieldHeader<TimeAndValue<bool>> b;
    b.update(TimeAndValue<bool>(40, true));
    b.update(TimeAndValue<bool>(100, true));
    b.update(TimeAndValue<bool>(110, false));
    // true at 100 adds 1 × 60, false at 110 adds 0 × 10.
    EXPECT_EQ(b.timeWeightedSum, 60);
}

TEST(FieldLevel, OverflowTurnsOnForTheFirstSampleFindingTheKeyPastTheLimit) {
    FieldLevel<long long> level;
    bool overflow = false;
    int64_t bytes = 0;
    // The header takes 17 bytes and each +1 delta one more, so the loop stops at a block of
    // exactly 2500 bytes.
    long long v = 0;
    // One byte per sample after the 17-byte header.
    while (level.metrics.back().writer.getLength() < 2500) {
        level.log(++v, 1, overflow, bytes);
        ASSERT_FALSE(overflow);
    }
    level.log(++v, 1, overflow, bytes); // the key held exactly 2500 bytes
    EXPECT_FALSE(overflow);
    // This sample found the key at 2501 bytes, past 2500, so overflow turns on; the sample itself
    // is still written, giving 2502.
    level.log(++v, 1, overflow, bytes); // 2501: the sample is still written
    EXPECT_TRUE(overflow);
    EXPECT_EQ(level.metrics.back().writer.getLength(), 2502);
    // Bytes already in rolled blocks count towards the key.
    FieldLevel<long long> rolled;
    // 2490 bytes in rolled blocks plus the 17-byte header already pass 2500, so the very first
    // sample overflows.
    rolled.priorKeyBytes = 2490;
    overflow = false;
    rolled.log(1, 1, overflow, bytes);
    EXPECT_TRUE(overflow);
}

TEST(FieldLevel, RollContinuesTheKeyInAnAppendBlock) {
    FieldLevel<long long> level;
    // A roll with nothing logged leaves the open block in place.
    level.rollMetric(50); // nothing logged yet
    EXPECT_EQ(level.metrics.size(), 1u);
    EXPECT_EQ(level.metrics.back().rollTime, MetricData::openRollTime);

    bool overflow = false;
    int64_t bytes = 0;
    level.log(5, 100, overflow, bytes);
    // The roll closes block 0 at 150, adds its 17 header bytes and 1 sample byte to priorKeyBytes
    // (18), and opens a headerless append block that continues the key begun at 100; 6 then goes
    // in as delta +1, 81.
    level.rollMetric(150);
    ASSERT_EQ(level.metrics.size(), 2u);
    EXPECT_EQ(level.metrics[0].rollTime, 150u);
    EXPECT_EQ(level.priorKeyBytes, 18);
    EXPECT_EQ(level.metrics[1].appendStart, 100u);
    level.log(6, 200, overflow, bytes);
    EXPECT_EQ(blockHex(level, 1), "81");
    // A second roll keeps the key's start.
    level.rollMetric(250);
    // The append start stays 100 and priorKeyBytes grows by the one appended byte to 19.
    EXPECT_EQ(level.metrics[2].appendStart, 100u);
    EXPECT_EQ(level.priorKeyBytes, 19);
}

TEST(FieldLevel, NextKeyStartsAKeyWithTheRunningHeader) {
    FieldLevel<long long> level;
    // nextKey does nothing while the open key has no sample.
    level.nextKey(10);
    level.nextKey(11);
    EXPECT_EQ(level.metrics.size(), 1u);
    EXPECT_EQ(blockHex(level, 0), defaultHeaderHex);

    bool overflow = false;
    int64_t bytes = 0;
    level.log(5, 100, overflow, bytes);
    level.log(3, 110, overflow, bytes);
    // The key is closed at 120 and a new one opens with the running header (count 2, sum 8),
    // priorKeyBytes back at 0 and the delta chain reset, so 4 is written as 84 rather than +1 from
    // 3.
    level.nextKey(120);
    ASSERT_EQ(level.metrics.size(), 2u);
    EXPECT_EQ(level.metrics[0].rollTime, 120u);
    EXPECT_EQ(level.priorKeyBytes, 0);
    // Count 2, sum 8; the delta chain starts again from zero.
    EXPECT_EQ(blockHex(level, 1), "01 02 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00");
    level.log(4, 130, overflow, bytes);
    EXPECT_EQ(samplesHex(level, 1), "84");
    level.nextKey(140);
    // The key opened at 140 has no sample, so the second call leaves three blocks.
    level.nextKey(141); // a fresh key with no sample stays as it is
    EXPECT_EQ(level.metrics.size(), 3u);
}

TEST(FieldLevel, NextKeyRightAfterARollReusesTheEmptyAppendBlock) {
    FieldLevel<long long> level;
    bool overflow = false;
    int64_t bytes = 0;
    level.log(5, 100, overflow, bytes);
    level.rollMetric(150);
    ASSERT_EQ(level.metrics.size(), 2u);
    // The empty append block left by the roll is turned into a fresh key in place: no third block,
    // appendStart cleared, open again, with the running header count 1 and sum 5; 6 is then
    // written against zero as 86.
    level.nextKey(160);
    ASSERT_EQ(level.metrics.size(), 2u);
    EXPECT_EQ(level.metrics[1].appendStart, 0u);
    EXPECT_EQ(level.metrics[1].rollTime, MetricData::openRollTime);
    EXPECT_EQ(blockHex(level, 1), "01 01 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00");
    // The rolled bytes of the old key still count: the written behaviour.
    EXPECT_EQ(level.priorKeyBytes, 18);
    level.log(6, 170, overflow, bytes);
    EXPECT_EQ(samplesHex(level, 1), "86");
}

TEST(FieldLevel, CalculateHeaderAndPatch) {
    Standalone<StringRef> value = concat(headerBytes<int64_t>(10, 100), raw({ 0x85, 0x7E }));
    // The stored header's 10 and 100 plus the two samples 5 and 3 give count 12 and sum 108.
    FieldHeader<long long> h = FieldLevel<long long>::calculateHeader(value);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.valueCount, 12);
    EXPECT_EQ(h.valueSum, 108);

    Standalone<StringRef> block = concat(headerBytes<int64_t>(2, 30), raw({ 0x85, 0x7E }));
    FieldHeader<long long> patch;
    patch.valueCount = 10;
    patch.valueSum = 100;
    // The patch is added to the block's header: count 2 + 10 = 12 (0C) and sum 30 + 100 = 130
    // (0x82); the sample bytes are untouched.
    FieldLevel<long long>::updateSerializedHeader(block, patch);
    EXPECT_EQ(hex(block), "01 0C 00 00 00 00 00 00 00 82 00 00 00 00 00 00 00 85 7E");

    // The first continuous sample of a stored value adds no weighted sum.
    Standalone<StringRef> tv = concat(headerBytes<int64_t>(0, 0), raw({ 0xA8, 0x83, 0xBC, 0x84 }));
    // Samples (40, 3) and (100, 7): count 2 and weighted sum 7 × 60, the first sample adding
    // nothing.
    auto th = FieldLevel<TimeAndValue<long long>>::calculateHeader(tv);
    EXPECT_EQ(th.valueCount, 2);
    EXPECT_EQ(th.timeWeightedSum, 7 * 60);
}

TEST(FieldLevel, CalculateHeaderOfBadValuesFailsCleanly) {
    struct Case {
        const char* what;
        std::string bytes;
        int error;
    };
    const std::string hdr = headerBytes<int64_t>(0, 0).toString();
    // Running out of bytes gives serialization_failed, while bytes that decode but break a rule
    // (version 2, a reuse longer than the previous string, a negative length) give internal_error.
    // C0 is cut because it needs a second byte, and length 5 is cut with one byte left.
    const Case cases[] = {
        { "empty", "", error_code_serialization_failed },
        { "cut header", hdr.substr(0, 9), error_code_serialization_failed },
        { "version 2", raw({ 2 }) + hdr.substr(1), error_code_internal_error },
        { "cut sample", hdr + raw({ 0xC0 }), error_code_serialization_failed },
        { "reuse past the previous string", hdr + raw({ 0x81, 0x80 }), error_code_internal_error },
        { "negative length", hdr + raw({ 0x80, 0x7E }), error_code_internal_error },
        { "length past the end", hdr + raw({ 0x80, 0x85, 0x61 }), error_code_serialization_failed },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Standalone<StringRef> v{ StringRef(c.bytes) };
        EXPECT_EQ(thrownErrorCode([&] { FieldLevel<Standalone<StringRef>>::calculateHeader(v); }), c.error);
    }
    // A good string value counts lengths: "abc", "abd".
    Standalone<StringRef> good{ StringRef(hdr + raw({ 0x80, 0x83, 'a', 'b', 'c', 0x82, 0x81, 'd' })) };
    // Two strings, lengths summed as 3 + 3.
    auto h = FieldLevel<Standalone<StringRef>>::calculateHeader(good);
    EXPECT_EQ(h.valueCount, 2);
    EXPECT_EQ(h.valueSum, 6);
    // The string decoder refuses the same prefix.
    FieldValueBlockEncoding<Standalone<StringRef>> decoder;
    Standalone<StringRef> bad{ StringRef(raw({ 0x81, 0x80 })) };
    BinaryReader rd(bad, AssumeVersion(currentProtocolVersion()));
    // 81 asks to reuse one byte of a previous empty string, which the decoder refuses too.
    EXPECT_EQ(thrownErrorCode([&] { decoder.read(rd); }), error_code_internal_error);
}


// ---------------------------------------------------------------------------------------
// The level draw.

TEST(DrawMetricLevel, IsLogBaseFourOfTheWeightOverTheDraw) {
    // 100 − 200 in unsigned arithmetic wraps to 2^64 − 100, a huge positive weight.
    const double stepBack = double(uint64_t(100) - uint64_t(200)); // the clock went back 100 ns
    struct Case {
        const char* what;
        double r, d;
        int64_t level;
    };
    const Case cases[] = {
        { "event, r = 1/4", 0.25, 1, 1 },
        { "event, r = 1/16", 1.0 / 16, 1, 2 },
        { "event, r = 0.5", 0.5, 1, 0 },
        { "event, r = 1", 1.0, 1, 0 },
        { "r = 0 is the top level", 0.0, 1, 24 },
        { "r = 0 with no time passed", 0.0, 0, 24 },
        { "no time passed", 0.3, 0, 0 },
        { "1 ms at r = 0.99", 0.99, 1e6, 9 },
        { "1 ms at r = 0.5", 0.5, 1e6, 10 },
        { "clock stepped back", 0.999, stepBack, 24 },
        { "tiny draw is capped", 1e-300, 1, 24 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases fit the floor of log base 4 of d / r, held to 0..24: 1 / (1/16) = 16 gives 2,
        // 1e6 / 0.5 = 2e6 gives about 10.5 and so 10, and d / r = 2 gives 0. r = 0 gives 24 even
        // with d = 0, the wrapped step also reaches 24, and d = 0 with r > 0 gives 0.
        EXPECT_EQ(drawMetricLevel(c.r, c.d), c.level);
    }
}

TEST(DrawMetricLevel, BadDivisorsStayWithinTheLevels) {
    const double saved = FLOW_KNOBS->METRIC_LEVEL_DIVISOR;
    // A zero divisor sends the draw to the top level and a negative one to the bottom; both stay
    // inside 0..24.
    FLOW_KNOBS->METRIC_LEVEL_DIVISOR = 0.0;
    EXPECT_EQ(drawMetricLevel(0.5, 1), 24);
    FLOW_KNOBS->METRIC_LEVEL_DIVISOR = -1.0;
    EXPECT_EQ(drawMetricLevel(0.5, 1), 0);
    FLOW_KNOBS->METRIC_LEVEL_DIVISOR = saved;
}

// ---------------------------------------------------------------------------------------
// Continuous metrics.

template <class Level>
size_t blocksWithSamples(const std::vector<Reference<Level>>& levels) {
    // Counts blocks holding a sample, start being 0 until the first.
    size_t n = 0;
    for (const auto& l : levels)
        for (size_t i = 0; i < l->metrics.size(); ++i)
            n += l->metrics[i].start != 0;
    return n;
}

TEST_F(MetricsTest, ContinuousMetricLogsTheOutgoingValueWithItsStartTime) {
    singleLevel();
    auto m = Int64Metric::getOrCreateInstance("Net2.CountReads"_sr, ""_sr, true, 0);
    // While disabled, setValue only stores the value: no time is kept and there are no levels.
    m->setValue(3); // disabled: only stored
    EXPECT_EQ(m->current.time, 0u);
    EXPECT_TRUE(m->field.levels.empty());

    // Enabling with one level starts the clock for the current value 3 without logging it.
    m->setConfig(true, &collection);
    ASSERT_EQ(m->field.levels.size(), 1u);
    uint64_t began = m->current.time;
    EXPECT_NE(began, 0u); // the first change only starts the clock
    EXPECT_EQ(m->field.levels[0]->header.valueCount, 0);
    EXPECT_EQ(collection.bytesSinceRoll, 0);

    *m += 0; // no change
    // Adding 0 and setting the same value are not changes: the start time and the sample count
    // stay.
    m->setValue(3);
    EXPECT_EQ(m->current.time, began);
    EXPECT_EQ(m->field.levels[0]->header.valueCount, 0);

    *m += 4;
    // The change to 7 logs the outgoing 3 with the time it began; bytesSinceRoll grows by the
    // sample bytes only, not the header.
    auto& level = *m->field.levels[0];
    EXPECT_EQ(level.header.valueCount, 1);
    EXPECT_EQ(level.metrics.back().start, began);
    // The sample is (began, 3): its value and the time that value began.
    FieldValueBlockEncoding<TimeAndValue<long long>> decoder;
    StringRef bytes = level.metrics.back().writer.toStringRef();
    BinaryReader rd(bytes.substr(17), AssumeVersion(currentProtocolVersion()));
    TimeAndValue<long long> sample = decoder.read(rd);
    EXPECT_EQ(sample.time, began);
    EXPECT_EQ(sample.value, 3);
    EXPECT_GE(m->current.time, began);
    EXPECT_EQ(m->getValue(), 7);
    EXPECT_EQ(collection.bytesSinceRoll, bytes.size() - 17);
    m->setConfig(false);
}

TEST_F(MetricsTest, ARefusedDrawKeepsTheOlderStartTime) {
    singleLevel();
    auto m = Int64Metric::getOrCreateInstance("m"_sr, ""_sr, true, 0);
    {
        SCOPED_TRACE("below minLevel");
        // minLevel 1 with only level 0 refuses every draw: nothing is logged, the start time stays
        // and the flag the test set stays true.
        m->setConfig(true, &collection, 1);
        uint64_t began = m->current.time;
        m->recorded = true;
        m->setValue(1);
        m->setValue(2);
        EXPECT_EQ(m->current.time, began);
        EXPECT_TRUE(m->recorded);
        EXPECT_EQ(m->field.levels[0]->header.valueCount, 0);
        EXPECT_EQ(m->getValue(), 2);
    }
    {
        SCOPED_TRACE("refused by canLog");
        m->setConfig(true, &collection, 0);
        // Ten pending rolls make canLog refuse level 0.
        for (int i = 0; i < 10; ++i)
            collection.pendingRollTimes.push_back(1);
        uint64_t began = m->current.time;
        m->setValue(3);
        EXPECT_EQ(m->current.time, began);
        EXPECT_EQ(m->field.levels[0]->header.valueCount, 0);
    }
    {
        SCOPED_TRACE("accepted again: the value logged carries the older time");
        collection.pendingRollTimes.clear();
        uint64_t began = m->current.time;
        // The first accepted change logs with the start time kept through the refused changes, and
        // clears recorded.
        m->setValue(4);
        EXPECT_EQ(m->field.levels[0]->header.valueCount, 1);
        EXPECT_EQ(m->field.levels[0]->metrics.back().start, began);
        EXPECT_FALSE(m->recorded);
    }
    m->setConfig(false);
}

TEST_F(MetricsTest, ContinuousLatestValueIsQueuedOncePerCompletedChange) {
    singleLevel();
    Int64MetricHandle h;
    h.init("latest"_sr);
    h->setConfig(true, &collection);
    h = 5;
    MetricKeyRef mk;
    mk.metric = h->metricName;
    {
        MetricBatch batch;
        // The first flush after a change queues one write of the latest value under the latest
        // key; a second flush with no change queues none, and the change to 6 queues one again.
        h->flushData(mk, 0, batch);
        ASSERT_EQ(batch.scope.valueWrites.size(), 1u);
        EXPECT_EQ(str(batch.scope.valueWrites[0].first), str(mk.packLatestKey()));
        EXPECT_EQ(str(batch.scope.valueWrites[0].second), str(h->getLatestAsValue()));
    }
    {
        MetricBatch batch;
        h->flushData(mk, 0, batch);
        EXPECT_TRUE(batch.scope.valueWrites.empty());
    }
    h = 6;
    {
        MetricBatch batch;
        h->flushData(mk, 0, batch);
        EXPECT_EQ(batch.scope.valueWrites.size(), 1u);
    }
    h->setConfig(false);
}

TEST(ContinuousMetric, LatestValueIsAHeaderThenTheSampleAgainstZero) {
    auto m = Int64Metric::getOrCreateInstance(""_sr, ""_sr, true, 5);
    m->current.time = 100;
    // The latest value is a default header followed by the current sample written against zero:
    // time 100 as C0 64 and value 5 as 85.
    EXPECT_EQ(hex(m->getLatestAsValue()), defaultHeaderHex + " C0 64 85");
    auto b = BoolMetric::getOrCreateInstance(""_sr, ""_sr, true, true);
    b->current.time = 10;
    // true at time 10 fits in one byte, 95.
    EXPECT_EQ(hex(b->getLatestAsValue()), defaultHeaderHex + " 95");
}

TEST_F(MetricsTest, EnablingAgainKeepsExistingLevels) {
    singleLevel();
    Int64MetricHandle h;
    h->setConfig(true, &collection);
    h = 1;
    h = 2;
    auto* level = h->field.levels[0].getPtr();
    h->setConfig(false);
    // Enabling again reuses the existing level object, whose samples stay.
    h->setConfig(true, &collection);
    EXPECT_EQ(h->field.levels[0].getPtr(), level);
    EXPECT_GE(level->header.valueCount, 2);
    h->setConfig(false);
}

// ---------------------------------------------------------------------------------------
// Event metrics.

TEST_F(MetricsTest, DisabledEventMetricLogsNothing) {
    MetricHandle<EventMetric<SlowTaskDescriptor>> slow;
    slow->clocks = 5;
    // A disabled event metric returns 0 from log and has no levels to write to.
    EXPECT_EQ(slow->log(0), 0u);
    EXPECT_TRUE(slow->time.levels.empty());
    EXPECT_FALSE(slow->latestQueued);
}

TEST_F(MetricsTest, EventMetricLogsEveryFieldAtOneLevelAndReportsNoBytes) {
    MetricHandle<EventMetric<SlowTaskDescriptor>> slow;
    slow.init("Net2.SlowTask"_sr);
    slow->setConfig(true, &collection);
    // Enabled without singleLevel, Time gets 25 levels, one for each drawn level 0 to 24.
    ASSERT_EQ(slow->time.levels.size(), 25u);
    slow->clocks = 1000;
    slow->duration = 2;
    slow->priority = 7000;
    slow->numYields = 1;
    // log returns the event time and adds nothing to bytesSinceRoll; exactly one level gets a
    // sample, the same level in every field, and Time's sum is the time itself.
    EXPECT_EQ(slow->log(12345), 12345u);
    EXPECT_EQ(collection.bytesSinceRoll, 0);
    int level = -1;
    for (int i = 0; i < 25; ++i)
        if (slow->time.levels[i]->header.valueCount == 1)
            level = i;
    ASSERT_NE(level, -1);
    EXPECT_EQ(blocksWithSamples(slow->time.levels), 1u);
    EXPECT_EQ(std::get<0>(slow->fields).levels[level]->header.valueSum, 1000);
    EXPECT_EQ(std::get<1>(slow->fields).levels[level]->header.valueSum, 2);
    EXPECT_EQ(std::get<2>(slow->fields).levels[level]->header.valueSum, 7000);
    EXPECT_EQ(std::get<3>(slow->fields).levels[level]->header.valueSum, 1);
    EXPECT_EQ(slow->time.levels[level]->header.valueSum, 12345);
    slow->setConfig(false);
}

TEST_F(MetricsTest, AnOverflowInOneFieldMovesEveryFieldOfThatLevel) {
    MetricHandle<EventMetric<SlowTaskDescriptor>> slow;
    slow->setConfig(true, &collection);
    // Only "duration" (the third field, counting Time) finds its key full.
    for (auto& l : std::get<1>(slow->fields).levels)
        l->priorKeyBytes = 100000;
    // The drawn level of duration overflows, so every field, Time included, closes its block at
    // that level at 500 and opens another; that level holds two blocks everywhere and the others
    // one.
    uint64_t t = slow->log(500);
    ASSERT_EQ(t, 500u);
    int level = -1;
    for (int i = 0; i < 25; ++i)
        if (slow->time.levels[i]->header.valueCount == 1)
            level = i;
    ASSERT_NE(level, -1);
    auto blocks = [&](auto& field) {
        std::vector<size_t> n;
        for (auto& l : field.levels)
            n.push_back(l->metrics.size());
        return n;
    };
    std::vector<size_t> expected(25, 1);
    expected[size_t(level)] = 2;
    EXPECT_EQ(blocks(slow->time), expected);
    std::vector<std::vector<size_t>> fieldBlocks;
    std::apply([&](auto&... f) { (fieldBlocks.push_back(blocks(f)), ...); }, slow->fields);
    for (const auto& b : fieldBlocks)
        EXPECT_EQ(b, expected);
    EXPECT_EQ(slow->time.levels[level]->metrics[0].rollTime, 500u);
    slow->setConfig(false);
}

TEST_F(MetricsTest, EventRegistrationKeysFollowTheDescriptor) {
    auto expectFields = [](BaseMetric& m, std::vector<std::pair<std::string, std::string>> fields) {
        MetricKeyRef mk;
        mk.metric = m.metricName;
        std::vector<Standalone<StringRef>> keys;
        // registerFields lists Time first, then the descriptor's fields in order, each with its
        // type.
        m.registerFields(mk, keys);
        ASSERT_EQ(keys.size(), fields.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            MetricKeyRef fk = mk;
            fk.fieldName = StringRef(fields[i].first);
            fk.fieldType = StringRef(fields[i].second);
            EXPECT_EQ(str(keys[i]), str(fk.packFieldRegKey()));
        }
    };
    MetricHandle<EventMetric<SlowTaskDescriptor>> slow;
    slow.init("Net2.SlowTask"_sr);
    expectFields(*slow,
                 { { "Time", "Int64" },
                   { "clocks", "Int64" },
                   { "duration", "Int64" },
                   { "priority", "Int64" },
                   { "numYields", "Int64" } });
    MetricHandle<EventMetric<TraceEventNameIDDescriptor>> names;
    names.init("TraceEvents.SevInfo"_sr);
    expectFields(*names, { { "Time", "Int64" }, { "name", "String" }, { "id", "String" } });
    EXPECT_EQ(str(slow->getTypeName()), "SlowTask");
    EXPECT_EQ(str(names->getTypeName()), "TraceEventNameID");
}

TEST_F(MetricsTest, EventFlushQueuesTheLatestKeyAfterTheBlocksOnce) {
    singleLevel();
    MetricHandle<EventMetric<TraceEventNameIDDescriptor>> names;
    names.init("TraceEvents.SevWarn"_sr);
    names->setConfig(true, &collection);
    names->name = "Type"_sr;
    names->id = "0123"_sr;
    ASSERT_NE(names->log(0), 0u);
    MetricKeyRef mk;
    mk.metric = names->metricName;
    MetricBatch batch;
    // singleLevel gives each of Time, name and id one level, hence three callbacks.
    names->flushData(mk, MetricData::openRollTime, batch);
    // Before any merge, each field's level queues one callback.
    EXPECT_EQ(batch.scope.callbacks.size(), 3u);
    ASSERT_EQ(batch.scope.valueWrites.size(), 1u);
    EXPECT_EQ(str(batch.scope.valueWrites[0].first), str(mk.packLatestKey()));
    // The latest value of an event metric is queued once, and empty; the second flush queues none.
    EXPECT_EQ(batch.scope.valueWrites[0].second.size(), 0);
    MetricBatch again;
    names->flushData(mk, MetricData::openRollTime, again);
    EXPECT_TRUE(again.scope.valueWrites.empty());
    names->setConfig(false);
}

// ---------------------------------------------------------------------------------------
// Dynamic event metrics.

TEST_F(MetricsTest, RepeatedDynamicFieldIsReportedAndReplaced) {
    // A default name gives an empty type name.
    Reference<DynamicEventMetric> m(new DynamicEventMetric(MetricNameRef()));
    EXPECT_EQ(str(m->getTypeName()), "");
    m->setField("A", 1LL);
    m->setField("A", 2LL);
    auto events = takeCapturedTraceEvents();
    int duplicates = 0;
    for (const auto& e : events) {
        if (eventField(e, "Type") != "DuplicateTraceProperty")
            continue;
        ++duplicates;
        EXPECT_EQ(eventField(e, "Property"), "A");
        EXPECT_NE(eventField(e, "Backtrace"), "");
    }
    // The second setField of "A" traces one DuplicateTraceProperty naming the property, with a
    // backtrace, and its value 2 replaces 1.
    EXPECT_EQ(duplicates, 1);
    auto* a = m->fields.at(Standalone<StringRef>("A"_sr))->safe_downcast<long long>(""_sr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->value, 2);
}

TEST_F(MetricsTest, DynamicTypeClashClearsTheFieldAndKeepsItsType) {
    singleLevel();
    auto dest = DynamicEventMetric::getOrCreateInstance("TraceEvent.X"_sr, ""_sr, true);
    dest->setConfig(true, &collection);
    dest->setField("Count", 5LL);
    takeCapturedTraceEvents();

    Reference<DynamicEventMetric> source(new DynamicEventMetric(MetricNameRef()));
    source->setField("Count", Standalone<StringRef>("many"_sr));
    // The source's String value cannot go into the destination's Int64 field: one
    // ScopeEventFieldTypeMismatch at severity 30 is traced, and the field keeps type Int64 and is
    // logged with a cleared value, sum 0.
    EXPECT_NE(dest->setFieldsAndLogFrom(source.getPtr(), 100), 0u);

    int clashes = 0;
    for (const auto& e : takeCapturedTraceEvents()) {
        if (eventField(e, "Type") != "ScopeEventFieldTypeMismatch")
            continue;
        ++clashes;
        EXPECT_EQ(eventField(e, "Severity"), "30");
        EXPECT_EQ(eventField(e, "EventType"), "TraceEvent.X");
        EXPECT_EQ(eventField(e, "FieldName"), "Count");
        EXPECT_EQ(eventField(e, "OldType"), "String");
        EXPECT_EQ(eventField(e, "NewType"), "Int64");
    }
    EXPECT_EQ(clashes, 1);
    auto& count = *dest->fields.at(Standalone<StringRef>("Count"_sr));
    EXPECT_EQ(str(count.getDerivedTypeName()), "Int64");
    auto* typed = dynamic_cast<DynamicField<long long>*>(&count);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->levels[0]->header.valueCount, 1);
    EXPECT_EQ(typed->levels[0]->header.valueSum, 0);
    dest->setConfig(false);
}

TEST_F(MetricsTest, DynamicMetricCreatesMissingFieldsFromTheSource) {
    singleLevel();
    auto dest = DynamicEventMetric::getOrCreateInstance("TraceEvent.Y"_sr, ""_sr, true);
    dest->setConfig(true, &collection);
    Future<Void> changed = collection.onFieldsChanged.whenTriggered();
    Reference<DynamicEventMetric> source(new DynamicEventMetric(MetricNameRef()));
    source->setField("Ratio", 0.5);
    source->setField("Name", Standalone<StringRef>("n"_sr));
    // Set so the test can see creating fields clear it.
    dest->registered = true;
    // Fields missing from the destination are created with the source's types: registered is
    // cleared, both wait in unregisteredFields and onFieldsChanged fires; with one level, Ratio
    // logs 0.5 and is then cleared.
    dest->setFieldsAndLogFrom(source.getPtr(), 0);
    EXPECT_TRUE(changed.isReady());
    EXPECT_FALSE(dest->registered);
    EXPECT_EQ(dest->unregisteredFields.size(), 2u);
    auto& ratio = *dest->fields.at(Standalone<StringRef>("Ratio"_sr));
    EXPECT_EQ(str(ratio.getDerivedTypeName()), "Double");
    auto* typed = dynamic_cast<DynamicField<double>*>(&ratio);
    ASSERT_NE(typed, nullptr);
    ASSERT_EQ(typed->levels.size(), 1u);
    EXPECT_EQ(typed->levels[0]->header.valueSum, 0.5);
    EXPECT_EQ(typed->value, 0.0); // cleared after the logged event
    dest->setConfig(false);
}

TEST_F(MetricsTest, DynamicLogStartsFreshKeysOnlyAfterAFieldWasAdded) {
    singleLevel();
    auto m = DynamicEventMetric::getOrCreateInstance("TraceEvent.Z"_sr, ""_sr, true);
    m->setConfig(true, &collection);
    m->setField("A", 1LL);
    EXPECT_TRUE(m->fieldsAdded);
    // log clears fieldsAdded; replacing A sets it again.
    m->log(100);
    EXPECT_FALSE(m->fieldsAdded);
    m->setField("A", 2LL); // replaces the field: counts as added
    takeCapturedTraceEvents();
    m->log(200);
    // With a field added, the next log moves every key on first, so Time gains a second block; a
    // log with no new field does not.
    EXPECT_EQ(m->time.levels[0]->metrics.size(), 2u); // the Time key was moved on before logging
    m->log(300);
    EXPECT_EQ(m->time.levels[0]->metrics.size(), 2u);
    m->setField("B", 3.0);
    m->log(400);
    EXPECT_EQ(m->time.levels[0]->metrics.size(), 3u);
    // Adding B makes the log at 400 close block 1 and open a third.
    EXPECT_EQ(m->time.levels[0]->metrics[1].rollTime, 400u);
    m->setConfig(false);
}

TEST_F(MetricsTest, DynamicValuesClearAfterALoggedEventAndStayAfterARefusedOne) {
    singleLevel();
    auto m = DynamicEventMetric::getOrCreateInstance("TraceEvent.V"_sr, ""_sr, true);
    m->setConfig(true, &collection);
    m->setField("A", 7LL);
    auto* a = dynamic_cast<DynamicField<long long>*>(m->fields.begin()->second.get());
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 10; ++i)
        collection.pendingRollTimes.push_back(1);
    // Refused by canLog, log returns 0 and the value stays 7; once accepted the value is logged
    // and cleared to 0.
    EXPECT_EQ(m->log(0), 0u);
    EXPECT_EQ(a->value, 7);
    collection.pendingRollTimes.clear();
    EXPECT_NE(m->log(0), 0u);
    EXPECT_EQ(a->value, 0);
    EXPECT_GT(collection.bytesSinceRoll, 0); // dynamic metrics count towards a roll
    m->setConfig(false);
}

TEST_F(MetricsTest, DynamicFieldsRegisterOnce) {
    auto m = DynamicEventMetric::getOrCreateInstance("TraceEvent.R"_sr, ""_sr, true);
    m->setField("B", 1LL);
    m->setField("A", Standalone<StringRef>("x"_sr));
    MetricKeyRef mk;
    mk.metric = m->metricName;
    auto key = [&](const char* name, const char* type) {
        MetricKeyRef fk = mk;
        fk.fieldName = StringRef(name);
        fk.fieldType = StringRef(type);
        return str(fk.packFieldRegKey());
    };
    std::vector<Standalone<StringRef>> keys;
    // Time comes first, then the fields in name order, A before B though B was set first.
    m->registerFields(mk, keys);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(str(keys[0]), key("Time", "Int64"));
    EXPECT_EQ(str(keys[1]), key("A", "String"));
    EXPECT_EQ(str(keys[2]), key("B", "Int64"));
    keys.clear();
    // The fields are now registered, so only Time is listed again.
    m->registerFields(mk, keys);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(str(keys[0]), key("Time", "Int64"));
}

TEST(DynamicEventMetric, WithoutANetworkNothingIsRefusedOrRolled) {
    Reference<DynamicEventMetric> m(new DynamicEventMetric(MetricNameRef()));
    // With no collection nothing refuses the log or rolls, and the continuous metric still gets a
    // level.
    m->setConfig(true, nullptr);
    m->setField("A", 1LL);
    EXPECT_NE(m->log(0), 0u);
    m->setConfig(false);
    auto c = Int64Metric::getOrCreateInstance(""_sr, ""_sr, true, 0);
    c->setConfig(true, nullptr);
    *c += 1;
    *c += 1;
    EXPECT_GE(c->field.levels.size(), 1u);
    c->setConfig(false);
}


// ---------------------------------------------------------------------------------------
// Flush and merge, against an in-memory metric database.

// Keys in byte order; reads can be held to complete later, or fail.
class FakeMetricDB : public IMetricDB {
public:
    // Counts every read; failWith answers with that error, holdReads parks a promise and its
    // prefix for releaseHeld, and otherwise the stored value is looked up at once.
    Future<Optional<Standalone<StringRef>>> readLastBlock(Standalone<StringRef> keyPrefix) override {
        ++reads;
        if (failWith.present())
            return failWith.get();
        if (holdReads) {
            held.emplace_back();
            heldPrefixes.push_back(keyPrefix.toString());
            return held.back().getFuture();
        }
        return lookup(keyPrefix.toString());
    }

    Optional<Standalone<StringRef>> lookup(const std::string& prefix) const {
        // The map keeps keys in byte order, so the last match is the greatest key under the
        // prefix, the last block; no match gives an empty Optional.
        Optional<Standalone<StringRef>> last;
        for (const auto& [k, v] : store)
            if (k.compare(0, prefix.size(), prefix) == 0)
                last = Standalone<StringRef>(StringRef(v));
        return last;
    }
    void releaseHeld() {
        // The loop walks moved-out copies, so held and heldPrefixes can take new reads while the
        // promises are sent.
        auto promises = std::move(held);
        auto prefixes = std::move(heldPrefixes);
        for (size_t i = 0; i < promises.size(); ++i)
            promises[i].send(lookup(prefixes[i]));
    }

    // Applies a scope as a database would, running its callbacks to the end.
    void apply(RYXScope& scope, TestNetwork& net) {
        // New-key writes replace a value, appends add to it and value writes replace; callbacks
        // run only after all of these, each into its own scope, run to completion and then
        // applied, any error being thrown.
        for (auto& w : scope.newKeyWrites)
            store[w.key.toString()] = w.writer.toStringRef().toString();
        for (auto& w : scope.appendWrites)
            store[w.key.toString()] += w.writer.toStringRef().toString();
        for (auto& [k, v] : scope.valueWrites)
            store[k.toString()] = v.toString();
        for (auto& cb : scope.callbacks) {
            RYXScope inner;
            Future<Void> done = cb(this, &inner);
            net.runUntilReady(done);
            ASSERT_TRUE(done.isReady());
            if (done.isError())
                throw done.getError();
            apply(inner, net);
        }
    }

    std::map<std::string, std::string> store;
    bool holdReads = false;
    std::vector<Promise<Optional<Standalone<StringRef>>>> held;
    std::vector<std::string> heldPrefixes;
    Optional<Error> failWith;
    int reads = 0;
};

class MetricFlushTest : public MetricsTest {
protected:
    MetricFlushTest() {
        // A field key at level 0, the level every helper below logs into.
        mk.metric = MetricNameRef("Event"_sr, "Test.Flush"_sr, ""_sr);
        mk.fieldName = "value"_sr;
        mk.fieldType = "Int64"_sr;
        mk.level = 0;
    }
    void log(long long v, uint64_t t) {
        bool overflow = false;
        int64_t bytes = 0;
        level->log(v, t, overflow, bytes);
    }
    // A stored key of this level holding header {10, 100} and the samples 5, 3.
    void storeEarlierData() {
        // The key for time 50 falls under the level's prefix, so the merge read finds it.
        db.store[str(mk.packDataKey(50))] =
            concat(headerBytes<int64_t>(10, 100), raw({ 0x85, 0x7E })).toString();
    }
    // The first 17 bytes, the header, as hex.
    std::string header(const std::string& bytes) { return hex(StringRef(bytes).substr(0, 17)); }

    MetricKeyRef mk;
    FakeMetricDB db;
    Reference<FieldLevel<long long>> level = makeReference<FieldLevel<long long>>();
};

TEST_F(MetricFlushTest, NothingToFlushQueuesNothing) {
    MetricBatch batch;
    // An unmerged level with no sample queues neither a merge nor a write.
    level->flush(mk, MetricData::openRollTime, batch);
    EXPECT_TRUE(batch.scope.callbacks.empty());
    EXPECT_TRUE(batch.scope.newKeyWrites.empty());
}

TEST_F(MetricFlushTest, FirstFlushMergesTheStoredTotalsIntoTheBlocks) {
    storeEarlierData();
    log(5, 100);
    log(3, 110);
    level->rollMetric(150);
    MetricBatch batch;
    // An unmerged level queues one merge callback and writes nothing yet; the rolled block stays.
    level->flush(mk, 150, batch);
    ASSERT_EQ(batch.scope.callbacks.size(), 1u);
    EXPECT_TRUE(batch.scope.newKeyWrites.empty());
    EXPECT_EQ(level->metrics.size(), 2u);

    // The merge reads the stored header {12, 108}, adds it to the level's {2, 8} for 14 and 116,
    // writes the closed block at key 100 with its header patched to 12 and 108 (0C, 6C), and drops
    // that block.
    db.apply(batch.scope, network);
    EXPECT_EQ(db.reads, 1);
    ASSERT_TRUE(level->previousHeader.present());
    EXPECT_EQ(level->previousHeader.get().valueCount, 12);
    EXPECT_EQ(level->header.valueCount, 14);
    EXPECT_EQ(level->header.valueSum, 116);
    const std::string& written = db.store.at(str(mk.packDataKey(100)));
    EXPECT_EQ(hex(StringRef(written)), "01 0C 00 00 00 00 00 00 00 6C 00 00 00 00 00 00 00 85 7E");
    EXPECT_EQ(level->metrics.size(), 1u);

    // Merged: later flushes hand blocks over directly, as appends to the same key.
    log(6, 200);
    level->rollMetric(250);
    MetricBatch next;
    // Once merged, the block rolled at 250 goes out directly as an append to key 100; read back,
    // the key counts 12 + 3 = 15 values and sums 108 + 5 + 3 + 6 = 122, the level's own sum.
    level->flush(mk, 250, next);
    EXPECT_TRUE(next.scope.callbacks.empty());
    ASSERT_EQ(next.scope.appendWrites.size(), 1u);
    EXPECT_EQ(str(next.scope.appendWrites[0].key), str(mk.packDataKey(100)));
    db.apply(next.scope, network);
    auto h = FieldLevel<long long>::calculateHeader(StringRef(db.store.at(str(mk.packDataKey(100)))));
    EXPECT_EQ(h.valueCount, 15);
    EXPECT_EQ(h.valueSum, level->header.valueSum);
}

// Regression: each queued callback used to add the stored totals again.
TEST_F(MetricFlushTest, TwoQueuedCallbacksAddTheStoredTotalsOnce) {
    // Two flushes before any apply queue two merge callbacks for the same level.
    storeEarlierData();
    log(5, 100);
    log(3, 110);
    level->rollMetric(150);
    MetricBatch batch;
    level->flush(mk, 150, batch);
    level->flush(mk, 150, batch);
    ASSERT_EQ(batch.scope.callbacks.size(), 2u);

    {
        SCOPED_TRACE("one after the other");
        // A copy of the database and a fresh level with the same data replay the case while the
        // first batch is kept for the next one; the second callback finds the level merged and
        // adds nothing, so the count is 14 and the header 12, 108.
        FakeMetricDB copy = db;
        auto other = makeReference<FieldLevel<long long>>();
        std::swap(level, other);
        log(5, 100);
        log(3, 110);
        level->rollMetric(150);
        MetricBatch b;
        level->flush(mk, 150, b);
        level->flush(mk, 150, b);
        copy.apply(b.scope, network);
        EXPECT_EQ(level->header.valueCount, 14);
        EXPECT_EQ(header(copy.store.at(str(mk.packDataKey(100)))),
                  "01 0C 00 00 00 00 00 00 00 6C 00 00 00 00 00 00 00");
        std::swap(level, other);
    }
    {
        SCOPED_TRACE("both reads pending at once");
        // Both reads are held so neither callback can finish before the other starts; after
        // release the totals are still added once and only one callback writes the key.
        db.holdReads = true;
        RYXScope first, second;
        Future<Void> a = batch.scope.callbacks[0](&db, &first);
        Future<Void> b = batch.scope.callbacks[1](&db, &second);
        EXPECT_FALSE(a.isReady());
        EXPECT_FALSE(b.isReady());
        db.releaseHeld();
        ASSERT_TRUE(a.isReady() && b.isReady());
        EXPECT_FALSE(a.isError() || b.isError());
        EXPECT_EQ(level->header.valueCount, 14);
        EXPECT_EQ(level->header.valueSum, 116);
        ASSERT_EQ(first.newKeyWrites.size() + second.newKeyWrites.size(), 1u);
        auto& w = first.newKeyWrites.empty() ? second.newKeyWrites[0] : first.newKeyWrites[0];
        EXPECT_EQ(header(w.writer.toStringRef().toString()), "01 0C 00 00 00 00 00 00 00 6C 00 00 00 00 00 00 00");
    }
}

// Regression: the merge used to patch every key-beginning block up to the open
// block's roll time, so keys begun after it counted the stored totals twice.
TEST_F(MetricFlushTest, BlocksBegunAfterTheMergeKeepTheirHeaders) {
    storeEarlierData();
    log(5, 100); // key A, open while the merge runs
    MetricBatch batch;
    // At roll time 0 no block is closed, so the merge patches nothing and key A stays open.
    level->flush(mk, 0, batch);
    ASSERT_EQ(batch.scope.callbacks.size(), 1u);
    db.apply(batch.scope, network);
    ASSERT_TRUE(level->previousHeader.present());
    EXPECT_EQ(level->metrics.size(), 1u); // nothing was closed by roll time 0

    level->nextKey(200); // closes A; key B begins with the merged running header {13, 113}
    log(7, 210);
    level->rollMetric(300);
    MetricBatch later;
    level->flush(mk, 300, later);
    // Both keys go out as new keys: A patched to the stored 12 and 108 with its sample 85, and B
    // left at 13 and 113 (0D, 71) with 7 written against zero as 87, at the time of its first
    // sample, 210.
    ASSERT_EQ(later.scope.newKeyWrites.size(), 2u);
    EXPECT_EQ(hex(later.scope.newKeyWrites[0].writer.toStringRef()),
              "01 0C 00 00 00 00 00 00 00 6C 00 00 00 00 00 00 00 85");
    EXPECT_EQ(hex(later.scope.newKeyWrites[1].writer.toStringRef()),
              "01 0D 00 00 00 00 00 00 00 71 00 00 00 00 00 00 00 87");
    EXPECT_EQ(str(later.scope.newKeyWrites[1].key), str(mk.packDataKey(210)));
}

TEST_F(MetricFlushTest, AFailedMergeLeavesTheLevelUnmerged) {
    log(5, 100);
    level->rollMetric(150);
    struct Case {
        const char* what;
        Optional<Error> failure;
        std::string stored;
        int error;
    };
    const std::string badVersion = raw({ 2 }) + std::string(16, '\0');
    // A failed read, a stored value of another version and a cut one each fail the callback with
    // their error; the level stays unmerged with count 1 and two blocks, and nothing is written.
    const Case cases[] = {
        { "read fails", io_error(), "", error_code_io_error },
        { "stored value has another version", Optional<Error>(), badVersion, error_code_internal_error },
        { "stored value is cut", Optional<Error>(), raw({ 1, 0, 0 }), error_code_serialization_failed },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        db.failWith = c.failure;
        db.store.clear();
        if (!c.stored.empty())
            db.store[str(mk.packDataKey(50))] = c.stored;
        MetricBatch batch;
        level->flush(mk, 150, batch);
        ASSERT_EQ(batch.scope.callbacks.size(), 1u);
        RYXScope scope;
        Future<Void> done = batch.scope.callbacks[0](&db, &scope);
        network.runUntilReady(done);
        ASSERT_TRUE(done.isError());
        EXPECT_EQ(done.getError().code(), c.error);
        EXPECT_FALSE(level->previousHeader.present());
        EXPECT_EQ(level->header.valueCount, 1);
        EXPECT_EQ(level->metrics.size(), 2u);
        EXPECT_TRUE(scope.newKeyWrites.empty());
    }
    // A later flush tries again.
    db.failWith = Optional<Error>();
    db.store.clear();
    MetricBatch batch;
    // With the failure gone and nothing stored, the merge succeeds and writes key 100.
    level->flush(mk, 150, batch);
    db.apply(batch.scope, network);
    EXPECT_TRUE(level->previousHeader.present());
    EXPECT_EQ(db.store.count(str(mk.packDataKey(100))), 1u);
}

TEST_F(MetricFlushTest, FlushStopsAtTheRollTimeAndHandsOverAppends) {
    MetricBatch merge;
    log(1, 100);
    level->flush(mk, 0, merge);
    // Nothing stored, so the merge adds a zero header.
    db.apply(merge.scope, network); // nothing stored: merged with a zero header
    ASSERT_TRUE(level->previousHeader.present());
    EXPECT_EQ(level->previousHeader.get().valueCount, 0);

    level->rollMetric(150); // block 0: key 100, closed at 150
    log(2, 160);
    level->rollMetric(200); // block 1: append to key 100, closed at 200
    log(3, 210);
    level->rollMetric(300); // block 2: closed at 300; block 3 open
    MetricBatch batch;
    // Blocks closed at or before 200 go out: block 0 as key 100 with the default header and sample
    // +1 (81), block 1 as an append of 2 − 1 (81); the block closed at 300 and the open one stay.
    level->flush(mk, 200, batch);
    ASSERT_EQ(batch.scope.newKeyWrites.size(), 1u);
    ASSERT_EQ(batch.scope.appendWrites.size(), 1u);
    EXPECT_EQ(str(batch.scope.newKeyWrites[0].key), str(mk.packDataKey(100)));
    EXPECT_EQ(hex(batch.scope.newKeyWrites[0].writer.toStringRef()), defaultHeaderHex + " 81");
    EXPECT_EQ(str(batch.scope.appendWrites[0].key), str(mk.packDataKey(100)));
    EXPECT_EQ(hex(batch.scope.appendWrites[0].writer.toStringRef()), "81");
    EXPECT_EQ(level->metrics.size(), 2u);

    // The last roll time hands over the open block too and continues its key.
    log(4, 310);
    int64_t prior = level->priorKeyBytes;
    MetricBatch all;
    // openRollTime hands over the rest, both as appends; the level keeps one empty append block
    // continuing key 100, and priorKeyBytes is left as it was.
    level->flush(mk, MetricData::openRollTime, all);
    EXPECT_EQ(all.scope.appendWrites.size(), 2u);
    ASSERT_EQ(level->metrics.size(), 1u);
    EXPECT_EQ(level->metrics.back().appendStart, 100u);
    EXPECT_EQ(level->metrics.back().start, 0u);
    EXPECT_EQ(level->metrics.back().writer.getLength(), 0);
    EXPECT_EQ(level->priorKeyBytes, prior);
}

TEST_F(MetricFlushTest, MergeWritesFollowWhatTheScopeHeld) {
    log(1, 100);
    level->rollMetric(150);
    MetricBatch batch;
    level->flush(mk, 150, batch);
    RYXScope scope;
    scope.valueWrites.emplace_back("earlier"_sr, "x"_sr);
    BinaryWriter w(AssumeVersion(currentProtocolVersion()));
    w << uint8_t(9);
    scope.newKeyWrites.emplace_back(Standalone<StringRef>("earlier"_sr), w, 0);
    // The callback completes at once, no read being held, and adds its key write after the entries
    // already in the scope, leaving valueWrites alone.
    Future<Void> done = batch.scope.callbacks[0](&db, &scope);
    ASSERT_TRUE(done.isReady());
    ASSERT_EQ(scope.newKeyWrites.size(), 2u);
    EXPECT_EQ(str(scope.newKeyWrites[0].key), "earlier");
    EXPECT_EQ(hex(scope.newKeyWrites[0].writer.toStringRef()), "09");
    EXPECT_EQ(str(scope.newKeyWrites[1].key), str(mk.packDataKey(100)));
    EXPECT_EQ(scope.valueWrites.size(), 1u);
}

TEST(MetricBatch, TakesTheListsOfAScope) {
    RYXScope scope;
    scope.valueWrites.emplace_back("k"_sr, "v"_sr);
    scope.callbacks.push_back([](IMetricDB*, RYXScope*) { return Future<Void>(Void()); });
    // The batch takes the scope's lists, leaving them empty; a null scope is an internal_error.
    MetricBatch batch(&scope);
    EXPECT_EQ(batch.scope.valueWrites.size(), 1u);
    EXPECT_EQ(batch.scope.callbacks.size(), 1u);
    EXPECT_TRUE(scope.valueWrites.empty());
    EXPECT_TRUE(scope.callbacks.empty());
    EXPECT_EQ(thrownErrorCode([] { MetricBatch none(nullptr); }), error_code_internal_error);
}

// Enable, log, roll, flush and merge a registered continuous metric, then read it back.
TEST_F(MetricFlushTest, ContinuousMetricEndToEnd) {
    singleLevel();
    Int64MetricHandle reads;
    reads.init("Net2.CountReads"_sr);
    reads->setConfig(true, &collection);
    // Each increment logs the outgoing value, so eight increments in all store 0 to 7.
    for (int i = 0; i < 5; ++i)
        ++reads;
    MetricKeyRef key;
    key.metric = reads->metricName;
    uint64_t firstStart = reads->field.levels[0]->metrics.front().start;

    MetricBatch first;
    // The first flush queues the merge for the level and writes the latest value.
    reads->flushData(key, MetricData::openRollTime, first);
    EXPECT_EQ(first.scope.callbacks.size(), 1u);
    db.apply(first.scope, network);
    EXPECT_EQ(db.store.at(str(key.packLatestKey())), str(reads->getLatestAsValue()));

    // Enough logged bytes roll every registered metric.
    for (int i = 0; i < 3; ++i)
        ++reads;
    // 2,000,000 bytes at once pass the roll limit, so a roll time is queued; the level, now
    // merged, hands its blocks over directly.
    collection.checkRoll(timer_int(), 2000000);
    ASSERT_EQ(collection.pendingRollTimes.size(), 1u);
    MetricBatch second;
    reads->flushData(key, collection.pendingRollTimes.back(), second);
    EXPECT_TRUE(second.scope.callbacks.empty());
    db.apply(second.scope, network);

    MetricKeyRef dataKey = key;
    dataKey.fieldType = "Int64"_sr;
    dataKey.level = 0;
    // The continuous metric's data sits under its name with field type Int64, level 0 and the time
    // of its first sample.
    const std::string stored = db.store.at(str(dataKey.packDataKey((long long)firstStart)));
    auto h = FieldLevel<TimeAndValue<long long>>::calculateHeader(StringRef(stored));
    EXPECT_EQ(h.valueCount, 8);
    // The stored samples decode to the values 0 to 7, each at the time it began.
    BinaryReader rd(StringRef(stored).substr(17), AssumeVersion(currentProtocolVersion()));
    FieldValueBlockEncoding<TimeAndValue<long long>> decoder;
    uint64_t lastTime = 0;
    for (long long v = 0; v < 8; ++v) {
        auto sample = decoder.read(rd);
        EXPECT_EQ(sample.value, v);
        EXPECT_GE(sample.time, lastTime);
        lastTime = sample.time;
    }
    EXPECT_TRUE(rd.empty());
    reads->setConfig(false);
}

// Regression: a queued merge callback used to point at its level by address
// alone; the metric that owned the level could be gone when it ran.
TEST_F(MetricFlushTest, AQueuedMergeOutlivesItsMetric) {
    singleLevel();
    MetricBatch batch;
    {
        auto m = Int64Metric::getOrCreateInstance(""_sr, ""_sr, true, 0);
        m->setConfig(true, &collection);
        ++*m;
        ++*m;
        MetricKeyRef key;
        key.metric = MetricNameRef("Int64"_sr, "Gone"_sr, ""_sr);
        // The callback is queued while the metric lives; the metric then goes out of scope.
        m->flushData(key, MetricData::openRollTime, batch);
        ASSERT_EQ(batch.scope.callbacks.size(), 1u);
        // init() replacing the levels is the same case.
        FLOW_KNOBS->MAX_METRIC_LEVEL = 2;
        m->field.init();
    }
    // The callback still runs against the level it was queued for, writing both the latest value
    // and the level's key.
    db.apply(batch.scope, network);
    EXPECT_EQ(db.store.size(), 2u); // the latest value and the level's key
}

} // namespace
