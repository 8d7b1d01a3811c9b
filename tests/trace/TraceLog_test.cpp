// flow-test-label: cross-thread
#include "flow/TraceLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flow/FileTraceLogWriter.h"
#include "flow/JsonTraceLogFormatter.h"
#include "flow/Knobs.h"
#include "flow/XmlTraceLogFormatter.h"
#include "support/ScratchDir.h"
#include "trace/FailingFormatter.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"

namespace {

namespace fs = std::filesystem;

// Builds a record with the five leading fields that every XML line in these tests begins with, in
// a fixed order, followed by the details in the order given. The fixed Time, DateTime and ID make
// whole lines comparable as text, and the patterns in numbersOf and in the threaded test match the
// ID literally.
TraceEventFields record(const std::string& type, const std::vector<std::pair<std::string, std::string>>& details = {}) {
    TraceEventFields fields;
    fields.addField("Severity", "10");
    fields.addField("Time", "1700000000.250000");
    fields.addField("DateTime", "2023-11-14T22:13:20Z");
    fields.addField("Type", type);
    fields.addField("ID", "0000000000000000");
    for (const auto& [key, value] : details)
        fields.addField(key, value);
    return fields;
}

// The future is taken before blocking on it. The wait ends when the writer has handled the batch,
// or when a failing write releases it (as FailedWritesReleaseEveryPendingFlush shows), so a full
// disk does not hang the caller.
void flushAndWait(TraceLog& log) {
    ThreadFuture<Void> flushed = log.flush();
    flushed.blockUntilSet();
}

// Waits (bounded) until `path`'s content satisfies `pred`.
template <class P>
bool eventually(P&& pred, double seconds = 10.0) {
    // Polls every 10 ms until the deadline, then checks once more, so a predicate that turns true
    // during the last sleep still counts. With the 10-second default that is about a thousand
    // calls, so the predicates here only read files, flags or issue sets.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Switches of the seam over the trace files' open and write (below), read on the writer
// thread. Sequentially consistent, the default: nothing here is hot, and the tests reason
// in program order.
std::atomic<int> failOpensLeft{ 0 };
// The errno each refused open reports; it is read only while failOpensLeft is positive.
std::atomic<int> failOpenErrno{ EACCES };
// While set, every write fails with ENOSPC and touches nothing. seamWrite sets it by itself after
// a partial write.
std::atomic<bool> diskFull{ false };
// Number of writes still to be cut short. Each such write lands only its first length / 2 bytes
// and turns diskFull on, so the rest of that record fails until a test clears diskFull.
std::atomic<int> halfWritesLeft{ 0 };
// The file is /dev/null, on which fsync fails with EINVAL: every sync shows on stderr.
std::atomic<bool> openDevNull{ false };
// Writes wait while held; `heldWrites` counts those waiting.
std::atomic<bool> holdWrites{ false };
// Raised by a write on entering the hold and lowered on leaving it, so writerIsStuck can see the
// writer thread waiting.
std::atomic<int> heldWrites{ 0 };

// Each test gets its own TestNetwork and ScratchDir. SetUp shortens the retry interval of failed
// opens. TearDown puts that knob back and clears the seam and the switches a failing test might
// leave set, so later tests do not write to /dev/null, wait on held writes or see a full disk.
class TraceLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedRetry = FLOW_KNOBS->TRACE_RETRY_OPEN_INTERVAL;
        // With 0.01 the three refused opens of
        // UnwritableDirectoryRetriesRecoversAndResolvesItsIssue pass in a few tens of milliseconds
        // instead of seconds.
        FLOW_KNOBS->TRACE_RETRY_OPEN_INTERVAL = 0.01;
    }
    void TearDown() override {
        setTraceFileSystemCalls(nullptr);
        FLOW_KNOBS->TRACE_RETRY_OPEN_INTERVAL = savedRetry;
        openDevNull = false;
        holdWrites = false;
        diskFull = false;
    }
    // The fixed process name, log group "grp" and timestamp "1700000000" give names such as
    // proc.0.0.0.0.77.1700000000.<six characters>.0.1.xml, which the regexes below match. A
    // rollsize of 0 never rolls, as RollSizeZeroNeverRolls checks.
    void open(TraceLog& log, uint64_t rollsize = 0, uint64_t maxLogsSize = 0, const std::string& suffix = "") {
        log.open(dir.path, "proc.0.0.0.0.77", "grp", "1700000000", rollsize, maxLogsSize, {}, suffix);
    }
    // Records a failure instead of aborting when the directory holds other than one file, so the
    // caller goes on. With no file it returns an empty string; with several it returns the first
    // of names().
    std::string onlyFile() {
        auto names = dir.names();
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? std::string() : dir / names[0];
    }
    double savedRetry = 1.0;
    TestNetwork network;
    ScratchDir dir;
};

// The expected text shows the XML formatter's rules for one value: <, >, & and " become entities,
// the apostrophe and tab stay, the newline becomes a space, and bytes above 0x7f pass through
// unchanged. Header and footer lines end in \r\n, while the event line ends in \n alone.
TEST_F(TraceLogTest, XmlFileHasNameHeaderRecordsAndFooter) {
    {
        TraceLog log;
        open(log);
        // An empty second argument leaves the record untracked. In
        // RollsAfterTheCrossingBatchAndRelogsLatestEvents a non-empty key marks a record for
        // re-logging after a roll.
        log.writeEvent(record("First", { { "Text", "< > & \" ' \n \t \xc3\xa9" } }), "", false, true);
        flushAndWait(log);
        log.close();
        EXPECT_FALSE(log.isOpen());
    }
    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(proc\.0\.0\.0\.0\.77\.1700000000\.[A-Za-z0-9]{6}\.0\.1\.xml)")))
        << names[0];
    std::string text = contentOf(dir / names[0]);
    EXPECT_EQ(text,
              "<?xml version=\"1.0\"?>\r\n<Trace>\r\n"
              "<Event Severity=\"10\" Time=\"1700000000.250000\" DateTime=\"2023-11-14T22:13:20Z\" Type=\"First\" "
              "ID=\"0000000000000000\" Text=\"&lt; &gt; &amp; &quot; ' \x20 \t \xc3\xa9\" LogGroup=\"grp\" />\n"
              "</Trace>\r\n");
    // xmllint exits with status 0 only when the document parses, so header, escaped event and
    // footer must form valid XML together.
    EXPECT_EQ(std::system(("xmllint --noout '" + dir / names[0] + "'").c_str()), 0);
}

// The first record goes through TraceEvent, which rewrites control and non-ASCII bytes in its
// details before the log sees them; the second is added raw. Each must come out as one line of
// valid JSON, checked by jq.
TEST_F(TraceLogTest, JsonLinesEachParse) {
    {
        TraceLog log;
        log.setFormatter(Reference<ITraceLogFormatter>(new JsonTraceLogFormatter()));
        open(log);
        TraceEvent event("JsonEscaped");
        event.detail("Text", std::string("< > & \" ' \n \t \xc3\xa9"));
        TraceEventFields escaped = event.getFields();
        log.writeEvent(escaped, "", false, true);
        log.writeEvent(record("Raw", { { "Text", "< > & \" ' \\" } }), "", false, true);
        log.close();
    }
    std::string path = onlyFile();
    EXPECT_TRUE(path.ends_with(".0.1.json"));
    auto lines = linesOf(contentOf(path));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // Each line goes to jq inside single quotes. Every ' in it becomes '\'' (close, escaped
        // quote, reopen), so the shell passes the line unchanged, and jq -e fails on any input
        // that is not JSON.
        std::string check = "printf '%s' '" + std::regex_replace(line, std::regex("'"), "'\\''") + "' | jq -e . >/dev/null";
        EXPECT_EQ(std::system(check.c_str()), 0);
    }
    // In the record TraceEvent made, the newline reads \x0a, the tab \x09 and so on. The JSON
    // formatter then doubles each backslash and escapes the quote, which is why the raw string
    // holds two backslashes before each x.
    EXPECT_NE(lines[0].find(R"("Text": "< > & \" ' \\x0a \\x09 \\xc3\\xa9")"), std::string::npos) << lines[0];
}

// The rolling table: where the crossing batch goes, rollsize 0, empty flushes, and the
// re-logged latest events at the head of the new file.
TEST_F(TraceLogTest, RollsAfterTheCrossingBatchAndRelogsLatestEvents) {
    // 60 bytes of padding make each record about 120 bytes. With a roll size of 200, the first
    // record stays under it and the second crosses it.
    std::string padding(60, 'x');
    {
        TraceLog log;
        open(log, 200);
        // The key "RollKey" makes the log keep this record as the latest of its kind. It is
        // written with TrackLatestType Original and re-logged as Rolled at the head of the next
        // file.
        log.writeEvent(record("Tracked", { { "P", padding } }), "RollKey", false, true);
        flushAndWait(log); // ~120 bytes: under the roll size
        EXPECT_TRUE(log.flush().isReady()); // nothing buffered: ready at once, no roll
        log.writeEvent(record("Crossing", { { "P", padding } }), "", false, true);
        flushAndWait(log); // passes 200: this batch still ends the first file
        log.writeEvent(record("After", { { "P", padding } }), "", false, true);
        log.close();
    }
    auto names = dir.names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].ends_with(".0.1.xml"));
    EXPECT_TRUE(names[1].ends_with(".0.2.xml"));
    auto first = linesOf(contentOf(dir / names[0]));
    // Five lines: two header lines, Tracked, Crossing and the footer. After is absent, so the roll
    // fell between the crossing flush and the next record.
    ASSERT_EQ(first.size(), 5u);
    EXPECT_NE(first[2].find("Type=\"Tracked\""), std::string::npos);
    EXPECT_NE(first[2].find("TrackLatestType=\"Original\""), std::string::npos);
    EXPECT_NE(first[3].find("Type=\"Crossing\""), std::string::npos);
    EXPECT_EQ(first[4], "</Trace>\r");
    auto second = linesOf(contentOf(dir / names[1]));
    // At least five, not exactly five, since other re-logged records may appear. After must still
    // be the line before the footer.
    ASSERT_GE(second.size(), 5u);
    EXPECT_EQ(second[0], "<?xml version=\"1.0\"?>\r");
    // The rolled copy comes first, with fresh times followed by the cached ones.
    const std::string& rolled = second[2];
    EXPECT_NE(rolled.find("Type=\"Tracked\""), std::string::npos) << rolled;
    EXPECT_NE(rolled.find("OriginalTime=\"1700000000.250000\""), std::string::npos) << rolled;
    EXPECT_NE(rolled.find("OriginalDateTime=\"2023-11-14T22:13:20Z\""), std::string::npos) << rolled;
    EXPECT_NE(rolled.find("TrackLatestType=\"Rolled\""), std::string::npos) << rolled;
    // The leading space keeps the search from matching the Time inside OriginalTime, so this
    // checks that the fresh Time comes before the cached one.
    EXPECT_LT(rolled.find(" Time="), rolled.find("OriginalTime="));
    EXPECT_NE(second[second.size() - 2].find("Type=\"After\""), std::string::npos);
}

// Five records of over 1000 bytes, each flushed on its own, would roll at any positive roll size.
// With 0 they all land in one file.
TEST_F(TraceLogTest, RollSizeZeroNeverRolls) {
    {
        TraceLog log;
        open(log, 0);
        for (int i = 0; i < 5; ++i) {
            log.writeEvent(record("Big", { { "P", std::string(1000, 'y') } }), "", false, true);
            flushAndWait(log);
        }
        log.close();
    }
    EXPECT_EQ(dir.names().size(), 1u);
}

// While the log is open, the file carries ".part" after its extension. Close renames it away, so
// afterwards one file remains, without the suffix.
TEST_F(TraceLogTest, PartialSuffixIsDroppedAtClose) {
    {
        TraceLog log;
        open(log, 0, 0, ".part");
        log.writeEvent(record("Part"), "", false, true);
        flushAndWait(log);
        auto during = dir.names();
        ASSERT_EQ(during.size(), 1u);
        EXPECT_TRUE(during[0].ends_with(".0.1.xml.part"));
        log.close();
    }
    auto after = dir.names();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0].ends_with(".0.1.xml"));
}

// Records taken before open go to a buffer of bounded size. The first 600000-byte record is kept
// and the second is not. Open writes what was kept, Kept but not Dropped, and resets the overflow
// count from 2 to 0.
TEST_F(TraceLogTest, PreopenBufferOverflowIsCountedAndReported) {
    TraceLog log;
    std::string big(600000, 'z');
    log.writeEvent(record("Kept", { { "P", big } }), "", false, true);
    log.writeEvent(record("Dropped", { { "P", big } }), "", false, true);
    log.writeEvent(record("AlsoDropped"), "", false, true); // small, but after a drop
    EXPECT_EQ(log.getPreopenOverflowCount(), 2);
    open(log);
    EXPECT_EQ(log.getPreopenOverflowCount(), 0);
    log.close();
    std::string text = contentOf(onlyFile());
    EXPECT_NE(text.find("Type=\"Kept\""), std::string::npos);
    EXPECT_EQ(text.find("Type=\"Dropped\""), std::string::npos);
}

// Annotation appends Machine from the address given to open, the log group (empty here), the roles
// and then the universal fields. "a" is added twice and removed once yet still shows, so roles are
// counted, and they print sorted as "a,b". Universal fields come out by name, Build before Zone,
// though Zone was added first.
TEST_F(TraceLogTest, AnnotationAddsMachineGroupRolesAndUniversalFields) {
    TraceLog log;
    log.open(dir.path, "annot", "", "1", 0, 0, NetworkAddress(IPAddress(0x01020304u), 4500), "");
    log.addRole("b");
    log.addRole("a");
    log.addRole("a");
    log.removeRole("a");
    log.addUniversalTraceField("Zone", "z1");
    log.addUniversalTraceField("Build", "x");
    TraceEventFields fields = record("Annotated");
    log.annotateEvent(fields);
    std::vector<std::string> tail;
    // The record has five fields of its own plus the annotations, so fields.size() - 5 is never
    // negative here.
    for (int i = fields.size() - 5; i < fields.size(); ++i)
        tail.push_back(fields[i].first + "=" + fields[i].second);
    EXPECT_EQ(tail, (std::vector<std::string>{ "Machine=1.2.3.4:4500", "LogGroup=", "Roles=a,b", "Build=x", "Zone=z1" }));
    log.close();
}

// Several threads log while the main thread flushes (with small files, so it rolls) and
// closes: every record lands whole in some file.
TEST_F(TraceLogTest, ThreadsLogDuringFlushesRollsAndClose) {
    // Four threads of 300 records give N values 0 to 1199, each once. The roll size of 4000 bytes
    // makes the log roll many times while they run.
    constexpr int threads = 4;
    constexpr int perThread = 300;
    {
        TraceLog log;
        open(log, 4000);
        std::atomic<int> running{ threads };
        std::vector<std::thread> loggers;
        for (int t = 0; t < threads; ++t) {
            loggers.emplace_back([&log, &running, t] {
                for (int i = 0; i < perThread; ++i)
                    log.writeEvent(record("Threaded", { { "N", std::to_string(t * perThread + i) } }), "", false, true);
                // Release pairs with the acquire below: once the main loop reads 0, every
                // writeEvent of the threads has returned, and close writes whatever the last flush
                // did not.
                running.fetch_sub(1, std::memory_order_release);
            });
        }
        // The main thread flushes in a loop while any logger runs, so flushes and rolls overlap
        // writeEvent calls on the other threads.
        while (running.load(std::memory_order_acquire) > 0)
            flushAndWait(log);
        for (auto& thread : loggers)
            thread.join();
        log.close();
    }
    std::set<std::string> seen;
    auto names = dir.names();
    EXPECT_GT(names.size(), 1u);
    for (const auto& name : names) {
        auto lines = linesOf(contentOf(dir / name));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.back(), "</Trace>\r");
        std::smatch m;
        for (const auto& line : lines) {
            // The pattern is anchored at the line end, so a line cut short, or two records run
            // together on one line, does not count. insert fails on a duplicate N.
            if (std::regex_search(line, m, std::regex("Type=\"Threaded\" ID=\"0000000000000000\" N=\"([0-9]+)\" LogGroup=\"grp\" />$"))) {
                EXPECT_TRUE(seen.insert(m[1]).second) << m[1];
            }
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
}

// ---------------------------------------------------------------------------------------
// Failures through the seam over open and write.

int seamOpen(const char* path, int flags, mode_t mode) {
    // Each open fails with the chosen errno while failOpensLeft is positive, counting it down; no
    // file is created by such an attempt.
    if (failOpensLeft.load() > 0) {
        --failOpensLeft;
        errno = failOpenErrno.load();
        return -1;
    }
    // /dev/null takes every write, but fsync on it fails, which the sync tests count on stderr.
    // The path, flags and mode of the call are ignored.
    if (openDevNull.load())
        return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return ::open(path, flags, mode);
}

// A held write sleeps in 1 ms steps until released and then goes on as a normal write, so holding
// delays data but never loses it.
ssize_t seamWrite(int fd, const void* data, size_t length) {
    if (holdWrites.load()) {
        ++heldWrites;
        while (holdWrites.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --heldWrites;
    }
    // length > 1 makes the partial write land at least one byte. The record is then split between
    // what is on disk and what the writer must retry.
    if (halfWritesLeft.load() > 0 && length > 1) {
        --halfWritesLeft;
        diskFull = true;
        return ::write(fd, data, length / 2);
    }
    // -1 with errno ENOSPC is what the writer sees from a full disk. It keeps failing until the
    // test clears diskFull.
    if (diskFull.load()) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, data, length);
}

// Tests install these with setTraceFileSystemCalls; TearDown takes them away again.
const TraceFileSystemCalls seamCalls{ &seamOpen, &seamWrite };

// Holds the trace files' writes for a scope; the writer thread must be free again before
// a log is closed.
class WritesHeld {
public:
    // Holding starts with construction. The destructor releases, so an ASSERT that leaves the
    // scope early still frees the writer before the log is closed or destroyed. release() lets a
    // test free it earlier, before its own close.
    WritesHeld() { holdWrites = true; }
    ~WritesHeld() { release(); }
    WritesHeld(const WritesHeld&) = delete;
    WritesHeld& operator=(const WritesHeld&) = delete;
    void release() { holdWrites = false; }
    // Waits (bounded) until the writer thread sits in a held write.
    static bool writerIsStuck() {
        // Sixty seconds leaves room on a loaded machine, since the writer reaches the write only
        // after the flush has passed its batch over.
        return eventually([] { return heldWrites.load() > 0; }, 60);
    }
};

// Blocks until the future from drain is set. After open, the tests use it to let the header be
// written; before a scope ends, they use it to let whatever a flush queued run.
void waitForWriter(TraceLog& log) {
    ThreadFuture<Void> drained = log.drain();
    drained.blockUntilSet();
}

// The records of `type` in a file, in order, by their "N" detail.
std::vector<int> numbersOf(const std::string& text, const std::string& type) {
    std::vector<int> numbers;
    std::regex pattern("Type=\"" + type + "\" ID=\"0000000000000000\" N=\"([0-9]+)\"");
    for (const auto& line : linesOf(text)) {
        std::smatch m;
        if (std::regex_search(line, m, pattern))
            numbers.push_back(std::stoi(m[1]));
    }
    return numbers;
}

bool xmlWellFormed(const std::string& path) {
    // Runs xmllint through the shell with the path in single quotes; exit status 0 means the file
    // parsed as XML.
    return std::system(("xmllint --noout '" + path + "'").c_str()) == 0;
}

// A log that takes records faster than its flushes come writes them in batches between
// the flushes; the roll still follows the flush, so the file it ends holds every record
// logged before it.
TEST_F(TraceLogTest, BusyLogWritesBetweenFlushesAndStillRollsAtTheFlush) {
    // 400 records with 4000 bytes of padding come to about 1.6 MB. That is enough for the log to
    // pass records to the writer with no flush at all.
    const std::string padding(4000, 'p');
    // Well past the held bytes at which the log hands records on by itself.
    constexpr int busy = 400;
    {
        TraceLog log;
        open(log, 1000);
        for (int i = 0; i < busy; ++i)
            log.writeEvent(record("Busy", { { "N", std::to_string(i) }, { "P", padding } }), "", false, true);
        // Record 0 must reach the first file before any flush, proof that batches went out on
        // their own.
        EXPECT_TRUE(eventually([&] {
            auto names = dir.names();
            return names.size() == 1 && contentOf(dir / names[0]).find("N=\"0\"") != std::string::npos;
        })) << "nothing written before the first flush";
        // This is the first flush, and the roll size of 1000 is long passed, so it rolls. Every
        // Busy record, handed on before it or with it, must land in the first file, 0 to 399 in
        // order.
        flushAndWait(log);
        log.writeEvent(record("After"), "", false, true);
        log.close();
    }
    auto names = dir.names();
    ASSERT_EQ(names.size(), 2u);
    std::string first = contentOf(dir / names[0]);
    std::vector<int> expected(busy);
    for (int i = 0; i < busy; ++i)
        expected[i] = i;
    EXPECT_EQ(numbersOf(first, "Busy"), expected);
    EXPECT_TRUE(first.ends_with("</Trace>\r\n"));
    // Latest events cached by earlier tests may be re-logged ahead of it.
    std::string secondText = contentOf(dir / names[1]);
    EXPECT_TRUE(numbersOf(secondText, "Busy").empty());
    auto second = linesOf(secondText);
    ASSERT_GE(second.size(), 4u);
    EXPECT_NE(second[second.size() - 2].find("Type=\"After\""), std::string::npos) << secondText;
}

// A flush that finds the buffer empty because its records were all handed on meanwhile
// still waits for them, and still rolls after them.
TEST_F(TraceLogTest, FlushAfterEverythingWasHandedOnWaitsAndRolls) {
    // The Ahead record and its flush put the writer into a held write. The Busy records that
    // follow are then passed on by the size threshold while that write waits, leaving the buffer
    // empty for the second flush.
    setTraceFileSystemCalls(&seamCalls);
    const auto busyRecord = [](int i) {
        return record("Busy", { { "N", std::to_string(i) }, { "P", std::string(4000, 'p') } });
    };
    int batch = 0;
    {
        TraceLog log;
        open(log, 1000);
        waitForWriter(log);
        // What one annotated record holds; enough of them fill a batch to the last byte.
        TraceEventFields annotated = busyRecord(0);
        // LogGroup is added because annotation appends it to every record of this log, so the size
        // below matches the record the log holds.
        annotated.addField("LogGroup", "grp");
        // held adds the object itself, one Field per field and the bytes of the text, the same
        // parts BacklogBoundCountsWhatRecordsHoldNotOnlyTheirText counts.
        const uint64_t held = sizeof(TraceEventFields) + annotated.size() * sizeof(TraceEventFields::Field) +
                              annotated.sizeBytes();
        // Ceiling division of 1 MiB by held. For example, with held = 4200, 249 records come to
        // 1045800 bytes, short of 1048576, and 250 come to 1050000, so batch is 250.
        batch = static_cast<int>(((uint64_t(1) << 20) + held - 1) / held);
        WritesHeld writes;
        log.writeEvent(record("Ahead"), "", false, true);
        (void)log.flush();
        ASSERT_TRUE(WritesHeld::writerIsStuck());
        for (int i = 0; i < batch; ++i)
            log.writeEvent(busyRecord(i), "", false, true);
        ThreadFuture<Void> flushed = log.flush();
        // The writer is still held, so this flush cannot be complete, though it found nothing
        // buffered.
        EXPECT_FALSE(flushed.isReady());
        writes.release();
        flushed.blockUntilSet();
        log.writeEvent(record("After"), "", false, true);
        log.close();
    }
    auto names = dir.names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(numbersOf(contentOf(dir / names[0]), "Busy").size(), static_cast<size_t>(batch));
    std::string second = contentOf(dir / names[1]);
    EXPECT_TRUE(numbersOf(second, "Busy").empty());
    EXPECT_NE(second.find("Type=\"After\""), std::string::npos) << second;
}

// Written records come back for new events to fill: emptied, unannotated, and all freed by
// the close.
TEST_F(TraceLogTest, WrittenRecordsComeBackEmptyAndCloseFreesThem) {
    {
        TraceLog log;
        open(log);
        log.addUniversalTraceField("Universal", "u");
        log.writeEvent(record("First", { { "Old", std::string(100, 'o') } }), "", false, true);
        flushAndWait(log);
        TraceEventFields reused;
        ASSERT_TRUE(eventually([&] { return log.takeSpareRecord(reused); }));
        EXPECT_EQ(reused.size(), 0);
        EXPECT_EQ(reused.sizeBytes(), 0u);
        // Had the spare kept its annotation mark, LogGroup and Universal could be missing or
        // repeated on the Second line checked below.
        EXPECT_FALSE(reused.isAnnotated());
        for (const auto& [key, value] : record("Second"))
            reused.addField(key, value);
        // The spare is moved back in, so the same object goes through the log a second time.
        log.writeEvent(std::move(reused), "", false, true);
        log.close();
        TraceEventFields afterClose;
        // Close frees every spare, so none can be taken afterwards.
        EXPECT_FALSE(log.takeSpareRecord(afterClose));
    }
    auto lines = linesOf(contentOf(onlyFile()));
    // Two header lines, First, Second and the footer.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3],
              "<Event Severity=\"10\" Time=\"1700000000.250000\" DateTime=\"2023-11-14T22:13:20Z\" Type=\"Second\" "
              "ID=\"0000000000000000\" LogGroup=\"grp\" Universal=\"u\" />");
}

// takeCapturedTraceEvents empties the captured store, so events of other types taken here are gone
// for later calls.
std::vector<CapturedTraceEvent> capturedOfType(const std::string& type) {
    std::vector<CapturedTraceEvent> found;
    for (auto& event : takeCapturedTraceEvents())
        if (eventField(event, "Type") == type)
            found.push_back(std::move(event));
    return found;
}

// Drives FileTraceLogWriter on its own. The first three opens are refused; each calls the error
// callback and prints one line on stderr. The fourth creates the file, and the issue raised by the
// failures is resolved, so retrieveIssues gives nothing.
TEST_F(TraceLogTest, UnwritableDirectoryRetriesRecoversAndResolvesItsIssue) {
    setTraceFileSystemCalls(&seamCalls);
    failOpensLeft = 3;
    failOpenErrno = EACCES;
    int errors = 0;
    auto issues = Reference<ITraceLogIssuesReporter>(new IssuesList());
    FileTraceLogWriter writer(dir.path, "proc", dir / "proc.1.abcdef", "xml", "", 0, [&] { ++errors; }, issues);
    testing::internal::CaptureStderr();
    writer.open();
    std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, 3);
    EXPECT_EQ(linesOf(stderrText).size(), 3u);
    // The expected name is the base, the index .0.1 and the extension; the number in parentheses
    // is the errno the seam set.
    EXPECT_NE(stderrText.find("ERROR: could not create trace log file `" + dir / "proc.1.abcdef.0.1.xml' (13: "),
              std::string::npos)
        << stderrText;
    std::set<std::string> open;
    issues->retrieveIssues(open);
    EXPECT_TRUE(open.empty());
    // The writer writes only what it is given: the file holds exactly "ok", with no header or
    // footer.
    writer.write(std::string("ok"));
    writer.close();
    EXPECT_EQ(contentOf(dir / "proc.1.abcdef.0.1.xml"), "ok");
    network.runUntilIdle(); // the hand-overs: "TraceFileOpenError" logged, then cleared
}

// A file already at index 1 keeps its content. The writer reports once through the callback and
// moves to index 2.
TEST_F(TraceLogTest, ExistingNameMovesToTheNextIndexAndReportsOnce) {
    std::ofstream(dir / "proc.1.abcdef.0.1.xml") << "old";
    int errors = 0;
    FileTraceLogWriter writer(
        dir.path, "proc", dir / "proc.1.abcdef", "xml", "", 0, [&] { ++errors; }, Reference<ITraceLogIssuesReporter>(new IssuesList()));
    writer.open();
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(writer.currentFileName(), dir / "proc.1.abcdef.0.2.xml");
    writer.close();
    EXPECT_EQ(contentOf(dir / "proc.1.abcdef.0.1.xml"), "old");
}

// The digit before the index is the index's digit count less one. Indices 1 to 9 carry 0 and index
// 10 carries 1, so "w.0.9.xml" sorts before "w.1.10.xml" and the eleven names stay in order as
// plain strings.
TEST_F(TraceLogTest, IndexWidthIsDigitsLessOne) {
    FileTraceLogWriter writer(
        dir.path, "w", dir / "w", "xml", "", 0, [] {}, Reference<ITraceLogIssuesReporter>(new IssuesList()));
    std::vector<std::string> opened;
    for (int i = 0; i < 11; ++i) {
        writer.open();
        opened.push_back(fs::path(writer.currentFileName()).filename().string());
        writer.close();
    }
    EXPECT_EQ(opened[0], "w.0.1.xml");
    EXPECT_EQ(opened[8], "w.0.9.xml");
    EXPECT_EQ(opened[9], "w.1.10.xml");
    EXPECT_TRUE(std::is_sorted(opened.begin(), opened.end()));
}

// The first write of the record lands half its bytes and sets diskFull, so the rest fails on every
// retry. Flush and close must still return, with the write error raised as an issue. Once space
// returns, the writer finishes the record and the footer on its own, and the issue clears.
TEST_F(TraceLogTest, DiskFullMidRecordReleasesWaitersAndCompletesTheRecordLater) {
    setTraceFileSystemCalls(&seamCalls);
    TraceLog log;
    open(log);
    // This flush writes the header, so the file exists before the partial write.
    flushAndWait(log); // header written: the file exists
    halfWritesLeft = 1;
    log.writeEvent(record("Interrupted", { { "P", std::string(200, 'q') } }), "", false, true);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(returnsWithin(10, [&] { flushAndWait(log); }));
    EXPECT_TRUE(returnsWithin(10, [&] { log.close(); }));
    std::set<std::string> issues;
    log.retrieveTraceLogIssues(issues);
    EXPECT_EQ(issues.count("trace_log_file_write_error"), 1u);
    // The writer is still retrying after close returned; clearing the flag lets its next attempt
    // succeed.
    diskFull = false; // space returns
    std::string path = onlyFile();
    EXPECT_TRUE(eventually([&] { return contentOf(path).ends_with("</Trace>\r\n"); }));
    std::string stderrText = testing::internal::GetCapturedStderr();
    // The bracketed number is the errno the seam gave to the failing write.
    EXPECT_NE(stderrText.find("Unexpected error [28] ("), std::string::npos);
    auto lines = linesOf(contentOf(path));
    ASSERT_EQ(lines.size(), 4u);
    // The event line must be whole at both ends, so the second half was appended right after the
    // first, with nothing between.
    bool whole = lines[2].starts_with("<Event Severity=\"10\"") && lines[2].ends_with("LogGroup=\"grp\" />");
    EXPECT_TRUE(whole) << lines[2];
    EXPECT_TRUE(eventually([&] {
        std::set<std::string> now;
        log.retrieveTraceLogIssues(now);
        return now.empty();
    }));
}

// Regression: a flush that had read the open flag before close took the mutex still
// handed its batch over after the footer, and its roll began a file (header, no footer,
// partial suffix, descriptor open) that nothing ever finished.
TEST_F(TraceLogTest, FlushAfterCloseOpensRollsAndWritesNothing) {
    {
        TraceLog log;
        // Roll size 100 with ".part": if the late flush still rolled, a second file with the
        // suffix and no footer would appear.
        open(log, 100, 0, ".part");
        log.writeEvent(record("BeforeClose"), "", false, true);
        log.close();
        // Taken as before opening; the log never writes it.
        log.writeEvent(record("AfterClose", { { "P", std::string(300, 'x') } }), "", false, true);
        // Ready at once: after close, flush passes nothing to the writer.
        EXPECT_TRUE(log.flush().isReady());
        waitForWriter(log); // whatever the flush queued has run
    }
    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].ends_with(".0.1.xml")) << names[0];
    std::string text = contentOf(dir / names[0]);
    EXPECT_TRUE(text.ends_with("</Trace>\r\n"));
    EXPECT_EQ(text.find("AfterClose"), std::string::npos);
    EXPECT_TRUE(xmlWellFormed(dir / names[0]));
}

// The same race as it happens: threads log and flush, with small files, while the log
// is closed under them. Every file is finished: footer, no partial suffix.
TEST_F(TraceLogTest, ThreadsFlushingThroughACloseLeaveOnlyFinishedFiles) {
    // Eight threads each log and flush in a loop. N = t * 1000000 + i keeps their numbers apart.
    // After close they keep going until 1000 records, so their flushes race the close and follow
    // it.
    constexpr int threads = 8;
    {
        TraceLog log;
        open(log, 4096, 0, ".part");
        std::atomic<bool> stop{ false };
        std::atomic<int> logged{ 0 };
        std::vector<std::thread> loggers;
        for (int t = 0; t < threads; ++t) {
            loggers.emplace_back([&log, &stop, &logged, t] {
                for (int i = 0; !stop.load(); ++i) {
                    log.writeEvent(record("Racing", { { "N", std::to_string(t * 1000000 + i) } }), "", false, true);
                    (void)log.flush();
                    ++logged;
                }
            });
        }
        // 500 records first, so files have rolled before the close.
        EXPECT_TRUE(eventually([&] { return logged.load() >= 500; }, 60));
        log.close();
        EXPECT_TRUE(eventually([&] { return logged.load() >= 1000; }, 60)); // flushes after the close
        stop = true;
        for (auto& thread : loggers)
            thread.join();
        // Lets anything queued by the last flushes run before the files are read.
        waitForWriter(log);
    }
    auto names = dir.names();
    EXPECT_GT(names.size(), 1u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.ends_with(".part"));
        EXPECT_TRUE(contentOf(dir / name).ends_with("</Trace>\r\n"));
        EXPECT_TRUE(xmlWellFormed(dir / name));
    }
}

// Regression: nothing bounded what an open log held for a slow writer, or for one that
// retries on a full disk: memory grew with every record. Past the limit new records are
// dropped and counted, those already taken are all written, and once the writer has
// caught up one event reports the count.
TEST_F(TraceLogTest, StuckWriterBacklogIsBoundedAndItsDropsAreReported) {
    // Each case gives a way to stop the writer, to tell that it has stopped, and to let it go on;
    // captureless lambdas convert to these function pointers.
    struct Case {
        const char* what;
        void (*stick)();
        bool (*isStuck)(TraceLog& log);
        void (*unstick)();
    };
    const Case cases[] = {
        { "slow writes",
          [] { holdWrites = true; },
          [](TraceLog&) { return WritesHeld::writerIsStuck(); },
          [] { holdWrites = false; } },
        { "full disk",
          [] { diskFull = true; },
          [](TraceLog& log) {
              return eventually([&] {
                  std::set<std::string> issues;
                  log.retrieveTraceLogIssues(issues);
                  return issues.count("trace_log_file_write_error") == 1;
              }, 60);
          },
          [] { diskFull = false; } },
    };
    constexpr int records = 400;
    const std::string padding(200, 'b');
    setTraceFileSystemCalls(&seamCalls);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir files;
        // The full-disk case prints each failed write; capturing keeps that off the test output.
        testing::internal::CaptureStderr(); // the full disk's retries
        {
            TraceLog log;
            // 20000 bytes against 400 records with 200 bytes of padding each, over 80000 bytes of
            // text alone, so most records must be dropped.
            log.setMaxWriterBacklogBytes(20000);
            log.open(files.path, "stuck", "grp", "1700000000", 0, 0, {}, "");
            // The header is written before the writer is stopped, so the stuck write is a
            // record's.
            waitForWriter(log); // the header is written
            c.stick();
            log.writeEvent(record("Backlog", { { "N", "0" }, { "P", padding } }), "", false, true);
            (void)log.flush();
            // With a full disk, the writer counts as stuck once its write error is reported as an
            // issue.
            bool stuck = c.isStuck(log);
            EXPECT_TRUE(stuck);
            // Discards earlier events, so any overflow report found below comes from this log.
            takeCapturedTraceEvents();
            for (int i = 1; i < records; ++i) {
                log.writeEvent(record("Backlog", { { "N", std::to_string(i) }, { "P", padding } }), "", false, true);
                if (i % 20 == 0)
                    (void)log.flush();
            }
            // No report yet: the report waits until the writer has caught up.
            EXPECT_TRUE(capturedOfType("TraceLogWriterOverflow").empty()); // not caught up yet
            c.unstick();
            std::vector<CapturedTraceEvent> reports;
            // Flushing in the loop gives the caught-up writer batches to finish. Reports are
            // collected across rounds, since capturedOfType empties the store.
            EXPECT_TRUE(eventually([&] {
                flushAndWait(log);
                auto found = capturedOfType("TraceLogWriterOverflow");
                reports.insert(reports.end(), found.begin(), found.end());
                return !reports.empty();
            }, 60));
            // Record N = 400 is logged after the report and must still be written, last.
            log.writeEvent(record("Backlog", { { "N", std::to_string(records) }, { "P", padding } }), "", false, true);
            log.close();
            (void)testing::internal::GetCapturedStderr();
            // If the writer never got stuck the counts prove nothing, so the checks are skipped
            // instead of adding failures to the one above.
            if (!stuck)
                continue;
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(eventField(reports[0], "Severity"), "30");
            EXPECT_EQ(eventField(reports[0], "MaxBacklogBytes"), "20000");
            int dropped = std::stoi(eventField(reports[0], "OverflowEventCount"));
            EXPECT_GT(dropped, records / 2);
            // Taken records are never dropped: a first stretch, then the one after the report.
            auto names = files.names();
            ASSERT_EQ(names.size(), 1u);
            std::vector<int> written = numbersOf(contentOf(files / names[0]), "Backlog");
            ASSERT_FALSE(written.empty());
            EXPECT_EQ(written.back(), records);
            written.pop_back();
            // Each record from 0 to 399 is either written or counted as dropped. The written ones
            // form a first stretch 0 to k-1, so k plus dropped equals 400.
            EXPECT_EQ(static_cast<int>(written.size()) + dropped, records);
            for (size_t i = 0; i < written.size(); ++i)
                EXPECT_EQ(written[i], static_cast<int>(i));
            EXPECT_TRUE(xmlWellFormed(files / names[0]));
        }
    }
}

// Regression: records dropped over the backlog bound were reported only by a later flush
// or record, so a close that came first lost the count. Close waits for the writer to
// catch up, and reports them then.
TEST_F(TraceLogTest, DropsOverTheBacklogBoundAreReportedByClose) {
    setTraceFileSystemCalls(&seamCalls);
    const std::string padding(200, 'b');
    TraceLog log;
    // 5000 bytes against 100 records with 200 bytes of padding each, over 20000 bytes of text, so
    // more than half must be dropped.
    log.setMaxWriterBacklogBytes(5000);
    open(log);
    waitForWriter(log);
    int dropped = 0;
    {
        WritesHeld held;
        log.writeEvent(record("Backlog", { { "N", "0" }, { "P", padding } }), "", false, true);
        (void)log.flush();
        ASSERT_TRUE(WritesHeld::writerIsStuck());
        takeCapturedTraceEvents();
        for (int i = 1; i < 100; ++i)
            log.writeEvent(record("Backlog", { { "N", std::to_string(i) }, { "P", padding } }), "", false, true);
        EXPECT_TRUE(capturedOfType("TraceLogWriterOverflow").empty());
        // Released before close, so close can wait for the writer; the report is then captured by
        // the time close returns.
        held.release();
        log.close();
        auto reports = capturedOfType("TraceLogWriterOverflow");
        ASSERT_EQ(reports.size(), 1u);
        dropped = std::stoi(eventField(reports[0], "OverflowEventCount"));
    }
    std::vector<int> written = numbersOf(contentOf(onlyFile()), "Backlog");
    EXPECT_GT(dropped, 50);
    // As above: a first stretch of written records plus the dropped count covers all 100.
    EXPECT_EQ(static_cast<int>(written.size()) + dropped, 100);
    for (size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(written[i], static_cast<int>(i));
}

// Regression: the bound counted only the text of the records, so records of many short
// fields held twenty times the bound in memory before any was dropped.
TEST_F(TraceLogTest, BacklogBoundCountsWhatRecordsHoldNotOnlyTheirText) {
    setTraceFileSystemCalls(&seamCalls);
    constexpr uint64_t bound = 20000;
    constexpr int fieldsPerRecord = 40;
    std::vector<std::pair<std::string, std::string>> shortFields;
    for (int f = 0; f < fieldsPerRecord; ++f)
        shortFields.emplace_back(std::string("F").append(std::to_string(f)), "v");
    TraceLog log;
    log.setMaxWriterBacklogBytes(bound);
    open(log);
    waitForWriter(log);
    {
        WritesHeld held;
        log.writeEvent(record("Ahead"), "", false, true);
        (void)log.flush();
        ASSERT_TRUE(WritesHeld::writerIsStuck());
        for (int i = 0; i < 100; ++i) {
            std::vector<std::pair<std::string, std::string>> fields{ { "N", std::to_string(i) } };
            fields.insert(fields.end(), shortFields.begin(), shortFields.end());
            log.writeEvent(record("Short", fields), "", false, true);
        }
        held.release();
        log.close();
    }
    std::vector<int> written = numbersOf(contentOf(onlyFile()), "Short");
    // heldPerRecord counts only the Field objects, less than a record holds. If a Field were 64
    // bytes, heldPerRecord would be 2560, and at most 7 of the 100 records could be written under
    // 20000.
    const uint64_t heldPerRecord = fieldsPerRecord * sizeof(TraceEventFields::Field);
    // At least one record must be written, so the bound did not simply drop everything.
    EXPECT_GT(written.size(), 0u);
    EXPECT_LE(written.size() * heldPerRecord, bound);
}

// A ping runs behind everything posted before it: here a batch whose write is held.
TEST_F(TraceLogTest, PingWaitsForTheBatchAheadOfIt) {
    setTraceFileSystemCalls(&seamCalls);
    TraceLog log;
    open(log);
    waitForWriter(log);
    {
        WritesHeld held;
        log.writeEvent(record("AheadOfPing"), "", false, true);
        (void)log.flush();
        ASSERT_TRUE(WritesHeld::writerIsStuck());
        // The ping is posted behind the held batch. Running the network until idle cannot complete
        // it while that write waits.
        Future<Void> ping = log.pingWriterThread();
        network.runUntilIdle();
        EXPECT_FALSE(ping.isReady());
        held.release();
        ASSERT_TRUE(network.runUntilReady(ping, true));
        // After the release the ping completes without error, and the batch ahead of it is already
        // in the file.
        EXPECT_FALSE(ping.isError());
        EXPECT_NE(contentOf(onlyFile()).find("Type=\"AheadOfPing\""), std::string::npos);
    }
    log.close();
}

// Regression: a ping without a writer thread dereferenced the missing pool. Nothing can
// answer it, so it is cancelled: its future breaks.
TEST_F(TraceLogTest, PingWithoutAWriterThreadIsCancelled) {
    struct Case {
        const char* what;
        bool openFirst;
    };
    const Case cases[] = { { "never opened", false }, { "writer detached", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceLog log;
        if (c.openFirst) {
            open(log);
            waitForWriter(log);
            // Removes the writer thread from an opened log, the second way of having no writer.
            log.disposeWriter();
        }
        Future<Void> ping = log.pingWriterThread();
        ASSERT_TRUE(network.runUntilReady(ping, true));
        ASSERT_TRUE(ping.isError());
        // The promise behind the ping is dropped unanswered, so the future holds broken_promise
        // instead of never becoming ready.
        EXPECT_EQ(ping.getError().code(), error_code_broken_promise);
    }
}

// With TRACE_SYNC_ENABLED every batch is synced, the empty one close posts too; without
// it nothing is. The file is /dev/null, whose failing fsync shows each sync on stderr.
TEST_F(TraceLogTest, SyncEnabledSyncsEveryBatchEvenAnEmptyOne) {
    struct Case {
        int syncEnabled;
        size_t syncs;
    };
    // Disabled gives no sync lines. Enabled gives two: one for the flushed batch and one for the
    // empty batch close posts.
    const Case cases[] = { { 0, 0 }, { 1, 2 } };
    setTraceFileSystemCalls(&seamCalls);
    // Every open goes to /dev/null, so nothing reaches the scratch directory, yet the log's file
    // name still appears in each fsync message.
    openDevNull = true;
    int savedSync = FLOW_KNOBS->TRACE_SYNC_ENABLED;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.syncEnabled);
        FLOW_KNOBS->TRACE_SYNC_ENABLED = c.syncEnabled;
        TraceLog log;
        open(log);
        // Open's header write finishes before stderr is captured, so it cannot add lines.
        waitForWriter(log); // opening syncs nothing
        testing::internal::CaptureStderr();
        log.writeEvent(record("Synced"), "", false, true);
        flushAndWait(log);
        log.close(); // nothing left: its batch is empty
        std::string stderrText = testing::internal::GetCapturedStderr();
        auto lines = linesOf(stderrText);
        EXPECT_EQ(lines.size(), c.syncs) << stderrText;
        for (const auto& line : lines)
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(ERROR: fsync\(.*/proc\.0\.0\.0\.0\.77\.1700000000\.[A-Za-z0-9]{6}\.0\.1\.xml\): 22, Invalid argument)")))
                << line;
    }
    FLOW_KNOBS->TRACE_SYNC_ENABLED = savedSync;
}

TEST_F(TraceLogTest, WriterSyncReportsOnlyAFailure) {
    struct Case {
        const char* what;
        bool devNull;
        const char* expected;
    };
    // A real file syncs silently. /dev/null fails fsync, and the writer prints one line naming the
    // file, which format puts in place of %s.
    const Case cases[] = { { "a file", false, "" }, { "/dev/null", true, "ERROR: fsync(%s): 22, Invalid argument\n" } };
    setTraceFileSystemCalls(&seamCalls);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        openDevNull = c.devNull;
        ScratchDir files;
        FileTraceLogWriter writer(
            files.path, "s", files / "s", "xml", "", 0, [] {}, Reference<ITraceLogIssuesReporter>(new IssuesList()));
        writer.open();
        writer.write(std::string("synced"));
        std::string name = writer.currentFileName();
        testing::internal::CaptureStderr();
        writer.sync();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), format(c.expected, name.c_str()));
        writer.close();
    }
}

// Two flushes wait on a full disk: the failing writes release both, and their own
// barriers, run later, only remove them.
TEST_F(TraceLogTest, FailedWritesReleaseEveryPendingFlush) {
    setTraceFileSystemCalls(&seamCalls);
    TraceLog log;
    open(log);
    waitForWriter(log);
    // Every write fails from here on, so neither batch can be written while the flushes wait.
    diskFull = true;
    testing::internal::CaptureStderr();
    log.writeEvent(record("First"), "", false, true);
    ThreadFuture<Void> first = log.flush();
    log.writeEvent(record("Second"), "", false, true);
    ThreadFuture<Void> second = log.flush();
    // Both futures must be set within 30 seconds, since the failures release every pending flush.
    EXPECT_TRUE(returnsWithin(30, [&] {
        first.blockUntilSet();
        second.blockUntilSet();
    }));
    diskFull = false;
    // With space back, close writes both records, in order.
    log.close();
    (void)testing::internal::GetCapturedStderr();
    auto lines = linesOf(contentOf(onlyFile()));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[2].find("Type=\"First\""), std::string::npos);
    EXPECT_NE(lines[3].find("Type=\"Second\""), std::string::npos);
}

TEST(TraceLogBarrierList, TriggerAllCompletesEveryPendingBarrierAndLaterPopsOnlyRemoveThem) {
    Reference<TraceLog::BarrierList> list(new TraceLog::BarrierList());
    ThreadFuture<Void> first(Never{});
    ThreadFuture<Void> second(Never{});
    list->push(first);
    list->push(second);
    list->triggerAll();
    EXPECT_TRUE(first.isReady());
    EXPECT_TRUE(second.isReady());
    // triggeredCount counts the barriers completed early that are still in the list.
    EXPECT_EQ(list->triggeredCount(), 2);
    ThreadFuture<Void> third(Never{});
    list->push(third); // after the failure: not released by it
    // Each pop removes the oldest entry. For one already triggered it only lowers triggeredCount,
    // so the first two pops leave third pending, and the third pop completes it.
    list->pop();
    EXPECT_EQ(list->size(), 2);
    EXPECT_EQ(list->triggeredCount(), 1);
    list->pop();
    EXPECT_EQ(list->triggeredCount(), 0);
    EXPECT_FALSE(third.isReady());
    list->pop();
    EXPECT_TRUE(third.isReady());
    EXPECT_EQ(list->size(), 0);
    EXPECT_EQ(list->triggeredCount(), 0);
}

// ---------------------------------------------------------------------------------------
// Retention

TEST_F(TraceLogTest, CleanupKeepsNewestFilesUpToTheLimit) {
    auto make = [&](const std::string& name, size_t size) { std::ofstream(dir / name) << std::string(size, 'r'); };
    make("proc.1.aaaaaa.0.1.xml", 60);
    make("proc.2.aaaaaa.0.1.xml", 60);
    make("proc.3.aaaaaa.0.1.xml", 60);
    make("procx.1.aaaaaa.0.1.xml", 10); // a longer process name that begins with ours: selected too
    make("other.1.aaaaaa.0.1.xml", 500);
    make("proc.9.aaaaaa.0.1.txt", 500);
    // The writer is never opened; only cleanupTraceFiles runs, with a limit of 100 bytes. "other"
    // and the .txt file fall outside the selection by process name and extension, so they stay
    // whatever their size.
    FileTraceLogWriter writer(
        dir.path, "proc", dir / "proc.4.aaaaaa", "xml", "", 100, [] {}, Reference<ITraceLogIssuesReporter>(new IssuesList()));
    writer.cleanupTraceFiles();
    // Newest first: procx (11), proc.3 (61), proc.2 (61) reaches 100; proc.1 goes.
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{ "other.1.aaaaaa.0.1.xml",
                                         "proc.2.aaaaaa.0.1.xml",
                                         "proc.3.aaaaaa.0.1.xml",
                                         "proc.9.aaaaaa.0.1.txt",
                                         "procx.1.aaaaaa.0.1.xml" }));
}

TEST_F(TraceLogTest, SixtySixtySixtyAtOneHundredKeepsTwo) {
    for (const char* name : { "p.1.a.0.1.xml", "p.2.a.0.1.xml", "p.3.a.0.1.xml" })
        std::ofstream(dir / name) << std::string(60, 'r');
    FileTraceLogWriter writer(
        dir.path, "p", dir / "p.4.a", "xml", "", 100, [] {}, Reference<ITraceLogIssuesReporter>(new IssuesList()));
    // Newest first: p.3 alone stays under 100 and p.3 with p.2 reaches it, so p.2 is the last kept
    // and p.1 goes.
    writer.cleanupTraceFiles();
    EXPECT_EQ(dir.names(), (std::vector<std::string>{ "p.2.a.0.1.xml", "p.3.a.0.1.xml" }));
}

TEST_F(TraceLogTest, CleanupStripsThisProcessesPartialSuffixes) {
    std::ofstream(dir / "p.1.a.0.1.xml.part") << "x";
    std::ofstream(dir / "q.1.a.0.1.xml.part") << "x";
    FileTraceLogWriter writer(
        dir.path, "p", dir / "p.2.a", "xml", ".part", 1000, [] {}, Reference<ITraceLogIssuesReporter>(new IssuesList()));
    // Only the .part files of this process name, "p", lose the suffix; q's file stays as it is.
    // The 1000-byte limit deletes nothing.
    writer.cleanupTraceFiles();
    EXPECT_EQ(dir.names(), (std::vector<std::string>{ "p.1.a.0.1.xml", "q.1.a.0.1.xml.part" }));
}

// ---------------------------------------------------------------------------------------
// Closing never waits for ever on the writer thread.

TEST_F(TraceLogTest, CloseReturnsWhenTheSuffixRenameFails) {
    TraceLog log;
    open(log, 0, 0, ".part");
    log.writeEvent(record("BeforeRename"), "", false, true);
    flushAndWait(log);
    std::string partial = onlyFile();
    // Removing the partial file makes the rename at close fail. Close must still return and leave
    // the log closed.
    fs::remove(partial); // the rename at close fails and is logged from the writer thread
    EXPECT_TRUE(returnsWithin(10, [&] { log.close(); }));
    EXPECT_FALSE(log.isOpen());
}

TEST_F(TraceLogTest, CloseReturnsAfterARecordWithANul) {
    TraceLog log;
    open(log);
    log.writeEvent(record("Nul", { { "V", std::string("a\0b", 3) } }), "", false, true);
    EXPECT_TRUE(returnsWithin(10, [&] { log.close(); }));
    std::string text = contentOf(onlyFile());
    // The NUL byte in the value comes out as a space in the XML; close must not hang on it.
    EXPECT_NE(text.find("V=\"a b\""), std::string::npos);
}

// With FailingFormatter set, each flush and the close must return within 10 seconds, and a record
// after the first failure is still served.
TEST_F(TraceLogTest, AssertionOnTheWriterThreadDoesNotStopIt) {
    TraceLog log;
    log.setFormatter(Reference<ITraceLogFormatter>(new FailingFormatter()));
    open(log);
    log.writeEvent(record("Fails"), "", false, true);
    EXPECT_TRUE(returnsWithin(10, [&] { flushAndWait(log); }));
    log.writeEvent(record("FailsAgain"), "", false, true);
    EXPECT_TRUE(returnsWithin(10, [&] { flushAndWait(log); })); // the thread still serves
    EXPECT_TRUE(returnsWithin(10, [&] { log.close(); }));
}

// A formatter that cannot take records of the type "Unformattable"; the others are XML.
// One that appends before failing leaves part of a line in the writer's buffer.
class PickyFormatter final : public ITraceLogFormatter {
public:
    PickyFormatter(bool throwsError, bool appendsBeforeFailing)
      : throwsError(throwsError), appendsBeforeFailing(appendsBeforeFailing) {}
    const char* getExtension() const override { return xml.getExtension(); }
    const char* getHeader() const override { return xml.getHeader(); }
    const char* getFooter() const override { return xml.getFooter(); }
    // Goes through appendEvent, so both paths fail the same way on the Unformattable type.
    std::string formatEvent(const TraceEventFields& fields) const override {
        std::string out;
        appendEvent(out, fields);
        return out;
    }
    // For the Unformattable type it may append the start of a line, then throws either an Error
    // with io_error or a std::runtime_error. Every other type goes to the XML formatter, so the
    // file stays valid XML.
    void appendEvent(std::string& out, const TraceEventFields& fields) const override {
        std::string type;
        if (fields.tryGetValue("Type", type) && type == "Unformattable") {
            if (appendsBeforeFailing)
                out += "<Event Type=\"HalfWritten";
            if (throwsError)
                throw Error(error_code_io_error);
            throw std::runtime_error("cannot format");
        }
        xml.appendEvent(out, fields);
    }
    void addref() override { ++count; }
    void delref() override {
        if (--count == 0)
            delete this;
    }

private:
    XmlTraceLogFormatter xml;
    bool throwsError;
    bool appendsBeforeFailing;
    // Starts at 1; delref deletes the object when the count falls to 0.
    int count = 1;
};

// Regression: one record the formatter could not take cost its whole batch.
TEST_F(TraceLogTest, OneUnformattableRecordCostsOnlyItself) {
    struct Case {
        const char* what;
        bool throwsError;
        bool appendsBeforeFailing;
        int errorCode;
    };
    const Case cases[] = {
        { "an Error", true, false, error_code_io_error },
        { "another exception", false, false, error_code_unknown_error },
        { "an Error after part of the line", true, true, error_code_io_error },
        { "another exception after part of the line", false, true, error_code_unknown_error },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir files;
        {
            TraceLog log;
            log.setFormatter(Reference<ITraceLogFormatter>(new PickyFormatter(c.throwsError, c.appendsBeforeFailing)));
            log.open(files.path, "picky", "grp", "1700000000", 0, 0, {}, "");
            takeCapturedTraceEvents();
            // Record 50 alone is Unformattable. The other 99 must be written in order, and the
            // partial text "HalfWritten" must not reach the file.
            for (int i = 0; i < 100; ++i)
                log.writeEvent(record(i == 50 ? "Unformattable" : "Formattable", { { "N", std::to_string(i) } }), "", false, true);
            log.close();
        }
        auto names = files.names();
        ASSERT_EQ(names.size(), 1u);
        std::vector<int> written = numbersOf(contentOf(files / names[0]), "Formattable");
        EXPECT_EQ(contentOf(files / names[0]).find("HalfWritten"), std::string::npos);
        ASSERT_EQ(written.size(), 99u);
        for (int i = 0; i < 99; ++i)
            EXPECT_EQ(written[i], i < 50 ? i : i + 1);
        EXPECT_TRUE(xmlWellFormed(files / names[0]));
        auto reports = capturedOfType("TraceLogFormatError");
        ASSERT_EQ(reports.size(), 1u);
        // One report per batch, at Severity 40, with the skipped count and the type of the first
        // skipped record.
        EXPECT_EQ(eventField(reports[0], "Severity"), "40");
        EXPECT_EQ(eventField(reports[0], "ErrorCode"), std::to_string(c.errorCode));
        EXPECT_EQ(eventField(reports[0], "SkippedEventCount"), "1");
        EXPECT_EQ(eventField(reports[0], "FirstSkippedType"), "Unformattable");
    }
}

// ---------------------------------------------------------------------------------------
// Settings of the process log (not opened here).

TEST_F(TraceLogTest, FormatAndClockSelectorsTakeAnyLetterCase) {
    struct Case {
        const char* name;
        bool accepted;
        const char* extension;
    };
    // Case does not matter in names. After the refused YAML the extension reads xml, not the json
    // chosen just before.
    const Case formats[] = { { "JSON", true, "json" }, { "Xml", true, "xml" }, { "Json", true, "json" }, { "YAML", false, "xml" } };
    takeCapturedTraceEvents();
    for (const auto& c : formats) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validateTraceFormat(c.name), c.accepted);
        EXPECT_EQ(selectTraceFormatter(c.name), c.accepted);
        EXPECT_EQ(getTraceFormatExtension(), c.extension);
    }
    auto events = takeCapturedTraceEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(eventField(events[0], "Type"), "UnrecognizedTraceFormat");
    // The refused name is reported in lowercase, as "yaml".
    EXPECT_EQ(eventField(events[0], "format"), "yaml");

    EXPECT_TRUE(selectTraceClockSource("RealTime"));
    EXPECT_EQ(g_trace_clock.load(), TRACE_CLOCK_REALTIME);
    EXPECT_FALSE(validateTraceClockSource("Sundial"));
    EXPECT_FALSE(selectTraceClockSource("Sundial"));
    // A refused clock source leaves the clock as it was.
    EXPECT_EQ(g_trace_clock.load(), TRACE_CLOCK_REALTIME);
    events = takeCapturedTraceEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(eventField(events[0], "source"), "sundial");
    // Lowercase "now" is accepted as well.
    EXPECT_TRUE(selectTraceClockSource("now"));
    EXPECT_EQ(g_trace_clock.load(), TRACE_CLOCK_NOW);
}

// Counts its references on a plain int, as the formatters do; notes its destruction.
class CountedFormatter final : public ITraceLogFormatter {
public:
    ~CountedFormatter() { ++destroyed; }
    const char* getExtension() const override { return "counted"; }
    const char* getHeader() const override { return ""; }
    const char* getFooter() const override { return ""; }
    std::string formatEvent(const TraceEventFields&) const override { return std::string(); }
    void addref() override { ++count; }
    void delref() override {
        if (--count == 0)
            delete this;
    }
    // A plain int, so concurrent addref and delref would race; the check below needs it back at 1.
    int count = 1;
    // Relaxed: read after the threads that could touch the formatter were joined.
    static inline std::atomic<int> destroyed{ 0 };
};

// Regression: getTraceFormatExtension copied the formatter's reference out under the log's
// mutex and dropped it after; two threads raced on the plain count and freed the formatter
// the log still held.
TEST_F(TraceLogTest, FormatExtensionFromManyThreadsLeavesTheFormatterAlone) {
    // Four threads make 20000 calls each. Every call must read "counted", the formatter must never
    // be freed while the log holds it, and its count must return to 1. Replacing the formatter on
    // the global log then destroys it exactly once.
    const int destroyedBefore = CountedFormatter::destroyed.load(std::memory_order_relaxed);
    auto* counted = new CountedFormatter();
    g_traceLog.setFormatter(Reference<ITraceLogFormatter>(counted));
    std::vector<std::thread> readers;
    std::atomic<int> wrong{ 0 };
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&wrong] {
            for (int i = 0; i < 20000; ++i)
                if (getTraceFormatExtension() != "counted")
                    wrong.fetch_add(1, std::memory_order_relaxed);
        });
    }
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(std::memory_order_relaxed), 0);
    ASSERT_EQ(CountedFormatter::destroyed.load(std::memory_order_relaxed), destroyedBefore);
    EXPECT_EQ(counted->count, 1);
    g_traceLog.setFormatter(Reference<ITraceLogFormatter>(new XmlTraceLogFormatter()));
    EXPECT_EQ(CountedFormatter::destroyed.load(std::memory_order_relaxed), destroyedBefore + 1);
}

TEST_F(TraceLogTest, MisusedSettingsFailTheirAssertions) {
    TraceLog log;
    log.addUniversalTraceField("Once", "1");
    // A universal field name may be set once; a second value for it fails with internal_error, as
    // does removing a role never added.
    EXPECT_EQ(thrownErrorCode([&] { log.addUniversalTraceField("Once", "2"); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([&] { log.removeRole("absent"); }), error_code_internal_error);
    log.addRole("r");
    log.removeRole("r");
    // Adding and then removing the only role leaves an empty roles string.
    EXPECT_EQ(log.mutateRoleInfo().rolesString, "");
    EXPECT_FALSE(log.isLocalAddressSet());
    log.setLocalAddress(NetworkAddress(IPAddress(0x7f000001u), 1));
    EXPECT_TRUE(log.isLocalAddressSet());
    open(log);
    // Opening a log that is open, or one already closed, fails; a second close does nothing.
    EXPECT_EQ(thrownErrorCode([&] { open(log); }), error_code_internal_error);
    log.close();
    log.close(); // closed: nothing
    EXPECT_EQ(thrownErrorCode([&] { open(log); }), error_code_internal_error);
}

// The process name comes from outside text (a base name, an identifier): whatever it
// holds, the files stay in the log directory.
TEST_F(TraceLogTest, ProcessNamesWithSlashesStayInTheDirectory) {
    // The names climb out with "..", reach into a subdirectory or start with "/". Whatever they
    // hold, the outer directory must contain only "logs", and "logs" exactly one regular file.
    const std::vector<std::string> names = { "../up.0.0.0.0.id", "a/b.0.0.0.0.id", "/abs.0.0.0.0.id", "x.0.0.0.0./../.." };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ScratchDir outer;
        std::string inner = outer / "logs";
        ASSERT_TRUE(fs::create_directory(inner));
        {
            TraceLog log;
            log.open(inner, name, "grp", "1700000000", 0, 10485760, {}, ".part");
            log.writeEvent(record("Here"), "", false, true);
            log.close();
        }
        EXPECT_EQ(outer.names(), std::vector<std::string>{ "logs" });
        size_t inside = 0;
        for (const auto& entry : fs::directory_iterator(inner)) {
            EXPECT_TRUE(entry.is_regular_file()) << entry.path();
            ++inside;
        }
        EXPECT_EQ(inside, 1u);
    }
}

TEST(TraceFileBaseName, AddressIdentifierAndProcessId) {
    NetworkAddress v4(IPAddress(0x0a000001u), 4500);
    // Sixteen zero bytes with the last set to 1 make the IPv6 address ::1, which appears in the
    // name as "__1": its colons become underscores.
    IPAddress::IPAddressStore v6bytes{};
    v6bytes[15] = 1;
    NetworkAddress v6{ IPAddress(v6bytes), 4501 };
    EXPECT_EQ(traceFileBaseName({}, "trace", ""), "trace.0.0.0.0." + std::to_string(getpid()));
    EXPECT_EQ(traceFileBaseName({}, "trace", "id"), "trace.0.0.0.0.id");
    // With an IPv4 address the port is used when the identifier is empty, and the identifier
    // otherwise.
    EXPECT_EQ(traceFileBaseName(v4, "trace", ""), "trace.10.0.0.1.4500");
    EXPECT_EQ(traceFileBaseName(v4, "trace", "id"), "trace.10.0.0.1.id");
    EXPECT_EQ(traceFileBaseName(v6, "trace", ""), "trace.__1.4501");
}

} // namespace
