// Plain TCP streams and listeners: echo through partial writes, the gathering
// write's limits, and what each kind of peer failure turns into.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "flow/Coroutines.h"
#include "flow/DeterministicRandom.h"
#include "flow/Net2.h"
#include "support/RealNetwork.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"
#include "support/TraceCapture.h"

namespace {

// Builds the 16-byte address whose last byte is 1 and all others are 0, which is ::1.
IPAddress v6Loopback() {
    IPAddress::IPAddressStore store{};
    store[15] = 1;
    return IPAddress(store);
}

const IPAddress v4Loopback(0x7f000001);

// Tells whether this host can bind a TCP socket to ::1. The V6 cases are skipped when it can't,
// rather than failing. The bind asks for port 0, so it never collides with a port in use, and the
// descriptor is closed either way.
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

// Bytes held as a chain of SendBuffers of `piece` bytes each, with the
// bookkeeping a sender does after each write.
class Chain {
public:
    // Splits `bytes` into ceil(size/piece) nodes, and always at least one. For example, 16337
    // bytes in pieces of 16336 give two nodes of 16336 and 1 bytes. An empty string gives one node
    // with bytes_written 0. Each node gets its own `piece`-byte allocation, owned by `storage`,
    // and the nodes are linked in order through `next`.
    Chain(const std::string& bytes, size_t piece) : bytes(bytes) {
        size_t pieces = std::max<size_t>(1, (bytes.size() + piece - 1) / piece);
        nodes.resize(pieces);
        for (size_t i = 0; i < pieces; ++i) {
            // The inner min keeps `bytes.size() - begin` from wrapping below zero.
            size_t begin = i * piece, length = std::min(piece, bytes.size() - std::min(bytes.size(), begin));
            storage.emplace_back(new uint8_t[piece]);
            std::memcpy(storage.back().get(), bytes.data() + begin, length);
            nodes[i].data = storage.back().get();
            nodes[i].bytes_written = int(length);
            nodes[i].next = i + 1 < pieces ? &nodes[i + 1] : nullptr;
        }
    }
    // The first buffer with unsent bytes, or null when all were sent.
    SendBuffer* firstUnsent() {
        for (auto& n : nodes)
            if (n.bytes_sent < n.bytes_written)
                return &n;
        return nullptr;
    }
    // Spreads `sent` over the nodes in order, filling each node's unsent remainder before moving
    // on. With nodes of 10 and 5 unsent bytes, markSent(12) leaves them at 10/10 and 2/5. Marking
    // more bytes than remain fails the assertion.
    void markSent(int sent) {
        for (auto& n : nodes) {
            int take = std::min(sent, n.bytes_written - n.bytes_sent);
            n.bytes_sent += take;
            sent -= take;
        }
        GTEST_ASSERT_EQ(sent, 0);
    }
    SendBuffer* head() { return &nodes[0]; }
    std::vector<SendBuffer>& all() { return nodes; }

    // The original bytes, kept so that the bytes received can be compared with them.
    const std::string bytes;

private:
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    // Must not be resized after construction: each node's `next` points into this vector.
    std::vector<SendBuffer> nodes;
};

// Uses the deterministic random source, so a case's payload follows from its seed.
std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(deterministicRandom()->randomInt(0, 256));
    return s;
}

// writes counts every write() call. partialWrites counts those that took some but not all of the
// offered bytes. writableWaits counts those that took nothing and made the sender wait.
struct SendStats {
    int writes = 0;
    int partialWrites = 0;
    int writableWaits = 0;
};

// Sends the whole chain, waiting on onWritable() whenever the stream is full.
Future<Void> sendAll(Reference<IConnection> conn, Chain* chain, SendStats* stats) {
    // Each pass restarts at the first unsent buffer, because markSent has already advanced the
    // chain past whatever the last write took.
    while (SendBuffer* first = chain->firstUnsent()) {
        int offered = 0;
        // Sums the unsent bytes from `first` to the end of the chain, so a write that took fewer
        // bytes can be counted as partial.
        for (SendBuffer* b = first; b; b = b->next)
            offered += b->bytes_written - b->bytes_sent;
        // INT_MAX leaves the stream's own 64-buffer gathering as the only limit on one call.
        int sent = conn->write(first, INT_MAX);
        ++stats->writes;
        // A write of 0 means the stream is full: the sender waits for it to drain instead of
        // spinning.
        if (sent == 0) {
            ++stats->writableWaits;
            co_await conn->onWritable();
            continue;
        }
        if (sent < offered)
            ++stats->partialWrites;
        chain->markSent(sent);
    }
}

// Reads exactly `n` bytes. A slow reader takes one `chunk` per readiness
// wait, so a fast sender fills the stream.
Future<std::string> readExactly(Reference<IConnection> conn, size_t n, size_t chunk, bool slow) {
    std::string out;
    std::vector<uint8_t> buffer(chunk);
    // `want` never goes past the bytes still owed, so bytes past `n` stay in the stream for the
    // next reader.
    while (out.size() < n) {
        size_t want = std::min(chunk, n - out.size());
        int got = conn->read(buffer.data(), buffer.data() + want);
        if (got > 0)
            out.append(reinterpret_cast<const char*>(buffer.data()), size_t(got));
        // A read of 0 always waits for readiness. The slow reader also waits after every chunk it
        // gets, so it never drains more than one chunk per wake-up.
        if (got == 0 || (slow && out.size() < n))
            co_await conn->onReadable();
    }
    co_return out;
}

// Reads `n` bytes slowly, then sends them back.
Future<Void> echoBack(Reference<IConnection> conn, size_t n, SendStats* stats) {
    std::string got = co_await readExactly(conn, n, 4096, true);
    Chain reply(got, 16336);
    co_await sendAll(conn, &reply, stats);
}

// Pulls the "Type" field out of each captured trace event, in capture order.
std::vector<std::string> eventTypes(const std::vector<CapturedTraceEvent>& events) {
    std::vector<std::string> types;
    for (const auto& e : events)
        types.push_back(eventField(e, "Type"));
    return types;
}

// Tells whether any captured event has the given type. Tests call takeCapturedTraceEvents() first
// to discard older events, so only events from the call under test count.
bool hasEvent(const std::vector<CapturedTraceEvent>& events, const std::string& type) {
    auto types = eventTypes(events);
    return std::find(types.begin(), types.end(), type) != types.end();
}

// One network for the case and an io_context that the streams live on; the
// test drives both until a future is ready.
class TcpTest : public ::testing::Test {
protected:
    // Runs the network and the reactor until `f` is ready; false after
    // `seconds` of real time without it.
    template <class T>
    bool drive(const Future<T>& f, double seconds = 120) {
        // The deadline is measured in real time, not on the network's clock.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!f.isReady()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Handles everything already due on the reactor without blocking. If the network then
            // ran a step, the loop starts over at once, since that step may have queued more I/O.
            size_t handled = ioContext.poll();
            if (net.step())
                continue;
            // Only when neither side had work does it block for up to 1 ms, which keeps an idle
            // wait from spinning the CPU.
            if (!handled)
                ioContext.run_one_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Drives until `f` is ready and returns its value (or throws its error).
    template <class T>
    T wait(const Future<T>& f) {
        // On timeout this records a failure and still calls get(), so a test never goes on as
        // though a value had arrived.
        EXPECT_TRUE(drive(f));
        return f.get();
    }
    // Gives pending completions a fixed 100 rounds of both loops. Tests use it to show that
    // something did not happen, such as a readiness probe still pending.
    void settle() {
        for (int i = 0; i < 100; ++i) {
            ioContext.poll();
            net.runUntilIdle();
        }
    }

    Reference<IListener> listen(const IPAddress& ip) {
        // Port 0 lets the system pick a free port; getListenAddress() reports the one it chose.
        return N2::listenStream(ioContext, NetworkAddress(ip, 0));
    }
    Future<Reference<IConnection>> connect(const NetworkAddress& to) {
        return N2::connectStream(ioContext, false, to, nullptr);
    }
    // A connected pair over loopback: the client's and the accepted end.
    std::pair<Reference<IConnection>, Reference<IConnection>> connectedPair(const IPAddress& ip) {
        // The accept is started before the connect, so the connection has an accept already
        // waiting for it.
        Reference<IListener> listener = listen(ip);
        Future<Reference<IConnection>> accepted = listener->accept();
        Reference<IConnection> client = wait(connect(listener->getListenAddress()));
        return { client, wait(accepted) };
    }

    TestNetwork net;
    boost::asio::io_context ioContext;
    // Keeps the io_context from running out of work and stopping between polls, since a stopped
    // context would make later poll and run_one_for calls return at once.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepPolling{ ioContext.get_executor() };
};

class TcpFamilyTest : public TcpTest, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter is true for IPv6. Those cases are skipped on hosts without ::1.
    void SetUp() override {
        if (GetParam() && !haveV6Loopback())
            GTEST_SKIP() << "no ::1 on this host";
    }
    IPAddress loopback() const { return GetParam() ? v6Loopback() : v4Loopback; }
};

INSTANTIATE_TEST_SUITE_P(Loopback, TcpFamilyTest, ::testing::Values(false, true), [](const auto& info) {
    return std::string(info.param ? "V6" : "V4");
});

// ---------------------------------------------------------------------------------------
// Echo

TEST_P(TcpFamilyTest, EchoesChainsToASlowReaderThroughPartialWrites) {
    // Covers one byte, part of one piece, exactly one 16336-byte piece, one byte past a piece, and
    // two large sizes. Only the largest (8 MiB) is checked for backpressure.
    const size_t sizes[] = { 1, 1000, 16336, 16337, 1 << 20, 8 << 20 };
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        // A fresh pair per size, so one size's leftover bytes cannot reach the next.
        auto [client, server] = connectedPair(loopback());
        Chain request(randomBytes(size), 16336);
        SendStats clientStats, serverStats;
        // Starts the server's echo, the client's send and the client's read together. The test
        // drives only the reply, so the send and the echo advance as a side effect.
        Future<Void> echoed = echoBack(server, size, &serverStats);
        Future<Void> sent = sendAll(client, &request, &clientStats);
        Future<std::string> reply = readExactly(client, size, 65536, false);
        ASSERT_TRUE(drive(reply));
        EXPECT_TRUE(sent.isReady() && !sent.isError());
        EXPECT_TRUE(echoed.isReady() && !echoed.isError());
        EXPECT_TRUE(reply.get() == request.bytes) << "echoed bytes differ";
        if (size == (8u << 20)) {
            // The reader takes 4 KiB per wake-up: the sender must have met a
            // full stream and waited for it to drain.
            EXPECT_GT(clientStats.partialWrites + clientStats.writableWaits, 0);
            // With a 4 KiB-per-wake reader and 8 MiB in flight, the socket buffers must fill, so
            // at least one write must have returned 0.
            EXPECT_GT(clientStats.writableWaits, 0);
        }
    }
}

TEST_P(TcpFamilyTest, ListenOnPortZeroReportsTheBoundPortAndAcceptedPeersArePrivate) {
    // The listener's own address is public, while the address seen for an accepted peer is not.
    // Both are plain (not TLS).
    Reference<IListener> listener = listen(loopback());
    NetworkAddress bound = listener->getListenAddress();
    EXPECT_EQ(bound.ip, loopback());
    EXPECT_NE(bound.port, 0);
    EXPECT_TRUE(bound.isPublic());
    EXPECT_FALSE(bound.isTLS());
    EXPECT_FALSE(bound.fromHostname);

    Future<Reference<IConnection>> accepted = listener->accept();
    Reference<IConnection> client = wait(connect(bound));
    Reference<IConnection> server = wait(accepted);
    EXPECT_EQ(client->getPeerAddress(), bound);
    NetworkAddress peer = server->getPeerAddress();
    EXPECT_FALSE(peer.isPublic());
    EXPECT_FALSE(peer.isTLS());
    EXPECT_EQ(peer.ip, loopback());
    // The accepted end sees the client's ephemeral port, the port the client socket is bound to
    // locally.
    EXPECT_EQ(peer.port, client->getSocket().local_endpoint().port());
    EXPECT_NE(client->getDebugID(), server->getDebugID());
}

// ---------------------------------------------------------------------------------------
// Gathering writes

struct IteratorCase {
    const char* name;
    // Each node gets 16 bytes of shared storage in the test, enough for every bytes_written in the
    // table.
    std::vector<std::pair<int, int>> buffers; // (bytes_written, bytes_sent)
    int limit;
    // The offset is measured from the start of that node's data, so a sent prefix shows up as a
    // non-zero offset.
    std::vector<std::pair<int, int>> expected; // (offset into its buffer, length)
};

// "limit ends a buffer exactly" has 8 unsent bytes in the first node and a limit of 8, so the
// second node is never reached. "fully sent buffer kept as empty" shows that a fully sent node
// still yields a zero-length buffer, at offset 10.
const IteratorCase iteratorCases[] = {
    { "whole chain", { { 10, 0 }, { 5, 0 } }, INT_MAX, { { 0, 10 }, { 0, 5 } } },
    { "sent prefix skipped", { { 10, 4 }, { 5, 0 } }, INT_MAX, { { 4, 6 }, { 0, 5 } } },
    { "limit inside the first", { { 10, 0 }, { 5, 0 } }, 3, { { 0, 3 } } },
    { "limit ends a buffer exactly", { { 10, 2 }, { 5, 0 } }, 8, { { 2, 8 } } },
    { "limit inside the second", { { 10, 0 }, { 5, 0 } }, 12, { { 0, 10 }, { 0, 2 } } },
    { "fully sent buffer kept as empty", { { 10, 10 }, { 5, 0 } }, INT_MAX, { { 10, 0 }, { 0, 5 } } },
};

TEST(SendBufferIterator, CutsTheChainToTheLimit) {
    for (const auto& c : iteratorCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> storage(64);
        std::vector<SendBuffer> nodes(c.buffers.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].data = storage.data() + 16 * i;
            nodes[i].bytes_written = c.buffers[i].first;
            nodes[i].bytes_sent = c.buffers[i].second;
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        std::vector<std::pair<int, int>> got;
        size_t index = 0;
        // A default-constructed iterator is the end. `index` follows the node that each yielded
        // buffer should point into.
        for (SendBufferIterator it(&nodes[0], c.limit), end; it != end; ++it, ++index) {
            boost::asio::const_buffer b = *it;
            got.emplace_back(int(static_cast<const uint8_t*>(b.data()) - nodes[index].data), int(b.size()));
        }
        EXPECT_EQ(got, c.expected);
    }
}

// A limit of zero or less is rejected when the iterator is built, with internal_error, and for
// INT_MIN as well.
TEST(SendBufferIterator, NonPositiveLimitIsRefused) {
    SendBuffer b;
    for (int limit : { 0, -1, INT_MIN }) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(thrownErrorCode([&] { SendBufferIterator it(&b, limit); }), error_code_internal_error);
    }
}

struct WriteCase {
    const char* name;
    int buffers;
    int bytesEach;
    int firstSent;
    int limit;
    int expectedSent;
};

// 65 nodes of 10 bytes send 640 bytes (64 × 10), so the 65th node waits for the next call. With 60
// of the first node's 100 bytes sent, 40 + 100 + 100 = 240 remain.
const WriteCase writeCases[] = {
    { "65 buffers: only the first 64 go in one call", 65, 10, 0, INT_MAX, 640 },
    { "limit below the first buffer's unsent bytes", 3, 100, 0, 7, 7 },
    { "limit across buffers", 3, 100, 0, 150, 150 },
    { "starts after the sent bytes", 3, 100, 60, INT_MAX, 240 },
    { "limit after sent bytes", 3, 100, 60, 50, 50 },
};

// One connected pair serves every case. Each case's bytes are fully drained by the server before
// the next case writes.
TEST_F(TcpTest, WriteGathersAtMost64BuffersAndLimitBytesFromTheUnsentOnes) {
    auto [client, server] = connectedPair(v4Loopback);
    for (const auto& c : writeCases) {
        SCOPED_TRACE(c.name);
        Chain chain(randomBytes(size_t(c.buffers) * c.bytesEach), size_t(c.bytesEach));
        // Only the first node is marked partly sent. write() must start after those bytes.
        chain.all()[0].bytes_sent = c.firstSent;
        int sent = client->write(chain.head(), c.limit);
        EXPECT_EQ(sent, c.expectedSent);
        // The chain is the caller's to mark.
        EXPECT_EQ(chain.all()[0].bytes_sent, c.firstSent);
        std::string got = wait(readExactly(server, size_t(sent), 4096, false));
        // The received bytes must be the `sent` bytes that start right after the sent prefix.
        EXPECT_TRUE(got == chain.bytes.substr(size_t(c.firstSent), size_t(sent)));
    }
}

TEST_F(TcpTest, MisusedReadsAndWritesFailTheirChecks) {
    auto [client, server] = connectedPair(v4Loopback);
    // markSent(3) marks all of "abc" sent, so the "nothing left to send" case offers a chain with
    // no unsent bytes.
    Chain chain("abc", 16);
    chain.markSent(3);
    uint8_t byte;
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // Each call throws internal_error rather than returning 0. That keeps a misused call apart
    // from a full stream or an empty read.
    const Case cases[] = {
        { "zero limit", [&] { client->write(chain.head(), 0); } },
        { "negative limit", [&] { client->write(chain.head(), -5); } },
        { "nothing left to send", [&] { client->write(chain.head(), INT_MAX); } },
        { "empty read range", [&] { client->read(&byte, &byte); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownErrorCode(c.call), error_code_internal_error);
    }
}

// ---------------------------------------------------------------------------------------
// Peers and failures

TEST_F(TcpTest, PlainStreamAnswersWithoutHandshakeAndTrustsItsPeer) {
    auto [client, server] = connectedPair(v4Loopback);
    // Both handshake futures are ready as soon as they are made, because a plain stream has no
    // handshake to run.
    EXPECT_TRUE(client->connectHandshake().isReady());
    EXPECT_TRUE(server->acceptHandshake().isReady());
    EXPECT_TRUE(client->hasTrustedPeer());
    EXPECT_FALSE(client->handshakeTimedOutOrDisconnected());
    EXPECT_EQ(thrownErrorCode([&] { client->isStableConnection(); }), error_code_unsupported_operation);
}

TEST_F(TcpTest, ReadWithNothingPendingReturnsZero) {
    auto [client, server] = connectedPair(v4Loopback);
    uint8_t buffer[16];
    // An empty socket yields 0 from read(), which does not block or throw.
    EXPECT_EQ(server->read(buffer, buffer + sizeof(buffer)), 0);
    Future<Void> readable = server->onReadable();
    // Settling first shows that onReadable() stays pending while no bytes arrive, so its later
    // readiness comes from the client's write.
    settle();
    EXPECT_FALSE(readable.isReady());
    Chain one("x", 16);
    // write() with no limit argument sends the single unsent byte.
    EXPECT_EQ(client->write(one.head()), 1);
    EXPECT_TRUE(drive(readable));
    EXPECT_EQ(server->read(buffer, buffer + sizeof(buffer)), 1);
    EXPECT_EQ(buffer[0], 'x');
}

TEST_F(TcpTest, RefusedConnectFailsTheFuture) {
    // The listener is destroyed at the end of the block, so its port is known and has nothing
    // listening on it.
    NetworkAddress closedPort;
    {
        Reference<IListener> listener = listen(v4Loopback);
        closedPort = listener->getListenAddress();
    }
    // Discards earlier events, so the N2_ConnectError check sees only this connect's events.
    takeCapturedTraceEvents();
    Future<Reference<IConnection>> f = connect(closedPort);
    ASSERT_TRUE(drive(f));
    ASSERT_TRUE(f.isError());
    EXPECT_EQ(f.getError().code(), error_code_connection_failed);
    EXPECT_TRUE(hasEvent(takeCapturedTraceEvents(), "N2_ConnectError"));
}

// The peer's last act, and what the next read on our end makes of it.
struct PeerEndCase {
    const char* name;
    std::string sentFirst;
    // The linger option (on, 0 seconds) makes close() send a reset.
    bool reset; // abortive close (RST) rather than an orderly shutdown of its sending side
};

// In every case the peer's bytes are read first. Only after them does the end of the stream, or
// the reset, become connection_failed.
const PeerEndCase peerEndCases[] = {
    { "half-close after bytes", "hello", false },
    { "half-close, nothing sent", "", false },
    { "reset", "", true },
};

TEST_F(TcpTest, PeerEndsAreReadAsBytesThenConnectionFailed) {
    for (const auto& c : peerEndCases) {
        SCOPED_TRACE(c.name);
        auto [client, server] = connectedPair(v4Loopback);
        if (!c.sentFirst.empty()) {
            Chain bytes(c.sentFirst, 64);
            GTEST_ASSERT_EQ(client->write(bytes.head()), int(c.sentFirst.size()));
        }
        if (c.reset) {
            client->getSocket().set_option(boost::asio::socket_base::linger(true, 0));
            client->close();
        } else {
            // Shuts down only the client's sending side, so the client end stays open while the
            // server sees the end of the stream.
            GTEST_ASSERT_EQ(::shutdown(client->getSocket().native_handle(), SHUT_WR), 0);
        }
        // When nothing was sent, readExactly asks for zero bytes and returns an empty string
        // without reading.
        EXPECT_EQ(wait(readExactly(server, c.sentFirst.size(), 64, false)), c.sentFirst);
        Future<Void> readable = server->onReadable();
        ASSERT_TRUE(drive(readable));
        uint8_t buffer[16];
        EXPECT_EQ(thrownErrorCode([&] { server->read(buffer, buffer + sizeof(buffer)); }),
                  error_code_connection_failed);
        // The failing read also closes the server's socket.
        EXPECT_FALSE(server->getSocket().is_open());
        // The closed stream keeps failing instead of reading freed state.
        EXPECT_EQ(thrownErrorCode([&] { server->read(buffer, buffer + sizeof(buffer)); }),
                  error_code_connection_failed);
    }
}

TEST_F(TcpTest, ResetPeerFailsReadWithReadErrorEvent) {
    auto [client, server] = connectedPair(v4Loopback);
    // Lingering for 0 seconds turns close() into a reset, which the server's next read reports as
    // ECONNRESET.
    client->getSocket().set_option(boost::asio::socket_base::linger(true, 0));
    client->close();
    ASSERT_TRUE(drive(server->onReadable()));
    takeCapturedTraceEvents();
    uint8_t buffer[16];
    EXPECT_EQ(thrownErrorCode([&] { server->read(buffer, buffer + sizeof(buffer)); }), error_code_connection_failed);
    auto events = takeCapturedTraceEvents();
    // On failure the message lists every captured event type.
    ASSERT_TRUE(hasEvent(events, "N2_ReadError")) << testing::PrintToString(eventTypes(events));
    for (const auto& e : events)
        if (eventField(e, "Type") == "N2_ReadError") {
            // The N2_ReadError event must carry the stream's short debug ID, the peer address as a
            // string and the raw system error number.
            EXPECT_EQ(eventField(e, "ID"), server->getDebugID().shortString());
            EXPECT_EQ(eventField(e, "PeerAddr"), server->getPeerAddress().toString());
            EXPECT_EQ(eventField(e, "ErrorCode"), std::to_string(ECONNRESET));
        }
}

// Writing into a reset stream fails the write: the process must not take
// SIGPIPE (the disposition stays at its default here, which would end it).
TEST_F(TcpTest, WriteToResetPeerFailsWithoutSignal) {
    auto [client, server] = connectedPair(v4Loopback);
    // Resets from the server side, then lets the client's socket take in the reset before the
    // first write.
    server->getSocket().set_option(boost::asio::socket_base::linger(true, 0));
    server->close();
    settle();
    takeCapturedTraceEvents();
    Chain chain(randomBytes(100000), 16336);
    int code = -1;
    // A write may still succeed while the reset has not yet been seen, so the test writes up to
    // 100 times. The loop goes on while `code` is negative, which is how it treats a write that
    // threw nothing.
    for (int i = 0; i < 100 && code < 0; ++i) {
        code = thrownErrorCode([&] {
            int sent = client->write(chain.head());
            // Clears the sent mark, so each attempt offers the full chain again.
            chain.all()[0].bytes_sent = 0;
            (void)sent;
        });
        settle();
    }
    EXPECT_EQ(code, error_code_connection_failed);
    EXPECT_TRUE(hasEvent(takeCapturedTraceEvents(), "N2_WriteError"));
    // The failing write closes the client's socket as well.
    EXPECT_FALSE(client->getSocket().is_open());
}

TEST_F(TcpTest, CloseCompletesPendingProbes) {
    // Takes the allocation count before the block, so any state the pair leaves behind after
    // closing shows up as a difference.
    int64_t before = liveAllocations();
    {
        auto [client, server] = connectedPair(v4Loopback);
        Future<Void> readable = server->onReadable();
        settle();
        // The probe must still be pending before the close. Otherwise the error it ends with could
        // not be the close's doing.
        ASSERT_FALSE(readable.isReady());
        server->close();
        ASSERT_TRUE(drive(readable));
        EXPECT_EQ(readable.getError().code(), error_code_connection_failed);
        // The same on a connection whose last reference goes while it waits.
        Future<Void> orphan = client->onReadable();
        // Drops the only reference the test holds while a probe is outstanding. The probe must
        // still end, in an error.
        client = Reference<IConnection>();
        ASSERT_TRUE(drive(orphan));
        EXPECT_TRUE(orphan.isError());
    }
    // Lets deferred cleanups finish before the allocation count is compared.
    settle();
    EXPECT_EQ(liveAllocations(), before);
}

// Dropping accept()'s future while the accept waits must leave the socket it
// accepts into alive until the operation completes.
TEST_F(TcpTest, DroppedAcceptIsSafe) {
    Reference<IListener> listener = listen(v4Loopback);
    // The second round sees no allocation left over by the first, once
    // lazily made state (trace suppression, for one) exists.
    int64_t before = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1)
            before = liveAllocations();
        // The future is discarded at once, so the accept continues with nobody waiting on it.
        listener->accept();
        Reference<IConnection> client = wait(connect(listener->getListenAddress()));
        settle();
        // The accepted socket was closed with the abandoned accept: the client
        // reads end of stream.
        Future<std::string> rest = readExactly(client, 1, 16, false);
        ASSERT_TRUE(drive(rest));
        EXPECT_EQ(rest.getError().code(), error_code_connection_failed);
    }
    settle();
    EXPECT_EQ(liveAllocations(), before);

    // The listener still accepts.
    Future<Reference<IConnection>> accepted = listener->accept();
    Reference<IConnection> second = wait(connect(listener->getListenAddress()));
    EXPECT_TRUE(wait(accepted).isValid());
}

TEST_F(TcpTest, ListenFailuresAreMapped) {
    Reference<IListener> taken = listen(v4Loopback);
    struct Case {
        const char* name;
        NetworkAddress at;
        int expected;
    };
    // The TLS case is refused before any bind, so no Net2ListenError event is checked for it. The
    // other two cases must log one.
    const Case cases[] = {
        { "port in use", taken->getListenAddress(), error_code_address_in_use },
        { "address not of this host", NetworkAddress(IPAddress(0xc6336401), 0), error_code_invalid_local_address },
        { "TLS", NetworkAddress(v4Loopback, 0, true, true), error_code_unsupported_operation },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        takeCapturedTraceEvents();
        EXPECT_EQ(thrownErrorCode([&] { N2::listenStream(ioContext, c.at); }), c.expected);
        if (c.expected != error_code_unsupported_operation) {
            auto events = takeCapturedTraceEvents();
            ASSERT_TRUE(hasEvent(events, "Net2ListenError"));
        }
    }
}

TEST_F(TcpTest, ConnectRefusalsComeBeforeAnyFuture) {
    Reference<IListener> listener = listen(v4Loopback);
    NetworkAddress to = listener->getListenAddress();
    // A plain asio socket that is never opened. It is passed only to check that connectStream
    // refuses an existing socket for a plain address.
    boost::asio::ip::tcp::socket existing(ioContext);
    struct Case {
        const char* name;
        bool disablePlainText;
        NetworkAddress to;
        FlowTcpSocket* existing;
        int expected;
    };
    // Each refusal is thrown from connectStream itself, before a future exists. Only the
    // plain-text-disabled case logs PlainTextConnectionDisabled, and the check at the end also
    // requires that the other cases don't.
    const Case cases[] = {
        { "plain text disabled", true, to, nullptr, error_code_connection_failed },
        { "existing socket on a plain address", false, to, &existing, error_code_internal_error },
        { "TLS address", false, NetworkAddress(to.ip, to.port, true, true), nullptr, error_code_unsupported_operation },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        takeCapturedTraceEvents();
        EXPECT_EQ(thrownErrorCode([&] { N2::connectStream(ioContext, c.disablePlainText, c.to, c.existing); }),
                  c.expected);
        EXPECT_EQ(hasEvent(takeCapturedTraceEvents(), "PlainTextConnectionDisabled"), c.disablePlainText);
    }
}

// With the process out of descriptors, accept fails and the listener stays
// readable: each failure must come only after a pause, or a retrying accept
// loop spins. Once descriptors are free, the same loop accepts.
TEST_F(TcpTest, AcceptOutOfDescriptorsIsPacedAndRecovers) {
    Reference<IListener> listener = listen(v4Loopback);
    // One accept first, so that every type check the sanitizers make on
    // this path is cached: without descriptors they cannot make new ones.
    Future<Reference<IConnection>> warmUp = listener->accept();
    Reference<IConnection> first = wait(connect(listener->getListenAddress()));
    // The accepted end's peer port must match the client's local port, which ties the warm-up
    // accept to this connect.
    GTEST_ASSERT_EQ(wait(warmUp)->getPeerAddress().port, first->getSocket().local_endpoint().port());
    {
        // Waits on a 1 ms steady_timer and logs one suppressed SevWarn event before descriptors
        // run out, so these paths are first used while descriptors are still free.
        boost::asio::steady_timer timer(ioContext, std::chrono::milliseconds(1));
        bool fired = false;
        timer.async_wait([&](const boost::system::error_code&) { fired = true; });
        while (!fired)
            ioContext.run_one();
    }
    TraceEvent(SevWarn, "TcpTestWarmUp", UID(1, 2))
        .suppressFor(1.0)
        .detail("ErrorCode", 1)
        .detail("ErrorMsg", "none")
        .detail("BackgroundThread", false);
    // This client connects before descriptors run out. Its pending connection is what the
    // recovered accept at the end must take.
    Reference<IConnection> client = wait(connect(listener->getListenAddress()));

    rlimit original{};
    GTEST_ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    std::vector<int> filler;
    {
        rlimit lowered = original;
        // F_DUPFD returns the lowest free descriptor. Setting the soft limit to that number plus
        // 64 leaves room for only a small batch of new descriptors. For example, if descriptor 10
        // is the lowest free one, the limit becomes 74.
        int highest = ::fcntl(0, F_DUPFD, 0);
        ASSERT_GE(highest, 0);
        ::close(highest);
        lowered.rlim_cur = rlim_t(highest) + 64;
        GTEST_ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        // Duplicates descriptor 0 until the limit is hit, so every descriptor slot up to the limit
        // is taken. The loop must end on EMFILE rather than another error.
        for (int fd; (fd = ::dup(0)) >= 0;)
            filler.push_back(fd);
        GTEST_ASSERT_EQ(errno, EMFILE);
    }

    int attempts = 0;
    auto start = std::chrono::steady_clock::now();
    // Counts failed accepts for one second, capped at 1000. An unpaced accept would push the count
    // toward the cap.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1) && attempts < 1000) {
        Future<Reference<IConnection>> f = listener->accept();
        // Nothing that reports may run while descriptors are out: the
        // sanitizers' and the test framework's reports need some too.
        if (!drive(f, 10) || !f.isError() || f.getError().code() != error_code_connection_failed)
            break;
        ++attempts;
    }

    // Descriptors and the limit are restored before any EXPECT, since a failing check needs
    // descriptors to report.
    for (int fd : filler)
        ::close(fd);
    GTEST_ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_GE(attempts, 5) << "each failed accept should end with connection_failed";
    // Between 5 and 11 failures in one second means each failure paused for roughly 90 to 200 ms.
    EXPECT_LE(attempts, 11);
    Future<Reference<IConnection>> accepted = listener->accept();
    ASSERT_TRUE(drive(accepted));
    ASSERT_FALSE(accepted.isError());
    // The first accept after recovery takes the connection that waited through the exhaustion.
    EXPECT_EQ(accepted.get()->getPeerAddress().port, client->getSocket().local_endpoint().port());
}

// ---------------------------------------------------------------------------------------
// On the process's network, through its connection interface. Each case makes
// the network of its process (CTest runs every case alone).

class Net2TcpTest : public ::testing::Test {
protected:
    // Runs `body` on the network's loop until it ends; an error it ends with
    // fails the case.
    void runOnLoop(Future<Void> body) {
        // The body's coroutine stops the network when it ends, either way, so the run below
        // returns. Any error is kept in `failure`.
        Future<Void> stopper = stopWhenDone(std::move(body), net, &failure);
        // The network is run under a 120-second watchdog, and the case fails if that time runs
        // out.
        EXPECT_TRUE(runWithWatchdog(net, std::chrono::seconds(120)));
        EXPECT_EQ(failure, -1) << "the loop's body failed with this error code";
    }
    // Catches only Error. The code is stored, not rethrown, so the network is still stopped.
    static Future<Void> stopWhenDone(Future<Void> body, N2::Net2* net, int* failure) {
        try {
            co_await body;
        } catch (Error& e) {
            *failure = e.code();
        }
        net->stop();
    }
    INetworkConnections* connections() { return INetworkConnections::net(); }

    N2::Net2* net = nullptr;
    // Stays -1 unless the body ended with an Error.
    int failure = -1;
};

class Net2TcpFamilyTest : public Net2TcpTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (GetParam() && !haveV6Loopback())
            GTEST_SKIP() << "no ::1 on this host";
    }
    IPAddress loopback() const { return GetParam() ? v6Loopback() : v4Loopback; }
};

INSTANTIATE_TEST_SUITE_P(Loopback, Net2TcpFamilyTest, ::testing::Values(false, true), [](const auto& info) {
    return std::string(info.param ? "V6" : "V4");
});

// The same echo as the reactor-level test, on the process's network through INetworkConnections.
// One listener serves all sizes, and the listener is kept between them.
Future<Void> echoSizes(IPAddress ip, std::vector<size_t> sizes) {
    INetworkConnections* connections = INetworkConnections::net();
    Reference<IListener> listener = connections->listen(NetworkAddress(ip, 0));
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        Future<Reference<IConnection>> accepted = listener->accept();
        Reference<IConnection> client = co_await connections->connect(listener->getListenAddress());
        Reference<IConnection> server = co_await accepted;
        Chain request(randomBytes(size), 16336);
        SendStats clientStats, serverStats;
        Future<Void> echoed = echoBack(server, size, &serverStats);
        Future<Void> sent = sendAll(client, &request, &clientStats);
        std::string reply = co_await readExactly(client, size, 65536, false);
        // The send and the echo are awaited after the reply, so an error in either fails the
        // loop's body.
        co_await sent;
        co_await echoed;
        EXPECT_TRUE(reply == request.bytes) << "echoed bytes differ";
        if (size == (8u << 20)) {
            EXPECT_GT(clientStats.writableWaits, 0);
        }
    }
}

TEST_P(Net2TcpFamilyTest, EchoesChainsToASlowReaderThroughPartialWrites) {
    REQUIRE_FRESH_NET2(net);
    runOnLoop(echoSizes(loopback(), { 1, 1000, 16336, 16337, 1 << 20, 8 << 20 }));
}

TEST_F(Net2TcpTest, RefusalsAndListenFailures) {
    REQUIRE_FRESH_NET2(net);
    ASSERT_TRUE(connections() != nullptr);
    Reference<IListener> taken = connections()->listen(NetworkAddress(v4Loopback, 0));
    NetworkAddress to = taken->getListenAddress();
    // Uses the network's own io_context as the socket's executor, so the socket belongs to the
    // network the connect runs on.
    boost::asio::ip::tcp::socket existing(*static_cast<boost::asio::io_context*>(net->global(6)));
    struct Case {
        const char* name;
        std::function<void()> call;
        int expected;
    };
    // Unlike listenStream, which refuses TLS addresses, this interface binds a TLS address. So a
    // TLS address on a port in use gets address_in_use.
    const Case cases[] = {
        { "listen on a port in use", [&] { connections()->listen(to); }, error_code_address_in_use },
        { "listen on an address not of this host",
          [&] { connections()->listen(NetworkAddress(IPAddress(0xc6336401), 0)); },
          error_code_invalid_local_address },
        { "listen with TLS on a port in use",
          [&] { connections()->listen(NetworkAddress(to.ip, to.port, true, true)); },
          error_code_address_in_use },
        { "connect with an existing socket", [&] { connections()->connect(to, &existing); },
          error_code_internal_error },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownErrorCode(c.call), c.expected);
    }
}

TEST_F(Net2TcpTest, PlainConnectRefusedWhenTheConfigurationDisablesIt) {
    // The disabled-plain-text setting is given when the network is made, so this case needs a
    // network of its own.
    if (N2::g_net2 != nullptr)
        GTEST_SKIP() << "needs a network of its own: run this case alone (ctest does)";
    TLSConfig plainTextDisabled;
    plainTextDisabled.setDisablePlainTextConnection(true);
    net = newNet2(plainTextDisabled, false, false);
    g_network = net;
    Reference<IListener> listener = connections()->listen(NetworkAddress(v4Loopback, 0));
    takeCapturedTraceEvents();
    // connectExternal throws at once, before a future is made.
    EXPECT_EQ(thrownErrorCode([&] { connections()->connectExternal(listener->getListenAddress()); }),
              error_code_connection_failed);
    EXPECT_TRUE(hasEvent(takeCapturedTraceEvents(), "PlainTextConnectionDisabled"));
}

Future<Void> connectToClosedPort(int* code) {
    NetworkAddress closed;
    {
        Reference<IListener> listener = INetworkConnections::net()->listen(NetworkAddress(v4Loopback, 0));
        closed = listener->getListenAddress();
    }
    // FutureErrorOr turns a failed connect into a value, so the coroutine records the code instead
    // of throwing. Success is recorded as 0.
    ErrorOr<Reference<IConnection>> result =
        co_await coro::FutureErrorOr(INetworkConnections::net()->connectExternal(closed));
    *code = result.isError() ? result.getError().code() : 0;
}

TEST_F(Net2TcpTest, RefusedConnectFailsTheFuture) {
    REQUIRE_FRESH_NET2(net);
    int code = -1;
    runOnLoop(connectToClosedPort(&code));
    EXPECT_EQ(code, error_code_connection_failed);
}

// Reads, writes, bytes received, readiness probes and calls that would block
// each move the network's connection metrics.
Future<Void> exchangeOneMessage(N2::Net2* net) {
    INetworkConnections* connections = INetworkConnections::net();
    Reference<IListener> listener = connections->listen(NetworkAddress(v4Loopback, 0));
    Future<Reference<IConnection>> accepted = listener->accept();
    Reference<IConnection> client = co_await connections->connect(listener->getListenAddress());
    Reference<IConnection> server = co_await accepted;
    struct Counted {
        const char* name;
        Int64MetricHandle* metric;
        int64_t expectedGain;
        int64_t before = 0;
    };
    // One empty read and one 5-byte read give two reads. The empty read is the one would-block
    // call, and the 5-byte one adds 5 received bytes. onWritable() and onReadable() add one probe
    // each.
    Counted counted[] = {
        { "reads", &net->countReads, 2 },
        { "would block", &net->countWouldBlock, 1 },
        { "bytes received", &net->bytesReceived, 5 },
        { "writes", &net->countWrites, 1 },
        { "write probes", &net->countWriteProbes, 1 },
        { "read probes", &net->countReadProbes, 1 },
    };
    // Takes the metrics after connecting, so the connect and accept are not counted.
    for (auto& c : counted)
        c.before = c.metric->getValue();
    uint8_t buffer[16];
    // An empty read before any bytes are sent, counted as a read and as a would-block call.
    EXPECT_EQ(server->read(buffer, buffer + sizeof(buffer)), 0);
    co_await client->onWritable();
    Chain message("hello", 16);
    EXPECT_EQ(client->write(message.head()), 5);
    co_await server->onReadable();
    EXPECT_EQ(server->read(buffer, buffer + sizeof(buffer)), 5);
    for (const auto& c : counted)
        EXPECT_EQ(c.metric->getValue() - c.before, c.expectedGain) << c.name;
}

// The network is passed in, so the coroutine can read its counters directly.
TEST_F(Net2TcpTest, ConnectionsCountIntoTheNetworksMetrics) {
    REQUIRE_FRESH_NET2(net);
    runOnLoop(exchangeOneMessage(net));
}

} // namespace
