// The latch is per process and never resets, so every latch scenario runs in
// a child process of its own (EXPECT_EXIT).

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "flow/Knobs.h"
#include "flow/ProtocolVersion.h"
#include "flow/flow.h"

namespace {

// Fixed raw values that buildProtocolVersion and futureProtocolVersion must equal with no flag
// bits set; the future value compares greater than the build value.
constexpr uint64_t buildVersion = 0x0E7C00B080000000ULL;
constexpr uint64_t futureVersion = 0x0E7C00B081000000ULL;

// Ends a death-test child at once with exit code 0 or 1, which ExitedWithCode(0) turns into pass
// or fail. The parent sees only the exit status and stderr, so stderr is flushed before
// std::_Exit, which skips destructors and atexit handlers and need not flush streams.
[[noreturn]] void finish(bool ok, const char* what) {
    if (!ok)
        fprintf(stderr, "check failed: %s\n", what);
    fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

// Inside a child, a failed condition must become a nonzero exit, so this prints the condition's
// text and exits with 1; do/while(false) makes the macro a single statement.
#define CHILD_CHECK(condition)                                                                                         \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            finish(false, #condition);                                                                                 \
    } while (false)

// Returns the code of the Error that currentProtocolVersion throws, or -1 when the call returns
// normally, so a check can compare it without its own try block.
int currentVersionErrorCode() {
    try {
        currentProtocolVersion();
    } catch (const Error& e) {
        return e.code();
    }
    return -1;
}

} // namespace

// The top four bits hold flags, and 0x1000000000000000 is the object serializer flag. Any mix of
// them leaves equality unchanged, versionWithFlags keeps them, and version strips them.
TEST(ProtocolVersion, FlagBitsAreIgnoredByComparisons) {
    ProtocolVersion build(buildVersion);
    ProtocolVersion flagged(buildVersion | 0x1000000000000000ULL);
    EXPECT_EQ(flagged, build);
    EXPECT_EQ(ProtocolVersion(buildVersion | 0xF000000000000000ULL), build);
    EXPECT_NE(flagged.versionWithFlags(), build.versionWithFlags());
    EXPECT_EQ(flagged.version(), buildVersion);
    EXPECT_TRUE(flagged.hasObjectSerializerFlag());
    flagged.removeObjectSerializerFlag();
    EXPECT_EQ(flagged.versionWithFlags(), buildVersion);
    EXPECT_LT(build, ProtocolVersion(futureVersion));
    EXPECT_EQ(buildProtocolVersion.versionWithFlags(), buildVersion);
    EXPECT_EQ(futureProtocolVersion.versionWithFlags(), futureVersion);
}

// 0x0E7C00A200060000 is rejected and the value one above it is accepted, so the minimum is
// exclusive. The same value with the flag bit set is still rejected, so the check ignores flags.
TEST(ProtocolVersion, ValidOnlyAboveTheMinimum) {
    EXPECT_FALSE(ProtocolVersion().isValid());
    EXPECT_FALSE(ProtocolVersion(0x0E7C00A200060000ULL).isValid());
    EXPECT_TRUE(ProtocolVersion(0x0E7C00A200060001ULL).isValid());
    EXPECT_FALSE(ProtocolVersion(0x1E7C00A200060000ULL).isValid());
    EXPECT_TRUE(ProtocolVersion(buildVersion).isValid());
}

// Two calls with no switch both give buildVersion, so the value latched by the first call holds.
TEST(ProtocolVersionDeathTest, CallsWithoutASwitchReturnTheBuildVersion) {
    EXPECT_EXIT(
        {
            CHILD_CHECK(currentProtocolVersion().versionWithFlags() == buildVersion);
            CHILD_CHECK(currentProtocolVersion().versionWithFlags() == buildVersion);
            finish(true, "");
        },
        testing::ExitedWithCode(0),
        "");
}

// A switch made before the first call decides the latched value, so the first call already returns
// futureVersion.
TEST(ProtocolVersionDeathTest, SwitchBeforeTheFirstCallLatchesTheFutureVersion) {
    EXPECT_EXIT(
        {
            useFutureProtocolVersion();
            CHILD_CHECK(currentProtocolVersion().versionWithFlags() == futureVersion);
            CHILD_CHECK(currentProtocolVersion().versionWithFlags() == futureVersion);
            // A repeated switch changes nothing that was latched.
            useFutureProtocolVersion();
            CHILD_CHECK(currentProtocolVersion().versionWithFlags() == futureVersion);
            finish(true, "");
        },
        testing::ExitedWithCode(0),
        "");
}

// Once the build version is latched, a later switch makes each call fail the assertion whose text
// EXPECT_EXIT matches on stderr, and the call throws internal_error. The second call fails too, so
// the failure latches no new value.
TEST(ProtocolVersionDeathTest, SwitchAfterTheFirstCallFailsEveryLaterCall) {
    EXPECT_EXIT(
        {
            CHILD_CHECK(currentProtocolVersion().versionWithFlags() == buildVersion);
            useFutureProtocolVersion();
            CHILD_CHECK(currentVersionErrorCode() == error_code_internal_error);
            CHILD_CHECK(currentVersionErrorCode() == error_code_internal_error);
            finish(true, "");
        },
        testing::ExitedWithCode(0),
        "firstReturnedProtocolVersion == g_currentProtocolVersion");
}

// With DISABLE_ASSERTS set to -1 the mismatch no longer throws, and the late switch becomes
// visible. The latch is therefore enforced only through that assertion.
TEST(ProtocolVersionDeathTest, LateSwitchWithSilencedAssertionsReturnsTheFutureVersion) {
    EXPECT_EXIT(
        {
            CHILD_CHECK(currentProtocolVersion().versionWithFlags() == buildVersion);
            useFutureProtocolVersion();
            FLOW_KNOBS->DISABLE_ASSERTS = -1;
            CHILD_CHECK(currentProtocolVersion().versionWithFlags() == futureVersion);
            finish(true, "");
        },
        testing::ExitedWithCode(0),
        "");
}
