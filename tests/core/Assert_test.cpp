#include "flow/Error.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Arena.h"
#include "flow/Knobs.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "flow/flow.h"
#include "support/TestHelpers.h"

namespace {

// The keys of `fields` that appear in `wanted`, in record order.
std::vector<std::string> keysAmong(const TraceEventFields& fields, const std::vector<std::string>& wanted) {
    // The outer loop walks the record, so the result follows record order, not the order of
    // `wanted`. For example, a record with Error, Line, File and wanted {File, Error} gives
    // {Error, File}. A key listed twice in `wanted` is pushed twice.
    std::vector<std::string> keys;
    for (const auto& [key, value] : fields) {
        for (const auto& w : wanted) {
            if (key == w)
                keys.push_back(key);
        }
    }
    return keys;
}

// When the body returns normally, threw stays false and code stays -1. The body sets continued
// only once control has passed the assertion.
struct Outcome {
    bool threw = false;
    int code = -1;
    bool continued = false;
    std::string standardError;
    std::vector<TraceEventFields> events;

    // The Type field of each captured event, in the order the events were taken.
    std::vector<std::string> types() const {
        std::vector<std::string> result;
        for (const auto& e : events)
            result.push_back(field(e, "Type"));
        return result;
    }
};

// Runs `body`, which sets `continued` when control passes the assertion, and collects
// what it printed to standard error, what it logged and what it threw.
Outcome capture(const std::function<void(bool& continued)>& body) {
    // Events and output from earlier code must not count. This call discards pending events and
    // the flush pushes out buffered stderr before capture starts.
    Outcome outcome;
    takeCapturedTraceEvents();
    fflush(stderr);
    ::testing::internal::CaptureStderr();
    // Only Error is caught. Any other exception leaves capture and fails the test that called it.
    try {
        body(outcome.continued);
    } catch (const Error& e) {
        outcome.threw = true;
        outcome.code = e.code();
    }
    // Flushing before reading makes sure that anything the body wrote to stderr is in the captured
    // text.
    fflush(stderr);
    outcome.standardError = ::testing::internal::GetCapturedStderr();
    for (auto& captured : takeCapturedTraceEvents())
        outcome.events.push_back(captured.fields);
    return outcome;
}

// The report's last line is two blanks, the backtrace and a newline.
void expectBacktraceLine(const std::string& rest) {
    // More than three characters means two blanks, a newline and at least one backtrace character.
    GTEST_ASSERT_GT(rest.size(), 3u);
    EXPECT_EQ(rest.substr(0, 2), "  ");
    // A non-blank third character means the indent is exactly two blanks.
    EXPECT_NE(rest[2], ' ');
    EXPECT_EQ(rest.back(), '\n');
    // The only newline is the last character, so the backtrace takes exactly one line.
    EXPECT_EQ(rest.find('\n'), rest.size() - 1);
}

class AssertTest : public ::testing::Test {
protected:
    // gtest runs TearDown even after a failed expectation, so the saved knob value always comes
    // back.
    void SetUp() override {
        savedDisableAsserts = FLOW_KNOBS->DISABLE_ASSERTS;
        FLOW_KNOBS->DISABLE_ASSERTS = 0;
    }
    void TearDown() override { FLOW_KNOBS->DISABLE_ASSERTS = savedDisableAsserts; }

    // Checks the event pair that every failed assertion logs. It also checks which of the optional
    // keys are present and the order in which they appear.
    void expectInternalErrorEvents(const Outcome& outcome, const std::vector<std::string>& order) {
        EXPECT_EQ(outcome.types(), (std::vector<std::string>{ "InternalError", "SystemError" }));
        // Returns early when the count is wrong, so the indexing below stays in range; the type
        // check above has already reported the mismatch.
        if (outcome.events.size() != 2)
            return;
        const auto& internal = outcome.events[0];
        EXPECT_EQ(field(internal, "Severity"), "40");
        EXPECT_EQ(field(internal, "ErrorKind"), "BugDetected");
        EXPECT_EQ(field(internal, "Error"), "internal_error");
        EXPECT_EQ(field(internal, "ErrorDescription"), "An internal error occurred");
        EXPECT_EQ(field(internal, "ErrorCode"), "4100");
        EXPECT_NE(field(internal, "Backtrace"), "<missing Backtrace>");
        // `order` lists only the keys this form should log. A plain condition has no LeftValue or
        // RightValue, and a comparison has both between FailedAssertion and File.
        EXPECT_EQ(keysAmong(internal,
                            { "Error",
                              "ErrorDescription",
                              "ErrorCode",
                              "FailedAssertion",
                              "LeftValue",
                              "RightValue",
                              "File",
                              "Line",
                              "Backtrace" }),
                  order);
        EXPECT_EQ(field(outcome.events[1], "Severity"), "40");
        EXPECT_EQ(field(outcome.events[1], "ErrorCode"), "4100");
    }

    int savedDisableAsserts = 0;
};

TEST_F(AssertTest, FailedAssertReportsLogsAndThrowsInternalError) {
    // On the next line, __LINE__ and ASSERT share one source line, so `line` equals the line the
    // report names.
    int x = 0;
    // clang-format off
    const int line = __LINE__; Outcome outcome = capture([&](bool& continued) { ASSERT(x > 0); continued = true; });
    // clang-format on
    EXPECT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.code, error_code_internal_error);
    // continued false shows that the throw happened before the statement after ASSERT.
    EXPECT_FALSE(outcome.continued);
    // The first report line must match byte for byte; what follows it must be exactly one
    // backtrace line.
    std::string header = format("Assertion x > 0 failed @ %s %d:\n", __FILE__, line);
    GTEST_ASSERT_EQ(outcome.standardError.substr(0, header.size()), header);
    expectBacktraceLine(outcome.standardError.substr(header.size()));

    expectInternalErrorEvents(
        outcome,
        { "Error", "ErrorDescription", "ErrorCode", "FailedAssertion", "File", "Line", "Backtrace" });
    if (!outcome.events.empty()) {
        EXPECT_EQ(field(outcome.events[0], "FailedAssertion"), "x > 0");
        EXPECT_EQ(field(outcome.events[0], "File"), __FILE__);
        EXPECT_EQ(field(outcome.events[0], "Line"), std::to_string(line));
    }
}

TEST_F(AssertTest, ConditionIsEvaluatedOnce) {
    int evaluations = 0;
    // This holds with evaluations going from 0 to 1. The failing call below takes it from 1 to 2,
    // so the report does not evaluate the condition again.
    ASSERT(++evaluations == 1);
    EXPECT_EQ(evaluations, 1);
    Outcome outcome = capture([&](bool&) { ASSERT(++evaluations == 0); });
    EXPECT_TRUE(outcome.threw);
    EXPECT_EQ(evaluations, 2);
    int lhs = 0;
    // lhs ends at 1, not 2, so the comparison form also evaluates each operand once.
    ASSERT_EQ(++lhs, 1);
    EXPECT_EQ(lhs, 1);
}

TEST_F(AssertTest, DisableAssertsSilencesOneLineOrAll) {
    // clang-format off
    const int line = __LINE__; auto plain = [](bool& continued) { int x = 0; ASSERT(x > 0); continued = true; };
    const int compareLine = __LINE__; auto compare = [](bool& continued) { int a = 3; ASSERT_EQ(a, 4); continued = true; };
    // clang-format on
    struct DisableCase {
        const char* label;
        int disableAsserts;
        bool silenced;
    };
    // 0 disables nothing, a matching line disables that assertion, a different line does not, and
    // -1 disables every assertion.
    const DisableCase cases[] = {
        { "0", 0, false },
        { "this line", line, true },
        { "another line", line + 100, false },
        { "all", -1, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FLOW_KNOBS->DISABLE_ASSERTS = c.disableAsserts;
        Outcome outcome = capture(plain);
        EXPECT_EQ(outcome.threw, !c.silenced);
        EXPECT_EQ(outcome.continued, c.silenced);
        // A silenced assertion writes nothing at all: no output, no events and no throw.
        EXPECT_EQ(outcome.standardError.empty(), c.silenced);
        EXPECT_EQ(outcome.events.empty(), c.silenced);

        // The comparison forms consult the knob the same way, by their own line.
        FLOW_KNOBS->DISABLE_ASSERTS = c.disableAsserts == line ? compareLine : c.disableAsserts;
        // For the "this line" case, the knob now holds compareLine, so the comparison is silenced
        // just as the plain form was.
        outcome = capture(compare);
        EXPECT_EQ(outcome.threw, !c.silenced);
        EXPECT_EQ(outcome.continued, c.silenced);
        EXPECT_EQ(outcome.events.empty(), c.silenced);
    }
}

// Neither form consults DISABLE_ASSERTS. Each one throws and reports under 0, under -1 and under
// its own line.
TEST_F(AssertTest, UnconditionalFormsIgnoreDisableAsserts) {
    // clang-format off
    const int alwaysLine = __LINE__; auto always = [](bool& continued) { ASSERT_ALWAYS(false); continued = true; };
    // continued is false on entry, so the condition always holds and UNREACHABLE runs on every
    // call.
    const int unreachableLine = __LINE__; auto unreachable = [](bool& continued) { if (!continued) UNREACHABLE(); continued = true; };
    // clang-format on
    struct UnconditionalCase {
        const char* label;
        std::function<void(bool&)> body;
        int line;
        const char* text;
    };
    const UnconditionalCase cases[] = {
        { "ASSERT_ALWAYS", always, alwaysLine, "false" },
        { "UNREACHABLE", unreachable, unreachableLine, "unreachable" },
    };
    for (const auto& c : cases) {
        // Each knob value is tried in turn, including the form's own line, which would silence a
        // plain ASSERT.
        for (int disableAsserts : { 0, -1, c.line }) {
            SCOPED_TRACE(std::string(c.label) + " with DISABLE_ASSERTS " + std::to_string(disableAsserts));
            FLOW_KNOBS->DISABLE_ASSERTS = disableAsserts;
            Outcome outcome = capture(c.body);
            EXPECT_TRUE(outcome.threw);
            EXPECT_EQ(outcome.code, 4100);
            EXPECT_FALSE(outcome.continued);
            // UNREACHABLE reports the text "unreachable" where ASSERT_ALWAYS reports its
            // condition.
            std::string header = format("Assertion %s failed @ %s %d:\n", c.text, __FILE__, c.line);
            EXPECT_EQ(outcome.standardError.substr(0, header.size()), header);
            EXPECT_EQ(outcome.types(), (std::vector<std::string>{ "InternalError", "SystemError" }));
        }
    }
}

// A failed comparison writes a header without the condition, then the source text, then the
// values, then a blank line and the backtrace line.
TEST_F(AssertTest, ComparisonReportIsByteExact) {
    int fastSize = 3;
    int slowSize = 4;
    // clang-format off
    const int line = __LINE__; Outcome outcome = capture([&](bool&) { ASSERT_EQ(fastSize, slowSize); });
    // clang-format on
    EXPECT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.code, 4100);
    std::string expected = format("Assertion failed @ %s %d:\n"
                                  "  expression:\n"
                                  "              fastSize == slowSize\n"
                                  "  expands to:\n"
                                  "              3 == 4\n"
                                  "\n",
                                  __FILE__,
                                  line);
    // Only the prefix is compared exactly, because the backtrace differs from run to run.
    GTEST_ASSERT_EQ(outcome.standardError.substr(0, expected.size()), expected);
    expectBacktraceLine(outcome.standardError.substr(expected.size()));

    expectInternalErrorEvents(outcome,
                              { "Error",
                                "ErrorDescription",
                                "ErrorCode",
                                "FailedAssertion",
                                "LeftValue",
                                "RightValue",
                                "File",
                                "Line",
                                "Backtrace" });
    if (!outcome.events.empty()) {
        EXPECT_EQ(field(outcome.events[0], "FailedAssertion"), "fastSize == slowSize");
        EXPECT_EQ(field(outcome.events[0], "LeftValue"), "3");
        EXPECT_EQ(field(outcome.events[0], "RightValue"), "4");
        EXPECT_EQ(field(outcome.events[0], "File"), __FILE__);
        EXPECT_EQ(field(outcome.events[0], "Line"), std::to_string(line));
    }
}

// The values line of a failed comparison: operand texts, values and operator.
TEST_F(AssertTest, ComparisonValuesFollowOperandTypes) {
    struct ValueCase {
        const char* label;
        std::function<void(bool&)> body;
        std::string expression;
        std::string values;
    };
    // The printed spelling of NaN depends on the C library, so that case builds its expected text
    // with the same %g format.
    const double nan = std::nan("");
    const Error wrongOption(error_code_invalid_option);
    // The bytes are a backslash and a byte of value 1. The expected expansion doubles the
    // backslash and writes the 1 as \x01, so the printed text stays readable.
    const uint8_t odd[] = { 'a', '\\', 'b', 1 };
    const StringRef oddBytes(odd, sizeof(odd));
    const StringRef plain = "x"_sr;
    // Each operand prints by its own type, not by the converted type the comparison uses. For
    // example, -1 <= 5ul fails because -1 becomes the largest unsigned long, yet it prints as -1.
    // A bool prints as 1 or 0.
    const ValueCase cases[] = {
        // -1 becomes the largest unsigned long, so this fails.
        { "int <= unsigned long", [](bool&) { ASSERT_LE(-1, 5ul); }, "-1 <= 5ul", "-1 <= 5" },
        { "int == unsigned int", [](bool&) { ASSERT_EQ(-1, 0u); }, "-1 == 0u", "-1 == 0" },
        { "int != int", [](bool&) { ASSERT_NE(3, 3); }, "3 != 3", "3 != 3" },
        { "int < int", [](bool&) { ASSERT_LT(2, -2); }, "2 < -2", "2 < -2" },
        { "long > int", [](bool&) { ASSERT_GT(1L, 2); }, "1L > 2", "1 > 2" },
        { "long long < long long", [](bool&) { ASSERT_LT(5LL, -5LL); }, "5LL < -5LL", "5 < -5" },
        { "unsigned long == int", [](bool&) { ASSERT_EQ(7ul, 8); }, "7ul == 8", "7 == 8" },
        { "unsigned int < unsigned int", [](bool&) { ASSERT_LT(4000000000u, 1u); }, "4000000000u < 1u",
          "4000000000 < 1" },
        { "bool == bool", [](bool&) { ASSERT_EQ(true, false); }, "true == false", "1 == 0" },
        { "unsigned char == int", [](bool&) { ASSERT_EQ((unsigned char)200, 7); }, "(unsigned char)200 == 7",
          "200 == 7" },
        { "double == double", [](bool&) { ASSERT_EQ(0.5, 1e20); }, "0.5 == 1e20", "0.5 == 1e+20" },
        { "NaN == NaN", [nan](bool&) { ASSERT_EQ(nan, nan); }, "nan == nan", format("%g == %g", nan, nan) },
        { "error code against its constant",
          [wrongOption](bool&) { ASSERT_EQ(wrongOption.code(), error_code_invalid_option_value); },
          "wrongOption.code() == error_code_invalid_option_value",
          "2007 == 2006" },
        { "StringRef == StringRef", [oddBytes, plain](bool&) { ASSERT_EQ(oddBytes, plain); },
          "oddBytes == plain", "a\\\\b\\x01 == x" },
        { "std::string == std::string", [](bool&) { ASSERT_EQ(std::string("a\\b"), std::string("c")); },
          "std::string(\"a\\\\b\") == std::string(\"c\")", "a\\\\b == c" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Outcome outcome = capture(c.body);
        EXPECT_TRUE(outcome.threw);
        // A substring search is used because the header line with file and line comes first.
        EXPECT_NE(outcome.standardError.find("  expression:\n              " + c.expression + "\n"),
                  std::string::npos)
            << outcome.standardError;
        EXPECT_NE(outcome.standardError.find("  expands to:\n              " + c.values + "\n\n"), std::string::npos)
            << outcome.standardError;
    }
}

TEST_F(AssertTest, ComparisonsThatHold) {
    Outcome outcome = capture([](bool& continued) {
        // These hold under the usual arithmetic conversions. (int32_t)-1 compared with the
        // unsigned 0xFFFFFFFF converts to the same unsigned value, so it is equal.
        ASSERT_EQ(0xFFFFFFFF, (int32_t)-1);
        ASSERT_EQ(0, 0u);
        ASSERT_LE(2L, 2);
        ASSERT_EQ(Error(error_code_io_error).code(), error_code_io_error);
        ASSERT_EQ("ab"_sr, "ab"_sr);
        ASSERT_NE(1.0, 2.0);
        continued = true;
    });
    EXPECT_FALSE(outcome.threw);
    EXPECT_TRUE(outcome.continued);
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_TRUE(outcome.events.empty());
}

// Given only a file and line, internal_error_impl reports "Internal Error @" and logs no
// FailedAssertion. Given a message as well, it reports that message as the failed condition.
TEST_F(AssertTest, ReportsWithoutCondition) {
    // clang-format off
    const int line = __LINE__; Outcome outcome = capture([](bool&) { throw internal_error_impl(__FILE__, __LINE__); });
    // clang-format on
    EXPECT_EQ(outcome.code, 4100);
    std::string header = format("Internal Error @ %s %d:\n", __FILE__, line);
    GTEST_ASSERT_EQ(outcome.standardError.substr(0, header.size()), header);
    expectBacktraceLine(outcome.standardError.substr(header.size()));
    expectInternalErrorEvents(outcome, { "Error", "ErrorDescription", "ErrorCode", "File", "Line", "Backtrace" });

    outcome = capture([](bool&) { throw internal_error_impl("Unable to allocate OpenSSL BIO", "some/File.cpp", 12); });
    EXPECT_EQ(outcome.code, 4100);
    // 57 characters cover the message and the start of the given file name.
    EXPECT_EQ(outcome.standardError.substr(0, 57), "Assertion Unable to allocate OpenSSL BIO failed @ some/Fi");
    ASSERT(!outcome.events.empty());
    EXPECT_EQ(field(outcome.events[0], "FailedAssertion"), "Unable to allocate OpenSSL BIO");
    EXPECT_EQ(field(outcome.events[0], "File"), "some/File.cpp");
    EXPECT_EQ(field(outcome.events[0], "Line"), "12");
}

TEST_F(AssertTest, IsAssertDisabledComparesTheLineOnly) {
    FLOW_KNOBS->DISABLE_ASSERTS = 77;
    EXPECT_TRUE(isAssertDisabled(77));
    EXPECT_FALSE(isAssertDisabled(78));
    EXPECT_FALSE(isAssertDisabled(-1));
    FLOW_KNOBS->DISABLE_ASSERTS = -1;
    EXPECT_TRUE(isAssertDisabled(1));
    EXPECT_TRUE(isAssertDisabled(123456));
    FlowKnobs* knobs = FLOW_KNOBS;
    FLOW_KNOBS = nullptr;
    EXPECT_FALSE(isAssertDisabled(1));
    FLOW_KNOBS = knobs;
    EXPECT_EQ(checkThread(this), nullptr);
}

TEST(AssertUnitTest, RegisteredAssertTestPasses) {
    const UnitTest* found = nullptr;
    // The whole registry is scanned, not stopped at the first match, so a second registration
    // under the same name is detected.
    for (const UnitTest* test = g_unittests.tests; test; test = test->next) {
        if (std::strcmp(test->name, "/flow/AssertTest") == 0) {
            EXPECT_EQ(found, nullptr) << "registered twice";
            found = test;
        }
    }
    GTEST_ASSERT_NE(found, nullptr);
    EXPECT_NE(std::string(found->file).find("Error.cpp"), std::string::npos);
    // Pending events are discarded first, so the final check sees only what the registered test
    // itself logged.
    takeCapturedTraceEvents();
    Future<Void> result = found->func(UnitTestParameters());
    EXPECT_TRUE(result.isReady());
    EXPECT_FALSE(result.isError());
    EXPECT_TRUE(takeCapturedTraceEvents().empty());
}

// g_crashOnError is set inside the death statement, so only the forked child changes it. Matching
// report text in the output shows that the report is written before the process dies.
TEST(AssertDeathTest, CrashOnErrorAbortsAfterTheReport) {
    EXPECT_DEATH(
        {
            g_crashOnError = true;
            int x = 0;
            ASSERT(x > 0);
        },
        "Assertion x > 0 failed @ ");
    EXPECT_DEATH(
        {
            g_crashOnError = true;
            ASSERT_EQ(1, 2);
        },
        "expands to:\n              1 == 2\n");
}

} // namespace
