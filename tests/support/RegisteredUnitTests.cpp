#include "support/RegisteredUnitTests.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "flow/flow.h"
#include "support/TestNetwork.h"

UnitTestResult runUnitTestFunction(UnitTest::TestFunction func,
                                   const UnitTestParameters& params,
                                   std::chrono::steady_clock::duration idleLimit) {
    try {
        TestNetwork network;
        Future<Void> result = func(params);
        if (!result.isValid())
            return { UnitTestOutcome::Failed, "returned an invalid future" };
        // Another thread may still hand work over that finishes the test.
        if (!network.runUntilReady(result, true, idleLimit)) {
            if (network.isStopped())
                return { UnitTestOutcome::Failed, "never completed: the network was stopped" };
            return { UnitTestOutcome::Failed,
                     format("never completed: the network ran out of work and no other thread handed any over "
                            "within %.3g s",
                            std::chrono::duration<double>(idleLimit).count()) };
        }
        if (result.isError()) {
            Error e = result.getError();
            return { UnitTestOutcome::Failed, format("ended in error %s (%d)", e.name(), e.code()) };
        }
        return { UnitTestOutcome::Passed, "" };
    } catch (const Error& e) {
        return { UnitTestOutcome::Failed, format("threw error %s (%d)", e.name(), e.code()) };
    } catch (const std::exception& e) {
        return { UnitTestOutcome::Failed, format("threw std::exception: %s", e.what()) };
    } catch (...) {
        return { UnitTestOutcome::Failed, "threw an unknown exception" };
    }
}

namespace {

struct SkippedUnitTest {
    const char* name;
    const char* reason;
};

// Every registered test runs; an entry here names one that cannot yet.
const SkippedUnitTest skippedUnitTests[] = {
    { nullptr, nullptr },
};

// Tests that build a tree in the working directory and leave it there: each
// run gets a fresh empty one, removed afterwards.
const char* const testsInFreshWorkingDirectory[] = {
    "/flow/Platform/directoryOps",
};

bool runsInFreshWorkingDirectory(const char* name) {
    for (const char* listed : testsInFreshWorkingDirectory) {
        if (strcmp(listed, name) == 0)
            return true;
    }
    return false;
}

// Makes a fresh directory the working directory for its scope.
class FreshWorkingDirectory {
public:
    FreshWorkingDirectory() : previous(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::path(testing::TempDir()) / "flow-unit-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a fresh working directory under " + testing::TempDir());
        directory = pattern;
        if (chdir(directory.c_str()) != 0) {
            std::filesystem::remove(directory);
            throw std::runtime_error("cannot enter " + directory);
        }
    }
    ~FreshWorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous, ignored);
        std::filesystem::remove_all(directory, ignored);
    }
    FreshWorkingDirectory(const FreshWorkingDirectory&) = delete;
    FreshWorkingDirectory& operator=(const FreshWorkingDirectory&) = delete;

private:
    std::filesystem::path previous;
    std::string directory;
};

} // namespace

const char* unitTestSkipReason(const char* name) {
    for (const auto& skipped : skippedUnitTests) {
        if (skipped.name != nullptr && strcmp(skipped.name, name) == 0)
            return skipped.reason;
    }
    return nullptr;
}

UnitTestResult runRegisteredUnitTest(const UnitTest& test, const UnitTestParameters& params) {
    if (const char* reason = unitTestSkipReason(test.name))
        return { UnitTestOutcome::Skipped, reason };
    if (runsInFreshWorkingDirectory(test.name)) {
        try {
            FreshWorkingDirectory fresh;
            return runUnitTestFunction(test.func, params);
        } catch (const std::exception& e) {
            return { UnitTestOutcome::Failed, e.what() };
        }
    }
    return runUnitTestFunction(test.func, params);
}

int countRegisteredUnitTests() {
    int count = 0;
    for (const UnitTest* test = g_unittests.tests; test != nullptr; test = test->next)
        ++count;
    return count;
}

namespace {

class RegisteredUnitTestCase : public testing::Test {
public:
    explicit RegisteredUnitTestCase(const UnitTest* test) : test(test) {}

    void TestBody() override {
        UnitTestParameters params;
        params.setDataDir(testing::TempDir());
        UnitTestResult result = runRegisteredUnitTest(*test, params);
        switch (result.outcome) {
        case UnitTestOutcome::Passed:
            return;
        case UnitTestOutcome::Failed:
            ADD_FAILURE_AT(test->file, test->line) << test->name << ": " << result.message;
            return;
        case UnitTestOutcome::Skipped:
            GTEST_SKIP() << result.message;
        }
    }

private:
    const UnitTest* test;
};

int registerAllWithGoogleTest() {
    // The list runs from the newest registration back; cases are listed in
    // the order the tests were registered.
    std::vector<const UnitTest*> tests;
    for (const UnitTest* test = g_unittests.tests; test != nullptr; test = test->next)
        tests.push_back(test);
    int count = 0;
    for (auto it = tests.rbegin(); it != tests.rend(); ++it) {
        const UnitTest* test = *it;
        testing::RegisterTest(registeredUnitTestSuiteName,
                              test->name,
                              nullptr,
                              nullptr,
                              test->file,
                              test->line,
                              [test]() -> RegisteredUnitTestCase* { return new RegisteredUnitTestCase(test); });
        ++count;
    }
    return count;
}

const int googleTestCaseCount = registerAllWithGoogleTest();

} // namespace

int registeredGoogleTestCaseCount() {
    return googleTestCaseCount;
}
