/*
 * Wraps OpenSSL keys as shared EVP_PKEY handles: public and private keys are read from PEM or DER
 * text, checked to be RSA or EC, and written back out into caller-supplied arenas, while private
 * keys sign and both kinds verify. Every failure goes through one tracing helper that logs the
 * oldest OpenSSL error, empties the thread's error queue and throws a flow Error carrying a
 * decode, encode or signature code. Decoding never asks for a pass phrase, and private-key output
 * is placed in wiped-on-release arena memory.
 */
#include "flow/PKey.h"

#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "flow/Error.h"
#include "flow/Trace.h"

namespace {

// Deleter for the unique_ptr below, so a memory BIO is freed on every early throw.
struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Deleter for the digest context, so each sign or verify path frees it on every early throw.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The shared_ptr takes EVP_PKEY_free as its deleter, so every holder of a copy shares one key,
// which the last of them frees.
std::shared_ptr<EVP_PKEY> adoptKey(EVP_PKEY* key) {
    return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
}

// Traces `type` with the oldest queued OpenSSL error, then empties the queue: the queue
// is per thread, and an entry left behind would be read as the cause of some later,
// unrelated failure on this thread (an SSL_get_error after a clean handshake, say).
[[noreturn]] void traceAndThrow(const char* type, Error err) {
    {
        // The inner scope ends the event before the queue is cleared and the error is thrown.
        TraceEvent evt(SevWarnAlways, type);
        evt.suppressFor(10.0, true);
        // Zero means the queue was already empty, and the event then carries no OpenSSL detail.
        unsigned long code = ERR_get_error();
        if (code != 0) {
            char text[256];
            // ERR_error_string_n truncates to the 256-byte buffer, terminator included.
            ERR_error_string_n(code, text, sizeof(text));
            evt.detail("OpenSSLError", std::string(text));
        }
    }
    ERR_clear_error();
    throw err;
}

[[noreturn]] void traceAndThrowDecode(const char* type) {
    traceAndThrow(type, Error(error_code_pkey_decode_error));
}
[[noreturn]] void traceAndThrowEncode(const char* type) {
    traceAndThrow(type, Error(error_code_pkey_encode_error));
}
[[noreturn]] void traceAndThrowDsa(const char* type) {
    traceAndThrow(type, Error(error_code_digital_signature_ops_error));
}

// Any key type other than RSA or EC maps to UNSUPPORTED, which holdSupported refuses.
PKeyAlgorithm algorithmOf(EVP_PKEY* key) {
    ASSERT(key != nullptr);
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return PKeyAlgorithm::RSA;
    case EVP_PKEY_EC:
        return PKeyAlgorithm::EC;
    default:
        return PKeyAlgorithm::UNSUPPORTED;
    }
}

// Takes ownership of a freshly read key; refuses the algorithms this system cannot hold.
std::shared_ptr<EVP_PKEY> holdSupported(EVP_PKEY* raw) {
    // Adopted before the check, so the throw below still frees the refused key.
    auto key = adoptKey(raw);
    if (algorithmOf(key.get()) == PKeyAlgorithm::UNSUPPORTED) {
        {
            TraceEvent evt(SevWarnAlways, "UnsupportedPKeyAlgorithm");
            evt.suppressFor(10.0, true);
            // OBJ_nid2sn gives null for an identifier it has no short name for, hence the
            // fallback.
            const char* name = OBJ_nid2sn(EVP_PKEY_get_base_id(key.get()));
            evt.detail("Algorithm", std::string(name ? name : "UNDEF"));
        }
        ERR_clear_error();
        throw Error(error_code_pkey_decode_error);
    }
    return key;
}

// Never asks for a pass phrase: without it OpenSSL would prompt on the controlling
// terminal and block the calling thread. An encrypted key then fails to read.
int refusePassword(char*, int, int, void*) {
    return 0;
}

// Copies the memory buffer's contents into `arena`. Secret texts go to wiped-on-release memory.
StringRef copyBio(Arena& arena, BIO* bio, IsSecureMem secure) {
    char* data = nullptr;
    // data points into the BIO's own buffer and is not a copy, so it must be copied before the BIO
    // is freed.
    long len = BIO_get_mem_data(bio, &data);
    ASSERT(len > 0);
    ASSERT(len < INT_MAX);
    // The arena's placement new puts the bytes in secure memory when `secure` is True.
    uint8_t* out = new (arena, secure) uint8_t[len];
    memcpy(out, data, static_cast<size_t>(len));
    return StringRef(out, static_cast<int>(len));
}

// The BIO reads straight from `bytes` without copying, so each caller frees it before the
// StringRef's storage can go.
BIO* readOnlyBio(StringRef bytes) {
    return BIO_new_mem_buf(bytes.begin(), bytes.size());
}

} // namespace

StringRef pkeyAlgorithmName(PKeyAlgorithm alg) {
    switch (alg) {
    case PKeyAlgorithm::RSA:
        return "RSA"_sr;
    case PKeyAlgorithm::EC:
        return "EC"_sr;
    default:
        return "UNSUPPORTED"_sr;
    }
}

StringRef doWritePublicKeyPem(Arena& arena, EVP_PKEY* key) {
    ASSERT(key != nullptr);
    // A writable memory BIO grows as the PEM text is written into it.
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem)
        traceAndThrowEncode("PublicKeyPemWriteInitError");
    if (PEM_write_bio_PUBKEY(mem.get(), key) != 1)
        traceAndThrowEncode("PublicKeyPemWrite");
    return copyBio(arena, mem.get(), IsSecureMem::False);
}

StringRef doWritePublicKeyDer(Arena& arena, EVP_PKEY* key) {
    ASSERT(key != nullptr);
    // Two passes: a null output asks only for the length, and the second call fills `buf` and
    // advances `cursor`.
    int len = i2d_PUBKEY(key, nullptr);
    ASSERT(len > 0);
    ASSERT(len < INT_MAX);
    // Public key bytes need no wiping, so ordinary arena memory is used.
    uint8_t* buf = new (arena) uint8_t[len];
    uint8_t* cursor = buf;
    len = i2d_PUBKEY(key, &cursor);
    // A second call that writes nothing would otherwise hand out a negative length.
    ASSERT(len > 0);
    return StringRef(buf, len);
}

// A rejected signature returns false; only a failure to set up or feed the digest throws.
bool doVerifyStringSignature(StringRef data, StringRef signature, const EVP_MD& digest, EVP_PKEY* key) {
    ASSERT(key != nullptr);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx)
        traceAndThrowDsa("PKeyVerifyInitFail");
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, &digest, nullptr, key) != 1)
        traceAndThrowDsa("PKeyVerifyInitFail");
    if (EVP_DigestVerifyUpdate(ctx.get(), data.begin(), static_cast<size_t>(data.size())) != 1)
        traceAndThrowDsa("PKeyVerifyUpdateFail");
    // Only 1 means valid: 0 for a mismatch and negative values for malformed signatures all become
    // false.
    bool ok = EVP_DigestVerifyFinal(ctx.get(), signature.begin(), static_cast<size_t>(signature.size())) == 1;
    if (!ok)
        ERR_clear_error(); // a rejected signature is an answer, not an error to leave queued
    return ok;
}

// ---------------------------------------------------------------------------------------
// PublicKey

PublicKey::PublicKey(PemEncoded, StringRef pem) {
    ASSERT(!pem.empty());
    BioPtr mem(readOnlyBio(pem));
    if (!mem)
        traceAndThrowDecode("PemMemBioInitError");
    // Reads a "PUBLIC KEY" (SubjectPublicKeyInfo) block; passing refusePassword keeps OpenSSL from
    // prompting.
    EVP_PKEY* key = PEM_read_bio_PUBKEY(mem.get(), nullptr, &refusePassword, nullptr);
    if (!key)
        traceAndThrowDecode("PemReadPublicKeyError");
    ptr = holdSupported(key);
}

PublicKey::PublicKey(DerEncoded, StringRef der) {
    ASSERT(!der.empty());
    const uint8_t* cursor = der.begin();
    // The cursor is advanced past the parsed structure; d2i takes a copy's address so `der` itself
    // is left unchanged.
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, der.size());
    if (!key)
        traceAndThrowDecode("DerReadPublicKeyError");
    ptr = holdSupported(key);
}

PKeyAlgorithm PublicKey::algorithm() const {
    return algorithmOf(ptr.get());
}

StringRef PublicKey::writePem(Arena& arena) const {
    return doWritePublicKeyPem(arena, ptr.get());
}

StringRef PublicKey::writeDer(Arena& arena) const {
    return doWritePublicKeyDer(arena, ptr.get());
}

bool PublicKey::verify(StringRef data, StringRef signature, const EVP_MD& digest) const {
    return doVerifyStringSignature(data, signature, digest, ptr.get());
}

// ---------------------------------------------------------------------------------------
// PrivateKey

PrivateKey::PrivateKey(PemEncoded, StringRef pem) {
    ASSERT(!pem.empty());
    BioPtr mem(readOnlyBio(pem));
    if (!mem)
        traceAndThrowDecode("PrivateKeyDecodeInitError");
    // An encrypted PEM block fails here, because refusePassword supplies an empty pass phrase.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(mem.get(), nullptr, &refusePassword, nullptr);
    if (!key)
        traceAndThrowDecode("PemReadPrivateKeyError");
    ptr = holdSupported(key);
}

PrivateKey::PrivateKey(DerEncoded, StringRef der) {
    ASSERT(!der.empty());
    const uint8_t* cursor = der.begin();
    // d2i_AutoPrivateKey works out the key type from the DER itself.
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &cursor, der.size());
    if (!key)
        traceAndThrowDecode("DerReadPrivateKeyError");
    ptr = holdSupported(key);
}

PKeyAlgorithm PrivateKey::algorithm() const {
    return algorithmOf(ptr.get());
}

StringRef PrivateKey::writePem(Arena& arena, StringRef password) const {
    ASSERT(ptr != nullptr);
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem)
        traceAndThrowEncode("PrivateKeyPemWriteInitError");
    // An empty password writes the key unencrypted; any other password becomes the pass phrase for
    // AES-256-CBC encryption.
    if (password.empty()) {
        if (PEM_write_bio_PrivateKey(mem.get(), ptr.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            traceAndThrowEncode("PrivateKeyDerPemWrite");
    } else {
        if (PEM_write_bio_PrivateKey(mem.get(),
                                     ptr.get(),
                                     EVP_aes_256_cbc(),
                                     password.begin(),
                                     password.size(),
                                     nullptr,
                                     nullptr) != 1)
            traceAndThrowEncode("PrivateKeyPemWithPasswordWrite");
    }
    // The text is copied into secure memory first, so the wipe below cannot touch what is
    // returned.
    StringRef text = copyBio(arena, mem.get(), IsSecureMem::True);
    // The memory buffer held the plain key too; wipe it before OpenSSL frees it.
    char* data = nullptr;
    long len = BIO_get_mem_data(mem.get(), &data);
    if (data && len > 0)
        OPENSSL_cleanse(data, static_cast<size_t>(len));
    return text;
}

StringRef PrivateKey::writeDer(Arena& arena) const {
    ASSERT(ptr != nullptr);
    // Same two-pass sizing as the public DER write, with the output placed in secure memory.
    int len = i2d_PrivateKey(ptr.get(), nullptr);
    ASSERT(len > 0);
    ASSERT(len < INT_MAX);
    uint8_t* buf = new (arena, IsSecureMem::True) uint8_t[len];
    uint8_t* cursor = buf;
    len = i2d_PrivateKey(ptr.get(), &cursor);
    ASSERT(len > 0);
    return StringRef(buf, len);
}

StringRef PrivateKey::writePublicKeyPem(Arena& arena) const {
    return doWritePublicKeyPem(arena, ptr.get());
}

StringRef PrivateKey::writePublicKeyDer(Arena& arena) const {
    return doWritePublicKeyDer(arena, ptr.get());
}

StringRef PrivateKey::sign(Arena& arena, StringRef data, const EVP_MD& digest) const {
    ASSERT(ptr != nullptr);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx)
        traceAndThrowDsa("PKeySignInitError");
    if (EVP_DigestSignInit(ctx.get(), nullptr, &digest, nullptr, ptr.get()) != 1)
        traceAndThrowDsa("PKeySignInitError");
    if (EVP_DigestSignUpdate(ctx.get(), data.begin(), static_cast<size_t>(data.size())) != 1)
        traceAndThrowDsa("PKeySignUpdateError");
    size_t len = 0;
    // The first call with a null buffer gives an upper bound; the second call stores the actual
    // length in `len`. An ECDSA signature in DER may come out shorter (for example 70 bytes
    // against a bound of 72), so the returned StringRef uses the updated `len`.
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
        traceAndThrowDsa("PKeySignFinalGetLengthError");
    ASSERT(len < static_cast<size_t>(INT_MAX));
    uint8_t* out = new (arena) uint8_t[len];
    if (EVP_DigestSignFinal(ctx.get(), out, &len) != 1)
        traceAndThrowDsa("SignTokenFinalError");
    return StringRef(out, static_cast<int>(len));
}

bool PrivateKey::verify(StringRef data, StringRef signature, const EVP_MD& digest) const {
    return doVerifyStringSignature(data, signature, digest, ptr.get());
}

PublicKey PrivateKey::toPublic() const {
    // The scratch arena frees the DER bytes after the PublicKey constructor has parsed them into a
    // new EVP_PKEY of its own.
    Arena scratch;
    return PublicKey(DerEncoded{}, writePublicKeyDer(scratch));
}
