// marrowbench: a self-checking program that shows whether server-side TLS
// handshakes stay off the network thread.
//
// The main thread becomes the network thread and serves a TLS listener on the
// loopback interface. A client thread of its own, on plain Boost.Asio, first
// opens two silent connections whose server handshakes hang for want of a
// ClientHello, then runs two phases of five healthy client handshakes: one
// while the silent handshakes are pending and one after the server's
// handshake time limit has dropped them. The test passes when every healthy
// handshake succeeded on both sides, none of them ran on the network thread,
// and both silent connections were closed by the server.
//
// Usage: marrowbench [--legacy]
//   --legacy  non-blocking handshake workers off: a blocking pool of two
//             threads, with handshakes on the network thread allowed, which
//             the silent peers exhaust, so the test is expected to fail.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "flow/Arena.h"
#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/MkCert.h"
#include "flow/Net2.h"
#include "flow/Net2Packet.h"
#include "flow/SimpleCounter.h"
#include "flow/TLSConfig.h"
#include "flow/ThreadHelper.h"
#include "flow/Trace.h"
#include "flow/TraceLog.h"
#include "flow/flow.h"
#include "flow/genericactors.h"
#include "flow/network.h"

namespace {

using boost::asio::ip::tcp;

// The test's certificate and its unencrypted key, both PEM. Written by runTest
// before the client thread starts; read-only afterwards.
struct Creds {
    std::string certPem;
    std::string keyPem;
};

constexpr int silentPeerCount = 2;
constexpr auto pauseBeforeFirstPhase = std::chrono::milliseconds(500);
constexpr int handshakesPerPhase = 5;
constexpr auto clientHandshakeTimeLimit = std::chrono::seconds(5);
// What the server sends a client once its own side of the handshake succeeded.
constexpr uint8_t serverAcceptedByte = 'A';
// Beyond the server's handshake time limit, so that the silent handshakes have
// surely been dropped when the client looks at them.
constexpr double extraWaitSeconds = 1.5;
const char* const onMainThreadCounterName = "/Net2/TLS/ServerTLSHandshakesOnMainThread";

// Server handshakes run on the network thread so far. The counter is created
// by the TLS server code, so it may not exist yet.
long long serverHandshakesOnMainThread() {
    long long total = 0;
    for (SimpleCounter<long long>* counter : SimpleCounter<long long>::getCounters()) {
        if (counter->getName() == onMainThreadCounterName)
            total += counter->get();
    }
    return total;
}

// `seconds` as a sleep: nothing unless positive, whole nanoseconds rounded up,
// and the largest count for spans that do not fit in one.
std::chrono::nanoseconds sleepSpan(double seconds) {
    if (!(seconds > 0))
        return std::chrono::nanoseconds(0);
    if (seconds >= 9223372036.0)
        return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(seconds * 1e9)));
}

// One healthy client handshake on fresh objects; whether both sides accepted
// it within the time limit. In TLS 1.3 the client's handshake ends before the
// server has checked the client's certificate, so success takes the byte the
// server sends once it accepted too (serveConnection). The client presents the
// server's own certificate and checks the server against it, with no host-name
// check: the certificate names no address. Throws
// boost::system::system_error when the client cannot load the material, or
// cannot close its socket when the time limit expires.
bool healthyHandshake(const Creds& creds, const tcp::endpoint& endpoint) {
    boost::asio::io_context io;
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    context.use_certificate_chain(boost::asio::buffer(creds.certPem));
    context.use_private_key(boost::asio::buffer(creds.keyPem), boost::asio::ssl::context::pem);
    context.add_certificate_authority(boost::asio::buffer(creds.certPem));
    context.set_verify_mode(boost::asio::ssl::verify_peer);

    boost::asio::ssl::stream<tcp::socket> stream(io, context);
    boost::system::error_code connectError;
    stream.lowest_layer().connect(endpoint, connectError);
    if (connectError)
        return false;

    bool succeeded = false;
    uint8_t received = 0;
    boost::asio::steady_timer timer(io, clientHandshakeTimeLimit);
    // A server that rejects the client answers with an alert or a close, so
    // the read fails rather than waiting out the time limit.
    auto onServerAccepted = [&](const boost::system::error_code& error, std::size_t bytes) {
        succeeded = !error && bytes == 1 && received == serverAcceptedByte;
        timer.cancel();
    };
    auto onHandshake = [&](const boost::system::error_code& error) {
        if (error) {
            timer.cancel();
            return;
        }
        stream.async_read_some(boost::asio::buffer(&received, 1), onServerAccepted);
    };
    // Closing the socket makes the pending handshake or read complete with an
    // error.
    auto onTimer = [&](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted)
            stream.lowest_layer().close();
    };
    stream.async_handshake(boost::asio::ssl::stream_base::client, onHandshake);
    timer.async_wait(onTimer);
    io.run();
    return succeeded;
}

// One phase: five healthy handshakes in a row. Prints the phase line; passes
// when all succeeded and none ran on the network thread meanwhile.
bool runHealthyPhase(const char* label, const Creds& creds, const tcp::endpoint& endpoint) {
    const long long before = serverHandshakesOnMainThread();
    int successes = 0;
    for (int attempt = 0; attempt < handshakesPerPhase; ++attempt) {
        if (healthyHandshake(creds, endpoint))
            ++successes;
    }
    const long long growth = serverHandshakesOnMainThread() - before;
    fmt::print("{}: {}/{} healthy handshakes succeeded, {} ran on the network thread\n",
               label,
               successes,
               handshakesPerPhase,
               growth);
    return successes == handshakesPerPhase && growth == 0;
}

// Whether the server has closed `peer`: end of stream or a reset. Nothing to
// read, a byte, or any other error says nothing about a close.
bool peerWasDisconnected(tcp::socket& peer) {
    peer.non_blocking(true);
    char byte;
    boost::system::error_code error;
    peer.receive(boost::asio::buffer(&byte, 1), 0, error);
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
}

// The client thread. Shares with the network thread only `*verdict` (written
// before `*done` is sent; runTest reads it after the join), the read-only
// `*creds` and `*endpoint`, and `*done`, whose send is the one hand-off back.
// Throws boost::system::system_error when a silent peer cannot connect.
void clientThread(bool* verdict, const Creds* creds, const tcp::endpoint* endpoint, ThreadReturnPromise<Void>* done) {
    bool passed = false;
    {
        boost::asio::io_context io;
        std::vector<tcp::socket> silentPeers;
        for (int i = 0; i < silentPeerCount; ++i) {
            silentPeers.emplace_back(io);
            silentPeers.back().connect(*endpoint);
        }

        std::this_thread::sleep_for(pauseBeforeFirstPhase);
        const bool firstPhasePassed = runHealthyPhase("While silent peers are pending", *creds, *endpoint);

        std::this_thread::sleep_for(sleepSpan(FLOW_KNOBS->CONNECTION_MONITOR_TIMEOUT + extraWaitSeconds));
        int disconnected = 0;
        for (tcp::socket& peer : silentPeers) {
            if (peerWasDisconnected(peer))
                ++disconnected;
        }
        fmt::print("Silent peers disconnected after the handshake timeout: {}/{}\n", disconnected, silentPeerCount);

        const bool secondPhasePassed = runHealthyPhase("After the handshake timeout", *creds, *endpoint);

        for (tcp::socket& peer : silentPeers) {
            boost::system::error_code ignored;
            peer.close(ignored);
        }
        passed = firstPhasePassed && secondPhasePassed && disconnected == silentPeerCount;
    }
    *verdict = passed;
    done->send(Void());
}

// The server handshake of one accepted connection; once it succeeded, one
// byte to the client, the only sign a TLS 1.3 client gets that the server
// accepted its certificate. Fails as the handshake or the write fails.
Future<Void> serveConnection(Reference<IConnection> connection) {
    co_await connection->acceptHandshake();
    uint8_t accepted = serverAcceptedByte;
    SendBuffer buffer;
    buffer.data = &accepted;
    buffer.bytes_written = 1;
    while (connection->write(&buffer) == 0)
        co_await connection->onWritable();
}

// Accepts connections for ever and starts serving each one. The futures in
// `*handshakes` keep them running; nothing here waits on them. An accept error
// ends the loop.
Future<Void> acceptLoop(Reference<IListener> listener, std::vector<Future<Void>>* handshakes) {
    while (true) {
        Reference<IConnection> connection = co_await listener->accept();
        handshakes->push_back(serveConnection(connection));
    }
}

// Once the client thread is done, waits for every accepted handshake to settle
// (their errors are of no interest) and stops the network. An error from the
// client's completion ends it without stopping the network.
Future<Void> stopWhenHandshakesDone(Future<Void> clientDone, std::vector<Future<Void>>* handshakes) {
    co_await clientDone;
    co_await waitForAllReady(*handshakes);
    g_network->stop();
}

// Sets up the server, runs the client thread against it with the network loop
// on this thread, and returns the verdict. Throws the Error of a failed set-up
// (certificate, network, TLS material in listen) before the client starts.
bool runTest(bool legacy) {
    FlowKnobs& knobs = bootstrapGlobalFlowKnobs;
    knobs.TLS_SERVER_HANDSHAKE_THREADS = 2;
    knobs.TLS_HANDSHAKE_NONBLOCKING_WORKERS = !legacy;
    knobs.DISABLE_MAINTHREAD_TLS_HANDSHAKE = !legacy;
    // The silent peers' failed handshakes must never throttle the healthy
    // clients, which come from the same address.
    knobs.TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS = 1000000;

    Creds creds;
    {
        Arena arena;
        VectorRef<mkcert::CertAndKeyRef> chain = mkcert::makeCertChain(arena, 1, mkcert::ESide::Server);
        creds.certPem = chain[0].certPem.toString();
        creds.keyPem = chain[0].keyPem.toString();
    }

    // The listener's only trusted authority is its own certificate, which the
    // clients present too.
    TLSConfig tlsConfig(TLSEndpointType::Server);
    tlsConfig.setCertificateBytes(creds.certPem);
    tlsConfig.setKeyBytes(creds.keyPem);
    tlsConfig.setCABytes(creds.certPem);

    g_network = newNet2(tlsConfig, false, false);
    openTraceFile(Optional<NetworkAddress>(),
                  10485760,
                  10485760,
                  ".",
                  "marrowbench",
                  "default",
                  "",
                  "",
                  InitializeTraceMetrics::False);

    Reference<IListener> listener = INetworkConnections::net()->listen(NetworkAddress::parse("127.0.0.1:0:tls"));
    const tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), listener->getListenAddress().port);

    bool verdict = false;
    ThreadReturnPromise<Void> done;
    Future<Void> clientDone = done.getFuture();
    std::vector<Future<Void>> handshakes;
    std::thread client(clientThread, &verdict, &creds, &endpoint, &done);

    Future<Void> accepting = acceptLoop(listener, &handshakes);
    Future<Void> stopping = stopWhenHandshakesDone(clientDone, &handshakes);
    g_network->run();

    stopping = Future<Void>();
    // Cancels the accept loop.
    accepting = Future<Void>();
    handshakes.clear();
    clientDone = Future<Void>();
    listener.clear();

    client.join();
    return verdict;
}

} // namespace

int main(int argc, char** argv) {
    const bool legacy = argc == 2 && std::strcmp(argv[1], "--legacy") == 0;
    if (argc >= 2 && !legacy) {
        fmt::print(stderr, "Usage: {} [--legacy]\n", argv[0]);
        return 2;
    }
    if (legacy)
        fmt::print("Legacy behavior: non-blocking handshake workers off\n");

    int status = 1;
    try {
        const bool passed = runTest(legacy);
        fmt::print("{}\n", passed ? "Test OK" : "Test FAILED");
        status = passed ? 0 : 1;
    } catch (const Error& e) {
        fmt::print(stderr, "Unexpected error: {} ({})\n", e.name(), e.code());
        status = 1;
    }

    flushTraceFileVoid();
    fflush(stdout);
    // The handshake workers, the pool and the trace writer are still running:
    // leave without joining them or running static destructors.
    _exit(status);
}
