// IPAddress and NetworkAddress values: text forms, equality and order.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/network.h"
#include "support/TestHelpers.h"

namespace {

// Builds an IPv6 address by copying the given bytes into a zeroed 16-byte store from the front, so
// a short list leaves the trailing bytes zero; for example, v6({ 0x01, 0xff }) is 01ff followed by
// fourteen zero bytes.
IPAddress v6(std::initializer_list<uint8_t> bytes) {
    IPAddress::IPAddressStore store{};
    std::copy(bytes.begin(), bytes.end(), store.begin());
    return IPAddress(store);
}

const IPAddress v6Loopback = v6({ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 });
// Two zero groups sit in the middle, so the canonical text collapses them to "::", which gives
// "2001:db8:85a3::8a2e:370:7334".
const IPAddress v6Documentation =
    v6({ 0x20, 0x01, 0x0d, 0xb8, 0x85, 0xa3, 0, 0, 0, 0, 0x8a, 0x2e, 0x03, 0x70, 0x73, 0x34 });

// Checks that the all-zero address of either family prints as its zero form but is not valid,
// while any other address is valid.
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
        // Labels any failure with the expected text, because the loop alone gives no hint of which
        // case failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.ip.toString(), c.text);
        EXPECT_EQ(c.ip.isValid(), c.valid);
    }
    EXPECT_EQ(formatIpPort(IPAddress(0x0a000001u), 4500), "10.0.0.1:4500");
    // An IPv6 address is wrapped in brackets so that the port's colon cannot be mistaken for one
    // of the address's own colons.
    EXPECT_EQ(formatIpPort(v6Loopback, 65535), "[::1]:65535");
}

// The order compares family first, so every IPv4 address sorts before every IPv6 one. IPv4
// addresses then compare as unsigned numbers, and IPv6 addresses compare byte by byte from the
// front.
TEST(IPAddress, EqualityAndOrder) {
    EXPECT_EQ(IPAddress(1u), IPAddress(1u));
    EXPECT_NE(IPAddress(), IPAddress(IPAddress::IPAddressStore{})); // same bits, other family
    EXPECT_LT(IPAddress(0xffffffffu), v6Loopback);                   // every IPv4 first
    EXPECT_LT(IPAddress(0x01000000u), IPAddress(0x02000000u));       // unsigned value
    // 0x7fffffff < 0x80000000 holds only for an unsigned comparison; a signed one would put
    // 0x80000000 first as a negative number.
    EXPECT_LT(IPAddress(0x7fffffffu), IPAddress(0x80000000u));
    // The first byte decides (01 < 02) even though the second byte, 0xff against 0x00, points the
    // other way.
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
    // The constructor arguments are ip, port, public, TLS and fromHostname. The two-argument form
    // gives a private, non-TLS address, and only TLS and fromHostname add a suffix to the text.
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
    // A public address adds no bit of its own, so a public TLS address has exactly FLAG_TLS set.
    EXPECT_EQ(tls.flags, NetworkAddress::FLAG_TLS);
}

// Equality ignores fromHostname but not the private flag or the port.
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
    // Within flags 0, low:5 sorts before high:1, which shows that the IP is compared before the
    // port.
    byAddress[NetworkAddress(low, 5, true, false)] = 1;
    byAddress[NetworkAddress(low, 1, false, false)] = 0;
    std::vector<int> order;
    for (const auto& [address, value] : byAddress)
        order.push_back(value);
    // Flags 0 holds low:5 (1), high:1 (2) and v6Loopback:1 (3). These are followed by the private
    // low:1 (0) and then the TLS low:9 (4).
    EXPECT_EQ(order, (std::vector<int>{ 1, 2, 3, 0, 4 }));
    // fromHostname does not take part in the order either, which keeps the order consistent with
    // equality when addresses are used as map keys.
    EXPECT_FALSE(NetworkAddress(low, 1, true, false, true) < NetworkAddress(low, 1, true, false, false));
}

// A null pointer marks a case as rejected; the test loop compares by pointer, never by string
// content.
const char* const rejectedText = nullptr;

struct ParseCase {
    std::string text;
    const char* printed; // rejectedText: parse throws connection_string_invalid
    // These default to false, so a plain IPv4 case needs only its text and its printed form.
    bool v6 = false;
    bool tls = false;
    bool fromHostname = false;
};

const ParseCase parseCases[] = {
    // Brackets: IPv6, or IPv4 printed back without them.
    { "[::1]:4800", "[::1]:4800", true },
    { "[::1]:0", "[::1]:0", true },
    { "[::1]:65535:tls(fromHostname)", "[::1]:65535:tls(fromHostname)", true, true, true },
    { "[::1]:+080", "[::1]:80", true },
    { "[::1]: 80", "[::1]:80", true },
    { "[::1]:\t-0", "[::1]:0", true },
    { "[2001:0db8:85a3:0000:0000:8a2e:0370:7334]:4800", "[2001:db8:85a3::8a2e:370:7334]:4800", true },
    { "[2001:0db8:85a3:0000:0000:8a2e:0370:7334]:4800:tls(fromHostname)",
      "[2001:db8:85a3::8a2e:370:7334]:4800:tls(fromHostname)", true, true, true },
    { "[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1", true },
    { "[fe80::1%1]:80", "[fe80::1]:80", true }, // the zone is dropped
    { "[127.0.0.1]:80", "127.0.0.1:80" },
    // The suffixes: ":tls" first; everything from the marker on is dropped.
    { "127.0.0.1:0:tls", "127.0.0.1:0:tls", false, true },
    { "1.2.3.4:5(fromHostname)", "1.2.3.4:5(fromHostname)", false, false, true },
    { "[::1]:80(fromHostname):tls", "[::1]:80(fromHostname)", true, false, true },
    { "[::1]:80(fromHostname)junk", "[::1]:80(fromHostname)", true, false, true },
    // Dotted: sscanf's %d and a 32-bit wrap for the address.
    { " 1.2.3.4:5", "1.2.3.4:5" },
    { "1. 2.\t3.\n4: 5", "1.2.3.4:5" },
    { "+1.+2.+3.+4:+5", "1.2.3.4:5" },
    { "256.0.0.1:1", "0.0.0.1:1" },
    { "-1.0.0.0:1", "255.0.0.0:1" },
    { "1.2.3.300:1", "1.2.4.44:1" },
    { "2147483647.0.0.0:1", "255.0.0.0:1" },
    // The port lies in 0..65535 in both forms: its low 16 bits would name
    // another port (65536 was port 0, 70000 port 4464).
    { "1.2.3.4:65535", "1.2.3.4:65535" },
    { "1.2.3.4:-0", "1.2.3.4:0" },
    { "1.2.3.4:65536", rejectedText },
    { "1.2.3.4:70000", rejectedText },
    { "1.2.3.4:99999", rejectedText },
    { "1.2.3.4:-1", rejectedText },
    { "1.2.3.4:-2147483648", rejectedText },
    { "1.2.3.4:2147483647:tls", rejectedText },
    // A number outside int is rejected, not left to sscanf.
    { "2147483648.0.0.0:1", rejectedText },
    { "1.2.3.4:2147483648", rejectedText },
    { "1.2.3.-2147483649:1", rejectedText },
    { "99999999999999999999.0.0.0:1", rejectedText },
    // Malformed dotted text.
    { "", rejectedText },
    { "1.2.3.4", rejectedText },
    { "1.2.3.4:", rejectedText },
    { "1.2.3.4:5 ", rejectedText },
    { "1.2.3:4", rejectedText },
    { "1 .2.3.4:5", rejectedText },
    { "1.2.3.4.5:6", rejectedText },
    { "1.2.3.4:+-5", rejectedText },
    { "1.2.3.4:80:tls:tls", rejectedText },
    { "1.2.3.4:80:TLS", rejectedText },
    { "localhost:80", rejectedText },
    { ":tls", rejectedText },
    { "(fromHostname)", rejectedText },
    { ":tls(fromHostname)", rejectedText },
    { std::string("1.2.3.4:80\0", 11), rejectedText },
    // Malformed bracket text.
    { "[::1]:", rejectedText },
    { "[::1]:abc", rejectedText },
    { "[::1]:80junk", rejectedText },
    { "[::1]:-1", rejectedText },
    { "[::1]:65536", rejectedText },
    { "[::1]:4294967295", rejectedText },
    { "[::1]:9999999999999999999999999", rejectedText },
    { "[::1]:80junk:tls(fromHostname)", rejectedText },
    { "[::1]:0x10", rejectedText },
    { "[::1]", rejectedText },
    { "[::1]80", rejectedText },
    { "[::1:80", rejectedText },
    { "[]:80", rejectedText },
    { "[::1:]:80", rejectedText },
    { "[1.2.3.4:5]:80", rejectedText },
    { "[::g]:80", rejectedText },
    // A NUL ends the C string the address converter reads; the bytes after
    // it must not slip through unread.
    { std::string("[1.2.3.4\0junk]:80", 17), rejectedText },
    { std::string("[::1\0]:80", 9), rejectedText },
};

// For each rejected text, parse must throw connection_string_invalid and parseOptional must come
// back empty. For each accepted text, the two must agree, and the printed form must parse back to
// the same address.
TEST(NetworkAddressParse, TextForms) {
    for (const auto& c : parseCases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        if (c.printed == rejectedText) {
            EXPECT_EQ(thrownErrorCode([&] { NetworkAddress::parse(c.text); }),
                      error_code_connection_string_invalid);
            EXPECT_FALSE(NetworkAddress::parseOptional(c.text).present());
            continue;
        }
        NetworkAddress a = NetworkAddress::parse(c.text);
        EXPECT_EQ(a.toString(), c.printed);
        EXPECT_EQ(a.ip.isV6(), c.v6);
        EXPECT_EQ(a.isTLS(), c.tls);
        EXPECT_EQ(a.fromHostname, c.fromHostname);
        // parse never yields a private address, whatever the text.
        EXPECT_TRUE(a.isPublic()); // parse never sets the private flag
        Optional<NetworkAddress> optional = NetworkAddress::parseOptional(c.text);
        ASSERT_TRUE(optional.present());
        EXPECT_EQ(optional.get(), a);
        // The text form reads back as the same address.
        NetworkAddress again = NetworkAddress::parse(a.toString());
        EXPECT_EQ(again, a);
        // Checked on its own line because the equality above ignores fromHostname.
        EXPECT_EQ(again.fromHostname, a.fromHostname);
    }
}

// A private peer prints just like a public one, so its text parses back as a public address that
// compares unequal to the original.
TEST(NetworkAddressParse, PrivateAddressesPrintLikePublicOnesButDoNotReadBackEqual) {
    NetworkAddress peer(IPAddress(0x7f000001u), 4500); // an accepted peer: private
    NetworkAddress readBack = NetworkAddress::parse(peer.toString());
    EXPECT_EQ(readBack.toString(), peer.toString());
    EXPECT_NE(readBack, peer);
    EXPECT_EQ(readBack, NetworkAddress(peer.ip, peer.port, true, false));
}

// Accepts only a bare address of either family. A port, brackets, an octet above 255, a short
// dotted form or an embedded NUL all give an empty result instead of an exception.
TEST(IPAddressParse, AcceptsBareAddressesOnly) {
    struct Case {
        std::string text;
        const char* printed; // null: empty result
    };
    const Case cases[] = {
        { "2001:0db8:85a3:0000:0000:8a2e:0370:7334", "2001:db8:85a3::8a2e:370:7334" },
        { "0.0.0.0", "0.0.0.0" },
        { "255.255.255.255", "255.255.255.255" },
        { "::", "::" },
        { "2001", nullptr },
        { "8.8.8.8:12", nullptr },
        { "256.0.0.1", nullptr },
        { "1.2.3", nullptr },
        { "[::1]", nullptr },
        { "", nullptr },
        { std::string("8.8.8.8\0", 8), nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        Optional<IPAddress> ip = IPAddress::parse(c.text);
        // A mismatch ends the test here, before get() could be called on an empty result.
        GTEST_ASSERT_EQ(ip.present(), c.printed != nullptr);
        if (c.printed) {
            EXPECT_EQ(ip.get().toString(), c.printed);
        }
    }
}

// A string that is entirely a number (with optional leading whitespace and one sign) must lie in
// 0..65535 with no wraparound. Anything else, including the empty string, "80 " and "0x50",
// returns true and is left to the name lookup.
TEST(ServicePortRange, NumbersOutsideAPortAreRefusedNamesAreLeftToTheLookup) {
    struct Case {
        std::string service;
        bool inRange;
    };
    const Case cases[] = {
        // Numbers, read as the system resolver reads a numeric service.
        { "0", true },
        { "80", true },
        { "65535", true },
        { "00080", true },
        { " \t80", true },
        { "+80", true },
        { "-0", true },
        { "65536", false },
        { "99999", false },
        { "-1", false },
        { "+65536", false },
        { "4294967376", false }, // 2^32 + 80: no wrap to 80 either
        { "99999999999999999999999999", false },
        // Not numbers: service names, which the lookup judges.
        { "", true },
        { "http", true },
        { "80x", true },
        { "8 0", true },
        { "80 ", true },
        { "-", true },
        { "0x50", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.service + "\"");
        EXPECT_EQ(isServiceInPortRange(c.service), c.inRange);
    }
}

// An empty list gives no addresses, and a single trailing comma is allowed. A leading comma, a
// doubled comma or a lone comma is rejected. A blank after a comma passes because %d skips it, but
// a blank at the very end is rejected.
TEST(NetworkAddressParse, Lists) {
    struct Case {
        std::string text;
        std::vector<std::string> printed;
        bool rejected = false;
    };
    const Case cases[] = {
        { "", {} },
        { "1.2.3.4:1", { "1.2.3.4:1" } },
        { "1.2.3.4:1,", { "1.2.3.4:1" } },
        { "1.2.3.4:1,[::1]:2:tls,5.6.7.8:3(fromHostname)", { "1.2.3.4:1", "[::1]:2:tls", "5.6.7.8:3(fromHostname)" } },
        { ",", {}, true },
        { ",1.2.3.4:1", {}, true },
        { "1.2.3.4:1,,5.6.7.8:2", {}, true },
        { "1.2.3.4:1,,", {}, true },
        { "1.2.3.4:1, 5.6.7.8:2", { "1.2.3.4:1", "5.6.7.8:2" } }, // %d skips the blank
        { "1.2.3.4:1,5.6.7.8:2 ", {}, true },
        { "1.2.3.4:1,bad", {}, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        if (c.rejected) {
            EXPECT_EQ(thrownErrorCode([&] { NetworkAddress::parseList(c.text); }),
                      error_code_connection_string_invalid);
            continue;
        }
        std::vector<std::string> printed;
        for (const auto& a : NetworkAddress::parseList(c.text))
            printed.push_back(a.toString());
        EXPECT_EQ(printed, c.printed);
    }
}

TEST(NetworkAddressParse, ParsedAddressesSortByFlagsThenFamilyThenPort) {
    std::vector<NetworkAddress> addresses =
        NetworkAddress::parseList("[::1]:1:tls,9.9.9.9:2,[::1]:1,1.1.1.1:3:tls,9.9.9.9:1,[::]:0");
    // The sort groups the addresses by flags first, putting the four plain addresses before the
    // two TLS ones. Within each group, IPv4 comes before IPv6, then the lower IP, then the lower
    // port. [::]:0 parses and sorts here even though its IP alone is not valid.
    std::sort(addresses.begin(), addresses.end());
    std::vector<std::string> printed;
    for (const auto& a : addresses)
        printed.push_back(a.toString());
    EXPECT_EQ(printed,
              (std::vector<std::string>{ "9.9.9.9:1", "9.9.9.9:2", "[::]:0", "[::1]:1", "1.1.1.1:3:tls", "[::1]:1:tls" }));
}

// Both overloads join the addresses with single spaces and no trailing blank; an empty vector
// gives an empty string.
TEST(IPAddress, VectorText) {
    EXPECT_EQ(toIPVectorString(std::vector<uint32_t>{}), "");
    EXPECT_EQ(toIPVectorString(std::vector<uint32_t>{ 0x01020304u }), "1.2.3.4");
    EXPECT_EQ(toIPVectorString(std::vector<uint32_t>{ 0x01020304u, 0xffffffffu, 0 }), "1.2.3.4 255.255.255.255 0.0.0.0");
    EXPECT_EQ(toIPVectorString(std::vector<IPAddress>{}), "");
    EXPECT_EQ(toIPVectorString(std::vector<IPAddress>{ IPAddress(0x7f000001u), v6Loopback, v6Documentation }),
              "127.0.0.1 ::1 2001:db8:85a3::8a2e:370:7334");
}

} // namespace
