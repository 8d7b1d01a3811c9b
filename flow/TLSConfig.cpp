/*
 * Builds the TLS setup for network connections from configured paths, environment variables and
 * in-memory bytes, then checks peer certificates against operator-written rules. Material comes
 * from a TLSConfig, which resolves each path and reads the files either blocking (loadSync) or
 * through the network's async file service (loadAsync), giving a LoadedTLSConfig that owns the
 * bytes. ConfigureSSLContext turns those bytes into a library context. A TLSPolicy parses the
 * verify-peers strings into Rules, and ConfigureSSLStream installs a PolicyVerifyCallback per
 * stream that runs PeerVerifier over the peer's chain during each handshake.
 */
#include "flow/TLSConfig.h"

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "flow/Error.h"
#include "flow/IAsyncFile.h"
#include "flow/Knobs.h"
#include "flow/Platform.h"
#include "flow/Trace.h"
#include "flow/genericactors.h"

// ---------------------------------------------------------------------------
// Material

namespace {

// Picks the path in a fixed order: the configured value, then the environment variable, then the
// file in the default config directory if it exists. An empty result means no file is read and the
// in-memory bytes are used instead.
std::string resolveTLSMaterialPath(const std::string& configured, const char* variable, const char* fileName) {
    if (!configured.empty())
        return configured;
    std::string value;
    if (platform::getEnvironmentVar(variable, value))
        return value;
    // The default file is returned only when it exists, so a missing default falls through to the
    // empty path rather than to a failed read.
    std::string defaultFile = platform::joinPath(platform::getDefaultConfigPath(), fileName);
    if (fileExists(defaultFile))
        return defaultFile;
    return std::string();
}

// The grammar of boost::lexical_cast<bool>: an optional sign ('-' only before
// a final '0'), any number of '0's, then '0' or '1'.
bool parseLexicalBool(const std::string& text, bool& result) {
    // An empty string is rejected, so an empty variable never overrides the configured value.
    if (text.empty())
        return false;
    const char last = text.back();
    if (last != '0' && last != '1')
        return false;
    // A leading sign is skipped only for texts longer than one character; a lone "+" or "-" fails
    // the last-character check above.
    size_t i = 0;
    if (text.size() > 1) {
        if (text[0] == '+' || (text[0] == '-' && last == '0'))
            i = 1;
    }
    // Every character between the optional sign and the last one must be '0'. For example "001"
    // gives true, "+1" gives true, "-0" gives false, and "-1" fails because the '-' stays in the
    // loop and is not '0'.
    for (; i + 1 < text.size(); ++i)
        if (text[i] != '0')
            return false;
    result = last == '1';
    return true;
}

// One piece of TLS material: `name` labels warnings, `path` is the resolved file (empty for none),
// `configured` points to the bytes to use when there is no file, and `destination` points to where
// the result goes. Both pointers borrow from the objects given to getTLSMaterialSources, which
// must outlive it.
struct TLSMaterialSource {
    const char* name;
    std::string path;
    const std::string* configured;
    std::string* destination;

    void reportError(const Error& e) const {
        fprintf(stderr, "Warning: Error reading TLS %s [%s]: %s\n", name, path.c_str(), e.what());
    }

    // With no path the configured bytes are copied as they are, even if empty; otherwise the file
    // is read up to the size limit from the knobs.
    void loadSync() const {
        if (path.empty()) {
            *destination = *configured;
            return;
        }
        // A failed read prints a warning naming the material and path, then rethrows, so the
        // caller still sees the original error.
        try {
            *destination = readFileBytes(path, FLOW_KNOBS->CERT_FILE_MAX_SIZE);
        } catch (const Error& e) {
            reportError(e);
            throw;
        }
    }
};

// The order Certificate, Key, CA sets the order of reads and of reported errors in both loaders.
std::vector<TLSMaterialSource> getTLSMaterialSources(const TLSConfig& config, LoadedTLSConfig& loaded) {
    return {
        { "Certificate", config.getCertificatePathSync(), &config.certBytes, &loaded.certBytes },
        { "Key", config.getKeyPathSync(), &config.keyBytes, &loaded.keyBytes },
        { "CA", config.getCAPathSync(), &config.caBytes, &loaded.caBytes },
    };
}

// Copies the settings that need no file reading; both loaders call it only after every read
// succeeds.
void copyUnloadedFields(const TLSConfig& config, LoadedTLSConfig& loaded) {
    loaded.password = config.password;
    loaded.verifyPeers = config.verifyPeers;
    loaded.endpointType = config.endpointType;
    loaded.disablePlainTextConnection = config.disablePlainTextConnection;
}

// Reads a whole file through the network's async file service into `destination`, which must stay
// valid until the future is ready.
Future<Void> readEntireFile(std::string path, std::string* destination) {
    auto* files = g_network != nullptr ? static_cast<IAsyncFileSystem*>(g_network->global(IAsyncFileSystem::globalSlot))
                                       : nullptr;
    // No service published: a read error rather than a null call.
    if (files == nullptr)
        throw io_error();
    Reference<IAsyncFile> file = co_await files->open(path, 0x20001, 0);
    int64_t size = co_await file->size();
    // Files above the knob's size limit fail before any memory is allocated for them.
    if (size > FLOW_KNOBS->CERT_FILE_MAX_SIZE)
        throw file_too_large();
    if (size < 0)
        throw io_error();
    // The buffer is sized to the reported length first so the read can write into it directly.
    destination->resize(size_t(size));
    int count = co_await file->read(destination->data(), int(size), 0);
    // A short read would leave a zero-filled tail that parses as corrupt PEM.
    if (count != size)
        throw io_error();
    co_return;
}

} // namespace

// Follows the path order of resolveTLSMaterialPath, with the default file name cert.pem.
std::string TLSConfig::getCertificatePathSync() const {
    return resolveTLSMaterialPath(certPath, "RYX_TLS_CERTIFICATE_FILE", "cert.pem");
}

std::string TLSConfig::getKeyPathSync() const {
    return resolveTLSMaterialPath(keyPath, "RYX_TLS_KEY_FILE", "key.pem");
}

// Unlike the certificate and key, the CA has no default file: with neither a configured path nor
// the variable set, the configured CA bytes are used.
std::string TLSConfig::getCAPathSync() const {
    if (!caPath.empty())
        return caPath;
    std::string value;
    if (platform::getEnvironmentVar("RYX_TLS_CA_FILE", value))
        return value;
    return std::string();
}

// The environment variable wins over the field when it parses as a boolean; when it is set but
// invalid, a warning is printed and the field is used.
bool TLSConfig::getDisablePlainTextConnection() const {
    std::string value;
    if (!platform::getEnvironmentVar("RYX_TLS_DISABLE_PLAINTEXT_CONNECTION", value))
        return disablePlainTextConnection;
    bool result = false;
    if (parseLexicalBool(value, result))
        return result;
    fprintf(stderr,
            "Warning: Ignoring invalid RYX_TLS_DISABLE_PLAINTEXT_CONNECTION [%s]: %s\n",
            value.c_str(),
            "bad lexical cast: source type value could not be interpreted as target");
    return disablePlainTextConnection;
}

// Reads the material in source order, blocking; the first failing read reports and throws, and the
// rest are not read.
LoadedTLSConfig TLSConfig::loadSync() const {
    LoadedTLSConfig loaded;
    for (const auto& source : getTLSMaterialSources(*this, loaded))
        source.loadSync();
    copyUnloadedFields(*this, loaded);
    return loaded;
}

// Starts every file read at once and waits for all of them; a material with no path takes its
// configured bytes straight away.
Future<LoadedTLSConfig> TLSConfig::loadAsync() const {
    // The frame owns a copy: the caller's configuration may be gone before the
    // reads finish.
    TLSConfig config = *this;
    LoadedTLSConfig loaded;
    // The sources point into the local copy and the local result, both of which live in this
    // coroutine frame until it ends, so the pointers held by the pending reads stay valid.
    std::vector<TLSMaterialSource> sources = getTLSMaterialSources(config, loaded);
    std::vector<Future<Void>> reads;
    for (const auto& source : sources) {
        if (source.path.empty())
            *source.destination = *source.configured;
        else
            reads.push_back(readEntireFile(source.path, source.destination));
    }
    try {
        co_await waitForAll(reads);
    } catch (const Error& e) {
        // Cancellation is passed on without a warning; every other error is reported once and
        // rethrown.
        if (e.code() == error_code_operation_cancelled)
            throw;
        // `reads` holds entries only for sources with a path, so `next` advances only for those
        // sources to stay in step with it.
        size_t next = 0;
        bool reported = false;
        for (const auto& source : sources) {
            if (source.path.empty())
                continue;
            const Future<Void>& read = reads[next++];
            // The warning is printed against the first source, in source order, whose read
            // finished with an error; it carries the error that waitForAll raised.
            if (read.isReady() && read.isError()) {
                source.reportError(e);
                reported = true;
                break;
            }
        }
        // When no finished read shows an error, a generic warning is printed so the failure is
        // still reported.
        if (!reported)
            fprintf(stderr, "Warning: Error reading TLS needed file: %s\n", e.what());
        throw;
    }
    copyUnloadedFields(config, loaded);
    co_return loaded;
}

// Uses the configured list when it is not empty, else the variable as a single string, else the
// one rule "Check.Valid=1", which requires a certificate the library accepts.
std::vector<std::string> LoadedTLSConfig::getVerifyPeers() const {
    if (!verifyPeers.empty())
        return verifyPeers;
    std::string value;
    if (platform::getEnvironmentVar("RYX_TLS_VERIFY_PEERS", value))
        return { value };
    return { "Check.Valid=1" };
}

// Order: configured password, then the environment variable, then empty.
std::string LoadedTLSConfig::getPassword() const {
    if (!password.empty())
        return password;
    std::string value;
    if (platform::getEnvironmentVar("RYX_TLS_PASSWORD", value))
        return value;
    return std::string();
}

// Prints the configured certificate and the chain found for it to `out`; it builds its own
// context, so a configuration that cannot load throws here after a message.
void LoadedTLSConfig::print(FILE* out) {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls);
    try {
        ConfigureSSLContext(*this, context);
    } catch (const Error&) {
        fprintf(out, "There was an error in loading the certificate chain.\n");
        throw;
    }
    // The leaf comes from the context just configured, so it is the first certificate of the
    // loaded chain file.
    SSL_CTX* ctx = context.native_handle();
    X509* certificate = SSL_CTX_get0_certificate(ctx);
    // Nothing configured: nothing to print (the printer cannot take a null
    // certificate).
    if (certificate == nullptr)
        return;
    // The store context is freed by the unique_ptr on every path, including the throws below.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> storeCtx(X509_STORE_CTX_new(),
                                                                             &X509_STORE_CTX_free);
    if (!storeCtx || X509_STORE_CTX_init(storeCtx.get(), SSL_CTX_get_cert_store(ctx), certificate, nullptr) != 1) {
        ERR_clear_error();
        throw tls_error();
    }
    (void)X509_verify_cert(storeCtx.get());
    ERR_clear_error();
    // The verification result is not checked: it is run only to build the chain, and its errors
    // are cleared so they do not stay in the thread's error queue.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(storeCtx.get());
    X509_print_fp(out, certificate);
    // Each chain certificate is printed after a blank-line separator; a null chain prints only the
    // leaf.
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        // The separator goes where the certificates go.
        fputc('\n', out);
        X509_print_fp(out, sk_X509_value(chain, i));
    }
}

// ---------------------------------------------------------------------------
// Rules

bool Criteria::operator<(const Criteria& other) const {
    // Orders by criteria text, then match type, then location, so two criteria are equal only when
    // all three match; the Rule's sets rely on this to detect repeats.
    if (criteria != other.criteria)
        return criteria < other.criteria;
    if (match_type != other.match_type)
        return match_type < other.match_type;
    return location < other.location;
}

namespace {

// subjectAltName entry types that fail an extension condition outright.
const std::map<int, std::string> UNSUPPORTED_GENERAL_NAME_TYPES = {
    { GEN_OTHERNAME, "GEN_OTHERNAME" }, { GEN_X400, "GEN_X400" }, { GEN_DIRNAME, "GEN_DIRNAME" },
    { GEN_EDIPARTY, "GEN_EDIPARTY" },   { GEN_RID, "GEN_RID" },
};

// The keys of the rule language; nothing else in the TLS library's object
// table is accepted.
constexpr std::string_view ruleKeys[] = { "CN", "C", "L", "ST", "O", "OU", "subjectAltName", "DC", "UID" };

// Accepts only the rule-language keys, and only when the TLS library knows them as a short name;
// any other key throws, which the rule parser turns into a parse error.
int abbrevToNID(const std::string& key) {
    for (auto k : ruleKeys) {
        if (k == key) {
            int nid = OBJ_sn2nid(key.c_str());
            if (nid != NID_undef)
                return nid;
        }
    }
    throw std::runtime_error("abbrevToNID");
}

// Long names starting with "X509v3" are extensions, so subjectAltName is checked in the
// certificate's extensions while keys like CN, O and DC are looked up among the name entries.
X509Location locationForNID(int nid) {
    const char* longName = OBJ_nid2ln(nid);
    if (longName == nullptr)
        throw std::runtime_error("locationForNID");
    return std::string_view(longName).starts_with("X509v3") ? X509Location::Extension : X509Location::Name;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reached only after isHexDigit, so the throw is a guard, not a normal path.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw std::runtime_error("hexValue");
}

// Parses the value that starts at `start`; returns it and the position of the
// character that ended it (the text's size at the end).
std::pair<std::string, size_t> parseValue(const std::string& input, size_t start) {
    // A value may not start with an unescaped '#' or space.
    if (start < input.size() && (input[start] == '#' || input[start] == ' '))
        throw std::runtime_error("parse_verify");
    std::string value;
    // Bytes up to here are kept even if only blanks follow: the last escaped or
    // non-blank character.
    size_t keep = 0;
    // `pos` stops on a delimiter, on a backslash that starts no valid escape, or at the end of the
    // text.
    size_t pos = start;
    while (pos < input.size()) {
        const char c = input[pos];
        // These characters end the value unescaped; the rule parser then accepts only ',' or the
        // end of the text after it, so the others cause a parse error.
        if (c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\0')
            break;
        if (c == '\\') {
            // std::strchr also matches the string terminator, so a NUL after the backslash is
            // excluded separately.
            if (pos + 1 < input.size() && std::strchr(" \"#+,;<=>\\|", input[pos + 1]) != nullptr &&
                input[pos + 1] != '\0') {
                value.push_back(input[pos + 1]);
                pos += 2;
            } else if (pos + 2 < input.size() && isHexDigit(input[pos + 1]) && isHexDigit(input[pos + 2])) {
                value.push_back(char(hexValue(input[pos + 1]) * 16 + hexValue(input[pos + 2])));
                pos += 3;
            } else {
                // An invalid escape stops the value with `pos` on the backslash, which the rule
                // parser then rejects.
                break;
            }
            keep = value.size();
            continue;
        }
        value.push_back(c);
        if (c != ' ')
            keep = value.size();
        ++pos;
    }
    value.resize(keep);
    // A value that is empty after trimming is a parse error, so "CN=" and "CN=," are refused.
    if (value.empty())
        throw std::runtime_error("parse_verify");
    return { std::move(value), pos };
}

} // namespace

// Parses one rule, a comma-separated list of key=value terms; any malformed term throws
// std::runtime_error and nothing is kept of the partly built rule.
TLSPolicy::Rule::Rule(std::string input) {
    size_t start = 0;
    while (start < input.size()) {
        // Each term must have an '='; leftover text without one, such as a trailing "," followed
        // by a bare key, is refused.
        const size_t eq = input.find('=', start);
        if (eq == std::string::npos)
            throw std::runtime_error("parse_verify");
        // A '>' or '<' right before '=' selects prefix or suffix matching and is cut from the key:
        // "CN>=abc" matches names starting with "abc".
        MatchType matchType = MatchType::Exact;
        size_t keyEnd = eq;
        if (eq > start) {
            if (input[eq - 1] == '>') {
                matchType = MatchType::Prefix;
                keyEnd = eq - 1;
            } else if (input[eq - 1] == '<') {
                matchType = MatchType::Suffix;
                keyEnd = eq - 1;
            }
        }
        std::string term = input.substr(start, keyEnd - start);

        // Check terms take exactly one character after '=', followed by the end of the text or a
        // comma.
        if (term.starts_with("Check.")) {
            if (eq + 1 >= input.size() || (eq + 2 < input.size() && input[eq + 2] != ','))
                throw std::runtime_error("parse_verify");
            if (matchType != MatchType::Exact)
                throw std::runtime_error("parse_verify: cannot prefix match Check");
            bool* target = nullptr;
            if (term == "Check.Valid")
                target = &verify_cert;
            else if (term == "Check.Unexpired")
                target = &verify_time;
            else
                throw std::runtime_error("parse_verify");
            const char v = input[eq + 1];
            if (v != '0' && v != '1')
                throw std::runtime_error("parse_verify");
            *target = v == '1';
            // Skips the digit and the comma that follows it.
            start = eq + 3;
            continue;
        }

        // Without a prefix, a key applies to the leaf's subject; "S."/"Subject.", "I."/"Issuer."
        // and "R."/"Root." choose the set explicitly.
        std::set<std::pair<int, Criteria>>* criteriaSet = &subject_criteria;
        const size_t dot = term.find('.');
        if (dot != std::string::npos) {
            const std::string prefix = term.substr(0, dot);
            if (prefix == "S" || prefix == "Subject")
                criteriaSet = &subject_criteria;
            else if (prefix == "I" || prefix == "Issuer")
                criteriaSet = &issuer_criteria;
            else if (prefix == "R" || prefix == "Root")
                criteriaSet = &root_criteria;
            else
                throw std::runtime_error("parse_verify");
            term = term.substr(dot + 1);
        }
        // For example "S.CN=a\|b" gives key CN in the subject set with the value "a|b", since '|'
        // is one of the escapable characters.
        auto [value, end] = parseValue(input, eq + 1);
        const int nid = abbrevToNID(term);
        const X509Location location = locationForNID(nid);
        // The set key is the NID together with the full criteria, so two different values for the
        // same key are both stored and must both match; only an exact repeat is refused and
        // traced.
        auto inserted = criteriaSet->insert({ nid, Criteria(value, matchType, location) });
        if (!inserted.second) {
            TraceEvent(SevWarn, "TLSKeyValueDuplicated")
                .suppressFor(60.0, true)
                .detail("TermNID", nid)
                .detail("NewCriteria", value)
                .detail("ExistingCriteria", inserted.first->second.criteria);
        }
        // After a value only a comma or the end of the text may follow.
        if (end < input.size() && input[end] != ',')
            throw std::runtime_error("parse_verify");
        // Past the comma; when the value ended the text this exits the loop.
        start = end + 1;
    }
}

// Text form for traces: the two check flags, then each criteria set as NID and criteria text, in
// set order.
std::string TLSPolicy::Rule::toString() const {
    std::string text = "Rule{ verify_cert=";
    text += verify_cert ? "1" : "0";
    text += ", verify_time=";
    text += verify_time ? "1" : "0";
    auto appendSet = [&text](const std::set<std::pair<int, Criteria>>& set) {
        for (const auto& [nid, c] : set)
            text += " { NID=" + std::to_string(nid) + ", Criteria=" + c.criteria + "},";
    };
    text += ", Subject=[";
    appendSet(subject_criteria);
    text += " ], Issuer=[";
    appendSet(issuer_criteria);
    text += " ], Root=[";
    appendSet(root_criteria);
    text += " ] }";
    return text;
}

// Parses the verify-peers strings at once, so a bad rule throws from construction.
TLSPolicy::TLSPolicy(const LoadedTLSConfig& loaded, std::function<void()> onPolicyFailure)
  : onPolicyFailure(std::move(onPolicyFailure)),
    is_client(loaded.endpointType == static_cast<int>(TLSEndpointType::Client)) {
    set_verify_peers(loaded.getVerifyPeers());
}

TLSPolicy::~TLSPolicy() = default;

// Each string is split on '|' into rules, and the policy passes when any rule passes; a parse
// error in any string clears every rule gathered so far and throws tls_error.
void TLSPolicy::set_verify_peers(std::vector<std::string> verifyPeers) {
    for (const std::string& text : verifyPeers) {
        try {
            size_t start = 0;
            size_t searchFrom = 0;
            while (true) {
                const size_t bar = text.find('|', searchFrom);
                if (bar == std::string::npos)
                    break;
                // A bar preceded by a backslash stays inside the rule text, where parseValue turns
                // "\|" into '|'; a bar at the very start of a segment always splits, leaving an
                // empty rule text.
                if (bar == start || text[bar - 1] != '\\') {
                    rules.emplace_back(text.substr(start, bar - start));
                    start = bar + 1;
                }
                searchFrom = bar + 1;
            }
            // The last segment, possibly the whole string, is always a rule; an empty one parses
            // with no criteria.
            rules.emplace_back(text.substr(start));
        } catch (const std::runtime_error&) {
            rules.clear();
            TraceEvent(SevError, "RYXLibTLSVerifyPeersParseError").detail("Config", text);
            throw tls_error();
        }
    }
}

// True only when there is at least one rule and every rule checks validity, the same case in which
// PeerVerifier actually applies the rules.
bool TLSPolicy::requiresPeerCertificate() const {
    if (rules.empty())
        return false;
    for (const auto& rule : rules)
        if (!rule.verify_cert)
            return false;
    return true;
}

std::string TLSPolicy::toString() const {
    std::string text = "TLSPolicy{ Rules=[";
    for (const auto& rule : rules) {
        text += ' ';
        text += rule.toString();
        text += ',';
    }
    text += " ] }";
    return text;
}

// Turns an error code into the TLS library's text; the value is passed as the library's error
// number.
std::string TLSPolicy::ErrorString(boost::system::error_code code) {
    // A buffer of our own: the library's static one is shared by every thread.
    char buffer[256];
    // Truncates to the buffer size and always leaves it terminated.
    ERR_error_string_n(static_cast<unsigned long>(code.value()), buffer, sizeof(buffer));
    return buffer;
}

namespace {

// "TLSPolicyFailureNN" for rule `index`. Trace events keep the type pointer, so
// each text lives for the process; handshake threads ask concurrently.
const char* policyFailureEventType(size_t index) {
    static std::mutex mutex;
    static std::deque<std::string> types; // stable addresses as it grows
    std::lock_guard<std::mutex> lock(mutex);
    // Creates every missing entry up to `index`, so index 2 yields "TLSPolicyFailure02" and also
    // fills entries 0 and 1.
    while (types.size() <= index)
        types.push_back(fmt::format("TLSPolicyFailure{:02d}", types.size()));
    return types[index].c_str();
}

// Deleters that let unique_ptr release the TLS library objects used below.
struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};

struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* n) const noexcept { GENERAL_NAMES_free(n); }
};

struct Utf8Free {
    void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};

// Byte comparison with no case folding: Exact needs equal text, Prefix needs the value to start
// with the criteria, Suffix to end with it.
bool matchText(std::string_view criteria, std::string_view value, MatchType matchType) {
    switch (matchType) {
    case MatchType::Exact:
        return value == criteria;
    case MatchType::Prefix:
        return value.starts_with(criteria);
    case MatchType::Suffix:
        return value.ends_with(criteria);
    }
    UNREACHABLE();
}

// The certificate value in UTF-8 against the criteria bytes as written: the
// rule text is already the UTF-8 form the operator typed.
bool match_criteria_entry(const std::string& criteria, const ASN1_STRING* entry, MatchType matchType) {
    // A null entry, a failed conversion or an empty criteria never matches.
    if (entry == nullptr)
        return false;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, entry);
    // Owning the buffer before the checks below frees it on every return.
    std::unique_ptr<unsigned char, Utf8Free> owner(utf8);
    if (length <= 0 || criteria.empty())
        return false;
    return matchText(criteria, std::string_view(reinterpret_cast<const char*>(utf8), size_t(length)), matchType);
}

// An IP address entry holds raw octets; its text form is what rules name.
bool match_ip_entry(const std::string& criteria, const ASN1_OCTET_STRING* entry, MatchType matchType) {
    if (entry == nullptr || criteria.empty())
        return false;
    char text[INET6_ADDRSTRLEN];
    const int length = ASN1_STRING_length(entry);
    const unsigned char* data = ASN1_STRING_get0_data(entry);
    int family;
    // Only 4-byte (IPv4) and 16-byte (IPv6) addresses are matched; other lengths never match.
    if (length == 4)
        family = AF_INET;
    else if (length == 16)
        family = AF_INET6;
    else
        return false;
    if (inet_ntop(family, data, text, sizeof(text)) == nullptr)
        return false;
    return matchText(criteria, text, matchType);
}

// Runs the rules once against the chain in a store context and keeps the outcome; the whole check
// happens in the constructor.
class PeerVerifier {
public:
    // Without `recordReasons` the run only decides; failure texts (which print
    // names) are left empty.
    PeerVerifier(const std::vector<TLSPolicy::Rule>& rules, X509_STORE_CTX* storeCtx, bool recordReasons)
      : m_rules(rules), m_storeCtx(storeCtx), m_recordReasons(recordReasons) {
        // The store context must already hold a built chain; verifyRule asserts it is not empty.
        ASSERT_ALWAYS(m_storeCtx != nullptr);
        m_verifyState.reserve(32);
        m_verified = verifyRules();
    }

    bool verified() const { return m_verified; }
    const std::string& successReason() const { return m_successReason; }
    const std::vector<std::string>& getFailureReasons() const { return m_failureReasons; }

private:
    // Rules are tried in order and the first that passes decides. With no rules, or with any rule
    // that turns off the validity check, the peer passes without looking at the certificate.
    bool verifyRules() {
        if (m_rules.empty()) {
            m_successReason = "No rule defined";
            return true;
        }
        for (const auto& rule : m_rules) {
            if (!rule.verify_cert) {
                m_successReason = "At least one certificate verfications rule disabled";
                return true;
            }
        }
        m_failureReasons.reserve(m_rules.size());
        for (const auto& rule : m_rules) {
            if (verifyRule(rule)) {
                m_successReason = "Rule matched successfully";
                return true;
            }
            // In the deciding run the failure path is dropped at once, so no reason text is ever
            // built.
            if (!m_recordReasons) {
                m_verifyState.clear();
                m_currentName.clear();
                m_currentExtension.clear();
                continue;
            }
            std::string reason;
            reason.reserve(1024);
            // The path of labels joins with dots, e.g. a subject CN mismatch gives
            // "Rule.Cert.Subject.Name.NameMismatch" followed by the printed name.
            for (size_t i = 0; i < m_verifyState.size(); ++i) {
                if (i > 0)
                    reason += '.';
                reason += m_verifyState[i];
            }
            if (!m_currentName.empty())
                reason += "[Name=" + m_currentName + "]";
            if (!m_currentExtension.empty())
                reason += "[Extension=" + m_currentExtension + "]";
            m_verifyState.clear();
            m_currentName.clear();
            m_currentExtension.clear();
            m_failureReasons.push_back(std::move(reason));
        }
        return false;
    }

    // Checks the leaf's subject criteria, then its issuer criteria, then the root's subject
    // criteria; the first failure returns with its labels left on m_verifyState for the reason
    // text.
    bool verifyRule(const TLSPolicy::Rule& rule) {
        m_verifyState.push_back("Rule");
        m_verifyState.push_back("Cert");
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(m_storeCtx);
        ASSERT_ALWAYS(chain != nullptr && sk_X509_num(chain) > 0);
        // The leaf is the first certificate of the chain and the root its last; with a
        // one-certificate chain both are the same.
        X509* leaf = sk_X509_value(chain, 0);
        ASSERT_ALWAYS(leaf != nullptr);

        m_verifyState.push_back("Subject");
        X509_NAME* subject = X509_get_subject_name(leaf);
        if (subject == nullptr) {
            m_verifyState.push_back("Missing");
            return false;
        }
        if (!verifyCriterias(leaf, subject, rule.subject_criteria))
            return false;

        // The subject label is replaced, not pushed, so the path reads "Rule.Cert.Issuer..." for
        // issuer failures.
        m_verifyState.back() = "Issuer";
        X509_NAME* issuer = X509_get_issuer_name(leaf);
        if (issuer == nullptr) {
            m_verifyState.push_back("Missing");
            return false;
        }
        if (!verifyCriterias(leaf, issuer, rule.issuer_criteria))
            return false;

        // Drops "Issuer" and "Cert", leaving "Rule" under the root labels.
        m_verifyState.pop_back();
        m_verifyState.pop_back();
        X509* root = sk_X509_value(chain, sk_X509_num(chain) - 1);
        ASSERT_ALWAYS(root != nullptr);
        m_verifyState.push_back("RootCert.Subject");
        X509_NAME* rootSubject = X509_get_subject_name(root);
        if (rootSubject == nullptr) {
            m_verifyState.push_back("Missing");
            return false;
        }
        if (!verifyCriterias(root, rootSubject, rule.root_criteria))
            return false;

        // Drops "RootCert.Subject" and "Rule"; a passing rule must leave no labels or texts
        // behind, which the assertion below checks.
        m_verifyState.pop_back();
        m_verifyState.pop_back();
        ASSERT_ALWAYS(m_verifyState.empty() && m_currentName.empty() && m_currentExtension.empty());
        return true;
    }

    // Every criteria in the set must pass; an empty set passes. After each passing criteria its
    // label and texts are removed, so only a failing one stays in the reason.
    bool verifyCriterias(X509* cert, X509_NAME* name, const std::set<std::pair<int, Criteria>>& criterias) {
        for (const auto& [nid, criteria] : criterias) {
            switch (criteria.location) {
            case X509Location::Name:
                m_verifyState.push_back("Name");
                if (!verifyName(name, nid, criteria))
                    return false;
                break;
            case X509Location::Extension:
                m_verifyState.push_back("Extension");
                if (m_recordReasons)
                    m_currentExtension = criteria.criteria;
                if (!verifyExtension(cert, nid, criteria))
                    return false;
                break;
            default:
                m_verifyState.push_back("UnsupportedX509LocationValue");
                return false;
            }
            m_currentName.clear();
            m_currentExtension.clear();
            m_verifyState.pop_back();
        }
        return true;
    }

    // The key must appear exactly once in the name: absent and repeated entries both fail before
    // any text is compared.
    bool verifyName(X509_NAME* name, int nid, const Criteria& criteria) {
        const int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index < 0) {
            m_verifyState.push_back("Missing");
            return false;
        }
        // A search starting after the first match returns -1 only when there is no second entry.
        if (X509_NAME_get_index_by_NID(name, nid, index) != -1) {
            m_verifyState.push_back("MultipleNames");
            return false;
        }
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
        if (entry == nullptr) {
            m_verifyState.push_back("MissingNameEntry");
            return false;
        }
        // The printed name is built before the comparison so a mismatch can report it.
        if (m_recordReasons)
            m_currentName = nameText(name);
        if (!match_criteria_entry(criteria.criteria, X509_NAME_ENTRY_get_data(entry), criteria.match_type)) {
            m_verifyState.push_back("NameMismatch");
            return false;
        }
        return true;
    }

    // Prints the whole name on one line into a memory BIO and copies it out.
    static std::string nameText(X509_NAME* name) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
        if (!bio)
            throw internal_error_impl("Unable to allocate OpenSSL BIO", __FILE__, __LINE__);
        X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        ASSERT_ALWAYS(length > 0);
        return std::string(data, size_t(length));
    }

    // Only subject and issuer alternative names are handled; the criteria must carry a tag
    // ("EMAIL:", "DNS:", "URI:" or "IP:") naming the entry type it applies to, and a criteria
    // without a known tag never matches.
    bool verifyExtension(X509* cert, int nid, const Criteria& criteria) {
        if (nid != NID_subject_alt_name && nid != NID_issuer_alt_name) {
            m_verifyState.push_back("UnsupportedNIDExtensionType");
            return false;
        }
        std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, nid, nullptr, nullptr)));
        // A certificate without the extension fails.
        if (!names) {
            m_verifyState.push_back("EmptySans");
            return false;
        }
        const std::string& text = criteria.criteria;
        // Entries are scanned in certificate order: the first entry that matches passes, while an
        // unsupported entry type met before any match fails the whole extension.
        for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
            const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
            auto unsupported = UNSUPPORTED_GENERAL_NAME_TYPES.find(entry->type);
            if (unsupported != UNSUPPORTED_GENERAL_NAME_TYPES.end()) {
                m_verifyState.push_back(unsupported->second);
                return false;
            }
            bool matched = false;
            // Entry types neither listed as unsupported nor handled here are skipped.
            switch (entry->type) {
            case GEN_EMAIL:
                matched = text.starts_with("EMAIL:") &&
                          match_criteria_entry(text.substr(6), entry->d.rfc822Name, criteria.match_type);
                break;
            case GEN_DNS:
                matched = text.starts_with("DNS:") &&
                          match_criteria_entry(text.substr(4), entry->d.dNSName, criteria.match_type);
                break;
            case GEN_URI:
                matched = text.starts_with("URI:") &&
                          match_criteria_entry(text.substr(4), entry->d.uniformResourceIdentifier,
                                               criteria.match_type);
                break;
            case GEN_IPADD:
                matched = text.starts_with("IP:") &&
                          match_ip_entry(text.substr(3), entry->d.iPAddress, criteria.match_type);
                break;
            default:
                break;
            }
            if (matched)
                return true;
        }
        m_verifyState.push_back("NoMatchingEntry");
        return false;
    }

    // The rules are borrowed, not copied; the verifier must not outlive them.
    const std::vector<TLSPolicy::Rule>& m_rules;
    X509_STORE_CTX* m_storeCtx;
    bool m_recordReasons;
    bool m_verified = false;
    std::string m_successReason;
    // Labels of the current check path; they view string literals or the map's static strings,
    // which live for the whole process.
    std::vector<std::string_view> m_verifyState;
    std::string m_currentName;
    std::string m_currentExtension;
    std::vector<std::string> m_failureReasons;
};

} // namespace

// Runs after the TLS library's own verification; a certificate the library already rejected fails
// with the library's reason and no rule is checked.
bool TLSPolicy::verify_peer(bool preverified, X509_STORE_CTX* storeCtx, const NetworkAddress& peerAddress) const {
    if (!preverified) {
        const int error = storeCtx != nullptr ? X509_STORE_CTX_get_error(storeCtx) : X509_V_ERR_UNSPECIFIED;
        TraceEvent(SevWarn, "TLSPolicyFailure")
            .suppressFor(1.0, true)
            .detail("PeerAddress", peerAddress)
            .detail("Reason", "preverification failed")
            .detail("VerifyError", X509_verify_cert_error_string(error));
        return false;
    }
    // Decide first without the failure texts; they are only needed when every
    // rule fails, and printing names for each failed rule would dominate.
    PeerVerifier verifier(rules, storeCtx, false);
    // The failure reasons come from a second, recording run over the same chain, which gives the
    // same decision and one reason per rule.
    if (verifier.verified()) {
        TraceEvent(SevDebug, "TLSPolicySuccess")
            .detail("PeerAddress", peerAddress)
            .detail("Reason", verifier.successReason());
        return true;
    }
    PeerVerifier explained(rules, storeCtx, true);
    ASSERT_ALWAYS(!explained.verified());
    const auto& reasons = explained.getFailureReasons();
    ASSERT_ALWAYS(reasons.size() == rules.size());
    for (size_t i = 0; i < reasons.size(); ++i) {
        // Each rule gets its own event type, so rate limiting of one rule's failures does not hide
        // another's.
        TraceEvent(SevWarn, policyFailureEventType(i))
            .suppressFor(1.0, true)
            .detail("PeerAddress", peerAddress)
            .detail("Reason", reasons[i])
            .detail("Rule", rules[i].toString());
    }
    return false;
}

// ---------------------------------------------------------------------------
// Contexts and streams

namespace {

// Records a configuration error with its text, code and the library's text for that code.
void traceConfigureError(const char* type, const boost::system::system_error& e) {
    TraceEvent(SevInfo, type)
        .detail("What", std::string(e.what()))
        .detail("Value", e.code().value())
        .detail("WhichMeans", TLSPolicy::ErrorString(e.code()));
}

// Owned by the stream's SSL object; called by the TLS library from C frames on
// the handshake thread, so nothing may unwind out of it.
class PolicyVerifyCallback {
public:
    // Holds a reference to the policy, so the policy lives as long as any stream configured with
    // it.
    PolicyVerifyCallback(Reference<TLSPolicy> policy, NetworkAddress peerAddress, std::function<void(bool)> callback)
      : policy(std::move(policy)), peerAddress(peerAddress), callback(std::move(callback)) {}

    // Order: the policy decides, onPolicyFailure runs on rejection, then the caller's callback
    // sees the decision; every exception is traced and swallowed.
    bool operator()(bool preverified, boost::asio::ssl::verify_context& ctx) const noexcept {
        bool answer = false;
        try {
            answer = policy->verify_peer(preverified, ctx.native_handle(), peerAddress);
        } catch (...) {
            reportException("TLSPolicyVerifyError");
            answer = false;
        }
        // onPolicyFailure runs only when the policy itself refused or threw, before the caller's
        // callback.
        if (!answer && policy->onPolicyFailure) {
            try {
                policy->onPolicyFailure();
            } catch (...) {
                reportException("TLSPolicyFailureCallbackError");
            }
        }
        if (callback) {
            try {
                callback(answer);
            } catch (...) {
                reportException("TLSVerifyResultCallbackError");
                // A check that throws rejects the peer.
                answer = false;
            }
        }
        // Runs last so the error set reflects a rejection by the callback as well.
        if (!answer)
            markRejected(ctx.native_handle());
        return answer;
    }

private:
    // A certificate the library accepted and the rules refused leaves the
    // store without an error, which the library answers with an internal
    // error alert; the peer is told its certificate was rejected instead. A
    // refusal by the library itself keeps the library's own reason.
    static void markRejected(X509_STORE_CTX* storeCtx) noexcept {
        // Only sets an error when none is recorded, keeping any error already in the store.
        if (storeCtx != nullptr && X509_STORE_CTX_get_error(storeCtx) == X509_V_OK)
            X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_CERT_REJECTED);
    }

    // Must be called from inside a catch block: it rethrows the active exception to learn its kind
    // and traces it.
    void reportException(const char* type) const noexcept {
        try {
            TraceEvent event(SevError, type);
            event.detail("PeerAddress", peerAddress);
            try {
                // Rethrows the active exception only to choose how it is recorded.
                throw;
            } catch (const Error& e) {
                event.error(e);
            } catch (const std::exception& e) {
                event.detail("What", std::string(e.what()));
            } catch (...) {
                event.detail("What", std::string("unknown exception"));
            }
        } catch (...) {
        }
    }

    Reference<TLSPolicy> policy;
    NetworkAddress peerAddress;
    std::function<void(bool)> callback;
};

} // namespace

// For each certificate in the context's trust store, a purpose check with -1 makes the library
// compute and cache the certificate's extension data now; certificate-less store objects are
// skipped.
void cacheAuthorityExtensions(boost::asio::ssl::context& context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    if (store == nullptr)
        return;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (certificate != nullptr)
            X509_check_purpose(certificate, -1, 0);
    }
    // Errors raised while computing the caches are cleared so they are not taken as the cause of a
    // later failure.
    ERR_clear_error();
}

// Fills a TLS context from loaded material; any failure from the asio wrappers is traced and
// becomes tls_error.
void ConfigureSSLContext(const LoadedTLSConfig& loaded, boost::asio::ssl::context& context) {
    try {
        SSL_CTX* ctx = context.native_handle();
        // No resumption: a resumed session would skip the verify-peers rules
        // (and the rules of a later reload), and OpenSSL refuses to resume
        // where peers are verified without a session ID context, failing the
        // connection with an internal error. So no tickets of either kind and
        // no server-side session cache: every connection is a full handshake.
        SSL_CTX_set_options(ctx, 0x80000850UL | SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        // A server asks for a peer certificate but allows none at the context level;
        // ConfigureSSLStream requires one per stream when the rules need it. A client always
        // requires the server's certificate.
        const int mode = loaded.endpointType == static_cast<int>(TLSEndpointType::Server)
                             ? SSL_VERIFY_PEER
                             : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        context.set_verify_mode(mode);
        // The password is captured by value, so the callback stays valid after `loaded` is gone.
        std::string password = loaded.getPassword();
        context.set_password_callback(
            [password](size_t, boost::asio::ssl::context::password_purpose) { return password; });
        // Each part is loaded only when its bytes are not empty; a missing part leaves the context
        // without it.
        if (!loaded.caBytes.empty()) {
            context.add_certificate_authority(boost::asio::buffer(loaded.caBytes.data(), loaded.caBytes.size()));
            cacheAuthorityExtensions(context);
        }
        if (!loaded.keyBytes.empty())
            context.use_private_key(boost::asio::buffer(loaded.keyBytes.data(), loaded.keyBytes.size()),
                                    boost::asio::ssl::context::pem);
        if (!loaded.certBytes.empty()) {
            context.use_certificate_chain(boost::asio::buffer(loaded.certBytes.data(), loaded.certBytes.size()));
            // OpenSSL silently drops a key that does not fit the certificate,
            // which would leave a context that fails every handshake later.
            if (!loaded.keyBytes.empty() && SSL_CTX_check_private_key(ctx) != 1) {
                // The library's queued error code becomes the code of the thrown error, which the
                // catch below traces.
                boost::system::error_code ec(static_cast<int>(ERR_get_error()),
                                             boost::asio::error::get_ssl_category());
                throw boost::system::system_error(ec, "check_private_key");
            }
        }
    } catch (const boost::system::system_error& e) {
        // The queue is cleared so the library's errors do not stay behind for later calls on this
        // thread.
        traceConfigureError("TLSContextConfigureError", e);
        ERR_clear_error();
        throw tls_error();
    }
}

// Sets one stream's verification: the peer's certificate chain is checked by the policy, and
// `callback`, if given, receives each decision.
void ConfigureSSLStream(Reference<TLSPolicy> policy,
                        boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>& stream,
                        const NetworkAddress& peerAddress,
                        std::function<void(bool)> callback) {
    try {
        // With rules in force a peer without a certificate would pass without
        // any rule applied; require one.
        if (policy && policy->requiresPeerCertificate()) {
            // Adds to the mode from the context instead of replacing it.
            const int mode = SSL_get_verify_mode(stream.native_handle());
            stream.set_verify_mode(mode | SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
        }
        // The callback object owns the policy reference and the peer address for the life of the
        // stream's verification.
        stream.set_verify_callback(PolicyVerifyCallback(std::move(policy), peerAddress, std::move(callback)));
    } catch (const boost::system::system_error& e) {
        traceConfigureError("TLSStreamConfigureError", e);
        throw tls_error();
    }
}
