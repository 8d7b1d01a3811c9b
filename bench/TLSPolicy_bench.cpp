// The verify callbacks of one handshake (one call per certificate of a
// three-certificate chain) with 1, 10 and 100 rules, the last one matching,
// against OpenSSL's own X509_verify_cert of the same chain. Both run the
// library directly; the policy is called through its normal member function.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "BenchRatio.h"
#include "flow/Arena.h"
#include "flow/MkCert.h"
#include "flow/TLSConfig.h"
#include "flow/network.h"

namespace {

// The verify callback runs while a network exists, which is what turns trace
// events below MIN_TRACE_SEVERITY off at once (the success event is SevDebug).
// Nothing here runs the network; the calls come as from a handshake thread.
class IdleNetwork final : public INetwork {
public:
    double now() const override { return 0; }
    double timer() override { return 0; }
    double timer_monotonic() override { return 0; }
    Future<Void> delay(double, TaskPriority) override { return Never(); }
    Future<Void> yield(TaskPriority) override { return Void(); }
    bool check_yield(TaskPriority) override { return false; }
    TaskPriority getCurrentTask() const override { return TaskPriority::Min; }
    void setCurrentTask(TaskPriority) override {}
    void* global(int) const override { return nullptr; }
    void setGlobal(size_t, void*) override {}
    void stop() override {}
    void addStopCallback(std::function<void()>) override {}
    bool isSimulated() const override { return false; }
    bool isOnMainThread() const override { return false; }
    void onMainThread(Promise<Void>&&, TaskPriority) override {}
    THREAD_HANDLE startThread(void* (*)(void*), void*, int, const char*) override { abort(); }
    void run() override {}
    bool checkRunnable() override { return false; }
    const TLSConfig& getTLSConfig() const override { return tlsConfig; }
    void getDiskBytes(const std::string&, int64_t& free, int64_t& total) override { free = total = 0; }

private:
    TLSConfig tlsConfig;
};

struct Chain {
    std::shared_ptr<X509> leaf, intermediate, root;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store{ X509_STORE_new(), &X509_STORE_free };
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted{ sk_X509_new_null(),
                                                                          [](STACK_OF(X509)* s) { sk_X509_free(s); } };
    std::string leafCommonName;

    Chain() {
        Arena arena;
        auto chain = mkcert::makeCertChain(arena, 3, mkcert::ESide::Client);
        leaf = mkcert::readX509CertPem(chain[0].certPem);
        intermediate = mkcert::readX509CertPem(chain[1].certPem);
        root = mkcert::readX509CertPem(chain[2].certPem);
        X509_STORE_add_cert(store.get(), root.get());
        sk_X509_push(untrusted.get(), intermediate.get());
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(leaf.get()), NID_commonName, cn, sizeof(cn));
        leafCommonName = cn;
    }

    // A store context over the chain, verified once so that it holds the
    // chain, as it does while the TLS library calls the verify callback.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verifiedContext() const {
        std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                           &X509_STORE_CTX_free);
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get());
        if (X509_verify_cert(ctx.get()) != 1)
            abort();
        return ctx;
    }
};

const Chain& chain() {
    static Chain* c = new Chain();
    return *c;
}

void BM_PolicyVerifyCallbacks(benchmark::State& state) {
    const Chain& c = chain();
    LoadedTLSConfig loaded;
    std::string rules;
    for (int i = 0; i + 1 < state.range(0); ++i)
        rules += "CN=nobody" + std::to_string(i) + "|";
    rules += "CN=" + c.leafCommonName;
    loaded.verifyPeers = { rules };
    TLSPolicy policy(loaded, nullptr);
    auto ctx = c.verifiedContext();
    NetworkAddress peer;
    for (auto _ : state) {
        bool ok = true;
        for (int depth = 0; depth < 3; ++depth)
            ok = policy.verify_peer(true, ctx.get(), peer) && ok;
        if (!ok)
            state.SkipWithError("rejected");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_PolicyVerifyCallbacks)->Arg(1)->Arg(10)->Arg(100);

void BM_X509VerifyCert(benchmark::State& state) {
    const Chain& c = chain();
    for (auto _ : state) {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, c.store.get(), c.leaf.get(), c.untrusted.get());
        int ok = X509_verify_cert(ctx);
        benchmark::DoNotOptimize(ok);
        X509_STORE_CTX_free(ctx);
    }
}
BENCHMARK(BM_X509VerifyCert);

// The goal is on 10 rules: the callbacks take at most a tenth of the chain
// verification.
flowbench::Ratio r1("verify callbacks, 1 rule vs X509_verify_cert", "BM_PolicyVerifyCallbacks/1", "BM_X509VerifyCert");
flowbench::Ratio r10("verify callbacks, 10 rules vs X509_verify_cert", "BM_PolicyVerifyCallbacks/10",
                     "BM_X509VerifyCert", 10.0);
flowbench::Ratio r100("verify callbacks, 100 rules vs X509_verify_cert", "BM_PolicyVerifyCallbacks/100",
                      "BM_X509VerifyCert");

} // namespace

int main(int argc, char** argv) {
    IdleNetwork network;
    g_network = &network;
    int result = flowbench::runBenchmarks(argc, argv);
    g_network = nullptr;
    return result;
}
