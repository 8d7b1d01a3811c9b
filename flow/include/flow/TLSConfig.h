#pragma once

// TLS configuration: what a program configured (`TLSConfig`), the material it
// resolves to (`LoadedTLSConfig`), the verify-peers rules that decide which
// peers are trusted (`TLSPolicy`), and the set-up of Boost.Asio SSL contexts and
// streams from them.
//
// Problems with the material are written to standard error besides the Error
// that propagates, so that an operator starting a process sees them at once.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/x509.h>

#include "flow/FastRef.h"
#include "flow/flow.h"
#include "flow/network.h"

// Which side a TLS set-up is for.
enum class TLSEndpointType : int {
    Unset = 0,
    Client = 1,
    Server = 2,
};

class LoadedTLSConfig;

// What a program or its user configured. A plain value; any thread may hold
// one, the loaders below run on the network thread.
class TLSConfig {
public:
    explicit TLSConfig(TLSEndpointType endpointType = TLSEndpointType::Unset)
      : endpointType(static_cast<int>(endpointType)) {}

    // In-memory PEM material; each also empties the matching path, so the
    // bytes are used unless the environment or the default directory names a
    // file (see getCertificatePathSync).
    void setCertificateBytes(std::string bytes) {
        certBytes = std::move(bytes);
        certPath.clear();
    }
    void setKeyBytes(std::string bytes) {
        keyBytes = std::move(bytes);
        keyPath.clear();
    }
    void setCABytes(std::string bytes) {
        caBytes = std::move(bytes);
        caPath.clear();
    }
    void setCertificatePath(std::string path) { certPath = std::move(path); }
    void setKeyPath(std::string path) { keyPath = std::move(path); }
    void setCAPath(std::string path) { caPath = std::move(path); }
    void setPassword(std::string text) { password = std::move(text); }
    void clearVerifyPeers() { verifyPeers.clear(); }
    void addVerifyPeers(std::string rules) { verifyPeers.push_back(std::move(rules)); }
    void setDisablePlainTextConnection(bool disable) { disablePlainTextConnection = disable; }
    void setEndpointType(TLSEndpointType type) { endpointType = static_cast<int>(type); }

    // The certificate path: the configured one; else RYX_TLS_CERTIFICATE_FILE
    // when set (an empty value gives an empty path); else "cert.pem" in the
    // default configuration directory when that file exists; else empty. The
    // environment and the directory are read on every call.
    std::string getCertificatePathSync() const;
    // The same for the key, with RYX_TLS_KEY_FILE and "key.pem".
    std::string getKeyPathSync() const;
    // The configured CA path, else RYX_TLS_CA_FILE when set, else empty (the
    // CA has no default file).
    std::string getCAPathSync() const;

    // The configured flag, overridden by RYX_TLS_DISABLE_PLAINTEXT_CONNECTION
    // when it holds a boolean in the grammar of boost::lexical_cast<bool>. An
    // invalid value is reported on standard error (on every call) and ignored.
    bool getDisablePlainTextConnection() const;

    // Reads certificate, key and CA, in that order: a resolved path is read
    // whole (at most CERT_FILE_MAX_SIZE bytes), else the configured bytes are
    // used. The first failure (`file_not_found`, `file_too_large`, `io_error`)
    // is reported on standard error and thrown; later material is not read.
    // Blocks the calling thread.
    LoadedTLSConfig loadSync() const;

    // The same through the asynchronous file service of global slot 5, on the
    // network thread. The first failing read is reported on standard error
    // and is the future's error; a file that reads short is `io_error`.
    Future<LoadedTLSConfig> loadAsync() const;

    std::string certPath;
    std::string keyPath;
    std::string caPath;
    std::string certBytes;
    std::string keyBytes;
    std::string caBytes;
    std::string password;
    bool disablePlainTextConnection = false;
    std::vector<std::string> verifyPeers;
    int endpointType = static_cast<int>(TLSEndpointType::Unset);
};

// The material as bytes, with the configured password, rules and flags
// unchanged. A plain value.
class LoadedTLSConfig {
public:
    // The configured rule strings when there are any (even empty strings);
    // else RYX_TLS_VERIFY_PEERS as one string when set (even empty); else
    // {"Check.Valid=1"}.
    std::vector<std::string> getVerifyPeers() const;
    // The configured password, else RYX_TLS_PASSWORD when set, else empty.
    std::string getPassword() const;
    // The configured flag, without the environment override.
    bool getDisablePlainTextConnection() const { return disablePlainTextConnection; }
    // Prints the certificate and the chain the context's store builds for it
    // to `out`. Throws `tls_error` (after a line on `out`) when the material
    // does not configure a context.
    void print(FILE* out);

    std::string certBytes;
    std::string keyBytes;
    std::string caBytes;
    std::string password;
    std::vector<std::string> verifyPeers;
    bool disablePlainTextConnection = false;
    int endpointType = static_cast<int>(TLSEndpointType::Unset);
};

// How a criteria text is compared with a certificate value.
enum class MatchType : int {
    Exact = 0,
    Prefix = 1,
    Suffix = 2,
};

// Where a criteria is looked up.
enum class X509Location : int {
    Name = 0,
    Extension = 1,
};

// One condition of a rule.
struct Criteria {
    Criteria(std::string criteria, MatchType matchType, X509Location location)
      : criteria(std::move(criteria)), match_type(matchType), location(location) {}

    // By text (bytewise), then match type, then location.
    bool operator<(const Criteria& other) const;
    bool operator==(const Criteria& other) const {
        return criteria == other.criteria && match_type == other.match_type && location == other.location;
    }

    std::string criteria;
    MatchType match_type;
    X509Location location;
};

// The parsed verify-peers rules of one TLS set-up, and the decision on each
// certificate the TLS library checks. Immutable after construction, so
// `verify_peer` may run on several handshake threads at once; the count is
// plain, so references are taken and dropped on the network thread only.
class TLSPolicy : public ThreadUnsafeReferenceCounted<TLSPolicy> {
public:
    // One rule: conditions on the leaf's subject, the leaf's issuer and the
    // chain's root, and whether the TLS library's verdict is required.
    struct Rule {
        // Parses one rule text. Throws std::runtime_error on a syntax error
        // (the text is outside input; nothing else escapes).
        explicit Rule(std::string input);

        // "Rule{ verify_cert=1, verify_time=1, Subject=[ { NID=13, Criteria=a}, ], Issuer=[ ], Root=[ ] }".
        std::string toString() const;

        std::set<std::pair<int, Criteria>> subject_criteria;
        std::set<std::pair<int, Criteria>> issuer_criteria;
        std::set<std::pair<int, Criteria>> root_criteria;
        bool verify_cert = true;
        // Parsed and shown only; nothing checks it.
        bool verify_time = true;
    };

    // Parses `loaded.getVerifyPeers()`. Throws `tls_error` (after a SevError
    // "RYXLibTLSVerifyPeersParseError") when a rule string does not parse.
    // `onPolicyFailure` runs on the handshake thread each time the policy
    // rejects a certificate; it may be empty.
    TLSPolicy(const LoadedTLSConfig& loaded, std::function<void()> onPolicyFailure);
    virtual ~TLSPolicy();

    // Appends the rules of every string, each split at '|' not preceded by a
    // backslash. On a syntax error all rules (also earlier ones) are removed,
    // "RYXLibTLSVerifyPeersParseError" ("Config") is traced and `tls_error`
    // thrown.
    void set_verify_peers(std::vector<std::string> verifyPeers);

    // The decision for one verify-callback call: false when the TLS library's
    // own check failed, else true when no rule is defined, a rule switches the
    // library's verdict off (Check.Valid=0), or a rule's conditions all hold on
    // the chain of `storeCtx`. Traces "TLSPolicyFailure" / "TLSPolicyFailureNN"
    // on rejection. Any thread; `peerAddress` is only traced.
    bool verify_peer(bool preverified, X509_STORE_CTX* storeCtx, const NetworkAddress& peerAddress) const;

    // True when the rules make the library's verdict and a peer certificate
    // necessary: at least one rule, and none with Check.Valid=0.
    bool requiresPeerCertificate() const;

    // "TLSPolicy{ Rules=[ Rule{...}, ] }".
    std::string toString() const;

    // The TLS library's text for an error code's value. Any thread.
    static std::string ErrorString(boost::system::error_code code);

    std::vector<Rule> rules;
    std::function<void()> onPolicyFailure;
    bool is_client = false;
};

// Applies `loaded` to `context`: options 0x80000850 and SSL_OP_NO_TICKET
// (added to the context's own), no TLS 1.3 tickets and no session cache, so
// that every connection is a full handshake; the verification mode (peer
// required for clients and unset endpoints, asked for by servers), a password
// callback that returns `loaded.getPassword()`, then CA, key and certificate
// chain where given. The first failing step stops it:
// "TLSContextConfigureError" (What, Value, WhichMeans) and `tls_error`.
// Network thread.
void ConfigureSSLContext(const LoadedTLSConfig& loaded, boost::asio::ssl::context& context);

// The TLS library fills a certificate's cached extensions on first use, under
// a lock that some of its readers skip: fills them now for every authority of
// `context`, so that threads sharing the context only read them. Call it
// before the context is shared (ConfigureSSLContext does).
void cacheAuthorityExtensions(boost::asio::ssl::context& context);

// Installs on `stream` a verify callback that asks `policy` about every
// certificate the TLS library checks, runs the policy's failure callback on a
// rejection, and reports each answer to `callback` (may be empty). A
// certificate the library accepted but the rules refused is failed as
// "certificate rejected", which tells the peer bad_certificate. The stream
// keeps its verification mode, raised to require a peer certificate when the
// policy's rules are in force. A callback installed earlier is released with
// its policy reference. Failures: "TLSStreamConfigureError" and `tls_error`.
// Network thread; the callback itself runs on the handshake thread and never
// lets an exception reach the TLS library (a throwing check rejects).
void ConfigureSSLStream(Reference<TLSPolicy> policy,
                        boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>& stream,
                        const NetworkAddress& peerAddress,
                        std::function<void(bool)> callback);
