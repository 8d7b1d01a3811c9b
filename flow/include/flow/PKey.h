#pragma once

// Private and public keys over OpenSSL's EVP_PKEY: read from PEM or DER, written
// back into an Arena, signing and verifying byte strings. Only RSA and EC keys
// can be held. Every OpenSSL failure is traced (SevWarnAlways, suppressed for 10
// seconds per type on the network thread) with "OpenSSLError" when the library
// queued one, then raised as pkey_decode_error, pkey_encode_error or
// digital_signature_ops_error. OpenSSL's thread-local error queue is left empty
// after every failure, so a later unrelated call never reads a stale error.
//
// Keys are immutable after construction and shared between copies through an
// atomic count: any thread may use them, several at once.

#include <memory>

#include "flow/Arena.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;

enum class PKeyAlgorithm : int {
    UNSUPPORTED = 0,
    RSA = 1,
    EC = 2,
};

// "UNSUPPORTED", "RSA" or "EC"; a static text.
StringRef pkeyAlgorithmName(PKeyAlgorithm alg);

// Select the input format of a key constructor.
struct PemEncoded {};
struct DerEncoded {};

// Shared helpers of PublicKey and PrivateKey. `key` must not be null (internal_error).
// The public half of `key` as SubjectPublicKeyInfo PEM or DER, in `arena`; pkey_encode_error on failure.
StringRef doWritePublicKeyPem(Arena& arena, EVP_PKEY* key);
StringRef doWritePublicKeyDer(Arena& arena, EVP_PKEY* key);
// True exactly when `signature` is a valid signature of `data` under `key` with `digest`.
// A malformed or wrong signature is false, not an error; digital_signature_ops_error only
// when a digest context cannot be set up.
bool doVerifyStringSignature(StringRef data, StringRef signature, const EVP_MD& digest, EVP_PKEY* key);

class PublicKey {
public:
    // Holds no key; every operation but copying is an internal_error.
    PublicKey() = default;
    // Reads a SubjectPublicKeyInfo PEM text (the first one in `pem`). Empty input is an
    // internal_error; unreadable input traces "PemMemBioInitError" or "PemReadPublicKeyError" and
    // throws pkey_decode_error; a key that is neither RSA nor EC traces "UnsupportedPKeyAlgorithm"
    // ("Algorithm") and throws pkey_decode_error.
    PublicKey(PemEncoded, StringRef pem);
    // The same for DER; the read failure is "DerReadPublicKeyError".
    PublicKey(DerEncoded, StringRef der);

    PKeyAlgorithm algorithm() const;
    StringRef algorithmName() const { return pkeyAlgorithmName(algorithm()); }

    // The key as PEM or DER, in `arena`. pkey_encode_error on failure.
    StringRef writePem(Arena& arena) const;
    StringRef writeDer(Arena& arena) const;

    // See doVerifyStringSignature.
    bool verify(StringRef data, StringRef signature, const EVP_MD& digest) const;

    // The underlying key, owned by this handle (and its copies); null when empty.
    EVP_PKEY* nativeHandle() const noexcept { return ptr.get(); }

private:
    std::shared_ptr<EVP_PKEY> ptr;
};

class PrivateKey {
public:
    // Holds no key; every operation but copying is an internal_error.
    PrivateKey() = default;
    // Reads a private key from PEM text. An encrypted key cannot be read here: no password is
    // asked for (never on a terminal), and it fails like any unreadable text. Empty input is an
    // internal_error; failures trace "PrivateKeyDecodeInitError" or "PemReadPrivateKeyError", or
    // "UnsupportedPKeyAlgorithm" ("Algorithm"), and throw pkey_decode_error.
    PrivateKey(PemEncoded, StringRef pem);
    // Reads a DER private key of any supported algorithm; the read failure is
    // "DerReadPrivateKeyError".
    PrivateKey(DerEncoded, StringRef der);

    PKeyAlgorithm algorithm() const;
    StringRef algorithmName() const { return pkeyAlgorithmName(algorithm()); }

    // The key as PEM in `arena`: plain with an empty password, else encrypted with AES-256-CBC
    // under `password`. The text lies in wiped-on-release arena memory. pkey_encode_error on failure.
    StringRef writePem(Arena& arena, StringRef password = StringRef()) const;
    // The key as DER in `arena` (wiped-on-release memory). pkey_encode_error on failure.
    StringRef writeDer(Arena& arena) const;
    // The public half, exactly as PublicKey::writePem / writeDer.
    StringRef writePublicKeyPem(Arena& arena) const;
    StringRef writePublicKeyDer(Arena& arena) const;

    // The signature of `data` with `digest`, in `arena`. digital_signature_ops_error on failure
    // (a failed final step leaves its allocation in the arena).
    StringRef sign(Arena& arena, StringRef data, const EVP_MD& digest) const;
    // As PublicKey::verify on the public half.
    bool verify(StringRef data, StringRef signature, const EVP_MD& digest) const;

    // The matching public key.
    PublicKey toPublic() const;

    // The underlying key, owned by this handle (and its copies); null when empty.
    EVP_PKEY* nativeHandle() const noexcept { return ptr.get(); }

private:
    std::shared_ptr<EVP_PKEY> ptr;
};
