#ifndef FLOW_IRANDOM_H
#define FLOW_IRANDOM_H
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "flow/FastRef.h"

class UID; // flow/flow.h; returned by value, so callers of randomUniqueID() include it.

// A source of random choices. Every implementation is deterministic for a given
// seed: the same calls give the same results. A source belongs to one thread.
// Released only through its own `delref()`, hence no public destructor.
class IRandom {
public:
    // In [0, 1]; exactly 1.0 when the draw lies within 1024 of 2^64.
    virtual double random01() = 0;
    // In [min, maxPlusOne). Throws `internal_error` unless min < maxPlusOne.
    virtual int randomInt(int min, int maxPlusOne) = 0;
    // In [min, maxPlusOne). Throws `internal_error` unless min < maxPlusOne.
    virtual int64_t randomInt64(int64_t min, int64_t maxPlusOne) = 0;
    virtual uint32_t randomUInt32() = 0;
    virtual uint64_t randomUInt64() = 0;
    // Two draws: the first word, then the second.
    virtual UID randomUniqueID() = 0;
    // One of the 62 characters 0-9, A-Z, a-z.
    virtual char randomAlphaNumeric() = 0;
    // `length` characters; 0 gives "" and draws nothing. A negative length
    // throws a standard-library exception before anything is drawn.
    virtual std::string randomAlphaNumeric(int length) = 0;
    // Fills `buf` with `length` bytes, one draw per 8 bytes (least significant
    // byte first); a length of 0 or less draws nothing.
    virtual void randomBytes(uint8_t* buf, int length) = 0;
    // Log-uniform in [min, maxPlusOne). Draws past the look-ahead, so `peek()`
    // is unchanged. Throws `internal_error` unless min < maxPlusOne.
    virtual uint32_t randomSkewedUInt32(uint32_t min, uint32_t maxPlusOne) = 0;
    // True with `percent` per cent. Throws `internal_error` unless 0 < percent < 100.
    virtual bool truePercent(int percent) = 0;
    // The value the next plain draw returns; draws nothing.
    virtual uint64_t peek() const = 0;
    // Afterwards the source behaves as a new one built from `seed`.
    virtual void resetSeed(uint64_t seed) = 0;
    virtual void addref() = 0;
    virtual void delref() = 0;

protected:
    ~IRandom() = default;
};

// The calling thread's seedable stream, created from entropy at first use and
// released at thread exit. Throws `platform_error` when entropy is unavailable
// (the thread's source then stays unset).
Reference<IRandom> deterministicRandom();

// The calling thread's second stream, for sampling and jitter that must not
// consume the deterministic one. Created and released like deterministicRandom().
Reference<IRandom> nondeterministicRandom();

// Replaces the calling thread's deterministic stream with one seeded `seed`, and
// the process-wide debug copy with another. References taken earlier keep the
// old source. Any thread.
void setThreadLocalDeterministicRandomSeed(uint64_t seed);

// The debug copy of the most recently seeded stream; empty until
// setThreadLocalDeterministicRandomSeed() has run on some thread. Any thread.
Reference<IRandom> debugRandom();

// Makes OpenSSL's random generator draw from the calling thread's
// deterministic stream. Allowed only while a simulated network exists: a
// predictable generator must never feed OpenSSL in a real process. Throws
// `internal_error` when that is not so or when OpenSSL refuses the method.
void bindDeterministicRandomToOpenssl();

// When set, draws of sources built with draw logging are written here. Nothing
// sets it by default. Set it before any thread draws.
extern FILE* randLog;

// Set by tests whose thread interleaving makes a run unrepeatable from its
// seed. Nothing in the runtime reads it.
extern bool noUnseed;

namespace platform {
// 8 bytes of operating-system entropy in host byte order. Throws
// `platform_error` after a "GetEntropyError" event when entropy is unavailable.
uint64_t getRandomSeed();

// Fills `buf` with `length` bytes of entropy, at most 256 bytes per system
// call. Throws `internal_error` for a null `buf` with a non-zero length, and
// `platform_error` when a call fails (bytes already filled stay).
void getRandomBytes(void* buf, size_t length);
} // namespace platform

#endif
