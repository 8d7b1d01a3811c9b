// Writes the seed corpus of the ArenaObjectReader fuzz target: ObjectWriter
// outputs of each root type behind its selector byte, and the mutations the
// readers must survive (hostile root offsets and words, prefixes).
// Usage: fuzz_object_seeds <directory holding ArenaObjectReader/>

#include <cstdio>
#include <string>
#include <vector>

#include "../../tests/serialize/FlatBufferTypes.h"

namespace {

using namespace fbtest;
using Bytes = std::vector<uint8_t>;
using Blob = VectorRef<Void, VecSerStrategy::Blob>;

// Writes the whole vector in binary mode. A failed open or a short write prints the path's error
// and exits with status 1 instead of leaving a truncated seed.
void writeFile(const std::string& path, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(f);
}

// Puts the selector byte first, ahead of the writer output; a selector and a 10-byte object give
// an 11-byte seed.
Bytes withSelector(uint8_t selector, const Bytes& b) {
    Bytes out{ selector };
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    // The arena holds the storage of the three-element Blob, which must stay alive until
    // writeObject has serialized it below.
    Arena arena;
    // This value fills every member kind (string, vectors, optionals, bools, strings); it is also
    // the base for every mutation below.
    Untrusted u;
    u.s = "hello world";
    u.v = { 1, 2, 3, 4, 5 };
    u.o = 7;
    u.vo = { Optional<int32_t>(1), Optional<int32_t>(), Optional<int32_t>(3) };
    u.b = { true, false, true };
    u.strs = { "abc", "", "defgh" };
    Blob three;
    three.resize(arena, 3);
    // Each seed starts with the selector byte for its root type, and some selectors get two seeds
    // with different contents, such as an ErrorOr holding a value and one holding an error.
    std::vector<Bytes> seeds = {
        withSelector(0, writeObject(u, 4242)),
        withSelector(1, writeObject(WireBytes{ Bytes(16, 0xCD) }, 0x10F7)),
        withSelector(1, writeObject(WireBytes{ Bytes(17, 0xAB) }, 0x10F7)),
        withSelector(2, writeObject(ErrorOr<Int>(Int{ 7 }), file_identifier_for<ErrorOr<Int>>::value)),
        withSelector(2, writeObject(ErrorOr<Int>(Error(1202)), file_identifier_for<ErrorOr<Int>>::value)),
        withSelector(3, writeObject(Optional<Int>(Int{ 7 }), file_identifier_for<Optional<Int>>::value)),
        withSelector(4, writeObject(TestVariant(Nested2{ 1, { "abc", "def" }, 2 }), 4242)),
        withSelector(4, writeObject(TestVariant(1.0), 4242)),
        withSelector(5, writeObject(X<Y2>{ 1, { 2, int32_t(4) }, 3 }, 4242)),
        withSelector(6, writeObject(std::vector<Blob>{ three, Blob() }, 4242)),
        withSelector(7,
                     writeObject(std::vector<Y1Set>{ Y1Set{ Y1{ 1 }, Y1{ 2 } }, Y1Set{} },
                                 file_identifier_for<std::vector<Y1Set>>::value)),
    };
    // The mutation set on the table of every member kind.
    const Bytes base = writeObject(u, 4242);
    // The first four bytes are overwritten with hostile root words: near the top of the 32-bit
    // range, all ones, exactly the buffer length, and three bytes less than that.
    for (uint32_t root : { 0x7FFFFFF0u, 0xFFFFFFFFu, static_cast<uint32_t>(base.size()),
                           static_cast<uint32_t>(base.size() - 3) }) {
        Bytes m = base;
        memcpy(m.data(), &root, 4);
        seeds.push_back(withSelector(0, m));
    }
    // Truncated copies of the base: empty, 7 bytes, 8 bytes and half its length.
    for (size_t n : { size_t(0), size_t(7), size_t(8), base.size() / 2 })
        seeds.push_back(withSelector(0, Bytes(base.begin(), base.begin() + static_cast<ptrdiff_t>(n))));
    const uint32_t words[] = { 0, 1, 0xFFFFFFFF, 0x7FFFFFF0, 0x80000000, 0xFFFFFFF0, 0x10000 };
    // Starting at byte 8, every twelfth offset gets a word that cycles by at / 12 modulo 7. Offset
    // 8 gets 0, 20 gets 1, and 32 gets 0xFFFFFFFF. The loop stops before a write would pass the
    // end.
    for (size_t at = 8; at + 4 <= base.size(); at += 12) {
        Bytes m = base;
        uint32_t w = words[(at / 12) % 7];
        memcpy(m.data() + at, &w, 4);
        seeds.push_back(withSelector(0, m));
    }
    // Seeds are named seed-0, seed-1, and so on in list order. fopen does not create directories,
    // so ArenaObjectReader/ must already exist.
    for (size_t i = 0; i < seeds.size(); ++i)
        writeFile(std::string(argv[1]) + "/ArenaObjectReader/seed-" + std::to_string(i), seeds[i]);
    return 0;
}
