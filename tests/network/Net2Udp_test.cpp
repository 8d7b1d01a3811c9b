// Datagram sockets on the real network, over loopback. Each case runs the
// loop in a process of its own (support/RealNetwork.h).

#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Net2.h"
#include "flow/genericactors.h"
#include "support/RealNetwork.h"
#include "support/TestHelpers.h"
#include "support/TraceCapture.h"

namespace {


// Points into the string's own storage, so the pointer stays valid only while that string lives
// unchanged; paired with text() it survives across co_await.
const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// One stable copy per text, so that begin and end point into the same bytes.
const std::string& text(const char* s) {
    // Map nodes never move, so references handed out earlier stay valid as texts are added.
    // emplace on a text already present keeps the first copy, so two calls of text("hello") return
    // the same string.
    static std::map<std::string, std::string> texts;
    return texts.emplace(s, s).first->second;
}

int countEvents(const std::string& type) {
    int n = 0;
    // Each call drains the capture, so the count covers only events traced since the previous
    // take.
    for (const auto& e : takeCapturedTraceEvents())
        n += field(e.fields, "Type") == type;
    return n;
}

// An unconnected IPv4 socket bound to a free loopback port.
Future<Reference<IUDPSocket>> boundSocket(N2::Net2* net) {
    // Passing false gives an IPv4 socket here; the bind case below shows that true gives IPv6.
    Reference<IUDPSocket> s = co_await net->createUDPSocket(false);
    // Port 0 lets the kernel choose a free port, and localAddress() afterwards reports the port it
    // chose.
    s->bind(NetworkAddress::parse("127.0.0.1:0"));
    co_return s;
}

// All cases share one server socket, so each case must receive every datagram it sends; a leftover
// would be read by the next case's receive.
TEST(Net2Udp, TransfersAndBindOnLoopback) {
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IUDPSocket> server = co_await boundSocket(net);
        const NetworkAddress serverAddress = server->localAddress();
        // One 16-byte buffer shared by the cases; every payload here but the oversized one fits in
        // it.
        uint8_t buffer[16];

        {
            SCOPED_TRACE("connected send and receive");
            Reference<IUDPSocket> client = co_await net->createUDPSocket(serverAddress);
            EXPECT_EQ(co_await client->send(bytes(text("hello")), bytes(text("hello")) + 5), 5);
            // Preset to an address unlike the real sender, so the checks below show which parts
            // receiveFrom overwrites and which it keeps.
            NetworkAddress sender = NetworkAddress::parse("1.1.1.1:1:tls");
            EXPECT_EQ(co_await server->receiveFrom(buffer, buffer + sizeof(buffer), &sender), 5);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
            // ip and port are the sender's; the caller's flags stay.
            EXPECT_EQ(sender.ip, client->localAddress().ip);
            EXPECT_EQ(sender.port, client->localAddress().port);
            EXPECT_TRUE(sender.isTLS());

            EXPECT_EQ(co_await server->sendTo(bytes(text("back")), bytes(text("back")) + 4, client->localAddress()), 4);
            EXPECT_EQ(co_await client->receive(buffer, buffer + sizeof(buffer)), 4);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "back");
        }
        {
            SCOPED_TRACE("sendTo from an unconnected socket, receiveFrom without a sender");
            Reference<IUDPSocket> sender = co_await net->createUDPSocket(false);
            EXPECT_EQ(co_await sender->sendTo(bytes(text("abc")), bytes(text("abc")) + 3, serverAddress), 3);
            // A null sender pointer is accepted and only the byte count comes back.
            EXPECT_EQ(co_await server->receiveFrom(buffer, buffer + sizeof(buffer), nullptr), 3);
        }
        {
            SCOPED_TRACE("zero-byte datagram");
            Reference<IUDPSocket> sender = co_await net->createUDPSocket(false);
            // Snapshot taken so that the check below sees only this datagram's effect.
            const int64_t receivedBytes = net->udpReceivedBytes.getValue();
            // An empty range, buffer to buffer, sends a datagram with no payload.
            EXPECT_EQ(co_await sender->sendTo(buffer, buffer, serverAddress), 0);
            EXPECT_EQ(co_await server->receive(buffer, buffer + sizeof(buffer)), 0);
            // The empty datagram is delivered (receive returns 0 instead of waiting) yet adds
            // nothing to the byte counter.
            EXPECT_EQ(net->udpReceivedBytes.getValue(), receivedBytes);
        }
        {
            SCOPED_TRACE("a datagram larger than the buffer is truncated to it");
            Reference<IUDPSocket> sender = co_await net->createUDPSocket(false);
            const std::string big(100, 'x');
            const int64_t receivedBytes = net->udpReceivedBytes.getValue();
            EXPECT_EQ(co_await sender->sendTo(bytes(big), bytes(big) + big.size(), serverAddress), 100);
            // With 10 bytes of room, the other 90 bytes of the datagram are discarded, so nothing
            // of it is left queued for the next case.
            std::vector<uint8_t> small(10, 0), guard(10, 0xee);
            EXPECT_EQ(co_await server->receive(small.data(), small.data() + small.size()), 10);
            EXPECT_EQ(std::string(small.begin(), small.end()), std::string(10, 'x'));
            // The counter grows by the 10 bytes delivered, not the 100 sent.
            EXPECT_EQ(net->udpReceivedBytes.getValue(), receivedBytes + 10);
        }
        {
            SCOPED_TRACE("a dropped receive never writes into the freed buffer");
            Reference<IUDPSocket> sender = co_await net->createUDPSocket(false);
            {
                // The buffer is freed when this block ends, while the receive on it is still
                // pending.
                auto freed = std::make_unique<uint8_t[]>(8);
                Future<int> dropped = server->receive(freed.get(), freed.get() + 8);
            }
            // The dropped receive takes (and discards) the first datagram.
            EXPECT_EQ(co_await sender->sendTo(bytes(text("first")), bytes(text("first")) + 5, serverAddress), 5);
            // Gives the loop time to finish the dropped receive on "first", so that "second" is
            // the only datagram left for the receive below.
            co_await g_network->delay(0.05, TaskPriority::TimerWakeup);
            EXPECT_EQ(co_await sender->sendTo(bytes(text("second")), bytes(text("second")) + 6, serverAddress), 6);
            EXPECT_EQ(co_await server->receive(buffer, buffer + sizeof(buffer)), 6);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "second");
        }
        {
            SCOPED_TRACE("bind");
            Reference<IUDPSocket> s = co_await net->createUDPSocket(false);
            // A socket not yet bound reports an address that is neither public nor TLS nor from a
            // hostname.
            NetworkAddress before = s->localAddress();
            EXPECT_FALSE(before.isPublic());
            EXPECT_FALSE(before.isTLS());
            EXPECT_FALSE(before.fromHostname);
            // Clears the capture so that countEvents sees only the failed bind's events.
            takeCapturedTraceEvents();
            // The server already holds this address, so the bind fails with address_in_use and
            // traces exactly one bind error.
            EXPECT_EQ(thrownErrorCode([&] { s->bind(serverAddress); }), error_code_address_in_use);
            EXPECT_EQ(countEvents("Net2UDPBindError"), 1);
            EXPECT_FALSE(s->localAddress().isPublic()); // still unbound
            // A failed bind leaves the socket usable; this bind succeeds with a kernel-chosen
            // port.
            s->bind(NetworkAddress::parse("127.0.0.1:0"));
            NetworkAddress after = s->localAddress();
            EXPECT_TRUE(after.isPublic());
            EXPECT_EQ(after.ip.toString(), "127.0.0.1");
            EXPECT_NE(after.port, 0);

            Reference<IUDPSocket> closed = co_await net->createUDPSocket(false);
            closed->close();
            // Binding a closed socket gives bind_failed rather than address_in_use, and it traces
            // one more bind error.
            EXPECT_EQ(thrownErrorCode([&] { closed->bind(NetworkAddress::parse("127.0.0.1:0")); }),
                      error_code_bind_failed);
            EXPECT_EQ(countEvents("Net2UDPBindError"), 1);
            // Transfers on a closed socket fail through their handlers.
            EXPECT_EQ(co_await errorCodeOf(closed->sendTo(bytes(text("x")), bytes(text("x")) + 1, serverAddress)),
                      error_code_connection_failed);
        }
        {
            SCOPED_TRACE("connected sockets are close-on-exec and non-blocking; unconnected close-on-exec");
            Reference<IUDPSocket> connected = co_await net->createUDPSocket(serverAddress);
            // Passing true gives IPv6, which the check at the end of this case confirms.
            Reference<IUDPSocket> unconnected = co_await net->createUDPSocket(true);
            EXPECT_TRUE(fcntl(connected->native_handle(), F_GETFD) & FD_CLOEXEC);
            EXPECT_TRUE(fcntl(connected->native_handle(), F_GETFL) & O_NONBLOCK);
            // Only close-on-exec is checked on the unconnected socket.
            EXPECT_TRUE(fcntl(unconnected->native_handle(), F_GETFD) & FD_CLOEXEC);
            EXPECT_TRUE(unconnected->localAddress().ip.isV6());
        }
        // Counted across every case above, so any send or receive that reaches the network moves
        // them.
        EXPECT_GT(net->udpSendCount.getValue(), 0);
        EXPECT_GT(net->udpReceiveCount.getValue(), 0);
    });
}

// Regression: a receive made its own buffer as large as the caller's range
// and cleared it, so a large range cost its size in time and memory on the
// network thread for every datagram. The caller's range here is a sparse
// 2 TiB mapping of which only the bytes received are ever touched; a buffer
// of that size cannot even be allocated.
TEST(Net2Udp, AReceiveCostsTheLargestDatagramNotTheCallersRange) {
    // 1 << 41 bytes is 2 TiB.
    const size_t rangeBytes = size_t(1) << 41;
    // MAP_NORESERVE with an anonymous private mapping commits no memory up front; a page costs
    // memory only once it is written.
    void* mapping = mmap(nullptr, rangeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Kernels that limit address space or overcommit refuse the mapping, so the case is skipped
    // rather than failed.
    if (mapping == MAP_FAILED)
        GTEST_SKIP() << "no room for a sparse 2 TiB mapping here";
    // Unmapped when the test body ends, after runOnLoop has returned and no receive can still
    // write into the range.
    std::unique_ptr<void, std::function<void(void*)>> unmap(mapping, [rangeBytes](void* p) { munmap(p, rangeBytes); });
    uint8_t* const begin = static_cast<uint8_t*>(mapping);
    uint8_t* const end = begin + rangeBytes;

    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    runOnLoop(net, [&]() -> Future<Void> {
        Reference<IUDPSocket> server = co_await boundSocket(net);
        Reference<IUDPSocket> sender = co_await net->createUDPSocket(false);
        const NetworkAddress serverAddress = server->localAddress();

        EXPECT_EQ(co_await sender->sendTo(bytes(text("small")), bytes(text("small")) + 5, serverAddress), 5);
        // A 2 TiB range comes back with 5 bytes, and only the first page is touched.
        EXPECT_EQ(co_await server->receive(begin, end), 5);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(begin), 5), "small");

        // The largest datagram IPv4 carries arrives whole.
        const std::string largest(65507, 'y');
        EXPECT_EQ(co_await sender->sendTo(bytes(largest), bytes(largest) + largest.size(), serverAddress), 65507);
        NetworkAddress from;
        // receiveFrom takes the same whole range and must also fill only the datagram's 65507
        // bytes.
        EXPECT_EQ(co_await server->receiveFrom(begin, end, &from), 65507);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(begin), largest.size()), largest);
        // The sender is unconnected and was never bound, so its port is the one the kernel gave it
        // on the first sendTo.
        EXPECT_EQ(from.port, sender->localAddress().port);
    });
}

} // namespace
