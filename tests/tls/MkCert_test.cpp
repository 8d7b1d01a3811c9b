#include "flow/MkCert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "flow/Arena.h"
#include "flow/Error.h"
#include "flow/IRandom.h"
#include "support/TestHelpers.h"

using namespace mkcert;

namespace {

std::vector<CapturedTraceEvent> eventsOfType(const std::string& type) {
    std::vector<CapturedTraceEvent> result;
    for (CapturedTraceEvent& e : takeCapturedTraceEvents())
        if (eventField(e, "Type") == type)
            result.push_back(std::move(e));
    return result;
}

std::string text(StringRef s) {
    return s.toString();
}

std::string nameText(X509_NAME* name) {
    char buf[512];
    X509_NAME_oneline(name, buf, sizeof(buf));
    return buf;
}

std::string commonName(X509* cert) {
    char buf[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof(buf));
    return buf;
}

// The extensions as "shortName=value" in certificate order, "critical" marked.
std::vector<std::string> extensionTexts(X509* cert) {
    std::vector<std::string> result;
    for (int i = 0; i < X509_get_ext_count(cert); i++) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        BIO* bio = BIO_new(BIO_s_mem());
        X509V3_EXT_print(bio, ext, 0, 0);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        std::string value(data, static_cast<size_t>(len));
        BIO_free(bio);
        std::string shortName = OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(ext)));
        result.push_back(shortName + (X509_EXTENSION_get_critical(ext) ? " critical" : "") + "=" + value);
    }
    return result;
}

// X509_verify_cert of `leaf` against the trust anchor `root`, with `untrusted` as the
// rest of the chain; the verify error, X509_V_OK on success.
int verifyChain(X509* leaf, X509* root, std::vector<X509*> untrusted, int purpose) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (X509* c : untrusted)
        sk_X509_push(chain, c);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, chain);
    X509_STORE_CTX_set_purpose(ctx, purpose);
    int ok = X509_verify_cert(ctx);
    int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    sk_X509_free(chain);
    X509_STORE_free(store);
    return error;
}

bool readsWithPassword(StringRef pem, const std::string& password) {
    BIO* bio = BIO_new_mem_buf(pem.begin(), pem.size());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(password.c_str()));
    BIO_free(bio);
    ERR_clear_error();
    EVP_PKEY_free(key);
    return key != nullptr;
}

TEST(MkCert, ServerChainOfOneIsAValidSelfSignedLeaf) {
    Arena arena;
    time_t before = time(nullptr);
    VectorRef<CertAndKeyRef> chain = makeCertChain(arena, 1, ESide::Server);
    time_t after = time(nullptr);
    ASSERT_EQ(chain.size(), 1);
    auto cert = readX509CertPem(chain[0].certPem);
    X509* x = cert.get();

    EXPECT_EQ(nameText(X509_get_subject_name(x)), "/C=DE/L=Berlin/O=Ryxstore/CN=RYX Testing Services Server");
    EXPECT_EQ(nameText(X509_get_issuer_name(x)), nameText(X509_get_subject_name(x)));
    EXPECT_EQ(X509_get_version(x), 2);
    const std::vector<std::string> extensions = extensionTexts(x);
    ASSERT_EQ(extensions.size(), 5u);
    EXPECT_EQ(extensions[0], "basicConstraints critical=CA:FALSE");
    EXPECT_EQ(extensions[1], "keyUsage critical=Digital Signature, Key Encipherment");
    EXPECT_EQ(extensions[2], "extendedKeyUsage=TLS Web Server Authentication, TLS Web Client Authentication");
    EXPECT_EQ(extensions[3].rfind("subjectKeyIdentifier=", 0), 0u);
    EXPECT_EQ(extensions[4].rfind("authorityKeyIdentifier=", 0), 0u);

    // Exactly 365 days, both bounds from one clock reading.
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 365);
    EXPECT_EQ(seconds, 0);
    EXPECT_GE(X509_cmp_time(X509_get0_notBefore(x), &after), -1);
    time_t justBefore = before - 1;
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x), &justBefore), 1);

    // It is its own trust anchor, for both purposes its extended key usage names.
    EXPECT_EQ(verifyChain(x, x, {}, X509_PURPOSE_SSL_SERVER), X509_V_OK);
    EXPECT_EQ(verifyChain(x, x, {}, X509_PURPOSE_SSL_CLIENT), X509_V_OK);

    CertAndKeyNative native = CertAndKeyNative::fromPem(chain[0]);
    EXPECT_EQ(X509_check_private_key(x, native.privateKey.nativeHandle()), 1);
    EXPECT_EQ(native.privateKey.algorithm(), PKeyAlgorithm::EC);
    EXPECT_EQ(text(chain[0].keyPem).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
}

TEST(MkCert, ClientChainOfThreeVerifiesLinkByLink) {
    Arena arena;
    VectorRef<CertAndKeyRef> chain = makeCertChain(arena, 3, ESide::Client);
    ASSERT_EQ(chain.size(), 3);
    std::vector<std::shared_ptr<X509>> certs;
    for (const CertAndKeyRef& entry : chain)
        certs.push_back(readX509CertPem(entry.certPem));
    EXPECT_EQ(commonName(certs[0].get()), "RYX Testing Services Client");
    EXPECT_EQ(commonName(certs[1].get()), "RYX Testing Services Client Intermediate 1");
    EXPECT_EQ(commonName(certs[2].get()), "RYX Testing Services Client Root");
    EXPECT_EQ(extensionTexts(certs[0].get()).size(), 5u);
    EXPECT_EQ(extensionTexts(certs[1].get()).size(), 4u);
    EXPECT_EQ(extensionTexts(certs[2].get()).size(), 3u);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(X509_check_issued(certs[i + 1].get(), certs[i].get()), X509_V_OK);
        EXPECT_EQ(X509_verify(certs[i].get(), X509_get0_pubkey(certs[i + 1].get())), 1);
        // And not by the one above that.
        EXPECT_NE(X509_verify(certs[0].get(), X509_get0_pubkey(certs[2].get())), 1);
        ERR_clear_error();
    }
    EXPECT_EQ(X509_verify(certs[2].get(), X509_get0_pubkey(certs[2].get())), 1);
    EXPECT_EQ(verifyChain(certs[0].get(), certs[2].get(), { certs[1].get() }, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
}

TEST(MkCert, RootAuthoritySignsTheLastSpecAndEndsTheChain) {
    Arena arena;
    CertAndKeyRef authority =
        CertAndKeyRef::make(arena, CertSpecRef::make(arena, CertKind(CertKind::ServerRoot{})), CertAndKeyRef());
    VectorRef<CertSpecRef> specs = makeCertChainSpec(arena, 2, ESide::Server);
    Arena out;
    VectorRef<CertAndKeyRef> chain = makeCertChain(out, specs, authority);
    ASSERT_EQ(chain.size(), 3);
    EXPECT_EQ(text(chain[2].certPem), text(authority.certPem));
    EXPECT_EQ(text(chain[2].keyPem), text(authority.keyPem));
    EXPECT_NE(chain[2].certPem.begin(), authority.certPem.begin()) << "copied into the result's arena";
    auto root = readX509CertPem(authority.certPem);
    auto middle = readX509CertPem(chain[1].certPem);
    auto leaf = readX509CertPem(chain[0].certPem);
    EXPECT_EQ(X509_verify(middle.get(), X509_get0_pubkey(root.get())), 1);
    EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(middle.get())), 1);
    EXPECT_EQ(commonName(middle.get()), "RYX Testing Services Server Root");
}

TEST(MkCert, ChainsAndSpecsOfLength) {
    struct Case {
        unsigned length;
        ESide side;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        { 0, ESide::Server, {} },
        { 1, ESide::Client, { "RYX Testing Services Client" } },
        { 2, ESide::Server, { "RYX Testing Services Server", "RYX Testing Services Server Root" } },
        { 4,
          ESide::Server,
          { "RYX Testing Services Server",
            "RYX Testing Services Server Intermediate 1",
            "RYX Testing Services Server Intermediate 2",
            "RYX Testing Services Server Root" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Arena arena;
        VectorRef<CertSpecRef> specs = makeCertChainSpec(arena, c.length, c.side);
        ASSERT_EQ(specs.size(), static_cast<int>(c.names.size()));
        for (int i = 0; i < specs.size(); i++) {
            EXPECT_EQ(text(specs[i].subject.back().bytes), c.names[i]);
            EXPECT_GE(specs[i].serialNumber, 0);
            EXPECT_LT(specs[i].serialNumber, 10000000000LL);
            EXPECT_EQ(specs[i].offsetNotBefore, 0);
            EXPECT_EQ(specs[i].offsetNotAfter, 31536000);
        }
        if (c.length <= 2) {
            EXPECT_EQ(makeCertChain(arena, c.length, c.side).size(), static_cast<int>(c.names.size()));
        }
    }
    Arena arena;
    EXPECT_EQ(thrownErrorCode([&] { makeCertChain(arena, VectorRef<CertSpecRef>(), Optional<CertAndKeyRef>()); }),
              error_code_internal_error);
}

TEST(MkCert, CommonNamesOfEveryKind) {
    struct Case {
        CertKind kind;
        const char* name;
    };
    const Case cases[] = {
        { CertKind::ServerRoot{}, "P Server Root" },
        { CertKind::ServerIntermediate{ 3 }, "P Server Intermediate 3" },
        { CertKind::ServerLeaf{}, "P Server" },
        { CertKind::ClientRoot{}, "P Client Root" },
        { CertKind::ClientIntermediate{ 12 }, "P Client Intermediate 12" },
        { CertKind::ClientLeaf{}, "P Client" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arena arena;
        EXPECT_EQ(text(c.kind.getCommonName("P"_sr, arena)), c.name);
        CertSpecRef certSpec = CertSpecRef::make(arena, c.kind);
        EXPECT_EQ(certSpec.extensions.size(), c.kind.isLeaf() ? 5 : c.kind.isIntermediate() ? 4 : 3);
        ASSERT_EQ(certSpec.subject.size(), 4);
        EXPECT_EQ(text(certSpec.subject[0].field), "countryName");
        EXPECT_EQ(text(certSpec.subject[1].bytes), "Berlin");
        EXPECT_EQ(text(certSpec.subject[2].bytes), "Ryxstore");
    }
}

TEST(MkCert, SerialNumbersFollowTheThreadSeed) {
    auto serials = [] {
        setThreadLocalDeterministicRandomSeed(42);
        Arena arena;
        VectorRef<CertSpecRef> specs = makeCertChainSpec(arena, 3, ESide::Server);
        return std::vector<int64_t>{ specs[0].serialNumber, specs[1].serialNumber, specs[2].serialNumber };
    };
    EXPECT_EQ(serials(), serials());
    Arena arena;
    setThreadLocalDeterministicRandomSeed(42);
    CertSpecRef certSpec = CertSpecRef::make(arena, CertKind(CertKind::ServerLeaf{}));
    auto cert = makeCertNative(certSpec, CertAndKeyNative()).cert;
    int64_t serial = -1;
    ASSERT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert.get())), 1);
    EXPECT_EQ(serial, certSpec.serialNumber);
    EXPECT_EQ(serial, serials()[0]);
}

TEST(MkCert, PasswordCertificateLoadsOnlyWithItsPassword) {
    Arena arena;
    CertAndKeyRef cert = makePasswCert(arena, "hunter2"_sr);
    EXPECT_NE(text(cert.keyPem).find("ENCRYPTED"), std::string::npos);
    EXPECT_TRUE(readsWithPassword(cert.keyPem, "hunter2"));
    EXPECT_FALSE(readsWithPassword(cert.keyPem, "hunter3"));
    EXPECT_FALSE(readsWithPassword(cert.keyPem, ""));
    // Without the password it cannot be loaded, and nothing prompts for it.
    takeCapturedTraceEvents();
    EXPECT_EQ(thrownErrorCode([&] { CertAndKeyNative::fromPem(cert); }), error_code_pkey_decode_error);
    EXPECT_EQ(eventsOfType("PemReadPrivateKeyError").size(), 1u);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(commonName(readX509CertPem(cert.certPem).get()), "RYX Testing Services Server");
}

TEST(MkCert, PemConversionsOfNullAndHalfPairs) {
    Arena arena;
    CertAndKeyNative none = CertAndKeyNative::fromPem(CertAndKeyRef());
    EXPECT_TRUE(none.null());
    EXPECT_FALSE(none.valid());
    EXPECT_TRUE(none.toPem(arena).empty());

    CertAndKeyRef full = makeCertChain(arena, 1, ESide::Server)[0];
    CertAndKeyNative native = CertAndKeyNative::fromPem(full);
    EXPECT_TRUE(native.valid());
    CertAndKeyRef back = native.toPem(arena);
    EXPECT_EQ(text(back.certPem), text(full.certPem));
    EXPECT_EQ(text(back.keyPem), text(full.keyPem));

    CertAndKeyNative half;
    half.cert = native.cert;
    CertAndKeyRef certOnly{ full.certPem, StringRef() };
    CertAndKeyRef keyOnly{ StringRef(), full.keyPem };
    const std::function<void()> calls[] = {
        [&] { CertAndKeyNative::fromPem(certOnly); },
        [&] { CertAndKeyNative::fromPem(keyOnly); },
        [&] { half.toPem(arena); },
        [&] { makeCertNative(CertSpecRef::make(arena, CertKind(CertKind::ServerLeaf{})), half); },
        [&] { readX509CertPem(StringRef()); },
    };
    int i = 0;
    for (const auto& call : calls) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(thrownErrorCode(call), error_code_internal_error);
    }
}

TEST(MkCert, ConcatenatesCertificatesInChainOrder) {
    Arena arena;
    VectorRef<CertAndKeyRef> chain = makeCertChain(arena, 2, ESide::Server);
    EXPECT_EQ(text(concatCertChain(arena, chain)), text(chain[0].certPem) + text(chain[1].certPem));
    EXPECT_TRUE(concatCertChain(arena, VectorRef<CertAndKeyRef>()).empty());
    VectorRef<CertAndKeyRef> blanks;
    blanks.push_back(arena, CertAndKeyRef());
    blanks.push_back(arena, CertAndKeyRef());
    EXPECT_TRUE(concatCertChain(arena, blanks).empty());
}

TEST(MkCert, OpenSslFailuresRaiseTlsErrorWithTheirEvent) {
    Arena arena;
    CertSpecRef unknownName = CertSpecRef::make(arena, CertKind(CertKind::ServerLeaf{}));
    unknownName.extensions.push_back(arena, { "noSuchExtension"_sr, "x"_sr });
    CertSpecRef badValue = CertSpecRef::make(arena, CertKind(CertKind::ServerLeaf{}));
    badValue.extensions[0].bytes = "critical, CA:MAYBE"_sr;
    CertSpecRef badSubject = CertSpecRef::make(arena, CertKind(CertKind::ServerLeaf{}));
    badSubject.subject.push_back(arena, { "notAnAttribute"_sr, "v"_sr });

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* event;
        const char* detail;
        std::string detailValue; // empty: present and not empty
    };
    const Case cases[] = {
        { "unknown extension name",
          [&] { makeCertNative(unknownName, CertAndKeyNative()); },
          "MkCertInvalidExtName",
          "Name",
          "noSuchExtension" },
        { "malformed extension value", [&] { makeCertNative(badValue, CertAndKeyNative()); }, "MkCertOrKeyError", "Condition", "" },
        { "unknown subject field", [&] { makeCertNative(badSubject, CertAndKeyNative()); }, "MkCertOrKeyError", "Condition", "" },
        { "garbage certificate text", [&] { readX509CertPem("not a certificate"_sr); }, "MkCertOrKeyError", "Condition", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        takeCapturedTraceEvents();
        EXPECT_EQ(thrownErrorCode(c.call), error_code_tls_error);
        auto events = eventsOfType(c.event);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(eventField(events[0], "Severity"), "30");
        if (c.detailValue.empty()) {
            EXPECT_NE(eventField(events[0], c.detail), "");
        } else {
            EXPECT_EQ(eventField(events[0], c.detail), c.detailValue);
        }
        if (std::string(c.event) == "MkCertOrKeyError") {
            EXPECT_NE(eventField(events[0], "Line"), "");
        }
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// The whole of printed stream `f`.
std::string readBack(FILE* f) {
    std::string out;
    rewind(f);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    return out;
}

// Regression: the key dump used to include the private scalar, putting the secret into
// whatever log or terminal the dump went to.
TEST(MkCert, PrintsCertificateAndOnlyThePublicHalfOfAKey) {
    Arena arena;
    CertAndKeyRef cert = makeCertChain(arena, 1, ESide::Server)[0];
    std::unique_ptr<FILE, int (*)(FILE*)> certOut(tmpfile(), &fclose);
    printCert(certOut.get(), cert.certPem);
    EXPECT_NE(readBack(certOut.get()).find("RYX Testing Services Server"), std::string::npos);

    std::unique_ptr<FILE, int (*)(FILE*)> keyOut(tmpfile(), &fclose);
    printPrivateKey(keyOut.get(), cert.keyPem);
    std::string dump = readBack(keyOut.get());
    EXPECT_NE(dump.find("pub:"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("priv:"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("Private-Key"), std::string::npos) << dump;
}

} // namespace
