// Runs every unit test the runtime registers (suite "FlowUnitTest", through
// support/RegisteredUnitTests) and checks how the runner classifies results.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "flow/ThreadHelper.h"
#include "flow/flow.h"
#include "flow/network.h"
#include "support/RegisteredUnitTests.h"

namespace {

// Ready at once with Void; this is the only shape expected to pass with an empty message.
Future<Void> readyVoid(const UnitTestParameters&) {
    return Void();
}
// Returns a future that already holds operation_failed, an error stored rather than thrown.
Future<Void> readyError(const UnitTestParameters&) {
    return Future<Void>(operation_failed());
}
// Never completes, so the runner must give up when the 500 ms limit ends and report that limit in
// its message.
Future<Void> neverReady(const UnitTestParameters&) {
    return Never();
}
// A default-constructed Future is invalid, and the runner must report it instead of waiting on it.
Future<Void> invalidFuture(const UnitTestParameters&) {
    return Future<Void>();
}
// Throws before any future exists, so the runner must catch the Error around the call itself.
Future<Void> throwsError(const UnitTestParameters&) {
    throw connection_failed();
}
// A non-Error exception; the message must carry its what() text.
Future<Void> throwsStdException(const UnitTestParameters&) {
    throw std::runtime_error("boom");
}
// The case must pass under a 500 ms limit, so that limit does not count this 5 s timer. The later
// zero delay at the lowest priority and the yield must also be driven to completion.
Future<Void> waitsForTimersThenPasses(const UnitTestParameters&) {
    co_await g_network->delay(5.0, TaskPriority::TimerWakeup);
    co_await g_network->delay(0, TaskPriority::Min);
    co_await g_network->yield(TaskPriority::Yielding);
}
// The error is raised after a suspension, so it reaches the runner through the returned future,
// not through the call.
Future<Void> failsAfterWaiting(const UnitTestParameters&) {
    co_await g_network->delay(1.0, TaskPriority::TimerWakeup);
    throw io_error();
}
// p is destroyed at the end of the block without a send, which breaks f before the await.
Future<Void> waitsForABrokenPromise(const UnitTestParameters&) {
    Future<Void> f;
    {
        Promise<Void> p;
        f = p.getFuture();
    }
    co_await f;
}
// Its network runs out of work while another thread still has to finish it.
Future<Void> finishedByAnotherThread(const UnitTestParameters&) {
    // The worker sends after 100 ms while the test's network has nothing to run, so the runner
    // must keep waiting for a send from another thread. The join after the await keeps promise
    // alive until the worker has used its reference.
    ThreadReturnPromise<Void> promise;
    Future<Void> sent = promise.getFuture();
    std::thread worker([&promise] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        promise.send(Void());
    });
    co_await sent;
    worker.join();
}
// Stops its network and then waits for something the stop broke nothing of.
Future<Void> stopsTheNetwork(const UnitTestParameters&) {
    // After stop, the network no longer runs, so the wait below can never finish and the runner
    // must say so with "stopped".
    g_network->stop();
    co_await Future<Void>(Never());
}
Future<Void> failsAssertion(const UnitTestParameters&) {
    // The condition goes through a variable so that it is not a constant expression. The failed
    // ASSERT must surface as internal_error.
    int zero = 0;
    ASSERT(zero > 0);
    return Void();
}

// One classification scenario: a trace label, the function to run, the expected outcome, and the
// message fragments.
struct OutcomeCase {
    const char* label;
    UnitTest::TestFunction func;
    UnitTestOutcome outcome;
    // Every fragment must appear in the message.
    std::vector<std::string> messageHas;
};

} // namespace

TEST(UnitTestRunner, ClassifiesWhatATestReturnsOrThrows) {
    const OutcomeCase cases[] = {
        { "ready with Void", &readyVoid, UnitTestOutcome::Passed, {} },
        { "ready with an error", &readyError, UnitTestOutcome::Failed, { "operation_failed", "1000" } },
        { "never ready", &neverReady, UnitTestOutcome::Failed, { "never completed", "within 0.5 s" } },
        // Regression: the runner gave up as soon as the network had no work.
        { "finished by another thread", &finishedByAnotherThread, UnitTestOutcome::Passed, {} },
        // Regression: a stopped network was reported as one no thread fed.
        { "stops the network", &stopsTheNetwork, UnitTestOutcome::Failed, { "never completed", "stopped" } },
        { "waits for timers, then passes", &waitsForTimersThenPasses, UnitTestOutcome::Passed, {} },
        { "fails after waiting", &failsAfterWaiting, UnitTestOutcome::Failed, { "io_error", "1510" } },
        { "awaits a broken promise", &waitsForABrokenPromise, UnitTestOutcome::Failed, { "broken_promise", "1100" } },
        { "invalid future", &invalidFuture, UnitTestOutcome::Failed, { "invalid future" } },
        { "throws an Error", &throwsError, UnitTestOutcome::Failed, { "connection_failed", "1026" } },
        { "throws std::exception", &throwsStdException, UnitTestOutcome::Failed, { "boom" } },
        { "failed assertion", &failsAssertion, UnitTestOutcome::Failed, { "internal_error", "4100" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case runs on its own through runUnitTestFunction with a 500 ms limit.
        UnitTestResult result = runUnitTestFunction(c.func, UnitTestParameters(), std::chrono::milliseconds(500));
        EXPECT_EQ(result.outcome, c.outcome);
        for (const auto& fragment : c.messageHas) {
            EXPECT_NE(result.message.find(fragment), std::string::npos) << result.message;
        }
        // A passing result must carry no message at all.
        if (c.outcome == UnitTestOutcome::Passed) {
            EXPECT_TRUE(result.message.empty());
        }
    }
}

TEST(UnitTestRunner, RunsEachTestOnItsOwnNetworkAndRestoresTheGlobal) {
    INetwork* before = g_network;
    // seen is static so that the lambda needs no capture; it records the g_network active inside
    // the test body.
    static INetwork* seen = nullptr;
    auto capture = [](const UnitTestParameters&) -> Future<Void> {
        seen = g_network;
        return Void();
    };
    EXPECT_EQ(runUnitTestFunction(capture, UnitTestParameters()).outcome, UnitTestOutcome::Passed);
    EXPECT_NE(seen, nullptr);
    // After the run, g_network is back to its value from before, even though the body saw a
    // network.
    EXPECT_EQ(g_network, before);
}

// Every registered test runs: none is skipped, the flat-buffer ones included.
TEST(UnitTestRunner, NoRegisteredTestIsSkipped) {
    // unitTestSkipReason must return nullptr for every registered name, and the list must not be
    // empty.
    int count = 0;
    for (const UnitTest* test = g_unittests.tests; test != nullptr; test = test->next) {
        SCOPED_TRACE(test->name);
        EXPECT_EQ(unitTestSkipReason(test->name), nullptr);
        ++count;
    }
    EXPECT_GT(count, 0);
    // These three tests are named explicitly and run through runRegisteredUnitTest, and each must
    // pass. The inner loop keeps the last entry that matches.
    for (const char* name : { "/flow/FlatBuffers/ErrorOr", "/flow/FlatBuffers/Optional", "/flow/FlatBuffers/Standalone" }) {
        const UnitTest* found = nullptr;
        for (const UnitTest* test = g_unittests.tests; test != nullptr; test = test->next)
            if (strcmp(test->name, name) == 0)
                found = test;
        GTEST_ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(runRegisteredUnitTest(*found, UnitTestParameters()).outcome, UnitTestOutcome::Passed) << name;
    }
}

// The registrations of the runtime's objects must all have run before the
// runner walked the list, or some registered tests would silently never run.
TEST(UnitTestRunner, RegistersEveryRegisteredUnitTestAsACase) {
    // The registry count must equal the number of googletest cases created. The suite named
    // registeredUnitTestSuiteName, found by scanning every suite, must hold exactly that many
    // tests.
    int registered = countRegisteredUnitTests();
    EXPECT_GT(registered, 0);
    EXPECT_EQ(registeredGoogleTestCaseCount(), registered);

    const testing::TestSuite* suite = nullptr;
    auto* instance = testing::UnitTest::GetInstance();
    for (int i = 0; i < instance->total_test_suite_count(); ++i) {
        if (std::string(instance->GetTestSuite(i)->name()) == registeredUnitTestSuiteName)
            suite = instance->GetTestSuite(i);
    }
    GTEST_ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->total_test_count(), registered);
}
