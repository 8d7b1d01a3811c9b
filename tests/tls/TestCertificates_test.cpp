// The generated test material is what the TLS tests take it for: a wrong CA really is
// wrong, an expired leaf really has expired, the names sit in the stated order.
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

using namespace testcerts;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Parses the first PEM certificate in `pem` through a read-only memory BIO, which is freed as soon
// as parsing ends. A parse failure is recorded as a non-fatal test failure, but a pointer holding
// null is still returned.
X509Ptr cert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_NE(x, nullptr);
    return X509Ptr(x, &X509_free);
}

// Trusts only `anchor`, offers the intermediates as untrusted chain material, and returns
// X509_V_OK on success or the context's error code on failure. The store takes its own reference
// to the anchor, and sk_X509_free releases only the stack, so the unique_ptrs here stay the sole
// owners of the parsed certificates.
int verify(const CertAndKey& leaf, const CertAndKey& anchor, std::vector<const CertAndKey*> intermediates = {}) {
    X509Ptr leafCert = cert(leaf.certPem);
    X509Ptr anchorCert = cert(anchor.certPem);
    // Holds the parsed intermediates until verification ends, because the untrusted stack only
    // borrows their pointers.
    std::vector<X509Ptr> middle;
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (const CertAndKey* c : intermediates) {
        middle.push_back(cert(c->certPem));
        sk_X509_push(untrusted, middle.back().get());
    }
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, anchorCert.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leafCert.get(), untrusted);
    // Checks the leaf for TLS client use, so a leaf whose extensions rule that use out fails even
    // when its chain is sound.
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
    // X509_verify_cert returns 1 only on success; 0 or a negative result falls through to the
    // error recorded on the context.
    int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    sk_X509_free(untrusted);
    // Empties OpenSSL's thread error queue so that a failed case leaves nothing for a later case
    // or test to trip over.
    ERR_clear_error();
    return result;
}

TEST(TestCertificates, VerifyOutcomesMatchTheirNames) {
    CertAndKey ca = makeAuthority("test CA");
    CertAndKey otherCa = makeAuthority("wrong CA");
    CertAndKey middle = makeIntermediate(ca, "test intermediate");
    // Each case pairs a leaf with the anchor it is verified against and the error code expected. A
    // leaf signed by otherCa but checked against ca has an issuer absent from the store, which
    // gives UNABLE_TO_GET_ISSUER_CERT_LOCALLY. The intermediate case only passes if middle chains
    // up to ca.
    struct Case {
        const char* name;
        CertAndKey leaf;
        const CertAndKey* anchor;
        std::vector<const CertAndKey*> intermediates;
        int expected;
    };
    const Case cases[] = {
        { "leaf", makeLeaf(ca, "leaf"), &ca, {}, X509_V_OK },
        { "leaf under an intermediate", makeLeaf(middle, "leaf"), &ca, { &middle }, X509_V_OK },
        { "wrong CA", makeLeaf(otherCa, "leaf"), &ca, {}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY },
        { "expired", makeExpiredLeaf(ca, "old"), &ca, {}, X509_V_ERR_CERT_HAS_EXPIRED },
    };
    for (const Case& c : cases) {
        // Labels any failure in this iteration with the case name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(c.leaf, *c.anchor, c.intermediates), c.expected);
    }
}

TEST(TestCertificates, NamesSitInTheStatedOrder) {
    CertAndKey ca = makeAuthority("test CA");

    X509Ptr twoNames = cert(makeLeafWithTwoCommonNames(ca, "first", "second").certPem);
    std::vector<std::string> cns;
    X509_NAME* subject = X509_get_subject_name(twoNames.get());
    // A search position of -1 starts at the first entry, each later search resumes after `i`, and
    // -1 ends the loop, so every commonName is visited in the order stored.
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        // Copies the bytes with their explicit length, so an embedded NUL cannot cut the value
        // short.
        cns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
    }
    EXPECT_EQ(cns, (std::vector<std::string>{ "first", "second" }));

    // Turns the subjectAltName extension into (type, text) pairs in stored order. DNS and IP
    // entries keep their raw bytes, a directory name becomes X509_NAME_oneline's "/CN=..." form,
    // and any other type gets empty text. With no extension the pointer is null, the stack count
    // is -1, and the list comes back empty.
    auto sans = [](const std::string& pem) {
        X509Ptr x = cert(pem);
        auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
        std::vector<std::pair<int, std::string>> result;
        for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
            GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
            int type = 0;
            void* value = GENERAL_NAME_get0_value(g, &type);
            std::string text;
            if (type == GEN_DNS || type == GEN_IPADD) {
                auto* s = static_cast<ASN1_STRING*>(value);
                text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
            } else if (type == GEN_DIRNAME) {
                char buf[256];
                // X509_NAME_oneline truncates names longer than the buffer, which the short names
                // here never reach.
                X509_NAME_oneline(static_cast<X509_NAME*>(value), buf, sizeof(buf));
                text = buf;
            }
            result.emplace_back(type, text);
        }
        GENERAL_NAMES_free(names);
        return result;
    };
    auto dirFirst = sans(makeLeafWithDirNameBeforeDns(ca, "dir name", "host.example").certPem);
    ASSERT_EQ(dirFirst.size(), 2u);
    EXPECT_EQ(dirFirst[0], std::make_pair(int(GEN_DIRNAME), std::string("/CN=dir name")));
    EXPECT_EQ(dirFirst[1], std::make_pair(int(GEN_DNS), std::string("host.example")));

    auto ips = sans(makeLeafWithIpSans(ca, { "127.0.0.1", "::1" }).certPem);
    ASSERT_EQ(ips.size(), 2u);
    EXPECT_EQ(ips[0], std::make_pair(int(GEN_IPADD), std::string("\x7f\x00\x00\x01", 4)));
    EXPECT_EQ(ips[1].first, GEN_IPADD);
    unsigned char loopback6[16];
    // inet_pton produces the 16 expected bytes of ::1 and returns 1 on success.
    ASSERT_EQ(inet_pton(AF_INET6, "::1", loopback6), 1);
    EXPECT_EQ(ips[1].second, std::string(reinterpret_cast<char*>(loopback6), 16));
}

// The private PEM of each generator must parse and report the named algorithm, and its public PEM
// must be in the form that starts with "BEGIN PUBLIC KEY".
TEST(TestCertificates, KeysOfEachAlgorithm) {
    struct Case {
        const char* name;
        KeyPairPem pair;
        int baseId;
    };
    const Case cases[] = { { "DSA", dsaKeyPair(), EVP_PKEY_DSA },
                           { "Ed25519", ed25519KeyPair(), EVP_PKEY_ED25519 },
                           { "RSA", rsaKeyPair(), EVP_PKEY_RSA },
                           { "EC", ecP256KeyPair(), EVP_PKEY_EC } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BIO* bio = BIO_new_mem_buf(c.pair.privatePem.data(), static_cast<int>(c.pair.privatePem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_get_base_id(key), c.baseId);
        EVP_PKEY_free(key);
        // rfind starting at position 0 can match only at the very start, so this checks a prefix.
        EXPECT_EQ(c.pair.publicPem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    }
}

} // namespace
