// flow-test-label: cross-thread
#include "flow/Platform.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "flow/Error.h"

// In the global namespace, where argument-dependent lookup finds them for timespec.
static bool operator==(const timespec& a, const timespec& b) {
    // Compares both fields, so EXPECT_EQ can compare timespec values and whole vectors of them.
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Lets gtest print a mismatched timespec as seconds and nanoseconds instead of its raw bytes.
static std::ostream& operator<<(std::ostream& out, const timespec& t) {
    return out << "{" << t.tv_sec << "s, " << t.tv_nsec << "ns}";
}

namespace {

// Replaces the host sleep for one test. The scripted results below stand for
// what the host reports; nothing actually sleeps.
struct ScriptedSleep {
    // One scripted host result; `error` and `remaining` are applied only when `result` is nonzero.
    struct Step {
        int result;
        int error;
        timespec remaining;
    };
    // Static so the plain function `sleep` can reach them; `script` is consumed in call order and
    // `requests` records every request made.
    static inline std::vector<Step> script;
    static inline std::vector<timespec> requests;

    // Records each request, then answers with the step whose index matches the call count. Once
    // the script runs out it returns 0, so every sleep under test ends. With two scripted EINTR
    // steps, the third call gets 0.
    static int sleep(const timespec* request, timespec* remaining) {
        requests.push_back(*request);
        if (requests.size() > script.size()) {
            return 0;
        }
        const Step& step = script[requests.size() - 1];
        // A success leaves `*remaining` and errno untouched, so a step with result 0 needs no
        // other values.
        if (step.result != 0) {
            *remaining = step.remaining;
            errno = step.error;
        }
        return step.result;
    }
};

// Clearing the static script and requests in SetUp keeps one test's leftovers out of the next. The
// previous function returned by setNanosleepFunction is kept so TearDown can put it back for later
// tests.
class ThreadSleep : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedSleep::script.clear();
        ScriptedSleep::requests.clear();
        previous = platform::detail::setNanosleepFunction(&ScriptedSleep::sleep);
    }
    void TearDown() override { platform::detail::setNanosleepFunction(previous); }

    platform::detail::NanosleepFunction previous = nullptr;
};

// Each case must produce exactly one host request, with whole seconds and nanoseconds split out:
// 2.125 becomes {2, 125000000}. Values beyond what time_t holds, including infinity, are expected
// to become a request of time_t(9.0e18) seconds.
TEST_F(ThreadSleep, SplitsSecondsIntoTheHostRequest) {
    struct Case {
        double seconds;
        timespec request;
    };
    const Case cases[] = {
        { 1.5, { 1, 500000000 } },
        { 0.25, { 0, 250000000 } },
        { 3.0, { 3, 0 } },
        { 2.125, { 2, 125000000 } },
        // Beyond what a time_t holds: as long as the host allows, not undefined.
        { 1e300, { time_t(9.0e18), 0 } },
        { std::numeric_limits<double>::infinity(), { time_t(9.0e18), 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        // Cleared per case so the comparison sees only this case's single request.
        ScriptedSleep::requests.clear();
        threadSleep(c.seconds);
        EXPECT_EQ(ScriptedSleep::requests, std::vector<timespec>{ c.request });
    }
}

// Zero, negative zero, a negative value and NaN must all return without one host call.
TEST_F(ThreadSleep, NothingToSleepDoesNotCallTheHost) {
    for (double seconds : { 0.0, -0.0, -1.5, std::nan("") }) {
        SCOPED_TRACE(seconds);
        threadSleep(seconds);
    }
    EXPECT_TRUE(ScriptedSleep::requests.empty());
}

// The first two calls fail with EINTR and report what is left; the third runs past the script and
// succeeds. Each new request must equal the previous call's remaining time: 1.5 s, then 1.2 s,
// then 0.7 s.
TEST_F(ThreadSleep, SignalsResumeWithTheRemainingTime) {
    ScriptedSleep::script = { { -1, EINTR, { 1, 200000000 } }, { -1, EINTR, { 0, 700000000 } } };
    threadSleep(1.5);
    std::vector<timespec> expected = { { 1, 500000000 }, { 1, 200000000 }, { 0, 700000000 } };
    EXPECT_EQ(ScriptedSleep::requests, expected);
}

// An error other than EINTR ends the sleep after one call, with no retry and no exception.
TEST_F(ThreadSleep, OtherFailuresEndTheSleepQuietly) {
    ScriptedSleep::script = { { -1, EINVAL, { 0, 0 } } };
    EXPECT_NO_THROW(threadSleep(1.5));
    EXPECT_EQ(ScriptedSleep::requests.size(), 1u);
}

// With the real host sleep and a real signal: the interrupted sleep goes on for
// what was left. Only the sequence of host calls is checked, never durations.
struct InterruptedSleep {
    struct Call {
        timespec request;
        int result;
        int error;
        timespec remaining;
    };
    static inline std::vector<Call> calls; // the sleeper's alone; read after the join
    // Release: publishes nothing; it only tells the signalling thread to stop.
    static inline std::atomic<bool> interrupted{ false };

    // errno is saved right after the host call and restored before returning, because the
    // recording in between may change it. `remaining` is kept only for failed calls and zeroed
    // otherwise.
    static int sleep(const timespec* request, timespec* remaining) {
        int result = nanosleep(request, remaining);
        int error = errno;
        calls.push_back({ *request, result, error, result != 0 ? *remaining : timespec{} });
        // Only an EINTR failure raises the flag, which ends the signalling loop in the test.
        if (result != 0 && error == EINTR) {
            interrupted.store(true, std::memory_order_release);
        }
        errno = error;
        return result;
    }

    // A 0.375 s sleep, long enough for the 1 ms signalling loop to land several signals while it
    // runs.
    static void* run(void*) {
        threadSleep(0.375);
        return nullptr;
    }
};

// Sends SIGUSR1 to a sleeping thread until a real interruption is recorded. It then checks that
// each retry asked for exactly the time the host said remained.
TEST(ThreadSleepWithSignals, InterruptedSleepResumesWithWhatWasLeft) {
    InterruptedSleep::calls.clear();
    // Relaxed is enough here because no other thread has started yet.
    InterruptedSleep::interrupted.store(false, std::memory_order_relaxed);
    struct sigaction handler = {}, previousHandler = {};
    // An empty handler rather than SIG_IGN, because an ignored signal does not interrupt the
    // sleep.
    handler.sa_handler = [](int) {};
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0; // no SA_RESTART: the sleep must see EINTR
    // The previous handler is saved so it can be put back after the test.
    GTEST_ASSERT_EQ(sigaction(SIGUSR1, &handler, &previousHandler), 0);
    platform::detail::NanosleepFunction previous = platform::detail::setNanosleepFunction(&InterruptedSleep::sleep);

    // Set when the sleeper returns, so the loop also ends if no signal ever interrupts the sleep.
    std::atomic<bool> sleeperDone{ false };
    struct Sleeper {
        static void* run(void* done) {
            InterruptedSleep::run(nullptr);
            static_cast<std::atomic<bool>*>(done)->store(true, std::memory_order_release);
            return nullptr;
        }
    };
    // The handle is passed to pthread_kill below, so it must be usable as a pthread thread id.
    THREAD_HANDLE sleeper = startThread(&Sleeper::run, &sleeperDone);
    while (!InterruptedSleep::interrupted.load(std::memory_order_acquire) &&
           !sleeperDone.load(std::memory_order_acquire)) {
        pthread_kill(sleeper, SIGUSR1);
        // The host call, not threadSleep: only the sleeper goes through the recorder.
        timespec pause = { 0, 1000000 };
        nanosleep(&pause, nullptr);
    }
    // Joined before `calls` is read, since only the sleeper writes it.
    waitThread(sleeper);
    // Both the hook and the handler are restored before any assertion can return early from the
    // test.
    platform::detail::setNanosleepFunction(previous);
    sigaction(SIGUSR1, &previousHandler, nullptr);

    const std::vector<InterruptedSleep::Call>& sleeperCalls = InterruptedSleep::calls;
    // Signals may all land before or after the sleep; with no EINTR recorded there is nothing to
    // check.
    if (!InterruptedSleep::interrupted.load(std::memory_order_acquire)) {
        GTEST_SKIP() << "no signal arrived while the sleeper slept";
    }
    // At least one interrupted call plus the final successful one.
    GTEST_ASSERT_GE(sleeperCalls.size(), 2u);
    EXPECT_EQ(sleeperCalls.front().request, (timespec{ 0, 375000000 }));
    // Every call but the last must have failed with EINTR, and the next call's request must equal
    // that call's reported remainder.
    for (size_t i = 0; i + 1 < sleeperCalls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sleeperCalls[i].result, -1);
        EXPECT_EQ(sleeperCalls[i].error, EINTR);
        EXPECT_EQ(sleeperCalls[i + 1].request, sleeperCalls[i].remaining);
    }
    EXPECT_EQ(sleeperCalls.back().result, 0);
}

} // namespace
