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

    // Appended to a policy that already holds a rule: the text's rules are
    // added, or every rule is removed and tls_error raised.
    LoadedTLSConfig loaded;
    loaded.verifyPeers = { "CN=a" };
    Reference<TLSPolicy> policy = makeReference<TLSPolicy>(loaded, nullptr);
    try {
        policy->set_verify_peers({ text });
        if (policy->rules.size() < 2)
            abort(); // a string always gives at least one rule
        (void)policy->toString();
    } catch (const Error& e) {
        if (e.code() != error_code_tls_error || !policy->rules.empty())
            abort();
    }
    return 0;
}
