// Loopback echo servers under the same blocking client: ours (N2 listener and
// connections on the process's Net2, its loop on its own thread) against a
// plain Boost.Asio async echo server (one io_context::run thread). Both are
// reached through the kernel only, so neither side is inlined into the client.
// Also the largest gap between loop passes (the run-loop hook, global 8) while
// the echo load and a flood of ready tasks keep the loop busy.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "BenchRatio.h"
#include "flow/Coroutines.h"
#include "flow/Net2.h"
#include "flow/ThreadHelper.h"

namespace {

using boost::asio::ip::tcp;

// ---- Our server ---------------------------------------------------------------

Future<Void> echoConnection(Reference<IConnection> conn) {
    std::vector<uint8_t> buffer(65536);
    try {
        while (true) {
            int got = conn->read(buffer.data(), buffer.data() + buffer.size());
            if (got == 0) {
                co_await conn->onReadable();
                continue;
            }
            SendBuffer reply;
            reply.data = buffer.data();
            reply.bytes_written = got;
            while (reply.bytes_sent < reply.bytes_written) {
                int sent = conn->write(&reply, INT_MAX);
                if (sent == 0)
                    co_await conn->onWritable();
                reply.bytes_sent += sent;
            }
        }
    } catch (Error&) {
        // The client went away.
    }
}

Future<Void> acceptLoop(Reference<IListener> listener) {
    std::vector<Future<Void>> connections;
    while (true) {
        Reference<IConnection> conn = co_await listener->accept();
        connections.push_back(echoConnection(conn));
    }
}

// A chain of ready tasks that keeps the loop busy: each step is a delay(0).
Future<Void> taskFlood(std::atomic<bool>* stop) {
    while (!stop->load(std::memory_order_relaxed))
        co_await g_network->delay(0, TaskPriority::Min);
}

struct LoopGaps {
    // Network thread only (written by the hook).
    std::vector<double> gaps;
    std::chrono::steady_clock::time_point last;
    bool recording = false;
};
LoopGaps loopGaps;

void loopHook() {
    auto now = std::chrono::steady_clock::now();
    if (loopGaps.recording && loopGaps.gaps.size() < loopGaps.gaps.capacity())
        loopGaps.gaps.push_back(std::chrono::duration<double>(now - loopGaps.last).count());
    loopGaps.last = now;
}

class OurServer {
public:
    OurServer() {
        std::promise<uint16_t> port;
        auto portReady = port.get_future();
        thread = std::thread([this, &port] {
            net = newNet2(TLSConfig(), false, false);
            g_network = net;
            Reference<IListener> listener =
                INetworkConnections::net()->listen(NetworkAddress(IPAddress(0x7f000001), 0));
            port.set_value(listener->getListenAddress().port);
            Future<Void> server = acceptLoop(listener);
            // The loop reads the hook when it starts; it records only while
            // the gap benchmark runs.
            net->setGlobal(8, reinterpret_cast<void*>(&loopHook));
            net->run();
        });
        listenPort = portReady.get();
    }
    ~OurServer() {
        net->stop();
        thread.join();
    }
    // Runs `f` on the network thread and waits for it.
    template <class F>
    void onLoop(F f) {
        std::promise<void> done;
        onMainThreadVoid([&] {
            f();
            done.set_value();
        });
        done.get_future().get();
    }

    uint16_t listenPort = 0;
    N2::Net2* net = nullptr;

private:
    std::thread thread;
};

OurServer& ourServer() {
    static OurServer server;
    return server;
}

// ---- The peer: a plain Boost.Asio async echo server -----------------------------

class AsioEchoSession : public std::enable_shared_from_this<AsioEchoSession> {
public:
    explicit AsioEchoSession(tcp::socket socket) : socket(std::move(socket)) {}
    void start() {
        socket.set_option(tcp::no_delay(true));
        readSome();
    }

private:
    void readSome() {
        auto self = shared_from_this();
        socket.async_read_some(boost::asio::buffer(buffer), [self](boost::system::error_code ec, size_t n) {
            if (ec)
                return;
            boost::asio::async_write(self->socket, boost::asio::buffer(self->buffer.data(), n),
                                     [self](boost::system::error_code ec2, size_t) {
                                         if (!ec2)
                                             self->readSome();
                                     });
        });
    }
    tcp::socket socket;
    std::array<uint8_t, 65536> buffer;
};

class AsioServer {
public:
    AsioServer() : acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        listenPort = acceptor.local_endpoint().port();
        acceptNext();
        thread = std::thread([this] { io.run(); });
    }
    ~AsioServer() {
        io.stop();
        thread.join();
    }
    uint16_t listenPort = 0;

private:
    void acceptNext() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (!ec)
                std::make_shared<AsioEchoSession>(std::move(socket))->start();
            acceptNext();
        });
    }
    boost::asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
};

AsioServer& asioServer() {
    static AsioServer server;
    return server;
}

// ---- The client, the same for both ------------------------------------------------

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0)
        std::abort();
    return fd;
}

void sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0)
            std::abort();
        p += sent;
        n -= size_t(sent);
    }
}

void recvAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0)
            std::abort();
        p += got;
        n -= size_t(got);
    }
}

// Each iteration: one 64-byte message out on every connection, then every
// echo back.
void roundTrips(benchmark::State& state, uint16_t port) {
    const int connections = int(state.range(0));
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i)
        fds.push_back(connectTo(port));
    uint8_t message[64] = {};
    uint8_t reply[64];
    for (auto _ : state) {
        for (int fd : fds)
            sendAll(fd, message, sizeof(message));
        for (int fd : fds)
            recvAll(fd, reply, sizeof(reply));
    }
    state.SetItemsProcessed(state.iterations() * connections);
    for (int fd : fds)
        ::close(fd);
}

// Each iteration: 64 MiB through the echo, sent and read back concurrently.
void bulk(benchmark::State& state, uint16_t port) {
    constexpr size_t total = 64 << 20, piece = 1 << 16;
    int fd = connectTo(port);
    std::vector<uint8_t> out(piece, 0x5a), in(piece);
    for (auto _ : state) {
        std::thread reader([&] {
            for (size_t got = 0; got < total; got += piece)
                recvAll(fd, in.data(), piece);
        });
        for (size_t sent = 0; sent < total; sent += piece)
            sendAll(fd, out.data(), piece);
        reader.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
    ::close(fd);
}

void BM_EchoRoundTrips_Net2(benchmark::State& state) {
    roundTrips(state, ourServer().listenPort);
}
void BM_EchoRoundTrips_Asio(benchmark::State& state) {
    roundTrips(state, asioServer().listenPort);
}
void BM_EchoBulk_Net2(benchmark::State& state) {
    bulk(state, ourServer().listenPort);
}
void BM_EchoBulk_Asio(benchmark::State& state) {
    bulk(state, asioServer().listenPort);
}

// The round-trip load on 16 connections with a task flood on the loop; the
// counters are the largest and the 99.9th-percentile gap between hook calls.
void BM_LoopGapUnderEchoLoad_Net2(benchmark::State& state) {
    OurServer& server = ourServer();
    std::atomic<bool> stopFlood{ false };
    Future<Void> flood;
    server.onLoop([&] {
        loopGaps.gaps.clear();
        loopGaps.gaps.reserve(50'000'000);
        loopGaps.last = std::chrono::steady_clock::now();
        loopGaps.recording = true;
        flood = taskFlood(&stopFlood);
    });
    roundTrips(state, server.listenPort);
    std::vector<double> gaps;
    server.onLoop([&] {
        loopGaps.recording = false;
        stopFlood.store(true, std::memory_order_relaxed);
        flood = Future<Void>();
        gaps.swap(loopGaps.gaps);
    });
    if (gaps.empty())
        return;
    std::sort(gaps.begin(), gaps.end());
    state.counters["max_gap_us"] = gaps.back() * 1e6;
    state.counters["p999_gap_us"] = gaps[std::min(gaps.size() - 1, size_t(double(gaps.size()) * 0.999))] * 1e6;
    state.counters["passes"] = double(gaps.size());
}

BENCHMARK(BM_EchoRoundTrips_Net2)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_EchoRoundTrips_Asio)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_EchoBulk_Net2)->Iterations(16)->UseRealTime();
BENCHMARK(BM_EchoBulk_Asio)->Iterations(16)->UseRealTime();
BENCHMARK(BM_LoopGapUnderEchoLoad_Net2)->Arg(16)->UseRealTime()->MinTime(2.0);

flowbench::Ratio r1("echo 64 B round trips, 1 connection (Asio / Net2)",
                    "BM_EchoRoundTrips_Net2/1/real_time",
                    "BM_EchoRoundTrips_Asio/1/real_time",
                    0.8,
                    true);
flowbench::Ratio r16("echo 64 B round trips, 16 connections (Asio / Net2)",
                     "BM_EchoRoundTrips_Net2/16/real_time",
                     "BM_EchoRoundTrips_Asio/16/real_time",
                     0.8,
                     true);
flowbench::Ratio rBulk("echo bulk, 16 x 64 MiB (Asio / Net2)",
                       "BM_EchoBulk_Net2/iterations:16/real_time",
                       "BM_EchoBulk_Asio/iterations:16/real_time",
                       0.9,
                       true);

} // namespace

FLOW_BENCH_MAIN()
