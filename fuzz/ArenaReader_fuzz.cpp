// ArenaReader over bytes an Arena owns: a version prefix, then the reads the
// input scripts. Running past the end is the "e <= end" internal error (4100),
// a bad compressed integer or flat buffer serialization_failed (1044), a bad
// prefix incompatible_protocol_version (2100); nothing else.

#include "SerializeFuzzScript.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietTraceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Script script(data, size);
    // An exact-size copy rather than arena memory, whose block would hide a
    // read past the end; the harness keeps it alive instead of the Arena.
    std::vector<uint8_t> bytes(script.payload, script.payload + script.payloadLength);
    Arena arena;
    try {
        ArenaReader reader(arena, StringRef(bytes.data(), script.payloadLength), IncludeVersion());
        fuzz::runScript(reader, script.ops);
    } catch (const Error& e) {
        fuzz::expectAllowed(e,
                            { error_code_serialization_failed,
                              error_code_incompatible_protocol_version,
                              error_code_internal_error });
    }
    return 0;
}
