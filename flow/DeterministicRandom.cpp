#include "flow/DeterministicRandom.h"

// OpenSSL's pluggable random method is deprecated in OpenSSL 3 but is still the
// way to replace the generator that RAND_bytes uses.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <utility>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "flow/Error.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "flow/flow.h"

FILE* randLog = nullptr;
bool noUnseed = false;

namespace {

const char alphanum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(sizeof(alphanum) - 1 == 62);

constexpr double twoToMinus64 = 1.0 / 18446744073709551616.0;

// The trace layer's escaping of byte strings, for the "Rbytes" log line.
std::string escapedBytes(const uint8_t* bytes, int length) {
    std::string out;
    out.reserve(length);
    for (int i = 0; i < length; ++i) {
        uint8_t c = bytes[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c < ' ' || c > '~') {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += char(c);
        }
    }
    return out;
}

} // namespace

DeterministicRandom::DeterministicRandom(uint64_t seed, bool logDraws)
  : random(seed), lookahead(random()), logDraws(logDraws) {}

uint64_t DeterministicRandom::gen64() {
    uint64_t v = lookahead;
    lookahead = random();
    return v;
}

double DeterministicRandom::random01() {
    double d = double(gen64()) * twoToMinus64;
    if (randLog && logDraws)
        fprintf(randLog, "R01  %f\n", d);
    return d;
}

int DeterministicRandom::randomInt(int min, int maxPlusOne) {
    ASSERT_LT(min, maxPlusOne);
    uint32_t range = uint32_t(maxPlusOne) - uint32_t(min);
    // Only reachable with the assertion silenced: an empty range must not divide by zero.
    if (range == 0)
        return min;
    int result = int(uint32_t(min) + uint32_t(gen64() % range));
    if (randLog && logDraws)
        fprintf(randLog, "Rint %d\n", result);
    return result;
}

int64_t DeterministicRandom::randomInt64(int64_t min, int64_t maxPlusOne) {
    ASSERT_LT(min, maxPlusOne);
    uint64_t range = uint64_t(maxPlusOne) - uint64_t(min);
    if (range == 0)
        return min;
    int64_t result = int64_t(uint64_t(min) + gen64() % range);
    if (randLog && logDraws)
        fmt::print(randLog, "Rint64 {}\n", result);
    return result;
}

uint32_t DeterministicRandom::randomUInt32() {
    return uint32_t(gen64());
}

uint64_t DeterministicRandom::randomUInt64() {
    return gen64();
}

UID DeterministicRandom::randomUniqueID() {
    uint64_t first = gen64();
    uint64_t second = gen64();
    if (randLog && logDraws)
        fmt::print(randLog, "Ruid {0} {1}\n", first, second);
    return UID(first, second);
}

char DeterministicRandom::randomAlphaNumeric() {
    char c = alphanum[gen64() % 62];
    if (randLog && logDraws)
        fprintf(randLog, "Rchar %c\n", c);
    return c;
}

std::string DeterministicRandom::randomAlphaNumeric(int length) {
    std::string s;
    // A negative length converts to a huge size: reserve throws before any draw.
    s.reserve(size_t(length));
    for (int i = 0; i < length; ++i)
        s += randomAlphaNumeric();
    return s;
}

void DeterministicRandom::randomBytes(uint8_t* buf, int length) {
    for (int offset = 0; offset < length; offset += 8) {
        uint64_t v = gen64();
        // Memory order on this little-endian target is least significant byte first.
        memcpy(buf + offset, &v, size_t(std::min(8, length - offset)));
    }
    if (randLog && logDraws) {
        fmt::print(randLog,
                   "Rbytes[{}] {}{}\n",
                   length,
                   escapedBytes(buf, std::clamp(length, 0, 32)),
                   length > 32 ? "..." : "");
    }
}

uint32_t DeterministicRandom::randomSkewedUInt32(uint32_t min, uint32_t maxPlusOne) {
    ASSERT_LT(min, maxPlusOne);
    const double oneOverE = 0.36787944117144233;
    const double e = 2.718281828459045;
    double minLog = std::log(std::max(double(min), oneOverE));
    double maxLog = std::log(double(maxPlusOne));
    // Straight from the engine: the look-ahead stays what peek() showed.
    double u = double(random()) * twoToMinus64;
    double w = std::pow(e, minLog + (maxLog - minLog) * u);
    // w lies within [min/e, maxPlusOne] for valid arguments; the guard only
    // keeps a silenced assertion's nonsense (NaN, infinities) defined.
    uint32_t t = (w >= 0 && w < 9.2e18) ? uint32_t(uint64_t(int64_t(w))) : 0;
    return std::max(std::min(t, maxPlusOne - 1), min);
}

bool DeterministicRandom::truePercent(int percent) {
    ASSERT_GT(percent, 0);
    ASSERT_LT(percent, 100);
    return randomInt(1, 101) <= percent;
}

uint64_t DeterministicRandom::peek() const {
    return lookahead;
}

void DeterministicRandom::resetSeed(uint64_t seed) {
    random.seed(seed);
    lookahead = random();
}

// ---- Thread sources -------------------------------------------------------

namespace {

// A thread's two sources. Plain pointers, so no thread_local destructor frees
// them: other thread_local destructors (a trace event, sampling) may still draw
// at thread exit. A pthread key's destructor releases them instead; key
// destructors run after the C++ thread_local destructors, and a source created
// again during that clean-up registers the key again (the C library repeats
// its destructor rounds).
struct ThreadSources {
    IRandom* seeded = nullptr;
    IRandom* nondeterministic = nullptr;
    bool registered = false;
};
thread_local ThreadSources threadSources;

void releaseThreadSources(void* record) {
    auto* sources = static_cast<ThreadSources*>(record);
    sources->registered = false;
    IRandom* seeded = std::exchange(sources->seeded, nullptr);
    IRandom* nondeterministic = std::exchange(sources->nondeterministic, nullptr);
    if (seeded)
        seeded->delref();
    if (nondeterministic)
        nondeterministic->delref();
}

pthread_key_t* makeThreadSourcesKey() {
    auto* key = new pthread_key_t;
    if (pthread_key_create(key, &releaseThreadSources) != 0) {
        delete key;
        return nullptr;
    }
    return key;
}

// Never destroyed: threads may exit during process teardown.
pthread_key_t* threadSourcesKey() {
    static pthread_key_t* const key = makeThreadSourcesKey();
    return key;
}

// Installs `source` (adopting its count) in `slot`, releasing what was there.
void installThreadSource(IRandom*& slot, IRandom* source) {
    ThreadSources& sources = threadSources;
    if (!sources.registered) {
        if (pthread_key_t* key = threadSourcesKey())
            pthread_setspecific(*key, &sources);
        sources.registered = true;
    }
    IRandom* old = std::exchange(slot, source);
    if (old)
        old->delref();
}

// The process-wide debug copy is replaced from whatever thread seeds, and
// copies of it may be dropped on other threads, so unlike the thread sources
// it needs an atomic count: it wraps a source of the same seed. Its draws are
// still unsynchronised; only one thread at a time may draw from it.
class DebugRandom final : public IRandom, public ThreadSafeReferenceCounted<DebugRandom> {
public:
    explicit DebugRandom(uint64_t seed) : source(seed, false) {}

    double random01() override { return source.random01(); }
    int randomInt(int min, int maxPlusOne) override { return source.randomInt(min, maxPlusOne); }
    int64_t randomInt64(int64_t min, int64_t maxPlusOne) override { return source.randomInt64(min, maxPlusOne); }
    uint32_t randomUInt32() override { return source.randomUInt32(); }
    uint64_t randomUInt64() override { return source.randomUInt64(); }
    UID randomUniqueID() override { return source.randomUniqueID(); }
    char randomAlphaNumeric() override { return source.randomAlphaNumeric(); }
    std::string randomAlphaNumeric(int length) override { return source.randomAlphaNumeric(length); }
    void randomBytes(uint8_t* buf, int length) override { source.randomBytes(buf, length); }
    uint32_t randomSkewedUInt32(uint32_t min, uint32_t maxPlusOne) override {
        return source.randomSkewedUInt32(min, maxPlusOne);
    }
    bool truePercent(int percent) override { return source.truePercent(percent); }
    uint64_t peek() const override { return source.peek(); }
    void resetSeed(uint64_t seed) override { source.resetSeed(seed); }
    void addref() override { ThreadSafeReferenceCounted<DebugRandom>::addref(); }
    void delref() override { ThreadSafeReferenceCounted<DebugRandom>::delref(); }

private:
    DeterministicRandom source;
};

// Guards seededDebugRandom: two threads seeding at once must each release
// exactly the source they displaced, never the same one twice.
std::mutex seededDebugRandomMutex;
Reference<IRandom> seededDebugRandom;

} // namespace

Reference<IRandom> deterministicRandom() {
    ThreadSources& sources = threadSources;
    if (!sources.seeded) {
        // getRandomSeed() may throw; the source then stays unset.
        const uint64_t seed = platform::getRandomSeed();
        installThreadSource(sources.seeded, new DeterministicRandom(seed, true));
    }
    return Reference<IRandom>::addRef(sources.seeded);
}

Reference<IRandom> nondeterministicRandom() {
    ThreadSources& sources = threadSources;
    if (!sources.nondeterministic) {
        const uint64_t seed = platform::getRandomSeed();
        installThreadSource(sources.nondeterministic, new DeterministicRandom(seed, false));
    }
    return Reference<IRandom>::addRef(sources.nondeterministic);
}

void setThreadLocalDeterministicRandomSeed(uint64_t seed) {
    installThreadSource(threadSources.seeded, new DeterministicRandom(seed, true));
    Reference<IRandom> debug(new DebugRandom(seed));
    {
        std::lock_guard<std::mutex> lock(seededDebugRandomMutex);
        std::swap(debug, seededDebugRandom);
    }
    // `debug` now holds the displaced source; released here, outside the lock.
}

Reference<IRandom> debugRandom() {
    std::lock_guard<std::mutex> lock(seededDebugRandomMutex);
    return seededDebugRandom;
}

// ---- Entropy ----------------------------------------------------------------

namespace {
std::atomic<detail::GetEntropyFunction> getEntropyOverride{ nullptr };

// Tracing may itself need this thread's random source (the trace thread id),
// whose seeding fails the same way: report once, never recurse, and let the
// caller's platform_error stand whatever the trace layer does.
thread_local bool reportingEntropyFailure = false;

template <class AddDetails>
void traceEntropyFailure(AddDetails&& addDetails) noexcept {
    if (reportingEntropyFailure)
        return;
    reportingEntropyFailure = true;
    try {
        TraceEvent event(SevError, "GetEntropyError");
        addDetails(event);
    } catch (...) {
    }
    reportingEntropyFailure = false;
}

int callGetEntropy(void* buf, size_t length) {
    // Acquire: a test installs its function before the draws it observes.
    if (auto f = getEntropyOverride.load(std::memory_order_acquire))
        return f(buf, length);
    return ::getentropy(buf, length);
}
} // namespace

detail::GetEntropyFunction detail::setGetEntropyFunction(GetEntropyFunction f) noexcept {
    return getEntropyOverride.exchange(f, std::memory_order_acq_rel);
}

uint64_t platform::getRandomSeed() {
    if (should_inject_fault && should_inject_fault("getRandomSeed", __FILE__, __LINE__, error_code_platform_error))
        throw platform_error().asInjectedFault();
    uint64_t seed = 0;
    if (callGetEntropy(&seed, sizeof(seed)) != 0) {
        int err = errno;
        traceEntropyFailure([err](TraceEvent& event) {
            errno = err;
            event.GetLastError();
        });
        throw platform_error();
    }
    return seed;
}

void platform::getRandomBytes(void* buf, size_t len) {
    if (should_inject_fault && should_inject_fault("getRandomBytes", __FILE__, __LINE__, error_code_platform_error))
        throw platform_error().asInjectedFault();
    ASSERT(len == 0 || buf != nullptr);
    if (len == 0)
        return;
    // Still refused with the assertion silenced: the write below would hit null.
    if (buf == nullptr)
        throw Error(error_code_internal_error);
    auto* out = static_cast<uint8_t*>(buf);
    while (len > 0) {
        size_t chunk = std::min<size_t>(len, 256);
        if (callGetEntropy(out, chunk) != 0) {
            int err = errno;
            traceEntropyFailure([err](TraceEvent& event) { event.detail("Errno", err); });
            throw platform_error();
        }
        out += chunk;
        len -= chunk;
    }
}

// ---- OpenSSL binding --------------------------------------------------------

namespace {

std::atomic<detail::SimulatedNetworkCheck> simulatedNetworkCheck{ nullptr };

int opensslSeed(const void*, int) {
    return 1;
}

int opensslBytes(unsigned char* buf, int num) {
    if (!detail::isSimulatedNetwork()) {
        // No exception may cross OpenSSL's C frames: report, then abort.
        try {
            (void)internal_error_impl("g_network->isSimulated()", __FILE__, __LINE__);
        } catch (...) {
        }
        std::abort();
    }
    try {
        deterministicRandom()->randomBytes(buf, num);
    } catch (...) {
        // No entropy for a first seed: tell OpenSSL the generator failed.
        return 0;
    }
    return 1;
}

void opensslCleanup() {}

int opensslAdd(const void*, int, double) {
    return 1;
}

int opensslStatus() {
    return 1;
}

const RAND_METHOD deterministicRandMethod = {
    opensslSeed, opensslBytes, opensslCleanup, opensslAdd, opensslBytes, opensslStatus,
};

} // namespace

detail::SimulatedNetworkCheck detail::setSimulatedNetworkCheck(SimulatedNetworkCheck check) noexcept {
    return simulatedNetworkCheck.exchange(check, std::memory_order_acq_rel);
}

bool detail::isSimulatedNetwork() noexcept {
    auto check = simulatedNetworkCheck.load(std::memory_order_acquire);
    return check != nullptr && check();
}

void bindDeterministicRandomToOpenssl() {
    // A predictable generator must never feed OpenSSL outside a simulation.
    if (!detail::isSimulatedNetwork())
        throw internal_error_impl("g_network->isSimulated()", __FILE__, __LINE__);

    if (RAND_set_rand_method(&deterministicRandMethod) == 1) {
        printf("DeterministicRandom successfully bound to OpenSSL RNG\n");
        return;
    }
    unsigned long code = ERR_get_error();
    char message[256];
    memset(message, 0, sizeof(message));
    if (code != 0)
        ERR_error_string_n(code, message, sizeof(message));
    fprintf(stderr,
            "ERROR: Failed to bind DeterministicRandom to OpenSSL RNG\n       OpenSSL error message: '%s'\n",
            message);
    throw internal_error_impl(__FILE__, __LINE__);
}

// ---- Unit test ----------------------------------------------------------------

TEST_CASE("/flow/DeterministicRandom/truePercent") {
    {
        DeterministicRandom rng(12345, false);
        int trueCount1 = 0;
        for (int i = 0; i < 10000; ++i)
            trueCount1 += rng.truePercent(1);
        ASSERT(trueCount1 >= 70 && trueCount1 <= 130);
    }
    {
        DeterministicRandom rng(54321, false);
        int trueCount50 = 0;
        for (int i = 0; i < 10000; ++i)
            trueCount50 += rng.truePercent(50);
        ASSERT(trueCount50 >= 4800 && trueCount50 <= 5200);
    }
    {
        DeterministicRandom rng(99999, false);
        int trueCount99 = 0;
        for (int i = 0; i < 10000; ++i)
            trueCount99 += rng.truePercent(99);
        ASSERT(trueCount99 >= 9870 && trueCount99 <= 9930);
    }
    {
        DeterministicRandom rng1(7777, false);
        DeterministicRandom rng2(7777, false);
        for (int i = 0; i < 100; ++i)
            ASSERT(rng1.truePercent(75) == rng2.truePercent(75));
    }
    {
        int count10 = 0, count30 = 0, count70 = 0, count90 = 0;
        for (int i = 0; i < 10000; ++i) {
            DeterministicRandom rng(8888 + i, false);
            count10 += rng.truePercent(10);
            count30 += rng.truePercent(30);
            count70 += rng.truePercent(70);
            count90 += rng.truePercent(90);
        }
        ASSERT(count10 < count30);
        ASSERT(count30 < count70);
        ASSERT(count70 < count90);
    }
    return Void();
}
