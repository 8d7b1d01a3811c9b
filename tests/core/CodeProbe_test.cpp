// flow-test-label: cross-thread
#include "flow/CodeProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/Trace.h"
#include "flow/flow.h"
#include "support/TestHelpers.h"

// Probe sites of this file. Each registers at static initialisation, whether
// or not a test reaches it.
void reachCountedSite() { CODE_PROBE(true, "probe test: counted"); }
// The probe sits on the line just above, so `__LINE__ - 1` is its line. The tests compare `line()`
// and the "Line" event field against this value, so the site and this constant must stay on
// adjacent lines.
constexpr unsigned countedSiteLine = __LINE__ - 1;

// Holds a probe in a static member function that takes parameters.
// `FunctionNamesComeFromTheMarkerType` expects the listed name to keep both the class scope and
// the parameter types.
struct ProbeHost {
    static void reach(int, long long) { CODE_PROBE(true, "probe test: member function"); }
};

// The probe's `condition()` is the argument text "reachIt". `FalseConditionRecordsNoHit` calls
// this with false and then true, to show that only a true condition adds a hit.
void conditionalSite(bool reachIt) { CODE_PROBE(reachIt, "probe test: conditional"); }

// No test calls this function, so the site stays unhit. `MissedProbesAreReportedOncePerLocation`
// expects its missed event to carry Rare="1" because of the rare decoration.
void neverReachedRareSite() { CODE_PROBE(true, "probe test: never reached", probe::decoration::rare); }
constexpr unsigned neverReachedRareLine = __LINE__ - 1;

// Two probes on one line share a location.
// clang-format off
void sameLineSites() { CODE_PROBE(true, "probe test: same line first"); CODE_PROBE(true, "probe test: same line second"); }
constexpr unsigned sameLineSitesLine = __LINE__ - 1;
// clang-format on

void raceSite() { CODE_PROBE(true, "probe test: raced"); }

// One comment used at two lines of one file: reported by the printers' check.
void duplicateCommentFirst() { CODE_PROBE(true, "probe test: duplicated comment"); }
// Repeats the previous line's comment within the same file. The XML test expects one ERROR line
// that names this site and the earlier one.
void duplicateCommentSecond() { CODE_PROBE(true, "probe test: duplicated comment"); }
// Each constant sits two lines below its own site, so `__LINE__ - 2` here gives the first
// duplicate's line, and on the next line gives the second's. Inserting a line between them shifts
// both.
constexpr unsigned duplicateCommentFirstLine = __LINE__ - 2;
constexpr unsigned duplicateCommentSecondLine = __LINE__ - 2;

namespace {

// This is the path that `filename()` reports once the source root is stripped. Every filter below
// matches on it, so moving or renaming this file means changing it.
const std::string thisFile = "tests/core/CodeProbe_test.cpp";

// Walks the whole registry and keeps this file's probes in registry order. The first test checks
// that this order never goes down by line.
std::vector<const probe::ICodeProbe*> probesOfThisFile() {
    std::vector<const probe::ICodeProbe*> result;
    for (const probe::ICodeProbe* p : probe::detail::registeredProbes())
        if (p->filename() == thisFile)
            result.push_back(p);
    return result;
}

// Returns the first probe of this file whose comment matches, or nullptr. For the two
// duplicated-comment sites, it returns whichever one the registry lists first.
const probe::ICodeProbe* probeWithComment(const std::string& comment) {
    for (const probe::ICodeProbe* p : probesOfThisFile())
        if (comment == p->comment())
            return p;
    return nullptr;
}

// "CodeCoverage" events of this file's probes written since the last call.
std::vector<CapturedTraceEvent> coverageEventsOfThisFile() {
    // Drains the whole capture buffer, so events of other types and other files are thrown away
    // too. A test that needs a clean window calls `takeCapturedTraceEvents()` first.
    std::vector<CapturedTraceEvent> result;
    for (CapturedTraceEvent& e : takeCapturedTraceEvents())
        if (eventField(e, "Type") == "CodeCoverage" && eventField(e, "File") == thisFile)
            result.push_back(std::move(e));
    return result;
}

// Splits on '\n' and drops the separators. "a\nb\n" yields {"a","b"} with no empty last entry,
// because the loop ends once start reaches the size. "a\n\nb" keeps its empty middle line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

// All nine sites above register before main, whether or not they are reached. Adding a
// `CODE_PROBE` to this file changes this 9 and the 8 in the JSON test.
TEST(CodeProbe, SitesOfAFileRegisterAtStartUpInLineOrder) {
    auto probes = probesOfThisFile();
    GTEST_ASSERT_EQ(probes.size(), 9u);
    for (size_t i = 1; i < probes.size(); ++i)
        EXPECT_LE(probes[i - 1]->line(), probes[i]->line());
    const probe::ICodeProbe* counted = probeWithComment("probe test: counted");
    ASSERT_TRUE(counted != nullptr);
    EXPECT_EQ(counted->line(), countedSiteLine);
    // `condition()` is the condition expression as written in the source, not its value.
    EXPECT_STREQ(counted->condition(), "true");
    EXPECT_STREQ(probeWithComment("probe test: conditional")->condition(), "reachIt");
    // The path as the compiler gave it ends with the relative one.
    EXPECT_TRUE(std::string(counted->filePath()).ends_with(thisFile));
    EXPECT_TRUE(std::string(counted->compilationUnit()).ends_with(thisFile));
    // A probe without decorations is traced, is not deduplicated, and is expected in both the Net2
    // and Simulation contexts.
    EXPECT_TRUE(counted->shouldTrace());
    EXPECT_FALSE(counted->deduplicate());
    EXPECT_TRUE(counted->expectInContext(probe::ExecutionContext::Net2));
    EXPECT_TRUE(counted->expectInContext(probe::ExecutionContext::Simulation));
}

TEST(CodeProbe, ThreeHitsWriteOneCoveredEvent) {
    // Throws away events that earlier tests left in the buffer.
    takeCapturedTraceEvents();
    const probe::ICodeProbe* counted = probeWithComment("probe test: counted");
    ASSERT_TRUE(counted != nullptr);
    // Hit counts live for the whole process. `MissedProbesAreReportedOncePerLocation` also reaches
    // this site, so `before` depends on test order.
    const unsigned before = counted->hitCount();
    for (int i = 0; i < 3; ++i)
        reachCountedSite();
    EXPECT_EQ(counted->hitCount(), before + 3);
    EXPECT_TRUE(counted->wasHit());

    auto events = coverageEventsOfThisFile();
    // Only a site's first hit writes a "CodeCoverage" event. If an earlier test already hit it,
    // these three hits write none.
    if (before == 0) {
        GTEST_ASSERT_EQ(events.size(), 1u);
        const CapturedTraceEvent& e = events[0];
        EXPECT_EQ(eventField(e, "Line"), std::to_string(countedSiteLine));
        EXPECT_EQ(eventField(e, "Condition"), "true");
        EXPECT_EQ(eventField(e, "Covered"), "1");
        EXPECT_EQ(eventField(e, "Comment"), "probe test: counted");
        std::string rare;
        // An undecorated probe leaves out the Rare field entirely rather than writing 0.
        EXPECT_FALSE(e.fields.tryGetValue("Rare", rare));
        // The details come in this order.
        std::vector<std::string> keys;
        // Only the five detail keys are collected, so fields such as Type or Severity can be
        // placed anywhere without failing the order check.
        for (const auto& [key, value] : e.fields)
            if (key == "File" || key == "Line" || key == "Condition" || key == "Covered" || key == "Comment")
                keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{ "File", "Line", "Condition", "Covered", "Comment" }));
    } else {
        EXPECT_TRUE(events.empty());
    }
}

TEST(CodeProbe, FalseConditionRecordsNoHit) {
    const probe::ICodeProbe* conditional = probeWithComment("probe test: conditional");
    ASSERT_TRUE(conditional != nullptr);
    const unsigned before = conditional->hitCount();
    conditionalSite(false);
    EXPECT_EQ(conditional->hitCount(), before);
    conditionalSite(true);
    EXPECT_EQ(conditional->hitCount(), before + 1);
}

// `raceSite` is called only here, so the site must still be unhit when this test starts. Running
// the test a second time in one process fails at this assertion.
TEST(CodeProbe, TwoThreadsOnAFreshSiteWriteOneEvent) {
    const probe::ICodeProbe* raced = probeWithComment("probe test: raced");
    ASSERT_TRUE(raced != nullptr);
    ASSERT_FALSE(raced->wasHit());
    takeCapturedTraceEvents();
    // Both threads spin on `go` until it is released, so they start together and contend for the
    // first hit. The release store pairs with the acquire load.
    std::atomic<bool> go{ false };
    auto body = [&] {
        while (!go.load(std::memory_order_acquire))
            std::this_thread::yield();
        for (int i = 0; i < 500; ++i)
            raceSite();
    };
    std::thread a(body), b(body);
    go.store(true, std::memory_order_release);
    a.join();
    b.join();
    // 2 threads × 500 calls: the counter must have lost none of the 1000 increments.
    EXPECT_EQ(raced->hitCount(), 1000u);
    int covered = 0;
    for (const auto& e : coverageEventsOfThisFile())
        covered += eventField(e, "Comment") == "probe test: raced" ? 1 : 0;
    // Exactly one covered event, even though two threads raced to record the first hit.
    EXPECT_EQ(covered, 1);
}

TEST(CodeProbe, FunctionNamesComeFromTheMarkerType) {
    // Each name comes from the type of a marker declared inside the function. That is why the
    // static member keeps its class scope and every name keeps its parameters.
    EXPECT_EQ(probeWithComment("probe test: member function")->function(), "ProbeHost::reach(int, long long)");
    EXPECT_EQ(probeWithComment("probe test: counted")->function(), "reachCountedSite()");
    EXPECT_EQ(probeWithComment("probe test: conditional")->function(), "conditionalSite(bool)");
}

// Regression: g++ names a marker declared in a coroutine body after the
// coroutine's frame type, which its demangler rejects; the listing of every
// probe then failed with an internal error.
TEST(CodeProbe, FunctionNameOfAMarkerInACoroutineBody) {
    // Each case pairs a type name passed straight to `functionNameFromInnerType` with the function
    // name it must produce.
    struct Case {
        const char* typeName;
        std::string expected;
    };
    const Case cases[] = {
        { "ZN8FlowLock9takeActorEPZNS_9takeActorEPS_12TaskPrioritylE47_ZN8FlowLock9takeActorEPS_12TaskPriorityl."
          "Frame.actorE12FileType2126",
          "FlowLock::takeActor(FlowLock*, TaskPriority, long)" },
        { "Z3runPZ3runvE14_Z3runv.Frame.actorE9FileType7_0", "run()" },
        // Demanglable names keep their parameters.
        { "Z8reachAlliE9FileType9", "reachAll(int)" },
    };
    for (const Case& c : cases) {
        // Prints the input type name with any failure.
        SCOPED_TRACE(c.typeName);
        EXPECT_EQ(probe::functionNameFromInnerType(c.typeName), c.expected);
    }
}

// The lock's probe sits in the header that defines the lock, in a member
// coroutine whose parameters are part of its listed name.
TEST(CodeProbe, TheLockProbeNamesItsHeaderAndItsSignature) {
    // Searches the whole program's registry for the exact comment text. If several match, the last
    // one wins.
    const probe::ICodeProbe* lockProbe = nullptr;
    for (const probe::ICodeProbe* p : probe::detail::registeredProbes()) {
        if (std::string(p->comment()) ==
            "If we get cancelled here, we are holding the lock but the caller doesn't know, so release it")
            lockProbe = p;
    }
    ASSERT_NE(lockProbe, nullptr);
    // Even a probe in a header included by other units reports its path relative to the source
    // root.
    EXPECT_EQ(lockProbe->filename(), "flow/include/flow/genericactors.h");
    EXPECT_EQ(lockProbe->function(), "FlowLock::takeActor(TaskPriority, long long)");
    // The probe is unconditional, so its condition text is "true".
    EXPECT_STREQ(lockProbe->condition(), "true");
}

// With no ':' there is no scope to cut at, so the function raises `internal_error` instead of
// returning. `ADD_FAILURE` catches the case where it returns normally.
TEST(CodeProbe, FunctionNameWithoutColonIsAnInternalError) {
    try {
        probe::functionNameFromInnerType("NoScopeHere");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_internal_error);
    }
}

TEST(CodeProbe, FilenameDropsTheSourceRootAndOneLeadingSlash) {
    // This file's path as the compiler gives it begins with the source root.
    const std::string full = __FILE__;
    // Removes "/" plus the relative path from the end of `__FILE__`. For example,
    // "/src/tests/core/CodeProbe_test.cpp" gives root "/src".
    const std::string root = full.substr(0, full.size() - thisFile.size() - 1);
    struct Case {
        std::string path, expected;
    };
    // A path under the root loses the root and the separator after it. Any other path loses at
    // most one leading '/', so "//twice.cpp" keeps its second slash.
    const Case cases[] = {
        { root + "/flow/flow.cpp", "flow/flow.cpp" },
        { "/elsewhere/x.cpp", "elsewhere/x.cpp" },
        { "relative/x.cpp", "relative/x.cpp" },
        { "//twice.cpp", "/twice.cpp" },
        // No longer than the root: kept, less one leading '/'. The root is
        // relative when the compiler was given relative paths (ccache's
        // base_dir does that).
        { root, root.starts_with('/') ? root.substr(1) : root },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(probe::detail::relativeToSourceRoot(c.path), c.expected);
    }
}

// Equality looks only at filename and line. The two same-line probes have different comments yet
// compare equal, and the counted site differs by line.
TEST(CodeProbe, EqualityIsFilenameAndLine) {
    const probe::ICodeProbe* first = probeWithComment("probe test: same line first");
    const probe::ICodeProbe* second = probeWithComment("probe test: same line second");
    const probe::ICodeProbe* counted = probeWithComment("probe test: counted");
    ASSERT_TRUE(first && second && counted);
    EXPECT_TRUE(*first == *second);
    EXPECT_FALSE(*first != *second);
    EXPECT_TRUE(*first != *counted);
}

TEST(CodeProbe, SeverityComesFromTheKnobWhenItIsAKnownSeverity) {
    // The knob is process-wide, so it is saved here and set back after the loop.
    const int saved = FLOW_KNOBS->CODE_COV_TRACE_EVENT_SEVERITY;
    const probe::ICodeProbe* counted = probeWithComment("probe test: counted");
    struct Case {
        int knob;
        std::string severity;
    };
    // The values 7 and -1 are not accepted as severities and fall back to 10. The values 10, 20
    // and 40 are used as given.
    const Case cases[] = { { 7, "10" }, { -1, "10" }, { 40, "40" }, { 20, "20" }, { 10, "10" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knob);
        FLOW_KNOBS->CODE_COV_TRACE_EVENT_SEVERITY = c.knob;
        takeCapturedTraceEvents();
        // `trace(true)` writes a covered event directly, whatever the earlier hits were, so each
        // case expects exactly one event.
        counted->trace(true);
        auto events = coverageEventsOfThisFile();
        GTEST_ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(eventField(events[0], "Severity"), c.severity);
    }
    FLOW_KNOBS->CODE_COV_TRACE_EVENT_SEVERITY = saved;
}

TEST(CodeProbe, MissedProbesAreReportedOncePerLocation) {
    // Hits the counted site whatever the test order, so it must not show up as missed.
    reachCountedSite();
    takeCapturedTraceEvents();
    probe::traceMissedProbes(Optional<probe::ExecutionContext>());
    std::vector<CapturedTraceEvent> missed;
    // Missed reports are the "CodeCoverage" events with Covered "0".
    for (auto& e : coverageEventsOfThisFile())
        if (eventField(e, "Covered") == "0")
            missed.push_back(std::move(e));

    auto countAt = [&](unsigned line) {
        return std::count_if(missed.begin(), missed.end(), [&](const CapturedTraceEvent& e) {
            return eventField(e, "Line") == std::to_string(line);
        });
    };
    EXPECT_EQ(countAt(countedSiteLine), 0);
    EXPECT_EQ(countAt(neverReachedRareLine), 1);
    // Both probes on that line are unhit, yet the line is reported once, because reports are per
    // location.
    EXPECT_EQ(countAt(sameLineSitesLine), 1);
    for (const auto& e : missed) {
        if (eventField(e, "Line") == std::to_string(neverReachedRareLine)) {
            EXPECT_EQ(eventField(e, "Rare"), "1");
            EXPECT_EQ(eventField(e, "Comment"), "probe test: never reached");
        }
    }
    // In registry order: by line within this file.
    for (size_t i = 1; i < missed.size(); ++i)
        EXPECT_LE(std::stoul(eventField(missed[i - 1], "Line")), std::stoul(eventField(missed[i], "Line")));
}

// Expected output, in order: an ERROR line for each duplicated comment, then the XML header, then
// one Case per registered probe in registry order, then one Input per probe. The expected lines
// are built from the registry itself, so this checks the layout and escaping-free format.
TEST(CodeProbe, XmlListsEveryProbeAsCaseAndInput) {
    testing::internal::CaptureStdout();
    probe::ICodeProbe::printProbesXML();
    const std::vector<std::string> lines = linesOf(testing::internal::GetCapturedStdout());

    const auto all = probe::detail::registeredProbes();
    std::vector<std::string> expected;
    for (const probe::ICodeProbe* p : all) {
        std::string file(p->filename());
        // Only this file's second duplicate gets an ERROR line, and it names the first. Because no
        // other ERROR line is allowed, a repeated comment anywhere in the program fails this test.
        if (file == thisFile && std::string(p->comment()) == "probe test: duplicated comment" &&
            p->line() == duplicateCommentSecondLine) {
            expected.push_back("ERROR (" + file + ":" + std::to_string(duplicateCommentSecondLine) +
                               "): probe test: duplicated comment isn't unique in file " + file +
                               ". Previously seen here: " + file + ":" + std::to_string(duplicateCommentFirstLine));
        }
    }
    expected.push_back("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    expected.push_back("<CoverageTool>");
    expected.push_back("\t<CoverageCases>");
    for (const probe::ICodeProbe* p : all)
        expected.push_back("\t\t<Case File=\"" + std::string(p->filename()) + "\" Line=\"" + std::to_string(p->line()) +
                           "\" Comment=\"" + p->comment() + "\" Condition=\"" + p->condition() + "\"/>");
    expected.push_back("\t</CoverageCases>");
    expected.push_back("\t<Inputs>");
    // Input repeats the file name once per probe, not once per file.
    for (const probe::ICodeProbe* p : all)
        expected.push_back("\t\t<Input>" + std::string(p->filename()) + "</Input>");
    expected.push_back("\t</Inputs>");
    expected.push_back("</CoverageTool>");
    EXPECT_EQ(lines, expected);
}

TEST(CodeProbe, JsonListsEachLocationOnceForAcceptedContexts) {
    testing::internal::CaptureStdout();
    // "NET2" and "all" are context names the printer accepts. Each location is printed once, and
    // the first probe at a location is the one printed.
    probe::ICodeProbe::printProbesJSON({ "NET2", "all" });
    const std::vector<std::string> lines = linesOf(testing::internal::GetCapturedStdout());

    std::vector<std::string> jsonLines;
    // The prefix keeps only JSON lines of this file, whatever else is printed.
    for (const std::string& line : lines)
        if (line.starts_with("{ \"File\": \"" + thisFile + "\""))
            jsonLines.push_back(line);
    // Nine probes, two of which share a location.
    EXPECT_EQ(jsonLines.size(), 8u);
    // The exact field order and spacing of one line, including the Function field.
    const std::string memberLine = "{ \"File\": \"" + thisFile + "\", \"Line\": " +
                                   std::to_string(probeWithComment("probe test: member function")->line()) +
                                   ", \"Comment\": \"probe test: member function\", \"Condition\": \"true\", "
                                   "\"Function\": \"ProbeHost::reach(int, long long)\" }";
    EXPECT_NE(std::find(jsonLines.begin(), jsonLines.end(), memberLine), jsonLines.end());
    // The second probe on the shared line is never printed, because its location was already
    // listed.
    EXPECT_EQ(std::count_if(jsonLines.begin(),
                            jsonLines.end(),
                            [](const std::string& l) { return l.find("same line second") != std::string::npos; }),
              0);
}

TEST(CodeProbe, JsonRejectsAnUnknownContextBeforePrintingProbes) {
    testing::internal::CaptureStdout();
    int code = 0;
    try {
        // The pair includes an unknown context name, so validation must throw before any probe is
        // printed.
        probe::ICodeProbe::printProbesJSON({ "net2", "net3" });
    } catch (const Error& e) {
        code = e.code();
    }
    // The read sits outside the try block, so stdout capture always ends, even after the throw.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, error_code_invalid_option_value);
    EXPECT_EQ(out.find("{ \"File\""), std::string::npos);
}

TEST(CodeProbe, LargeFormatResultIsProbedInVsformat) {
    // This probe lives in `flow/flow.cpp`. It is found by its comment, and the last match wins.
    const probe::ICodeProbe* large = nullptr;
    for (const probe::ICodeProbe* p : probe::detail::registeredProbes())
        if (std::string(p->comment()) == "large format result")
            large = p;
    ASSERT_TRUE(large != nullptr);
    EXPECT_EQ(large->filename(), "flow/flow.cpp");
    EXPECT_TRUE(large->function().starts_with("vsformat(")) << large->function();

    const unsigned before = large->hitCount();
    takeCapturedTraceEvents();
    // A 100000-character result is large enough to reach the probe in `vsformat`.
    const std::string text = format("%s", std::string(100000, 'x').c_str());
    EXPECT_EQ(text.size(), 100000u);
    EXPECT_EQ(large->hitCount(), before + 1);
    int covered = 0;
    for (const auto& e : takeCapturedTraceEvents())
        covered += eventField(e, "Type") == "CodeCoverage" && eventField(e, "Comment") == "large format result";
    // As with any site, only the first-ever hit in this process writes the covered event.
    EXPECT_EQ(covered, before == 0 ? 1 : 0);
}
