/*
 * Formats and parses IP and network addresses, records how long the run loop spends at each task
 * priority, caches resolved host names, and picks and connects to one resolved address. Address
 * text goes through NetworkAddress::parse, which strips a "(fromHostname)" marker and then a
 * ":tls" suffix before reading either a bracketed IPv6 form or four dotted numbers and a port;
 * NetworkAddress::toString writes the same shape back, so the two round-trip. Each call to
 * trackAtPriority closes the stats of the previous priority, opens those of the new one and moves
 * the starvation trackers built from starvationBins. DNSCache maps a host/service key to addresses
 * and a last access time and can be written to and read back from a ';'- and ','-separated text.
 * connect chains resolution, address choice and the external connect calls.
 */
#include "flow/network.h"

#include <arpa/inet.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "flow/DeterministicRandom.h"
#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/UnitTest.h"
#include "flow/genericactors.h"

// Null until a network is installed; networkIsSimulated and networkNow both test for null before
// using it.
INetwork* g_network = nullptr;

// Must stay ascending: the constructor builds one tracker per bin in this order, busyTracker takes
// the first bin, and the loop in trackAtPriority stops at the first tracker above both priorities.
std::vector<int> NetworkMetrics::starvationBins = { 1, 3500, 7000, 7500, 8500, 8900, 10500 };

namespace {

bool networkIsSimulated() {
    return g_network && g_network->isSimulated();
}

// The OpenSSL random binding is allowed only on a simulated network; the
// randomness layer asks through this check.
[[maybe_unused]] const bool simulatedNetworkCheckInstalled = [] {
    // Runs during static initialization, possibly before g_network is set; the installed function
    // reads g_network on each call, not at install time.
    detail::setSimulatedNetworkCheck(&networkIsSimulated);
    return true;
}();

} // namespace

bool IPAddress::isValid() const {
    if (isV6()) {
        const IPAddressStore& bytes = toV6();
        return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
    }
    return toV4() != 0;
}

std::string IPAddress::toString() const {
    if (isV6()) {
        char text[INET6_ADDRSTRLEN];
        // Cannot fail: the family is right and the buffer holds the longest form.
        inet_ntop(AF_INET6, toV6().data(), text, sizeof(text));
        return text;
    }
    uint32_t v = toV4();
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
    return text;
}

// IPv6 is bracketed so the port's colon stays apart from the address's colons: ::1 and 80 give
// "[::1]:80". NetworkAddress::parse picks the IPv6 branch on that leading '['.
std::string formatIpPort(const IPAddress& ip, uint16_t port) {
    std::string text;
    if (ip.isV6()) {
        text += '[';
        text += ip.toString();
        text += ']';
    } else {
        text += ip.toString();
    }
    text += ':';
    text += std::to_string(port);
    return text;
}

// ":tls" is written before "(fromHostname)"; parse strips them in the reverse order, marker first,
// so a printed address reads back with the same flags.
std::string NetworkAddress::toString() const {
    std::string text = formatIpPort(ip, port);
    if (isTLS()) {
        text += ":tls";
    }
    if (fromHostname) {
        text += "(fromHostname)";
    }
    return text;
}

// -- Network statistics ----------------------------------------------------------

NetworkMetrics::NetworkMetrics() : busyTracker(static_cast<TaskPriority>(starvationBins.at(0))) {
    // One tracker per bin, in the same ascending order as starvationBins.
    starvationTrackers.reserve(starvationBins.size());
    for (int bin : starvationBins)
        starvationTrackers.emplace_back(static_cast<TaskPriority>(bin));
}

// The lock is owned by this object and deleted in the destructor.
NetworkInfo::NetworkInfo() : handshakeLock(new FlowLock(FLOW_KNOBS->TLS_HANDSHAKE_LIMIT)) {}

NetworkInfo::~NetworkInfo() {
    delete handshakeLock;
}

// A tracker at priority P is active while the running priority is at least P. Moving down across P
// (new < P <= old) ends it, adding the active time and keeping the longest window; moving up
// across P (old < P <= new) starts it. Example: P = 7000, old 8500, new 3500 ends it; old 3500,
// new 3500 leaves it as it was.
void updateStarvationTracker(NetworkMetrics::PriorityStats& stats,
                             TaskPriority newPriority,
                             TaskPriority oldPriority,
                             double now) {
    if (newPriority < stats.priority && stats.priority <= oldPriority) {
        stats.active = false;
        stats.totalTime += now - stats.activeSince;
        stats.longestActive = std::max(now - stats.windowStart, stats.longestActive);
    } else if (oldPriority < stats.priority && stats.priority <= newPriority) {
        stats.active = true;
        stats.windowStart = now;
        stats.activeSince = now;
    }
}

// lastPriorityStats is the caller's pointer to the entry of the priority now running; null means
// nothing was tracked yet, which counts as TaskPriority::Sleeping. A repeat of the same priority
// returns at once, so its active time keeps running.
void trackAtPriority(NetworkMetrics& metrics,
                     NetworkMetrics::PriorityStats*& lastPriorityStats,
                     TaskPriority priority,
                     double now) {
    if (lastPriorityStats && lastPriorityStats->priority == priority)
        return;
    // try_emplace builds an entry only the first time a priority is seen; later calls reuse it and
    // keep its totals.
    NetworkMetrics::PriorityStats& current = metrics.priorityStats.try_emplace(priority, priority).first->second;
    current.active = true;
    current.activeSince = now;

    TaskPriority oldPriority = TaskPriority::Sleeping;
    if (lastPriorityStats) {
        lastPriorityStats->active = false;
        lastPriorityStats->totalTime += now - lastPriorityStats->activeSince;
        oldPriority = lastPriorityStats->priority;
    }
    for (auto& tracker : metrics.starvationTrackers) {
        // Ascending: no tracker past the first one above both priorities is crossed.
        if (tracker.priority > oldPriority && tracker.priority > priority)
            break;
        updateStarvationTracker(tracker, priority, oldPriority, now);
    }
    // The busy tracker moves on every change, whatever the bins.
    updateStarvationTracker(metrics.busyTracker, priority, oldPriority, now);
    // Remembered for the next call, whose close-out adds this priority's active time.
    lastPriorityStats = &current;
}

// -- Parsing address text ------------------------------------------------------

namespace {

// The white space that sscanf's %d and stoi skip: the C locale's isspace.
bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads an int at `pos` as sscanf's %d and stoi both do: white space, one
// optional sign, at least one decimal digit. False without digits, and for a
// value outside int, where sscanf's result is undefined.
bool readInt(const std::string& text, size_t& pos, int& value) {
    // Example: "  -12x" from 0 sets value to -12 and leaves pos at 'x'. The limit is 2147483648
    // for a negative value so INT_MIN fits; the check runs after each digit, so magnitude never
    // gets far past int range.
    size_t i = pos;
    while (i < text.size() && isCSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    size_t digits = i;
    long long magnitude = 0;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit)
            return false;
        ++i;
    }
    // A sign with no digits, or nothing at all, fails here; pos is moved only on success.
    if (i == digits)
        return false;
    value = static_cast<int>(negative ? -magnitude : magnitude);
    pos = i;
    return true;
}

// Matches one exact character, without skipping white space.
bool readLiteral(const std::string& text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

const std::string fromHostnameMarker = "(fromHostname)";
const std::string tlsSuffix = ":tls";

} // namespace

Optional<IPAddress> IPAddress::parse(const std::string& text) {
    // The conversion reads a C string: a NUL would end the text early and let
    // trailing bytes through unread.
    if (text.find('\0') != std::string::npos)
        return Optional<IPAddress>();
    // This overload reports failure through ec instead of throwing.
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
    if (ec)
        return Optional<IPAddress>();
    // to_uint puts the first octet in the high byte, the order toString prints from.
    if (address.is_v4())
        return IPAddress(address.to_v4().to_uint());
    return IPAddress(address.to_v6().to_bytes());
}

// Example: "[::1]:80:tls(fromHostname)" loses the marker, then ":tls", leaving "[::1]:80", read as
// ::1 port 80 with both flags set. Any text not fully read throws connection_string_invalid.
NetworkAddress NetworkAddress::parse(const std::string& text) {
    if (text.empty())
        throw connection_string_invalid();

    std::string f = text;
    bool isFromHostname = false;
    if (f.size() >= fromHostnameMarker.size()) {
        // The marker is found anywhere, and the text is cut at it, so anything after it is dropped
        // along with it.
        size_t marker = f.find(fromHostnameMarker);
        if (marker != std::string::npos) {
            isFromHostname = true;
            f.resize(marker);
        }
    }
    bool isTLS = false;
    // Strictly longer than the suffix: a text that is only ":tls" keeps it and then fails as an
    // address.
    if (f.size() > tlsSuffix.size() && f.compare(f.size() - tlsSuffix.size(), tlsSuffix.size(), tlsSuffix) == 0) {
        isTLS = true;
        f.resize(f.size() - tlsSuffix.size());
    }

    // f may be empty once the marker is cut off; f[0] then reads the string's terminating NUL,
    // which is no '[', and the IPv4 branch throws.
    if (f[0] == '[') {
        size_t close = f.find(']');
        if (close == std::string::npos || close + 1 >= f.size() || f[close + 1] != ':')
            throw connection_string_invalid();
        size_t pos = close + 2;
        int port = 0;
        // readInt allows leading white space and a sign, so "[::1]: 80" and "[::1]:+080" pass; the
        // unsigned cast turns -1 into a huge value, so it fails like 65536, and pos != f.size()
        // refuses trailing "junk".
        if (!readInt(f, pos, port) || pos != f.size() || static_cast<unsigned>(port) > 65535u)
            throw connection_string_invalid();
        Optional<IPAddress> ip = IPAddress::parse(f.substr(1, close - 1));
        if (!ip.present())
            throw connection_string_invalid();
        return NetworkAddress(ip.get(), static_cast<uint16_t>(port), true, isTLS, isFromHostname);
    }

    int numbers[5];
    size_t pos = 0;
    for (int i = 0; i < 5; ++i) {
        if (i > 0 && !readLiteral(f, pos, i < 4 ? '.' : ':'))
            throw connection_string_invalid();
        if (!readInt(f, pos, numbers[i]))
            throw connection_string_invalid();
    }
    // The port, unlike the octets, is range-checked: its low 16 bits would
    // name another port of the same host.
    if (pos != f.size() || static_cast<unsigned>(numbers[4]) > 65535u)
        throw connection_string_invalid();
    // Each octet is shifted in after the last: 10, 0, 0, 1 give 0x0A000001.
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) + static_cast<uint32_t>(numbers[i]);
    return NetworkAddress(IPAddress(value), static_cast<uint16_t>(numbers[4]), true, isTLS, isFromHostname);
}

// True for any text that is not fully a number (a service name, or "80 " with trailing space); for
// a number, true only for 0 through 65535. "70000" and "-5" give false, "-0" gives true.
bool isServiceInPortRange(const std::string& service) {
    // Read as the system resolver reads a numeric service (strtoul: white
    // space, a sign, decimal digits, nothing after them); it keeps the low
    // 16 bits of whatever number it reads.
    size_t i = 0;
    while (i < service.size() && isCSpace(service[i]))
        ++i;
    bool negative = false;
    if (i < service.size() && (service[i] == '+' || service[i] == '-')) {
        negative = service[i] == '-';
        ++i;
    }
    const size_t digits = i;
    bool outOfRange = false;
    uint32_t value = 0;
    for (; i < service.size() && service[i] >= '0' && service[i] <= '9'; ++i) {
        value = value * 10 + uint32_t(service[i] - '0');
        // Clamped so further digits cannot wrap the 32-bit value back into range.
        if (value > 65535u) {
            outOfRange = true;
            value = 65536u; // stays above the range without overflowing
        }
    }
    if (i == digits || i != service.size())
        return true; // not a number: a service name, which the resolver looks up
    return !outOfRange && !(negative && value != 0);
}

// Only connection_string_invalid becomes an empty result; any other error code fails the
// assertion.
Optional<NetworkAddress> NetworkAddress::parseOptional(const std::string& text) {
    try {
        return NetworkAddress::parse(text);
    } catch (Error& e) {
        ASSERT(e.code() == error_code_connection_string_invalid);
        return Optional<NetworkAddress>();
    }
}

// Splits on commas. Empty text gives an empty list and a trailing comma adds nothing, but an empty
// piece elsewhere (",a" or "a,,b") reaches parse("") and throws, with no partial list returned.
std::vector<NetworkAddress> NetworkAddress::parseList(const std::string& text) {
    std::vector<NetworkAddress> addresses;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        addresses.push_back(NetworkAddress::parse(text.substr(pos, comma - pos)));
        pos = comma + 1;
    }
    return addresses;
}

// Each value becomes an IPv4 address; results are joined by single spaces, and an empty vector
// gives "".
std::string toIPVectorString(const std::vector<uint32_t>& ips) {
    std::string text;
    for (size_t i = 0; i < ips.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += IPAddress(ips[i]).toString();
    }
    return text;
}

std::string toIPVectorString(const std::vector<IPAddress>& ips) {
    std::string text;
    for (size_t i = 0; i < ips.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += ips[i].toString();
    }
    return text;
}

// -- Registered tests ----------------------------------------------------------

TEST_CASE("/flow/network/ipaddress") {
    ASSERT(NetworkAddress::parse("[::1]:4800").toString() == "[::1]:4800");

    // Each input must print back as given, after sign and white space in the port are normalized.
    const std::pair<const char*, const char*> printedBack[] = {
        { "[::1]:0", "[::1]:0" },
        { "[::1]:65535:tls(fromHostname)", "[::1]:65535:tls(fromHostname)" },
        { "[::1]:+080", "[::1]:80" },
        { "[::1]: 80", "[::1]:80" },
    };
    for (const auto& [input, output] : printedBack)
        ASSERT(NetworkAddress::parse(input).toString() == output);

    const char* const invalidInputs[] = {
        "[::1]:",      "[::1]:abc",   "[::1]:80junk", "[::1]:-1", "[::1]:65536", "[::1]:9999999999999999999999999",
        "[::1]:80junk:tls(fromHostname)",
    };
    for (const char* input : invalidInputs) {
        bool rejected = false;
        try {
            NetworkAddress::parse(input);
        } catch (Error& e) {
            ASSERT(e.code() == error_code_connection_string_invalid);
            rejected = true;
        }
        ASSERT(rejected);
        ASSERT(!NetworkAddress::parseOptional(input).present());
    }

    {
        std::string input = "[2001:0db8:85a3:0000:0000:8a2e:0370:7334]:4800";
        NetworkAddress addr = NetworkAddress::parse(input);
        ASSERT(addr.ip.isV6());
        ASSERT(!addr.isTLS());
        ASSERT(!addr.fromHostname);
        // Printed in inet_ntop's compressed form, not as typed.
        ASSERT(addr.toString() == "[2001:db8:85a3::8a2e:370:7334]:4800");
    }
    {
        std::string input = "[2001:0db8:85a3:0000:0000:8a2e:0370:7334]:4800:tls(fromHostname)";
        NetworkAddress addr = NetworkAddress::parse(input);
        ASSERT(addr.ip.isV6());
        ASSERT(addr.isTLS());
        ASSERT(addr.fromHostname);
        ASSERT(addr.toString() == "[2001:db8:85a3::8a2e:370:7334]:4800:tls(fromHostname)");
    }

    Optional<IPAddress> full = IPAddress::parse("2001:0db8:85a3:0000:0000:8a2e:0370:7334");
    ASSERT(full.present());
    ASSERT(full.get().toString() == "2001:db8:85a3::8a2e:370:7334");
    ASSERT(!IPAddress::parse("2001").present());
    ASSERT(!IPAddress::parse("8.8.8.8:12").present());

    return Void();
}

// ---- DNS cache -------------------------------------------------------------

namespace {

// Without a network, times are 0.
double networkNow() {
    return g_network ? g_network->now() : 0;
}

} // namespace

// Entries built here start with a last access time of 0.
DNSCache::DNSCache(const std::map<std::string, std::vector<NetworkAddress>>& entries) {
    for (const auto& [k, addresses] : entries)
        hostnameToAddresses[k] = Entry{ addresses, 0 };
}

// Stamps the access time on a hit, so lookups change state; a miss changes nothing.
Optional<std::vector<NetworkAddress>> DNSCache::find(const std::string& host, const std::string& service) {
    auto it = hostnameToAddresses.find(key(host, service));
    if (it == hostnameToAddresses.end())
        return {};
    it->second.lastAccessTime = networkNow();
    return it->second.addresses;
}

// Replaces any addresses already under the key and stamps the time.
void DNSCache::add(const std::string& host, const std::string& service, const std::vector<NetworkAddress>& addresses) {
    Entry& entry = hostnameToAddresses[key(host, service)];
    entry.addresses = addresses;
    entry.lastAccessTime = networkNow();
}

// Replaces addresses but keeps the last access time; a key not present is inserted by operator[]
// with a default-constructed Entry.
void DNSCache::update(const std::string& host,
                      const std::string& service,
                      const std::vector<NetworkAddress>& addresses) {
    hostnameToAddresses[key(host, service)].addresses = addresses;
}

void DNSCache::remove(const std::string& host, const std::string& service) {
    hostnameToAddresses.erase(key(host, service));
}

void DNSCache::clear() {
    hostnameToAddresses.clear();
}

std::vector<std::string> DNSCache::getKeys() const {
    std::vector<std::string> keys;
    keys.reserve(hostnameToAddresses.size());
    for (const auto& [k, entry] : hostnameToAddresses)
        keys.push_back(k);
    return keys;
}

Optional<double> DNSCache::getLastAccess(const std::string& host, const std::string& service) const {
    auto it = hostnameToAddresses.find(key(host, service));
    if (it == hostnameToAddresses.end())
        return {};
    return it->second.lastAccessTime;
}

// Entries are joined by ';', each written as "key,addr,addr"; an entry with no addresses ends in a
// bare ','. parseFromString reads this back only when keys hold no ',' or ';'.
std::string DNSCache::toString() const {
    std::string text;
    bool firstEntry = true;
    for (const auto& [k, entry] : hostnameToAddresses) {
        if (!firstEntry)
            text += ';';
        firstEntry = false;
        text += k;
        text += ',';
        bool firstAddress = true;
        for (const auto& address : entry.addresses) {
            if (!firstAddress)
                text += ',';
            firstAddress = false;
            text += address.toString();
        }
    }
    return text;
}

// Empty text gives an empty cache; every read entry gets a last access time of 0 through the
// constructor.
DNSCache DNSCache::parseFromString(const std::string& text) {
    // Built aside, so that a bad piece leaves nothing behind.
    std::map<std::string, std::vector<NetworkAddress>> entries;
    size_t p = 0;
    while (p < text.size()) {
        size_t entryEnd = text.find(';', p);
        if (entryEnd == std::string::npos)
            entryEnd = text.size();
        std::string k;
        std::vector<NetworkAddress> addresses;
        size_t q = p;
        while (q < entryEnd) {
            size_t pieceEnd = text.find(',', q);
            if (pieceEnd == std::string::npos || pieceEnd > entryEnd)
                pieceEnd = entryEnd;
            // The first piece of each entry is the key; each later one must parse as an address or
            // the whole call throws.
            if (q == p)
                k = text.substr(q, pieceEnd - q);
            else
                addresses.push_back(NetworkAddress::parse(text.substr(q, pieceEnd - q)));
            q = pieceEnd + 1;
        }
        // A repeated key keeps the later entry's addresses.
        entries[k] = std::move(addresses);
        p = entryEnd + 1;
    }
    return DNSCache(entries);
}

TEST_CASE("/flow/DNSCache") {
    DNSCache cache;
    const std::vector<NetworkAddress> addresses = {
        NetworkAddress(IPAddress(0x13131313), 1),
        NetworkAddress(IPAddress(0x14141414), 2),
    };
    cache.add("testhost1", "port1", addresses);
    ASSERT(cache.find("testhost1", "port1").present());
    ASSERT(!cache.find("testhost1", "port2").present());
    std::vector<NetworkAddress> found = cache.find("testhost1", "port1").get();
    ASSERT(found.size() == 2);
    ASSERT(std::find(found.begin(), found.end(), addresses[0]) != found.end());
    ASSERT(std::find(found.begin(), found.end(), addresses[1]) != found.end());
    cache.remove("testhost1", "port1");
    ASSERT(!cache.find("testhost1", "port1").present());

    cache.add("testhost1", "port2", addresses);
    ASSERT(cache.find("testhost1", "port2").present());
    cache.clear();
    ASSERT(!cache.find("testhost1", "port2").present());
    return Void();
}

TEST_CASE("/flow/DNSCacheParsing") {
    const char* const texts[] = {
        "",
        "testhost1:port1,[::1]:4800:tls(fromHostname)",
        // One text, split over two lines.
        ("testhost1:port1,[::1]:4800,[2001:db8:85a3::8a2e:370:7334]:4800;testhost2:port2,[2001:db8:85a3::8a2e:370:"
         "7334]:4800:tls(fromHostname),8.8.8.8:12"),
    };
    // Each text must print back unchanged, including the empty one.
    for (const char* text : texts)
        ASSERT(DNSCache::parseFromString(text).toString() == text);
    return Void();
}

// ---- Choosing among resolved addresses -------------------------------------

NetworkAddress INetworkConnections::pickOneAddress(const std::vector<NetworkAddress>& addresses) {
    // Checked here, not only by the random source's assertion: with
    // assertions silenced an empty range draws 0, which would index past the
    // end of an empty list.
    ASSERT_ALWAYS(!addresses.empty());
    // The list is split by family, keeping the original order within each.
    std::vector<NetworkAddress> v4, v6;
    for (const auto& a : addresses)
        (a.ip.isV6() ? v6 : v4).push_back(a);
    // With the knob set and any IPv4 address, IPv4 is used; otherwise IPv6 if any; otherwise the
    // whole list, which then holds only IPv4. Example: knob off, 100 IPv4 and one IPv6 address
    // always give the IPv6 one, as the test checks.
    const std::vector<NetworkAddress>& from =
        FLOW_KNOBS->RESOLVE_PREFER_IPV4_ADDR && !v4.empty() ? v4 : !v6.empty() ? v6 : addresses;
    return from[size_t(deterministicRandom()->randomInt(0, int(from.size())))];
}

TEST_CASE("/flow/network/ipV6Preferred") {
    std::vector<NetworkAddress> addresses;
    for (int i = 0; i < 50; ++i)
        addresses.push_back(NetworkAddress::parse(fmt::format("{}.{}.{}.{}:{}", i, i, i, i, i)));
    const std::string ipv6 = "[2001:db8:85a3::8a2e:370:7334]:4800";
    addresses.push_back(NetworkAddress::parse(ipv6));
    for (int i = 50; i < 100; ++i)
        addresses.push_back(NetworkAddress::parse(fmt::format("{}.{}.{}.{}:{}", i, i, i, i, i)));
    ASSERT((INetworkConnections::pickOneAddress(addresses).toString() == ipv6) ==
           !FLOW_KNOBS->RESOLVE_PREFER_IPV4_ADDR);
    return Void();
}

// ---- Connecting by host name -------------------------------------------------

Future<Reference<IConnection>> INetworkConnections::connect(const std::string& host,
                                                            const std::string& service,
                                                            bool isTLS) {
    // fromHostname is set on every picked address, and flags are assigned, not combined, when
    // isTLS is set.
    Future<NetworkAddress> picked =
        map(resolveTCPEndpoint(host, service), [isTLS](const std::vector<NetworkAddress>& addresses) {
            NetworkAddress a = pickOneAddress(addresses);
            a.fromHostname = true;
            if (isTLS)
                a.flags = NetworkAddress::FLAG_TLS;
            return a;
        });
    // The host is copied into the chain: the caller's string may go at once.
    return mapAsync(picked, [this, host](const NetworkAddress& a) -> Future<Reference<IConnection>> {
        if (a.isTLS() && a.fromHostname)
            return connectExternalWithHostname(a, host);
        return connectExternal(a);
    });
}
