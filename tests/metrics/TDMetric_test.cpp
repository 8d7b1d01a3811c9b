#include "flow/TDMetric.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/TestHelpers.h"
#include "support/TestNetwork.h"
#include "support/TraceCapture.h"

namespace {

std::string framed(const std::string& s) {
    std::string out(1, '\x01');
    out += s;
    out.push_back('\0');
    return out;
}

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
    const std::string namePart = framed("Net2.Awake") + framed("Bool") + framed("") + framed("");
    mk.level = 3;
    EXPECT_EQ(str(mk.packLatestKey()), framed("TDMetricsLastValue") + namePart);
    EXPECT_EQ(str(mk.packDataKey(1000)), framed("TDMetricData") + namePart + raw({ 0x15, 0x03, 0x16, 0x03, 0xE8 }));
    EXPECT_EQ(str(mk.packDataKey(-1)), framed("TDMetricData") + namePart + raw({ 0x15, 0x03 }));
    // Not a field: registering it is a broken invariant.
    EXPECT_EQ(thrownErrorCode([&] { mk.packFieldRegKey(); }), error_code_internal_error);
}

TEST(MetricKeyRef, KeysOfAnEventField) {
    MetricKeyRef mk;
    mk.prefix = "P"_sr;
    mk.metric = MetricNameRef("Event"_sr, "Net2.SlowTask"_sr, ""_sr);
    mk.fieldName = "clocks"_sr;
    mk.fieldType = "Int64"_sr;
    mk.level = 24;
    const std::string namePart = framed("Net2.SlowTask") + framed("Event") + framed("") + framed("");
    EXPECT_EQ(str(mk.packDataKey(256)),
              "P" + framed("TDFieldData") + namePart + framed("clocks") + framed("Int64") +
                  raw({ 0x15, 0x18, 0x16, 0x01, 0x00 }));
    EXPECT_EQ(str(mk.packFieldRegKey()),
              "P" + framed("TDFields") + framed("Net2.SlowTask") + framed("Event") + framed("clocks") +
                  framed("Int64"));
}

TEST(MetricKeyRef, FramedStringsAreNotEscapedAndQualifierSitsBeforeId) {
    MetricKeyRef mk;
    mk.metric = MetricNameRef("Int64"_sr, StringRef(reinterpret_cast<const uint8_t*>("a\0b"), 3), "id"_sr);
    mk.qualifier = "q"_sr;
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
    ASSERT_EQ(m->field.levels[0]->metrics.size(), 1u);
    int64_t used = collection.bytesSinceRoll;
    Future<Void> rolled = collection.onMetricsRolled.whenTriggered();

    collection.checkRoll(500, 1000000 - used);
    EXPECT_TRUE(collection.pendingRollTimes.empty());
    EXPECT_EQ(collection.bytesSinceRoll, 1000000);
    EXPECT_FALSE(rolled.isReady());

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
    EXPECT_FALSE(BoolMetric::getOrCreateInstance("Net2.Awake"_sr, ""_sr, false, false).isValid());
    auto made = BoolMetric::getOrCreateInstance("Net2.Awake"_sr, ""_sr, true, true);
    ASSERT_TRUE(made.isValid());
    EXPECT_EQ(str(made->metricName.name), "");
    EXPECT_EQ(str(made->metricName.type), "");
    EXPECT_TRUE(made->getValue());
    // A network without global 2 is the same.
    TestNetwork network;
    auto again = BoolMetric::getOrCreateInstance("Net2.Awake"_sr, ""_sr, true, false);
    EXPECT_NE(again.getPtr(), made.getPtr());
    EXPECT_EQ(str(again->metricName.name), "");
}

TEST_F(MetricsTest, GetOrCreateRegistersOnceAndFindsTheSameMetric) {
    Future<Void> added = collection.onMetricAdded.whenTriggered();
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
    auto slow = EventMetric<SlowTaskDescriptor>::getOrCreateInstance("Shared"_sr, ""_sr, true);
    EXPECT_EQ(thrownErrorCode([] { DynamicEventMetric::getOrCreateInstance("Shared"_sr, ""_sr, true); }),
              error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([] { EventMetric<TraceEventNameIDDescriptor>::getOrCreateInstance("Shared"_sr); }),
              error_code_internal_error);
    EXPECT_EQ(EventMetric<SlowTaskDescriptor>::getOrCreateInstance("Shared"_sr).getPtr(), slow.getPtr());
}

TEST_F(MetricsTest, HandleInitCarriesItsValueOrSharesARegisteredOne) {
    Int64MetricHandle first;
    first += 4;
    EXPECT_EQ(str(first->metricName.name), "");
    first.init("Net2.CountTasks"_sr);
    EXPECT_EQ(str(first->metricName.name), "Net2.CountTasks");
    EXPECT_EQ(first.getValue(), 4);

    Int64MetricHandle second;
    second.init("Net2.CountTasks"_sr);
    EXPECT_EQ(second.ref.getPtr(), first.ref.getPtr());
    ++second;
    EXPECT_EQ(first.getValue(), 5);

    BoolMetricHandle awake;
    awake = true;
    network.setGlobal(2, nullptr);
    awake.init("Net2.Awake"_sr);
    EXPECT_TRUE(awake.getValue());
    EXPECT_EQ(str(awake->metricName.name), "");
}

} // namespace
