/*
 * Generates test keys and X.509 certificates with OpenSSL and moves them between native handles
 * and arena-held PEM text. CertSpecRef::make picks subject fields and extensions by certificate
 * kind, makeCertNative turns one spec into a certificate signed by an issuer or by itself, and
 * makeCertChain builds a whole chain from the root end down to the leaf. Each OpenSSL step goes
 * through OSSL_CHECK: a failure traces the step and throws tls_error. Natives own their OpenSSL
 * objects through smart pointers, so a throw frees everything made so far.
 */
#include "flow/MkCert.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "flow/Error.h"
#include "flow/IRandom.h"
#include "flow/Trace.h"

namespace mkcert {

namespace {

// Never returns. The event sits in its own block so that it is logged before the error queue is
// cleared and before the throw.
[[noreturn]] void traceAndThrow(const char* condition, int line) {
    {
        TraceEvent evt(SevWarnAlways, "MkCertOrKeyError");
        // Repeats of this event are suppressed for 10 seconds, so a failure that keeps happening
        // does not flood the trace.
        evt.suppressFor(10.0, true);
        evt.detail("Line", line).detail("Condition", std::string(condition));
        // ERR_get_error takes only the oldest queued code. A zero means OpenSSL queued nothing,
        // and the event then has no OpenSSL detail.
        unsigned long code = ERR_get_error();
        if (code != 0) {
            char text[256];
            // The text is cut to fit the 256-byte buffer, terminator included.
            ERR_error_string_n(code, text, sizeof(text));
            evt.detail("OpenSSLError", std::string(text));
        }
    }
    // The queue is per thread; a leftover entry would be blamed for a later failure.
    ERR_clear_error();
    throw tls_error();
}

// Each failing OpenSSL step names itself: the condition text and its line.
#define OSSL_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            traceAndThrow(#condition, __LINE__);                                                                       \
    } while (false)

// These deleters let unique_ptr free OpenSSL objects on every exit, including the throws from
// OSSL_CHECK.
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The shared_ptr takes ownership of x, and X509_free runs when the last copy goes.
std::shared_ptr<X509> adoptCert(X509* x) {
    return std::shared_ptr<X509>(x, &X509_free);
}

// Hands a freshly generated key to PrivateKey through DER; the DER is secret, so both
// copies of it are wiped.
PrivateKey privateKeyFromGenerated(EVP_PKEY* key) {
    // A null output pointer only measures the DER. The second call below writes it and advances
    // cursor, so its length must match this one.
    int len = i2d_PrivateKey(key, nullptr);
    ASSERT(len > 0);
    Arena arena;
    // The buffer lives in a local arena that ends when this function returns, so the PrivateKey is
    // built from it before then.
    uint8_t* der = new (arena, IsSecureMem::True) uint8_t[len];
    uint8_t* cursor = der;
    OSSL_CHECK(len == ::i2d_PrivateKey(key, &cursor));
    return PrivateKey(DerEncoded{}, StringRef(der, len));
}

// Never prompts for a pass phrase; certificates are not encrypted anyway.
int refusePassword(char*, int, int, void*) {
    // Returning 0 tells OpenSSL that no pass phrase is available, so an encrypted PEM fails to
    // read instead of prompting.
    return 0;
}

// Copies the bytes into the arena, so the result outlives the std::string.
StringRef copyText(Arena& arena, const std::string& text) {
    return StringRef(arena, StringRef(text));
}

} // namespace

// Works in two stages: parameters for the named curve P-256, then a key generated from those
// parameters. Each raw result is adopted at once, so it is freed if a later check throws.
PrivateKey makeEcP256() {
    PkeyCtxPtr pctx(::EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    OSSL_CHECK(pctx);
    OSSL_CHECK(0 < ::EVP_PKEY_paramgen_init(pctx.get()));
    OSSL_CHECK(0 < ::EVP_PKEY_CTX_set_ec_paramgen_curve_nid(pctx.get(), NID_X9_62_prime256v1));
    EVP_PKEY* paramsRaw = nullptr;
    OSSL_CHECK(0 < ::EVP_PKEY_paramgen(pctx.get(), &paramsRaw));
    PkeyPtr params(paramsRaw);
    PkeyCtxPtr kctx(::EVP_PKEY_CTX_new(params.get(), nullptr));
    OSSL_CHECK(kctx);
    OSSL_CHECK(0 < ::EVP_PKEY_keygen_init(kctx.get()));
    EVP_PKEY* keyRaw = nullptr;
    OSSL_CHECK(0 < ::EVP_PKEY_keygen(kctx.get(), &keyRaw));
    PkeyPtr key(keyRaw);
    return privateKeyFromGenerated(key.get());
}

// RSA needs no parameter step. The bit count must be set after keygen_init, which resets the
// context.
PrivateKey makeRsa4096Bit() {
    PkeyCtxPtr kctx(::EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    OSSL_CHECK(kctx);
    OSSL_CHECK(0 < ::EVP_PKEY_keygen_init(kctx.get()));
    OSSL_CHECK(0 < ::EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), 4096));
    EVP_PKEY* keyRaw = nullptr;
    OSSL_CHECK(0 < ::EVP_PKEY_keygen(kctx.get(), &keyRaw));
    PkeyPtr key(keyRaw);
    return privateKeyFromGenerated(key.get());
}

// The prefix plus the side, plus " Root" or " Intermediate <level>"; leaves get no suffix. For
// example, "RYX Testing Services" with a server intermediate of level 2 gives "RYX Testing
// Services Server Intermediate 2".
StringRef CertKind::getCommonName(StringRef prefix, Arena& arena) const {
    std::string name = prefix.toString();
    name += isServerSide() ? " Server" : " Client";
    if (isRoot()) {
        name += " Root";
    } else if (isIntermediate()) {
        // Variant index 1 is the server intermediate; any other intermediate is read as the client
        // one.
        unsigned level = index() == 1 ? std::get<ServerIntermediate>(value).level
                                      : std::get<ClientIntermediate>(value).level;
        name += " Intermediate " + std::to_string(level);
    }
    return copyText(arena, name);
}

// The serial is drawn from deterministicRandom, so a seeded run repeats it. Validity runs from now
// for 60*60*24*365 = 31536000 seconds. Leaves get CA:FALSE with server and client auth. CA
// certificates get keyCertSign and cRLSign, and among them only intermediates get an authority key
// identifier.
CertSpecRef CertSpecRef::make(Arena& arena, CertKind kind) {
    CertSpecRef certSpec;
    certSpec.serialNumber = deterministicRandom()->randomInt64(0, 10000000000LL);
    certSpec.offsetNotBefore = 0;
    certSpec.offsetNotAfter = 60 * 60 * 24 * 365;
    certSpec.subject.push_back(arena, { "countryName"_sr, "DE"_sr });
    certSpec.subject.push_back(arena, { "localityName"_sr, "Berlin"_sr });
    certSpec.subject.push_back(arena, { "organizationName"_sr, "Ryxstore"_sr });
    certSpec.subject.push_back(arena, { "commonName"_sr, kind.getCommonName("RYX Testing Services"_sr, arena) });
    if (kind.isLeaf()) {
        certSpec.extensions.push_back(arena, { "basicConstraints"_sr, "critical, CA:FALSE"_sr });
        certSpec.extensions.push_back(arena, { "keyUsage"_sr, "critical, digitalSignature, keyEncipherment"_sr });
        certSpec.extensions.push_back(arena, { "extendedKeyUsage"_sr, "serverAuth, clientAuth"_sr });
        certSpec.extensions.push_back(arena, { "subjectKeyIdentifier"_sr, "hash"_sr });
        certSpec.extensions.push_back(arena, { "authorityKeyIdentifier"_sr, "keyid, issuer"_sr });
    } else {
        certSpec.extensions.push_back(arena, { "basicConstraints"_sr, "critical, CA:TRUE"_sr });
        certSpec.extensions.push_back(arena, { "keyUsage"_sr, "critical, digitalSignature, keyCertSign, cRLSign"_sr });
        certSpec.extensions.push_back(arena, { "subjectKeyIdentifier"_sr, "hash"_sr });
        if (kind.isIntermediate())
            certSpec.extensions.push_back(arena, { "authorityKeyIdentifier"_sr, "keyid, issuer"_sr });
    }
    return certSpec;
}

// Each call makes a fresh P-256 key. A null issuer means the certificate is self-signed: its
// issuer name is its own subject and its own key signs it.
CertAndKeyNative makeCertNative(CertSpecRef certSpec, CertAndKeyNative issuer) {
    ASSERT(issuer.valid() || issuer.null());
    const bool selfSigned = issuer.null();
    PrivateKey key = makeEcP256();

    auto cert = adoptCert(::X509_new());
    X509* x = cert.get();
    OSSL_CHECK(x);
    // X.509 versions count from zero, so 2 means v3, which extensions require.
    OSSL_CHECK(0 < ::X509_set_version(x, 2));
    OSSL_CHECK(0 < ::ASN1_INTEGER_set_int64(::X509_get_serialNumber(x), certSpec.serialNumber));
    // One clock reading for both bounds: two readings could straddle a second and make the
    // validity a second longer than asked.
    time_t now = ::time(nullptr);
    OSSL_CHECK(::X509_time_adj(::X509_getm_notBefore(x), static_cast<long>(certSpec.offsetNotBefore), &now));
    OSSL_CHECK(::X509_time_adj(::X509_getm_notAfter(x), static_cast<long>(certSpec.offsetNotAfter), &now));
    // The public key goes in before the extensions, because subjectKeyIdentifier "hash" is
    // computed from it.
    OSSL_CHECK(0 < ::X509_set_pubkey(x, key.nativeHandle()));

    X509_NAME* name = ::X509_get_subject_name(x);
    OSSL_CHECK(name);
    for (const Asn1EntryRef& entry : certSpec.subject) {
        std::string field = entry.field.toString();
        OSSL_CHECK(0 < ::X509_NAME_add_entry_by_txt(
                           name, field.c_str(), MBSTRING_ASC, entry.bytes.begin(), entry.bytes.size(), -1, 0));
    }
    // The issuer name is copied from the issuer certificate's subject, which is what chain
    // verification matches.
    OSSL_CHECK(0 < ::X509_set_issuer_name(x, selfSigned ? name : ::X509_get_subject_name(issuer.cert.get())));

    // The context names the issuer and the subject, so authorityKeyIdentifier "keyid, issuer" is
    // filled from the issuer certificate.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    ::X509V3_set_ctx(&ctx, selfSigned ? x : issuer.cert.get(), x, nullptr, nullptr, 0);
    for (const Asn1EntryRef& entry : certSpec.extensions) {
        std::string field = entry.field.toString();
        std::string bytes = entry.bytes.toString();
        int nid = ::OBJ_txt2nid(field.c_str());
        if (nid == NID_undef) {
            ERR_clear_error();
            TraceEvent(SevWarnAlways, "MkCertInvalidExtName").suppressFor(10.0, true).detail("Name", field);
            throw tls_error();
        }
        X509_EXTENSION* ext = ::X509V3_EXT_nconf_nid(nullptr, &ctx, nid, bytes.c_str());
        OSSL_CHECK(ext);
        // The extension is freed before the check, so a failed add does not leak it.
        int added = ::X509_add_ext(x, ext, -1);
        ::X509_EXTENSION_free(ext);
        OSSL_CHECK(0 < added);
    }

    EVP_PKEY* signer = selfSigned ? key.nativeHandle() : issuer.privateKey.nativeHandle();
    // Signing comes last, so the SHA-256 signature covers every field set above.
    OSSL_CHECK(0 < ::X509_sign(x, signer, ::EVP_sha256()));

    CertAndKeyNative result;
    result.cert = std::move(cert);
    result.privateKey = std::move(key);
    return result;
}

// An empty pair gives a null native. A pair with only one half present fails the assertion.
CertAndKeyNative CertAndKeyNative::fromPem(CertAndKeyRef pem) {
    CertAndKeyNative result;
    if (pem.empty())
        return result;
    ASSERT(!pem.certPem.empty() && !pem.keyPem.empty());
    result.cert = readX509CertPem(pem.certPem);
    result.privateKey = PrivateKey(PemEncoded{}, pem.keyPem);
    return result;
}

// A null native gives an empty pair. The key PEM is written with the given password.
CertAndKeyRef CertAndKeyNative::toPem(Arena& arena, StringRef password) const {
    CertAndKeyRef result;
    if (null())
        return result;
    ASSERT(valid());
    result.certPem = writeX509CertPem(arena, cert);
    result.keyPem = privateKey.writePem(arena, password);
    return result;
}

CertAndKeyRef CertAndKeyRef::make(Arena& arena, CertSpecRef certSpec, CertAndKeyRef issuer, StringRef password) {
    // The issuer's PEM is parsed again on every call.
    return makeCertNative(certSpec, CertAndKeyNative::fromPem(issuer)).toPem(arena, password);
}

// Specs go leaf first and root last. For server side, length 3 gives ServerLeaf,
// ServerIntermediate{1}, ServerRoot; length 2 gives leaf and root; length 1 gives a lone leaf,
// which is made self-signed.
VectorRef<CertSpecRef> makeCertChainSpec(Arena& arena, unsigned length, ESide side) {
    VectorRef<CertSpecRef> specs;
    if (length == 0)
        return specs;
    const bool server = side == ESide::Server;
    specs.push_back(arena,
                    CertSpecRef::make(arena, server ? CertKind(CertKind::ServerLeaf{}) : CertKind(CertKind::ClientLeaf{})));
    for (unsigned i = 1; i + 1 < length; i++) {
        CertKind kind = server ? CertKind(CertKind::ServerIntermediate{ i }) : CertKind(CertKind::ClientIntermediate{ i });
        specs.push_back(arena, CertSpecRef::make(arena, kind));
    }
    if (length > 1)
        specs.push_back(arena,
                        CertSpecRef::make(arena, server ? CertKind(CertKind::ServerRoot{}) : CertKind(CertKind::ClientRoot{})));
    return specs;
}

// Certificates are made from the last spec backwards, and each one becomes the issuer of the one
// before it. For example, 3 specs with an authority give a total of 4: chain[3] is the authority,
// chain[2] is signed by it, and chain[0] is signed by chain[1].
VectorRef<CertAndKeyRef> makeCertChain(Arena& arena,
                                       VectorRef<CertSpecRef> specs,
                                       Optional<CertAndKeyRef> rootAuthority) {
    ASSERT(!specs.empty());
    const int n = specs.size();
    const int total = n + (rootAuthority.present() ? 1 : 0);
    VectorRef<CertAndKeyRef> chain;
    chain.resize(arena, total);
    CertAndKeyNative issuer;
    if (rootAuthority.present()) {
        const CertAndKeyRef& ca = rootAuthority.get();
        CertAndKeyRef copy;
        // The authority's PEM bytes are copied into the caller's arena, so the result does not
        // depend on the caller's memory.
        if (!ca.certPem.empty())
            copy.certPem = StringRef(arena, ca.certPem);
        if (!ca.keyPem.empty())
            copy.keyPem = StringRef(arena, ca.keyPem);
        chain[n] = copy;
        issuer = CertAndKeyNative::fromPem(ca);
    }
    for (int i = n - 1; i >= 0; i--) {
        CertAndKeyNative made = makeCertNative(specs[i], issuer);
        chain[i] = made.toPem(arena);
        issuer = std::move(made);
    }
    return chain;
}

VectorRef<CertAndKeyRef> makeCertChain(Arena& arena, unsigned length, ESide side) {
    if (length == 0)
        return VectorRef<CertAndKeyRef>();
    // The scratch arena holds the specs only while the chain is made; the PEMs land in the
    // caller's arena.
    Arena scratch;
    return makeCertChain(arena, makeCertChainSpec(scratch, length, side), Optional<CertAndKeyRef>());
}

// Joins the certificate PEMs in chain order, leaf first. Entries with no certificate are skipped,
// and an all-empty chain gives an empty StringRef.
StringRef concatCertChain(Arena& arena, VectorRef<CertAndKeyRef> chain) {
    int64_t total = 0;
    for (const CertAndKeyRef& entry : chain)
        total += entry.certPem.size();
    // The sum is made in 64 bits and checked against INT_MAX before it is narrowed to int.
    ASSERT(total < INT_MAX);
    const int len = static_cast<int>(total);
    if (len == 0)
        return StringRef();
    uint8_t* out = new (arena) uint8_t[len];
    int offset = 0;
    for (const CertAndKeyRef& entry : chain) {
        if (entry.certPem.empty())
            continue;
        memcpy(out + offset, entry.certPem.begin(), static_cast<size_t>(entry.certPem.size()));
        offset += entry.certPem.size();
    }
    ASSERT(offset == len);
    return StringRef(out, len);
}

// Makes a self-signed server leaf whose key PEM is protected by the password.
CertAndKeyRef makePasswCert(Arena& arena, StringRef password) {
    CertSpecRef certSpec = CertSpecRef::make(arena, CertKind(CertKind::ServerLeaf{}));
    return CertAndKeyRef::make(arena, certSpec, CertAndKeyRef(), password);
}

std::shared_ptr<X509> readX509CertPem(StringRef pem) {
    ASSERT(!pem.empty());
    // The memory BIO reads the pem bytes in place, so they must stay valid until the read returns.
    BioPtr mem(::BIO_new_mem_buf(pem.begin(), pem.size()));
    OSSL_CHECK(mem);
    X509* x = ::PEM_read_bio_X509(mem.get(), nullptr, &refusePassword, nullptr);
    OSSL_CHECK(x);
    return adoptCert(x);
}

StringRef writeX509CertPem(Arena& arena, const std::shared_ptr<X509>& nativeCert) {
    ASSERT(nativeCert != nullptr);
    BioPtr mem(::BIO_new(::BIO_s_mem()));
    OSSL_CHECK(mem);
    OSSL_CHECK(0 < ::PEM_write_bio_X509(mem.get(), nativeCert.get()));
    char* data = nullptr;
    // The data points into the BIO's own buffer, which is freed with mem, so it is copied into the
    // arena first.
    long len = BIO_get_mem_data(mem.get(), &data);
    ASSERT(len > 0);
    ASSERT(len < INT_MAX);
    uint8_t* out = new (arena) uint8_t[len];
    memcpy(out, data, static_cast<size_t>(len));
    return StringRef(out, static_cast<int>(len));
}

void printCert(FILE* out, StringRef certPem) {
    auto cert = readX509CertPem(certPem);
    OSSL_CHECK(0 < ::X509_print_fp(out, cert.get()));
}

// Prints only the public half of the key.
void printPrivateKey(FILE* out, StringRef privateKeyPem) {
    PrivateKey key(PemEncoded{}, privateKeyPem);
    BioPtr bio(::BIO_new_fp(out, BIO_NOCLOSE));
    OSSL_CHECK(bio);
    OSSL_CHECK(0 < ::EVP_PKEY_print_public(bio.get(), key.nativeHandle(), 0, nullptr));
}

} // namespace mkcert
