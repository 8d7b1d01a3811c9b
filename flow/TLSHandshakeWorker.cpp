#include "flow/TLSHandshakeWorker.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/Trace.h"

namespace {

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

boost::system::error_code systemError(int number) {
    return boost::system::error_code(number, boost::system::system_category());
}

bool isWouldBlock(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() && (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK);
}

// Per worker thread: the large-flight warning is limited per thread.
thread_local int64_t lastLargeFlightWarning = 0;

// ---------------------------------------------------------------------------
// The socket as the TLS library sees it during one step.
//
// The stream's own transport is a memory pair that Asio drains into the socket
// with a write that, on a non-blocking socket, drops whatever the kernel did
// not take. So for the length of a step the TLS object talks to the socket
// directly through this BIO: a write the kernel takes only in part leaves the
// rest inside the TLS object, which sends it on the next step. send() carries
// MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the process.

struct SocketBioState {
    int fd = -1;
    // errno of the last failed call that was not a would-block; the TLS library
    // reports it only as a "system call" failure.
    int lastErrno = 0;
};

SocketBioState* stateOf(BIO* bio) {
    return static_cast<SocketBioState*>(BIO_get_data(bio));
}

int socketBioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    SocketBioState* state = stateOf(bio);
    for (;;) {
        ssize_t sent = ::send(state->fd, data, size_t(std::max(length, 0)), MSG_NOSIGNAL);
        if (sent >= 0)
            return int(sent);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        else
            state->lastErrno = errno;
        return -1;
    }
}

int socketBioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    SocketBioState* state = stateOf(bio);
    for (;;) {
        ssize_t got = ::recv(state->fd, data, size_t(std::max(length, 0)), 0);
        if (got > 0)
            return int(got);
        if (got == 0) {
            // The library tells an end of stream from a failure by BIO_eof.
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        else
            state->lastErrno = errno;
        return -1;
    }
}

long socketBioControl(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
        return 0;
    }
}

int socketBioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Built once; OpenSSL never frees a method that BIOs may still use.
const BIO_METHOD* socketBioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "flow handshake socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, socketBioWrite);
            BIO_meth_set_read(m, socketBioRead);
            BIO_meth_set_ctrl(m, socketBioControl);
            BIO_meth_set_create(m, socketBioCreate);
        }
        return m;
    }();
    return method;
}

// Puts the socket BIO under the TLS object for one step and gives the stream
// its own transport back afterwards, so that outside a step (and after the
// job) the stream is exactly as Asio left it. The library keeps a buffered
// flight above the write BIO; it stays there across the exchange.
class SocketBioForStep {
public:
    // `writeOnly`: only the write side is exchanged; reads keep whatever the
    // stream has buffered.
    SocketBioForStep(SSL* ssl, int fd, bool writeOnly = false) : ssl(ssl), writeOnly(writeOnly) {
        state.fd = fd;
        const BIO_METHOD* method = socketBioMethod();
        BIO* socketBio = method != nullptr ? BIO_new(method) : nullptr;
        if (socketBio == nullptr)
            throw std::bad_alloc();
        BIO_set_data(socketBio, &state);
        streamWrite = SSL_get_wbio(ssl);
        // Keep the stream's own BIOs alive while they are out of the slots.
        if (streamWrite != nullptr)
            BIO_up_ref(streamWrite);
        if (!writeOnly) {
            // One reference for each slot that takes it.
            BIO_up_ref(socketBio);
            streamRead = SSL_get_rbio(ssl);
            if (streamRead != nullptr)
                BIO_up_ref(streamRead);
            SSL_set0_rbio(ssl, socketBio);
        }
        SSL_set0_wbio(ssl, socketBio);
    }
    ~SocketBioForStep() {
        // Hands the references back; the socket BIO's go with the slots.
        if (!writeOnly)
            SSL_set0_rbio(ssl, streamRead);
        SSL_set0_wbio(ssl, streamWrite);
    }
    SocketBioForStep(const SocketBioForStep&) = delete;
    SocketBioForStep& operator=(const SocketBioForStep&) = delete;

    int lastErrno() const { return state.lastErrno; }

private:
    SSL* ssl;
    bool writeOnly;
    SocketBioState state;
    BIO* streamRead = nullptr;
    BIO* streamWrite = nullptr;
};

// The outcome of one handshake call, in the codes an Asio stream reports for
// the same events, so that the connection classifies failures alike: would
// block (EAGAIN), the library's error, the socket's error (ECONNRESET, EPIPE),
// and an end of stream in the middle of the handshake as "stream truncated".
boost::system::error_code stepOutcome(SSL* ssl, int result, int socketErrno, bool& wantWrite) {
    wantWrite = false;
    int sslError = SSL_get_error(ssl, result);
    unsigned long libraryError = ERR_get_error();
    ERR_clear_error();
    switch (sslError) {
    case SSL_ERROR_NONE:
        return {};
    case SSL_ERROR_WANT_READ:
        return systemError(EAGAIN);
    case SSL_ERROR_WANT_WRITE:
        wantWrite = true;
        return systemError(EAGAIN);
    case SSL_ERROR_ZERO_RETURN:
        return boost::asio::error::eof;
    case SSL_ERROR_SYSCALL:
        if (libraryError != 0)
            return boost::system::error_code(int(libraryError), boost::asio::error::get_ssl_category());
        if (socketErrno != 0)
            return systemError(socketErrno);
        return boost::asio::ssl::error::stream_truncated;
    case SSL_ERROR_SSL:
        if (ERR_GET_LIB(libraryError) == ERR_LIB_SSL && ERR_GET_REASON(libraryError) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return boost::asio::ssl::error::stream_truncated;
        return boost::system::error_code(int(libraryError), boost::asio::error::get_ssl_category());
    default:
        return boost::asio::ssl::error::unexpected_result;
    }
}

} // namespace

size_t writeTLSToSocket(SSL* ssl, int fd, const void* data, size_t length, boost::system::error_code& ec) {
    ec.clear();
    const int offered = int(std::min<size_t>(length, size_t(INT_MAX)));
    try {
        ERR_clear_error();
        SocketBioForStep transport(ssl, fd, true);
        int result = SSL_write(ssl, data, offered);
        if (result > 0)
            return size_t(result);
        bool wantWrite = false;
        ec = stepOutcome(ssl, result, transport.lastErrno(), wantWrite);
        if (!ec)
            ec = boost::asio::ssl::error::unexpected_result;
    } catch (const std::bad_alloc&) {
        ERR_clear_error();
        ec = systemError(ENOMEM);
    }
    return 0;
}

TLSHandshakeJob::TLSHandshakeJob(Stream& stream, boost::asio::ssl::stream_base::handshake_type type, NetworkAddress peer)
  : stream(stream), type(type), peer(peer), fd(stream.next_layer().native_handle()) {}

int TLSHandshakeWorker::threadStackSize() {
    int size = FLOW_KNOBS->TLS_HANDSHAKE_THREAD_STACKSIZE;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Instrumented frames with their red zones are several times larger.
    size = std::max(size, 1 << 20);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    size = std::max(size, 1 << 20);
#endif
#endif
    return size;
}

TLSHandshakeWorker::TLSHandshakeWorker(double timeoutSeconds)
  : timeoutNanos(static_cast<int64_t>(timeoutSeconds * 1e9)), thread() {
    // The poller member was made first; a failure there left no thread.
    readyJobs.reserve(platform::ReadinessPoller::maxEventsPerWait);
    thread = startThread(&TLSHandshakeWorker::threadMain, this, threadStackSize(), "ryx-tls-hshake");
}

TLSHandshakeWorker::~TLSHandshakeWorker() {
    // Release: the thread sees the flag after the wake-up's wait returns.
    stopping.store(true, std::memory_order_release);
    poller.wake();
    waitThread(thread);
    std::lock_guard<std::mutex> lock(incomingLock);
    incoming.clear();
}

void* TLSHandshakeWorker::threadMain(void* worker) {
    auto* self = static_cast<TLSHandshakeWorker*>(worker);
    try {
        self->run();
    } catch (...) {
        // Only a container allocation can fail here (every job step and
        // completion catches its own); still finish what the thread knows of
        // rather than strand the network thread's waiters.
        self->stopPath();
    }
    return nullptr;
}

void TLSHandshakeWorker::submitJob(std::shared_ptr<TLSHandshakeJob> job) {
    job->worker = this;
    // Relaxed: a load figure for choosing a worker; no data is published by it.
    pendingJobs.fetch_add(1, std::memory_order_relaxed);
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(incomingLock);
        job->deadline = steadyNanos() + timeoutNanos;
        wasEmpty = incoming.empty();
        incoming.push_back(std::move(job));
    }
    // A non-empty list was signalled already and not yet taken.
    if (wasEmpty)
        poller.wake();
}

void TLSHandshakeWorker::cancelJob(TLSHandshakeJob& job) {
    // Release on both: the thread exchanges `cancelRequested` with acquire and
    // then must see the job's flag.
    job.cancelled.store(true, std::memory_order_release);
    cancelRequested.store(true, std::memory_order_release);
    poller.wake();
}

int TLSHandshakeWorker::waitMillisecondsUntil(int64_t deadlineNanos, int64_t nowNanos) {
    int64_t remaining;
    if (__builtin_sub_overflow(deadlineNanos, nowNanos, &remaining))
        return deadlineNanos > nowNanos ? INT_MAX : 0;
    if (remaining <= 0)
        return 0;
    int64_t millis = remaining / 1000000 + (remaining % 1000000 != 0 ? 1 : 0);
    return int(std::min<int64_t>(millis, INT_MAX));
}

int TLSHandshakeWorker::waitMillisecondsUntil(std::optional<int64_t> deadlineNanos, int64_t nowNanos) {
    return deadlineNanos ? waitMillisecondsUntil(*deadlineNanos, nowNanos) : -1;
}

bool TLSHandshakeWorker::largeFlightWarningDue(int sendQueueBytes, int64_t nowNanos, int64_t lastWarningNanos) {
    return sendQueueBytes >= 8192 && nowNanos - lastWarningNanos >= 1000000000;
}

int TLSHandshakeWorker::watchFor(TLSHandshakeJob& job) {
    return poller.watch(job.fd,
                        &job,
                        job.outputPending ? platform::ReadinessPoller::Interest::Write
                                          : platform::ReadinessPoller::Interest::Read);
}

void TLSHandshakeWorker::run() {
    setThreadPriority(10);
    while (!stopping.load(std::memory_order_acquire)) {
        {
            std::lock_guard<std::mutex> lock(incomingLock);
            incoming.swap(batch);
        }
        // Each reference is handed on (completed or moved into the list) and
        // left empty, so that nothing is completed twice on the stop path.
        for (auto& job : batch) {
            boost::system::error_code ec;
            if (advanceHandshake(*job, ec)) {
                completeJob(*job, ec);
                job.reset();
                continue;
            }
            int refused = watchFor(*job);
            if (refused != 0) {
                completeJob(*job, systemError(refused));
                job.reset();
                continue;
            }
            try {
                inProgress.push_back(job);
            } catch (const std::bad_alloc&) {
                poller.unwatch(job->fd);
                completeJob(*job, systemError(ENOMEM));
                job.reset();
                continue;
            }
            job->listPosition = std::prev(inProgress.end());
            job->inList = true;
            job.reset();
        }
        // Clear keeps the storage, which goes back to `incoming` next pass.
        batch.clear();

        std::optional<int64_t> frontDeadline;
        if (!inProgress.empty())
            frontDeadline = inProgress.front()->deadline;
        readyJobs.clear();
        poller.wait(waitMillisecondsUntil(frontDeadline, steadyNanos()), readyJobs);

        for (void* tag : readyJobs) {
            auto& job = *static_cast<TLSHandshakeJob*>(tag);
            boost::system::error_code ec;
            bool wasWaitingToWrite = job.outputPending;
            if (advanceHandshake(job, ec)) {
                finishWatched(job.listPosition, ec);
            } else if (job.outputPending != wasWaitingToWrite) {
                int refused = watchFor(job);
                if (refused != 0)
                    finishWatched(job.listPosition, systemError(refused));
            }
        }

        // Acquire pairs with cancelJob's releases; a cancellation during the
        // walk sets the flag again and its wake-up ends the next wait at once.
        if (cancelRequested.exchange(false, std::memory_order_acq_rel) && !inProgress.empty()) {
            for (auto position = inProgress.begin(); position != inProgress.end();) {
                auto next = std::next(position);
                if ((*position)->cancelled.load(std::memory_order_acquire))
                    finishWatched(position, systemError(ECANCELED));
                position = next;
            }
        }

        // The list is in deadline order: every job has the same time limit
        // and entered it in submission order.
        int64_t now = steadyNanos();
        while (!inProgress.empty() && inProgress.front()->deadline <= now)
            finishWatched(inProgress.begin(), systemError(ETIMEDOUT));
    }
    stopPath();
}

void TLSHandshakeWorker::stopPath() {
    while (!inProgress.empty())
        finishWatched(inProgress.begin(), systemError(ECANCELED));
    for (auto& job : batch) {
        if (job)
            completeJob(*job, systemError(ECANCELED));
    }
    batch.clear();
    // Taken out under the lock and completed outside it: completing traces
    // and hands off, and no other lock is taken while this one is held.
    std::vector<std::shared_ptr<TLSHandshakeJob>> left;
    {
        std::lock_guard<std::mutex> lock(incomingLock);
        left.swap(incoming);
    }
    for (auto& job : left)
        completeJob(*job, systemError(ECANCELED));
    std::vector<std::shared_ptr<TLSHandshakeJob>>().swap(batch);
    std::vector<void*>().swap(readyJobs);
}

void TLSHandshakeWorker::finishWatched(std::list<std::shared_ptr<TLSHandshakeJob>>::iterator position,
                                       const boost::system::error_code& ec) {
    // Keep the job alive through its completion, then let the list go of it.
    std::shared_ptr<TLSHandshakeJob> job = std::move(*position);
    // Unwatch first: once `done` fires, the connection may close the socket and
    // its number may be reused.
    poller.unwatch(job->fd);
    job->inList = false;
    inProgress.erase(position);
    completeJob(*job, ec);
}

bool TLSHandshakeWorker::advanceHandshake(TLSHandshakeJob& job, boost::system::error_code& ec) {
    if (job.cancelled.load(std::memory_order_acquire)) {
        ec = systemError(ECANCELED);
        return true;
    }
    bool wantWrite = false;
    try {
        SSL* ssl = job.stream.native_handle();
        ERR_clear_error();
        SocketBioForStep transport(ssl, job.fd);
        int result = job.type == boost::asio::ssl::stream_base::server ? SSL_accept(ssl) : SSL_connect(ssl);
        ec = stepOutcome(ssl, result, transport.lastErrno(), wantWrite);
    } catch (...) {
        ERR_clear_error();
        ec = systemError(EFAULT);
        wantWrite = false;
    }
    job.outputPending = wantWrite;

    int queued = platform::socketSendQueueBytes(job.fd);
    int64_t now = steadyNanos();
    if (largeFlightWarningDue(queued, now, lastLargeFlightWarning)) {
        lastLargeFlightWarning = now;
        int sendBuffer = 0;
        socklen_t length = sizeof(sendBuffer);
        if (getsockopt(job.fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length) != 0)
            sendBuffer = 0;
        try {
            TraceEvent(SevWarnAlways, "TLSHandshakeLargeFlight")
                .detail("PeerAddr", job.peer)
                .detail("Type", job.type == boost::asio::ssl::stream_base::server ? "Server" : "Client")
                .detail("SendQueueBytes", queued)
                .detail("SendBuffer", sendBuffer);
        } catch (...) {
            // A warning that cannot be written is not worth the job.
        }
    }
    return !isWouldBlock(ec);
}

void TLSHandshakeWorker::completeJob(TLSHandshakeJob& job, const boost::system::error_code& ec) {
    if (ec) {
        try {
            boost::system::error_code endpointError;
            auto endpoint = job.stream.next_layer().remote_endpoint(endpointError);
            std::string peerEndPoint = endpointError ? "0.0.0.0" : endpoint.address().to_string();
            bool server = job.type == boost::asio::ssl::stream_base::server;
            TraceEvent(SevWarn, server ? AuditedEvent("N2_AcceptHandshakeError") : AuditedEvent("N2_ConnectHandshakeError"))
                .detail("PeerAddr", job.peer)
                .detail("PeerAddress", job.peer)
                .detail("PeerEndPoint", peerEndPoint)
                .detail("ErrorCode", ec.value())
                .detail("ErrorMsg", ec.message())
                .detail("BackgroundThread", true);
        } catch (...) {
            // The outcome still goes back; only its event is lost.
        }
        job.result = ec;
    }
    // Relaxed: see submitJob. The hand-off below orders everything the job
    // holds for the network thread.
    pendingJobs.fetch_sub(1, std::memory_order_relaxed);
    try {
        if (ec)
            job.done.sendError(connection_failed());
        else
            job.done.send(Void());
    } catch (...) {
        // Sent once per job; a failed hand-off leaves the promise to break
        // when the job goes.
    }
}
