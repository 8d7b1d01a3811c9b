// Keys arrive from files and configuration: any non-empty bytes given to the PEM or
// DER key readers must give a key or pkey_decode_error, never another error, a crash,
// a pass-phrase prompt or a read past the input. A key that was read must write back
// and read again as the same algorithm, and leave no error queued.
//
// The first byte picks the reader; the rest is its input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "flow/Arena.h"
#include "flow/Error.h"
#include "flow/PKey.h"
#include "flow/Trace.h"
#include "flow/TraceLog.h"

namespace {

template <class Key, class Format>
void decode(StringRef input) {
    try {
        Key key(Format{}, input);
        Arena arena;
        PKeyAlgorithm algorithm = key.algorithm();
        if (algorithm == PKeyAlgorithm::UNSUPPORTED)
            abort();
        if constexpr (std::is_same_v<Key, PrivateKey>) {
            // Parsed keys can still be inconsistent; writing them may fail only as an
            // encode error.
            try {
                if (PrivateKey(DerEncoded{}, key.writeDer(arena)).algorithm() != algorithm)
                    abort();
                if (key.toPublic().algorithm() != algorithm)
                    abort();
            } catch (const Error& e) {
                if (e.code() != error_code_pkey_encode_error && e.code() != error_code_pkey_decode_error)
                    abort();
            }
        } else {
            try {
                if (PublicKey(PemEncoded{}, key.writePem(arena)).algorithm() != algorithm)
                    abort();
                key.verify("data"_sr, "sig"_sr, *EVP_sha256());
            } catch (const Error& e) {
                if (e.code() != error_code_pkey_encode_error && e.code() != error_code_pkey_decode_error &&
                    e.code() != error_code_digital_signature_ops_error)
                    abort();
            }
        }
    } catch (const Error& e) {
        if (e.code() != error_code_pkey_decode_error)
            abort();
    }
    if (ERR_peek_error() != 0)
        abort();
}

} // namespace

// Every refused input traces an event. With no trace file open the log keeps the first
// megabyte of events for the file it may open later; until that store is full each
// event looks like a leak to libFuzzer, which then runs a whole leak scan per input.
// Fill it once up front: later events are counted and dropped.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string padding(200, 'p');
    for (int i = 0; i < 100000 && g_traceLog.getPreopenOverflowCount() == 0; i++)
        TraceEvent("PKeyDecodeFuzzWarmUp").detail("Padding", padding);
    if (g_traceLog.getPreopenOverflowCount() == 0)
        abort(); // the log changed how it keeps early events; revisit this warm-up
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Empty input is a caller's bug (an internal error), not outside input.
    if (size < 2)
        return 0;
    // The fuzzer's buffer is exactly this long with a poisoned end: the readers get
    // no terminator to lean on.
    StringRef input(data + 1, static_cast<int>(size - 1));
    switch (data[0] & 3) {
    case 0:
        decode<PrivateKey, PemEncoded>(input);
        break;
    case 1:
        decode<PrivateKey, DerEncoded>(input);
        break;
    case 2:
        decode<PublicKey, PemEncoded>(input);
        break;
    default:
        decode<PublicKey, DerEncoded>(input);
        break;
    }
    return 0;
}
