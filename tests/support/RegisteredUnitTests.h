#pragma once

// Runs the unit tests that the runtime registers in `g_unittests` as
// GoogleTest cases of the suite `registeredUnitTestSuiteName`, one case per
// registered name.
//
// Linking this file's object into a test program (any use of a function
// below) registers every entry of `g_unittests` at static initialisation. The
// archive member is linked behind the runtime's objects, so their registrations
// run first; `registeredGoogleTestCaseCount()` lets a test check that nothing
// was missed.

#include <chrono>
#include <string>

#include "flow/UnitTest.h"

inline constexpr const char* registeredUnitTestSuiteName = "FlowUnitTest";

enum class UnitTestOutcome { Passed, Failed, Skipped };

struct UnitTestResult {
    UnitTestOutcome outcome;
    // Why it failed or was skipped; empty when it passed.
    std::string message;
};

// How long a registered test may leave the network idle, waiting for other
// threads to hand work over, before it fails.
inline constexpr std::chrono::seconds unitTestIdleLimit{ 60 };

// How long a registered test may run on the real network before the watchdog
// stops the network and fails it.
inline constexpr std::chrono::seconds unitTestWatchdogLimit{ 300 };

// Runs `func` with `params` on the process's real network (Net2, made on first
// use, published in g_network and run on a thread of its own until exit) and
// waits until its future is ready: a value passes; an error, a thrown
// exception or an invalid future fails, and with
// `failOnReportedInternalError` so does any "InternalError" traced meanwhile.
// After `watchdogLimit` the case fails and the network is stopped, so later
// cases of the process fail at once. Any thread but the network's.
UnitTestResult runUnitTestFunctionOnRealNetwork(UnitTest::TestFunction func,
                                                const UnitTestParameters& params,
                                                std::chrono::steady_clock::duration watchdogLimit = unitTestWatchdogLimit,
                                                bool failOnReportedInternalError = false);

// Calls `func` with `params` on a fresh TestNetwork (installed as g_network for
// the call) and runs the network until the returned future is ready. When no
// work is left it waits for other threads to hand some over, up to
// `idleLimit` from the start. A future ready with a value passes; a
// future ready with an error, a thrown exception, an invalid future or one
// that never completes fails. Refuses (fails) once the real network runs in the
// process.
UnitTestResult runUnitTestFunction(UnitTest::TestFunction func,
                                   const UnitTestParameters& params,
                                   std::chrono::steady_clock::duration idleLimit = unitTestIdleLimit);

// Why the registered test `name` cannot run yet (it needs a subsystem that does
// not exist yet), or null when it can.
const char* unitTestSkipReason(const char* name);

// Skips the test with its reason, or runs it on the real network
// (runUnitTestFunctionOnRealNetwork).
UnitTestResult runRegisteredUnitTest(const UnitTest& test, const UnitTestParameters& params);

// Entries in `g_unittests` now.
int countRegisteredUnitTests();

// GoogleTest cases registered from `g_unittests` at static initialisation.
int registeredGoogleTestCaseCount();
