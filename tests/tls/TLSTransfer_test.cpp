// flow-test-label: cross-thread
// Bulk transfer over a TLS connection whose send buffer keeps filling: a slow
// reader on a small socket buffer makes most writes stop part-way through a
// record, and every byte must still arrive exactly once and in order,
// whichever thread ran the handshake.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// A TLS client on its own thread that trusts the test authority, reads
// `expected` bytes in small, paced reads from a small receive buffer, and
// records where the stream first differs from the pattern.
class SlowReader {
public:
    SlowReader(uint16_t port, size_t expected) : expected(expected), thread([this, port] { run(port); }) {}
    ~SlowReader() {
        if (thread.joinable())
            thread.join();
    }
    Future<Void> finished() { return waitUntil(&done); }
    void join() { thread.join(); }

    boost::system::error_code handshakeError;
    boost::system::error_code readError;
    size_t received = 0;
    // The offset of the first wrong byte; -1 when all matched.
    int64_t firstMismatch = -1;

private:
    void run(uint16_t port) {
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_peer);
        ctx.add_certificate_authority(asio::buffer(material().ca.certPem));
        ctx.use_certificate_chain(asio::buffer(material().client.certPem));
        ctx.use_private_key(asio::buffer(material().client.keyPem), asio::ssl::context::pem);
        asio::ssl::stream<tcp::socket> stream(io, ctx);
        boost::system::error_code ec;
        stream.next_layer().open(tcp::v4(), ec);
        if (!ec) {
            int small = 4096;
            ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            timeval limit{ 20, 0 };
            ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        }
        if (!ec)
            stream.handshake(asio::ssl::stream_base::client, ec);
        handshakeError = ec;
        size_t reads = 0;
        while (!ec && received < expected) {
            uint8_t chunk[1500];
            size_t n = stream.read_some(asio::buffer(chunk), ec);
            for (size_t i = 0; i < n && firstMismatch < 0; ++i) {
                if (received + i >= expected || chunk[i] != patternByte(received + i))
                    firstMismatch = int64_t(received + i);
            }
            received += n;
            if (firstMismatch >= 0)
                break;
            // Pace the reader now and then so the writer's buffer fills.
            if (++reads % 64 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!handshakeError)
            readError = ec;
        done.store(true, std::memory_order_release);
    }

    size_t expected;
    std::atomic<bool> done{ false };
    std::thread thread;
};

Future<Reference<IConnection>> acceptOne(Reference<IListener> listener) {
    Reference<IConnection> conn = co_await listener->accept();
    co_await conn->acceptHandshake();
    co_return conn;
}

struct TransferOutcome {
    size_t sent = 0;
    int64_t wouldBlocks = 0;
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
                co_await conn->onWritable();
                continue;
            }
            out->sent += size_t(n);
        }
    } catch (Error& e) {
        out->writeError = e.code();
    }
}

struct PathCase {
    const char* name;
    int serverThreads;
    bool workers;
};

class TLSTransferTest : public HermeticTLSTest, public testing::WithParamInterface<PathCase> {};

TEST_P(TLSTransferTest, EveryByteArrivesOnceAndInOrderUnderBackPressure) {
    const PathCase& c = GetParam();
    FLOW_KNOBS->TLS_SERVER_HANDSHAKE_THREADS = c.serverThreads;
    FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = c.workers;
    FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS = 1000000;
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    std::vector<uint8_t> data(transferBytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = patternByte(i);
    TransferOutcome outcome;
    std::unique_ptr<SlowReader> reader;
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IListener> listener = net->listen(v4Loopback());
        Future<Reference<IConnection>> accepted = acceptOne(listener);
        reader = std::make_unique<SlowReader>(listener->getListenAddress().port, data.size());
        Reference<IConnection> conn = co_await accepted;
        int small = 4096;
        EXPECT_EQ(::setsockopt(conn->getSocket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        co_await writeAll(conn, &data, &outcome);
        co_await reader->finished();
        conn->close();
    });
    reader->join();
    ASSERT_FALSE(reader->handshakeError) << reader->handshakeError.message();
    EXPECT_EQ(outcome.writeError, 0);
    EXPECT_EQ(outcome.sent, data.size());
    EXPECT_GT(outcome.wouldBlocks, 0) << "the send buffer never filled: the case proves nothing";
    EXPECT_EQ(reader->firstMismatch, -1) << "received " << reader->received << " bytes";
    EXPECT_EQ(reader->received, data.size()) << reader->readError.message();
}

INSTANTIATE_TEST_SUITE_P(HandshakeThreads,
                         TLSTransferTest,
                         testing::Values(PathCase{ "NetworkThread", 0, false },
                                         PathCase{ "Pool", 2, false },
                                         PathCase{ "Workers", 2, true }),
                         [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

} // namespace
