// flow-test-label: cross-thread
//
// Loopback storms against the network's TLS listener: many clients on threads
// of their own handshake at once, with ill-behaved peers mixed in (silent,
// slow, resetting mid-handshake, presenting a certificate from the wrong
// authority or an expired one), while the network's own client connects to the
// same listener. Run with the handshakes on non-blocking workers, on the
// blocking pool and on the network thread: every handshake settles, the
// counters add up, and no descriptor is left behind.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Knobs.h"
#include "flow/Net2.h"
#include "support/RealNetwork.h"
#include "support/TestHelpers.h"
#include "tls/TLSPeers.h"
#include "tls/TLSTestMaterial.h"

namespace {

namespace asio = boost::asio;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool underSanitizer = true;
#else
constexpr bool underSanitizer = false;
#endif

// Sizes: about 2000 handshakes from 64 clients, fewer under the sanitizers,
// which make each handshake several times dearer.
constexpr int healthyThreads = 48;
constexpr int handshakesPerHealthyThread = underSanitizer ? 3 : 40;
constexpr int silentPeers = 4; // half end the stream, half reset it
constexpr int slowThreads = 4, slowPerThread = 2;
constexpr int resetThreads = 4, resetPerThread = 3;
constexpr int wrongCaThreads = 2, expiredThreads = 2, rejectedPerThread = 3;
constexpr int ownClientHandshakes = underSanitizer ? 5 : 40;

const std::string counterPrefix = "/Net2/TLS/";

struct ServerCounters {
    long long throttled, locked, side, main, timedOut, succeeded, clientSucceeded, clientMain;
    static ServerCounters now() {
        return { counterValue(counterPrefix + "ServerTLSHandshakeThrottled"),
                 counterValue(counterPrefix + "ServerTLSHandshakeLocked"),
                 counterValue(counterPrefix + "ServerTLSHandshakesOnSideThreads"),
                 counterValue(counterPrefix + "ServerTLSHandshakesOnMainThread"),
                 counterValue(counterPrefix + "ServerTLSHandshakesTimedout"),
                 counterValue(counterPrefix + "ServerTLSHandshakesSucceed"),
                 counterValue(counterPrefix + "ClientTLSHandshakesSucceed"),
                 counterValue(counterPrefix + "ClientTLSHandshakesOnMainThread") };
    }
};

// What the server side saw, on the network thread.
struct ServerTally {
    int accepted = 0;
    int succeeded = 0;
    int failed = 0;
    int open = 0;
};

// Writes the byte a client waits for. Network thread.
Future<Void> writeAcknowledgement(Reference<IConnection> conn) {
    static uint8_t byte = 'k';
    SendBuffer buffer;
    buffer.data = &byte;
    buffer.bytes_written = 1;
    buffer.bytes_sent = 0;
    buffer.next = nullptr;
    while (conn->write(&buffer) == 0)
        co_await conn->onWritable();
}

Future<Void> serveOne(Reference<IConnection> conn, ServerTally* tally) {
    bool succeeded = false;
    try {
        co_await conn->acceptHandshake();
        succeeded = true;
    } catch (const Error& e) {
        if (e.code() != error_code_connection_failed)
            ADD_FAILURE() << "server handshake ended in " << e.name();
    }
    ++(succeeded ? tally->succeeded : tally->failed);
    if (succeeded) {
        // The network's own client hangs up without waiting for it.
        co_await errorCodeOf(writeAcknowledgement(conn));
    }
    conn->close();
    --tally->open;
}

Future<Void> acceptLoop(Reference<IListener> listener, ServerTally* tally, std::vector<Future<Void>>* served) {
    while (true) {
        Reference<IConnection> conn = co_await listener->accept();
        ++tally->accepted;
        ++tally->open;
        served->push_back(serveOne(conn, tally));
    }
}

// The network's own client against the same listener, one handshake at a time.
Future<Void> ownClient(NetworkAddress to, int handshakes, int* succeeded) {
    for (int i = 0; i < handshakes; ++i) {
        Reference<IConnection> conn = co_await N2::g_net2->connect(to);
        int error = co_await errorCodeOf(conn->connectHandshake());
        EXPECT_EQ(error, 0);
        if (error == 0)
            ++*succeeded;
        conn->close();
    }
}

// Room for a storm: under the sanitizers on a loaded machine one takes well over the
// usual minute.
constexpr std::chrono::seconds stormLimit{ 270 };

struct StormMode {
    const char* name;
    int serverThreads;
    bool workers;
};

class TLSStorm : public HermeticTLSTest, public testing::WithParamInterface<StormMode> {};

TEST_P(TLSStorm, EveryHandshakeSettlesAndTheCountersAddUp) {
    const StormMode& mode = GetParam();
    FLOW_KNOBS->TLS_SERVER_HANDSHAKE_THREADS = mode.serverThreads;
    FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = mode.workers;
    // Nobody is refused, and every failure lands in one window.
    FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS = 1000000;
    FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_TIMEOUT = 100000;
    // A storm checks that everything settles and adds up, not the time limit
    // (the handshake tests do): on a loaded machine, under the sanitizers, 64
    // client threads can hold a healthy handshake back for many seconds.
    // Silent peers still hang up 2.0 to 2.5 s after connecting, long before
    // this limit, and the clients wait longer still (TLSPeers.h).
    FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT = 30.0;

    tlspeers::Material material;
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material.networkConfig());

    asio::ssl::context healthyCtx(asio::ssl::context::tls), wrongCaCtx(asio::ssl::context::tls),
        expiredCtx(asio::ssl::context::tls);
    tlspeers::configureClient(healthyCtx, material.ca.certPem, material.client);
    tlspeers::configureClient(wrongCaCtx, material.ca.certPem, material.wrongCaClient);
    tlspeers::configureClient(expiredCtx, material.ca.certPem, material.expiredClient);

    const ServerCounters before = ServerCounters::now();
    const int64_t policyFailuresBefore = net->tlsPolicyFailures.load(std::memory_order_relaxed);
    ServerTally tally;
    std::vector<Future<Void>> served;
    int ownSucceeded = 0;
    int descriptorsAfterListen = 0, descriptorsAtEnd = 0;
    // Relaxed: each thread's own result vector is published by its join.
    std::atomic<int> clientsDone{ 0 };
    std::vector<std::thread> clients;
    std::vector<std::vector<int>> outcomes; // per thread: 1 for each peer that behaved as expected
    std::vector<std::function<bool(int)>> peers;

    for (int t = 0; t < healthyThreads; ++t)
        peers.push_back([&](int port) {
            for (int i = 0; i < handshakesPerHealthyThread; ++i)
                if (!tlspeers::healthyClient(port, healthyCtx))
                    return false;
            return true;
        });
    for (int t = 0; t < silentPeers; ++t) {
        const double quiet = 2.0 + 0.5 * t / std::max(1, silentPeers - 1);
        const bool reset = t % 2 == 1;
        peers.push_back([quiet, reset](int port) { return tlspeers::silentPeer(port, quiet, reset); });
    }
    for (int t = 0; t < slowThreads; ++t)
        peers.push_back([&](int port) {
            for (int i = 0; i < slowPerThread; ++i)
                if (!tlspeers::slowClient(port, healthyCtx))
                    return false;
            return true;
        });
    for (int t = 0; t < resetThreads; ++t)
        peers.push_back([&](int port) {
            for (int i = 0; i < resetPerThread; ++i)
                if (!tlspeers::resetMidHandshakeClient(port, healthyCtx))
                    return false;
            return true;
        });
    for (int t = 0; t < wrongCaThreads + expiredThreads; ++t) {
        asio::ssl::context* ctx = t < wrongCaThreads ? &wrongCaCtx : &expiredCtx;
        peers.push_back([ctx](int port) {
            for (int i = 0; i < rejectedPerThread; ++i)
                if (!tlspeers::rejectedClient(port, *ctx))
                    return false;
            return true;
        });
    }
    std::vector<char> peerOk(peers.size(), 0);

    takeCapturedTraceEvents();
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = N2::g_net2->listen(NetworkAddress::parse("127.0.0.1:0:tls"));
        const int port = listener->getListenAddress().port;
        descriptorsAfterListen = tlspeers::openDescriptorCount();
        Future<Void> accepting = acceptLoop(listener, &tally, &served);

        for (size_t i = 0; i < peers.size(); ++i)
            clients.emplace_back([&, i, port] {
                peerOk[i] = peers[i](port) ? 1 : 0;
                clientsDone.fetch_add(1, std::memory_order_release);
            });
        co_await ownClient(NetworkAddress::parse("127.0.0.1:" + std::to_string(port) + ":tls"),
                           ownClientHandshakes,
                           &ownSucceeded);

        while (clientsDone.load(std::memory_order_acquire) < int(peers.size()))
            co_await g_network->delay(0.05, TaskPriority::TimerWakeup);
        for (auto& c : clients)
            c.join();
        // Every accepted connection settles and lets its socket go.
        while (tally.open > 0)
            co_await g_network->delay(0.05, TaskPriority::TimerWakeup);
        co_await g_network->delay(0.1, TaskPriority::TimerWakeup);
        descriptorsAtEnd = tlspeers::openDescriptorCount();
        accepting = Future<Void>();
        served.clear();
    }, stormLimit);
    for (auto& c : clients)
        if (c.joinable())
            c.join();

    for (size_t i = 0; i < peers.size(); ++i)
        EXPECT_TRUE(peerOk[i]) << "peer " << i;
    EXPECT_EQ(ownSucceeded, ownClientHandshakes);

    const int healthy = healthyThreads * handshakesPerHealthyThread + slowThreads * slowPerThread + ownClientHandshakes;
    const int rejected = (wrongCaThreads + expiredThreads) * rejectedPerThread;
    const int failing = silentPeers + resetThreads * resetPerThread + rejected;
    EXPECT_EQ(tally.accepted, healthy + failing);
    EXPECT_EQ(tally.succeeded, healthy);
    EXPECT_EQ(tally.failed, failing);
    EXPECT_EQ(tally.open, 0);
    EXPECT_EQ(descriptorsAtEnd, descriptorsAfterListen);

    const ServerCounters after = ServerCounters::now();
    EXPECT_EQ(after.throttled - before.throttled, 0);
    EXPECT_EQ(after.locked - before.locked, healthy + failing);
    EXPECT_EQ((after.side - before.side) + (after.main - before.main), healthy + failing);
    EXPECT_EQ(after.succeeded - before.succeeded, healthy);
    EXPECT_LE(after.timedOut - before.timedOut, silentPeers);
    EXPECT_EQ(after.clientSucceeded - before.clientSucceeded, ownClientHandshakes);
    if (mode.workers) {
        // Handshakes stay off the network thread while silent peers hold theirs.
        EXPECT_EQ(after.main - before.main, 0);
        EXPECT_EQ(after.clientMain - before.clientMain, 0);
    }
    if (mode.serverThreads == 0) {
        EXPECT_EQ(after.side - before.side, 0);
    }

    // Every failure is recorded against the peers' IP: one window, count from 0.
    auto& throttle = net->networkInfo.handshakeThrottle;
    auto entry = throttle.find({ NetworkAddress::parse("127.0.0.1:1").ip, 0 });
    ASSERT_TRUE(entry != throttle.end());
    EXPECT_EQ(entry->second.first, failing - 1);
    EXPECT_EQ(net->tlsPolicyFailures.load(std::memory_order_relaxed) - policyFailuresBefore, rejected);

    auto events = takeCapturedTraceEvents();
    std::set<std::string> verifyErrors;
    bool resetSeen = false, acceptErrorSeen = false;
    std::map<std::string, int> errorHistogram;
    for (const auto& e : events) {
        const std::string type = eventField(e, "Type");
        if (type == "TLSPolicyFailure") {
            EXPECT_EQ(eventField(e, "Reason"), "preverification failed");
            verifyErrors.insert(eventField(e, "VerifyError"));
        } else if (type == "N2_AcceptHandshakeError" || type == "N2_ConnectHandshakeError") {
            errorHistogram[type + " " + eventField(e, "ErrorCode") + " " + eventField(e, "ErrorMsg")]++;
            acceptErrorSeen = true;
            resetSeen |= eventField(e, "ErrorCode") == std::to_string(ECONNRESET);
        }
    }
    EXPECT_TRUE(acceptErrorSeen);
    std::string failures;
    for (const auto& [what, count] : errorHistogram)
        failures += what + " x" + std::to_string(count) + "; ";
    EXPECT_EQ(tally.failed, failing) << failures;
    ASSERT_FALSE(verifyErrors.empty());
    for (const auto& v : verifyErrors)
        EXPECT_TRUE(v == "unable to get local issuer certificate" || v == "certificate has expired") << v;
    // The loop's own events are suppressed to one a second; the side threads
    // report every failure.
    if (mode.serverThreads > 0) {
        EXPECT_TRUE(resetSeen);
    }
}

INSTANTIATE_TEST_SUITE_P(Handshakes,
                         TLSStorm,
                         testing::Values(StormMode{ "OnWorkers", 4, true },
                                         StormMode{ "OnPool", 4, false },
                                         StormMode{ "OnNetworkThread", 0, false }),
                         [](const testing::TestParamInfo<StormMode>& info) { return info.param.name; });

} // namespace
