// flow-test-label: cross-thread
// Keys are shared between threads (handshake workers sign and verify with the one
// configured key): copies and uses on several threads at once, and certificate
// generation on each thread with its own random source.
#include "flow/PKey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "flow/Arena.h"
#include "flow/MkCert.h"

namespace {

TEST(PKeyThreads, OneKeySignsAndVerifiesOnSeveralThreadsAtOnce) {
    PrivateKey key = mkcert::makeEcP256();
    PublicKey pub = key.toPublic();
    std::atomic<int> failures{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([key, &pub, &failures, t] {
            for (int i = 0; i < 50; i++) {
                PrivateKey copy = key; // counts change on every thread at once
                Arena arena;
                std::string data = "thread " + std::to_string(t) + " message " + std::to_string(i);
                StringRef signature = copy.sign(arena, StringRef(data), *EVP_sha256());
                if (!pub.verify(StringRef(data), signature, *EVP_sha256()))
                    failures.fetch_add(1, std::memory_order_relaxed); // a count; read after join
                data[0] ^= 1;
                if (pub.verify(StringRef(data), signature, *EVP_sha256()))
                    failures.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(std::memory_order_relaxed), 0);
}

TEST(PKeyThreads, ChainsAreMadeOnSeveralThreadsAtOnce) {
    std::vector<std::string> leaves(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&leaves, t] {
            Arena arena;
            auto chain = mkcert::makeCertChain(arena, 3, mkcert::ESide::Server);
            leaves[t] = chain[0].certPem.toString();
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const std::string& leaf : leaves) {
        Arena arena;
        EXPECT_NE(mkcert::readX509CertPem(StringRef(leaf)), nullptr);
    }
}

} // namespace
