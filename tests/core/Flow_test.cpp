// Identifiers, printf-style formatting, the empty value types and the
// ready-result future of flow/flow.h.

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "flow/Knobs.h"
#include "flow/flow.h"
#include "support/TestHelpers.h"

namespace {

// Silences every silenceable assertion for the life of the object.
class AssertsDisabled {
public:
    // The knob value is saved so the destructor can restore it, and assertions work again for
    // later tests.
    AssertsDisabled() : saved(FLOW_KNOBS->DISABLE_ASSERTS) { FLOW_KNOBS->DISABLE_ASSERTS = -1; }
    ~AssertsDisabled() { FLOW_KNOBS->DISABLE_ASSERTS = saved; }

private:
    int saved;
};

// The format attribute lets the compiler check the arguments against the format string, as it
// would for printf.
int callVsformat(std::string& out, const char* form, ...) __attribute__((format(printf, 2, 3)));
// vsformat takes a va_list, so this wrapper collects its variadic arguments into one and releases
// it with va_end after the call.
int callVsformat(std::string& out, const char* form, ...) {
    va_list args;
    va_start(args, form);
    int result = vsformat(out, form, args);
    va_end(args);
    return result;
}

} // namespace

TEST(UID, PrintsBothWordsAsZeroPaddedLowerCaseHex) {
    UID id(1, 2);
    // Each 64-bit word prints as 16 lower-case hex digits, first word then second; shortString
    // prints only the first word.
    EXPECT_EQ(id.toString(), "00000000000000010000000000000002");
    EXPECT_EQ(id.shortString(), "0000000000000001");
    EXPECT_EQ(UID(0xABCDEF0123456789ULL, UINT64_MAX).toString(), "abcdef0123456789ffffffffffffffff");
    EXPECT_EQ(UID().toString(), std::string(32, '0'));
    EXPECT_FALSE(UID().isValid());
    EXPECT_TRUE(UID(0, 1).isValid());
}

TEST(UID, ParsesWhatItPrints) {
    const UID ids[] = { UID(), UID(1, 2), UID(UINT64_MAX, UINT64_MAX), UID(0x0123456789abcdefULL, 0xfedcba9876543210ULL) };
    for (const UID& id : ids) {
        SCOPED_TRACE(id.toString());
        // Both parsers must give back the same UID from its printed form, including the extreme
        // values.
        EXPECT_EQ(UID::fromString(id.toString()), id);
        EXPECT_EQ(UID::fromStringThrowsOnFailure(id.toString()), id);
    }
    // Upper-case hex digits are accepted too.
    EXPECT_EQ(UID::fromStringThrowsOnFailure("ABCDEF0123456789FFFFFFFFFFFFFFFF"), UID(0xabcdef0123456789ULL, UINT64_MAX));
}

struct ParseCase {
    const char* label;
    std::string text;
    bool parses;
    UID expected;
};

// The conversion of each half is the C library's base-16 strtoull: what it
// accepts inside a half (leading blanks, a sign, a 0x prefix) passes.
TEST(UID, FromStringThrowsOnFailureRejectsWrongLengthsAndUnreadHalves) {
    const std::string ones = "0000000000000001";
    // The text must be exactly 32 characters, and each 16-character half must be read to its end.
    // For example, "-000000000000001" reads as the negation of 1, which wraps to UINT64_MAX.
    const ParseCase cases[] = {
        { "31 characters", std::string(31, '0'), false, UID() },
        { "33 characters", std::string(33, '0'), false, UID() },
        { "empty", "", false, UID() },
        { "letter after f in the first half", "000000000000000g" + ones, false, UID() },
        { "letter after f in the second half", ones + "g000000000000000", false, UID() },
        { "trailing blank in a half", "000000000000001 " + ones, false, UID() },
        { "embedded NUL", std::string("00000000\0" "0000001", 16) + ones, false, UID() },
        { "leading blank in a half", " 00000000000000f" + ones, true, UID(15, 1) },
        { "hexadecimal prefix in a half", "0x0000000000000f" + ones, true, UID(15, 1) },
        { "sign in a half", "-000000000000001" + ones, true, UID(UINT64_MAX, 1) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.parses) {
            EXPECT_EQ(UID::fromStringThrowsOnFailure(c.text), c.expected);
        } else {
            // Every rejected text surfaces as operation_failed, not as an assertion failure.
            EXPECT_EQ(thrownErrorCode([&] { UID::fromStringThrowsOnFailure(c.text); }), error_code_operation_failed);
        }
    }
}

TEST(UID, FromStringFailsItsAssertionsOnBadText) {
    const std::string cases[] = { std::string(31, '0'), std::string(33, '0'), "zzzzzzzzzzzzzzzz0000000000000001",
                                  "0000000000000001zzzzzzzzzzzzzzzz" };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // Where fromStringThrowsOnFailure throws operation_failed, fromString fails an assertion,
        // which is an internal_error.
        EXPECT_EQ(thrownErrorCode([&] { UID::fromString(text); }), error_code_internal_error);
    }
}

// Silenced assertions must not leave the words uninitialised.
TEST(UID, FromStringWithSilencedAssertionsReturnsZeroForUnreadWords) {
    AssertsDisabled silenced;
    // A text of the wrong length yields both words as zero; in the second case the first half is
    // read and only the unread second half becomes zero.
    EXPECT_EQ(UID::fromString("xyz"), UID());
    EXPECT_EQ(UID::fromString("0000000000000001zzzzzzzzzzzzzzzz"), UID(1, 0));
}

TEST(UID, ComparesAndHashesByWords) {
    EXPECT_EQ(UID(1, 2), UID(1, 2));
    EXPECT_NE(UID(1, 2), UID(1, 3));
    EXPECT_LT(UID(1, 9), UID(2, 0));
    EXPECT_LT(UID(1, 2), UID(1, 3));
    // The hash uses only the first word, so UID(77, x) hashes to 77 whatever x is.
    EXPECT_EQ(std::hash<UID>()(UID(77, 1)), std::hash<UID>()(UID(77, 2)));
    EXPECT_EQ(std::hash<UID>()(UID(77, 1)), size_t(77));
    // Of the three inserts, two are equal UIDs, so the set keeps two.
    std::unordered_set<UID> set{ UID(1, 1), UID(1, 2), UID(1, 1) };
    EXPECT_EQ(set.size(), 2u);
}

TEST(Format, FormatsPrintfStyle) {
    // The %lld value is the smallest long long, which checks that the minus sign and all 19 digits
    // survive.
    EXPECT_EQ(format("%d-%s-%.2f-%lld-%x", 42, "abc", 0.5, -9223372036854775807LL - 1, 255u),
              "42-abc-0.50--9223372036854775808-ff");
    EXPECT_EQ(format("%s", ""), "");
    EXPECT_EQ(format("100%%"), "100%");
}

// 199 bytes fit the stack buffer with its terminator; 200 take the second pass.
TEST(Format, TextsAroundTheStackBufferSize) {
    for (size_t size : { size_t(0), size_t(1), size_t(198), size_t(199), size_t(200), size_t(201), size_t(100000) }) {
        SCOPED_TRACE(size);
        std::string text(size, 'a');
        if (size > 0)
            text.back() = 'z';
        EXPECT_EQ(format("%s", text.c_str()), text);
        // %0*d pads 7 with zeros to the given width; widths 0 and 1 still print "7", so the length
        // is max(size, 1).
        EXPECT_EQ(format("%0*d", int(size), 7).size(), std::max<size_t>(size, 1));
    }
}

TEST(Vsformat, ReplacesTheStringAndReturnsItsLength) {
    for (size_t size : { size_t(3), size_t(199), size_t(200), size_t(5000) }) {
        SCOPED_TRACE(size);
        // The old contents are longer than the shortest result, so the test shows the string is
        // replaced rather than partly overwritten.
        std::string out = "previous contents that are longer than three bytes";
        std::string text(size, 'q');
        EXPECT_EQ(callVsformat(out, "%s", text.c_str()), int(size));
        EXPECT_EQ(out, text);
    }
}

TEST(Vsformat, EncodingErrorReturnsMinusOneAndKeepsTheString) {
    std::string out = "kept";
    // U+00E9 has no encoding in the C locale's character set.
    EXPECT_EQ(callVsformat(out, "%ls", L"\u00e9"), -1);
    // On -1 the output string is left exactly as it was.
    EXPECT_EQ(out, "kept");
}

TEST(Format, EncodingErrorIsAnInternalError) {
    // format turns the encoding error into a failed assertion, and with assertions silenced it
    // returns an empty string.
    EXPECT_EQ(thrownErrorCode([] { format("%ls", L"\u00e9"); }), error_code_internal_error);
    AssertsDisabled silenced;
    EXPECT_EQ(format("%ls", L"\u00e9"), "");
}

TEST(Void, IsAnEmptyValue) {
    EXPECT_EQ(Void(), Void());
    // Both types have no data members, so they can be passed around at no cost.
    EXPECT_TRUE(std::is_empty_v<Void>);
    EXPECT_TRUE(std::is_empty_v<Never>);
}

TEST(Future, ReadyWithAValue) {
    Future<int> f(7);
    EXPECT_TRUE(f.isValid());
    EXPECT_TRUE(f.isReady());
    EXPECT_FALSE(f.isError());
    EXPECT_EQ(f.get(), 7);
    Future<int> copy = f;
    EXPECT_EQ(copy.get(), 7);
    // Asking a value-holding future for its error is an internal error.
    EXPECT_EQ(thrownErrorCode([&] { f.getError(); }), error_code_internal_error);

    Future<Void> done = Void();
    EXPECT_TRUE(done.isReady());
    EXPECT_FALSE(done.isError());
}

TEST(Future, ReadyWithAnErrorThrowsItFromGet) {
    // The injected-fault flag must survive storage in the future and the rethrow from get().
    Future<std::string> f(io_error().asInjectedFault());
    EXPECT_TRUE(f.isReady());
    EXPECT_TRUE(f.isError());
    EXPECT_EQ(f.getError().code(), error_code_io_error);
    try {
        f.get();
        ADD_FAILURE() << "get() returned a value";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_io_error);
        EXPECT_TRUE(e.isInjectedFault());
    }
}

TEST(Future, NeverAndInvalidFuturesAreNotReady) {
    Future<Void> never = Never();
    EXPECT_TRUE(never.isValid());
    EXPECT_FALSE(never.isReady());
    EXPECT_FALSE(never.isError());
    // A Never future is valid but never ready, so get() has nothing to return and fails its
    // assertion.
    EXPECT_EQ(thrownErrorCode([&] { never.get(); }), error_code_internal_error);

    Future<int> invalid;
    EXPECT_FALSE(invalid.isValid());
    EXPECT_FALSE(invalid.isReady());
    EXPECT_EQ(thrownErrorCode([&] { invalid.get(); }), error_code_internal_error);
}

// With the assertion silenced there is still no value to hand out.
TEST(Future, GetWithoutAResultThrowsEvenWithSilencedAssertions) {
    AssertsDisabled silenced;
    Future<int> never = Never();
    // get() and getError() still throw internal_error, because they have no result to return.
    EXPECT_EQ(thrownErrorCode([&] { never.get(); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([&] { never.getError(); }), error_code_internal_error);
    Future<int> invalid;
    EXPECT_EQ(thrownErrorCode([&] { invalid.get(); }), error_code_internal_error);
}
