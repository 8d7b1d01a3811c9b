// Server-side TLS handshakes under a storm of full TLS 1.3 handshakes (X25519,
// a P-256 certificate made at run time, no resumption by the client), once
// with a client certificate that every server checks against the CA and once
// without one:
//  - handshakes per second of server CPU time (all its threads) of our server
//    with two non-blocking handshake workers, against `openssl s_server` and
//    against HAProxy with two threads on the same CPUs, each with the same
//    certificate and CA, asking for a client certificate (and requiring it in
//    the storm that sends one); wall-clock rates beside;
//  - the network thread's largest gap between loop passes while a task flood
//    keeps work pending, with the handshakes offloaded to two workers against
//    legacy handshakes on the network thread (no workers, no pool). These
//    runs keep the loop and the load on separate CPUs: the server gets a
//    third CPU, taken from the loader, on which its network thread runs
//    alone, its other threads (the workers) staying on the two server CPUs.
//    Otherwise the network thread waits behind the workers for a CPU, and its
//    gaps measure the scheduler rather than the loop.
//
// Our server asks to keep the heap memory it frees for reuse
// (keepFreedHeapMemoryForReuse beside newNet2), as a deployment that cares
// about these gaps would: otherwise every burst of closed connections hands
// memory back to the kernel in the middle of the loop's work. The summary
// says so.
//
// The peers run as packaged, with their own defaults otherwise (both issue
// TLS 1.3 session tickets that this loader never uses); `openssl s_server` is
// also measured issuing none, as ours does, for reference.
//
// The loader counts a handshake only once the server has given its verdict:
// in TLS 1.3 the client's handshake ends before the server has checked the
// client's certificate, and a loader that left then would let a server skip
// that check. Our server and HAProxy close the connection after a successful
// handshake; `openssl s_server -rev` closes on the line "CLOSE", which the
// loader sends. A server that rejects the certificate answers with an alert.
//
// Every server is a process of its own pinned to the same two CPUs (plus the
// network thread's own CPU in the loop-gap runs, which pin its threads by id
// from here, so an earlier build's server is laid out alike): ours is
// this program run again with --tls-bench-server (a network is one per
// process, and its TLS threads are fixed once started), or the program named by
// --our-server=PATH (an earlier build of this benchmark, to measure that
// build's server with the same loader and peers); the peers are the packaged
// binaries. The loader runs in this process, pinned to the other CPUs, and
// reaches every server through loopback sockets only, so no server is inlined
// into it. Each storm is bounded in handshakes and in time.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "BenchRatio.h"
#include "flow/Arena.h"
#include "flow/Knobs.h"
#include "flow/MkCert.h"
#include "flow/Net2.h"
#include "flow/SimpleCounter.h"
#include "flow/TLSConfig.h"
#include "flow/ThreadHelper.h"
#include "flow/network.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* serverModeFlag = "--tls-bench-server=";
constexpr const char* ourServerFlag = "--our-server=";

// Handshakes of one measured storm, and its time limit.
constexpr int64_t stormHandshakes = 30000;
constexpr double stormSeconds = 15.0;
// Before each measured storm: thread start-up, first-touch page faults, the
// kernel's accept queue and socket caches settle.
constexpr int64_t warmUpHandshakes = 1000;
// A handshake (connect, handshake, the server's close) still open after this
// is abandoned and counted as failed.
constexpr auto perHandshakeLimit = std::chrono::seconds(10);
// Concurrent handshakes per loader thread.
constexpr int connectionsPerLoaderThread = 16;
constexpr int maxLoaderThreads = 6;

// ---- CPUs -----------------------------------------------------------------------

std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    return cpus;
}

// Pins the calling thread (and the threads it starts afterwards) to `cpus`.
// Only system calls: also used between fork and exec.
bool pinCallingThread(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

std::string cpuListText(const std::vector<int>& cpus, const char* separator) {
    std::string text;
    for (size_t i = 0; i < cpus.size(); ++i)
        text += (i ? separator : "") + std::to_string(cpus[i]);
    return text;
}

// ---- Child processes --------------------------------------------------------------

// A process started from this one, pinned to a CPU set, its standard input and
// output piped to us. It gets SIGTERM when we die, so an aborted benchmark
// leaves no server behind; the destructor ends it.
class ChildProcess {
public:
    // `stderrPath` empty: the child writes to our standard error. `environment`
    // ("NAME=value") is added to ours.
    ChildProcess(const std::vector<std::string>& args,
                 const std::vector<int>& cpus,
                 const std::string& stderrPath,
                 const std::vector<std::string>& environment = {}) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& added) {
                return entry.substr(0, entry.find('=')) == std::string_view(added).substr(0, added.find('='));
            });
            if (!replaced)
                envp.push_back(*e);
        }
        for (const auto& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        int errFd = -1;
        if (!stderrPath.empty())
            errFd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus)
            CPU_SET(c, &set);
        const pid_t parent = getpid();
        pid = fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            // Async-signal-safe calls only until exec.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            sched_setaffinity(0, sizeof(set), &set);
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            if (errFd >= 0)
                dup2(errFd, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        if (errFd >= 0)
            ::close(errFd);
        input = toChild[1];
        output = fromChild[0];
    }

    ~ChildProcess() {
        if (input >= 0)
            ::close(input);
        // Our server quits when its input closes; HAProxy needs the signal.
        for (int i = 0; i < 100 && !exited(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!exited()) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 150 && !exited(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!exited()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ::close(output);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void writeLine(const std::string& line) {
        std::string text = line + "\n";
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(input, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("the server process does not read its input");
            p += n;
            left -= size_t(n);
        }
    }

    // The next line of output; empty at end of output or after `timeoutSeconds`.
    std::string readLine(double timeoutSeconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
        for (;;) {
            if (auto newline = pending.find('\n'); newline != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return {};
            pollfd p{ output, POLLIN, 0 };
            int ready = ::poll(&p, 1, int(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return {};
            char buffer[4096];
            ssize_t n = ::read(output, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return {};
            pending.append(buffer, size_t(n));
        }
    }

    // Whole output until the child closes it (bounded by `timeoutSeconds`).
    std::string readAll(double timeoutSeconds) {
        std::string all;
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (Clock::now() < deadline) {
            std::string line = readLine(std::chrono::duration<double>(deadline - Clock::now()).count());
            if (line.empty() && exited())
                break;
            all += line + "\n";
        }
        return all;
    }

    // CPU seconds (user + system) the child has used so far, all threads.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name may hold spaces; fields are counted after its ')'.
        auto close = text.rfind(')');
        if (close == std::string::npos)
            return 0;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        // utime and stime are fields 14 and 15; the first after ')' is field 3.
        for (int index = 3; index <= 15 && (fields >> field); ++index)
            if (index >= 14)
                ticks += std::strtod(field.c_str(), nullptr);
        return ticks / double(sysconf(_SC_CLK_TCK));
    }

    bool exited() {
        if (reaped)
            return true;
        int status = 0;
        reaped = waitpid(pid, &status, WNOHANG) == pid;
        return reaped;
    }

    pid_t pid = -1;

private:
    int input = -1, output = -1;
    bool reaped = false;
    std::string pending;
};

std::string selfPath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

std::string findProgram(const std::string& name) {
    for (const char* dir : { "/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin" }) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// ---- Shared set-up: CPUs, certificate files, the crypto limit ---------------------

struct Setup {
    std::string unusable; // why the benchmarks cannot run here; empty when they can
    std::vector<int> serverCpus, loaderCpus;
    // The loop-gap runs: the network thread alone on `loopCpu`, the server's
    // other threads on `serverCpus`, the loader on `gapLoaderCpus`.
    int loopCpu = -1;
    std::vector<int> gapServerCpus, gapLoaderCpus;
    std::filesystem::path scratch;
    std::string certPem, keyPem;
    std::string loadAverage;

    Setup() {
        std::ifstream loadavg("/proc/loadavg");
        std::getline(loadavg, loadAverage);
        auto cpus = allowedCpus();
        if (cpus.size() < 4) {
            unusable = "needs at least 4 CPUs: 2 for the server, the rest for the loader";
            return;
        }
        serverCpus.assign(cpus.end() - 2, cpus.end());
        loaderCpus.assign(cpus.begin(), cpus.end() - 2);
        if (loaderCpus.size() > size_t(maxLoaderThreads))
            loaderCpus.resize(maxLoaderThreads);
        loopCpu = cpus[cpus.size() - 3];
        gapServerCpus = { loopCpu };
        gapServerCpus.insert(gapServerCpus.end(), serverCpus.begin(), serverCpus.end());
        gapLoaderCpus.assign(cpus.begin(), cpus.end() - 3);
        if (gapLoaderCpus.size() > size_t(maxLoaderThreads))
            gapLoaderCpus.resize(maxLoaderThreads);

        // One self-signed P-256 server certificate: the servers present it and
        // trust it as their only CA, and the loader presents it as its client
        // certificate, so every server checks a client certificate against
        // the CA on every handshake.
        Arena arena;
        auto chain = mkcert::makeCertChain(arena, 1, mkcert::ESide::Server);
        certPem = chain[0].certPem.toString();
        keyPem = chain[0].keyPem.toString();

        char dirTemplate[] = "/tmp/flow-tls-bench-XXXXXX";
        if (!mkdtemp(dirTemplate)) {
            unusable = "cannot make a scratch directory";
            return;
        }
        scratch = dirTemplate;
        writeFile("cert.pem", certPem);
        writeFile("key.pem", keyPem);
        // HAProxy reads certificate and key from one file.
        writeFile("haproxy.pem", certPem + keyPem);
    }

    ~Setup() {
        if (!scratch.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(scratch, ec);
        }
    }

    void writeFile(const std::string& name, const std::string& text) const {
        // Private: the key is in there.
        int fd = ::open((scratch / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()))
            throw std::runtime_error("cannot write " + (scratch / name).string());
        ::close(fd);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// The program our server runs as: this one, or the one --our-server names.
std::string& ourServerProgram() {
    static std::string path;
    return path;
}

// The servers measured, and the two storms each one serves.
enum class ServerKind { Ours, OpenSSL, OpenSSLNoTickets, HAProxy };
constexpr int serverKinds = 4;
const char* const serverLabels[serverKinds] = { "ours (2 workers)",
                                                "openssl s_server",
                                                "openssl s_server, no tickets",
                                                "HAProxy (2 threads)" };

// Figures gathered by the benchmarks for the summary printed after the ratios.
struct Summary {
    struct Storm {
        double handshakesPerSecond = 0;
        // Per second of server CPU time (all its threads): what a server gets
        // out of the CPU it was given, which other work on a shared machine
        // skews less than the wall-clock rate.
        double handshakesPerCpuSecond = 0;
    };
    // [kind][with a client certificate]
    Storm storms[serverKinds][2];
    struct Gaps {
        double maxMicros = -1, p999Micros = 0, cpuMaxMicros = 0, cpuP999Micros = 0;
    };
    Gaps offloaded, legacy;
};
Summary summary;

// ---- The loader --------------------------------------------------------------------

struct LoadResult {
    int64_t succeeded = 0, failed = 0;
    double seconds = 0;
    double perSecond() const { return seconds > 0 ? double(succeeded) / seconds : 0; }
};

// Shared by the loader's threads.
struct LoadBudget {
    int64_t total = 0;
    Clock::time_point deadline;
    // Relaxed: a ticket counter and two tallies; the threads are joined
    // before the tallies are read.
    std::atomic<int64_t> claimed{ 0 };
    std::atomic<int64_t> succeeded{ 0 }, failed{ 0 };

    bool claim() {
        if (Clock::now() >= deadline)
            return false;
        return claimed.fetch_add(1, std::memory_order_relaxed) < total;
    }
};

// What the loader sends and expects of one server.
struct LoadTarget {
    uint16_t port = 0;
    bool clientCertificate = true;
    // Sent after the handshake, to a server that closes only when asked.
    std::string request;
};

// One connection slot of a loader thread: connects, runs a full client
// handshake, sends the target's request if any, then reads until the server
// closes. The handshake counts only once the server has closed cleanly: in
// TLS 1.3 the client finishes before the server has checked the client's
// certificate, and a server that rejects it answers with an alert instead.
class LoaderSlot : public std::enable_shared_from_this<LoaderSlot> {
public:
    LoaderSlot(asio::io_context& io,
               asio::ssl::context& ctx,
               tcp::endpoint server,
               const std::string& request,
               LoadBudget& budget)
      : io(io), ctx(ctx), server(server), request(request), budget(budget), timer(io) {}

    void next() {
        if (!budget.claim())
            return;
        ++generation;
        stream.emplace(io, ctx);
        auto self = shared_from_this();
        timer.expires_after(perHandshakeLimit);
        timer.async_wait([self, g = generation](boost::system::error_code ec) {
            if (!ec && g == self->generation && self->stream) {
                boost::system::error_code ignored;
                self->stream->lowest_layer().close(ignored);
            }
        });
        stream->lowest_layer().async_connect(server, [self](boost::system::error_code ec) {
            if (ec)
                return self->finish(false);
            boost::system::error_code ignored;
            self->stream->lowest_layer().set_option(tcp::no_delay(true), ignored);
            self->stream->async_handshake(asio::ssl::stream_base::client, [self](boost::system::error_code ec) {
                if (ec)
                    return self->finish(false);
                if (self->request.empty())
                    return self->awaitClose();
                asio::async_write(*self->stream,
                                  asio::buffer(self->request),
                                  [self](boost::system::error_code ec, size_t) {
                                      if (ec)
                                          return self->finish(false);
                                      self->awaitClose();
                                  });
            });
        });
    }

private:
    void awaitClose() {
        auto self = shared_from_this();
        stream->async_read_some(asio::buffer(&byte, 1), [self](boost::system::error_code ec, size_t n) {
            // A close without close_notify is stream_truncated; no server
            // sends anything else.
            self->finish(n == 0 && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated));
        });
    }

    void finish(bool ok) {
        timer.cancel();
        (ok ? budget.succeeded : budget.failed).fetch_add(1, std::memory_order_relaxed);
        // The server closed first, so its side would sit in TIME_WAIT for a
        // minute; a reset instead frees the address pair at once. Otherwise the
        // loader's connects soon land on pairs still in TIME_WAIT, and some SYNs
        // then wait a second for their retransmission.
        boost::system::error_code ignored;
        stream->lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        stream->lowest_layer().close(ignored);
        // The stream is replaced in the next turn, outside its own handler.
        asio::post(io, [self = shared_from_this()] { self->next(); });
    }

    asio::io_context& io;
    asio::ssl::context& ctx;
    tcp::endpoint server;
    const std::string& request;
    LoadBudget& budget;
    asio::steady_timer timer;
    std::optional<asio::ssl::stream<tcp::socket>> stream;
    uint64_t generation = 0;
    char byte = 0;
};

// A client context: TLS 1.3 only, X25519 only, the certificate as client
// certificate when wanted, no session cache and tickets refused (every
// handshake is a full one), and the server not checked (the loader's own cost
// stays at one signature, one verification and two X25519 operations per
// handshake, like the server's).
void configureLoaderContext(asio::ssl::context& ctx, const Setup& s, bool clientCertificate) {
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    if (SSL_CTX_set1_groups_list(native, "X25519") != 1)
        throw std::runtime_error("X25519 is not available");
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    if (clientCertificate) {
        ctx.use_certificate_chain(asio::buffer(s.certPem));
        ctx.use_private_key(asio::buffer(s.keyPem), asio::ssl::context::pem);
    }
    ctx.set_verify_mode(asio::ssl::verify_none);
}

// Runs `handshakes` handshakes against the target on 127.0.0.1 from one
// thread per loader CPU, all pinned to those CPUs, stopping early at
// `limitSeconds`.
LoadResult runLoad(const LoadTarget& target,
                   int64_t handshakes,
                   double limitSeconds,
                   const std::vector<int>& loaderCpus = setup().loaderCpus) {
    const Setup& s = setup();
    LoadBudget budget;
    budget.total = handshakes;
    const auto start = Clock::now();
    budget.deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds));
    const tcp::endpoint server(asio::ip::address_v4::loopback(), target.port);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < loaderCpus.size(); ++t) {
        threads.emplace_back([&] {
            pinCallingThread(loaderCpus);
            asio::io_context io(1);
            asio::ssl::context ctx(asio::ssl::context::tls_client);
            configureLoaderContext(ctx, s, target.clientCertificate);
            std::vector<std::shared_ptr<LoaderSlot>> slots;
            for (int c = 0; c < connectionsPerLoaderThread; ++c) {
                slots.push_back(std::make_shared<LoaderSlot>(io, ctx, server, target.request, budget));
                slots.back()->next();
            }
            io.run();
        });
    }
    for (auto& t : threads)
        t.join();
    LoadResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.succeeded = budget.succeeded.load(std::memory_order_relaxed);
    result.failed = budget.failed.load(std::memory_order_relaxed);
    return result;
}

// ---- Our server, in its own process ----------------------------------------------------

// Gaps between loop passes: the largest, how many exceeded 1 ms, and a
// histogram of 1 us buckets up to 100 ms for the 99.9th percentile.
struct GapHistogram {
    static constexpr size_t bucketCount = 100000;
    std::vector<uint64_t> buckets = std::vector<uint64_t>(bucketCount + 1);
    uint64_t passes = 0, overOneMillisecond = 0;
    double maxSeconds = 0;

    void reset() {
        std::fill(buckets.begin(), buckets.end(), 0);
        passes = overOneMillisecond = 0;
        maxSeconds = 0;
    }
    void add(double seconds) {
        ++passes;
        overOneMillisecond += seconds > 1e-3;
        maxSeconds = std::max(maxSeconds, seconds);
        ++buckets[std::min(bucketCount, size_t(seconds * 1e6))];
    }
    double percentileMicros(double fraction) const {
        const uint64_t rank = uint64_t(double(passes) * fraction);
        uint64_t seen = 0;
        for (size_t b = 0; b <= bucketCount; ++b) {
            seen += buckets[b];
            if (seen > rank)
                return b < bucketCount ? double(b + 1) : maxSeconds * 1e6;
        }
        return maxSeconds * 1e6;
    }
};

// Network thread only (written by the hook). Wall-clock gaps are what the
// loop's tasks wait; the network thread's CPU time between passes leaves out
// the time the thread was not running at all, which on a shared machine
// separates work done in one pass from preemption by other processes.
struct LoopGaps {
    GapHistogram wall, cpu;
    Clock::time_point lastWall;
    double lastCpu = 0;
    bool recording = false;
};
LoopGaps loopGaps;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void loopHook() {
    // Outside a gap measurement the hook costs nothing: the storms that count
    // handshakes per server CPU-second run with it installed too.
    if (!loopGaps.recording)
        return;
    const auto now = Clock::now();
    const double cpuNow = threadCpuSeconds();
    loopGaps.wall.add(std::chrono::duration<double>(now - loopGaps.lastWall).count());
    loopGaps.cpu.add(cpuNow - loopGaps.lastCpu);
    loopGaps.lastWall = now;
    loopGaps.lastCpu = cpuNow;
}

// Network thread only.
struct ServerTally {
    int64_t succeeded = 0, failed = 0;
};
ServerTally serverTally;

// Ready work at the lowest priority, so that the loop never sleeps: every gap
// the hook times is then a gap with work pending.
Future<Void> taskFlood() {
    for (;;)
        co_await g_network->delay(0, TaskPriority::Min);
}

Future<Void> handshakeThenClose(Reference<IConnection> conn) {
    try {
        co_await conn->acceptHandshake();
        ++serverTally.succeeded;
    } catch (const Error& e) {
        if (e.code() == error_code_actor_cancelled)
            throw;
        ++serverTally.failed;
    }
    conn->close();
    // A finished handshake's future waits in the accept loop's list until the
    // next sweep; the connection (its TLS object, the peer's certificate) goes
    // now, so that the sweep does not free hundreds of them in one loop pass.
    conn.clear();
}

Future<Void> acceptLoop(Reference<IListener> listener) {
    std::vector<Future<Void>> handshakes;
    for (;;) {
        Reference<IConnection> conn = co_await listener->accept();
        handshakes.push_back(handshakeThenClose(conn));
        if (handshakes.size() % 256 == 0)
            std::erase_if(handshakes, [](const Future<Void>& f) { return f.isReady(); });
    }
}

long long counterTotal(const char* name) {
    long long total = 0;
    for (auto* c : SimpleCounter<long long>::getCounters())
        if (c->getName() == name)
            total += c->get();
    return total;
}

// Network thread. One command of the benchmark process; returns the reply line.
std::string serverCommand(const std::string& command, Future<Void>& flood) {
    if (command == "start-gaps") {
        loopGaps.wall.reset();
        loopGaps.cpu.reset();
        loopGaps.lastWall = Clock::now();
        loopGaps.lastCpu = threadCpuSeconds();
        loopGaps.recording = true;
        flood = taskFlood();
        return "ok";
    }
    if (command == "stop-gaps") {
        loopGaps.recording = false;
        flood = Future<Void>();
        char reply[256];
        std::snprintf(reply,
                      sizeof(reply),
                      "gaps %.3f %.3f %llu %llu %.3f %.3f %llu",
                      loopGaps.wall.maxSeconds * 1e6,
                      loopGaps.wall.percentileMicros(0.999),
                      static_cast<unsigned long long>(loopGaps.wall.passes),
                      static_cast<unsigned long long>(loopGaps.wall.overOneMillisecond),
                      loopGaps.cpu.maxSeconds * 1e6,
                      loopGaps.cpu.percentileMicros(0.999),
                      static_cast<unsigned long long>(loopGaps.cpu.overOneMillisecond));
        return reply;
    }
    if (command == "counters") {
        char reply[200];
        std::snprintf(reply,
                      sizeof(reply),
                      "counters %lld %lld %lld %lld",
                      counterTotal("/Net2/TLS/ServerTLSHandshakesOnMainThread"),
                      counterTotal("/Net2/TLS/ServerTLSHandshakesOnSideThreads"),
                      static_cast<long long>(serverTally.succeeded),
                      static_cast<long long>(serverTally.failed));
        return reply;
    }
    return "unknown";
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The server process: `--tls-bench-server=offloaded|legacy <cert.pem> <key.pem>`.
// Prints "ready <port>", then answers one line per command line on its input
// and stops at end of input. Already pinned by its parent: every thread it
// starts (the network thread is this one; workers, pool threads) inherits that.
int serverMain(int argc, char** argv) {
    const std::string mode = argv[1] + std::strlen(serverModeFlag);
    if (argc != 4 || (mode != "offloaded" && mode != "legacy")) {
        std::fprintf(stderr, "usage: %s%s <cert.pem> <key.pem>\n", serverModeFlag, "offloaded|legacy");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const bool offloaded = mode == "offloaded";
    // Legacy: no workers and no pool, so every handshake runs on the network thread.
    bootstrapGlobalFlowKnobs.TLS_SERVER_HANDSHAKE_THREADS = offloaded ? 2 : 0;
    bootstrapGlobalFlowKnobs.TLS_HANDSHAKE_NONBLOCKING_WORKERS = offloaded;
    bootstrapGlobalFlowKnobs.DISABLE_MAINTHREAD_TLS_HANDSHAKE = offloaded;
    // The loader's failures, if any, must not throttle the one peer address.
    bootstrapGlobalFlowKnobs.TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS = 1000000;
    try {
        TLSConfig config(TLSEndpointType::Server);
        const std::string cert = readWholeFile(argv[2]);
        config.setCertificateBytes(cert);
        config.setKeyBytes(readWholeFile(argv[3]));
        config.setCABytes(cert);
        keepFreedHeapMemoryForReuse();
        N2::Net2* net = newNet2(config, false, false);
        g_network = net;
        net->setGlobal(8, reinterpret_cast<void*>(&loopHook));
        Reference<IListener> listener =
            INetworkConnections::net()->listen(NetworkAddress::parse("127.0.0.1:0:tls"));
        Future<Void> accepting = acceptLoop(listener);
        Future<Void> flood;
        std::printf("ready %d\n", int(listener->getListenAddress().port));
        std::fflush(stdout);
        std::thread commands([&flood, net] {
            char line[256];
            while (std::fgets(line, sizeof(line), stdin)) {
                std::string command(line);
                while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
                    command.pop_back();
                if (command == "quit")
                    break;
                std::promise<std::string> reply;
                auto replied = reply.get_future();
                onMainThreadVoid([&] { reply.set_value(serverCommand(command, flood)); });
                std::printf("%s\n", replied.get().c_str());
                std::fflush(stdout);
            }
            onMainThreadVoid([net] { net->stop(); });
        });
        net->run();
        commands.join();
        std::fflush(stdout);
        // Like the test program: the listener, the handshakes and the TLS
        // threads are left to the process's end, and no static destructor runs.
        _exit(0);
    } catch (const Error& e) {
        std::printf("error %s (%d)\n", e.name(), e.code());
        std::fflush(stdout);
        _exit(1);
    }
}

class OurServer {
public:
    // Empty `error` on success. Without a client certificate the server's
    // rules must let a peer in without one: "Check.Valid=0", given through
    // the environment, which every build of the server reads.
    OurServer(const std::string& mode,
              bool clientCertificate,
              std::string& error,
              const std::vector<int>& cpus = setup().serverCpus)
      : clientCertificate(clientCertificate) {
        const Setup& s = setup();
        std::vector<std::string> environment;
        if (!clientCertificate)
            environment.push_back("RYX_TLS_VERIFY_PEERS=Check.Valid=0");
        child = std::make_unique<ChildProcess>(std::vector<std::string>{ ourServerProgram(),
                                                                         std::string(serverModeFlag) + mode,
                                                                         (s.scratch / "cert.pem").string(),
                                                                         (s.scratch / "key.pem").string() },
                                               cpus,
                                               "",
                                               environment);
        std::string line = child->readLine(30);
        if (line.rfind("ready ", 0) != 0) {
            error = "our server did not start: " + (line.empty() ? std::string("no answer") : line);
            return;
        }
        port = uint16_t(std::atoi(line.c_str() + 6));
    }

    std::string command(const std::string& line) {
        child->writeLine(line);
        return child->readLine(60);
    }

    struct Counters {
        long long onMainThread = 0, onSideThreads = 0, succeeded = 0, failed = 0;
    };
    Counters counters() {
        Counters c;
        std::sscanf(command("counters").c_str(),
                    "counters %lld %lld %lld %lld",
                    &c.onMainThread,
                    &c.onSideThreads,
                    &c.succeeded,
                    &c.failed);
        return c;
    }

    double cpuSeconds() const { return child->cpuSeconds(); }
    LoadTarget target() const { return { port, clientCertificate, "" }; }

    // Pins the server's network thread (its main thread, whose id is the
    // process id) to `loopCpu` and every other thread it has to `otherCpus`;
    // how many other threads, or -1 when one could not be pinned. Threads
    // started afterwards inherit their starter's CPUs: call it once the
    // server has started its TLS threads and answered a command.
    int pinNetworkThreadApart(int loopCpu, const std::vector<int>& otherCpus) {
        cpu_set_t own, others;
        CPU_ZERO(&own);
        CPU_ZERO(&others);
        CPU_SET(loopCpu, &own);
        for (int c : otherCpus)
            CPU_SET(c, &others);
        const pid_t networkThread = child->pid;
        if (sched_setaffinity(networkThread, sizeof(own), &own) != 0)
            return -1;
        int pinned = 0;
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid) + "/task", ec)) {
            const pid_t tid = pid_t(std::atoi(entry.path().filename().c_str()));
            if (tid <= 0 || tid == networkThread)
                continue;
            // A thread that has just ended is no failure.
            if (sched_setaffinity(tid, sizeof(others), &others) != 0 && errno != ESRCH)
                return -1;
            ++pinned;
        }
        return ec ? -1 : pinned;
    }

    uint16_t port = 0;

private:
    bool clientCertificate;
    std::unique_ptr<ChildProcess> child;
};

// ---- HAProxy -------------------------------------------------------------------------

uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(at);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(at.sin_port);
}

bool acceptsConnections(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
    ::close(fd);
    return ok;
}

// Waits until a server process listens on `port`; false (with `error` set) when
// it exits or does not listen within 10 seconds.
bool awaitListening(ChildProcess& child,
                    uint16_t port,
                    const char* name,
                    const std::string& logPath,
                    std::string& error) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!acceptsConnections(port)) {
        if (child.exited() || Clock::now() > deadline) {
            error = std::string(name) + " did not start: " + readWholeFile(logPath);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// HAProxy with two threads, each pinned to one of the server CPUs, terminating
// TLS 1.3 with the same certificate and the same CA, asking for a client
// certificate and, when the loader sends one, requiring it; X25519 only, as our
// server negotiates with this loader. No backend: the session is refused right
// after the handshake, which closes it.
class HAProxyServer {
public:
    HAProxyServer(bool clientCertificate, std::string& error) : clientCertificate(clientCertificate) {
        const Setup& s = setup();
        std::string haproxy = findProgram("haproxy");
        if (haproxy.empty()) {
            error = "haproxy is not installed (bench/run.sh installs it)";
            return;
        }
        port = freeLoopbackPort();
        const auto dir = s.scratch;
        std::ostringstream config;
        config << "global\n"
               << "    nbthread 2\n"
               << "    cpu-map auto:1/1-2 " << cpuListText(s.serverCpus, " ") << "\n"
               << "    maxconn 4000\n"
               << "defaults\n"
               << "    mode tcp\n"
               << "    timeout connect 5s\n"
               << "    timeout client 10s\n"
               << "    timeout server 10s\n"
               << "frontend tls\n"
               << "    bind 127.0.0.1:" << port << " ssl crt " << (dir / "haproxy.pem").string() << " ca-file "
               << (dir / "cert.pem").string() << (clientCertificate ? " verify required" : " verify optional")
               << " ssl-min-ver TLSv1.3 curves X25519\n"
               << "    tcp-request session reject\n";
        s.writeFile("haproxy.cfg", config.str());
        logPath = (dir / "haproxy.log").string();
        child = std::make_unique<ChildProcess>(
            std::vector<std::string>{ haproxy, "-db", "-f", (dir / "haproxy.cfg").string() }, s.serverCpus, logPath);
        awaitListening(*child, port, "haproxy", logPath, error);
    }

    double cpuSeconds() const { return child->cpuSeconds(); }
    LoadTarget target() const { return { port, clientCertificate, "" }; }

    uint16_t port = 0;

private:
    bool clientCertificate;
    std::string logPath;
    std::unique_ptr<ChildProcess> child;
};

// ---- openssl s_server ----------------------------------------------------------------

// `openssl s_server` (one thread) on the server CPUs with the same certificate
// and CA, TLS 1.3 and X25519 only, asking for a client certificate and, when
// the loader sends one, requiring it; a failed check ends the handshake. In
// its -rev mode it closes a connection on the line "CLOSE", so the loader
// learns the verdict as it does from the other servers. With `tickets` false
// it issues no session tickets and keeps no session cache, as ours.
class OpenSSLServer {
public:
    OpenSSLServer(bool clientCertificate, bool tickets, std::string& error) : clientCertificate(clientCertificate) {
        const Setup& s = setup();
        std::string openssl = findProgram("openssl");
        if (openssl.empty()) {
            error = "the openssl program is not installed";
            return;
        }
        port = freeLoopbackPort();
        std::vector<std::string> args{ openssl,
                                       "s_server",
                                       "-rev",
                                       "-quiet",
                                       "-accept",
                                       "127.0.0.1:" + std::to_string(port),
                                       "-cert",
                                       (s.scratch / "cert.pem").string(),
                                       "-key",
                                       (s.scratch / "key.pem").string(),
                                       "-CAfile",
                                       (s.scratch / "cert.pem").string(),
                                       clientCertificate ? "-Verify" : "-verify",
                                       "1",
                                       "-verify_return_error",
                                       "-tls1_3",
                                       "-groups",
                                       "X25519" };
        if (!tickets) {
            for (const char* option : { "-num_tickets", "0", "-no_cache" })
                args.push_back(option);
        }
        // Its per-connection report goes to standard error: a file, as any
        // server's log would.
        logPath = (s.scratch / "s_server.log").string();
        child = std::make_unique<ChildProcess>(args, s.serverCpus, logPath);
        awaitListening(*child, port, "openssl s_server", logPath, error);
    }

    double cpuSeconds() const { return child->cpuSeconds(); }
    LoadTarget target() const { return { port, clientCertificate, "CLOSE\n" }; }

    uint16_t port = 0;

private:
    bool clientCertificate;
    std::string logPath;
    std::unique_ptr<ChildProcess> child;
};

// ---- Benchmarks ---------------------------------------------------------------------

// Each runs one iteration: a warm-up storm, then the measured storm. The manual
// time is the server's CPU time (all its threads) per completed handshake, so
// peer/ours time ratios are ours/peer handshakes per server CPU-second.
template <class Server>
void measureStorm(benchmark::State& state, Server& server, Summary::Storm& figures) {
    const LoadTarget target = server.target();
    for (auto _ : state) {
        runLoad(target, warmUpHandshakes, stormSeconds);
        const double cpuBefore = server.cpuSeconds();
        LoadResult r = runLoad(target, stormHandshakes, stormSeconds);
        const double cpu = server.cpuSeconds() - cpuBefore;
        if (r.succeeded == 0 || cpu <= 0) {
            state.SkipWithError(r.succeeded == 0 ? "no handshake succeeded" : "the server used no CPU time");
            return;
        }
        state.SetIterationTime(cpu / double(r.succeeded));
        figures.handshakesPerSecond = r.perSecond();
        figures.handshakesPerCpuSecond = double(r.succeeded) / cpu;
        state.counters["per_server_cpu_s"] = figures.handshakesPerCpuSecond;
        state.counters["handshakes_per_s"] = figures.handshakesPerSecond;
        state.counters["failed"] = double(r.failed);
        state.counters["server_cpus_busy"] = cpu / r.seconds;
    }
}

void BM_ServerHandshakes(benchmark::State& state, ServerKind kind, bool clientCertificate) {
    if (!setup().unusable.empty())
        return state.SkipWithError(setup().unusable.c_str());
    Summary::Storm& figures = summary.storms[int(kind)][clientCertificate];
    std::string error;
    switch (kind) {
    case ServerKind::Ours: {
        OurServer server("offloaded", clientCertificate, error);
        if (!error.empty())
            return state.SkipWithError(error.c_str());
        auto before = server.counters();
        measureStorm(state, server, figures);
        auto after = server.counters();
        state.counters["on_network_thread"] = double(after.onMainThread - before.onMainThread);
        state.counters["server_failed"] = double(after.failed - before.failed);
        return;
    }
    case ServerKind::OpenSSL:
    case ServerKind::OpenSSLNoTickets: {
        OpenSSLServer server(clientCertificate, kind == ServerKind::OpenSSL, error);
        if (!error.empty())
            return state.SkipWithError(error.c_str());
        return measureStorm(state, server, figures);
    }
    case ServerKind::HAProxy: {
        HAProxyServer server(clientCertificate, error);
        if (!error.empty())
            return state.SkipWithError(error.c_str());
        return measureStorm(state, server, figures);
    }
    }
}

// The largest gap between loop passes during a storm, with the loop kept busy by
// a task flood; the manual time is that gap.
void loopGapDuringStorm(benchmark::State& state, const char* mode, Summary::Gaps& figures) {
    if (!setup().unusable.empty())
        return state.SkipWithError(setup().unusable.c_str());
    const Setup& s = setup();
    std::string error;
    OurServer server(mode, true, error, s.gapServerCpus);
    if (!error.empty())
        return state.SkipWithError(error.c_str());
    // After a command: the server's command thread exists by then.
    server.counters();
    const int otherThreads = server.pinNetworkThreadApart(s.loopCpu, s.serverCpus);
    if (otherThreads < 0)
        return state.SkipWithError("cannot pin the server's network thread apart from its other threads");
    for (auto _ : state) {
        runLoad(server.target(), warmUpHandshakes, stormSeconds, s.gapLoaderCpus);
        auto before = server.counters();
        if (server.command("start-gaps") != "ok")
            return state.SkipWithError("the server did not start timing its loop");
        LoadResult r = runLoad(server.target(), stormHandshakes, stormSeconds, s.gapLoaderCpus);
        double maxMicros = 0, p999Micros = 0, cpuMaxMicros = 0, cpuP999Micros = 0;
        unsigned long long passes = 0, overOneMillisecond = 0, cpuOverOneMillisecond = 0;
        if (std::sscanf(server.command("stop-gaps").c_str(),
                        "gaps %lf %lf %llu %llu %lf %lf %llu",
                        &maxMicros,
                        &p999Micros,
                        &passes,
                        &overOneMillisecond,
                        &cpuMaxMicros,
                        &cpuP999Micros,
                        &cpuOverOneMillisecond) != 7 ||
            passes == 0)
            return state.SkipWithError("the server timed no loop pass");
        auto after = server.counters();
        state.SetIterationTime(maxMicros * 1e-6);
        figures = { maxMicros, p999Micros, cpuMaxMicros, cpuP999Micros };
        state.counters["max_gap_us"] = maxMicros;
        state.counters["p999_gap_us"] = p999Micros;
        state.counters["passes"] = double(passes);
        state.counters["gaps_over_1ms"] = double(overOneMillisecond);
        state.counters["cpu_max_gap_us"] = cpuMaxMicros;
        state.counters["cpu_p999_gap_us"] = cpuP999Micros;
        state.counters["cpu_gaps_over_1ms"] = double(cpuOverOneMillisecond);
        state.counters["handshakes_per_s"] = r.perSecond();
        state.counters["failed"] = double(r.failed);
        state.counters["on_network_thread"] = double(after.onMainThread - before.onMainThread);
        state.counters["server_other_threads"] = double(otherThreads);
    }
}

void BM_LoopGapDuringStorm_Offloaded(benchmark::State& state) {
    loopGapDuringStorm(state, "offloaded", summary.offloaded);
}
void BM_LoopGapDuringStorm_Legacy(benchmark::State& state) {
    loopGapDuringStorm(state, "legacy", summary.legacy);
}

BENCHMARK_CAPTURE(BM_ServerHandshakes, Flow2Workers_ClientCert, ServerKind::Ours, true)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ServerHandshakes, OpenSSL_ClientCert, ServerKind::OpenSSL, true)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_ServerHandshakes, HAProxy2Threads_ClientCert, ServerKind::HAProxy, true)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ServerHandshakes, Flow2Workers_NoClientCert, ServerKind::Ours, false)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ServerHandshakes, OpenSSL_NoClientCert, ServerKind::OpenSSL, false)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ServerHandshakes, HAProxy2Threads_NoClientCert, ServerKind::HAProxy, false)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ServerHandshakes, OpenSSLNoTickets_ClientCert, ServerKind::OpenSSLNoTickets, true)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_ServerHandshakes, OpenSSLNoTickets_NoClientCert, ServerKind::OpenSSLNoTickets, false)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_LoopGapDuringStorm_Offloaded)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LoopGapDuringStorm_Legacy)->Iterations(1)->UseManualTime();

std::string stormRun(const char* name) {
    return std::string("BM_ServerHandshakes/") + name + "/iterations:1/manual_time";
}

flowbench::Ratio rOpenSSLCert("handshakes per server CPU-s, cert: ours vs s_server",
                              stormRun("Flow2Workers_ClientCert"),
                              stormRun("OpenSSL_ClientCert"),
                              1.4,
                              true);
flowbench::Ratio rHAProxyCert("handshakes per server CPU-s, cert: ours vs HAProxy",
                              stormRun("Flow2Workers_ClientCert"),
                              stormRun("HAProxy2Threads_ClientCert"),
                              1.3,
                              true);
flowbench::Ratio rOpenSSLNoCert("handshakes per server CPU-s, no cert: ours vs s_server",
                                stormRun("Flow2Workers_NoClientCert"),
                                stormRun("OpenSSL_NoClientCert"),
                                1.4,
                                true);
flowbench::Ratio rHAProxyNoCert("handshakes per server CPU-s, no cert: ours vs HAProxy",
                                stormRun("Flow2Workers_NoClientCert"),
                                stormRun("HAProxy2Threads_NoClientCert"),
                                1.3,
                                true);
flowbench::Ratio rNoTicketsCert("  cert: ours vs s_server issuing no tickets",
                                stormRun("Flow2Workers_ClientCert"),
                                stormRun("OpenSSLNoTickets_ClientCert"),
                                0,
                                true);
flowbench::Ratio rNoTicketsNoCert("  no cert: ours vs s_server issuing no tickets",
                                  stormRun("Flow2Workers_NoClientCert"),
                                  stormRun("OpenSSLNoTickets_NoClientCert"),
                                  0,
                                  true);
flowbench::Ratio rGap("largest loop gap in a storm (legacy / offloaded)",
                      "BM_LoopGapDuringStorm_Offloaded/iterations:1/manual_time",
                      "BM_LoopGapDuringStorm_Legacy/iterations:1/manual_time",
                      0,
                      true);

// The network thread's gaps between loop passes during the offloaded storm.
constexpr double gapP999GoalMicros = 1000;
constexpr double gapLargestGoalMicros = 5000;

void printSummary() {
    const Setup& s = setup();
    std::printf("\nTLS handshake summary\n");
    if (!s.unusable.empty()) {
        std::printf("  not run: %s\n", s.unusable.c_str());
        return;
    }
    std::printf("  machine: %u CPUs online, shared with other work; load average at start: %s\n",
                std::thread::hardware_concurrency(),
                s.loadAverage.c_str());
    std::printf("  server CPUs %s, loader CPUs %s (%zu threads x %d connections)\n",
                cpuListText(s.serverCpus, ",").c_str(),
                cpuListText(s.loaderCpus, ",").c_str(),
                s.loaderCpus.size(),
                connectionsPerLoaderThread);
    std::printf("  loop-gap runs: the network thread alone on CPU %d, the server's other threads on %s, "
                "loader CPUs %s (%zu threads x %d connections)\n",
                s.loopCpu,
                cpuListText(s.serverCpus, ",").c_str(),
                cpuListText(s.gapLoaderCpus, ",").c_str(),
                s.gapLoaderCpus.size(),
                connectionsPerLoaderThread);
    std::printf("  our server keeps the heap memory it frees for reuse: it calls keepFreedHeapMemoryForReuse() "
                "beside newNet2 (glibc: 32 MiB mapping and 64 MiB trim thresholds, unless the environment sets "
                "either)\n");
    if (ourServerProgram() != selfPath())
        std::printf("  our server: %s\n", ourServerProgram().c_str());
    struct Goal {
        ServerKind peer;
        double least;
    };
    const Goal goals[] = { { ServerKind::OpenSSL, 1.4 },
                           { ServerKind::HAProxy, 1.3 },
                           { ServerKind::OpenSSLNoTickets, 0 } };
    for (const bool clientCertificate : { true, false }) {
        std::printf("  %s:\n", clientCertificate ? "with a client certificate" : "without a client certificate");
        for (int kind = 0; kind < serverKinds; ++kind) {
            const auto& storm = summary.storms[kind][clientCertificate];
            if (storm.handshakesPerCpuSecond > 0)
                std::printf("    %-30s %8.0f handshakes per server CPU-s, %8.0f handshakes/s\n",
                            serverLabels[kind],
                            storm.handshakesPerCpuSecond,
                            storm.handshakesPerSecond);
        }
        const double ours = summary.storms[int(ServerKind::Ours)][clientCertificate].handshakesPerCpuSecond;
        for (const auto& goal : goals) {
            const double peer = summary.storms[int(goal.peer)][clientCertificate].handshakesPerCpuSecond;
            if (ours <= 0 || peer <= 0)
                continue;
            const double ratio = ours / peer;
            if (goal.least > 0)
                std::printf("    ours / %-23s %8.2fx per server CPU-s (goal >= %.1fx)%s\n",
                            serverLabels[int(goal.peer)],
                            ratio,
                            goal.least,
                            ratio >= goal.least ? "" : "  MISSED");
            else
                std::printf("    ours / %-23s %8.2fx per server CPU-s\n", serverLabels[int(goal.peer)], ratio);
        }
    }
    const auto& off = summary.offloaded;
    const auto& legacy = summary.legacy;
    if (off.maxMicros >= 0) {
        std::printf("  loop gap, offloaded, 99.9th   %10.0f us  (goal <= %.0f us)%s\n",
                    off.p999Micros,
                    gapP999GoalMicros,
                    off.p999Micros <= gapP999GoalMicros ? "" : "  MISSED");
        std::printf("  loop gap, offloaded, largest  %10.0f us  (goal <= %.0f us)%s; "
                    "network-thread CPU time between passes: 99.9th %.0f us, largest %.0f us\n",
                    off.maxMicros,
                    gapLargestGoalMicros,
                    off.maxMicros <= gapLargestGoalMicros ? "" : "  MISSED",
                    off.cpuP999Micros,
                    off.cpuMaxMicros);
    }
    if (legacy.maxMicros >= 0)
        std::printf("  largest loop gap, legacy      %10.0f us; 99.9th %.0f us; "
                    "largest network-thread CPU time between passes %.0f us\n",
                    legacy.maxMicros,
                    legacy.p999Micros,
                    legacy.cpuMaxMicros);
    if (off.maxMicros > 0 && legacy.maxMicros >= 0)
        std::printf("  legacy / offloaded            %10.2fx\n", legacy.maxMicros / off.maxMicros);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strncmp(argv[1], serverModeFlag, std::strlen(serverModeFlag)) == 0)
        return serverMain(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    ourServerProgram() = selfPath();
    // Ours, not Google Benchmark's: taken out before it checks the rest.
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], ourServerFlag, std::strlen(ourServerFlag)) == 0) {
            ourServerProgram() = argv[i] + std::strlen(ourServerFlag);
            std::copy(argv + i + 1, argv + argc + 1, argv + i);
            --argc;
            --i;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    flowbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.printRatios();
    printSummary();
    return 0;
}
