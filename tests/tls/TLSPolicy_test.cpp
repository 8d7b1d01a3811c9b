// Verify-peers rules: the rule language, the splitting of rule strings, and
// the policy's decision in real handshakes over loopback.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "flow/Error.h"
#include "flow/TLSConfig.h"
#include "support/TestHelpers.h"
#include "support/TraceCapture.h"
#include "tls/TLSHandshake.h"
#include "tls/TLSTestMaterial.h"

namespace {

using namespace tlstest;

// Builds the text Rule::toString gives for a rule with both checks on and empty Issuer and Root
// sets. The argument is spliced in as is, so each condition carries its own leading space and
// trailing comma: subjectOnly(" { NID=13, Criteria=a},") yields "Subject=[ { NID=13, Criteria=a},
// ]", and subjectOnly("") yields "Subject=[ ]".
std::string subjectOnly(const std::string& subject) {
    return "Rule{ verify_cert=1, verify_time=1, Subject=[" + subject + " ], Issuer=[ ], Root=[ ] }";
}

// One accepted rule text and the exact toString output its parsed Rule must give.
struct ParseCase {
    std::string text;
    std::string rule; // Rule::toString()
};

const ParseCase validRules[] = {
    { "", subjectOnly("") },
    { "CN=a", subjectOnly(" { NID=13, Criteria=a},") },
    { "CN=a,", subjectOnly(" { NID=13, Criteria=a},") },
    { "Check.Valid=0", "Rule{ verify_cert=0, verify_time=1, Subject=[ ], Issuer=[ ], Root=[ ] }" },
    { "Check.Unexpired=0,CN=a", "Rule{ verify_cert=1, verify_time=0, Subject=[ { NID=13, Criteria=a}, ], Issuer=[ ], Root=[ ] }" },
    { "Check.Valid=1,Check.Unexpired=1", subjectOnly("") },
    { "I.O>=Example", "Rule{ verify_cert=1, verify_time=1, Subject=[ ], Issuer=[ { NID=17, Criteria=Example}, ], Root=[ ] }" },
    { "R.CN<=Root CA,subjectAltName=DNS:host.example",
      "Rule{ verify_cert=1, verify_time=1, Subject=[ { NID=85, Criteria=DNS:host.example}, ], Issuer=[ ], Root=[ { NID=13, Criteria=Root CA}, ] }" },
    { "Subject.C=US,Issuer.L=x,Root.ST=y",
      "Rule{ verify_cert=1, verify_time=1, Subject=[ { NID=14, Criteria=US}, ], Issuer=[ { NID=15, Criteria=x}, ], Root=[ { NID=16, Criteria=y}, ] }" },
    { "S.OU=u,DC=d,UID=i", subjectOnly(" { NID=18, Criteria=u}, { NID=391, Criteria=d}, { NID=458, Criteria=i},") },
    // Escapes and what a value may hold.
    { "CN=a\\,b", subjectOnly(" { NID=13, Criteria=a,b},") },
    { "CN=a\\|b", subjectOnly(" { NID=13, Criteria=a|b},") },
    { "CN=a|b", subjectOnly(" { NID=13, Criteria=a|b},") },
    { "CN=x=y", subjectOnly(" { NID=13, Criteria=x=y},") },
    { "CN=\\41", subjectOnly(" { NID=13, Criteria=A},") },
    { "CN=\\4a\\4A", subjectOnly(" { NID=13, Criteria=JJ},") },
    { "CN=\\ a\\#\\+\\;\\<\\=\\>\\\\\\\"", subjectOnly(" { NID=13, Criteria= a#+;<=>\\\"},") },
    { "CN=a ,O=b", subjectOnly(" { NID=13, Criteria=a}, { NID=17, Criteria=b},") },
    { "CN=a b  ", subjectOnly(" { NID=13, Criteria=a b},") },
    { "CN=a\\ ", subjectOnly(" { NID=13, Criteria=a },") },
    { "CN=a\\20", subjectOnly(" { NID=13, Criteria=a },") },
    // Duplicates: an exact repeat is dropped, another match type is kept.
    { "CN=a,CN=a", subjectOnly(" { NID=13, Criteria=a},") },
    { "CN=a,CN>=a", subjectOnly(" { NID=13, Criteria=a}, { NID=13, Criteria=a},") },
};

// Each text is parsed on its own. The catch turns a throw into one failure, so the remaining cases
// still run, and SCOPED_TRACE names the text that failed.
TEST(TLSPolicyRule, ParsesValidTextsToTheirConditions) {
    for (const auto& c : validRules) {
        SCOPED_TRACE(c.text);
        try {
            EXPECT_EQ(TLSPolicy::Rule(c.text).toString(), c.rule);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "threw " << e.what();
        }
    }
}

// As the expected pairs show, ">=" gives a prefix match and "<=" a suffix match. Both CN
// conditions stay under NID 13 in the order they were written.
TEST(TLSPolicyRule, MarkersAndPrefixesChooseMatchTypeAndSet) {
    // subjectAltName is stored with the Extension location rather than the Name location, and its
    // "DNS:x" value is kept whole as the criteria.
    TLSPolicy::Rule rule("CN>=a,CN<=b,I.subjectAltName=DNS:x");
    std::vector<std::pair<std::string, MatchType>> subject;
    for (const auto& [nid, c] : rule.subject_criteria) {
        EXPECT_EQ(nid, 13);
        EXPECT_EQ(c.location, X509Location::Name);
        subject.emplace_back(c.criteria, c.match_type);
    }
    EXPECT_EQ(subject, (std::vector<std::pair<std::string, MatchType>>{ { "a", MatchType::Prefix }, { "b", MatchType::Suffix } }));
    ASSERT_EQ(rule.issuer_criteria.size(), 1u);
    EXPECT_EQ(rule.issuer_criteria.begin()->first, 85);
    EXPECT_EQ(rule.issuer_criteria.begin()->second.location, X509Location::Extension);
    EXPECT_EQ(rule.issuer_criteria.begin()->second.match_type, MatchType::Exact);
}

// The first take drains any events already captured, so only this parse is counted. The dropped
// repeat must be traced exactly once, with both criteria.
TEST(TLSPolicyRule, ExactDuplicateIsTracedOnce) {
    takeCapturedTraceEvents();
    TLSPolicy::Rule rule("CN=a,CN=a");
    int duplicates = 0;
    for (const auto& e : takeCapturedTraceEvents()) {
        if (eventField(e, "Type") != "TLSKeyValueDuplicated")
            continue;
        ++duplicates;
        EXPECT_EQ(eventField(e, "TermNID"), "13");
        EXPECT_EQ(eventField(e, "NewCriteria"), "a");
        EXPECT_EQ(eventField(e, "ExistingCriteria"), "a");
    }
    EXPECT_EQ(duplicates, 1);
}

// A rejected rule text and the exact what() text of the runtime_error it must throw.
struct SyntaxErrorCase {
    std::string text;
    std::string message;
};

// The message names the failing step. Unknown or empty keys, including long attribute names and
// the empty key between ",,", fail in abbrevToNID. A value that is empty, all spaces, or starts
// with a space or '#' fails in parse_verify, as do an unescaped + ; " or <, a bad or cut-off
// escape, and a Check value other than exactly 0 or 1. The NUL case passes a length of 6 so the
// string keeps the NUL instead of ending at "CN=a".
const SyntaxErrorCase syntaxErrors[] = {
    { "CN= a", "parse_verify" },
    { "CN=#a", "parse_verify" },
    { "CN=", "parse_verify" },
    { "CN=   ", "parse_verify" },
    { "CN=a+b", "parse_verify" },
    { "CN=a;b", "parse_verify" },
    { "CN=a\"b", "parse_verify" },
    { "CN=a<b", "parse_verify" },
    { std::string("CN=a\0b", 6), "parse_verify" },
    { "X.CN=a", "parse_verify" },
    { "S.XX=a", "abbrevToNID" },
    { "=a", "abbrevToNID" },
    { "commonName=a", "abbrevToNID" },
    { "emailAddress=a", "abbrevToNID" },
    { "CN", "parse_verify" },
    { "CN=a,O", "parse_verify" },
    { "CN=a,,CN=b", "abbrevToNID" },
    { "CN>=", "parse_verify" },
    { "CN=a\\", "parse_verify" },
    { "CN=a\\q", "parse_verify" },
    { "CN=a\\4", "parse_verify" },
    { "Check.Valid=2", "parse_verify" },
    { "Check.Valid=", "parse_verify" },
    { "Check.Valid=1x", "parse_verify" },
    { "Check.Valid>=1", "parse_verify: cannot prefix match Check" },
    { "Check.Valid<=1", "parse_verify: cannot prefix match Check" },
    { "Check.Expired=1", "parse_verify" },
};

// Only runtime_error is caught, so any other exception type escapes and fails the whole test. A
// parse that succeeds is reported with the Rule it produced.
TEST(TLSPolicyRule, SyntaxErrorsThrowRuntimeErrorNamingTheStep) {
    for (const auto& c : syntaxErrors) {
        SCOPED_TRACE(c.text);
        try {
            TLSPolicy::Rule rule(c.text);
            ADD_FAILURE() << "parsed as " << rule.toString();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The verifyPeers strings fed to the policy, and the first subject criterion of each resulting
// rule, in rule order.
struct SplitCase {
    std::vector<std::string> strings;
    std::vector<std::string> criteria; // the subject text of each rule, "" for none
};

// Each unescaped '|' starts a new rule. Empty pieces still become rules with no conditions, so
// "||" gives three rules. An escaped "\|" stays inside the value, and several strings append their
// rules in order.
const SplitCase splits[] = {
    { { "" }, { "" } },
    { { "CN=a|CN=b" }, { "a", "b" } },
    { { "CN=a|" }, { "a", "" } },
    { { "|CN=a" }, { "", "a" } },
    { { "||" }, { "", "", "" } },
    { { "CN=a\\|b" }, { "a|b" } },
    { { "CN=a\\|b|CN=c" }, { "a|b", "c" } },
    { { "CN=a", "CN=b|CN=c" }, { "a", "b", "c" } },
};

// A fresh LoadedTLSConfig and policy per case keeps rules from one case out of the next. The trace
// names only the first string of the case.
TEST_F(HermeticTLSTest, PolicySplitsRuleStringsAtUnescapedBars) {
    for (const auto& c : splits) {
        SCOPED_TRACE(c.strings.front());
        LoadedTLSConfig loaded;
        loaded.verifyPeers = c.strings;
        TLSPolicy policy(loaded, nullptr);
        std::vector<std::string> criteria;
        for (const auto& rule : policy.rules)
            criteria.push_back(rule.subject_criteria.empty() ? "" : rule.subject_criteria.begin()->second.criteria);
        EXPECT_EQ(criteria, c.criteria);
    }
}

// After one good rule is loaded, set_verify_peers parses "CN=b" and then fails on the X. prefix.
// Every rule is cleared, the earlier "CN=a" as well. Exactly one parse-error event must name the
// whole string that failed, not just the failing piece, with severity 40.
TEST_F(HermeticTLSTest, PolicyParseErrorClearsEveryRuleAndRaisesTlsError) {
    LoadedTLSConfig loaded;
    loaded.verifyPeers = { "CN=a" };
    TLSPolicy policy(loaded, nullptr);
    ASSERT_EQ(policy.rules.size(), 1u);
    takeCapturedTraceEvents();
    EXPECT_EQ(thrownErrorCode([&] { policy.set_verify_peers({ "CN=b", "CN=c|X.CN=d" }); }), error_code_tls_error);
    EXPECT_TRUE(policy.rules.empty());
    int events = 0;
    for (const auto& e : takeCapturedTraceEvents()) {
        if (eventField(e, "Type") == "RYXLibTLSVerifyPeersParseError") {
            ++events;
            EXPECT_EQ(eventField(e, "Config"), "CN=c|X.CN=d");
            EXPECT_EQ(eventField(e, "Severity"), "40");
        }
    }
    EXPECT_EQ(events, 1);

    // The constructor takes the same path and raises tls_error on a bad Check value.
    loaded.verifyPeers = { "Check.Valid=7" };
    EXPECT_EQ(thrownErrorCode([&] { TLSPolicy bad(loaded, nullptr); }), error_code_tls_error);
}

// With no verifyPeers, the policy still holds one rule with no conditions. That rule checks only
// the chain and the time.
TEST_F(HermeticTLSTest, PolicyTakesDefaultsAndTextForm) {
    LoadedTLSConfig loaded;
    TLSPolicy byDefault(loaded, nullptr);
    EXPECT_EQ(byDefault.toString(), "TLSPolicy{ Rules=[ " + subjectOnly("") + ", ] }");
    EXPECT_FALSE(byDefault.is_client);
    // With verifyPeers left empty, the rules come from this environment variable, giving two
    // rules. The client endpoint type is what sets is_client.
    setenv("RYX_TLS_VERIFY_PEERS", "CN=a|CN=b", 1);
    loaded.endpointType = int(TLSEndpointType::Client);
    TLSPolicy fromEnvironment(loaded, nullptr);
    EXPECT_EQ(fromEnvironment.rules.size(), 2u);
    EXPECT_TRUE(fromEnvironment.is_client);
}

// ---------------------------------------------------------------------------
// Handshakes: the server judges the client's certificate with the rules.

struct Material {
    // Every leaf is signed by ca except wrongCa, which is signed by otherCa. otherCa is never
    // trusted by the server.
    Authority ca = makeAuthority("Test CA");
    Authority otherCa = makeAuthority("Other CA");
    Leaf server;
    std::map<std::string, Leaf> clients;

    // Subject entries keep the given order. That order is why goodName lists O before CN.
    Material() {
        CertSpec s;
        s.subject = { { "CN", "server.example" } };
        s.altNames = { { "DNS", "localhost" } };
        server = makeLeaf(s, ca);

        CertSpec good;
        good.subject = { { "O", "Test Org" }, { "CN", "client.example" } };
        good.altNames = { { "EMAIL", "ops@host.example" },
                          { "URI", "spiffe://host.example" },
                          { "DNS", "host.example" },
                          { "IP", "127.0.0.1" },
                          { "IP", "::1" } };
        // "good" covers each SAN kind the rules test: EMAIL, URI, DNS, an IPv4 address and an IPv6
        // address.
        clients["good"] = makeLeaf(good, ca);

        CertSpec twoNames;
        twoNames.subject = { { "CN", "client.example" }, { "CN", "other.example" } };
        clients["twoCN"] = makeLeaf(twoNames, ca);

        CertSpec dirFirst;
        dirFirst.subject = { { "CN", "client.example" } };
        // The directory name placed before the matching DNS entry ends the search with a
        // GEN_DIRNAME reason, so the match is never reached.
        dirFirst.altNames = { { "DIRNAME", "dir" }, { "DNS", "host.example" } };
        clients["dirFirst"] = makeLeaf(dirFirst, ca);

        CertSpec noSans;
        noSans.subject = { { "CN", "client.example" } };
        clients["noSans"] = makeLeaf(noSans, ca);

        // A CN with non-ASCII bytes, for matching raw bytes and hex escapes.
        CertSpec utf8;
        utf8.subject = { { "CN", "caf\xc3\xa9" } };
        clients["utf8"] = makeLeaf(utf8, ca);

        // Copies good, then sets validity to end one day in the past: from two days back to one
        // day back, in seconds.
        CertSpec expired = good;
        expired.notBefore = -2 * 86400;
        expired.notAfter = -86400;
        clients["expired"] = makeLeaf(expired, ca);

        clients["wrongCa"] = makeLeaf(good, otherCa);
    }
};

// Built once, on first use, and shared by every test. The heap object is never destroyed, so no
// destructor runs at exit.
const Material& material() {
    static Material* m = new Material();
    return *m;
}

// One rule string, one client from Material, and the expected verdict.
struct HandshakeCase {
    const char* rules;
    const char* client;
    bool accepted;
    // The failure reasons of TLSPolicyFailure00, 01, ...; or, for a chain the
    // library rejected, "preverification failed" and the VerifyError.
    std::vector<std::string> reasons;
    std::string verifyError = "";
};

// The subject text appended to Name failure reasons for the "good" client, in certificate order.
const std::string goodName = "[Name=O = Test Org, CN = client.example]";

// Rules joined by '|' accept when any one of them passes, and each failing rule adds one reason in
// order. A condition on an attribute the certificate lacks gives Missing. Check.Valid=0 lets a
// rule pass despite a mismatched CN. A chain the library itself rejects fails whatever the rule
// says, and reports the library's VerifyError instead.
const HandshakeCase handshakeCases[] = {
    { "Check.Valid=1", "good", true, {} },
    { "", "good", true, {} },
    { "CN=client.example", "good", true, {} },
    { "CN>=client,CN<=.example", "good", true, {} },
    { "CN>=client.example.longer", "good", false, { "Rule.Cert.Subject.Name.NameMismatch" + goodName } },
    { "CN=other.example", "good", false, { "Rule.Cert.Subject.Name.NameMismatch" + goodName } },
    { "CN=client.example,CN=other.example", "good", false, { "Rule.Cert.Subject.Name.NameMismatch" + goodName } },
    { "CN=a|CN=client.example", "good", true, {} },
    { "CN=a|O=b|C=US", "good", false,
      { "Rule.Cert.Subject.Name.NameMismatch" + goodName, "Rule.Cert.Subject.Name.NameMismatch" + goodName,
        "Rule.Cert.Subject.Name.Missing" } },
    { "I.CN=Test CA,R.O=Test Org", "good", true, {} },
    { "R.CN=Other CA", "good", false, { "Rule.RootCert.Subject.Name.NameMismatch[Name=O = Test Org, CN = Test CA]" } },
    { "I.OU=x", "good", false, { "Rule.Cert.Issuer.Name.Missing" } },
    { "CN=client.example", "twoCN", false, { "Rule.Cert.Subject.Name.MultipleNames" } },
    { "subjectAltName=DNS:host.example", "good", true, {} },
    { "subjectAltName=EMAIL:ops@host.example", "good", true, {} },
    { "subjectAltName=URI:spiffe://host.example", "good", true, {} },
    { "subjectAltName=EMAIL:host.example", "good", false,
      { "Rule.Cert.Subject.Extension.NoMatchingEntry[Extension=EMAIL:host.example]" } },
    { "subjectAltName>=DNS:host", "good", true, {} },
    { "subjectAltName=IP:127.0.0.1", "good", true, {} },
    { "subjectAltName=IP:::1", "good", true, {} },
    { "subjectAltName>=IP:127.", "good", true, {} },
    { "subjectAltName=IP:10.0.0.1", "good", false,
      { "Rule.Cert.Subject.Extension.NoMatchingEntry[Extension=IP:10.0.0.1]" } },
    { "subjectAltName=DNS:host.example", "dirFirst", false,
      { "Rule.Cert.Subject.Extension.GEN_DIRNAME[Extension=DNS:host.example]" } },
    { "subjectAltName=DNS:host.example", "noSans", false,
      { "Rule.Cert.Subject.Extension.EmptySans[Extension=DNS:host.example]" } },
    { "CN=caf\xc3\xa9", "utf8", true, {} },
    { "CN>=caf\xc3", "utf8", true, {} },
    { "CN=caf\\c3\\a9", "utf8", true, {} },
    { "Check.Valid=0,CN=nobody", "good", true, {} },
    { "Check.Valid=1", "wrongCa", false, { "preverification failed" }, "unable to get local issuer certificate" },
    { "Check.Valid=0", "wrongCa", false, { "preverification failed" }, "unable to get local issuer certificate" },
    { "Check.Valid=1", "expired", false, { "preverification failed" }, "certificate has expired" },
    { "Check.Unexpired=0", "expired", false, { "preverification failed" }, "certificate has expired" },
};

// For each case, a server context and policy are built from one config, and the failure callback
// counts rejections. The handshake runs over loopback, and the verdict is checked three ways: the
// handshake outcome, the last verify answer, and the callback count, which must be one on
// rejection and zero on acceptance.
TEST_F(HermeticTLSTest, HandshakeRulesDecideOnTheClientCertificate) {
    const Material& m = material();
    for (const auto& c : handshakeCases) {
        SCOPED_TRACE(std::string(c.rules) + " x " + c.client);
        LoadedTLSConfig serverConfig;
        serverConfig.endpointType = int(TLSEndpointType::Server);
        serverConfig.certBytes = m.server.certPem;
        serverConfig.keyBytes = m.server.keyPem;
        serverConfig.caBytes = m.ca.pem();
        serverConfig.verifyPeers = { c.rules };
        asio::ssl::context serverCtx(asio::ssl::context::tls);
        ConfigureSSLContext(serverConfig, serverCtx);
        int failures = 0;
        // The lambda captures failures by reference, and failures outlives the policy's use within
        // this iteration.
        auto policy = makeReference<TLSPolicy>(serverConfig, [&failures] { ++failures; });

        const Leaf& client = m.clients.at(c.client);
        asio::ssl::context clientCtx(asio::ssl::context::tls);
        configureClient(clientCtx, m.ca.pem(), client.certPem, client.keyPem);

        std::vector<bool> answers;
        // Drains earlier events, so only this handshake's failure events are collected.
        takeCapturedTraceEvents();
        auto outcome = runHandshake(serverCtx, clientCtx, [&](auto& stream) {
            // The peer address is fixed so the PeerAddress field checked below is predictable.
            ConfigureSSLStream(policy, stream, NetworkAddress(IPAddress(0x7f000001), 4500, true, true),
                               [&answers](bool ok) { answers.push_back(ok); });
        });
        EXPECT_EQ(outcome.accepted(), c.accepted) << outcome.server.message() << " / " << outcome.client.message();
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back(), c.accepted);
        EXPECT_EQ(failures, c.accepted ? 0 : 1);

        std::vector<std::string> reasons;
        for (const auto& e : takeCapturedTraceEvents()) {
            std::string type = eventField(e, "Type");
            // The unnumbered event reports a chain the library refused, and carries the
            // VerifyError.
            if (type == "TLSPolicyFailure") {
                reasons.push_back(eventField(e, "Reason"));
                EXPECT_EQ(eventField(e, "VerifyError"), c.verifyError);
                EXPECT_EQ(eventField(e, "PeerAddress"), "127.0.0.1:4500:tls");
            } else if (type.rfind("TLSPolicyFailure", 0) == 0) {
                EXPECT_EQ(type, fmt::format("TLSPolicyFailure{:02d}", reasons.size()));
                reasons.push_back(eventField(e, "Reason"));
                EXPECT_EQ(eventField(e, "Rule"), policy->rules.at(reasons.size() - 1).toString());
            }
        }
        EXPECT_EQ(reasons, c.reasons);
    }
}

// A three-certificate chain: leaf, intermediate, root; rules on the root
// look at the last certificate of the chain.
TEST_F(HermeticTLSTest, RootRulesLookAtTheEndOfALongerChain) {
    // The client leaf is signed by an intermediate that is itself signed by ca. The client sends
    // the intermediate with its leaf, so a server that trusts only ca can build the
    // three-certificate chain.
    const Material& m = material();
    Authority intermediate = makeAuthority("Intermediate CA", &m.ca);
    CertSpec certSpec;
    certSpec.subject = { { "CN", "client.example" } };
    Leaf client = makeLeaf(certSpec, intermediate, intermediate.pem());
    struct Case {
        const char* rules;
        bool accepted;
    } cases[] = { { "R.CN=Test CA,I.CN=Intermediate CA", true }, { "R.CN=Intermediate CA", false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules);
        LoadedTLSConfig serverConfig;
        serverConfig.endpointType = int(TLSEndpointType::Server);
        serverConfig.certBytes = m.server.certPem;
        serverConfig.keyBytes = m.server.keyPem;
        serverConfig.caBytes = m.ca.pem();
        serverConfig.verifyPeers = { c.rules };
        asio::ssl::context serverCtx(asio::ssl::context::tls);
        ConfigureSSLContext(serverConfig, serverCtx);
        auto policy = makeReference<TLSPolicy>(serverConfig, nullptr);
        asio::ssl::context clientCtx(asio::ssl::context::tls);
        configureClient(clientCtx, m.ca.pem(), client.certPem, client.keyPem);
        auto outcome = runHandshake(serverCtx, clientCtx, [&](auto& stream) {
            ConfigureSSLStream(policy, stream, NetworkAddress(), nullptr);
        });
        EXPECT_EQ(outcome.accepted(), c.accepted);
    }
}

} // namespace
