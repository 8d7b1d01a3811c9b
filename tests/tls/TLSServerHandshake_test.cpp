// flow-test-label: cross-thread
// Server handshakes over loopback on a real network: where each one runs
// (workers, blocking pool, network thread) and what it counts, silent peers
// closed at the time limit on every path, refused client certificates, peers
// that reset, and the per-peer throttle end to end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "flow/Knobs.h"
#include "support/TraceCapture.h"
#include "tls/TLSHandshake.h"
#include "tls/TLSServer.h"

namespace {

using namespace tlsserver;
using Clock = std::chrono::steady_clock;

enum class Path { Loop, Pool, PoolMainThreadDisabled, Workers };

const char* pathName(Path path) {
    switch (path) {
    case Path::Loop:
        return "Loop";
    case Path::Pool:
        return "Pool";
    case Path::PoolMainThreadDisabled:
        return "PoolMainThreadDisabled";
    case Path::Workers:
        return "Workers";
    }
    return "?";
}

// Knobs for handshakes on `path` with `threads` handshake threads; the
// throttle is out of the way unless a case sets it.
void configurePath(Path path, int threads) {
    FLOW_KNOBS->TLS_SERVER_HANDSHAKE_THREADS = path == Path::Loop ? 0 : threads;
    FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = path == Path::Workers;
    FLOW_KNOBS->DISABLE_MAINTHREAD_TLS_HANDSHAKE = path == Path::PoolMainThreadDisabled;
    FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS = 1000000;
}

// The wrapper fails at the time limit while the handshake it abandoned still
// ends on its own thread; waits (bounded) until every pool handshake has.
Future<Void> handshakesSettled(N2::Net2* net) {
    for (int i = 0; i < 300 && net->poolHandshakesInProgress > 0; ++i)
        co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
}

size_t openDescriptorCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

class ServerHandshakeTest : public HermeticTLSTest, public testing::WithParamInterface<Path> {};

struct SessionFree {
    void operator()(SSL_SESSION* s) const noexcept { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

struct ClientConnection {
    bool ok = false;
    bool resumed = false;
    // The alert the server sent (SSL_AD_...), -1 for none.
    int alert = -1;
    std::string error;
    // The session to offer next time, when the server made one resumable.
    SessionPtr session;
};

// One connection of a plain client with `ctx`, offering `offer` when given.
// After its handshake it reads until the server closes (TLS 1.3 tickets, and
// the server's verdict on the client certificate, arrive after the client's
// handshake), then ends with close_notify: a client that just drops the
// connection marks its session unusable and would never offer it. Any thread;
// bounded well beyond the server's time limit.
ClientConnection connectClient(asio::ssl::context& ctx, uint16_t port, SSL_SESSION* offer) {
    ClientConnection out;
    asio::io_context io;
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    if (offer != nullptr)
        SSL_set_session(stream.native_handle(), offer);
    boost::system::error_code failure = asio::error::timed_out;
    char byte = 0;
    std::function<void()> readToEnd = [&] {
        stream.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, size_t) {
            if (!ec) {
                readToEnd();
                return;
            }
            // The server closes without close_notify once its handshake is over.
            const bool closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
            failure = closed ? boost::system::error_code() : ec;
            if (!failure)
                stream.async_shutdown([](const boost::system::error_code&) {});
        });
    };
    stream.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      [&](const boost::system::error_code& ec) {
                                          if (ec) {
                                              failure = ec;
                                              return;
                                          }
                                          stream.async_handshake(asio::ssl::stream_base::client,
                                                                 [&](const boost::system::error_code& hs) {
                                                                     if (hs)
                                                                         failure = hs;
                                                                     else
                                                                         readToEnd();
                                                                 });
                                      });
    io.run_for(std::chrono::seconds(10));
    out.alert = tlstest::receivedAlert(failure);
    out.error = failure.message();
    if (!failure) {
        out.ok = true;
        out.resumed = SSL_session_reused(stream.native_handle()) == 1;
        out.session.reset(SSL_get1_session(stream.native_handle()));
    }
    return out;
}

// A client context like clientHandshake's, at most `maxVersion`, that keeps
// sessions as clients with a session cache do.
void configureCachingClient(asio::ssl::context& ctx, int maxVersion) {
    ctx.set_verify_mode(asio::ssl::verify_peer);
    ctx.add_certificate_authority(asio::buffer(material().ca.certPem));
    ctx.use_certificate_chain(asio::buffer(material().client.certPem));
    ctx.use_private_key(asio::buffer(material().client.keyPem), asio::ssl::context::pem);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
    SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_CLIENT);
}

struct VersionCase {
    const char* name;
    int maxVersion;
};
const VersionCase versionCases[] = { { "TLS 1.3", TLS1_3_VERSION }, { "TLS 1.2", TLS1_2_VERSION } };

// Healthy handshakes run where the dispatch rule sends them and are counted
// there; a pool slot is given back once each handshake has ended.
TEST_P(ServerHandshakeTest, HealthyHandshakesRunWhereTheRuleSendsThem) {
    const Path path = GetParam();
    configurePath(path, 2);
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    const ServerCounters before = ServerCounters::read();
    constexpr int handshakes = 3;
    std::vector<int> codes;
    std::vector<boost::system::error_code> clientErrors(handshakes);
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = N2::g_net2->listen(v4Loopback());
        std::vector<Reference<IConnection>> accepted;
        Future<std::vector<int>> outcomes = acceptHandshakes(listener, handshakes, &accepted);
        std::atomic<bool> clientsDone{ false };
        std::thread clients([&, port = listener->getListenAddress().port] {
            for (auto& e : clientErrors)
                e = clientHandshake(port, &material().client);
            clientsDone.store(true, std::memory_order_release);
        });
        codes = co_await outcomes;
        co_await waitUntil(&clientsDone);
        clients.join();
        co_await handshakesSettled(net);
        for (auto& conn : accepted)
            EXPECT_TRUE(conn->hasTrustedPeer());
    });
    EXPECT_EQ(codes, std::vector<int>(handshakes, 0));
    for (auto& e : clientErrors)
        EXPECT_FALSE(e) << e.message();
    const ServerCounters after = ServerCounters::read();
    const bool offloaded = path != Path::Loop;
    EXPECT_EQ(after.locked - before.locked, handshakes);
    EXPECT_EQ(after.succeeded - before.succeeded, handshakes);
    EXPECT_EQ(after.sideThreads - before.sideThreads, offloaded ? handshakes : 0);
    EXPECT_EQ(after.mainThread - before.mainThread, offloaded ? 0 : handshakes);
    EXPECT_EQ(after.timedOut - before.timedOut, 0);
    EXPECT_EQ(net->poolHandshakesInProgress, 0);
    EXPECT_EQ(loopbackThrottleEntry().first, -1);
}

// A peer that never sends is closed at CONNECTION_MONITOR_TIMEOUT on every
// path, counted as timed out and recorded; healthy handshakes meanwhile stay
// off the network thread wherever handshake threads exist. Never before the
// limit; after it, within a bound a loaded machine can keep to, short of a
// second limit.
TEST_P(ServerHandshakeTest, SilentPeersAreClosedAtTheTimeLimit) {
    const Path path = GetParam();
    // One more thread than silent peers, so the healthy client finds one free.
    configurePath(path, 3);
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    const ServerCounters before = ServerCounters::read();
    constexpr int silentPeers = 2;
    std::vector<double> closedAfter(silentPeers, -1);
    std::vector<int> codes;
    boost::system::error_code healthy;
    long long mainThreadDuringSilence = 0;
    std::vector<bool> timedOut;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = N2::g_net2->listen(v4Loopback());
        std::vector<Reference<IConnection>> accepted;
        Future<std::vector<int>> outcomes = acceptHandshakes(listener, silentPeers + 1, &accepted);
        std::atomic<bool> clientsDone{ false };
        std::thread clients([&, port = listener->getListenAddress().port] {
            std::vector<int> fds;
            std::vector<Clock::time_point> connectedAt;
            for (int i = 0; i < silentPeers; ++i) {
                fds.push_back(connectRaw(port));
                connectedAt.push_back(Clock::now());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            healthy = clientHandshake(port, &material().client, std::chrono::seconds(30));
            mainThreadDuringSilence = counterValue("/Net2/TLS/ServerTLSHandshakesOnMainThread");
            for (int i = 0; i < silentPeers; ++i) {
                closedAfter[i] = secondsUntilClosed(fds[i], connectedAt[i], 30.0);
                ::close(fds[i]);
            }
            clientsDone.store(true, std::memory_order_release);
        });
        codes = co_await outcomes;
        co_await waitUntil(&clientsDone);
        clients.join();
        co_await handshakesSettled(net);
        for (int i = 0; i < silentPeers; ++i) {
            auto* conn = static_cast<N2::SSLConnection*>(accepted[i].getPtr());
            timedOut.push_back(conn->handshakeTimedOut ||
                               conn->handshakeError == boost::system::errc::timed_out);
        }
    });
    EXPECT_FALSE(healthy) << healthy.message();
    GTEST_ASSERT_EQ(codes.size(), size_t(silentPeers + 1));
    for (int i = 0; i < silentPeers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(codes[i], error_code_connection_failed);
        EXPECT_GE(closedAfter[i], 2.0 - 0.05);
        EXPECT_LT(closedAfter[i], 2.0 + 2.0);
    }
    EXPECT_EQ(codes[silentPeers], 0);
    const ServerCounters after = ServerCounters::read();
    // A worker has a deadline of its own, of the same length: when it passes
    // first, the job ends with ETIMEDOUT before the wrapper counts a time-out.
    if (path == Path::Workers) {
        EXPECT_LE(after.timedOut - before.timedOut, silentPeers);
    } else {
        EXPECT_EQ(after.timedOut - before.timedOut, silentPeers);
    }
    for (int i = 0; i < silentPeers; ++i)
        EXPECT_TRUE(timedOut[i]) << i;
    EXPECT_EQ(after.succeeded - before.succeeded, 1);
    if (path != Path::Loop) {
        EXPECT_EQ(mainThreadDuringSilence, before.mainThread);
    }
    // The first recorded failure opens a window with count 0, the second adds.
    EXPECT_EQ(loopbackThrottleEntry().first, silentPeers - 1);
    EXPECT_EQ(net->poolHandshakesInProgress, 0);
}

// A client certificate the policy refuses fails the handshake on the thread
// that ran it, is recorded against the peer and counted as a policy failure.
TEST_P(ServerHandshakeTest, RefusedClientCertificatesFailAndAreRecorded) {
    const Path path = GetParam();
    configurePath(path, 2);
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    struct Case {
        const char* name;
        const testcerts::CertAndKey* identity;
        const char* verifyError;
    };
    const Case cases[] = {
        { "wrong authority", &material().wrongCaClient, "unable to get local issuer certificate" },
        { "expired", &material().expiredClient, "certificate has expired" },
    };
    constexpr int count = sizeof(cases) / sizeof(cases[0]);
    takeCapturedTraceEvents();
    std::vector<int> codes;
    std::vector<std::pair<int, bool>> entryAndDisconnected;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = N2::g_net2->listen(v4Loopback());
        std::vector<Reference<IConnection>> accepted;
        Future<std::vector<int>> outcomes = acceptHandshakes(listener, count, &accepted);
        std::atomic<bool> clientsDone{ false };
        std::thread clients([&, port = listener->getListenAddress().port] {
            for (const Case& c : cases) {
                clientHandshake(port, c.identity);
                // "TLSPolicyFailure" is suppressed for a second after each.
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            }
            clientsDone.store(true, std::memory_order_release);
        });
        codes = co_await outcomes;
        co_await waitUntil(&clientsDone);
        clients.join();
        co_await handshakesSettled(net);
        for (auto& conn : accepted)
            entryAndDisconnected.push_back({ 0, conn->handshakeTimedOutOrDisconnected() });
    });
    EXPECT_EQ(codes, std::vector<int>(count, error_code_connection_failed));
    for (auto& [entry, disconnected] : entryAndDisconnected)
        EXPECT_FALSE(disconnected) << "a certificate error is neither a time-out nor a disconnect";
    EXPECT_EQ(loopbackThrottleEntry().first, count - 1);
    EXPECT_EQ(net->tlsPolicyFailures.load(std::memory_order_relaxed), count);
    EXPECT_EQ(net->countTLSPolicyFailures.getValue(), count);

    std::vector<CapturedTraceEvent> events = takeCapturedTraceEvents();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const CapturedTraceEvent& e) {
            return field(e.fields, "Type") == "TLSPolicyFailure" &&
                   field(e.fields, "Reason") == "preverification failed" &&
                   field(e.fields, "VerifyError") == c.verifyError;
        }));
    }
    auto handshakeErrors = std::count_if(events.begin(), events.end(), [&](const CapturedTraceEvent& e) {
        return field(e.fields, "Type") == "N2_AcceptHandshakeError";
    });
    // The network thread's event is suppressed to one a second.
    EXPECT_GE(handshakeErrors, 1);
    // Only the network thread's event decodes the TLS library's code.
    for (const auto& e : events) {
        if (field(e.fields, "Type") == "N2_AcceptHandshakeError") {
            EXPECT_EQ(eventField(e, "WhichMeans"),
                      path == Path::Loop ? "error:0A000086:SSL routines::certificate verify failed" : "");
        }
    }
    if (path != Path::Loop) {
        EXPECT_EQ(handshakeErrors, count);
        for (const auto& e : events) {
            if (field(e.fields, "Type") == "N2_AcceptHandshakeError") {
                EXPECT_EQ(field(e.fields, "BackgroundThread"), "1");
            }
        }
    }
}

// A client that caches its session offers it on the next connection. The
// server used to accept the offer and then fail the resumption with an
// internal error alert (peers verified, no session ID context), so such a
// client failed every other connection and was soon throttled. Nothing is
// resumable now: every connection is a full handshake, with the rules applied.
TEST_P(ServerHandshakeTest, SessionCachingClientGetsAFullHandshakeEveryTime) {
    configurePath(GetParam(), 2);
    // The default throttle, as such a client meets it.
    FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS = 1;
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    constexpr int connections = 7;
    std::vector<std::vector<int>> codes;
    std::vector<std::vector<ClientConnection>> clients;
    std::vector<int> offered;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = N2::g_net2->listen(v4Loopback());
        for (const VersionCase& v : versionCases) {
            codes.emplace_back();
            clients.emplace_back();
            offered.push_back(0);
            std::atomic<bool> clientDone{ false };
            std::thread client([&, port = listener->getListenAddress().port] {
                asio::ssl::context ctx(asio::ssl::context::tls_client);
                configureCachingClient(ctx, v.maxVersion);
                SessionPtr saved;
                for (int i = 0; i < connections; ++i) {
                    // Only what the client's library still holds resumable.
                    if (saved && !SSL_SESSION_is_resumable(saved.get()))
                        saved.reset();
                    if (saved)
                        ++offered.back();
                    ClientConnection c = connectClient(ctx, port, saved.get());
                    saved = std::move(c.session);
                    clients.back().push_back(std::move(c));
                }
                clientDone.store(true, std::memory_order_release);
            });
            for (int i = 0; i < connections; ++i) {
                Reference<IConnection> conn = co_await listener->accept();
                codes.back().push_back(co_await errorCodeOf(conn->acceptHandshake()));
                conn->close();
            }
            co_await waitUntil(&clientDone);
            client.join();
        }
    });
    GTEST_ASSERT_EQ(codes.size(), std::size(versionCases));
    for (size_t v = 0; v < std::size(versionCases); ++v) {
        SCOPED_TRACE(versionCases[v].name);
        EXPECT_EQ(codes[v], std::vector<int>(connections, 0));
        GTEST_ASSERT_EQ(clients[v].size(), size_t(connections));
        for (int i = 0; i < connections; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(clients[v][i].ok) << clients[v][i].error;
            EXPECT_FALSE(clients[v][i].resumed);
        }
        // No ticket and no cached session: nothing the client could offer.
        EXPECT_EQ(offered[v], 0);
    }
    EXPECT_EQ(loopbackThrottleEntry().first, -1);
}

// A client certificate the verify-peers rules refuse is answered with
// bad_certificate, whichever thread ran the handshake; it used to be an
// internal error alert, as if the server had failed.
TEST_P(ServerHandshakeTest, ClientRefusedByTheRulesIsToldBadCertificate) {
    configurePath(GetParam(), 2);
    TLSConfig config = material().serverConfig();
    config.addVerifyPeers("CN=nobody");
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, config);
    std::vector<int> codes;
    std::vector<ClientConnection> clients;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = N2::g_net2->listen(v4Loopback());
        std::vector<Reference<IConnection>> accepted;
        Future<std::vector<int>> outcomes = acceptHandshakes(listener, int(std::size(versionCases)), &accepted);
        std::atomic<bool> clientsDone{ false };
        std::thread client([&, port = listener->getListenAddress().port] {
            for (const VersionCase& v : versionCases) {
                asio::ssl::context ctx(asio::ssl::context::tls_client);
                configureCachingClient(ctx, v.maxVersion);
                clients.push_back(connectClient(ctx, port, nullptr));
            }
            clientsDone.store(true, std::memory_order_release);
        });
        codes = co_await outcomes;
        co_await waitUntil(&clientsDone);
        client.join();
        co_await handshakesSettled(net);
    });
    EXPECT_EQ(codes, std::vector<int>(std::size(versionCases), error_code_connection_failed));
    GTEST_ASSERT_EQ(clients.size(), std::size(versionCases));
    for (size_t v = 0; v < std::size(versionCases); ++v) {
        SCOPED_TRACE(versionCases[v].name);
        EXPECT_FALSE(clients[v].ok);
        EXPECT_EQ(clients[v].alert, SSL_AD_BAD_CERTIFICATE);
    }
}

// A peer that resets mid-handshake fails it as a disconnect, which is still
// recorded, and which the ignore knob leaves unrecorded.
TEST_P(ServerHandshakeTest, PeerResetIsADisconnect) {
    const Path path = GetParam();
    configurePath(path, 2);
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    std::vector<int> codes;
    std::vector<bool> disconnected;
    std::vector<int> entries;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = N2::g_net2->listen(v4Loopback());
        for (bool ignore : { false, true }) {
            FLOW_KNOBS->TLS_THROTTLE_IGNORE_TIMEOUTS_AND_DISCONNECTS = ignore;
            g_network->networkInfo.handshakeThrottle.clear();
            net->handshakeThrottleExpiry.clear();
            std::vector<Reference<IConnection>> accepted;
            Future<std::vector<int>> outcomes = acceptHandshakes(listener, 1, &accepted);
            std::atomic<bool> clientDone{ false };
            std::thread client([&, port = listener->getListenAddress().port] {
                int fd = connectRaw(port);
                // A first byte of a record, then a reset.
                const char partial[] = { 0x16, 0x03, 0x01 };
                (void)::send(fd, partial, sizeof(partial), MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                resetRaw(fd);
                clientDone.store(true, std::memory_order_release);
            });
            std::vector<int> got = co_await outcomes;
            co_await waitUntil(&clientDone);
            client.join();
            codes.push_back(got.at(0));
            disconnected.push_back(accepted.at(0)->handshakeTimedOutOrDisconnected());
            entries.push_back(loopbackThrottleEntry().first);
        }
        FLOW_KNOBS->TLS_THROTTLE_IGNORE_TIMEOUTS_AND_DISCONNECTS = false;
    });
    EXPECT_EQ(codes, std::vector<int>(2, error_code_connection_failed));
    EXPECT_EQ(disconnected, std::vector<bool>(2, true));
    // Recorded (count 0) without the knob; not recorded with it.
    EXPECT_EQ(entries, (std::vector<int>{ 0, -1 }));
}

// A caller that drops the handshake's future mid-way gets operation_cancelled:
// nothing is recorded against the peer, the socket is closed (or the job
// cancelled and the socket closed once its thread let go) well before the time
// limit, and no descriptor is left behind.
TEST_P(ServerHandshakeTest, DroppedHandshakeIsClosedAndNotRecorded) {
    const Path path = GetParam();
    configurePath(path, 2);
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    double closedAfter = -1;
    int entry = 0;
    int poolInProgress = -1;
    size_t descriptorsBefore = 0, descriptorsAfter = 0;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = N2::g_net2->listen(v4Loopback());
        descriptorsBefore = openDescriptorCount();
        {
            Future<Reference<IConnection>> accepted = listener->accept();
            int fd = connectRaw(listener->getListenAddress().port);
            Reference<IConnection> conn = co_await accepted;
            Future<Void> handshake = conn->acceptHandshake();
            co_await g_network->delay(0.2, TaskPriority::TimerWakeup);
            EXPECT_FALSE(handshake.isReady());
            const auto droppedAt = std::chrono::steady_clock::now();
            handshake = Future<Void>();
            // Watch the peer from the network thread without blocking it.
            pollfd p{ fd, POLLIN, 0 };
            for (int i = 0; i < 150 && closedAfter < 0; ++i) {
                if (::poll(&p, 1, 0) > 0) {
                    char byte;
                    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno == ECONNRESET))
                        closedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - droppedAt).count();
                }
                co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
            }
            co_await handshakesSettled(net);
            poolInProgress = net->poolHandshakesInProgress;
            entry = loopbackThrottleEntry().first;
            conn = Reference<IConnection>();
            ::close(fd);
        }
        co_await g_network->delay(0.1, TaskPriority::TimerWakeup);
        descriptorsAfter = openDescriptorCount();
    });
    EXPECT_GE(closedAfter, 0.0);
    EXPECT_LT(closedAfter, 1.0);
    EXPECT_EQ(entry, -1);
    EXPECT_EQ(poolInProgress, 0);
    // None left behind. A descriptor the process held for other ends when
    // the count was taken may have closed meanwhile: fewer is no leak.
    EXPECT_LE(descriptorsAfter, descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(Paths,
                         ServerHandshakeTest,
                         testing::Values(Path::Loop, Path::Pool, Path::PoolMainThreadDisabled, Path::Workers),
                         [](const testing::TestParamInfo<Path>& info) { return std::string(pathName(info.param)); });

// With both pool threads held by silent peers, a healthy handshake runs on the
// network thread, unless DISABLE_MAINTHREAD_TLS_HANDSHAKE makes it queue on
// the pool.
class SaturatedPoolTest : public HermeticTLSTest, public testing::WithParamInterface<bool> {};

TEST_P(SaturatedPoolTest, HandshakeBeyondThePoolGoesWhereTheKnobSays) {
    const bool mainThreadDisabled = GetParam();
    configurePath(mainThreadDisabled ? Path::PoolMainThreadDisabled : Path::Pool, 2);
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    const ServerCounters before = ServerCounters::read();
    int inProgressWhileHeld = -1;
    std::vector<int> codes;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = N2::g_net2->listen(v4Loopback());
        std::vector<Reference<IConnection>> accepted;
        Future<std::vector<int>> silent = acceptHandshakes(listener, 2, &accepted);
        std::atomic<bool> clientsDone{ false };
        std::vector<int> fds;
        std::thread clients([&, port = listener->getListenAddress().port] {
            for (int i = 0; i < 2; ++i)
                fds.push_back(connectRaw(port));
            clientsDone.store(true, std::memory_order_release);
        });
        co_await waitUntil(&clientsDone);
        clients.join();
        while (net->poolHandshakesInProgress < 2)
            co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
        inProgressWhileHeld = net->poolHandshakesInProgress;
        std::atomic<bool> healthyDone{ false };
        Future<std::vector<int>> third = acceptHandshakes(listener, 1, &accepted);
        std::thread healthy([&, port = listener->getListenAddress().port] {
            clientHandshake(port, &material().client, std::chrono::seconds(4));
            healthyDone.store(true, std::memory_order_release);
        });
        codes = co_await silent;
        std::vector<int> last = co_await third;
        codes.push_back(last.at(0));
        co_await waitUntil(&healthyDone);
        healthy.join();
        co_await handshakesSettled(net);
        for (int fd : fds)
            ::close(fd);
    });
    EXPECT_EQ(inProgressWhileHeld, 2);
    GTEST_ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[0], error_code_connection_failed);
    EXPECT_EQ(codes[1], error_code_connection_failed);
    const ServerCounters after = ServerCounters::read();
    if (mainThreadDisabled) {
        EXPECT_EQ(after.sideThreads - before.sideThreads, 3);
        EXPECT_EQ(after.mainThread - before.mainThread, 0);
    } else {
        EXPECT_EQ(codes[2], 0);
        EXPECT_EQ(after.sideThreads - before.sideThreads, 2);
        EXPECT_EQ(after.mainThread - before.mainThread, 1);
    }
    EXPECT_EQ(net->poolHandshakesInProgress, 0);
}

INSTANTIATE_TEST_SUITE_P(Knob,
                         SaturatedPoolTest,
                         testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "MainThreadDisabled" : "MainThreadAllowed");
                         });

// With the default attempts (1) and a short window: two failures from one IP
// refuse the third attempt (held open CONNECTION_MONITOR_TIMEOUT, then closed,
// counted, not recorded); once the window has passed, attempts go on. The
// window is long enough for the first three steps on a loaded machine, and
// the last step waits for the network's clock to pass the entry's expiry.
TEST_F(HermeticTLSTest, ThrottledPeerWaitsThenFailsUntilTheWindowCloses) {
    configurePath(Path::Loop, 0);
    FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS = 1;
    FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_TIMEOUT = 5.0;
    FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT = 0.5;
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    const ServerCounters before = ServerCounters::read();
    struct Step {
        const char* name;
        const testcerts::CertAndKey* identity;
        int expected;
        bool thenOutwaitTheWindow;
    };
    const Step steps[] = {
        { "first failure opens the window", &material().wrongCaClient, error_code_connection_failed, false },
        { "second failure reaches the attempts", &material().wrongCaClient, error_code_connection_failed, false },
        { "good client refused while the window is open", &material().client, error_code_connection_failed, true },
        { "after the window the entry goes", &material().client, 0, false },
    };
    std::vector<int> codes;
    std::vector<double> serverSeconds;
    std::vector<int> entries;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = N2::g_net2->listen(v4Loopback());
        for (const Step& step : steps) {
            std::vector<Reference<IConnection>> accepted;
            const double start = g_network->now();
            Future<std::vector<int>> outcome = acceptHandshakes(listener, 1, &accepted);
            std::atomic<bool> clientDone{ false };
            std::thread client([&, port = listener->getListenAddress().port] {
                clientHandshake(port, step.identity, std::chrono::seconds(30));
                clientDone.store(true, std::memory_order_release);
            });
            std::vector<int> got = co_await outcome;
            serverSeconds.push_back(g_network->now() - start);
            co_await waitUntil(&clientDone);
            client.join();
            codes.push_back(got.at(0));
            entries.push_back(loopbackThrottleEntry().first);
            if (step.thenOutwaitTheWindow) {
                const double expiry = loopbackThrottleEntry().second;
                while (g_network->now() <= expiry)
                    co_await g_network->delay(0.05, TaskPriority::TimerWakeup);
            }
        }
    });
    GTEST_ASSERT_EQ(codes.size(), 4u);
    for (size_t i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        EXPECT_EQ(codes[i], steps[i].expected);
    }
    EXPECT_EQ(entries, (std::vector<int>{ 0, 1, 1, -1 }));
    // The refused attempt is held for the time limit before it fails.
    EXPECT_GE(serverSeconds[2], 0.5 - 0.05);
    const ServerCounters after = ServerCounters::read();
    EXPECT_EQ(after.throttled - before.throttled, 1);
    EXPECT_EQ(after.locked - before.locked, 3);
    EXPECT_EQ(after.succeeded - before.succeeded, 1);
}

} // namespace

namespace {

using namespace tlsserver;

N2::SSLConnection* sslOf(const Reference<IConnection>& conn) {
    return static_cast<N2::SSLConnection*>(conn.getPtr());
}

// Waits (bounded) until the handshake of `conn` has been handed to a worker.
Future<Void> handedToWorker(Reference<IConnection> conn) {
    for (int i = 0; i < 300 && !sslOf(conn)->workerJob; ++i)
        co_await g_network->delay(0.005, TaskPriority::TimerWakeup);
}

class WorkerHandshakeTest : public HermeticTLSTest {
protected:
    void SetUp() override {
        HermeticTLSTest::SetUp();
        FLOW_KNOBS->TLS_SERVER_HANDSHAKE_THREADS = 2;
        FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = true;
        FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS = 1000000;
    }
};

// Jobs go to the worker with the fewest pending jobs, the earliest on ties.
TEST_F(WorkerHandshakeTest, JobsGoToTheLeastLoadedWorkerEarliestOnTies) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    std::vector<int> chosen;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = net->listen(v4Loopback());
        EXPECT_EQ(net->handshakeWorkers.size(), 2u);
        std::vector<int> fds;
        std::vector<Reference<IConnection>> conns;
        std::vector<Future<int>> outcomes;
        // Silent peers stay pending on their worker: 0/0, then 1/0, then 1/1.
        for (int i = 0; i < 3; ++i) {
            Future<Reference<IConnection>> accepted = listener->accept();
            fds.push_back(connectRaw(listener->getListenAddress().port));
            Reference<IConnection> conn = co_await accepted;
            conns.push_back(conn);
            outcomes.push_back(errorCodeOf(conn->acceptHandshake()));
            co_await handedToWorker(conn);
            TLSHandshakeWorker* worker = sslOf(conn)->workerJob ? sslOf(conn)->workerJob->worker : nullptr;
            chosen.push_back(worker == net->handshakeWorkers[0] ? 0 : worker == net->handshakeWorkers[1] ? 1 : -1);
        }
        for (auto& conn : conns)
            conn->close();
        for (auto& outcome : outcomes)
            co_await outcome;
        for (int fd : fds)
            ::close(fd);
    });
    EXPECT_EQ(chosen, (std::vector<int>{ 0, 1, 0 }));
}

// close() while a worker holds the handshake only cancels the job: the socket
// stays open until the worker has let go; the job then ends with ECANCELED and
// the handshake's failure path closes the socket.
TEST_F(WorkerHandshakeTest, CloseDuringAWorkerJobOnlyCancels) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    bool openAfterClose = false, cancelledFlag = false, openAtEnd = true, disconnected = false;
    int code = 0;
    boost::system::error_code result;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = net->listen(v4Loopback());
        Future<Reference<IConnection>> accepted = listener->accept();
        int fd = connectRaw(listener->getListenAddress().port);
        Reference<IConnection> conn = co_await accepted;
        Future<int> outcome = errorCodeOf(conn->acceptHandshake());
        co_await handedToWorker(conn);
        conn->close();
        openAfterClose = conn->getSocket().is_open();
        cancelledFlag = sslOf(conn)->workerJobCancelled;
        // The handshake fails once the worker reports the cancellation.
        code = co_await outcome;
        openAtEnd = conn->getSocket().is_open();
        result = sslOf(conn)->handshakeError;
        disconnected = conn->handshakeTimedOutOrDisconnected();
        ::close(fd);
    });
    EXPECT_TRUE(openAfterClose);
    EXPECT_TRUE(cancelledFlag);
    EXPECT_EQ(code, error_code_connection_failed);
    EXPECT_FALSE(openAtEnd);
    EXPECT_EQ(result, boost::system::errc::operation_canceled) << result.message();
    EXPECT_TRUE(disconnected);
}

} // namespace
