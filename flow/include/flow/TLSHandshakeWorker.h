// Non-blocking TLS handshake workers: one thread drives many handshakes on
// non-blocking sockets, advancing each whenever its socket is ready, and hands
// every outcome back to the network thread through the job's `done`.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "flow/Platform.h"
#include "flow/ThreadHelper.h"
#include "flow/network.h"

class TLSHandshakeWorker;

namespace detail {

// Encrypted bytes the kernel has not taken yet: those from `sent` on, oldest
// first.
struct OutputBacklog {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    // Every byte the kernel took from here, for telling where a record ends.
    uint64_t sentTotal = 0;
    size_t size() const { return bytes.size() - sent; }
};

} // namespace detail

// The byte traffic of a TLS connection after its handshake, between the TLS
// object and the non-blocking socket directly: the stream's own transport is a
// memory pair that Asio drains with a write that drops what the kernel did not
// take. Reads and writes go through one socket transport, so a read that must
// write (the answer to a key update the peer asked for) can. Encrypted bytes
// the kernel does not take wait here and go out, in order, before anything
// newer: the TLS object never keeps a partly sent record of its own, which a
// write from inside a read would trip over. Outside these calls the stream is
// as Asio left it. One owner; not shared between threads.
class TLSSocketTransport {
public:
    // While this much output waits, reads stop until the socket takes some, so
    // a peer that asks for answers and never reads cannot grow it further.
    static constexpr size_t maxBacklogBytes = 16384;

    TLSSocketTransport() = default;
    ~TLSSocketTransport();
    TLSSocketTransport(const TLSSocketTransport&) = delete;
    TLSSocketTransport& operator=(const TLSSocketTransport&) = delete;

    // One TLS read of at most `length` bytes on `ssl` from the socket `fd`,
    // after sending what waits; bytes the stream's own transport still buffers
    // (left by a handshake Asio ran) come first. Returns the bytes read, or 0
    // with `ec`: EAGAIN when nothing can be read now (readWaitsForWrite() tells
    // which readiness to wait for), Asio's end-of-file error after the peer's
    // close_notify, stream truncated for an end of stream without it, or the
    // socket's or the TLS library's error.
    size_t read(SSL* ssl, int fd, void* data, size_t length, boost::system::error_code& ec);
    // One TLS write of `length` bytes (at least 1) on `ssl` to the socket `fd`,
    // after sending what waits. Returns the bytes written once their record
    // has reached the kernel. When the kernel takes the record only in part, 0
    // with EAGAIN; the caller offers the same bytes again, and once the rest
    // has gone out that call returns their count without writing them again.
    // Otherwise 0 with `ec` as for read (EAGAIN also when a handshake the peer
    // started must receive first: see writeWaitsForRead()).
    size_t write(SSL* ssl, int fd, const void* data, size_t length, boost::system::error_code& ec);

    // The last read stopped until the socket takes output.
    bool readWaitsForWrite() const { return readWantsWrite; }
    // The last write stopped until the peer's handshake records arrive.
    bool writeWaitsForRead() const { return writeWantsRead; }
    // A read may find bytes without waiting for the socket: plaintext or
    // records the TLS object holds, or input the stream's own transport
    // buffered; not after a read that found what was held too little.
    bool hasBufferedInput(SSL* ssl) const;
    size_t backlogBytes() const { return backlog.size(); }
    // Forgets what waits: the socket is closing.
    void reset() noexcept;

private:
    BIO* socketBio();
    // One call on the TLS object with the socket BIO in place: its result when
    // positive, else 0 with `ec` (and `wantWrite` when it stopped to send).
    template <class Call>
    int callOverSocket(SSL* ssl, int fd, Call call, bool& wantWrite, boost::system::error_code& ec);

    detail::OutputBacklog backlog;
    // Plaintext bytes of a record whose encrypted tail still waits in
    // `backlog`, reported by a later write once the kernel has taken the
    // backlog up to `recordEnd` (in sentTotal's count).
    size_t recordInFlight = 0;
    uint64_t recordEnd = 0;
    bool readWantsWrite = false;
    bool writeWantsRead = false;
    // The last read stopped for want of the socket's input.
    bool readStarved = false;
    // Made on first use, kept for the connection's life.
    BIO* bio = nullptr;
};

// One handshake handed to a worker. Shared by the connection and, while the
// worker knows of it, by the worker. Between `submitJob` and `done` firing only
// the worker thread touches the stream and its socket.
struct TLSHandshakeJob {
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

    // Network thread. Reads the socket's descriptor now.
    TLSHandshakeJob(Stream& stream, boost::asio::ssl::stream_base::handshake_type type, NetworkAddress peer);
    TLSHandshakeJob(const TLSHandshakeJob&) = delete;
    TLSHandshakeJob& operator=(const TLSHandshakeJob&) = delete;

    Stream& stream;
    boost::asio::ssl::stream_base::handshake_type type;
    // Only for trace events.
    NetworkAddress peer;
    int fd;
    // Steady-clock nanoseconds; 0 until submitted.
    int64_t deadline = 0;
    // Empty unless the handshake failed; written before `done` completes and
    // read on the network thread only after it fired there.
    boost::system::error_code result;
    std::atomic<bool> cancelled{ false };
    TLSHandshakeWorker* worker = nullptr;
    // The job's node in the worker's in-progress list; worker thread only.
    std::list<std::shared_ptr<TLSHandshakeJob>>::iterator listPosition;
    bool inList = false;
    // Worker thread only: the last step stopped with part of a flight still
    // unsent, so the socket is watched for writability rather than input.
    bool outputPending = false;
    // Worker thread only: the last reading of the socket's send queue was at
    // the large-flight mark or above.
    bool sendQueueAtMark = false;
    ThreadReturnPromise<Void> done;
};

class TLSHandshakeWorker {
public:
    // Starts the thread ("ryx-tls-hshake", TLS_HANDSHAKE_THREAD_STACKSIZE).
    // `timeoutSeconds` is every job's time limit. Throws the poller's
    // platform_error, with no thread started, when the poller cannot be made.
    explicit TLSHandshakeWorker(double timeoutSeconds);
    // Stops the thread after it completed every job it knows of with ECANCELED.
    ~TLSHandshakeWorker();
    TLSHandshakeWorker(const TLSHandshakeWorker&) = delete;
    TLSHandshakeWorker& operator=(const TLSHandshakeWorker&) = delete;

    // Network thread.
    void submitJob(std::shared_ptr<TLSHandshakeJob> job);
    // Network thread. Returns at once; the job completes later with ECANCELED
    // unless it finishes first.
    void cancelJob(TLSHandshakeJob& job);

    // Submitted and not yet completed; any thread.
    int pending() const { return pendingJobs.load(std::memory_order_acquire); }

    // The wait before the front deadline, in whole milliseconds rounded up;
    // 0 for a deadline already passed; capped at INT_MAX. Without a deadline
    // (nothing watched) -1, which waits without limit.
    static int waitMillisecondsUntil(int64_t deadlineNanos, int64_t nowNanos);
    static int waitMillisecondsUntil(std::optional<int64_t> deadlineNanos, int64_t nowNanos);

    // Whether a step that left `sendQueueBytes` queued on its socket warrants
    // a "TLSHandshakeLargeFlight" event, given the thread's last one (0 for
    // none): 8192 bytes or more, and a second or more since the last.
    static bool largeFlightWarningDue(int sendQueueBytes, int64_t nowNanos, int64_t lastWarningNanos);
    static constexpr int largeFlightBytes = 8192;

    // The stack a worker thread gets: the knob TLS_HANDSHAKE_THREAD_STACKSIZE,
    // raised only in sanitizer builds, whose instrumented frames outgrow it.
    static int threadStackSize();

    const int64_t timeoutNanos;

private:
    static void* threadMain(void* worker);
    void run();
    // One handshake step: true when the job is finished (outcome in `ec`),
    // false when it must wait for its socket.
    bool advanceHandshake(TLSHandshakeJob& job, boost::system::error_code& ec);
    void completeJob(TLSHandshakeJob& job, const boost::system::error_code& ec);
    // Worker thread: unwatch, complete, and drop from `inProgress`.
    void finishWatched(std::list<std::shared_ptr<TLSHandshakeJob>>::iterator position,
                       const boost::system::error_code& ec);
    // Worker thread: watches an unfinished job's socket for what its last step
    // waits on; 0 or the poller's errno.
    int watchFor(TLSHandshakeJob& job);
    // Worker thread: completes every job it still knows of with ECANCELED.
    void stopPath();

    platform::ReadinessPoller poller;
    std::atomic<int> pendingJobs{ 0 };
    std::atomic<bool> cancelRequested{ false };
    std::atomic<bool> stopping{ false };
    std::mutex incomingLock;
    std::vector<std::shared_ptr<TLSHandshakeJob>> incoming;
    // Worker thread only.
    std::list<std::shared_ptr<TLSHandshakeJob>> inProgress;
    std::vector<std::shared_ptr<TLSHandshakeJob>> batch;
    std::vector<void*> readyJobs;
    // Worker thread only (freed by the destructor once the thread ended): the
    // socket BIO every handshake step of this thread puts under its stream.
    BIO* stepBio = nullptr;
    THREAD_HANDLE thread;
};
