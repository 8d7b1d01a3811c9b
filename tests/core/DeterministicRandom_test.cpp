// flow-test-label: cross-thread
#define OPENSSL_SUPPRESS_DEPRECATED

#include "flow/DeterministicRandom.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "flow/Error.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "flow/flow.h"
#include "support/TraceCapture.h"

namespace {

// The 62 characters `randomAlphaNumeric` picks from; the tests predict each one as `alphanum[v %
// 62]` from a single engine output.
const std::string alphanum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Passes only when `f` throws an `Error` with exactly this code. Returning normally adds a
// failure, and any other exception type escapes the test.
void expectErrorCode(int code, const std::function<void()>& f) {
    try {
        f();
        ADD_FAILURE() << "expected error " << code;
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), code);
    }
}

// The published engine, as an oracle: every draw consumes exactly its outputs.
TEST(DeterministicRandom, FollowsTheStandardEngineAndPeekShowsTheNextDraw) {
    // `std::mt19937_64` with the same seed is the reference. The seeds include 0 and all ones.
    // `peek()` shows the next output without consuming it, and `randomUInt64()` then returns that
    // same output.
    for (uint64_t seed : { 0ull, 1ull, 12345ull, 0xFFFFFFFFFFFFFFFFull }) {
        SCOPED_TRACE(seed);
        DeterministicRandom rng(seed);
        std::mt19937_64 oracle(seed);
        for (int i = 0; i < 20; ++i) {
            uint64_t expected = oracle();
            EXPECT_EQ(rng.peek(), expected);
            EXPECT_EQ(rng.randomUInt64(), expected);
        }
    }
}

// A label plus a lambda that makes one draw and computes, from the reference output `v`, the text
// that draw must produce.
struct DrawCase {
    const char* name;
    // Draws once from the source and returns what the oracle value `v` predicts, or the
    // mismatch, as text.
    std::function<std::pair<std::string, std::string>(IRandom&, uint64_t v)> draw;
};

// [0, 1) holds the single value 0, so the result is 0 whatever `v` is, but the draw still consumes
// an output.
const DrawCase drawCases[] = {
    { "randomInt(0, 1)", [](IRandom& r, uint64_t) { return std::pair(std::to_string(r.randomInt(0, 1)), std::string("0")); } },
    { "randomInt(-5, 7)",
      [](IRandom& r, uint64_t v) { return std::pair(std::to_string(r.randomInt(-5, 7)), std::to_string(-5 + int(v % 12))); } },
    { "randomInt(INT_MIN, INT_MAX)",
      [](IRandom& r, uint64_t v) {
          // The range holds 2^32 − 1 values. The offset is added in unsigned arithmetic, then cast
          // back, so no signed overflow occurs; v = 0 gives INT_MIN.
          return std::pair(std::to_string(r.randomInt(INT_MIN, INT_MAX)),
                           std::to_string(int(uint32_t(INT_MIN) + uint32_t(v % 0xFFFFFFFFull))));
      } },
    { "randomInt64(INT64_MIN, INT64_MAX)",
      [](IRandom& r, uint64_t v) {
          // The same mapping over 64 bits: `v % UINT64_MAX` is added to INT64_MIN as unsigned, so
          // v = 1 gives INT64_MIN + 1.
          return std::pair(std::to_string(r.randomInt64(INT64_MIN, INT64_MAX)),
                           std::to_string(int64_t(uint64_t(INT64_MIN) + v % uint64_t(UINT64_MAX))));
      } },
    { "randomInt64(-3, 1000000000000)",
      [](IRandom& r, uint64_t v) {
          // The half-open range holds 1000000000003 values. For example, v = 1000000000005 maps to
          // -3 + 2 = -1.
          return std::pair(std::to_string(r.randomInt64(-3, 1000000000000)),
                           std::to_string(-3 + int64_t(v % 1000000000003ull)));
      } },
    { "randomUInt32",
      [](IRandom& r, uint64_t v) { return std::pair(std::to_string(r.randomUInt32()), std::to_string(uint32_t(v))); } },
    { "random01",
      [](IRandom& r, uint64_t v) {
          // `v` times 2^-64 lies in [0, 1). The strings are compared through `to_string`, so only
          // six decimals must agree.
          return std::pair(std::to_string(r.random01()), std::to_string(double(v) * 0x1p-64));
      } },
    { "randomAlphaNumeric",
      [](IRandom& r, uint64_t v) { return std::pair(std::string(1, r.randomAlphaNumeric()), std::string(1, alphanum[v % 62])); } },
    { "truePercent(37)",
      [](IRandom& r, uint64_t v) {
          // True when 1 + v % 100 is at most 37. For example, v = 136 gives 37, which is true,
          // while v = 137 gives 38, which is false.
          return std::pair(std::to_string(r.truePercent(37)), std::to_string(int(1 + v % 100) <= 37));
      } },
};

// Each case gets a fresh source and reference, both seeded 4242, for 200 draws.
TEST(DeterministicRandom, EachDrawIsOneEngineOutputMappedAsDocumented) {
    for (const auto& c : drawCases) {
        SCOPED_TRACE(c.name);
        DeterministicRandom rng(4242);
        std::mt19937_64 oracle(4242);
        for (int i = 0; i < 200; ++i) {
            auto [got, want] = c.draw(rng, oracle());
            GTEST_ASSERT_EQ(got, want) << "draw " << i;
        }
        // After the draws, `peek()` still equals the next reference output, so each draw used
        // exactly one output.
        EXPECT_EQ(rng.peek(), oracle()); // nothing consumed beyond one output per draw
    }
}

// A fixed seed reproduces the same draws, and resetSeed() is a fresh source.
TEST(DeterministicRandom, FixedSeedReproducesTheSameDrawsAndResetSeedStartsOver) {
    // Mixes every kind of draw and appends the bytes raw. Any difference in how many outputs a
    // call consumes shifts every later value in the string.
    auto script = [](IRandom& r) {
        std::string out;
        out += std::to_string(r.randomInt(3, 99)) + ",";
        out += std::to_string(r.random01()) + ",";
        out += r.randomUniqueID().toString() + ",";
        out += r.randomAlphaNumeric(9) + ",";
        uint8_t bytes[11];
        r.randomBytes(bytes, sizeof(bytes));
        out += std::string(reinterpret_cast<char*>(bytes), sizeof(bytes)) + ",";
        out += std::to_string(r.randomSkewedUInt32(10, 100000)) + ",";
        out += std::to_string(r.randomInt64(-7, 7)) + ",";
        out += std::to_string(r.truePercent(50)) + ",";
        out += std::to_string(r.randomUInt64());
        return out;
    };
    // The second argument turns on draw logging (see `RandLogFixture`). Logging must not change
    // any drawn value.
    DeterministicRandom a(777, false), b(777, true);
    std::string first = script(a);
    EXPECT_EQ(first, script(b));

    DeterministicRandom c(1);
    c.randomUInt64();
    // `resetSeed` discards everything drawn before, including the one draw just made.
    c.resetSeed(777);
    EXPECT_EQ(first, script(c));
    // A second run continues the stream, so its values differ from the first run.
    EXPECT_NE(first, script(c)); // and it moves on from there
}

struct InvalidCall {
    const char* name;
    std::function<void(IRandom&)> call;
};

// `min` must be below `max`, so empty or reversed ranges fail. `truePercent` accepts only values
// strictly between 0 and 100.
const InvalidCall invalidCalls[] = {
    { "randomInt(5, 5)", [](IRandom& r) { r.randomInt(5, 5); } },
    { "randomInt(6, 5)", [](IRandom& r) { r.randomInt(6, 5); } },
    { "randomInt64(5, 5)", [](IRandom& r) { r.randomInt64(5, 5); } },
    { "randomInt64(0, -1)", [](IRandom& r) { r.randomInt64(0, -1); } },
    { "randomSkewedUInt32(5, 5)", [](IRandom& r) { r.randomSkewedUInt32(5, 5); } },
    { "truePercent(0)", [](IRandom& r) { r.truePercent(0); } },
    { "truePercent(100)", [](IRandom& r) { r.truePercent(100); } },
};

TEST(DeterministicRandom, InvalidRangesRaiseInternalErrorBeforeDrawing) {
    for (const auto& c : invalidCalls) {
        SCOPED_TRACE(c.name);
        DeterministicRandom rng(99);
        uint64_t before = rng.peek();
        expectErrorCode(error_code_internal_error, [&] { c.call(rng); });
        // An unchanged `peek()` shows the argument check ran before any output was consumed.
        EXPECT_EQ(rng.peek(), before);
    }
}

TEST(DeterministicRandom, RandomBytesFillsLeastSignificantByteFirstOneDrawPerEightBytes) {
    DeterministicRandom rng(31337);
    std::mt19937_64 oracle(31337);
    uint8_t buf[16];
    memset(buf, 0xAA, sizeof(buf));
    // 13 bytes take two outputs. Bytes 0–7 come from the first, least significant byte first.
    // Bytes 8–12 come from the low five bytes of the second, and its other three bytes are
    // dropped.
    rng.randomBytes(buf, 13);
    uint64_t v1 = oracle(), v2 = oracle();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(buf[i], uint8_t(v1 >> (8 * i))) << i;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(buf[8 + i], uint8_t(v2 >> (8 * i))) << i;
    // The 0xAA sentinel shows that nothing beyond the requested length was written.
    for (int i = 13; i < 16; ++i)
        EXPECT_EQ(buf[i], 0xAA) << "byte past the end written: " << i;
    // The partly used output is not carried over: the next draw starts on the third output.
    EXPECT_EQ(rng.peek(), oracle());

    uint64_t before = rng.peek();
    rng.randomBytes(buf, 0);
    // Zero and negative lengths consume nothing and write nothing.
    rng.randomBytes(buf, -4);
    EXPECT_EQ(rng.peek(), before);
}

TEST(DeterministicRandom, SkewedDrawSkipsPastTheLookahead) {
    DeterministicRandom plain(2024), skewed(2024);
    // The value `peek()` showed before the skewed draw is still the next one afterwards.
    uint64_t shown = skewed.peek();
    skewed.randomSkewedUInt32(1, 1000);
    // The skewed draw took the output after the peeked one, not the peeked one itself.
    EXPECT_EQ(skewed.peek(), shown);
    EXPECT_EQ(skewed.randomUInt64(), plain.randomUInt64());
    // Skips `plain` past the output the skewed draw consumed, so both streams line up again.
    plain.randomUInt64(); // the output the skewed draw took
    EXPECT_EQ(skewed.randomUInt64(), plain.randomUInt64());
}

TEST(DeterministicRandom, SkewedDrawStaysInRange) {
    struct Range {
        uint32_t min, maxPlusOne;
    };
    // Covers single-value ranges, a two-value range, a large power-of-two range and almost all of
    // 32 bits. The upper bound is exclusive.
    const Range ranges[] = { { 0, 1 }, { 1, 2 }, { 0, 2 }, { 7, 9 }, { 1, 1u << 20 }, { 0, 0xFFFFFFFFu } };
    DeterministicRandom rng(5);
    for (auto r : ranges) {
        SCOPED_TRACE(testing::Message() << r.min << ".." << r.maxPlusOne);
        for (int i = 0; i < 2000; ++i) {
            uint32_t v = rng.randomSkewedUInt32(r.min, r.maxPlusOne);
            EXPECT_GE(v, r.min);
            GTEST_ASSERT_LT(v, r.maxPlusOne);
        }
    }
    // With a single value in the range, the result must be `min`.
    EXPECT_EQ(rng.randomSkewedUInt32(0, 1), 0u);
    EXPECT_EQ(rng.randomSkewedUInt32(1, 2), 1u);
}

TEST(DeterministicRandom, AlphaNumericStringsDrawOncePerCharacter) {
    DeterministicRandom rng(8);
    std::mt19937_64 oracle(8);
    uint64_t before = rng.peek();
    // Length 0 returns "" without drawing.
    EXPECT_EQ(rng.randomAlphaNumeric(0), "");
    EXPECT_EQ(rng.peek(), before);
    // A negative length throws, though not necessarily an `Error`, and nothing is consumed.
    EXPECT_THROW(rng.randomAlphaNumeric(-1), std::exception);
    EXPECT_EQ(rng.peek(), before);

    // Each of the 40 characters uses one output, in order.
    std::string s = rng.randomAlphaNumeric(40);
    GTEST_ASSERT_EQ(s.size(), 40u);
    for (char c : s)
        EXPECT_EQ(c, alphanum[oracle() % 62]);
}

TEST(DeterministicRandom, UniqueIdTakesFirstThenSecondWord) {
    DeterministicRandom rng(11);
    std::mt19937_64 oracle(11);
    uint64_t first = oracle(), second = oracle();
    // The first output becomes the UID's first word and the second output its second word.
    EXPECT_EQ(rng.randomUniqueID(), UID(first, second));
}

// Reads what a logging source wrote to randLog.
class RandLogFixture : public testing::Test {
protected:
    // Points the global `randLog` at a fresh temporary file, so a logging source writes there.
    void SetUp() override {
        file = tmpfile();
        GTEST_ASSERT_NE(file, nullptr);
        randLog = file;
    }
    // `randLog` is cleared before the file is closed, so no draw can reach a closed stream.
    void TearDown() override {
        randLog = nullptr;
        fclose(file);
    }
    // Returns everything written since `SetUp`, not just what is new. That is why the second check
    // in the logging test takes the text after what it already matched.
    std::string logged() {
        fflush(file);
        rewind(file);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
            out.append(buf, n);
        return out;
    }
    FILE* file = nullptr;
};

TEST_F(RandLogFixture, LoggingSourceWritesEachDrawInItsFormat) {
    // Reference outputs in draw order: v0 randomInt, v1 random01, v2/v3 UID, v4 char, v5 the three
    // bytes, v6 the unlogged `randomUInt64`.
    DeterministicRandom rng(3, true);
    std::mt19937_64 oracle(3);
    uint64_t v[8];
    for (auto& x : v)
        x = oracle();
    uint8_t bytes[40];
    int i = rng.randomInt(0, 10);
    double d = rng.random01();
    UID id = rng.randomUniqueID();
    char c = rng.randomAlphaNumeric();
    rng.randomBytes(bytes, 3);
    rng.randomUInt64(); // not logged
    char text[64];
    // The random01 record has two spaces after its tag and prints the value with `%f`.
    snprintf(text, sizeof(text), "R01  %f\n", d);
    std::string expected = "Rint " + std::to_string(i) + "\n" + text + "Ruid " + std::to_string(id.first()) + " " +
                           std::to_string(id.second()) + "\nRchar " + c + "\nRbytes[3] ";
    // Byte escaping: '\\' is doubled, anything outside ' '..'~' becomes \xNN with two lowercase
    // hex digits, and the rest are written as is. For example, 0x0A becomes "\x0a".
    for (int k = 0; k < 3; ++k) {
        uint8_t b = uint8_t(v[5] >> (8 * k));
        if (b == '\\')
            expected += "\\\\";
        else if (b < ' ' || b > '~') {
            snprintf(text, sizeof(text), "\\x%02x", b);
            expected += text;
        } else
            expected += char(b);
    }
    expected += "\n";
    EXPECT_EQ(logged(), expected);

    // A 40-byte request logs its header with the full count but ends with "..." instead of every
    // byte. The cutoff itself is not checked.
    rng.randomBytes(bytes, 40);
    std::string after = logged().substr(expected.size());
    EXPECT_EQ(after.rfind("Rbytes[40] ", 0), 0u) << after;
    EXPECT_EQ(after.substr(after.size() - 4), "...\n");
}

TEST_F(RandLogFixture, SourceWithoutDrawLoggingWritesNothing) {
    // The same draws with logging off must leave the file empty.
    DeterministicRandom rng(3, false);
    rng.randomInt(0, 10);
    rng.randomUniqueID();
    EXPECT_EQ(logged(), "");
}

// ---- Thread sources -----------------------------------------------------------

TEST(ThreadRandom, EachThreadHasItsOwnSourcesReusedAcrossCalls) {
    // Repeated calls on one thread return the same object. The two kinds are separate objects, and
    // another thread gets its own.
    Reference<IRandom> mine = deterministicRandom();
    EXPECT_EQ(mine.getPtr(), deterministicRandom().getPtr());
    EXPECT_EQ(nondeterministicRandom().getPtr(), nondeterministicRandom().getPtr());
    EXPECT_NE(mine.getPtr(), nondeterministicRandom().getPtr());
    IRandom* theirs = nullptr;
    std::thread([&] { theirs = deterministicRandom().getPtr(); }).join();
    EXPECT_NE(theirs, mine.getPtr());
}

TEST(ThreadRandom, SeedingReplacesTheStreamAndEarlierReferencesKeepTheOldOne) {
    // Seeding installs a new deterministic source for this thread.
    setThreadLocalDeterministicRandomSeed(1234);
    Reference<IRandom> old = deterministicRandom();
    DeterministicRandom expected(1234);
    EXPECT_EQ(old->randomUInt64(), expected.randomUInt64());

    // Reseeding with the same seed still builds a new object: the earlier reference keeps its own
    // object and continues where it left off.
    setThreadLocalDeterministicRandomSeed(1234);
    DeterministicRandom fresh(1234);
    EXPECT_EQ(deterministicRandom()->randomUInt64(), fresh.randomUInt64());
    EXPECT_NE(old.getPtr(), deterministicRandom().getPtr());
    EXPECT_EQ(old->randomUInt64(), expected.randomUInt64()); // still its own stream

    // The debug copy follows the last seed set, here 1234, as its first draw shows.
    Reference<IRandom> debug = debugRandom();
    GTEST_ASSERT_TRUE(debug.isValid());
    DeterministicRandom debugExpected(1234);
    EXPECT_EQ(debug->randomUInt64(), debugExpected.randomUInt64());
}

namespace {
// Draws from both of its thread's sources when the thread's thread_local
// objects are destroyed, as a trace event or a sampler may.
struct DrawsAtThreadExit {
    // Set after construction, because the thread_local is first created with nullptr.
    std::atomic<int>* draws;
    // Runs during thread exit, after the thread's own random sources may already be torn down.
    ~DrawsAtThreadExit() {
        deterministicRandom()->randomUInt32();
        nondeterministicRandom()->randomUInt32();
        draws->fetch_add(1, std::memory_order_relaxed);
    }
};
} // namespace

// Regression: the sources were thread_local references, freed at thread exit
// with the pointer kept; a thread_local destructor that ran later (constructed
// before the sources, so destroyed after them) drew from freed memory.
TEST(ThreadRandomCrossThread, ThreadLocalDestructorsMayDrawAtThreadExit) {
    // `drawer` is constructed before the thread's first draw, so it is destroyed after the
    // sources. A count of 1 shows its destructor finished both draws.
    std::atomic<int> draws{ 0 };
    std::thread([&draws] {
        thread_local DrawsAtThreadExit drawer{ nullptr };
        drawer.draws = &draws;
        deterministicRandom()->randomUInt32();
        nondeterministicRandom()->randomUInt32();
        // Reseeding right before exit replaces the source once more before the destructors run.
        setThreadLocalDeterministicRandomSeed(9);
    }).join();
    EXPECT_EQ(draws.load(std::memory_order_relaxed), 1);
}

namespace {
// A thread-exit hook of another subsystem that draws in the second round of
// pthread key destructors: after the round that released the thread's
// sources, whatever order the keys run in.
pthread_key_t lateDrawKey;
// Counts second-round draws that completed; it is reset before use.
std::atomic<int> lateDraws{ 0 };
// On the first round (value 1) this only stores 2. A non-null value left after a destructor round
// makes pthread run another round, and that round makes the draws.
void drawInALaterRound(void* value) {
    if (value == reinterpret_cast<void*>(1)) {
        pthread_setspecific(lateDrawKey, reinterpret_cast<void*>(2));
        return;
    }
    deterministicRandom()->randomUInt32();
    nondeterministicRandom()->randomUInt32();
    lateDraws.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

// Regression: a draw after the thread's sources were released at thread exit
// read freed memory. It must build fresh sources, and those must be released
// too (LeakSanitizer sees them otherwise), whether or not the thread had drawn
// before.
TEST(ThreadRandomCrossThread, KeyDestructorsMayDrawAfterTheSourcesWereReleased) {
    deterministicRandom()->randomUInt32();
    ASSERT_EQ(pthread_key_create(&lateDrawKey, &drawInALaterRound), 0);
    // Static state carries over between runs, so the count starts from zero here.
    lateDraws.store(0, std::memory_order_relaxed);
    // One thread that drew before exiting and one that never did; both must reach the late draw.
    for (bool drewBefore : { true, false }) {
        SCOPED_TRACE(drewBefore);
        std::thread([drewBefore] {
            if (drewBefore) {
                deterministicRandom()->randomUInt32();
                nondeterministicRandom()->randomUInt32();
            }
            pthread_setspecific(lateDrawKey, reinterpret_cast<void*>(1));
        }).join();
    }
    // One late draw for each of the two threads.
    EXPECT_EQ(lateDraws.load(std::memory_order_relaxed), 2);
    pthread_key_delete(lateDrawKey);
}

// Regression: the process-wide debug copy is replaced from several threads at
// once while others take and drop copies of it; it must be freed exactly once.
TEST(ThreadRandomCrossThread, ConcurrentSeedingNeverFreesTheDebugCopyTwice) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each reseed 300 times with distinct seeds (thread 2, round 5 uses 2005)
        // while copies of the debug source are taken and dropped.
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                setThreadLocalDeterministicRandomSeed(uint64_t(t) * 1000 + i);
                Reference<IRandom> copy = debugRandom();
                EXPECT_TRUE(copy.isValid());
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_TRUE(debugRandom().isValid());
}

// ---- Entropy --------------------------------------------------------------------

std::vector<size_t> entropyCalls;
// Zero-based index of the entropy call that fails; -1 means none.
int failOnCall = -1;
// Atomic because the last entropy test sets and reads it from a second thread.
std::atomic<bool> failEveryCall{ false };

// Records each requested length, then either fails with EIO or fills the buffer with 0x5A.
// `entropyCalls.size() - 1` is this call's index, so `failOnCall = 1` fails the second call.
int recordingGetEntropy(void* buf, size_t length) {
    entropyCalls.push_back(length);
    if (failEveryCall.load() || int(entropyCalls.size()) - 1 == failOnCall) {
        errno = EIO;
        return -1;
    }
    memset(buf, 0x5A, length);
    return 0;
}

class EntropyFixture : public testing::Test {
protected:
    void SetUp() override {
        entropyCalls.clear();
        failOnCall = -1;
        failEveryCall = false;
        getTraceThreadId(); // events drawn below must not consume recorded entropy
        // Returns the function that was installed before; `TearDown` puts it back.
        previous = detail::setGetEntropyFunction(&recordingGetEntropy);
        takeCapturedTraceEvents();
    }
    void TearDown() override { detail::setGetEntropyFunction(previous); }
    // Drains the captured events and counts those of the given type. `errnoValue`, if given,
    // receives the Errno field of the last match.
    static int countEvents(const char* type, std::string* errnoValue = nullptr) {
        int n = 0;
        for (auto& e : takeCapturedTraceEvents()) {
            std::string t;
            if (e.fields.tryGetValue("Type", t) && t == type) {
                ++n;
                if (errnoValue)
                    e.fields.tryGetValue("Errno", *errnoValue);
            }
        }
        return n;
    }
    detail::GetEntropyFunction previous = nullptr;
};

TEST_F(EntropyFixture, LongRequestIsSplitIntoCallsOfAtMost256Bytes) {
    std::vector<uint8_t> buf(1000);
    platform::getRandomBytes(buf.data(), buf.size());
    // 1000 bytes = 256 + 256 + 256 + 232. Each call asks for at most 256 bytes.
    EXPECT_EQ(entropyCalls, (std::vector<size_t>{ 256, 256, 256, 232 }));
    EXPECT_EQ(buf[999], 0x5A);
}

TEST_F(EntropyFixture, NullBufferIsFineOnlyForZeroBytes) {
    platform::getRandomBytes(nullptr, 0);
    // A null buffer is allowed only for zero bytes. A null buffer with one byte raises
    // `internal_error` before any entropy call.
    expectErrorCode(error_code_internal_error, [] { platform::getRandomBytes(nullptr, 1); });
    EXPECT_TRUE(entropyCalls.empty());
}

TEST_F(EntropyFixture, FailedCallThrowsPlatformErrorAndKeepsFilledBytes) {
    // The first 256-byte call succeeds and the second fails. Bytes 0–255 keep their fill and the
    // rest stay zero.
    failOnCall = 1;
    std::vector<uint8_t> buf(600, 0);
    expectErrorCode(error_code_platform_error, [&] { platform::getRandomBytes(buf.data(), buf.size()); });
    EXPECT_EQ(buf[255], 0x5A);
    EXPECT_EQ(buf[256], 0);
    std::string errnoValue;
    // One failed call writes exactly one GetEntropyError event, with Errno set to the errno value.
    EXPECT_EQ(countEvents("GetEntropyError", &errnoValue), 1);
    EXPECT_EQ(errnoValue, std::to_string(EIO));
}

TEST_F(EntropyFixture, SeedIsEightEntropyBytesAndFailureLeavesTheThreadSourceUnset) {
    // One 8-byte call filled with 0x5A gives a seed of 0x5A repeated eight times.
    EXPECT_EQ(platform::getRandomSeed(), 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(entropyCalls, (std::vector<size_t>{ 8 }));

    failEveryCall = true;
    expectErrorCode(error_code_platform_error, [] { platform::getRandomSeed(); });
    failEveryCall = false;
    int events = 0;
    for (auto& e : takeCapturedTraceEvents()) {
        std::string type, code;
        if (e.fields.tryGetValue("Type", type) && type == "GetEntropyError") {
            ++events;
            EXPECT_TRUE(e.fields.tryGetValue("UnixErrorCode", code));
            // UnixErrorCode is written in hex, and EIO's value reads the same in hex and decimal.
            EXPECT_EQ(code, "5"); // EIO, as "%x"
        }
    }
    EXPECT_EQ(events, 1);

    // A fresh thread has no sources yet, so its first calls to both accessors must seed from
    // entropy, and here they fail.
    std::thread([] {
        failEveryCall = true;
        expectErrorCode(error_code_platform_error, [] { deterministicRandom(); });
        expectErrorCode(error_code_platform_error, [] { nondeterministicRandom(); });
        failEveryCall = false;
        // The failed attempts left nothing behind: these seed afresh.
        DeterministicRandom expected(0x5A5A5A5A5A5A5A5Aull);
        uint64_t want = expected.randomUInt64();
        EXPECT_EQ(deterministicRandom()->randomUInt64(), want);
        // Both sources were built after the failures from the same 0x5A seed, so each first draw
        // matches `DeterministicRandom` with that seed.
        EXPECT_EQ(nondeterministicRandom()->randomUInt64(), want);
    }).join();
}

TEST_F(EntropyFixture, InstalledFaultHookInjectsPlatformErrors) {
    // Static so that the captureless hook lambda, which has to convert to a function pointer, can
    // record into it.
    static std::vector<std::string> sites;
    sites.clear();
    auto previousHook = should_inject_fault;
    should_inject_fault = [](const char* context, const char*, int, int code) {
        sites.emplace_back(context);
        // Injects a fault only for `platform_error`. Each site's context name is recorded in call
        // order.
        return code == error_code_platform_error;
    };
    // The unary + turns each captureless lambda into a plain function pointer, so both share one
    // type in the initializer list.
    for (auto call : { +[] { platform::getRandomSeed(); }, +[] {
             uint8_t b[4];
             platform::getRandomBytes(b, 4);
         } }) {
        try {
            call();
            ADD_FAILURE() << "no fault injected";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), error_code_platform_error);
            EXPECT_TRUE(e.isInjectedFault());
        }
    }
    should_inject_fault = previousHook;
    EXPECT_EQ(sites, (std::vector<std::string>{ "getRandomSeed", "getRandomBytes" }));
    // The injected faults fire before any entropy is requested.
    EXPECT_TRUE(entropyCalls.empty());
}

// ---- OpenSSL binding ------------------------------------------------------------

bool simulated() {
    // A network check that always reports simulation, which lets the binding go ahead.
    return true;
}

// Safety: a predictable generator must never feed OpenSSL in a real process.
TEST(OpensslBinding, RefusedWithoutASimulatedNetwork) {
    // With no check installed, the network counts as not simulated, so binding is refused with
    // `internal_error`.
    auto previous = detail::setSimulatedNetworkCheck(nullptr);
    expectErrorCode(error_code_internal_error, [] { bindDeterministicRandomToOpenssl(); });
    detail::setSimulatedNetworkCheck(previous);
    // OpenSSL still uses its own generator: two draws after equal seeds differ.
    unsigned char a[32], b[32];
    setThreadLocalDeterministicRandomSeed(5);
    GTEST_ASSERT_EQ(RAND_bytes(a, sizeof(a)), 1);
    setThreadLocalDeterministicRandomSeed(5);
    GTEST_ASSERT_EQ(RAND_bytes(b, sizeof(b)), 1);
    // Equal deterministic seeds gave different OpenSSL bytes, so OpenSSL was not bound to the
    // deterministic stream.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

TEST(OpensslBinding, InSimulationOpensslDrawsTheDeterministicStream) {
    auto previous = detail::setSimulatedNetworkCheck(&simulated);
    bindDeterministicRandomToOpenssl();
    // Seeding after binding matters: OpenSSL draws from whatever deterministic source the thread
    // has at the time it draws.
    setThreadLocalDeterministicRandomSeed(77);
    unsigned char got[20];
    EXPECT_EQ(RAND_bytes(got, sizeof(got)), 1);
    // Puts OpenSSL's default generator back, so later tests do not draw deterministically.
    RAND_set_rand_method(nullptr); // back to OpenSSL's own generator
    detail::setSimulatedNetworkCheck(previous);

    DeterministicRandom expected(77);
    uint8_t want[20];
    expected.randomBytes(want, sizeof(want));
    // The 20 bytes equal `randomBytes` from a fresh source seeded 77, so OpenSSL used exactly that
    // stream.
    EXPECT_EQ(memcmp(got, want, sizeof(got)), 0);
}

TEST(OpensslBindingDeathTest, DrawAfterTheSimulationIsGoneAborts) {
    // In the death-test child, the check is removed after binding. The next OpenSSL draw must then
    // abort with a message that matches the simulated-network assertion.
    EXPECT_DEATH(
        {
            detail::setSimulatedNetworkCheck(&simulated);
            bindDeterministicRandomToOpenssl();
            detail::setSimulatedNetworkCheck(nullptr);
            unsigned char b[8];
            RAND_bytes(b, sizeof(b));
        },
        "g_network->isSimulated\\(\\)");
}

// ---- The registered unit test ---------------------------------------------------

TEST(DeterministicRandomUnitTest, RegisteredTruePercentTestPasses) {
    const UnitTest* found = nullptr;
    // Walks the registered unit-test list by name; if several match, the last one wins.
    for (const UnitTest* t = g_unittests.tests; t; t = t->next) {
        if (std::string(t->name) == "/flow/DeterministicRandom/truePercent")
            found = t;
    }
    GTEST_ASSERT_NE(found, nullptr);
    UnitTestParameters params;
    // Runs with default parameters. The future must already be ready when returned, and must not
    // hold an error.
    Future<Void> done = found->func(params);
    EXPECT_TRUE(done.isReady());
    EXPECT_FALSE(done.isError());
}

} // namespace
