#pragma once

// Net2: the process's network. One instance per process, made by newNet2() and
// never destroyed. It runs every coroutine, timer and future callback of the
// process on the thread that calls run() (the network thread), polls a
// Boost.Asio io_context for I/O and sleeps on it when nothing is due.
//
// Threads: everything belongs to the network thread (before run(), to the
// thread that will call it), except what a member's comment says any thread
// may call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "flow/FastAlloc.h"
#include "flow/IThreadPool.h"
#include "flow/SimpleCounter.h"
#include "flow/TDMetric.h"
#include "flow/TLSConfig.h"
#include "flow/TLSHandshakeWorker.h"
#include "flow/FaultInjection.h"
#include "flow/TaskQueue.h"
#include "flow/flow.h"
#include "flow/genericactors.h"
#include "flow/network.h"

// When non-zero, a stack address: a yield check made deeper than it (its own
// frame lies below it) yields. Nothing in the runtime sets it.
extern intptr_t g_stackYieldLimit;

namespace N2 {

class Net2;

using SSLContextRef = Reference<ReferencedObject<boost::asio::ssl::context>>;

// The Boost.Asio side of the loop: I/O completions, a bounded blocking wait,
// and a wake-up that any thread may send.
class ASIOReactor {
public:
    explicit ASIOReactor(Net2* network);
    ASIOReactor(const ASIOReactor&) = delete;
    ASIOReactor& operator=(const ASIOReactor&) = delete;
    ~ASIOReactor();

    // Network thread. Waits at most `sleepTime` seconds for a handler or a
    // wake(), honouring BUSY_WAIT_THRESHOLD (the last part of a wait spins) and
    // REACTOR_FLAGS (4: never block; 8: do not give up the processor on a
    // short wait). Boost.Asio failures leave as boost::system::system_error.
    void sleep(double sleepTime);
    // Network thread. Runs the handlers that are ready now, without blocking,
    // for about `reactSlice` at most: a burst of completions must not hold
    // ready tasks back. It also stops, once a handler has run, when the
    // time-stamp counter has reached `tscDeadline`: a poll between tasks ends
    // with the pass's slice. Handlers left over run at the next call, and
    // handlersMayRemain() keeps the loop from sleeping until then.
    void react(int64_t tscDeadline = std::numeric_limits<int64_t>::max());
    // Network thread. The last react() ended its slice with handlers possibly
    // still ready: the loop must poll again before it may sleep.
    bool handlersMayRemain() const noexcept { return sliceEnded; }
    // Any thread. Ends a sleep in progress, or makes the next one return.
    void wake();

    static void nullWaitHandler(const boost::system::error_code&) {}
    static void nullCompletionHandler() {}

    boost::asio::io_context asioContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard;
    Net2* network;
    // Bounds a blocking wait. A steady timer: a wall-clock one would hold a
    // sleep back by as much as the clock is stepped back.
    boost::asio::steady_timer wakeTimer;

    // Seconds of handlers one react() runs before it leaves the rest. With
    // the task slice after it (TSC_YIELD_TIME, about half a millisecond at
    // 2 GHz) a fully loaded pass stays within about a millisecond; handlers
    // that keep becoming ready (a peer answering each reply at once) would
    // otherwise hold a poll to its bound on every pass.
    static constexpr double reactSlice = 0.00025;

private:
    bool sliceEnded = false;
};

// The thread that runs a Net2's loop has it here; null on every other thread.
// Set by run() and never reset.
extern thread_local Net2* thread_network;

// ---- Name lookups off the network thread ----------------------------------

// What a lookup answers: an error, or the entries in order.
struct ResolvedEntries {
    boost::system::error_code error;
    std::vector<boost::asio::ip::tcp::endpoint> entries;
};

// Looks a host and a service up, blocking the calling thread.
using LookupFunction = ResolvedEntries (*)(const std::string& host, const std::string& service);

// The system resolver's answer for the host and the service as given: any
// family, stream sockets, TCP, no flags. Blocks the calling thread for the
// whole lookup; any thread. A failed lookup is an answer with an error; only
// a failure to set the lookup up (memory, a resource of the C library)
// throws, as std::bad_alloc or boost::system::system_error.
ResolvedEntries systemLookup(const std::string& host, const std::string& service);

// Runs a network's lookups on threads of its own, at most `maxThreads`,
// started one at a time when a lookup finds none idle. A lookup stuck in the
// resolver (a DNS server that never answers) therefore holds back no other
// while a thread is left. Each answer goes back through `ioContext`: a posted
// handler sends it on the thread that runs the context.
//
// Threads: the members belong to the thread that runs `ioContext` (the
// network thread). The pool's threads touch only the shared queue, under its
// mutex, and the lookup each one runs; a lookup's promise is created,
// answered and destroyed on the network thread only.
class ResolverPool {
    // The queue and the lookups in it; shared with the pool's threads, the
    // handlers posted into the context and the tickets.
    struct State;

public:
    // Cancels its lookup when destroyed: one still queued is dropped (its
    // promise breaks), one already running or answered is delivered as
    // usual. Stays valid after the pool is gone.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { cancel(); }
        void cancel() noexcept;

    private:
        friend class ResolverPool;
        std::shared_ptr<State> state;
        uint64_t id = 0;
    };

    // A few: each lookup stuck in the resolver holds one for as long as the
    // resolver's own time-out.
    static constexpr size_t defaultMaxThreads = 4;

    // `ioContext` must outlive the pool. Starts no thread yet.
    explicit ResolverPool(boost::asio::io_context& ioContext, size_t maxThreads = defaultMaxThreads);
    ResolverPool(const ResolverPool&) = delete;
    ResolverPool& operator=(const ResolverPool&) = delete;
    // Stops taking lookups, drops the queued ones (their promises break here),
    // waits for the running ones to return and joins every thread: nothing
    // is posted into the context afterwards.
    ~ResolverPool();

    // Queues a lookup of `host` and `service` by `lookup`; `answer` gets its
    // result on the network thread. Throws lookup_failed when no pool thread
    // exists and none can be started.
    [[nodiscard]] Ticket start(std::string host,
                               std::string service,
                               LookupFunction lookup,
                               Promise<ResolvedEntries> answer);
    // Threads started so far; never more than the maximum, never fewer later.
    size_t threadCount() const { return threads.size(); }

private:
    static void threadMain(std::shared_ptr<State> state);

    std::shared_ptr<State> state;
    size_t maxThreads;
    std::vector<std::thread> threads;
    uint64_t nextId = 1;
};

class Net2 final : public INetwork, public INetworkConnections {
public:
    // One unit of work: running it sends Void to the promise.
    struct PromiseTask final : FastAllocated<PromiseTask> {
        Promise<Void> promise;
        PromiseTask() = default;
        explicit PromiseTask(Promise<Void>&& promise) noexcept : promise(std::move(promise)) {}
    };

    // Use newNet2().
    Net2(const TLSConfig& tlsConfig, bool useThreadPool, bool useMetrics);
    Net2(const Net2&) = delete;
    Net2& operator=(const Net2&) = delete;

    // Network thread unless marked.

    // The monotonic time read after this pass's reactor poll (the time of
    // construction before run()). Any thread.
    double now() const override { return currentTime.load(std::memory_order_relaxed); }
    // Wall-clock and monotonic seconds. Any thread.
    double timer() override;
    double timer_monotonic() override;
    Future<Void> delay(double seconds, TaskPriority taskID) override;
    Future<Void> orderedDelay(double seconds, TaskPriority taskID) override { return delay(seconds, taskID); }
    Future<Void> yield(TaskPriority taskID) override;
    bool check_yield(TaskPriority taskID) override;
    TaskPriority getCurrentTask() const override { return currentTaskID; }
    void setCurrentTask(TaskPriority taskID) override;
    void* global(int id) const override;
    // Throws internal_error for an id of 24 or more, even with assertions
    // silenced.
    void setGlobal(size_t id, void* value) override;
    // Any thread. On the network thread: stopped from now on, ready tasks and
    // timers are dropped unrun (their waiters never resume), the pass ends
    // and run() returns. Elsewhere (and before run()): handed to the network
    // thread at MainThreadHandoff.
    void stop() override;
    // Any thread. Runs `fn` on the network thread when run() ends, after the
    // callbacks added before it. Dropped when the network has stopped.
    void addStopCallback(std::function<void()> fn) override;
    bool isSimulated() const override { return false; }
    // Any thread.
    bool isOnMainThread() const override { return thread_network == this; }
    // Any thread, before, during and after run(). Dropped (the signal stays
    // with the caller) once the network has stopped.
    void onMainThread(Promise<Void>&& signal, TaskPriority taskID) override;
    // Any thread.
    THREAD_HANDLE startThread(void* (*func)(void*), void* arg, int stackSize, const char* name) override;
    // Runs the loop on the calling thread until stop(); once per network.
    void run() override;
    const TLSConfig& getTLSConfig() const override { return tlsConfig; }
    void getDiskBytes(const std::string& directory, int64_t& free, int64_t& total) override;
    // Any thread. True to the first caller only (run() counts as one).
    bool checkRunnable() override;
    // Names the loop's metric handles "Net2.*" (carrying their values over);
    // nothing in the runtime calls it.
    void initMetrics() override;
    // Raises the TLS stage to `target`; a lower or equal target does nothing.
    // First use loads the material, configures a new SSL context, builds the
    // policy, publishes both only once all three succeeded, and starts the
    // certificate reloader. Connect and Listen then start handshake threads up
    // to TLS_CLIENT_HANDSHAKE_THREADS / TLS_SERVER_HANDSHAKE_THREADS in total:
    // non-blocking workers, or threads of the blocking pool. Throws the Error
    // of a failed first use (after "Net2TLSInitError"); the next call retries.
    // internal_error when TLS_HANDSHAKE_NONBLOCKING_WORKERS changed after
    // threads were started.
    void initTLS(ETLSInitState target = ETLSInitState::Configured) override;
    // Copies the policy failures counted on the handshake threads into
    // countTLSPolicyFailures.
    void updateTLSPolicyFailureMetric();

    // Stream connections: see INetworkConnections.
    Future<Reference<IConnection>> connect(NetworkAddress toAddr, FlowTcpSocket* existingSocket = nullptr) override;
    Future<Reference<IConnection>> connectExternal(NetworkAddress toAddr) override;
    Future<Reference<IConnection>> connectExternalWithHostname(NetworkAddress toAddr,
                                                               const std::string& host,
                                                               FlowTcpSocket* existingSocket = nullptr) override;
    Reference<IListener> listen(NetworkAddress localAddr) override;
    // Connecting by host name, as INetworkConnections does it.
    using INetworkConnections::connect;

    // ---- Datagrams, names and the DNS cache (see INetworkConnections) ----
    Future<Reference<IUDPSocket>> createUDPSocket(NetworkAddress toAddr) override;
    Future<Reference<IUDPSocket>> createUDPSocket(bool isV6) override;
    void addMockTCPEndpoint(const std::string& host,
                            const std::string& service,
                            const std::vector<NetworkAddress>& addresses) override;
    void removeMockTCPEndpoint(const std::string& host, const std::string& service) override;
    void parseMockDNSFromString(const std::string& text) override;
    std::string convertMockDNSToString() override;
    Future<std::vector<NetworkAddress>> resolveTCPEndpoint(const std::string& host,
                                                           const std::string& service) override;
    Future<std::vector<NetworkAddress>> resolveTCPEndpointWithDNSCache(const std::string& host,
                                                                       const std::string& service) override;
    std::vector<NetworkAddress> resolveTCPEndpointBlocking(const std::string& host,
                                                           const std::string& service) override;
    std::vector<NetworkAddress> resolveTCPEndpointBlockingWithDNSCache(const std::string& host,
                                                                       const std::string& service) override;
    bool isAddressOnThisHost(const NetworkAddress& address) const override;

    // The yield rule for the time-stamp counter value `tscNow`.
    bool check_yield(TaskPriority taskID, int64_t tscNow);
    // Counts and traces a piece of loop work that took more than
    // TSC_YIELD_TIME cycles.
    void checkForSlowTask(int64_t tscBegin, int64_t tscEnd, double duration, TaskPriority priority);
    // From `now` on, the loop's time is accounted to `priority`
    // (networkInfo's statistics).
    void trackAtPriority(TaskPriority priority, double now);
    void updateStarvationTracker(NetworkMetrics::PriorityStats& stats,
                                 TaskPriority newPriority,
                                 TaskPriority oldPriority,
                                 double now);
    // Writes "ProcessTimeOffset" now and every TIME_OFFSET_LOGGING_INTERVAL.
    Future<Void> logTimeOffset();

    bool isStopped() const { return stopped.load(std::memory_order_acquire); }

    std::vector<void*> globals;
    bool useThreadPool;
    ASIOReactor reactor;
    TLSConfig tlsConfig;
    INetworkConnections* networkConnections;
    int64_t tscBegin = 0;
    int64_t tscEnd = 0;
    double taskBegin = 0;
    TaskPriority currentTaskID = TaskPriority::Yielding;
    // Published as global 2 only when newNet2 is asked to use metrics.
    TDMetricCollection tdMetrics;
    MetricCollection metricCollection;
    // Relaxed: a clock reading; nothing else is published with it.
    std::atomic<double> currentTime{ 0 };
    // Set once, on the network thread; read by producers that drop hand-offs
    // after it. Acquire/release so a producer that sees it also sees the
    // queue cleared (it never touches the queue then).
    std::atomic<bool> stopped{ false };
    std::atomic<bool> started{ false };
    uint64_t passYields = 0;
    Future<Void> readyFuture;
    // The entry of networkInfo's statistics the loop accounts time to; null
    // before the first accounting.
    NetworkMetrics::PriorityStats* lastPriorityStats = nullptr;
    TaskQueue<PromiseTask> taskQueue;
    Future<Void> timeOffsetLogger;

    // The loop's and the connections' metrics; unnamed until initMetrics.
    Int64MetricHandle bytesReceived;
    Int64MetricHandle udpReceivedBytes;
    Int64MetricHandle countWriteProbes;
    Int64MetricHandle countReadProbes;
    Int64MetricHandle countReads;
    Int64MetricHandle udpReceiveCount;
    Int64MetricHandle countWouldBlock;
    Int64MetricHandle countWrites;
    Int64MetricHandle udpSendCount;
    Int64MetricHandle countRunLoop;
    Int64MetricHandle countTasks;
    Int64MetricHandle countYields;
    Int64MetricHandle countYieldBigStack;
    Int64MetricHandle countYieldCalls;
    Int64MetricHandle countYieldCallsTrue;
    Int64MetricHandle countASIOEvents;
    Int64MetricHandle countRunLoopProfilingSignals;
    Int64MetricHandle countTLSPolicyFailures;
    Int64MetricHandle priorityMetric;
    DoubleMetricHandle countLaunchTime;
    DoubleMetricHandle countReactTime;
    BoolMetricHandle awakeMetric;
    MetricHandle<EventMetric<SlowTaskDescriptor>> slowTaskMetric;

    // The DNS cache's refresh, started by run().
    Future<Void> dnsCacheRefresher;
    // Answers of isAddressOnThisHost by IP; emptied as a whole above 50000.
    mutable std::map<IPAddress, bool> addressOnHostCache;
    // Runs resolveTCPEndpoint's lookups. After `reactor`, so it is destroyed
    // (its threads joined) before the context its answers are posted into.
    ResolverPool resolvers{ reactor.asioContext };
    // Injected faults so far; global 15 when ENABLE_CHAOS_FEATURES is set.
    ChaosMetrics chaosMetrics;
    std::vector<std::string> globalStringList;
    Optional<std::string> globalOptionalString;
    std::vector<std::function<void()>> stopCallbacks;
    // Tasks dropped by stop(): never run, never released, kept reachable.
    std::vector<PromiseTask*> parkedTasks;

    // ---- TLS state (network thread) ----
    // The context new TLS connections use; replaced as a whole, never changed
    // in place, so a connection keeps the one it was made with.
    AsyncVar<SSLContextRef> currentSslContext;
    // The blocking handshake pool; null unless pool threads were started.
    Reference<IThreadPool> handshakePool;
    // Owned, never destroyed: they live until the process ends.
    std::vector<TLSHandshakeWorker*> handshakeWorkers;
    // Pool threads or workers started so far; only grows.
    int handshakeThreadsStarted = 0;
    // Handshakes handed to the pool whose coroutine has not ended yet.
    int poolHandshakesInProgress = 0;
    Reference<TLSPolicy> tlsPolicy;
    Future<Void> certificateReloader;
    ETLSInitState tlsStage = ETLSInitState::Uninitialized;
    // Whether the handshake threads started so far are workers; fixed by the
    // first start.
    bool handshakeThreadsAreWorkers = false;
    // Bumped by the policy's failure callback on whichever thread verifies.
    // Relaxed: a count; nothing else is published with it.
    std::atomic<int64_t> tlsPolicyFailures{ 0 };
    // Expiry order of handshakeThrottle's entries, for the sweep on insert and
    // the cap (see recordThrottledFailure).
    std::set<std::pair<double, std::pair<IPAddress, unsigned short>>> handshakeThrottleExpiry;

    // The callback given to every TLSPolicy: thread-safe, holds no reference.
    std::function<void()> policyFailureCallback();

private:
    void runOnePass(double& passEnd, void (*hook)());
    void runTasks(void (*hook)(), int64_t& tasksRun);
    void stopOnNetworkThread();
};

// The network newNet2 made; null before.
extern Net2* g_net2;

// ---- Names ------------------------------------------------------------------

// Test-only: null unless a test sets it. When set, it stands in for
// systemLookup in both resolution slots: the asynchronous one calls it on a
// thread of the network's ResolverPool, as it would the system lookup, the
// blocking one on the caller's thread. A stand-in may call systemLookup for
// the names it does not answer itself. Read when a resolution starts.
extern LookupFunction testResolver;

// Resolves `host` and `service` on a thread of `network`'s ResolverPool (see
// INetworkConnections::resolveTCPEndpoint). Dropping the future drops a lookup
// no thread has taken yet; one already running cannot be called off, and its
// answer reaches the network thread into a promise nobody waits on.
Future<std::vector<NetworkAddress>> resolveTCPEndpoint_impl(Net2* network, std::string host, std::string service);

// Waits for `resolved` and adds its addresses to `cache` under its own copies
// of `host` and `service`; an error passes through and caches nothing.
// `cache` must outlive the future.
Future<std::vector<NetworkAddress>> cacheResolvedTCPEndpoint(DNSCache* cache,
                                                             std::string host,
                                                             std::string service,
                                                             Future<std::vector<NetworkAddress>> resolved);

// With ENABLE_COORDINATOR_DNS_CACHE set when it starts: every
// COORDINATOR_DNS_CACHE_REFRESH_INTERVAL seconds, re-resolves each entry of
// the network's cache in key order (keys split at the first ':'), or evicts
// it once unused for more than COORDINATOR_DNS_CACHE_TTL ("DNSCacheEntryEvicted").
// A failed lookup keeps the old addresses ("DNSCacheRefreshFailed"). Ends at
// once without the knob; otherwise only by cancellation.
Future<Void> coordinatorDNSCacheRefresh(Net2* network);

// ---- Certificate reload -------------------------------------------------

// Keeps the network's TLS material current once a file service is published
// as network global 5: after a watched file changed, loads the material again
// and replaces `*policy` and `*contextVar` together, only once the material
// loaded, configured a context whose key fits its certificate and gave a
// policy ("TLSCertificateRefreshBegin", "TLSCertificateRefreshSucceeded");
// otherwise both stay and "TLSCertificateRefreshMismatch" counts the failures
// since the last success. Until then it wakes once a second.
// Ends at once when TLS_CERT_REFRESH_DELAY_SECONDS is 0 or less; otherwise
// only by cancellation. Network thread; both addresses outlive the future.
Future<Void> reloadCertificatesOnChange(TLSConfig config,
                                        std::function<void()> onPolicyFailure,
                                        AsyncVar<SSLContextRef>* contextVar,
                                        Reference<TLSPolicy>* policy);

// Polls `filename`'s modification time through network global 5 every
// `*intervalSeconds` (read before each wait; one second when it is less) and
// fires `fileChanged` when it changed, or on the first successful query after
// a failed one; the first query only records the time. A query that fails
// with `io_error` (no service published counts as one) traces a SevWarnAlways
// `errorType` event with "File" and polling goes on; any other error ends the
// watcher. An empty name waits for ever. Network thread; both addresses
// outlive the future.
Future<Void> watchFileForChanges(std::string filename,
                                 AsyncTrigger* fileChanged,
                                 const int* intervalSeconds,
                                 const char* errorType);

} // namespace N2

// Makes the process's network and stores it in N2::g_net2; the caller
// publishes it in g_network before anything else uses it. A Boost.Asio or other
// std::exception while building it is traced ("Net2InitError") and becomes
// unknown_error. It leaves the process's allocator settings as they are.
N2::Net2* newNet2(const TLSConfig& tlsConfig, bool useThreadPool = false, bool useMetrics = false);

// Opt-in, process-wide, off unless called: from then on the process keeps the
// heap memory it frees for reuse (with glibc's allocator: up to 64 MiB of free
// space per heap, and blocks below 32 MiB from the heaps), so that no thread
// of it hands memory back to the kernel in the middle of the loop's work, as
// a burst of closed TLS connections otherwise does. Replaces thresholds the
// program set with mallopt(); unless the environment sets either threshold
// (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_ or their GLIBC_TUNABLES),
// in which case both stay as given. Before or after newNet2, any thread;
// does nothing without glibc.
void keepFreedHeapMemoryForReuse() noexcept;

// ---- Stream connections -------------------------------------------------

#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "flow/Net2Packet.h"
#include "flow/Trace.h"

namespace N2 {

// An accept in progress (Net2.cpp).
struct AcceptState;

// The completion handler of an Asio operation that completes with
// (error_code, size_t): success sends Void into its promise; a failure traces
// a SevWarn event of the given type and id (one a second per type), with the
// TLS library's text as "WhichMeans" for the library's codes, stores the code
// through `errorOut` when given, and sends connection_failed. Dropped
// without completing, its waiters see broken_promise. Move-only; network
// thread only.
class BindPromise {
public:
    // `errorContext` must outlive the handler (a literal in practice).
    // `errorOut`, when given, must stay valid until the handler has run or
    // been destroyed.
    BindPromise(const char* errorContext,
                UID errorID,
                NetworkAddress peerAddr = NetworkAddress(),
                boost::system::error_code* errorOut = nullptr);
    BindPromise(AuditedEvent errorContext,
                UID errorID,
                NetworkAddress peerAddr = NetworkAddress(),
                boost::system::error_code* errorOut = nullptr);
    BindPromise(BindPromise&&) noexcept = default;
    BindPromise& operator=(BindPromise&&) = delete;
    BindPromise(const BindPromise&) = delete;
    BindPromise& operator=(const BindPromise&) = delete;

    Future<Void> getFuture() const { return promise.getFuture(); }

    void operator()(const boost::system::error_code& error, size_t bytesTransferred = 0);

private:
    Promise<Void> promise;
    std::variant<const char*, AuditedEvent> errorContext;
    UID errorID;
    NetworkAddress peerAddr;
    boost::system::error_code* errorOut;
};

// What plain and TLS streams share: the counting, would-block and failure
// handling of reads and writes, the readiness waits on the TCP socket, and the
// error events that close it. `Stream`, the class built on it, has `id`,
// `socket`, `peerAddress` and `closeSocket()`, and supplies one non-blocking
// step each way and which readiness its last step waits on:
//   size_t readSome(uint8_t* begin, uint8_t* end, boost::system::error_code&);
//   size_t writeSome(SendBuffer const* buffer, int limit, boost::system::error_code&);
//   bool readableNow();       // a read finds bytes without the socket
//   bool readWaitsForWrite(); // the last read stopped until output goes out
//   bool writeWaitsForRead(); // the last write stopped until input arrives
// Network thread only.
template <class Stream>
class StreamConnection : public IConnection {
public:
    void close() override { self().closeSocket(); }
    // Counts "Net2.CountWriteProbes" and waits on the TCP socket: for
    // writability, or for input when the last write must receive first.
    // connection_failed after "N2_WriteProbeError".
    Future<Void> onWritable() override;
    // Counts "Net2.CountReadProbes" and waits on the TCP socket: for input, or
    // for writability when the last read must send first; ready at once when a
    // read finds bytes without the socket. connection_failed after
    // "N2_ReadProbeError".
    Future<Void> onReadable() override;
    // The bytes read, or 0 (counting "Net2.CountWouldBlock") when none can be
    // read yet. Any other failure, the end of the stream included, traces
    // "N2_ReadError", closes the socket and throws connection_failed.
    int read(uint8_t* begin, uint8_t* end) override;
    // The bytes written from the chain, or 0 (counting a would-block) when the
    // socket takes none now; the caller marks them sent. Any other failure
    // traces "N2_WriteError", closes the socket and throws connection_failed;
    // internal_error for a `limit` of 0 or less or a chain with nothing unsent.
    int write(SendBuffer const* buffer, int limit = std::numeric_limits<int>::max()) override;
    NetworkAddress getPeerAddress() const override { return self().peerAddress; }
    UID getDebugID() const override { return self().id; }
    FlowTcpSocket& getSocket() override { return self().socket; }

protected:
    ~StreamConnection() = default;
    // The error event of a failed read or write (one a second per type), then
    // closeSocket().
    void onReadError(const boost::system::error_code& error);
    void onWriteError(const boost::system::error_code& error);

private:
    // A read or write that failed: 0 for a would-block (counted); otherwise
    // `onError` and connection_failed.
    int failedStep(const boost::system::error_code& error,
                   void (StreamConnection::*onError)(const boost::system::error_code&));
    Stream& self() { return static_cast<Stream&>(*this); }
    const Stream& self() const { return static_cast<const Stream&>(*this); }
};

// A plain TCP stream on the network's io_context. Network thread only.
class Connection final : public StreamConnection<Connection>, public ThreadUnsafeReferenceCounted<Connection> {
public:
    // A connection with a closed socket and a fresh random id.
    explicit Connection(boost::asio::io_context& ioContext);
    // Closes an open socket without an event.
    ~Connection() = default;

    // Connects to `addr` (IPv4 or IPv6) and configures the socket (init()).
    // A failed connect fails the future with connection_failed after the
    // "N2_ConnectError" event; a failed set-up with unknown_error.
    static Future<Reference<IConnection>> connect(boost::asio::io_context* ioContext, NetworkAddress addr);

    void addref() override { ThreadUnsafeReferenceCounted<Connection>::addref(); }
    void delref() override { ThreadUnsafeReferenceCounted<Connection>::delref(); }
    Future<Void> acceptHandshake() override { return Void(); }
    Future<Void> connectHandshake() override { return Void(); }
    bool hasTrustedPeer() const override { return true; }

    // Non-blocking mode, TCP_NODELAY (knob FLOW_TCP_NODELAY), close-on-exec.
    // Throws boost::system::system_error.
    void init();
    // Closes the socket; a close error is traced ("N2_CloseError"), not thrown.
    void closeSocket();

private:
    friend class Listener;
    friend class StreamConnection<Connection>;
    size_t readSome(uint8_t* begin, uint8_t* end, boost::system::error_code& error);
    // One gathering write of at most 64 buffers.
    size_t writeSome(SendBuffer const* buffer, int limit, boost::system::error_code& error);
    bool readableNow() const { return false; }
    bool readWaitsForWrite() const { return false; }
    bool writeWaitsForRead() const { return false; }

    UID id;
    boost::asio::ip::tcp::socket socket;
    NetworkAddress peerAddress;
};

// A plain TCP listener on the network's io_context. Network thread only.
class Listener final : public IListener, public ThreadUnsafeReferenceCounted<Listener> {
public:
    // Opens, binds and listens (SO_REUSEADDR, backlog 128). Port 0 binds any
    // free port, which getListenAddress() then reports. Throws
    // boost::system::system_error ("open", "set_option", "bind", "listen",
    // "local_endpoint"); INetworkConnections::listen maps it.
    Listener(boost::asio::io_context& ioContext, NetworkAddress listenAddress);
    ~Listener() = default;

    void addref() override { ThreadUnsafeReferenceCounted<Listener>::addref(); }
    void delref() override { ThreadUnsafeReferenceCounted<Listener>::delref(); }
    Future<Reference<IConnection>> accept() override;
    NetworkAddress getListenAddress() const override { return listenAddress; }

private:
    static Future<Reference<IConnection>> finishAccept(Reference<AcceptState> state, Future<Void> accepted);

    boost::asio::io_context& ioContext;
    NetworkAddress listenAddress;
    boost::asio::ip::tcp::acceptor acceptor;
};

// The plain-stream halves of the network's connect and listen, on
// `ioContext`: what INetworkConnections::connect and ::listen promise, with
// `disablePlainText` standing for the TLS configuration's refusal of plain
// streams.
Future<Reference<IConnection>> connectStream(boost::asio::io_context& ioContext,
                                             bool disablePlainText,
                                             NetworkAddress toAddr,
                                             FlowTcpSocket* existingSocket);
Reference<IListener> listenStream(boost::asio::io_context& ioContext, NetworkAddress localAddr);

} // namespace N2

// ---- TLS streams ----------------------------------------------------------

namespace N2 {

using ThrottleKey = std::pair<IPAddress, unsigned short>;

// The per-peer TLS handshake throttle (the network's handshakeThrottle), shared
// by both directions: incoming handshakes key by (peer IP, 0), outgoing ones by
// (IP, port). Network thread.

// Whether an attempt for `key` is refused now: its entry's window is open and
// it has counted `attempts` failures or more. An expired entry is erased and
// the attempt goes on.
bool isHandshakeThrottled(const ThrottleKey& key, int attempts);
// Records one failed handshake: adds 1 to a live entry's count (its expiry
// stays), or opens a window of `windowSeconds` with count 0. Expired entries
// are swept first, so a failure after its window closed opens a new one. The
// map holds at most maxHandshakeThrottleEntries: beyond that the entry nearest
// to expiry goes ("TLSHandshakeThrottleEvicted", SevWarnAlways, suppressed).
void recordThrottledFailure(const ThrottleKey& key, double windowSeconds);
inline constexpr size_t maxHandshakeThrottleEntries = 100000;

// Counts one handshake in the network's poolHandshakesInProgress for as long
// as it lives (also when the frame holding it is destroyed). Network thread.
class PoolHandshakeSlot {
public:
    PoolHandshakeSlot() = default;
    explicit PoolHandshakeSlot(Net2* network) noexcept;
    PoolHandshakeSlot(PoolHandshakeSlot&& other) noexcept : network(other.network) { other.network = nullptr; }
    PoolHandshakeSlot& operator=(PoolHandshakeSlot&& other) noexcept;
    PoolHandshakeSlot(const PoolHandshakeSlot&) = delete;
    PoolHandshakeSlot& operator=(const PoolHandshakeSlot&) = delete;
    ~PoolHandshakeSlot() { release(); }
    void release() noexcept;

private:
    Net2* network = nullptr;
};

// A TLS stream over a TCP socket. Network thread only, except that while a
// handshake runs on a worker or pool thread, that thread alone uses `socket`
// and `sslStream` and its verify callback writes `trustedPeer`; the network
// thread then only cancels the worker job or shuts the pool's socket down.
class SSLConnection final : public StreamConnection<SSLConnection>,
                            public ThreadUnsafeReferenceCounted<SSLConnection> {
public:
    using SSLStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;
    using HandshakeType = boost::asio::ssl::stream_base::handshake_type;

    // Takes over `existingSocket`, which must be connected; it is left empty.
    SSLConnection(SSLContextRef context, FlowTcpSocket* existingSocket);
    // A new, unopened socket on `ioContext`.
    SSLConnection(boost::asio::io_context& ioContext, SSLContextRef context);
    ~SSLConnection();

    // Opens a TLS connection to `toAddr` (no handshake yet): over
    // `existingSocket` when given, else by a TCP connect. Throttled
    // destinations and failed connects give connection_failed. An empty `host`
    // checks the peer by the policy, a host name by the TLS library's chain and
    // name checks.
    static Future<Reference<IConnection>> connect(boost::asio::io_context* ioContext,
                                                  SSLContextRef context,
                                                  NetworkAddress toAddr,
                                                  FlowTcpSocket* existingSocket,
                                                  std::string host);

    void addref() override { ThreadUnsafeReferenceCounted<SSLConnection>::addref(); }
    void delref() override { ThreadUnsafeReferenceCounted<SSLConnection>::delref(); }
    // The server handshake: throttle, a permit of the handshake lock, the
    // handshake on a worker, the pool or this thread, all within
    // CONNECTION_MONITOR_TIMEOUT. Fails with connection_failed (the socket is
    // closed and the failure recorded against the peer's IP).
    Future<Void> acceptHandshake() override;
    // The client handshake, with the client's counters and knobs.
    Future<Void> connectHandshake() override;
    // Reads and writes (see StreamConnection) go through the TLS object on
    // the socket itself; one write passes at most 2016 bytes. Readiness is the
    // TCP socket's, in the direction the TLS object waits on: a read that must
    // answer the peer (a key update) first waits for writability.
    bool hasTrustedPeer() const override { return trustedPeer; }
    // The handshake timed out, or ended in a time-out, cancellation, end of
    // stream, truncation, reset, abort or broken pipe.
    bool handshakeTimedOutOrDisconnected() const override;

    // Non-blocking mode, TCP_NODELAY, close-on-exec. Throws
    // boost::system::system_error.
    void init();
    // Never throws. With a worker job in flight: cancels it (the worker still
    // owns the socket). With a pool handshake in flight: shuts the socket down
    // to wake the pool thread; the close follows once the pool has let go.
    // Otherwise cancels, closes and shuts the TLS stream down, ignoring errors.
    void closeSocket() noexcept;

    // ---- Handshake pieces shared by both directions ----

    // Where the handshake runs and the future of its end.
    struct Dispatched {
        Future<Void> ended;
        // Set when the handshake went to the pool.
        PoolHandshakeSlot poolSlot;
    };
    // The dispatch rule: on the least-loaded worker when any exist; else on the
    // pool when (pool threads exist and DISABLE_MAINTHREAD_TLS_HANDSHAKE) or a
    // pool thread is free; else on this thread. Counts `sideThreads` or
    // `mainThread`. `errorType` is the audited event of a failure.
    Dispatched dispatchHandshake(HandshakeType type,
                                 SimpleCounter<long long>* sideThreads,
                                 SimpleCounter<long long>* mainThread,
                                 AuditedEvent errorType);
    // Hands the handshake to the worker with the fewest pending jobs (the
    // earliest on ties) and returns the future of the job's end.
    Future<Void> startWorkerHandshake(HandshakeType type);
    // After a successful handshake: takes the job's result and drops it;
    // connection_failed when closeSocket cancelled the job or abandoned the
    // pool handshake meanwhile.
    void endWorkerHandshake();
    // After a failed handshake: takes the job's result and drops it.
    void abandonWorkerHandshake() noexcept;
    // Records a failure against `key` unless TLS_THROTTLE_IGNORE_TIMEOUTS_AND_DISCONNECTS
    // is set and this handshake timed out or was disconnected.
    void recordHandshakeFailure(ThrottleKey key, double windowSeconds);
    // The verify-result callback given to ConfigureSSLStream: stores each
    // outcome in trustedPeer. Runs on the handshake thread.
    std::function<void(bool)> trustedPeerCallback();

    static Future<Void> acceptHandshakeWrapper(Reference<SSLConnection> self);
    // What both wrappers do once past the throttle: take a permit of the
    // handshake lock, run the handshake of this side under the time limit
    // with its counters, and on failure record it against `key` (unless
    // cancelled) and close.
    static Future<Void> handshakeUnderTimeLimit(Reference<SSLConnection> self,
                                                bool accepting,
                                                ThrottleKey key,
                                                double throttleWindowSeconds,
                                                SimpleCounter<long long>* locked,
                                                SimpleCounter<long long>* timedOut,
                                                SimpleCounter<long long>* succeeded);
    static Future<Void> doAcceptHandshake(Uncancellable, Reference<SSLConnection> self, Promise<Void> connected);
    static Future<Void> connectHandshakeWrapper(Reference<SSLConnection> self);
    static Future<Void> doConnectHandshake(Uncancellable, Reference<SSLConnection> self, Promise<Void> connected);

    UID id;
    boost::asio::ip::tcp::socket socket;
    SSLStream sslStream;
    NetworkAddress peerAddress;
    SSLContextRef sslContext;
    // Written by the verify callback on the handshake thread; read here only
    // after the handshake's end has been handed back.
    bool trustedPeer = false;
    std::string host;
    boost::system::error_code handshakeError;
    bool handshakeTimedOut = false;
    bool workerJobCancelled = false;
    std::shared_ptr<TLSHandshakeJob> workerJob;
    // A pool thread holds the stream; the socket must not be closed.
    bool poolHandshakeInFlight = false;
    // closeSocket ran during the pool handshake: close once it has ended.
    bool poolHandshakeAbandoned = false;
    // The descriptor the pool thread holds, for the shutdown that wakes it.
    int poolSocketFd = -1;
    // Byte traffic after the handshake, with the output the kernel has not
    // taken yet.
    TLSSocketTransport transport;

private:
    friend class StreamConnection<SSLConnection>;
    static Future<Void> finishPoolHandshake(Reference<SSLConnection> self, Future<Void> done);
    size_t readSome(uint8_t* begin, uint8_t* end, boost::system::error_code& error);
    size_t writeSome(SendBuffer const* buffer, int limit, boost::system::error_code& error);
    bool readableNow() { return transport.hasBufferedInput(sslStream.native_handle()); }
    bool readWaitsForWrite() const { return transport.readWaitsForWrite(); }
    bool writeWaitsForRead() const { return transport.writeWaitsForRead(); }
};

extern template class StreamConnection<Connection>;
extern template class StreamConnection<SSLConnection>;

// A TLS listener: accepts TCP connections and wraps each in an SSLConnection
// with the network's current SSL context; runs no handshake. Network thread.
class SSLListener final : public IListener, public ThreadUnsafeReferenceCounted<SSLListener> {
public:
    // Opens, binds and listens (SO_REUSEADDR, backlog 128); port 0 takes the
    // port the system chose. Throws boost::system::system_error.
    // `contextVar` must outlive the listener.
    SSLListener(boost::asio::io_context& ioContext, AsyncVar<SSLContextRef>* contextVar, NetworkAddress listenAddress);

    void addref() override { ThreadUnsafeReferenceCounted<SSLListener>::addref(); }
    void delref() override { ThreadUnsafeReferenceCounted<SSLListener>::delref(); }
    // The next connection, with flags private and TLS. connection_failed after
    // "N2_AcceptError"; unknown_error when the socket cannot be set up.
    Future<Reference<IConnection>> accept() override;
    NetworkAddress getListenAddress() const override { return listenAddress; }

private:
    struct AcceptState;
    static Future<Reference<IConnection>> finishAccept(Reference<AcceptState> state, Future<Void> accepted);

    boost::asio::io_context& ioContext;
    NetworkAddress listenAddress;
    boost::asio::ip::tcp::acceptor acceptor;
    AsyncVar<SSLContextRef>* contextVar;
};

// The receiver of a blocking-pool thread: runs one handshake at a time to its
// end with the socket in blocking mode.
class SSLHandshakerThread final : public IThreadPoolReceiver {
public:
    void init() override {}

    // Posted by the network thread; from then until `done` fires only the pool
    // thread touches the stream and its socket.
    struct Handshake final : TypedAction<SSLHandshakerThread, Handshake> {
        Handshake(SSLConnection::SSLStream& stream,
                  SSLConnection::HandshakeType type,
                  NetworkAddress peer,
                  boost::system::error_code* errorOut)
          : stream(stream), type(type), peer(peer), errorOut(errorOut) {}
        double getTimeEstimate() const override { return 0.001; }
        // The remote IP without port, or "0.0.0.0" when it cannot be read.
        std::string getPeerEndPointAddress();

        ThreadReturnPromise<Void> done;
        SSLConnection::SSLStream& stream;
        SSLConnection::HandshakeType type;
        boost::system::error_code error;
        NetworkAddress peer;
        // Written before `done` completes; read on the network thread after.
        boost::system::error_code* errorOut;
    };

    void action(Handshake& h);
};

} // namespace N2
