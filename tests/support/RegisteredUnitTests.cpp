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

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "flow/Net2.h"
#include "flow/ThreadHelper.h"
#include "flow/flow.h"
#include "support/TestNetwork.h"
#include "support/TraceCapture.h"

namespace {

// The process's real network. It is never destroyed and runs its loop once,
// so it runs on a thread of its own for the whole process and each registered
// test is handed to it in turn. At exit the loop is stopped and joined.
class ProcessNetwork {
public:
    // The network, made (and published in g_network) on first use.
    static ProcessNetwork& get() {
        static ProcessNetwork* const instance = new ProcessNetwork();
        return *instance;
    }
    // Whether get() has made it.
    static bool exists() { return made.load(std::memory_order_acquire); }

    N2::Net2* network;
    std::thread loop;
    // Set once a watchdog stopped the network: later cases cannot run.
    std::atomic<bool> watchdogFired{ false };

private:
    ProcessNetwork() {
        network = newNet2(TLSConfig(), false, false);
        g_network = network;
        loop = std::thread([this] {
            network->run();
            loopEnded.store(true, std::memory_order_release);
        });
        // Release: a reader of `made` sees g_network set.
        made.store(true, std::memory_order_release);
        std::atexit(&stopAtExit);
    }

    // Stops the loop and waits for run() to return, for a bounded time: a
    // case the watchdog gave up on may still hold the loop, and static
    // destructors must not run under it.
    static void stopAtExit() {
        ProcessNetwork& self = get();
        self.network->stop();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!self.loopEnded.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "the network's loop did not end at exit\n");
                std::fflush(nullptr);
                std::_Exit(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        self.loop.join();
    }

    // Release after run() returned; acquire before the join.
    std::atomic<bool> loopEnded{ false };
    static inline std::atomic<bool> made{ false };
};

// Handed from the calling thread to the network thread and back: the result
// is written under the mutex by the network thread, read by the caller.
struct RealNetworkRun {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    UnitTestResult result{ UnitTestOutcome::Passed, "" };

    void finish(UnitTestResult r) {
        std::lock_guard<std::mutex> lock(mutex);
        result = std::move(r);
        done = true;
        finished.notify_all();
    }
};

// Network thread: runs one test function and reports how it ended.
Future<Void> runOnNetworkThread(std::shared_ptr<RealNetworkRun> run,
                                UnitTest::TestFunction func,
                                UnitTestParameters params) {
    Future<Void> result;
    try {
        result = func(params);
    } catch (const Error& e) {
        run->finish({ UnitTestOutcome::Failed, format("threw error %s (%d)", e.name(), e.code()) });
        co_return;
    } catch (const std::exception& e) {
        run->finish({ UnitTestOutcome::Failed, format("threw std::exception: %s", e.what()) });
        co_return;
    } catch (...) {
        run->finish({ UnitTestOutcome::Failed, "threw an unknown exception" });
        co_return;
    }
    if (!result.isValid()) {
        run->finish({ UnitTestOutcome::Failed, "returned an invalid future" });
        co_return;
    }
    UnitTestResult outcome{ UnitTestOutcome::Passed, "" };
    try {
        co_await result;
    } catch (const Error& e) {
        outcome = { UnitTestOutcome::Failed, format("ended in error %s (%d)", e.name(), e.code()) };
    }
    run->finish(std::move(outcome));
}

// Tests whose own checks are reported and then swallowed on the network
// thread: a reported "InternalError" fails them.
const char* const testsFailedByReportedInternalErrors[] = {
    "noSim/flow/Net2/onMainThreadFIFO",
};

bool failsOnReportedInternalError(const char* name) {
    for (const char* listed : testsFailedByReportedInternalErrors) {
        if (strcmp(listed, name) == 0)
            return true;
    }
    return false;
}

int countInternalErrorEvents(const std::vector<CapturedTraceEvent>& events) {
    int count = 0;
    for (const auto& event : events) {
        std::string type;
        if (event.fields.tryGetValue("Type", type) && type == "InternalError")
            ++count;
    }
    return count;
}

} // namespace

UnitTestResult runUnitTestFunctionOnRealNetwork(UnitTest::TestFunction func,
                                                const UnitTestParameters& params,
                                                std::chrono::steady_clock::duration watchdogLimit,
                                                bool failOnReportedInternalError) {
    ProcessNetwork& process = ProcessNetwork::get();
    if (process.watchdogFired.load(std::memory_order_acquire))
        return { UnitTestOutcome::Failed, "not run: a watchdog stopped this process's network in an earlier case" };
    if (failOnReportedInternalError)
        (void)takeCapturedTraceEvents();

    auto run = std::make_shared<RealNetworkRun>();
    // Network thread only: keeps the running test's coroutine alive until the
    // next test replaces it. Never destroyed, like the network.
    static Future<Void>* const running = new Future<Void>();
    onMainThreadVoid([run, func, params] { *running = runOnNetworkThread(run, func, params); },
                     TaskPriority::MainThreadHandoff);

    std::unique_lock<std::mutex> lock(run->mutex);
    if (!run->finished.wait_for(lock, watchdogLimit, [&] { return run->done; })) {
        lock.unlock();
        process.watchdogFired.store(true, std::memory_order_release);
        process.network->stop();
        return { UnitTestOutcome::Failed,
                 format("watchdog: not complete after %.3g s; the network was stopped",
                        std::chrono::duration<double>(watchdogLimit).count()) };
    }
    UnitTestResult result = run->result;
    lock.unlock();
    if (failOnReportedInternalError && result.outcome == UnitTestOutcome::Passed) {
        const int reported = countInternalErrorEvents(takeCapturedTraceEvents());
        if (reported > 0)
            return { UnitTestOutcome::Failed, format("%d checks reported InternalError", reported) };
    }
    return result;
}

UnitTestResult runUnitTestFunction(UnitTest::TestFunction func,
                                   const UnitTestParameters& params,
                                   std::chrono::steady_clock::duration idleLimit) {
    // The real network's thread reads g_network; it must not be swapped under it.
    if (ProcessNetwork::exists())
        return { UnitTestOutcome::Failed, "not run: the real network already runs in this process" };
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
            return runUnitTestFunctionOnRealNetwork(test.func, params);
        } catch (const std::exception& e) {
            return { UnitTestOutcome::Failed, e.what() };
        }
    }
    return runUnitTestFunctionOnRealNetwork(
        test.func, params, unitTestWatchdogLimit, failsOnReportedInternalError(test.name));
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
