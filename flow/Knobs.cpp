#include "flow/Knobs.h"

#include <stdexcept>

#include "flow/Buggify.h"
#include "flow/EncryptUtils.h"
#include "flow/Error.h"
#include "flow/IRandom.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"

namespace {

// Only A-Z are lowered: names are ASCII, and a locale must not change keys.
std::string toLowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

template <class T>
void declareKnob(detail::KnobRegistry& registry,
                 std::map<std::string, KnobValue<T>>& knobs,
                 T& knob,
                 const T& value,
                 const std::string& name) {
    std::string key = toLowerAscii(name);
    if (registry.explicitlySetKnobs.count(key))
        return;
    knob = value;
    knobs[key] = KnobValue<T>{ &knob };
}

template <class T>
bool assignKnob(detail::KnobRegistry& registry,
                std::map<std::string, KnobValue<T>>& knobs,
                const std::string& name,
                const T& value) {
    auto it = knobs.find(name);
    if (it == knobs.end())
        return false;
    *it->second.value = value;
    registry.explicitlySetKnobs.insert(toLowerAscii(name));
    return true;
}

} // namespace

const detail::KnobRegistry& Knobs::registry() const {
    static const detail::KnobRegistry empty;
    return knobRegistry ? *knobRegistry : empty;
}

detail::KnobRegistry& Knobs::mutableRegistry() {
    if (!knobRegistry)
        knobRegistry.emplace();
    return *knobRegistry;
}

void Knobs::initKnob(double& knob, double value, const std::string& name) {
    auto& r = mutableRegistry();
    declareKnob(r, r.doubleKnobs, knob, value, name);
}

void Knobs::initKnob(int64_t& knob, int64_t value, const std::string& name) {
    auto& r = mutableRegistry();
    declareKnob(r, r.int64Knobs, knob, value, name);
}

void Knobs::initKnob(int& knob, int value, const std::string& name) {
    auto& r = mutableRegistry();
    declareKnob(r, r.intKnobs, knob, value, name);
}

void Knobs::initKnob(bool& knob, bool value, const std::string& name) {
    auto& r = mutableRegistry();
    declareKnob(r, r.boolKnobs, knob, value, name);
}

void Knobs::initKnob(std::string& knob, const std::string& value, const std::string& name) {
    auto& r = mutableRegistry();
    declareKnob(r, r.stringKnobs, knob, value, name);
}

void Knobs::clearExplicitlySetKnobs() {
    if (knobRegistry)
        knobRegistry->explicitlySetKnobs.clear();
}

bool Knobs::setKnob(const std::string& name, int value) {
    return knobRegistry && assignKnob(*knobRegistry, knobRegistry->intKnobs, name, value);
}

bool Knobs::setKnob(const std::string& name, int64_t value) {
    return knobRegistry && assignKnob(*knobRegistry, knobRegistry->int64Knobs, name, value);
}

bool Knobs::setKnob(const std::string& name, bool value) {
    return knobRegistry && assignKnob(*knobRegistry, knobRegistry->boolKnobs, name, value);
}

bool Knobs::setKnob(const std::string& name, double value) {
    return knobRegistry && assignKnob(*knobRegistry, knobRegistry->doubleKnobs, name, value);
}

bool Knobs::setKnob(const std::string& name, const std::string& value) {
    return knobRegistry && assignKnob(*knobRegistry, knobRegistry->stringKnobs, name, value);
}

double Knobs::safe_stod(const std::string& text) {
    size_t consumed = 0;
    double value = std::stod(text, &consumed);
    if (consumed != text.size())
        throw invalid_option_value();
    return value;
}

int Knobs::safe_stoi(const std::string& text) {
    size_t consumed = 0;
    int value = std::stoi(text, &consumed, 0);
    if (consumed != text.size())
        throw invalid_option_value();
    return value;
}

int64_t Knobs::safe_stoi64(const std::string& text) {
    size_t consumed = 0;
    int64_t value = std::stoll(text, &consumed, 0);
    if (consumed != text.size())
        throw invalid_option_value();
    return value;
}

bool Knobs::safe_stob(const std::string& text) {
    std::string lowered = toLowerAscii(text);
    if (lowered == "true")
        return true;
    if (lowered == "false")
        return false;
    return safe_stoi(text) != 0;
}

TypedKnobValue Knobs::parseKnobValue(const std::string& name, const std::string& text) const {
    const detail::KnobRegistry& r = registry();
    // The standard conversions report a text without digits or a number out
    // of range with their own exceptions; callers see one error for any bad
    // text. Other exceptions (bad_alloc) are not the text's fault and pass on.
    try {
        if (r.doubleKnobs.count(name))
            return TypedKnobValue(std::in_place_index<2>, safe_stod(text));
        if (r.boolKnobs.count(name))
            return TypedKnobValue(std::in_place_index<4>, safe_stob(text));
        if (r.int64Knobs.count(name))
            return TypedKnobValue(std::in_place_index<3>, safe_stoi64(text));
        if (r.intKnobs.count(name))
            return TypedKnobValue(std::in_place_index<1>, safe_stoi(text));
    } catch (const std::invalid_argument&) {
        throw invalid_option_value();
    } catch (const std::out_of_range&) {
        throw invalid_option_value();
    }
    if (r.stringKnobs.count(name))
        return TypedKnobValue(std::in_place_index<5>, text);
    return TypedKnobValue(std::in_place_index<0>);
}

TypedKnobValue Knobs::getKnob(const std::string& name) const {
    const detail::KnobRegistry& r = registry();
    if (auto it = r.doubleKnobs.find(name); it != r.doubleKnobs.end())
        return TypedKnobValue(std::in_place_index<2>, *it->second.value);
    if (auto it = r.int64Knobs.find(name); it != r.int64Knobs.end())
        return TypedKnobValue(std::in_place_index<3>, *it->second.value);
    if (auto it = r.intKnobs.find(name); it != r.intKnobs.end())
        return TypedKnobValue(std::in_place_index<1>, *it->second.value);
    if (auto it = r.stringKnobs.find(name); it != r.stringKnobs.end())
        return TypedKnobValue(std::in_place_index<5>, *it->second.value);
    if (auto it = r.boolKnobs.find(name); it != r.boolKnobs.end())
        return TypedKnobValue(std::in_place_index<4>, *it->second.value);
    return TypedKnobValue(std::in_place_index<0>);
}

void Knobs::trace() const {
    const detail::KnobRegistry& r = registry();
    for (const auto& [name, knob] : r.doubleKnobs)
        TraceEvent("Knob").detail("Name", name).detail("Value", *knob.value);
    for (const auto& [name, knob] : r.intKnobs)
        TraceEvent("Knob").detail("Name", name).detail("Value", *knob.value);
    // int64_t is `long` here; the trace layer formats `long long`.
    for (const auto& [name, knob] : r.int64Knobs)
        TraceEvent("Knob").detail("Name", name).detail("Value", static_cast<long long>(*knob.value));
    for (const auto& [name, knob] : r.stringKnobs)
        TraceEvent("Knob").detail("Name", name).detail("Value", *knob.value);
    for (const auto& [name, knob] : r.boolKnobs)
        TraceEvent("Knob").detail("Name", name).detail("Value", *knob.value);
}

FlowKnobs::FlowKnobs(Randomize randomize, IsSimulated isSimulated) {
    initialize(randomize, isSimulated);
}

void FlowKnobs::initialize(Randomize randomize, IsSimulated isSimulated) {
    const bool simulated = static_cast<bool>(isSimulated);
#define FLOW_KNOB_INIT(type, name, value, simulatedValue)                                                              \
    initKnob(name, simulated ? type(simulatedValue) : type(value), #name);
    FLOW_KNOB_LIST(FLOW_KNOB_INIT)
#undef FLOW_KNOB_INIT
    // Every override is written after all knobs have their defaults: the
    // overrides draw random numbers in a fixed order and read only knobs
    // that are already initialised, so the outcome is the same as
    // interleaving them with the declarations.
    if (randomize)
        randomizeKnobs();
}

void FlowKnobs::randomizeKnobs() {
    // Each override stands on its own line: a BUGGIFY section is known by its
    // file and line, so two overrides sharing a line would share one
    // activation. The two draws for PAGE_CACHE_TRUNCATE_LOOKUP_FRACTION share
    // their line on purpose. Sections are evaluated in declaration order, so
    // the random stream is consumed in a fixed order.
    // clang-format off
    if (BUGGIFY) ENABLE_COORDINATOR_DNS_CACHE = true;
    if (BUGGIFY) CLIENT_REQUEST_INTERVAL = 2.0;
    if (BUGGIFY) SERVER_REQUEST_INTERVAL = 2.0;
    if (BUGGIFY) CLIENT_SKIP_AVAILABLE_PEER_PROBE = deterministicRandom()->random01() < 0.5;
    if (BUGGIFY) CLIENT_FAILED_PEER_PROBE_JITTER = 2.0;
    if (BUGGIFY) WRITE_TRACING_ENABLED = false;
    if (BUGGIFY) TRACING_SAMPLE_RATE = 0.01;
    if (BUGGIFY) METRICS_DATA_MODEL = "otel";
    if (BUGGIFY) CONNECTION_MONITOR_LOOP_TIME = 6.0;
    if (BUGGIFY) CONNECTION_MONITOR_TIMEOUT = 6.0;
    if (BUGGIFY) CONNECTION_MONITOR_IDLE_TIMEOUT = 5.0;
    if (BUGGIFY) CONNECTION_ID_TIMEOUT = 60.0;
    if (BUGGIFY) TLS_HANDSHAKE_TIMEOUT_IS_NOT_CONNECT_FAILURE = deterministicRandom()->random01() < 0.5;
    if (BUGGIFY) CANCELLED_CONNECT_IS_NOT_CONNECT_FAILURE = deterministicRandom()->random01() < 0.5;
    if (BUGGIFY) MAX_EVICT_ATTEMPTS = 2;
    if (BUGGIFY) PAGE_CACHE_TRUNCATE_LOOKUP_FRACTION = 0.0; else if (BUGGIFY) PAGE_CACHE_TRUNCATE_LOOKUP_FRACTION = 1.0;
    if (BUGGIFY) FLOW_CACHEDFILE_WRITE_IO_SIZE = deterministicRandom()->randomInt(16384, 65537);
    if (BUGGIFY) PAGE_WRITE_CHECKSUM_HISTORY = 10000000;
    if (BUGGIFY) NON_DURABLE_MAX_WRITE_DELAY = 5.0;
    if (BUGGIFY) MAX_PRIOR_MODIFICATION_DELAY = 10.0;
    if (BUGGIFY) HTTP_READ_SIZE = deterministicRandom()->randomSkewedUInt32(1024, 2 * HTTP_READ_SIZE);
    if (BUGGIFY) HTTP_SEND_SIZE = deterministicRandom()->randomSkewedUInt32(1024, 2 * HTTP_SEND_SIZE);
    if (BUGGIFY) MIN_COALESCE_DELAY = 0.0;
    if (BUGGIFY) MAX_COALESCE_DELAY = 0.0;
    if (BUGGIFY) MAX_CLOGGING_LATENCY = 0.1 * deterministicRandom()->random01();
    if (BUGGIFY) MAX_BUGGIFIED_DELAY = 0.2 * deterministicRandom()->random01();
    if (BUGGIFY) SIM_CONNECT_ERROR_MODE = deterministicRandom()->randomInt(0, 3);
    if (BUGGIFY) SIM_DNS_REMOVAL_MAX_DELAY = 2 * deterministicRandom()->random01();
    if (BUGGIFY) LOAD_BALANCE_TSS_MISMATCH_VERIFY_SS = false;
    if (BUGGIFY) LOAD_BALANCE_TSS_MISMATCH_TRACE_FULL = true;
    if (BUGGIFY) ENABLE_REPLICA_CONSISTENCY_CHECK_ON_READS = true;
    if (BUGGIFY) ENABLE_WARNING_READ_CONSISTENCY_CHECK_NOT_ENOUGH_REPLICA = true;
    if (BUGGIFY) FAILURE_DETECTION_DELAY = 1;
    if (BUGGIFY) ENCRYPT_CIPHER_KEY_CACHE_TTL = 60 * deterministicRandom()->randomInt(2, 10);
    if (BUGGIFY) ENCRYPT_KEY_REFRESH_INTERVAL = deterministicRandom()->randomInt(2, 10);
    if (BUGGIFY) ENCRYPT_KEY_HEALTH_CHECK_INTERVAL = deterministicRandom()->randomInt(10, 60);
    if (BUGGIFY) ENCRYPT_KEY_CACHE_ENABLE_DETAIL_LOGGING = true;
    if (BUGGIFY) ENCRYPT_HEADER_AUTH_TOKEN_ENABLED = !ENCRYPT_HEADER_AUTH_TOKEN_ENABLED;
    // clang-format on
    // Not a BUGGIFY section: with tokens on, the algorithm is always drawn.
    if (ENCRYPT_HEADER_AUTH_TOKEN_ENABLED)
        ENCRYPT_HEADER_AUTH_TOKEN_ALGO = getRandomAuthTokenAlgo();
}

// Constant initialisation: the members hold their defaults and `FLOW_KNOBS`
// its address before any code runs, so another file's static initialiser
// that reads a knob sees the right value whatever the initialisation order
// (the standard containers of the registry cannot be constant-initialised,
// which is why the registry is built by the initialiser below).
#if defined(__clang__)
// clang cannot evaluate libstdc++ 12's std::string constructors in a constant
// expression, so the string knobs rule out constinit there. The first
// initialisation priority gives the same guarantee: the object is built
// before any initialiser of default priority, in this file or another.
__attribute__((init_priority(101))) FlowKnobs bootstrapGlobalFlowKnobs{ detail::KnobDefaultsOnly{} };
#else
constinit FlowKnobs bootstrapGlobalFlowKnobs{ detail::KnobDefaultsOnly{} };
#endif
constinit FlowKnobs* FLOW_KNOBS = &bootstrapGlobalFlowKnobs;

namespace {
// Registers the bootstrap knobs by name. Runs among this file's static
// initialisers; only the registry (setKnob, parseKnobValue, getKnob, trace)
// waits for it, never the values.
struct BootstrapKnobRegistration {
    BootstrapKnobRegistration() { bootstrapGlobalFlowKnobs.initialize(Randomize::False, IsSimulated::False); }
} bootstrapKnobRegistration;
} // namespace

void resetFlowKnobs(Randomize randomize, IsSimulated isSimulated) {
    bootstrapGlobalFlowKnobs.clearExplicitlySetKnobs();
    bootstrapGlobalFlowKnobs.initialize(randomize, isSimulated);
    FLOW_KNOBS = &bootstrapGlobalFlowKnobs;
}

namespace {
// The converters are protected; the registered test reaches them as a derived class.
struct KnobConverters : Knobs {
    using Knobs::safe_stob;
    using Knobs::safe_stod;
    using Knobs::safe_stoi;
    using Knobs::safe_stoi64;
};
} // namespace

TEST_CASE("/flow/Knobs/ParseKnobValue") {
    const auto safe_stod = &KnobConverters::safe_stod;
    const auto safe_stoi = &KnobConverters::safe_stoi;
    const auto safe_stoi64 = &KnobConverters::safe_stoi64;
    const auto safe_stob = &KnobConverters::safe_stob;

    ASSERT_EQ(safe_stod("4.0"), 4.0);
    ASSERT_EQ(safe_stoi("4"), 4);
    ASSERT_EQ(safe_stoi64("4"), (int64_t)4);
    try {
        safe_stoi64("4GiB");
        UNREACHABLE();
    } catch (Error& e) {
        ASSERT_EQ(e.code(), error_code_invalid_option_value);
    }
    ASSERT_EQ(safe_stob("true"), true);
    ASSERT_EQ(safe_stob("false"), false);
    return Void();
}
