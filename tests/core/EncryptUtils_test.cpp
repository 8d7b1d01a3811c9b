/*
 * Checks the encryption helpers against fixed cases: cipher mode parsing, debug trace key
 * formatting, auth token sizes and validity, the algorithm chosen from a token mode under the
 * ENCRYPT_HEADER_AUTH_TOKEN_ALGO knob, random mode and algorithm draws, and reserved domain ids.
 * Tests that expect a throw first drain the captured trace events, then run the call through
 * thrownErrorCode, then filter the new events with eventsOfType so that exactly one event of the
 * named type can be asserted. Knob changes go through the AuthTokenAlgoKnob guard, which restores
 * the earlier value when its scope ends.
 */
#include "flow/EncryptUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow/DeterministicRandom.h"
#include "flow/Error.h"
#include "flow/IRandom.h"
#include "flow/Knobs.h"
#include "flow/Trace.h"
#include "support/TestHelpers.h"

namespace {

// Drains every captured event and moves out only those whose Type field equals type; the drain
// discards the rest, so a second call for another type sees nothing from this batch.
std::vector<CapturedTraceEvent> eventsOfType(const std::string& type) {
    std::vector<CapturedTraceEvent> result;
    for (CapturedTraceEvent& e : takeCapturedTraceEvents())
        if (eventField(e, "Type") == type)
            result.push_back(std::move(e));
    return result;
}

// Puts the knob back whatever the test does with it.
struct AuthTokenAlgoKnob {
    // Saves the live knob value before overwriting it, so each guard restores whatever value was
    // in force when it was built.
    explicit AuthTokenAlgoKnob(int value) : saved(FLOW_KNOBS->ENCRYPT_HEADER_AUTH_TOKEN_ALGO) {
        FLOW_KNOBS->ENCRYPT_HEADER_AUTH_TOKEN_ALGO = value;
    }
    ~AuthTokenAlgoKnob() { FLOW_KNOBS->ENCRYPT_HEADER_AUTH_TOKEN_ALGO = saved; }
    int saved;
};

// Names must match exactly and case-sensitively: lowercase spellings, the empty string and a
// trailing space all throw not_implemented.
TEST(EncryptUtils, CipherModeByExactName) {
    EXPECT_EQ(encryptModeFromString("NONE"), ENCRYPT_CIPHER_MODE_NONE);
    EXPECT_EQ(encryptModeFromString("AES-256-CTR"), ENCRYPT_CIPHER_MODE_AES_256_CTR);
    for (const char* text : { "none", "aes-256-ctr", "", "AES-256-CTR " }) {
        SCOPED_TRACE(text);
        // Empties the capture buffer so the single event counted below comes from this iteration's
        // call alone.
        takeCapturedTraceEvents();
        EXPECT_EQ(thrownErrorCode([&] { encryptModeFromString(text); }), error_code_not_implemented);
        auto events = eventsOfType("EncryptModeFromString");
        GTEST_ASSERT_EQ(events.size(), 1u);
        // The event records the rejected text verbatim, including the trailing space in the last
        // case.
        EXPECT_EQ(eventField(events[0], "Mode"), text);
        EXPECT_EQ(eventField(events[0], "Severity"), "10");
    }
}

TEST(EncryptUtils, DebugTraceKeys) {
    // The cipher id is printed unsigned, so the largest uint64_t appears in full, while the domain
    // id keeps its sign; the timestamp form prints -1 signed in its third number.
    EXPECT_EQ(getEncryptDbgTraceKey("Key", -3, Optional<uint64_t>(18446744073709551615ull)),
              "Key.-3.18446744073709551615");
    EXPECT_EQ(getEncryptDbgTraceKeyWithTS("Key", 7, 12, -1, 99), "Key.7.12.-1.99");
}

// Regression: without a cipher id the key used to be formatted with a third
// field that was never passed, and a string_view prefix was printed with "%s".
TEST(EncryptUtils, DebugTraceKeyWithoutCipherIdIsPrefixAndDomain) {
    // Without a cipher id the key is the prefix and the domain joined by one dot; the smallest
    // int64_t checks that the domain is printed signed and at full width.
    EXPECT_EQ(getEncryptDbgTraceKey("Key", 5), "Key.5");
    EXPECT_EQ(getEncryptDbgTraceKey("Key", -9223372036854775807LL - 1), "Key.-9223372036854775808");
    // Only the view's own bytes: the text behind it goes on and has no terminator there.
    const char text[] = { 'A', 'B', 'C', 'D' };
    EXPECT_EQ(getEncryptDbgTraceKey(std::string_view(text, 2), 1), "AB.1");
    // The timestamp form takes the same three bytes of the view, then the four numbers in the
    // order given.
    EXPECT_EQ(getEncryptDbgTraceKeyWithTS(std::string_view(text, 3), 1, 2, 3, 4), "ABC.1.2.3.4");
}

// Only algorithms 1 and 2 have a token size, 32 and 16; every other value tried, including a
// negative one, throws not_implemented.
TEST(EncryptUtils, AuthTokenSizes) {
    EXPECT_EQ(getEncryptHeaderAuthTokenSize(1), 32);
    EXPECT_EQ(getEncryptHeaderAuthTokenSize(2), 16);
    for (int algo : { 0, 3, -1 }) {
        SCOPED_TRACE(algo);
        EXPECT_EQ(thrownErrorCode([&] { getEncryptHeaderAuthTokenSize(algo); }), error_code_not_implemented);
    }
}

TEST(EncryptUtils, AuthTokenDetailsValidity) {
    struct Case {
        int mode, algo;
        bool valid;
    };
    // Mode 0 passes only with algorithm 0 here; mode 1 fails with algorithm 0 and passes with 1,
    // mode 2 passes with 1, and out-of-enum values such as 3 or -1 fail.
    const Case cases[] = { { 0, 0, true },  { 1, 0, false }, { 0, 2, false }, { 2, 1, true },
                           { 1, 1, true },  { 3, 1, false }, { 1, 3, false }, { -1, 1, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << "," << c.algo);
        EXPECT_EQ(isEncryptHeaderAuthTokenDetailsValid(static_cast<EncryptAuthTokenMode>(c.mode),
                                                       static_cast<EncryptAuthTokenAlgo>(c.algo)),
                  c.valid);
    }
    // The mode-only check accepts 2 and rejects 3 and -1; the algorithm-only check accepts 0 and
    // rejects 3.
    EXPECT_TRUE(isEncryptHeaderAuthTokenModeValid(static_cast<EncryptAuthTokenMode>(2)));
    EXPECT_FALSE(isEncryptHeaderAuthTokenModeValid(static_cast<EncryptAuthTokenMode>(3)));
    EXPECT_FALSE(isEncryptHeaderAuthTokenModeValid(static_cast<EncryptAuthTokenMode>(-1)));
    EXPECT_TRUE(isEncryptHeaderAuthTokenAlgoValid(static_cast<EncryptAuthTokenAlgo>(0)));
    EXPECT_FALSE(isEncryptHeaderAuthTokenAlgoValid(static_cast<EncryptAuthTokenAlgo>(3)));
}

TEST(EncryptUtils, AlgorithmFromMode) {
    {
        AuthTokenAlgoKnob knob(2);
        // With knob 2, mode NONE still yields ALGO_NONE, while mode SINGLE yields AES_CMAC.
        EXPECT_EQ(getAuthTokenAlgoFromMode(ENCRYPT_HEADER_AUTH_TOKEN_MODE_NONE), ENCRYPT_HEADER_AUTH_TOKEN_ALGO_NONE);
        EXPECT_EQ(getAuthTokenAlgoFromMode(ENCRYPT_HEADER_AUTH_TOKEN_MODE_SINGLE), ENCRYPT_HEADER_AUTH_TOKEN_ALGO_AES_CMAC);
    }
    {
        // The default knob, 0: a token mode without an algorithm is misconfigured.
        AuthTokenAlgoKnob knob(0);
        takeCapturedTraceEvents();
        EXPECT_EQ(thrownErrorCode([] { getAuthTokenAlgoFromMode(ENCRYPT_HEADER_AUTH_TOKEN_MODE_SINGLE); }),
                  error_code_not_implemented);
        // One event is logged before the throw; it carries the knob value as Algo and the mode as
        // its number, 1 for SINGLE.
        auto events = eventsOfType("AuthTokenAlgoMisconfiguration");
        GTEST_ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(eventField(events[0], "Severity"), "20");
        EXPECT_EQ(eventField(events[0], "Algo"), "0");
        EXPECT_EQ(eventField(events[0], "Mode"), "1");
    }
    {
        // A knob value of 3 is an internal error.
        AuthTokenAlgoKnob knob(3);
        // Unlike knob 0, knob 3 raises internal_error instead of not_implemented.
        EXPECT_EQ(thrownErrorCode([] { getAuthTokenAlgoFromMode(ENCRYPT_HEADER_AUTH_TOKEN_MODE_SINGLE); }),
                  error_code_internal_error);
    }
}

TEST(EncryptUtils, RandomChoicesDrawOnceAndSplitAtOneHalf) {
    // The split is strict: a draw of 0.5 is not below 0.5 and gives mode 1 and algorithm 1.
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        // A shadow generator seeded like the thread-local one predicts its draws. The mode uses
        // the first random01 value and the algorithm uses the second, so a first draw of 0.3 gives
        // mode 0 and a second draw of 0.7 gives algorithm 1.
        Reference<DeterministicRandom> shadow = makeReference<DeterministicRandom>(seed);
        const double first = shadow->random01();
        const double second = shadow->random01();
        // Reseeding the thread-local generator each round makes it replay the sequence the shadow
        // has just produced.
        setThreadLocalDeterministicRandomSeed(seed);
        EXPECT_EQ(getRandomAuthTokenMode(), first < 0.5 ? 0 : 1);
        EXPECT_EQ(getRandomAuthTokenAlgo(), second < 0.5 ? 2 : 1);
        // The next draws must still agree, which shows that each getter consumed exactly one
        // value.
        EXPECT_EQ(deterministicRandom()->randomUInt64(), shadow->randomUInt64());
    }
}

TEST(EncryptUtils, ReservedDomains) {
    // Ids -2, -3 and -4 are reserved; their neighbours -1 and -5, zero and a positive id are not.
    for (int64_t id : { -2, -3, -4 })
        EXPECT_TRUE(isReservedEncryptDomain(id)) << id;
    for (int64_t id : { -1, -5, 0, 2 })
        EXPECT_FALSE(isReservedEncryptDomain(id)) << id;
    // Of the reserved ids, only -3 counts as the header domain.
    EXPECT_TRUE(isEncryptHeaderDomain(-3));
    EXPECT_FALSE(isEncryptHeaderDomain(-2));
    EXPECT_FALSE(isEncryptHeaderDomain(-4));
    // The system set holds two of the reserved ids and the default set holds all three, so -4 is
    // reserved but is not a system domain.
    EXPECT_EQ(ENCRYPT_CIPHER_SYSTEM_DOMAINS, (std::unordered_set<int64_t>{ -2, -3 }));
    EXPECT_EQ(ENCRYPT_CIPHER_DETAULT_DOMAINS, (std::unordered_set<int64_t>{ -2, -3, -4 }));
}

} // namespace
