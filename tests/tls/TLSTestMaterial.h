/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL, plus a gtest fixture that
 * isolates TLS tests from the machine's settings. makeCert turns a CertSpec into a signed
 * certificate, self-signed or signed by an Authority from makeAuthority. makeLeaf wraps makeCert
 * and also keeps the leaf's PEM text and its unencrypted key PEM. Keys and certificates live in
 * unique_ptr with OpenSSL free functions as deleters, so callers never free them by hand.
 */
#pragma once

// Certificates and keys made at run time for the TLS tests, straight through
// OpenSSL: P-256 keys, authorities and leaves with the names, alternative
// names and validity a case needs. Nothing here is committed as a file.

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tlstest {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

// Turns a failed OpenSSL step into std::runtime_error prefixed "test material: ", so a broken
// setup stops the test instead of yielding a half-built certificate.
inline void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test material: ") + what);
}

inline KeyPtr makeKey() {
    // Each call generates a fresh key pair; a null result throws through check.
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// One subjectAltName entry: "DNS", "EMAIL", "URI", "IP" or "DIRNAME" (the
// value becomes the directory name's CN).
struct AltName {
    std::string type, value;
};

struct CertSpec {
    // Subject entries in order, by short name ("CN", "O", ...); a name may
    // repeat.
    std::vector<std::pair<std::string, std::string>> subject;
    std::vector<AltName> altNames;
    bool isCA = false;
    // Validity relative to now, in seconds.
    long notBefore = -3600;
    // 365 * 24 * 3600 = 31,536,000 seconds, one year ahead, while notBefore starts one hour in the
    // past so the certificate is already valid when made.
    long notAfter = 365L * 24 * 3600;
};

// Returns a new GENERAL_NAME that takes ownership of the value built for it; an IP value is parsed
// from text and throws when it is not an address.
inline GENERAL_NAME* makeAltName(const AltName& a) {
    GENERAL_NAME* gn = nullptr;
    if (a.type == "IP") {
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(a.value.c_str());
        check(ip != nullptr, "a2i_IPADDRESS");
        gn = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
        return gn;
    }
    if (a.type == "DIRNAME") {
        X509_NAME* name = X509_NAME_new();
        // The directory name holds a single CN entry; length -1 reads the value up to its
        // terminator.
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(a.value.c_str()), -1, -1, 0);
        gn = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(gn, GEN_DIRNAME, name);
        return gn;
    }
    // Any type other than IP, DIRNAME, DNS or EMAIL falls through to a URI entry.
    int type = a.type == "DNS" ? GEN_DNS : a.type == "EMAIL" ? GEN_EMAIL : GEN_URI;
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, a.value.data(), int(a.value.size()));
    gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, type, s);
    return gn;
}

// A certificate for `key` from `certSpec`, signed by `issuerKey` as `issuer`
// (self-signed when `issuer` is null).
inline CertPtr makeCert(const CertSpec& certSpec, EVP_PKEY* key, X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr) {
    // Shared by every call in the process, so serials run 1, 2, 3, ... and no two certificates
    // made here share one.
    static long serial = 1;
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Version value 2 is X.509 v3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), certSpec.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), certSpec.notAfter);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : certSpec.subject)
        check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
              "name entry");
    // Set after the subject loop, because the issuer name is copied as it stands at this point; a
    // self-signed certificate's issuer must equal its full subject.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // With no config database, extension values must be literal strings; the issuer (or the
    // certificate itself) is given so issuer-dependent extensions can resolve.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    auto addExt = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        check(ext != nullptr, "extension");
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    // Authorities get critical CA:TRUE with certificate and CRL signing; leaves get CA:FALSE,
    // digitalSignature and both server and client auth, so one leaf can serve either side.
    addExt(NID_basic_constraints, certSpec.isCA ? "critical,CA:TRUE" : "CA:FALSE");
    addExt(NID_key_usage, certSpec.isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!certSpec.isCA)
        addExt(NID_ext_key_usage, "serverAuth,clientAuth");
    if (!certSpec.altNames.empty()) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        for (const auto& a : certSpec.altNames)
            sk_GENERAL_NAME_push(names, makeAltName(a));
        // The stack is encoded into the extension, so it and every entry in it are freed right
        // after.
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
    }
    // Pass issuer and issuerKey together: with only issuer, the issuer name is the authority's but
    // the signature comes from the subject's own key.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

// The PEM is copied out of the memory BIO before it is freed, since the data pointer points into
// the BIO.
inline std::string certPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, size_t(n));
    BIO_free(bio);
    return text;
}

// An empty password writes the key unencrypted; otherwise it is encrypted with AES-256-CBC using
// the password bytes as passphrase.
inline std::string keyPem(EVP_PKEY* key, const std::string& password = "") {
    BIO* bio = BIO_new(BIO_s_mem());
    if (password.empty())
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey(bio, key, EVP_aes_256_cbc(),
                                 reinterpret_cast<const unsigned char*>(password.data()), int(password.size()),
                                 nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, size_t(n));
    BIO_free(bio);
    return text;
}

// An authority with its key.
struct Authority {
    KeyPtr key;
    CertPtr cert;
    std::string pem() const { return certPem(cert.get()); }
};

// A root when parent is null; otherwise an intermediate under the parent's name, signed with the
// parent's key, so passing the previous authority builds a chain.
inline Authority makeAuthority(const std::string& commonName, const Authority* parent = nullptr) {
    Authority a;
    a.key = makeKey();
    CertSpec certSpec;
    certSpec.subject = { { "O", "Test Org" }, { "CN", commonName } };
    certSpec.isCA = true;
    a.cert = makeCert(certSpec, a.key.get(), parent ? parent->cert.get() : nullptr, parent ? parent->key.get() : nullptr);
    return a;
}

// A leaf's PEM material: its certificate (followed by `chainPem`) and key.
struct Leaf {
    KeyPtr key;
    CertPtr cert;
    std::string certPem;
    std::string keyPem;
};

inline Leaf makeLeaf(const CertSpec& certSpec, const Authority& issuer, const std::string& chainPem = "") {
    Leaf l;
    l.key = makeKey();
    l.cert = makeCert(certSpec, l.key.get(), issuer.cert.get(), issuer.key.get());
    // The leaf comes first and chainPem is appended unchanged, giving leaf-first chain text.
    l.certPem = tlstest::certPem(l.cert.get()) + chainPem;
    l.keyPem = tlstest::keyPem(l.key.get());
    return l;
}

} // namespace tlstest

#include <cstdlib>

#include <gtest/gtest.h>

#include "flow/Platform.h"

// Every TLS test starts from an environment without RYX_TLS_* and skips when
// the machine has default material, which would replace what a test configures.
class HermeticTLSTest : public testing::Test {
protected:
    void SetUp() override {
        // Clears every RYX_TLS_* setting these tests use, so a value from the shell or an earlier
        // test cannot replace what a case configures.
        for (const char* name : { "RYX_TLS_CERTIFICATE_FILE", "RYX_TLS_KEY_FILE", "RYX_TLS_CA_FILE",
                                  "RYX_TLS_PASSWORD", "RYX_TLS_VERIFY_PEERS",
                                  "RYX_TLS_DISABLE_PLAINTEXT_CONNECTION" })
            unsetenv(name);
        for (const char* file : { "cert.pem", "key.pem" }) {
            std::string path = platform::joinPath(platform::getDefaultConfigPath(), file);
            if (fileExists(path))
                GTEST_SKIP() << path << " exists and would replace the configured material";
        }
    }
    // Unsets the same names again so variables a test set do not leak into the next one.
    void TearDown() override {
        for (const char* name : { "RYX_TLS_CERTIFICATE_FILE", "RYX_TLS_KEY_FILE", "RYX_TLS_CA_FILE",
                                  "RYX_TLS_PASSWORD", "RYX_TLS_VERIFY_PEERS",
                                  "RYX_TLS_DISABLE_PLAINTEXT_CONNECTION" })
            unsetenv(name);
    }
};
