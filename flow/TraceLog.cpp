#include "flow/TraceLog.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iterator>

#include "flow/Arena.h"
#include "flow/IRandom.h"
#include "flow/JsonTraceLogFormatter.h"
#include "flow/Knobs.h"
#include "flow/MetricSample.h"
#include "flow/Platform.h"
#include "flow/UnitTest.h"
#include "flow/XmlTraceLogFormatter.h"
#include "flow/genericactors.h"

namespace {

// Set on a trace log's writer thread (never on the posting thread of an inline pool).
thread_local bool traceWriterThread = false;

// Release/acquire: a thread that sees the tap sees the function it points at.
std::atomic<TraceLogTap> traceLogTap{ nullptr };

ITraceNetworkView* traceNetwork() {
    return getTraceNetworkView();
}

bool networkIsSimulated() {
    ITraceNetworkView* net = traceNetwork();
    return net && net->isSimulated();
}

// Pools of logs that were destroyed: kept referenced for ever, since their threads are
// never joined.
std::vector<Reference<IThreadPool>>& retiredWriterPools() {
    static auto* pools = new std::vector<Reference<IThreadPool>>();
    return *pools;
}
std::mutex& retiredWriterPoolsMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

LatestEventCache& processLatestEventCache() {
    // Never destroyed: events are logged from static destructors and other threads at exit.
    static auto* cache = new LatestEventCache();
    return *cache;
}

void closeProcessTraceLogAtExit() {
    try {
        processTraceLog().close();
    } catch (...) {
        // Exiting anyway; the file keeps what was written.
    }
}

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

double traceTime() {
    return BaseTraceEvent::getCurrentTime();
}

// Blocks until `future` is ready; rethrows its error.
void waitUntilReady(ThreadFuture<Void> future) {
    future.blockUntilSet();
    future.get();
}

} // namespace

TraceLog& processTraceLog() {
    // Never destroyed: the writer thread and other threads may log during exit. It is
    // closed (footer written) at a normal exit all the same.
    static TraceLog* log = [] {
        auto* created = new TraceLog(false);
        std::atexit(&closeProcessTraceLogAtExit);
        return created;
    }();
    return *log;
}

// The mutex of a trace log, entered for a scope.

class TraceLogMutexHolder {
public:
    explicit TraceLogMutexHolder(TraceLog& log) : mutex(log.mutex) { mutex.enter(); }
    ~TraceLogMutexHolder() { mutex.leave(); }
    TraceLogMutexHolder(const TraceLogMutexHolder&) = delete;
    TraceLogMutexHolder& operator=(const TraceLogMutexHolder&) = delete;

private:
    Mutex& mutex;
};

LatestEventCache& latestEventCache = processLatestEventCache();
TraceLog& g_traceLog = processTraceLog();
TraceLog* g_auditTraceLog = nullptr;

bool isTraceWriterThread() {
    return traceWriterThread;
}

void setTraceLogTap(TraceLogTap tap) {
    traceLogTap.store(tap, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------
// LatestEventCache

NetworkAddress LatestEventCache::getAddressIndex() const {
    if (g_network) {
        if (void* localAddress = g_network->global(4))
            return reinterpret_cast<NetworkAddress (*)()>(localAddress)();
    }
    return NetworkAddress();
}

void LatestEventCache::set(std::string tag, const TraceEventFields& fields) {
    latest[getAddressIndex()][std::move(tag)] = fields;
}

TraceEventFields LatestEventCache::get(const std::string& tag) {
    return latest[getAddressIndex()][tag];
}

std::vector<TraceEventFields> LatestEventCache::getAll() {
    std::vector<TraceEventFields> all;
    for (const auto& [key, fields] : latest[getAddressIndex()])
        all.push_back(fields);
    return all;
}

std::vector<TraceEventFields> LatestEventCache::getAllUnsafe() {
    std::vector<TraceEventFields> all;
    for (const auto& [address, records] : latest)
        for (const auto& [key, fields] : records)
            all.push_back(fields);
    return all;
}

void LatestEventCache::clear() {
    latest[getAddressIndex()].clear();
}

void LatestEventCache::clear(const std::string& prefix) {
    // strinc(prefix): trailing 0xFF bytes dropped, the last remaining byte incremented.
    std::string end = prefix;
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF)
        end.pop_back();
    int index = static_cast<int>(end.size()) - 1;
    ASSERT(index >= 0);
    if (index < 0)
        return;
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    auto& records = latest[getAddressIndex()];
    // std::string compares as unsigned bytes, the order the keys are kept in.
    records.erase(records.lower_bound(prefix), records.lower_bound(end));
}

void LatestEventCache::setLatestError(const TraceEventFields& fields) {
    if (BaseTraceEvent::isNetworkThread())
        latestErrors[getAddressIndex()] = fields;
}

TraceEventFields LatestEventCache::getLatestError() {
    return latestErrors[getAddressIndex()];
}

void clearLatestEventsWithPrefix(const std::string& prefix) {
    TraceLogMutexHolder lock(processTraceLog());
    latestEventCache.clear(prefix);
}

// ---------------------------------------------------------------------------------------
// Barriers

void TraceLog::BarrierList::push(ThreadFuture<Void> barrier) {
    std::lock_guard<std::mutex> lock(mutex);
    barriers.push_back(std::move(barrier));
}

void TraceLog::BarrierList::pop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (barriers.empty())
        return;
    if (!barriers.front().isReady())
        barriers.front().send(Void());
    barriers.pop_front();
    if (ntriggered > 0)
        --ntriggered;
}

void TraceLog::BarrierList::triggerAll() {
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = ntriggered; i < static_cast<int>(barriers.size()); ++i) {
        if (!barriers[i].isReady())
            barriers[i].send(Void());
    }
    ntriggered = static_cast<int>(barriers.size());
}

int TraceLog::BarrierList::triggeredCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return ntriggered;
}

int TraceLog::BarrierList::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(barriers.size());
}

// ---------------------------------------------------------------------------------------
// The writer thread

struct TraceLog::WriterThread final : IThreadPoolReceiver {
    WriterThread(Reference<BarrierList> barriers,
                 Reference<ITraceLogWriter> logWriter,
                 Reference<ITraceLogFormatter> formatter,
                 bool ownThread)
      : logWriter(std::move(logWriter)), formatter(std::move(formatter)), barriers(std::move(barriers)),
        ownThread(ownThread) {}

    void init() override {
        if (ownThread)
            traceWriterThread = true;
    }

    struct Open final : TypedAction<WriterThread, Open> {
        double getTimeEstimate() const override { return 0; }
    };
    struct Close final : TypedAction<WriterThread, Close> {
        double getTimeEstimate() const override { return 0; }
    };
    struct Roll final : TypedAction<WriterThread, Roll> {
        double getTimeEstimate() const override { return 0; }
    };
    struct Barrier final : TypedAction<WriterThread, Barrier> {
        double getTimeEstimate() const override { return 0; }
    };
    struct WriteBuffer final : TypedAction<WriterThread, WriteBuffer> {
        WriteBuffer(std::vector<TraceEventFields>&& events, Reference<WriterBacklog> backlog, uint64_t bytes)
          : events(std::move(events)), backlog(std::move(backlog)), bytes(bytes) {}
        // Written or cancelled, the batch no longer waits for the writer.
        ~WriteBuffer() { backlog->bytes.fetch_sub(bytes, std::memory_order_relaxed); }
        double getTimeEstimate() const override { return .001; }
        std::vector<TraceEventFields> events;
        Reference<WriterBacklog> backlog;
        uint64_t bytes;
    };
    struct Ping final : TypedAction<WriterThread, Ping> {
        double getTimeEstimate() const override { return 0; }
        ThreadReturnPromise<Void> ack;
    };

    // No Error may end the writer thread: a one-thread pool would stop serving it, and
    // every later flush would wait for ever.
    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (Error&) {
            // Reported where it was raised (an assertion logs "InternalError").
        }
    }

    void action(Open&) {
        guarded([&] {
            logWriter->open();
            logWriter->write(std::string(formatter->getHeader()));
        });
    }
    void action(Close&) {
        guarded([&] {
            logWriter->write(std::string(formatter->getFooter()));
            logWriter->close();
        });
    }
    void action(Roll&) {
        guarded([&] {
            logWriter->write(std::string(formatter->getFooter()));
            logWriter->roll();
            logWriter->write(std::string(formatter->getHeader()));
        });
    }
    void action(Barrier&) { barriers->pop(); }
    void action(WriteBuffer& a) {
        guarded([&] {
            // Whole records per write: a batch goes out in a few large writes.
            constexpr size_t chunkBytes = 64 * 1024;
            std::string chunk;
            int64_t skipped = 0;
            Optional<Error> firstError;
            std::string firstSkippedType;
            for (const TraceEventFields& fields : a.events) {
                // One record the formatter cannot take costs that record, not its batch;
                // what it appended before failing is taken back, so no half line is written.
                const size_t recordStart = chunk.size();
                try {
                    formatter->appendEvent(chunk, fields);
                } catch (Error& e) {
                    chunk.resize(recordStart);
                    if (skipped++ == 0) {
                        firstError = e;
                        fields.tryGetValue("Type", firstSkippedType);
                    }
                    continue;
                } catch (std::exception&) {
                    chunk.resize(recordStart);
                    if (skipped++ == 0) {
                        firstError = Error(error_code_unknown_error);
                        fields.tryGetValue("Type", firstSkippedType);
                    }
                    continue;
                }
                if (chunk.size() >= chunkBytes) {
                    logWriter->write(chunk);
                    chunk.clear();
                }
            }
            logWriter->write(chunk);
            if (FLOW_KNOBS && FLOW_KNOBS->TRACE_SYNC_ENABLED)
                logWriter->sync();
            // An inline pool runs on the thread that logs: it frees the records itself.
            if (ownThread)
                a.backlog->handBack(a.events);
            // One report per batch: a formatter that fails on every record would otherwise
            // multiply its reports with each flush.
            if (skipped > 0) {
                TraceEvent(SevError, "TraceLogFormatError")
                    .error(firstError.get())
                    .detail("SkippedEventCount", skipped)
                    .detail("FirstSkippedType", firstSkippedType);
            }
        });
    }
    void action(Ping& a) {
        try {
            a.ack.send(Void());
        } catch (Error& e) {
            // Logged, not rethrown: the pool must keep serving the log.
            TraceEvent(SevError, "CrashDebugPingActionFailed").error(e);
        }
    }

    Reference<ITraceLogWriter> logWriter;
    Reference<ITraceLogFormatter> formatter;
    Reference<BarrierList> barriers;
    bool ownThread;
};

// ---------------------------------------------------------------------------------------
// TraceLog

TraceLog::TraceLog(bool isAuditLog)
  : formatter(new XmlTraceLogFormatter()), isAuditLog(isAuditLog), issues(new IssuesList()),
    barriers(new BarrierList()), backlog(new WriterBacklog()) {}

TraceLog::~TraceLog() {
    try {
        close();
    } catch (...) {
    }
    if (writer) {
        std::lock_guard<std::mutex> lock(retiredWriterPoolsMutex());
        retiredWriterPools().push_back(writer);
    }
}

void TraceLog::post(ThreadAction* action) {
    writer->post(action);
}

void TraceLog::setFormatter(Reference<ITraceLogFormatter> newFormatter) {
    TraceLogMutexHolder lock(*this);
    formatter = std::move(newFormatter);
}

std::string TraceLog::getFormatExtension() {
    TraceLogMutexHolder lock(*this);
    return formatter->getExtension();
}

void TraceLog::setMaxWriterBacklogBytes(uint64_t bytes) {
    maxWriterBacklogBytes.store(bytes, std::memory_order_relaxed);
}

void TraceLog::open(const std::string& directory,
                    const std::string& processName,
                    std::string logGroup,
                    const std::string& timestamp,
                    uint64_t rollsize,
                    uint64_t maxLogsSize,
                    Optional<NetworkAddress> localAddress,
                    const std::string& tracePartialFileSuffix) {
    ASSERT(!writer && !opened);
    // The process name holds outside text (base name, identifier): a slash in it would
    // put files outside `directory`, and the clean-up would never find them again.
    std::string fileProcessName = processName;
    std::replace(fileProcessName.begin(), fileProcessName.end(), '/', '_');
    {
        TraceLogMutexHolder lock(*this);
        this->directory = directory;
        this->processName = fileProcessName;
        this->logGroup = std::move(logGroup);
        this->localAddress = localAddress;
        this->tracePartialFileSuffix = tracePartialFileSuffix;
        baseFileName = format("%s/%s.%s.%s",
                              directory.c_str(),
                              fileProcessName.c_str(),
                              timestamp.c_str(),
                              deterministicRandom()->randomAlphaNumeric(6).c_str());
        Reference<BarrierList> barrierList = barriers;
        logWriter = Reference<ITraceLogWriter>(new FileTraceLogWriter(directory,
                                                                      fileProcessName,
                                                                      baseFileName,
                                                                      formatter->getExtension(),
                                                                      tracePartialFileSuffix,
                                                                      maxLogsSize,
                                                                      [barrierList]() { barrierList->triggerAll(); },
                                                                      issues));
        bool simulated = networkIsSimulated();
        if (simulated)
            writer = Reference<IThreadPool>(new DummyThreadPool());
        else
            writer = createGenericThreadPool(0, 10);
        writer->addThread(new WriterThread(barriers, logWriter, formatter, !simulated), "ryx-trace-log");
        this->rollsize = rollsize;
        post(new WriterThread::Open());
    }

    TraceLogMutexHolder lock(*this);
    if (networkIsSimulated()) {
        eventBuffer.clear();
        bufferLength = 0;
        bufferHeldBytes = 0;
    }
    opened.store(true, std::memory_order_release);
    for (TraceEventFields& fields : eventBuffer)
        annotateEvent(fields);
    if (preopenOverflowCount > 0) {
        int64_t overflow = preopenOverflowCount;
        TraceEvent(SevWarn, "TraceLogPreopenOverflow").detail("OverflowEventCount", overflow);
        preopenOverflowCount = 0;
    }
}

void TraceLog::WriterBacklog::handBack(std::vector<TraceEventFields>& events) {
    // Counted from the records themselves, not from what the batch was counted as: a
    // record buffered before the log opened grew when the opening annotated it, and the
    // bound must see every byte the array holds.
    uint64_t bytes = 0;
    for (const TraceEventFields& fields : events)
        bytes += heldBytes(fields);
    std::lock_guard<std::mutex> lock(writtenMutex);
    if (writtenBytes + bytes > maxWrittenBytes)
        return;
    // One array of records, never a stack of batches: new events rarely take a batch to
    // its last record, and each batch left with a few would keep its whole array beneath
    // the later ones, memory the bound above never sees. The smaller side moves.
    if (written.size() < events.size())
        written.swap(events);
    written.insert(written.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    writtenBytes += bytes;
    hasWritten.store(true, std::memory_order_relaxed);
}

std::vector<TraceEventFields> TraceLog::WriterBacklog::takeWritten() {
    std::vector<TraceEventFields> taken;
    std::lock_guard<std::mutex> lock(writtenMutex);
    taken.swap(written);
    writtenBytes = 0;
    hasWritten.store(false, std::memory_order_relaxed);
    return taken;
}

bool TraceLog::WriterBacklog::takeOne(TraceEventFields& fields) {
    {
        std::lock_guard<std::mutex> lock(writtenMutex);
        if (written.empty()) {
            writtenBytes = 0;
            hasWritten.store(false, std::memory_order_relaxed);
            return false;
        }
        fields = std::move(written.back());
        written.pop_back();
        writtenBytes -= heldBytes(fields);
    }
    // Emptied outside the lock: its values go back to this thread's heap.
    fields.clear();
    return true;
}

bool TraceLog::takeSpareRecord(TraceEventFields& fields) {
    return backlog->hasWritten.load(std::memory_order_relaxed) && backlog->takeOne(fields);
}

void TraceLog::writeEvent(TraceEventFields fields, std::string trackingKey, bool trackError, bool write) {
    if (TraceLogTap tap = traceLogTap.load(std::memory_order_acquire))
        tap(fields, trackingKey, trackError, write);
    if (traceWriterThread) {
        // The writer thread must not wait for the mutex: close holds it while waiting for
        // this very thread.
        // The latest error is the network thread's: decided here, not on the thread that
        // takes the record in later.
        bool latestError = trackError && BaseTraceEvent::isNetworkThread();
        // Nothing empties this queue before the next flush: what the writer raises counts
        // against the backlog bound like any record, and past it is dropped and counted.
        const uint64_t held = write ? heldBytes(fields) : 0;
        std::lock_guard<std::mutex> lock(writerEventsMutex);
        const uint64_t pending = writerEventsBytes.load(std::memory_order_relaxed);
        if (write && backlog->bytes.load(std::memory_order_relaxed) + pending + held >
                         maxWriterBacklogBytes.load(std::memory_order_relaxed)) {
            ++writerEventsDropped;
            return;
        }
        writerEvents.push_back(PendingRecord{ std::move(fields), std::move(trackingKey), latestError, write });
        writerEventsBytes.store(pending + held, std::memory_order_relaxed);
        return;
    }
    {
        TraceLogMutexHolder lock(*this);
        writeEventLocked(std::move(fields), trackingKey, trackError, write);
    }
    // New events take their records from the process log's written ones. The audit log's
    // are freed here, after its mutex is released, so other threads do not wait for it.
    if (this != &processTraceLog() && backlog->hasWritten.load(std::memory_order_relaxed))
        backlog->takeWritten();
}

void TraceLog::writeEventLocked(TraceEventFields&& fields,
                                const std::string& trackingKey,
                                bool trackError,
                                bool write) {
    annotateEvent(fields);
    if (!trackingKey.empty())
        fields.addField("TrackLatestType", "Original");
    if (trackError || !trackingKey.empty()) {
        // The cache is guarded by the process log's mutex (re-entered when this is it).
        TraceLogMutexHolder cacheLock(processTraceLog());
        if (trackError)
            latestEventCache.setLatestError(fields);
        if (!trackingKey.empty())
            latestEventCache.set(trackingKey, fields);
    }
    if (!write)
        return;
    if (!isOpen() && (preopenOverflowCount > 0 || fields.sizeBytes() + bufferLength > 1000000)) {
        ++preopenOverflowCount;
        return;
    }
    ITraceNetworkView* net = traceNetwork();
    bool simulated = net && net->isSimulated();
    if (isOpen() && !simulated) {
        // A slow or full disk must not let the records grow without bound: drop new ones
        // until the writer is well back under the limit, so the gap is one stretch.
        reportBacklogOverflowIfCaughtUp();
        if (backlogOverflowCount > 0 ||
            writerBacklogBytes() + heldBytes(fields) > maxWriterBacklogBytes.load(std::memory_order_relaxed)) {
            ++backlogOverflowCount;
            return;
        }
    }
    ASSERT(!isOpen() || fields.isAnnotated());
    bufferLength += fields.sizeBytes();
    bufferHeldBytes += heldBytes(fields);
    eventBuffer.push_back(std::move(fields));
    // Between two flushes a busy thread would pile up a quarter second of records: fresh
    // pages for each of them, all freed at once by the writer. Handed on in small batches
    // they are written while the next ones are made, in memory the allocator has just had
    // back. Rolls stay with the flush, so every record lands in the file it did before.
    if (isOpen() && !simulated && writer && bufferHeldBytes >= handOverBytes) {
        postBuffered(false);
        handedOnSinceFlush = true;
    }
    if (simulated) {
        if (bufferLength > 100000000) {
            fprintf(stderr, "Trace log buffer overflow\n");
            fprintf(stderr, "Last event: %s\n", eventBuffer.back().toString().c_str());
            bufferLength = 0;
            bufferHeldBytes = 0;
            ASSERT(false);
        }
        int lines = tracedLines.fetch_add(1, std::memory_order_relaxed) + 1;
        int maxLines = FLOW_KNOBS ? FLOW_KNOBS->MAX_TRACE_LINES : 1000000;
        if (lines > maxLines && failedLineOverflow == 0)
            failedLineOverflow = 1;
    }
}

// What a record keeps in memory until it is written. The text alone understates it many
// times over for records of many short fields, and memory is what the bound protects.
uint64_t TraceLog::heldBytes(const TraceEventFields& fields) {
    // The room for pairs, not only the pairs: a record reused for a small event keeps the
    // room a large one needed.
    return sizeof(TraceEventFields) + static_cast<uint64_t>(fields.capacity()) * sizeof(TraceEventFields::Field) +
           fields.sizeBytes();
}

uint64_t TraceLog::writerBacklogBytes() const {
    return bufferHeldBytes + backlog->bytes.load(std::memory_order_relaxed) +
           writerEventsBytes.load(std::memory_order_relaxed);
}

void TraceLog::reportBacklogOverflowIfCaughtUp() {
    // The count first: this runs for every record, and nearly always there is none.
    if (backlogOverflowCount > 0 && writerBacklogBytes() <= maxWriterBacklogBytes.load(std::memory_order_relaxed) / 2)
        reportBacklogOverflow();
}

void TraceLog::reportBacklogOverflow() {
    if (backlogOverflowCount == 0)
        return;
    // Cleared first: when this is the process log the event comes back in here.
    int64_t overflow = backlogOverflowCount;
    backlogOverflowCount = 0;
    TraceEvent(SevWarnAlways, "TraceLogWriterOverflow")
        .detail("OverflowEventCount", overflow)
        .detail("MaxBacklogBytes", maxWriterBacklogBytes.load(std::memory_order_relaxed));
}

void TraceLog::takeWriterThreadEvents() {
    std::vector<PendingRecord> pending;
    int64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(writerEventsMutex);
        pending.swap(writerEvents);
        writerEventsBytes.store(0, std::memory_order_relaxed);
        std::swap(dropped, writerEventsDropped);
    }
    for (PendingRecord& record : pending)
        writeEventLocked(std::move(record.fields), record.trackingKey, record.trackError, record.write);
    // Counted after the records the writer kept, which would otherwise be dropped too,
    // until the report, as the tail of the stretch these began.
    backlogOverflowCount += dropped;
}

void TraceLog::annotateEvent(TraceEventFields& fields) {
    TraceLogMutexHolder lock(*this);
    if (!isOpen() || fields.isAnnotated())
        return;
    if (localAddress.present())
        fields.addField("Machine", formatIpPort(localAddress.get().ip, localAddress.get().port));
    fields.addField("LogGroup", logGroup);
    RoleInfo& r = mutateRoleInfo();
    if (!r.rolesString.empty())
        fields.addField("Roles", r.rolesString);
    for (const auto& [name, value] : universalFields)
        fields.addField(name, value);
    fields.setAnnotated();
}

TraceLog::RoleInfo& TraceLog::mutateRoleInfo() {
    ITraceNetworkView* net = traceNetwork();
    ASSERT(net);
    if (!net)
        throw Error(error_code_internal_error);
    if (net->isSimulated()) {
        NetworkAddress index;
        if (g_network) {
            if (void* localAddressFunction = g_network->global(4))
                index = reinterpret_cast<NetworkAddress (*)()>(localAddressFunction)();
        }
        return roleInfoMap[index];
    }
    return roleInfo;
}

void TraceLog::relogLatestEvents() {
    double time = 0;
    for (const TraceEventFields& cached : latestEventCache.getAllUnsafe()) {
        if (cached.size() == 0)
            continue;
        TraceEventFields fields;
        for (const auto& [key, value] : cached) {
            if (key == "Time") {
                time = traceTime();
                fields.addField("Time", format("%.6f", time));
                fields.addField("OriginalTime", value);
            } else if (key == "DateTime") {
                ASSERT(time > 0);
                fields.addField("DateTime", BaseTraceEvent::printRealTime(time));
                fields.addField("OriginalDateTime", value);
            } else if (key == "TrackLatestType") {
                fields.addField("TrackLatestType", "Rolled");
            } else {
                fields.addField(key, value);
            }
        }
        if (!cached.isAnnotated())
            annotateEvent(fields);
        // Not in bufferLength, the bytes the roll size counts, but in what the buffer
        // holds: the writer hands these back for reuse like any record, and the reuse
        // bound and the backlog bound must see them.
        bufferHeldBytes += heldBytes(fields);
        eventBuffer.push_back(std::move(fields));
    }
}

ThreadFuture<Void> TraceLog::flush() {
    if (traceWriterThread)
        return ThreadFuture<Void>(Void());
    if (BaseTraceEvent::isNetworkThread() && !isAuditLog && traceEventThrottlerCache)
        traceEventThrottlerCache->poll();

    TraceLogMutexHolder lock(*this);
    // Checked under the mutex: a flush that read the flag before a close finished must not
    // reach the writer after the footer (a roll would start a file nothing ends).
    if (!isOpen() || !writer)
        return ThreadFuture<Void>(Void());
    takeWriterThreadEvents();
    reportBacklogOverflowIfCaughtUp();
    // Records handed on since the last flush count as buffered: the flush still waits for
    // them and rolls after them.
    if (eventBuffer.empty() && !handedOnSinceFlush)
        return ThreadFuture<Void>(Void());
    handedOnSinceFlush = false;
    bool roll = rollsize != 0 && rollsize < loggedLength + bufferLength;
    postBuffered(false);
    if (roll) {
        post(new WriterThread::Roll());
        if (!isAuditLog) {
            TraceLogMutexHolder cacheLock(processTraceLog());
            relogLatestEvents();
        }
        loggedLength = 0;
    }
    return postBarrier();
}

// Hands the buffer to the writer. The inline pool of a simulation writes the batch before
// `post` returns, and what the formatter logs meanwhile lands in the emptied buffer: that
// follows as the next batch. The rounds are bounded, since a report may raise a report.
void TraceLog::postBuffered(bool evenIfEmpty) {
    for (int round = 0; round < 3; ++round) {
        if (eventBuffer.empty() && (round > 0 || !evenIfEmpty))
            return;
        std::vector<TraceEventFields> batch;
        batch.swap(eventBuffer);
        // A full batch is likely followed by another as large: grown once, not by doubling.
        if (bufferHeldBytes >= handOverBytes)
            eventBuffer.reserve(batch.size());
        loggedLength += bufferLength;
        bufferLength = 0;
        uint64_t held = bufferHeldBytes;
        bufferHeldBytes = 0;
        backlog->bytes.fetch_add(held, std::memory_order_relaxed);
        post(new WriterThread::WriteBuffer(std::move(batch), backlog, held));
    }
}

ThreadFuture<Void> TraceLog::postBarrier() {
    ThreadFuture<Void> barrier(Never{});
    barriers->push(barrier);
    post(new WriterThread::Barrier());
    return barrier;
}

ThreadFuture<Void> TraceLog::drain() {
    if (traceWriterThread)
        return ThreadFuture<Void>(Void());
    TraceLogMutexHolder lock(*this);
    if (!writer)
        return ThreadFuture<Void>(Void());
    return postBarrier();
}

void TraceLog::close() {
    if (!isOpen() || traceWriterThread)
        return;
    TraceLogMutexHolder lock(*this);
    // A detached writer pool leaves nothing to close with; the exit handler still runs.
    if (!isOpen() || !writer)
        return;
    try {
        // Twice: what the writer thread raises while writing the last batch (a stripped
        // NUL) still belongs in this file, ahead of the footer; and those records, which
        // may hold up to the whole bound, are written before the report below, so that
        // the report finds the writer caught up and room to be taken.
        for (bool evenIfEmpty : { true, false }) {
            takeWriterThreadEvents();
            postBuffered(evenIfEmpty);
            waitUntilReady(postBarrier());
        }
        takeWriterThreadEvents();
        // Records dropped over the backlog bound since the last flush are reported in this
        // file, caught up or not: nothing would report them after the close.
        reportBacklogOverflow();
        postBuffered(false);
        post(new WriterThread::Close());
        waitUntilReady(postBarrier());
        // The log writes nothing more: no later event would free what the writer gave back.
        backlog->takeWritten();
        handedOnSinceFlush = false;
        opened.store(false, std::memory_order_release);
    } catch (std::exception& e) {
        fprintf(stderr, "Error closing trace file: %s\n", e.what());
    }
}

Future<Void> TraceLog::pingWriterThread() {
    auto* ping = new WriterThread::Ping();
    Future<Void> result = ping->ack.getFuture();
    TraceLogMutexHolder lock(*this);
    if (!writer) {
        // Nothing would ever answer: the cancelled ping breaks its promise.
        ping->cancel();
        return result;
    }
    post(ping);
    return result;
}

void TraceLog::RoleInfo::refreshRolesString() {
    rolesString.clear();
    for (const auto& [role, count] : roles) {
        if (!rolesString.empty())
            rolesString += ",";
        rolesString += role;
    }
}

void TraceLog::addRole(const std::string& role) {
    TraceLogMutexHolder lock(*this);
    RoleInfo& r = mutateRoleInfo();
    ++r.roles[role];
    r.refreshRolesString();
}

void TraceLog::removeRole(const std::string& role) {
    TraceLogMutexHolder lock(*this);
    RoleInfo& r = mutateRoleInfo();
    auto itr = r.roles.find(role);
    bool simulatedDefault = false;
    if (itr == r.roles.end()) {
        NetworkAddress local;
        if (g_network) {
            if (void* localAddressFunction = g_network->global(4))
                local = reinterpret_cast<NetworkAddress (*)()>(localAddressFunction)();
        }
        simulatedDefault = networkIsSimulated() && local == NetworkAddress();
    }
    ASSERT(itr != r.roles.end() || simulatedDefault);
    if (itr == r.roles.end())
        return;
    if (--itr->second == 0) {
        r.roles.erase(itr);
        r.refreshRolesString();
    }
}

void TraceLog::setLogGroup(const std::string& newLogGroup) {
    TraceLogMutexHolder lock(*this);
    logGroup = newLogGroup;
}

void TraceLog::addUniversalTraceField(const std::string& name, const std::string& value) {
    TraceLogMutexHolder lock(*this);
    ASSERT(!universalFields.contains(name));
    universalFields.emplace(name, value);
}

void TraceLog::setLocalAddress(const NetworkAddress& address) {
    TraceLogMutexHolder lock(*this);
    localAddress = address;
}

bool TraceLog::isLocalAddressSet() {
    TraceLogMutexHolder lock(*this);
    return localAddress.present();
}

void TraceLog::retrieveTraceLogIssues(std::set<std::string>& out) {
    issues->retrieveIssues(out);
}

void TraceLog::disposeWriter() {
    TraceLogMutexHolder lock(*this);
    ASSERT(writer);
    std::lock_guard<std::mutex> poolsLock(retiredWriterPoolsMutex());
    retiredWriterPools().push_back(writer);
    writer = Reference<IThreadPool>();
}

int64_t TraceLog::getPreopenOverflowCount() {
    TraceLogMutexHolder lock(*this);
    return preopenOverflowCount;
}

void TraceLog::initMetrics() {
    ASSERT(!isOpen());
    SevErrorNames.init("TraceEvents.SevError"_sr);
    SevWarnAlwaysNames.init("TraceEvents.SevWarnAlways"_sr);
    SevWarnNames.init("TraceEvents.SevWarn"_sr);
    SevInfoNames.init("TraceEvents.SevInfo"_sr);
    SevDebugNames.init("TraceEvents.SevDebug"_sr);
    logTraceEventMetrics = true;
}

void TraceLog::logMetrics(int severity, const char* type, UID id, uint64_t time) {
    ASSERT(TraceEvent::isNetworkThread() && logTraceEventMetrics);
    MetricHandle<EventMetric<TraceEventNameIDDescriptor>>* handle = nullptr;
    switch (severity) {
    case SevError:
        handle = &SevErrorNames;
        break;
    case SevWarnAlways:
        handle = &SevWarnAlwaysNames;
        break;
    case SevWarn:
        handle = &SevWarnNames;
        break;
    case SevInfo:
        handle = &SevInfoNames;
        break;
    case SevDebug:
        handle = &SevDebugNames;
        break;
    default:
        return;
    }
    (*handle)->name = StringRef(type);
    (*handle)->id = StringRef(id.toString());
    (*handle)->log(time);
}

// ---------------------------------------------------------------------------------------
// Entry points

std::string traceFileBaseName(const Optional<NetworkAddress>& na,
                              const std::string& baseOfBase,
                              const std::string& identifier) {
    if (!na.present()) {
        if (identifier.empty())
            return format("%s.0.0.0.0.%d", baseOfBase.c_str(), static_cast<int>(getpid()));
        return format("%s.0.0.0.0.%s", baseOfBase.c_str(), identifier.c_str());
    }
    std::string ip = na.get().ip.toString();
    std::replace(ip.begin(), ip.end(), ':', '_');
    if (identifier.empty())
        return format("%s.%s.%d", baseOfBase.c_str(), ip.c_str(), static_cast<int>(na.get().port));
    return format("%s.%s.%s", baseOfBase.c_str(), ip.c_str(), identifier.c_str());
}

namespace {

double traceFlushInterval() {
    return FLOW_KNOBS ? FLOW_KNOBS->TRACE_FLUSH_INTERVAL : 0.25;
}

std::string unixTimestamp() {
    return format("%lld", static_cast<long long>(::time(nullptr)));
}

} // namespace

void openTraceFile(const Optional<NetworkAddress>& na,
                   uint64_t rollsize,
                   uint64_t maxLogsSize,
                   std::string directory,
                   std::string baseOfBase,
                   std::string logGroup,
                   std::string identifier,
                   std::string tracePartialFileSuffix,
                   InitializeTraceMetrics initializeTraceMetrics) {
    if (g_traceLog.isOpen())
        return;
    if (directory.empty())
        directory = ".";
    if (baseOfBase.empty())
        baseOfBase = "trace";
    std::string processName = traceFileBaseName(na, baseOfBase, identifier);
    if (initializeTraceMetrics == InitializeTraceMetrics::True)
        g_traceLog.initMetrics();
    Optional<NetworkAddress> shownAddress = networkIsSimulated() ? Optional<NetworkAddress>() : na;
    g_traceLog.open(directory,
                    processName,
                    logGroup,
                    unixTimestamp(),
                    rollsize,
                    maxLogsSize,
                    shownAddress,
                    tracePartialFileSuffix);
    // recurring() first fires one interval from now: flush once here.
    (void)flushTraceFile();
    if (g_network)
        (void)uncancellable(recurring(&flushTraceFile, traceFlushInterval(), TaskPriority::TraceWriter));
    g_traceBatch.dump();
}

ThreadFuture<Void> flushTraceFile() {
    if (g_auditTraceLog && g_auditTraceLog->isOpen())
        (void)g_auditTraceLog->flush();
    if (!g_traceLog.isOpen())
        return ThreadFuture<Void>(Void());
    return g_traceLog.flush();
}

namespace {

// Hands `log`'s buffer to its writer and waits until the writer has run everything
// queued so far: a flush that finds nothing new returns at once, even while an earlier
// flush's batch (or the file's opening) is still queued.
void flushAndDrain(TraceLog& log) {
    waitUntilReady(log.flush());
    waitUntilReady(log.drain());
}

} // namespace

void flushTraceFileVoid() {
    if (g_auditTraceLog && g_auditTraceLog->isOpen())
        flushAndDrain(*g_auditTraceLog);
    if (networkIsSimulated()) {
        (void)flushTraceFile();
        return;
    }
    if (g_traceLog.isOpen())
        flushAndDrain(g_traceLog);
}

void closeTraceFile() {
    if (g_auditTraceLog)
        g_auditTraceLog->close();
    g_traceLog.close();
}

bool traceFileIsOpen() {
    return g_traceLog.isOpen();
}

void retrieveTraceLogIssues(std::set<std::string>& out) {
    g_traceLog.retrieveTraceLogIssues(out);
}

void disposeTraceFileWriter() {
    g_traceLog.disposeWriter();
}

Future<Void> pingTraceLogWriterThread() {
    return g_traceLog.pingWriterThread();
}

bool validateTraceFormat(std::string format) {
    format = lowerCased(std::move(format));
    return format == "xml" || format == "json";
}

bool selectTraceFormatter(std::string format) {
    ASSERT(!g_traceLog.isOpen());
    format = lowerCased(std::move(format));
    if (format == "xml") {
        g_traceLog.setFormatter(Reference<ITraceLogFormatter>(new XmlTraceLogFormatter()));
        return true;
    }
    if (format == "json") {
        g_traceLog.setFormatter(Reference<ITraceLogFormatter>(new JsonTraceLogFormatter()));
        return true;
    }
    g_traceLog.setFormatter(Reference<ITraceLogFormatter>(new XmlTraceLogFormatter()));
    TraceEvent(SevWarnAlways, "UnrecognizedTraceFormat").detail("format", format);
    return false;
}

std::string getTraceFormatExtension() {
    return g_traceLog.getFormatExtension();
}

bool validateTraceClockSource(std::string source) {
    source = lowerCased(std::move(source));
    return source == "now" || source == "realtime";
}

bool selectTraceClockSource(std::string source) {
    ASSERT(!g_traceLog.isOpen());
    source = lowerCased(std::move(source));
    if (source == "now") {
        g_trace_clock.store(TRACE_CLOCK_NOW);
        return true;
    }
    if (source == "realtime") {
        g_trace_clock.store(TRACE_CLOCK_REALTIME);
        return true;
    }
    TraceEvent(SevWarnAlways, "UnrecognizedTraceClockSource").detail("source", source);
    return false;
}

void addTraceRole(const std::string& role) {
    g_traceLog.addRole(role);
}

void removeTraceRole(const std::string& role) {
    g_traceLog.removeRole(role);
}

void setTraceLogGroup(const std::string& logGroup) {
    g_traceLog.setLogGroup(logGroup);
}

void addUniversalTraceField(const std::string& name, const std::string& value) {
    g_traceLog.addUniversalTraceField(name, value);
}

bool isTraceLocalAddressSet() {
    return g_traceLog.isLocalAddressSet();
}

void setTraceLocalAddress(const NetworkAddress& address) {
    g_traceLog.setLocalAddress(address);
}

void openAuditTraceFile(const Optional<NetworkAddress>& na,
                        uint64_t rollsize,
                        uint64_t maxLogsSize,
                        std::string directory,
                        std::string baseOfBase,
                        std::string logGroup,
                        std::string identifier,
                        std::string tracePartialFileSuffix,
                        std::string format) {
    if (!g_auditTraceLog)
        g_auditTraceLog = new TraceLog(true);
    else if (g_auditTraceLog->isOpen())
        return;
    if (directory.empty())
        directory = ".";
    if (baseOfBase.empty())
        baseOfBase = "trace";
    if (lowerCased(std::move(format)) == "json")
        g_auditTraceLog->setFormatter(Reference<ITraceLogFormatter>(new JsonTraceLogFormatter()));
    else
        g_auditTraceLog->setFormatter(Reference<ITraceLogFormatter>(new XmlTraceLogFormatter()));
    std::string processName = traceFileBaseName(na, baseOfBase + "_audit", identifier);
    g_auditTraceLog->open(
        directory, processName, logGroup, unixTimestamp(), rollsize, maxLogsSize, na, tracePartialFileSuffix);
    if (!g_traceLog.isOpen() && g_network) {
        // recurring() first fires one interval from now: flush once here.
        (void)flushAuditTraceFile();
        (void)uncancellable(recurring(&flushAuditTraceFile, traceFlushInterval(), TaskPriority::TraceWriter));
    }
}

ThreadFuture<Void> flushAuditTraceFile() {
    if (!g_auditTraceLog || !g_auditTraceLog->isOpen())
        return ThreadFuture<Void>(Void());
    return g_auditTraceLog->flush();
}

// ---------------------------------------------------------------------------------------
// Registered tests of the latest-event cache.

namespace {

std::string randomSuffix() {
    return deterministicRandom()->randomUniqueID().toString();
}

TraceEventFields cachedUnderKey(const std::string& key) {
    TraceLogMutexHolder lock(processTraceLog());
    return latestEventCache.get(key);
}

} // namespace

TEST_CASE("/flow/Trace/trackLatestBypassesSuppression") {
    BaseTraceEvent::setNetworkThread();
    std::string type = "UnitTestTrackLatestBypass_" + randomSuffix();
    std::string key = "UnitTestTrackLatestBypassKey_" + randomSuffix();
    TraceEvent(SevInfo, type.c_str()).suppressFor(1000).detail("Iteration", 0);
    {
        TraceEvent event(SevInfo, type.c_str());
        event.trackLatest(key).suppressFor(1000);
        ASSERT(!event.isEnabled());
        event.detail("Iteration", 1);
    }
    TraceEventFields cached = cachedUnderKey(key);
    ASSERT(cached.size() != 0);
    ASSERT(cached.getValue("Iteration") == "1");
    ASSERT(cached.getValue("Type") == type);
    return Void();
}

TEST_CASE("/flow/Trace/trackLatestAfterDetailStaysNoopWhenSuppressed") {
    BaseTraceEvent::setNetworkThread();
    std::string type = "UnitTestTrackLatestNoop_" + randomSuffix();
    std::string key = "UnitTestTrackLatestNoopKey_" + randomSuffix();
    TraceEvent(SevInfo, type.c_str()).suppressFor(1000).detail("Iteration", 0);
    {
        TraceEvent event(SevInfo, type.c_str());
        event.suppressFor(1000);
        ASSERT(!event.isEnabled());
        event.detail("Iteration", 1);
        event.trackLatest(key);
    }
    ASSERT(cachedUnderKey(key).size() == 0);
    return Void();
}

TEST_CASE("/flow/Trace/trackLatestFirstStillWorksWhenNotSuppressed") {
    BaseTraceEvent::setNetworkThread();
    std::string type = "UnitTestTrackLatestNormal_" + randomSuffix();
    std::string key = "UnitTestTrackLatestNormalKey_" + randomSuffix();
    TraceEvent(SevInfo, type.c_str()).trackLatest(key).detail("Iteration", 0);
    TraceEventFields cached = cachedUnderKey(key);
    ASSERT(cached.size() != 0);
    ASSERT(cached.getValue("Iteration") == "0");
    return Void();
}

TEST_CASE("/flow/Trace/trackLatestDoesNotBypassSeverityFiltering") {
    BaseTraceEvent::setNetworkThread();
    std::string type = "UnitTestTrackLatestSeverity_" + randomSuffix();
    std::string key = "UnitTestTrackLatestSeverityKey_" + randomSuffix();
    int minimum = FLOW_KNOBS ? FLOW_KNOBS->MIN_TRACE_SEVERITY : SevInfo;
    TraceEvent(static_cast<Severity>(minimum - 1), type.c_str()).trackLatest(key).detail("Iteration", 0);
    ASSERT(cachedUnderKey(key).size() == 0);
    return Void();
}
