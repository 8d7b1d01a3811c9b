/*
 * Builds X.509 certificates and PEM keys in memory for tests, using OpenSSL. `makeCert` makes a
 * fresh P-256 key and fills a v3 certificate from `CertOptions`. When an issuer is given, it reads
 * the issuer's certificate and key back from PEM and signs with that key; otherwise the
 * certificate signs itself. The `make*` helpers only fix subjects, SANs and validity windows
 * before delegating to `makeCert`, and the key-pair functions turn freshly generated keys into
 * PEM. Any OpenSSL failure throws `std::runtime_error` through `fail`, and owned OpenSSL objects
 * sit in `unique_ptr` aliases, so a throw releases whatever was built so far.
 */
#include "support/TestCertificates.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testcerts {

namespace {

// Lets `unique_ptr` call an OpenSSL free function. Each alias below pairs an object type with its
// own free function, so no object built here leaks when a later step throws.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Reports the oldest queued OpenSSL error and then clears the queue, so a later failure never
// shows this stale text. Through `CHECK_SSL`, `step` is the failed condition's source text, for
// example "key".
[[noreturn]] void fail(const char* step) {
    char text[256] = "no OpenSSL error queued";
    unsigned long code = ERR_get_error();
    if (code != 0)
        ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    throw std::runtime_error(std::string("test certificate: ") + step + ": " + text);
}

#define CHECK_SSL(condition)                                                                                           \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            fail(#condition);                                                                                          \
    } while (false)

// Passphrase callback that supplies zero bytes, so reading an encrypted PEM fails and throws
// instead of asking for a passphrase.
int noPassword(char*, int, int, void*) {
    return 0;
}

BioPtr memBio() {
    BioPtr bio(BIO_new(BIO_s_mem()));
    CHECK_SSL(bio);
    return bio;
}

// An empty memory BIO also counts as a failure (`len > 0`), so a writer that produced nothing
// throws here instead of returning "".
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    CHECK_SSL(len > 0);
    return std::string(data, static_cast<size_t>(len));
}

// Takes an algorithm name that needs no parameters, such as "ED25519".
PkeyPtr generate(const char* algorithm) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm));
    CHECK_SSL(key);
    return key;
}

// Every certificate key from `makeCert` is made here, on curve P-256.
PkeyPtr generateEc() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    CHECK_SSL(key);
    return key;
}

std::string privatePemOf(EVP_PKEY* key) {
    BioPtr bio = memBio();
    CHECK_SSL(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    return bioText(bio.get());
}

std::string publicPemOf(EVP_PKEY* key) {
    BioPtr bio = memBio();
    CHECK_SSL(PEM_write_bio_PUBKEY(bio.get(), key) == 1);
    return bioText(bio.get());
}

KeyPairPem pairOf(EVP_PKEY* key) {
    return KeyPairPem{ privatePemOf(key), publicPemOf(key) };
}

// The BIO reads straight from `pem`'s bytes, which outlive it within this call.
PkeyPtr readPrivate(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    CHECK_SSL(bio);
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassword, nullptr));
    CHECK_SSL(key);
    return key;
}

X509Ptr readCert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    CHECK_SSL(bio);
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, &noPassword, nullptr));
    CHECK_SSL(cert);
    return cert;
}

// Location -1 with set 0 appends each entry as its own RDN. Entries therefore keep the caller's
// order, and a repeated field such as two "CN"s stays as two entries.
void addNameEntry(X509_NAME* name, const std::string& field, const std::string& value) {
    CHECK_SSL(X509_NAME_add_entry_by_txt(name,
                                         field.c_str(),
                                         MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()),
                                         -1,
                                         0) == 1);
}

// "CN=a,O=b" as a name, entries in order.
NamePtr parseDirName(const std::string& text) {
    NamePtr name(X509_NAME_new());
    CHECK_SSL(name);
    size_t start = 0;
    // Splits at commas, then at the first '=' of each part, so a value may hold '=' but never a
    // comma. For example, "CN=x,O=y" gives CN "x" then O "y". A trailing comma ends the loop, an
    // empty part such as ",," throws, and empty text gives an empty name.
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(start, end - start);
        size_t eq = part.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error("test certificate: DirName entry without '=': " + part);
        addNameEntry(name.get(), part.substr(0, eq), part.substr(eq + 1));
        start = end + 1;
    }
    return name;
}

// Until `set0` runs, `gen` does not own `text`, so both are freed on failure. After it, freeing
// `gen` also frees `text`.
void addTextName(GENERAL_NAMES* names, int type, const std::string& value) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    CHECK_SSL(gen);
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!text || ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) != 1) {
        ASN1_IA5STRING_free(text);
        GENERAL_NAME_free(gen);
        fail("ASN1_STRING_set");
    }
    GENERAL_NAME_set0_value(gen, type, text);
    if (sk_GENERAL_NAME_push(names, gen) <= 0) {
        GENERAL_NAME_free(gen);
        fail("sk_GENERAL_NAME_push");
    }
}

// Appends one general name per entry in the given order. The extension is added non-critical;
// `X509_add1_ext_i2d` encodes `names`, which `names` still frees afterwards.
void addSubjectAltNames(X509* cert, const std::vector<SanEntry>& entries) {
    GeneralNamesPtr names(GENERAL_NAMES_new());
    CHECK_SSL(names);
    for (const SanEntry& entry : entries) {
        switch (entry.kind) {
        case SanEntry::Kind::Dns:
            addTextName(names.get(), GEN_DNS, entry.value);
            break;
        case SanEntry::Kind::Email:
            addTextName(names.get(), GEN_EMAIL, entry.value);
            break;
        case SanEntry::Kind::Uri:
            addTextName(names.get(), GEN_URI, entry.value);
            break;
        case SanEntry::Kind::Ip: {
            // Parses the textual IPv4 or IPv6 address. Text that does not parse throws, naming the
            // address.
            GENERAL_NAME* gen = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, GEN_IPADD, entry.value.c_str(), 0);
            if (!gen)
                fail(("a2i_GENERAL_NAME IP " + entry.value).c_str());
            if (sk_GENERAL_NAME_push(names.get(), gen) <= 0) {
                GENERAL_NAME_free(gen);
                fail("sk_GENERAL_NAME_push");
            }
            break;
        }
        case SanEntry::Kind::DirName: {
            GENERAL_NAME* gen = GENERAL_NAME_new();
            CHECK_SSL(gen);
            // `release` hands the name to `gen`, so freeing `gen` on a failed push frees the name
            // too.
            GENERAL_NAME_set0_value(gen, GEN_DIRNAME, parseDirName(entry.value).release());
            if (sk_GENERAL_NAME_push(names.get(), gen) <= 0) {
                GENERAL_NAME_free(gen);
                fail("sk_GENERAL_NAME_push");
            }
            break;
        }
        }
    }
    CHECK_SSL(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1);
}

// Builds the extension from a config string, using `ctx` to look up issuer and subject.
// `X509_add_ext` stores its own copy, so `ext` is freed before the result is checked.
void addConfExtension(X509V3_CTX* ctx, X509* cert, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
    CHECK_SSL(ext);
    int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    CHECK_SSL(added == 1);
}

} // namespace

// The issuer is read back from PEM, so any `CertAndKey` produced earlier can sign, and a malformed
// or encrypted issuer key throws.
CertAndKey makeCert(const CertOptions& options, const CertAndKey* issuer) {
    PkeyPtr key = generateEc();
    X509Ptr issuerCert;
    PkeyPtr issuerKey;
    if (issuer) {
        issuerCert = readCert(issuer->certPem);
        issuerKey = readPrivate(issuer->keyPem);
    }

    X509Ptr cert(X509_new());
    CHECK_SSL(cert);
    X509* x = cert.get();
    // Value 2 selects X.509 v3, the version needed for the extensions added below.
    CHECK_SSL(X509_set_version(x, 2) == 1);
    uint64_t serial = 0;
    CHECK_SSL(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial)) == 1);
    // The shift leaves 63 random bits, so the serial is always positive and below 2^63. For
    // example, random 0xFFFF…FF becomes 0x7FFF…FF.
    CHECK_SSL(ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1) == 1);
    // Both bounds are offset from one `now`. The expired leaf therefore gets notBefore = now - 2
    // days and notAfter = now - 1 day.
    time_t now = time(nullptr);
    CHECK_SSL(X509_time_adj(X509_getm_notBefore(x), static_cast<long>(options.notBeforeOffset), &now));
    CHECK_SSL(X509_time_adj(X509_getm_notAfter(x), static_cast<long>(options.notAfterOffset), &now));
    CHECK_SSL(X509_set_pubkey(x, key.get()) == 1);

    X509_NAME* subject = X509_get_subject_name(x);
    for (const auto& [field, value] : options.subject)
        addNameEntry(subject, field, value);
    // Self-signed when there is no issuer: the issuer name is the certificate's own subject.
    CHECK_SSL(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuerCert.get()) : subject) == 1);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Must come before the extensions. The "hash" subject key identifier reads the public key set
    // above, and the authority key identifier reads the issuer certificate given here.
    X509V3_set_ctx(&ctx, issuer ? issuerCert.get() : x, x, nullptr, nullptr, 0);
    if (options.isAuthority) {
        addConfExtension(&ctx, x, NID_basic_constraints, "critical, CA:TRUE");
        addConfExtension(&ctx, x, NID_key_usage, "critical, digitalSignature, keyCertSign, cRLSign");
    } else {
        addConfExtension(&ctx, x, NID_basic_constraints, "critical, CA:FALSE");
        addConfExtension(&ctx, x, NID_key_usage, "critical, digitalSignature, keyEncipherment");
        addConfExtension(&ctx, x, NID_ext_key_usage, "serverAuth, clientAuth");
    }
    addConfExtension(&ctx, x, NID_subject_key_identifier, "hash");
    if (issuer)
        addConfExtension(&ctx, x, NID_authority_key_identifier, "keyid, issuer");
    if (!options.subjectAltNames.empty())
        addSubjectAltNames(x, options.subjectAltNames);

    // Signing comes last because any later change to the certificate would not be covered by the
    // signature.
    CHECK_SSL(X509_sign(x, issuer ? issuerKey.get() : key.get(), EVP_sha256()) > 0);

    BioPtr bio = memBio();
    CHECK_SSL(PEM_write_bio_X509(bio.get(), x) == 1);
    // The private key is returned unencrypted, so it can serve as an issuer later.
    return CertAndKey{ bioText(bio.get()), privatePemOf(key.get()) };
}

// A self-signed CA with the default validity from `CertOptions`.
CertAndKey makeAuthority(const std::string& commonName) {
    CertOptions options;
    options.subject = { { "O", "flow tests" }, { "CN", commonName } };
    options.isAuthority = true;
    return makeCert(options);
}

CertAndKey makeIntermediate(const CertAndKey& issuer, const std::string& commonName) {
    CertOptions options;
    options.subject = { { "O", "flow tests" }, { "CN", commonName } };
    options.isAuthority = true;
    return makeCert(options, &issuer);
}

// Subject C, O, CN in that order. The SANs follow the given order.
CertAndKey makeLeaf(const CertAndKey& issuer, const std::string& commonName, std::vector<SanEntry> sans) {
    CertOptions options;
    options.subject = { { "C", "DE" }, { "O", "flow tests" }, { "CN", commonName } };
    options.subjectAltNames = std::move(sans);
    return makeCert(options, &issuer);
}

// Valid only from two days ago to one day ago, so verification now fails on expiry.
CertAndKey makeExpiredLeaf(const CertAndKey& issuer, const std::string& commonName) {
    CertOptions options;
    options.subject = { { "C", "DE" }, { "O", "flow tests" }, { "CN", commonName } };
    options.notBeforeOffset = -2 * secondsPerDay;
    options.notAfterOffset = -secondsPerDay;
    return makeCert(options, &issuer);
}

// The two CNs become separate subject entries: `first`, then `second`.
CertAndKey makeLeafWithTwoCommonNames(const CertAndKey& issuer, const std::string& first, const std::string& second) {
    CertOptions options;
    options.subject = { { "C", "DE" }, { "O", "flow tests" }, { "CN", first }, { "CN", second } };
    return makeCert(options, &issuer);
}

// The DirName SAN precedes the DNS SAN in the extension, because `addSubjectAltNames` keeps order.
CertAndKey makeLeafWithDirNameBeforeDns(const CertAndKey& issuer,
                                        const std::string& dirCommonName,
                                        const std::string& dnsName) {
    return makeLeaf(issuer,
                    dnsName,
                    { { SanEntry::Kind::DirName, "CN=" + dirCommonName }, { SanEntry::Kind::Dns, dnsName } });
}

// One IP SAN per address, in order. An unparsable address throws.
CertAndKey makeLeafWithIpSans(const CertAndKey& issuer, const std::vector<std::string>& addresses) {
    std::vector<SanEntry> sans;
    for (const std::string& a : addresses)
        sans.push_back({ SanEntry::Kind::Ip, a });
    return makeLeaf(issuer, "ip leaf", std::move(sans));
}

// Leaf first, then intermediates in the given order. Each pointer must be non-null.
std::string chainPem(const CertAndKey& leaf, const std::vector<const CertAndKey*>& intermediates) {
    std::string text = leaf.certPem;
    for (const CertAndKey* c : intermediates)
        text += c->certPem;
    return text;
}

// Generating 2048-bit DSA parameters is slow, so the pair is made once per process and copied on
// every call. If the lambda throws, `call_once` leaves the flag unset and the next call retries.
KeyPairPem dsaKeyPair() {
    static std::once_flag once;
    static KeyPairPem pair;
    std::call_once(once, [] {
        PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
        CHECK_SSL(pctx);
        CHECK_SSL(EVP_PKEY_paramgen_init(pctx.get()) == 1);
        CHECK_SSL(EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 2048) == 1);
        EVP_PKEY* paramsRaw = nullptr;
        CHECK_SSL(EVP_PKEY_paramgen(pctx.get(), &paramsRaw) == 1);
        PkeyPtr params(paramsRaw);
        PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
        CHECK_SSL(kctx);
        CHECK_SSL(EVP_PKEY_keygen_init(kctx.get()) == 1);
        EVP_PKEY* keyRaw = nullptr;
        CHECK_SSL(EVP_PKEY_keygen(kctx.get(), &keyRaw) == 1);
        PkeyPtr key(keyRaw);
        pair = pairOf(key.get());
    });
    return pair;
}

KeyPairPem ed25519KeyPair() {
    return pairOf(generate("ED25519").get());
}

// An RSA key of `bits` bits, freshly generated on every call.
KeyPairPem rsaKeyPair(int bits) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    CHECK_SSL(key);
    return pairOf(key.get());
}

KeyPairPem ecP256KeyPair() {
    return pairOf(generateEc().get());
}

// Re-encrypts the key with AES-256-CBC under the password's bytes. `traditional` picks OpenSSL's
// legacy per-algorithm PEM; otherwise the output is encrypted PKCS#8. An encrypted input throws at
// `readPrivate`.
std::string encryptPrivateKeyPem(const std::string& privatePem, const std::string& password, bool traditional) {
    PkeyPtr key = readPrivate(privatePem);
    BioPtr bio = memBio();
    auto* pass = reinterpret_cast<const unsigned char*>(password.data());
    int len = static_cast<int>(password.size());
    int ok = traditional
                 ? PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), EVP_aes_256_cbc(), pass, len, nullptr, nullptr)
                 : PEM_write_bio_PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), pass, len, nullptr, nullptr);
    CHECK_SSL(ok == 1);
    return bioText(bio.get());
}

} // namespace testcerts
