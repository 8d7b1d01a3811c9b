#pragma once

// Test certificates: EC P-256 keys, X.509 v3 certificates signed with SHA-256 and
// certificate chains, made in memory and handed out as PEM text in an Arena. Every
// certificate gets a fresh key, a random serial number (from the calling thread's
// deterministicRandom()) and a validity relative to the moment it is signed.
//
// A failed OpenSSL step traces a SevWarnAlways "MkCertOrKeyError" (suppressed for 10
// seconds; "Line", "Condition" and, when queued, "OpenSSLError"), empties OpenSSL's
// error queue and throws tls_error. No shared state: any thread may call anything here.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <variant>

#include "flow/Arena.h"
#include "flow/Optional.h"
#include "flow/PKey.h"

typedef struct x509_st X509;

namespace mkcert {

// The side a chain is made for.
enum class ESide : int { Server = 0, Client = 1 };

// What one certificate of a chain is. Alternatives 0-2 are the server side, 3-5 the
// client side; an intermediate carries its position in the chain (1 = just above the leaf).
class CertKind {
public:
    struct ServerRoot {};
    struct ServerIntermediate {
        unsigned level = 0;
    };
    struct ServerLeaf {};
    struct ClientRoot {};
    struct ClientIntermediate {
        unsigned level = 0;
    };
    struct ClientLeaf {};
    using Value =
        std::variant<ServerRoot, ServerIntermediate, ServerLeaf, ClientRoot, ClientIntermediate, ClientLeaf>;

    template <class Alternative>
    CertKind(Alternative alt) : value(alt) {}

    // 0 to 5, as listed above.
    size_t index() const noexcept { return value.index(); }
    bool isServerSide() const noexcept { return index() <= 2; }
    bool isRoot() const noexcept { return index() == 0 || index() == 3; }
    bool isIntermediate() const noexcept { return index() == 1 || index() == 4; }
    bool isLeaf() const noexcept { return index() == 2 || index() == 5; }

    // prefix + " Server"/" Client", then " Root", " Intermediate <level>" or nothing (a
    // leaf), copied into `arena`.
    StringRef getCommonName(StringRef prefix, Arena& arena) const;

    Value value;
};

// One name/value pair: a subject attribute ("countryName", "DE") or an X.509v3
// extension in OpenSSL's configuration syntax ("basicConstraints", "critical, CA:TRUE").
struct Asn1EntryRef {
    StringRef field;
    StringRef bytes;
};

// What one certificate is to be; its memory belongs to the arena it was made in.
struct CertSpecRef {
    int64_t serialNumber = 0;
    // Seconds relative to the moment of signing.
    int64_t offsetNotBefore = 0;
    int64_t offsetNotAfter = 0;
    VectorRef<Asn1EntryRef> subject;
    VectorRef<Asn1EntryRef> extensions;

    // The standard certificate description of a kind: serial in [0, 10^10), valid for 365 days from signing,
    // subject C=DE, L=Berlin, O=Ryxstore, CN=kind.getCommonName("RYX Testing Services"),
    // and the extensions of a leaf (5), an intermediate (4) or a root (3).
    static CertSpecRef make(Arena& arena, CertKind kind);
};

struct CertAndKeyNative;

// A certificate and its private key as PEM texts in an arena. Both empty: no certificate.
struct CertAndKeyRef {
    StringRef certPem;
    StringRef keyPem;

    bool empty() const noexcept { return certPem.empty() && keyPem.empty(); }

    // A certificate made from `certSpec` and signed by `issuer` (self-signed when `issuer` is
    // empty), written into `arena`; the key PEM is encrypted when `password` is not empty.
    // An issuer with only one of its texts is an internal_error; tls_error on failure.
    static CertAndKeyRef make(Arena& arena, CertSpecRef certSpec, CertAndKeyRef issuer, StringRef password = StringRef());
};

// The same pair as OpenSSL objects.
struct CertAndKeyNative {
    std::shared_ptr<X509> cert;
    PrivateKey privateKey;

    bool valid() const noexcept { return cert && privateKey.nativeHandle(); }
    bool null() const noexcept { return !cert && !privateKey.nativeHandle(); }

    // Both texts empty: the null pair. Both present: the parsed pair (the key read as PEM, so
    // an encrypted key fails with pkey_decode_error). One of them empty: internal_error.
    static CertAndKeyNative fromPem(CertAndKeyRef pem);
    // The null pair: an empty pair. A valid pair: its PEM texts in `arena`, the key encrypted
    // when `password` is not empty. Half a pair: internal_error.
    CertAndKeyRef toPem(Arena& arena, StringRef password = StringRef()) const;
};

// A new key on the NIST P-256 curve. tls_error on failure.
PrivateKey makeEcP256();
// A new 4096-bit RSA key. tls_error on failure.
PrivateKey makeRsa4096Bit();

// Builds and signs one certificate with a new P-256 key. A null issuer makes it
// self-signed; an issuer that is neither valid nor null is an internal_error. An
// extension name OpenSSL does not know traces "MkCertInvalidExtName" ("Name") and
// throws tls_error.
CertAndKeyNative makeCertNative(CertSpecRef certSpec, CertAndKeyNative issuer);

// The specs of a chain, leaf first: the leaf, intermediates 1 .. length-2, the root.
// Length 0: empty; length 1: the leaf only.
VectorRef<CertSpecRef> makeCertChainSpec(Arena& arena, unsigned length, ESide side);

// A chain from `specs` (not empty: internal_error), leaf at index 0, keys without a
// password. Without `rootAuthority` the last description is self-signed and each earlier one is
// signed by the next; with it, the last description is signed by the authority and the result
// ends with a copy of the authority.
VectorRef<CertAndKeyRef> makeCertChain(Arena& arena,
                                       VectorRef<CertSpecRef> specs,
                                       Optional<CertAndKeyRef> rootAuthority);
// The standard chain of a length and a side (length 0: empty).
VectorRef<CertAndKeyRef> makeCertChain(Arena& arena, unsigned length, ESide side);

// The certificate PEMs of a chain in chain order, joined without separators.
StringRef concatCertChain(Arena& arena, VectorRef<CertAndKeyRef> chain);

// A self-signed server-leaf certificate whose key PEM is encrypted with `password`.
CertAndKeyRef makePasswCert(Arena& arena, StringRef password);

// One PEM certificate (the first in `pem`); empty text is an internal_error, unreadable
// text is tls_error.
std::shared_ptr<X509> readX509CertPem(StringRef pem);
// The certificate as PEM text in `arena`.
StringRef writeX509CertPem(Arena& arena, const std::shared_ptr<X509>& nativeCert);

// OpenSSL's human-readable dump of a certificate.
void printCert(FILE* out, StringRef certPem);
// The key's algorithm and public half only: a dump of the private half would put the
// secret into a log or terminal.
void printPrivateKey(FILE* out, StringRef privateKeyPem);

} // namespace mkcert
