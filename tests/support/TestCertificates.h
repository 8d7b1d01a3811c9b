#pragma once

// Certificates and keys made at run time for the key and TLS tests: authorities,
// intermediates and leaves with chosen subjects, subject-alternative names and
// validity, plus keys of algorithms the runtime refuses. Nothing here is committed
// material: every call makes fresh EC P-256 keys (signatures SHA-256). Any thread;
// failures throw std::runtime_error naming the OpenSSL step.
//
// A "wrong CA" is simply a second makeAuthority(): a leaf it signs does not verify
// against the first.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testcerts {

// A certificate and its private key, both PEM; the key is not encrypted.
struct CertAndKey {
    std::string certPem;
    std::string keyPem;
};

// One subject-alternative-name entry.
struct SanEntry {
    enum class Kind { Dns, Ip, DirName, Email, Uri };
    Kind kind;
    // Dns, Email, Uri: the text. Ip: IPv4 or IPv6 text ("127.0.0.1", "::1").
    // DirName: "CN=name,O=org" (short or long attribute names, comma-separated, no escapes).
    std::string value;
};

inline constexpr int64_t secondsPerDay = 24 * 60 * 60;

struct CertOptions {
    // Subject entries in order; a field may repeat (two common names).
    std::vector<std::pair<std::string, std::string>> subject{ { "CN", "flow test" } };
    // In order; no subjectAltName extension when empty.
    std::vector<SanEntry> subjectAltNames;
    // Validity, seconds relative to now. The default starts a minute back so that a
    // peer whose clock lags a little still accepts it.
    int64_t notBeforeOffset = -60;
    int64_t notAfterOffset = 365 * secondsPerDay;
    // An authority: CA:TRUE, keyCertSign/cRLSign. Otherwise a leaf usable for server and
    // client authentication.
    bool isAuthority = false;
};

// A certificate per `options`, signed by `issuer`, or self-signed when `issuer` is null.
CertAndKey makeCert(const CertOptions& options, const CertAndKey* issuer = nullptr);

// A self-signed authority with the subject CN=`commonName`, O=flow tests.
CertAndKey makeAuthority(const std::string& commonName);
// An intermediate authority signed by `issuer`.
CertAndKey makeIntermediate(const CertAndKey& issuer, const std::string& commonName);
// A leaf signed by `issuer`: subject C=DE, O=flow tests, CN=`commonName`, with the given names.
CertAndKey makeLeaf(const CertAndKey& issuer, const std::string& commonName, std::vector<SanEntry> sans = {});
// A leaf that expired a day ago (valid from two days ago).
CertAndKey makeExpiredLeaf(const CertAndKey& issuer, const std::string& commonName);
// A leaf whose subject holds two CN entries, `first` then `second`.
CertAndKey makeLeafWithTwoCommonNames(const CertAndKey& issuer, const std::string& first, const std::string& second);
// A leaf whose subjectAltName lists a DirName (CN=`dirCommonName`) before DNS:`dnsName`.
CertAndKey makeLeafWithDirNameBeforeDns(const CertAndKey& issuer,
                                        const std::string& dirCommonName,
                                        const std::string& dnsName);
// A leaf with one IP subjectAltName per address text (IPv4 or IPv6).
CertAndKey makeLeafWithIpSans(const CertAndKey& issuer, const std::vector<std::string>& addresses);

// The PEM texts of a chain to present: the leaf, then each intermediate in order.
std::string chainPem(const CertAndKey& leaf, const std::vector<const CertAndKey*>& intermediates = {});

// A key pair as PEM: PKCS#8 private key and SubjectPublicKeyInfo public key.
struct KeyPairPem {
    std::string privatePem;
    std::string publicPem;
};
// Keys of algorithms the runtime does not hold. DSA parameters take a while to make, so the
// DSA pair is made once per process and shared.
KeyPairPem dsaKeyPair();
KeyPairPem ed25519KeyPair();
// An RSA pair of `bits` bits (2048 unless asked otherwise: quick enough for tests).
KeyPairPem rsaKeyPair(int bits = 2048);
// A P-256 pair.
KeyPairPem ecP256KeyPair();

// `privatePem` encrypted with AES-256-CBC under `password`: as PKCS#8 ("ENCRYPTED PRIVATE
// KEY"), or in the algorithm's traditional form with "Proc-Type: 4,ENCRYPTED" headers.
std::string encryptPrivateKeyPem(const std::string& privatePem, const std::string& password, bool traditional = false);

} // namespace testcerts
