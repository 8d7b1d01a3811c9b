// flow-test-label: cross-thread
//
// Non-blocking handshake workers on a real network: handshakes against loopback
// peers on threads of their own (which always verify the other side against
// the test authority), time limits, cancellation, the destructor, peers that
// fail or vanish, flights larger than the socket's send buffer, and the
// warning for large flights.

#include "flow/TLSHandshakeWorker.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "flow/Net2.h"
#include "flow/Platform.h"
#include "flow/ThreadHelper.h"
#include "support/RealNetwork.h"
#include "support/TestCertificates.h"
#include "support/TestHelpers.h"
#include "support/TraceCapture.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using HandshakeType = asio::ssl::stream_base::handshake_type;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Material

struct Material {
    testcerts::CertAndKey ca = testcerts::makeAuthority("worker test CA");
    testcerts::CertAndKey otherCa = testcerts::makeAuthority("unrelated CA");
    testcerts::CertAndKey server = testcerts::makeLeaf(ca, "server.worker.test");
    testcerts::CertAndKey client = testcerts::makeLeaf(ca, "client.worker.test");
    testcerts::CertAndKey strangerClient = testcerts::makeLeaf(otherCa, "stranger.worker.test");
    // A chain of several tens of kilobytes: three intermediates and a leaf
    // with many names, far beyond a small send buffer.
    testcerts::CertAndKey intermediate1 = testcerts::makeIntermediate(ca, "worker test intermediate 1");
    testcerts::CertAndKey intermediate2 = testcerts::makeIntermediate(intermediate1, "worker test intermediate 2");
    testcerts::CertAndKey intermediate3 = testcerts::makeIntermediate(intermediate2, "worker test intermediate 3");
    testcerts::CertAndKey bigLeaf = testcerts::makeLeaf(intermediate3, "big.worker.test", manyNames());
    std::string bigChain = testcerts::chainPem(bigLeaf, { &intermediate3, &intermediate2, &intermediate1 });

    static std::vector<testcerts::SanEntry> manyNames() {
        std::vector<testcerts::SanEntry> names;
        for (int i = 0; i < 600; ++i)
            names.push_back({ testcerts::SanEntry::Kind::Dns,
                              "host-" + std::to_string(i) + ".a-rather-long-subdomain.worker.test" });
        return names;
    }
};

const Material& material() {
    static Material* m = new Material();
    return *m;
}

// A side that presents `chainPem`/`keyPem` (when given) and requires and
// verifies the other side's certificate against `caPem`.
void configure(asio::ssl::context& context,
               const std::string& caPem,
               const std::string& chainPem = "",
               const std::string& keyPem = "") {
    context.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    context.add_certificate_authority(asio::buffer(caPem));
    if (!chainPem.empty()) {
        context.use_certificate_chain(asio::buffer(chainPem));
        context.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    }
}

// The worker's own contexts.
struct WorkerContexts {
    asio::ssl::context server{ asio::ssl::context::tls };
    asio::ssl::context bigServer{ asio::ssl::context::tls };
    asio::ssl::context client{ asio::ssl::context::tls };
    WorkerContexts() {
        const Material& m = material();
        configure(server, m.ca.certPem, m.server.certPem, m.server.keyPem);
        configure(bigServer, m.ca.certPem, m.bigChain, m.bigLeaf.keyPem);
        configure(client, m.ca.certPem, m.client.certPem, m.client.keyPem);
    }
};

// ---------------------------------------------------------------------------
// Loopback links and jobs

// A connected loopback pair: `local` is the worker's end (non-blocking, as a
// TLS connection keeps it), `remote` the peer's (blocking).
struct Link {
    asio::io_context io;
    tcp::socket local{ io };
    tcp::socket remote{ io };
    explicit Link(int remoteReceiveBuffer = 0) {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        remote.open(tcp::v4());
        if (remoteReceiveBuffer > 0)
            remote.set_option(asio::socket_base::receive_buffer_size(remoteReceiveBuffer));
        remote.connect(acceptor.local_endpoint());
        acceptor.accept(local);
        local.non_blocking(true);
    }
};

NetworkAddress peerAddressOf(const tcp::socket& socket) {
    tcp::endpoint endpoint = socket.remote_endpoint();
    return NetworkAddress(IPAddress(endpoint.address().to_v4().to_uint()), endpoint.port(), true, true);
}

// One handshake as a connection hands it to a worker.
struct WorkerHandshake {
    Link link;
    asio::ssl::stream<tcp::socket&> stream;
    std::shared_ptr<TLSHandshakeJob> job;
    WorkerHandshake(asio::ssl::context& context, HandshakeType type, int remoteReceiveBuffer = 0)
      : link(remoteReceiveBuffer), stream(link.local, context),
        job(std::make_shared<TLSHandshakeJob>(stream, type, peerAddressOf(link.local))) {}
    // A further job on the same stream, as a second handshake attempt would make.
    void renewJob(HandshakeType type) { job = std::make_shared<TLSHandshakeJob>(stream, type, peerAddressOf(link.local)); }
};

// Network thread: the job's outcome as the code of the error its `done` fails
// with (0 for success). The future is taken before the worker can complete it.
Future<int> submit(TLSHandshakeWorker& worker, std::shared_ptr<TLSHandshakeJob> job) {
    Future<Void> done = job->done.getFuture();
    worker.submitJob(std::move(job));
    return errorCodeOf(done);
}

bool isSystemError(const boost::system::error_code& ec, int number) {
    return ec.category() == boost::system::system_category() && ec.value() == number;
}

// ---------------------------------------------------------------------------
// A TLS peer driven by hand over memory buffers on its blocking socket, so a
// test decides what goes on the wire and how fast it is read.

struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};

class ManualPeer {
public:
    ManualPeer(asio::ssl::context& context, HandshakeType type, int fd)
      : ssl(SSL_new(context.native_handle())), fd(fd) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl.get(), in, out);
        if (type == asio::ssl::stream_base::client)
            SSL_set_connect_state(ssl.get());
        else
            SSL_set_accept_state(ssl.get());
    }

    // Advances the handshake and sends everything it produced. 1 when done,
    // 0 when it waits for input, -1 when it failed.
    int step() {
        int result = SSL_do_handshake(ssl.get());
        int error = SSL_get_error(ssl.get(), result);
        ERR_clear_error();
        if (!flush())
            return -1;
        if (result == 1)
            return 1;
        return error == SSL_ERROR_WANT_READ ? 0 : -1;
    }

    // Moves up to `maxBytes` from the socket into the TLS input; false at end
    // of stream or on an error.
    bool receive(int maxBytes) {
        std::vector<char> buffer(static_cast<size_t>(maxBytes));
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            return false;
        BIO_write(SSL_get_rbio(ssl.get()), buffer.data(), int(got));
        return true;
    }

    // The whole handshake, reading at most `chunk` bytes at a time with
    // `pause` before each read.
    bool handshake(int chunk, std::chrono::microseconds pause) {
        for (;;) {
            int state = step();
            if (state != 0)
                return state == 1;
            std::this_thread::sleep_for(pause);
            if (!receive(chunk))
                return false;
        }
    }

    bool verifiedOtherSide() const {
        return SSL_get0_peer_certificate(ssl.get()) != nullptr && SSL_get_verify_result(ssl.get()) == X509_V_OK;
    }

private:
    bool flush() {
        BIO* out = SSL_get_wbio(ssl.get());
        char buffer[4096];
        int n;
        while ((n = BIO_read(out, buffer, sizeof(buffer))) > 0) {
            for (int sent = 0; sent < n;) {
                ssize_t k = ::send(fd, buffer + sent, size_t(n - sent), MSG_NOSIGNAL);
                if (k <= 0)
                    return false;
                sent += int(k);
            }
        }
        return true;
    }

    std::unique_ptr<SSL, SslFree> ssl;
    int fd;
};

// A peer on its own thread, joined by the destructor.
class PeerThread {
public:
    template <class F>
    explicit PeerThread(F&& f) : thread(std::forward<F>(f)) {}
    ~PeerThread() {
        if (thread.joinable())
            thread.join();
    }
    void join() { thread.join(); }

private:
    std::thread thread;
};

// The "N2_AcceptHandshakeError"/"N2_ConnectHandshakeError" events taken since
// the last call.
std::vector<CapturedTraceEvent> eventsOfType(const std::string& type) {
    std::vector<CapturedTraceEvent> found;
    for (auto& e : takeCapturedTraceEvents())
        if (eventField(e, "Type") == type)
            found.push_back(std::move(e));
    return found;
}

// The keys among `keys` in the order the event holds them.
std::vector<std::string> keyOrder(const CapturedTraceEvent& e, const std::vector<std::string>& keys) {
    std::vector<std::string> order;
    for (const auto& [key, value] : e.fields)
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            order.push_back(key);
    return order;
}

// Every value of `key`, in order (a detail may repeat an event field's key).
std::vector<std::string> valuesOf(const CapturedTraceEvent& e, const std::string& key) {
    std::vector<std::string> values;
    for (const auto& [k, value] : e.fields)
        if (k == key)
            values.push_back(value);
    return values;
}

const std::vector<std::string> handshakeErrorKeys = { "PeerAddr",  "PeerAddress", "PeerEndPoint",
                                                      "ErrorCode", "ErrorMsg",    "BackgroundThread" };

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

// ---------------------------------------------------------------------------
// Pure decisions

TEST(TLSHandshakeWorkerDecisions, WaitRoundsUpToTheFrontDeadline) {
    const int64_t now = 5'000'000'000;
    struct Case {
        const char* name;
        std::optional<int64_t> deadline;
        int millis;
    } cases[] = {
        { "nothing watched", std::nullopt, -1 },
        { "long past", now - 3'000'000'000, 0 },
        { "just past", now - 1, 0 },
        { "now", now, 0 },
        { "1 ns ahead", now + 1, 1 },
        { "1 ms ahead", now + 1'000'000, 1 },
        { "1 ms and 1 ns ahead", now + 1'000'001, 2 },
        { "1.5 ms ahead", now + 1'500'000, 2 },
        { "capped", now + int64_t(INT_MAX) * 1'000'000 + 1, INT_MAX },
        { "far beyond the clock", INT64_MAX, INT_MAX },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TLSHandshakeWorker::waitMillisecondsUntil(c.deadline, now), c.millis);
        if (c.deadline) {
            EXPECT_EQ(TLSHandshakeWorker::waitMillisecondsUntil(*c.deadline, now), c.millis);
        }
    }
    // A clock reading near its lower end must not overflow the difference.
    EXPECT_EQ(TLSHandshakeWorker::waitMillisecondsUntil(INT64_MIN, INT64_MAX), 0);
    EXPECT_EQ(TLSHandshakeWorker::waitMillisecondsUntil(INT64_MAX, INT64_MIN), INT_MAX);
}

TEST(TLSHandshakeWorkerDecisions, LargeFlightWarningFrom8192BytesAtMostOncePerSecond) {
    const int64_t second = 1'000'000'000;
    const int64_t now = 100 * second;
    struct Case {
        const char* name;
        int queued;
        int64_t last;
        bool due;
    } cases[] = {
        { "8191 bytes", 8191, 0, false },
        { "8192 bytes", 8192, 0, true },
        { "query failed", -1, 0, false },
        { "large, warned 0.999999999 s ago", 1 << 20, now - second + 1, false },
        { "8192 bytes, warned exactly a second ago", 8192, now - second, true },
        { "8192 bytes, warned just now", 8192, now, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TLSHandshakeWorker::largeFlightWarningDue(c.queued, now, c.last), c.due);
    }
}

TEST(TLSHandshakeWorkerDecisions, StackGrowsOnlyUnderSanitizers) {
    const int knob = FLOW_KNOBS->TLS_HANDSHAKE_THREAD_STACKSIZE;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_GT(TLSHandshakeWorker::threadStackSize(), knob);
#else
    EXPECT_EQ(TLSHandshakeWorker::threadStackSize(), knob);
#endif
}

// ---------------------------------------------------------------------------
// Handshakes

// Both sides end verified, and the stream carries data afterwards through its
// own transport: the worker hands it back as it found it.
TEST(TLSHandshakeWorker, CompletesServerAndClientHandshakesAndLeavesTheStreamUsable) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    WorkerContexts contexts;
    const Material& m = material();
    asio::ssl::context clientPeer(asio::ssl::context::tls);
    configure(clientPeer, m.ca.certPem, m.client.certPem, m.client.keyPem);
    asio::ssl::context serverPeer(asio::ssl::context::tls);
    configure(serverPeer, m.ca.certPem, m.server.certPem, m.server.keyPem);

    struct Case {
        const char* name;
        asio::ssl::context& workerContext;
        HandshakeType workerType;
        asio::ssl::context& peerContext;
        HandshakeType peerType;
    };
    const Case cases[] = {
        { "server job", contexts.server, asio::ssl::stream_base::server, clientPeer, asio::ssl::stream_base::client },
        { "client job", contexts.client, asio::ssl::stream_base::client, serverPeer, asio::ssl::stream_base::server },
    };
    TLSHandshakeWorker worker(5.0);
    runOnLoop(net, [&]() -> Future<Void> {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            WorkerHandshake h(c.workerContext, c.workerType);
            boost::system::error_code peerError;
            std::string peerGot;
            PeerThread peer([&] {
                asio::ssl::stream<tcp::socket&> stream(h.link.remote, c.peerContext);
                stream.handshake(c.peerType, peerError);
                if (peerError)
                    return;
                asio::write(stream, asio::buffer(std::string("ping")), peerError);
                char reply[4];
                if (!peerError && asio::read(stream, asio::buffer(reply), peerError) == sizeof(reply))
                    peerGot.assign(reply, sizeof(reply));
            });
            int code = co_await submit(worker, h.job);
            EXPECT_EQ(code, 0);
            EXPECT_FALSE(h.job->result) << h.job->result.message();
            EXPECT_EQ(worker.pending(), 0);
            if (code == 0) {
                // The peer has sent already; block briefly on this side.
                h.link.local.non_blocking(false);
                char got[4];
                boost::system::error_code ec;
                asio::read(h.stream, asio::buffer(got), ec);
                EXPECT_FALSE(ec) << ec.message();
                EXPECT_EQ(std::string(got, sizeof(got)), "ping");
                asio::write(h.stream, asio::buffer(std::string("pong")), ec);
                EXPECT_FALSE(ec) << ec.message();
            }
            peer.join();
            EXPECT_FALSE(peerError) << peerError.message();
            EXPECT_EQ(peerGot, "pong");
        }
        EXPECT_TRUE(eventsOfType("N2_AcceptHandshakeError").empty());
        co_return;
    });
}

// A step that finishes the job (success, failure or an earlier cancellation)
// completes it at once, and its socket is never left registered: readiness on
// it later must not reach the freed job (the sanitizer build catches that).
TEST(TLSHandshakeWorker, FirstStepCompletionIsNeverWatched) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    WorkerContexts contexts;
    const Material& m = material();
    asio::ssl::context clientPeer(asio::ssl::context::tls);
    configure(clientPeer, m.ca.certPem, m.client.certPem, m.client.keyPem);

    TLSHandshakeWorker worker(30.0);
    runOnLoop(net, [&]() -> Future<Void> {
        // Handshake already complete: a second job on the finished stream.
        {
            WorkerHandshake h(contexts.server, asio::ssl::stream_base::server);
            PeerThread peer([&] {
                asio::ssl::stream<tcp::socket&> stream(h.link.remote, clientPeer);
                boost::system::error_code ec;
                stream.handshake(asio::ssl::stream_base::client, ec);
                EXPECT_FALSE(ec) << ec.message();
            });
            EXPECT_EQ(co_await submit(worker, h.job), 0);
            peer.join();
            h.renewJob(asio::ssl::stream_base::server);
            Clock::time_point start = Clock::now();
            EXPECT_EQ(co_await submit(worker, h.job), 0);
            EXPECT_LT(secondsSince(start), 5.0);
            h.job.reset();
            EXPECT_EQ(::send(h.link.remote.native_handle(), "late", 4, MSG_NOSIGNAL), 4);
            co_await g_network->delay(0.05, TaskPriority::TimerWakeup);
        }
        // The peer's bytes are there before the job: garbage fails the first step.
        {
            WorkerHandshake h(contexts.server, asio::ssl::stream_base::server);
            const char garbage[] = "GET / HTTP/1.0\r\n\r\n";
            EXPECT_EQ(::send(h.link.remote.native_handle(), garbage, sizeof(garbage), MSG_NOSIGNAL),
                      ssize_t(sizeof(garbage)));
            co_await g_network->delay(0.05, TaskPriority::TimerWakeup);
            Clock::time_point start = Clock::now();
            EXPECT_EQ(co_await submit(worker, h.job), error_code_connection_failed);
            EXPECT_LT(secondsSince(start), 5.0);
            EXPECT_EQ(h.job->result.category(), asio::error::get_ssl_category()) << h.job->result.message();
            h.job.reset();
            ::send(h.link.remote.native_handle(), "more", 4, MSG_NOSIGNAL);
            co_await g_network->delay(0.05, TaskPriority::TimerWakeup);
        }
        // Cancelled before the thread takes it: no step, so a client job has
        // sent nothing.
        {
            WorkerHandshake h(contexts.client, asio::ssl::stream_base::client);
            worker.cancelJob(*h.job);
            EXPECT_EQ(co_await submit(worker, h.job), error_code_connection_failed);
            EXPECT_TRUE(isSystemError(h.job->result, ECANCELED)) << h.job->result.message();
            char byte;
            EXPECT_EQ(::recv(h.link.remote.native_handle(), &byte, 1, MSG_DONTWAIT), -1);
            EXPECT_EQ(errno, EAGAIN);
            h.job.reset();
            ::send(h.link.remote.native_handle(), "more", 4, MSG_NOSIGNAL);
            co_await g_network->delay(0.05, TaskPriority::TimerWakeup);
        }
        // A last job makes the thread pass through its wait once more.
        WorkerHandshake h(contexts.client, asio::ssl::stream_base::client);
        worker.cancelJob(*h.job);
        EXPECT_EQ(co_await submit(worker, h.job), error_code_connection_failed);
        EXPECT_EQ(worker.pending(), 0);
    });
}

// A peer that sends nothing costs nothing until the deadline, which ends the
// job with ETIMEDOUT in the first pass after it, never before. "After" is
// bounded generously, as a loaded machine may hold either thread back for a
// while; a worker whose wait ignores the deadline is still caught.
TEST(TLSHandshakeWorker, SilentPeerTimesOutJustAfterItsDeadline) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    WorkerContexts contexts;
    const double limit = 0.3;
    TLSHandshakeWorker worker(limit);
    EXPECT_EQ(worker.timeoutNanos, 300'000'000);
    runOnLoop(net, [&]() -> Future<Void> {
        WorkerHandshake h(contexts.server, asio::ssl::stream_base::server);
        takeCapturedTraceEvents();
        Clock::time_point start = Clock::now();
        Future<int> outcome = submit(worker, h.job);
        EXPECT_EQ(worker.pending(), 1);
        // Timed where the worker completes the job (its count drops just
        // before the hand-off), so the network thread's own latency stays out.
        while (worker.pending() != 0 && secondsSince(start) < 10.0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto completed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        const int64_t late = completed.count() - h.job->deadline;
        EXPECT_GE(late, 0) << "completed before its deadline";
        EXPECT_LT(late, 1'000'000'000) << "completed " << late << " ns after its deadline";
        EXPECT_GE(secondsSince(start), limit);
        int code = co_await outcome;
        EXPECT_EQ(code, error_code_connection_failed);
        EXPECT_TRUE(isSystemError(h.job->result, ETIMEDOUT)) << h.job->result.message();
        EXPECT_EQ(worker.pending(), 0);

        auto events = eventsOfType("N2_AcceptHandshakeError");
        EXPECT_TRUE(eventsOfType("N2_ConnectHandshakeError").empty());
        if (events.size() == 1) {
            const auto& e = events[0];
            EXPECT_EQ(keyOrder(e, handshakeErrorKeys), handshakeErrorKeys);
            EXPECT_EQ(eventField(e, "Severity"), "20");
            EXPECT_EQ(eventField(e, "PeerAddr"), h.job->peer.toString());
            EXPECT_EQ(eventField(e, "PeerAddress"), h.job->peer.toString());
            EXPECT_EQ(eventField(e, "PeerEndPoint"), "127.0.0.1");
            EXPECT_EQ(eventField(e, "ErrorCode"), std::to_string(ETIMEDOUT));
            EXPECT_EQ(eventField(e, "ErrorMsg"), h.job->result.message());
            EXPECT_EQ(eventField(e, "BackgroundThread"), "1");
        } else {
            ADD_FAILURE() << events.size() << " N2_AcceptHandshakeError events";
        }
    });
}

// Cancelling a job ends that job alone: right after submission (queued or
// just taken) and while watched. Each event carries ECANCELED.
TEST(TLSHandshakeWorker, CancelEndsOnlyTheCancelledJob) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    WorkerContexts contexts;
    TLSHandshakeWorker worker(30.0);
    runOnLoop(net, [&]() -> Future<Void> {
        WorkerHandshake queued(contexts.server, asio::ssl::stream_base::server);
        WorkerHandshake watched(contexts.server, asio::ssl::stream_base::server);
        WorkerHandshake bystander(contexts.client, asio::ssl::stream_base::client);
        takeCapturedTraceEvents();
        Future<int> watchedOutcome = submit(worker, watched.job);
        Future<int> bystanderOutcome = submit(worker, bystander.job);
        co_await g_network->delay(0.1, TaskPriority::TimerWakeup);
        EXPECT_EQ(worker.pending(), 2);

        Clock::time_point start = Clock::now();
        Future<int> queuedOutcome = submit(worker, queued.job);
        worker.cancelJob(*queued.job);
        EXPECT_EQ(co_await queuedOutcome, error_code_connection_failed);
        EXPECT_TRUE(isSystemError(queued.job->result, ECANCELED)) << queued.job->result.message();

        worker.cancelJob(*watched.job);
        EXPECT_EQ(co_await watchedOutcome, error_code_connection_failed);
        EXPECT_TRUE(isSystemError(watched.job->result, ECANCELED)) << watched.job->result.message();
        EXPECT_LT(secondsSince(start), 5.0);

        co_await g_network->delay(0.1, TaskPriority::TimerWakeup);
        EXPECT_FALSE(bystanderOutcome.isReady());
        EXPECT_EQ(worker.pending(), 1);
        auto events = eventsOfType("N2_AcceptHandshakeError");
        EXPECT_EQ(events.size(), 2u);
        for (const auto& e : events)
            EXPECT_EQ(eventField(e, "ErrorCode"), std::to_string(ECANCELED));

        // The client-side event names the connect.
        worker.cancelJob(*bystander.job);
        EXPECT_EQ(co_await bystanderOutcome, error_code_connection_failed);
        auto connectEvents = eventsOfType("N2_ConnectHandshakeError");
        EXPECT_EQ(connectEvents.size(), 1u);
        for (const auto& e : connectEvents) {
            EXPECT_EQ(keyOrder(e, handshakeErrorKeys), handshakeErrorKeys);
            EXPECT_EQ(eventField(e, "ErrorCode"), std::to_string(ECANCELED));
        }
        EXPECT_EQ(worker.pending(), 0);
    });
}

// The destructor is the only way to stop a worker: it completes the jobs that
// are watched and those still queued, each once, with ECANCELED.
TEST(TLSHandshakeWorker, DestructorCompletesEveryJob) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    WorkerContexts contexts;
    runOnLoop(net, [&]() -> Future<Void> {
        std::deque<WorkerHandshake> handshakes;
        std::vector<Future<int>> outcomes;
        auto worker = std::make_unique<TLSHandshakeWorker>(30.0);
        for (int i = 0; i < 4; ++i) {
            handshakes.emplace_back(contexts.server, asio::ssl::stream_base::server);
            outcomes.push_back(submit(*worker, handshakes.back().job));
        }
        co_await g_network->delay(0.1, TaskPriority::TimerWakeup);
        // These may still be queued when the destructor runs.
        for (int i = 0; i < 4; ++i) {
            handshakes.emplace_back(contexts.client, asio::ssl::stream_base::client);
            outcomes.push_back(submit(*worker, handshakes.back().job));
        }
        EXPECT_EQ(worker->pending(), 8);
        worker.reset();
        for (size_t i = 0; i < outcomes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(co_await outcomes[i], error_code_connection_failed);
            EXPECT_TRUE(isSystemError(handshakes[i].job->result, ECANCELED)) << handshakes[i].job->result.message();
        }
    });
}

// Workers count their own jobs; the network thread picks the least loaded.
TEST(TLSHandshakeWorker, PendingCountsSubmittedJobsNotYetCompleted) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    WorkerContexts contexts;
    TLSHandshakeWorker first(30.0), second(30.0);
    runOnLoop(net, [&]() -> Future<Void> {
        std::deque<WorkerHandshake> handshakes;
        std::vector<Future<int>> outcomes;
        EXPECT_EQ(first.pending(), 0);
        EXPECT_EQ(second.pending(), 0);
        for (int i = 0; i < 3; ++i) {
            handshakes.emplace_back(contexts.server, asio::ssl::stream_base::server);
            outcomes.push_back(submit(i == 1 ? second : first, handshakes.back().job));
        }
        EXPECT_EQ(first.pending(), 2);
        EXPECT_EQ(second.pending(), 1);
        first.cancelJob(*handshakes[0].job);
        EXPECT_EQ(co_await outcomes[0], error_code_connection_failed);
        EXPECT_EQ(first.pending(), 1);
        EXPECT_EQ(second.pending(), 1);
        first.cancelJob(*handshakes[2].job);
        second.cancelJob(*handshakes[1].job);
        EXPECT_EQ(co_await outcomes[1], error_code_connection_failed);
        EXPECT_EQ(co_await outcomes[2], error_code_connection_failed);
        EXPECT_EQ(first.pending(), 0);
        EXPECT_EQ(second.pending(), 0);
    });
}

// How peers that fail or go away end a job: the stream's own error, and for
// the socket's errors the ones the connection counts as disconnects.
TEST(TLSHandshakeWorker, PeerFailuresAndEndingsCompleteWithTheirCause) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    WorkerContexts contexts;
    const Material& m = material();
    asio::ssl::context strangerPeer(asio::ssl::context::tls);
    configure(strangerPeer, m.ca.certPem, m.strangerClient.certPem, m.strangerClient.keyPem);
    asio::ssl::context clientPeer(asio::ssl::context::tls);
    configure(clientPeer, m.ca.certPem, m.client.certPem, m.client.keyPem);

    enum class Expect { Reset, Truncated, LibraryError };
    struct Case {
        const char* name;
        asio::ssl::context& peerContext;
        // Runs on the peer's thread with the peer's socket.
        void (*act)(asio::ssl::context&, tcp::socket&);
        Expect expect;
    };
    const auto resetAfterAPause = [](asio::ssl::context&, tcp::socket& s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
    };
    const Case cases[] = {
        { "silent peer resets while watched",
          clientPeer,
          resetAfterAPause,
          Expect::Reset },
        { "peer half-closes after its hello",
          clientPeer,
          [](asio::ssl::context& ctx, tcp::socket& s) {
              ManualPeer peer(ctx, asio::ssl::stream_base::client, s.native_handle());
              EXPECT_EQ(peer.step(), 0);
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              ::shutdown(s.native_handle(), SHUT_WR);
          },
          Expect::Truncated },
        // The end of stream before must not linger in what the worker's
        // next step reads through.
        { "next peer on the same worker resets while watched",
          clientPeer,
          resetAfterAPause,
          Expect::Reset },
        { "client certificate from an unknown authority",
          strangerPeer,
          [](asio::ssl::context& ctx, tcp::socket& s) {
              asio::ssl::stream<tcp::socket&> stream(s, ctx);
              boost::system::error_code ec;
              stream.handshake(asio::ssl::stream_base::client, ec);
              char byte;
              asio::read(stream, asio::buffer(&byte, 1), ec);
          },
          Expect::LibraryError },
    };
    TLSHandshakeWorker worker(10.0);
    runOnLoop(net, [&]() -> Future<Void> {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            WorkerHandshake h(contexts.server, asio::ssl::stream_base::server);
            takeCapturedTraceEvents();
            PeerThread peer([&] { c.act(c.peerContext, h.link.remote); });
            Clock::time_point start = Clock::now();
            EXPECT_EQ(co_await submit(worker, h.job), error_code_connection_failed);
            EXPECT_LT(secondsSince(start), 5.0);
            peer.join();
            const auto& r = h.job->result;
            switch (c.expect) {
            case Expect::Reset:
                EXPECT_TRUE(isSystemError(r, ECONNRESET)) << r.message();
                break;
            case Expect::Truncated:
                EXPECT_EQ(r, asio::ssl::error::stream_truncated) << r.message();
                break;
            case Expect::LibraryError:
                EXPECT_EQ(r.category(), asio::error::get_ssl_category()) << r.message();
                break;
            }
            auto events = eventsOfType("N2_AcceptHandshakeError");
            EXPECT_EQ(events.size(), 1u);
            for (const auto& e : events)
                EXPECT_EQ(eventField(e, "ErrorCode"), std::to_string(r.value()));
        }
    });
}

// A flight that does not fit the socket's send buffer goes out in pieces as
// a slowly reading client takes it: nothing of it is dropped.
TEST(TLSHandshakeWorker, ChainLargerThanTheSendBufferReachesASlowReader) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    WorkerContexts contexts;
    const Material& m = material();
    ASSERT_GT(m.bigChain.size(), 40000u);
    asio::ssl::context clientPeer(asio::ssl::context::tls);
    configure(clientPeer, m.ca.certPem, m.client.certPem, m.client.keyPem);
    TLSHandshakeWorker worker(20.0);
    runOnLoop(net, [&]() -> Future<Void> {
        WorkerHandshake h(contexts.bigServer, asio::ssl::stream_base::server, 4096);
        h.link.local.set_option(asio::socket_base::send_buffer_size(4096));
        bool peerDone = false;
        bool peerVerified = false;
        PeerThread peer([&] {
            ManualPeer client(clientPeer, asio::ssl::stream_base::client, h.link.remote.native_handle());
            peerDone = client.handshake(512, std::chrono::milliseconds(1));
            peerVerified = client.verifiedOtherSide();
        });
        EXPECT_EQ(co_await submit(worker, h.job), 0);
        EXPECT_FALSE(h.job->result) << h.job->result.message();
        peer.join();
        EXPECT_TRUE(peerDone);
        EXPECT_TRUE(peerVerified);
    });
}

// The warning names the peer and the queue; two large flights on one worker
// within a second give one event. The flights are awaited, not timed: the
// check is exact whenever both steps and their completions fit in a second,
// and on a machine too loaded for that a second event must still be a second
// later.
TEST(TLSHandshakeWorker, LargeFlightIsReportedOncePerSecondPerWorkerThread) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    WorkerContexts contexts;
    const Material& m = material();
    asio::ssl::context clientPeer(asio::ssl::context::tls);
    configure(clientPeer, m.ca.certPem, m.client.certPem, m.client.keyPem);
    TLSHandshakeWorker worker(20.0);
    runOnLoop(net, [&]() -> Future<Void> {
        // Clients that send their hello and then read nothing, through a small
        // receive window: the server's flight piles up in its send queue.
        std::deque<WorkerHandshake> handshakes;
        std::vector<Future<int>> outcomes;
        for (int i = 0; i < 2; ++i) {
            handshakes.emplace_back(contexts.bigServer, asio::ssl::stream_base::server, 4096);
            ManualPeer hello(clientPeer, asio::ssl::stream_base::client, handshakes.back().link.remote.native_handle());
            EXPECT_EQ(hello.step(), 0);
        }
        takeCapturedTraceEvents();
        const Clock::time_point submitted = Clock::now();
        for (auto& h : handshakes)
            outcomes.push_back(submit(worker, h.job));
        // Both flights are out once both send queues hold them.
        auto flightsQueued = [&] {
            for (auto& h : handshakes)
                if (platform::socketSendQueueBytes(h.link.local.native_handle()) < 8192)
                    return false;
            return true;
        };
        while (!flightsQueued() && secondsSince(submitted) < 60.0)
            co_await g_network->delay(0.005, TaskPriority::TimerWakeup);
        EXPECT_TRUE(flightsQueued());
        // A step warns before its job can complete: once both have, every
        // warning of theirs is in.
        for (auto& h : handshakes)
            worker.cancelJob(*h.job);
        for (auto& outcome : outcomes)
            EXPECT_EQ(co_await outcome, error_code_connection_failed);
        const bool withinASecond = secondsSince(submitted) < 1.0;
        std::vector<CapturedTraceEvent> events = eventsOfType("TLSHandshakeLargeFlight");
        if (withinASecond) {
            EXPECT_EQ(events.size(), 1u);
        } else {
            EXPECT_GE(events.size(), 1u);
            EXPECT_LE(events.size(), 2u);
            if (events.size() == 2u) {
                EXPECT_GE(std::stod(eventField(events[1], "Time")) - std::stod(eventField(events[0], "Time")), 0.9);
            }
        }
        // The worker steps the jobs in submission order.
        for (size_t i = 0; i < events.size() && i < handshakes.size(); ++i) {
            const CapturedTraceEvent& e = events[i];
            EXPECT_EQ(eventField(e, "Severity"), "30");
            // "Type" is the event's own field first, then the detail.
            EXPECT_EQ(keyOrder(e, { "PeerAddr", "Type", "SendQueueBytes", "SendBuffer" }),
                      (std::vector<std::string>{ "Type", "PeerAddr", "Type", "SendQueueBytes", "SendBuffer" }));
            EXPECT_EQ(valuesOf(e, "Type"), (std::vector<std::string>{ "TLSHandshakeLargeFlight", "Server" }));
            EXPECT_EQ(eventField(e, "PeerAddr"), handshakes[i].job->peer.toString());
            EXPECT_GE(std::stoi(eventField(e, "SendQueueBytes")), 8192);
            int sendBuffer = 0;
            socklen_t length = sizeof(sendBuffer);
            getsockopt(handshakes[i].link.local.native_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length);
            EXPECT_EQ(eventField(e, "SendBuffer"), std::to_string(sendBuffer));
        }
    });
}

// An exception out of a step (here from the verification callback) ends that
// job with EFAULT and leaves the worker serving.
TEST(TLSHandshakeWorker, ExceptionInAStepCompletesTheJobWithEFAULT) {
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_NET2(net);
    WorkerContexts contexts;
    const Material& m = material();
    asio::ssl::context clientPeer(asio::ssl::context::tls);
    configure(clientPeer, m.ca.certPem, m.client.certPem, m.client.keyPem);
    TLSHandshakeWorker worker(10.0);
    runOnLoop(net, [&]() -> Future<Void> {
        for (bool throws : { true, false }) {
            SCOPED_TRACE(throws ? "callback throws" : "then a healthy handshake");
            WorkerHandshake h(contexts.server, asio::ssl::stream_base::server);
            // Unwinding skips the library's release of the verification
            // context and of the peer's chain under check, so the test frees
            // both once the job is over.
            X509_STORE_CTX* abandoned = nullptr;
            if (throws)
                h.stream.set_verify_callback([&abandoned](bool, asio::ssl::verify_context& context) -> bool {
                    abandoned = context.native_handle();
                    throw std::runtime_error("callback failed");
                });
            PeerThread peer([&] {
                asio::ssl::stream<tcp::socket&> stream(h.link.remote, clientPeer);
                boost::system::error_code ec;
                stream.handshake(asio::ssl::stream_base::client, ec);
                char byte;
                asio::read(stream, asio::buffer(&byte, 1), ec);
            });
            int code = co_await submit(worker, h.job);
            if (throws) {
                EXPECT_EQ(code, error_code_connection_failed);
                EXPECT_TRUE(isSystemError(h.job->result, EFAULT)) << h.job->result.message();
            } else {
                EXPECT_EQ(code, 0);
            }
            // `done` has fired: the worker thread is through with the stream.
            if (abandoned != nullptr) {
                sk_X509_pop_free(X509_STORE_CTX_get0_untrusted(abandoned), X509_free);
                X509_STORE_CTX_free(abandoned);
            }
            h.link.local.close();
            peer.join();
        }
    });
}
