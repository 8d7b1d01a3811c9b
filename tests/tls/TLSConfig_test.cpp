// TLS configuration: where each piece of material comes from, the loaders
// (blocking and through the asynchronous file service), the size limit, the
// environment overrides and the warnings on standard error.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/TLSConfig.h"
#include "support/ScratchDir.h"
#include "support/TestAsyncFile.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"
#include "tls/TLSTestMaterial.h"

namespace {

// Binary mode writes the bytes unchanged and replaces any earlier content of the file.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

class TLSConfigTest : public HermeticTLSTest {
protected:
    // Three files with distinct contents, so a case can tell which source each loaded value came
    // from.
    void SetUp() override {
        HermeticTLSTest::SetUp();
        if (IsSkipped())
            return;
        writeFile(dir / "c.pem", "CERTFILE");
        writeFile(dir / "k.pem", "KEYFILE");
        writeFile(dir / "a.pem", "CAFILE");
    }
    // "@/" in `text` stands for the scratch directory.
    std::string at(const std::string& text) const {
        // Replaces every "@/". For example, "@/c.pem" becomes the scratch path followed by
        // "/c.pem", and an empty text stays empty.
        std::string out = text;
        for (size_t p; (p = out.find("@/")) != std::string::npos;)
            out.replace(p, 2, dir.path + "/");
        return out;
    }
    // A scratch directory named "tls-config", used for every file these cases write.
    ScratchDir dir{ "tls-config" };
};

// One load of a server configuration. error stays -1 when the load must succeed, and warning is
// the exact text expected on standard error.
struct MaterialCase {
    const char* name;
    // Configured paths (empty: none) and bytes.
    std::string certPath, keyPath, caPath;
    std::string certBytes, keyBytes, caBytes;
    std::vector<std::pair<const char*, std::string>> environment;
    // The loaded bytes, or the error and the warning.
    std::string cert, key, ca;
    int error = -1;
    std::string warning = "";
};

// The cases pin the precedence. A configured path wins over the environment, and the environment
// wins over configured bytes. An empty environment value is ignored. A failing key stops the load
// before the CA is read.
const MaterialCase materialCases[] = {
    { "nothing configured", "", "", "", "", "", "", {}, "", "", "" },
    { "bytes only", "", "", "", "C", "K", "A", {}, "C", "K", "A" },
    { "paths", "@/c.pem", "@/k.pem", "@/a.pem", "", "", "", {}, "CERTFILE", "KEYFILE", "CAFILE" },
    { "configured path replaces configured bytes", "@/c.pem", "", "", "C", "K", "A", {}, "CERTFILE", "K", "A" },
    { "environment replaces configured bytes", "", "", "", "C", "K", "A",
      { { "RYX_TLS_CERTIFICATE_FILE", "@/c.pem" }, { "RYX_TLS_KEY_FILE", "@/k.pem" }, { "RYX_TLS_CA_FILE", "@/a.pem" } },
      "CERTFILE", "KEYFILE", "CAFILE" },
    { "empty environment value keeps the bytes", "", "", "", "C", "K", "A",
      { { "RYX_TLS_CERTIFICATE_FILE", "" }, { "RYX_TLS_KEY_FILE", "" }, { "RYX_TLS_CA_FILE", "" } }, "C", "K", "A" },
    { "configured path wins over the environment", "@/c.pem", "@/k.pem", "@/a.pem", "", "", "",
      { { "RYX_TLS_CERTIFICATE_FILE", "@/k.pem" }, { "RYX_TLS_KEY_FILE", "@/a.pem" }, { "RYX_TLS_CA_FILE", "@/c.pem" } },
      "CERTFILE", "KEYFILE", "CAFILE" },
    { "configured missing path wins over the environment", "@/none.pem", "", "", "", "", "",
      { { "RYX_TLS_CERTIFICATE_FILE", "@/c.pem" } }, "", "", "", error_code_file_not_found,
      "Warning: Error reading TLS Certificate [@/none.pem]: File not found\n" },
    { "missing key stops before the CA", "@/c.pem", "@/none.pem", "@/none-ca.pem", "", "", "", {}, "", "", "",
      error_code_file_not_found, "Warning: Error reading TLS Key [@/none.pem]: File not found\n" },
    { "missing CA from the environment", "", "", "", "", "", "", { { "RYX_TLS_CA_FILE", "@/none.pem" } }, "", "", "",
      error_code_file_not_found, "Warning: Error reading TLS CA [@/none.pem]: File not found\n" },
    { "directory as material", "", "", "@/", "", "", "", {}, "", "", "", error_code_io_error,
      "Warning: Error reading TLS CA [@/]: Disk i/o operation failed\n" },
};

TEST_F(TLSConfigTest, MaterialComesFromPathEnvironmentOrBytes) {
    for (const auto& c : materialCases) {
        SCOPED_TRACE(c.name);
        // Every case uses the server endpoint type, which the loaded copy must keep.
        TLSConfig config(TLSEndpointType::Server);
        config.setCertificateBytes(c.certBytes);
        config.setKeyBytes(c.keyBytes);
        config.setCABytes(c.caBytes);
        // Empty paths pass through at() unchanged, so they configure no path.
        config.setCertificatePath(at(c.certPath));
        config.setKeyPath(at(c.keyPath));
        config.setCAPath(at(c.caPath));
        for (const auto& [name, value] : c.environment)
            setenv(name, at(value).c_str(), 1);

        testing::internal::CaptureStderr();
        LoadedTLSConfig loaded;
        // thrownErrorCode gives the code of the Error thrown, and the cases use -1 for a load that
        // threw nothing.
        int error = thrownErrorCode([&] { loaded = config.loadSync(); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), at(c.warning));
        EXPECT_EQ(error, c.error);
        if (error == -1) {
            EXPECT_EQ(loaded.certBytes, c.cert);
            EXPECT_EQ(loaded.keyBytes, c.key);
            EXPECT_EQ(loaded.caBytes, c.ca);
            EXPECT_EQ(loaded.endpointType, int(TLSEndpointType::Server));
        }
        // Runs the fixture's TearDown between cases, because all the cases share this one fixture.
        TearDown();
    }
}

// The path getters look at the environment on every call. A configured path hides the variable,
// and setting bytes clears the path so the variable shows again.
TEST_F(TLSConfigTest, PathGettersReadTheEnvironmentOnEachCall) {
    TLSConfig config;
    EXPECT_EQ(config.getCertificatePathSync(), "");
    EXPECT_EQ(config.getKeyPathSync(), "");
    EXPECT_EQ(config.getCAPathSync(), "");
    setenv("RYX_TLS_KEY_FILE", "/k", 1);
    EXPECT_EQ(config.getKeyPathSync(), "/k");
    config.setKeyPath("/configured");
    EXPECT_EQ(config.getKeyPathSync(), "/configured");
    config.setKeyBytes("K");
    EXPECT_EQ(config.keyPath, "");
    EXPECT_EQ(config.getKeyPathSync(), "/k");
}

// The limit is pinned so the sizes written below mean what the case assumes. A file of exactly
// 5242880 bytes loads, and one of 5242881 fails with file_too_large.
TEST_F(TLSConfigTest, FileSizeLimitIsInclusive) {
    const int64_t limit = FLOW_KNOBS->CERT_FILE_MAX_SIZE;
    ASSERT_EQ(limit, 5242880);
    writeFile(dir / "max.pem", std::string(size_t(limit), 'x'));
    writeFile(dir / "over.pem", std::string(size_t(limit) + 1, 'x'));
    TLSConfig config;
    config.setCAPath(dir / "max.pem");
    EXPECT_EQ(config.loadSync().caBytes.size(), size_t(limit));
    config.setCAPath(dir / "over.pem");
    testing::internal::CaptureStderr();
    EXPECT_EQ(thrownErrorCode([&] { config.loadSync(); }), error_code_file_too_large);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Error reading TLS CA [" + (dir / "over.pem") + "]: File too large to be read\n");
}

// Texts that boost::lexical_cast<bool> accepts and texts it rejects. The case derives each
// expected value from lexical_cast itself instead of listing it.
const char* const booleanTexts[] = { "0",  "1",    "+1", "-0", "0001", "+0000", "+0001", "00",   "",   "true",
                                     "-1", "2",    " 1", "1 ", "+",    "-",     "++1",   "+-0",  "10", "01",
                                     "-00", "-01", "0x1", "1\n", "yes" };

TEST_F(TLSConfigTest, PlainTextFlagFollowsTheLexicalCastGrammar) {
    for (const char* text : booleanTexts) {
        SCOPED_TRACE(std::string("[") + text + "]");
        bool expected = false;
        bool valid = true;
        try {
            expected = boost::lexical_cast<bool>(std::string(text));
        } catch (const boost::bad_lexical_cast&) {
            valid = false;
        }
        // A valid text overrides the configured flag whichever way the flag is set. An invalid one
        // leaves the configured value in force and prints the cast's message.
        for (bool configured : { false, true }) {
            TLSConfig config;
            config.setDisablePlainTextConnection(configured);
            setenv("RYX_TLS_DISABLE_PLAINTEXT_CONNECTION", text, 1);
            testing::internal::CaptureStderr();
            bool result = config.getDisablePlainTextConnection();
            std::string warning = testing::internal::GetCapturedStderr();
            EXPECT_EQ(result, valid ? expected : configured);
            EXPECT_EQ(warning, valid ? std::string()
                                     : std::string("Warning: Ignoring invalid RYX_TLS_DISABLE_PLAINTEXT_CONNECTION [") +
                                           text +
                                           "]: bad lexical cast: source type value could not be interpreted as "
                                           "target\n");
        }
    }
    // The loaded copy keeps the configured flag.
    setenv("RYX_TLS_DISABLE_PLAINTEXT_CONNECTION", "1", 1);
    TLSConfig config;
    EXPECT_TRUE(config.getDisablePlainTextConnection());
    // The environment is consulted by TLSConfig's getter, but loadSync keeps the configured false.
    EXPECT_FALSE(config.loadSync().getDisablePlainTextConnection());
    unsetenv("RYX_TLS_DISABLE_PLAINTEXT_CONNECTION");
    EXPECT_FALSE(config.getDisablePlainTextConnection());
}

// The defaults apply only when a value is read. With nothing set, verifyPeers reads as
// "Check.Valid=1". The environment is used only while the field is empty, and an explicit field,
// even one holding only empty rules, wins.
TEST_F(TLSConfigTest, VerifyPeersAndPasswordDefaultsApplyAtUse) {
    LoadedTLSConfig loaded;
    EXPECT_EQ(loaded.getVerifyPeers(), std::vector<std::string>{ "Check.Valid=1" });
    EXPECT_EQ(loaded.getPassword(), "");
    setenv("RYX_TLS_VERIFY_PEERS", "", 1);
    setenv("RYX_TLS_PASSWORD", "secret", 1);
    EXPECT_EQ(loaded.getVerifyPeers(), std::vector<std::string>{ "" });
    EXPECT_EQ(loaded.getPassword(), "secret");
    loaded.verifyPeers = { "", "" };
    loaded.password = "mine";
    EXPECT_EQ(loaded.getVerifyPeers(), (std::vector<std::string>{ "", "" }));
    EXPECT_EQ(loaded.getPassword(), "mine");

    TLSConfig config;
    config.addVerifyPeers("CN=a");
    config.setPassword("p");
    // loadSync carries the configured rules and password over as they are.
    LoadedTLSConfig copied = config.loadSync();
    EXPECT_EQ(copied.verifyPeers, std::vector<std::string>{ "CN=a" });
    EXPECT_EQ(copied.password, "p");
}

// ---------------------------------------------------------------------------
// loadAsync through the file service of global slot 5.

class TLSConfigAsyncTest : public TLSConfigTest {
protected:
    // Runs the Flow loop that drives loadAsync to completion.
    TestNetwork network;
    // The test file service, installed as the global one only by publish().
    TestAsyncFileSystem files;
};

// Paths go through the file service while the key's bytes are used directly, so the result is not
// ready until the loop has run.
TEST_F(TLSConfigAsyncTest, ReadsMaterialThroughTheFileService) {
    files.publish();
    TLSConfig config;
    config.setCertificatePath(dir / "c.pem");
    config.setKeyBytes("K");
    config.setCAPath(dir / "a.pem");
    config.addVerifyPeers("CN=x");
    Future<LoadedTLSConfig> f = config.loadAsync();
    EXPECT_FALSE(f.isReady());
    ASSERT_TRUE(network.runUntilReady(f));
    LoadedTLSConfig loaded = f.get();
    EXPECT_EQ(loaded.certBytes, "CERTFILE");
    EXPECT_EQ(loaded.keyBytes, "K");
    EXPECT_EQ(loaded.caBytes, "CAFILE");
    EXPECT_EQ(loaded.verifyPeers, std::vector<std::string>{ "CN=x" });
    // The flags the loader opened the files with are pinned to this exact value.
    EXPECT_EQ(files.lastOpenFlags(), 0x20001);
}

TEST_F(TLSConfigAsyncTest, FailuresAreReportedForTheFirstFailingSource) {
    files.publish();
    const int64_t limit = FLOW_KNOBS->CERT_FILE_MAX_SIZE;
    writeFile(dir / "over.pem", std::string(size_t(limit) + 1, 'x'));
    struct Case {
        const char* name;
        std::string cert, key, ca;
        // The number of bytes the test file service leaves unread; 0 reads whole.
        int shortRead;
        int error;
        std::string warning;
    } cases[] = {
        { "missing key", "@/c.pem", "@/none.pem", "@/a.pem", 0, error_code_file_not_found,
          "Warning: Error reading TLS Key [@/none.pem]: File not found\n" },
        { "oversized CA", "", "", "@/over.pem", 0, error_code_file_too_large,
          "Warning: Error reading TLS CA [@/over.pem]: File too large to be read\n" },
        // A file that reads short must not load with a zero-filled tail.
        { "short read", "@/c.pem", "", "", 1, error_code_io_error,
          "Warning: Error reading TLS Certificate [@/c.pem]: Disk i/o operation failed\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files.setShortReadBytes(c.shortRead);
        TLSConfig config;
        config.setCertificatePath(at(c.cert));
        config.setKeyPath(at(c.key));
        config.setCAPath(at(c.ca));
        testing::internal::CaptureStderr();
        Future<LoadedTLSConfig> f = config.loadAsync();
        ASSERT_TRUE(network.runUntilReady(f));
        // Lets whatever work is still queued after the failure run, so the captured standard error
        // is complete.
        network.runUntilIdle();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), at(c.warning));
        ASSERT_TRUE(f.isError());
        EXPECT_EQ(f.getError().code(), c.error);
    }
}

// With no file service published, reading a path fails with io_error.
TEST_F(TLSConfigAsyncTest, WithoutAFileServiceReadsFail) {
    TLSConfig config;
    config.setCAPath(dir / "a.pem");
    testing::internal::CaptureStderr();
    Future<LoadedTLSConfig> f = config.loadAsync();
    ASSERT_TRUE(network.runUntilReady(f));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Error reading TLS CA [" + (dir / "a.pem") + "]: Disk i/o operation failed\n");
    ASSERT_TRUE(f.isError());
    EXPECT_EQ(f.getError().code(), error_code_io_error);

    // Nothing to read: ready at once, without the service.
    TLSConfig bytesOnly;
    bytesOnly.setCABytes("A");
    Future<LoadedTLSConfig> ready = bytesOnly.loadAsync();
    // A configuration with bytes only completes without running the loop.
    ASSERT_TRUE(ready.isReady());
    EXPECT_EQ(ready.get().caBytes, "A");
}

// ---------------------------------------------------------------------------
// print

TEST_F(TLSConfigTest, PrintWritesCertificateAndChainToTheGivenStream) {
    using namespace tlstest;
    // A freshly made authority and a leaf it signed give print a real certificate and chain to
    // write.
    Authority ca = makeAuthority("Print CA");
    CertSpec certSpec;
    certSpec.subject = { { "CN", "print.example" } };
    Leaf leaf = makeLeaf(certSpec, ca);
    LoadedTLSConfig loaded;
    loaded.certBytes = leaf.certPem;
    loaded.keyBytes = leaf.keyPem;
    loaded.caBytes = ca.pem();

    // The temporary file is the stream given to print, so what print writes can be read back from
    // it.
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Standard output is captured to show that print writes nothing there.
    testing::internal::CaptureStdout();
    loaded.print(out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::fflush(out);
    std::rewind(out);
    std::string text;
    for (int ch; (ch = std::fgetc(out)) != EOF;)
        text.push_back(char(ch));
    std::fclose(out);
    // The certificate, then the chain: the certificate again and its CA.
    size_t leafCount = 0;
    // Counts every occurrence by searching again one character past each match.
    for (size_t p = 0; (p = text.find("Subject: CN=print.example", p)) != std::string::npos; ++p)
        ++leafCount;
    // The leaf appears twice, once printed on its own and once as the first link of the chain.
    EXPECT_EQ(leafCount, 2u);
    EXPECT_NE(text.find("Subject: O=Test Org, CN=Print CA"), std::string::npos);

    // A CA that does not parse makes print throw tls_error after writing an explanatory line to
    // the stream.
    loaded.caBytes = "not a certificate";
    out = std::tmpfile();
    EXPECT_EQ(thrownErrorCode([&] { loaded.print(out); }), error_code_tls_error);
    std::rewind(out);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), out), nullptr);
    EXPECT_STREQ(line, "There was an error in loading the certificate chain.\n");
    std::fclose(out);
}

} // namespace
