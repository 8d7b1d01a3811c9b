#include "flow/PKey.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "flow/Arena.h"
#include "flow/Error.h"
#include "flow/MkCert.h"
#include "support/TestCertificates.h"
#include "support/TestHelpers.h"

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

std::string der(const std::string& pem, bool isPrivate) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                              : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_NE(key, nullptr);
    unsigned char* out = nullptr;
    int len = isPrivate ? i2d_PrivateKey(key, &out) : i2d_PUBKEY(key, &out);
    std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    EVP_PKEY_free(key);
    return result;
}

struct KeyCase {
    const char* name;
    std::function<testcerts::KeyPairPem()> make;
    PKeyAlgorithm algorithm;
    const char* algorithmName;
};

const KeyCase keyCases[] = {
    { "EC P-256", testcerts::ecP256KeyPair, PKeyAlgorithm::EC, "EC" },
    { "RSA 2048", [] { return testcerts::rsaKeyPair(2048); }, PKeyAlgorithm::RSA, "RSA" },
    { "EC from makeEcP256",
      [] {
          Arena arena;
          PrivateKey key = mkcert::makeEcP256();
          return testcerts::KeyPairPem{ text(key.writePem(arena)), text(key.writePublicKeyPem(arena)) };
      },
      PKeyAlgorithm::EC,
      "EC" },
};

TEST(PKey, PemAndDerRoundTripsKeepTheKey) {
    for (const KeyCase& c : keyCases) {
        SCOPED_TRACE(c.name);
        testcerts::KeyPairPem pair = c.make();
        Arena arena;

        PrivateKey fromPem(PemEncoded{}, StringRef(pair.privatePem));
        EXPECT_EQ(fromPem.algorithm(), c.algorithm);
        EXPECT_EQ(text(fromPem.algorithmName()), c.algorithmName);
        EXPECT_EQ(text(fromPem.writePem(arena)), pair.privatePem);
        std::string privateDer = der(pair.privatePem, true);
        EXPECT_EQ(text(fromPem.writeDer(arena)), privateDer);
        PrivateKey fromDer(DerEncoded{}, StringRef(privateDer));
        EXPECT_EQ(text(fromDer.writePem(arena)), pair.privatePem);
        EXPECT_EQ(text(fromDer.writePublicKeyPem(arena)), pair.publicPem);

        std::string publicDer = der(pair.publicPem, false);
        PublicKey pubFromPem(PemEncoded{}, StringRef(pair.publicPem));
        PublicKey pubFromDer(DerEncoded{}, StringRef(publicDer));
        EXPECT_EQ(pubFromPem.algorithm(), c.algorithm);
        EXPECT_EQ(text(pubFromDer.algorithmName()), c.algorithmName);
        EXPECT_EQ(text(pubFromPem.writePem(arena)), pair.publicPem);
        EXPECT_EQ(text(pubFromPem.writeDer(arena)), publicDer);
        EXPECT_EQ(text(pubFromDer.writePem(arena)), pair.publicPem);
        EXPECT_EQ(text(fromPem.writePublicKeyDer(arena)), publicDer);

        PublicKey derived = fromPem.toPublic();
        EXPECT_EQ(derived.algorithm(), c.algorithm);
        EXPECT_EQ(text(derived.writeDer(arena)), publicDer);
    }
}

// Whether the DER under a PEM text names AES-256-CBC (its object identifier,
// 2.16.840.1.101.3.4.1.42, as a tagged OID).
bool pemNamesAes256Cbc(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    bool found = false;
    if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
        const std::string oid("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x01\x2a", 11);
        found = std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)).find(oid) != std::string::npos;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    return found;
}

bool readsWithPassword(const std::string& pem, const std::string& password) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(password.c_str()));
    BIO_free(bio);
    ERR_clear_error();
    EVP_PKEY_free(key);
    return key != nullptr;
}

TEST(PKey, PasswordEncryptsWithAes256CbcAndEmptyPasswordWritesPlainPem) {
    Arena arena;
    PrivateKey key = mkcert::makeEcP256();
    std::string plain = text(key.writePem(arena, StringRef()));
    EXPECT_EQ(plain.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    std::string locked = text(key.writePem(arena, "s3cret"_sr));
    EXPECT_EQ(locked.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    EXPECT_TRUE(pemNamesAes256Cbc(locked));
    EXPECT_TRUE(readsWithPassword(locked, "s3cret"));
    EXPECT_FALSE(readsWithPassword(locked, "other"));
}

struct SignCase {
    const char* name;
    std::function<testcerts::KeyPairPem()> make;
    const EVP_MD* (*digest)();
};

const SignCase signCases[] = {
    { "EC SHA-256", testcerts::ecP256KeyPair, EVP_sha256 },
    { "EC SHA-384", testcerts::ecP256KeyPair, EVP_sha384 },
    { "RSA SHA-256", [] { return testcerts::rsaKeyPair(2048); }, EVP_sha256 },
};

TEST(PKey, SignThenVerifyIsTrueAndAnyChangedByteMakesItFalseWithoutError) {
    for (const SignCase& c : signCases) {
        SCOPED_TRACE(c.name);
        testcerts::KeyPairPem pair = c.make();
        PrivateKey key(PemEncoded{}, StringRef(pair.privatePem));
        PublicKey pub(PemEncoded{}, StringRef(pair.publicPem));
        const EVP_MD& md = *c.digest();
        Arena arena;
        std::string data = "the quick brown fox";
        std::string signature = text(key.sign(arena, StringRef(data), md));
        ASSERT_FALSE(signature.empty());
        EXPECT_TRUE(pub.verify(StringRef(data), StringRef(signature), md));
        EXPECT_TRUE(key.verify(StringRef(data), StringRef(signature), md));
        EXPECT_TRUE(pub.verify(StringRef(), StringRef(key.sign(arena, StringRef(), md)), md));

        std::string flippedData = data;
        flippedData[3] ^= 0x01;
        std::string flippedSignature = signature;
        flippedSignature[flippedSignature.size() / 2] ^= 0x80;
        struct Bad {
            const char* what;
            std::string data, signature;
        };
        const Bad bad[] = { { "data byte", flippedData, signature },
                            { "signature byte", data, flippedSignature },
                            { "truncated signature", data, signature.substr(0, signature.size() - 1) },
                            { "empty signature", data, "" },
                            { "garbage signature", data, std::string(64, '\xff') } };
        for (const Bad& b : bad) {
            SCOPED_TRACE(b.what);
            bool result = true;
            EXPECT_EQ(thrownErrorCode([&] { result = pub.verify(StringRef(b.data), StringRef(b.signature), md); }), -1);
            EXPECT_FALSE(result);
            EXPECT_EQ(ERR_peek_error(), 0u);
            EXPECT_FALSE(key.verify(StringRef(b.data), StringRef(b.signature), md));
        }
        // The wrong digest does not verify either.
        EXPECT_FALSE(pub.verify(StringRef(data), StringRef(signature), *EVP_sha512()));
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(PKey, DsaAndEd25519KeysAreRefusedAsUnsupported) {
    struct Case {
        const char* name;
        testcerts::KeyPairPem pair;
        const char* shortName;
    };
    const Case cases[] = { { "DSA", testcerts::dsaKeyPair(), "DSA" },
                           { "Ed25519", testcerts::ed25519KeyPair(), "ED25519" } };
    for (const Case& c : cases) {
        const std::function<void()> reads[] = {
            [&] { PrivateKey(PemEncoded{}, StringRef(c.pair.privatePem)); },
            [&] { PrivateKey(DerEncoded{}, StringRef(der(c.pair.privatePem, true))); },
            [&] { PublicKey(PemEncoded{}, StringRef(c.pair.publicPem)); },
            [&] { PublicKey(DerEncoded{}, StringRef(der(c.pair.publicPem, false))); },
        };
        int form = 0;
        for (const auto& read : reads) {
            SCOPED_TRACE(std::string(c.name) + " form " + std::to_string(form++));
            takeCapturedTraceEvents();
            EXPECT_EQ(thrownErrorCode(read), error_code_pkey_decode_error);
            auto events = eventsOfType("UnsupportedPKeyAlgorithm");
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(eventField(events[0], "Algorithm"), c.shortName);
            EXPECT_EQ(eventField(events[0], "Severity"), "30");
            EXPECT_EQ(ERR_peek_error(), 0u);
        }
    }
}

TEST(PKey, UnreadableInputRaisesDecodeErrorAfterItsReadEvent) {
    testcerts::KeyPairPem ec = testcerts::ecP256KeyPair();
    std::string privateDer = der(ec.privatePem, true);
    std::string publicDer = der(ec.publicPem, false);
    std::string brokenBase64 = ec.privatePem;
    brokenBase64[40] = '!';
    Arena arena;
    std::string certPem = text(mkcert::makeCertChain(arena, 1, mkcert::ESide::Server)[0].certPem);
    struct Case {
        const char* name;
        std::function<void()> read;
        const char* event;
    };
    const Case cases[] = {
        { "private PEM garbage", [] { PrivateKey(PemEncoded{}, "not a key at all"_sr); }, "PemReadPrivateKeyError" },
        { "private PEM bad base64",
          [&] { PrivateKey(PemEncoded{}, StringRef(brokenBase64)); },
          "PemReadPrivateKeyError" },
        { "private PEM truncated",
          [&] { PrivateKey(PemEncoded{}, StringRef(ec.privatePem.substr(0, 60))); },
          "PemReadPrivateKeyError" },
        { "private PEM given a public key",
          [&] { PrivateKey(PemEncoded{}, StringRef(ec.publicPem)); },
          "PemReadPrivateKeyError" },
        { "private PEM given a certificate",
          [&] { PrivateKey(PemEncoded{}, StringRef(certPem)); },
          "PemReadPrivateKeyError" },
        { "public PEM garbage", [] { PublicKey(PemEncoded{}, "-----BEGIN PUBLIC KEY-----\n"_sr); }, "PemReadPublicKeyError" },
        { "public PEM given a private key",
          [&] { PublicKey(PemEncoded{}, StringRef(ec.privatePem)); },
          "PemReadPublicKeyError" },
        { "private DER garbage", [] { PrivateKey(DerEncoded{}, "\x30\x03\x02\x01"_sr); }, "DerReadPrivateKeyError" },
        { "private DER truncated",
          [&] { PrivateKey(DerEncoded{}, StringRef(privateDer.substr(0, privateDer.size() - 5))); },
          "DerReadPrivateKeyError" },
        { "private DER given public DER",
          [&] { PrivateKey(DerEncoded{}, StringRef(publicDer)); },
          "DerReadPrivateKeyError" },
        { "public DER garbage", [] { PublicKey(DerEncoded{}, "\xff\xfe\xfd"_sr); }, "DerReadPublicKeyError" },
        { "public DER truncated",
          [&] { PublicKey(DerEncoded{}, StringRef(publicDer.substr(0, 20))); },
          "DerReadPublicKeyError" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        takeCapturedTraceEvents();
        EXPECT_EQ(thrownErrorCode(c.read), error_code_pkey_decode_error);
        auto events = eventsOfType(c.event);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(eventField(events[0], "Severity"), "30");
        EXPECT_NE(eventField(events[0], "OpenSSLError"), "");
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(PKey, EmptyInputAndEmptyHandlesAreInternalErrors) {
    Arena arena;
    PrivateKey none;
    PublicKey nonePublic;
    const std::function<void()> calls[] = {
        [] { PrivateKey(PemEncoded{}, StringRef()); },
        [] { PrivateKey(DerEncoded{}, StringRef()); },
        [] { PublicKey(PemEncoded{}, StringRef()); },
        [] { PublicKey(DerEncoded{}, StringRef()); },
        [&] { none.algorithm(); },
        [&] { none.writePem(arena); },
        [&] { none.writeDer(arena); },
        [&] { none.sign(arena, "x"_sr, *EVP_sha256()); },
        [&] { none.verify("x"_sr, "y"_sr, *EVP_sha256()); },
        [&] { none.toPublic(); },
        [&] { nonePublic.writePem(arena); },
        [&] { nonePublic.verify("x"_sr, "y"_sr, *EVP_sha256()); },
    };
    int i = 0;
    for (const auto& call : calls) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(thrownErrorCode(call), error_code_internal_error);
    }
}

TEST(PKey, CopiesShareOneKey) {
    PrivateKey key = mkcert::makeEcP256();
    PrivateKey copy = key;
    EXPECT_EQ(copy.nativeHandle(), key.nativeHandle());
    key = PrivateKey();
    Arena arena;
    std::string signature = text(copy.sign(arena, "data"_sr, *EVP_sha256()));
    EXPECT_TRUE(copy.toPublic().verify("data"_sr, StringRef(signature), *EVP_sha256()));
}

TEST(PKey, EncryptedKeyWithoutPasswordFailsAsUnreadable) {
    testcerts::KeyPairPem ec = testcerts::ecP256KeyPair();
    for (bool traditional : { false, true }) {
        SCOPED_TRACE(traditional ? "traditional" : "PKCS#8");
        std::string locked = testcerts::encryptPrivateKeyPem(ec.privatePem, "pw", traditional);
        takeCapturedTraceEvents();
        EXPECT_EQ(thrownErrorCode([&] { PrivateKey(PemEncoded{}, StringRef(locked)); }), error_code_pkey_decode_error);
        EXPECT_EQ(eventsOfType("PemReadPrivateKeyError").size(), 1u);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// Regression: with no password callback OpenSSL asks for the pass phrase on the
// controlling terminal and blocks the reading thread until someone types it. Run in a
// child whose controlling terminal is a pseudo-terminal nobody types into.
TEST(PKey, EncryptedKeyOnATerminalFailsAtOnceWithoutPrompt) {
    testcerts::KeyPairPem ec = testcerts::ecP256KeyPair();
    for (bool traditional : { false, true }) {
        SCOPED_TRACE(traditional ? "traditional" : "PKCS#8");
        std::string locked = testcerts::encryptPrivateKeyPem(ec.privatePem, "pw", traditional);
        int master = -1;
        pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(child, 0);
        if (child == 0) {
            int code = thrownErrorCode([&] { PrivateKey(PemEncoded{}, StringRef(locked)); });
            _exit(code == error_code_pkey_decode_error ? 0 : 1);
        }
        std::string terminalOutput;
        int status = 0;
        bool exited = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{ master, POLLIN, 0 };
            if (poll(&p, 1, 100) > 0) {
                char buf[256];
                ssize_t n = read(master, buf, sizeof(buf));
                if (n > 0)
                    terminalOutput.append(buf, static_cast<size_t>(n));
            }
            if (terminalOutput.find("pass phrase") != std::string::npos)
                break; // prompted: it would wait for ever
            if (waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
        }
        if (!exited) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        close(master);
        EXPECT_TRUE(exited) << "the child still waits; terminal shows: " << terminalOutput;
        EXPECT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(terminalOutput.find("pass phrase"), std::string::npos) << terminalOutput;
    }
}

} // namespace
