// The registry itself: list order, the fields of a registration, and the
// parameters a test receives. This file must not use anything of
// flow/ProtocolVersion: one test relies on finding that file's registration
// without a reference to it.

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "flow/UnitTest.h"

namespace {

// Counts calls of the three TEST_CASE bodies below. Only the ordering test calls them, once each,
// so it expects exactly 3.
int registryOrderCalls = 0;

// Walks the singly linked registry from its head and returns the first entry whose name matches by
// strcmp, or nullptr if none matches.
const UnitTest* findRegistered(const char* name) {
    for (const UnitTest* test = g_unittests.tests; test != nullptr; test = test->next) {
        if (strcmp(test->name, name) == 0)
            return test;
    }
    return nullptr;
}

// The size check comes first, so the start offset text.size() - suffix.size() cannot wrap below
// zero.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// Declared in this order: A, then B, then C.
TEST_CASE("/flowtest/UnitTestRegistry/A") {
    // Each body returns an already ready Void, so calling func directly yields a future that is
    // ready with no error.
    ++registryOrderCalls;
    return Void();
}
TEST_CASE("/flowtest/UnitTestRegistry/B") {
    ++registryOrderCalls;
    return Void();
}
TEST_CASE("/flowtest/UnitTestRegistry/C") {
    ++registryOrderCalls;
    return Void();
}

// Each registration is put at the head of the list, so C, declared last, is reached first, and its
// next links lead to B and then A. This holds only if no other registration was inserted between
// these three.
TEST(UnitTestRegistry, ListRunsFromTheLastRegistrationToTheFirst) {
    const UnitTest* c = findRegistered("/flowtest/UnitTestRegistry/C");
    GTEST_ASSERT_NE(c, nullptr);
    const UnitTest* b = c->next;
    GTEST_ASSERT_NE(b, nullptr);
    const UnitTest* a = b->next;
    GTEST_ASSERT_NE(a, nullptr);
    EXPECT_STREQ(b->name, "/flowtest/UnitTestRegistry/B");
    EXPECT_STREQ(a->name, "/flowtest/UnitTestRegistry/A");

    // Each entry records this file through __FILE__ and its own line number, and its func can be
    // called outside the runner with default parameters.
    for (const UnitTest* t : { a, b, c }) {
        SCOPED_TRACE(t->name);
        EXPECT_STREQ(t->file, __FILE__);
        Future<Void> result = t->func(UnitTestParameters());
        EXPECT_TRUE(result.isReady());
        EXPECT_FALSE(result.isError());
    }
    EXPECT_LT(a->line, b->line);
    EXPECT_LT(b->line, c->line);
    EXPECT_EQ(registryOrderCalls, 3);
}

// Inserting a pointer a second time fails, so a cycle stops the walk through ASSERT instead of
// looping forever. The last node reached is the oldest registration.
TEST(UnitTestRegistry, ListIsFiniteAndEndsWithTheFirstRegistration) {
    GTEST_ASSERT_NE(g_unittests.tests, nullptr);
    std::set<const UnitTest*> seen;
    const UnitTest* last = nullptr;
    for (const UnitTest* test = g_unittests.tests; test != nullptr; test = test->next) {
        ASSERT_TRUE(seen.insert(test).second) << "cycle at " << test->name;
        last = test;
    }
    EXPECT_EQ(last->next, nullptr);
}

// The runtime is linked as object files, so a source file that nothing
// references still runs its static initialisers and registers its tests.
TEST(UnitTestRegistry, UnreferencedRuntimeFileRegistersItsTests) {
    // The entry is found by name only, as the file comment requires. The path is matched by suffix
    // because the prefix that __FILE__ records depends on where the build runs.
    const UnitTest* test = findRegistered("/flow/ProtocolVersion/FlagBits");
    GTEST_ASSERT_NE(test, nullptr);
    EXPECT_TRUE(endsWith(test->file, "flow/ProtocolVersion.cpp")) << test->file;
    Future<Void> result = test->func(UnitTestParameters());
    EXPECT_TRUE(result.isReady());
    EXPECT_FALSE(result.isError());
}

// Each set prints one "setting name = value" line and stores the value as text, so 0.5 comes back
// as "0.5" from get and parses back through getDouble.
TEST(UnitTestParameters, SetPrintsTheSettingAndStoresText) {
    UnitTestParameters params;
    testing::internal::CaptureStdout();
    params.set("n", int64_t(5));
    params.set("x", 0.5);
    params.set("s", std::string("text"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "setting n = 5\nsetting x = 0.5\nsetting s = text\n");

    EXPECT_EQ(params.get("n").get(), "5");
    EXPECT_EQ(params.getInt("n").get(), 5);
    EXPECT_EQ(params.get("x").get(), "0.5");
    EXPECT_EQ(params.getDouble("x").get(), 0.5);
    EXPECT_EQ(params.get("s").get(), "text");
}

// A missing name gives an empty Optional from every getter. A stored value is always present, even
// when it is not numeric.
TEST(UnitTestParameters, ReadsOfMissingOrNonNumericValues) {
    UnitTestParameters params;
    EXPECT_FALSE(params.get("missing").present());
    EXPECT_FALSE(params.getInt("missing").present());
    EXPECT_FALSE(params.getDouble("missing").present());

    // Stdout is captured and thrown away so that the setting lines of these calls stay out of the
    // test output.
    testing::internal::CaptureStdout();
    params.set("letters", std::string("abc"));
    params.set("leading", std::string("  42xyz"));
    // INT64_MIN is written as -9223372036854775807 - 1 because the literal 9223372036854775808
    // does not fit in a long long before it is negated. The value must round-trip through its text
    // form.
    params.set("big", int64_t(-9223372036854775807LL - 1));
    testing::internal::GetCapturedStdout();
    // Text that is not a number reads as 0 rather than as absent. "  42xyz" reads as 42, so
    // leading spaces are skipped and trailing characters are ignored.
    EXPECT_EQ(params.getInt("letters").get(), 0);
    EXPECT_EQ(params.getDouble("letters").get(), 0.0);
    EXPECT_EQ(params.getInt("leading").get(), 42);
    EXPECT_EQ(params.getInt("big").get(), INT64_MIN);
}

// A second set of the same name replaces the value in place. params keeps one entry per name, so
// its size stays 1.
TEST(UnitTestParameters, SettingANameTwiceKeepsTheSecondValue) {
    UnitTestParameters params;
    testing::internal::CaptureStdout();
    params.set("n", int64_t(1));
    params.set("n", int64_t(2));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(params.getInt("n").get(), 2);
    EXPECT_EQ(params.params.size(), 1u);
}

// Before setDataDir, getDataDir throws internal_error, and ADD_FAILURE catches a call that returns
// instead. Of two later settings, the last one wins.
TEST(UnitTestParameters, DataDirIsAnInternalErrorUntilSet) {
    UnitTestParameters params;
    try {
        params.getDataDir();
        ADD_FAILURE() << "getDataDir() returned without a data directory";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_internal_error);
    }
    params.setDataDir("/tmp/first");
    params.setDataDir("/tmp/second");
    EXPECT_EQ(params.getDataDir(), "/tmp/second");
}
