// Writes the seed corpora of the BinaryReader and ArenaReader fuzz targets:
// BinaryWriter outputs behind the scripts that read them back.
// Usage: fuzz_seeds <directory holding BinaryReader/ and ArenaReader/>

#include <cstdio>
#include <string>
#include <vector>

#include "SerializeFuzzScript.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the input layout that Script parses: a length byte, the ops, then the payload. Three ops
// and a 20-byte payload give 24 bytes. Script takes the length byte modulo 33, so a seed stays
// exact only with 32 ops or fewer.
Bytes seed(const Bytes& ops, StringRef payload) {
    Bytes out{ static_cast<uint8_t>(ops.size()) };
    out.insert(out.end(), ops.begin(), ops.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Writes the whole vector in binary mode, and exits with status 1 after printing the path's error
// on a failed open or a short write.
void writeFile(const std::string& path, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(f);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    using namespace fuzz;
    std::vector<Bytes> seeds;

    {
        // IncludeVersion writes the version prefix that the reader expects first. The values
        // follow in the same order the script reads them back.
        BinaryWriter w(IncludeVersion());
        w << uint8_t(7) << int16_t(-3) << int32_t(100000) << int64_t(-5) << 2.5 << true;
        seeds.push_back(seed({ OpU8, OpI16, OpI32, OpI64, OpDouble, OpBool }, w.toStringRef()));
    }
    {
        BinaryWriter w(IncludeVersion());
        w << std::vector<int32_t>{ 1, 2, 3 } << std::vector<int64_t>{ -1, 1LL << 40 } << std::string("hello");
        seeds.push_back(seed({ OpVectorI32, OpVectorI64, OpString }, w.toStringRef()));
    }
    {
        BinaryWriter w(IncludeVersion());
        Bytes ops;
        // Values on both sides of small magnitudes, such as 63 and 64 or -1 and -65, and the int32
        // extremes, each read by one OpCompressed32.
        for (int64_t v : { 0LL, -1LL, 63LL, 64LL, -65LL, 8192LL, (1LL << 31) - 1, -(1LL << 31) }) {
            w << CompressedInt<int32_t>(static_cast<int32_t>(v));
            ops.push_back(OpCompressed32);
        }
        // The int64 extremes and large powers of two, each read by one OpCompressed64.
        for (int64_t v : { INT64_MAX, INT64_MIN, int64_t(1) << 56, -(int64_t(1) << 49) }) {
            w << CompressedInt<int64_t>(v);
            ops.push_back(OpCompressed64);
        }
        seeds.push_back(seed(ops, w.toStringRef()));
    }
    {
        BinaryWriter w(IncludeVersion());
        std::vector<std::string> strings{ "a", "", "bcd" };
        w << strings << strings;
        // The same vector is written twice so that it is read once as VectorRef<StringRef> and
        // once as std::vector<std::string>. The third op, 13 | (4 << 4) = 77, reduces to OpBytes
        // modulo 16, and 77 >> 4 = 4 asks readBytes for 4 bytes.
        seeds.push_back(seed({ OpStringRefs, OpStrings, static_cast<uint8_t>(OpBytes | (4 << 4)) }, w.toStringRef()));
    }
    {
        // A flagged prefix, then a flat buffer: root table with one u32 member.
        BinaryWriter w(IncludeVersion(ProtocolVersion(currentProtocolVersion().versionWithFlags() |
                                                       ProtocolVersion::objectSerializerFlag)));
        // The script's op byte is also the identifier the header check expects.
        w << uint32_t(16) << uint32_t(OpObjectRoot);
        // The 24-byte flat buffer holds the vtable at bytes 0 to 5, the table's signed offset 8 at
        // byte 8 (8 - 8 leads back to the vtable at 0), and the member 77 at byte 12, four bytes
        // into the table.
        Bytes flat(24, 0);
        uint16_t vtable[3] = { 6, 8, 4 };
        memcpy(flat.data(), vtable, sizeof(vtable));
        int32_t soffset = 8;
        memcpy(flat.data() + 8, &soffset, 4);
        uint32_t value = 77;
        memcpy(flat.data() + 12, &value, 4);
        w.serializeBytes(flat.data(), static_cast<int>(flat.size()));
        seeds.push_back(seed({ OpObjectRoot }, w.toStringRef()));
    }
    {
        // Identified values: flat buffers behind a flagged prefix, and the
        // binary form behind a plain one.
        ProtocolVersion flagged = currentProtocolVersion();
        // Adding the flag makes ObjectWriter produce a flat buffer, so OpIdentified reads through
        // the object reader. The BinaryWriter seed below gives the same records in binary form, so
        // one op covers both paths.
        flagged.addObjectSerializerFlag();
        std::vector<IdentifiedRecord> records(3, IdentifiedRecord{ 1 });
        ObjectWriter objectWriter(IncludeVersion(flagged));
        objectWriter.serialize(records);
        seeds.push_back(seed({ OpIdentified }, objectWriter.toString()));
        BinaryWriter w(IncludeVersion());
        w << records;
        seeds.push_back(seed({ OpIdentified }, w.toStringRef()));
    }
    {
        // A payload holding only the version prefix: an empty script, and a script whose OpI64
        // asks for 8 bytes that are not there.
        BinaryWriter w(IncludeVersion());
        seeds.push_back(seed({}, w.toStringRef()));
        seeds.push_back(seed({ OpI64 }, w.toStringRef()));
    }

    // Both targets receive the same seed list under the same names; each target directory must
    // already exist.
    for (const char* target : { "BinaryReader", "ArenaReader" })
        for (size_t i = 0; i < seeds.size(); ++i)
            writeFile(std::string(argv[1]) + "/" + target + "/seed-" + std::to_string(i), seeds[i]);
    return 0;
}
