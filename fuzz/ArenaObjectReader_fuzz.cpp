// ArenaObjectReader over outside bytes: byte 0 picks the root type, the rest
// is the flat buffer, decoded under that type's identifier with bounds checks
// on. A malformed buffer is serialization_failed (1044); nothing else.

#include <memory>

#include "../tests/serialize/FlatBufferTypes.h"
#include "SerializeFuzzScript.h"

namespace {

using namespace fbtest;
using Blob = VectorRef<Void, VecSerStrategy::Blob>;

template <class T>
void decode(const uint8_t* data, int length, FileIdentifier id) {
    auto value = std::make_unique<T>();
    Arena arena;
    ArenaObjectReader reader(arena, data, length, AssumeVersion(currentProtocolVersion()));
    reader.deserialize(id, *value);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietTraceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // An exact-size copy, so that a read past the end is seen.
    std::vector<uint8_t> bytes(data + 1, data + size);
    const uint8_t* buffer = bytes.data();
    const int length = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
    try {
        switch (data[0] % 8) {
        case 0: decode<Untrusted>(buffer, length, 4242); break;
        case 1: decode<FixedBytes>(buffer, length, 0x10F7); break;
        case 2: decode<ErrorOr<Int>>(buffer, length, file_identifier_for<ErrorOr<Int>>::value); break;
        case 3: decode<Optional<Int>>(buffer, length, file_identifier_for<Optional<Int>>::value); break;
        case 4: decode<TestVariant>(buffer, length, 4242); break;
        case 5: decode<X<Y2>>(buffer, length, 4242); break;
        case 6: decode<std::vector<Blob>>(buffer, length, 4242); break;
        default: decode<std::vector<Y1Set>>(buffer, length, file_identifier_for<std::vector<Y1Set>>::value); break;
        }
    } catch (const Error& e) {
        fuzz::expectAllowed(e, { error_code_serialization_failed });
    }
    return 0;
}
