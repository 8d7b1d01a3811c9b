// Sizes and durations with unit suffixes, key increments, version-stamp
// suffixes, nChooseK and the human-readable formats.

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "flow/Knobs.h"
#include "flow/flow.h"
#include "support/TestHelpers.h"

namespace {

// Wraps a std::string as a StringRef over its bytes, so expected keys with embedded NUL or 0xff
// bytes can be written as literals; the view borrows the string's storage, so a temporary argument
// lasts only to the end of the full expression.
StringRef bytes(const std::string& s) {
    return StringRef(s);
}

// One parser input. The text and defaultUnit go to parseDuration when duration is set, else to
// parse_with_suffix; present says whether a value is expected, and value is compared only then.
struct ParseCase {
    const char* text;
    const char* defaultUnit;
    bool duration;
    bool present;
    uint64_t value;
};

} // namespace

// Worked rows: "10KiB" gives 10*1024 = 10240, a bare "10" takes the "MB" default to 10*10^6, and a
// bare number with an empty default is rejected. Lowercase "kb" and an inner space are rejected,
// leading spaces are accepted, "2h" gives 7200 seconds and "5" with default "m" gives 300.
TEST(ParseWithSuffix, UnitsDefaultsAndRejections) {
    const ParseCase cases[] = {
        { "10KiB", "", false, true, 10240 },
        { "10", "MB", false, true, 10000000 },
        { "10", "", false, false, 0 },
        { "KB", "B", false, false, 0 },
        { "10kb", "", false, false, 0 },
        { "10 KB", "", false, false, 0 },
        { "1TiB", "", false, true, 1099511627776ULL },
        { "  7B", "", false, true, 7 },
        // Wraps modulo 2^64 by design.
        { "18446744073709551615KB", "", false, true, 18446744073709551615ULL * 1000ULL },
        { "2h", "", true, true, 7200 },
        { "5", "m", true, true, 300 },
        { "5x", "s", true, false, 0 },
        { "3d", "", true, true, 259200 },
    };
    for (const auto& c : cases) {
        // All rows run through one loop, so each failure is labelled with its input and default
        // unit.
        SCOPED_TRACE(std::string(c.text) + " / " + c.defaultUnit);
        Optional<uint64_t> r = c.duration ? parseDuration(c.text, c.defaultUnit) : parse_with_suffix(c.text, c.defaultUnit);
        EXPECT_EQ(r.present(), c.present);
        // The value is read only when present, because get() on an empty Optional raises an
        // internal error.
        if (r.present()) {
            EXPECT_EQ(r.get(), c.value);
        }
    }
    // Bytes after an embedded NUL belong to the unit.
    EXPECT_FALSE(parse_with_suffix(std::string("10B\0junk", 8), "").present());
}

// Worked: "ab\xff\xff" loses its two trailing 0xff bytes to "ab", and the last byte then goes up
// to give "ac". A key of only 0xff bytes, or an empty key, has no byte left to increment and
// throws internal_error; the arena overload gives the same result.
TEST(Strinc, DropsTrailingFFAndIncrementsTheLastByte) {
    EXPECT_EQ(strinc(bytes(std::string("ab\xff\xff"))), bytes("ac"));
    EXPECT_EQ(strinc(bytes("a")), bytes("b"));
    Arena arena;
    EXPECT_EQ(strinc(bytes("a\xfe"), arena), bytes("a\xff"));
    EXPECT_EQ(thrownErrorCode([] { strinc(bytes("\xff")); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([] { strinc(StringRef()); }), error_code_internal_error);
}

// The check guards a write before the start of the copy.
TEST(Strinc, AllFFKeyStillThrowsWithSilencedAssertions) {
    // The knob is saved and restored around the check so later tests see it unchanged; -1 silences
    // assertions, and the all-0xff key must still throw.
    int saved = FLOW_KNOBS->DISABLE_ASSERTS;
    FLOW_KNOBS->DISABLE_ASSERTS = -1;
    EXPECT_EQ(thrownErrorCode([] { strinc(bytes("\xff\xff")); }), error_code_internal_error);
    FLOW_KNOBS->DISABLE_ASSERTS = saved;
}

// Worked: "abc" plus ten zero bytes plus the key size 3 as four little-endian bytes makes 3+10+4 =
// 17 bytes; an empty key gives 0+10+4 = 14.
TEST(AddVersionStampAtEnd, AppendsTenZerosAndTheKeySize) {
    Standalone<StringRef> r = addVersionStampAtEnd(bytes("abc"));
    EXPECT_EQ(r, bytes(std::string("abc\0\0\0\0\0\0\0\0\0\0\x03\0\0\0", 17)));
    Arena arena;
    EXPECT_EQ(addVersionStampAtEnd(StringRef(), arena).size(), 14);
}

// C(5,3) = C(5,2) = 10 shows the symmetry. C(33,16) = 1166803110 fits in an int, while C(34,17)
// and C(INT_MAX,3) do not and throw; k > n and negative k throw as well.
TEST(NChooseK, ValuesAndLimits) {
    EXPECT_EQ(nChooseK(5, 3), 10);
    EXPECT_EQ(nChooseK(5, 2), 10);
    EXPECT_EQ(nChooseK(4, 0), 1);
    EXPECT_EQ(nChooseK(33, 16), 1166803110);
    EXPECT_EQ(nChooseK(INT_MAX, 1), INT_MAX);
    EXPECT_EQ(thrownErrorCode([] { nChooseK(3, 4); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([] { nChooseK(3, -1); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([] { nChooseK(34, 17); }), error_code_internal_error);
    // Would overflow 64 bits on the way without the check at every step.
    EXPECT_EQ(thrownErrorCode([] { nChooseK(1000000, 500000); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([] { nChooseK(INT_MAX, 3); }), error_code_internal_error);
}

// UBSan would report a signed overflow if the check came too late.
TEST(NChooseK, OverflowStillThrowsWithSilencedAssertions) {
    // The knob is saved and restored as in the strinc test; with assertions silenced an
    // overflowing C(200,100) must still throw.
    int saved = FLOW_KNOBS->DISABLE_ASSERTS;
    FLOW_KNOBS->DISABLE_ASSERTS = -1;
    EXPECT_EQ(thrownErrorCode([] { nChooseK(200, 100); }), error_code_internal_error);
    FLOW_KNOBS->DISABLE_ASSERTS = saved;
}

// 1023 stays in bytes while 1024 switches to KB with two decimals. 3661 s prints hours then
// minutes, and 119 s prints "1 minutes", so leftover seconds are dropped, not rounded.
TEST(HumanReadable, Boundaries) {
    EXPECT_EQ(formatBytesHumanReadable(1023), "1023 bytes");
    EXPECT_EQ(formatBytesHumanReadable(1024), "1.00 KB");
    EXPECT_EQ(formatDurationHumanReadable(3600), "1 hours");
    EXPECT_EQ(formatDurationHumanReadable(3661), "1 hours 1 minutes");
    EXPECT_EQ(formatDurationHumanReadable(119), "1 minutes");
}

// The root lineage holds an invalid lineage reference and an empty actor name, and the test
// thread's currentLineage points at it; the child built below has a parent and two properties, one
// holding nullptr.
TEST(ActorLineage, RootLineageIsEmptyAndEachThreadStartsThere) {
    EXPECT_FALSE(rootLineage.lineage.isValid());
    EXPECT_STREQ(rootLineage.actorName, "");
    EXPECT_EQ(currentLineage, &rootLineage);
    EXPECT_EQ(StackLineage::name, "StackLineage");
    auto child = makeReference<ActorLineage>();
    child->parent = makeReference<ActorLineage>();
    child->properties.emplace_back(StackLineage::name, new StackLineage());
    child->properties.emplace_back("empty", nullptr);
}
