/*
 * Converts encryption settings between strings, enum values and sizes, and checks that an
 * auth-token mode and algorithm form a valid pair. getAuthTokenAlgoFromMode takes the algorithm
 * from a knob and asserts that the pair it returns passes isEncryptHeaderAuthTokenDetailsValid.
 * Debug trace keys join a prefix and numeric ids with dots. The reserved-domain tests compare a
 * domain id against fixed constants.
 */
#include "flow/EncryptUtils.h"

#include "flow/Error.h"
#include "flow/IRandom.h"
#include "flow/Knobs.h"
#include "flow/Trace.h"
#include "flow/flow.h"

// Matching is exact and case-sensitive: "aes-256-ctr" is traced and then throws not_implemented.
EncryptCipherMode encryptModeFromString(const std::string& mode) {
    if (mode == "NONE")
        return ENCRYPT_CIPHER_MODE_NONE;
    if (mode == "AES-256-CTR")
        return ENCRYPT_CIPHER_MODE_AES_256_CTR;
    TraceEvent("EncryptModeFromString").detail("Mode", mode);
    throw not_implemented();
}

std::string getEncryptDbgTraceKey(std::string_view prefix, int64_t domainId, Optional<uint64_t> baseCipherId) {
    // A string_view need not end in a terminator: print it with its length.
    if (baseCipherId.present()) {
        // With prefix "Chk", domain 5 and cipher 7 this gives "Chk.5.7"; with no cipher id it
        // gives "Chk.5".
        return format("%.*s.%lld.%llu",
                      static_cast<int>(prefix.size()),
                      prefix.data(),
                      static_cast<long long>(domainId),
                      static_cast<unsigned long long>(baseCipherId.get()));
    }
    return format("%.*s.%lld", static_cast<int>(prefix.size()), prefix.data(), static_cast<long long>(domainId));
}

std::string getEncryptDbgTraceKeyWithTS(std::string_view prefix,
                                        int64_t domainId,
                                        uint64_t baseCipherId,
                                        int64_t refreshAt,
                                        int64_t expireAt) {
    // Same layout with the two timestamps added: "Chk.5.7.100.200" for refreshAt 100 and expireAt
    // 200.
    return format("%.*s.%lld.%llu.%lld.%lld",
                  static_cast<int>(prefix.size()),
                  prefix.data(),
                  static_cast<long long>(domainId),
                  static_cast<unsigned long long>(baseCipherId),
                  static_cast<long long>(refreshAt),
                  static_cast<long long>(expireAt));
}

int getEncryptHeaderAuthTokenSize(int algo) {
    // Returns the token length in bytes; ALGO_NONE and any unknown value reach the default and
    // throw.
    switch (algo) {
    case ENCRYPT_HEADER_AUTH_TOKEN_ALGO_HMAC_SHA:
        return 32;
    case ENCRYPT_HEADER_AUTH_TOKEN_ALGO_AES_CMAC:
        return 16;
    default:
        throw not_implemented();
    }
}

bool isEncryptHeaderAuthTokenModeValid(EncryptAuthTokenMode mode) {
    // Accepts only raw values 0 to 2; the unsigned cast makes a negative value fail as well.
    return static_cast<unsigned>(mode) < 3;
}

bool isEncryptHeaderAuthTokenAlgoValid(EncryptAuthTokenAlgo algo) {
    return static_cast<unsigned>(algo) < 3;
}

bool isEncryptHeaderAuthTokenDetailsValid(EncryptAuthTokenMode mode, EncryptAuthTokenAlgo algo) {
    if (!isEncryptHeaderAuthTokenModeValid(mode) || !isEncryptHeaderAuthTokenAlgoValid(algo))
        return false;
    // A pair is valid when both sides are NONE or neither is, so SINGLE with ALGO_NONE is
    // rejected.
    return (mode == ENCRYPT_HEADER_AUTH_TOKEN_MODE_NONE) == (algo == ENCRYPT_HEADER_AUTH_TOKEN_ALGO_NONE);
}

EncryptAuthTokenAlgo getAuthTokenAlgoFromMode(EncryptAuthTokenMode mode) {
    if (mode == ENCRYPT_HEADER_AUTH_TOKEN_MODE_NONE)
        return ENCRYPT_HEADER_AUTH_TOKEN_ALGO_NONE;
    // For any mode other than NONE, the algorithm comes from the knob, not from the mode.
    const auto algo = static_cast<EncryptAuthTokenAlgo>(FLOW_KNOBS->ENCRYPT_HEADER_AUTH_TOKEN_ALGO);
    if (algo == ENCRYPT_HEADER_AUTH_TOKEN_ALGO_NONE) {
        TraceEvent(SevWarn, "AuthTokenAlgoMisconfiguration")
            .detail("Algo", static_cast<int>(algo))
            .detail("Mode", static_cast<int>(mode));
        throw not_implemented();
    }
    // Also stops a knob value outside 0 to 2, because such a value fails the algorithm range
    // check.
    ASSERT(isEncryptHeaderAuthTokenDetailsValid(mode, algo));
    return algo;
}

EncryptAuthTokenMode getRandomAuthTokenMode() {
    return deterministicRandom()->random01() < 0.5 ? ENCRYPT_HEADER_AUTH_TOKEN_MODE_NONE
                                                   : ENCRYPT_HEADER_AUTH_TOKEN_MODE_SINGLE;
}

EncryptAuthTokenAlgo getRandomAuthTokenAlgo() {
    // Never yields ALGO_NONE, so it fits only with a mode other than NONE.
    return deterministicRandom()->random01() < 0.5 ? ENCRYPT_HEADER_AUTH_TOKEN_ALGO_AES_CMAC
                                                   : ENCRYPT_HEADER_AUTH_TOKEN_ALGO_HMAC_SHA;
}

bool isReservedEncryptDomain(int64_t domainId) {
    return domainId == SYSTEM_KEYSPACE_ENCRYPT_DOMAIN_ID || domainId == ENCRYPT_HEADER_DOMAIN_ID ||
           domainId == DEFAULT_ENCRYPT_DOMAIN_ID;
}

bool isEncryptHeaderDomain(int64_t domainId) {
    return domainId == ENCRYPT_HEADER_DOMAIN_ID;
}
