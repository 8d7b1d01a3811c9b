// Names on the real network: resolution (system and stand-in lookups), the
// lookups' own threads, the address check, the mock-name slots, the DNS cache
// slots and its refresh. Each case that runs the loop does so in a process of
// its own (support/RealNetwork.h). Nothing here reaches beyond this machine:
// the system lookups are of "localhost" with numeric services, and a held
// system lookup never reaches the C library.
// flow-test-label: cross-thread

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Knobs.h"
#include "flow/Net2.h"
#include "flow/genericactors.h"
#include "support/RealNetwork.h"
#include "support/TestHelpers.h"
#include "support/TraceCapture.h"

namespace {

// Lookups held until a test releases them: stand-ins, and the system lookup of
// heldSystemHost. Never destroyed: a lookup thread may still be leaving it
// when the process exits.
struct HeldLookups {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int entered = 0;
    int answered = 0;

    // Blocks the calling lookup thread until release().
    void hold() {
        std::unique_lock<std::mutex> lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    void noteAnswered() {
        std::lock_guard<std::mutex> lock(mutex);
        ++answered;
        changed.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        released = false;
        entered = 0;
        answered = 0;
    }
    int enteredCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return entered;
    }
    int answeredCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return answered;
    }
};

HeldLookups& held() {
    static HeldLookups* const instance = new HeldLookups();
    return *instance;
}

const char* const heldSystemHost = "held-by-the-test.invalid";

} // namespace

// This program's getaddrinfo: a lookup of heldSystemHost waits until the test
// releases it and then finds nothing, as a DNS server that does not answer
// would leave it; every other lookup is the C library's.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node != nullptr && std::strcmp(node, heldSystemHost) == 0) {
        held().hold();
        held().noteAnswered();
        return EAI_NONAME;
    }
    return real(node, service, hints, result);
}

namespace {

using boost::asio::ip::make_address;
using Endpoint = boost::asio::ip::tcp::endpoint;

std::vector<std::string> texts(const std::vector<NetworkAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses)
        out.push_back(a.toString());
    return out;
}

std::vector<CapturedTraceEvent> eventsOfType(const std::string& type) {
    std::vector<CapturedTraceEvent> found;
    for (auto& e : takeCapturedTraceEvents())
        if (field(e.fields, "Type") == type)
            found.push_back(std::move(e));
    return found;
}


// ---- Stand-in lookups ----

N2::ResolvedEntries cannedEntries(const std::string& host, const std::string&) {
    N2::ResolvedEntries answer;
    if (host == "only-v6-loopback") {
        answer.entries = { Endpoint(make_address("::1"), 80) };
    } else if (host == "ordered") {
        answer.entries = { Endpoint(make_address("2001:db8::1"), 81), Endpoint(make_address("10.0.0.1"), 82),
                           Endpoint(make_address("::1"), 83), Endpoint(make_address("10.0.0.2"), 84) };
    } else if (host == "empty") {
    } else {
        answer.error = boost::asio::error::host_not_found;
    }
    return answer;
}

struct StandInCase {
    const char* host;
    int asyncError;
    std::vector<std::string> asyncAddresses;
    int blockingError;
    std::vector<std::string> blockingAddresses;
};

TEST(Net2Resolve, StandInAnswersKeepOrderAndDropOnlyV6LoopbackAsynchronously) {
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    N2::testResolver = &cannedEntries;
    const StandInCase cases[] = {
        { "only-v6-loopback", error_code_lookup_failed, {}, 0, { "[::1]:80" } },
        { "ordered", 0, { "[2001:db8::1]:81", "10.0.0.1:82", "10.0.0.2:84" }, 0,
          { "[2001:db8::1]:81", "10.0.0.1:82", "[::1]:83", "10.0.0.2:84" } },
        { "empty", error_code_lookup_failed, {}, error_code_lookup_failed, {} },
        { "failing", error_code_lookup_failed, {}, error_code_lookup_failed, {} },
    };
    runOnLoop(net, [&]() -> Future<Void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.host);
            Future<std::vector<NetworkAddress>> f = net->resolveTCPEndpoint(c.host, "80");
            EXPECT_FALSE(f.isReady()); // the answer comes back through the reactor
            int code = co_await errorCodeOf(f);
            EXPECT_EQ(code, c.asyncError);
            if (code == 0) {
                EXPECT_EQ(texts(f.get()), c.asyncAddresses);
                for (const auto& a : f.get())
                    EXPECT_FALSE(a.isPublic()); // resolved addresses are private
            }
            int blockingCode = thrownErrorCode([&] {
                EXPECT_EQ(texts(net->resolveTCPEndpointBlocking(c.host, "80")), c.blockingAddresses);
            });
            EXPECT_EQ(blockingCode, c.blockingError == 0 ? -1 : c.blockingError);
        }
    });
    N2::testResolver = nullptr;
}

TEST(Net2Resolve, LocalhostWithANumericServiceIsPrivateIPv4WithoutSuffixes) {
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    runOnLoop(net, [&]() -> Future<Void> {
        std::vector<NetworkAddress> addresses = co_await net->resolveTCPEndpoint("localhost", "80");
        EXPECT_EQ(texts(addresses), std::vector<std::string>{ "127.0.0.1:80" });
        EXPECT_FALSE(addresses[0].isPublic());
        EXPECT_FALSE(addresses[0].fromHostname);

        std::vector<NetworkAddress> blocking = net->resolveTCPEndpointBlocking("localhost", "80");
        bool sawLoopback = false;
        for (const auto& a : blocking)
            sawLoopback |= a.toString() == "127.0.0.1:80";
        EXPECT_TRUE(sawLoopback);

        EXPECT_EQ(co_await errorCodeOf(net->resolveTCPEndpoint("localhost", "no-such-service-name")),
                  error_code_lookup_failed);
        EXPECT_EQ(thrownErrorCode([&] { net->resolveTCPEndpointBlocking("localhost", "no-such-service-name"); }),
                  error_code_lookup_failed);
    });
}

// A stand-in that answers 0.2 s late, on its own thread.
N2::ResolvedEntries lateEntries(const std::string&, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    N2::ResolvedEntries answer;
    answer.entries = { Endpoint(make_address("10.1.2.3"), 80) };
    return answer;
}

Future<Void> tick(int* ticks) {
    for (;;) {
        co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
        ++*ticks;
    }
}

TEST(Net2Resolve, ALateAnswerNeverHoldsTheLoop) {
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    N2::testResolver = &lateEntries;
    runOnLoop(net, [&]() -> Future<Void> {
        int ticks = 0;
        Future<Void> ticker = tick(&ticks);
        const double start = timer_monotonic();
        std::vector<NetworkAddress> addresses = co_await net->resolveTCPEndpoint("late", "80");
        EXPECT_GE(timer_monotonic() - start, 0.19);
        EXPECT_EQ(texts(addresses), std::vector<std::string>{ "10.1.2.3:80" });
        // About 20 ticks went by; a loop that waited on the lookup has none.
        EXPECT_GE(ticks, 5);
    });
    N2::testResolver = nullptr;
}

// The cache's knobs for one case: on or off, passes every 0.1 s, a short
// TTL; restored afterwards.
struct CacheKnobs {
    bool enabled = FLOW_KNOBS->ENABLE_COORDINATOR_DNS_CACHE;
    double interval = FLOW_KNOBS->COORDINATOR_DNS_CACHE_REFRESH_INTERVAL;
    double ttl = FLOW_KNOBS->COORDINATOR_DNS_CACHE_TTL;
    CacheKnobs(bool on) {
        FLOW_KNOBS->ENABLE_COORDINATOR_DNS_CACHE = on;
        FLOW_KNOBS->COORDINATOR_DNS_CACHE_REFRESH_INTERVAL = 0.1;
        FLOW_KNOBS->COORDINATOR_DNS_CACHE_TTL = 0.3;
    }
    ~CacheKnobs() {
        FLOW_KNOBS->ENABLE_COORDINATOR_DNS_CACHE = enabled;
        FLOW_KNOBS->COORDINATOR_DNS_CACHE_REFRESH_INTERVAL = interval;
        FLOW_KNOBS->COORDINATOR_DNS_CACHE_TTL = ttl;
    }
};

// Network thread: waits until `done` holds, for at most 30 s of a loaded
// machine; the caller checks what it needs afterwards.
template <class Done>
Future<Void> pollUntil(Done done) {
    const double deadline = g_network->now() + 30;
    while (!done() && g_network->now() < deadline)
        co_await g_network->delay(0.005, TaskPriority::TimerWakeup);
}

// A stand-in held until the test releases it. It then answers 127.0.0.1 at
// the service's port, so that a lookup that should have been cancelled would
// show as a connection to a local listener.
N2::ResolvedEntries heldEntries(const std::string&, const std::string& service) {
    held().hold();
    N2::ResolvedEntries answer;
    answer.entries = { Endpoint(make_address("127.0.0.1"), uint16_t(std::stoi(service))) };
    held().noteAnswered();
    return answer;
}

// LeakSanitizer at exit checks that the aborted lookups left nothing behind.
TEST(Net2Resolve, ADroppedLookupLeavesNothingBehind) {
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    held().reset();
    runOnLoop(net, [&]() -> Future<Void> {
        {
            Future<std::vector<NetworkAddress>> dropped = net->resolveTCPEndpoint("localhost", "80");
        }
        N2::testResolver = &heldEntries;
        {
            Future<std::vector<NetworkAddress>> dropped = net->resolveTCPEndpoint("held", "80");
            // Dropped once a thread runs it: the lookup itself cannot be called
            // off, only its answer.
            co_await pollUntil([] { return held().enteredCount() == 1; });
        }
        held().release();
        co_await pollUntil([] { return held().answeredCount() == 1; });
        EXPECT_EQ(held().answeredCount(), 1);
        // Long enough for the aborted answer to reach the loop.
        co_await g_network->delay(0.3, TaskPriority::TimerWakeup);
    });
    N2::testResolver = nullptr;
}

// Regression: every system lookup ran on one resolver thread, so a DNS server
// that never answers held back all later ones ("localhost" waited seconds
// behind a pending lookup of another name).
TEST(Net2Resolve, ALookupStuckInTheSystemResolverHoldsBackNoOther) {
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    held().reset();
    runOnLoop(net, [&]() -> Future<Void> {
        Future<std::vector<NetworkAddress>> stuck = net->resolveTCPEndpoint(heldSystemHost, "80");
        co_await pollUntil([] { return held().enteredCount() == 1; });
        EXPECT_EQ(held().enteredCount(), 1);

        Future<std::vector<NetworkAddress>> local = net->resolveTCPEndpoint("localhost", "80");
        co_await pollUntil([&] { return local.isReady(); });
        EXPECT_TRUE(local.isReady()) << "localhost waited behind the stuck lookup";
        EXPECT_FALSE(stuck.isReady());

        held().release();
        EXPECT_EQ(co_await errorCodeOf(stuck), error_code_lookup_failed);
        std::vector<NetworkAddress> addresses = co_await local;
        EXPECT_EQ(texts(addresses), std::vector<std::string>{ "127.0.0.1:80" });
    });
}

// Regression: a numeric service kept its low 16 bits on the way through the
// system resolver ("99999" connected to port 34463, "65536" to port 0).
TEST(Net2Resolve, EveryPathRefusesANumericServiceOutsideAPort) {
    CacheKnobs knobs(true);
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    runOnLoop(net, [&]() -> Future<Void> {
        INetworkConnections* connections = net;
        for (const char* service : { "65536", "99999", "-1", "4294967376" }) {
            SCOPED_TRACE(service);
            EXPECT_EQ(co_await errorCodeOf(net->resolveTCPEndpoint("localhost", service)),
                      error_code_connection_string_invalid);
            EXPECT_EQ(co_await errorCodeOf(net->resolveTCPEndpointWithDNSCache("localhost", service)),
                      error_code_connection_string_invalid);
            EXPECT_EQ(thrownErrorCode([&] { net->resolveTCPEndpointBlocking("localhost", service); }),
                      error_code_connection_string_invalid);
            EXPECT_EQ(thrownErrorCode([&] { net->resolveTCPEndpointBlockingWithDNSCache("localhost", service); }),
                      error_code_connection_string_invalid);
            EXPECT_EQ(co_await errorCodeOf(connections->connect("localhost", service, false)),
                      error_code_connection_string_invalid);
        }
        EXPECT_TRUE(net->dnsCache.getKeys().empty());
        // The edges of the range still resolve.
        for (const char* service : { "0", "65535" }) {
            std::vector<NetworkAddress> addresses = co_await net->resolveTCPEndpoint("localhost", service);
            EXPECT_EQ(texts(addresses), std::vector<std::string>{ std::string("127.0.0.1:") + service });
        }
    });
}

// ---- The lookups' own threads, on a context of the test's ----

// "held" waits for the test; any other host answers 10.0.0.9:9 at once.
N2::ResolvedEntries heldOrQuickEntries(const std::string& host, const std::string& service) {
    if (host == "held")
        return heldEntries(host, service);
    N2::ResolvedEntries answer;
    answer.entries = { Endpoint(make_address("10.0.0.9"), 9) };
    return answer;
}

// The test's thread stands for the network thread: it runs the context's
// handlers until `done` holds, for at most 30 s of a loaded machine.
template <class Done>
bool runContextUntil(boost::asio::io_context& context, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        context.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class ResolverPoolTest : public ::testing::Test {
protected:
    ResolverPoolTest() { held().reset(); }
    // A lookup on `pool` whose answer lands in `answer`.
    N2::ResolverPool::Ticket start(N2::ResolverPool& pool, const char* host, Future<N2::ResolvedEntries>& answer) {
        Promise<N2::ResolvedEntries> promise;
        answer = promise.getFuture();
        return pool.start(host, "80", &heldOrQuickEntries, std::move(promise));
    }

    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(context);
};

TEST_F(ResolverPoolTest, AStuckLookupHoldsBackNoOtherAndThreadsStayBounded) {
    N2::ResolverPool pool(context, 2);
    Future<N2::ResolvedEntries> first, quick, second, queued;
    N2::ResolverPool::Ticket firstTicket = start(pool, "held", first);
    ASSERT_TRUE(runContextUntil(context, [] { return held().enteredCount() == 1; }));

    N2::ResolverPool::Ticket quickTicket = start(pool, "quick", quick);
    ASSERT_TRUE(runContextUntil(context, [&] { return quick.isReady(); }));
    EXPECT_FALSE(first.isReady());
    ASSERT_EQ(quick.get().entries.size(), 1u);
    EXPECT_EQ(quick.get().entries[0].port(), 9);

    // With both threads held, the next lookup waits for one of them; no third
    // thread starts.
    N2::ResolverPool::Ticket secondTicket = start(pool, "held", second);
    ASSERT_TRUE(runContextUntil(context, [] { return held().enteredCount() == 2; }));
    N2::ResolverPool::Ticket queuedTicket = start(pool, "held", queued);
    EXPECT_EQ(pool.threadCount(), 2u);

    // Dropped while queued: it never runs, and its promise breaks at once.
    queuedTicket.cancel();
    ASSERT_TRUE(queued.isReady());
    EXPECT_EQ(queued.getError().code(), error_code_broken_promise);

    held().release();
    ASSERT_TRUE(runContextUntil(context, [&] { return first.isReady() && second.isReady(); }));
    EXPECT_EQ(first.get().entries.size(), 1u);
    EXPECT_EQ(second.get().entries.size(), 1u);
    EXPECT_EQ(held().enteredCount(), 2);
    EXPECT_EQ(pool.threadCount(), 2u);
}

TEST_F(ResolverPoolTest, DestructionWaitsForARunningLookupAndDeliversNothingAfter) {
    auto pool = std::make_unique<N2::ResolverPool>(context);
    Future<N2::ResolvedEntries> stuck, queuedBehind;
    N2::ResolverPool::Ticket stuckTicket = start(*pool, "held", stuck);
    ASSERT_TRUE(runContextUntil(context, [] { return held().enteredCount() == 1; }));

    // Destroyed on a thread of its own, so that this one can release the
    // lookup the destructor waits for.
    std::thread destroyer([&pool] { pool.reset(); });
    held().release();
    destroyer.join();

    // Whether the answer came before or after the pool began to stop, the
    // destructor dropped it with the pool: nothing reaches the promise later.
    ASSERT_TRUE(stuck.isReady());
    EXPECT_EQ(stuck.getError().code(), error_code_broken_promise);
    context.poll();
    EXPECT_EQ(held().answeredCount(), 1);
    // The ticket outlives the pool; cancelling it touches nothing freed.
    stuckTicket.cancel();
}

TEST_F(ResolverPoolTest, ALookupThatThrowsAnswersWithAnError) {
    N2::ResolverPool pool(context);
    Promise<N2::ResolvedEntries> promise;
    Future<N2::ResolvedEntries> answer = promise.getFuture();
    N2::ResolverPool::Ticket ticket =
        pool.start("h", "80", [](const std::string&, const std::string&) -> N2::ResolvedEntries {
            throw std::bad_alloc();
        }, std::move(promise));
    ASSERT_TRUE(runContextUntil(context, [&] { return answer.isReady(); }));
    EXPECT_TRUE(answer.get().error);
    EXPECT_TRUE(answer.get().entries.empty());
}

TEST(Net2AddressCheck, LoopbackIsOnThisHostAndIsProbedOncePerIP) {
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    takeCapturedTraceEvents();
    EXPECT_TRUE(net->isAddressOnThisHost(NetworkAddress::parse("127.0.0.1:4500")));
    EXPECT_TRUE(net->isAddressOnThisHost(NetworkAddress::parse("127.0.0.1:4501")));
    auto events = eventsOfType("AddressIsOnHost");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(field(events[0].fields, "Address"), "127.0.0.1:4500");
    // A documentation address is no address of this host (when there is a
    // route to it at all; without one the socket's error passes through).
    try {
        EXPECT_FALSE(net->isAddressOnThisHost(NetworkAddress::parse("192.0.2.1:1")));
    } catch (const boost::system::system_error&) {
    }
}

TEST(Net2MockNames, EverySlotFailsWithOperationFailed) {
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    INetworkConnections* connections = net;
    EXPECT_EQ(thrownErrorCode([&] { connections->addMockTCPEndpoint("h", "1", {}); }), error_code_operation_failed);
    EXPECT_EQ(thrownErrorCode([&] { connections->removeMockTCPEndpoint("h", "1"); }), error_code_operation_failed);
    EXPECT_EQ(thrownErrorCode([&] { connections->parseMockDNSFromString(""); }), error_code_operation_failed);
    EXPECT_EQ(thrownErrorCode([&] { connections->convertMockDNSToString(); }), error_code_operation_failed);
}

// ---- The DNS cache on the network ----

TEST(Net2DNSCache, CachedSlotsAnswerFromTheCacheAndFillIt) {
    CacheKnobs knobs(true);
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    FLOW_KNOBS->COORDINATOR_DNS_CACHE_TTL = 1000; // no eviction here
    runOnLoop(net, [&]() -> Future<Void> {
        std::vector<NetworkAddress> first = co_await net->resolveTCPEndpointWithDNSCache("localhost", "80");
        EXPECT_EQ(texts(first), std::vector<std::string>{ "127.0.0.1:80" });
        EXPECT_EQ(net->dnsCache.getLastAccess("localhost", "80"), Optional<double>(net->now()));

        // A hit is ready at once and answers what the cache holds.
        net->dnsCache.update("localhost", "80", { NetworkAddress::parse("10.0.0.7:80") });
        Future<std::vector<NetworkAddress>> hit = net->resolveTCPEndpointWithDNSCache("localhost", "80");
        EXPECT_TRUE(hit.isReady());
        EXPECT_EQ(texts(hit.get()), std::vector<std::string>{ "10.0.0.7:80" });
        EXPECT_EQ(texts(net->resolveTCPEndpointBlockingWithDNSCache("localhost", "80")),
                  std::vector<std::string>{ "10.0.0.7:80" });

        // A blocking miss is resolved and added.
        std::vector<NetworkAddress> blocking = net->resolveTCPEndpointBlockingWithDNSCache("localhost", "81");
        EXPECT_TRUE(net->dnsCache.find("localhost", "81").present());
        EXPECT_EQ(net->dnsCache.find("localhost", "81").get(), blocking);

        // Failures pass through and cache nothing.
        EXPECT_EQ(co_await errorCodeOf(net->resolveTCPEndpointWithDNSCache("localhost", "no-such-service-name")),
                  error_code_lookup_failed);
        EXPECT_EQ(thrownErrorCode(
                      [&] { net->resolveTCPEndpointBlockingWithDNSCache("localhost", "no-such-service-name"); }),
                  error_code_lookup_failed);
        EXPECT_FALSE(net->dnsCache.getLastAccess("localhost", "no-such-service-name").present());
    });
}

TEST(Net2DNSCache, WithoutTheKnobTheCacheIsUntouchedAndTheRefreshEndsAtOnce) {
    CacheKnobs knobs(false);
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    runOnLoop(net, [&]() -> Future<Void> {
        EXPECT_TRUE(net->dnsCacheRefresher.isReady());
        net->dnsCache.add("localhost", "80", { NetworkAddress::parse("10.0.0.7:80") });
        std::vector<NetworkAddress> resolved = co_await net->resolveTCPEndpointWithDNSCache("localhost", "80");
        EXPECT_EQ(texts(resolved), std::vector<std::string>{ "127.0.0.1:80" });
        EXPECT_EQ(texts(net->resolveTCPEndpointBlockingWithDNSCache("localhost", "81")).size(), 1u);
        EXPECT_EQ(net->dnsCache.getKeys(), std::vector<std::string>{ "localhost:80" });
    });
}

N2::ResolvedEntries refreshEntries(const std::string& host, const std::string&) {
    N2::ResolvedEntries answer;
    if (host == "fresh" || host == "used")
        answer.entries = { Endpoint(make_address("10.0.0.2"), 80) };
    else
        answer.error = boost::asio::error::host_not_found;
    return answer;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

Future<Void> keepUsing(N2::Net2* net, std::string host, std::string service) {
    for (;;) {
        net->dnsCache.find(host, service);
        co_await g_network->delay(0.05, TaskPriority::TimerWakeup);
    }
}

// The TTL stays far off until every entry has been through a pass, then
// shrinks: a loaded machine may start the first pass well after the entries
// were added, and must not evict them before.
TEST(Net2DNSCache, RefreshUpdatesKeepsFailedAndEvictsUnusedEntries) {
    CacheKnobs knobs(true);
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    N2::testResolver = &refreshEntries;
    FLOW_KNOBS->COORDINATOR_DNS_CACHE_TTL = 1000;
    const double ttl = 1.0;
    runOnLoop(net, [&]() -> Future<Void> {
        const double start = net->now();
        net->dnsCache.add("fresh", "80", { NetworkAddress::parse("10.0.0.1:80") });
        net->dnsCache.add("used", "80", { NetworkAddress::parse("10.0.0.1:80") });
        net->dnsCache.add("gone", "80", { NetworkAddress::parse("10.0.0.1:80") });
        // Split at the first ':' into host "" and service ":1:80", which never
        // resolves; only the TTL removes it.
        net->dnsCache.add("::1", "80", { NetworkAddress::parse("[::1]:80") });
        // Made by update: never stamped, so the first pass evicts it.
        net->dnsCache.update("unstamped", "80", {});
        takeCapturedTraceEvents();
        Future<Void> user = keepUsing(net, "used", "80");
        std::vector<CapturedTraceEvent> events;
        auto collect = [&] {
            for (auto& e : takeCapturedTraceEvents())
                events.push_back(std::move(e));
        };
        auto count = [&](const std::string& type, const std::string& host, const std::string& service) {
            int n = 0;
            for (const auto& e : events)
                n += field(e.fields, "Type") == type && field(e.fields, "Host") == host &&
                     field(e.fields, "Service") == service;
            return n;
        };

        // Polls rather than sleeping a fixed time: a loaded machine may run
        // the passes late.
        auto waitUntil = [&](auto done) -> Future<Void> {
            const double deadline = net->now() + 30;
            while (!done() && net->now() < deadline) {
                co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
                collect();
            }
        };
        co_await waitUntil([&] {
            return contains(net->dnsCache.toString(), "fresh:80,10.0.0.2:80") &&
                   count("DNSCacheRefreshFailed", "gone", "80") >= 1 &&
                   count("DNSCacheRefreshFailed", "", ":1:80") >= 1;
        });
        const std::string text = net->dnsCache.toString();
        EXPECT_TRUE(contains(text, "fresh:80,10.0.0.2:80")) << text;
        EXPECT_EQ(net->dnsCache.getLastAccess("fresh", "80"), Optional<double>(start)); // update does not renew
        EXPECT_TRUE(contains(text, "gone:80,10.0.0.1:80")) << text; // a failed refresh keeps the addresses
        EXPECT_GE(count("DNSCacheRefreshFailed", "gone", "80"), 1);
        EXPECT_GE(count("DNSCacheRefreshFailed", "", ":1:80"), 1);
        EXPECT_EQ(count("DNSCacheEntryEvicted", "unstamped", "80"), 1);
        EXPECT_FALSE(net->dnsCache.getLastAccess("unstamped", "80").present());

        FLOW_KNOBS->COORDINATOR_DNS_CACHE_TTL = ttl;
        co_await waitUntil([&] { return net->dnsCache.getKeys().size() == 1; });
        EXPECT_EQ(net->dnsCache.getKeys(), std::vector<std::string>{ "used:80" }); // hits renewed it
        for (const auto& [host, service] : { std::pair<std::string, std::string>{ "fresh", "80" },
                                             { "gone", "80" },
                                             { "", ":1:80" } }) {
            SCOPED_TRACE(host + ":" + service);
            EXPECT_EQ(count("DNSCacheEntryEvicted", host, service), 1);
        }
        for (const auto& e : events) {
            if (field(e.fields, "Type") == "DNSCacheEntryEvicted") {
                EXPECT_GT(std::stod(field(e.fields, "SecondsSinceLastAccess")), ttl);
            }
        }
        for (const auto& e : events)
            if (field(e.fields, "Type") == "DNSCacheRefreshFailed") {
                EXPECT_EQ(field(e.fields, "Severity"), "20");
                EXPECT_EQ(field(e.fields, "Error"), "lookup_failed");
            }

        // Dropping the refresher's future ends the refresh.
        net->dnsCacheRefresher = Future<Void>();
        net->dnsCache.update("gone", "80", {});
        events.clear();
        co_await g_network->delay(0.3, TaskPriority::TimerWakeup);
        collect();
        EXPECT_EQ(count("DNSCacheRefreshFailed", "gone", "80") + count("DNSCacheEntryEvicted", "gone", "80"), 0);
        EXPECT_TRUE(net->dnsCache.getLastAccess("gone", "80").present());
    });
    N2::testResolver = nullptr;
}

} // namespace

namespace {

// ---- Choosing an address and connecting by name ----

struct PickCase {
    const char* name;
    std::vector<const char*> addresses;
    bool preferIPv4;
    std::vector<std::string> allowed; // every pick is one of these
};

TEST(PickOneAddress, FamilyPreferenceDecidesWhichAddressesCanBePicked) {
    const PickCase cases[] = {
        { "IPv6 wins by default", { "1.1.1.1:1", "[2001:db8::1]:2", "2.2.2.2:3" }, false, { "[2001:db8::1]:2" } },
        { "IPv4 with the knob", { "1.1.1.1:1", "[2001:db8::1]:2", "2.2.2.2:3" }, true, { "1.1.1.1:1", "2.2.2.2:3" } },
        { "only IPv4", { "1.1.1.1:1", "2.2.2.2:3" }, false, { "1.1.1.1:1", "2.2.2.2:3" } },
        { "only IPv4 with the knob", { "1.1.1.1:1", "2.2.2.2:3" }, true, { "1.1.1.1:1", "2.2.2.2:3" } },
        { "only IPv6 with the knob", { "[::2]:1", "[::3]:1" }, true, { "[::2]:1", "[::3]:1" } },
        { "one address", { "[::2]:1" }, false, { "[::2]:1" } },
    };
    const bool saved = FLOW_KNOBS->RESOLVE_PREFER_IPV4_ADDR;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FLOW_KNOBS->RESOLVE_PREFER_IPV4_ADDR = c.preferIPv4;
        std::vector<NetworkAddress> addresses;
        for (const char* a : c.addresses)
            addresses.push_back(NetworkAddress::parse(a));
        std::set<std::string> seen;
        for (int i = 0; i < 200; ++i)
            seen.insert(INetworkConnections::pickOneAddress(addresses).toString());
        EXPECT_EQ(seen, std::set<std::string>(c.allowed.begin(), c.allowed.end()));
    }
    FLOW_KNOBS->RESOLVE_PREFER_IPV4_ADDR = saved;
}

TEST(PickOneAddress, EmptyListIsAnInternalErrorEvenWithAssertionsSilenced) {
    const int saved = FLOW_KNOBS->DISABLE_ASSERTS;
    for (int disable : { 0, -1 }) {
        SCOPED_TRACE(disable);
        FLOW_KNOBS->DISABLE_ASSERTS = disable;
        EXPECT_EQ(thrownErrorCode([] { INetworkConnections::pickOneAddress({}); }), error_code_internal_error);
    }
    FLOW_KNOBS->DISABLE_ASSERTS = saved;
}

TEST(Net2ConnectByName, ReachesALoopbackListenerAndCancelsWhenDropped) {
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    runOnLoop(net, [&]() -> Future<Void> {
        INetworkConnections* connections = net;
        Reference<IListener> listener = connections->listen(NetworkAddress::parse("127.0.0.1:0"));
        const std::string port = std::to_string(listener->getListenAddress().port);
        Future<Reference<IConnection>> accepted = listener->accept();
        std::string host = "localhost";
        Future<Reference<IConnection>> connecting = connections->connect(host, port, false);
        host = "changed"; // the chain has its own copy
        Reference<IConnection> c = co_await connecting;
        Reference<IConnection> server = co_await accepted;
        NetworkAddress peer = c->getPeerAddress();
        EXPECT_EQ(peer.toString(), "127.0.0.1:" + port + "(fromHostname)");
        EXPECT_FALSE(peer.isTLS());

        // Dropped while the lookup is pending: no connection is ever made.
        N2::testResolver = &heldEntries;
        held().reset();
        Future<Reference<IConnection>> next = listener->accept();
        {
            Future<Reference<IConnection>> dropped = connections->connect("held", port, false);
            co_await pollUntil([] { return held().enteredCount() == 1; });
        }
        held().release();
        co_await pollUntil([] { return held().answeredCount() == 1; });
        EXPECT_EQ(held().answeredCount(), 1);
        co_await g_network->delay(0.2, TaskPriority::TimerWakeup);
        EXPECT_FALSE(next.isReady());
        N2::testResolver = nullptr;

        // Resolution errors reach the caller unchanged.
        EXPECT_EQ(co_await errorCodeOf(connections->connect("localhost", "no-such-service-name", false)),
                  error_code_lookup_failed);
    });
}

} // namespace
