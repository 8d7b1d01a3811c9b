#pragma once

// One TLS handshake over loopback with plain Boost.Asio streams: the server
// side is set up with ConfigureSSLContext / ConfigureSSLStream and runs on the
// calling thread, the client on a thread of its own and always verifies the
// server against the authority it is given.

#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "flow/TLSConfig.h"

namespace tlstest {

// The TLS alert `ec` reports having received from the peer (SSL_AD_...), or
// -1 when it is no received alert.
inline int receivedAlert(const boost::system::error_code& ec) {
    if (ec.category() != boost::asio::error::get_ssl_category())
        return -1;
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    return reason >= SSL_AD_REASON_OFFSET ? reason - SSL_AD_REASON_OFFSET : -1;
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair of loopback sockets on their own io_context.
struct SocketPair {
    asio::io_context io;
    tcp::socket server{ io };
    tcp::socket client{ io };
    SocketPair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
};

// A client context that trusts `serverCaPem` and presents `certPem` / `keyPem`
// when given.
inline void configureClient(asio::ssl::context& ctx,
                            const std::string& serverCaPem,
                            const std::string& certPem = "",
                            const std::string& keyPem = "") {
    ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    ctx.add_certificate_authority(asio::buffer(serverCaPem));
    if (!certPem.empty()) {
        ctx.use_certificate_chain(asio::buffer(certPem));
        ctx.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    }
}

struct HandshakeOutcome {
    boost::system::error_code server, client;
    bool accepted() const { return !server && !client; }
};

// Runs both handshakes; `serverStream` lets the caller configure the server
// stream (it is already built over the connected socket).
template <class ConfigureServer>
HandshakeOutcome runHandshake(asio::ssl::context& serverCtx,
                              asio::ssl::context& clientCtx,
                              ConfigureServer&& configureServer) {
    SocketPair sockets;
    asio::ssl::stream<tcp::socket&> server(sockets.server, serverCtx);
    asio::ssl::stream<tcp::socket&> client(sockets.client, clientCtx);
    configureServer(server);
    HandshakeOutcome outcome;
    std::thread clientThread([&] {
        client.handshake(asio::ssl::stream_base::client, outcome.client);
        if (!outcome.client) {
            // TLS 1.3 finishes the client before the server has judged its
            // certificate: read to learn the server's verdict.
            char byte;
            boost::system::error_code ec;
            asio::read(client, asio::buffer(&byte, 1), ec);
            if (ec && ec != asio::error::eof)
                outcome.client = ec;
        }
    });
    server.handshake(asio::ssl::stream_base::server, outcome.server);
    if (!outcome.server) {
        char byte = 'x';
        boost::system::error_code ignored;
        asio::write(server, asio::buffer(&byte, 1), ignored);
    }
    clientThread.join();
    return outcome;
}

} // namespace tlstest
