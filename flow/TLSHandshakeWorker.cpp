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
// directly through this BIO. In a handshake step a write the kernel takes only
// in part leaves the rest inside the TLS object, which sends it on the next
// step; a connection's calls queue the rest in its backlog instead. send()
// carries MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the
// process.

struct SocketBioState {
    int fd = -1;
    // errno of the last failed call that was not a would-block; the TLS library
    // reports it only as a "system call" failure.
    int lastErrno = 0;
    // A connection's queued output, which goes out before anything newer; null
    // in handshake steps.
    detail::OutputBacklog* backlog = nullptr;
    // The stream's own read side, whose buffered bytes come before the socket's.
    BIO* bufferedInput = nullptr;
    // Some bytes reached the kernel during the step.
    bool sentAny = false;
};

SocketBioState* stateOf(BIO* bio) {
    return static_cast<SocketBioState*>(BIO_get_data(bio));
}

bool isWouldBlockErrno(int number) {
    return number == EAGAIN || number == EWOULDBLOCK;
}

// send() without SIGPIPE, retried on EINTR: the bytes taken, or -1 with errno.
ssize_t sendSome(int fd, const void* data, size_t length) {
    for (;;) {
        ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR)
            return sent;
    }
}

constexpr size_t keptBacklogCapacity = 4096;

// Sends what waits in `backlog`. True when nothing is left; false when the
// kernel takes no more now, or with `failure` set to the errno of a failed send.
bool sendBacklog(int fd, detail::OutputBacklog& backlog, int& failure) {
    while (backlog.size() > 0) {
        ssize_t sent = sendSome(fd, backlog.bytes.data() + backlog.sent, backlog.size());
        if (sent < 0) {
            if (!isWouldBlockErrno(errno))
                failure = errno;
            return false;
        }
        backlog.sent += size_t(sent);
        backlog.sentTotal += uint64_t(sent);
    }
    // A connection keeps room for a record's tail, not for a past peak.
    if (backlog.bytes.capacity() > keptBacklogCapacity)
        std::vector<uint8_t>().swap(backlog.bytes);
    backlog.bytes.clear();
    backlog.sent = 0;
    return true;
}

// A connection's write: everything the TLS object hands over is taken, sent
// after what waits or queued behind it. The TLS object so never keeps a partly
// sent record, which the next write of its own (a key update's answer, from
// inside a read) would refuse as "bad length".
int queueBehindBacklog(SocketBioState& state, const char* data, size_t length) {
    detail::OutputBacklog& backlog = *state.backlog;
    int failure = 0;
    if (!sendBacklog(state.fd, backlog, failure) && failure != 0) {
        state.lastErrno = failure;
        return -1;
    }
    size_t taken = 0;
    if (backlog.size() == 0) {
        ssize_t sent = sendSome(state.fd, data, length);
        if (sent < 0) {
            if (!isWouldBlockErrno(errno)) {
                state.lastErrno = errno;
                return -1;
            }
            sent = 0;
        }
        taken = size_t(sent);
    }
    if (taken < length) {
        try {
            backlog.bytes.erase(backlog.bytes.begin(), backlog.bytes.begin() + ptrdiff_t(backlog.sent));
            backlog.sent = 0;
            backlog.bytes.insert(backlog.bytes.end(), data + taken, data + length);
        } catch (const std::bad_alloc&) {
            // Part of the record may be on the wire already: the stream is
            // broken either way, and the failure ends the connection.
            state.lastErrno = ENOMEM;
            return -1;
        }
    }
    return int(length);
}

int socketBioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    SocketBioState* state = stateOf(bio);
    if (state->backlog != nullptr)
        return queueBehindBacklog(*state, data, size_t(std::max(length, 0)));
    ssize_t sent = sendSome(state->fd, data, size_t(std::max(length, 0)));
    if (sent >= 0) {
        state->sentAny = state->sentAny || sent > 0;
        return int(sent);
    }
    if (isWouldBlockErrno(errno))
        BIO_set_retry_write(bio);
    else
        state->lastErrno = errno;
    return -1;
}

int socketBioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    SocketBioState* state = stateOf(bio);
    if (state->bufferedInput != nullptr && BIO_ctrl_pending(state->bufferedInput) > 0) {
        int got = BIO_read(state->bufferedInput, data, length);
        if (got > 0)
            return got;
    }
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
        if (isWouldBlockErrno(errno))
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
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "flow TLS socket");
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

// A new socket BIO; bad_alloc when the library cannot make one.
BIO* newSocketBio() {
    const BIO_METHOD* method = socketBioMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr)
        throw std::bad_alloc();
    return bio;
}

// Puts a socket BIO under the TLS object for one step and gives the stream its
// own transport back afterwards, so that outside a step (and after the job)
// the stream is exactly as Asio left it. The library keeps a buffered flight
// above the write BIO; it stays there across the exchange.
class SocketBioForStep {
public:
    // `bio` stays the caller's: each slot it fills takes a reference of its
    // own. `state` must outlive the step.
    SocketBioForStep(SSL* ssl, BIO* bio, SocketBioState& state) : ssl(ssl), bio(bio) {
        BIO_set_data(bio, &state);
        // Keep the stream's own BIOs alive while they are out of the slots.
        streamWrite = SSL_get_wbio(ssl);
        if (streamWrite != nullptr)
            BIO_up_ref(streamWrite);
        streamRead = SSL_get_rbio(ssl);
        if (streamRead != nullptr)
            BIO_up_ref(streamRead);
        state.bufferedInput = streamRead;
        BIO_up_ref(bio);
        SSL_set0_rbio(ssl, bio);
        BIO_up_ref(bio);
        SSL_set0_wbio(ssl, bio);
    }
    ~SocketBioForStep() {
        // Hands the references back; the socket BIO's go with the slots.
        SSL_set0_rbio(ssl, streamRead);
        SSL_set0_wbio(ssl, streamWrite);
        BIO_set_data(bio, nullptr);
    }
    SocketBioForStep(const SocketBioForStep&) = delete;
    SocketBioForStep& operator=(const SocketBioForStep&) = delete;

private:
    SSL* ssl;
    BIO* bio;
    BIO* streamRead = nullptr;
    BIO* streamWrite = nullptr;
};

// The outcome of one call on the TLS object (a handshake step, a read or a
// write), in the codes an Asio stream reports for the same events, so that the
// connection classifies failures alike: would block (EAGAIN), the library's
// error, the socket's error (ECONNRESET, EPIPE), the end of the stream after
// the peer's close_notify as end of file, and one without it as "stream
// truncated".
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

TLSSocketTransport::~TLSSocketTransport() {
    if (bio != nullptr)
        BIO_free(bio);
}

BIO* TLSSocketTransport::socketBio() {
    if (bio == nullptr)
        bio = newSocketBio();
    return bio;
}

void TLSSocketTransport::reset() noexcept {
    std::vector<uint8_t>().swap(backlog.bytes);
    backlog.sent = 0;
    recordInFlight = 0;
    readWantsWrite = false;
    writeWantsRead = false;
    readStarved = false;
}

bool TLSSocketTransport::hasBufferedInput(SSL* ssl) const {
    // Bytes read ahead may hold only part of a record: once a read found them
    // too few, only the socket can help.
    if (readStarved)
        return false;
    BIO* streamRead = SSL_get_rbio(ssl);
    return SSL_has_pending(ssl) == 1 || (streamRead != nullptr && BIO_ctrl_pending(streamRead) > 0);
}

template <class Call>
int TLSSocketTransport::callOverSocket(SSL* ssl, int fd, Call call, bool& wantWrite, boost::system::error_code& ec) {
    try {
        SocketBioState state;
        state.fd = fd;
        state.backlog = &backlog;
        ERR_clear_error();
        SocketBioForStep step(ssl, socketBio(), state);
        int result = call();
        if (result > 0)
            return result;
        // Inside the step: the library reads the retry flags of the BIOs in place.
        ec = stepOutcome(ssl, result, state.lastErrno, wantWrite);
        if (!ec)
            ec = boost::asio::ssl::error::unexpected_result;
    } catch (const std::bad_alloc&) {
        ERR_clear_error();
        ec = systemError(ENOMEM);
    }
    return 0;
}

size_t TLSSocketTransport::read(SSL* ssl, int fd, void* data, size_t length, boost::system::error_code& ec) {
    ec.clear();
    readWantsWrite = false;
    int failure = 0;
    if (!sendBacklog(fd, backlog, failure) && failure != 0) {
        ec = systemError(failure);
        return 0;
    }
    // Plaintext already decrypted is handed out whatever waits: reading it
    // writes nothing.
    if (backlog.size() >= maxBacklogBytes && SSL_pending(ssl) == 0) {
        readWantsWrite = true;
        ec = systemError(EAGAIN);
        return 0;
    }
    const int offered = int(std::min<size_t>(length, size_t(INT_MAX)));
    int result = callOverSocket(ssl, fd, [&] { return SSL_read(ssl, data, offered); }, readWantsWrite, ec);
    readStarved = result <= 0 && isWouldBlock(ec) && !readWantsWrite;
    return result > 0 ? size_t(result) : 0;
}

size_t TLSSocketTransport::write(SSL* ssl, int fd, const void* data, size_t length, boost::system::error_code& ec) {
    ec.clear();
    writeWantsRead = false;
    int failure = 0;
    bool drained = sendBacklog(fd, backlog, failure);
    // Output queued behind the record (a key update's answer) neither holds it
    // back nor, failing, takes back what the kernel took.
    if (recordInFlight > 0 && backlog.sentTotal >= recordEnd) {
        size_t written = recordInFlight;
        recordInFlight = 0;
        if (length < written) {
            // Fewer bytes than went out: the caller's chain no longer matches
            // the stream, as the library itself would report it.
            ec = boost::system::error_code(int(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_BAD_LENGTH)),
                                           boost::asio::error::get_ssl_category());
            return 0;
        }
        return written;
    }
    if (failure != 0) {
        ec = systemError(failure);
        return 0;
    }
    // A record waits until everything before it has gone out.
    if (!drained) {
        ec = systemError(EAGAIN);
        return 0;
    }
    const int offered = int(std::min<size_t>(length, size_t(INT_MAX)));
    bool wantWrite = false;
    int result = callOverSocket(ssl, fd, [&] { return SSL_write(ssl, data, offered); }, wantWrite, ec);
    if (result <= 0) {
        writeWantsRead = isWouldBlock(ec) && !wantWrite;
        return 0;
    }
    if (backlog.size() == 0)
        return size_t(result);
    recordInFlight = size_t(result);
    recordEnd = backlog.sentTotal + backlog.size();
    ec = systemError(EAGAIN);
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
    // The thread has ended: its step BIO is no one else's.
    if (stepBio != nullptr)
        BIO_free(stepBio);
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
    return sendQueueBytes >= largeFlightBytes && nowNanos - lastWarningNanos >= 1000000000;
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
    // Unknown after an exception: then the queue is read as after a send.
    bool sentAny = true;
    try {
        SSL* ssl = job.stream.native_handle();
        ERR_clear_error();
        // One BIO serves every step of this thread; each step hands its slot
        // references back, so only the thread's own reference is left after it.
        if (stepBio == nullptr)
            stepBio = newSocketBio();
        // Nothing the last job's step left in it counts for this one.
        BIO_clear_flags(stepBio, BIO_FLAGS_IN_EOF);
        BIO_clear_retry_flags(stepBio);
        // A flight of several records then costs one receive, not two for
        // each record. Whatever comes in behind the handshake stays in the TLS
        // object for the connection's first read, which hasBufferedInput sees.
        // Only for the step: a connection's write that reads (a TLS 1.2
        // renegotiation the peer asked for) must leave what follows the
        // handshake in the socket, where the waiting reader is told of it.
        SSL_set_read_ahead(ssl, 1);
        SocketBioState state;
        state.fd = job.fd;
        SocketBioForStep step(ssl, stepBio, state);
        int result = job.type == boost::asio::ssl::stream_base::server ? SSL_accept(ssl) : SSL_connect(ssl);
        SSL_set_read_ahead(ssl, 0);
        ec = stepOutcome(ssl, result, state.lastErrno, wantWrite);
        sentAny = state.sentAny;
    } catch (...) {
        ERR_clear_error();
        ec = systemError(EFAULT);
        wantWrite = false;
    }
    job.outputPending = wantWrite;

    // The kernel's queue only shrinks while nothing is sent: after a step that
    // sent nothing it is below the mark if it was at the last reading.
    if (!sentAny && !job.sendQueueAtMark)
        return !isWouldBlock(ec);
    int queued = platform::socketSendQueueBytes(job.fd);
    job.sendQueueAtMark = queued >= largeFlightBytes;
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
