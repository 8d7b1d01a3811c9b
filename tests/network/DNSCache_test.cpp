/*
 * Tests DNSCache's text form and its access stamps. Each parse case goes through parseFromString,
 * and the test checks each reachable key's addresses through find, the key order through getKeys
 * and the output of toString. Any malformed text must throw connection_string_invalid. The timing
 * tests step a TestNetwork clock with advanceTo, so find and add stamp the current time while
 * update on an existing entry keeps its old stamp. The committed fuzz seeds are replayed through
 * the round-trip check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../../fuzz/DNSCacheRoundTrip.h"
#include "flow/Error.h"
#include "flow/network.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"

namespace {

NetworkAddress addr(const char* text) {
    return NetworkAddress::parse(text);
}

// Waits a timer-priority delay of t minus now and runs the network until it fires, so the clock
// then reads t; from 5, advanceTo(7) waits 2 seconds.
void advanceTo(TestNetwork& network, double t) {
    Future<Void> f = g_network->delay(t - g_network->now(), TaskPriority::TimerWakeup);
    ASSERT_TRUE(network.runUntilReady(f));
}

struct ParseCase {
    const char* text;
    std::map<std::string, std::vector<std::string>> entries; // key -> address texts
    // Expected toString of the parsed cache: the keys sorted, and an empty address list printed as
    // a trailing ','.
    const char* printed;
};

const ParseCase parseCases[] = {
    { "", {}, "" },
    { "a,1.2.3.4:1", { { "a", { "1.2.3.4:1" } } }, "a,1.2.3.4:1" },
    { "a,1.2.3.4:1;", { { "a", { "1.2.3.4:1" } } }, "a,1.2.3.4:1" },
    { "a,1.2.3.4:1,", { { "a", { "1.2.3.4:1" } } }, "a,1.2.3.4:1" },
    { "a", { { "a", {} } }, "a," },
    { "a,", { { "a", {} } }, "a," },
    { ";;", { { "", {} } }, "," },
    { ";a,1.2.3.4:1", { { "", {} }, { "a", { "1.2.3.4:1" } } }, ",;a,1.2.3.4:1" },
    // A later equal key replaces the earlier entry; keys come out in byte order.
    { "b,1.1.1.1:1;a,2.2.2.2:2;b,3.3.3.3:3", { { "a", { "2.2.2.2:2" } }, { "b", { "3.3.3.3:3" } } },
      "a,2.2.2.2:2;b,3.3.3.3:3" },
    // Nothing is trimmed: the space belongs to the key.
    { " a ,[::1]:80:tls", { { " a ", { "[::1]:80:tls" } } }, " a ,[::1]:80:tls" },
    { "::1:80,[::1]:80", { { "::1:80", { "[::1]:80" } } }, "::1:80,[::1]:80" },
};

TEST(DNSCacheText, ParsesEntriesAndPrintsThemInKeyOrder) {
    for (const auto& c : parseCases) {
        SCOPED_TRACE(c.text);
        DNSCache cache = DNSCache::parseFromString(c.text);
        std::vector<std::string> keys;
        for (const auto& [key, texts] : c.entries) {
            keys.push_back(key);
            // Splits at the first ':', so key "::1:80" gives host "" and service ":1:80".
            auto colon = key.find(':');
            std::string host = colon == std::string::npos ? key : key.substr(0, colon);
            std::string service = colon == std::string::npos ? "" : key.substr(colon + 1);
            if (colon == std::string::npos) {
                // Keys without ':' cannot be reached through host and service;
                // the text form shows them.
                continue;
            }
            // Read before find, which stamps the access time.
            EXPECT_EQ(cache.getLastAccess(host, service), Optional<double>(0.0));
            auto found = cache.find(host, service);
            ASSERT_TRUE(found.present());
            std::vector<std::string> got;
            for (const auto& a : found.get())
                got.push_back(a.toString());
            EXPECT_EQ(got, texts);
        }
        EXPECT_EQ(cache.getKeys(), keys);
        EXPECT_EQ(cache.toString(), c.printed);
    }
}

TEST(DNSCacheText, AnyBadPieceRefusesTheWholeText) {
    const char* const bad[] = {
        "a,,1.2.3.4:1", // empty piece between two ','
        "a,1.2.3.4", // no port
        "a,1.2.3.4:1;b,nonsense",
        "a,1.2.3.4:1 ", // nothing is trimmed
        "a,[::1]:80:tl",
        "a,1.2.3.4:1,,",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(thrownErrorCode([&] { DNSCache::parseFromString(text); }), error_code_connection_string_invalid);
    }
}

TEST(DNSCacheText, PrivateFlagIsNotWrittenSoParsedAddressesDifferFromResolvedOnes) {
    DNSCache cache;
    NetworkAddress resolved(IPAddress(0x7f000001), 80); // private, as resolved addresses are
    cache.update("h", "80", { resolved });
    DNSCache back = DNSCache::parseFromString(cache.toString());
    EXPECT_EQ(back.toString(), "h:80,127.0.0.1:80");
    auto found = back.find("h", "80");
    ASSERT_TRUE(found.present());
    EXPECT_TRUE(found.get()[0].isPublic());
    EXPECT_NE(found.get()[0], resolved);
}

TEST(DNSCache, FindAndAddStampTheNetworkTimeButUpdateDoesNot) {
    TestNetwork network;
    advanceTo(network, 5);
    DNSCache cache;
    const std::vector<NetworkAddress> one = { addr("1.2.3.4:1") }, two = { addr("5.6.7.8:2") };

    EXPECT_FALSE(cache.find("h", "s").present());
    EXPECT_FALSE(cache.getLastAccess("h", "s").present());
    cache.update("h", "s", one);
    // A new entry made by update starts with last access 0.0.
    EXPECT_EQ(cache.getLastAccess("h", "s"), Optional<double>(0.0));

    cache.add("h", "s", two);
    EXPECT_EQ(cache.getLastAccess("h", "s"), Optional<double>(5.0));
    advanceTo(network, 7);
    cache.update("h", "s", one);
    // At time 7 the stamp stays at 5, because update leaves it alone.
    EXPECT_EQ(cache.getLastAccess("h", "s"), Optional<double>(5.0));
    EXPECT_EQ(cache.find("h", "s").get(), one);
    EXPECT_EQ(cache.getLastAccess("h", "s"), Optional<double>(7.0));

    // A copy: changing the result leaves the cache alone.
    auto copy = cache.find("h", "s").get();
    copy.clear();
    EXPECT_EQ(cache.find("h", "s").get(), one);

    cache.remove("h", "s");
    // A second remove of an absent key is accepted.
    cache.remove("h", "s");
    EXPECT_FALSE(cache.getLastAccess("h", "s").present());
}

TEST(DNSCache, HostWithAColonSharesTheKeyOfItsSplitParts) {
    DNSCache cache(std::map<std::string, std::vector<NetworkAddress>>{ { "::1:80", { addr("[::1]:80") } } });
    EXPECT_EQ(cache.getKeys(), std::vector<std::string>{ "::1:80" });
    // Host "" with service ":1:80" and host "::1" with service "80" both join with ':' into
    // "::1:80".
    EXPECT_EQ(cache.getLastAccess("", ":1:80"), Optional<double>(0.0));
    EXPECT_EQ(cache.getLastAccess("::1", "80"), Optional<double>(0.0));
}

// The committed fuzz seeds, which include every input a fuzz run ever found,
// keep the round-trip property in the ordinary build too.
TEST(DNSCacheText, FuzzSeedsKeepTheRoundTrip) {
    const std::filesystem::path corpus = std::filesystem::path(FLOW_SOURCE_DIR) / "fuzz" / "corpus" / "DNSCache";
    int seeds = 0, accepted = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        // Counts the seeds for which the round-trip check returns true.
        accepted += checkDNSCacheTextRoundTrip(text) ? 1 : 0;
        ++seeds;
    }
    // A missing corpus directory makes directory_iterator throw, and an empty one fails here.
    EXPECT_GT(seeds, 0);
    EXPECT_GT(accepted, 0);
}

} // namespace
