#ifndef FLOW_DETERMINISTICRANDOM_H
#define FLOW_DETERMINISTICRANDOM_H
#pragma once

#include <cstdint>
#include <string>

#include <boost/random/mersenne_twister.hpp>

#include "flow/FastRef.h"
#include "flow/IRandom.h"

// The runtime's random source: a 64-bit Mersenne Twister with one drawn value
// kept in hand as the look-ahead that `peek()` shows. Two sources built from
// the same seed give the same results for the same calls.
// Owned by one thread: the count and the engine are unsynchronised.
class DeterministicRandom final : public IRandom, public ThreadUnsafeReferenceCounted<DeterministicRandom> {
public:
    // `logDraws` writes each draw to `randLog` while that is set.
    explicit DeterministicRandom(uint64_t seed, bool logDraws = false);

    double random01() override;
    int randomInt(int min, int maxPlusOne) override;
    int64_t randomInt64(int64_t min, int64_t maxPlusOne) override;
    uint32_t randomUInt32() override;
    uint64_t randomUInt64() override;
    UID randomUniqueID() override;
    char randomAlphaNumeric() override;
    std::string randomAlphaNumeric(int length) override;
    void randomBytes(uint8_t* buf, int length) override;
    uint32_t randomSkewedUInt32(uint32_t min, uint32_t maxPlusOne) override;
    bool truePercent(int percent) override;
    uint64_t peek() const override;
    void resetSeed(uint64_t seed) override;

    void addref() override { ThreadUnsafeReferenceCounted<DeterministicRandom>::addref(); }
    void delref() override { ThreadUnsafeReferenceCounted<DeterministicRandom>::delref(); }

private:
    // Returns the look-ahead and replaces it with the engine's next output.
    uint64_t gen64();

    boost::random::mt19937_64 random;
    uint64_t lookahead;
    bool logDraws;
};

namespace detail {
// Answers whether `g_network` exists and is simulated. Until the network
// interface exists this seam stands in for `g_network && g_network->isSimulated()`;
// the network layer installs the real check. With none installed (the
// default) there is no simulated network, so the OpenSSL binding is refused.
using SimulatedNetworkCheck = bool (*)();
// Any thread; returns the previous check.
SimulatedNetworkCheck setSimulatedNetworkCheck(SimulatedNetworkCheck check) noexcept;
bool isSimulatedNetwork() noexcept;

// Test seam over the system's `getentropy` (same contract: at most 256 bytes,
// 0 or -1 with errno). Null restores the system call. Returns the previous one.
using GetEntropyFunction = int (*)(void* buf, size_t length);
GetEntropyFunction setGetEntropyFunction(GetEntropyFunction f) noexcept;
} // namespace detail

#endif
