#pragma once

// The network on Boost.Asio.

#include <climits>
#include <cstddef>
#include <iterator>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "flow/Net2Packet.h"
#include "flow/Trace.h"
#include "flow/flow.h"
#include "flow/network.h"

// ---- Stream connections -------------------------------------------------

namespace N2 {

namespace detail {
struct AcceptState;
} // namespace detail

// The completion handler of an Asio operation that completes with
// (error_code, size_t): success sends Void into its promise; a failure traces
// a SevWarn event of the given type and id (one a second per type), stores the
// code through `errorOut` when given, and sends connection_failed. Dropped
// without completing, its waiters see broken_promise. Move-only; network
// thread only.
class BindPromise {
public:
    // `errorContext` must outlive the handler (a literal in practice).
    // `errorOut`, when given, must stay valid until the handler has run or
    // been destroyed.
    BindPromise(const char* errorContext,
                UID errorID,
                NetworkAddress peerAddr = NetworkAddress(),
                boost::system::error_code* errorOut = nullptr);
    BindPromise(AuditedEvent errorContext,
                UID errorID,
                NetworkAddress peerAddr = NetworkAddress(),
                boost::system::error_code* errorOut = nullptr);
    BindPromise(BindPromise&&) noexcept = default;
    BindPromise& operator=(BindPromise&&) = delete;
    BindPromise(const BindPromise&) = delete;
    BindPromise& operator=(const BindPromise&) = delete;

    Future<Void> getFuture() const { return promise.getFuture(); }

    void operator()(const boost::system::error_code& error, size_t bytesTransferred = 0);

private:
    Promise<Void> promise;
    std::variant<const char*, AuditedEvent> errorContext;
    UID errorID;
    NetworkAddress peerAddr;
    boost::system::error_code* errorOut;
};

// A plain TCP stream on the network's io_context. Network thread only.
class Connection final : public IConnection, public ThreadUnsafeReferenceCounted<Connection> {
public:
    // A connection with a closed socket and a fresh random id.
    explicit Connection(boost::asio::io_context& ioContext);
    // Closes an open socket without an event.
    ~Connection() = default;

    // Connects to `addr` (IPv4 or IPv6) and configures the socket (init()).
    // A failed connect fails the future with connection_failed after the
    // "N2_ConnectError" event; a failed set-up with unknown_error.
    static Future<Reference<IConnection>> connect(boost::asio::io_context* ioContext, NetworkAddress addr);

    void addref() override { ThreadUnsafeReferenceCounted<Connection>::addref(); }
    void delref() override { ThreadUnsafeReferenceCounted<Connection>::delref(); }
    void close() override { closeSocket(); }
    Future<Void> acceptHandshake() override { return Void(); }
    Future<Void> connectHandshake() override { return Void(); }
    Future<Void> onWritable() override;
    Future<Void> onReadable() override;
    int read(uint8_t* begin, uint8_t* end) override;
    int write(SendBuffer const* buffer, int limit = std::numeric_limits<int>::max()) override;
    NetworkAddress getPeerAddress() const override { return peerAddress; }
    bool hasTrustedPeer() const override { return true; }
    UID getDebugID() const override { return id; }
    FlowTcpSocket& getSocket() override { return socket; }

    // Non-blocking mode, TCP_NODELAY (knob FLOW_TCP_NODELAY), close-on-exec.
    // Throws boost::system::system_error.
    void init();
    // Closes the socket; a close error is traced ("N2_CloseError"), not thrown.
    void closeSocket();

private:
    friend class Listener;
    void onReadError(const boost::system::error_code& error);
    void onWriteError(const boost::system::error_code& error);

    UID id;
    boost::asio::ip::tcp::socket socket;
    NetworkAddress peerAddress;
};

// A plain TCP listener on the network's io_context. Network thread only.
class Listener final : public IListener, public ThreadUnsafeReferenceCounted<Listener> {
public:
    // Opens, binds and listens (SO_REUSEADDR, backlog 128). Port 0 binds any
    // free port, which getListenAddress() then reports. Throws
    // boost::system::system_error ("open", "set_option", "bind", "listen",
    // "local_endpoint"); INetworkConnections::listen maps it.
    Listener(boost::asio::io_context& ioContext, NetworkAddress listenAddress);
    ~Listener() = default;

    void addref() override { ThreadUnsafeReferenceCounted<Listener>::addref(); }
    void delref() override { ThreadUnsafeReferenceCounted<Listener>::delref(); }
    Future<Reference<IConnection>> accept() override;
    NetworkAddress getListenAddress() const override { return listenAddress; }

private:
    static Future<Reference<IConnection>> finishAccept(Reference<detail::AcceptState> state, Future<Void> accepted);

    boost::asio::io_context& ioContext;
    NetworkAddress listenAddress;
    boost::asio::ip::tcp::acceptor acceptor;
};

// The plain-stream halves of the network's connect and listen, on
// `ioContext`: what INetworkConnections::connect and ::listen promise, with
// `disablePlainText` standing for the TLS configuration's refusal of plain
// streams.
Future<Reference<IConnection>> connectStream(boost::asio::io_context& ioContext,
                                             bool disablePlainText,
                                             NetworkAddress toAddr,
                                             FlowTcpSocket* existingSocket);
Reference<IListener> listenStream(boost::asio::io_context& ioContext, NetworkAddress localAddr);

} // namespace N2
