// BinaryReader over bytes from outside: a version prefix, then the reads the
// input scripts. Every read gives a value or fails with serialization_failed
// (1044), or the prefix with incompatible_protocol_version (2100); a prefix
// flagged for the object serializer must not end the process either.

#include "SerializeFuzzScript.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietTraceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Script script(data, size);
    // An exact-size copy: any read past the end lands outside the allocation.
    std::vector<uint8_t> bytes(script.payload, script.payload + script.payloadLength);
    try {
        BinaryReader reader(bytes.data(), static_cast<int>(bytes.size()), IncludeVersion());
        fuzz::runScript(reader, script.ops);
    } catch (const Error& e) {
        fuzz::expectAllowed(e, { error_code_serialization_failed, error_code_incompatible_protocol_version });
    }
    return 0;
}
