/*
 * Lays out and packs the tables that map each member of a serialized object to its byte offset,
 * and gives ObjectWriter its output memory, optionally led by an 8-byte protocol version.
 * generate_vtable turns member sizes and alignments into one table, and buildVTableSet packs a
 * group of tables into one byte array with each table's offset. The writer asks
 * MemoryHelper::allocate for the whole output at once, which records data and size for toString to
 * return. The tests round-trip sample types and check that damaged buffers fail only with
 * serialization_failed.
 */
#include "flow/flat_buffers.h"

#include <atomic>
#include <cstdio>

#include "flow/ObjectSerializer.h"
#include "flow/serialize.h"

// `v` holds `n` member sizes and then `n` alignments. Entry 0 is the table's byte length, entry 1
// the object's size and entry 2+i member i's offset. Members are placed largest first, each at the
// next multiple of its alignment, and offsets start at 4. For sizes {1,1,4,8,4} with equal
// alignments, the order is 3,2,4,0,1 at 0,8,12,16,17, stored as 4,12,16,20,21, with size 18+4=22.
VTable generate_vtable(size_t n, const std::vector<unsigned>& v) {
    // With no members the table is just its length and the 4-byte base: 4 and 4.
    if (n == 0)
        return { 4, 4 };
    VTable result(n + 2, 0);
    result[0] = static_cast<uint16_t>(2 * n + 4);
    std::vector<std::pair<size_t, unsigned>> members;
    for (size_t i = 0; i < n; ++i)
        if (v[i] != 0)
            members.emplace_back(i, v[i]);
    // Stable, so members of equal size keep their declared order, which makes the layout
    // reproducible.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Every member has size 0: each keeps offset 0 and the object is only its 4-byte base.
    if (members.empty()) {
        result[1] = 4;
        return result;
    }
    uint64_t offset = 0;
    for (const auto& [i, size] : members) {
        // An alignment of 0 counts as 1, so the modulo and division below never divide by zero.
        uint64_t a = v[n + i] ? v[n + i] : 1;
        // Rounds up to the alignment: offset 17 with alignment 4 gives 20, and offset 16 stays 16.
        uint64_t d = offset % a == 0 ? offset : (offset / a + 1) * a;
        result[2 + i] = static_cast<uint16_t>(d + 4);
        offset = d + size;
    }
    result[1] = static_cast<uint16_t>(offset + 4);
    return result;
}

// Packs the tables back to back as uint16 entries. It records each table's byte offset in
// `offsets`, which getOffset answers from.
VTableSet buildVTableSet(const std::set<const VTable*>& vtables) {
    // Ascending address order: the set's comparator orders the identities.
    std::vector<const VTable*> ordered(vtables.begin(), vtables.end());
    std::sort(ordered.begin(), ordered.end(), std::less<const VTable*>());
    VTableSet result;
    size_t total = 0;
    for (const VTable* vt : ordered)
        total += vt->size() * sizeof(uint16_t);
    // Sized once to the total, so the copies below never reallocate and the data pointer stays
    // fixed.
    result.packed_tables.assign(total, 0);
    size_t offset = 0;
    for (const VTable* vt : ordered) {
        memcpy(result.packed_tables.data() + offset, vt->data(), vt->size() * sizeof(uint16_t));
        // The offset is in bytes from the start of packed_tables, not in table entries.
        result.offsets.emplace_back(vt, static_cast<int32_t>(offset));
        offset += vt->size() * sizeof(uint16_t);
    }
    return result;
}

// Each call returns the next integer, starting at 0. The static counter is initialized once, even
// with concurrent first calls.
int detail::newVTableShapeIndex() {
    // Relaxed: the number only has to be unique; nothing is published with it.
    static std::atomic<int> next{ 0 };
    return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {
// Each thread has its own buffer, so the swap below never touches another thread's storage.
thread_local std::vector<int32_t> gWriteToOffsetsMemory;
} // namespace

// Installs `other` as this thread's buffer and returns the one held before. `other` is left
// moved-from.
std::vector<int32_t> swapWithThreadLocalGlobal(std::vector<int32_t>& other) {
    std::vector<int32_t> previous = std::move(gWriteToOffsetsMemory);
    gWriteToOffsetsMemory = std::move(other);
    return previous;
}

// ---------------------------------------------------------------------------------------
// ObjectWriter.

namespace {
// The largest output that still gets room for a reader's values beside it: the
// doubled output and the block header fill at most the largest size class.
constexpr int64_t maxDoubledOutput = 8192 - ArenaBlock::BIG_HEADER;
} // namespace

// Without allocator functions, allocate takes the output from the writer's own Arena, which
// toString requires.
ObjectWriter::ObjectWriter(const _IncludeVersion& policy) : ObjectWriter(nullptr, nullptr, nullptr, policy) {}

ObjectWriter::ObjectWriter(AllocatorFunc allocatorFunc,
                           DeallocatorFunc deallocatorFunc,
                           void* customData,
                           const _IncludeVersion& policy)
  : mProtocolVersion(policy.version()), allocatorFunc(allocatorFunc), deallocatorFunc(deallocatorFunc),
    customData(customData) {
    // A writer is only built with a version it can write into the prefix.
    ASSERT(mProtocolVersion->isValid());
}

// Called once per output with the payload size `n`. It reserves 8 more bytes when a version is set
// and returns the pointer just after them. With n=100 and a version, size is 108, the block is 108
// bytes and the caller writes from block+8.
uint8_t* ObjectWriter::MemoryHelper::allocate(int64_t n) {
    ++allocations;
    const int64_t size = n + (writer->mProtocolVersion.has_value() ? 8 : 0);
    // Checked on both paths, before anything is allocated: the output's length
    // is a 32-bit count.
    ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
    // Records the full size, prefix included, which toString reports as the output's length.
    writer->size = static_cast<int>(size);
    uint8_t* block;
    if (writer->allocatorFunc) {
        block = writer->allocatorFunc(static_cast<size_t>(size), writer->customData);
    } else {
        // A reader of the output typically decodes into this same Arena (an
        // ArenaObjectReader shares it): room for as much again as the output
        // lets one block serve both, where that stays within the block size
        // classes. Larger outputs get a block of their own size.
        if (writer->arena.empty() && 2 * size <= maxDoubledOutput)
            writer->arena = Arena(static_cast<size_t>(2 * size));
        block = new (writer->arena) uint8_t[static_cast<size_t>(size)];
    }
    writer->data = block;
    if (writer->mProtocolVersion) {
        uint64_t version = writer->mProtocolVersion->versionWithFlags();
        // The version is copied as 8 raw bytes in host byte order.
        memcpy(block, &version, sizeof(version));
        return block + 8;
    }
    return block;
}

// Only valid for Arena output, since data lives in `arena`. The returned value shares that arena,
// which keeps the bytes alive after the writer is gone.
Standalone<StringRef> ObjectWriter::toString() const {
    ASSERT(!allocatorFunc);
    return Standalone<StringRef>(StringRef(data, size), arena);
}

// Prints a buffer as lower-case hex, 8 bytes to a line, each line led by its
// 4-digit offset; a diagnostic for tests.
void print_buffer(const uint8_t* out, int len) {
    std::printf("\n");
    for (int i = 0; i < len; ++i) {
        // A new line with the offset starts every 8 bytes, including before byte 0.
        if (i % 8 == 0)
            std::printf("\n%04x: ", i);
        std::printf("%02x ", out[i]);
    }
    std::printf("\n");
}

// ---------------------------------------------------------------------------------------
// Unit tests

#include <unordered_set>

#include "flow/DeterministicRandom.h"
#include "flow/Knobs.h"
#include "flow/UnitTest.h"
#include "flow/network.h"

namespace {

// Allocation context for save(): every buffer stays owned until the test ends, and lastSize is
// read as the size of the latest output.
struct TestContext {
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    int64_t lastSize = 0;
    uint8_t* allocate(int64_t n) {
        buffers.emplace_back(new uint8_t[static_cast<size_t>(n)]);
        lastSize = n;
        return buffers.back().get();
    }
};

// Nested and Nested2 have the same members. Nested2 serves as a variant alternative.
struct Nested {
    uint8_t a = 0;
    std::vector<std::string> b;
    int32_t c = 0;
    bool operator==(const Nested&) const = default;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(a, b, c);
    }
};

struct Nested2 {
    uint8_t a = 0;
    std::vector<std::string> b;
    int32_t c = 0;
    bool operator==(const Nested2&) const = default;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(a, b, c);
    }
};

// Nests Nested inside a table and adds a 64-bit vector, whose element alignment the root test
// checks.
struct Nested3 {
    uint8_t a = 0;
    std::string b;
    Nested nested;
    std::vector<int64_t> c;
    bool operator==(const Nested3&) const = default;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(a, b, nested, c);
    }
};

// Root has no equality operator and is used only to collect its vtables.
struct Root {
    uint8_t a = 0;
    std::vector<Nested> b;
    Nested c;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(a, b, c);
    }
};

struct Root2 {
    uint8_t a = 0;
    std::vector<Nested> b;
    Nested3 c;
    bool operator==(const Root2&) const = default;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(a, b, c);
    }
};

Root2 sampleRoot2() {
    Root2 r;
    r.a = 1;
    r.b = { Nested{ 13, { "ghi", "jkl" }, 15 }, Nested{ 16, { "mnop", "qrstuv" }, 18 } };
    r.c = Nested3{ 3, "hello", Nested{ 6, { "abc", "def" }, 8 }, { 10, 11, 12 } };
    return r;
}

// Hasher and equality below compare only `a`, so Y1 can sit in an unordered_set in the set tests.
struct Y1 {
    [[maybe_unused]] static constexpr FileIdentifier file_identifier = 338229;
    int32_t a = 0;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(a);
    }
};
struct Y1Hasher {
    size_t operator()(const Y1& y) const { return std::hash<int32_t>()(y.a); }
};
struct Y1Equal {
    bool operator()(const Y1& l, const Y1& r) const { return l.a == r.a; }
};

// Y2 is Y1 plus a variant member. X<Y1> and X<Y2> let a reader decode a nested table with one
// member fewer or more than was written.
struct Y2 {
    int32_t a = 0;
    std::variant<int32_t> b;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(a, b);
    }
};

template <class Y>
struct X {
    int32_t a = 0;
    Y b;
    int32_t c = 0;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(a, b, c);
    }
};

// WireBytes and FixedBytes share one file identifier, so a written byte vector can be read into a
// 16-byte array. The untouched 8192-byte guard shows whether decoding wrote past the array.
struct WireBytes {
    [[maybe_unused]] static constexpr FileIdentifier file_identifier = 0x10F7;
    std::vector<uint8_t> bytes;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(bytes);
    }
};

struct FixedBytes {
    [[maybe_unused]] static constexpr FileIdentifier file_identifier = 0x10F7;
    std::array<uint8_t, 16> bytes{};
    std::array<uint8_t, 8192> guard{};
    template <class Ar>
    void serialize(Ar& ar) {
        ar(bytes);
    }
};

// Strings, vectors, optionals and vector<bool>: a member of each kind that stores a length or
// presence for the reader to check.
struct Untrusted {
    std::string s;
    std::vector<int64_t> v;
    Optional<int32_t> o;
    std::vector<Optional<int32_t>> vo;
    std::vector<bool> b;
    std::vector<std::string> strs;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(s, v, o, vo, b, strs);
    }
};

template <class T>
Standalone<StringRef> writeWith(FileIdentifier id, const T& value) {
    ObjectWriter writer;
    writer.serialize(id, value);
    return writer.toString();
}

// The malformed-input tests return early when the network is simulated.
bool simulated() {
    return g_network && g_network->isSimulated();
}

// Decodes a copy of the bytes (in a zero-filled buffer of exactly their
// length) as outside input: true on success, false on serialization_failed.
template <class T>
bool tryDeserializeUntrusted(const uint8_t* bytes, size_t length, T& out) {
    // At least one byte, zero-filled, so an empty prefix still gives the reader a valid pointer.
    // Reading past `length` finds no trailing bytes of the original.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(length, 1)]());
    if (length > 0)
        memcpy(copy.get(), bytes, length);
    try {
        ArenaObjectReader reader(
            Arena(), copy.get(), static_cast<int>(length), _AssumeVersion(currentProtocolVersion()));
        // Every caller writes under 4242, so a different identifier must fail here.
        reader.deserialize(4242, out);
        return true;
    } catch (const Error& e) {
        // Any error other than serialization_failed fails the assert instead of counting as a
        // rejection.
        ASSERT(e.code() == error_code_serialization_failed);
        return false;
    }
}

} // namespace

// gen_vtable3 caches its table, so the same arguments give the same pointer. Per the trace above,
// vt2 has 7 entries, length 14 and size 22. The checks confirm that the 4- and 8-byte members sit
// at aligned offsets after the 4-byte base.
TEST_CASE("flow/FlatBuffers/test") {
    const VTable* vt1 = gen_vtable3<4, 4>();
    const VTable* vt2 = gen_vtable3<1, 1, 4, 8, 4, 1, 1, 4, 8, 4>();
    ASSERT(vt1 != vt2);
    ASSERT((gen_vtable3<4, 4>() == vt1));
    ASSERT(vt1->size() == 3);
    ASSERT(vt2->size() == 7);
    ASSERT((*vt2)[0] == 14);
    ASSERT((*vt2)[1] == 22);
    ASSERT(((*vt2)[4] - 4) % 4 == 0);
    ASSERT(((*vt2)[5] - 4) % 8 == 0);
    ASSERT(((*vt2)[6] - 4) % 4 == 0);
    return Void();
}

TEST_CASE("flow/FlatBuffers/emptyVtable") {
    ASSERT((*gen_vtable3<>()) == (VTable{ 4, 4 }));
    return Void();
}

// Sizes {8,1,4,8,4,4,4} put member 0 at 4 and member 3 at 12, so member 2 lands at 20. The assert
// checks that it does not fall inside member 0's 8 bytes.
TEST_CASE("flow/FlatBuffers/vtable2") {
    const VTable& vt = *gen_vtable3<8, 1, 4, 8, 4, 4, 4, 8, 1, 4, 8, 4, 4, 4>();
    ASSERT(!(vt[4] >= vt[2] && vt[4] < vt[2] + 8));
    return Void();
}

// Two member lists with the same sizes and alignments share one table. That table's bytes appear
// in Root's packed set at the offset getOffset reports.
TEST_CASE("flow/FlatBuffers/collectVTables") {
    VTableSet set = detail::get_vtableset_impl<Root>();
    const VTable* vt = detail::vtableFor<uint8_t, std::vector<Nested>, Nested>();
    ASSERT((vt == detail::vtableFor<uint8_t, std::vector<std::string>, int32_t>()));
    int32_t offset = set.getOffset(vt);
    ASSERT(memcmp(set.packed_tables.data() + offset, vt->data(), vt->size() * sizeof(uint16_t)) == 0);
    return Void();
}

TEST_CASE("flow/FlatBuffers/serializeDeserializeRoot") {
    const Root2 source = sampleRoot2();
    Root2 copy = source;
    TestContext context;
    uint8_t* out = save(context, copy, 0);
    ASSERT(copy == source);
    // The sample Root2 always takes exactly 256 bytes, so any change in layout or padding fails
    // here.
    ASSERT(context.lastSize == 256);
    // The 64-bit vector's elements start 8-aligned.
    const int64_t ten = 10;
    bool found = false;
    // Every occurrence of the value 10, the first element of c.c, must start at a multiple of 8.
    for (int64_t i = 0; i + 8 <= context.lastSize; ++i) {
        if (memcmp(out + i, &ten, 8) == 0) {
            ASSERT(i % 8 == 0);
            found = true;
        }
    }
    ASSERT(found);
    Root2 loaded;
    ObjectReader reader(out, static_cast<int>(context.lastSize));
    // Members can be read into separate variables in declared order, without a Root2 to hold them.
    reader.deserialize(0, loaded.a, loaded.b, loaded.c);
    ASSERT(loaded == source);
    return Void();
}

TEST_CASE("flow/FlatBuffers/serializeDeserializeMembers") {
    Root2 source = sampleRoot2();
    TestContext context;
    // A FakeRoot over the three members must give the same bytes as serializing the struct.
    FakeRoot<uint8_t, std::vector<Nested>, Nested3> members(source.a, source.b, source.c);
    uint8_t* out = save(context, members, 0);
    TestContext direct;
    uint8_t* whole = save(direct, source, 0);
    ASSERT(context.lastSize == direct.lastSize);
    ASSERT(memcmp(out, whole, static_cast<size_t>(direct.lastSize)) == 0);
    Root2 loaded;
    ObjectReader reader(out, static_cast<int>(context.lastSize));
    reader.deserialize(0, loaded.a, loaded.b, loaded.c);
    ASSERT(loaded == source);
    return Void();
}

TEST_CASE("flow/FlatBuffers/variant") {
    using V = std::variant<int32_t, double, Nested2>;
    const V values[] = { V(int32_t(1)), V(1.0), V(Nested2{ 1, { "abc", "def" }, 2 }) };
    for (const V& in : values) {
        Standalone<StringRef> buffer = writeWith(0, in);
        V out;
        ObjectReader reader(buffer.begin(), buffer.size());
        reader.deserialize(0, out);
        // The alternative index is restored as well as the value.
        ASSERT(out.index() == in.index());
        ASSERT(out == in);
    }
    return Void();
}

TEST_CASE("flow/FlatBuffers/vectorBool") {
    std::vector<bool> x1{ true, false, true, false, true };
    Standalone<StringRef> buffer = writeWith(0, x1);
    std::vector<bool> x2;
    ObjectReader reader(buffer.begin(), buffer.size());
    reader.deserialize(0, x2);
    ASSERT(x1 == x2);
    return Void();
}

TEST_CASE("/flow/FlatBuffers/nestedCompat") {
    {
        X<Y1> x1{ 1, { 2 }, 3 };
        Standalone<StringRef> buffer = writeWith(0, x1);
        X<Y2> x2;
        // Preset to 9: the first block checks that a member the buffer lacks comes back default,
        // alternative 0 holding 0, not left as it was.
        x2.b.b = int32_t(9);
        ObjectReader reader(buffer.begin(), buffer.size());
        reader.deserialize(0, x2);
        ASSERT(x1.a == x2.a);
        ASSERT(x1.b.a == x2.b.a);
        ASSERT(x1.c == x2.c);
        ASSERT(std::get<0>(x2.b.b) == 0);
    }
    {
        // The reverse case: the written buffer has a member the reader's type lacks, and the other
        // members still decode.
        X<Y2> x1{ 1, { 2, int32_t(4) }, 3 };
        Standalone<StringRef> buffer = writeWith(0, x1);
        X<Y1> x2;
        ObjectReader reader(buffer.begin(), buffer.size());
        reader.deserialize(0, x2);
        ASSERT(x1.a == x2.a);
        ASSERT(x1.b.a == x2.b.a);
        ASSERT(x1.c == x2.c);
    }
    return Void();
}

TEST_CASE("/flow/FlatBuffers/struct") {
    std::vector<std::tuple<int16_t, bool, int64_t>> x1 = { { 1, true, 2 }, { 3, false, 4 } };
    Standalone<StringRef> buffer = writeWith(0, x1);
    decltype(x1) x2;
    ObjectReader reader(buffer.begin(), buffer.size());
    reader.deserialize(0, x2);
    ASSERT(x1 == x2);
    return Void();
}

TEST_CASE("/flow/FlatBuffers/file_identifier") {
    constexpr FileIdentifier file_identifier = 1234;
    Y1 y1;
    TestContext context;
    FakeRoot<Y1> root(y1);
    uint8_t* out = save(context, root, file_identifier);
    // The identifier passed to save can be read back from the output without decoding the object.
    ASSERT(read_file_identifier(out) == file_identifier);
    return Void();
}

TEST_CASE("/flow/FlatBuffers/VectorRef") {
    Arena arena;
    VectorRef<StringRef> src;
    src.push_back(arena, StringRef(arena, StringRef("Foo")));
    src.push_back(arena, StringRef(arena, StringRef("Bar")));
    ObjectWriter writer;
    writer.serialize(src);
    ASSERT(file_identifier_for<VectorRef<StringRef>>::value == 63632459);
    Arena readerArena;
    StringRef copy(readerArena, writer.toString());
    ArenaObjectReader reader(readerArena, copy.begin(), copy.size());
    Arena outArena;
    VectorRef<StringRef> outVec;
    // Decodes into outArena. The strings are compared by content only, since where they point is
    // not checked.
    reader.deserialize(63632459, outVec, outArena);
    ASSERT(src.size() == outVec.size());
    for (int i = 0; i < src.size(); ++i) {
        StringRef str = outVec[i];
        ASSERT(str == src[i]);
    }
    return Void();
}

TEST_CASE("/flow/FlatBuffers/Standalone2") {
    std::vector<Standalone<StringRef>> vecIn;
    // Between 1 and 19 strings, each 0 to 29 alphanumeric characters, so empty strings occur too.
    int n = deterministicRandom()->randomInt(1, 20);
    for (int i = 0; i < n; ++i) {
        std::string s = deterministicRandom()->randomAlphaNumeric(deterministicRandom()->randomInt(0, 30));
        vecIn.push_back(Standalone<StringRef>(StringRef(s)));
    }
    ASSERT(file_identifier_for<decltype(vecIn)>::value == 97186891);
    Standalone<StringRef> buffer = writeWith(97186891, vecIn);
    // The reader shares the buffer's arena, so decoded Standalones can refer to memory the buffer
    // keeps alive.
    ArenaObjectReader reader(buffer.arena(), buffer.begin(), buffer.size());
    std::vector<Standalone<StringRef>> vecOut;
    reader.deserialize(97186891, vecOut);
    ASSERT(vecOut.size() == vecIn.size());
    for (size_t i = 0; i < vecIn.size(); ++i)
        ASSERT(vecOut[i] == vecIn[i]);
    return Void();
}

TEST_CASE("/flow/FlatBuffers/Void") {
    Standalone<StringRef> buffer = writeWith(0x1EAD4A, Void());
    // Decoded from a heap copy, so nothing depends on the writer's arena.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[buffer.size()]);
    memcpy(copy.get(), buffer.begin(), buffer.size());
    Void out;
    ObjectReader reader(copy.get(), buffer.size());
    reader.deserialize(0x1EAD4A, out);
    return Void();
}

namespace {
// Writes `k` copies of `element` in a vector under its composed identifier and
// reads them back through an ObjectReader.
template <class T>
std::vector<T> emptyRoundTrip(const T& element, int k) {
    std::vector<T> xs(static_cast<size_t>(k), element);
    constexpr FileIdentifier id = file_identifier_for<std::vector<T>>::value;
    Standalone<StringRef> buffer = writeWith(id, xs);
    // Starts with 3 elements: the size checks in callers show that decoding replaces the vector's
    // contents instead of appending to them.
    std::vector<T> out(3, element);
    ObjectReader reader(buffer.begin(), buffer.size());
    reader.deserialize(id, out);
    return out;
}
} // namespace

TEST_CASE("/flow/FlatBuffers/EmptyStrings") {
    int kSize = deterministicRandom()->randomInt(0, 100);
    ASSERT(file_identifier_for<std::vector<StringRef>>::value == 0x5CAF44B);
    std::vector<StringRef> xs = emptyRoundTrip(StringRef(), kSize);
    ASSERT(xs.size() == static_cast<size_t>(kSize));
    for (const auto& x : xs)
        ASSERT(x.empty());
    return Void();
}

TEST_CASE("/flow/FlatBuffers/EmptyVectors") {
    int kSize = deterministicRandom()->randomInt(0, 100);
    ASSERT(file_identifier_for<std::vector<std::vector<Void>>>::value == 0x551EAD4A);
    auto xs = emptyRoundTrip(std::vector<Void>(), kSize);
    ASSERT(xs.size() == static_cast<size_t>(kSize));
    for (const auto& x : xs)
        ASSERT(x.empty());
    return Void();
}

TEST_CASE("/flow/FlatBuffers/EmptyVectorRefs") {
    int kSize = deterministicRandom()->randomInt(0, 100);
    ASSERT(file_identifier_for<std::vector<VectorRef<Void>>>::value == 0x531EAD4A);
    auto xs = emptyRoundTrip(VectorRef<Void>(), kSize);
    ASSERT(xs.size() == static_cast<size_t>(kSize));
    for (const auto& x : xs)
        ASSERT(x.empty());
    return Void();
}

// The Blob strategy gives the same file identifier as the default VectorRef<Void>, and empty
// elements still round-trip.
TEST_CASE("/flow/FlatBuffers/EmptyPreSerVectorRefs") {
    int kSize = deterministicRandom()->randomInt(0, 100);
    using Blob = VectorRef<Void, VecSerStrategy::Blob>;
    ASSERT(file_identifier_for<std::vector<Blob>>::value == 0x531EAD4A);
    auto xs = emptyRoundTrip(Blob(), kSize);
    ASSERT(xs.size() == static_cast<size_t>(kSize));
    for (const auto& x : xs)
        ASSERT(x.empty());
    return Void();
}

TEST_CASE("/flow/FlatBuffers/EmptyUnorderedSet") {
    int kSize = deterministicRandom()->randomInt(0, 100);
    using Set = std::unordered_set<Y1, Y1Hasher, Y1Equal>;
    ASSERT(file_identifier_for<std::vector<Set>>::value == 0x56052935);
    auto xs = emptyRoundTrip(Set(), kSize);
    ASSERT(xs.size() == static_cast<size_t>(kSize));
    for (const auto& x : xs)
        ASSERT(x.empty());
    return Void();
}

TEST_CASE("/flow/FlatBuffers/NonEmptyUnorderedSet") {
    int kSize = deterministicRandom()->randomInt(0, 100);
    using Set = std::unordered_set<Y1, Y1Hasher, Y1Equal>;
    std::vector<Set> in(1);
    for (int i = 0; i < kSize; ++i)
        in[0].insert(Y1{ i });
    Standalone<StringRef> buffer = writeWith(0x56052935, in);
    std::vector<Set> xs;
    ObjectReader reader(buffer.begin(), buffer.size());
    reader.deserialize(0x56052935, xs);
    ASSERT(xs.size() == 1);
    ASSERT(xs[0].size() == static_cast<size_t>(kSize));
    for (int i = 0; i < kSize; ++i) {
        Y1 y{ i };
        ASSERT(xs[0].find(y) != xs[0].end());
    }
    return Void();
}

TEST_CASE("/flow/FlatBuffers/RejectsMalformedBuffers") {
    if (simulated())
        return Void();
    Untrusted in;
    in.s = "hello world";
    in.v = { 1, 2, 3, 4, 5 };
    in.o = 7;
    in.vo = { Optional<int32_t>(1), Optional<int32_t>(), Optional<int32_t>(3) };
    in.b = { true, false, true };
    in.strs = { "abc", "", "defgh" };
    Standalone<StringRef> buffer = writeWith(4242, in);
    const uint8_t* bytes = buffer.begin();
    const size_t length = static_cast<size_t>(buffer.size());

    Untrusted out;
    // The intact buffer must decode to equal values before any damage is tried.
    ASSERT(tryDeserializeUntrusted(bytes, length, out));
    ASSERT(out.s == in.s && out.v == in.v && out.o == in.o && out.vo == in.vo && out.b == in.b &&
           out.strs == in.strs);

    std::vector<uint8_t> mutated(bytes, bytes + length);
    // Each of these values in the first four bytes points at or past the end of the buffer, or to
    // 3 bytes before it, so decoding must fail.
    for (uint32_t root : { 0x7FFFFFF0u, 0xFFFFFFFFu, static_cast<uint32_t>(length), static_cast<uint32_t>(length - 3) }) {
        std::vector<uint8_t> m = mutated;
        memcpy(m.data(), &root, 4);
        Untrusted o;
        ASSERT(!tryDeserializeUntrusted(m.data(), m.size(), o));
    }
    // Every proper prefix is decoded. It may succeed or fail, but only with serialization_failed.
    for (size_t prefix = 0; prefix < length; ++prefix) {
        Untrusted o;
        tryDeserializeUntrusted(bytes, prefix, o);
    }
    const uint32_t words[] = { 0, 1, 0xFFFFFFFF, 0x7FFFFFF0, 0x80000000, 0xFFFFFFF0, 0x10000 };
    // Each aligned word in turn takes each extreme value, with the same requirement as the
    // prefixes.
    for (size_t at = 0; at + 4 <= length; at += 4) {
        for (uint32_t w : words) {
            std::vector<uint8_t> m = mutated;
            memcpy(m.data() + at, &w, 4);
            Untrusted o;
            tryDeserializeUntrusted(m.data(), m.size(), o);
        }
    }
    // 2000 copies with 1 to 3 random bytes each set to a random value: decoding must end or fail
    // with serialization_failed.
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> m = mutated;
        int changes = deterministicRandom()->randomInt(1, 4);
        for (int c = 0; c < changes; ++c)
            m[static_cast<size_t>(deterministicRandom()->randomInt(0, static_cast<int>(length)))] =
                static_cast<uint8_t>(deterministicRandom()->randomInt(0, 256));
        Untrusted o;
        tryDeserializeUntrusted(m.data(), m.size(), o);
    }
    return Void();
}

TEST_CASE("/flow/FlatBuffers/RejectsHostileStringOffsetAndLength") {
    if (simulated())
        return Void();
    Untrusted in;
    in.s = "hello world";
    Standalone<StringRef> buffer = writeWith(4242, in);
    std::vector<uint8_t> bytes(buffer.begin(), buffer.end());
    const size_t length = bytes.size();
    auto found = std::search(bytes.begin(), bytes.end(), in.s.begin(), in.s.end());
    ASSERT(found != bytes.end());
    const size_t stringAt = static_cast<size_t>(found - bytes.begin());
    // The string's 4-byte length sits just before its bytes and must read 11.
    const size_t lengthAt = stringAt - 4;
    uint32_t storedLength;
    memcpy(&storedLength, bytes.data() + lengthAt, 4);
    ASSERT(storedLength == 11);
    size_t linkAt = 0;
    int links = 0;
    // Finds the one aligned word whose value, added to its own position, reaches the length word.
    // That word is the relative link to the string.
    for (size_t at = 0; at + 4 <= lengthAt; at += 4) {
        uint32_t value;
        memcpy(&value, bytes.data() + at, 4);
        if (at + value == lengthAt) {
            linkAt = at;
            ++links;
        }
    }
    ASSERT(links == 1);
    auto rejected = [&](size_t at, uint32_t value) {
        std::vector<uint8_t> m = bytes;
        memcpy(m.data() + at, &value, 4);
        Untrusted o;
        return !tryDeserializeUntrusted(m.data(), m.size(), o);
    };
    // Links that point at the buffer's end, one past it, or far beyond must all be rejected.
    ASSERT(rejected(linkAt, 0x7FFFFFF0));
    ASSERT(rejected(linkAt, 0xFFFFFFFF));
    ASSERT(rejected(linkAt, static_cast<uint32_t>(length - linkAt)));
    ASSERT(rejected(linkAt, static_cast<uint32_t>(length - linkAt + 1)));
    ASSERT(rejected(lengthAt, 0x7FFFFFF0));
    ASSERT(rejected(lengthAt, 0xFFFFFFFF));
    // A length one byte more than remains after the string's start must be rejected.
    ASSERT(rejected(lengthAt, static_cast<uint32_t>(length - stringAt + 1)));
    return Void();
}

TEST_CASE("/flow/FlatBuffers/RejectsArrayLengthMismatch") {
    if (simulated())
        return Void();
    // 15, 17 and 4096 bytes cannot fill a 16-byte array. Each must fail and leave the guard zero.
    for (size_t count : { size_t(15), size_t(17), size_t(4096) }) {
        WireBytes in{ std::vector<uint8_t>(count, 0xAB) };
        Standalone<StringRef> written = writeWith(0x10F7, in);
        Arena arena;
        StringRef copy(arena, written);
        auto out = std::make_unique<FixedBytes>();
        int code = 0;
        try {
            ArenaObjectReader reader(arena, copy.begin(), copy.size());
            reader.deserialize(0x10F7, *out);
        } catch (const Error& e) {
            code = e.code();
        }
        ASSERT(code == error_code_serialization_failed);
        bool allOk = std::all_of(out->guard.begin(), out->guard.end(), [](uint8_t b) { return b == 0; });
        ASSERT(allOk);
    }
    // Exactly 16 bytes fill the array.
    WireBytes in{ std::vector<uint8_t>(16, 0xCD) };
    Standalone<StringRef> written = writeWith(0x10F7, in);
    auto out = std::make_unique<FixedBytes>();
    ObjectReader reader(written.begin(), written.size());
    reader.deserialize(0x10F7, *out);
    for (uint8_t b : out->bytes)
        ASSERT(b == 0xCD);
    return Void();
}

TEST_CASE("/flow/FlatBuffers/RejectsWrongFileIdentifier") {
    if (simulated())
        return Void();
    // Written under 4243 but read expecting 4242, so decoding must fail.
    Standalone<StringRef> buffer = writeWith(4243, Untrusted());
    Untrusted out;
    ASSERT(!tryDeserializeUntrusted(buffer.begin(), buffer.size(), out));
    return Void();
}

TEST_CASE("/flow/FlatBuffers/BoundsChecksKnob") {
    if (simulated())
        return Void();
    ASSERT(FLOW_KNOBS->FLATBUFFERS_BOUNDS_CHECKS_ENABLED);
    Untrusted in;
    in.s = "hello world";
    in.v = { 1, 2, 3 };
    Standalone<StringRef> buffer = writeWith(4242, in);
    // Decodes as if the buffer ended after 8 bytes, though the arena holds all of it.
    auto decodeTruncated = [&] {
        try {
            ArenaObjectReader reader(buffer.arena(), buffer.begin(), 8, _AssumeVersion(currentProtocolVersion()));
            Untrusted out;
            reader.deserialize(4242, out);
            return out.s == in.s && out.v == in.v;
        } catch (const Error& e) {
            ASSERT(e.code() == error_code_serialization_failed);
            return false;
        }
    };
    // With bounds checks on, the 8-byte view fails.
    ASSERT(!decodeTruncated());
    // Restores the knob on scope exit, so a failing assert below still leaves checks enabled for
    // later tests.
    struct Restore {
        ~Restore() { FLOW_KNOBS->FLATBUFFERS_BOUNDS_CHECKS_ENABLED = true; }
    } restore;
    FLOW_KNOBS->FLATBUFFERS_BOUNDS_CHECKS_ENABLED = false;
    // With checks off, reads past the stated 8 bytes reach the real data, and the values come back
    // whole.
    ASSERT(decodeTruncated());
    return Void();
}
