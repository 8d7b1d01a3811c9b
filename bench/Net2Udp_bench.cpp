// Datagrams and names on the process's Net2 (its loop on its own thread)
// against plain peers in the same run:
//  - UDP round trips on loopback: one blocking client socket sends a 64-byte
//    datagram and waits for the echo, served either by a Net2 UDP socket
//    (receiveFrom + sendTo in a coroutine, one copy per datagram each way)
//    or by a plain Boost.Asio async UDP echo on its own io_context thread.
//    Both servers are reached through the kernel only. A second Net2 echo
//    receives into a 16 MiB buffer: a receive should cost the datagram, not
//    the caller's buffer.
//  - Resolving "localhost" with a numeric service: Net2's asynchronous
//    resolution (hand-off to the loop, a thread of the network's resolver
//    pool, result back to the caller) against a direct getaddrinfo call on the
//    caller's thread.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "BenchRatio.h"
#include "flow/Coroutines.h"
#include "flow/Net2.h"
#include "flow/ThreadHelper.h"

namespace {

using boost::asio::ip::udp;

Future<Void> udpEcho(Reference<IUDPSocket> socket, size_t bufferBytes) {
    std::vector<uint8_t> buffer(bufferBytes);
    NetworkAddress from;
    while (true) {
        int n = co_await socket->receiveFrom(buffer.data(), buffer.data() + buffer.size(), &from);
        co_await socket->sendTo(buffer.data(), buffer.data() + n, from);
    }
}

class OurNetwork {
public:
    OurNetwork() {
        std::promise<uint16_t> port, bigBufferPort;
        auto portReady = port.get_future();
        auto bigBufferPortReady = bigBufferPort.get_future();
        thread = std::thread([this, &port, &bigBufferPort] {
            net = newNet2(TLSConfig(), false, false);
            g_network = net;
            Future<Void> server = start(&port, 2048);
            Future<Void> bigBufferServer = start(&bigBufferPort, size_t(16) << 20);
            net->run();
        });
        udpPort = portReady.get();
        bigBufferUdpPort = bigBufferPortReady.get();
    }
    ~OurNetwork() {
        net->stop();
        thread.join();
    }

    uint16_t udpPort = 0;
    // The same echo, receiving into a 16 MiB buffer.
    uint16_t bigBufferUdpPort = 0;
    N2::Net2* net = nullptr;

private:
    Future<Void> start(std::promise<uint16_t>* port, size_t bufferBytes) {
        Reference<IUDPSocket> socket = co_await net->createUDPSocket(false);
        socket->bind(NetworkAddress(IPAddress(0x7f000001), 0));
        port->set_value(socket->localAddress().port);
        co_await udpEcho(socket, bufferBytes);
    }

    std::thread thread;
};

OurNetwork& ourNetwork() {
    static OurNetwork network;
    return network;
}

class AsioUdpEcho {
public:
    AsioUdpEcho() : socket(context, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        port = socket.local_endpoint().port();
        receive();
        thread = std::thread([this] { context.run(); });
    }
    ~AsioUdpEcho() {
        context.stop();
        thread.join();
    }
    uint16_t port = 0;

private:
    void receive() {
        socket.async_receive_from(boost::asio::buffer(buffer), from, [this](boost::system::error_code ec, size_t n) {
            if (ec)
                return;
            socket.async_send_to(boost::asio::buffer(buffer.data(), n), from,
                                 [this](boost::system::error_code, size_t) { receive(); });
        });
    }

    boost::asio::io_context context;
    udp::socket socket;
    udp::endpoint from;
    std::array<uint8_t, 2048> buffer;
    std::thread thread;
};

AsioUdpEcho& asioEcho() {
    static AsioUdpEcho echo;
    return echo;
}

void udpRoundTrips(benchmark::State& state, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        state.SkipWithError("connect");
        return;
    }
    timeval timeout{ 1, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::array<uint8_t, 64> out{}, in{};
    for (auto _ : state) {
        if (send(fd, out.data(), out.size(), 0) != ssize_t(out.size()) ||
            recv(fd, in.data(), in.size(), 0) != ssize_t(in.size())) {
            state.SkipWithError("lost datagram");
            break;
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}

void BM_UdpRoundTrips_Net2(benchmark::State& state) {
    udpRoundTrips(state, ourNetwork().udpPort);
}

void BM_UdpRoundTrips_Asio(benchmark::State& state) {
    udpRoundTrips(state, asioEcho().port);
}

void BM_UdpRoundTrips_Net2BigBuffer(benchmark::State& state) {
    udpRoundTrips(state, ourNetwork().bigBufferUdpPort);
}

// Network thread only: holds the lookup in flight (dropping it would cancel
// it); replaced by the next one.
Future<Void> pendingResolve;

Future<Void> resolveOnLoop(N2::Net2* net, std::promise<size_t>* done) {
    std::vector<NetworkAddress> addresses = co_await net->resolveTCPEndpoint("localhost", "80");
    done->set_value(addresses.size());
}

void BM_ResolveLocalhost_Net2(benchmark::State& state) {
    OurNetwork& network = ourNetwork();
    for (auto _ : state) {
        std::promise<size_t> done;
        onMainThreadVoid([&] { pendingResolve = resolveOnLoop(network.net, &done); });
        benchmark::DoNotOptimize(done.get_future().get());
    }
}

void BM_ResolveLocalhost_Getaddrinfo(benchmark::State& state) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    for (auto _ : state) {
        addrinfo* result = nullptr;
        if (getaddrinfo("localhost", "80", &hints, &result) != 0) {
            state.SkipWithError("getaddrinfo");
            break;
        }
        benchmark::DoNotOptimize(result);
        freeaddrinfo(result);
    }
}

BENCHMARK(BM_UdpRoundTrips_Net2)->UseRealTime();
BENCHMARK(BM_UdpRoundTrips_Asio)->UseRealTime();
BENCHMARK(BM_UdpRoundTrips_Net2BigBuffer)->UseRealTime();
BENCHMARK(BM_ResolveLocalhost_Net2)->UseRealTime();
BENCHMARK(BM_ResolveLocalhost_Getaddrinfo)->UseRealTime();

flowbench::Ratio rUdp("UDP 64 B round trips on loopback (Asio / Net2)",
                      "BM_UdpRoundTrips_Net2/real_time",
                      "BM_UdpRoundTrips_Asio/real_time",
                      0,
                      true);
flowbench::Ratio rUdpBigBuffer("UDP 64 B round trips, 2 KiB / 16 MiB receive buffer",
                              "BM_UdpRoundTrips_Net2BigBuffer/real_time",
                              "BM_UdpRoundTrips_Net2/real_time",
                              0,
                              true);
flowbench::Ratio rResolve("resolve localhost:80 latency (getaddrinfo / Net2 async)",
                          "BM_ResolveLocalhost_Net2/real_time",
                          "BM_ResolveLocalhost_Getaddrinfo/real_time",
                          0,
                          true);

} // namespace

FLOW_BENCH_MAIN()
