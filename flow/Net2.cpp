#include "flow/Net2.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/system/system_error.hpp>

#include "flow/Coroutines.h"
#include "flow/DeterministicRandom.h"
#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/Platform.h"

// ---- Stream connections -------------------------------------------------

namespace {

using boost::asio::ip::tcp;

// Checks that bound the memory a write hands to the kernel: they hold even
// when assertions are silenced.
[[noreturn]] void failLimitCheck(int limit, const char* file, int line) {
    throw internal_error_impl("limit", std::to_string(limit), ">", "0", "0", file, line);
}

tcp::endpoint endpointOf(const NetworkAddress& addr) {
    if (addr.ip.isV6())
        return tcp::endpoint(boost::asio::ip::address_v6(addr.ip.toV6(), 0), addr.port);
    return tcp::endpoint(boost::asio::ip::address_v4(addr.ip.toV4()), addr.port);
}

IPAddress ipOf(const boost::asio::ip::address& a) {
    if (a.is_v6())
        return IPAddress(a.to_v6().to_bytes());
    return IPAddress(a.to_v4().to_uint());
}

// The process (or the system) is out of descriptors or kernel memory: the
// listener stays readable, so an immediate retry would fail the same way.
bool isOutOfResources(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

constexpr std::chrono::milliseconds outOfResourcesAcceptPause{ 100 };

void traceSocketError(const char* type, const UID& id, const NetworkAddress& peer, const boost::system::error_code& ec) {
    TraceEvent(SevWarn, type, id)
        .suppressFor(1.0)
        .detail("PeerAddr", peer.toString())
        .detail("PeerAddress", peer.toString())
        .detail("ErrorCode", ec.value())
        .detail("Message", ec.message());
}

} // namespace

namespace N2 {

BindPromise::BindPromise(const char* errorContext,
                         UID errorID,
                         NetworkAddress peerAddr,
                         boost::system::error_code* errorOut)
  : errorContext(errorContext), errorID(errorID), peerAddr(peerAddr), errorOut(errorOut) {}

BindPromise::BindPromise(AuditedEvent errorContext,
                         UID errorID,
                         NetworkAddress peerAddr,
                         boost::system::error_code* errorOut)
  : errorContext(errorContext), errorID(errorID), peerAddr(peerAddr), errorOut(errorOut) {}

void BindPromise::operator()(const boost::system::error_code& error, size_t) {
    if (!error) {
        promise.send(Void());
        return;
    }
    if (errorOut)
        *errorOut = error;
    {
        auto fill = [&](TraceEvent& ev) {
            ev.suppressFor(1.0)
                .detail("ErrorCode", error.value())
                .detail("ErrorMsg", error.message())
                .detail("BackgroundThread", false);
            if (peerAddr.isValid())
                ev.detail("PeerAddr", peerAddr.toString()).detail("PeerAddress", peerAddr.toString());
        };
        if (const auto* audited = std::get_if<AuditedEvent>(&errorContext)) {
            TraceEvent ev(SevWarn, *audited, errorID);
            fill(ev);
        } else {
            TraceEvent ev(SevWarn, std::get<const char*>(errorContext), errorID);
            fill(ev);
        }
    }
    promise.sendError(connection_failed());
}

Connection::Connection(boost::asio::io_context& ioContext)
  : id(nondeterministicRandom()->randomUniqueID()), socket(ioContext) {}

Future<Reference<IConnection>> Connection::connect(boost::asio::io_context* ioContext, NetworkAddress addr) {
    Reference<Connection> self = makeReference<Connection>(*ioContext);
    self->peerAddress = addr;
    try {
        tcp::endpoint to = endpointOf(addr);
        BindPromise onConnected("N2_ConnectError", self->id, addr);
        Future<Void> connected = onConnected.getFuture();
        self->socket.async_connect(to, std::move(onConnected));
        co_await connected;
        self->init();
        co_return Reference<IConnection>(std::move(self));
    } catch (Error&) {
        self->closeSocket();
        throw;
    }
}

void Connection::init() {
    socket.non_blocking(true);
    if (FLOW_KNOBS->FLOW_TCP_NODELAY & 1)
        socket.set_option(tcp::no_delay(true));
    if (FLOW_KNOBS->FLOW_TCP_QUICKACK & 1)
        TraceEvent(SevWarn, "N2_InitWarn").detail("Message", "TCP_QUICKACK not supported");
    platform::setCloseOnExec(socket.native_handle());
}

void Connection::closeSocket() {
    boost::system::error_code ec;
    socket.close(ec);
    if (ec)
        TraceEvent(SevWarn, "N2_CloseError", id)
            .suppressFor(1.0)
            .detail("PeerAddr", peerAddress.toString())
            .detail("PeerAddress", peerAddress.toString())
            .detail("ErrorCode", ec.value())
            .detail("Message", ec.message());
}

void Connection::onReadError(const boost::system::error_code& error) {
    traceSocketError("N2_ReadError", id, peerAddress, error);
    closeSocket();
}

void Connection::onWriteError(const boost::system::error_code& error) {
    traceSocketError("N2_WriteError", id, peerAddress, error);
    closeSocket();
}

Future<Void> Connection::onWritable() {
    BindPromise ready("N2_WriteProbeError", id, peerAddress);
    Future<Void> f = ready.getFuture();
    socket.async_write_some(boost::asio::null_buffers(), std::move(ready));
    return f;
}

Future<Void> Connection::onReadable() {
    BindPromise ready("N2_ReadProbeError", id, peerAddress);
    Future<Void> f = ready.getFuture();
    socket.async_read_some(boost::asio::null_buffers(), std::move(ready));
    return f;
}

int Connection::read(uint8_t* begin, uint8_t* end) {
    boost::system::error_code error;
    size_t size = socket.read_some(boost::asio::mutable_buffer(begin, end - begin), error);
    if (error) {
        if (error == boost::asio::error::would_block)
            return 0;
        onReadError(error);
        throw connection_failed();
    }
    ASSERT(size);
    return int(size);
}

int Connection::write(SendBuffer const* buffer, int limit) {
    // Asio itself sends at most 64 buffers in one call; gathering no more keeps
    // the sequence on the stack.
    boost::container::static_vector<boost::asio::const_buffer, 64> buffers;
    for (SendBufferIterator it(buffer, limit), end; it != end && buffers.size() < buffers.capacity(); ++it)
        buffers.push_back(*it);

    boost::system::error_code error;
    size_t sent = socket.write_some(buffers, error);
    if (error) {
        if (limit <= 0)
            failLimitCheck(limit, __FILE__, __LINE__);
        requireUnsentBytes(buffer);
        if (error == boost::asio::error::would_block)
            return 0;
        onWriteError(error);
        throw connection_failed();
    }
    ASSERT(sent);
    return int(sent);
}

Listener::Listener(boost::asio::io_context& ioContext, NetworkAddress listenAddress)
  : ioContext(ioContext), listenAddress(listenAddress), acceptor(ioContext) {
    tcp::endpoint at = endpointOf(listenAddress);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(128);
    if (listenAddress.port == 0) {
        tcp::endpoint bound = acceptor.local_endpoint();
        this->listenAddress = NetworkAddress(ipOf(bound.address()), bound.port(), true, false, false);
    }
    platform::setCloseOnExec(acceptor.native_handle());
}

// Shared by an accept's coroutine and its completion handler, so that the
// socket accepted into and the peer endpoint outlive a dropped accept().
struct detail::AcceptState : ReferenceCounted<AcceptState> {
    Reference<Connection> connection;
    tcp::endpoint peer;
    boost::system::error_code error;
    std::optional<boost::asio::steady_timer> pause;
};

Future<Reference<IConnection>> Listener::finishAccept(Reference<detail::AcceptState> state, Future<Void> accepted) {
    try {
        co_await accepted;
        Reference<Connection> conn = state->connection;
        conn->peerAddress = NetworkAddress(ipOf(state->peer.address()), state->peer.port(), false, false, false);
        conn->init();
        co_return Reference<IConnection>(std::move(conn));
    } catch (...) {
        state->connection->closeSocket();
        throw;
    }
}

Future<Reference<IConnection>> Listener::accept() {
    Reference<detail::AcceptState> state = makeReference<detail::AcceptState>();
    state->connection = makeReference<Connection>(ioContext);
    BindPromise onAccepted("N2_AcceptError", UID(), NetworkAddress(), &state->error);
    Future<Void> accepted = onAccepted.getFuture();
    auto handler = [state, onAccepted = std::move(onAccepted)](const boost::system::error_code& ec) mutable {
        if (!isOutOfResources(ec)) {
            onAccepted(ec, 0);
            return;
        }
        // The listener stays readable while the process lacks descriptors or
        // memory: failing at once would let a retrying accept loop spin.
        state->pause.emplace(state->connection->socket.get_executor(), outOfResourcesAcceptPause);
        state->pause->async_wait([state, onAccepted = std::move(onAccepted), ec](const boost::system::error_code&) mutable {
            onAccepted(ec, 0);
        });
    };
    acceptor.async_accept(state->connection->socket, state->peer, std::move(handler));
    return finishAccept(std::move(state), std::move(accepted));
}

Future<Reference<IConnection>> connectStream(boost::asio::io_context& ioContext,
                                             bool disablePlainText,
                                             NetworkAddress toAddr,
                                             FlowTcpSocket* existingSocket) {
    if (toAddr.isTLS())
        throw unsupported_operation();
    if (disablePlainText) {
        TraceEvent(SevError, "PlainTextConnectionDisabled").detail("toAddr", toAddr.toString());
        throw connection_failed();
    }
    ASSERT(existingSocket == nullptr);
    return Connection::connect(&ioContext, toAddr);
}

Reference<IListener> listenStream(boost::asio::io_context& ioContext, NetworkAddress localAddr) {
    if (localAddr.isTLS())
        throw unsupported_operation();
    try {
        return Reference<IListener>(new Listener(ioContext, localAddr));
    } catch (boost::system::system_error& e) {
        Error mapped = Error(error_code_bind_failed);
        if (e.code() == boost::asio::error::address_in_use)
            mapped = Error(error_code_address_in_use);
        else if (e.code() == boost::system::errc::address_not_available)
            mapped = Error(error_code_invalid_local_address);
        TraceEvent("Net2ListenError").error(mapped).detail("Message", e.what());
        throw mapped;
    } catch (Error& e) {
        TraceEvent("Net2ListenError").error(e);
        throw;
    } catch (std::exception& e) {
        Error mapped = Error(error_code_unknown_error);
        TraceEvent("Net2ListenError").error(mapped).detail("Message", e.what());
        throw mapped;
    } catch (...) {
        Error mapped = Error(error_code_unknown_error);
        TraceEvent("Net2ListenError").error(mapped);
        throw mapped;
    }
}

} // namespace N2
