// Loopback echo servers under the same blocking client: ours (N2 listener and
// connections on the process's Net2, its loop on its own thread) against a
// plain Boost.Asio async echo server (one io_context::run thread). Both are
// reached through the kernel only, so neither side is inlined into the client.
// Also the largest gap between loop passes (the run-loop hook, global 8) while
// the echo load and a flood of ready tasks keep the loop busy, and the same
// with threads handing work over as fast as they can, the loop on a CPU of its
// own.

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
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

// The times between the starts of two passes: the hook is also called between
// the tasks of a pass, and a call is a pass's first when the pass count moved.
// Besides the wall-clock gap, the network thread's own CPU time in it: on a
// shared machine the first also holds the time the thread waited for a CPU.
struct PassGaps {
    // Network thread only (written by the hook).
    std::vector<double> gaps;
    std::vector<double> cpuGaps;
    // What each of those passes did, to tell where a long one went: its
    // first reactor poll (the timed one, in microseconds), the tasks it ran
    // and the Asio handlers of all its polls.
    std::vector<float> reactMicros;
    std::vector<uint32_t> tasks, handlers;
    double lastReactSeconds = 0;
    long long lastTasks = 0, lastHandlers = 0;
    std::chrono::steady_clock::time_point lastPass;
    double lastPassCpu = 0;
    long long lastPassCount = 0;
    bool recording = false;
};
PassGaps passGaps;

double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Where the network thread's wall-clock time went besides its own CPU time,
// read on the network thread at the start and the end of a measurement:
//  - the thread's time runnable but waiting for its CPU (another task of this
//    machine ran there) and its involuntary switches;
//  - the loop CPU's steal time: the hypervisor ran another guest's work on the
//    physical CPU behind it, which the kernel takes out of every thread's CPU
//    time (paravirtual steal accounting), in ticks of 10 ms.
struct LoopThreadTimes {
    double runDelaySeconds = 0;
    long involuntarySwitches = 0, voluntarySwitches = 0;
    double stealSeconds = 0, irqSeconds = 0;

    static LoopThreadTimes read(int cpu) {
        LoopThreadTimes t;
        std::ifstream schedstat("/proc/thread-self/schedstat");
        unsigned long long onCpu = 0, waiting = 0;
        if (schedstat >> onCpu >> waiting)
            t.runDelaySeconds = double(waiting) * 1e-9;
        rusage usage{};
        if (getrusage(RUSAGE_THREAD, &usage) == 0) {
            t.involuntarySwitches = usage.ru_nivcsw;
            t.voluntarySwitches = usage.ru_nvcsw;
        }
        std::ifstream stat("/proc/stat");
        const std::string name = "cpu" + std::to_string(cpu);
        for (std::string line; cpu >= 0 && std::getline(stat, line);) {
            std::istringstream fields(line);
            std::string label;
            fields >> label;
            if (label != name)
                continue;
            // user nice system idle iowait irq softirq steal
            unsigned long long v[8] = {};
            for (auto& x : v)
                fields >> x;
            const double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
            t.irqSeconds = double(v[5] + v[6]) * tick;
            t.stealSeconds = double(v[7]) * tick;
            break;
        }
        return t;
    }
};

void loopHook() {
    auto now = std::chrono::steady_clock::now();
    if (loopGaps.recording && loopGaps.gaps.size() < loopGaps.gaps.capacity())
        loopGaps.gaps.push_back(std::chrono::duration<double>(now - loopGaps.last).count());
    loopGaps.last = now;
    if (passGaps.recording) {
        const long long passes = N2::g_net2->countRunLoop.getValue();
        if (passes != passGaps.lastPassCount) {
            const double cpu = threadCpuSeconds();
            N2::Net2* net = N2::g_net2;
            const double reactSeconds = net->countReactTime.getValue();
            const long long tasks = net->countTasks.getValue(), handlers = net->countASIOEvents.getValue();
            if (passGaps.gaps.size() < passGaps.gaps.capacity()) {
                passGaps.gaps.push_back(std::chrono::duration<double>(now - passGaps.lastPass).count());
                passGaps.cpuGaps.push_back(cpu - passGaps.lastPassCpu);
                passGaps.reactMicros.push_back(float((reactSeconds - passGaps.lastReactSeconds) * 1e6));
                passGaps.tasks.push_back(uint32_t(tasks - passGaps.lastTasks));
                passGaps.handlers.push_back(uint32_t(handlers - passGaps.lastHandlers));
            }
            passGaps.lastReactSeconds = reactSeconds;
            passGaps.lastTasks = tasks;
            passGaps.lastHandlers = handlers;
            passGaps.lastPass = now;
            passGaps.lastPassCpu = cpu;
            passGaps.lastPassCount = passes;
        }
    }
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

// The CPU set of the calling thread; empty when it cannot be read.
std::vector<int> threadCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0)
        return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    return cpus;
}

void pinThread(const std::vector<int>& cpus) {
    if (cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// A thread that hands work to the network thread as fast as the loop takes
// it, with at most `window` hand-offs queued so the backlog stays bounded.
class HandOffThread {
public:
    HandOffThread(const std::vector<int>& cpus, const std::atomic<bool>* stop) {
        thread = std::thread([this, cpus, stop] {
            pinThread(cpus);
            constexpr long long window = 4096;
            long long sent = 0;
            // Relaxed: a flag and a count that publish nothing else.
            while (!stop->load(std::memory_order_relaxed)) {
                if (sent - ran.load(std::memory_order_relaxed) >= window) {
                    std::this_thread::yield();
                    continue;
                }
                onMainThreadVoid([this] { ran.fetch_add(1, std::memory_order_relaxed); },
                                 TaskPriority::MainThreadHandoff);
                ++sent;
            }
        });
    }
    // Joins the thread; the hand-offs still queued run later (they touch
    // only `ran`, so the object must outlive them: see the benchmark).
    void join() { thread.join(); }
    long long handedOver() const { return ran.load(std::memory_order_relaxed); }
    std::atomic<long long> ran{ 0 };

private:
    std::thread thread;
};

// The round-trip load on 16 connections, a task flood on the loop and four
// threads handing work over as fast as the loop runs it; the loop on one CPU,
// the client and the hand-off threads on the others. Counters: the 99.9th
// percentile and the largest gap between the starts of two passes.
void BM_PassGapUnderEchoFloodAndHandOffs_Net2(benchmark::State& state) {
    OurServer& server = ourServer();
    const std::vector<int> cpus = threadCpus();
    const std::vector<int> loopCpu = cpus.size() >= 2 ? std::vector<int>{ cpus[0] } : std::vector<int>{};
    const std::vector<int> loadCpus = cpus.size() >= 2 ? std::vector<int>(cpus.begin() + 1, cpus.end()) : cpus;
    std::vector<int> loopCpusBefore;
    std::atomic<bool> stopFlood{ false };
    Future<Void> flood;
    // Where the passes' time goes: reactor polls, tasks and Asio handlers.
    struct LoopCounts {
        double reactSeconds = 0;
        long long tasks = 0, asioEvents = 0, passes = 0;
        static LoopCounts read() {
            N2::Net2* net = N2::g_net2;
            return { net->countReactTime.getValue(), net->countTasks.getValue(), net->countASIOEvents.getValue(),
                     net->countRunLoop.getValue() };
        }
    };
    LoopCounts before, after;
    LoopThreadTimes timesBefore, timesAfter;
    double cpuBefore = 0, cpuAfter = 0;
    auto wallBefore = std::chrono::steady_clock::now(), wallAfter = wallBefore;
    const int loopCpuNumber = loopCpu.empty() ? -1 : loopCpu[0];
    server.onLoop([&] {
        before = LoopCounts::read();
        loopCpusBefore = threadCpus();
        pinThread(loopCpu);
        timesBefore = LoopThreadTimes::read(loopCpuNumber);
        cpuBefore = threadCpuSeconds();
        wallBefore = std::chrono::steady_clock::now();
        passGaps.gaps.clear();
        passGaps.gaps.reserve(20'000'000);
        passGaps.cpuGaps.clear();
        passGaps.cpuGaps.reserve(20'000'000);
        passGaps.lastPass = std::chrono::steady_clock::now();
        passGaps.lastPassCpu = threadCpuSeconds();
        passGaps.lastPassCount = N2::g_net2->countRunLoop.getValue();
        passGaps.reactMicros.clear();
        passGaps.reactMicros.reserve(20'000'000);
        passGaps.tasks.clear();
        passGaps.tasks.reserve(20'000'000);
        passGaps.handlers.clear();
        passGaps.handlers.reserve(20'000'000);
        passGaps.lastReactSeconds = N2::g_net2->countReactTime.getValue();
        passGaps.lastTasks = N2::g_net2->countTasks.getValue();
        passGaps.lastHandlers = N2::g_net2->countASIOEvents.getValue();
        passGaps.recording = true;
        flood = taskFlood(&stopFlood);
    });
    pinThread(loadCpus);
    std::atomic<bool> stopHandOffs{ false };
    // Never freed: hand-offs still queued when the benchmark ends run later
    // and count into them.
    std::vector<HandOffThread*> handOffs;
    for (int i = 0; i < 4; ++i)
        handOffs.push_back(new HandOffThread(loadCpus, &stopHandOffs));
    roundTrips(state, server.listenPort);
    stopHandOffs.store(true, std::memory_order_relaxed);
    long long handedOver = 0;
    for (HandOffThread* h : handOffs) {
        h->join();
        handedOver += h->handedOver();
    }
    std::vector<double> gaps, cpuGaps;
    std::vector<float> reactMicros;
    std::vector<uint32_t> passTasks, passHandlers;
    server.onLoop([&] {
        wallAfter = std::chrono::steady_clock::now();
        cpuAfter = threadCpuSeconds();
        timesAfter = LoopThreadTimes::read(loopCpuNumber);
        after = LoopCounts::read();
        passGaps.recording = false;
        stopFlood.store(true, std::memory_order_relaxed);
        flood = Future<Void>();
        gaps.swap(passGaps.gaps);
        cpuGaps.swap(passGaps.cpuGaps);
        reactMicros.swap(passGaps.reactMicros);
        passTasks.swap(passGaps.tasks);
        passHandlers.swap(passGaps.handlers);
        pinThread(loopCpusBefore);
    });
    pinThread(cpus);
    if (gaps.empty())
        return;
    // The slowest thousandth of the passes by the loop's own CPU time: what
    // they spent in their first reactor poll, and how many tasks and handlers
    // they ran, against the average pass.
    {
        std::vector<size_t> order(cpuGaps.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        const size_t slow = std::max<size_t>(1, order.size() / 1000);
        std::partial_sort(order.begin(), order.begin() + ptrdiff_t(slow), order.end(), [&](size_t a, size_t b) {
            return cpuGaps[a] > cpuGaps[b];
        });
        double react = 0, tasks = 0, handlers = 0;
        for (size_t k = 0; k < slow; ++k) {
            react += reactMicros[order[k]];
            tasks += passTasks[order[k]];
            handlers += passHandlers[order[k]];
        }
        state.counters["slow_react_us"] = react / double(slow);
        state.counters["slow_tasks"] = tasks / double(slow);
        state.counters["slow_handlers"] = handlers / double(slow);
    }
    // The passes whose wall-clock gap exceeds the loop's CPU time in it by more
    // than 100 us: the thread lost its CPU within them.
    {
        size_t lostCpu = 0;
        for (size_t i = 0; i < gaps.size(); ++i)
            lostCpu += gaps[i] - cpuGaps[i] > 100e-6;
        state.counters["gaps_off_cpu_100us"] = double(lostCpu);
    }
    state.counters["off_cpu_ms"] =
        (std::chrono::duration<double>(wallAfter - wallBefore).count() - (cpuAfter - cpuBefore)) * 1e3;
    state.counters["run_delay_ms"] = (timesAfter.runDelaySeconds - timesBefore.runDelaySeconds) * 1e3;
    state.counters["involuntary_switches"] = double(timesAfter.involuntarySwitches - timesBefore.involuntarySwitches);
    state.counters["voluntary_switches"] = double(timesAfter.voluntarySwitches - timesBefore.voluntarySwitches);
    state.counters["loop_cpu_steal_ms"] = (timesAfter.stealSeconds - timesBefore.stealSeconds) * 1e3;
    state.counters["loop_cpu_irq_ms"] = (timesAfter.irqSeconds - timesBefore.irqSeconds) * 1e3;
    std::sort(gaps.begin(), gaps.end());
    state.counters["max_gap_us"] = gaps.back() * 1e6;
    state.counters["p999_gap_us"] = gaps[std::min(gaps.size() - 1, size_t(double(gaps.size()) * 0.999))] * 1e6;
    state.counters["passes"] = double(gaps.size());
    state.counters["handoffs"] = double(handedOver);
    const double passes = double(std::max(1LL, after.passes - before.passes));
    state.counters["react_us_per_pass"] = (after.reactSeconds - before.reactSeconds) * 1e6 / passes;
    state.counters["tasks_per_pass"] = double(after.tasks - before.tasks) / passes;
    state.counters["handlers_per_pass"] = double(after.asioEvents - before.asioEvents) / passes;
    std::sort(cpuGaps.begin(), cpuGaps.end());
    state.counters["max_cpu_us"] = cpuGaps.back() * 1e6;
    state.counters["p999_cpu_us"] =
        cpuGaps[std::min(cpuGaps.size() - 1, size_t(double(cpuGaps.size()) * 0.999))] * 1e6;
}

BENCHMARK(BM_EchoRoundTrips_Net2)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_EchoRoundTrips_Asio)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_EchoBulk_Net2)->Iterations(16)->UseRealTime();
BENCHMARK(BM_EchoBulk_Asio)->Iterations(16)->UseRealTime();
BENCHMARK(BM_LoopGapUnderEchoLoad_Net2)->Arg(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PassGapUnderEchoFloodAndHandOffs_Net2)->Arg(16)->UseRealTime()->MinTime(2.0);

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

flowbench::Bound passGapP999("pass gap, echo+flood+4 hand-off threads, p99.9 (us)",
                              "BM_PassGapUnderEchoFloodAndHandOffs_Net2/16/min_time:2.000/real_time",
                              "p999_gap_us",
                              1000);
flowbench::Bound passGapMax("pass gap, echo+flood+4 hand-off threads, largest (us)",
                             "BM_PassGapUnderEchoFloodAndHandOffs_Net2/16/min_time:2.000/real_time",
                             "max_gap_us",
                             5000);

} // namespace

FLOW_BENCH_MAIN()
