// Verify-peers rule strings come from configuration and the environment. Any
// text given to TLSPolicy::Rule must parse or throw std::runtime_error; given
// to a policy (split at '|'), it must build the policy or end in tls_error with
// every rule removed. Nothing else may escape, and a parsed rule must print.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "flow/Error.h"
#include "flow/TLSConfig.h"
#include "flow/Trace.h"
#include "flow/TraceLog.h"

// Refused texts trace events; with no trace file open the log keeps the first
// megabyte of them, each of which looks like a leak to libFuzzer until that
// store is full. Fill it once up front.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string padding(200, 'p');
    for (int i = 0; i < 100000 && g_traceLog.getPreopenOverflowCount() == 0; i++)
        TraceEvent("TLSPolicyRuleFuzzWarmUp").detail("Padding", padding);
    if (g_traceLog.getPreopenOverflowCount() == 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        TLSPolicy::Rule rule(text);
        (void)rule.toString();
    } catch (const std::runtime_error&) {
    }

    LoadedTLSConfig loaded;
    loaded.verifyPeers = { text };
    TLSPolicy* policy = nullptr;
    try {
        policy = new TLSPolicy(loaded, nullptr);
    } catch (const Error& e) {
        if (e.code() != error_code_tls_error)
            abort();
    }
    if (policy != nullptr) {
        if (policy->rules.empty())
            abort(); // a string always gives at least one rule
        (void)policy->toString();
        // A failed string removes every rule, also those parsed before it.
        try {
            policy->set_verify_peers({ "CN=a", text, "X.CN=a" });
            abort();
        } catch (const Error& e) {
            if (e.code() != error_code_tls_error || !policy->rules.empty())
                abort();
        }
        policy->delref();
    }
    return 0;
}
