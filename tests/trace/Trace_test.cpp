// flow-test-label: cross-thread
#include "flow/Trace.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>

#include <string>
#include <thread>
#include <vector>

#include "flow/Arena.h"
#include "flow/DeterministicRandom.h"
#include "flow/EncryptUtils.h"
#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/ProtocolVersion.h"
#include "flow/TaskPriority.h"
#include "flow/flow.h"
#include "flow/network.h"
#include "flow/MetricSample.h"
#include "support/TestNetwork.h"
#include "support/TraceCapture.h"

namespace {

// "K7" and the like. Built by appending: GCC 12 at -O3 takes a literal added to a
// temporary string for an overlapping copy and warns.
std::string numbered(const char* prefix, int n) {
    std::string text(prefix);
    text += std::to_string(n);
    return text;
}

// Stands in for the network: its clock is set by the test.
struct FakeNetwork final : ITraceNetworkView {
    // Tests move this clock by assigning to it. Events stamped on the network thread read it as
    // their Time, for example 1000.0 is written as "1000.000000".
    double time = 1000.0;
    // When true, each event carries a Machine field holding machine()'s text, placed between Type
    // and ID.
    bool simulated = false;
    double now() const override { return time; }
    bool isSimulated() const override { return simulated; }
    // This fixed text is what SimulatedEventsCarryTheMachine expects verbatim as the Machine
    // value.
    std::string machine() const override { return "1.2.3.4:5"; }
};

// Keys are returned in record order with repeats kept, so a test can compare a record's whole
// layout against one expected list.
std::vector<std::string> keysOf(const TraceEventFields& fields) {
    std::vector<std::string> keys;
    for (const auto& field : fields)
        keys.push_back(field.first);
    return keys;
}

// A missing key records a failure that names the key and yields an empty string. With repeated
// keys, tryGetValue finds the first one.
std::string valueOf(const TraceEventFields& fields, const std::string& key) {
    std::string value;
    EXPECT_TRUE(fields.tryGetValue(key, value)) << key;
    return value;
}

// Same lookup as valueOf but records no failure, so a test can assert that a field is absent.
bool hasKey(const TraceEventFields& fields, const std::string& key) {
    std::string value;
    return fields.tryGetValue(key, value);
}

// Written records of one type, taken from the sink (which is emptied).
std::vector<TraceEventFields> writtenOfType(const std::vector<CapturedTraceEvent>& events, const std::string& type) {
    std::vector<TraceEventFields> result;
    for (const auto& event : events) {
        std::string eventType;
        // Only records with write set and a Type equal to the one asked for are kept. Tracked-only
        // captures, where write is false, are skipped even if their type matches.
        if (event.write && event.fields.tryGetValue("Type", eventType) && eventType == type)
            result.push_back(event.fields);
    }
    return result;
}

// This drains every captured event, so records of other types captured at the same time are lost.
// Tests that inspect several types call takeCapturedTraceEvents once and filter the result with
// writtenOfType.
std::vector<TraceEventFields> takeWritten(const std::string& type) {
    return writtenOfType(takeCapturedTraceEvents(), type);
}

// Passes only when f throws an Error whose code is internal_error. A normal return adds a failure,
// and any exception that is not an Error is not caught here.
template <class F>
void expectInternalError(F&& f) {
    try {
        f();
        ADD_FAILURE() << "no internal_error";
    } catch (Error& e) {
        EXPECT_EQ(e.code(), error_code_internal_error);
    }
}

// Restores the process-wide state that these tests change: the installed network view, the
// MIN_TRACE_SEVERITY knob and g_trace_clock.
class TraceEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With no view installed, events see no network unless a process network exists, as
        // TheProcessNetworkIsSeenWithoutAnInstalledView relies on.
        setTraceNetworkView(nullptr);
        savedMinSeverity = FLOW_KNOBS->MIN_TRACE_SEVERITY;
        // Drops whatever earlier tests left in the sink, so each test's captures start empty.
        takeCapturedTraceEvents();
    }
    void TearDown() override {
        setTraceNetworkView(nullptr);
        FLOW_KNOBS->MIN_TRACE_SEVERITY = savedMinSeverity;
        // Puts the clock selector back to TRACE_CLOCK_NOW whatever a test set it to.
        g_trace_clock = TRACE_CLOCK_NOW;
    }
    // This default is overwritten in SetUp before any test body runs.
    int savedMinSeverity = 10;
};

// ---------------------------------------------------------------------------------------
// Value text

struct ValueTextCase {
    // Label passed to SCOPED_TRACE, so a mismatch names its case.
    const char* what;
    std::string text;
    std::string expected;
};

TEST(TraceValueText, EachValueTypeHasItsFormat) {
    // The explicit length 3 keeps the NUL inside the string; it comes out as "\x00" rather than
    // ending the text.
    const std::string withNul("a\0b", 3);
    // No terminator: StringRef is given length 3, so all three bytes are read and 0x0A becomes
    // "\x0a".
    const uint8_t refBytes[] = { 'x', 0x0A, 'y' };
    const char* cText = "c\\text";
    char mutableText[] = "mut";
    // Regression: a buffer's stale bytes after its text were written too.
    char staleBuffer[8] = { 'o', 'k', '\0', 's', 't', 'a', 'l', 'e' };
    // Each text is computed when the array is built; the loop below only compares. UID prints just
    // its first word as 16 lowercase hex digits. ProtocolVersion masks off the top four bits and
    // prints 16 uppercase digits after "0x", so 0x7000000000000ABC gives 0x0000000000000ABC. Enums
    // print their underlying number.
    const ValueTextCase cases[] = {
        { "int", Traceable<int>::toString(-7), "-7" },
        { "unsigned", Traceable<unsigned>::toString(4000000000u), "4000000000" },
        { "bool true", Traceable<bool>::toString(true), "1" },
        { "bool false", Traceable<bool>::toString(false), "0" },
        { "uint16", Traceable<uint16_t>::toString(uint16_t(65535)), "65535" },
        { "long", Traceable<long>::toString(-5000000000L), "-5000000000" },
        { "long long", Traceable<long long>::toString(-5000000000LL), "-5000000000" },
        { "unsigned long", Traceable<unsigned long>::toString(18446744073709551615UL), "18446744073709551615" },
        { "unsigned long long", Traceable<unsigned long long>::toString(18446744073709551615ULL), "18446744073709551615" },
        { "double 0.5", Traceable<double>::toString(0.5), "0.5" },
        { "double 1e20", Traceable<double>::toString(1e20), "1e+20" },
        { "ErrorKind", Traceable<ErrorKind>::toString(ErrorKind::BugDetected), "2" },
        { "TaskPriority", Traceable<TaskPriority>::toString(TaskPriority::TraceWriter), "10500" },
        { "EncryptAuthTokenMode",
          Traceable<EncryptAuthTokenMode>::toString(ENCRYPT_HEADER_AUTH_TOKEN_MODE_MULTI),
          "2" },
        { "EncryptAuthTokenAlgo",
          Traceable<EncryptAuthTokenAlgo>::toString(ENCRYPT_HEADER_AUTH_TOKEN_ALGO_HMAC_SHA),
          "1" },
        { "UID first word only", Traceable<UID>::toString(UID(1, 2)), "0000000000000001" },
        { "UID hex", Traceable<UID>::toString(UID(0xABCDEF0123456789ULL, 0)), "abcdef0123456789" },
        { "ProtocolVersion flags cleared",
          Traceable<ProtocolVersion>::toString(ProtocolVersion(0x7000000000000ABCULL)),
          "0x0000000000000ABC" },
        { "std::string keeps embedded NUL", Traceable<std::string>::toString(withNul), "a\\x00b" },
        { "string_view", Traceable<std::string_view>::toString(std::string_view("v\tw")), "v\\x09w" },
        { "StringRef all bytes", Traceable<StringRef>::toString(StringRef(refBytes, 3)), "x\\x0ay" },
        { "const char* to first NUL", Traceable<const char*>::toString(cText), "c\\\\text" },
        { "char*", Traceable<char*>::toString(mutableText), "mut" },
        { "literal without terminator", Traceable<char[4]>::toString("lit"), "lit" },
        { "empty literal", Traceable<char[1]>::toString(""), "" },
        { "char array stops at its first NUL", Traceable<char[8]>::toString(staleBuffer), "ok" },
        { "literal with escapes", Traceable<char[4]>::toString("a\tb"), "a\\x09b" },
    };
    // The case label goes into each failure message, since the cases share one assertion.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text, c.expected);
    }
}

// Both 64-bit spellings exist and agree (int64_t is `long` here and `long long` on macOS).
TEST(TraceValueText, BothSixtyFourBitSpellingsPrintAlike) {
    int64_t a = -42;
    long long b = -42;
    // This only compiles if both spellings have a Traceable, and the two texts must match.
    EXPECT_EQ(Traceable<int64_t>::toString(a), Traceable<long long>::toString(b));
    uint64_t c = 42;
    unsigned long long d = 42;
    EXPECT_EQ(Traceable<uint64_t>::toString(c), Traceable<unsigned long long>::toString(d));
}

// The texts of numbers are made without printf, and must read exactly as printf's: the
// old text (printf through traceFormat) beside the new one, for the edge values.
struct PrintfCase {
    // The printf format, shown in the failure label.
    std::string format;
    // The text built by Traceable or traceFixed6Text.
    std::string fast;
    // The reference text from traceFormat, which goes through printf.
    std::string printed;
};

TEST(TraceValueText, NumbersReadAsPrintfWritesThem) {
    std::vector<PrintfCase> cases;
    // Collects triples so that every value is checked in one loop with its format and expected
    // text as the label.
    auto add = [&](const char* format, std::string fast, std::string printed) {
        cases.push_back({ format, std::move(fast), std::move(printed) });
    };
    // INT_MIN is included because its magnitude cannot be negated within int, so a digit writer
    // must handle it separately from other negatives.
    for (int v : { 0, 1, -1, 42, -42, std::numeric_limits<int>::min(), std::numeric_limits<int>::max() })
        add("%d", Traceable<int>::toString(v), detail::traceFormat("%d", v));
    for (unsigned v : { 0u, 1u, 4000000000u, std::numeric_limits<unsigned>::max() })
        add("%u", Traceable<unsigned>::toString(v), detail::traceFormat("%u", v));
    // printf promotes unsigned short to int, so the reference formats int(v) with %d.
    for (unsigned short v : { 0, 1, 65535 })
        add("%d", Traceable<unsigned short>::toString(v), detail::traceFormat("%d", int(v)));
    for (bool v : { false, true })
        add("%d", Traceable<bool>::toString(v), detail::traceFormat("%d", v ? 1 : 0));
    // Each value also goes through Traceable<long> against the same %lld reference, including
    // LLONG_MIN and LLONG_MAX.
    for (long long v : { 0LL, -1LL, 1LL, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max() }) {
        add("%lld", Traceable<long long>::toString(v), detail::traceFormat("%lld", v));
        add("%lld", Traceable<long>::toString(long(v)), detail::traceFormat("%lld", v));
    }
    // The unsigned long path is checked against %lu of the same 64-bit value, up to UINT64_MAX.
    for (unsigned long long v : { 0ULL, 1ULL, 10ULL, 18446744073709551615ULL }) {
        add("%llu", Traceable<unsigned long long>::toString(v), detail::traceFormat("%llu", v));
        add("%lu", Traceable<unsigned long>::toString((unsigned long)v), detail::traceFormat("%lu", (unsigned long)v));
    }
    add("%d", Traceable<TaskPriority>::toString(TaskPriority::Max), detail::traceFormat("%d", int(TaskPriority::Max)));
    // ErrorKind prints its numeric value, here compared with %d of 1.
    add("%d", Traceable<ErrorKind>::toString(ErrorKind::DiskIssue), detail::traceFormat("%d", 1));
    for (uint64_t v : { 0ULL, 1ULL, 0xABCDEF0123456789ULL, 0xFFFFFFFFFFFFFFFFULL }) {
        // The second word is the complement of the first, so any text leaking from it would change
        // the result. Only the first word may appear.
        add("%016llx", Traceable<UID>::toString(UID(v, ~v)), detail::traceFormat("%016llx", (unsigned long long)v));
        // The reference masks to the low 60 bits. For example, 0xFFFFFFFFFFFFFFFF is expected as
        // "0x0FFFFFFFFFFFFFFF".
        add("0x%016lX",
            Traceable<ProtocolVersion>::toString(ProtocolVersion(v)),
            detail::traceFormat("0x%016lX", (unsigned long)(v & 0x0FFFFFFFFFFFFFFFULL)));
    }
    // Covers signed zeros, NaNs of both signs, infinities, the smallest normal and subnormal
    // values, and numbers around %g's switch to exponent form below 1e-4 and at six significant
    // digits. For example, 0.0001 prints "0.0001" while 9.99999e-5 prints "9.99999e-05", and
    // 999999.5 rounds to "1e+06". 9007199254740993.0 is not representable, so the literal is
    // already 2^53.
    const double doubles[] = { 0.0,
                               -0.0,
                               0.1,
                               -0.1,
                               0.5,
                               3.25,
                               1e20,
                               1e300,
                               -1e300,
                               std::nan(""),
                               -std::nan(""),
                               HUGE_VAL,
                               -HUGE_VAL,
                               DBL_MIN,
                               DBL_MAX,
                               -DBL_MAX,
                               DBL_TRUE_MIN,
                               DBL_EPSILON,
                               1e-5,
                               9.99999e-5,
                               0.0001,
                               0.000099999951,
                               0.00009999995,
                               0.0000999999949,
                               123456,
                               1234567,
                               999999.4,
                               999999.5,
                               -999999.5,
                               999999.49999999994,
                               9999995,
                               9.999995,
                               9.9999949999,
                               99999.95,
                               0.125,
                               2.5,
                               // Exact ties at the last digit kept: printf rounds them to even.
                               123456.5,
                               123457.5,
                               999998.5,
                               1000000.5,
                               0.0078125,
                               0.0234375,
                               0.0009765625,
                               0.0000005,
                               0.0000015,
                               0.0000025,
                               -0.0000000001,
                               1e-7,
                               1700000000.25,
                               1734217700.123456,
                               4503599627370495.5,
                               4503599627370496.0,
                               9007199254740993.0,
                               1e16,
                               std::ldexp(1.0, -64),
                               std::ldexp(1.0, -65),
                               std::ldexp(1.0, 52),
                               std::ldexp(1.0, 53) };
    // Every value is checked in both forms: %g through Traceable<double>, and fixed six decimals
    // through traceFixed6Text. An exact tie such as 123456.5 must round to even, giving "123456"
    // under %g, while 123457.5 gives "123458".
    for (double v : doubles) {
        add("%g", Traceable<double>::toString(v), detail::traceFormat("%g", v));
        add("%.6f", detail::traceFixed6Text(v), detail::traceFormat("%.6f", v));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + " " + c.printed);
        EXPECT_EQ(c.fast, c.printed);
    }
}

// Beyond the edges: random bit patterns, and values with few decimal digits, where ties
// and carries into another digit happen.
TEST(TraceValueText, DoublesReadAsPrintfWritesThemAcrossTheRange) {
    // A fixed seed makes a failing value come back on every run.
    std::mt19937_64 random(20240611);
    // Integers up to 20,000,000 scaled by 10^-9 to 10^10 have at most eight significant decimals.
    // They land just past %g's six, where rounding ties and carries occur, for example 12345675 ×
    // 10^-3 = 12345.675.
    std::uniform_int_distribution<int> exponent(-9, 10);
    std::uniform_int_distribution<int64_t> digits(0, 20000000);
    int mismatches = 0;
    // The loop stops after ten mismatches, so a broken formatter reports a handful of values
    // instead of up to 100,000.
    for (int i = 0; i < 100000 && mismatches < 10; ++i) {
        double v;
        // Even iterations copy a raw 64-bit pattern into the double, which reaches NaNs,
        // infinities and subnormals that the decimal branch never produces.
        if (i % 2 == 0) {
            uint64_t bits = random();
            std::memcpy(&v, &bits, sizeof(v));
        } else {
            v = double(digits(random)) * std::pow(10.0, exponent(random));
            // Odd i is 1 or 3 modulo 4, so half of the decimal values are negated.
            if (i % 4 == 1)
                v = -v;
        }
        std::string g = Traceable<double>::toString(v);
        std::string f = detail::traceFixed6Text(v);
        if (g != detail::traceFormat("%g", v) || f != detail::traceFormat("%.6f", v)) {
            ++mismatches;
            // %a prints the exact bits of the failing double, so the value can be rebuilt from the
            // report.
            ADD_FAILURE() << detail::traceFormat("%a", v) << ": " << g << " " << f;
        }
    }
}

struct EscapeCase {
    // Raw text, and its expected escaped form.
    std::string in, out;
};

// These cases set the rules. A backslash is doubled. Bytes below 0x20, 0x7F and bytes from 0x80 up
// become "\x" with two lowercase hex digits. Other printable ASCII, including quotes, '<', '&',
// space and '~', is kept as it is.
TEST(TraceValueText, EscapesBackslashesAndUnprintableBytes) {
    const EscapeCase cases[] = {
        { "plain text", "plain text" },
        { "a\\b", "a\\\\b" },
        { "\t", "\\x09" },
        { "\n", "\\x0a" },
        { "\xc3", "\\xc3" },
        { "\xff", "\\xff" },
        { "\x7f", "\\x7f" },
        { std::string(1, '\0'), "\\x00" },
        { "<&>\"'", "<&>\"'" },
        { " ~", " ~" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Traceable<std::string>::toString(c.in), c.out);
        // The check must report escaping exactly when escaping changes the text, including false
        // for the empty string.
        EXPECT_EQ(detail::traceNeedsEscaping(c.in), c.in != c.out);
    }
}

// The check reads eight bytes at a time: each byte that needs escaping is found in any
// position of a word and of the tail, and the printable neighbours of each are not.
TEST(TraceValueText, EscapingCheckFindsEachByteAtEachPosition) {
    // These bytes sit at the edges of the escaped ranges: 0x1F is the last control byte, 0x7F is
    // DEL, 0x80 is the first high byte, plus NUL and backslash.
    const unsigned char needing[] = { '\\', 0x00, 0x01, 0x09, 0x1F, 0x7F, 0x80, 0xA0, 0xFF };
    // 0x20 and 0x7E bound the printable range. '[' (0x5B) and ']' (0x5D) are the neighbours of
    // backslash (0x5C), so a check that is off by one would flag them.
    const unsigned char plain[] = { 0x20, 0x21, '[', ']', 0x5B, 0x7E, 'a', '0' };
    // Lengths 1 to 24 give up to three full 8-byte words and every tail length from 0 to 7. For
    // example, length 13 is one word plus a five-byte tail.
    for (size_t length = 1; length <= 24; ++length) {
        std::string allPlain(length, 'x');
        // Cycling through the plain bytes puts different neighbours around each tested position.
        for (size_t i = 0; i < length; ++i)
            allPlain[i] = static_cast<char>(plain[i % sizeof(plain)]);
        EXPECT_FALSE(detail::traceNeedsEscaping(allPlain)) << allPlain;
        EXPECT_EQ(detail::escapeTraceString(allPlain), allPlain);
        for (size_t position = 0; position < length; ++position) {
            for (unsigned char byte : needing) {
                std::string text = allPlain;
                text[position] = static_cast<char>(byte);
                SCOPED_TRACE(testing::Message() << "length " << length << " position " << position << " byte "
                                                << int(byte));
                EXPECT_TRUE(detail::traceNeedsEscaping(text));
                // Only the replaced byte changes: a backslash becomes two backslashes, and any
                // other byte becomes "\x" with two lowercase hex digits, so 0xA0 turns into
                // "\xa0".
                std::string expected = allPlain.substr(0, position) +
                                       (byte == '\\' ? std::string("\\\\") : detail::traceFormat("\\x%02x", byte)) +
                                       allPlain.substr(position + 1);
                EXPECT_EQ(detail::escapeTraceString(text), expected);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// TraceEventFields

TEST(TraceEventFields, CountsBytesAndPrintsPairs) {
    // A new record has no pairs and prints as the empty string.
    TraceEventFields fields;
    EXPECT_EQ(fields.size(), 0);
    EXPECT_EQ(fields.toString(), "");
    fields.addField("Type", "Foo");
    fields.addField("ID", "12");
    EXPECT_EQ(fields.size(), 2);
    // The byte count is the key and value lengths added up: 4 + 3 + 2 + 2 = 11.
    EXPECT_EQ(fields.sizeBytes(), 11u);
    // Each key and value is quoted, joined by '=', and the pairs are separated by ", ", giving 23
    // characters for these two pairs.
    EXPECT_EQ(fields.toString(), "\"Type\"=\"Foo\", \"ID\"=\"12\"");
    EXPECT_EQ(fields.toString().size(), 23u);

    // A value replaced through mutate leaves sizeBytes at 11. The count reflects what addField
    // added, not what is in the record now.
    fields.mutate(1).second = "a much longer value";
    EXPECT_EQ(fields.sizeBytes(), 11u);
    EXPECT_EQ(fields[1].second, "a much longer value");
    EXPECT_FALSE(fields.isAnnotated());
    // The annotated flag starts false and is set only by setAnnotated.
    fields.setAnnotated();
    EXPECT_TRUE(fields.isAnnotated());
}

TEST(TraceEventFields, BadIndexIsAnInternalError) {
    TraceEventFields fields;
    fields.addField("A", "1");
    // operator[] reports both the index equal to size() and -1 as internal_error.
    expectInternalError([&] { (void)fields[1]; });
    expectInternalError([&] { (void)fields[-1]; });
    // mutate reports the same bad indexes as std::out_of_range instead, so the two accessors fail
    // differently.
    EXPECT_THROW(fields.mutate(1), std::out_of_range);
    EXPECT_THROW(fields.mutate(-1), std::out_of_range);
}

TEST(TraceEventFields, GetValueFindsTheFirstOfRepeatedKeys) {
    TraceEventFields fields;
    fields.addField("K", "first");
    fields.addField("K", "second");
    // Both pairs are stored, and the lookup returns the first match.
    EXPECT_EQ(fields.getValue("K"), "first");
    std::string out = "untouched";
    // A failed try-lookup returns false and leaves the output string as it was.
    EXPECT_FALSE(fields.tryGetValue("Missing", out));
    EXPECT_EQ(out, "untouched");
}

// Records are freed on the writer thread, not where they were built, and a large one
// takes its memory from the heap instead of the size classes.
TEST(TraceEventFields, RecordsOfAnySizeCopyAndFreeOnAnotherThread) {
    // Field counts run from an empty record to 300 fields.
    for (int count : { 0, 1, 16, 17, 255, 300 }) {
        SCOPED_TRACE(count);
        auto fields = std::make_unique<TraceEventFields>();
        uint64_t bytes = 0;
        for (int i = 0; i < count; ++i) {
            std::string key = numbered("K", i);
            // Value lengths cycle from 0 to 39, so some values are empty. The byte total is taken
            // before the move empties the strings.
            std::string value(static_cast<size_t>(i % 40), 'v');
            bytes += key.size() + value.size();
            fields->addField(std::move(key), std::move(value));
        }
        // The argument 4 must not change the copy's pair count, byte count or text, as the next
        // three checks show.
        TraceEventFields copy = fields->copyWithRoom(4);
        EXPECT_EQ(copy.size(), count);
        EXPECT_EQ(copy.sizeBytes(), bytes);
        EXPECT_EQ(copy.toString(), fields->toString());
        // The original is moved into another thread and destroyed there. The copy is still read
        // afterwards, so it must not depend on the original's storage.
        std::thread([owned = std::move(fields)]() mutable { owned.reset(); }).join();
        if (count > 0) {
            EXPECT_EQ(copy[count - 1].first, numbered("K", count - 1));
        }
    }
}

struct ParseCase {
    const char* text;
    bool permissive;
    int expectedCode; // -1: parses
    // The parsed value, used only when expectedCode is -1.
    int64_t expected;
};

// Leading spaces are accepted. Trailing text fails unless the read is permissive, in which case
// "12abc" reads as 12. 2^32 (4294967296) and INT_MIN - 1 (-2147483649) are out of range, while
// INT_MAX (2147483647) parses.
TEST_F(TraceEventTest, TypedReadersParseOrReportTheField) {
    const ParseCase cases[] = {
        { "12", false, -1, 12 },
        { " -12", false, -1, -12 },
        { "12abc", false, error_code_attribute_not_found, 0 },
        { "12abc", true, -1, 12 },
        { "abc", true, error_code_attribute_not_found, 0 },
        { "", false, error_code_attribute_not_found, 0 },
        { "4294967296", false, error_code_attribute_too_large, 0 },
        { "-2147483649", false, error_code_attribute_too_large, 0 },
        { "2147483647", false, -1, 2147483647 },
        // Trailing text is checked before the range: a too-large number followed by text is
        // attribute_not_found, and only a permissive read reports the range.
        { "4294967296abc", false, error_code_attribute_not_found, 0 },
        { "4294967296abc", true, error_code_attribute_too_large, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TraceEventFields fields;
        fields.addField("Type", "Rec");
        fields.addField("N", c.text);
        // Clears the sink so the checks below see only this read's report.
        takeCapturedTraceEvents();
        if (c.expectedCode == -1) {
            EXPECT_EQ(fields.getInt("N", c.permissive), c.expected);
            // A successful read writes no parsing report.
            EXPECT_TRUE(takeWritten("ErrorParsingNumericTraceEventField").empty());
            continue;
        }
        try {
            fields.getInt("N", c.permissive);
            ADD_FAILURE() << "no error";
        } catch (Error& e) {
            EXPECT_EQ(e.code(), c.expectedCode);
        }
        // Each failed read writes exactly one report at severity 20. It carries the error code,
        // the record's Type as Event, the field name and the raw text.
        auto logged = takeWritten("ErrorParsingNumericTraceEventField");
        GTEST_ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(valueOf(logged[0], "Severity"), "20");
        EXPECT_EQ(valueOf(logged[0], "ErrorCode"), std::to_string(c.expectedCode));
        EXPECT_EQ(valueOf(logged[0], "Event"), "Rec");
        EXPECT_EQ(valueOf(logged[0], "FieldName"), "N");
        EXPECT_EQ(valueOf(logged[0], "FieldValue"), c.text);
    }
}

// getInt rejects these values, but the 64-bit readers accept 2^32 and UINT64_MAX, and getDouble
// reads 0.25 exactly.
TEST_F(TraceEventTest, WiderReadersTakeWhatIntRejects) {
    TraceEventFields fields;
    fields.addField("N", "4294967296");
    fields.addField("U", "18446744073709551615");
    fields.addField("D", "0.25");
    EXPECT_EQ(fields.getInt64("N"), 4294967296LL);
    EXPECT_EQ(fields.getUint64("U"), 18446744073709551615ULL);
    EXPECT_EQ(fields.getDouble("D"), 0.25);
}

TEST_F(TraceEventTest, MissingFieldLogsAndThrowsAttributeNotFound) {
    TraceEventFields fields;
    fields.addField("Type", "Rec");
    fields.addField("X", "x");
    int out = 5;
    try {
        // A missing key throws, carrying the key's name, instead of returning false. It also
        // writes a TraceEventFieldNotFound record.
        fields.tryGetInt("Missing", out);
        ADD_FAILURE() << "no error";
    } catch (AttributeNotFoundError& e) {
        EXPECT_EQ(e.code(), error_code_attribute_not_found);
        EXPECT_EQ(e.getMissingAttribute(), "Missing");
    }
    // The report names the record's Type as Event and the missing key as FieldName.
    auto notFound = takeWritten("TraceEventFieldNotFound");
    GTEST_ASSERT_EQ(notFound.size(), 1u);
    EXPECT_EQ(valueOf(notFound[0], "Event"), "Rec");
    EXPECT_EQ(valueOf(notFound[0], "FieldName"), "Missing");

    // A value that does not parse: false, nothing logged, out unchanged.
    EXPECT_FALSE(fields.tryGetInt("X", out));
    EXPECT_EQ(out, 5);
    EXPECT_TRUE(takeCapturedTraceEvents().empty());

    // No "Event" detail for a record without a type.
    TraceEventFields untyped;
    EXPECT_THROW(untyped.getValue("K"), AttributeNotFoundError);
    notFound = takeWritten("TraceEventFieldNotFound");
    GTEST_ASSERT_EQ(notFound.size(), 1u);
    EXPECT_FALSE(hasKey(notFound[0], "Event"));
}

// ---------------------------------------------------------------------------------------
// Events: fields and order

TEST_F(TraceEventTest, InfoEventHasItsFieldsInOrder) {
    // The temporary is destroyed at the end of the statement, which writes the record before
    // takeWritten runs.
    TraceEvent("Foo").detail("A", 1);
    auto written = takeWritten("Foo");
    GTEST_ASSERT_EQ(written.size(), 1u);
    const auto& f = written[0];
    // Fixed layout: Severity, Time, DateTime and Type, then ID, then details in call order, with
    // ThreadID last.
    EXPECT_EQ(keysOf(f), (std::vector<std::string>{ "Severity", "Time", "DateTime", "Type", "ID", "A", "ThreadID" }));
    EXPECT_EQ(valueOf(f, "Severity"), "10");
    EXPECT_EQ(valueOf(f, "Type"), "Foo");
    // With no ID given, the zero UID's first word prints as 16 zeros.
    EXPECT_EQ(valueOf(f, "ID"), "0000000000000000");
    EXPECT_EQ(valueOf(f, "A"), "1");
    EXPECT_EQ(valueOf(f, "ThreadID"), std::to_string(getTraceThreadId()));
    // Without a network view, Time is still not zero.
    EXPECT_NE(valueOf(f, "Time"), "0.000000");
    // 20 characters match the shape of "2023-11-14T22:13:20Z".
    EXPECT_EQ(valueOf(f, "DateTime").size(), 20u);
    EXPECT_FALSE(f.isAnnotated());
}

TEST_F(TraceEventTest, DetailsKeepTheirTextsAndCallOrder) {
    const uint8_t bytes[] = { 'r', 0xFF };
    // The UID's first word, 0x1234, becomes the ID "0000000000001234".
    TraceEvent("Details", UID(0x1234, 0x5678))
        .detail("Int", -3)
        .detail("Long", int64_t(-9000000000LL))
        .detail("ULong", uint64_t(9000000000ULL))
        .detail("Bool", true)
        .detail("Double", 1e20)
        .detail("Literal", "a\\b")
        .detail("Runtime" + std::to_string(7), std::string("x\ny"))
        .detail("Ref", StringRef(bytes, 2))
        .detail("Uid", UID(1, 2))
        .detailf("Formatted", "%d-%s", 5, "z")
        .log("message %d", 9)
        .detail("Priority", TaskPriority::MainThreadHandoff);
    auto written = takeWritten("Details");
    GTEST_ASSERT_EQ(written.size(), 1u);
    const auto& f = written[0];
    EXPECT_EQ(valueOf(f, "ID"), "0000000000001234");
    // Each value uses its type's text. The single backslash of "a\\b" is doubled, '\n' becomes
    // "\x0a", 0xFF becomes "\xff", log() adds a LogMessage pair, and TaskPriority prints its
    // number.
    const std::vector<std::pair<std::string, std::string>> expected = {
        { "Int", "-3" },          { "Long", "-9000000000" },      { "ULong", "9000000000" },
        { "Bool", "1" },          { "Double", "1e+20" },          { "Literal", "a\\\\b" },
        { "Runtime7", "x\\x0ay" }, { "Ref", "r\\xff" },             { "Uid", "0000000000000001" },
        { "Formatted", "5-z" },   { "LogMessage", "message 9" }, { "Priority", "7500" },
    };
    int firstDetail = 5; // after Severity, Time, DateTime, Type, ID
    // Details take positions 5 through 16 in call order, with nothing inserted between them.
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(f[firstDetail + int(i)].first, expected[i].first);
        EXPECT_EQ(f[firstDetail + int(i)].second, expected[i].second);
    }
    EXPECT_EQ(f[f.size() - 1].first, "ThreadID");
}

// Regression: a NetworkAddress had no value text, so it could not be a detail and
// callers wrote toString() by hand.
TEST_F(TraceEventTest, NetworkAddressDetailIsItsAddressText) {
    // 0x7F000001 is 127.0.0.1.
    const IPAddress v4(0x7F000001u);
    // All sixteen bytes are zero except the last, which is 1, giving the IPv6 loopback "::1".
    IPAddress::IPAddressStore loopback6{};
    loopback6[15] = 1;
    const IPAddress v6(loopback6);
    const struct {
        NetworkAddress address;
        std::string text;
    } cases[] = {
        { NetworkAddress(), "0.0.0.0:0" },
        { NetworkAddress(v4, 4500), "127.0.0.1:4500" },
        { NetworkAddress(v4, 4500, true, true), "127.0.0.1:4500:tls" },
        { NetworkAddress(v6, 80), "[::1]:80" },
        { NetworkAddress(v6, 65535, true, true, true), "[::1]:65535:tls(fromHostname)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Traceable<NetworkAddress>::toString(c.address), c.text);
        // A detail carrying an address must hold the same text that Traceable gives.
        TraceEvent("WithPeer").detail("Peer", c.address);
        auto written = takeWritten("WithPeer");
        GTEST_ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(valueOf(written[0], "Peer"), c.text);
    }
}

TEST_F(TraceEventTest, ErrorEventsGetErrorKindAndBacktrace) {
    struct Case {
        const char* what;
        std::function<void(TraceEvent&)> attach;
        const char* kind;
    };
    const Case cases[] = {
        { "unset", [](TraceEvent&) {}, "Unset" },
        { "disk error", [](TraceEvent& e) { e.error(io_error()); }, "DiskIssue" },
        { "bug", [](TraceEvent& e) { e.setErrorKind(ErrorKind::BugDetected); }, "BugDetected" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The event lives in its own block, so its destructor writes it before takeWritten
            // runs.
            TraceEvent event(SevError, "Broken");
            c.attach(event);
            event.detail("X", 1);
        }
        auto written = takeWritten("Broken");
        GTEST_ASSERT_EQ(written.size(), 1u);
        const auto& f = written[0];
        // At SevError (40), ErrorKind is inserted right after Severity. It reads "Unset" when
        // nothing sets it, comes from the error's kind after error(io_error()), or comes from
        // setErrorKind.
        EXPECT_EQ(f[0].first, "Severity");
        EXPECT_EQ(f[0].second, "40");
        EXPECT_EQ(f[1].first, "ErrorKind");
        EXPECT_EQ(f[1].second, c.kind);
        // Backtrace is appended after ThreadID, so it is the last field.
        EXPECT_EQ(f[f.size() - 2].first, "ThreadID");
        EXPECT_EQ(f[f.size() - 1].first, "Backtrace");
    }

    // At SevWarnAlways no ErrorKind or Backtrace is added. backtrace("Pre") writes its trace under
    // the key "PreBacktrace".
    TraceEvent(SevWarnAlways, "Warned").backtrace("Pre");
    auto warned = takeWritten("Warned");
    GTEST_ASSERT_EQ(warned.size(), 1u);
    EXPECT_FALSE(hasKey(warned[0], "ErrorKind"));
    EXPECT_FALSE(hasKey(warned[0], "Backtrace"));
    EXPECT_TRUE(hasKey(warned[0], "PreBacktrace"));
}

// The SevError capture has trackError set and the SevWarnAlways capture does not, in the order the
// events were built.
TEST_F(TraceEventTest, CapturedEventTracksErrorsAboveWarnAlways) {
    TraceEvent(SevError, "TrackedError");
    TraceEvent(SevWarnAlways, "UntrackedWarning");
    auto events = takeCapturedTraceEvents();
    GTEST_ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].trackError);
    EXPECT_FALSE(events[1].trackError);
}

// ---------------------------------------------------------------------------------------
// Severity filtering

TEST_F(TraceEventTest, MinimumSeverityAppliesOnlyWithANetwork) {
    // With no network view, a SevDebug event below a minimum of 10 is still written, and it has no
    // Machine field.
    FLOW_KNOBS->MIN_TRACE_SEVERITY = 10;
    TraceEvent(SevDebug, "DebugNoNetwork").detail("A", 1);
    auto written = takeWritten("DebugNoNetwork");
    GTEST_ASSERT_EQ(written.size(), 1u);
    EXPECT_FALSE(hasKey(written[0], "Machine"));

    FakeNetwork net;
    // Once a view is installed, the same event is disabled at construction. trackLatest and detail
    // add no fields, and nothing is captured, not even a tracked copy.
    setTraceNetworkView(&net);
    {
        TraceEvent event(SevDebug, "DebugWithNetwork");
        event.trackLatest("DebugKey").detail("A", 1);
        EXPECT_FALSE(event.isEnabled());
        EXPECT_EQ(event.getFields().size(), 0);
    }
    EXPECT_TRUE(takeCapturedTraceEvents().empty());

    // The minimum is inclusive: Info falls below SevWarn and is dropped, while a SevWarn event is
    // kept.
    FLOW_KNOBS->MIN_TRACE_SEVERITY = SevWarn;
    TraceEvent(SevInfo, "InfoBelowMinimum");
    TraceEvent(SevWarn, "WarnAtMinimum");
    auto events = takeCapturedTraceEvents();
    EXPECT_TRUE(writtenOfType(events, "InfoBelowMinimum").empty());
    EXPECT_EQ(writtenOfType(events, "WarnAtMinimum").size(), 1u);
}

// Regression: the process network used to be invisible to events unless a test
// installed a view by hand, so no event honoured MIN_TRACE_SEVERITY in a real
// program.
TEST_F(TraceEventTest, TheProcessNetworkIsSeenWithoutAnInstalledView) {
    FLOW_KNOBS->MIN_TRACE_SEVERITY = 10;
    {
        // While this TestNetwork exists, events are filtered by MIN_TRACE_SEVERITY without any
        // view being installed, as the checks below show.
        TestNetwork net;
        TraceEvent(SevDebug, "DebugOnProcessNetwork");
        TraceEvent("InfoOnProcessNetwork");
        auto events = takeCapturedTraceEvents();
        EXPECT_TRUE(writtenOfType(events, "DebugOnProcessNetwork").empty());
        EXPECT_EQ(writtenOfType(events, "InfoOnProcessNetwork").size(), 1u);
    }
    // Once net has gone out of scope, SevDebug is written again, as it was with no network.
    TraceEvent(SevDebug, "DebugAfterTheNetworkIsGone");
    EXPECT_EQ(takeWritten("DebugAfterTheNetworkIsGone").size(), 1u);
}

TEST_F(TraceEventTest, SimulatedEventsCarryTheMachine) {
    FakeNetwork net;
    net.simulated = true;
    setTraceNetworkView(&net);
    TraceEvent("Simulated").detail("A", 1);
    auto written = takeWritten("Simulated");
    GTEST_ASSERT_EQ(written.size(), 1u);
    // Machine comes between Type and ID, so ID and the details each move one place later than in
    // an unsimulated event.
    EXPECT_EQ(keysOf(written[0]),
              (std::vector<std::string>{ "Severity", "Time", "DateTime", "Type", "Machine", "ID", "A", "ThreadID" }));
    EXPECT_EQ(valueOf(written[0], "Machine"), "1.2.3.4:5");
}

// ---------------------------------------------------------------------------------------
// Errors attached to events

TEST_F(TraceEventTest, ErrorFieldsGoWhereTheErrorIsAttached) {
    // Error, ErrorDescription and ErrorCode are inserted where error() is called. In "Early" they
    // come before detail A, and in "Late" they come between A and B.
    TraceEvent("Early").error(io_error()).detail("A", 1);
    TraceEvent("Late").detail("A", 1).error(Error(error_code_file_not_found)).detail("B", 2);
    auto events = takeCapturedTraceEvents();
    auto early = writtenOfType(events, "Early");
    auto late = writtenOfType(events, "Late");
    GTEST_ASSERT_EQ(early.size(), 1u);
    GTEST_ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(keysOf(early[0]),
              (std::vector<std::string>{
                  "Severity", "Time", "DateTime", "Type", "ID", "Error", "ErrorDescription", "ErrorCode", "A", "ThreadID" }));
    EXPECT_EQ(valueOf(early[0], "Error"), "io_error");
    EXPECT_EQ(valueOf(early[0], "ErrorDescription"), "Disk i/o operation failed");
    // io_error's code prints as 1510, and file_not_found's (checked below) as 1511.
    EXPECT_EQ(valueOf(early[0], "ErrorCode"), "1510");
    EXPECT_EQ(keysOf(late[0]),
              (std::vector<std::string>{ "Severity",
                                         "Time",
                                         "DateTime",
                                         "Type",
                                         "ID",
                                         "A",
                                         "Error",
                                         "ErrorDescription",
                                         "ErrorCode",
                                         "B",
                                         "ThreadID" }));
    EXPECT_EQ(valueOf(late[0], "ErrorCode"), "1511");
}

// An injected fault on a SevError event lowers it to severity 30 and removes ErrorKind and
// Backtrace. An ErrorIsInjectedFault pair is put just before the error fields.
TEST_F(TraceEventTest, InjectedFaultDemotesAnErrorEvent) {
    TraceEvent(SevError, "Injected").error(io_error().asInjectedFault()).detail("A", 1);
    auto written = takeWritten("Injected");
    GTEST_ASSERT_EQ(written.size(), 1u);
    const auto& f = written[0];
    EXPECT_EQ(valueOf(f, "Severity"), "30");
    EXPECT_FALSE(hasKey(f, "ErrorKind"));
    EXPECT_FALSE(hasKey(f, "Backtrace"));
    EXPECT_EQ(keysOf(f),
              (std::vector<std::string>{ "Severity",
                                         "Time",
                                         "DateTime",
                                         "Type",
                                         "ID",
                                         "ErrorIsInjectedFault",
                                         "Error",
                                         "ErrorDescription",
                                         "ErrorCode",
                                         "A",
                                         "ThreadID" }));
    EXPECT_EQ(valueOf(f, "ErrorIsInjectedFault"), "1");

    TraceEvent("LateInjected").detail("A", 1).error(platform_error().asInjectedFault());
    written = takeWritten("LateInjected");
    GTEST_ASSERT_EQ(written.size(), 1u);
    // Attached after detail A at index 5, the injected-fault flag lands at index 6.
    EXPECT_EQ(written[0][6].first, "ErrorIsInjectedFault");
}

// operation_cancelled attached before any detail drops the whole event.
TEST_F(TraceEventTest, OperationCancelledSilencesOnlyAnEventWithoutFields) {
    TraceEvent("CancelledEarly").error(actor_cancelled()).detail("A", 1);
    auto events = takeCapturedTraceEvents();
    EXPECT_TRUE(writtenOfType(events, "CancelledEarly").empty());

    // Attached after a detail, the event is still written but without Error fields, and an
    // InvalidSuppression_<Type> record at severity 30 reports the late suppression.
    TraceEvent("CancelledLate").detail("A", 1).error(actor_cancelled());
    events = takeCapturedTraceEvents();
    auto late = writtenOfType(events, "CancelledLate");
    GTEST_ASSERT_EQ(late.size(), 1u);
    EXPECT_FALSE(hasKey(late[0], "Error"));
    auto invalid = writtenOfType(events, "InvalidSuppression_CancelledLate");
    GTEST_ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(valueOf(invalid[0], "Severity"), "30");

    // errorUnsuppressed records even operation_cancelled.
    TraceEvent("CancelledRecorded").errorUnsuppressed(actor_cancelled());
    // errorUnsuppressed writes the error under its code name, operation_cancelled, even though
    // actor_cancelled() produced it.
    auto recorded = takeWritten("CancelledRecorded");
    GTEST_ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(valueOf(recorded[0], "Error"), "operation_cancelled");
}

TEST_F(TraceEventTest, CancelledEventWithTrackingKeyIsTrackedOnly) {
    TraceEvent("CancelledTracked").trackLatest("CancelKey").error(actor_cancelled()).detail("A", 1);
    auto events = takeCapturedTraceEvents();
    GTEST_ASSERT_EQ(events.size(), 1u);
    // A cancelled event with a tracking key is captured once with write false, carrying the key
    // and its complete fields including ThreadID, so only the latest-value tracking sees it.
    EXPECT_FALSE(events[0].write);
    EXPECT_EQ(events[0].trackingKey, "CancelKey");
    EXPECT_EQ(valueOf(events[0].fields, "A"), "1");
    EXPECT_TRUE(hasKey(events[0].fields, "ThreadID"));
}

// ---------------------------------------------------------------------------------------
// Length limits

TEST_F(TraceEventTest, LongValuesAreCutUnlessTheLimitIsOff) {
    // Under the default limit, a 600-character value is cut to 495 characters plus "...", 498 in
    // all.
    const std::string longValue(600, 'v');
    TraceEvent("Cut").detail("V", longValue);
    TraceEvent("Whole").setMaxFieldLength(-1).detail("V", longValue);
    // setMaxFieldLength(-1) turns cutting off, 3 gives "abc...", and 0 gives the same
    // 498-character result as the default. Each setting applies to the details added after it.
    TraceEvent("Narrow").detail("First", 0).setMaxFieldLength(3).detail("V", std::string("abcdef")).setMaxFieldLength(0).detail("W", longValue);
    auto events = takeCapturedTraceEvents();
    auto cut = writtenOfType(events, "Cut");
    auto whole = writtenOfType(events, "Whole");
    auto narrow = writtenOfType(events, "Narrow");
    GTEST_ASSERT_EQ(cut.size(), 1u);
    GTEST_ASSERT_EQ(whole.size(), 1u);
    GTEST_ASSERT_EQ(narrow.size(), 1u);
    EXPECT_EQ(valueOf(cut[0], "V"), std::string(495, 'v') + "...");
    EXPECT_EQ(valueOf(whole[0], "V"), longValue);
    EXPECT_EQ(valueOf(narrow[0], "V"), "abc...");
    EXPECT_EQ(valueOf(narrow[0], "W").size(), 498u);
}

TEST_F(TraceEventTest, OversizedEventIsReplacedByAnOverflowEvent) {
    {
        // Twenty 300-character values make the event too long.
        TraceEvent event("Huge");
        for (int i = 0; i < 20; ++i)
            event.detail("Field" + std::to_string(i), std::string(300, 'h'));
        // The event is already disabled before its destructor runs, so the check happens while
        // details are added.
        EXPECT_FALSE(event.isEnabled());
    }
    auto events = takeCapturedTraceEvents();
    EXPECT_TRUE(writtenOfType(events, "Huge").empty());
    // Instead of the event, a TraceEventOverflow record at severity 30 is written. Its
    // TraceFirstBytes holds at most 300 characters of the record's pair text, starting at its
    // Severity pair.
    auto overflow = writtenOfType(events, "TraceEventOverflow");
    GTEST_ASSERT_EQ(overflow.size(), 1u);
    EXPECT_EQ(valueOf(overflow[0], "Severity"), "30");
    std::string firstBytes = valueOf(overflow[0], "TraceFirstBytes");
    EXPECT_LE(firstBytes.size(), 300u);
    EXPECT_EQ(firstBytes.substr(0, 14), "\"Severity\"=\"10");
}

// ---------------------------------------------------------------------------------------
// Misuse

TEST_F(TraceEventTest, MisplacedCallsFailTheirAssertions) {
    // A tracking key that is empty or starts with '/' or a backslash fails with internal_error.
    expectInternalError([] { TraceEvent("BadKey").trackLatest("/x"); });
    expectInternalError([] { TraceEvent("BadKey").trackLatest(""); });
    expectInternalError([] { TraceEvent("BadKey").trackLatest("\\x"); });
    // A detail added after writeEvent fails with internal_error, but the record that was already
    // written stays.
    expectInternalError([] {
        TraceEvent event("WrittenTwice");
        event.detail("A", 1);
        event.writeEvent();
        event.detail("B", 2);
    });
    // An empty type also fails with internal_error.
    expectInternalError([] { TraceEvent("").detail("A", 1); });
    auto events = takeCapturedTraceEvents();
    // Written once, by the explicit write; the destructor adds nothing.
    EXPECT_EQ(writtenOfType(events, "WrittenTwice").size(), 1u);
    // The empty-type event is never stamped or written.
    EXPECT_TRUE(writtenOfType(events, "").empty());
    // Each failed check also writes an InternalError record.
    EXPECT_FALSE(writtenOfType(events, "InternalError").empty());
}

TEST_F(TraceEventTest, DuplicateKeysAreKeptAndReported) {
    TraceEvent("Twice").detail("A", 1).detail("A", 2);
    auto events = takeCapturedTraceEvents();
    auto twice = writtenOfType(events, "Twice");
    GTEST_ASSERT_EQ(twice.size(), 1u);
    // Both pairs keep their place, at indexes 5 and 6, with their own values.
    EXPECT_EQ(twice[0][5].second, "1");
    EXPECT_EQ(twice[0][6].second, "2");
    // The repeat is reported once, as DuplicateTraceProperty, naming the key and carrying a
    // Backtrace.
    auto duplicate = writtenOfType(events, "DuplicateTraceProperty");
    GTEST_ASSERT_EQ(duplicate.size(), 1u);
    EXPECT_EQ(valueOf(duplicate[0], "Property"), "A");
    EXPECT_TRUE(hasKey(duplicate[0], "Backtrace"));
}

// Off the network thread (or without trace metrics) no metric is built: the event keeps
// the keys it mirrors, and reports a key mirrored twice as the metric does, by the name
// the metric gives it (the key up to a NUL).
struct MirroredKeyCase {
    // Label for SCOPED_TRACE.
    const char* what;
    // Builds the event for one case.
    std::function<void()> log;
    // Property names expected in DuplicateTraceProperty reports, in order, once per repeat.
    std::vector<std::string> reported;
};

// Repeats of the fields an event adds itself (Type, ThreadID, LogMessage) are reported. A key seen
// three times is reported twice. setField and detail count against each other. detailfNoMetric
// keys are not mirrored. Keys are compared up to a NUL, so "A\0B" clashes with "A". Keys past the
// 64th field are still tracked. A disabled event and changes after the write report nothing.
TEST_F(TraceEventTest, KeysMirroredTwiceAreReportedAsTheMetricReportsThem) {
    const MirroredKeyCase cases[] = {
        { "a leading field", [] { TraceEvent("Dup").detail("Type", "x"); }, { "Type" } },
        { "the thread id of the write", [] { TraceEvent("Dup").detail("ThreadID", 1); }, { "ThreadID" } },
        { "three times", [] { TraceEvent("Dup").detail("A", 1).detail("A", 2.5).detail("A", "3"); }, { "A", "A" } },
        { "set, then a detail",
          [] {
              TraceEvent event("Dup");
              event.detail("A", 1);
              event.setField("B", int64_t(1));
              event.detail("B", 2);
          },
          { "B" } },
        { "a detail, then set",
          [] {
              TraceEvent event("Dup");
              event.detail("B", 2);
              event.setField("B", std::string("b"));
          },
          { "B" } },
        { "printf details", [] { TraceEvent("Dup").detailf("A", "%d", 1).log("x").detail("LogMessage", 2); },
          { "LogMessage" } },
        { "a detail without metric", [] { TraceEvent("Dup").detailfNoMetric("A", "%d", 1).detail("A", 2); }, {} },
        { "cut at a NUL", [] { TraceEvent("Dup").detail(std::string("A\0B", 3), 1).detail("A", 2); }, { "A" } },
        { "longer than the name", [] { TraceEvent("Dup").detail("A", 1).detail(std::string("A\0B", 3), 2); }, { "A" } },
        { "alike in their first eight bytes",
          [] { TraceEvent("Dup").detail("LongKeyOne", 1).detail("LongKeyTwo", 2).detail("LongKey", 3); },
          {} },
        { "past the 64th field",
          [] {
              TraceEvent event("Dup");
              // The length limit is turned off, so 72 details do not overflow the event and
              // disable it.
              event.setMaxEventLength(-1);
              for (int i = 0; i < 70; ++i)
                  event.detail(numbered("K", i), i);
              // K66 lies past the 64th field and K3 lies before it, and both repeats are reported
              // in call order.
              event.detail("K66", 0).detail("K3", 0);
          },
          { "K66", "K3" } },
        { "an event that is off", [] { TraceEvent("Dup").sample(0.0).detail("A", 1).detail("A", 2); }, {} },
        { "after the write",
          [] {
              TraceEvent event("Dup");
              event.detail("A", 1);
              event.writeEvent();
              event.setField("A", int64_t(2));
          },
          {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the sink so this case's reports are not mixed with those of the previous case.
        takeCapturedTraceEvents();
        c.log();
        std::vector<std::string> reported;
        for (const auto& record : writtenOfType(takeCapturedTraceEvents(), "DuplicateTraceProperty"))
            reported.push_back(valueOf(record, "Property"));
        EXPECT_EQ(reported, c.reported);
    }
}

TEST_F(TraceEventTest, ExplicitWriteHandsOverACopyAndKeepsTheRecord) {
    TraceEvent event("Kept");
    event.detail("A", 1);
    event.writeEvent();
    auto written = takeWritten("Kept");
    GTEST_ASSERT_EQ(written.size(), 1u);
    // The written record matches the event's own fields, which stay readable after the write.
    EXPECT_EQ(event.getFields().toString(), written[0].toString());
    EXPECT_EQ(valueOf(event.getFields(), "A"), "1");
}

TEST_F(TraceEventTest, MovedEventIsWrittenOnceByItsNewOwner) {
    {
        TraceEvent source("Moved");
        source.detail("A", 1);
        // The move leaves the source inert, so only the target writes, once, holding both A and B.
        TraceEvent target(std::move(source));
        target.detail("B", 2);
    }
    auto written = takeWritten("Moved");
    GTEST_ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(valueOf(written[0], "B"), "2");
    {
        // A default-built event is disabled and writes nothing when it is destroyed.
        TraceEvent inert;
        EXPECT_FALSE(inert.isEnabled());
    }
    EXPECT_TRUE(takeCapturedTraceEvents().empty());
}

// ---------------------------------------------------------------------------------------
// Sampling and suppression

TEST_F(TraceEventTest, SampleDropsOrKeepsWithTheRate) {
    // A rate of 0 drops the event.
    TraceEvent("SampledOut").sample(0.0).detail("A", 1);
    TraceEvent("SampledIn").sample(1.0).detail("A", 1);
    TraceEvent("SampledLate").detail("A", 1).sample(1.0);
    auto events = takeCapturedTraceEvents();
    EXPECT_TRUE(writtenOfType(events, "SampledOut").empty());
    auto kept = writtenOfType(events, "SampledIn");
    GTEST_ASSERT_EQ(kept.size(), 1u);
    // A kept sample gets SampleRate as the first pair after ID.
    EXPECT_EQ(kept[0][5].first, "SampleRate");
    EXPECT_EQ(kept[0][5].second, "1");
    // sample() after a detail is too late to drop the event: it is still written, and an
    // InvalidSuppression_<Type> record reports it.
    EXPECT_EQ(writtenOfType(events, "SampledLate").size(), 1u);
    EXPECT_EQ(writtenOfType(events, "InvalidSuppression_SampledLate").size(), 1u);
}

TEST_F(TraceEventTest, SuppressionOffTheNetworkThreadLetsEverythingThrough) {
    FakeNetwork net;
    setTraceNetworkView(&net);
    // Off the network thread, suppressFor drops nothing: all three events are written, and none
    // carries SuppressedEventCount.
    for (int i = 0; i < 3; ++i)
        TraceEvent("OffThread").suppressFor(10.0).detail("I", i);
    auto written = takeWritten("OffThread");
    GTEST_ASSERT_EQ(written.size(), 3u);
    EXPECT_FALSE(hasKey(written[0], "SuppressedEventCount"));

    // suppressFor after a detail is reported as InvalidSuppression_<Type>, and the event is still
    // written.
    TraceEvent("TooLate").detail("A", 1).suppressFor(1.0);
    auto events = takeCapturedTraceEvents();
    EXPECT_EQ(writtenOfType(events, "TooLate").size(), 1u);
    EXPECT_EQ(writtenOfType(events, "InvalidSuppression_TooLate").size(), 1u);
}

// The network thread is marked for good, so the scenarios that need it run on their own thread.
TEST_F(TraceEventTest, NetworkThreadSuppressesCountsAndStampsNetworkTime) {
    FakeNetwork net;
    setTraceNetworkView(&net);
    int allocationTracingAtStart = -1;
    int allocationTracingAfterMark = -1;
    uint64_t warnBefore = 0, warnAfter = 0, warnAfterOtherThread = 0;
    std::thread networkThread([&] {
        // The new thread starts with allocation tracing disabled (1). Marking it as the network
        // thread sets the flag to 0 for that thread only, while the main thread still reads 1
        // afterwards.
        allocationTracingAtStart = g_allocation_tracing_disabled;
        BaseTraceEvent::setNetworkThread();
        // Marking the same thread twice must not fail.
        BaseTraceEvent::setNetworkThread();
        allocationTracingAfterMark = g_allocation_tracing_disabled;
        EXPECT_TRUE(BaseTraceEvent::isNetworkThread());

        net.time = 1000.0;
        // At 1000 the first event opens a 10-second window and carries SuppressedEventCount 0 as
        // the first pair after ID. Its Time comes from the fake clock, as "1000.000000".
        TraceEvent("Chatty").suppressFor(10.0).detail("N", 1); // opens a window
        net.time = 1005.0;
        TraceEvent("Chatty").suppressFor(10.0).detail("N", 2); // dropped
        TraceEvent("Chatty").suppressFor(10.0).detail("N", 3); // dropped
        net.time = 1010.0;
        // At 1010 the window that opened at 1000 has ended, so this event is written and reports
        // the 2 events dropped at 1005.
        TraceEvent("Chatty").suppressFor(10.0).detail("N", 4); // reports 2

        // CountEventsLoggedAt counts on the network thread: the SevWarn event adds one. The
        // SevWarn event on the main thread below leaves the count unchanged.
        warnBefore = BaseTraceEvent::CountEventsLoggedAt(SevWarn);
        TraceEvent(SevWarn, "Counted");
        warnAfter = BaseTraceEvent::CountEventsLoggedAt(SevWarn);
    });
    networkThread.join();
    TraceEvent(SevWarn, "NotCounted");
    warnAfterOtherThread = BaseTraceEvent::CountEventsLoggedAt(SevWarn);
    EXPECT_FALSE(BaseTraceEvent::isNetworkThread());

    EXPECT_EQ(allocationTracingAtStart, 1);
    EXPECT_EQ(allocationTracingAfterMark, 0);
    EXPECT_EQ(g_allocation_tracing_disabled, 1);
    EXPECT_EQ(warnAfter, warnBefore + 1);
    EXPECT_EQ(warnAfterOtherThread, warnAfter);

    auto chatty = takeWritten("Chatty");
    GTEST_ASSERT_EQ(chatty.size(), 2u);
    EXPECT_EQ(chatty[0][5].first, "SuppressedEventCount");
    EXPECT_EQ(chatty[0][5].second, "0");
    EXPECT_EQ(valueOf(chatty[0], "N"), "1");
    EXPECT_EQ(valueOf(chatty[0], "Time"), "1000.000000");
    EXPECT_EQ(valueOf(chatty[1], "SuppressedEventCount"), "2");
    EXPECT_EQ(valueOf(chatty[1], "N"), "4");
    EXPECT_EQ(valueOf(chatty[1], "Time"), "1010.000000");
    // The records were written on the other thread, so ThreadID differs from the main thread's id.
    EXPECT_NE(valueOf(chatty[0], "ThreadID"), std::to_string(getTraceThreadId()));
}

TEST_F(TraceEventTest, SuppressedEventWithTrackingKeyIsTrackedOnly) {
    FakeNetwork net;
    setTraceNetworkView(&net);
    std::thread networkThread([&] {
        BaseTraceEvent::setNetworkThread();
        // The first event opens the window and is written.
        TraceEvent("TrackedChatty").suppressFor(10.0);
        // Inside the open window the tracked event is not written, but it is captured with its key
        // and fields.
        TraceEvent("TrackedChatty").trackLatest("ChattyKey").suppressFor(10.0).detail("A", 1);
    });
    networkThread.join();
    auto events = takeCapturedTraceEvents();
    GTEST_ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].write);
    EXPECT_FALSE(events[1].write);
    EXPECT_EQ(events[1].trackingKey, "ChattyKey");
    EXPECT_EQ(valueOf(events[1].fields, "A"), "1");
}

TEST_F(TraceEventTest, FullSuppressionMapIsClearedAndReported) {
    FakeNetwork net;
    setTraceNetworkView(&net);
    // The knob is saved so it can be restored after the thread has changed it.
    int savedLimit = FLOW_KNOBS->MAX_TRACE_SUPPRESSIONS;
    std::thread networkThread([&] {
        BaseTraceEvent::setNetworkThread();
        // The map is process-wide: start from a known one-entry map.
        FLOW_KNOBS->MAX_TRACE_SUPPRESSIONS = 1;
        // With a limit of 1, this resets the process-wide map, whatever earlier tests left in it.
        // Its captures are then discarded.
        TraceEvent("FillReset").suppressFor(100.0);
        takeCapturedTraceEvents();
        FLOW_KNOBS->MAX_TRACE_SUPPRESSIONS = 3;
        TraceEvent("FillA").suppressFor(100.0);
        TraceEvent("FillA").suppressFor(100.0); // dropped: its window is open
        TraceEvent("FillB").suppressFor(100.0); // the map now holds 3 entries
        // With the map holding FillReset, FillA and FillB (3, the limit), it is cleared and
        // ClearingTraceSuppressionMap is written. FillA then goes through as new with count 0,
        // although one FillA had been dropped.
        TraceEvent("FillA").suppressFor(100.0); // cleared first, then let through afresh
    });
    networkThread.join();
    FLOW_KNOBS->MAX_TRACE_SUPPRESSIONS = savedLimit;
    auto events = takeCapturedTraceEvents();
    EXPECT_EQ(writtenOfType(events, "ClearingTraceSuppressionMap").size(), 1u);
    auto fillA = writtenOfType(events, "FillA");
    GTEST_ASSERT_EQ(fillA.size(), 2u);
    EXPECT_EQ(valueOf(fillA[1], "SuppressedEventCount"), "0");
}

// ---------------------------------------------------------------------------------------
// Clock, thread id, counters

TEST(TraceClock, PrintRealTimeIsUtcToTheSecond) {
    // Fractions of a second are dropped: 1700000000.25 prints as 22:13:20, and 0 prints as the
    // epoch.
    EXPECT_EQ(BaseTraceEvent::printRealTime(1700000000.25), "2023-11-14T22:13:20Z");
    EXPECT_EQ(BaseTraceEvent::printRealTime(0.0), "1970-01-01T00:00:00Z");
}

// Each thread keeps the text of the last second it printed; every call still gets the
// text of its own second.
TEST(TraceClock, PrintRealTimeFollowsEachSecondOnEachThread) {
    // The list repeats seconds to hit the cached text, steps to the next and previous seconds, and
    // puts NaN between them. -0.5 prints as 00:00:00 and -1.5 as 23:59:59 the day before, so the
    // time is truncated toward zero (-1.5 becomes -1).
    const std::pair<double, const char*> times[] = {
        { 1700000000.25, "2023-11-14T22:13:20Z" }, { 1700000000.99, "2023-11-14T22:13:20Z" },
        { 1700000001.0, "2023-11-14T22:13:21Z" },  { 1699999999.5, "2023-11-14T22:13:19Z" },
        { std::nan(""), "" },                      { 1700000001.0, "2023-11-14T22:13:21Z" },
        { 0.0, "1970-01-01T00:00:00Z" },           { -0.5, "1970-01-01T00:00:00Z" },
        { -1.5, "1969-12-31T23:59:59Z" },          { 1700000000.25, "2023-11-14T22:13:20Z" },
    };
    // Each call walks the list 100 times from a different start. The other thread starts three
    // entries in, so the two threads go through different seconds at the same time.
    auto check = [&](size_t offset) {
        int failures = 0;
        for (int round = 0; round < 100; ++round)
            for (size_t i = 0; i < std::size(times); ++i) {
                const auto& [time, text] = times[(i + offset) % std::size(times)];
                failures += BaseTraceEvent::printRealTime(time) != text;
            }
        return failures;
    };
    int otherFailures = -1;
    std::thread other([&] { otherFailures = check(3); });
    EXPECT_EQ(check(0), 0);
    other.join();
    EXPECT_EQ(otherFailures, 0);
}

// Regression: a clock reading out of the 64-bit microsecond range was converted to an
// integer anyway (undefined behaviour, an abort under UBSan); it now has no date text.
TEST(TraceClock, PrintRealTimeOfAnUnrepresentableTimeIsEmpty) {
    // NaN, ±1e300 and infinity all lie outside the range of 64-bit microseconds and give empty
    // text.
    for (double time : { std::nan(""), 1e300, -1e300, HUGE_VAL }) {
        SCOPED_TRACE(time);
        EXPECT_EQ(BaseTraceEvent::printRealTime(time), "");
    }
}

// Each thread has a non-zero id, the same on every call, and different from the id of other
// threads.
TEST_F(TraceEventTest, ThreadIdIsFixedAndNonZero) {
    uint64_t id = getTraceThreadId();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(getTraceThreadId(), id);
    uint64_t otherThreadId = 0;
    std::thread([&] { otherThreadId = getTraceThreadId(); }).join();
    EXPECT_NE(otherThreadId, 0u);
    EXPECT_NE(otherThreadId, id);
}

// Regression: a thread whose random source cannot be seeded cannot draw its trace id; the
// write failed, its failure report failed the same way and recursed until the stack
// overflowed. Now the event goes out with ThreadID 0.
TEST_F(TraceEventTest, EventOfAThreadWithoutEntropyIsWrittenWithThreadIdZero) {
    // The entropy source fails each call with EIO.
    auto failingEntropy = [](void*, size_t) -> int {
        errno = EIO;
        return -1;
    };
    // setGetEntropyFunction returns the previous source, which is put back once the thread has
    // joined.
    auto previous = detail::setGetEntropyFunction(failingEntropy);
    bool finished = false;
    // A fresh thread is used, so its random source is drawn for the first time under the failing
    // entropy source.
    std::thread([&] {
        TraceEvent("Unseeded").detail("A", 1);
        finished = true;
    }).join();
    detail::setGetEntropyFunction(previous);
    EXPECT_TRUE(finished);
    auto events = takeCapturedTraceEvents();
    auto unseeded = writtenOfType(events, "Unseeded");
    GTEST_ASSERT_EQ(unseeded.size(), 1u);
    EXPECT_EQ(valueOf(unseeded[0], "ThreadID"), "0");
    EXPECT_EQ(valueOf(unseeded[0], "A"), "1");
    // The write still succeeds with ThreadID 0, and no TraceEventLoggingError is written.
    EXPECT_TRUE(writtenOfType(events, "TraceEventLoggingError").empty());
}

TEST_F(TraceEventTest, FailedWriteBecomesTraceEventLoggingError) {
    // The write fails with internal_error on this ErrorKind value. The event is replaced by
    // TraceEventLoggingError, whose ErrorKind reads "Unset".
    TraceEvent(SevError, "BadKind").setErrorKind(static_cast<ErrorKind>(7)).detail("A", 1);
    auto events = takeCapturedTraceEvents();
    EXPECT_TRUE(writtenOfType(events, "BadKind").empty());
    auto failures = writtenOfType(events, "TraceEventLoggingError");
    GTEST_ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(valueOf(failures[0], "Error"), "internal_error");
    EXPECT_EQ(valueOf(failures[0], "ErrorKind"), "Unset");
}

TEST_F(TraceEventTest, CountAboveSevMaxUsedFailsItsAssertion) {
    // SevError is the highest severity accepted; one above it fails with internal_error.
    expectInternalError([] { BaseTraceEvent::CountEventsLoggedAt(static_cast<Severity>(SevError + 1)); });
    EXPECT_NO_THROW(BaseTraceEvent::CountEventsLoggedAt(SevError));
}

// Severities outside the named ones, 1000000 and 0 here, are still written with their numbers.
TEST_F(TraceEventTest, UnnamedSeveritiesAreWritten) {
    TraceEvent(static_cast<Severity>(1000000), "Huge severity");
    TraceEvent(static_cast<Severity>(0), "Zero severity");
    auto events = takeCapturedTraceEvents();
    auto huge = writtenOfType(events, "Huge severity");
    GTEST_ASSERT_EQ(huge.size(), 1u);
    EXPECT_EQ(valueOf(huge[0], "Severity"), "1000000");
    EXPECT_EQ(valueOf(huge[0], "ErrorKind"), "0"); // only SevError itself gets the kind's text
    EXPECT_EQ(writtenOfType(events, "Zero severity").size(), 1u);
}

TEST_F(TraceEventTest, BuggifyDecisionsWaitInTheBatch) {
    TraceBatch batch;
    // The first argument becomes Activated, and the file and line follow it.
    batch.addBuggify(1, 42, "flow/Some.cpp");
    GTEST_ASSERT_EQ(batch.buggifyBatch.size(), 1u);
    const auto& f = batch.buggifyBatch[0].fields;
    EXPECT_EQ(keysOf(f),
              (std::vector<std::string>{ "Severity", "Time", "DateTime", "Type", "Activated", "File", "Line" }));
    EXPECT_EQ(valueOf(f, "Severity"), "10");
    // Batch records stamped with no network get a Time of zero and the epoch as DateTime.
    EXPECT_EQ(valueOf(f, "Time"), "0.000000"); // no network
    EXPECT_EQ(valueOf(f, "DateTime"), "1970-01-01T00:00:00Z");
    EXPECT_EQ(valueOf(f, "Type"), "BuggifySection");
    EXPECT_EQ(valueOf(f, "Activated"), "1");
    EXPECT_EQ(valueOf(f, "File"), "flow/Some.cpp");
    EXPECT_EQ(valueOf(f, "Line"), "42");

    FakeNetwork net;
    setTraceNetworkView(&net);
    batch.addBuggify(0, 7, "flow/Other.cpp");
    EXPECT_EQ(batch.buggifyBatch.size(), 2u); // the trace log is not open: the records wait
    FLOW_KNOBS->MIN_TRACE_SEVERITY = SevWarn;
    // At a minimum of SevWarn, a buggify record, which has severity 10, is not added at all.
    batch.addBuggify(0, 8, "flow/Other.cpp");
    EXPECT_EQ(batch.buggifyBatch.size(), 2u);
    EXPECT_TRUE(takeCapturedTraceEvents().empty());
}

// With no open log, flushing and closing return at once, and events built afterwards are still
// captured.
TEST_F(TraceEventTest, FlushEntryPointsReturnAtOnceWithoutAnOpenLog) {
    flushTraceFileVoid();
    closeTraceFile();
    TraceEvent("AfterFlush");
    EXPECT_EQ(takeWritten("AfterFlush").size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Audited events and intervals

TEST(AuditedEvent, ValidOnlyForAnAuditedNameOfExactlyItsLength) {
    struct Case {
        const char* text;
        int length;
        bool valid;
    };
    // Valid only when the text is an audited name and the length equals that name's length
    // exactly. A 23-character name given as 22 is invalid, and so is "InvalidToken" with 15.
    const Case cases[] = {
        { "N2_AcceptHandshakeError", 23, true },
        { "N2_AcceptHandshakeError", 22, false },
        { "N2_AcceptHandshakeUnknownError", 30, true },
        { "AttemptedRPCToPrivatePrevented", 30, true },
        { "RyxCliAudit", 11, true },
        { "NotAudited", 10, false },
        { "", 0, false },
        // A length past the end of the text: only the text is read, and it is no name.
        { "abc", 11, false },
        { "InvalidToken", 15, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.length));
        // A heap copy of exactly the text, so that reading past it is caught.
        std::unique_ptr<char[]> text(new char[strlen(c.text) + 1]);
        // The copy includes the terminating NUL, so the text stops where the literal does.
        memcpy(text.get(), c.text, strlen(c.text) + 1);
        EXPECT_EQ(AuditedEvent(text.get(), c.length).valid, c.valid);
    }
    // The one-argument form takes its length from the literal.
    EXPECT_TRUE(AuditedEvent("IncomingConnection").valid);
}

TEST_F(TraceEventTest, AuditedEventsAreExemptWhileAuditLoggingIsOn) {
    FakeNetwork net;
    setTraceNetworkView(&net);
    bool savedAudit = FLOW_KNOBS->AUDIT_LOGGING_ENABLED;
    std::thread networkThread([&] {
        BaseTraceEvent::setNetworkThread();
        // The process-wide throttler is replaced for the duration of the thread and restored
        // before it ends.
        auto* saved = traceEventThrottlerCache;
        // A fresh throttler with both arguments set to 1.
        traceEventThrottlerCache = new TransientThresholdMetricSample<Standalone<StringRef>>(1, 1);
        for (int i = 0; i < 3; ++i) {
            TraceEvent event(SevWarn, AuditedEvent("InvalidToken"));
            // With audit logging on, an audited name enters the EnabledExempt state.
            EXPECT_EQ(event.getState(), BaseTraceEvent::EnabledExempt);
            // In the exempt state, suppressFor and sample(0.0) drop nothing. All three events are
            // written, the last with SampleRate "0", and no throttle record appears.
            event.suppressFor(100.0).sample(0.0).detail("I", i);
        }
        // The minimum severity still applies to audited names, so this SevDebug event is not among
        // the three written.
        TraceEvent(SevDebug, AuditedEvent("InvalidToken")).detail("I", 99); // below the minimum
        // A name that is not on the list writes InvalidAuditLogType_<name>, and the event itself
        // is written as an ordinary one.
        TraceEvent(SevWarn, AuditedEvent("NotOnTheList", 12)).detail("I", 0);
        {
            // A length past the text's end: the report names only the text.
            std::unique_ptr<char[]> shortName(new char[6]);
            // A six-byte buffer holding "Short" and its NUL, given a length of 20.
            memcpy(shortName.get(), "Short", 6);
            TraceEvent(SevWarn, AuditedEvent(shortName.get(), 20)).detail("I", 0);
        }
        // With audit logging off, audited names are suppressed as ordinary events (only one
        // AuditTokenUsed is written), and invalid names are not reported.
        FLOW_KNOBS->AUDIT_LOGGING_ENABLED = false;
        for (int i = 0; i < 2; ++i)
            TraceEvent(SevWarn, AuditedEvent("AuditTokenUsed")).suppressFor(100.0).detail("I", i);
        TraceEvent(SevWarn, AuditedEvent("AlsoNotOnIt", 11)).detail("I", 0);
        FLOW_KNOBS->AUDIT_LOGGING_ENABLED = savedAudit;
        delete traceEventThrottlerCache;
        traceEventThrottlerCache = saved;
    });
    networkThread.join();
    auto events = takeCapturedTraceEvents();
    auto audited = writtenOfType(events, "InvalidToken");
    GTEST_ASSERT_EQ(audited.size(), 3u);
    EXPECT_EQ(valueOf(audited[2], "SampleRate"), "0");
    EXPECT_EQ(writtenOfType(events, "TraceEventThrottle_InvalidToken").size(), 0u);
    EXPECT_EQ(writtenOfType(events, "InvalidAuditLogType_NotOnTheList").size(), 1u);
    EXPECT_EQ(writtenOfType(events, "InvalidAuditLogType_Short").size(), 1u);
    EXPECT_EQ(writtenOfType(events, "NotOnTheList").size(), 1u);
    EXPECT_EQ(writtenOfType(events, "AuditTokenUsed").size(), 1u); // an ordinary event again
    EXPECT_EQ(writtenOfType(events, "InvalidAuditLogType_AlsoNotOnIt").size(), 0u);
}

TEST_F(TraceEventTest, IntervalEventsShareOnePairId) {
    TraceInterval interval("Span");
    // begin() lets the first event built on the interval carry BeginPair.
    interval.begin();
    TraceEvent(interval).detail("Step", 1);
    // The second event carries EndPair with the same id, which is 16 hex digits long. Its severity
    // is SevWarn's, 20.
    TraceEvent(SevWarn, interval).detail("Step", 2);
    auto spans = takeWritten("Span");
    GTEST_ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0][5].first, "BeginPair");
    EXPECT_EQ(spans[1][5].first, "EndPair");
    EXPECT_EQ(spans[0][5].second, spans[1][5].second);
    EXPECT_EQ(spans[0][5].second.size(), 16u);
    EXPECT_EQ(valueOf(spans[1], "Severity"), "20");
    // A third event on the same interval fails with internal_error.
    expectInternalError([&] { TraceEvent third(interval); });
    std::string pair = spans[0][5].second;
    // Beginning again keeps the earlier pair id.
    interval.begin(); // keeps the pair id
    // The braces build a temporary that is written at the end of the statement.
    TraceEvent{ interval };
    auto again = takeWritten("Span");
    GTEST_ASSERT_GE(again.size(), 1u);
    EXPECT_EQ(valueOf(again.back(), "BeginPair"), pair);
}

// ---------------------------------------------------------------------------------------
// Trace batch

TEST_F(TraceEventTest, BatchRecordsHaveTheirFixedShapes) {
    FakeNetwork net;
    setTraceNetworkView(&net);
    TraceBatch batch;
    batch.addAttach("Attach", 0x10, 0x20, UID(1, 2), 7);
    batch.addEvent("Ev", 0xab, "here", UID(), 7); // a span id without a trace id
    batch.addEvent("Ev2", 1, "there", UID(3, 4), 0); // a trace id without a span id
    GTEST_ASSERT_EQ(batch.attachBatch.size(), 1u); // the log is not open: the records wait
    GTEST_ASSERT_EQ(batch.eventBatch.size(), 2u);
    // Attach records print ID, To and SpanID as 16 hex digits, and TraceID as UID's own toString
    // text.
    EXPECT_EQ(keysOf(batch.attachBatch[0].fields),
              (std::vector<std::string>{ "Severity", "Time", "DateTime", "Type", "ID", "To", "TraceID", "SpanID" }));
    EXPECT_EQ(valueOf(batch.attachBatch[0].fields, "ID"), "0000000000000010");
    EXPECT_EQ(valueOf(batch.attachBatch[0].fields, "To"), "0000000000000020");
    EXPECT_EQ(valueOf(batch.attachBatch[0].fields, "TraceID"), UID(1, 2).toString());
    EXPECT_EQ(valueOf(batch.attachBatch[0].fields, "SpanID"), "0000000000000007");
    EXPECT_EQ(keysOf(batch.eventBatch[0].fields),
              (std::vector<std::string>{ "Severity", "Time", "MonotonicTime", "DateTime", "Type", "ID", "Location" }));
    // Event records carry MonotonicTime and Location. Neither record here gains a TraceID: the
    // first has no trace id, and the second has a span id of 0.
    EXPECT_FALSE(hasKey(batch.eventBatch[1].fields, "TraceID"));
    // With the log not open, dump leaves both records in place and writes nothing.
    batch.dump();
    EXPECT_EQ(batch.eventBatch.size(), 2u);
    EXPECT_TRUE(takeCapturedTraceEvents().empty());
}

} // namespace
