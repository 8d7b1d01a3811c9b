// Names on the real network: resolution (system and stand-in lookups), the
// address check, the mock-name slots, the DNS cache slots and its refresh.
// Each case runs the loop in a process of its own (support/RealNetwork.h).
// Nothing here reaches beyond this machine: the system lookups are of
// "localhost" with numeric services.

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// A stand-in that waits until the test lets it answer.
std::mutex gateMutex;
std::condition_variable gateOpened;
bool gateOpen = false;
std::atomic<int> gatedAnswers{ 0 };

// Answers 127.0.0.1 at the service's port, so that a lookup that should have
// been cancelled would show as a connection to a local listener.
N2::ResolvedEntries gatedEntries(const std::string&, const std::string& service) {
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateOpened.wait(lock, [] { return gateOpen; });
    }
    N2::ResolvedEntries answer;
    answer.entries = { Endpoint(make_address("127.0.0.1"), uint16_t(std::stoi(service))) };
    gatedAnswers.fetch_add(1, std::memory_order_release);
    return answer;
}

void openGate() {
    std::lock_guard<std::mutex> lock(gateMutex);
    gateOpen = true;
    gateOpened.notify_all();
}

// LeakSanitizer at exit checks that the aborted lookups left nothing behind.
TEST(Net2Resolve, ADroppedLookupLeavesNothingBehind) {
    N2::Net2* net;
    REQUIRE_FRESH_NET2(net);
    runOnLoop(net, [&]() -> Future<Void> {
        {
            Future<std::vector<NetworkAddress>> dropped = net->resolveTCPEndpoint("localhost", "80");
        }
        N2::testResolver = &gatedEntries;
        {
            Future<std::vector<NetworkAddress>> dropped = net->resolveTCPEndpoint("gated", "80");
        }
        openGate();
        while (gatedAnswers.load(std::memory_order_acquire) == 0)
            co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
        // Long enough for both aborted handlers to run on the loop.
        co_await g_network->delay(0.3, TaskPriority::TimerWakeup);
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
        N2::testResolver = &gatedEntries;
        gateOpen = false;
        Future<Reference<IConnection>> next = listener->accept();
        {
            Future<Reference<IConnection>> dropped = connections->connect("gated", port, false);
        }
        openGate();
        while (gatedAnswers.load(std::memory_order_acquire) == 0)
            co_await g_network->delay(0.01, TaskPriority::TimerWakeup);
        co_await g_network->delay(0.2, TaskPriority::TimerWakeup);
        EXPECT_FALSE(next.isReady());
        N2::testResolver = nullptr;

        // Resolution errors reach the caller unchanged.
        EXPECT_EQ(co_await errorCodeOf(connections->connect("localhost", "no-such-service-name", false)),
                  error_code_lookup_failed);
    });
}

} // namespace
