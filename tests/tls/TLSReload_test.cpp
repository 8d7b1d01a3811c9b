// flow-test-label: cross-thread
//
// Certificate reload: the file watchers (first query, changes, failed
// queries, the interval), the reloader on the manual clock (waiting for the
// file service, one reload per change, mismatches keeping the old material,
// stat failures, bytes-only configurations, cancellation).

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "flow/Error.h"
#include "flow/IAsyncFile.h"
#include "flow/Knobs.h"
#include "flow/Net2.h"
#include "flow/TLSConfig.h"
#include "support/RealNetwork.h"
#include "support/ScratchDir.h"
#include "support/TestAsyncFile.h"
#include "support/TestCertificates.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"
#include "tls/TLSHandshake.h"
#include "tls/TLSTestMaterial.h"

namespace {

// The only event types takeReloadEvents keeps. Any other captured event is dropped, so counts and
// orders asserted below see reload activity alone.
constexpr const char* reloadEventTypes[] = { "TLSCertificateRefreshBegin",    "TLSCertificateRefreshSucceeded",
                                             "TLSCertificateRefreshMismatch", "TLSCertificateRefreshStatError",
                                             "TLSKeyRefreshStatError",        "TLSCARefreshStatError" };

// The reload events since the last call, oldest first.
std::vector<CapturedTraceEvent> takeReloadEvents() {
    std::vector<CapturedTraceEvent> out;
    // Each captured event is matched against every listed type. The names are distinct, so an
    // event is pushed at most once and keeps its original order.
    for (CapturedTraceEvent& e : takeCapturedTraceEvents()) {
        const std::string type = eventField(e, "Type");
        for (const char* t : reloadEventTypes)
            if (type == t)
                out.push_back(e);
    }
    return out;
}

// Reduces events to their Type fields in the same order, so a whole sequence is compared with one
// EXPECT_EQ and printed when it differs.
std::vector<std::string> typesOf(const std::vector<CapturedTraceEvent>& events) {
    std::vector<std::string> types;
    for (const auto& e : events)
        types.push_back(eventField(e, "Type"));
    return types;
}

// Runs the manual clock up to `t`. The watchers poll at whole seconds and the
// test file service answers after a zero delay, so stopping half-way between
// seconds leaves nothing of the last poll pending.
void runUntil(TestNetwork& network, double t) {
    // The marker is a delay of `t` minus now, so `t` must not lie before the current time.
    // ASSERT_TRUE here returns only from this helper; the caller keeps running.
    Future<Void> marker = g_network->delay(t - network.now(), TaskPriority::Min);
    ASSERT_TRUE(network.runUntilReady(marker));
}

// Sets the refresh-interval knob for its lifetime and puts back the saved value in its destructor,
// so a test's interval does not leak into later tests.
class KnobInterval {
public:
    explicit KnobInterval(int seconds) : saved(FLOW_KNOBS->TLS_CERT_REFRESH_DELAY_SECONDS) {
        FLOW_KNOBS->TLS_CERT_REFRESH_DELAY_SECONDS = seconds;
    }
    ~KnobInterval() { FLOW_KNOBS->TLS_CERT_REFRESH_DELAY_SECONDS = saved; }

private:
    int saved;
};

// ---------------------------------------------------------------------------
// The watcher alone, against a file service that answers from a script.

// One answer of the scripted service: a modification time or an error code.
using Answer = std::variant<int64_t, int>;

// Registers itself in the network's global slot on construction and clears it on destruction, so
// its lifetime bounds when a watcher can reach it. Each lastWriteTime call records when and for
// which name it was asked, then consumes one scripted answer. Once the script is used up it
// returns Never, so the watcher stalls and no further queries are counted. open always fails.
class ScriptedFileSystem final : public IAsyncFileSystem {
public:
    explicit ScriptedFileSystem(std::deque<Answer> answers) : answers(std::move(answers)) {
        g_network->setGlobal(globalSlot, this);
    }
    ~ScriptedFileSystem() override { g_network->setGlobal(globalSlot, nullptr); }

    Future<Reference<IAsyncFile>> open(const std::string&, int64_t, int64_t) override { return io_error(); }
    Future<int64_t> lastWriteTime(const std::string& filename) override {
        queryTimes.push_back(g_network->now());
        names.push_back(filename);
        if (answers.empty())
            return Never();
        // Answers are consumed in order, one per query, whatever name is asked for.
        Answer a = answers.front();
        answers.pop_front();
        if (const int64_t* t = std::get_if<int64_t>(&a))
            return *t;
        // An int alternative becomes an Error with that code, such as error_code_io_error.
        return Error(std::get<int>(a));
    }

    std::deque<Answer> answers;
    std::vector<double> queryTimes;
    std::vector<std::string> names;
};

// Each test gets a fresh manual-clock network and the trigger that the watcher fires.
class FileWatcherTest : public testing::Test {
protected:
    TestNetwork network;
    AsyncTrigger changed;
};

struct WatchCase {
    const char* name;
    // One poll per entry: the answer and whether it fires the signal.
    std::vector<std::pair<Answer, bool>> polls;
};

// Nanoseconds per second, the unit of the scripted modification times. So 5 * second + 100 and 5 *
// second + 200 differ only below a whole second.
const int64_t second = 1000000000;

// With an interval of 1, poll i runs at start + i. In "each change fires once", the times 5, 6, 6,
// 5 fire on the second and fourth polls. Any difference from the last time counts, including a
// step back to an earlier time.
const WatchCase watchCases[] = {
    { "first query only records the time", { { 5 * second, false }, { 5 * second, false }, { 5 * second, false } } },
    { "each change fires once", { { 5 * second, false }, { 6 * second, true }, { 6 * second, false }, { 5 * second, true } } },
    { "a change within the same second fires", { { 5 * second + 100, false }, { 5 * second + 200, true } } },
    { "first successful query after a failure fires, changed or not",
      { { 5 * second, false },
        { error_code_io_error, false },
        { error_code_io_error, false },
        { 5 * second, true },
        { 5 * second, false } } },
    { "a failed first query makes the first success fire", { { error_code_io_error, false }, { 7 * second, true } } },
};

// Each case gets its own scripted service. Because `watcher` is declared after `files`, it goes
// out of scope first at the end of each case.
TEST_F(FileWatcherTest, FiresOnChangesAndAfterFailedQueries) {
    const int interval = 1;
    for (const WatchCase& c : watchCases) {
        SCOPED_TRACE(c.name);
        std::deque<Answer> answers;
        for (const auto& poll : c.polls)
            answers.push_back(poll.first);
        ScriptedFileSystem files(answers);
        // Drops events left over from earlier cases, so the first poll's check sees only this
        // watcher's output.
        takeReloadEvents();
        // The fixture's clock keeps running across cases, so poll times are taken relative to this
        // start.
        const double start = network.now();
        Future<Void> watcher = N2::watchFileForChanges("/some/cert.pem", &changed, &interval, "TLSCertificateRefreshStatError");
        for (size_t i = 0; i < c.polls.size(); ++i) {
            SCOPED_TRACE(i);
            // Armed before the poll runs, so it reports only a firing caused by poll i.
            Future<Void> fired = changed.whenTriggered();
            // Poll i falls at start + i. Stopping half a second later leaves its answer fully
            // handled.
            runUntil(network, start + double(i) + 0.5);
            EXPECT_EQ(fired.isReady(), c.polls[i].second);
            const std::vector<CapturedTraceEvent> events = takeReloadEvents();
            // A failed poll must log exactly one stat-error event, at severity 30, naming the
            // watched file. A successful poll must log none.
            if (std::holds_alternative<int>(c.polls[i].first)) {
                GTEST_ASSERT_EQ(events.size(), 1u);
                EXPECT_EQ(eventField(events[0], "Type"), "TLSCertificateRefreshStatError");
                EXPECT_EQ(eventField(events[0], "Severity"), "30");
                EXPECT_EQ(eventField(events[0], "File"), "/some/cert.pem");
            } else {
                EXPECT_TRUE(events.empty());
            }
        }
        EXPECT_FALSE(watcher.isReady());
        // One query per scripted answer and none extra. The watcher never completes while only
        // io_error and times are answered.
        EXPECT_EQ(files.queryTimes.size(), c.polls.size());
    }
}

TEST_F(FileWatcherTest, AnErrorOtherThanIoErrorEndsTheWatcher) {
    const int interval = 1;
    // The second query fails with file_not_found. Unlike io_error, this ends the watcher with that
    // error.
    ScriptedFileSystem files({ 5 * second, error_code_file_not_found });
    Future<Void> watcher = N2::watchFileForChanges("/some/key.pem", &changed, &interval, "TLSKeyRefreshStatError");
    runUntil(network, 10.5);
    ASSERT_TRUE(watcher.isError());
    EXPECT_EQ(watcher.getError().code(), error_code_file_not_found);
    // Only the queries at 0 and 1 happen, though the clock runs on to 10.5, and no stat-error
    // event is logged.
    EXPECT_EQ(files.queryTimes, (std::vector<double>{ 0, 1 }));
    EXPECT_TRUE(takeReloadEvents().empty());
}

TEST_F(FileWatcherTest, ReadsTheIntervalBeforeEachWait) {
    int interval = 2;
    // The time never changes, so nothing fires; only the timing of queries is checked.
    ScriptedFileSystem files(std::deque<Answer>(5, Answer(int64_t(1))));
    Future<Void> watcher = N2::watchFileForChanges("/some/ca.pem", &changed, &interval, "TLSCARefreshStatError");
    runUntil(network, 2.5);
    // The wait that started at 2 keeps its 2 s; the next one takes 5 s.
    interval = 5;
    // Trace: query at 0, wait 2, query at 2, wait 2, query at 4, then the new interval gives 4 + 5
    // = 9. The clock stops at 9.5, before any query at 14.
    runUntil(network, 9.5);
    EXPECT_EQ(files.queryTimes, (std::vector<double>{ 0, 2, 4, 9 }));
}

// An interval lowered to 0 or below while the watcher runs made it query
// again without any wait, a busy loop on the network thread; it now waits the
// reloader's shortest wait, one second.
TEST_F(FileWatcherTest, AnIntervalOfZeroOrLessWaitsOneSecond) {
    // Trace: queries at 0 and 2 use the interval of 2. The lowered value is read before the wait
    // that starts at 2 ends, so later queries come one second apart, at 3 and 4, up to the stop at
    // 4.5.
    for (const int lowered : { 0, -5 }) {
        SCOPED_TRACE(lowered);
        int interval = 2;
        ScriptedFileSystem files(std::deque<Answer>(5, Answer(int64_t(1))));
        // The fixture's clock carries over from the previous value of `lowered`, so times are made
        // relative.
        const double start = network.now();
        Future<Void> watcher = N2::watchFileForChanges("/some/cert.pem", &changed, &interval, "TLSCertificateRefreshStatError");
        runUntil(network, start + 0.5);
        interval = lowered;
        runUntil(network, start + 4.5);
        std::vector<double> sinceStart;
        for (double t : files.queryTimes)
            sinceStart.push_back(t - start);
        EXPECT_EQ(sinceStart, (std::vector<double>{ 0, 2, 3, 4 }));
    }
}

// With an empty name the watcher neither queries nor sets a timer, yet stays pending rather than
// completing.
TEST_F(FileWatcherTest, AnEmptyNameNeverQueries) {
    const int interval = 1;
    // An empty script: any query would hang on Never, but none is made.
    ScriptedFileSystem files({});
    Future<Void> watcher = N2::watchFileForChanges("", &changed, &interval, "TLSCARefreshStatError");
    network.runUntilIdle();
    EXPECT_FALSE(watcher.isReady());
    EXPECT_EQ(network.timerCount(), 0u);
    EXPECT_TRUE(files.queryTimes.empty());
}

// No scripted service is registered in this test. The queries at 0 and 1 each fail, log a
// stat-error event, and the watcher keeps going.
TEST_F(FileWatcherTest, WithoutAFileServiceEveryQueryFails) {
    const int interval = 1;
    Future<Void> watcher = N2::watchFileForChanges("/some/cert.pem", &changed, &interval, "TLSCertificateRefreshStatError");
    runUntil(network, 1.5);
    EXPECT_EQ(typesOf(takeReloadEvents()),
              (std::vector<std::string>{ "TLSCertificateRefreshStatError", "TLSCertificateRefreshStatError" }));
    EXPECT_FALSE(watcher.isReady());
}

// ---------------------------------------------------------------------------
// The reloader on the manual clock, with the test file service over real files.

// Parses the first certificate of `pem`.
tlstest::CertPtr parseCert(const std::string& pem) {
    // The BIO reads the string's bytes in place and is freed once the first certificate has been
    // read. If the text holds no certificate, PEM_read_bio_X509 yields null, so the returned
    // pointer is empty.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    tlstest::CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

class ReloadTest : public HermeticTLSTest {
protected:
    // Builds the starting state a reloader expects. The CA writes a certificate and three leaves
    // under it, installs the first leaf, and points the config at the three paths. It then builds
    // the context and policy from a synchronous load and records both, so tests can check by
    // identity whether a reload replaced them.
    void SetUp() override {
        HermeticTLSTest::SetUp();
        if (IsSkipped())
            return;
        // Clears events from earlier tests, so each test's first takeReloadEvents sees only its
        // own.
        takeCapturedTraceEvents();
        // The three leaves share one authority, so any certificate with its matching key verifies
        // against ca.pem.
        authority = testcerts::makeAuthority("reload test CA");
        first = testcerts::makeLeaf(authority, "first");
        second = testcerts::makeLeaf(authority, "second");
        third = testcerts::makeLeaf(authority, "third");
        install(first);
        writeFile(dir / "ca.pem", authority.certPem);
        config.setCertificatePath(dir / "cert.pem");
        config.setKeyPath(dir / "key.pem");
        config.setCAPath(dir / "ca.pem");
        config.setEndpointType(TLSEndpointType::Server);
        // The network's own first set-up, as the reloader finds it.
        LoadedTLSConfig loaded = config.loadSync();
        boost::asio::ssl::context context(boost::asio::ssl::context::tls);
        ConfigureSSLContext(loaded, context);
        // Tests compare context references by pointer, so a successful reload must publish a new
        // object here rather than alter this one.
        contextVar.set(makeReference<ReferencedObject<boost::asio::ssl::context>>(std::move(context)));
        policy = makeReference<TLSPolicy>(loaded, nullptr);
        initialContext = contextVar.get();
        initialPolicy = policy;
    }

    // Writes `bytes` to `name` with a modification time of its own. Every
    // write lands in the same second, as quick replacements do.
    void writeFile(const std::string& path, const std::string& bytes) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        // The access time comes first, then the modification time. Both use the same seconds, and
        // the modification nanoseconds come from the running write count. In SetUp, cert.pem gets
        // 1, key.pem gets 2 and ca.pem gets 3, so every write differs only below a second.
        const timespec times[2] = { { 1700000000, 0 }, { 1700000000, ++writes } };
        // Flags 0 follows symlinks. A failure aborts this helper's remaining steps only.
        GTEST_ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    void install(const testcerts::CertAndKey& leaf) { install(leaf.certPem, leaf.keyPem); }
    // The certificate is written before the key, each with its own new time, so both files'
    // watchers see a change.
    void install(const std::string& certPem, const std::string& keyPem) {
        writeFile(dir / "cert.pem", certPem);
        writeFile(dir / "key.pem", keyPem);
    }

    // Starts a reloader over the fixture's config that replaces contextVar and policy on a
    // successful reload.
    Future<Void> startReloader() {
        return N2::reloadCertificatesOnChange(config, nullptr, &contextVar, &policy);
    }

    // Whether the context variable's context presents `leaf`'s certificate.
    bool presents(const testcerts::CertAndKey& leaf) {
        // SSL_CTX_get0_certificate returns the context's current certificate without passing
        // ownership. The result is false when either certificate is missing.
        X509* current = SSL_CTX_get0_certificate(contextVar.get()->mutate().native_handle());
        tlstest::CertPtr expected = parseCert(leaf.certPem);
        return current != nullptr && expected != nullptr && X509_cmp(current, expected.get()) == 0;
    }

    // Declared first, so the one-second interval is set before the network and file service exist
    // and is restored after they are destroyed.
    KnobInterval knob{ 1 };
    TestNetwork network;
    // Reloaders see this service only after publish(), as the first waiting test shows.
    TestAsyncFileSystem files;
    ScratchDir dir{ "tls-reload" };
    // The last nanosecond value given to a written file; writeFile bumps it before each write.
    int64_t writes = 0;
    testcerts::CertAndKey authority, first, second, third;
    TLSConfig config;
    AsyncVar<N2::SSLContextRef> contextVar;
    Reference<TLSPolicy> policy;
    N2::SSLContextRef initialContext;
    Reference<TLSPolicy> initialPolicy;
};

// An interval of 0 or below turns reloading off. The reloader is ready at once, without error, and
// leaves no timer. The knob member restores the value after the test.
TEST_F(ReloadTest, OffWhenTheIntervalIsZero) {
    for (int interval : { 0, -1 }) {
        SCOPED_TRACE(interval);
        FLOW_KNOBS->TLS_CERT_REFRESH_DELAY_SECONDS = interval;
        files.publish();
        Future<Void> reloader = startReloader();
        ASSERT_TRUE(reloader.isReady());
        EXPECT_FALSE(reloader.isError());
        EXPECT_EQ(network.timerCount(), 0u);
    }
}

TEST_F(ReloadTest, WaitsForTheFileServiceOneSecondAtATime) {
    Future<Void> reloader = startReloader();
    // Checks at 0.5, 1.5, 2.5, 3.5 and 4.5, each half-way between the once-a-second checks for the
    // file service.
    for (double t = 0.5; t < 5; t += 1) {
        runUntil(network, t);
        // Only the reloader's own one-second wait: no watcher runs.
        EXPECT_EQ(network.timerCount(), 1u);
    }
    // Installed while no service is published: nothing watches yet, so this change never triggers
    // a reload.
    install(second);
    runUntil(network, 5.5);
    EXPECT_TRUE(takeReloadEvents().empty());
    EXPECT_EQ(contextVar.get(), initialContext);

    // Published between two polls: watching starts at the next one, with the
    // files as they are then.
    files.publish();
    // The first watcher queries, at 6, take the second leaf's files as their baseline. The query
    // at 7 sees no change.
    runUntil(network, 7.5);
    EXPECT_TRUE(takeReloadEvents().empty());
    install(third);
    // The third leaf, installed at 7.5, is seen by the query at 8, which causes exactly one
    // reload.
    runUntil(network, 8.5);
    EXPECT_EQ(typesOf(takeReloadEvents()),
              (std::vector<std::string>{ "TLSCertificateRefreshBegin", "TLSCertificateRefreshSucceeded" }));
    EXPECT_TRUE(presents(third));
    EXPECT_FALSE(reloader.isReady());
}

TEST_F(ReloadTest, ChangingCertificateAndKeyReloadsOnce) {
    files.publish();
    Future<Void> reloader = startReloader();
    // Polls at 0, 1 and 2 find the files unchanged from their first query, so nothing reloads.
    runUntil(network, 2.5);
    EXPECT_TRUE(takeReloadEvents().empty());
    EXPECT_EQ(contextVar.get(), initialContext);

    // Armed before the change, so it shows the new context was published through the variable, not
    // just that its value differs.
    Future<Void> contextChanged = contextVar.whenChanged();
    install(second);
    // Both files change before the poll at 3, yet only one Begin and Succeeded pair follows.
    runUntil(network, 3.5);
    EXPECT_EQ(typesOf(takeReloadEvents()),
              (std::vector<std::string>{ "TLSCertificateRefreshBegin", "TLSCertificateRefreshSucceeded" }));
    EXPECT_TRUE(contextChanged.isReady());
    EXPECT_NE(contextVar.get(), initialContext);
    // The policy is rebuilt along with the context.
    EXPECT_NE(policy, initialPolicy);
    EXPECT_TRUE(presents(second));

    // Polls at 4, 5 and 6 see no further change, so there are no more reloads.
    runUntil(network, 6.5);
    EXPECT_TRUE(takeReloadEvents().empty());
    EXPECT_FALSE(reloader.isReady());
}

TEST_F(ReloadTest, NewContextServesTheNewCertificate) {
    // Each leaf under an authority of its own: a client that trusts only the
    // new one completes a handshake only against the new certificate.
    testcerts::CertAndKey otherAuthority = testcerts::makeAuthority("second reload test CA");
    // Signed by the second authority only, so the original CA cannot verify it.
    testcerts::CertAndKey replacement = testcerts::makeLeaf(otherAuthority, "replacement");
    files.publish();
    Future<Void> reloader = startReloader();
    runUntil(network, 0.5);
    install(replacement);
    runUntil(network, 1.5);
    ASSERT_TRUE(presents(replacement));

    // The client trusts only caPem. accepted() reports whether the server side completed the
    // handshake.
    auto handshakeTrustingOnly = [](N2::SSLContextRef server, const std::string& caPem) {
        boost::asio::ssl::context client(boost::asio::ssl::context::tls);
        tlstest::configureClient(client, caPem);
        return tlstest::runHandshake(server->mutate(), client, [](auto&) {}).accepted();
    };
    EXPECT_TRUE(handshakeTrustingOnly(contextVar.get(), otherAuthority.certPem));
    EXPECT_FALSE(handshakeTrustingOnly(contextVar.get(), authority.certPem));
    // The context from before the reload still serves the old certificate, so the reload built a
    // new context instead of changing the old one.
    EXPECT_TRUE(handshakeTrustingOnly(initialContext, authority.certPem));
}

// Regression: the TLS library accepts a certificate that does not fit the key
// loaded before it and drops the key; publishing that context would fail
// every later handshake.
TEST_F(ReloadTest, MismatchedPairsKeepTheOldMaterialAndAreCounted) {
    files.publish();
    Future<Void> reloader = startReloader();
    runUntil(network, 0.5);

    struct Step {
        const char* name;
        std::string cert, key;
        // The count reported with a failure: it rises with each consecutive bad change and starts
        // again from one after a success, as the last step shows.
        int mismatches; // 0: the change succeeds
    } steps[] = {
        { "certificate without its key", second.certPem, first.keyPem, 1 },
        { "a second bad pair", third.certPem, second.keyPem, 2 },
        { "unreadable key text", third.certPem, "not a key", 3 },
        { "a good pair", third.certPem, third.keyPem, 0 },
        { "bad again counts from one", first.certPem, third.keyPem, 1 },
    };
    // Each step installs just after a half second and runs past the next whole second, so each
    // change is seen by exactly one poll: 1, 2, 3, 4 and 5.
    double t = 0.5;
    // The expected context and policy move only when a step succeeds. After a failure, the last
    // good pair must still be in place.
    N2::SSLContextRef expectedContext = initialContext;
    Reference<TLSPolicy> expectedPolicy = initialPolicy;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        install(s.cert, s.key);
        t += 1;
        runUntil(network, t);
        std::vector<CapturedTraceEvent> events = takeReloadEvents();
        // Each change yields exactly Begin plus one outcome, even though two files changed.
        GTEST_ASSERT_EQ(events.size(), 2u) << testing::PrintToString(typesOf(events));
        EXPECT_EQ(eventField(events[0], "Type"), "TLSCertificateRefreshBegin");
        if (s.mismatches == 0) {
            EXPECT_EQ(eventField(events[1], "Type"), "TLSCertificateRefreshSucceeded");
            EXPECT_NE(contextVar.get(), expectedContext);
            EXPECT_NE(policy, expectedPolicy);
            EXPECT_TRUE(presents(third));
            expectedContext = contextVar.get();
            expectedPolicy = policy;
        } else {
            EXPECT_EQ(eventField(events[1], "Type"), "TLSCertificateRefreshMismatch");
            // A mismatch is logged at severity 20, with the running count and the tls_error code.
            EXPECT_EQ(eventField(events[1], "Severity"), "20");
            EXPECT_EQ(eventField(events[1], "mismatches"), std::to_string(s.mismatches));
            EXPECT_EQ(eventField(events[1], "ErrorCode"), std::to_string(error_code_tls_error));
            EXPECT_EQ(contextVar.get(), expectedContext);
            EXPECT_EQ(policy, expectedPolicy);
        }
    }
    // The last good material still works.
    EXPECT_TRUE(presents(third));
    // SSL_CTX_check_private_key returns 1 when the context's key fits its certificate.
    EXPECT_EQ(SSL_CTX_check_private_key(contextVar.get()->mutate().native_handle()), 1);
}

TEST_F(ReloadTest, UnreadableMaterialAndBadRulesAreMismatchesToo) {
    files.publish();
    Future<Void> reloader = startReloader();
    runUntil(network, 0.5);
    testing::internal::CaptureStderr();
    // One byte over CERT_FILE_MAX_SIZE, so reading the CA fails with file_too_large. That failure
    // is reported as a mismatch, and a warning goes to stderr.
    writeFile(dir / "ca.pem", std::string(size_t(FLOW_KNOBS->CERT_FILE_MAX_SIZE) + 1, 'x'));
    runUntil(network, 1.5);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: Error reading TLS CA"), std::string::npos);
    std::vector<CapturedTraceEvent> events = takeReloadEvents();
    GTEST_ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(eventField(events[1], "Type"), "TLSCertificateRefreshMismatch");
    EXPECT_EQ(eventField(events[1], "ErrorCode"), std::to_string(error_code_file_too_large));
    EXPECT_EQ(eventField(events[1], "mismatches"), "1");
    EXPECT_EQ(contextVar.get(), initialContext);
    // Restoring the CA text with a new time makes the next poll reload successfully.
    writeFile(dir / "ca.pem", authority.certPem);
    runUntil(network, 2.5);
    EXPECT_EQ(typesOf(takeReloadEvents()),
              (std::vector<std::string>{ "TLSCertificateRefreshBegin", "TLSCertificateRefreshSucceeded" }));
    // Dropping the future stops the first reloader, so only the one started below watches the
    // files from here on.
    reloader = Future<Void>();

    // Rules are the reloader's own copy of the configuration: with rules
    // that do not parse, every reload fails and nothing is replaced.
    config.addVerifyPeers("X.CN=d");
    reloader = startReloader();
    // Lets the new reloader's watchers take their baseline at 3 before the files change.
    runUntil(network, 3.5);
    // The context published by the CA restore, which the failing reload below must leave in place.
    const N2::SSLContextRef context = contextVar.get();
    const Reference<TLSPolicy> current = policy;
    install(second);
    runUntil(network, 4.5);
    events = takeReloadEvents();
    GTEST_ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(eventField(events[1], "Type"), "TLSCertificateRefreshMismatch");
    EXPECT_EQ(eventField(events[1], "ErrorCode"), std::to_string(error_code_tls_error));
    EXPECT_EQ(contextVar.get(), context);
    EXPECT_EQ(policy, current);
}

// Removing the key makes every poll report a stat error. Restoring it makes the first successful
// poll after the failures reload, even with an unchanged time.
TEST_F(ReloadTest, StatFailureIsReportedEachIntervalAndReloadsOnceRestored) {
    files.publish();
    Future<Void> reloader = startReloader();
    runUntil(network, 0.5);
    const std::string keyPath = dir / "key.pem";
    // std::remove returns 0 on success. A failure here would leave the key in place and make the
    // rest of the test meaningless.
    GTEST_ASSERT_EQ(std::remove(keyPath.c_str()), 0);
    // Polls at 1, 2 and 3 each log one key stat error, at severity 30, naming the key path.
    for (double t = 1.5; t < 4; t += 1) {
        runUntil(network, t);
        std::vector<CapturedTraceEvent> events = takeReloadEvents();
        GTEST_ASSERT_EQ(typesOf(events), std::vector<std::string>{ "TLSKeyRefreshStatError" });
        EXPECT_EQ(eventField(events[0], "File"), keyPath);
        EXPECT_EQ(eventField(events[0], "Severity"), "30");
    }
    EXPECT_EQ(contextVar.get(), initialContext);

    // Restored as it was, time included: it still reloads, once.
    std::ofstream(keyPath, std::ios::binary) << first.keyPem;
    // Nanosecond 2 is the time SetUp's install gave key.pem (cert 1, key 2, CA 3), so the restored
    // file's time equals the last one the watcher saw.
    const timespec times[2] = { { 1700000000, 0 }, { 1700000000, 2 } };
    GTEST_ASSERT_EQ(utimensat(AT_FDCWD, keyPath.c_str(), times, 0), 0);
    // No time changed, but this is the first successful query after failures, so the poll at 4
    // fires once.
    runUntil(network, 4.5);
    EXPECT_EQ(typesOf(takeReloadEvents()),
              (std::vector<std::string>{ "TLSCertificateRefreshBegin", "TLSCertificateRefreshSucceeded" }));
    EXPECT_TRUE(presents(first));
    // Polls at 5, 6 and 7 see the same time and stay quiet.
    runUntil(network, 7.5);
    EXPECT_TRUE(takeReloadEvents().empty());
}

TEST_F(ReloadTest, BytesOnlyConfigurationWatchesNothing) {
    // Material given as bytes has no paths, so there is nothing to poll.
    TLSConfig bytesOnly(TLSEndpointType::Server);
    bytesOnly.setCertificateBytes(first.certPem);
    bytesOnly.setKeyBytes(first.keyPem);
    bytesOnly.setCABytes(authority.certPem);
    files.publish();
    Future<Void> reloader = N2::reloadCertificatesOnChange(bytesOnly, nullptr, &contextVar, &policy);
    // No timer is left and the reloader stays pending, logging nothing.
    network.runUntilIdle();
    EXPECT_FALSE(reloader.isReady());
    EXPECT_EQ(network.timerCount(), 0u);
    EXPECT_TRUE(takeReloadEvents().empty());
}

TEST_F(ReloadTest, CancellingMidReloadPublishesNothing) {
    files.publish();
    Future<Void> reloader = startReloader();
    runUntil(network, 0.5);
    install(second);
    // Step by step up to the start of the reload, which then waits for its
    // reads.
    bool begun = false;
    // Advances one task at a time so the loop stops right after Begin is logged. The clock bound
    // keeps this to the poll at 1; step returning false would mean nothing was left to run.
    while (!begun && network.now() < 2) {
        ASSERT_TRUE(network.step());
        for (const auto& e : takeReloadEvents())
            begun |= eventField(e, "Type") == "TLSCertificateRefreshBegin";
    }
    ASSERT_TRUE(begun);
    // Dropping the only future cancels the reloader while its reads are outstanding.
    reloader = Future<Void>();
    network.runUntilIdle();
    // No timer survives the cancellation, and no Succeeded or Mismatch event is logged. Both the
    // context and the policy remain the initial objects.
    EXPECT_EQ(network.timerCount(), 0u);
    EXPECT_TRUE(takeReloadEvents().empty());
    EXPECT_EQ(contextVar.get(), initialContext);
    EXPECT_EQ(policy, initialPolicy);
}

// ---------------------------------------------------------------------------
// Reload under load: a real network serving a storm of handshakes while its
// certificate and key are replaced.

namespace under_load {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Failed: the connection, handshake or closing read did not finish cleanly within the time limit.
// Other: the handshake completed, but the peer showed neither expected certificate, or none.
enum class Presented { Failed, Old, New, Other };

// One client handshake to 127.0.0.1:`port` that trusts `caPem` and presents
// `identity`; which of the two server certificates it was shown. The server
// closes each connection after its handshake, which ends the client's read.
Presented handshakeOnce(uint16_t port,
                        const std::string& caPem,
                        const testcerts::CertAndKey& identity,
                        X509* oldCert,
                        X509* newCert) {
    // A fresh io_context per handshake. run_for below caps each attempt at five seconds, after
    // which the result stays Failed.
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // The client verifies the server's chain against caPem and presents its own identity, so both
    // sides check a certificate.
    ctx.set_verify_mode(asio::ssl::verify_peer);
    ctx.add_certificate_authority(asio::buffer(caPem));
    ctx.use_certificate_chain(asio::buffer(identity.certPem));
    ctx.use_private_key(asio::buffer(identity.keyPem), asio::ssl::context::pem);
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    Presented result = Presented::Failed;
    Presented shown = Presented::Other;
    char byte = 0;
    stream.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      [&](const boost::system::error_code& ec) {
        if (ec)
            return;
        stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& hs) {
            if (hs)
                return;
            X509* peer = SSL_get0_peer_certificate(stream.native_handle());
            shown = peer == nullptr                    ? Presented::Other
                    : X509_cmp(peer, oldCert) == 0 ? Presented::Old
                    : X509_cmp(peer, newCert) == 0 ? Presented::New
                                                   : Presented::Other;
            // TLS 1.3 finishes the client first: the server's verdict on our
            // certificate (an alert) or its close arrives on this read.
            stream.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& rd, size_t) {
                // A byte, a clean EOF, or a close without TLS shutdown all count as the server
                // having accepted us. Any other read error, such as an alert, leaves the result
                // Failed.
                if (!rd || rd == asio::error::eof || rd == asio::ssl::error::stream_truncated)
                    result = shown;
            });
        });
    });
    io.run_for(std::chrono::seconds(5));
    return result;
}

// Where the replacement stood when a handshake started.
enum class Phase { Before, Replacing, Published };

// One per client thread. Only its own thread appends to handshakes, which are read after the
// joins. The atomics are also read from the network loop while clients run.
struct ClientLog {
    // What each handshake was shown, and when it started.
    std::vector<std::pair<Presented, Phase>> handshakes;
    // Counts handshakes that started after publication; the loop waits until each client reaches
    // handshakesAfterPublication.
    std::atomic<int> afterPublication{ 0 };
    std::atomic<bool> done{ false };
};

} // namespace under_load

// Starts a Net2 of its own, so it shares no fixture state beyond the hermetic base.
class ReloadUnderLoadTest : public HermeticTLSTest {};

// Four client threads hammer a real listener with handshakes while both files are replaced. Every
// handshake on both sides must succeed, show the old or the new certificate, and show the new one
// once publication is complete.
TEST_F(ReloadUnderLoadTest, EveryHandshakeSucceedsAcrossAReplacement) {
    using namespace under_load;
    const testcerts::CertAndKey authority = testcerts::makeAuthority("reload storm CA");
    const testcerts::CertAndKey oldServer = testcerts::makeLeaf(authority, "old.server");
    const testcerts::CertAndKey newServer = testcerts::makeLeaf(authority, "new.server");
    const testcerts::CertAndKey client = testcerts::makeLeaf(authority, "client");
    const tlstest::CertPtr oldCert = parseCert(oldServer.certPem);
    const tlstest::CertPtr newCert = parseCert(newServer.certPem);

    ScratchDir dir("tls-reload-storm");
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
    };
    write("cert.pem", oldServer.certPem);
    write("key.pem", oldServer.keyPem);
    write("ca.pem", authority.certPem);
    TLSConfig config(TLSEndpointType::Server);
    config.setCertificatePath(dir / "cert.pem");
    config.setKeyPath(dir / "key.pem");
    config.setCAPath(dir / "ca.pem");

    KnobInterval interval(1);
    // Two handshake threads with non-blocking workers, and a connection-attempt limit far above
    // the clients' combined cap of 1600.
    FLOW_KNOBS->TLS_SERVER_HANDSHAKE_THREADS = 2;
    FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = true;
    FLOW_KNOBS->TLS_SERVER_CONNECTION_THROTTLE_ATTEMPTS = 1000000;
    // Only one Net2 can be current, so the test skips rather than replace an existing one.
    if (N2::g_net2 != nullptr)
        GTEST_SKIP() << "needs a network of its own: run this case alone (ctest does)";
    N2::Net2* net = newNet2(config, false, false);
    g_network = net;
    TestAsyncFileSystem files;
    // Published on the new network, so its reloader can query the files.
    files.publish();
    takeCapturedTraceEvents();

    // Forty handshakes in total, across all clients, happen before the files change. Each client
    // then needs fifteen started after publication, and at most four hundred are made per client.
    constexpr int clientCount = 4;
    constexpr int handshakesBeforeReplacing = 40;
    constexpr int handshakesAfterPublication = 15;
    constexpr int maxHandshakesPerClient = 400;
    ClientLog logs[clientCount];
    std::atomic<int> completed{ 0 };
    std::atomic<Phase> phase{ Phase::Before };
    std::atomic<bool> stop{ false };
    std::vector<std::thread> clients;
    std::vector<int> serverOutcomes;
    bool reloadSeen = false;

    // The coroutine runs on the network loop and starts the clients only once the listener's port
    // is known.
    runOnLoop(net, [&]() -> Future<Void> {
        // Port 0 lets the system choose a free port, which is read back for the clients.
        Reference<IListener> listener = net->listen(NetworkAddress(IPAddress(0x7f000001), 0, true, true));
        const uint16_t port = listener->getListenAddress().port;
        for (int c = 0; c < clientCount; ++c) {
            // Each thread copies its index and the port. Everything else is captured by reference
            // and outlives the threads, which are joined before the function returns.
            clients.emplace_back([&, c, port] {
                ClientLog& log = logs[c];
                for (int i = 0; i < maxHandshakesPerClient && !stop.load(std::memory_order_acquire); ++i) {
                    // Read before connecting, so a handshake marked Published began after the new
                    // context was visible.
                    const Phase started = phase.load(std::memory_order_acquire);
                    log.handshakes.emplace_back(
                        handshakeOnce(port, authority.certPem, client, oldCert.get(), newCert.get()), started);
                    completed.fetch_add(1, std::memory_order_relaxed);
                    if (started == Phase::Published)
                        log.afterPublication.fetch_add(1, std::memory_order_release);
                }
                log.done.store(true, std::memory_order_release);
            });
        }

        // Serves every connection: its handshake, then it goes (closed).
        Future<Void> server = [](Reference<IListener> listener, std::vector<int>* outcomes) -> Future<Void> {
            std::vector<Future<int>> pending;
            for (;;) {
                Reference<IConnection> conn = co_await listener->accept();
                pending.push_back([](Reference<IConnection> conn, std::vector<int>* outcomes) -> Future<int> {
                    const int code = co_await errorCodeOf(conn->acceptHandshake());
                    outcomes->push_back(code);
                    conn->close();
                    co_return code;
                }(conn, outcomes));
            }
        }(listener, &serverOutcomes);

        // Polls every 10 ms until forty client handshakes have completed.
        while (completed.load(std::memory_order_relaxed) < handshakesBeforeReplacing)
            co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
        // Both files in one turn of the loop: no watcher sees half a change.
        Future<Void> replaced = net->currentSslContext.whenChanged();
        phase.store(Phase::Replacing, std::memory_order_release);
        write("cert.pem", newServer.certPem);
        write("key.pem", newServer.keyPem);
        // If no reload is published within ten seconds, reloadSeen stays false and the test fails.
        Future<Void> limit = g_network->delay(10, TaskPriority::TimerWakeup);
        while (!replaced.isReady() && !limit.isReady())
            co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
        reloadSeen = replaced.isReady();
        phase.store(Phase::Published, std::memory_order_release);

        // Up to 3000 × 10 ms = 30 s, until every client has fifteen post-publication handshakes or
        // has used up its four hundred.
        for (int i = 0; i < 3000; ++i) {
            bool enough = true;
            for (auto& log : logs)
                enough &= log.done.load(std::memory_order_acquire) ||
                          log.afterPublication.load(std::memory_order_acquire) >= handshakesAfterPublication;
            if (enough)
                break;
            co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
        }
        // The clients stop, and the loop waits up to another 30 s for all of them to finish.
        stop.store(true, std::memory_order_release);
        for (int i = 0; i < 3000; ++i) {
            bool allDone = true;
            for (auto& log : logs)
                allDone &= log.done.load(std::memory_order_acquire);
            if (allDone)
                break;
            co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
        }
        // Let the last server handshakes record their outcome.
        co_await g_network->delay(0.2, TaskPriority::TimerWakeup);
    });
    // Set again here so every client thread leaves its loop before the joins below.
    stop.store(true, std::memory_order_release);
    for (auto& t : clients)
        t.join();

    EXPECT_TRUE(reloadSeen);
    int total = 0, oldBefore = 0, oldAfter = 0;
    for (int c = 0; c < clientCount; ++c) {
        SCOPED_TRACE(c);
        const auto& hs = logs[c].handshakes;
        ASSERT_FALSE(hs.empty());
        for (size_t i = 0; i < hs.size(); ++i) {
            SCOPED_TRACE(i);
            // No handshake failed, and none was shown an unexpected certificate.
            EXPECT_TRUE(hs[i].first == Presented::Old || hs[i].first == Presented::New);
            // Tallies old-certificate handshakes started before the change and after publication.
            oldBefore += hs[i].second == Phase::Before && hs[i].first == Presented::Old;
            oldAfter += hs[i].second == Phase::Published && hs[i].first == Presented::Old;
        }
        EXPECT_GE(logs[c].afterPublication.load(), handshakesAfterPublication);
        // Each client's last handshake started after publication, so it must have been shown the
        // new certificate.
        EXPECT_EQ(hs.back().first, Presented::New);
        total += int(hs.size());
    }
    EXPECT_GE(oldBefore, handshakesBeforeReplacing);
    // Only the accept already waiting when the context changed holds the old one.
    EXPECT_LE(oldAfter, 1);
    // Every client handshake has a matching server outcome, and all of those outcomes are 0.
    EXPECT_EQ(int(serverOutcomes.size()), total);
    EXPECT_EQ(std::count(serverOutcomes.begin(), serverOutcomes.end(), 0), total);

    // The certificate's and the key's watchers poll on timers of their own:
    // when their polls fall on either side of the first reload, the later one
    // reloads again, with the same new pair. Every reload must succeed.
    std::vector<std::string> types = typesOf(takeReloadEvents());
    EXPECT_FALSE(types.empty());
    // Reload events come as Begin and Succeeded pairs, so the count is even. No Mismatch may
    // occur.
    EXPECT_EQ(types.size() % 2, 0u) << testing::PrintToString(types);
    for (size_t i = 0; i + 1 < types.size(); i += 2) {
        EXPECT_EQ(types[i], "TLSCertificateRefreshBegin") << testing::PrintToString(types);
        EXPECT_EQ(types[i + 1], "TLSCertificateRefreshSucceeded") << testing::PrintToString(types);
    }
    // At most two reloads: one per file watcher that fired.
    EXPECT_LE(types.size(), 4u) << testing::PrintToString(types);
}

} // namespace
