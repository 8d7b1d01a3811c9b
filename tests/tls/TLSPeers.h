#pragma once

// Peers for the network's TLS tests that live outside the network: plain
// Boost.Asio / OpenSSL servers and clients on threads of their own, and the
// ill-behaved ones (silent, slow, resetting). Each blocks only its own thread
// and gives up on its own after a few seconds, so a broken network under test
// fails a case instead of hanging it.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "flow/Net2.h"
#include "flow/TLSConfig.h"
#include "support/RealNetwork.h"
#include "support/TestCertificates.h"

namespace tlspeers {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Makes the process's TLS-configured network and publishes it; skips the case
// when an earlier case of this process already made one.
#define REQUIRE_FRESH_TLS_NET2(net, config)                                                                            \
    do {                                                                                                               \
        if (N2::g_net2 != nullptr)                                                                                     \
            GTEST_SKIP() << "needs a network of its own: run this case alone (ctest does)";                            \
        (net) = newNet2((config), false, false);                                                                       \
        g_network = (net);                                                                                             \
    } while (false)

// Entries of /proc/self/fd.
inline int openDescriptorCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// One authority and the leaves signed by it, plus the bad client material.
struct Material {
    testcerts::CertAndKey ca = testcerts::makeAuthority("flow test ca");
    testcerts::CertAndKey server = testcerts::makeLeaf(
        ca, "server", { { testcerts::SanEntry::Kind::Dns, "localhost" }, { testcerts::SanEntry::Kind::Ip, "127.0.0.1" } });
    testcerts::CertAndKey client = testcerts::makeLeaf(ca, "client");
    testcerts::CertAndKey otherCa = testcerts::makeAuthority("other ca");
    testcerts::CertAndKey wrongCaClient = testcerts::makeLeaf(otherCa, "client");
    testcerts::CertAndKey expiredClient = testcerts::makeExpiredLeaf(ca, "client");

    // The network's configuration: it presents `server` and trusts `ca`.
    TLSConfig networkConfig() const {
        TLSConfig config;
        config.setCertificateBytes(server.certPem);
        config.setKeyBytes(server.keyPem);
        config.setCABytes(ca.certPem);
        return config;
    }
};

// A client context trusting `caPem` and presenting `leaf`.
inline void configureClient(asio::ssl::context& ctx, const std::string& caPem, const testcerts::CertAndKey& leaf) {
    ctx.set_verify_mode(asio::ssl::verify_peer);
    ctx.add_certificate_authority(asio::buffer(caPem));
    // Storm threads share this context.
    cacheAuthorityExtensions(ctx);
    ctx.use_certificate_chain(asio::buffer(leaf.certPem));
    ctx.use_private_key(asio::buffer(leaf.keyPem), asio::ssl::context::pem);
}

// Bounds every blocking call on `fd`.
inline void setSocketTimeouts(int fd, int seconds) {
    timeval tv{ seconds, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Closes with a reset instead of a FIN.
inline void resetAndClose(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

inline tcp::endpoint loopback(int port) {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
}

// A full client handshake against the network's listener, then a read of the
// byte the server writes once it accepted the client. True when both worked.
// Defined below: it drives OpenSSL itself, so every wait honours the socket's
// time-outs (Asio's blocking reads wait on poll() without one).
inline bool healthyClient(int port, asio::ssl::context& ctx);

// A client the server must turn away (wrong authority, expired certificate):
// true when it was turned away.
inline bool rejectedClient(int port, asio::ssl::context& ctx) {
    return !healthyClient(port, ctx);
}

// A TCP peer that says nothing, then ends the stream (or resets it) after
// `quietSeconds`. False when it could not connect.
inline bool silentPeer(int port, double quietSeconds, bool reset) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(loopback(port), ec);
    if (ec)
        return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(quietSeconds));
    if (reset)
        resetAndClose(socket);
    else
        socket.close(ec);
    return true;
}

// Drives a client SSL object through memory BIOs over a blocking socket: what
// the library wants to send goes out in pieces of `piece` bytes (with a pause
// between them) until the first flight is out, then whole.
class MemoryBioClient {
public:
    MemoryBioClient(int port, asio::ssl::context& ctx) : socket(io) {
        boost::system::error_code ec;
        socket.connect(loopback(port), ec);
        connected = !ec;
        // Beyond the storms' handshake limit: the server gives up first.
        if (connected)
            setSocketTimeouts(socket.native_handle(), 60);
        ssl = SSL_new(ctx.native_handle());
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
    }
    ~MemoryBioClient() { SSL_free(ssl); }
    MemoryBioClient(const MemoryBioClient&) = delete;
    MemoryBioClient& operator=(const MemoryBioClient&) = delete;

    // Sends the ClientHello, `piece` bytes at a time.
    bool sendClientHello(size_t piece, std::chrono::milliseconds pause) {
        if (!connected)
            return false;
        SSL_do_handshake(ssl);
        return flush(piece, pause);
    }

    // Waits for some bytes of the server's answer and feeds them in.
    bool receiveSome() {
        char buffer[16384];
        ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        BIO_write(in, buffer, int(n));
        return true;
    }

    // Finishes the handshake and reads the server's byte. True when both worked.
    bool finish() {
        for (int rounds = 0; rounds < 100; ++rounds) {
            int r = SSL_do_handshake(ssl);
            if (!flush(SIZE_MAX, std::chrono::milliseconds(0)))
                return false;
            if (r == 1)
                break;
            if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !receiveSome())
                return false;
        }
        for (int rounds = 0; rounds < 100; ++rounds) {
            char byte = 0;
            int r = SSL_read(ssl, &byte, 1);
            flush(SIZE_MAX, std::chrono::milliseconds(0));
            if (r == 1)
                return byte == 'k';
            if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !receiveSome())
                return false;
        }
        return false;
    }

    void reset() { resetAndClose(socket); }

private:
    bool flush(size_t piece, std::chrono::milliseconds pause) {
        char buffer[16384];
        int n;
        while ((n = BIO_read(out, buffer, sizeof buffer)) > 0) {
            for (int offset = 0; offset < n;) {
                size_t take = std::min<size_t>(piece, size_t(n - offset));
                ssize_t sent = ::send(socket.native_handle(), buffer + offset, take, MSG_NOSIGNAL);
                if (sent <= 0)
                    return false;
                offset += int(sent);
                if (pause.count() > 0 && offset < n)
                    std::this_thread::sleep_for(pause);
            }
        }
        return true;
    }

    asio::io_context io;
    tcp::socket socket;
    bool connected = false;
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
};

inline bool healthyClient(int port, asio::ssl::context& ctx) {
    MemoryBioClient client(port, ctx);
    return client.sendClientHello(SIZE_MAX, std::chrono::milliseconds(0)) && client.finish();
}

// A client whose ClientHello arrives one byte at a time; true when its
// handshake then completes and the server's byte arrives.
inline bool slowClient(int port, asio::ssl::context& ctx) {
    MemoryBioClient client(port, ctx);
    return client.sendClientHello(1, std::chrono::milliseconds(1)) && client.finish();
}

// A client that resets its connection once the server has answered its
// ClientHello. True when the server had answered.
inline bool resetMidHandshakeClient(int port, asio::ssl::context& ctx) {
    MemoryBioClient client(port, ctx);
    bool answered = client.sendClientHello(SIZE_MAX, std::chrono::milliseconds(0)) && client.receiveSome();
    client.reset();
    return answered;
}

// A TLS server on a thread of its own, for the network's client side: it
// accepts one connection at a time, runs the server handshake (client
// certificates verified against the context's authority), writes one byte
// 'k' on success and closes. With `silent` it accepts and says nothing until
// the client goes away.
class RawTLSServer {
public:
    RawTLSServer(asio::ssl::context& ctx, bool silent = false)
      : ctx(ctx), silent(silent), acceptor(io, loopback(0)) {
        port = acceptor.local_endpoint().port();
        thread = std::thread([this] { serve(); });
    }
    ~RawTLSServer() {
        stopping.store(true, std::memory_order_relaxed);
        // Wakes the accept.
        boost::system::error_code ignored;
        asio::io_context wakeIo;
        tcp::socket wake(wakeIo);
        wake.connect(loopback(port), ignored);
        thread.join();
    }
    RawTLSServer(const RawTLSServer&) = delete;
    RawTLSServer& operator=(const RawTLSServer&) = delete;

    int port = 0;
    // Relaxed: test statistics, read after the client side has finished.
    std::atomic<int> accepted{ 0 };
    std::atomic<int> handshakes{ 0 };

    // The server names the clients sent, in order ("" for none), once at
    // least `atLeast` handshakes got that far (or after 10 s): a TLS 1.3
    // client finishes before the server has.
    std::vector<std::string> serverNames(size_t atLeast) {
        std::unique_lock<std::mutex> lock(mutex);
        namesChanged.wait_for(lock, std::chrono::seconds(10), [&] { return names.size() >= atLeast; });
        return names;
    }

private:
    void serve() {
        while (!stopping.load(std::memory_order_relaxed)) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            if (ec || stopping.load(std::memory_order_relaxed))
                continue;
            accepted.fetch_add(1, std::memory_order_relaxed);
            setSocketTimeouts(socket.native_handle(), 5);
            if (silent) {
                // Reads and drops what the client sends until it goes away.
                char buffer[4096];
                while (::recv(socket.native_handle(), buffer, sizeof buffer, 0) > 0) {
                }
                continue;
            }
            asio::ssl::stream<tcp::socket&> stream(socket, ctx);
            stream.handshake(asio::ssl::stream_base::server, ec);
            const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            {
                std::lock_guard<std::mutex> lock(mutex);
                names.push_back(name ? name : "");
            }
            namesChanged.notify_all();
            if (ec)
                continue;
            handshakes.fetch_add(1, std::memory_order_relaxed);
            char byte = 'k';
            asio::write(stream, asio::buffer(&byte, 1), ec);
            // Wait for the client to go away, so the byte is not lost to a reset.
            ::recv(socket.native_handle(), &byte, 1, 0);
        }
    }

    asio::ssl::context& ctx;
    const bool silent;
    asio::io_context io;
    tcp::acceptor acceptor;
    // Relaxed: only asks the thread to end; the join publishes the rest.
    std::atomic<bool> stopping{ false };
    std::thread thread;
    std::mutex mutex;
    std::condition_variable namesChanged;
    std::vector<std::string> names;
};

// A server context presenting `leaf` and verifying clients against `caPem`.
inline void configureServer(asio::ssl::context& ctx, const std::string& caPem, const testcerts::CertAndKey& leaf) {
    ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    ctx.add_certificate_authority(asio::buffer(caPem));
    ctx.use_certificate_chain(asio::buffer(leaf.certPem));
    ctx.use_private_key(asio::buffer(leaf.keyPem), asio::ssl::context::pem);
}

} // namespace tlspeers
