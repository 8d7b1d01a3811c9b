#pragma once

// The input of the binary-reader fuzz targets: byte 0 gives the script length
// k (0-32), the next k bytes are read operations, and the rest is what the
// reader reads (an 8-byte version prefix, then values). The seeds in
// fuzz/corpus are BinaryWriter outputs behind scripts that read them back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "flow/Error.h"
#include "flow/Knobs.h"
#include "flow/Trace.h"
#include "flow/serialize.h"

#include "QuietTraceLog.h"

namespace fuzz {

enum Op : uint8_t {
    OpU8,
    OpI16,
    OpI32,
    OpI64,
    OpDouble,
    OpBool,
    OpVectorI32,
    OpVectorI64,
    OpString,
    OpCompressed32,
    OpCompressed64,
    OpStringRefs,
    OpStrings,
    OpBytes, // readBytes(op >> 4)
    OpObjectRoot, // header check with identifier op, then the root link and vtable
    OpIdentified, // a vector of an identified table: a flat-buffer root when flagged
    OpCount = 16,
};

struct Script {
    std::vector<uint8_t> ops;
    const uint8_t* payload = nullptr;
    int payloadLength = 0;

    Script(const uint8_t* data, size_t size) {
        if (size == 0)
            return;
        size_t k = std::min<size_t>(data[0] % 33, size - 1);
        ops.assign(data + 1, data + 1 + k);
        payload = data + 1 + k;
        payloadLength = static_cast<int>(std::min<size_t>(size - 1 - k, 1 << 20));
    }
};

// A table with a file identifier: read through the object reader when the
// prefix is flagged, in the binary form otherwise.
struct IdentifiedRecord {
    static constexpr FileIdentifier file_identifier = 2340487;
    int32_t field = 0;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(field);
    }
};

// Reads what one script operation says; what it read is folded into the
// returned checksum, so that nothing is optimised away and two readers of the
// same bytes can be compared.
template <class Reader>
uint64_t runOp(Reader& reader, uint8_t op) {
    uint64_t sum = 0;
    switch (op % OpCount) {
    case OpU8: { uint8_t v; reader >> v; sum += v; break; }
    case OpI16: { int16_t v; reader >> v; sum += v; break; }
    case OpI32: { int32_t v; reader >> v; sum += v; break; }
    case OpI64: { int64_t v; reader >> v; sum += v; break; }
    case OpDouble: { double v; reader >> v; sum += v == v; break; }
    case OpBool: { bool v; reader >> v; sum += v; break; }
    case OpVectorI32: { std::vector<int32_t> v; reader >> v; for (auto x : v) sum += x; break; }
    case OpVectorI64: { std::vector<int64_t> v; reader >> v; for (auto x : v) sum += x; break; }
    case OpString: { std::string v; reader >> v; sum += v.size(); break; }
    case OpCompressed32: { CompressedInt<int32_t> v; reader >> v; sum += v.value; break; }
    case OpCompressed64: { CompressedInt<int64_t> v; reader >> v; sum += v.value; break; }
    case OpStringRefs: {
        VectorRef<StringRef> v;
        reader >> v;
        for (auto& s : v)
            sum += s.size() ? s[s.size() - 1] : 0;
        break;
    }
    case OpStrings: { std::vector<std::string> v; reader >> v; sum += v.size(); break; }
    case OpBytes: { const uint8_t* p = reader.readBytes(op >> 4); sum += (op >> 4) ? p[(op >> 4) - 1] : 0; break; }
    case OpObjectRoot: {
        auto& object = reader.objectReader();
        if (!object)
            break;
        object->checkHeader(op);
        const uint8_t* table = object->followLink(object->dataPosition());
        const uint8_t* vtable = object->vtableOf(table);
        sum += object->template read<uint16_t>(vtable);
        break;
    }
    case OpIdentified: {
        std::vector<IdentifiedRecord> v;
        reader >> v;
        for (auto& r : v)
            sum += r.field;
        break;
    }
    default: break;
    }
    return sum;
}

// True when `op` reads no binary bytes: it reads through the object reader
// that a flagged prefix engaged (the types with a file identifier), or looks
// at the object reader alone.
template <class Reader>
bool readsNoBinaryBytes(Reader& reader, uint8_t op) {
    switch (op % OpCount) {
    case OpObjectRoot: return true;
    case OpStringRefs: return HasFileIdentifier<VectorRef<StringRef>>::value && reader.objectReader().has_value();
    case OpIdentified:
        return HasFileIdentifier<std::vector<IdentifiedRecord>>::value && reader.objectReader().has_value();
    default: return false;
    }
}

// Reads as the script says; the checksum of every operation.
template <class Reader>
uint64_t runScript(Reader& reader, const std::vector<uint8_t>& ops) {
    uint64_t sum = 0;
    for (uint8_t op : ops)
        sum += runOp(reader, op);
    return sum;
}

// The oracle: a read gives a value or one of `allowed`, nothing else.
inline void expectAllowed(const Error& e, std::initializer_list<int> allowed) {
    for (int code : allowed)
        if (e.code() == code)
            return;
    fprintf(stderr, "unexpected error %d (%s)\n", e.code(), e.name());
    abort();
}

} // namespace fuzz
