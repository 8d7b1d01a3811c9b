#pragma once

// Encryption-mode helpers: cipher modes by name, the text keys under which
// encryption details are traced, encryption-header authentication tokens
// (modes, algorithms, sizes, validity, random choices for randomised knobs)
// and the reserved encryption domains. Pure functions except where noted.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "flow/Optional.h"

// Encryption cipher modes, as named by `encryptModeFromString`.
enum EncryptCipherMode : int {
    ENCRYPT_CIPHER_MODE_NONE = 0, // "NONE"
    ENCRYPT_CIPHER_MODE_AES_256_CTR = 1, // "AES-256-CTR"
};

// Encryption-header authentication-token modes. 0, 1 and 2 are valid; other
// values can be stored and are reported invalid.
enum EncryptAuthTokenMode : int {
    ENCRYPT_HEADER_AUTH_TOKEN_MODE_NONE = 0,
    ENCRYPT_HEADER_AUTH_TOKEN_MODE_SINGLE = 1,
    ENCRYPT_HEADER_AUTH_TOKEN_MODE_MULTI = 2,
};

// Token algorithms. 0, 1 (32-byte token) and 2 (16-byte token) are valid.
enum EncryptAuthTokenAlgo : int {
    ENCRYPT_HEADER_AUTH_TOKEN_ALGO_NONE = 0,
    ENCRYPT_HEADER_AUTH_TOKEN_ALGO_HMAC_SHA = 1,
    ENCRYPT_HEADER_AUTH_TOKEN_ALGO_AES_CMAC = 2,
};

// Reserved encryption domain identifiers.
constexpr int64_t SYSTEM_KEYSPACE_ENCRYPT_DOMAIN_ID = -2;
constexpr int64_t ENCRYPT_HEADER_DOMAIN_ID = -3;
constexpr int64_t DEFAULT_ENCRYPT_DOMAIN_ID = -4;

// Each file that includes this header holds its own copy, built during its
// static initialisation.
static const std::unordered_set<int64_t> ENCRYPT_CIPHER_SYSTEM_DOMAINS = { SYSTEM_KEYSPACE_ENCRYPT_DOMAIN_ID,
                                                                           ENCRYPT_HEADER_DOMAIN_ID };
static const std::unordered_set<int64_t> ENCRYPT_CIPHER_DETAULT_DOMAINS = { SYSTEM_KEYSPACE_ENCRYPT_DOMAIN_ID,
                                                                            ENCRYPT_HEADER_DOMAIN_ID,
                                                                            DEFAULT_ENCRYPT_DOMAIN_ID };

// 0 for exactly "NONE", 1 for exactly "AES-256-CTR" (letter case matters). Any
// other text writes a SevInfo "EncryptModeFromString" event (Mode) and throws
// `not_implemented`.
EncryptCipherMode encryptModeFromString(const std::string& mode);

// "<prefix>.<domainId>.<baseCipherId>" with a cipher id, else
// "<prefix>.<domainId>" (signed and unsigned decimals).
std::string getEncryptDbgTraceKey(std::string_view prefix,
                                  int64_t domainId,
                                  Optional<uint64_t> baseCipherId = Optional<uint64_t>());
// "<prefix>.<domainId>.<baseCipherId>.<refreshAt>.<expireAt>".
std::string getEncryptDbgTraceKeyWithTS(std::string_view prefix,
                                        int64_t domainId,
                                        uint64_t baseCipherId,
                                        int64_t refreshAt,
                                        int64_t expireAt);

// 32 for algorithm 1, 16 for algorithm 2; any other value throws `not_implemented`.
int getEncryptHeaderAuthTokenSize(int algo);

// The value, taken as unsigned, is below 3.
bool isEncryptHeaderAuthTokenModeValid(EncryptAuthTokenMode mode);
bool isEncryptHeaderAuthTokenAlgoValid(EncryptAuthTokenAlgo algo);
// Both valid, and either both 0 or both non-zero.
bool isEncryptHeaderAuthTokenDetailsValid(EncryptAuthTokenMode mode, EncryptAuthTokenAlgo algo);

// 0 for mode 0; otherwise the knob ENCRYPT_HEADER_AUTH_TOKEN_ALGO. When that
// knob is 0, writes a SevWarn "AuthTokenAlgoMisconfiguration" event (Algo,
// Mode) and throws `not_implemented`; an invalid pair is an internal error
// ("isEncryptHeaderAuthTokenDetailsValid(mode, algo)").
EncryptAuthTokenAlgo getAuthTokenAlgoFromMode(EncryptAuthTokenMode mode);

// One draw of the calling thread's deterministicRandom(): mode 0 below 0.5, else 1.
EncryptAuthTokenMode getRandomAuthTokenMode();
// One draw: algorithm 2 below 0.5, else 1.
EncryptAuthTokenAlgo getRandomAuthTokenAlgo();

// True for -2, -3 and -4 only.
bool isReservedEncryptDomain(int64_t domainId);
// True for -3 only.
bool isEncryptHeaderDomain(int64_t domainId);
