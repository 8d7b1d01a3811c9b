// flow-test-label: cross-thread
// TLS set-up in the network: the stages and the handshake threads each starts,
// what set-up traces, and a failed first use that publishes nothing and is
// retried by the next call.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Knobs.h"
#include "flow/TraceLog.h"
#include "support/ScratchDir.h"
#include "support/TraceCapture.h"
#include "tls/TLSServer.h"

namespace {

using namespace tlsserver;
using Stage = INetwork::ETLSInitState;

std::vector<CapturedTraceEvent> eventsOfType(const std::string& type) {
    std::vector<CapturedTraceEvent> found;
    for (auto& e : takeCapturedTraceEvents())
        if (field(e.fields, "Type") == type)
            found.push_back(e);
    return found;
}

class TLSInitTest : public HermeticTLSTest {};

// Thread counts are totals: Connect with 4 client threads then Listen with 64
// server threads starts 4 and then 60, into one pool. A lower or equal target
// changes and traces nothing.
TEST_F(TLSInitTest, StagesStartThreadsUpToTheirTotal) {
    FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = false;
    FLOW_KNOBS->TLS_CLIENT_HANDSHAKE_THREADS = 4;
    FLOW_KNOBS->TLS_SERVER_HANDSHAKE_THREADS = 64;
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    struct Step {
        const char* name;
        Stage target;
        int threadsAfter;
        Stage stageAfter;
        // "TargetState" of the settings event, or nullptr for none at all.
        const char* traced;
    };
    const Step steps[] = {
        { "connect", Stage::Connect, 4, Stage::Connect, "Connect" },
        { "connect again", Stage::Connect, 4, Stage::Connect, nullptr },
        { "configured is lower", Stage::Configured, 4, Stage::Connect, nullptr },
        { "listen", Stage::Listen, 64, Stage::Listen, "Listen" },
        { "listen again", Stage::Listen, 64, Stage::Listen, nullptr },
        { "connect after listen", Stage::Connect, 64, Stage::Listen, nullptr },
    };
    takeCapturedTraceEvents();
    IThreadPool* pool = nullptr;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        net->initTLS(s.target);
        EXPECT_EQ(net->handshakeThreadsStarted, s.threadsAfter);
        EXPECT_EQ(net->tlsStage, s.stageAfter);
        EXPECT_TRUE(net->handshakeWorkers.empty());
        ASSERT_TRUE(net->handshakePool);
        if (pool == nullptr)
            pool = net->handshakePool.getPtr();
        EXPECT_EQ(net->handshakePool.getPtr(), pool) << "one pool for every stage";
        std::vector<CapturedTraceEvent> events = takeCapturedTraceEvents();
        if (s.traced == nullptr) {
            EXPECT_TRUE(events.empty()) << field(events.front().fields, "Type");
            continue;
        }
        auto settings = std::find_if(events.begin(), events.end(), [](const CapturedTraceEvent& e) {
            return field(e.fields, "Type") == "TLSHandshakeSettings";
        });
        GTEST_ASSERT_NE(settings, events.end());
        EXPECT_EQ(field(settings->fields, "TargetState"), s.traced);
        EXPECT_EQ(field(settings->fields, "HandshakeThreads"), std::to_string(s.threadsAfter));
        EXPECT_EQ(field(settings->fields, "NonblockingWorkers"), "0");
        EXPECT_EQ(field(settings->fields, "DisableMainThreadHandshake"), "0");
    }
}

// With no client threads wanted, Connect starts nothing but still reports.
TEST_F(TLSInitTest, ConnectWithoutClientThreadsStartsNothing) {
    FLOW_KNOBS->TLS_CLIENT_HANDSHAKE_THREADS = 0;
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    takeCapturedTraceEvents();
    net->initTLS(Stage::Connect);
    EXPECT_EQ(net->handshakeThreadsStarted, 0);
    EXPECT_FALSE(net->handshakePool);
    auto settings = eventsOfType("TLSHandshakeSettings");
    GTEST_ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(field(settings[0].fields, "HandshakeThreads"), "0");
    EXPECT_EQ(field(settings[0].fields, "NonblockingWorkers"), "0");
}

// Threads of one kind exist: switching the kind later is refused rather than
// starting threads the dispatch rule would never use.
TEST_F(TLSInitTest, TheKindOfHandshakeThreadsIsFixedOnceThreadsExist) {
    FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = false;
    FLOW_KNOBS->TLS_CLIENT_HANDSHAKE_THREADS = 1;
    FLOW_KNOBS->TLS_SERVER_HANDSHAKE_THREADS = 2;
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, material().serverConfig());
    net->initTLS(Stage::Connect);
    FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = true;
    EXPECT_EQ(thrownErrorCode([&] { net->initTLS(Stage::Listen); }), error_code_internal_error);
    EXPECT_EQ(net->handshakeThreadsStarted, 1);
    EXPECT_TRUE(net->handshakeWorkers.empty());
    EXPECT_EQ(net->tlsStage, Stage::Connect);
    FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = false;
}

struct ConfigCase {
    const char* name;
    std::vector<std::string> rules;
    std::string password;
    bool disablePlainText;
    std::string verifyPeers;
    std::string hasPassword;
};

class TLSConfigEventTest : public HermeticTLSTest, public testing::WithParamInterface<ConfigCase> {};

// First use reports the configuration it loaded, and the settings, in the
// trace file.
TEST_P(TLSConfigEventTest, FirstUseTracesTheConfigurationAndSettings) {
    const ConfigCase& c = GetParam();
    FLOW_KNOBS->TLS_SERVER_HANDSHAKE_THREADS = 0;
    TLSConfig config = material().serverConfig();
    for (const auto& rule : c.rules)
        config.addVerifyPeers(rule);
    config.setPassword(c.password);
    config.setDisablePlainTextConnection(c.disablePlainText);
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, config);
    ScratchDir dir("tls-init");
    openTraceFile(Optional<NetworkAddress>(), 10485760, 10485760, dir.path, "init");
    Reference<IListener> listener = net->listen(v4Loopback());
    flushTraceFileVoid();
    auto names = dir.names();
    GTEST_ASSERT_EQ(names.size(), 1u);
    std::string text = contentOf(dir / names[0]);
    closeTraceFile();
    const std::string expected = "Type=\"Net2TLSConfig\"";
    auto at = text.find(expected);
    GTEST_ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(at, text.find("/>", at) - at);
    EXPECT_NE(line.find("CAPath=\"\" CertificatePath=\"\" KeyPath=\"\" HasPassword=\"" + c.hasPassword +
                        "\" VerifyPeers=\"" + c.verifyPeers + "\" DisablePlainTextConnection=\"" +
                        (c.disablePlainText ? "1" : "0") + "\""),
              std::string::npos)
        << line;
    EXPECT_NE(text.find("Type=\"TLSHandshakeSettings\""), std::string::npos);
    EXPECT_NE(text.find("TargetState=\"Listen\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations,
    TLSConfigEventTest,
    testing::Values(ConfigCase{ "DefaultRules", {}, "", false, "Check.Valid=1", "0" },
                    ConfigCase{ "TwoRulesAndPassword",
                                { "Check.Valid=1,O=flow tests", "Check.Valid=0" },
                                "unused",
                                true,
                                "Check.Valid=1,O=flow tests|Check.Valid=0",
                                "1" }),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// A key that cannot be loaded fails the listen after "Net2TLSInitError" (in the
// file: it is flushed), publishes neither context nor policy and starts no
// thread; the next listen runs the whole first use again.
TEST_F(TLSInitTest, AFailedFirstUseIsReportedAndRetried) {
    FLOW_KNOBS->TLS_SERVER_HANDSHAKE_THREADS = 2;
    FLOW_KNOBS->TLS_HANDSHAKE_NONBLOCKING_WORKERS = false;
    ScratchDir dir("tls-init-fail");
    TLSConfig config = material().serverConfig();
    config.setKeyPath(dir / "missing-key.pem");
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, config);
    openTraceFile(Optional<NetworkAddress>(), 10485760, 10485760, dir.path, "initfail");
    N2::SSLContextRef unconfigured = net->currentSslContext.get();

    EXPECT_EQ(thrownErrorCode([&] { net->listen(v4Loopback()); }), error_code_file_not_found);
    auto names = dir.names();
    std::string text;
    for (const auto& name : names)
        if (name.starts_with("initfail"))
            text += contentOf(dir / name);
    EXPECT_NE(text.find("Type=\"Net2TLSInitError\""), std::string::npos);
    EXPECT_EQ(net->tlsStage, Stage::Uninitialized);
    EXPECT_EQ(net->currentSslContext.get().getPtr(), unconfigured.getPtr());
    EXPECT_FALSE(net->tlsPolicy);
    EXPECT_EQ(net->handshakeThreadsStarted, 0);

    net->tlsConfig.setKeyBytes(material().server.keyPem);
    takeCapturedTraceEvents();
    Reference<IListener> listener = net->listen(v4Loopback());
    EXPECT_EQ(eventsOfType("Net2TLSConfig").size(), 1u) << "the whole first use ran again";
    EXPECT_EQ(net->tlsStage, Stage::Listen);
    EXPECT_NE(net->currentSslContext.get().getPtr(), unconfigured.getPtr());
    EXPECT_TRUE(net->tlsPolicy);
    EXPECT_EQ(net->handshakeThreadsStarted, 2);
    closeTraceFile();
}

// Verify-peers rules that do not parse fail the first use after the context
// was configured: that context is dropped unused, nothing is published.
TEST_F(TLSInitTest, APolicyThatFailsPublishesNoContext) {
    TLSConfig config = material().serverConfig();
    config.addVerifyPeers("Check.Valid=2,=broken");
    N2::Net2* net = nullptr;
    REQUIRE_FRESH_TLS_NET2(net, config);
    N2::SSLContextRef unconfigured = net->currentSslContext.get();
    takeCapturedTraceEvents();
    EXPECT_EQ(thrownErrorCode([&] { net->initTLS(Stage::Listen); }), error_code_tls_error);
    EXPECT_EQ(eventsOfType("Net2TLSInitError").size(), 1u);
    EXPECT_EQ(net->currentSslContext.get().getPtr(), unconfigured.getPtr());
    EXPECT_FALSE(net->tlsPolicy);
    EXPECT_EQ(net->tlsStage, Stage::Uninitialized);
}

} // namespace
