// flow-test-label: cross-thread
//
// Outgoing TLS connections of the real network: connect (by address, by host
// name, over a socket the caller made), the client handshake with its
// verification, dispatch, time limit and counters, and the per-destination
// throttle. The servers are plain Boost.Asio ones on threads of their own.
// Every case makes the process's network, so each runs in a process of its
// own (CTest runs every case alone).

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "flow/Knobs.h"
#include "flow/Net2.h"
#include "flow/Net2Packet.h"
#include "support/RealNetwork.h"
#include "support/TestHelpers.h"
#include "tls/TLSPeers.h"
#include "tls/TLSTestMaterial.h"

namespace {

using tlspeers::RawTLSServer;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::vector<CapturedTraceEvent> eventsOfType(const std::vector<CapturedTraceEvent>& events, const std::string& type) {
    std::vector<CapturedTraceEvent> found;
    for (const auto& e : events)
        if (eventField(e, "Type") == type)
            found.push_back(e);
    return found;
}

NetworkAddress tlsAddress(int port) {
    return NetworkAddress::parse("127.0.0.1:" + std::to_string(port) + ":tls");
}

// The throttle entry of (127.0.0.1, port), if any.
std::optional<std::pair<int, double>> throttleEntry(int port) {
    auto& map = g_network->networkInfo.handshakeThrottle;
    auto it = map.find({ NetworkAddress::parse("127.0.0.1:1").ip, static_cast<unsigned short>(port) });
    if (it == map.end())
        return std::nullopt;
    return it->second;
}

// Connects and runs the client handshake; the connection on success, else the
// error code.
struct Attempt {
    int connectError = 0;
    int handshakeError = 0;
    Reference<IConnection> connection;
    bool ok() const { return connectError == 0 && handshakeError == 0; }
};

Future<Attempt> attempt(Future<Reference<IConnection>> connecting) {
    Attempt a;
    try {
        a.connection = co_await connecting;
    } catch (const Error& e) {
        a.connectError = e.code();
        co_return a;
    }
    a.handshakeError = co_await errorCodeOf(a.connection->connectHandshake());
    co_return a;
}

// The knobs a case changes stay changed: each case has its process to itself.
class TLSClientTest : public HermeticTLSTest {
protected:
    void SetUp() override {
        HermeticTLSTest::SetUp();
        if (IsSkipped())
            return;
        serverCtx.emplace(asio::ssl::context::tls);
        tlspeers::configureServer(*serverCtx, material.ca.certPem, material.server);
        impostorCtx.emplace(asio::ssl::context::tls);
        tlspeers::configureServer(*impostorCtx, material.ca.certPem, impostor);
    }

    // The network presents `client` and trusts the authority, with `rules`.
    TLSConfig clientConfig(const std::string& rules = "") const {
        TLSConfig config;
        config.setCertificateBytes(material.client.certPem);
        config.setKeyBytes(material.client.keyPem);
        config.setCABytes(material.ca.certPem);
        if (!rules.empty())
            config.addVerifyPeers(rules);
        return config;
    }

    tlspeers::Material material;
    // Signed by the right authority, but named for no one the rules accept.
    testcerts::CertAndKey impostor = testcerts::makeLeaf(material.ca, "impostor");
    std::optional<asio::ssl::context> serverCtx, impostorCtx;
    N2::Net2* net = nullptr;
};

// The rule S.CN=server accepts the good server and rejects the impostor, which the same authority
// signed. The counter's baseline is read first, so the difference at the end counts only this
// case's one successful handshake.
TEST_F(TLSClientTest, ByAddressTheVerifyPeersRulesDecide) {
    REQUIRE_FRESH_TLS_NET2(net, clientConfig("S.CN=server"));
    RawTLSServer good(*serverCtx), bad(*impostorCtx);
    // Drains the events gathered so far, so that the take at the end sees only what this case
    // produced.
    takeCapturedTraceEvents();
    const long long succeeded = counterValue("/Net2/TLS/ClientTLSHandshakesSucceed");
    runOnLoop(net, [&]() -> Future<Void> {
        Attempt a = co_await attempt(N2::g_net2->connect(tlsAddress(good.port)));
        EXPECT_TRUE(a.ok()) << a.connectError << " " << a.handshakeError;
        EXPECT_TRUE(a.connection && a.connection->hasTrustedPeer());
        // A handshake that succeeds leaves no throttle entry for its destination.
        EXPECT_FALSE(throttleEntry(good.port).has_value());

        // The impostor's TCP connect succeeds; the rejection shows up only as the handshake's
        // error.
        Attempt b = co_await attempt(N2::g_net2->connect(tlsAddress(bad.port)));
        EXPECT_EQ(b.connectError, 0);
        EXPECT_EQ(b.handshakeError, error_code_connection_failed);
        EXPECT_FALSE(b.connection->hasTrustedPeer());
        // Recorded against the destination's IP and its real port.
        auto entry = throttleEntry(bad.port);
        EXPECT_TRUE(entry.has_value());
        // After one failure the entry exists with a count of 0. value_or gives -1 for a missing
        // entry, so a missing entry fails this check instead of throwing.
        EXPECT_EQ(entry.value_or(std::pair<int, double>{ -1, 0 }).first, 0);
        // The failure is keyed by the real port and not by port 0.
        EXPECT_FALSE(throttleEntry(0).has_value());
    });
    EXPECT_EQ(counterValue("/Net2/TLS/ClientTLSHandshakesSucceed") - succeeded, 1);
    auto events = takeCapturedTraceEvents();
    EXPECT_FALSE(eventsOfType(events, "N2_ConnectHandshakeError").empty());
    EXPECT_FALSE(eventsOfType(events, "TLSPolicyFailure00").empty());
    // A connection by address names no server.
    EXPECT_TRUE(eventsOfType(events, "SSLSetSNIResult").empty());
    // Each server name the good server saw is empty, because the client sent none.
    for (const auto& name : good.serverNames(1))
        EXPECT_EQ(name, "");
}

// succeeds tells whether the server's certificate passes the library's name check for host, and so
// whether the handshake should succeed.
struct HostnameCase {
    std::string host;
    bool succeeds;
};

TEST_F(TLSClientTest, ByHostNameTheLibraryChecksTheNameAndSendsIt) {
    // Rules that no server here satisfies: a connection by name does not ask them.
    REQUIRE_FRESH_TLS_NET2(net, clientConfig("S.CN=nobody"));
    RawTLSServer server(*serverCtx);
    // "localhost" is expected to match the server's certificate and "wrong.example" not to. The
    // verify-peers rules are never consulted for either.
    const HostnameCase cases[] = { { "localhost", true }, { "wrong.example", false } };
    runOnLoop(net, [&]() -> Future<Void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.host);
            // Drains the events per host, so the counts below belong to this attempt alone.
            takeCapturedTraceEvents();
            Attempt a =
                co_await attempt(N2::g_net2->connectExternalWithHostname(tlsAddress(server.port), c.host, nullptr));
            EXPECT_EQ(a.connectError, 0);
            EXPECT_EQ(a.handshakeError, c.succeeds ? 0 : error_code_connection_failed);
            EXPECT_EQ(a.connection->hasTrustedPeer(), c.succeeds);
            auto events = takeCapturedTraceEvents();
            auto sni = eventsOfType(events, "SSLSetSNIResult");
            // Each connect by host name sets the server name exactly once, and the event records
            // the result "1".
            EXPECT_EQ(sni.size(), 1u);
            for (const auto& e : sni) {
                EXPECT_EQ(eventField(e, "Hostname"), c.host);
                EXPECT_EQ(eventField(e, "Result"), "1");
                EXPECT_EQ(eventField(e, "Addr"), tlsAddress(server.port).toString());
            }
            auto failed = eventsOfType(events, "TLSExternalServerVerifyFailed");
            // Even the failing host raises no policy failure, which shows the hostname check
            // replaced the verify-peers rules.
            EXPECT_TRUE(eventsOfType(events, "TLSPolicyFailure00").empty());
            if (c.succeeds) {
                EXPECT_TRUE(failed.empty());
                continue;
            }
            EXPECT_FALSE(failed.empty());
            for (const auto& e : failed) {
                EXPECT_EQ(eventField(e, "Hostname"), c.host);
                EXPECT_EQ(eventField(e, "VerifyError"), "hostname mismatch");
                EXPECT_EQ(eventField(e, "PeerAddress"), tlsAddress(server.port).toString());
            }
            EXPECT_FALSE(eventsOfType(events, "N2_ConnectHandshakeError").empty());
            // A hostname mismatch is still a handshake failure, so it leaves a throttle entry for
            // the destination.
            EXPECT_TRUE(throttleEntry(server.port).has_value());
        }
    });
    // Both names reach the server in the order the cases ran.
    EXPECT_EQ(server.serverNames(2), (std::vector<std::string>{ "localhost", "wrong.example" }));
}

// The stand-in lookup: every name is the raw server of the running case.
int resolvedPort = 0;
// Ignores the host and service it is asked for and answers with the loopback endpoint of
// resolvedPort. Any name therefore reaches this case's server, and resolvedPort must be set before
// the function is installed.
N2::ResolvedEntries resolveToLoopback(const std::string&, const std::string&) {
    return { {}, { tlspeers::loopback(resolvedPort) } };
}

TEST_F(TLSClientTest, ConnectByNameCarriesTheNameToTheCheck) {
    REQUIRE_FRESH_TLS_NET2(net, clientConfig("S.CN=nobody"));
    RawTLSServer server(*serverCtx);
    // The port is set before the lookup is installed, so the first lookup already finds the
    // server.
    resolvedPort = server.port;
    N2::testResolver = resolveToLoopback;
    takeCapturedTraceEvents();
    runOnLoop(net, [&]() -> Future<Void> {
        INetworkConnections* connections = N2::g_net2;
        // A connect by host name and service string goes through N2::testResolver and yields a
        // connection that is not yet handshaken.
        Reference<IConnection> conn = co_await connections->connect("localhost", std::to_string(server.port), true);
        // The peer address carries the "(fromHostname)" mark, which is how the name travels on to
        // the handshake's check.
        EXPECT_EQ(conn->getPeerAddress().toString(), "127.0.0.1:" + std::to_string(server.port) + ":tls(fromHostname)");
        EXPECT_EQ(co_await errorCodeOf(conn->connectHandshake()), 0);
    });
    auto sni = eventsOfType(takeCapturedTraceEvents(), "SSLSetSNIResult");
    EXPECT_EQ(sni.size(), 1u);
    for (const auto& e : sni)
        EXPECT_EQ(eventField(e, "Hostname"), "localhost");
    // The name the caller gave is the one sent to the server, not the address the lookup returned.
    EXPECT_EQ(server.serverNames(1), std::vector<std::string>{ "localhost" });
}

TEST_F(TLSClientTest, ThrottledPerDestinationIPAndPort) {
    REQUIRE_FRESH_TLS_NET2(net, clientConfig("S.CN=server"));
    RawTLSServer good(*serverCtx), bad(*impostorCtx);
    runOnLoop(net, [&]() -> Future<Void> {
        // With the default of one attempt, the second failure closes the window.
        for (int i = 0; i < 2; ++i) {
            Attempt a = co_await attempt(N2::g_net2->connect(tlsAddress(bad.port)));
            EXPECT_EQ(a.handshakeError, error_code_connection_failed);
        }
        // Two failures give a count of 1: the first failure creates the entry with 0, and the
        // second raises it to 1.
        EXPECT_EQ(throttleEntry(bad.port).value_or(std::pair<int, double>{ -1, 0 }).first, 1);

        takeCapturedTraceEvents();
        // Baselines for the throttle counter and the server's accept count, and the start time
        // used to measure the refusal's delay.
        const long long throttled = counterValue("/Net2/TLS/ClientTLSHandshakeThrottled");
        const int accepted = bad.accepted.load(std::memory_order_relaxed);
        const double start = g_network->now();
        // The refusal arrives as a connect error, not a handshake error, because no socket is made
        // for it.
        Attempt refused = co_await attempt(N2::g_net2->connect(tlsAddress(bad.port)));
        EXPECT_EQ(refused.connectError, error_code_connection_failed);
        // The refusal is delayed by at least CONNECTION_MONITOR_TIMEOUT rather than returned at
        // once.
        EXPECT_GE(g_network->now() - start, FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT);
        EXPECT_EQ(counterValue("/Net2/TLS/ClientTLSHandshakeThrottled") - throttled, 1);
        // No socket was made for the refused attempt, and nothing more recorded.
        EXPECT_EQ(bad.accepted.load(std::memory_order_relaxed), accepted);
        EXPECT_EQ(throttleEntry(bad.port).value_or(std::pair<int, double>{ -1, 0 }).first, 1);
        // One refused attempt gives one warning, and the warning names the destination address.
        auto warnings = eventsOfType(takeCapturedTraceEvents(), "TLSOutgoingConnectionThrottlingWarning");
        EXPECT_EQ(warnings.size(), 1u);
        for (const auto& e : warnings)
            EXPECT_EQ(eventField(e, "PeerIP"), tlsAddress(bad.port).toString());

        // Another port of the same IP is its own destination.
        Attempt other = co_await attempt(N2::g_net2->connect(tlsAddress(good.port)));
        EXPECT_TRUE(other.ok()) << other.connectError << " " << other.handshakeError;
    });
}

// One throttle entry seeded before a connect. count and expiresIn become the entry's pair, with
// expiresIn counted from now, so a negative value means the window has already passed. usePort0
// picks the key's port, and refused says whether the connect must be turned away.
struct SeededEntry {
    const char* what;
    unsigned short port; // 0: the port of the server under test
    bool usePort0;
    int count;
    double expiresIn;
    bool refused;
};

// Only an entry keyed by this exact IP and port, with its window still open and its count at the
// attempt limit, refuses a connect. Every other seeded entry lets the handshake go ahead.
TEST_F(TLSClientTest, ThrottleEntriesOfOtherKeysLeaveAConnectAlone) {
    REQUIRE_FRESH_TLS_NET2(net, clientConfig());
    RawTLSServer server(*serverCtx);
    // With the default of one attempt, a count of 1 refuses and a count of 0 does not. A port-0
    // entry with count 5 is ignored, and so is an entry of count 5 whose window has passed.
    const SeededEntry cases[] = {
        { "incoming failures of the IP (port 0)", 0, true, 5, 100, false },
        { "this destination, window open", 0, false, 1, 100, true },
        { "this destination, window open, below the attempts", 0, false, 0, 100, false },
        { "this destination, window passed", 0, false, 5, -1, false },
    };
    runOnLoop(net, [&]() -> Future<Void> {
        const IPAddress ip = NetworkAddress::parse("127.0.0.1:1").ip;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto& map = g_network->networkInfo.handshakeThrottle;
            // Clears the map so each case sees only its own seeded entry, whatever the previous
            // case left behind.
            map.clear();
            const unsigned short port = c.usePort0 ? 0 : static_cast<unsigned short>(server.port);
            // The expiry is absolute on the network's clock. For example, expiresIn 100 gives
            // now() + 100.
            map[{ ip, port }] = { c.count, g_network->now() + c.expiresIn };
            Attempt a = co_await attempt(N2::g_net2->connect(tlsAddress(server.port)));
            EXPECT_EQ(a.connectError, c.refused ? error_code_connection_failed : 0);
            if (!c.refused) {
                EXPECT_EQ(a.handshakeError, 0);
            }
            // An expired entry is erased by the check.
            if (c.expiresIn < 0) {
                EXPECT_FALSE(throttleEntry(server.port).has_value());
            }
        }
    });
}

TEST_F(TLSClientTest, ConnectOverAnExistingSocketMakesNoTcpConnect) {
    REQUIRE_FRESH_TLS_NET2(net, clientConfig());
    RawTLSServer server(*serverCtx);
    // A destination nobody listens on: a TCP connect to it would fail.
    int closedPort;
    {
        // Binding port 0 lets the system pick a free port. Leaving the block closes the acceptor,
        // so the port is known and nobody listens on it.
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, tlspeers::loopback(0));
        closedPort = probe.local_endpoint().port();
    }
    runOnLoop(net, [&]() -> Future<Void> {
        // The socket belongs to the network's own asio context and is connected here,
        // synchronously, to the real server before it is handed over.
        FlowTcpSocket socket(net->reactor.asioContext);
        socket.connect(tlspeers::loopback(server.port));
        // The address names the closed port while the socket goes to the server. A handshake that
        // succeeds therefore proves the socket was used instead of a fresh TCP connect.
        Attempt a = co_await attempt(N2::g_net2->connect(tlsAddress(closedPort), &socket));
        EXPECT_TRUE(a.ok()) << a.connectError << " " << a.handshakeError;
        // Taken over, and set up as init() does.
        EXPECT_FALSE(socket.is_open());
        // With no connection there is nothing left to inspect, so the case stops here.
        if (!a.connection)
            co_return;
        // The connection reports the address it was given, not the endpoint the socket reached.
        EXPECT_EQ(a.connection->getPeerAddress(), tlsAddress(closedPort));
        EXPECT_TRUE(a.connection->getSocket().non_blocking());
        asio::ip::tcp::no_delay noDelay;
        a.connection->getSocket().get_option(noDelay);
        EXPECT_TRUE(noDelay.value());
        co_return;
    });
    // Exactly one accept: the handed-over socket, and no second connection.
    EXPECT_EQ(server.accepted.load(std::memory_order_relaxed), 1);
}

// A TCP connect to a port nobody listens on fails before any handshake. It leaves the throttle map
// empty and traces a single N2_ConnectError.
TEST_F(TLSClientTest, FailedTcpConnectRecordsNothing) {
    REQUIRE_FRESH_TLS_NET2(net, clientConfig());
    int closedPort;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, tlspeers::loopback(0));
        closedPort = probe.local_endpoint().port();
    }
    takeCapturedTraceEvents();
    runOnLoop(net, [&]() -> Future<Void> {
        Attempt a = co_await attempt(N2::g_net2->connect(tlsAddress(closedPort)));
        EXPECT_EQ(a.connectError, error_code_connection_failed);
        EXPECT_TRUE(g_network->networkInfo.handshakeThrottle.empty());
    });
    EXPECT_EQ(eventsOfType(takeCapturedTraceEvents(), "N2_ConnectError").size(), 1u);
}

// ignoreTimeouts is the value given to TLS_THROTTLE_IGNORE_TIMEOUTS_AND_DISCONNECTS. recorded says
// whether a timed-out handshake should leave a throttle entry under that setting.
struct TimeLimitCase {
    bool ignoreTimeouts;
    bool recorded;
};

TEST_F(TLSClientTest, TimeLimitFailsRecordsAndCloses) {
    // Set before the network is made, so the wait against the silent servers stays short.
    FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT = 0.3;
    REQUIRE_FRESH_TLS_NET2(net, clientConfig());
    const TimeLimitCase cases[] = { { false, true }, { true, false } };
    runOnLoop(net, [&]() -> Future<Void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.ignoreTimeouts);
            FLOW_KNOBS->TLS_THROTTLE_IGNORE_TIMEOUTS_AND_DISCONNECTS = c.ignoreTimeouts;
            // A fresh server for each case gives it a port of its own, so an entry from the first
            // case cannot be mistaken for one from the second.
            RawTLSServer silent(*serverCtx, true);
            const long long timedOut = counterValue("/Net2/TLS/ClientTLSHandshakesTimedout");
            Attempt a = co_await attempt(N2::g_net2->connect(tlsAddress(silent.port)));
            EXPECT_EQ(a.handshakeError, error_code_connection_failed);
            EXPECT_EQ(counterValue("/Net2/TLS/ClientTLSHandshakesTimedout") - timedOut, 1);
            // The timed-out connection marks itself as timed out or disconnected, and its socket
            // is already closed when the error arrives.
            EXPECT_TRUE(a.connection->handshakeTimedOutOrDisconnected());
            EXPECT_FALSE(a.connection->getSocket().is_open());
            // An entry exists only when timeouts are not ignored.
            EXPECT_EQ(throttleEntry(silent.port).has_value(), c.recorded);
        }
    });
}

// A handshake abandoned by its caller before it ends counts as no failure of the destination, yet
// its socket is still closed.
TEST_F(TLSClientTest, DroppedHandshakeIsNotRecorded) {
    REQUIRE_FRESH_TLS_NET2(net, clientConfig());
    RawTLSServer silent(*serverCtx, true);
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IConnection> conn = co_await N2::g_net2->connect(tlsAddress(silent.port));
        {
            // The only Future of the handshake lives in this block, so leaving the block after the
            // delay drops it while the handshake is still unfinished.
            Future<Void> handshake = conn->connectHandshake();
            // The delay gives the handshake time to start before it is dropped.
            co_await g_network->delay(0.1, TaskPriority::TimerWakeup);
        }
        EXPECT_FALSE(throttleEntry(silent.port).has_value());
        EXPECT_FALSE(conn->getSocket().is_open());
    });
}

// Where the client handshake runs, by the handshake threads the network has.
struct DispatchCase {
    // name is used as the suffix of each instantiated case's name.
    const char* name;
    // clientThreads and workers go into the knobs TLS_CLIENT_HANDSHAKE_THREADS and
    // TLS_HANDSHAKE_NONBLOCKING_WORKERS. onSideThreads says whether the handshakes are expected
    // off the network thread.
    int clientThreads;
    bool workers;
    bool onSideThreads;
};

// The dispatch cases reuse the client fixture's contexts and configuration, and add one
// DispatchCase parameter.
class TLSClientDispatch : public TLSClientTest, public testing::WithParamInterface<DispatchCase> {};

TEST_P(TLSClientDispatch, CountsWhereItRanAndReportsFailures) {
    const DispatchCase& c = GetParam();
    // The knobs are set before the network is made, so that it starts with these handshake
    // threads.
    FLOW_KNOBS->TLS_CLIENT_HANDSHAKE_THREADS = c.clientThreads;
    FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = c.workers;
    REQUIRE_FRESH_TLS_NET2(net, clientConfig("S.CN=server"));
    RawTLSServer good(*serverCtx), bad(*impostorCtx);
    // Baselines for both counters. Each case makes two handshakes, one good and one bad, and both
    // must land in the same counter.
    const long long side = counterValue("/Net2/TLS/ClientTLSHandshakesOnSideThreads");
    const long long main = counterValue("/Net2/TLS/ClientTLSHandshakesOnMainThread");
    takeCapturedTraceEvents();
    runOnLoop(net, [&]() -> Future<Void> {
        // Run as the client (type 0): a server-side handshake against these
        // servers would never complete.
        Attempt a = co_await attempt(N2::g_net2->connect(tlsAddress(good.port)));
        EXPECT_TRUE(a.ok()) << a.connectError << " " << a.handshakeError;
        Attempt b = co_await attempt(N2::g_net2->connect(tlsAddress(bad.port)));
        EXPECT_EQ(b.handshakeError, error_code_connection_failed);
        // Dedicated workers exist only when asked for, one per client handshake thread. The pool
        // and network-thread cases have none.
        EXPECT_EQ(net->handshakeWorkers.size(), c.workers ? size_t(c.clientThreads) : 0u);
    });
    EXPECT_EQ(counterValue("/Net2/TLS/ClientTLSHandshakesOnSideThreads") - side, c.onSideThreads ? 2 : 0);
    EXPECT_EQ(counterValue("/Net2/TLS/ClientTLSHandshakesOnMainThread") - main, c.onSideThreads ? 0 : 2);
    auto failures = eventsOfType(takeCapturedTraceEvents(), "N2_ConnectHandshakeError");
    ASSERT_FALSE(failures.empty());
    // BackgroundThread is "1" for a failure reported from a side thread and "0" from the network
    // thread.
    EXPECT_EQ(eventField(failures[0], "BackgroundThread"), c.onSideThreads ? "1" : "0");
    // The network thread's event decodes the TLS library's code.
    EXPECT_EQ(eventField(failures[0], "WhichMeans"),
              c.onSideThreads ? "" : "error:0A000086:SSL routines::certificate verify failed");
    // Only client handshakes ran, so no accept-side error was traced.
    EXPECT_TRUE(eventsOfType(takeCapturedTraceEvents(), "N2_AcceptHandshakeError").empty());
}

// A TLS 1.2 server on a thread of its own that, once a client has connected,
// asks it to renegotiate and sends `message` in the same send() as the last
// flight of that renegotiation. It drives OpenSSL through memory BIOs so that
// the records leave exactly so.
class RenegotiatingServer {
public:
    // The acceptor binds a free loopback port and the port is read before the thread starts, so
    // the caller can connect as soon as the constructor returns.
    RenegotiatingServer(asio::ssl::context& ctx, std::string message)
      : ctx(ctx), message(std::move(message)), acceptor(io, tlspeers::loopback(0)) {
        port = acceptor.local_endpoint().port();
        thread = std::thread([this] { serve(); });
    }
    // Joining in the destructor keeps the thread from outliving the members that serve() uses.
    ~RenegotiatingServer() { join(); }
    // Can be called more than once; the case calls it before reading error, and the destructor
    // calls it again.
    void join() {
        if (thread.joinable())
            thread.join();
    }

    int port = 0;
    // Read after join().
    std::string error;

private:
    // Deleter that lets unique_ptr release the SSL object with SSL_free.
    struct SslFree {
        void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
    };

    void serve() {
        // A client that never comes must not keep the case waiting for ever.
        tlspeers::setSocketTimeouts(acceptor.native_handle(), 20);
        // The accept is done on the raw descriptor, so the receive timeout set above bounds the
        // wait for a client.
        int accepted = ::accept(acceptor.native_handle(), nullptr, nullptr);
        if (accepted < 0) {
            error = "accept failed";
            return;
        }
        // Wrapping the descriptor in an asio socket closes it when serve() returns. fd keeps the
        // raw descriptor for send and recv.
        tcp::socket socket(io, tcp::v4(), accepted);
        fd = accepted;
        tlspeers::setSocketTimeouts(fd, 20);
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.native_handle()));
        // Capped at TLS 1.2 because TLS 1.3 has no renegotiation.
        SSL_set_max_proto_version(ssl.get(), TLS1_2_VERSION);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // The SSL object takes ownership of both memory BIOs and frees them with itself. It writes
        // its records into out, and what arrives from the socket is fed into in.
        SSL_set_bio(ssl.get(), in, out);
        SSL_set_accept_state(ssl.get());
        int result = 0;
        // Each SSL_ERROR_WANT_READ flushes what the server wrote and then reads more. Any other
        // error, a failed send or a closed socket ends the thread with an error.
        while ((result = SSL_do_handshake(ssl.get())) != 1) {
            if (SSL_get_error(ssl.get(), result) != SSL_ERROR_WANT_READ || !sendPending() || !receiveSome()) {
                error = "handshake failed";
                return;
            }
        }
        // A server's request to renegotiate goes out at once; the client's
        // answer is taken by reads.
        if (!sendPending() || SSL_renegotiate(ssl.get()) != 1 || SSL_do_handshake(ssl.get()) != 1 || !sendPending()) {
            error = "renegotiation request failed";
            return;
        }
        // SSL_read processes the client's renegotiation flights. Reads that find no application
        // data return SSL_ERROR_WANT_READ, and that is tolerated.
        for (;;) {
            char data[256];
            result = SSL_read(ssl.get(), data, sizeof(data));
            if (result <= 0 && SSL_get_error(ssl.get(), result) != SSL_ERROR_WANT_READ) {
                error = "renegotiation failed";
                return;
            }
            // Leaving as soon as the renegotiation is no longer pending keeps the server's last
            // flight unsent in out.
            if (SSL_renegotiate_pending(ssl.get()) == 0)
                break;
            if (!sendPending() || !receiveSome()) {
                error = "renegotiation failed";
                return;
            }
        }
        // The message is appended behind that last flight, so one sendPending puts both on the
        // wire in a single send().
        if (SSL_write(ssl.get(), message.data(), int(message.size())) != int(message.size()) || !sendPending()) {
            error = "write failed";
            return;
        }
        // Until the client goes, so that the data is not lost to a reset.
        char chunk[4096];
        // Reads until the client closes or the 20-second timeout ends the recv.
        while (::recv(fd, chunk, sizeof(chunk), 0) > 0) {
        }
        // Clears this thread's OpenSSL error queue before the thread ends.
        ERR_clear_error();
    }

    // Sends everything out holds in one send() and empties out whatever the result. An empty BIO
    // counts as sent, and a partial send counts as failure.
    bool sendPending() {
        char* data = nullptr;
        long length = BIO_get_mem_data(out, &data);
        bool sent = length <= 0 || ::send(fd, data, size_t(length), MSG_NOSIGNAL) == length;
        (void)BIO_reset(out);
        return sent;
    }
    // Moves one recv's bytes into in. A closed peer (0), an error or a short BIO_write yields
    // false.
    bool receiveSome() {
        char buffer[16384];
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 && BIO_write(in, buffer, int(n)) == int(n);
    }

    asio::ssl::context& ctx;
    std::string message;
    asio::io_context io;
    tcp::acceptor acceptor;
    // -1 until a client is accepted.
    int fd = -1;
    // Owned by the SSL object once SSL_set_bio has run, so they are never freed here.
    BIO* in = nullptr;
    BIO* out = nullptr;
    std::thread thread;
};

// A write during a renegotiation the server asked for reads the server's
// flights itself. What the server sent behind its last flight must stay where
// the reader, which last found nothing, will be told of it: in the socket.
TEST_P(TLSClientDispatch, DataBehindARenegotiationAWriteCompletedIsReadable) {
    const DispatchCase& c = GetParam();
    FLOW_KNOBS->TLS_CLIENT_HANDSHAKE_THREADS = c.clientThreads;
    FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = c.workers;
    REQUIRE_FRESH_TLS_NET2(net, clientConfig("S.CN=server"));
    // The case passes only if every byte of this message reaches the client after the
    // renegotiation.
    const std::string message = "sent behind the renegotiation";
    RenegotiatingServer server(*serverCtx, message);
    std::string received;
    int firstRead = -1;
    bool written = false;
    bool readable = false;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IConnection> conn = co_await net->connect(tlsAddress(server.port));
        co_await conn->connectHandshake();
        uint8_t buffer[256];
        // Takes the request and sends the client's hello; the rest is to come,
        // unless a slow read saw the whole renegotiation through by itself.
        if ((co_await timeout(conn->onReadable(), 20.0, TaskPriority::TimerWakeup)).present()) {
            // firstRead is 0 when the read only drove the renegotiation forward. A positive value
            // means the read already took data, and then no write is needed.
            firstRead = conn->read(buffer, buffer + sizeof(buffer));
            received.append(reinterpret_cast<char*>(buffer), size_t(std::max(firstRead, 0)));
        }
        char byte = 'x';
        SendBuffer piece;
        piece.data = reinterpret_cast<uint8_t*>(&byte);
        piece.bytes_written = 1;
        piece.next = nullptr;
        // The one-byte write is made only after a read that returned nothing. Its write path
        // finishes the renegotiation, and each time it cannot proceed it waits up to 20 seconds
        // for the socket to become writable.
        while (firstRead == 0 && !written) {
            written = conn->write(&piece) == 1;
            if (!written && !(co_await timeout(conn->onWritable(), 20.0, TaskPriority::TimerWakeup)).present())
                break;
        }
        // The data behind the last flight must wake onReadable. If it were left buffered above the
        // socket, the wait would time out.
        readable = written && (co_await timeout(conn->onReadable(), 10.0, TaskPriority::TimerWakeup)).present();
        // Reads until the whole message is gathered. A read of 0 waits for readability again and
        // gives up after 10 seconds.
        while ((readable || firstRead > 0) && received.size() < message.size()) {
            int n = conn->read(buffer, buffer + sizeof(buffer));
            if (n == 0 && !(co_await timeout(conn->onReadable(), 10.0, TaskPriority::TimerWakeup)).present())
                break;
            received.append(reinterpret_cast<char*>(buffer), size_t(n));
        }
        conn->close();
    });
    // Joining first makes the server's error field safe to read.
    server.join();
    EXPECT_EQ(server.error, "");
    ASSERT_GE(firstRead, 0);
    // The write path was taken only when the first read found nothing, so only then must the write
    // and the readability both have happened.
    if (firstRead == 0) {
        EXPECT_TRUE(written);
        EXPECT_TRUE(readable) << "the data waited above a socket that would not signal it";
    }
    EXPECT_EQ(received, message);
}

// The three placements: dedicated workers, a pool of threads without workers, and the network
// thread with no handshake threads.
INSTANTIATE_TEST_SUITE_P(Threads,
                         TLSClientDispatch,
                         testing::Values(DispatchCase{ "Workers", 2, true, true },
                                         DispatchCase{ "Pool", 2, false, true },
                                         DispatchCase{ "NetworkThread", 0, false, false }),
                         [](const testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

} // namespace
