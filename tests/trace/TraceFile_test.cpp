// flow-test-label: cross-thread
// The process trace log end to end: g_traceLog opens once per process, so each case
// expects a process of its own (CTest runs every case alone).
#include "flow/TraceLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "flow/FaultInjection.h"
#include "flow/FileTraceLogWriter.h"
#include "flow/Knobs.h"
#include "flow/TDMetric.h"
#include "support/ScratchDir.h"
#include "trace/FailingFormatter.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

namespace fs = std::filesystem;

class TraceFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (traceFileIsOpen())
            GTEST_SKIP() << "the process trace log is open already: run each case in a process of its own";
    }
    ScratchDir dir;
};

TEST_F(TraceFile, OpensNamesWritesAndClosesTheProcessLog) {
    TestNetwork network;
    openTraceFile(Optional<NetworkAddress>(), 10485760, 10485760, dir.path, "e2e");
    openTraceFile(Optional<NetworkAddress>(), 1, 1, dir.path, "second"); // does nothing
    TraceEvent("HelloFile").detail("Text", std::string("< > & \" ' \n \t \xc3\xa9"));
    flushTraceFileVoid();
    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    std::regex name("e2e\\.0\\.0\\.0\\.0\\." + std::to_string(getpid()) + "\\.[0-9]+\\.[A-Za-z0-9]{6}\\.0\\.1\\.xml");
    EXPECT_TRUE(std::regex_match(names[0], name)) << names[0];
    closeTraceFile();
    EXPECT_FALSE(traceFileIsOpen());
    std::string text = contentOf(dir / names[0]);
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\"?>\r\n<Trace>\r\n"));
    EXPECT_TRUE(text.ends_with("</Trace>\r\n"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("<Event Severity=\"10\" Time=\"[0-9.]+\" DateTime=\"[0-9TZ:-]+\" "
                                                      "Type=\"HelloFile\" ID=\"0000000000000000\" (.*) ThreadID=\"[0-9]+\" "
                                                      "LogGroup=\"default\" />\n")));
    EXPECT_EQ(m[1], "Text=\"&lt; &gt; &amp; &quot; ' \\x0a \\x09 \\xc3\\xa9\"");
    EXPECT_EQ(std::system(("xmllint --noout '" + dir / names[0] + "'").c_str()), 0);
}

// The exit status and the standard output and error of a shell command.
std::pair<int, std::string> runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return { -1, output };
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        output.append(buffer, n);
    return { pclose(pipe), output };
}

// `path` as one shell word.
std::string quotedPath(const std::string& path) {
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// Keys and values a record may carry as raw bytes (detailf, log and the log's own
// annotations write them unescaped) that neither format can hold as they are.
struct HostileField {
    const char* what;
    std::string key, value;
};
const HostileField hostileFields[] = {
    { "NUL", "Nul", std::string("a\0b", 3) },
    { "control bytes", "Controls", "\x01\x08\x0b\x0c\x1b[31m\x1f\x7f" },
    { "line breaks and tab", "Breaks", "l\nr\r\tt" },
    { "markup", "Markup", "<a href=\"x\">&amp;</a> ]]> '" },
    { "lone continuation", "Continuation", "\x80\xbf" },
    { "truncated", "Truncated", "ab\xe2\x82" },
    { "overlong", "Overlong", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf" },
    { "surrogate", "Surrogate", "\xed\xa0\x80" },
    { "past U+10FFFF", "TooHigh", "\xf4\x90\x80\x80\xff\xfe" },
    { "noncharacters", "NonCharacters", "\xef\xbf\xbe\xef\xbf\xbf" },
    { "valid UTF-8", "Utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80" },
    { "backslashes", "Backslash", "C:\\x\\u0041" },
    { "digit first", "1a", "v" },
    { "blank", "a b", "v" },
    { "markup key", "<x>", "v" },
    { "quote key", "k\"=\"", "v" },
    { "empty key", "", "v" },
    { "namespace prefix", "a:b", "v" },
    { "namespace declaration", "xmlns", "not a URI" },
    { "control in key", std::string("k\0\x01", 3), "v" },
    { "bad UTF-8 in key", "k\xff\xc3", "v" },
    { "non-ASCII key", "k\xc3\xa9\xcb\xba", "v" },
    { "repeated annotation key", "LogGroup", "mine" },
    { "repeated leading key", "Type", "NotTheType" },
};

// Every kind of hostile field through the real event calls, then flushed.
void writeHostileRecords() {
    addUniversalTraceField("universal key", std::string("u\0\x02\xfe", 4));
    addTraceRole("role\x03\xc3");
    for (size_t i = 0; i < std::size(hostileFields); ++i) {
        const auto& field = hostileFields[i];
        TraceEvent event("Hostile");
        event.detail("Case", int(i));
        event.detailImpl(std::string(field.key), std::string(field.value), false);
        event.detail(std::string(field.key) + "Escaped", field.value);
    }
    TraceEvent("HostileCalls")
        .detailf("Formatted", "%s%c%s", "a\x01\xff", 0, "\xc3")
        .log("%s", "\x1b[1mbold\x1b[0m \xe9t\xe9")
        .detail("Twice", 1)
        .detail("Twice", 2)
        .detail("Twice", 3)
        .detail("1a", "digit")
        .detail("", "empty");
    flushTraceFileVoid();
    closeTraceFile();
}

// Regression: a record with control bytes, bytes that are not UTF-8, a repeated key or a
// key that is not an XML name (from detailf, log or an annotation) made the file
// ill-formed, so no XML reader took any record of it.
TEST_F(TraceFile, EveryRecordOfHostileBytesIsWellFormedXml) {
    TestNetwork network;
    openTraceFile(Optional<NetworkAddress>(), 0, 10485760, dir.path, "hostile", std::string("group\x04\xfe", 7));
    writeHostileRecords();
    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    std::string path = quotedPath(dir / names[0]);
    // Namespace errors leave xmllint's status 0, so the check is that it says nothing.
    auto [status, complaints] = runCommand("xmllint --noout " + path);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(complaints.empty()) << complaints.substr(0, 2000);
    EXPECT_EQ(runCommand("xmllint --xpath 'count(//Event[@Type=\"Hostile\"])' " + path),
              std::make_pair(0, std::to_string(std::size(hostileFields)) + "\n"));
    EXPECT_EQ(runCommand("xmllint --xpath 'count(//Event[@Type=\"HostileCalls\"])' " + path),
              std::make_pair(0, std::string("1\n")));
    EXPECT_EQ(runCommand("xmllint --xpath 'string(//Event[@Type=\"HostileCalls\"]/@Twice_3)' " + path),
              std::make_pair(0, std::string("3\n")));
    std::string text = contentOf(dir / names[0]);
    EXPECT_NE(text.find("Type=\"StrippedIllegalCharacterFromTraceEvent\""), std::string::npos);
    EXPECT_NE(text.find(" Utf8=\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\" "), std::string::npos);
    EXPECT_NE(text.find(" Backslash=\"C:\\x\\u0041\" "), std::string::npos);
}

// Regression: bytes outside 0x20..0x7E were written as \xNN, which no JSON reader takes.
TEST_F(TraceFile, EveryRecordOfHostileBytesIsOneJsonObjectPerLine) {
    TestNetwork network;
    ASSERT_TRUE(selectTraceFormatter("json"));
    openTraceFile(Optional<NetworkAddress>(), 0, 10485760, dir.path, "hostile", std::string("group\x04\xfe", 7));
    writeHostileRecords();
    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    ASSERT_TRUE(names[0].ends_with(".json")) << names[0];
    std::string path = quotedPath(dir / names[0]);
    auto lines = linesOf(contentOf(dir / names[0]));
    ASSERT_FALSE(lines.empty());
    // One compact object out for each line in: a line that did not parse alone fails here.
    auto [status, objects] = runCommand("jq -c . " + path);
    EXPECT_EQ(status, 0) << objects.substr(0, 2000);
    EXPECT_EQ(linesOf(objects).size(), lines.size());
    std::string cases;
    for (size_t i = 0; i < std::size(hostileFields); ++i)
        cases += std::to_string(i) + "\n";
    // By "Case", not "Type": a repeated key is kept, and JSON readers take its last value.
    EXPECT_EQ(runCommand("jq -r 'select(has(\"Case\")) | .Case' " + path), std::make_pair(0, cases));
    // Each escaped byte reads back as the code point of its value.
    EXPECT_EQ(runCommand("jq -j 'select(.Type == \"HostileCalls\") | .Formatted' " + path),
              std::make_pair(0, std::string("a\x01\xc3\xbf\0\xc3\x83", 7)));
}

// Regression: the report of a stripped character carries the log's annotations too, so
// a NUL in the log group made each report raise the next, one more with every flush.
TEST_F(TraceFile, StrippingReportsDoNotReportTheirOwnAnnotations) {
    TestNetwork network;
    openTraceFile(Optional<NetworkAddress>(), 0, 10485760, dir.path, "reports", std::string("nul\0here", 8));
    TraceEvent("WithBadGroup");
    for (int i = 0; i < 4; ++i)
        flushTraceFileVoid();
    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    auto lines = linesOf(contentOf(dir / names[0]));
    int reports = 0;
    int others = 0;
    for (const auto& line : lines) {
        if (!line.starts_with("<Event "))
            continue;
        if (line.find(" Type=\"StrippedIllegalCharacterFromTraceEvent\" ") != std::string::npos)
            ++reports;
        else
            ++others;
    }
    // One report for each other record's NUL, and none for the reports' own.
    EXPECT_GT(others, 0);
    EXPECT_EQ(reports, others);
    closeTraceFile();
}

// Regression: a flush that found nothing new buffered returned at once while the batch
// an earlier flush had queued (here openTraceFile's own) was still unwritten, so a
// program leaving with _exit right after flushTraceFileVoid lost its trace file.
TEST_F(TraceFile, FlushWaitsForWhatAnEarlierFlushQueued) {
    static const TraceFileSystemCalls slowWrites{
        [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
        [](int fd, const void* data, size_t length) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return ::write(fd, data, length);
        }
    };
    struct RestoreCalls {
        ~RestoreCalls() { setTraceFileSystemCalls(nullptr); }
    } restore;
    setTraceFileSystemCalls(&slowWrites);
    TestNetwork network;
    TraceEvent("QueuedBeforeOpen");
    openTraceFile(Optional<NetworkAddress>(), 10485760, 10485760, dir.path, "drain");
    flushTraceFileVoid();
    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(contentOf(dir / names[0]).find("Type=\"QueuedBeforeOpen\""), std::string::npos);
}

// With trace metrics set up, each event written on the network thread feeds its
// "TraceEvent.<type>" metric and the metric of its severity.
TEST_F(TraceFile, TraceMetricsRecordEventsWrittenOnTheNetworkThread) {
    TestNetwork network;
    TDMetricCollection collection;
    network.setGlobal(2, &collection);
    BaseTraceEvent::setNetworkThread();
    openTraceFile(Optional<NetworkAddress>(), 10485760, 10485760, dir.path, "metrics", "default", "", "",
                  InitializeTraceMetrics::True);
    EXPECT_EQ(thrownErrorCode([] { g_traceLog.initMetrics(); }), error_code_internal_error);
    auto info = EventMetric<TraceEventNameIDDescriptor>::getOrCreateInstance("TraceEvents.SevInfo"_sr);
    ASSERT_TRUE(info.isValid());
    for (const char* name : { "TraceEvents.SevError", "TraceEvents.SevWarnAlways", "TraceEvents.SevWarn",
                              "TraceEvents.SevDebug" })
        EXPECT_TRUE(EventMetric<TraceEventNameIDDescriptor>::getOrCreateInstance(StringRef(name)).isValid()) << name;
    info->setConfig(true, &collection);

    TraceEvent("MetricFed", UID(1, 2)).detail("Count", 5).detail("Ratio", 0.5).detail("Text", "abc");
    auto perType = DynamicEventMetric::getOrCreateInstance("TraceEvent.MetricFed"_sr);
    ASSERT_TRUE(perType.isValid());
    auto field = [&](const char* name) -> DynamicFieldBase* {
        auto it = perType->fields.find(Standalone<StringRef>(StringRef(name)));
        return it == perType->fields.end() ? nullptr : it->second.get();
    };
    ASSERT_NE(field("Count"), nullptr);
    ASSERT_NE(field("Ratio"), nullptr);
    ASSERT_NE(field("Text"), nullptr);
    EXPECT_EQ(field("Count")->getDerivedTypeName().toString(), "Int64");
    EXPECT_EQ(field("Ratio")->getDerivedTypeName().toString(), "Double");
    EXPECT_EQ(field("Text")->getDerivedTypeName().toString(), "String");
    // The metric is not enabled: nothing was logged, so the copied values stay.
    EXPECT_EQ(dynamic_cast<DynamicField<long long>*>(field("Count"))->value, 5);

    // The severity metric logged the type and the id's text.
    int logged = 0;
    for (size_t i = 0; i < info->time.levels.size(); ++i) {
        if (info->time.levels[i]->header.valueCount == 0)
            continue;
        ++logged;
        EXPECT_EQ(std::get<0>(info->fields).levels[i]->header.valueSum, int64_t(strlen("MetricFed")));
        EXPECT_EQ(std::get<1>(info->fields).levels[i]->header.valueSum, int64_t(UID(1, 2).toString().size()));
    }
    EXPECT_EQ(logged, 1);

    // With the metric built, the metric reports a key mirrored twice, by the same name
    // as an event without one does (its key up to a NUL).
    TraceEvent("MetricDup").detail("A", 1).detail(std::string("A\0B", 3), 2).detail("ThreadID", 3);
    flushTraceFileVoid();
    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    std::string text = contentOf(dir / names[0]);
    std::vector<std::string> reported;
    std::regex duplicate("Type=\"DuplicateTraceProperty\" [^\n]* Property=\"([^\"]*)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), duplicate), end; it != end; ++it)
        reported.push_back((*it)[1]);
    EXPECT_EQ(reported, (std::vector<std::string>{ "A", "ThreadID" }));

    info->setConfig(false);
    closeTraceFile();
    network.setGlobal(2, nullptr);
}

// Events the writer thread raises while close waits for it: a stripped NUL, a failed
// suffix rename and a failing clean-up. close must return, holding the log's mutex.
TEST_F(TraceFile, CloseReturnsWhileTheWriterThreadLogs) {
    TestNetwork network;
    std::ofstream(dir / "busy.0.0.0.0.id.1.aaaaaa.0.1.xml") << "old file of this process";
    // Installed before the writer thread starts, which reads it unlocked. The first
    // clean-up deletes nothing: the old file is the newest there is.
    static bool (*failDeletes)(const char*, const char*, int, int) = [](const char* context, const char*, int, int) {
        return std::string(context) == "deleteFile";
    };
    should_inject_fault = failDeletes;
    openTraceFile(Optional<NetworkAddress>(), 300, 1, dir.path, "busy", "default", "id", ".part");
    setTraceLogGroup(std::string("nul\0here", 8));
    for (int i = 0; i < 5; ++i)
        TraceEvent("Busy").detail("Padding", std::string(200, 'p')).detail("I", i);
    flushTraceFileVoid(); // passes 300 bytes: rolls, and the clean-up fails
    TraceEvent("Busy").detail("I", 5);
    flushTraceFileVoid();
    for (const auto& name : dir.names())
        if (name.ends_with(".part"))
            fs::remove(dir / name); // the suffix rename at close fails
    EXPECT_TRUE(returnsWithin(20, [] { closeTraceFile(); }));
    should_inject_fault = nullptr;
    EXPECT_FALSE(traceFileIsOpen());
}

// A record whose value holds a NUL, which XML cannot carry: the formatter strips it and
// reports that it did.
TraceEventFields recordWithNul() {
    TraceEventFields withNul;
    withNul.addField("Severity", "10");
    withNul.addField("Time", "1000.000000");
    withNul.addField("Type", "WithNul");
    withNul.addField("V", std::string("a\0b", 3));
    return withNul;
}

// Regression: in simulation the writer runs inline, and the formatter's report of a
// stripped NUL went into the buffer the flush was emptying: it never reached the file.
TEST_F(TraceFile, SimulatedStrippedCharacterReportReachesTheFile) {
    struct SimulatedView final : ITraceNetworkView {
        double now() const override { return 1000.0; }
        bool isSimulated() const override { return true; }
        std::string machine() const override { return "1.2.3.4:5"; }
    } view;
    setTraceNetworkView(&view);
    struct RestoreView {
        ~RestoreView() { setTraceNetworkView(nullptr); }
    } restore;
    openTraceFile(Optional<NetworkAddress>(), 0, 0, dir.path, "sim");
    g_traceLog.writeEvent(recordWithNul(), "", false, true);
    flushTraceFileVoid();
    closeTraceFile();
    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    std::string text = contentOf(dir / names[0]);
    EXPECT_NE(text.find("Type=\"WithNul\" V=\"a b\""), std::string::npos) << text;
    EXPECT_NE(text.find("Type=\"StrippedIllegalCharacterFromTraceEvent\""), std::string::npos) << text;
    EXPECT_EQ(std::system(("xmllint --noout '" + dir / names[0] + "'").c_str()), 0);
}

// Outside simulation the report is raised on the writer thread while close waits for
// the last batch; it still belongs in that file, ahead of the footer.
TEST_F(TraceFile, StrippedCharacterReportOfTheLastBatchReachesTheFile) {
    TestNetwork network;
    openTraceFile(Optional<NetworkAddress>(), 0, 0, dir.path, "nul");
    g_traceLog.writeEvent(recordWithNul(), "", false, true);
    closeTraceFile();
    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    std::string text = contentOf(dir / names[0]);
    size_t report = text.find("Type=\"StrippedIllegalCharacterFromTraceEvent\"");
    EXPECT_NE(report, std::string::npos) << text;
    EXPECT_LT(text.find("Type=\"WithNul\""), report);
    EXPECT_TRUE(text.ends_with("</Trace>\r\n"));
}

// Bytes the allocator has handed out and not had back: the sanitizers' count where one
// replaces the allocator, else glibc's main arena, which serves the test's own thread.
size_t allocatedBytes() {
    if (__sanitizer_get_current_allocated_bytes)
        return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

// Writes `count` records of four short fields into the process log, each made with room
// for `room` pairs, and waits until they are written.
void writeShortRecords(int count, const char* type, size_t room) {
    for (int i = 0; i < count; ++i) {
        TraceEventFields fields;
        fields.reserve(room);
        fields.addField("Severity", "10");
        fields.addField("Time", "1000.000000");
        fields.addField("Type", type);
        fields.addField("N", std::to_string(i));
        g_traceLog.writeEvent(std::move(fields), "", false, true);
    }
    flushTraceFileVoid();
    // The test's own capture of every record would hide what the log keeps.
    (void)takeCapturedTraceEvents();
}

// Bytes the allocator holds after `cycles` more runs of `cycle` beyond those after the
// first, which fills what the log keeps.
size_t growthOverCycles(int cycles, const std::function<void()>& cycle) {
    cycle();
    const size_t before = allocatedBytes();
    for (int c = 0; c < cycles; ++c)
        cycle();
    const size_t after = allocatedBytes();
    return after > before ? after - before : 0;
}

// New events seldom take a written batch down to its last record. The few they leave
// count against the bound on records kept for reuse; the arrays of the batches that held
// them must not pile up beneath it.
TEST_F(TraceFile, RecordsLeftForReuseDoNotKeepTheirBatches) {
    TestNetwork network;
    openTraceFile(Optional<NetworkAddress>(), 0, 0, dir.path, "reuse");
    constexpr int perBatch = 2000;
    const size_t growth = growthOverCycles(60, [] {
        writeShortRecords(perBatch, "Cycle", 0);
        // As new events would: all but one of the records just written.
        for (int i = 0; i < perBatch - 1; ++i) {
            TraceEventFields spare;
            g_traceLog.takeSpareRecord(spare);
        }
    });
    // A left record holds well under a KiB; a batch's array alone some 80 KiB.
    EXPECT_LT(growth, size_t(1) << 20);
    closeTraceFile();
}

// Records kept for reuse are bounded by the memory they hold, room included: a record
// with room for many pairs that carried a small event holds far more than its pairs.
TEST_F(TraceFile, RecordsKeptForReuseCountTheRoomTheyHold) {
    TestNetwork network;
    openTraceFile(Optional<NetworkAddress>(), 0, 0, dir.path, "room");
    const size_t growth = growthOverCycles(40, [] { writeShortRecords(50, "Roomy", 400); });
    // 2,000 such records hold some 50 MiB; the bound on what is kept is 4 MiB.
    EXPECT_LT(growth, size_t(8) << 20);
    closeTraceFile();
}

// Regression: the latest events re-logged at each roll were never counted in what the
// buffer held, so the records the writer handed back for reuse passed their bound, and
// taking one drove the count to zero: every roll kept one record per tracked key for
// good.
TEST_F(TraceFile, RecordsReloggedAtEachRollDoNotPileUp) {
    TestNetwork network;
    openTraceFile(Optional<NetworkAddress>(), 4096, 0, dir.path, "relog");
    constexpr int trackedKeys = 2000;
    for (int i = 0; i < trackedKeys; ++i) {
        TraceEventFields fields;
        fields.addField("Severity", "10");
        fields.addField("Time", "1000.000000");
        fields.addField("Type", "Tracked");
        fields.addField("N", std::to_string(i));
        g_traceLog.writeEvent(std::move(fields), "Tracked" + std::to_string(i), false, true);
    }
    // Each cycle passes the roll size, so the next flush rolls and re-logs every key; the
    // flush after it writes what was re-logged.
    const size_t growth = growthOverCycles(20, [] { writeShortRecords(100, "Filler", 0); });
    // Before, each roll kept some 2,000 records of half a KiB and more.
    EXPECT_LT(growth, size_t(8) << 20);
    closeTraceFile();
    EXPECT_GT(dir.names().size(), 20u);
}

// The number of a field in a line of the trace file, or -1.
int64_t numberField(const std::string& line, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(" " + name + "=\"([0-9]+)\" ")))
        return -1;
    return std::stoll(m[1]);
}

// In a trace file: the lines of the records of one type, the lines of the stripped-
// character reports, and the records that "TraceLogWriterOverflow" counts as dropped.
struct RecordsAndReports {
    std::vector<std::string> records;
    std::vector<std::string> reports;
    int64_t dropped = 0;
};

RecordsAndReports recordsAndReports(const std::string& path, const std::string& type) {
    RecordsAndReports found;
    for (auto& line : linesOf(contentOf(path))) {
        if (line.find(" Type=\"" + type + "\" ") != std::string::npos)
            found.records.push_back(std::move(line));
        else if (line.find(" Type=\"StrippedIllegalCharacterFromTraceEvent\" ") != std::string::npos)
            found.reports.push_back(std::move(line));
        else if (line.find(" Type=\"TraceLogWriterOverflow\" ") != std::string::npos)
            found.dropped += numberField(line, "OverflowEventCount");
    }
    return found;
}

// Regression: every byte stripped from a record raised a report of its own, each larger
// than the record, and those the writer raised waited in a queue nothing bounded until
// the next flush. Now a record gets one report, and the writer's reports count against
// the backlog bound: past it they are dropped and counted like any record.
TEST_F(TraceFile, StrippedCharactersAreReportedOncePerRecordWithinTheBacklogBound) {
    TestNetwork network;
    openTraceFile(Optional<NetworkAddress>(), 0, 0, dir.path, "stripped");
    const std::string controls(200, '\x01');
    auto logRaw = [&](int first, int count) {
        for (int i = first; i < first + count; ++i)
            TraceEvent("Raw").detail("N", i).detailf("Text", "%s", controls.c_str());
    };
    // Well inside the bound: every record is written, each with its one report.
    constexpr int unbounded = 10;
    logRaw(0, unbounded);
    flushTraceFileVoid();
    // Room for some thirty such records and fewer reports: the writer keeps the reports
    // of the first records of a batch and drops the rest.
    g_traceLog.setMaxWriterBacklogBytes(80 << 10);
    constexpr int bounded = 30;
    logRaw(unbounded, bounded);
    flushTraceFileVoid();
    closeTraceFile();
    g_traceLog.setMaxWriterBacklogBytes(TraceLog::defaultMaxWriterBacklogBytes);

    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    const RecordsAndReports file = recordsAndReports(dir / names[0], "Raw");
    for (const auto& line : file.reports) {
        EXPECT_EQ(numberField(line, "StrippedCharacterCount"), 200) << line;
        EXPECT_NE(line.find(" Character=\"\\x01\" "), std::string::npos) << line;
        EXPECT_NE(line.find(" Source=\"\\x01\\x01"), std::string::npos) << line;
    }
    ASSERT_GE(file.records.size(), size_t(unbounded));
    for (int i = 0; i < unbounded; ++i)
        EXPECT_EQ(numberField(file.records[i], "N"), i);
    EXPECT_GE(file.reports.size(), size_t(unbounded));
    // Past the bound reports were dropped, and every record or report that is not in the
    // file is counted.
    const int64_t writtenBounded = static_cast<int64_t>(file.records.size()) - unbounded;
    const int64_t reportsBounded = static_cast<int64_t>(file.reports.size()) - unbounded;
    EXPECT_GT(reportsBounded, 0);
    EXPECT_LT(reportsBounded, writtenBounded);
    EXPECT_EQ(file.dropped, (bounded - writtenBounded) + (writtenBounded - reportsBounded));
    EXPECT_EQ(std::system(("xmllint --noout '" + dir / names[0] + "'").c_str()), 0);
}

// Regression: the close took in what the writer had raised over the last batch and
// reported the drops only when the writer was well under the bound: reports that took
// up more than half of it left the count of the dropped ones out of the file.
TEST_F(TraceFile, CloseCountsTheReportsTheWriterDroppedInTheLastBatch) {
    TestNetwork network;
    openTraceFile(Optional<NetworkAddress>(), 0, 0, dir.path, "lastbatch");
    flushTraceFileVoid();
    // Small records whose reports are several times their size: the batch takes well
    // under half the bound, its reports more than the rest.
    g_traceLog.setMaxWriterBacklogBytes(256 << 10);
    constexpr int records = 200;
    for (int i = 0; i < records; ++i) {
        TraceEventFields fields;
        fields.addField("Type", "Small");
        fields.addField("V", std::string(120, '\x01'));
        g_traceLog.writeEvent(std::move(fields), "", false, true);
    }
    closeTraceFile();
    g_traceLog.setMaxWriterBacklogBytes(TraceLog::defaultMaxWriterBacklogBytes);
    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    const RecordsAndReports file = recordsAndReports(dir / names[0], "Small");
    EXPECT_EQ(file.records.size(), size_t(records));
    EXPECT_LT(file.reports.size(), file.records.size());
    EXPECT_EQ(file.dropped, static_cast<int64_t>(file.records.size() - file.reports.size()));
}

// Threads log and flush the process log, with small files, while it is closed: a flush
// that had seen it open must not start a file after the close.
TEST_F(TraceFile, FlushesRacingACloseLeaveOnlyFinishedFiles) {
    TestNetwork network;
    openTraceFile(Optional<NetworkAddress>(), 4096, 0, dir.path, "race", "default", "", ".part");
    std::atomic<bool> stop{ false };
    std::atomic<int> logged{ 0 };
    std::vector<std::thread> loggers;
    for (int t = 0; t < 8; ++t) {
        loggers.emplace_back([&stop, &logged, t] {
            for (int i = 0; !stop.load(); ++i) {
                TraceEvent("Racing").detail("T", t).detail("I", i);
                (void)flushTraceFile();
                ++logged;
            }
        });
    }
    auto waitFor = [&](int count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (logged.load() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    waitFor(1000);
    closeTraceFile();
    waitFor(2000);
    stop = true;
    for (auto& thread : loggers)
        thread.join();
    ThreadFuture<Void> drained = g_traceLog.drain();
    drained.blockUntilSet();
    auto names = dir.names();
    EXPECT_GT(names.size(), 1u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.ends_with(".part"));
        EXPECT_TRUE(contentOf(dir / name).ends_with("</Trace>\r\n"));
    }
}

TEST_F(TraceFile, AssertionOnTheWriterThreadFlushesWithoutWaitingForItself) {
    TestNetwork network;
    g_traceLog.setFormatter(Reference<ITraceLogFormatter>(new FailingFormatter()));
    openTraceFile(Optional<NetworkAddress>(), 0, 0, dir.path, "asserts");
    TraceEvent("WillFail");
    EXPECT_TRUE(returnsWithin(20, [] { flushTraceFileVoid(); }));
    TraceEvent("WillFailAgain");
    EXPECT_TRUE(returnsWithin(20, [] { flushTraceFileVoid(); }));
    EXPECT_TRUE(returnsWithin(20, [] { closeTraceFile(); }));
}

// The latest error is that of the network thread: an assertion's event raised on the
// writer thread, and taken into the log by a flush on the network thread, is not it.
TEST_F(TraceFile, WriterThreadErrorsAreNotTheNetworkThreadsLatestError) {
    TestNetwork network;
    BaseTraceEvent::setNetworkThread();
    g_traceLog.setFormatter(Reference<ITraceLogFormatter>(new FailingFormatter()));
    openTraceFile(Optional<NetworkAddress>(), 0, 0, dir.path, "asserts");
    TraceEvent("WillFail");
    flushTraceFileVoid();
    flushTraceFileVoid(); // takes in what the writer thread logged
    // Nothing else touches the cache now: both flushes have returned.
    TraceEventFields latest = latestEventCache.getLatestError();
    EXPECT_EQ(latest.size(), 0u) << latest.toString();
    EXPECT_TRUE(returnsWithin(20, [] { closeTraceFile(); }));
}

TEST_F(TraceFile, EventsAfterTheNetworkIsGoneReturn) {
    {
        TestNetwork network;
        openTraceFile(Optional<NetworkAddress>(), 0, 0, dir.path, "gone");
        TraceEvent("WithNetwork");
        flushTraceFileVoid();
    }
    // Each annotation now fails "g_network"; the failure reports nest one level, then stop.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(returnsWithin(30, [] { TraceEvent("AfterNetwork").detail("I", 1); }));
    std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_NE(stderrText.find("Dropped trace event raised while logging"), std::string::npos);
    EXPECT_TRUE(returnsWithin(20, [] { closeTraceFile(); }));
    std::string text = contentOf(dir / dir.names().at(0));
    EXPECT_NE(text.find("Type=\"WithNetwork\""), std::string::npos);
    EXPECT_TRUE(text.ends_with("</Trace>\r\n"));
}

// Forks a child that runs `body` and then `_exit(0)`s.
template <class F>
pid_t forkChild(F&& body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

TEST_F(TraceFile, RecordsFlushedBeforeAKillAreWholeAndTheNextRunStripsTheSuffix) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::string directory = dir.path;
    pid_t child = forkChild([&] {
        close(pipeFds[0]);
        TestNetwork network;
        openTraceFile(Optional<NetworkAddress>(), 0, 10485760, directory, "crash", "default", "run", ".part");
        for (int i = 0; i < 50; ++i)
            TraceEvent("BeforeFlush").detail("I", i).detail("Text", std::string("<&>\"'"));
        flushTraceFileVoid();
        if (write(pipeFds[1], "F", 1) != 1)
            _exit(3);
        for (int i = 0;; ++i) {
            TraceEvent("AfterFlush").detail("I", i);
            if (i % 10 == 0)
                (void)flushTraceFile();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_GT(child, 0);
    close(pipeFds[1]);
    char flushed = 0;
    ASSERT_EQ(read(pipeFds[0], &flushed, 1), 1);
    close(pipeFds[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    ASSERT_TRUE(names[0].ends_with(".0.1.xml.part")) << names[0];
    std::string text = contentOf(dir / names[0]);
    EXPECT_EQ(text.find("</Trace>"), std::string::npos);
    auto lines = linesOf(text);
    int before = 0;
    for (size_t i = 2; i < lines.size(); ++i) {
        if (lines[i].find("Type=\"BeforeFlush\"") == std::string::npos)
            continue;
        ++before;
        std::string check = "printf '%s' '" + std::regex_replace(lines[i], std::regex("'"), "'\\''") +
                            "' | xmllint --noout - 2>/dev/null";
        EXPECT_EQ(std::system(check.c_str()), 0) << lines[i];
    }
    EXPECT_EQ(before, 50);

    // A next run with the same identifier makes the partial file an ordinary one.
    pid_t next = forkChild([&] {
        TestNetwork network;
        openTraceFile(Optional<NetworkAddress>(), 0, 10485760, directory, "crash", "default", "run", ".part");
        // Something to flush, so that the wait covers the opening (and its clean-up).
        TraceEvent("NextRun");
        flushTraceFileVoid();
    });
    waitpid(next, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(dir / names[0].substr(0, names[0].size() - 5)));
}

TEST_F(TraceFile, AuditLogHasItsOwnFilesAndTakesTheMarkedEvents) {
    TestNetwork network;
    openAuditTraceFile(Optional<NetworkAddress>(), 0, 0, dir.path, "trace", "audits", "", "", "JSON");
    openAuditTraceFile(Optional<NetworkAddress>(), 0, 0, dir.path, "other"); // open: does nothing
    openTraceFile(Optional<NetworkAddress>(), 0, 0, dir.path, "trace");
    TraceEvent("ToAudit").detail("Who", "x").logToAuditFile();
    TraceEvent("ToProcessLog");
    flushTraceFileVoid();
    closeTraceFile();
    EXPECT_FALSE(g_auditTraceLog->isOpen());
    auto names = dir.names();
    ASSERT_EQ(names.size(), 2u);
    std::string pid = std::to_string(getpid());
    EXPECT_TRUE(names[0].starts_with("trace." "0.0.0.0." + pid + ".")) << names[0];
    EXPECT_TRUE(names[1].starts_with("trace_audit.0.0.0.0." + pid + ".")) << names[1];
    EXPECT_TRUE(names[1].ends_with(".0.1.json"));
    std::string audit = contentOf(dir / names[1]);
    std::string process = contentOf(dir / names[0]);
    EXPECT_NE(audit.find("\"Type\": \"ToAudit\""), std::string::npos) << audit;
    EXPECT_NE(audit.find("\"LogGroup\": \"default\""), std::string::npos) << audit; // annotated by the process log
    EXPECT_EQ(audit.find("ToProcessLog"), std::string::npos);
    EXPECT_EQ(process.find("ToAudit"), std::string::npos);
    EXPECT_NE(process.find("Type=\"ToProcessLog\""), std::string::npos);
}

} // namespace

namespace {

// A normal exit closes the process log from an exit handler: after the writer pool was
// detached there is nothing left to close with, and the exit must still be clean.
TEST_F(TraceFile, NormalExitAfterTheWriterIsDetachedIsClean) {
    std::string directory = dir.path;
    pid_t child = forkChild([&] {
        TestNetwork network;
        openTraceFile(Optional<NetworkAddress>(), 0, 10485760, directory, "detached");
        TraceEvent("BeforeDetach");
        flushTraceFileVoid();
        disposeTraceFileWriter();
        std::exit(0);
    });
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
