// flow-test-label: cross-thread
// Bulk transfer over a TLS connection whose send buffer keeps filling: a slow
// reader on a small socket buffer makes most writes stop part-way through a
// record, and every byte must still arrive exactly once and in order,
// whichever thread ran the handshake, also when the reader keeps asking for
// key updates that the server answers from inside its reads.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "flow/Knobs.h"
#include "flow/Net2Packet.h"
#include "tls/TLSServer.h"

namespace {

using namespace tlsserver;

constexpr size_t transferBytes = 4 << 20;

// Not periodic in any record-sized stride, so a resent or skipped run of bytes
// shows as a mismatch rather than lining up again.
uint8_t patternByte(size_t i) {
    return uint8_t((i * 2654435761u) >> 13 ^ (i >> 11));
}

// What a reader has seen of the pattern stream.
struct PatternCheck {
    explicit PatternCheck(size_t expected) : expected(expected) {}
    // Takes the next `n` bytes; false once the stream differs from the pattern.
    bool take(const uint8_t* chunk, size_t n) {
        for (size_t i = 0; i < n && firstMismatch < 0; ++i) {
            if (received + i >= expected || chunk[i] != patternByte(received + i))
                firstMismatch = int64_t(received + i);
        }
        received += n;
        return firstMismatch < 0;
    }
    bool complete() const { return received >= expected; }

    size_t expected;
    size_t received = 0;
    // The offset of the first wrong byte; -1 when all matched.
    int64_t firstMismatch = -1;
};

// Runs `body` on a thread of its own; the network thread waits for its end
// without blocking the loop.
class ClientThread {
public:
    explicit ClientThread(std::function<void()> body)
      : thread([this, body = std::move(body)] {
            body();
            done.store(true, std::memory_order_release);
        }) {}
    ~ClientThread() { join(); }
    Future<Void> finished() { return waitUntil(&done); }
    void join() {
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool> done{ false };
    std::thread thread;
};

// A client socket to 127.0.0.1:`port` with a small receive buffer (set before
// the connect, so the window starts small), a large send buffer (what a client
// sends before it reads must not wait on a server that stopped reading) and
// 20-second blocking limits.
tcp::socket smallWindowSocket(asio::io_context& io, uint16_t port, boost::system::error_code& ec) {
    tcp::socket socket(io);
    socket.open(tcp::v4(), ec);
    if (!ec) {
        int small = 4096;
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        int large = 1 << 20;
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &large, sizeof(large));
        timeval limit{ 20, 0 };
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    }
    return socket;
}

// A TLS client that reads `expected` bytes in small, paced reads from a small
// receive buffer and records where the stream first differs from the pattern.
class SlowReader {
public:
    SlowReader(uint16_t port, size_t expected) : check(expected), client([this, port] { run(port); }) {}
    Future<Void> finished() { return client.finished(); }
    void join() { client.join(); }

    PatternCheck check;
    boost::system::error_code handshakeError;
    boost::system::error_code readError;

private:
    void run(uint16_t port) {
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        configureClient(ctx);
        boost::system::error_code ec;
        asio::ssl::stream<tcp::socket> stream(smallWindowSocket(io, port, ec), ctx);
        if (!ec)
            stream.handshake(asio::ssl::stream_base::client, ec);
        handshakeError = ec;
        size_t reads = 0;
        while (!ec && !check.complete()) {
            uint8_t chunk[1500];
            size_t n = stream.read_some(asio::buffer(chunk), ec);
            if (!check.take(chunk, n))
                break;
            // Pace the reader now and then so the writer's buffer fills.
            if (++reads % 64 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!handshakeError)
            readError = ec;
    }

    ClientThread client;
};

Future<Reference<IConnection>> acceptOne(Reference<IListener> listener) {
    Reference<IConnection> conn = co_await listener->accept();
    co_await conn->acceptHandshake();
    co_return conn;
}

struct TransferOutcome {
    size_t sent = 0;
    int64_t wouldBlocks = 0;
    // Writes that stopped until input arrives.
    int waitsForInput = 0;
    int writeError = 0;
};

// Writes `data` through `conn` with the caller's usual loop: write what the
// connection takes, wait for writability on 0.
Future<Void> writeAll(Reference<IConnection> conn, const std::vector<uint8_t>* data, TransferOutcome* out) {
    try {
        while (out->sent < data->size()) {
            SendBuffer piece;
            piece.data = const_cast<uint8_t*>(data->data()) + out->sent;
            piece.bytes_written = int(data->size() - out->sent);
            piece.next = nullptr;
            int n = conn->write(&piece, piece.bytes_written);
            if (n == 0) {
                ++out->wouldBlocks;
                out->waitsForInput += dynamic_cast<N2::SSLConnection&>(*conn).transport.writeWaitsForRead();
                co_await conn->onWritable();
                continue;
            }
            out->sent += size_t(n);
        }
    } catch (Error& e) {
        out->writeError = e.code();
    }
}

// What the server's reader saw.
struct ReadWatch {
    int error = 0;
    std::atomic<size_t> bytes{ 0 };
    // The most encrypted output found waiting after a read.
    size_t maxBacklog = 0;
    // Reads that stopped until the socket takes output. Atomic, with `bytes`:
    // a client may wait on them from its own thread.
    std::atomic<int> waitsForOutput{ 0 };
};

// Reads everything the peer sends until cancelled, as a connection's reader
// does next to its writer; each read also processes the peer's TLS records
// (key updates) and may answer them.
Future<Void> readAlongside(Reference<IConnection> conn, ReadWatch* watch) {
    auto* tls = dynamic_cast<N2::SSLConnection*>(conn.getPtr());
    try {
        uint8_t buffer[4096];
        for (;;) {
            int n = conn->read(buffer, buffer + sizeof(buffer));
            watch->bytes += size_t(n);
            watch->maxBacklog = std::max(watch->maxBacklog, tls->transport.backlogBytes());
            if (n == 0) {
                watch->waitsForOutput += tls->transport.readWaitsForWrite();
                co_await conn->onReadable();
            }
        }
    } catch (Error& e) {
        if (e.code() == error_code_operation_cancelled)
            throw;
        watch->error = e.code();
    }
}

class TLSTransferTest : public HermeticTLSTest, public testing::WithParamInterface<HandshakePath> {
protected:
    void SetUp() override {
        HermeticTLSTest::SetUp();
        GetParam().apply();
        data.resize(transferBytes);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = patternByte(i);
    }

    // Accepts one `Client` (made from the port, the size of `data` and
    // `clientArgs`) and streams `data` to it through a 4 KiB send buffer. With
    // `withReader`, a reader on the same connection runs while the writes last
    // and until it has read `serverBytesExpected`. Closes once the client has
    // finished.
    template <class Client, class... ClientArgs>
    void serve(N2::Net2* net, std::unique_ptr<Client>& client, bool withReader, ClientArgs... clientArgs) {
        runOnLoop(net, [&]() -> Future<Void> {
            Reference<IListener> listener = net->listen(v4Loopback());
            Future<Reference<IConnection>> accepted = acceptOne(listener);
            client = std::make_unique<Client>(listener->getListenAddress().port, data.size(), clientArgs...);
            Reference<IConnection> conn = co_await accepted;
            int small = 4096;
            EXPECT_EQ(::setsockopt(conn->getSocket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)),
                      0);
            Future<Void> reader = withReader ? readAlongside(conn, &serverRead) : Void();
            co_await writeAll(conn, &data, &outcome);
            while (serverRead.bytes < serverBytesExpected && serverRead.error == 0)
                co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
            // Before the client ends the stream, which fails a read.
            reader = Future<Void>();
            co_await client->finished();
            conn->close();
        });
        client->join();
    }

    void expectEveryByteOnceAndInOrder(const PatternCheck& check, const std::string& readError) {
        EXPECT_EQ(outcome.writeError, 0);
        EXPECT_EQ(outcome.sent, data.size());
        EXPECT_GT(outcome.wouldBlocks, 0) << "the send buffer never filled: the case proves nothing";
        EXPECT_EQ(check.firstMismatch, -1) << "received " << check.received << " bytes";
        EXPECT_EQ(check.received, data.size()) << readError;
    }

    std::vector<uint8_t> data;
    TransferOutcome outcome;
    ReadWatch serverRead;
    size_t serverBytesExpected = 0;
};

TEST_P(TLSTransferTest, EveryByteArrivesOnceAndInOrderUnderBackPressure) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    std::unique_ptr<SlowReader> reader;
    serve(net, reader, false);
    ASSERT_FALSE(reader->handshakeError) << reader->handshakeError.message();
    expectEveryByteOnceAndInOrder(reader->check, reader->readError.message());
}

// The text of the calling thread's oldest OpenSSL error, or `fallback`.
std::string openSSLErrorText(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Reads the pattern through `ssl` into `check` in small reads, pausing now and
// then so that the writer's buffer fills; after each read `afterRead(reads)`
// may act on the connection. Empty, or what failed.
template <class AfterRead>
std::string readPattern(SSL* ssl, PatternCheck& check, AfterRead afterRead) {
    size_t reads = 0;
    while (!check.complete()) {
        uint8_t chunk[1500];
        int n = SSL_read(ssl, chunk, sizeof(chunk));
        if (n <= 0)
            return "SSL_read: " + openSSLErrorText("end of stream or socket error");
        if (!check.take(chunk, size_t(n)))
            return "";
        std::string failed = afterRead(++reads);
        if (!failed.empty())
            return failed;
        if (reads % 16 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
}

// Marks reading as ended, then reads until the other side closes (or the
// socket's time limit passes), so that this side's close does not reset the
// stream under the other side's last write.
void endReading(SSL* ssl, std::atomic<bool>& readingEnded) {
    readingEnded.store(true, std::memory_order_release);
    uint8_t chunk[1500];
    while (ssl != nullptr && SSL_read(ssl, chunk, sizeof(chunk)) > 0) {
    }
    ERR_clear_error();
}

// A TLS 1.3 client that drives OpenSSL itself on a blocking socket with a small
// receive buffer: it reads slowly and asks for a key update every tenth read,
// which the server must answer from inside one of its reads while its own
// writes are stuck part-way through a record. Before its first read it may
// send a burst of requests, each followed by one byte of data.
class KeyUpdatingReader {
public:
    KeyUpdatingReader(uint16_t port, size_t expected, int burst = 0, const ReadWatch* server = nullptr)
      : check(expected), burst(burst), server(server), client([this, port] { run(port); }) {}
    // Reading has ended. The client then reads on until the server closes, so
    // that its own close does not reset the stream under the server's last
    // write: the server's answers to its last updates arrive after the data.
    Future<Void> finished() { return waitUntil(&readingEnded); }
    void join() { client.join(); }

    PatternCheck check;
    std::string handshakeError;
    std::string readError;
    int keyUpdatesSent = 0;

private:
    void run(uint16_t port) {
        SslPtr ssl = connectAndRead(port);
        endReading(ssl.get(), readingEnded);
    }

    // The connection, once the pattern has been read; null when it failed.
    SslPtr connectAndRead(uint16_t port) {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        configureClient(ctx);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
        boost::system::error_code ec;
        socket = smallWindowSocket(io, port, ec);
        if (ec) {
            handshakeError = ec.message();
            return nullptr;
        }
        SslPtr ssl(SSL_new(ctx.native_handle()));
        if (!ssl || SSL_set_fd(ssl.get(), socket.native_handle()) != 1 || SSL_connect(ssl.get()) != 1) {
            handshakeError = openSSLErrorText("handshake failed");
            return nullptr;
        }
        // The burst goes out once the server's writes have filled this
        // receive buffer, so that its answers cannot go out either.
        if (burst > 0 && !waitForUnreadBytes(2048)) {
            readError = "the server never filled the receive buffer";
            return nullptr;
        }
        for (int i = 0; i < burst; ++i) {
            if (!requestKeyUpdate(ssl.get()) || SSL_write(ssl.get(), "u", 1) != 1) {
                readError = "burst: " + openSSLErrorText("not sent");
                return nullptr;
            }
        }
        if (server != nullptr && !waitForServerToTakeTheBurst()) {
            readError = "the server neither took the burst nor stopped on its bound";
            return nullptr;
        }
        readError = readPattern(ssl.get(), check, [&](size_t reads) -> std::string {
            if (reads % 10 == 0 && !requestKeyUpdate(ssl.get()))
                return "key update: " + openSSLErrorText("not sent");
            return "";
        });
        return readError.empty() && check.firstMismatch < 0 ? std::move(ssl) : nullptr;
    }

    // Polls until at least `bytes` wait unread on the socket; false after 20 s.
    bool waitForUnreadBytes(int bytes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int unread = 0;
        while (::ioctl(socket.native_handle(), FIONREAD, &unread) == 0 && unread < bytes) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return unread >= bytes;
    }

    // False after 20 s.
    bool waitForServerToTakeTheBurst() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server->waitsForOutput.load() == 0 && server->bytes.load() < size_t(burst)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    bool requestKeyUpdate(SSL* ssl) {
        // The update goes out at once, not with the next read or write.
        if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1)
            return false;
        ++keyUpdatesSent;
        return true;
    }

    int burst;
    // When given, the client reads only once the server has either stopped
    // reading on its bound or read the whole burst: reading at once would
    // drain the answers faster than a slow server makes them.
    const ReadWatch* server;
    asio::io_context io;
    // Outlives the connection made on it.
    tcp::socket socket{ io };
    std::atomic<bool> readingEnded{ false };
    ClientThread client;
};

// Regression: a key update the peer asks for must be answered from inside a
// read, while a record the kernel took only in part still waits to go out. The
// TLS object refused the reply ("bad length"), the read failed and the
// connection closed within a few updates.
TEST_P(TLSTransferTest, KeyUpdatesDuringBackPressureLoseNothing) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    std::unique_ptr<KeyUpdatingReader> reader;
    serve(net, reader, true);
    ASSERT_EQ(reader->handshakeError, "");
    expectEveryByteOnceAndInOrder(reader->check, reader->readError);
    EXPECT_EQ(reader->readError, "");
    EXPECT_EQ(serverRead.error, 0);
    EXPECT_EQ(serverRead.bytes, 0u);
    EXPECT_GE(reader->keyUpdatesSent, 100) << "too few updates: the case proves nothing";
}

// A peer that keeps asking for key updates and does not read: the answers
// that cannot go out are held to a bound, the server's reads stop (waiting for
// writability, not input) until the peer reads again, and then every byte of
// both directions arrives.
TEST_P(TLSTransferTest, UnreadKeyUpdateAnswersAreBoundedAndHoldReadsBack) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    // About 27 bytes an answer: well past the bound and what the kernel takes
    // of them, while the requests the server leaves unread fit the buffers.
    const int burst = 3000;
    serverBytesExpected = size_t(burst);
    data.resize(1 << 20);
    std::unique_ptr<KeyUpdatingReader> reader;
    serve(net, reader, true, burst, &serverRead);
    ASSERT_EQ(reader->handshakeError, "");
    expectEveryByteOnceAndInOrder(reader->check, reader->readError);
    EXPECT_EQ(reader->readError, "");
    EXPECT_EQ(serverRead.error, 0);
    EXPECT_EQ(serverRead.bytes, size_t(burst));
    EXPECT_GT(serverRead.waitsForOutput, 0) << "the answers never reached the bound: the case proves nothing";
    // Each such read waits until the socket takes some of the answers; waiting
    // for input instead would spin on the requests left unread.
    EXPECT_LE(serverRead.waitsForOutput, reader->keyUpdatesSent);
    // A read that starts below the bound adds at most one answer.
    EXPECT_LE(serverRead.maxBacklog, TLSSocketTransport::maxBacklogBytes + 64);
}

// A TLS 1.2 server that drives OpenSSL itself on a blocking socket with a
// small receive buffer: it reads the pattern slowly and starts a renegotiation
// every 100 reads. The client runs it while its writes are stuck on a full
// socket: a write then has to wait for the server's answer (input) first, and
// the read that takes the request has to send the client's part.
class RenegotiatingServer {
public:
    explicit RenegotiatingServer(size_t expected) : check(expected) {
        boost::system::error_code ec;
        acceptor.open(tcp::v4(), ec);
        int small = 4096;
        ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
        acceptor.listen(1, ec);
        port = acceptor.local_endpoint(ec).port();
        if (ec)
            error = "listen: " + ec.message();
        thread = std::thread([this] { run(); });
    }
    ~RenegotiatingServer() { join(); }
    // Reading has ended; the server then reads on until the client closes.
    Future<Void> finished() { return waitUntil(&readingEnded); }
    void join() {
        if (thread.joinable())
            thread.join();
    }

    uint16_t port = 0;
    PatternCheck check;
    std::string error;
    int renegotiations = 0;

private:
    void run() {
        SslPtr ssl = acceptAndRead();
        endReading(ssl.get(), readingEnded);
    }

    // The connection, once the pattern has been read; null when it failed.
    SslPtr acceptAndRead() {
        if (!error.empty())
            return nullptr;
        pollfd incoming{ acceptor.native_handle(), POLLIN, 0 };
        boost::system::error_code ec;
        if (::poll(&incoming, 1, 20000) != 1 || (acceptor.accept(socket, ec), ec)) {
            error = "no client";
            return nullptr;
        }
        timeval limit{ 20, 0 };
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        asio::ssl::context ctx(asio::ssl::context::tls_server);
        ctx.use_certificate_chain(asio::buffer(material().server.certPem));
        ctx.use_private_key(asio::buffer(material().server.keyPem), asio::ssl::context::pem);
        SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
        SslPtr ssl(SSL_new(ctx.native_handle()));
        if (!ssl || SSL_set_fd(ssl.get(), socket.native_handle()) != 1 || SSL_accept(ssl.get()) != 1) {
            error = "handshake: " + openSSLErrorText("failed");
            return nullptr;
        }
        error = readPattern(ssl.get(), check, [&](size_t reads) -> std::string {
            // The request goes out now; the rest runs inside later reads.
            if (reads % 100 != 0 || SSL_renegotiate_pending(ssl.get()))
                return "";
            if (SSL_renegotiate(ssl.get()) != 1 || SSL_do_handshake(ssl.get()) != 1)
                return "renegotiate: " + openSSLErrorText("not sent");
            ++renegotiations;
            return "";
        });
        return error.empty() && check.firstMismatch < 0 ? std::move(ssl) : nullptr;
    }

    asio::io_context io;
    tcp::acceptor acceptor{ io };
    // Outlives the connection made on it.
    tcp::socket socket{ io };
    std::atomic<bool> readingEnded{ false };
    std::thread thread;
};

// A renegotiation the server starts while the client's writes are stuck on a
// full socket: the client's part of it goes out from inside reads and writes
// alike, behind what already waits, and a write that must first hear from the
// server waits for input rather than for room to write.
class TLSRenegotiationTest : public HermeticTLSTest {};

TEST_F(TLSRenegotiationTest, RenegotiationWhileWritesAreStuckLosesNothing) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    FLOW_KNOBS->TLS_CLIENT_CONNECTION_THROTTLE_ATTEMPTS = 1000000;
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = patternByte(i);
    TransferOutcome outcome;
    ReadWatch clientRead;
    RenegotiatingServer server(data.size());
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IConnection> conn = co_await net->connect(v4Loopback(server.port));
        co_await conn->connectHandshake();
        int small = 4096;
        EXPECT_EQ(::setsockopt(conn->getSocket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        Future<Void> reader = readAlongside(conn, &clientRead);
        co_await writeAll(conn, &data, &outcome);
        co_await server.finished();
        reader = Future<Void>();
        conn->close();
    });
    server.join();
    EXPECT_EQ(server.error, "");
    EXPECT_EQ(outcome.writeError, 0);
    EXPECT_EQ(outcome.sent, data.size());
    EXPECT_GT(outcome.wouldBlocks, 0) << "the send buffer never filled: the case proves nothing";
    EXPECT_EQ(server.check.firstMismatch, -1) << "received " << server.check.received << " bytes";
    EXPECT_EQ(server.check.received, data.size());
    EXPECT_EQ(clientRead.error, 0);
    EXPECT_GE(server.renegotiations, 5) << "too few renegotiations: the case proves nothing";
    EXPECT_GT(outcome.waitsForInput, 0) << "no write had to hear from the server first: the case proves nothing";
    // Each such write waits for the server's next flight; waiting for room to
    // write instead would spin until the flight came.
    EXPECT_LE(outcome.waitsForInput, 4 * server.renegotiations);
}

INSTANTIATE_TEST_SUITE_P(HandshakeThreads, TLSTransferTest, testing::ValuesIn(handshakePaths), handshakePathName);

} // namespace
