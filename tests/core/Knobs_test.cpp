/*
 * Exercises FlowKnobs: the bootstrap instance FLOW_KNOBS points at, the per-type name registry
 * filled by initialize(), parsing text into a TypedKnobValue, setting and reading by name,
 * tracing, and resetting. The knob table macro FLOW_KNOB_LIST is expanded several times so that
 * every knob is checked against its registry entry and its defaults. Most tests work on a fresh
 * FlowKnobs from KnobsTest, so the process-wide knobs stay untouched; only FlowKnobsReset changes
 * bootstrapGlobalFlowKnobs, and it puts back the defaults. As the cases use them, TypedKnobValue
 * index 0 means no such knob, 1 int, 2 double, 3 int64, 4 bool and 5 string.
 */
#include "flow/Knobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "flow/Error.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "flow/flow.h"
#include "support/TraceCapture.h"

namespace {

// Read while this file's static initialisers run, which may be before the knob
// file's own: the defaults must be there from load time.
const FlowKnobs* const knobsSeenAtStaticInit = FLOW_KNOBS;
// These copies are taken during static initialisation and compared with the plain defaults in the
// first bootstrap test.
const double monitorTimeoutSeenAtStaticInit = FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT;
const int minTraceSeveritySeenAtStaticInit = FLOW_KNOBS->MIN_TRACE_SEVERITY;

// Expands the knob table into the knob names as written, in upper case and in table order.
std::vector<std::string> knobNamesInDeclarationOrder() {
    return {
#define KNOB_NAME(type, name, value, simulatedValue) #name,
        FLOW_KNOB_LIST(KNOB_NAME)
#undef KNOB_NAME
    };
}

// Converts only ASCII capitals, so the result does not depend on the locale.
std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Names from all five maps go into one vector without removing duplicates, so a name held by two
// maps shows up twice and can be counted.
std::vector<std::string> registeredNames(const Knobs& knobs) {
    const auto& r = knobs.registry();
    std::vector<std::string> names;
    for (const auto& [n, v] : r.doubleKnobs)
        names.push_back(n);
    for (const auto& [n, v] : r.intKnobs)
        names.push_back(n);
    for (const auto& [n, v] : r.int64Knobs)
        names.push_back(n);
    for (const auto& [n, v] : r.stringKnobs)
        names.push_back(n);
    for (const auto& [n, v] : r.boolKnobs)
        names.push_back(n);
    return names;
}

// A knob object of its own per test, so nothing leaks into the process's knobs.
class KnobsTest : public ::testing::Test {
protected:
    // Not randomized and not simulated, so each test starts from the plain defaults.
    FlowKnobs knobs{ Randomize::False, IsSimulated::False };
};

} // namespace

TEST(FlowKnobsBootstrap, DefaultsAreInPlaceBeforeAnyStaticInitialiserRuns) {
    EXPECT_EQ(knobsSeenAtStaticInit, &bootstrapGlobalFlowKnobs);
    EXPECT_EQ(monitorTimeoutSeenAtStaticInit, 2.0);
    EXPECT_EQ(minTraceSeveritySeenAtStaticInit, 10);
    EXPECT_EQ(FLOW_KNOBS, &bootstrapGlobalFlowKnobs);
    // The bootstrap instance is already initialized, so its registry holds all 252 knobs.
    EXPECT_EQ(registeredNames(bootstrapGlobalFlowKnobs).size(), 252u);
}

// The load-time defaults come from the member initialisers, the registered ones
// from initialize(): both must agree for every knob.
TEST(FlowKnobsBootstrap, ConstantDefaultsMatchInitializedDefaults) {
    // constinit forces constant initialisation, so only the member initialisers run; this form
    // never calls initialize(), which is why its registry is empty.
    static constinit FlowKnobs constantDefaults{ detail::KnobDefaultsOnly{} };
    FlowKnobs initialized(Randomize::False, IsSimulated::False);
// Compares every knob member by name, with the name in the failure message.
#define KNOB_SAME(type, name, value, simulatedValue) EXPECT_EQ(constantDefaults.name, initialized.name) << #name;
    FLOW_KNOB_LIST(KNOB_SAME)
#undef KNOB_SAME
    EXPECT_TRUE(registeredNames(constantDefaults).empty());
}

TEST_F(KnobsTest, RegistryHoldsEveryKnobOnceUnderItsLowerCaseName) {
    const auto& r = knobs.registry();
    // 112 + 80 + 21 + 32 + 7 = 252, the full table.
    EXPECT_EQ(r.doubleKnobs.size(), 112u);
    EXPECT_EQ(r.intKnobs.size(), 80u);
    EXPECT_EQ(r.int64Knobs.size(), 21u);
    EXPECT_EQ(r.boolKnobs.size(), 32u);
    EXPECT_EQ(r.stringKnobs.size(), 7u);
    EXPECT_TRUE(r.explicitlySetKnobs.empty());

    std::vector<std::string> declared = knobNamesInDeclarationOrder();
    GTEST_ASSERT_EQ(declared.size(), 252u);
    EXPECT_EQ(declared.front(), "AUTOMATIC_TRACE_DUMP");
    EXPECT_EQ(declared.back(), "FLATBUFFERS_BOUNDS_CHECKS_ENABLED");
    std::set<std::string> expected;
    for (const auto& n : declared)
        expected.insert(lowered(n));
    // 252 distinct lower-case names show that no two table names collide once lowered.
    EXPECT_EQ(expected.size(), 252u) << "duplicate knob names";

    std::vector<std::string> names = registeredNames(knobs);
    std::set<std::string> registered(names.begin(), names.end());
    // If any name sat in two maps, the vector would be longer than the set.
    EXPECT_EQ(names.size(), registered.size()) << "a name in two maps";
    EXPECT_EQ(registered, expected);
}

TEST_F(KnobsTest, MembersAreDeclaredInTableOrder) {
    // The registry points at each member: the addresses, taken in table order,
    // must increase, and each map entry must point at the member of its name.
    const auto& r = knobs.registry();
    const char* previous = nullptr;
// previous starts null, so the first member passes; after that each member's address must exceed
// the one before it, which holds only if declaration order matches the table.
#define KNOB_ORDER(type, name, value, simulatedValue)                                                                  \
    {                                                                                                                  \
        const char* address = reinterpret_cast<const char*>(&knobs.name);                                              \
        EXPECT_LT(previous, address) << #name;                                                                         \
        previous = address;                                                                                            \
    }
    FLOW_KNOB_LIST(KNOB_ORDER)
#undef KNOB_ORDER
    EXPECT_EQ(r.doubleKnobs.at("connection_monitor_timeout").value, &knobs.CONNECTION_MONITOR_TIMEOUT);
    EXPECT_EQ(r.int64Knobs.at("page_cache_4k").value, &knobs.PAGE_CACHE_4K);
    EXPECT_EQ(r.stringKnobs.at("cache_eviction_policy").value, &knobs.CACHE_EVICTION_POLICY);
    // Misspelt names are the system's own and are kept as they are.
    EXPECT_TRUE(r.doubleKnobs.count("async_file_write_chekcer_logging_interval"));
    EXPECT_TRUE(r.doubleKnobs.count("async_file_write_chekcer_checking_delay"));
}

TEST_F(KnobsTest, PlainDefaults) {
    EXPECT_EQ(knobs.CONNECTION_MONITOR_TIMEOUT, 2.0);
    EXPECT_EQ(knobs.MIN_TRACE_SEVERITY, 10);
    EXPECT_EQ(knobs.MEMORY_TRACKING_SAMPLE_INVERSE, 0);
    EXPECT_EQ(knobs.TLS_SERVER_HANDSHAKE_THREADS, 64);
    // log(4) is computed at run time, so it is compared within double rounding rather than
    // exactly.
    EXPECT_DOUBLE_EQ(knobs.METRIC_LEVEL_DIVISOR, std::log(4.0));
    EXPECT_EQ(knobs.CACHE_EVICTION_POLICY, "random");
    EXPECT_EQ(knobs.CONNECTION_LOG_DIRECTORY, "");
    // 2147483648 is one past the largest signed 32-bit value, which is why this knob is int64.
    EXPECT_EQ(knobs.PAGE_CACHE_4K, int64_t(2147483648));
    EXPECT_EQ(knobs.READ_CONSISTENCY_CHECK_REQUIRED_REPLICAS, -2);
    EXPECT_EQ(knobs.MIN_COALESCE_DELAY, 0.00001);
    EXPECT_TRUE(knobs.MEMORY_TRACKING_LIVE_TRACKING);
    EXPECT_FALSE(knobs.ENABLE_CHAOS_FEATURES);
}

TEST_F(KnobsTest, SimulationChangesExactlyTenDefaults) {
    FlowKnobs simulated(Randomize::False, IsSimulated::True);
    std::set<std::string> changed;
    // Each knob is compared through getKnob, whose TypedKnobValue equality covers both the
    // alternative and the value.
    for (const auto& name : registeredNames(knobs)) {
        if (knobs.getKnob(name) != simulated.getKnob(name))
            changed.insert(name);
    }
    EXPECT_EQ(changed,
              (std::set<std::string>{ "persistent_connect_failed_count_ttl",
                                      "memory_tracking_sample_inverse",
                                      "memory_tracking_report_interval",
                                      "memory_tracking_report_bytes_threshold",
                                      "enable_chaos_features",
                                      "connection_monitor_loop_time",
                                      "connection_monitor_timeout",
                                      "min_trace_severity",
                                      "encrypt_cipher_key_cache_ttl",
                                      "encrypt_key_refresh_interval" }));
    EXPECT_EQ(simulated.PERSISTENT_CONNECT_FAILED_COUNT_TTL, 120.0);
    EXPECT_EQ(simulated.MEMORY_TRACKING_SAMPLE_INVERSE, 10);
    EXPECT_EQ(simulated.MEMORY_TRACKING_REPORT_INTERVAL, 30.0);
    EXPECT_EQ(simulated.MEMORY_TRACKING_REPORT_BYTES_THRESHOLD, 1000000);
    EXPECT_TRUE(simulated.ENABLE_CHAOS_FEATURES);
    EXPECT_EQ(simulated.CONNECTION_MONITOR_LOOP_TIME, 0.75);
    EXPECT_EQ(simulated.CONNECTION_MONITOR_TIMEOUT, 1.5);
    EXPECT_EQ(simulated.MIN_TRACE_SEVERITY, 1);
    EXPECT_EQ(simulated.ENCRYPT_CIPHER_KEY_CACHE_TTL, 300);
    EXPECT_EQ(simulated.ENCRYPT_KEY_REFRESH_INTERVAL, 60);
}

TEST_F(KnobsTest, RandomizingWithoutBuggifyKeepsEveryDefault) {
    // A randomized, non-simulated instance must match the plain defaults for every registered
    // knob.
    FlowKnobs randomized(Randomize::True, IsSimulated::False);
    for (const auto& name : registeredNames(knobs)) {
        SCOPED_TRACE(name);
        EXPECT_EQ(knobs.getKnob(name), randomized.getKnob(name));
    }
}

namespace {
const int64_t int64Max = 9223372036854775807;

struct ParseCase {
    const char* name;
    const char* text;
    TypedKnobValue expected; // a NoSuchKnob here means: throws invalid_option_value
    // When set, expected is ignored and the call must raise invalid_option_value; unknown names
    // instead return the index-0 alternative without raising.
    bool throws = false;
};

// Ints accept a leading blank, a sign, an octal leading zero and a 0x prefix, but no trailing
// characters: "010" is 8 and "08" fails. "2147483648" overflows int and fails, "1e999" overflows
// double and fails, and a double accepts "0x10" as 16. Bools take true or false in any case, or a
// number where non-zero is true, but no leading blank. Strings are kept as given. An unknown name
// returns index 0 whatever the text.
const ParseCase parseCases[] = {
    // int
    { "tls_handshake_limit", "4", TypedKnobValue(std::in_place_index<1>, 4) },
    { "tls_handshake_limit", "010", TypedKnobValue(std::in_place_index<1>, 8) },
    { "tls_handshake_limit", "0x10", TypedKnobValue(std::in_place_index<1>, 16) },
    { "tls_handshake_limit", "0X1f", TypedKnobValue(std::in_place_index<1>, 31) },
    { "tls_handshake_limit", " 5", TypedKnobValue(std::in_place_index<1>, 5) },
    { "tls_handshake_limit", "-7", TypedKnobValue(std::in_place_index<1>, -7) },
    { "tls_handshake_limit", "2147483647", TypedKnobValue(std::in_place_index<1>, 2147483647) },
    { "tls_handshake_limit", "5 ", {}, true },
    { "tls_handshake_limit", "4GiB", {}, true },
    { "tls_handshake_limit", "", {}, true },
    { "tls_handshake_limit", "abc", {}, true },
    { "tls_handshake_limit", "3000000000", {}, true },
    { "tls_handshake_limit", "2147483648", {}, true },
    { "tls_handshake_limit", "1.5", {}, true },
    { "tls_handshake_limit", "08", {}, true },
    // int64
    { "packet_limit", "3000000000", TypedKnobValue(std::in_place_index<3>, int64_t(3000000000)) },
    { "packet_limit", "0x7fffffffffffffff", TypedKnobValue(std::in_place_index<3>, int64Max) },
    { "packet_limit", "017", TypedKnobValue(std::in_place_index<3>, int64_t(15)) },
    { "packet_limit", "9223372036854775808", {}, true },
    { "packet_limit", "4GiB", {}, true },
    // double
    { "connection_monitor_timeout", "1e3", TypedKnobValue(std::in_place_index<2>, 1000.0) },
    { "connection_monitor_timeout", "4.0", TypedKnobValue(std::in_place_index<2>, 4.0) },
    { "connection_monitor_timeout", " -0.5", TypedKnobValue(std::in_place_index<2>, -0.5) },
    { "connection_monitor_timeout", "0x10", TypedKnobValue(std::in_place_index<2>, 16.0) },
    { "connection_monitor_timeout", "4.0x", {}, true },
    { "connection_monitor_timeout", "", {}, true },
    { "connection_monitor_timeout", "1e999", {}, true },
    // bool
    { "abort_on_failure", "true", TypedKnobValue(std::in_place_index<4>, true) },
    { "abort_on_failure", "TRUE", TypedKnobValue(std::in_place_index<4>, true) },
    { "abort_on_failure", "True", TypedKnobValue(std::in_place_index<4>, true) },
    { "abort_on_failure", "FALSE", TypedKnobValue(std::in_place_index<4>, false) },
    { "abort_on_failure", "2", TypedKnobValue(std::in_place_index<4>, true) },
    { "abort_on_failure", "0", TypedKnobValue(std::in_place_index<4>, false) },
    { "abort_on_failure", "0x0", TypedKnobValue(std::in_place_index<4>, false) },
    { "abort_on_failure", "yes", {}, true },
    { "abort_on_failure", " true", {}, true },
    { "abort_on_failure", "", {}, true },
    // string: any text as it is
    { "cache_eviction_policy", "", TypedKnobValue(std::in_place_index<5>, "") },
    { "cache_eviction_policy", " 4GiB ", TypedKnobValue(std::in_place_index<5>, " 4GiB ") },
    // unknown names, including an upper-case form of a known one
    { "no_such_knob", "1", TypedKnobValue(std::in_place_index<0>) },
    { "TLS_HANDSHAKE_LIMIT", "1", TypedKnobValue(std::in_place_index<0>) },
    { "no_such_knob", "not a number", TypedKnobValue(std::in_place_index<0>) },
};
} // namespace

TEST_F(KnobsTest, ParseKnobValueConvertsByTheKnobsTypeWithoutAssigning) {
    for (const auto& c : parseCases) {
        SCOPED_TRACE(std::string(c.name) + " <- \"" + c.text + "\"");
        if (c.throws) {
            try {
                // Every case with throws set must end in the catch below.
                knobs.parseKnobValue(c.name, c.text);
                ADD_FAILURE() << "no error";
            } catch (const Error& e) {
                EXPECT_EQ(e.code(), error_code_invalid_option_value);
            }
        } else {
            TypedKnobValue v = knobs.parseKnobValue(c.name, c.text);
            EXPECT_EQ(v.index(), c.expected.index());
            EXPECT_EQ(v, c.expected);
        }
    }
    // The tested knobs keep their defaults and nothing is marked as set, so parsing never assigns
    // a value.
    EXPECT_EQ(knobs.TLS_HANDSHAKE_LIMIT, 1000);
    EXPECT_EQ(knobs.CONNECTION_MONITOR_TIMEOUT, 2.0);
    EXPECT_FALSE(knobs.ABORT_ON_FAILURE);
    EXPECT_EQ(knobs.CACHE_EVICTION_POLICY, "random");
    EXPECT_TRUE(knobs.registry().explicitlySetKnobs.empty());
}

TEST_F(KnobsTest, ParseThenSetIsTheTypicalUse) {
    TypedKnobValue v = knobs.parseKnobValue("tls_server_handshake_threads", "0x2");
    GTEST_ASSERT_EQ(v.index(), 1u);
    // Passing the parsed int keeps the value on the int overload, which matches this knob's type.
    EXPECT_TRUE(knobs.setKnob("tls_server_handshake_threads", std::get<1>(v)));
    EXPECT_EQ(knobs.TLS_SERVER_HANDSHAKE_THREADS, 2);
}

TEST_F(KnobsTest, SetKnobNeedsTheLowerCaseNameAndTheKnobsOwnType) {
    // The name must be lower case, and an int is not converted to a double knob; neither failed
    // call changes the value or records the name.
    EXPECT_FALSE(knobs.setKnob("CONNECTION_MONITOR_TIMEOUT", 3.0));
    EXPECT_EQ(knobs.CONNECTION_MONITOR_TIMEOUT, 2.0);
    EXPECT_FALSE(knobs.setKnob("connection_monitor_timeout", 3));
    EXPECT_EQ(knobs.CONNECTION_MONITOR_TIMEOUT, 2.0);
    EXPECT_TRUE(knobs.registry().explicitlySetKnobs.empty());

    EXPECT_TRUE(knobs.setKnob("connection_monitor_timeout", 3.0));
    EXPECT_EQ(knobs.CONNECTION_MONITOR_TIMEOUT, 3.0);
    // Only a successful set records the knob's name, and it is recorded in lower case.
    EXPECT_EQ(knobs.registry().explicitlySetKnobs, std::set<std::string>{ "connection_monitor_timeout" });

    EXPECT_FALSE(knobs.setKnob("no_such_knob", 1));
}

TEST_F(KnobsTest, SetKnobOverloadsPickTheIntendedType) {
    // A string literal is a string, never a bool.
    EXPECT_FALSE(knobs.setKnob("abort_on_failure", "true"));
    EXPECT_FALSE(knobs.ABORT_ON_FAILURE);
    EXPECT_TRUE(knobs.setKnob("cache_eviction_policy", "lru"));
    EXPECT_EQ(knobs.CACHE_EVICTION_POLICY, "lru");
    EXPECT_TRUE(knobs.setKnob("connection_log_directory", std::string("/tmp/x")));
    EXPECT_EQ(knobs.CONNECTION_LOG_DIRECTORY, "/tmp/x");

    EXPECT_TRUE(knobs.setKnob("abort_on_failure", true));
    EXPECT_TRUE(knobs.ABORT_ON_FAILURE);
    // long long and int64_t reach the int64 knobs whichever of them int64_t is.
    EXPECT_TRUE(knobs.setKnob("packet_limit", 5000000000LL));
    EXPECT_EQ(knobs.PACKET_LIMIT, 5000000000LL);
    EXPECT_TRUE(knobs.setKnob("packet_limit", int64_t(7)));
    EXPECT_EQ(knobs.PACKET_LIMIT, 7);
    // A plain int does not reach an int64 knob, though it does reach the int knob on the next
    // line.
    EXPECT_FALSE(knobs.setKnob("packet_limit", 7));
    EXPECT_TRUE(knobs.setKnob("tls_handshake_limit", 7));
    EXPECT_EQ(knobs.TLS_HANDSHAKE_LIMIT, 7);
}

TEST_F(KnobsTest, InitializeKeepsKnobsSetByName) {
    ASSERT_TRUE(knobs.setKnob("connection_monitor_timeout", 3.0));
    knobs.TLS_HANDSHAKE_LIMIT = 5; // assigned directly, not by name
    // initialize reapplies the defaults, here the simulated ones, but keeps knobs set by name. The
    // directly assigned limit goes back to 1000, MIN_TRACE_SEVERITY takes its simulated value 1,
    // and the registry still holds 252 entries rather than twice as many.
    knobs.initialize(Randomize::False, IsSimulated::True);
    EXPECT_EQ(knobs.CONNECTION_MONITOR_TIMEOUT, 3.0);
    EXPECT_EQ(knobs.TLS_HANDSHAKE_LIMIT, 1000);
    EXPECT_EQ(knobs.MIN_TRACE_SEVERITY, 1);
    EXPECT_EQ(registeredNames(knobs).size(), 252u);
}

TEST_F(KnobsTest, GetKnobReadsTheCurrentValueWithItsTag) {
    knobs.TLS_HANDSHAKE_LIMIT = 12;
    knobs.CACHE_EVICTION_POLICY = "lru";
    EXPECT_EQ(knobs.getKnob("connection_monitor_timeout"), TypedKnobValue(std::in_place_index<2>, 2.0));
    EXPECT_EQ(knobs.getKnob("tls_handshake_limit"), TypedKnobValue(std::in_place_index<1>, 12));
    EXPECT_EQ(knobs.getKnob("page_cache_4k"), TypedKnobValue(std::in_place_index<3>, int64_t(2147483648)));
    EXPECT_EQ(knobs.getKnob("audit_logging_enabled"), TypedKnobValue(std::in_place_index<4>, true));
    TypedKnobValue s = knobs.getKnob("cache_eviction_policy");
    EXPECT_EQ(s, TypedKnobValue(std::in_place_index<5>, "lru"));
    knobs.CACHE_EVICTION_POLICY = "random";
    // The value read earlier keeps "lru" after the member changes, because getKnob returns a copy.
    EXPECT_EQ(std::get<5>(s), "lru") << "getKnob returns a copy";
    EXPECT_EQ(knobs.getKnob("no_such_knob").index(), 0u);
    // Lookups are case-sensitive, so the upper-case name is unknown and gives index 0.
    EXPECT_EQ(knobs.getKnob("CONNECTION_MONITOR_TIMEOUT").index(), 0u);
}

TEST_F(KnobsTest, TraceWritesOneKnobEventPerKnobByTypeThenName) {
    takeCapturedTraceEvents();
    knobs.trace();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& e : takeCapturedTraceEvents()) {
        std::string type;
        // Only Knob events are kept; anything else traced during the call is skipped.
        if (e.fields.tryGetValue("Type", type) && type == "Knob")
            seen.emplace_back(e.fields.getValue("Name"), e.fields.getValue("Value"));
    }
    GTEST_ASSERT_EQ(seen.size(), 252u);
    const auto& r = knobs.registry();
    // doubles, then ints, int64s, strings and bools, each in name order.
    EXPECT_EQ(seen[0].first, r.doubleKnobs.begin()->first);
    EXPECT_EQ(seen[112].first, r.intKnobs.begin()->first);
    EXPECT_EQ(seen[192].first, r.int64Knobs.begin()->first);
    EXPECT_EQ(seen[213].first, r.stringKnobs.begin()->first);
    EXPECT_EQ(seen[220].first, r.boolKnobs.begin()->first);
    auto valueOf = [&](const std::string& name) {
        auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == name; });
        return it == seen.end() ? std::string("<missing>") : it->second;
    };
    EXPECT_EQ(valueOf("connection_monitor_timeout"), "2");
    // Doubles are traced in their shortest form, such as "1e-05" and "2", and bools as "1" or "0".
    EXPECT_EQ(valueOf("min_coalesce_delay"), "1e-05");
    EXPECT_EQ(valueOf("tls_handshake_limit"), "1000");
    EXPECT_EQ(valueOf("read_consistency_check_required_replicas"), "-2");
    EXPECT_EQ(valueOf("page_cache_4k"), "2147483648");
    EXPECT_EQ(valueOf("cache_eviction_policy"), "random");
    EXPECT_EQ(valueOf("connection_log_directory"), "");
    EXPECT_EQ(valueOf("audit_logging_enabled"), "1");
}

// Touches the process's knobs; puts them back to their defaults at the end.
TEST(FlowKnobsReset, ResetFlowKnobsRestoresEveryDefault) {
    // The explicit set survives initialize, so the global knob still reads 3.0 afterwards.
    ASSERT_TRUE(bootstrapGlobalFlowKnobs.setKnob("connection_monitor_timeout", 3.0));
    bootstrapGlobalFlowKnobs.initialize(Randomize::False, IsSimulated::False);
    EXPECT_EQ(FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT, 3.0);

    // resetFlowKnobs throws away explicit sets, so the knob takes its simulated default 1.5 and
    // nothing stays marked as set.
    resetFlowKnobs(Randomize::False, IsSimulated::True);
    EXPECT_EQ(FLOW_KNOBS, &bootstrapGlobalFlowKnobs);
    EXPECT_EQ(FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT, 1.5);
    EXPECT_TRUE(FLOW_KNOBS->registry().explicitlySetKnobs.empty());

    // Ends on the plain defaults, so later tests see the process's knobs as they were at start.
    resetFlowKnobs(Randomize::False, IsSimulated::False);
    EXPECT_EQ(FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT, 2.0);
    EXPECT_EQ(FLOW_KNOBS->MIN_TRACE_SEVERITY, 10);
}

TEST(FlowKnobsUnitTests, RegisteredParseKnobValueTestPasses) {
    const UnitTest* found = nullptr;
    // Walks the linked list of registered unit tests; if the name appeared twice, the last match
    // would be used.
    for (const UnitTest* t = g_unittests.tests; t; t = t->next) {
        if (std::string(t->name) == "/flow/Knobs/ParseKnobValue")
            found = t;
    }
    GTEST_ASSERT_NE(found, nullptr);
    UnitTestParameters params;
    // The test must finish within this call, with a ready future that holds no error.
    Future<Void> result = found->func(params);
    ASSERT_TRUE(result.isReady());
    EXPECT_FALSE(result.isError());
}
