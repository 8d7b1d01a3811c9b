// flow-test-label: cross-thread
// SSL contexts and streams: what ConfigureSSLContext applies and where it
// stops, and the verify callback that ConfigureSSLStream installs, in real
// handshakes over loopback (several at once on handshake threads).

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "flow/Error.h"
#include "flow/TLSConfig.h"
#include "support/TestHelpers.h"
#include "support/TraceCapture.h"
#include "tls/TLSHandshake.h"
#include "tls/TLSTestMaterial.h"

namespace {

using namespace tlstest;

// One authority signs both leaves, so each certificate verifies against the same CA;
// encryptedServerKey is the server's key as PEM under the password that the password cases below
// supply.
struct ContextMaterial {
    Authority ca = makeAuthority("Context CA");
    Leaf server;
    Leaf client;
    std::string encryptedServerKey;
    ContextMaterial() {
        CertSpec s;
        s.subject = { { "CN", "server.example" } };
        server = makeLeaf(s, ca);
        encryptedServerKey = keyPem(server.key.get(), "right password");
        CertSpec c;
        c.subject = { { "CN", "client.example" } };
        client = makeLeaf(c, ca);
    }
};

// Built on first call and never destroyed, so the certificates and keys are generated once for
// every test in the file and nothing has to be torn down at exit.
const ContextMaterial& material() {
    static ContextMaterial* m = new ContextMaterial();
    return *m;
}

// A server endpoint with the server's certificate, key and the CA, and the verify rules given (one
// "Check.Valid=1" by default); tests overwrite single fields afterwards to build their cases.
LoadedTLSConfig serverConfig(std::vector<std::string> rules = { "Check.Valid=1" }) {
    LoadedTLSConfig loaded;
    loaded.endpointType = int(TLSEndpointType::Server);
    loaded.certBytes = material().server.certPem;
    loaded.keyBytes = material().server.keyPem;
    loaded.caBytes = material().ca.pem();
    loaded.verifyPeers = std::move(rules);
    return loaded;
}

// Holds the Type field of each event that takeCapturedTraceEvents returns; tests drain the capture
// before the step under test, so the list covers only that step.
std::vector<std::string> eventTypes() {
    std::vector<std::string> types;
    for (const auto& e : takeCapturedTraceEvents())
        types.push_back(eventField(e, "Type"));
    return types;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

using TLSContext = HermeticTLSTest;

// With no certificate, key or CA, ConfigureSSLContext still sets the verify mode by endpoint type:
// Unset and Client demand a peer certificate, while Server only asks for one.
TEST_F(TLSContext, EmptyMaterialSetsOptionsAndModeOnly) {
    struct Case {
        TLSEndpointType type;
        int mode;
    } cases[] = { { TLSEndpointType::Unset, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT },
                  { TLSEndpointType::Client, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT },
                  { TLSEndpointType::Server, SSL_VERIFY_PEER } };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.type));
        asio::ssl::context ctx(asio::ssl::context::tls);
        // Read before configuring so the expectation below checks that ConfigureSSLContext adds
        // exactly these bits to whatever the fresh context already had.
        const uint64_t before = SSL_CTX_get_options(ctx.native_handle());
        LoadedTLSConfig loaded;
        loaded.endpointType = int(c.type);
        ConfigureSSLContext(loaded, ctx);
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.native_handle()), c.mode);
        // Equality rather than a mask test, so any extra option bit that ConfigureSSLContext sets
        // also fails the check.
        EXPECT_EQ(SSL_CTX_get_options(ctx.native_handle()), before | 0x80000850UL | SSL_OP_NO_TICKET);
        EXPECT_EQ(SSL_CTX_get_num_tickets(ctx.native_handle()), 0u);
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx.native_handle()), SSL_SESS_CACHE_OFF);
        EXPECT_EQ(SSL_CTX_get0_certificate(ctx.native_handle()), nullptr);
    }
}

// certificateLoaded and keyLoaded record how far configuration got before it stopped, read back
// from the context after the call.
struct ConfigureFailureCase {
    const char* name;
    std::string ca, key, password, environmentPassword;
    bool loaded; // configures without error
    bool certificateLoaded;
    bool keyLoaded;
};

TEST_F(TLSContext, ConfigurationStopsAtTheFirstFailingStep) {
    const auto& m = material();
    // A failing CA or a key that cannot be read or decrypted leaves neither certificate nor key
    // installed; only a readable key that does not belong to the certificate leaves the
    // certificate in place without a key.
    const ConfigureFailureCase cases[] = {
        { "plain key", m.ca.pem(), m.server.keyPem, "", "", true, true, true },
        { "right password", m.ca.pem(), m.encryptedServerKey, "right password", "", true, true, true },
        { "right password from the environment", m.ca.pem(), m.encryptedServerKey, "", "right password", true, true,
          true },
        { "wrong password", m.ca.pem(), m.encryptedServerKey, "wrong", "", false, false, false },
        // No prompt on the terminal: an empty password simply fails.
        { "no password", m.ca.pem(), m.encryptedServerKey, "", "", false, false, false },
        { "bad CA", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", m.server.keyPem, "", "",
          false, false, false },
        { "garbage key", m.ca.pem(), "garbage", "", "", false, false, false },
        // OpenSSL drops a key that does not fit the certificate without an
        // error; the context would then serve a certificate it cannot use.
        { "key of another certificate", m.ca.pem(), m.client.keyPem, "", "", false, true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set or cleared on every pass so that a password from one case never reaches the next;
        // clearing it gives the "no password" case no source at all.
        if (c.environmentPassword.empty())
            unsetenv("RYX_TLS_PASSWORD");
        else
            setenv("RYX_TLS_PASSWORD", c.environmentPassword.c_str(), 1);
        LoadedTLSConfig loaded = serverConfig();
        loaded.caBytes = c.ca;
        loaded.keyBytes = c.key;
        loaded.password = c.password;
        asio::ssl::context ctx(asio::ssl::context::tls);
        // Drains earlier events so that the loop below judges only this configuration call.
        takeCapturedTraceEvents();
        int error = thrownErrorCode([&] { ConfigureSSLContext(loaded, ctx); });
        // thrownErrorCode yields -1 when the call returns without throwing, which is what a case
        // that loads expects.
        EXPECT_EQ(error, c.loaded ? -1 : error_code_tls_error);
        EXPECT_EQ(SSL_CTX_get0_certificate(ctx.native_handle()) != nullptr, c.certificateLoaded);
        EXPECT_EQ(SSL_CTX_get0_privatekey(ctx.native_handle()) != nullptr, c.keyLoaded);
        bool traced = false;
        for (const auto& e : takeCapturedTraceEvents()) {
            if (eventField(e, "Type") != "TLSContextConfigureError")
                continue;
            traced = true;
            EXPECT_NE(eventField(e, "What"), "");
            EXPECT_NE(eventField(e, "Value"), "");
            EXPECT_NE(eventField(e, "WhichMeans"), "");
        }
        // Exactly the failing cases must trace at least one TLSContextConfigureError, and each
        // such event must fill What, Value and WhichMeans.
        EXPECT_EQ(traced, !c.loaded);
        // The OpenSSL error queue must be empty after success and after failure alike, so a later
        // OpenSSL call on this thread does not read a stale error.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

struct ClientCertificateCase {
    const char* rules;
    bool presentCertificate;
    bool accepted;
};

// Mode 1 alone would let a client without a certificate in with no rule
// applied; while the rules are in force the stream requires a certificate.
TEST_F(TLSContext, ClientWithoutCertificateNeedsRulesSwitchedOff) {
    // Without a certificate, only "Check.Valid=0" lets the client in; a subject rule such as
    // CN=client.example refuses it just as the validity check does.
    const ClientCertificateCase cases[] = {
        { "Check.Valid=1", false, false },
        { "CN=client.example", false, false },
        { "Check.Valid=0", false, true },
        { "Check.Valid=1", true, true },
        { "Check.Valid=0", true, true },
    };
    const auto& m = material();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rules) + (c.presentCertificate ? " with" : " without") + " certificate");
        LoadedTLSConfig loaded = serverConfig({ c.rules });
        asio::ssl::context serverCtx(asio::ssl::context::tls);
        ConfigureSSLContext(loaded, serverCtx);
        // No failure callback: only acceptance is checked here.
        auto policy = makeReference<TLSPolicy>(loaded, nullptr);
        asio::ssl::context clientCtx(asio::ssl::context::tls);
        if (c.presentCertificate)
            configureClient(clientCtx, m.ca.pem(), m.client.certPem, m.client.keyPem);
        else
            configureClient(clientCtx, m.ca.pem());
        // runHandshake builds the server stream over the connected socket; the lambda attaches the
        // policy before the handshake begins.
        auto outcome = runHandshake(serverCtx, clientCtx, [&](auto& stream) {
            ConfigureSSLStream(policy, stream, NetworkAddress(), nullptr);
        });
        EXPECT_EQ(outcome.accepted(), c.accepted) << outcome.server.message();
    }
}

// The callback runs inside the TLS library's C frames: whatever is thrown in
// it is traced and rejects the peer.
TEST_F(TLSContext, ExceptionInTheVerifyCallbackRejects) {
    const auto& m = material();
    struct Case {
        const char* name;
        const char* rules;
        bool throwInFailureCallback;
        bool throwInResultCallback;
        const char* event;
    } cases[] = {
        { "result callback throws an Error", "Check.Valid=1", false, true, "TLSVerifyResultCallbackError" },
        { "failure callback throws", "CN=nobody", true, false, "TLSPolicyFailureCallbackError" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedTLSConfig loaded = serverConfig({ c.rules });
        asio::ssl::context serverCtx(asio::ssl::context::tls);
        ConfigureSSLContext(loaded, serverCtx);
        const bool throwInFailure = c.throwInFailureCallback;
        auto policy = makeReference<TLSPolicy>(loaded, [throwInFailure] {
            if (throwInFailure)
                throw std::runtime_error("failure callback");
        });
        asio::ssl::context clientCtx(asio::ssl::context::tls);
        configureClient(clientCtx, m.ca.pem(), m.client.certPem, m.client.keyPem);
        const bool throwInResult = c.throwInResultCallback;
        // Drains events first, so the expected event type must come from this handshake.
        takeCapturedTraceEvents();
        auto outcome = runHandshake(serverCtx, clientCtx, [&](auto& stream) {
            ConfigureSSLStream(policy, stream, NetworkAddress(), [throwInResult](bool) {
                if (throwInResult)
                    throw operation_failed();
            });
        });
        EXPECT_FALSE(outcome.accepted());
        EXPECT_TRUE(contains(eventTypes(), c.event));
    }
}

// A refused peer learns why: a certificate the rules refuse (or a check that
// throws) is answered with bad_certificate, not with the internal_error alert
// of a server that failed; one the library refuses keeps the library's alert.
TEST_F(TLSContext, RefusedPeerGetsACertificateAlert) {
    const auto& m = material();
    // The stranger carries the real client's CN but is signed by an authority the server does not
    // trust, so the library rejects it before any rule runs.
    const Authority otherCa = makeAuthority("Other CA");
    CertSpec strangerSpec;
    strangerSpec.subject = { { "CN", "client.example" } };
    const Leaf stranger = makeLeaf(strangerSpec, otherCa);
    struct Case {
        const char* name;
        const char* rules;
        const Leaf* client;
        bool throwInResultCallback;
        int alert;
    } cases[] = {
        { "refused by the rules", "CN=nobody", &m.client, false, SSL_AD_BAD_CERTIFICATE },
        { "check throws", "Check.Valid=1", &m.client, true, SSL_AD_BAD_CERTIFICATE },
        { "refused by the library", "Check.Valid=1", &stranger, false, SSL_AD_UNKNOWN_CA },
    };
    // Only the client's maximum version is capped; each case runs under TLS 1.2 and TLS 1.3, since
    // the two versions deliver the server's alert at different points.
    for (const int version : { TLS1_2_VERSION, TLS1_3_VERSION }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
            LoadedTLSConfig loaded = serverConfig({ c.rules });
            asio::ssl::context serverCtx(asio::ssl::context::tls);
            ConfigureSSLContext(loaded, serverCtx);
            auto policy = makeReference<TLSPolicy>(loaded, nullptr);
            asio::ssl::context clientCtx(asio::ssl::context::tls);
            configureClient(clientCtx, m.ca.pem(), c.client->certPem, c.client->keyPem);
            SSL_CTX_set_max_proto_version(clientCtx.native_handle(), version);
            const bool throwInResult = c.throwInResultCallback;
            auto outcome = runHandshake(serverCtx, clientCtx, [&](auto& stream) {
                ConfigureSSLStream(policy, stream, NetworkAddress(), [throwInResult](bool) {
                    if (throwInResult)
                        throw operation_failed();
                });
            });
            // Every case is a refusal, so the server side must end with an error.
            EXPECT_TRUE(outcome.server);
            // receivedAlert gives -1 for an error that is not a received alert, which fails
            // against every expected alert.
            EXPECT_EQ(receivedAlert(outcome.client), c.alert) << outcome.client.message();
        }
    }
}

// The test's own handle is one reference and a stream configured with a policy adds one;
// reconfiguring swaps which policy holds the extra reference.
TEST_F(TLSContext, ReconfiguringAStreamReleasesTheOldPolicy) {
    LoadedTLSConfig loaded = serverConfig();
    auto first = makeReference<TLSPolicy>(loaded, nullptr);
    auto second = makeReference<TLSPolicy>(loaded, nullptr);
    asio::ssl::context ctx(asio::ssl::context::tls);
    ConfigureSSLContext(loaded, ctx);
    SocketPair sockets;
    {
        asio::ssl::stream<tcp::socket&> stream(sockets.server, ctx);
        ConfigureSSLStream(first, stream, NetworkAddress(), nullptr);
        EXPECT_EQ(first->debugGetReferenceCount(), 2);
        ConfigureSSLStream(second, stream, NetworkAddress(), nullptr);
        EXPECT_EQ(first->debugGetReferenceCount(), 1);
        EXPECT_EQ(second->debugGetReferenceCount(), 2);
    }
    // Leaving the scope destroys the stream, and with it the stream's reference to the second
    // policy.
    EXPECT_EQ(second->debugGetReferenceCount(), 1);
}

// Streams are set up and destroyed on this thread (the policy's count is
// plain); the handshakes, and so the verify callbacks, run on four threads at
// once and count every rejection exactly once.
TEST_F(TLSContext, RejectionsOnFourHandshakeThreadsCountExactly) {
    // With 4 threads of 8 handshakes, 32 connections are each rejected once.
    constexpr int threads = 4;
    constexpr int handshakesPerThread = 8;
    const auto& m = material();
    // The client's certificate matches neither alternative, so every handshake fails the rules and
    // runs the failure callback.
    LoadedTLSConfig loaded = serverConfig({ "CN=nobody|O=nobody" });
    asio::ssl::context serverCtx(asio::ssl::context::tls);
    ConfigureSSLContext(loaded, serverCtx);
    std::atomic<int64_t> failures{ 0 };
    auto policy = makeReference<TLSPolicy>(loaded, [&failures] {
        // Relaxed: a statistic; the joins below publish it to the reader.
        failures.fetch_add(1, std::memory_order_relaxed);
    });
    asio::ssl::context clientCtx(asio::ssl::context::tls);
    configureClient(clientCtx, m.ca.pem(), m.client.certPem, m.client.keyPem);

    struct Connection {
        SocketPair sockets;
        std::unique_ptr<asio::ssl::stream<tcp::socket&>> server, client;
        boost::system::error_code serverError;
        // Starts true, so the final false proves that the result callback ran and reported a
        // refusal.
        bool lastAnswer = true;
    };
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < threads * handshakesPerThread; ++i) {
        auto c = std::make_unique<Connection>();
        c->server = std::make_unique<asio::ssl::stream<tcp::socket&>>(c->sockets.server, serverCtx);
        c->client = std::make_unique<asio::ssl::stream<tcp::socket&>>(c->sockets.client, clientCtx);
        // The Connection lives behind a unique_ptr, so moving that pointer into the vector leaves
        // raw valid until connections.clear().
        Connection* raw = c.get();
        ConfigureSSLStream(policy, *c->server, NetworkAddress(), [raw](bool ok) { raw->lastAnswer = ok; });
        connections.push_back(std::move(c));
    }
    // One reference for the test plus one from each of the 32 ConfigureSSLStream calls gives 33.
    EXPECT_EQ(policy->debugGetReferenceCount(), 1 + threads * handshakesPerThread);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Thread t takes connections t*8 to t*8+7, so no connection is touched by two threads;
        // thread 2, for example, takes 16 to 23.
        workers.emplace_back([&, t] {
            for (int i = 0; i < handshakesPerThread; ++i) {
                Connection& c = *connections[size_t(t * handshakesPerThread + i)];
                // The client handshakes blocking on its own thread; after a handshake that
                // succeeds on its side it reads one byte, so that a rejection sent later still
                // ends its handshake with an error.
                std::thread peer([&c] {
                    boost::system::error_code ec;
                    c.client->handshake(asio::ssl::stream_base::client, ec);
                    char byte;
                    if (!ec)
                        asio::read(*c.client, asio::buffer(&byte, 1), ec);
                });
                c.server->handshake(asio::ssl::stream_base::server, c.serverError);
                // The server never writes, so shutting its socket ends the client's pending read,
                // and the join below can return.
                c.sockets.server.shutdown(tcp::socket::shutdown_both);
                peer.join();
            }
        });
    }
    for (auto& w : workers)
        w.join();
    for (const auto& c : connections) {
        // Every server handshake must fail, and every result callback must have last reported
        // false.
        EXPECT_TRUE(c->serverError);
        EXPECT_FALSE(c->lastAnswer);
    }
    // Exactly 32 failure callbacks: a rejection counted twice or missed on a handshake thread
    // changes the total.
    EXPECT_EQ(failures.load(std::memory_order_relaxed), threads * handshakesPerThread);
    // Destroying the streams releases their 32 references, leaving only the test's.
    connections.clear();
    EXPECT_EQ(policy->debugGetReferenceCount(), 1);
}

} // namespace
