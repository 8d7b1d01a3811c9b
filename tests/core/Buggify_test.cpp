/*
 * Tests BUGGIFY sections and the knob randomisation built on them. A section's first evaluation
 * draws its activation from the thread's deterministic stream, stores the decision in
 * General_SBVars and adds one BuggifySection record to g_traceBatch.buggifyBatch. Later
 * evaluations of an activated section draw only the firing chance. The tests search for seeds
 * whose first draws fall on a chosen side of a probability, and count the draws made by replaying
 * a shadow stream with the same seed. Setting both probabilities to 2.0 forces every section on.
 * The second half builds FlowKnobs with Randomize::True and checks the override table, its draw
 * ranges, its order and its effect on values set by name.
 */
#include "flow/Buggify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "flow/DeterministicRandom.h"
#include "flow/Error.h"
#include "flow/IRandom.h"
#include "flow/Knobs.h"
#include "flow/Trace.h"

// Sites of this file, each one line.
// clang-format off
bool siteA() { return BUGGIFY; } constexpr int siteALine = __LINE__;
// Each site and its line constant share one source line, so the constant equals the line the
// section is keyed by.
bool siteAlways() { return BUGGIFY_CHANCE(1.0); } constexpr int siteAlwaysLine = __LINE__;
bool siteWithChance(double p) { return BUGGIFY_CHANCE(p); } constexpr int siteWithChanceLine = __LINE__;
// clang-format on

namespace {

// Saves and restores the global probabilities, and starts every test with no
// decided section and an empty batch (the maps are never cleared by the
// runtime itself, so tests do it to stay independent).
class BuggifyTest : public ::testing::Test {
protected:
    // The three probabilities are globals shared by all tests. They are saved here and restored in
    // TearDown.
    void SetUp() override {
        savedEnabled = P_GENERAL_ENABLED;
        savedActivated = P_GENERAL_BUGGIFIED_SECTION_ACTIVATED;
        savedFires = P_GENERAL_BUGGIFIED_SECTION_FIRES;
        General_SBVars.clear();
        g_traceBatch.buggifyBatch.clear();
    }
    void TearDown() override {
        P_GENERAL_ENABLED = savedEnabled;
        P_GENERAL_BUGGIFIED_SECTION_ACTIVATED = savedActivated;
        P_GENERAL_BUGGIFIED_SECTION_FIRES = savedFires;
        General_SBVars.clear();
        g_traceBatch.buggifyBatch.clear();
    }

    // Every section activated and firing on every evaluation.
    static void forceEverySectionOn() {
        // 2.0 is above any value random01 gives, so activation and every firing comparison
        // succeed.
        P_GENERAL_ENABLED = 1.0;
        P_GENERAL_BUGGIFIED_SECTION_ACTIVATED = 2.0;
        P_GENERAL_BUGGIFIED_SECTION_FIRES = 2.0;
    }

    // The draws a fresh stream seeded `seed` will give.
    static std::vector<double> drawsOf(uint64_t seed, int n) {
        // A separate stream with the same seed yields the same sequence without advancing the
        // thread's stream.
        Reference<DeterministicRandom> shadow = makeReference<DeterministicRandom>(seed);
        std::vector<double> draws;
        for (int i = 0; i < n; ++i)
            draws.push_back(shadow->random01());
        return draws;
    }

    // The first seed from 1 whose first `n` draws satisfy `wanted`.
    static uint64_t seedWhere(int n, const std::function<bool(const std::vector<double>&)>& wanted) {
        // Seeds are tried from 1 upwards. If none qualifies, the failure is reported and 1 is
        // returned so the test can still run.
        for (uint64_t seed = 1; seed < 100000; ++seed)
            if (wanted(drawsOf(seed, n)))
                return seed;
        ADD_FAILURE() << "no seed found";
        return 1;
    }

    // True when the calling thread's stream drew exactly `drawn` plain draws
    // since it was seeded `seed`.
    static bool drewExactly(uint64_t seed, int drawn) {
        Reference<DeterministicRandom> shadow = makeReference<DeterministicRandom>(seed);
        for (int i = 0; i < drawn; ++i)
            shadow->random01();
        // If the next 64-bit value matches a shadow stream advanced by `drawn`, both streams are
        // at the same position. This call itself advances the thread's stream, so the tests reseed
        // before checking again.
        return deterministicRandom()->randomUInt64() == shadow->randomUInt64();
    }

    static std::string recordField(size_t index, const std::string& key) {
        std::string value;
        // at throws when `index` is past the batch. A missing key leaves the result empty.
        g_traceBatch.buggifyBatch.at(index).fields.tryGetValue(key, value);
        return value;
    }

    double savedEnabled = 0, savedActivated = 0, savedFires = 0;
};

TEST_F(BuggifyTest, DisabledNeverFiresTouchesNoMapAndDrawsNothing) {
    P_GENERAL_ENABLED = 0.0;
    setThreadLocalDeterministicRandomSeed(42);
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(siteA());
        EXPECT_FALSE(siteAlways());
    }
    EXPECT_TRUE(General_SBVars.empty());
    EXPECT_TRUE(g_traceBatch.buggifyBatch.empty());
    // Zero draws shows that a disabled BUGGIFY returns before touching the random stream.
    EXPECT_TRUE(drewExactly(42, 0));
}

TEST_F(BuggifyTest, ActivatedSectionDrawsTwiceFirstThenOnce) {
    P_GENERAL_ENABLED = 1.0;
    // 0.1-like then 0.9-like: activated, does not fire.
    const uint64_t seed = seedWhere(2, [](const std::vector<double>& d) { return d[0] < 0.25 && d[1] >= 0.25; });
    setThreadLocalDeterministicRandomSeed(seed);
    EXPECT_FALSE(siteA());
    EXPECT_TRUE(drewExactly(seed, 2));

    auto it = General_SBVars.find(BuggifySection{ __FILE__, siteALine });
    ASSERT_TRUE(it != General_SBVars.end());
    EXPECT_TRUE(it->second);
    EXPECT_TRUE(getGeneralSBVar(__FILE__, siteALine));

    // The decision is recorded in the batch; no network exists, so it waits there.
    GTEST_ASSERT_EQ(g_traceBatch.buggifyBatch.size(), 1u);
    EXPECT_EQ(recordField(0, "Type"), "BuggifySection");
    EXPECT_EQ(recordField(0, "Activated"), "1");
    EXPECT_EQ(recordField(0, "File"), __FILE__);
    EXPECT_EQ(recordField(0, "Line"), std::to_string(siteALine));

    // Later evaluations draw only the firing chance.
    setThreadLocalDeterministicRandomSeed(seed);
    siteA();
    EXPECT_TRUE(drewExactly(seed, 1));
    EXPECT_EQ(g_traceBatch.buggifyBatch.size(), 1u);
}

TEST_F(BuggifyTest, SectionNotActivatedDrawsOnceInItsLife) {
    P_GENERAL_ENABLED = 1.0;
    // A first draw of 0.25 or more leaves the section off. siteAlways then returns false despite
    // its chance of 1.0, because activation is decided before the chance is tried.
    const uint64_t seed = seedWhere(1, [](const std::vector<double>& d) { return d[0] >= 0.25; });
    setThreadLocalDeterministicRandomSeed(seed);
    EXPECT_FALSE(siteAlways());
    EXPECT_TRUE(drewExactly(seed, 1));
    EXPECT_FALSE(General_SBVars.at(BuggifySection{ __FILE__, siteAlwaysLine }));
    EXPECT_EQ(recordField(0, "Activated"), "0");

    setThreadLocalDeterministicRandomSeed(seed);
    // A section decided off draws nothing: ten evaluations leave the stream at its seed.
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(siteAlways());
    EXPECT_TRUE(drewExactly(seed, 0));
}

TEST_F(BuggifyTest, DrawEqualToAProbabilityDoesNotCount) {
    P_GENERAL_ENABLED = 1.0;
    const std::vector<double> draws = drawsOf(7, 4);

    // Activation: a draw equal to the probability leaves the section off.
    P_GENERAL_BUGGIFIED_SECTION_ACTIVATED = draws[0];
    setThreadLocalDeterministicRandomSeed(7);
    EXPECT_FALSE(siteWithChance(1.0));
    EXPECT_FALSE(General_SBVars.at(BuggifySection{ __FILE__, siteWithChanceLine }));

    // Firing: with the section on, a draw equal to the chance does not fire.
    General_SBVars.clear();
    // With the map cleared and activation forced, draws[0] activates the section. draws[1] then
    // meets a chance equal to itself and does not fire, and the next call fires on draws[2]
    // against a chance just above it.
    P_GENERAL_BUGGIFIED_SECTION_ACTIVATED = 2.0;
    setThreadLocalDeterministicRandomSeed(7);
    EXPECT_FALSE(siteWithChance(draws[1]));
    EXPECT_TRUE(siteWithChance(std::nextafter(draws[2], 2.0)));
}

// ---------------------------------------------------------------------------------------
// Randomised knob values.

// Every knob of `a` and `b` by name, as text, where they differ.
std::vector<std::string> knobDifferences(const FlowKnobs& a, const FlowKnobs& b) {
    std::vector<std::string> differences;
    // The knob names come from a's registry, and both objects are read through getKnob, so values
    // of any type are compared as text.
    auto compare = [&](const auto& knobs) {
        for (const auto& entry : knobs)
            if (a.getKnob(entry.first) != b.getKnob(entry.first))
                differences.push_back(entry.first);
    };
    const detail::KnobRegistry& r = a.registry();
    compare(r.doubleKnobs);
    compare(r.intKnobs);
    compare(r.int64Knobs);
    compare(r.boolKnobs);
    compare(r.stringKnobs);
    return differences;
}

TEST_F(BuggifyTest, RandomizeWithoutBuggifyKeepsDefaultsAndDrawsNothing) {
    // With BUGGIFY off, Randomize::True must leave every knob at its default and take no draws,
    // whether simulated or not.
    P_GENERAL_ENABLED = 0.0;
    const FlowKnobs defaults(Randomize::False, IsSimulated::False);
    setThreadLocalDeterministicRandomSeed(99);
    const FlowKnobs randomized(Randomize::True, IsSimulated::False);
    EXPECT_TRUE(drewExactly(99, 0));
    EXPECT_EQ(knobDifferences(defaults, randomized), std::vector<std::string>());
    EXPECT_TRUE(General_SBVars.empty());

    const FlowKnobs simulated(Randomize::False, IsSimulated::True);
    const FlowKnobs simulatedRandomized(Randomize::True, IsSimulated::True);
    EXPECT_EQ(knobDifferences(simulated, simulatedRandomized), std::vector<std::string>());
}

TEST_F(BuggifyTest, EverySectionForcedOnGivesTheOverrideTable) {
    forceEverySectionOn();
    setThreadLocalDeterministicRandomSeed(1234);
    const FlowKnobs k(Randomize::True, IsSimulated::False);

    // Fixed overrides.
    EXPECT_EQ(k.ENABLE_COORDINATOR_DNS_CACHE, true);
    EXPECT_EQ(k.CLIENT_REQUEST_INTERVAL, 2.0);
    EXPECT_EQ(k.SERVER_REQUEST_INTERVAL, 2.0);
    EXPECT_EQ(k.CLIENT_FAILED_PEER_PROBE_JITTER, 2.0);
    EXPECT_EQ(k.WRITE_TRACING_ENABLED, false);
    EXPECT_EQ(k.TRACING_SAMPLE_RATE, 0.01);
    EXPECT_EQ(k.METRICS_DATA_MODEL, "otel");
    EXPECT_EQ(k.CONNECTION_MONITOR_LOOP_TIME, 6.0);
    EXPECT_EQ(k.CONNECTION_MONITOR_TIMEOUT, 6.0);
    EXPECT_EQ(k.CONNECTION_MONITOR_IDLE_TIMEOUT, 5.0);
    EXPECT_EQ(k.CONNECTION_ID_TIMEOUT, 60.0);
    EXPECT_EQ(k.MAX_EVICT_ATTEMPTS, 2);
    EXPECT_EQ(k.PAGE_CACHE_TRUNCATE_LOOKUP_FRACTION, 0.0);
    EXPECT_EQ(k.PAGE_WRITE_CHECKSUM_HISTORY, 10000000);
    EXPECT_EQ(k.NON_DURABLE_MAX_WRITE_DELAY, 5.0);
    EXPECT_EQ(k.MAX_PRIOR_MODIFICATION_DELAY, 10.0);
    EXPECT_EQ(k.MIN_COALESCE_DELAY, 0.0);
    EXPECT_EQ(k.MAX_COALESCE_DELAY, 0.0);
    EXPECT_EQ(k.LOAD_BALANCE_TSS_MISMATCH_VERIFY_SS, false);
    EXPECT_EQ(k.LOAD_BALANCE_TSS_MISMATCH_TRACE_FULL, true);
    EXPECT_EQ(k.ENABLE_REPLICA_CONSISTENCY_CHECK_ON_READS, true);
    EXPECT_EQ(k.ENABLE_WARNING_READ_CONSISTENCY_CHECK_NOT_ENOUGH_REPLICA, true);
    EXPECT_EQ(k.FAILURE_DETECTION_DELAY, 1);
    EXPECT_EQ(k.ENCRYPT_KEY_CACHE_ENABLE_DETAIL_LOGGING, true);
    EXPECT_EQ(k.ENCRYPT_HEADER_AUTH_TOKEN_ENABLED, true);

    // Drawn overrides, within their ranges.
    EXPECT_GE(k.FLOW_CACHEDFILE_WRITE_IO_SIZE, 16384);
    EXPECT_LT(k.FLOW_CACHEDFILE_WRITE_IO_SIZE, 65537);
    EXPECT_GE(k.HTTP_READ_SIZE, 1024);
    EXPECT_LT(k.HTTP_READ_SIZE, 262144);
    EXPECT_GE(k.HTTP_SEND_SIZE, 1024);
    EXPECT_LT(k.HTTP_SEND_SIZE, 65536);
    EXPECT_GE(k.MAX_CLOGGING_LATENCY, 0.0);
    EXPECT_LE(k.MAX_CLOGGING_LATENCY, 0.1);
    EXPECT_GE(k.MAX_BUGGIFIED_DELAY, 0.0);
    EXPECT_LE(k.MAX_BUGGIFIED_DELAY, 0.2);
    EXPECT_GE(k.SIM_CONNECT_ERROR_MODE, 0);
    EXPECT_LT(k.SIM_CONNECT_ERROR_MODE, 3);
    EXPECT_GE(k.SIM_DNS_REMOVAL_MAX_DELAY, 0.0);
    EXPECT_LE(k.SIM_DNS_REMOVAL_MAX_DELAY, 2.0);
    EXPECT_EQ(k.ENCRYPT_CIPHER_KEY_CACHE_TTL % 60, 0);
    EXPECT_GE(k.ENCRYPT_CIPHER_KEY_CACHE_TTL, 120);
    EXPECT_LT(k.ENCRYPT_CIPHER_KEY_CACHE_TTL, 600);
    EXPECT_GE(k.ENCRYPT_KEY_REFRESH_INTERVAL, 2);
    EXPECT_LT(k.ENCRYPT_KEY_REFRESH_INTERVAL, 10);
    EXPECT_GE(k.ENCRYPT_KEY_HEALTH_CHECK_INTERVAL, 10);
    EXPECT_LT(k.ENCRYPT_KEY_HEALTH_CHECK_INTERVAL, 60);
    // Tokens came on, so an algorithm was drawn.
    EXPECT_TRUE(k.ENCRYPT_HEADER_AUTH_TOKEN_ALGO == 1 || k.ENCRYPT_HEADER_AUTH_TOKEN_ALGO == 2);

    // One section per override line, each decided once, in declaration order.
    EXPECT_EQ(General_SBVars.size(), 38u);
    GTEST_ASSERT_EQ(g_traceBatch.buggifyBatch.size(), 38u);
    // Each record is activated and comes from the knob file. Lines increase strictly, so each
    // section is recorded once and in source order.
    for (size_t i = 0; i < 38; ++i) {
        EXPECT_EQ(recordField(i, "Activated"), "1");
        EXPECT_TRUE(recordField(i, "File").ends_with("flow/Knobs.cpp"));
        if (i > 0) {
            EXPECT_LT(std::stoi(recordField(i - 1, "Line")), std::stoi(recordField(i, "Line")));
        }
    }

    // Knobs not in the table keep their defaults.
    const FlowKnobs defaults(Randomize::False, IsSimulated::False);
    EXPECT_EQ(k.MIN_TRACE_SEVERITY, defaults.MIN_TRACE_SEVERITY);
    EXPECT_EQ(k.CONNECTION_MONITOR_INCOMING_IDLE_MULTIPLIER, defaults.CONNECTION_MONITOR_INCOMING_IDLE_MULTIPLIER);
    const std::set<std::string> table = {
        "enable_coordinator_dns_cache", "client_request_interval", "server_request_interval",
        "client_skip_available_peer_probe", "client_failed_peer_probe_jitter", "write_tracing_enabled",
        "tracing_sample_rate", "metrics_data_model", "connection_monitor_loop_time", "connection_monitor_timeout",
        "connection_monitor_idle_timeout", "connection_id_timeout", "tls_handshake_timeout_is_not_connect_failure",
        "cancelled_connect_is_not_connect_failure", "max_evict_attempts", "page_cache_truncate_lookup_fraction",
        "flow_cachedfile_write_io_size", "page_write_checksum_history", "non_durable_max_write_delay",
        "max_prior_modification_delay", "http_read_size", "http_send_size", "min_coalesce_delay",
        "max_coalesce_delay", "max_clogging_latency", "max_buggified_delay", "sim_connect_error_mode",
        "sim_dns_removal_max_delay", "load_balance_tss_mismatch_verify_ss", "load_balance_tss_mismatch_trace_full",
        "enable_replica_consistency_check_on_reads", "enable_warning_read_consistency_check_not_enough_replica",
        "failure_detection_delay", "encrypt_cipher_key_cache_ttl", "encrypt_key_refresh_interval",
        "encrypt_key_health_check_interval", "encrypt_key_cache_enable_detail_logging",
        "encrypt_header_auth_token_enabled", "encrypt_header_auth_token_algo"
    };
    // Only one direction is checked: a drawn override may happen to equal its default.
    for (const std::string& name : knobDifferences(defaults, k))
        EXPECT_TRUE(table.count(name)) << name;

    // The same seed gives the same knobs.
    General_SBVars.clear();
    setThreadLocalDeterministicRandomSeed(1234);
    const FlowKnobs again(Randomize::True, IsSimulated::False);
    EXPECT_EQ(knobDifferences(k, again), std::vector<std::string>());
}

TEST_F(BuggifyTest, OverrideReplacesAValueSetByName) {
    FlowKnobs k(Randomize::False, IsSimulated::False);
    ASSERT_TRUE(k.setKnob("connection_monitor_timeout", 3.0));

    // initialize runs again on the same object. Without BUGGIFY, the value set by name stays at
    // 3.0, and the forced override then replaces it with 6.0.
    k.initialize(Randomize::True, IsSimulated::False);
    EXPECT_EQ(k.CONNECTION_MONITOR_TIMEOUT, 3.0);

    forceEverySectionOn();
    k.initialize(Randomize::True, IsSimulated::False);
    EXPECT_EQ(k.CONNECTION_MONITOR_TIMEOUT, 6.0);
}

TEST_F(BuggifyTest, AuthTokenAlgorithmIsDrawnWheneverTokensAreOn) {
    FlowKnobs k(Randomize::False, IsSimulated::False);
    ASSERT_TRUE(k.setKnob("encrypt_header_auth_token_enabled", true));

    // No BUGGIFY: the section does not flip the flag, but the algorithm is drawn.
    setThreadLocalDeterministicRandomSeed(5);
    // Exactly one draw, the algorithm choice: tokens were already on by name, and no section drew.
    k.initialize(Randomize::True, IsSimulated::False);
    EXPECT_TRUE(k.ENCRYPT_HEADER_AUTH_TOKEN_ENABLED);
    EXPECT_TRUE(k.ENCRYPT_HEADER_AUTH_TOKEN_ALGO == 1 || k.ENCRYPT_HEADER_AUTH_TOKEN_ALGO == 2);
    EXPECT_TRUE(drewExactly(5, 1));

    // Forced on, the section negates the flag set by name: no algorithm.
    forceEverySectionOn();
    // Forced on, the section negates the flag rather than setting it: true here becomes false,
    // while the false default became true in the forced table test. With tokens off, the algorithm
    // stays 0.
    k.initialize(Randomize::True, IsSimulated::False);
    EXPECT_FALSE(k.ENCRYPT_HEADER_AUTH_TOKEN_ENABLED);
    EXPECT_EQ(k.ENCRYPT_HEADER_AUTH_TOKEN_ALGO, 0);
}

TEST_F(BuggifyTest, PageCacheFractionTakesTheSecondDrawOnlyWhenTheFirstMisses) {
    // Learn the sections of the knob file from a forced run: the sixteenth
    // decision is PAGE_CACHE_TRUNCATE_LOOKUP_FRACTION's.
    forceEverySectionOn();
    { const FlowKnobs discover(Randomize::True, IsSimulated::False); }
    GTEST_ASSERT_EQ(g_traceBatch.buggifyBatch.size(), 38u);
    // Index 15 is the sixteenth decision in source order.
    const int pageCacheLine = std::stoi(recordField(15, "Line"));

    // Only that section activated; it fires with probability 0.5.
    for (auto& [section, activated] : General_SBVars)
        activated = section.line == pageCacheLine;
    P_GENERAL_BUGGIFIED_SECTION_FIRES = 0.5;

    struct Case {
        const char* name;
        std::function<bool(const std::vector<double>&)> draws;
        double expected;
    };
    // With firing at 0.5, a first draw under 0.5 gives 0.0. Otherwise a second draw under 0.5
    // gives 1.0, and if both miss the value is 0.1.
    const Case cases[] = {
        { "first fires", [](const std::vector<double>& d) { return d[0] < 0.5; }, 0.0 },
        { "second fires", [](const std::vector<double>& d) { return d[0] >= 0.5 && d[1] < 0.5; }, 1.0 },
        { "neither fires", [](const std::vector<double>& d) { return d[0] >= 0.5 && d[1] >= 0.5; }, 0.1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t seed = seedWhere(2, c.draws);
        setThreadLocalDeterministicRandomSeed(seed);
        const FlowKnobs k(Randomize::True, IsSimulated::False);
        EXPECT_EQ(k.PAGE_CACHE_TRUNCATE_LOOKUP_FRACTION, c.expected);
        // Its section is marked off, so CONNECTION_MONITOR_TIMEOUT keeps 2.0 instead of the forced
        // 6.0.
        EXPECT_EQ(k.CONNECTION_MONITOR_TIMEOUT, 2.0);
    }
}

} // namespace
