// One ECDSA signature and its check (P-256, SHA-256) through PrivateKey::sign and
// PublicKey::verify, against the same EVP calls made directly on the same keys: a
// digest context per operation, the length query, the signature into caller memory.
// The wrapper's cost is the arena, the shared handle and the status checks.
#include "BenchRatio.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "flow/Arena.h"
#include "flow/MkCert.h"
#include "flow/PKey.h"

namespace {

const std::string& message() {
    static const std::string text(256, 'm');
    return text;
}

struct Keys {
    PrivateKey privateKey = mkcert::makeEcP256();
    PublicKey publicKey = privateKey.toPublic();
};

Keys& keys() {
    static Keys k;
    return k;
}

void BM_SignVerify_Flow(benchmark::State& state) {
    const PrivateKey& priv = keys().privateKey;
    const PublicKey& pub = keys().publicKey;
    StringRef data(message());
    const EVP_MD& md = *EVP_sha256();
    for (auto _ : state) {
        Arena arena;
        StringRef signature = priv.sign(arena, data, md);
        if (!pub.verify(data, signature, md))
            abort();
    }
}
BENCHMARK(BM_SignVerify_Flow);

void BM_SignVerify_DirectEvp(benchmark::State& state) {
    EVP_PKEY* priv = keys().privateKey.nativeHandle();
    EVP_PKEY* pub = keys().publicKey.nativeHandle();
    const std::string& data = message();
    const EVP_MD* md = EVP_sha256();
    std::vector<unsigned char> signature;
    for (auto _ : state) {
        EVP_MD_CTX* sctx = EVP_MD_CTX_new();
        size_t len = 0;
        if (EVP_DigestSignInit(sctx, nullptr, md, nullptr, priv) != 1 ||
            EVP_DigestSignUpdate(sctx, data.data(), data.size()) != 1 ||
            EVP_DigestSignFinal(sctx, nullptr, &len) != 1)
            abort();
        signature.resize(len);
        if (EVP_DigestSignFinal(sctx, signature.data(), &len) != 1)
            abort();
        EVP_MD_CTX_free(sctx);

        EVP_MD_CTX* vctx = EVP_MD_CTX_new();
        if (EVP_DigestVerifyInit(vctx, nullptr, md, nullptr, pub) != 1 ||
            EVP_DigestVerifyUpdate(vctx, data.data(), data.size()) != 1 ||
            EVP_DigestVerifyFinal(vctx, signature.data(), len) != 1)
            abort();
        EVP_MD_CTX_free(vctx);
    }
}
BENCHMARK(BM_SignVerify_DirectEvp);

flowbench::Ratio signVerifyRatio("PrivateKey::sign + PublicKey::verify vs direct EVP (P-256)",
                                 "BM_SignVerify_Flow",
                                 "BM_SignVerify_DirectEvp",
                                 0.95);

} // namespace

FLOW_BENCH_MAIN()
