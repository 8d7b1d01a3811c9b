#pragma once

// The process trace log: the sink of every finished trace event. A record is
// annotated with process-wide fields, may be kept in the latest-event cache,
// and is buffered under the log's mutex; a flush hands the buffer as one
// action to the log's writer thread, which formats the records and writes
// them into rolling trace files (FileTraceLogWriter). Also the settings of the
// process log and the optional audit log.
//
// Threads: any thread may log, flush and close. The writer thread never takes
// the log's mutex: an event it raises waits in a side queue of its own and is
// buffered, in order, by the next flush or close; a flush or close on the
// writer thread itself returns at once.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "flow/Deque.h"
#include "flow/FastRef.h"
#include "flow/FileTraceLogWriter.h"
#include "flow/IThreadPool.h"
#include "flow/Optional.h"
#include "flow/ThreadHelper.h"
#include "flow/TDMetric.h"
#include "flow/ThreadPrimitives.h"
#include "flow/Trace.h"
#include "flow/network.h"

// ---------------------------------------------------------------------------------------
// Latest-event cache: per process address, the newest record of each tracking key and
// the newest SevError record logged on the network thread. No lock of its own: every
// operation runs under the process trace log's mutex.
class LatestEventCache {
public:
    // Stores a copy under `tag`, replacing an earlier record.
    void set(std::string tag, const TraceEventFields& fields);
    // A copy of the record under `tag`; a missing one is created empty and returned.
    TraceEventFields get(const std::string& tag);
    // This process's records in key order.
    std::vector<TraceEventFields> getAll();
    // The records of every address, addresses in order, keys in order within each.
    std::vector<TraceEventFields> getAllUnsafe();
    // Removes every record of this process.
    void clear();
    // Removes this process's records whose key begins with `prefix`. An empty or all-0xFF
    // prefix fails the assertion "index >= 0" and removes nothing.
    void clear(const std::string& prefix);
    // On the network thread, keeps a copy as the latest error; elsewhere does nothing.
    void setLatestError(const TraceEventFields& fields);
    TraceEventFields getLatestError();

private:
    NetworkAddress getAddressIndex() const;

    std::map<NetworkAddress, std::map<std::string, TraceEventFields>> latest;
    std::map<NetworkAddress, TraceEventFields> latestErrors;
};

// The process's cache. Never destroyed.
extern LatestEventCache& latestEventCache;

// Network thread: removes the cached records whose key begins with `prefix`, under the
// process log's mutex (the file writer clears "TraceFileOpenError" this way).
void clearLatestEventsWithPrefix(const std::string& prefix);

// ---------------------------------------------------------------------------------------
// Whether the calling thread is a trace log's writer thread.
bool isTraceWriterThread();

// Test seam: called with every record a trace log takes (its tracking key, whether it
// is tracked as an error, whether it is written or only cached), before annotation.
// Any thread; the tap must be thread-safe. nullptr removes it.
using TraceLogTap = void (*)(const TraceEventFields& fields, const std::string& trackingKey, bool trackError, bool write);
void setTraceLogTap(TraceLogTap tap);

class TraceLog {
public:
    // The roles of a process; `rolesString` is the names in key order joined by ",".
    struct RoleInfo {
        std::map<std::string, int> roles;
        std::string rolesString;
        void refreshRolesString();
    };

    // Flush barriers, oldest first, shared by the log and its writer thread. Any thread.
    class BarrierList : public ThreadSafeReferenceCounted<BarrierList> {
    public:
        // Appends `barrier` (the log pushes under its own mutex, then this one).
        void push(ThreadFuture<Void> barrier);
        // Completes the oldest barrier unless it is ready, and removes it.
        void pop();
        // Completes every queued barrier: a failed write must not leave waiters blocked.
        void triggerAll();
        int triggeredCount();
        int size();

    private:
        std::mutex mutex;
        Deque<ThreadFuture<Void>> barriers;
        int ntriggered = 0;
    };

    struct WriterThread;

    // XML format, no writer, not open. `isAuditLog` marks the audit log, whose flushes do
    // not poll the throttler and whose rolls do not re-log latest events.
    explicit TraceLog(bool isAuditLog = false);
    // Closes, and keeps the writer pool referenced for ever: its thread is never joined.
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // Starts the writer thread ("ryx-trace-log"; inline in simulation), which creates the
    // first file and writes the header, and opens the log: records buffered before are
    // annotated (dropped in simulation), a pre-open overflow is reported as
    // "TraceLogPreopenOverflow". Opens once: assertion "!writer && !opened".
    void open(const std::string& directory,
              const std::string& processName,
              std::string logGroup,
              const std::string& timestamp,
              uint64_t rollsize,
              uint64_t maxLogsSize,
              Optional<NetworkAddress> localAddress,
              const std::string& tracePartialFileSuffix);
    // Takes one finished record: annotates it, caches it when tracked, and buffers it when
    // `write` (before opening up to 1000000 bytes, then drops and counts the rest).
    void writeEvent(TraceEventFields fields, std::string trackingKey, bool trackError, bool write);
    // Moves a written record into `fields`, emptied but with its room kept, for a new event
    // to fill; false when there is none. Any thread.
    bool takeSpareRecord(TraceEventFields& fields);
    // Adds "Machine", "LogGroup", "Roles" and the universal fields once, when open.
    void annotateEvent(TraceEventFields& fields);
    // Hands the buffer to the writer thread; rolls the file first when it would pass the
    // roll size. Ready once everything buffered before the call is written (or a write
    // failed). An empty buffer, a log that is not open (never opened, or closed: nothing
    // may reach its writer again) or the writer thread: ready at once.
    ThreadFuture<Void> flush();
    // Ready once the writer thread has run everything handed to it before the call
    // (or a write failed), buffered events not included: what an earlier flush queued
    // may still be unwritten when a flush finds nothing new. A log without a writer or
    // the writer thread: ready at once.
    ThreadFuture<Void> drain();
    // Writes what is buffered, then what the writer thread raised while writing it, and
    // the footer; closes the file and waits for it, holding the mutex. Does nothing when
    // not open, or on the writer thread.
    void close();
    bool isOpen() const { return opened.load(std::memory_order_acquire); }
    // Network thread: ready once every action posted before it ran. Without a writer
    // thread (never opened, or detached) the ping is cancelled: broken_promise.
    Future<Void> pingWriterThread();

    // Before opening: the record format.
    void setFormatter(Reference<ITraceLogFormatter> formatter);
    // The format's file extension ("xml", "json"). Any thread: the formatter's count is
    // plain, so no reference to it leaves the mutex.
    std::string getFormatExtension();

    // Bytes of records an open log holds for its writer thread (buffered, or handed over
    // and not yet written) before it drops new ones. Past the limit every new record is
    // dropped and counted until the writer is back under half of it; then one SevWarnAlways
    // "TraceLogWriterOverflow" with "OverflowEventCount" reports them. Not in simulation,
    // whose buffer has its own bound. Any thread.
    static constexpr uint64_t defaultMaxWriterBacklogBytes = 32 << 20;
    void setMaxWriterBacklogBytes(uint64_t bytes);

    // Settings; any thread (under the mutex).
    void addRole(const std::string& role);
    // Assertion when the role is absent (unless simulated with a default address).
    void removeRole(const std::string& role);
    void setLogGroup(const std::string& logGroup);
    // Assertion "!universalFields.contains(name)" for a name given twice.
    void addUniversalTraceField(const std::string& name, const std::string& value);
    void setLocalAddress(const NetworkAddress& address);
    bool isLocalAddressSet();
    // Assertion "g_network" without a network.
    RoleInfo& mutateRoleInfo();

    void retrieveTraceLogIssues(std::set<std::string>& out);
    // Lets go of the writer pool without destroying it; the log must not be used after.
    void disposeWriter();

    // Records dropped before opening and not yet reported.
    int64_t getPreopenOverflowCount();

    // Binds the five per-severity event metrics ("TraceEvents.SevError" ...
    // "TraceEvents.SevDebug") by name and turns on per-event metrics. Asserts
    // "!isOpen()". Network thread.
    void initMetrics();
    // Logs the event in the metric of its severity (40, 30, 20, 10 or 5; others
    // nothing) with its type and id at `time`. Asserts
    // "TraceEvent::isNetworkThread() && logTraceEventMetrics". Network thread.
    void logMetrics(int severity, const char* type, UID id, uint64_t time);
    // initMetrics has run.
    bool traceEventMetricsInitialized() const { return logTraceEventMetrics; }

private:
    struct PendingRecord {
        TraceEventFields fields;
        std::string trackingKey;
        bool trackError;
        bool write;
    };

    // Bytes handed to the writer thread and not yet written; shared with the batches,
    // which may outlive the log in a retired pool.
    struct WriterBacklog : ThreadSafeReferenceCounted<WriterBacklog> {
        // Relaxed: a size estimate for the drop decision; it publishes nothing.
        std::atomic<uint64_t> bytes{ 0 };

        // Written records, handed back to the threads that log: a new event reuses one,
        // and the audit log's are freed by its next event. Either way the thread that
        // made them most often takes them back, at far less cost than the writer's free
        // into another thread's heap. Bounded; past it the writer frees them itself.
        static constexpr uint64_t maxWrittenBytes = 4 << 20;
        std::mutex writtenMutex;
        std::vector<TraceEventFields> written;
        uint64_t writtenBytes = 0;
        // Relaxed: only a hint that `written` is worth locking for; the lock orders the rest.
        std::atomic<bool> hasWritten{ false };

        // Takes `events` when there is room, else leaves them to the caller.
        void handBack(std::vector<TraceEventFields>& events);
        // Everything handed back so far, for the caller to free.
        std::vector<TraceEventFields> takeWritten();
        // A written record, emptied; false when there is none.
        bool takeOne(TraceEventFields& fields);
    };

    void writeEventLocked(TraceEventFields&& fields, const std::string& trackingKey, bool trackError, bool write);
    void takeWriterThreadEvents();
    void relogLatestEvents();
    void post(ThreadAction* action);
    void postBuffered(bool evenIfEmpty);
    ThreadFuture<Void> postBarrier();
    static uint64_t heldBytes(const TraceEventFields& fields);
    uint64_t writerBacklogBytes() const;
    void reportBacklogOverflowIfCaughtUp();
    void reportBacklogOverflow();

    Reference<ITraceLogFormatter> formatter;
    Reference<ITraceLogWriter> logWriter;
    std::vector<TraceEventFields> eventBuffer;
    uint64_t loggedLength = 0;
    uint64_t bufferLength = 0;
    // The memory the buffered records hold, which the writer backlog bound counts.
    uint64_t bufferHeldBytes = 0;
    std::atomic<bool> opened{ false };
    int64_t preopenOverflowCount = 0;
    std::string baseFileName;
    std::string logGroup;
    std::map<std::string, std::string> universalFields;
    std::string directory;
    std::string processName;
    Optional<NetworkAddress> localAddress;
    std::string tracePartialFileSuffix;
    Reference<IThreadPool> writer;
    uint64_t rollsize = 0;
    Mutex mutex;
    RoleInfo roleInfo;
    std::map<NetworkAddress, RoleInfo> roleInfoMap;
    bool isAuditLog;
    Reference<IssuesList> issues;
    Reference<BarrierList> barriers;
    Reference<WriterBacklog> backlog;
    // Relaxed: read by the writer thread, which must not take `mutex`; a bound, not a
    // publication.
    std::atomic<uint64_t> maxWriterBacklogBytes{ defaultMaxWriterBacklogBytes };
    // Held bytes at which buffered records go to the writer without waiting for a flush.
    static constexpr uint64_t handOverBytes = 1 << 20;
    // Records were handed on since the last flush, which must then wait for them.
    bool handedOnSinceFlush = false;
    // Records dropped over the backlog limit and not yet reported.
    int64_t backlogOverflowCount = 0;

    // Events raised on the writer thread, which must not wait for `mutex`, with what they
    // hold (written under `writerEventsMutex`, read relaxed by the bound) and how many were
    // dropped over the backlog bound.
    std::mutex writerEventsMutex;
    std::vector<PendingRecord> writerEvents;
    std::atomic<uint64_t> writerEventsBytes{ 0 };
    int64_t writerEventsDropped = 0;

    // Per-severity event metrics; network thread only.
    MetricHandle<EventMetric<TraceEventNameIDDescriptor>> SevErrorNames;
    MetricHandle<EventMetric<TraceEventNameIDDescriptor>> SevWarnAlwaysNames;
    MetricHandle<EventMetric<TraceEventNameIDDescriptor>> SevWarnNames;
    MetricHandle<EventMetric<TraceEventNameIDDescriptor>> SevInfoNames;
    MetricHandle<EventMetric<TraceEventNameIDDescriptor>> SevDebugNames;
    bool logTraceEventMetrics = false;

    friend void clearLatestEventsWithPrefix(const std::string& prefix);
    friend class TraceLogMutexHolder;
};

// The process trace log. Never destroyed; closed at a normal exit.
extern TraceLog& g_traceLog;
// The same log, safe to reach from static initialisers of other files.
TraceLog& processTraceLog();
// The audit log, null until openAuditTraceFile.
extern TraceLog* g_auditTraceLog;

// Opens g_traceLog once (later calls do nothing), flushes once and starts the recurring
// flush every TRACE_FLUSH_INTERVAL seconds at TaskPriority::TraceWriter. Network thread;
// the network must exist. An empty directory is "."; an empty base name "trace". The
// metrics flag calls TraceLog::initMetrics before opening.
enum class InitializeTraceMetrics : bool { False = false, True = true };
void openTraceFile(const Optional<NetworkAddress>& na,
                   uint64_t rollsize,
                   uint64_t maxLogsSize,
                   std::string directory = ".",
                   std::string baseOfBase = "trace",
                   std::string logGroup = "default",
                   std::string identifier = "",
                   std::string tracePartialFileSuffix = "",
                   InitializeTraceMetrics initializeTraceMetrics = InitializeTraceMetrics::False);
// Flushes the audit log (dropping its future), then g_traceLog when open; else ready.
ThreadFuture<Void> flushTraceFile();
bool traceFileIsOpen();
void retrieveTraceLogIssues(std::set<std::string>& out);
// Detaches the writer pool from g_traceLog without destroying it.
void disposeTraceFileWriter();
Future<Void> pingTraceLogWriterThread();

// Settings of g_traceLog. The selectors run before it opens (assertion
// "!g_traceLog.isOpen()"); names are compared lower-cased.
bool selectTraceFormatter(std::string format);
bool validateTraceFormat(std::string format);
std::string getTraceFormatExtension();
bool selectTraceClockSource(std::string source);
bool validateTraceClockSource(std::string source);
void addTraceRole(const std::string& role);
void removeTraceRole(const std::string& role);
void setTraceLogGroup(const std::string& role);
void addUniversalTraceField(const std::string& name, const std::string& value);
bool isTraceLocalAddressSet();
void setTraceLocalAddress(const NetworkAddress& address);

// Opens the audit log once, with "_audit" after the base name; "json" selects JSON,
// anything else XML. When g_traceLog is not open it flushes itself every
// TRACE_FLUSH_INTERVAL seconds.
void openAuditTraceFile(const Optional<NetworkAddress>& na,
                        uint64_t rollsize,
                        uint64_t maxLogsSize,
                        std::string directory = ".",
                        std::string baseOfBase = "trace",
                        std::string logGroup = "default",
                        std::string identifier = "",
                        std::string tracePartialFileSuffix = "",
                        std::string format = "xml");
ThreadFuture<Void> flushAuditTraceFile();

// The process name of trace files: base name, IP text (':' as '_', "0.0.0.0" without an
// address), then the identifier, or else the port (the process id without an address).
std::string traceFileBaseName(const Optional<NetworkAddress>& na, const std::string& baseOfBase, const std::string& identifier);
