#pragma once

// A TLS listener on the real network with generated material, and the peers
// that talk to it from threads of their own: TLS clients on plain Boost.Asio,
// silent and resetting TCP peers on raw sockets. Each case makes the process's
// one network, so each runs in a process of its own (ctest does that).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "flow/Coroutines.h"
#include "flow/Knobs.h"
#include "flow/Net2.h"
#include "support/RealNetwork.h"
#include "support/TestCertificates.h"
#include "support/TestHelpers.h"
#include "tls/TLSTestMaterial.h"

namespace tlsserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One authority signs the server's and the good client's certificates; a
// second one signs the client a server must refuse.
struct Material {
    testcerts::CertAndKey ca = testcerts::makeAuthority("Server Test CA");
    testcerts::CertAndKey server = testcerts::makeLeaf(ca, "server.test");
    testcerts::CertAndKey client = testcerts::makeLeaf(ca, "client.test");
    testcerts::CertAndKey otherCa = testcerts::makeAuthority("Other CA");
    testcerts::CertAndKey wrongCaClient = testcerts::makeLeaf(otherCa, "stranger.test");
    testcerts::CertAndKey expiredClient = testcerts::makeExpiredLeaf(ca, "expired.test");

    TLSConfig serverConfig() const {
        TLSConfig config(TLSEndpointType::Server);
        config.setCertificateBytes(server.certPem);
        config.setKeyBytes(server.keyPem);
        config.setCABytes(ca.certPem);
        return config;
    }
};

inline const Material& material() {
    static const Material* m = new Material();
    return *m;
}

// Makes the process's network with `config`; skips when one exists already.
#define REQUIRE_FRESH_TLS_NET2(net, config)                                                                            \
    do {                                                                                                               \
        if (N2::g_net2 != nullptr)                                                                                     \
            GTEST_SKIP() << "needs a network of its own: run this case alone (ctest does)";                            \
        (net) = newNet2((config), false, false);                                                                       \
        g_network = (net);                                                                                             \
    } while (false)

// Where a case's server handshakes run: on the network thread, on the
// blocking pool, or on non-blocking workers.
struct HandshakePath {
    const char* name;
    int serverThreads;
    bool workers;

    // Sets the knobs for it, with the throttle out of the way.
    void apply() const {
        FLOW_KNOBS->TLS_SERVER_HANDSHAKE_THREADS = serverThreads;
        FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = workers;
        FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS = 1000000;
    }
};

inline const HandshakePath handshakePaths[] = { { "NetworkThread", 0, false },
                                                { "Pool", 2, false },
                                                { "Workers", 2, true } };

inline std::string handshakePathName(const testing::TestParamInfo<HandshakePath>& info) {
    return info.param.name;
}

// A client context that trusts the test authority and presents the good
// client's certificate.
inline void configureClient(asio::ssl::context& ctx) {
    ctx.set_verify_mode(asio::ssl::verify_peer);
    ctx.add_certificate_authority(asio::buffer(material().ca.certPem));
    ctx.use_certificate_chain(asio::buffer(material().client.certPem));
    ctx.use_private_key(asio::buffer(material().client.keyPem), asio::ssl::context::pem);
}

inline NetworkAddress v4Loopback(uint16_t port = 0, bool tls = true) {
    return NetworkAddress(IPAddress(0x7f000001), port, true, tls);
}

// A TLS client handshake to 127.0.0.1:`port` that trusts the server test
// authority and presents `identity` (none when null), bounded by `limit`.
// Empty on success. Any thread.
inline boost::system::error_code clientHandshake(uint16_t port,
                                                 const testcerts::CertAndKey* identity,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    ctx.add_certificate_authority(asio::buffer(material().ca.certPem));
    if (identity != nullptr) {
        ctx.use_certificate_chain(asio::buffer(identity->certPem));
        ctx.use_private_key(asio::buffer(identity->keyPem), asio::ssl::context::pem);
    }
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    asio::steady_timer linger(io);
    char byte = 0;
    boost::system::error_code result = asio::error::timed_out;
    // TLS 1.3 finishes the client first: stay a moment and read, so that the
    // server's verdict on our certificate (an alert) arrives, and the server
    // is not cut off while it still writes its tickets.
    auto lingerAfterHandshake = [&] {
        linger.expires_after(std::chrono::milliseconds(200));
        linger.async_wait([&](const boost::system::error_code& ec) {
            if (!ec)
                stream.next_layer().cancel();
        });
        stream.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, size_t) {
            linger.cancel();
            if (ec && ec != asio::error::operation_aborted && ec != asio::error::eof)
                result = ec;
        });
    };
    stream.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      [&](const boost::system::error_code& ec) {
                                          if (ec) {
                                              result = ec;
                                              return;
                                          }
                                          stream.async_handshake(asio::ssl::stream_base::client,
                                                                 [&](const boost::system::error_code& hs) {
                                                                     result = hs;
                                                                     if (!hs)
                                                                         lingerAfterHandshake();
                                                                 });
                                      });
    io.run_for(limit);
    return result;
}

// A raw TCP socket connected to 127.0.0.1:`port`; -1 when the connect failed.
inline int connectRaw(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(0x7f000001);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes `fd` with a reset instead of an orderly end of stream.
inline void resetRaw(int fd) {
    linger abort{ 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(fd);
}

// Seconds until the server ended a silent connection (end of stream or reset),
// measured from `since`; -1 when it stayed open for `limitSeconds`.
inline double secondsUntilClosed(int fd, std::chrono::steady_clock::time_point since, double limitSeconds) {
    pollfd p{ fd, POLLIN, 0 };
    const auto deadline = since + std::chrono::duration<double>(limitSeconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return -1;
        int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        char byte;
        ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // Bytes from a server that should have sent nothing: not a close.
        return -1;
    }
}

// Accepts `count` connections and runs the server handshake on each; the
// error code of each (0 for success), in accept order. The connections are
// appended to `accepted`, which must outlive the future.
inline Future<std::vector<int>> acceptHandshakes(Reference<IListener> listener,
                                                 int count,
                                                 std::vector<Reference<IConnection>>* accepted) {
    std::vector<Future<int>> outcomes;
    for (int i = 0; i < count; ++i) {
        Reference<IConnection> conn = co_await listener->accept();
        accepted->push_back(conn);
        outcomes.push_back(errorCodeOf(conn->acceptHandshake()));
    }
    std::vector<int> codes;
    for (auto& outcome : outcomes)
        codes.push_back(co_await outcome);
    co_return codes;
}

// Waits on the network thread, without blocking it, until `done` is true.
inline Future<Void> waitUntil(const std::atomic<bool>* done) {
    while (!done->load(std::memory_order_acquire))
        co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
}

// The server-side handshake counters, read together.
struct ServerCounters {
    long long throttled, locked, sideThreads, mainThread, timedOut, succeeded;
    static ServerCounters read() {
        return { counterValue("/Net2/TLS/ServerTLSHandshakeThrottled"),
                 counterValue("/Net2/TLS/ServerTLSHandshakeLocked"),
                 counterValue("/Net2/TLS/ServerTLSHandshakesOnSideThreads"),
                 counterValue("/Net2/TLS/ServerTLSHandshakesOnMainThread"),
                 counterValue("/Net2/TLS/ServerTLSHandshakesTimedout"),
                 counterValue("/Net2/TLS/ServerTLSHandshakesSucceed") };
    }
};

// The throttle entry of 127.0.0.1's incoming handshakes, or {-1, 0}.
inline std::pair<int, double> loopbackThrottleEntry() {
    auto& throttle = g_network->networkInfo.handshakeThrottle;
    auto it = throttle.find({ IPAddress(0x7f000001), 0 });
    return it == throttle.end() ? std::pair<int, double>(-1, 0) : it->second;
}

} // namespace tlsserver
