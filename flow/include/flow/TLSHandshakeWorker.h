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

// One TLS write of `length` bytes at `data` on `ssl`, sent straight to the
// socket `fd`. A record the kernel takes only in part stays inside the TLS
// object and goes out first on the next call, which must offer the same bytes
// again; the stream's own transport would drop the rest and corrupt the
// stream. Returns the bytes written, or 0 with `ec` set (EAGAIN when the
// socket cannot take more now). Reads are not affected.
size_t writeTLSToSocket(SSL* ssl, int fd, const void* data, size_t length, boost::system::error_code& ec);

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
    THREAD_HANDLE thread;
};
