#pragma once

// The network as the rest of the runtime sees it: the process's one INetwork,
// reached through `g_network`. It owns the run loop with its prioritised ready
// queue and timers, and is the only way work reaches the network thread from
// elsewhere (`onMainThread`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "flow/Optional.h"
#include "flow/Platform.h"
#include "flow/ProtocolVersion.h"
#include "flow/TaskPriority.h"
#include "flow/flow.h"

// An IPv4 or an IPv6 address, without a zone. A value type; any thread.
struct IPAddress {
    // IPv6 bytes in network order.
    using IPAddressStore = std::array<uint8_t, 16>;

    // The IPv4 address 0.0.0.0.
    IPAddress() : addr(uint32_t(0)) {}
    // IPv4, host order: the most significant byte is the first octet.
    explicit IPAddress(uint32_t v4) : addr(v4) {}
    explicit IPAddress(const IPAddressStore& v6) : addr(v6) {}

    bool isV6() const { return std::holds_alternative<IPAddressStore>(addr); }
    bool isV4() const { return !isV6(); }
    // Not 0.0.0.0 or ::.
    bool isValid() const;
    // The value of the alternative held; std::bad_variant_access for the other.
    uint32_t toV4() const { return std::get<uint32_t>(addr); }
    const IPAddressStore& toV6() const { return std::get<IPAddressStore>(addr); }

    // "a.b.c.d", or the compressed lower-case IPv6 text without brackets.
    std::string toString() const;

    // Dotted-decimal IPv4 or standard IPv6 text (any zone is dropped); empty
    // for anything else, a port suffix or an embedded NUL included. Never
    // throws for bad text.
    static Optional<IPAddress> parse(const std::string& text);

    // Same family and value.
    bool operator==(const IPAddress& other) const { return addr == other.addr; }
    bool operator!=(const IPAddress& other) const { return !(*this == other); }
    // Every IPv4 address before every IPv6 one; IPv4 as unsigned values, IPv6
    // byte by byte.
    bool operator<(const IPAddress& other) const { return addr < other.addr; }

private:
    std::variant<uint32_t, IPAddressStore> addr;
};

// An endpoint: address, port and flags. A value type; any thread.
struct NetworkAddress {
    // The address is not public (an accepted peer, an unbound local address).
    static constexpr uint16_t FLAG_PRIVATE = 1;
    // Connections to or from the address use TLS.
    static constexpr uint16_t FLAG_TLS = 2;

    IPAddress ip;
    uint16_t port = 0;
    uint16_t flags = FLAG_PRIVATE;
    bool fromHostname = false;

    // 0.0.0.0:0, private.
    NetworkAddress() = default;
    // Private, not TLS, not from a host name.
    NetworkAddress(const IPAddress& address, uint16_t port) : ip(address), port(port) {}
    NetworkAddress(const IPAddress& address, uint16_t port, bool isPublic, bool isTLS, bool fromHostname = false)
      : ip(address), port(port), flags(uint16_t((isPublic ? 0 : FLAG_PRIVATE) | (isTLS ? FLAG_TLS : 0))),
        fromHostname(fromHostname) {}

    bool isTLS() const { return (flags & FLAG_TLS) != 0; }
    bool isPublic() const { return (flags & FLAG_PRIVATE) == 0; }
    // The address counts as set: a valid IP or a non-zero port.
    bool isValid() const { return ip.isValid() || port != 0; }

    // formatIpPort(ip, port), then ":tls" with the TLS flag, then
    // "(fromHostname)"; the private flag does not show.
    std::string toString() const;

    // Reads "a.b.c.d:port" or "[address]:port", optionally followed by ":tls"
    // and then "(fromHostname)"; the result is public. In the dotted form each
    // number is an int read as sscanf's %d reads it and the address wraps in
    // 32 bits; in brackets the port is read as stoi reads it. In both forms
    // the port must lie in 0..65535. parse(a.toString()) == a for every
    // public address. Throws `connection_string_invalid` for anything else, a
    // number outside int included.
    static NetworkAddress parse(const std::string& text);
    // parse(), with `connection_string_invalid` turned into an empty result.
    static Optional<NetworkAddress> parseOptional(const std::string& text);
    // Comma-separated addresses, each as parse() reads it. The empty text is
    // the empty list and a trailing comma adds nothing; an empty piece
    // elsewhere throws `connection_string_invalid`, as does any bad piece.
    static std::vector<NetworkAddress> parseList(const std::string& text);

    // IP, port and flags; fromHostname is not compared.
    bool operator==(const NetworkAddress& other) const {
        return ip == other.ip && port == other.port && flags == other.flags;
    }
    bool operator!=(const NetworkAddress& other) const { return !(*this == other); }
    // By flags, then IP, then port (a map key); fromHostname is not compared.
    bool operator<(const NetworkAddress& other) const {
        if (flags != other.flags)
            return flags < other.flags;
        if (ip != other.ip)
            return ip < other.ip;
        return port < other.port;
    }
};

// "a.b.c.d:port" or "[v6]:port".
std::string formatIpPort(const IPAddress& ip, uint16_t port);

// False when `service` is a number, as the system resolver reads a numeric
// service (leading white space, a sign, decimal digits to the end), that lies
// outside 0..65535: the resolver would quietly keep its low 16 bits. A service
// name is true; the lookup judges it. The resolving slots refuse a false one
// with `connection_string_invalid`. Any thread.
bool isServiceInPortRange(const std::string& service);

// The values as dotted IPv4 addresses (most significant byte first), joined
// by single spaces.
std::string toIPVectorString(const std::vector<uint32_t>& ips);
// The addresses' text forms, joined by single spaces.
std::string toIPVectorString(const std::vector<IPAddress>& ips);

// The run loop's own statistics: slow tasks by size, and how long the loop ran
// at each priority and at or above the starvation bins. Network thread only;
// nothing here is synchronised.
struct NetworkMetrics {
    // The time accounted to one priority (an entry of `priorityStats`: while
    // the loop runs exactly at it) or at and above it (a tracker).
    struct PriorityStats {
        TaskPriority priority;
        bool active = false;
        // Seconds: the sum of the finished active stretches.
        double totalTime = 0;
        // When the current active window began; the trackers only.
        double windowStart = 0;
        // When the current active stretch began.
        double activeSince = 0;
        // Seconds: the longest finished active window; the trackers only.
        double longestActive = 0;

        explicit PriorityStats(TaskPriority priority) : priority(priority) {}
    };

    // 1, 3500, 7000, 7500, 8500, 8900, 10500: the priorities the starvation
    // trackers watch, ascending. Built at static initialisation of the
    // network's source file and never changed.
    static std::vector<int> starvationBins;

    // Slow tasks: counter i (0..14) of 2^i to 2^(i+1) megaclocks, counter 15
    // of 2^15 megaclocks or more.
    uint64_t slowTaskCounts[16] = {};
    // One entry per priority ever accounted to; entries stay where they are
    // while the map grows, so the loop may keep a pointer to one.
    std::unordered_map<TaskPriority, PriorityStats> priorityStats;
    // One tracker per starvation bin, in the bins' order.
    std::vector<PriorityStats> starvationTrackers;
    // Active whenever the loop is not asleep (accounted priority above 0).
    PriorityStats busyTracker;

    // Throws std::out_of_range while `starvationBins` is still empty (a
    // network made during static initialisation, before the bins exist).
    NetworkMetrics();
};

class FlowLock;

// The data every INetwork carries: its loop statistics, the per-peer TLS
// handshake throttle and the lock that bounds concurrent TLS handshakes.
// Network thread only.
struct NetworkInfo {
    NetworkMetrics networkMetrics;
    // Per peer address and port: failed TLS handshakes and when the entry
    // expires.
    std::map<std::pair<IPAddress, unsigned short>, std::pair<int, double>> handshakeThrottle;
    // Owned; TLS_HANDSHAKE_LIMIT permits, read once here.
    FlowLock* handshakeLock;

    NetworkInfo();
    // Deletes the lock: its waiting takers see broken_promise.
    ~NetworkInfo();
    NetworkInfo(const NetworkInfo&) = delete;
    NetworkInfo& operator=(const NetworkInfo&) = delete;
};

// Moves one tracker across a change of the accounted priority from
// `oldPriority` to `newPriority` at `now`: it stops when the priority falls
// below its own (adding the stretch to its total and its longest window), and
// starts a window when the priority rises to its own or above.
void updateStarvationTracker(NetworkMetrics::PriorityStats& stats,
                             TaskPriority newPriority,
                             TaskPriority oldPriority,
                             double now);

// From `now` on, accounts the loop's time to `priority`: closes the stretch of
// `lastPriorityStats` (the loop's current entry, null before the first call,
// which counts as priority 0), opens the entry of `priority` and moves the
// trackers that the change crosses. Nothing changes while the priority stays
// the same. The run loop's; network thread only.
void trackAtPriority(NetworkMetrics& metrics,
                     NetworkMetrics::PriorityStats*& lastPriorityStats,
                     TaskPriority priority,
                     double now);


// Addresses resolved for a host and a service, with the network time each
// entry was last used. Keys are the host, ':' and the service, compared as
// byte strings; a host containing ':' cannot be split back unambiguously.
// No lock: the network thread only.
class DNSCache {
public:
    struct Entry {
        std::vector<NetworkAddress> addresses;
        // Network seconds; 0 until find() or add() stamps it.
        double lastAccessTime = 0;
    };

    DNSCache() = default;
    // One entry per key, each with access time 0.
    explicit DNSCache(const std::map<std::string, std::vector<NetworkAddress>>& entries);

    // On a hit, stamps the entry with now() and returns a copy of its
    // addresses; absent on a miss.
    Optional<std::vector<NetworkAddress>> find(const std::string& host, const std::string& service);
    // Creates the entry if needed, replaces its addresses, stamps it with now().
    void add(const std::string& host, const std::string& service, const std::vector<NetworkAddress>& addresses);
    // As add() without stamping: a new entry keeps access time 0.
    void update(const std::string& host, const std::string& service, const std::vector<NetworkAddress>& addresses);
    void remove(const std::string& host, const std::string& service);
    void clear();
    // The keys in key order.
    std::vector<std::string> getKeys() const;
    // Absent when there is no entry.
    Optional<double> getLastAccess(const std::string& host, const std::string& service) const;

    // The entries in key order joined by ';', each its key, ',' and its
    // addresses' text forms joined by ','. Access times and the private flag
    // are not written.
    std::string toString() const;
    // Reads toString()'s form: entries split at ';', pieces at ','; the first
    // piece is the key, every later one an address as NetworkAddress::parse
    // reads it. A trailing ';' or ',' adds nothing, an empty entry is the
    // empty key, a later equal key replaces an earlier one, nothing is
    // trimmed. Throws `connection_string_invalid` for any bad piece (the empty
    // piece between two ',' included); nothing of a failed parse is kept.
    static DNSCache parseFromString(const std::string& text);

private:
    static std::string key(const std::string& host, const std::string& service) { return host + ":" + service; }

    std::map<std::string, Entry> hostnameToAddresses;
};

// What the process configured for TLS (flow/TLSConfig.h).
class TLSConfig;

// A reference-counted datagram socket, used through Reference<IUDPSocket>:
// connected to one peer (send, receive) or not (sendTo, receiveFrom, bind).
// Transfers complete on the network thread with the byte count, or with
// connection_failed. A socket keeps its own copy of each datagram, so the
// caller's buffer (and `sender`) is read only during the call and written only
// while the receive's future is still held: a dropped receive never writes
// into freed memory, and its datagram is discarded. Network thread only.
class IUDPSocket {
public:
    virtual ~IUDPSocket() = default;
    virtual void addref() = 0;
    virtual void delref() = 0;
    // Closes the socket; later transfers fail with connection_failed, bind
    // with bind_failed.
    virtual void close() = 0;
    // Sends [begin, end) to the connected peer.
    virtual Future<int> send(uint8_t const* begin, uint8_t const* end) = 0;
    // Sends [begin, end) to `peer`.
    virtual Future<int> sendTo(uint8_t const* begin, uint8_t const* end, NetworkAddress const& peer) = 0;
    // Receives one datagram into [begin, end), truncated to the buffer; the
    // count is of the bytes stored.
    virtual Future<int> receive(uint8_t* begin, uint8_t* end) = 0;
    // As receive(); when `sender` is not null its ip and port become the
    // sender's (flags and fromHostname are kept).
    virtual Future<int> receiveFrom(uint8_t* begin, uint8_t* end, NetworkAddress* sender) = 0;
    // Throws bind_failed on a closed socket; else address_in_use,
    // invalid_local_address or bind_failed after "Net2UDPBindError".
    virtual void bind(NetworkAddress const& addr) = 0;
    virtual UID getDebugID() const = 0;
    // The local endpoint; private until bind() succeeded. Throws
    // boost::system::system_error when the endpoint cannot be read.
    virtual NetworkAddress localAddress() const = 0;
    virtual int native_handle() = 0;
};

// The connection operations of a network (connect, listen), below.
class INetworkConnections;

class INetwork {
public:
    // How far the network's TLS set-up has gone; it only rises.
    enum class ETLSInitState { Uninitialized = 0, Configured = 1, Connect = 2, Listen = 3 };

    virtual ~INetwork() = default;

    // The loop statistics and the TLS handshake limits; network thread only.
    NetworkInfo networkInfo;

    // Network thread. Called by code about to run for a long time; may trace.
    virtual void longTaskCheck(const char* name) { (void)name; }
    // The network's current time in seconds.
    virtual double now() const = 0;
    // Wall-clock and monotonic time in seconds.
    virtual double timer() = 0;
    virtual double timer_monotonic() = 0;
    virtual void enqueueHook(void*) {}

    // A future on a fresh cell, set on the network thread at `priority` once
    // `seconds` have passed on the network's clock. 0 or less goes straight
    // into the ready queue, so it is never set within the call; 4e12 or more
    // returns a future that is never set. Network thread.
    virtual Future<Void> delay(double seconds, TaskPriority priority) = 0;
    // The same as `delay`.
    virtual Future<Void> orderedDelay(double seconds, TaskPriority priority) { return delay(seconds, priority); }
    // A ready future when no yield is due (and `priority` becomes the current
    // task priority), else `delay(0, priority)`. `TaskPriority::Yielding`
    // stands for the current task priority. Network thread.
    virtual Future<Void> yield(TaskPriority priority) = 0;
    // Whether a task at `priority` should yield now. Network thread.
    virtual bool check_yield(TaskPriority priority) = 0;
    // The priority of the task the run loop is executing.
    virtual TaskPriority getCurrentTask() const = 0;
    virtual void setCurrentTask(TaskPriority priority) = 0;

    // Numbered global slots; the network does not own what they point at.
    // Slot 17 holds the process's BitFlipper.
    static constexpr int globalSlotCount = 24;
    // The pointer in slot `id`, or null (also for an `id` out of range).
    virtual void* global(int id) const = 0;
    // Asserts "id" "<" "globals.size()" (`internal_error`).
    virtual void setGlobal(size_t id, void* value) = 0;

    // On the network thread: marks the network stopped (from then on
    // `onMainThread` refuses hand-offs) and discards queued tasks. From
    // another thread: hands itself to the network thread.
    virtual void stop() = 0;
    // Runs `fn` on the network thread when the network stops.
    virtual void addStopCallback(std::function<void()> fn) = 0;
    virtual bool isSimulated() const = 0;
    // True exactly on the thread that runs (or will run) `run()`.
    virtual bool isOnMainThread() const = 0;
    // Any thread. Sends `Void` into `signal` on the network thread while the
    // current task priority is `priority`. After `stop()` it returns at once
    // and leaves `signal` with the caller, whose dropping it gives waiters
    // `broken_promise`.
    virtual void onMainThread(Promise<Void>&& signal, TaskPriority priority) = 0;
    // Forwards to the platform's startThread.
    virtual THREAD_HANDLE startThread(void* (*func)(void*), void* arg, int stackSize = 0, const char* name = nullptr) = 0;
    // Runs the loop on the calling thread until `stop()`.
    virtual void run() = 0;
    virtual void initMetrics() {}
    // Sets up TLS up to `state`; the default does nothing. Network thread.
    virtual void initTLS(ETLSInitState state = ETLSInitState::Configured) { (void)state; }
    // The TLS configuration the network was made with.
    virtual const TLSConfig& getTLSConfig() const = 0;
    // Free and total bytes of the file system holding `directory`.
    virtual void getDiskBytes(const std::string& directory, int64_t& free, int64_t& total) = 0;
    // Whether `address`'s IP belongs to this machine: the route to it starts
    // from that IP. Answers are kept per IP. A socket failure (no route)
    // propagates as boost::system::system_error and is not kept. Network
    // thread. Networks without sockets throw unsupported_operation.
    virtual bool isAddressOnThisHost(const NetworkAddress& address) const {
        (void)address;
        throw unsupported_operation();
    }
    // True for the first caller only.
    virtual bool checkRunnable() = 0;
    virtual ProtocolVersion protocolVersion() const { return currentProtocolVersion(); }
};

// The process's one network; null until one has been created. Set before any
// other thread may read it.
extern INetwork* g_network;

// ---- Stream connections -------------------------------------------------

struct SendBuffer; // flow/Net2Packet.h

// The socket type of stream connections, declared here so that this header
// does not pull Boost.Asio into every translation unit.
namespace boost::asio {
class any_io_executor;
namespace ip {
class tcp;
} // namespace ip
template <typename Protocol, typename Executor>
class basic_stream_socket;
} // namespace boost::asio
using FlowTcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

// A reference-counted byte stream to one peer, used through
// Reference<IConnection>. No virtual destructor: the last delref() destroys
// the object. Network thread only.
class IConnection {
public:
    virtual void addref() = 0;
    virtual void delref() = 0;
    // Closes the stream; later reads and writes fail with connection_failed.
    virtual void close() = 0;
    // The handshake of a secured stream; ready at once on a plain one.
    virtual Future<Void> acceptHandshake() = 0;
    virtual Future<Void> connectHandshake() = 0;
    // Ready when a write may make progress (or fails with connection_failed).
    // Nothing here times out: callers that need a bound wrap it in a timeout.
    virtual Future<Void> onWritable() = 0;
    // Ready when a read may make progress (or fails with connection_failed).
    virtual Future<Void> onReadable() = 0;
    // Reads at most end - begin bytes without blocking; returns how many were
    // read, 0 when none are available yet. The range must not be empty.
    // Throws connection_failed when the stream failed or the peer closed it
    // (the stream is then closed).
    virtual int read(uint8_t* begin, uint8_t* end) = 0;
    // Sends at most `limit` (> 0) unsent bytes of the chain starting at
    // `buffer` without blocking or copying; returns how many were sent, 0 when
    // the stream cannot take any yet. Does not change the chain: the caller
    // marks the bytes sent. Throws connection_failed when the stream failed
    // (the stream is then closed), internal_error for a limit of 0 or less.
    virtual int write(SendBuffer const* buffer, int limit = std::numeric_limits<int>::max()) = 0;
    virtual NetworkAddress getPeerAddress() const = 0;
    // True on plain streams, whose peer nothing vouches for: no access
    // decision may rest on this without a secured stream.
    virtual bool hasTrustedPeer() const = 0;
    virtual bool handshakeTimedOutOrDisconnected() const { return false; }
    // The id of the stream's trace events.
    virtual UID getDebugID() const = 0;
    // Throws unsupported_operation.
    virtual bool isStableConnection() const { throw unsupported_operation(); }
    virtual FlowTcpSocket& getSocket() = 0;

protected:
    ~IConnection() = default;
};

// A reference-counted listening endpoint, used through Reference<IListener>.
// Listens until its last reference goes. Network thread only.
class IListener {
public:
    virtual void addref() = 0;
    virtual void delref() = 0;
    // The next incoming connection, one per call; callers loop. Fails with
    // connection_failed (after a pause when the process is out of
    // descriptors or memory, so that a retrying loop does not spin). Dropping
    // the future while it waits is safe.
    virtual Future<Reference<IConnection>> accept() = 0;
    // The address listened on, with the real port once port 0 was bound.
    virtual NetworkAddress getListenAddress() const = 0;

protected:
    ~IListener() = default;
};

// The connection-making side of the network, published in the network's
// global slot `globalSlot`. Network thread only.
class INetworkConnections {
public:
    static constexpr int globalSlot = 3;

    // The network's instance, or null when none is published.
    static INetworkConnections* net() {
        return g_network ? static_cast<INetworkConnections*>(g_network->global(globalSlot)) : nullptr;
    }

    // Opens a stream to `toAddr`. Throws, before any future exists,
    // connection_failed when plain connections are refused and internal_error
    // for a non-null `existingSocket` on a plain address; a TLS address first
    // sets up the network's TLS, whose failure (tls_error, or the error that
    // loading the material met) is thrown. Later failures (connection_failed,
    // also for a destination the TLS throttle refuses) come through the
    // future; a TLS stream still needs its connectHandshake().
    virtual Future<Reference<IConnection>> connect(NetworkAddress toAddr,
                                                   FlowTcpSocket* existingSocket = nullptr) = 0;
    // connect(toAddr, nullptr).
    virtual Future<Reference<IConnection>> connectExternal(NetworkAddress toAddr) = 0;
    // As connect; `host` names the peer whose certificate a secured stream
    // checks, and is unused on a plain one.
    virtual Future<Reference<IConnection>> connectExternalWithHostname(NetworkAddress toAddr,
                                                                       const std::string& host,
                                                                       FlowTcpSocket* existingSocket = nullptr) = 0;
    // ---- Datagrams and names ----

    // A socket connected to `toAddr` (its family). A failed connect gives
    // connection_failed after "N2_UDPConnectError".
    virtual Future<Reference<IUDPSocket>> createUDPSocket(NetworkAddress toAddr) = 0;
    // An unconnected socket of the family.
    virtual Future<Reference<IUDPSocket>> createUDPSocket(bool isV6) = 0;
    // Mock names, for a simulated network only: the real one throws
    // operation_failed.
    virtual void addMockTCPEndpoint(const std::string& host,
                                    const std::string& service,
                                    const std::vector<NetworkAddress>& addresses) = 0;
    virtual void removeMockTCPEndpoint(const std::string& host, const std::string& service) = 0;
    virtual void parseMockDNSFromString(const std::string& text) = 0;
    virtual std::string convertMockDNSToString() = 0;
    // The addresses of `host` and `service` in the resolver's order, each
    // private, without TLS and not marked as from a host name; the IPv6
    // loopback address is left out. Fails with lookup_failed when the lookup
    // fails or leaves nothing, and with connection_string_invalid for a
    // numeric service outside 0..65535 (isServiceInPortRange). The lookup runs
    // off the network thread, and a slow one holds back no other.
    virtual Future<std::vector<NetworkAddress>> resolveTCPEndpoint(const std::string& host,
                                                                   const std::string& service) = 0;
    // resolveTCPEndpoint through `dnsCache` when ENABLE_COORDINATOR_DNS_CACHE
    // is set: a hit answers at once, a resolved miss is added.
    virtual Future<std::vector<NetworkAddress>> resolveTCPEndpointWithDNSCache(const std::string& host,
                                                                               const std::string& service) = 0;
    // As resolveTCPEndpoint, blocking the calling thread; keeps ::1. Throws
    // lookup_failed or connection_string_invalid.
    virtual std::vector<NetworkAddress> resolveTCPEndpointBlocking(const std::string& host,
                                                                   const std::string& service) = 0;
    // resolveTCPEndpointBlocking through `dnsCache` when
    // ENABLE_COORDINATOR_DNS_CACHE is set. Network thread only (the cache has
    // no lock).
    virtual std::vector<NetworkAddress> resolveTCPEndpointBlockingWithDNSCache(const std::string& host,
                                                                               const std::string& service) = 0;

    // One of `addresses`: with RESOLVE_PREFER_IPV4_ADDR and an IPv4 address,
    // a random IPv4 one; else with an IPv6 address a random IPv6 one; else a
    // random one. Throws internal_error for an empty list, also with
    // assertions silenced.
    static NetworkAddress pickOneAddress(const std::vector<NetworkAddress>& addresses);

    // Resolves `host` and `service` (resolveTCPEndpoint), picks one address
    // (pickOneAddress), marks it as from a host name and, with `isTLS`, gives
    // it the TLS flag alone; then connects to it: with TLS through
    // connectExternalWithHostname, which passes the host name on, else
    // through connectExternal. Resolution and connect errors pass through;
    // dropping the future cancels whichever step is pending.
    virtual Future<Reference<IConnection>> connect(const std::string& host, const std::string& service, bool isTLS = false);

    // Listens on `localAddr` (port 0: any free port). Throws address_in_use,
    // invalid_local_address (not an address of this host), bind_failed or
    // unknown_error; a TLS address first sets up the network's TLS, whose
    // failure (tls_error, or the error that loading the material met) is
    // thrown. Each accepted TLS stream still needs its acceptHandshake().
    virtual Reference<IListener> listen(NetworkAddress localAddr) = 0;

    virtual ~INetworkConnections() = default;

    // The network's cache of resolved names.
    DNSCache dnsCache;
};
