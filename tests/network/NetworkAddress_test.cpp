// IPAddress and NetworkAddress values: text forms, equality and order.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/network.h"

namespace {

IPAddress v6(std::initializer_list<uint8_t> bytes) {
    IPAddress::IPAddressStore store{};
    std::copy(bytes.begin(), bytes.end(), store.begin());
    return IPAddress(store);
}

const IPAddress v6Loopback = v6({ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 });
const IPAddress v6Documentation =
    v6({ 0x20, 0x01, 0x0d, 0xb8, 0x85, 0xa3, 0, 0, 0, 0, 0x8a, 0x2e, 0x03, 0x70, 0x73, 0x34 });

TEST(IPAddress, TextForms) {
    struct Case {
        IPAddress ip;
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        { IPAddress(), "0.0.0.0", false },
        { IPAddress(0x7f000001u), "127.0.0.1", true },
        { IPAddress(0xffffffffu), "255.255.255.255", true },
        { IPAddress(IPAddress::IPAddressStore{}), "::", false },
        { v6Loopback, "::1", true },
        { v6Documentation, "2001:db8:85a3::8a2e:370:7334", true },
        { v6({ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1 }), "::ffff:10.0.0.1", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.ip.toString(), c.text);
        EXPECT_EQ(c.ip.isValid(), c.valid);
    }
    EXPECT_EQ(formatIpPort(IPAddress(0x0a000001u), 4500), "10.0.0.1:4500");
    EXPECT_EQ(formatIpPort(v6Loopback, 65535), "[::1]:65535");
}

TEST(IPAddress, EqualityAndOrder) {
    EXPECT_EQ(IPAddress(1u), IPAddress(1u));
    EXPECT_NE(IPAddress(), IPAddress(IPAddress::IPAddressStore{})); // same bits, other family
    EXPECT_LT(IPAddress(0xffffffffu), v6Loopback);                   // every IPv4 first
    EXPECT_LT(IPAddress(0x01000000u), IPAddress(0x02000000u));       // unsigned value
    EXPECT_LT(IPAddress(0x7fffffffu), IPAddress(0x80000000u));
    EXPECT_LT(v6({ 0x01, 0xff }), v6({ 0x02 })); // byte by byte
    EXPECT_FALSE(v6Loopback < v6Loopback);
}

TEST(NetworkAddress, ValuesAndText) {
    NetworkAddress none;
    EXPECT_EQ(none.toString(), "0.0.0.0:0");
    EXPECT_EQ(none.flags, NetworkAddress::FLAG_PRIVATE);
    EXPECT_FALSE(none.isValid());
    EXPECT_TRUE(NetworkAddress(IPAddress(), 1).isValid());

    struct Case {
        NetworkAddress address;
        const char* text;
    };
    const Case cases[] = {
        { NetworkAddress(IPAddress(0x7f000001u), 0, true, true), "127.0.0.1:0:tls" },
        { NetworkAddress(IPAddress(0x7f000001u), 4500), "127.0.0.1:4500" }, // private does not show
        { NetworkAddress(v6Loopback, 4800, true, false), "[::1]:4800" },
        { NetworkAddress(v6Loopback, 65535, true, true, true), "[::1]:65535:tls(fromHostname)" },
        { NetworkAddress(v6Documentation, 4800, false, true, true), "[2001:db8:85a3::8a2e:370:7334]:4800:tls(fromHostname)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.address.toString(), c.text);
    }
    NetworkAddress tls(IPAddress(0x7f000001u), 0, true, true);
    EXPECT_TRUE(tls.isTLS());
    EXPECT_TRUE(tls.isPublic());
    EXPECT_EQ(tls.flags, NetworkAddress::FLAG_TLS);
}

TEST(NetworkAddress, EqualityIgnoresHostnameOrderGoesByFlagsFirst) {
    const IPAddress low(0x01000000u), high(0xfe000000u);
    EXPECT_EQ(NetworkAddress(low, 1, true, false, true), NetworkAddress(low, 1, true, false, false));
    EXPECT_NE(NetworkAddress(low, 1, true, false), NetworkAddress(low, 1, false, false)); // private differs
    EXPECT_NE(NetworkAddress(low, 1, true, false), NetworkAddress(low, 2, true, false));

    // Public non-TLS (flags 0) < private (1) < public TLS (2), whatever the IP.
    std::map<NetworkAddress, int> byAddress;
    byAddress[NetworkAddress(low, 9, true, true)] = 4;
    byAddress[NetworkAddress(high, 1, true, false)] = 2;
    byAddress[NetworkAddress(v6Loopback, 1, true, false)] = 3;
    byAddress[NetworkAddress(low, 5, true, false)] = 1;
    byAddress[NetworkAddress(low, 1, false, false)] = 0;
    std::vector<int> order;
    for (const auto& [address, value] : byAddress)
        order.push_back(value);
    EXPECT_EQ(order, (std::vector<int>{ 1, 2, 3, 0, 4 }));
    EXPECT_FALSE(NetworkAddress(low, 1, true, false, true) < NetworkAddress(low, 1, true, false, false));
}

} // namespace
