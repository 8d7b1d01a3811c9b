#pragma once

// Knobs: named, typed tunables. The knobs of a component are plain public
// members of one class (for the runtime, `FlowKnobs`), read directly as
// members; the `Knobs` base keeps a registry from lower-case name to member so
// that knobs can also be set, parsed, read and traced by name.
//
// Deliberately includes only standard headers: the error, trace and allocator
// headers read knobs, so this header must not depend on them.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>

// A pointer to one knob member of type T inside the same object. Non-owning.
template <class T>
struct KnobValue {
    T* value;
};

// The empty alternative of `TypedKnobValue`: no knob of that name.
struct NoSuchKnob {
    constexpr bool operator==(const NoSuchKnob&) const = default;
};

// The result of `parseKnobValue` and `getKnob`. The alternatives' indexes are
// the tags: 0 NoSuchKnob, 1 int, 2 double, 3 int64_t, 4 bool, 5 std::string.
// Build values with std::in_place_index: int, int64_t and bool convert into
// each other, so plain construction would be ambiguous.
using TypedKnobValue = std::variant<NoSuchKnob, int, double, int64_t, bool, std::string>;

namespace detail {

// The registry of one knob object. Maps and the set order their keys by plain
// byte-wise comparison; keys are knob names with A-Z lowered.
struct KnobRegistry {
    std::map<std::string, KnobValue<double>> doubleKnobs;
    std::map<std::string, KnobValue<int64_t>> int64Knobs;
    std::map<std::string, KnobValue<int>> intKnobs;
    std::map<std::string, KnobValue<std::string>> stringKnobs;
    std::map<std::string, KnobValue<bool>> boolKnobs;
    // Lower-case names of knobs set through `setKnob`; `initKnob` keeps their values.
    std::set<std::string> explicitlySetKnobs;
};

// Selects the constant-initialisable constructor of `FlowKnobs`.
struct KnobDefaultsOnly {};

} // namespace detail

// A boolean parameter type: a `bool` that cannot be passed by mistake for
// another parameter. `Randomize::True`, `IsSimulated{false}`.
template <class Tag>
struct KnobBoolParam {
    constexpr explicit KnobBoolParam(bool value) : value(value) {}
    constexpr explicit operator bool() const { return value; }
    constexpr bool operator==(const KnobBoolParam&) const = default;
    static const KnobBoolParam True;
    static const KnobBoolParam False;
    bool value;
};
template <class Tag>
inline constexpr KnobBoolParam<Tag> KnobBoolParam<Tag>::True{ true };
template <class Tag>
inline constexpr KnobBoolParam<Tag> KnobBoolParam<Tag>::False{ false };

// Whether `FlowKnobs::initialize` lets BUGGIFY sections replace defaults with stress values.
using Randomize = KnobBoolParam<struct RandomizeTag>;
// Whether `FlowKnobs::initialize` takes the simulation defaults.
using IsSimulated = KnobBoolParam<struct IsSimulatedTag>;

// The base of a knob class. No virtual operations; the object is neither
// copied nor moved, because the registry points into it.
//
// Threads: built and written during start-up, before other threads exist.
// The registry operations take no lock and must not run while other threads
// read knobs; reading members is then safe from any thread.
class Knobs {
public:
    // An empty registry. Constant-initialisable, so a knob object with static
    // storage is usable before any dynamic initialiser has run.
    constexpr Knobs() = default;
    Knobs(const Knobs&) = delete;
    Knobs& operator=(const Knobs&) = delete;

    // Assigns the registered knob `name` (looked up exactly as given, so it
    // must be lower case) if it is a knob of the value's type, and records the
    // name so that re-initialisation keeps the value. Returns false, changing
    // nothing, for an unknown name or a knob of another type.
    bool setKnob(const std::string& name, int value);
    bool setKnob(const std::string& name, int64_t value);
    bool setKnob(const std::string& name, bool value);
    bool setKnob(const std::string& name, double value);
    bool setKnob(const std::string& name, const std::string& value);
    // A string literal would otherwise convert to `bool` before `std::string`.
    bool setKnob(const std::string& name, const char* value) { return setKnob(name, std::string(value)); }
    // `long long` is not `int64_t` on every platform (it is `long` on Linux);
    // without this, `5LL` would be ambiguous there.
    template <class I>
        requires(std::is_same_v<I, long long> && !std::is_same_v<I, int64_t>)
    bool setKnob(const std::string& name, I value) {
        return setKnob(name, static_cast<int64_t>(value));
    }

    // Converts `text` to the type of knob `name` (looked up exactly as given)
    // without assigning it. Tag 0 for an unknown name. Throws
    // `invalid_option_value` (2006) when the text does not convert: left-over
    // characters, no number at all, or a number out of range.
    TypedKnobValue parseKnobValue(const std::string& name, const std::string& text) const;

    // The current value of knob `name` (looked up exactly as given), or tag 0.
    TypedKnobValue getKnob(const std::string& name) const;

    // Writes one SevInfo "Knob" event (Name, Value) per registered knob: the
    // doubles, ints, int64s, strings, then bools, each in name order.
    void trace() const;

    // The registry, read-only: what is registered and what was set by name.
    const detail::KnobRegistry& registry() const;

protected:
    // Declares one knob: unless its lower-case name was set through
    // `setKnob`, assigns `value` to `knob` and registers the member under
    // that name. Called once per knob by the derived class's initialisation.
    void initKnob(double& knob, double value, const std::string& name);
    void initKnob(int64_t& knob, int64_t value, const std::string& name);
    void initKnob(int& knob, int value, const std::string& name);
    void initKnob(bool& knob, bool value, const std::string& name);
    void initKnob(std::string& knob, const std::string& value, const std::string& name);

    // Forgets which knobs were set by name, so the next initialisation
    // restores every default.
    void clearExplicitlySetKnobs();

    // Text converters. Each consumes the whole text or throws
    // `invalid_option_value`; a text with no number, or a number out of
    // range, throws the standard conversion's own exception
    // (std::invalid_argument, std::out_of_range), which `parseKnobValue`
    // turns into `invalid_option_value`.
    // Like strtod: leading white space, sign, decimal or hexadecimal, "inf", "nan".
    static double safe_stod(const std::string& text);
    // Like strtol with base 0 ("0x" hexadecimal, leading "0" octal), range-checked to 32 bits.
    static int safe_stoi(const std::string& text);
    // Like strtoll with base 0.
    static int64_t safe_stoi64(const std::string& text);
    // "true"/"false" in any letter case, else an integer by the `safe_stoi`
    // rules, true when non-zero.
    static bool safe_stob(const std::string& text);

private:
    detail::KnobRegistry& mutableRegistry();

    // Created by the first registration. Held in an optional because the
    // standard containers cannot be constant-initialised, and the process's
    // knob object must be (see `bootstrapGlobalFlowKnobs`).
    std::optional<detail::KnobRegistry> knobRegistry;
};

// The link between a knob base and its concrete class. Adds no data.
template <class T>
class KnobsImpl : public Knobs {
public:
    constexpr KnobsImpl() = default;
};

// The runtime's knobs, in declaration order: FLOW_KNOB_LIST(K) expands
// K(type, NAME, default, simulation default) once per knob. Knobs without a
// simulation default of their own repeat the default.
#define FLOW_KNOB_LIST(K)                                                                                  \
    K(int, AUTOMATIC_TRACE_DUMP, 1, 1)                                                                     \
    K(double, PREVENT_FAST_SPIN_DELAY, 0.01, 0.01)                                                         \
    K(double, HOSTNAME_RESOLVE_INIT_INTERVAL, 0.05, 0.05)                                                  \
    K(double, HOSTNAME_RESOLVE_MAX_INTERVAL, 1.0, 1.0)                                                     \
    K(double, HOSTNAME_RECONNECT_INIT_INTERVAL, 0.05, 0.05)                                                \
    K(double, HOSTNAME_RECONNECT_MAX_INTERVAL, 1.0, 1.0)                                                   \
    K(bool, ENABLE_COORDINATOR_DNS_CACHE, false, false)                                                    \
    K(double, COORDINATOR_DNS_CACHE_REFRESH_INTERVAL, 3.0, 3.0)                                            \
    K(double, COORDINATOR_DNS_CACHE_TTL, 30.0, 30.0)                                                       \
    K(double, CACHE_REFRESH_INTERVAL_WHEN_ALL_ALTERNATIVES_FAILED, 1.0, 1.0)                               \
    K(bool, STALE_PEER_OBSERVABILITY, false, false)                                                        \
    K(double, PERSISTENT_CONNECT_FAILED_COUNT_TTL, 600.0, 120.0)                                           \
    K(double, DELAY_JITTER_OFFSET, 0.9, 0.9)                                                               \
    K(double, DELAY_JITTER_RANGE, 0.2, 0.2)                                                                \
    K(double, BUSY_WAIT_THRESHOLD, 0.0, 0.0)                                                               \
    K(double, CLIENT_REQUEST_INTERVAL, 1.0, 1.0)                                                           \
    K(double, SERVER_REQUEST_INTERVAL, 1.0, 1.0)                                                           \
    K(bool, CLIENT_SKIP_AVAILABLE_PEER_PROBE, false, false)                                                \
    K(double, CLIENT_FAILED_PEER_PROBE_JITTER, 0.0, 0.0)                                                   \
    K(int, DISABLE_ASSERTS, 0, 0)                                                                          \
    K(double, QUEUE_MODEL_SMOOTHING_AMOUNT, 2.0, 2.0)                                                      \
    K(double, FAST_ALLOC_LOGGING_BYTES, 10000000.0, 10000000.0)                                            \
    K(bool, FAST_ALLOC_ALLOW_GUARD_PAGES, false, false)                                                    \
    K(double, HUGE_ARENA_LOGGING_BYTES, 100000000.0, 100000000.0)                                          \
    K(double, HUGE_ARENA_LOGGING_INTERVAL, 5.0, 5.0)                                                       \
    K(bool, ABORT_ON_FAILURE, false, false)                                                                \
    K(double, MEMORY_USAGE_CHECK_INTERVAL, 1.0, 1.0)                                                       \
    K(int, MEMORY_TRACKING_SAMPLE_INVERSE, 0, 10)                                                          \
    K(int64_t, MEMORY_TRACKING_FORCE_SAMPLE_BYTES, 100000, 100000)                                         \
    K(bool, MEMORY_TRACKING_LIVE_TRACKING, true, true)                                                     \
    K(double, MEMORY_TRACKING_REPORT_INTERVAL, 600.0, 30.0)                                                \
    K(int64_t, MEMORY_TRACKING_REPORT_BYTES_THRESHOLD, 80000000, 1000000)                                  \
    K(int, MEMORY_TRACKING_FRAMES, 6, 6)                                                                   \
    K(bool, ENABLE_CHAOS_FEATURES, false, true)                                                            \
    K(double, CHAOS_LOGGING_INTERVAL, 5.0, 5.0)                                                            \
    K(bool, WRITE_TRACING_ENABLED, true, true)                                                             \
    K(double, TRACING_SAMPLE_RATE, 0.0, 0.0)                                                               \
    K(std::string, TRACING_UDP_LISTENER_ADDR, "127.0.0.1", "127.0.0.1")                                    \
    K(int, TRACING_UDP_LISTENER_PORT, 8889, 8889)                                                          \
    K(std::string, METRICS_DATA_MODEL, "none", "none")                                                     \
    K(double, METRICS_EMISSION_INTERVAL, 30.0, 30.0)                                                       \
    K(std::string, STATSD_UDP_EMISSION_ADDR, "127.0.0.1", "127.0.0.1")                                     \
    K(std::string, OTEL_UDP_EMISSION_ADDR, "127.0.0.1", "127.0.0.1")                                       \
    K(int, STATSD_UDP_EMISSION_PORT, 8125, 8125)                                                           \
    K(int, OTEL_UDP_EMISSION_PORT, 8903, 8903)                                                             \
    K(bool, METRICS_EMIT_DDSKETCH, false, false)                                                           \
    K(double, RUN_LOOP_PROFILING_INTERVAL, 0.125, 0.125)                                                   \
    K(double, SLOWTASK_PROFILING_LOG_INTERVAL, 0.0, 0.0)                                                   \
    K(double, SLOWTASK_PROFILING_MAX_LOG_INTERVAL, 1.0, 1.0)                                               \
    K(double, SLOWTASK_PROFILING_LOG_BACKOFF, 2.0, 2.0)                                                    \
    K(double, SLOWTASK_BLOCKED_INTERVAL, 60.0, 60.0)                                                       \
    K(double, SATURATION_PROFILING_LOG_INTERVAL, 0.5, 0.5)                                                 \
    K(double, SATURATION_PROFILING_MAX_LOG_INTERVAL, 5.0, 5.0)                                             \
    K(double, SATURATION_PROFILING_LOG_BACKOFF, 2.0, 2.0)                                                  \
    K(double, CONNECTION_MONITOR_LOOP_TIME, 1.0, 0.75)                                                     \
    K(double, CONNECTION_MONITOR_TIMEOUT, 2.0, 1.5)                                                        \
    K(double, CONNECTION_MONITOR_IDLE_TIMEOUT, 180.0, 180.0)                                               \
    K(double, CONNECTION_MONITOR_INCOMING_IDLE_MULTIPLIER, 1.2, 1.2)                                       \
    K(double, CONNECTION_MONITOR_UNREFERENCED_CLOSE_DELAY, 2.0, 2.0)                                       \
    K(double, CONNECTION_EVENT_SUPPRESS_FOR, 2.0, 2.0)                                                     \
    K(double, CONNECTION_REJECTED_MESSAGE_DELAY, 1.0, 1.0)                                                 \
    K(double, CONNECTION_ID_TIMEOUT, 600.0, 600.0)                                                         \
    K(double, CONNECTION_CLEANUP_DELAY, 100.0, 100.0)                                                      \
    K(double, INITIAL_RECONNECTION_TIME, 0.05, 0.05)                                                       \
    K(double, MAX_RECONNECTION_TIME, 0.5, 0.5)                                                             \
    K(double, RECONNECTION_TIME_GROWTH_RATE, 1.2, 1.2)                                                     \
    K(double, RECONNECTION_RESET_TIME, 5.0, 5.0)                                                           \
    K(double, ALWAYS_ACCEPT_DELAY, 15.0, 15.0)                                                             \
    K(int, ACCEPT_BATCH_SIZE, 10, 10)                                                                      \
    K(double, INCOMPATIBLE_PEER_DELAY_BEFORE_LOGGING, 5.0, 5.0)                                            \
    K(double, PING_LOGGING_INTERVAL, 3.0, 3.0)                                                             \
    K(double, PING_SKETCH_ACCURACY, 0.1, 0.1)                                                              \
    K(bool, LOG_CONNECTION_ATTEMPTS_ENABLED, false, false)                                                 \
    K(int, LOG_CONNECTION_INTERVAL_SECS, 3, 3)                                                             \
    K(std::string, CONNECTION_LOG_DIRECTORY, "", "")                                                       \
    K(int, TLS_CERT_REFRESH_DELAY_SECONDS, 43200, 43200)                                                   \
    K(double, TLS_SERVER_CONNECTION_THROTTLE_TIMEOUT, 9.0, 9.0)                                            \
    K(double, TLS_CLIENT_CONNECTION_THROTTLE_TIMEOUT, 11.0, 11.0)                                          \
    K(int, TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS, 1, 1)                                                  \
    K(int, TLS_CLIENT_CONNECTION_THROTTLE_ATTEMPTS, 1, 1)                                                  \
    K(bool, TLS_THROTTLE_IGNORE_TIMEOUTS_AND_DISCONNECTS, false, false)                                    \
    K(bool, TLS_HANDSHAKE_TIMEOUT_IS_NOT_CONNECT_FAILURE, false, false)                                    \
    K(bool, CANCELLED_CONNECT_IS_NOT_CONNECT_FAILURE, false, false)                                        \
    K(int, TLS_CLIENT_HANDSHAKE_THREADS, 0, 0)                                                             \
    K(int, TLS_SERVER_HANDSHAKE_THREADS, 64, 64)                                                           \
    K(int, TLS_HANDSHAKE_THREAD_STACKSIZE, 65536, 65536)                                                   \
    K(int, TLS_MALLOC_ARENA_MAX, 6, 6)                                                                     \
    K(int, TLS_HANDSHAKE_LIMIT, 1000, 1000)                                                                \
    K(bool, DISABLE_MAINTHREAD_TLS_HANDSHAKE, false, false)                                                \
    K(bool, TLS_HANDSHAKE_NONBLOCKING_WORKERS, false, false)                                               \
    K(int, TLS_HANDSHAKE_FLOWLOCK_PRIORITY, 7000, 7000)                                                    \
    K(int, NETWORK_TEST_CLIENT_COUNT, 30, 30)                                                              \
    K(int, NETWORK_TEST_REPLY_SIZE, 600000, 600000)                                                        \
    K(int, NETWORK_TEST_REQUEST_COUNT, 0, 0)                                                               \
    K(int, NETWORK_TEST_REQUEST_SIZE, 1, 1)                                                                \
    K(bool, NETWORK_TEST_SCRIPT_MODE, false, false)                                                        \
    K(bool, ALLOW_TOKENLESS_TENANT_ACCESS, false, false)                                                   \
    K(bool, AUDIT_LOGGING_ENABLED, true, true)                                                             \
    K(int, PUBLIC_KEY_FILE_MAX_SIZE, 1048576, 1048576)                                                     \
    K(int, PUBLIC_KEY_FILE_REFRESH_INTERVAL_SECONDS, 300, 300)                                             \
    K(double, AUDIT_TIME_WINDOW, 5.0, 5.0)                                                                 \
    K(int, TOKEN_CACHE_SIZE, 2000, 2000)                                                                   \
    K(bool, WIPE_SENSITIVE_DATA_FROM_PACKET_BUFFER, true, true)                                            \
    K(int64_t, PAGE_CACHE_4K, 2147483648, 2147483648)                                                      \
    K(int64_t, PAGE_CACHE_64K, 209715200, 209715200)                                                       \
    K(int64_t, SIM_PAGE_CACHE_4K, 100000000, 100000000)                                                    \
    K(int64_t, SIM_PAGE_CACHE_64K, 10000000, 10000000)                                                     \
    K(int64_t, BUGGIFY_SIM_PAGE_CACHE_4K, 1000000, 1000000)                                                \
    K(int64_t, BUGGIFY_SIM_PAGE_CACHE_64K, 1000000, 1000000)                                               \
    K(std::string, CACHE_EVICTION_POLICY, "random", "random")                                              \
    K(int, MAX_EVICT_ATTEMPTS, 100, 100)                                                                   \
    K(double, PAGE_CACHE_TRUNCATE_LOOKUP_FRACTION, 0.1, 0.1)                                               \
    K(double, TOO_MANY_CONNECTIONS_CLOSED_RESET_DELAY, 5.0, 5.0)                                           \
    K(int, TOO_MANY_CONNECTIONS_CLOSED_TIMEOUT, 20, 20)                                                    \
    K(int, PEER_UNAVAILABLE_FOR_LONG_TIME_TIMEOUT, 3600, 3600)                                             \
    K(int, FLOW_CACHEDFILE_WRITE_IO_SIZE, 0, 0)                                                            \
    K(int, EIO_MAX_PARALLELISM, 4, 4)                                                                      \
    K(int, EIO_USE_ODIRECT, 0, 0)                                                                          \
    K(int, MAX_OUTSTANDING, 64, 64)                                                                        \
    K(int, MIN_SUBMIT, 10, 10)                                                                             \
    K(double, SQLITE_DISK_METRIC_LOGGING_INTERVAL, 5.0, 5.0)                                               \
    K(double, KAIO_LATENCY_LOGGING_INTERVAL, 30.0, 30.0)                                                   \
    K(double, KAIO_LATENCY_SKETCH_ACCURACY, 0.01, 0.01)                                                    \
    K(int, PAGE_WRITE_CHECKSUM_HISTORY, 0, 0)                                                              \
    K(int, DISABLE_POSIX_KERNEL_AIO, 0, 0)                                                                 \
    K(double, NON_DURABLE_MAX_WRITE_DELAY, 2.0, 2.0)                                                       \
    K(double, MAX_PRIOR_MODIFICATION_DELAY, 1.0, 1.0)                                                      \
    K(double, ASYNC_FILE_WRITE_CHEKCER_LOGGING_INTERVAL, 60.0, 60.0)                                       \
    K(double, ASYNC_FILE_WRITE_CHEKCER_CHECKING_DELAY, 5.0, 5.0)                                           \
    K(double, BUGGIFY_FLOW_LOCK_RELEASE_DELAY, 1.0, 1.0)                                                   \
    K(int, LOW_PRIORITY_DELAY_COUNT, 5, 5)                                                                 \
    K(double, LOW_PRIORITY_MAX_DELAY, 5.0, 5.0)                                                            \
    K(int, HTTP_READ_SIZE, 131072, 131072)                                                                 \
    K(int, HTTP_SEND_SIZE, 32768, 32768)                                                                   \
    K(int, HTTP_VERBOSE_LEVEL, 0, 0)                                                                       \
    K(std::string, HTTP_REQUEST_ID_HEADER, "", "")                                                         \
    K(bool, HTTP_RESPONSE_SKIP_VERIFY_CHECKSUM_FOR_PARTIAL_CONTENT, false, false)                          \
    K(int64_t, INCREMENTAL_DELETE_TRUNCATE_AMOUNT, 500000000, 500000000)                                   \
    K(double, INCREMENTAL_DELETE_INTERVAL, 1.0, 1.0)                                                       \
    K(double, MIN_COALESCE_DELAY, 0.00001, 0.00001)                                                        \
    K(double, MAX_COALESCE_DELAY, 0.00002, 0.00002)                                                        \
    K(double, SLOW_LOOP_CUTOFF, 0.015, 0.015)                                                              \
    K(double, SLOW_LOOP_SAMPLING_RATE, 0.1, 0.1)                                                           \
    K(int64_t, TSC_YIELD_TIME, 1000000, 1000000)                                                           \
    K(int64_t, REACTOR_FLAGS, 0, 0)                                                                        \
    K(double, MIN_LOGGED_PRIORITY_BUSY_FRACTION, 0.05, 0.05)                                               \
    K(int, CERT_FILE_MAX_SIZE, 5242880, 5242880)                                                           \
    K(int, READY_QUEUE_RESERVED_SIZE, 8192, 8192)                                                          \
    K(int, TASKS_PER_REACTOR_CHECK, 100, 100)                                                              \
    K(int64_t, PACKET_LIMIT, 104857600, 104857600)                                                         \
    K(int64_t, PACKET_WARNING, 2097152, 2097152)                                                           \
    K(double, TIME_OFFSET_LOGGING_INTERVAL, 60.0, 60.0)                                                    \
    K(int, MAX_PACKET_SEND_BYTES, 131072, 131072)                                                          \
    K(int, MIN_PACKET_BUFFER_BYTES, 4096, 4096)                                                            \
    K(int, MIN_PACKET_BUFFER_FREE_BYTES, 256, 256)                                                         \
    K(int, FLOW_TCP_NODELAY, 1, 1)                                                                         \
    K(int, FLOW_TCP_QUICKACK, 0, 0)                                                                        \
    K(bool, RESOLVE_PREFER_IPV4_ADDR, false, false)                                                        \
    K(double, MIN_OPEN_TIME, 0.0002, 0.0002)                                                               \
    K(double, MAX_OPEN_TIME, 0.0012, 0.0012)                                                               \
    K(int64_t, SIM_DISK_IOPS, 5000, 5000)                                                                  \
    K(int64_t, SIM_DISK_BANDWIDTH, 50000000, 50000000)                                                     \
    K(double, MIN_NETWORK_LATENCY, 0.0001, 0.0001)                                                         \
    K(double, FAST_NETWORK_LATENCY, 0.0008, 0.0008)                                                        \
    K(double, SLOW_NETWORK_LATENCY, 0.1, 0.1)                                                              \
    K(double, MAX_CLOGGING_LATENCY, 0.0, 0.0)                                                              \
    K(double, MAX_BUGGIFIED_DELAY, 0.0, 0.0)                                                               \
    K(double, MAX_RUNLOOP_SLEEP_DELAY, 0.0, 0.0)                                                           \
    K(int, SIM_CONNECT_ERROR_MODE, 0, 0)                                                                   \
    K(double, SIM_DNS_REMOVAL_MAX_DELAY, 0.0, 0.0)                                                         \
    K(double, SIM_SPEEDUP_AFTER_SECONDS, 450.0, 450.0)                                                     \
    K(int, MAX_TRACE_LINES, 1000000, 1000000)                                                              \
    K(int, ZERO_LENGTH_FILE_PAD, 1, 1)                                                                     \
    K(double, TRACE_FLUSH_INTERVAL, 0.25, 0.25)                                                            \
    K(double, TRACE_RETRY_OPEN_INTERVAL, 1.0, 1.0)                                                         \
    K(int, MIN_TRACE_SEVERITY, 10, 1)                                                                      \
    K(int, MAX_TRACE_SUPPRESSIONS, 10000, 10000)                                                           \
    K(bool, TRACE_DATETIME_ENABLED, true, true)                                                            \
    K(int, TRACE_SYNC_ENABLED, 0, 0)                                                                       \
    K(int, TRACE_EVENT_METRIC_UNITS_PER_SAMPLE, 500, 500)                                                  \
    K(int, TRACE_EVENT_THROTTLER_SAMPLE_EXPIRY, 1800, 1800)                                                \
    K(int, TRACE_EVENT_THROTTLER_MSG_LIMIT, 20000, 20000)                                                  \
    K(int, MAX_TRACE_FIELD_LENGTH, 495, 495)                                                               \
    K(int, MAX_TRACE_EVENT_LENGTH, 4000, 4000)                                                             \
    K(bool, ALLOCATION_TRACING_ENABLED, true, true)                                                        \
    K(int, CODE_COV_TRACE_EVENT_SEVERITY, 10, 10)                                                          \
    K(int64_t, MAX_METRIC_SIZE, 2500, 2500)                                                                \
    K(int64_t, MAX_METRIC_LEVEL, 25, 25)                                                                   \
    K(double, METRIC_LEVEL_DIVISOR, 1.3862943611198906, 1.3862943611198906) /* ln 4 */                     \
    K(int, METRIC_LIMIT_START_QUEUE_SIZE, 10, 10)                                                          \
    K(int, METRIC_LIMIT_RESPONSE_FACTOR, 10, 10)                                                           \
    K(int, MAX_METRICS, 600, 600)                                                                          \
    K(int, LOAD_BALANCE_ZONE_ID_LOCALITY_ENABLED, 0, 0)                                                    \
    K(int, LOAD_BALANCE_DC_ID_LOCALITY_ENABLED, 1, 1)                                                      \
    K(double, LOAD_BALANCE_MAX_BACKOFF, 5.0, 5.0)                                                          \
    K(double, LOAD_BALANCE_START_BACKOFF, 0.01, 0.01)                                                      \
    K(double, LOAD_BALANCE_BACKOFF_RATE, 2.0, 2.0)                                                         \
    K(int64_t, MAX_LAGGING_REQUESTS_OUTSTANDING, 100000, 100000)                                           \
    K(double, INSTANT_SECOND_REQUEST_MULTIPLIER, 2.0, 2.0)                                                 \
    K(double, BASE_SECOND_REQUEST_TIME, 0.0005, 0.0005)                                                    \
    K(double, SECOND_REQUEST_MULTIPLIER_GROWTH, 0.01, 0.01)                                                \
    K(double, SECOND_REQUEST_MULTIPLIER_DECAY, 0.00025, 0.00025)                                           \
    K(double, SECOND_REQUEST_BUDGET_GROWTH, 0.05, 0.05)                                                    \
    K(double, SECOND_REQUEST_MAX_BUDGET, 100.0, 100.0)                                                     \
    K(double, ALTERNATIVES_FAILURE_RESET_TIME, 5.0, 5.0)                                                   \
    K(double, ALTERNATIVES_FAILURE_MIN_DELAY, 0.05, 0.05)                                                  \
    K(double, ALTERNATIVES_FAILURE_DELAY_RATIO, 0.2, 0.2)                                                  \
    K(double, ALTERNATIVES_FAILURE_MAX_DELAY, 1.0, 1.0)                                                    \
    K(double, ALTERNATIVES_FAILURE_SLOW_DELAY_RATIO, 0.04, 0.04)                                           \
    K(double, ALTERNATIVES_FAILURE_SLOW_MAX_DELAY, 30.0, 30.0)                                             \
    K(double, ALTERNATIVES_FAILURE_SKIP_DELAY, 1.0, 1.0)                                                   \
    K(double, FUTURE_VERSION_INITIAL_BACKOFF, 1.0, 1.0)                                                    \
    K(double, FUTURE_VERSION_MAX_BACKOFF, 8.0, 8.0)                                                        \
    K(double, FUTURE_VERSION_BACKOFF_GROWTH, 2.0, 2.0)                                                     \
    K(int, LOAD_BALANCE_MAX_BAD_OPTIONS, 1, 1)                                                             \
    K(bool, LOAD_BALANCE_PENALTY_IS_BAD, true, true)                                                       \
    K(double, BASIC_LOAD_BALANCE_UPDATE_RATE, 10.0, 10.0)                                                  \
    K(double, BASIC_LOAD_BALANCE_MAX_CHANGE, 0.1, 0.1)                                                     \
    K(double, BASIC_LOAD_BALANCE_MAX_PROB, 2.0, 2.0)                                                       \
    K(int, BASIC_LOAD_BALANCE_BUCKETS, 40, 40)                                                             \
    K(int, BASIC_LOAD_BALANCE_COMPUTE_PRECISION, 10000, 10000)                                             \
    K(double, BASIC_LOAD_BALANCE_MIN_REQUESTS, 20.0, 20.0)                                                 \
    K(double, BASIC_LOAD_BALANCE_MIN_CPU, 0.05, 0.05)                                                      \
    K(double, LOAD_BALANCE_TSS_TIMEOUT, 5.0, 5.0)                                                          \
    K(bool, LOAD_BALANCE_TSS_MISMATCH_VERIFY_SS, true, true)                                               \
    K(bool, LOAD_BALANCE_TSS_MISMATCH_TRACE_FULL, false, false)                                            \
    K(int, TSS_LARGE_TRACE_SIZE, 50000, 50000)                                                             \
    K(double, LOAD_BALANCE_FETCH_REPLICA_TIMEOUT, 5.0, 5.0)                                                \
    K(bool, ENABLE_REPLICA_CONSISTENCY_CHECK_ON_READS, false, false)                                       \
    K(int, READ_CONSISTENCY_CHECK_REQUIRED_REPLICAS, -2, -2)                                               \
    K(bool, ENABLE_WARNING_READ_CONSISTENCY_CHECK_NOT_ENOUGH_REPLICA, false, false)                        \
    K(int, FAILURE_DETECTION_DELAY, 4, 4)                                                                  \
    K(bool, HEALTH_MONITOR_MARK_FAILED_UNSTABLE_CONNECTIONS, true, true)                                   \
    K(int, HEALTH_MONITOR_CLIENT_REQUEST_INTERVAL_SECS, 30, 30)                                            \
    K(int, HEALTH_MONITOR_CONNECTION_MAX_CLOSED, 5, 5)                                                     \
    K(int64_t, ENCRYPT_CIPHER_KEY_CACHE_TTL, 600, 300)                                                     \
    K(int64_t, ENCRYPT_KEY_REFRESH_INTERVAL, 480, 60)                                                      \
    K(int64_t, ENCRYPT_KEY_HEALTH_CHECK_INTERVAL, 10, 10)                                                  \
    K(double, EKP_HEALTH_CHECK_REQUEST_TIMEOUT, 10.0, 10.0)                                                \
    K(bool, ENCRYPT_KEY_CACHE_ENABLE_DETAIL_LOGGING, false, false)                                         \
    K(double, ENCRYPT_KEY_CACHE_LOGGING_INTERVAL, 5.0, 5.0)                                                \
    K(double, ENCRYPT_KEY_CACHE_LOGGING_SKETCH_ACCURACY, 0.01, 0.01)                                       \
    K(bool, ENCRYPT_HEADER_AUTH_TOKEN_ENABLED, false, false)                                               \
    K(int, ENCRYPT_HEADER_AUTH_TOKEN_ALGO, 0, 0)                                                           \
    K(int, RESTCLIENT_MAX_CONNECTIONPOOL_SIZE, 10, 10)                                                     \
    K(int, RESTCLIENT_CONNECT_TRIES, 10, 10)                                                               \
    K(int, RESTCLIENT_CONNECT_TIMEOUT, 1, 1)                                                               \
    K(int, RESTCLIENT_MAX_CONNECTION_LIFE, 120, 120)                                                       \
    K(int, RESTCLIENT_REQUEST_TRIES, 10, 10)                                                               \
    K(int, RESTCLIENT_REQUEST_TIMEOUT_SEC, 6, 6)                                                           \
    K(int, REST_LOG_LEVEL, 3, 3)                                                                           \
    K(bool, FLATBUFFERS_BOUNDS_CHECKS_ENABLED, true, true)

// The runtime's knob class: one public member per knob, named as the knob,
// registered under its name in lower case.
//
// Threads: written during start-up (static initialisation, then the program's
// own set-up) before other threads exist; afterwards any thread reads members
// through `FLOW_KNOBS` without locks. `initialize` is not safe while other
// threads read knobs.
class FlowKnobs : public KnobsImpl<FlowKnobs> {
public:
#define FLOW_KNOB_MEMBER(type, name, value, simulatedValue) type name = value;
    FLOW_KNOB_LIST(FLOW_KNOB_MEMBER)
#undef FLOW_KNOB_MEMBER

    // Every knob at its default (or simulation default, or randomised value),
    // registered by name. Throws what `initialize` throws.
    FlowKnobs(Randomize randomize, IsSimulated isSimulated);

    // Every member at its plain default, with nothing registered yet. A
    // constant expression: the process object `bootstrapGlobalFlowKnobs` is
    // built this way at load time, so static initialisers of any source
    // file read correct defaults whatever the initialisation order. Its own
    // file's initialiser then registers the knobs with `initialize`.
    constexpr explicit FlowKnobs(detail::KnobDefaultsOnly) {}

    // (Re)declares every knob: assigns the default (the simulation default
    // when `isSimulated`), except to knobs set by name, and registers it.
    // With `randomize`, BUGGIFY sections may then replace some values with
    // stress values.
    void initialize(Randomize randomize, IsSimulated isSimulated);

private:
    // Replaces defaults with stress values where a BUGGIFY section fires.
    void randomizeKnobs();

    friend void resetFlowKnobs(Randomize randomize, IsSimulated isSimulated);
};

// The process's knob object: plain defaults (neither randomised nor
// simulated) from load time, registered by name during static initialisation.
extern FlowKnobs bootstrapGlobalFlowKnobs;
// The knobs all runtime code reads. Points at `bootstrapGlobalFlowKnobs` from
// load time (constant initialisation), so it is never null.
extern FlowKnobs* FLOW_KNOBS;

// Returns every knob of `bootstrapGlobalFlowKnobs` to its default (forgetting
// which were set by name), re-initialises it with the given modes and points
// `FLOW_KNOBS` at it. Start-up only: not safe while other threads read knobs.
void resetFlowKnobs(Randomize randomize, IsSimulated isSimulated);
