// flow-test-label: cross-thread
// TLS connections and listeners on the real network: listen addresses, the
// accepted peer's flags, byte traffic after a handshake (would-block reads,
// the per-write cap), what counts as a time-out or disconnect, and the
// per-peer throttle's decisions, sweep and cap.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "flow/Knobs.h"
#include "flow/Net2Packet.h"
#include "support/TraceCapture.h"
#include "tls/TLSServer.h"

namespace {

using namespace tlsserver;

bool haveV6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
    ::close(fd);
    return ok;
}

// Knobs for handshakes on the network thread, with the throttle out of the way.
void handshakesOnTheLoop() {
    FLOW_KNOBS->TLS_SERVER_HANDSHAKE_THREADS = 0;
    FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = false;
    FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS = 1000000;
}

// A TLS client on its own thread: connects, handshakes, then reads until the
// server ends the stream (or `limit` passes) and keeps what it read.
class ReadingClient {
public:
    // `readAfter`: how long to leave the stream unread after the handshake.
    explicit ReadingClient(uint16_t port, std::chrono::milliseconds readAfter = std::chrono::milliseconds(0))
      : readAfter(readAfter), thread([this, port] { run(port); }) {}
    ~ReadingClient() {
        if (thread.joinable())
            thread.join();
    }
    // Network thread: waits without blocking the loop until the client ended.
    Future<Void> finished() { return waitUntil(&done); }
    void join() { thread.join(); }

    boost::system::error_code handshakeError;
    // What ended the reading: end of stream when the server closed cleanly.
    boost::system::error_code readError;
    std::string received;

private:
    std::chrono::milliseconds readAfter;
    void run(uint16_t port) {
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        configureClient(ctx);
        asio::ssl::stream<tcp::socket> stream(io, ctx);
        boost::system::error_code ec;
        stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) {
            timeval limit{ 10, 0 };
            ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            stream.handshake(asio::ssl::stream_base::client, ec);
        }
        handshakeError = ec;
        if (!ec)
            std::this_thread::sleep_for(readAfter);
        while (!ec) {
            char chunk[4096];
            size_t n = stream.read_some(asio::buffer(chunk), ec);
            received.append(chunk, n);
        }
        readError = ec;
        done.store(true, std::memory_order_release);
    }

    std::atomic<bool> done{ false };
    std::thread thread;
};

// Accepts one connection and runs the server handshake on it.
Future<Reference<IConnection>> acceptOne(Reference<IListener> listener) {
    Reference<IConnection> conn = co_await listener->accept();
    co_await conn->acceptHandshake();
    co_return conn;
}

class TLSConnectionTest : public HermeticTLSTest {};

size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The error code of `f`, or -1 when it is not ready within two seconds.
Future<int> timeoutCodeOf(Future<Reference<IConnection>> f) {
    Optional<Reference<IConnection>> got;
    try {
        got = co_await timeout(f, 2.0, TaskPriority::TimerWakeup);
    } catch (const Error& e) {
        co_return e.code();
    }
    co_return got.present() ? 0 : -1;
}

TEST_F(TLSConnectionTest, ListenersReportTheirAddressAndAcceptedPeersArePrivateAndTLS) {
    handshakesOnTheLoop();
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    struct Case {
        const char* name;
        NetworkAddress at;
        bool needsV6;
    };
    const Case cases[] = {
        { "IPv4", NetworkAddress::parse("127.0.0.1:0:tls"), false },
        { "IPv6", NetworkAddress::parse("[::1]:0:tls"), true },
    };
    runOnLoop(net, [&]() -> Future<Void> {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.needsV6 && !haveV6Loopback())
                continue;
            Reference<IListener> listener = net->listen(c.at);
            NetworkAddress bound = listener->getListenAddress();
            EXPECT_EQ(bound.ip, c.at.ip);
            EXPECT_NE(bound.port, 0);
            EXPECT_TRUE(bound.isTLS());
            EXPECT_TRUE(bound.toString().ends_with(":tls")) << bound.toString();
            if (c.needsV6)
                continue;
            Future<Reference<IConnection>> accepted = listener->accept();
            int fd = connectRaw(bound.port);
            Reference<IConnection> conn = co_await accepted;
            EXPECT_EQ(conn->getPeerAddress().flags, 3);
            EXPECT_FALSE(conn->getPeerAddress().fromHostname);
            EXPECT_FALSE(conn->hasTrustedPeer()) << "no certificate has been verified yet";
            ::close(fd);
        }
    });
}

// Accepts whose futures are dropped, and a listener freed while accepts are
// pending, leave no descriptor behind; a pending accept of a freed listener
// fails rather than hanging.
TEST_F(TLSConnectionTest, DroppedAcceptsAndAFreedListenerLeaveNoDescriptors) {
    handshakesOnTheLoop();
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    size_t before = 0, afterDropped = 0, afterFreed = 0;
    int pendingCode = -1;
    runOnLoop(net, [&]() -> Future<Void> {
        // The first listen makes the TLS state; count from a second one.
        Reference<IListener> warmUp = net->listen(v4Loopback());
        warmUp = Reference<IListener>();
        co_await g_network->delay(0.05, TaskPriority::TimerWakeup);
        before = openDescriptors();
        Reference<IListener> listener = net->listen(v4Loopback());
        const uint16_t port = listener->getListenAddress().port;
        // Dropped before a peer arrives; the peer then lands in the dropped accept.
        {
            Future<Reference<IConnection>> dropped = listener->accept();
            co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
        }
        int fd = connectRaw(port);
        co_await g_network->delay(0.1, TaskPriority::TimerWakeup);
        ::close(fd);
        co_await g_network->delay(0.1, TaskPriority::TimerWakeup);
        listener = Reference<IListener>();
        co_await g_network->delay(0.1, TaskPriority::TimerWakeup);
        afterDropped = openDescriptors();

        listener = net->listen(v4Loopback());
        Future<Reference<IConnection>> pending = listener->accept();
        { Future<Reference<IConnection>> alsoDropped = listener->accept(); }
        co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
        listener = Reference<IListener>();
        pendingCode = co_await timeoutCodeOf(pending);
        co_await g_network->delay(0.1, TaskPriority::TimerWakeup);
        afterFreed = openDescriptors();
    });
    EXPECT_EQ(afterDropped, before);
    EXPECT_EQ(pendingCode, error_code_connection_failed);
    EXPECT_EQ(afterFreed, before);
}

TEST_F(TLSConnectionTest, ListeningOnAPortInUseFails) {
    handshakesOnTheLoop();
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    Reference<IListener> first = net->listen(v4Loopback());
    EXPECT_EQ(thrownErrorCode([&] { net->listen(first->getListenAddress()); }), error_code_address_in_use);
}

// After a handshake: a read with nothing pending gives 0 and counts a
// would-block; one write passes at most 2016 bytes, which arrive intact.
TEST_F(TLSConnectionTest, ReadsDoNotWaitAndWritesAreCapped) {
    handshakesOnTheLoop();
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    std::string payload(6000, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char('a' + i % 26);
    int readResult = -1, sent = -1;
    int64_t wouldBlockAdded = -1;
    int zeroLimitError = 0;
    std::unique_ptr<ReadingClient> client;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = net->listen(v4Loopback());
        Future<Reference<IConnection>> accepted = acceptOne(listener);
        client = std::make_unique<ReadingClient>(listener->getListenAddress().port);
        Reference<IConnection> conn = co_await accepted;
        EXPECT_TRUE(conn->hasTrustedPeer());

        const int64_t wouldBlockBefore = net->countWouldBlock.getValue();
        uint8_t buffer[64];
        readResult = conn->read(buffer, buffer + sizeof(buffer));
        wouldBlockAdded = net->countWouldBlock.getValue() - wouldBlockBefore;

        // Two buffers, so the write must gather across them.
        SendBuffer second, first;
        first.data = reinterpret_cast<uint8_t*>(payload.data());
        first.bytes_written = 1000;
        first.next = &second;
        second.data = reinterpret_cast<uint8_t*>(payload.data()) + 1000;
        second.bytes_written = int(payload.size()) - 1000;
        second.next = nullptr;
        zeroLimitError = thrownErrorCode([&] { conn->write(&first, 0); });
        co_await conn->onWritable();
        sent = conn->write(&first, 5000);
        conn->close();
        conn->close();
        co_await client->finished();
    });
    client->join();
    EXPECT_FALSE(client->handshakeError) << client->handshakeError.message();
    EXPECT_EQ(readResult, 0);
    EXPECT_EQ(wouldBlockAdded, 1);
    EXPECT_EQ(zeroLimitError, error_code_internal_error);
    EXPECT_GT(sent, 0);
    EXPECT_LE(sent, 2016);
    EXPECT_EQ(client->received, payload.substr(0, size_t(std::max(sent, 0))));
}

// Writes into a full socket buffer lose nothing: a write that reports would
// block has sent no part of a record, and what was written arrives intact.
TEST_F(TLSConnectionTest, WritesIntoAFullSocketBufferArriveIntact) {
    handshakesOnTheLoop();
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    std::string payload(4 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char('a' + (i * 7 + i / 4099) % 26);
    size_t sent = 0;
    int64_t wouldBlocks = 0;
    std::unique_ptr<ReadingClient> client;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = net->listen(v4Loopback());
        Future<Reference<IConnection>> accepted = acceptOne(listener);
        client = std::make_unique<ReadingClient>(listener->getListenAddress().port, std::chrono::milliseconds(300));
        Reference<IConnection> conn = co_await accepted;
        // A small buffer fills before the client starts reading, however
        // slowly this loop runs.
        conn->getSocket().set_option(boost::asio::socket_base::send_buffer_size(4096));
        const int64_t wouldBlockBefore = net->countWouldBlock.getValue();
        while (sent < payload.size()) {
            SendBuffer piece;
            piece.data = reinterpret_cast<uint8_t*>(payload.data()) + sent;
            piece.bytes_written = int(std::min<size_t>(payload.size() - sent, 65536));
            piece.next = nullptr;
            int n = conn->write(&piece);
            if (n == 0)
                co_await conn->onWritable();
            sent += size_t(n);
        }
        wouldBlocks = net->countWouldBlock.getValue() - wouldBlockBefore;
        co_await g_network->delay(0.5, TaskPriority::TimerWakeup);
        conn->close();
        co_await client->finished();
    });
    client->join();
    EXPECT_FALSE(client->handshakeError) << client->handshakeError.message();
    EXPECT_GT(wouldBlocks, 0) << "the socket buffer never filled";
    EXPECT_EQ(sent, payload.size());
    EXPECT_EQ(client->received.size(), payload.size()) << client->readError.message();
    EXPECT_TRUE(client->received == payload);
}

// A TLS 1.3 client that drives OpenSSL through memory BIOs, so that its last
// handshake flight and its first data leave in one send(): the server's
// handshake read takes both, and the data waits above the socket, which will
// not signal it again. With `heldBack` bytes, the record's last bytes stay
// behind until sendRest(). It then reads until the server closes, so that its
// own close does not reset the stream.
class EagerClient {
public:
    EagerClient(uint16_t port, std::string message, size_t heldBack = 0)
      : message(std::move(message)), heldBack(heldBack), thread([this, port] { run(port); }) {}
    ~EagerClient() {
        sendRest();
        join();
    }
    void join() {
        if (thread.joinable())
            thread.join();
    }
    // Any thread; once only matters.
    void sendRest() {
        if (!restReleased.exchange(true, std::memory_order_relaxed))
            rest.set_value();
    }

    std::string error;

private:
    struct SslFree {
        void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
    };

    void run(uint16_t port) {
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        configureClient(ctx);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) {
            error = ec.message();
            return;
        }
        fd = socket.native_handle();
        timeval limit{ 10, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.native_handle()));
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl.get(), in, out);
        SSL_set_connect_state(ssl.get());
        int result = 0;
        while ((result = SSL_do_handshake(ssl.get())) != 1) {
            if (SSL_get_error(ssl.get(), result) != SSL_ERROR_WANT_READ || !sendPending() || !receiveSome()) {
                error = "handshake failed";
                return;
            }
        }
        if (SSL_write(ssl.get(), message.data(), int(message.size())) != int(message.size()) ||
            !sendPending(heldBack)) {
            error = "write failed";
            return;
        }
        if (heldBack > 0) {
            if (rest.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready || !sendPending()) {
                error = "rest not sent";
                return;
            }
        }
        char chunk[256];
        for (;;) {
            result = SSL_read(ssl.get(), chunk, sizeof(chunk));
            if (result <= 0 && (SSL_get_error(ssl.get(), result) != SSL_ERROR_WANT_READ || !receiveSome()))
                break;
        }
        ERR_clear_error();
    }

    // Sends what the library has written, in one call, but for the last
    // `keep` bytes, which stay for the next call.
    bool sendPending(size_t keep = 0) {
        char* data = nullptr;
        long length = BIO_get_mem_data(out, &data);
        const long now = length - long(std::min<size_t>(keep, size_t(std::max(length, 0L))));
        if (now > 0 && ::send(fd, data, size_t(now), MSG_NOSIGNAL) != now)
            return false;
        std::string kept(data + now, size_t(length - now));
        (void)BIO_reset(out);
        return kept.empty() || BIO_write(out, kept.data(), int(kept.size())) == int(kept.size());
    }
    bool receiveSome() {
        char buffer[16384];
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 && BIO_write(in, buffer, int(n)) == int(n);
    }

    std::string message;
    size_t heldBack;
    std::promise<void> rest;
    std::atomic<bool> restReleased{ false };
    int fd = -1;
    BIO* in = nullptr;
    BIO* out = nullptr;
    std::thread thread;
};

class TLSConnectionPathTest : public HermeticTLSTest, public testing::WithParamInterface<HandshakePath> {};

// Regression: data that came in with the client's last handshake flight was
// taken from the socket by the handshake. It waits above the socket, so a
// server that waits for readability before its first read must find it ready.
TEST_P(TLSConnectionPathTest, DataThatCameWithTheHandshakeIsReadableAtOnce) {
    GetParam().apply();
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    const std::string message = "sent right behind the client's Finished";
    std::string received;
    bool readable = false;
    std::unique_ptr<EagerClient> client;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = net->listen(v4Loopback());
        Future<Reference<IConnection>> accepted = acceptOne(listener);
        client = std::make_unique<EagerClient>(listener->getListenAddress().port, message);
        Reference<IConnection> conn = co_await accepted;
        Optional<Void> ready = co_await timeout(conn->onReadable(), 5.0, TaskPriority::TimerWakeup);
        readable = ready.present();
        while (readable && received.size() < message.size()) {
            uint8_t buffer[256];
            int n = conn->read(buffer, buffer + sizeof(buffer));
            if (n == 0)
                co_await conn->onReadable();
            received.append(reinterpret_cast<char*>(buffer), size_t(n));
        }
        conn->close();
    });
    client->join();
    EXPECT_EQ(client->error, "");
    EXPECT_TRUE(readable) << "the data waited above the socket, which never signalled it";
    EXPECT_EQ(received, message);
}

// The handshake may take the first part of a record with the client's last
// flight and leave the rest to come: a read then finds too little, and the
// reader waits for the socket instead of being told at once, again and again,
// that the part it holds is readable.
TEST_P(TLSConnectionPathTest, RecordWhoseTailComesLaterIsAwaitedOnTheSocket) {
    GetParam().apply();
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    const std::string message = "a record whose last bytes come later";
    std::string received;
    int emptyReads = 0;
    bool restAwaited = false;
    bool restArrived = false;
    std::unique_ptr<EagerClient> client;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = net->listen(v4Loopback());
        Future<Reference<IConnection>> accepted = acceptOne(listener);
        client = std::make_unique<EagerClient>(listener->getListenAddress().port, message, 8);
        Reference<IConnection> conn = co_await accepted;
        uint8_t buffer[256];
        // What came with the handshake is part of a record: no read yields it.
        while (emptyReads == 0) {
            Optional<Void> ready = co_await timeout(conn->onReadable(), 10.0, TaskPriority::TimerWakeup);
            if (!ready.present())
                break;
            int n = conn->read(buffer, buffer + sizeof(buffer));
            received.append(reinterpret_cast<char*>(buffer), size_t(n));
            emptyReads += n == 0;
        }
        Future<Void> rest = conn->onReadable();
        restAwaited = !rest.isReady();
        client->sendRest();
        restArrived = (co_await timeout(rest, 10.0, TaskPriority::TimerWakeup)).present();
        while (restArrived && received.size() < message.size()) {
            int n = conn->read(buffer, buffer + sizeof(buffer));
            if (n == 0 && !(co_await timeout(conn->onReadable(), 10.0, TaskPriority::TimerWakeup)).present())
                break;
            received.append(reinterpret_cast<char*>(buffer), size_t(n));
        }
        conn->close();
    });
    client->join();
    EXPECT_EQ(client->error, "");
    EXPECT_EQ(emptyReads, 1);
    EXPECT_TRUE(restAwaited) << "the part of a record held above the socket was offered as readable again";
    EXPECT_TRUE(restArrived);
    EXPECT_EQ(received, message);
}

INSTANTIATE_TEST_SUITE_P(HandshakeThreads, TLSConnectionPathTest, testing::ValuesIn(handshakePaths), handshakePathName);

struct DisconnectCase {
    const char* name;
    boost::system::error_code error;
    bool expected;
};

// Which handshake errors count as a time-out or disconnect: the throttle may
// ignore those, never a certificate failure.
TEST(TLSConnectionErrors, TimedOutOrDisconnectedByError) {
    namespace errc = boost::system::errc;
    const DisconnectCase cases[] = {
        { "none", {}, false },
        { "timed out", errc::make_error_code(errc::timed_out), true },
        { "cancelled", errc::make_error_code(errc::operation_canceled), true },
        { "end of stream", asio::error::eof, true },
        { "stream truncated", asio::ssl::error::stream_truncated, true },
        { "reset", errc::make_error_code(errc::connection_reset), true },
        { "aborted", errc::make_error_code(errc::connection_aborted), true },
        { "broken pipe", errc::make_error_code(errc::broken_pipe), true },
        { "refused", errc::make_error_code(errc::connection_refused), false },
        { "certificate verify failed",
          boost::system::error_code(0x0A000086, asio::error::get_ssl_category()),
          false },
    };
    asio::io_context io;
    N2::SSLContextRef context =
        makeReference<ReferencedObject<asio::ssl::context>>(std::in_place, asio::ssl::context::tls);
    for (const DisconnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reference<N2::SSLConnection> conn = makeReference<N2::SSLConnection>(io, context);
        conn->handshakeError = c.error;
        EXPECT_EQ(conn->handshakeTimedOutOrDisconnected(), c.expected);
        conn->handshakeTimedOut = true;
        EXPECT_TRUE(conn->handshakeTimedOutOrDisconnected()) << "the wrapper's own time limit";
    }
    // Neither constructor starts out trusting its peer.
    tcp::socket connected(io);
    Reference<N2::SSLConnection> adopted = makeReference<N2::SSLConnection>(context, &connected);
    EXPECT_FALSE(adopted->hasTrustedPeer());
    EXPECT_FALSE(makeReference<N2::SSLConnection>(io, context)->hasTrustedPeer());
}

// The throttle's decisions on the network's clock: a window opens with count
// 0 at the first failure, later failures add without extending it, a peer is
// refused at the attempts count while the window is open, and an expired
// entry gives way.
TEST(TLSHandshakeThrottle, DecisionsFollowTheWindow) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    const N2::ThrottleKey peer{ IPAddress(0x0a000001), 0 };
    auto setNow = [&](double t) { net->currentTime.store(t, std::memory_order_relaxed); };
    auto entry = [&]() -> std::pair<int, double> {
        auto it = net->networkInfo.handshakeThrottle.find(peer);
        return it == net->networkInfo.handshakeThrottle.end() ? std::pair<int, double>(-1, 0) : it->second;
    };
    struct Step {
        const char* name;
        double now;
        bool recordFailure;
        int attempts;
        bool throttled;
        int count;
        double expiry;
    };
    // Window 9 s from the first failure at t=100.
    const Step steps[] = {
        { "no entry", 100, false, 1, false, -1, 0 },
        { "first failure", 100, true, 1, false, 0, 109 },
        { "second failure adds, expiry stays", 104, true, 1, true, 1, 109 },
        { "attempts 2 still lets it through", 105, false, 2, false, 1, 109 },
        { "just before expiry", 108.9, false, 1, true, 1, 109 },
        { "at expiry the check erases it", 109, false, 1, false, -1, 0 },
        { "a new failure opens a new window", 110, true, 1, false, 0, 119 },
        { "expired then failed again: a new window, not a dead entry", 120, true, 1, false, 0, 129 },
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        setNow(s.now);
        if (s.recordFailure)
            N2::recordThrottledFailure(peer, 9.0);
        EXPECT_EQ(N2::isHandshakeThrottled(peer, s.attempts), s.throttled);
        EXPECT_EQ(entry().first, s.count);
        if (s.count >= 0) {
            EXPECT_DOUBLE_EQ(entry().second, s.expiry);
        }
    }
}

// Entries of peers that never return are swept on a later insert, and the map
// never grows past its cap: the entry nearest to expiry makes room.
TEST(TLSHandshakeThrottle, ExpiredEntriesAreSweptAndTheMapIsCapped) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    auto& throttle = net->networkInfo.handshakeThrottle;
    net->currentTime.store(10, std::memory_order_relaxed);
    for (uint32_t i = 0; i < 10; ++i)
        N2::recordThrottledFailure({ IPAddress(0x0a000000 + i), 0 }, 1.0);
    EXPECT_EQ(throttle.size(), 10u);
    net->currentTime.store(20, std::memory_order_relaxed);
    N2::recordThrottledFailure({ IPAddress(0x0b000000), 0 }, 1.0);
    EXPECT_EQ(throttle.size(), 1u) << "the ten expired entries went on insert";

    // Fill to the cap; the first key has the nearest expiry.
    const N2::ThrottleKey nearest{ IPAddress(0x0b000000), 0 };
    for (uint32_t i = 1; i < N2::maxHandshakeThrottleEntries; ++i) {
        net->currentTime.store(20 + i * 1e-6, std::memory_order_relaxed);
        N2::recordThrottledFailure({ IPAddress(0x0c000000 + i), 0 }, 5.0);
    }
    GTEST_ASSERT_EQ(throttle.size(), N2::maxHandshakeThrottleEntries);
    takeCapturedTraceEvents();
    N2::recordThrottledFailure({ IPAddress(0x0d000000), 0 }, 5.0);
    EXPECT_EQ(throttle.size(), N2::maxHandshakeThrottleEntries);
    EXPECT_EQ(throttle.count(nearest), 0u);
    EXPECT_EQ(throttle.count({ IPAddress(0x0d000000), 0 }), 1u);
    auto events = takeCapturedTraceEvents();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const CapturedTraceEvent& e) {
        return field(e.fields, "Type") == "TLSHandshakeThrottleEvicted" && field(e.fields, "Severity") == "30";
    }));
    EXPECT_EQ(net->handshakeThrottleExpiry.size(), throttle.size());
}

} // namespace
