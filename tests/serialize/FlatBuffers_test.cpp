/*
 * Checks the flat-buffer serializer four ways. Golden cases compare written bytes with expected
 * hex, where "xx" matches any byte and vtables are checked through their tables instead.
 * Adversarial cases decode mutated and hostile buffers through ArenaObjectReader using
 * decodeUntrusted, which copies the input to an exact-size heap buffer and reports the thrown code
 * and the logged failure reason. Writer cases check that bad sizes are refused before allocation
 * and that one writer serializes only once. A random round trip then writes values and reads them
 * back through both readers.
 */
#include "flow/ObjectSerializer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "FlatBufferTypes.h"

using namespace fbtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Expected bytes as hex; spaces are ignored and "xx" matches any byte (an
// soffset or a vtable whose place depends on the vtable block's order).
struct Golden {
    const char* name;
    std::function<Bytes()> produce;
    const char* hex;
    // Tables whose soffset must lead to the given vtable.
    std::vector<std::pair<int, std::vector<uint16_t>>> tables;
};

// Keeps only non-space characters and reads them two at a time: "xx" becomes -1, a wildcard, and
// anything else is parsed as hex, so "0a xx" gives {10, -1}. A trailing odd digit is dropped.
std::vector<int> parseHex(const char* hex) {
    std::vector<int> out;
    std::string digits;
    for (const char* p = hex; *p; ++p)
        if (!isspace(static_cast<unsigned char>(*p)))
            digits.push_back(*p);
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        std::string byte = digits.substr(i, 2);
        out.push_back(byte == "xx" ? -1 : std::stoi(byte, nullptr, 16));
    }
    return out;
}

// The 32-bit signed offset at `table` points back to the vtable at `table - soffset`. The vtable's
// first uint16 is its byte length, so a length of 6 gives three entries, that length word
// included. Offsets are taken as written, so `table` must be a real table position.
std::vector<uint16_t> vtableOfTable(const Bytes& b, int table) {
    int32_t soffset;
    memcpy(&soffset, b.data() + table, 4);
    int at = table - soffset;
    uint16_t length;
    memcpy(&length, b.data() + at, 2);
    std::vector<uint16_t> vt(length / 2);
    memcpy(vt.data(), b.data() + at, length);
    return vt;
}

// Prints two hex digits per byte with a space after every fourth byte, matching the layout of the
// golden strings in failure messages.
std::string hexOf(const Bytes& b) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(buf, sizeof(buf), "%02x", b[i]);
        out += buf;
        if (i % 4 == 3)
            out += ' ';
    }
    return out;
}

// `_cached_size` is forced, so a test can check whether the writer recomputes it; the blob case
// expects -1 to come back as 0.
VectorRef<Void, VecSerStrategy::Blob> blobOf(Arena& arena, int n, int32_t cachedSize) {
    VectorRef<Void, VecSerStrategy::Blob> v;
    v.resize(arena, n);
    v._cached_size = cachedSize;
    return v;
}

// Expected vtables reused by several golden cases.
const std::vector<uint16_t> rootVt{ 6, 8, 4 };
const std::vector<uint16_t> unionRootVt{ 8, 9, 8, 4 };

TEST(FlatBufferGolden, BuffersAreByteExact) {
    Arena arena;
    const std::vector<Golden> cases = {
        { "string root",
          [] { return writeObject(StringRef("abc"), 0x1234); },
          "10000000 34120000 0000 060008000400 06000000 04000000 03000000 61626300",
          {} },
        { "string root behind a version",
          [] {
              ObjectWriter writer{ IncludeVersion(ProtocolVersion(0x0E7C00B080000000ULL)) };
              writer.serialize(0x1234, StringRef("abc"));
              return Bytes(writer.getData(), writer.getData() + writer.getLength());
          },
          "000000 80b0007c0e 10000000 34120000 0000 060008000400 06000000 04000000 03000000 61626300",
          {} },
        { "table of three members",
          [] {
              Nested2 n{ 13, { "ghi", "jkl" }, 15 };
              return saveRoot(n, 0);
          },
          "14000000 00000000 0000 0a000d000c0004000800 0a000000 0c000000 0f000000 0d000000 02000000 10000000 "
          "04000000 03000000 6a6b6c00 03000000 67686900",
          {} },
        { "empty table", [] { return saveRoot(Empty{}, 0x1234); }, "0c000000 34120000 04000400 04000000", {} },
        { "variant holding an int",
          [] { return writeObject(TestVariant(int32_t(1)), 0); },
          "20000000 00000000 000000000000 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx xxxxxxxx 08000000 01000000 01000000",
          { { 32, unionRootVt } } },
        { "variant holding a double",
          [] { return writeObject(TestVariant(1.0), 0); },
          "1c000000 00000000 0000 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx xxxxxxxx 08000000 02000000 000000000000f03f",
          { { 28, unionRootVt } } },
        { "ErrorOr holding an error",
          [] {
              ObjectWriter writer;
              writer.serialize(ErrorOr<Int>(Error(error_code_worker_removed)));
              auto s = writer.toString();
              return Bytes(s.begin(), s.end());
          },
          "1c000000 39300002 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx xxxxxxxx 08000000 01000000 xxxxxxxx b2040000",
          { { 28, unionRootVt }, { 40, { 6, 6, 4 } } } },
        { "ErrorOr holding a value",
          [] {
              ObjectWriter writer;
              writer.serialize(ErrorOr<Int>(Int{ 7 }));
              auto s = writer.toString();
              return Bytes(s.begin(), s.end());
          },
          "1c000000 39300002 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx xxxxxxxx 08000000 02000000 xxxxxxxx 07000000",
          { { 28, unionRootVt }, { 40, rootVt } } },
        { "empty Optional",
          [] {
              ObjectWriter writer;
              writer.serialize(Optional<Int>());
              auto s = writer.toString();
              return Bytes(s.begin(), s.end());
          },
          "1c000000 39300004 000000000000 xxxxxxxxxxxxxxxxxxxxxxxxxxxx xxxxxxxx 00000000 00000000",
          { { 28, unionRootVt } } },
        { "Optional holding a value",
          [] {
              ObjectWriter writer;
              writer.serialize(Optional<Int>(Int{ 7 }));
              auto s = writer.toString();
              return Bytes(s.begin(), s.end());
          },
          "1c000000 39300004 000000000000 xxxxxxxxxxxxxxxxxxxxxxxxxxxx xxxxxxxx 08000000 01000000 xxxxxxxx 07000000",
          { { 28, unionRootVt }, { 40, rootVt } } },
        { "vector of bool",
          [] { return writeObject(std::vector<bool>{ true, false, true, false, true }, 0); },
          "14000000 00000000 000000000000 060008000400 06000000 04000000 05000000 0100010001 000000",
          {} },
        { "vector of tuples",
          [] { return writeObject(std::vector<Record>{ { 1, true, 2 }, { 3, false, 4 } }, 0); },
          "14000000 00000000 000000000000 060008000400 06000000 04000000 02000000 0100010000000000 "
          "0200000000000000 0300000000000000 0400000000000000",
          {} },
        { "X<Y1>",
          [] { return writeObject(X<Y1>{ 1, { 2 }, 3 }, 0); },
          "18000000 00000000 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx xxxxxxxx 04000000 xxxxxxxx 01000000 08000000 03000000 "
          "xxxxxxxx 02000000",
          { { 24, rootVt }, { 32, { 10, 16, 4, 8, 12 } }, { 48, rootVt } } },
        { "X<Y2>",
          [] { return writeObject(X<Y2>{ 1, { 2, int32_t(4) }, 3 }, 0); },
          "24000000 00000000 0000 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx xxxxxxxx 04000000 xxxxxxxx "
          "01000000 08000000 03000000 xxxxxxxx 02000000 08000000 01000000 04000000",
          { { 36, rootVt }, { 44, { 10, 16, 4, 8, 12 } }, { 60, { 10, 13, 4, 12, 8 } } } },
        { "Void",
          [] {
              ObjectWriter writer;
              writer.serialize(Void());
              auto s = writer.toString();
              return Bytes(s.begin(), s.end());
          },
          "14000000 4aad1e00 0000 xxxxxxxxxxxxxxxxxxxx xxxxxxxx 04000000 xxxxxxxx",
          { { 20, rootVt }, { 28, { 4, 4 } } } },
        { "strings with the shared empty one last",
          [] { return writeObject(std::vector<StringRef>{ "a", "", "bcd" }, 0); },
          "14000000 00000000 000000000000 060008000400 06000000 04000000 03000000 18000000 10000000 04000000 "
          "03000000 62636400 00000000 01000000 61000000",
          {} },
        { "strings with the shared empty one first",
          [] { return writeObject(std::vector<StringRef>{ "", "x", "" }, 0); },
          "14000000 00000000 000000000000 060008000400 06000000 04000000 03000000 14000000 08000000 0c000000 "
          "01000000 78000000 00000000",
          {} },
        { "blobs of Void",
          [&arena] {
              // Writing must replace the forced cached size of -1 with 0.
              std::vector<VectorRef<Void, VecSerStrategy::Blob>> v{ blobOf(arena, 0, 0), blobOf(arena, 3, -1) };
              Bytes out = writeObject(v, 0);
              EXPECT_EQ(v[1]._cached_size, 0);
              return out;
          },
          "14000000 00000000 000000000000 060008000400 06000000 04000000 02000000 10000000 04000000 04000000 "
          "03000000 04000000 00000000",
          {} },
        { "vector of one set",
          [] { return writeObject(std::vector<Y1Set>{ Y1Set{ Y1{ 7 } } }, 0); },
          "10000000 00000000 0000 060008000400 06000000 04000000 01000000 04000000 01000000 04000000 1e000000 "
          "07000000",
          {} },
        { "vector of vectors of Void",
          [] { return writeObject(std::vector<std::vector<Void>>{ { Void() }, {} }, 0); },
          "14000000 00000000 0000 xxxxxxxxxxxxxxxxxxxx xxxxxxxx 04000000 02000000 0c000000 04000000 00000000 "
          "01000000 04000000 xxxxxxxx",
          { { 20, rootVt }, { 52, { 4, 4 } } } },
        { "WireBytes of 5",
          [] { return writeObject(WireBytes{ { 1, 2, 3, 4, 5 } }, 0x10F7); },
          "14000000 f7100000 000000000000 060008000400 06000000 04000000 0e000000 04000000 05000000 0102030405 000000",
          {} },
        { "WireBytes of 16",
          [] { return writeObject(WireBytes{ Bytes(16, 0xAB) }, 0x10F7); },
          "14000000 f7100000 000000000000 060008000400 06000000 04000000 0e000000 04000000 10000000 "
          "abababababababababababababababab",
          {} },
    };
    // Sizes must match exactly before any byte is compared, and wildcards are skipped. Each listed
    // table's vtable is then compared, which pins down what the wildcard offsets must point to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes actual = c.produce();
        std::vector<int> expected = parseHex(c.hex);
        GTEST_ASSERT_EQ(actual.size(), expected.size()) << hexOf(actual);
        for (size_t i = 0; i < expected.size(); ++i)
            if (expected[i] >= 0) {
                EXPECT_EQ(actual[i], expected[i]) << "byte " << i << " of " << hexOf(actual);
            }
        for (const auto& [table, vt] : c.tables)
            EXPECT_EQ(vtableOfTable(actual, table), vt) << "table at " << table;
    }
}

// Each row gives member sizes and the vtable generate_vtable must build. The list passed is the
// sizes followed by the same sizes again, with the member count as the first argument.
TEST(FlatBufferGolden, VtablesOfSixShapes) {
    struct Row {
        std::vector<unsigned> sizes;
        VTable expected;
    };
    const std::vector<Row> rows = {
        { {}, { 4, 4 } },
        { { 4 }, { 6, 8, 4 } },
        { { 1, 4, 4 }, { 10, 13, 12, 4, 8 } },
        { { 1, 4, 4, 4 }, { 12, 17, 16, 4, 8, 12 } },
        { { 1, 1, 4, 8, 4 }, { 14, 22, 20, 21, 12, 4, 16 } },
        { { 8, 1, 4, 8, 4, 4, 4 }, { 18, 37, 4, 36, 20, 12, 24, 28, 32 } },
    };
    for (const auto& row : rows) {
        std::vector<unsigned> v = row.sizes;
        v.insert(v.end(), row.sizes.begin(), row.sizes.end());
        EXPECT_EQ(generate_vtable(row.sizes.size(), v), row.expected);
    }
    // Size-0 members keep entry 0.
    EXPECT_EQ(generate_vtable(2, { 0, 0, 1, 1 }), (VTable{ 8, 4, 0, 0 }));
}

} // namespace

#include <random>

#include "support/TestHelpers.h"
#include "support/TraceCapture.h"

namespace {

// The protocol version the untrusted reader assumes and versioned writers include.
const ProtocolVersion current(0x0E7C00B080000000ULL);

struct Outcome {
    // Any other value is the error code thrown by the decode.
    int code = -1; // -1: decoded
    std::string reason;
};

// Decodes `b` as outside input into `out`; the error code and the reason of
// the "SerializationFailed" event, if any.
template <class T>
Outcome decodeUntrusted(const Bytes& b, T& out, FileIdentifier id) {
    // Drains older events so only this decode's SerializationFailed event is read below.
    takeCapturedTraceEvents();
    Outcome o;
    o.code = thrownErrorCode([&] {
        // An exact-size heap copy, so ASan sees any read past the end.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(b.size(), 1)]());
        if (!b.empty())
            memcpy(copy.get(), b.data(), b.size());
        Arena arena;
        ArenaObjectReader reader(arena, copy.get(), static_cast<int>(b.size()), AssumeVersion(current));
        reader.deserialize(id, out);
    });
    // If several failures were logged, the reason of the last one is kept.
    for (auto& c : takeCapturedTraceEvents())
        if (field(c.fields, "Type") == "SerializationFailed")
            o.reason = field(c.fields, "Reason");
    return o;
}

void put32(Bytes& b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}
uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

// Every mutation of the set the readers must survive: each prefix, each word
// replaced by each hostile value, and random byte changes.
std::vector<Bytes> mutationsOf(const Bytes& b, uint32_t seed) {
    // Per buffer of N bytes: N prefixes (lengths 0 to N-1), 7 variants of each aligned 4-byte
    // word, and 500 random edits. A 32-byte buffer gives 32 + 8 × 7 + 500 = 588 mutations.
    std::vector<Bytes> out;
    for (size_t n = 0; n < b.size(); ++n)
        out.emplace_back(b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
    const uint32_t words[] = { 0, 1, 0xFFFFFFFF, 0x7FFFFFF0, 0x80000000, 0xFFFFFFF0, 0x10000 };
    for (size_t at = 0; at + 4 <= b.size(); at += 4)
        for (uint32_t w : words) {
            Bytes m = b;
            put32(m, at, w);
            out.push_back(m);
        }
    // Seeded, so the random mutations are the same on every run with the same seed.
    std::mt19937 rng(seed);
    for (int i = 0; i < 500; ++i) {
        Bytes m = b;
        // One to three byte changes, which may hit the same position more than once.
        int changes = 1 + static_cast<int>(rng() % 3);
        for (int c = 0; c < changes; ++c)
            m[rng() % m.size()] = static_cast<uint8_t>(rng());
        out.push_back(m);
    }
    return out;
}

// Every member is filled, including an empty string, an absent Optional and an absent vector
// element, so mutations reach each member kind.
Untrusted sampleUntrusted() {
    Untrusted u;
    u.s = "hello world";
    u.v = { 1, 2, 3, 4, 5 };
    u.o = 7;
    u.vo = { Optional<int32_t>(1), Optional<int32_t>(), Optional<int32_t>(3) };
    u.b = { true, false, true };
    u.strs = { "abc", "", "defgh" };
    return u;
}

using Blob = VectorRef<Void, VecSerStrategy::Blob>;

// A vector holding one blob of `count` Void elements; the position of S.
std::pair<Bytes, size_t> oneBlob(int count) {
    Arena arena;
    // A cached size of -1 makes the writer compute the blob's size itself.
    std::vector<Blob> v{ blobOf(arena, count, -1) };
    Bytes b = writeObject(v, 4242);
    // The blob is the last object: S then the count.
    return { b, b.size() - 8 };
}

// Each original buffer must decode cleanly. Every mutation must then either decode or fail with
// serialization_failed, and any other code fails the case. The exact-size copy in decodeUntrusted
// lets ASan catch reads past the end.
TEST(FlatBufferAdversarial, MutatedBuffersDecodeOrFailWith1044) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<int(const Bytes&)> decode;
    };
    Arena arena;
    const std::vector<Case> cases = {
        { "Untrusted",
          writeObject(sampleUntrusted(), 4242),
          [](const Bytes& b) {
              Untrusted u;
              return decodeUntrusted(b, u, 4242).code;
          } },
        { "FixedBytes from 16 bytes",
          writeObject(WireBytes{ Bytes(16, 0xCD) }, 0x10F7),
          [](const Bytes& b) {
              auto f = std::make_unique<FixedBytes>();
              int code = decodeUntrusted(b, *f, 0x10F7).code;
              // Whatever the mutation, decoding into the 16-byte array must never write into the
              // guard that follows it.
              EXPECT_TRUE(std::all_of(f->guard.begin(), f->guard.end(), [](uint8_t x) { return x == 0; }));
              return code;
          } },
        { "X<Y2>",
          writeObject(X<Y2>{ 1, { 2, int32_t(4) }, 3 }, 4242),
          [](const Bytes& b) {
              X<Y2> x;
              return decodeUntrusted(b, x, 4242).code;
          } },
        { "ErrorOr<Int>",
          writeObject(ErrorOr<Int>(Int{ 7 }), 4242),
          [](const Bytes& b) {
              ErrorOr<Int> e;
              return decodeUntrusted(b, e, 4242).code;
          } },
        { "variant",
          writeObject(TestVariant(Nested2{ 1, { "abc", "def" }, 2 }), 4242),
          [](const Bytes& b) {
              TestVariant v;
              return decodeUntrusted(b, v, 4242).code;
          } },
        { "vector of blobs",
          writeObject(std::vector<Blob>{ blobOf(arena, 3, -1), blobOf(arena, 0, -1) }, 4242),
          [](const Bytes& b) {
              std::vector<Blob> v;
              return decodeUntrusted(b, v, 4242).code;
          } },
        { "vector of sets",
          writeObject(std::vector<Y1Set>{ Y1Set{ Y1{ 1 }, Y1{ 2 } }, Y1Set{} }, 4242),
          [](const Bytes& b) {
              std::vector<Y1Set> v;
              return decodeUntrusted(b, v, 4242).code;
          } },
        { "tuples and bools",
          writeObject(std::vector<Record>{ { 1, true, 2 } }, 4242),
          [](const Bytes& b) {
              std::vector<Record> v;
              return decodeUntrusted(b, v, 4242).code;
          } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.decode(c.bytes), -1);
        for (const Bytes& m : mutationsOf(c.bytes, 1)) {
            int code = c.decode(m);
            EXPECT_TRUE(code == -1 || code == error_code_serialization_failed) << code;
        }
    }
}

// Pre-filling the array with 0x11 and checking it stays so shows that counts other than 16 are
// refused before any byte is copied, not after a partial copy.
TEST(FlatBufferAdversarial, ArrayCountsOtherThan16AreRejectedBeforeAnyCopy) {
    for (size_t count : { size_t(0), size_t(15), size_t(17), size_t(4096) }) {
        SCOPED_TRACE(count);
        Bytes b = writeObject(WireBytes{ Bytes(count, 0xAB) }, 0x10F7);
        auto f = std::make_unique<FixedBytes>();
        f->bytes.fill(0x11);
        Outcome o = decodeUntrusted(b, *f, 0x10F7);
        EXPECT_EQ(o.code, error_code_serialization_failed);
        EXPECT_TRUE(std::all_of(f->bytes.begin(), f->bytes.end(), [](uint8_t x) { return x == 0x11; }));
        EXPECT_TRUE(std::all_of(f->guard.begin(), f->guard.end(), [](uint8_t x) { return x == 0; }));
    }
}

// Each row overwrites the blob's size word S and the count word that follows it. Only size 4 with
// count 3, the values written, decodes. The reason is compared only when a SerializationFailed
// event was captured.
TEST(FlatBufferAdversarial, BlobSizesAndCounts) {
    struct Row {
        uint32_t size;
        uint32_t count;
        int code;
        const char* reason;
    };
    const std::vector<Row> rows = {
        { 4, 3, -1, "" },
        { 0, 3, error_code_serialization_failed, "blob size mismatch" },
        { 3, 3, error_code_serialization_failed, "blob size mismatch" },
        { 5, 3, error_code_serialization_failed, "blob size mismatch" },
        { 0xFFFFFFFF, 3, error_code_serialization_failed, "blob size mismatch" },
        // An 8-byte blob may claim 2^31 - 2 Void elements: bounded by the budget.
        { 4, 0x7FFFFFFE, error_code_serialization_failed, "decode budget exceeded" },
        { 4, 0x80000000, error_code_serialization_failed, "blob count out of range" },
        { 4, 0xFFFFFFFF, error_code_serialization_failed, "blob count out of range" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        SCOPED_TRACE(row.count);
        // A fresh three-element blob each row, so one row's overwrite cannot reach the next.
        auto [b, at] = oneBlob(3);
        put32(b, at, row.size);
        put32(b, at + 4, row.count);
        std::vector<Blob> out;
        Outcome o = decodeUntrusted(b, out, 4242);
        EXPECT_EQ(o.code, row.code);
        if (row.code == -1) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].size(), 3);
            // A decoded blob's cached size comes back as 0.
            EXPECT_EQ(out[0]._cached_size, 0);
        }
        if (!o.reason.empty()) {
            EXPECT_EQ(o.reason, row.reason);
        }
    }
}

// 10^4 links to one string: copies are bounded by the budget, views are free.
TEST(FlatBufferAdversarial, ManyLinksToOneString) {
    // Ten thousand empty strings, which the writer makes all link to one shared object.
    std::vector<StringRef> empties(10000, StringRef());
    Bytes b = writeObject(empties, 4242);
    // Every element links to the shared empty object, the last 4 bytes: give it
    // 4000 bytes.
    const uint32_t n = 4000;
    // The shared object now claims 4000 bytes, and the 4000 'z' bytes appended make that claim
    // readable. Copying into std::string would need 10000 × 4000 = 4 × 10^7 bytes and must be
    // refused, while StringRef views share the bytes and decode, each 4000 long.
    put32(b, b.size() - 4, n);
    b.resize(b.size() + n, 'z');
    {
        std::vector<std::string> copies;
        Outcome o = decodeUntrusted(b, copies, 4242);
        EXPECT_EQ(o.code, error_code_serialization_failed);
    }
    {
        std::vector<StringRef> views;
        Outcome o = decodeUntrusted(b, views, 4242);
        EXPECT_EQ(o.code, -1);
        ASSERT_EQ(views.size(), 10000u);
        EXPECT_EQ(views[9999].size(), static_cast<int>(n));
    }
}

// Every call a hashed set makes to hash or compare a key while it is built.
int64_t keyCalls = 0;

// Hashes like the identity and is noexcept, so the set keeps no hash codes:
// each step of a bucket walk calls it and the equality, and the walk is
// counted.
struct CountingY1Hasher {
    // Identity hash; noexcept, per the comment above, so the set keeps no hash codes and every
    // bucket step calls this and the equality.
    size_t operator()(const Y1& y) const noexcept {
        ++keyCalls;
        return static_cast<size_t>(static_cast<uint32_t>(y.a));
    }
};
struct CountingY1Equal {
    bool operator()(const Y1& l, const Y1& r) const noexcept {
        ++keyCalls;
        return l.a == r.a;
    }
};
using CountingY1Set = std::unordered_set<Y1, CountingY1Hasher, CountingY1Equal>;

// The values a set of `n` decoded elements holds: all in one bucket of a set
// reserved for n (as the loader reserves it), spread over the buckets, or all
// equal.
enum class Keys { Colliding, Spread, Equal };
// Colliding keys are multiples of the bucket count that a set reserved for `n` has, which the
// checks below confirm rather than assume to share one bucket. Spread keys are 0 to n-1, and Equal
// keys are all 7.
template <class Set>
std::vector<Y1> setKeys(Keys keys, int n) {
    Set reserved;
    reserved.reserve(static_cast<size_t>(n));
    const int32_t buckets = static_cast<int32_t>(reserved.bucket_count());
    std::vector<Y1> out;
    for (int32_t k = 0; k < n; ++k)
        out.push_back(Y1{ keys == Keys::Colliding ? k * buckets : keys == Keys::Spread ? k : 7 });
    if (keys == Keys::Colliding) {
        EXPECT_EQ(reserved.bucket(out[1]), reserved.bucket(out[0]));
        EXPECT_EQ(reserved.bucket(out[n - 1]), reserved.bucket(out[0]));
    }
    return out;
}

// Keys an outside buffer chooses may all share one bucket of the set they
// decode into; each insertion then walks every element before it, so the
// work grew with the square of the input (a 1 MB buffer took seconds). The
// work must stay linear in the input: a buffer that would need more is
// refused, while sets of ordinary keys, and duplicates, decode as before.
template <class Set>
void checkSetDecodeWork(Keys keys, int n, bool refused) {
    // A vector of vectors of tables has the bytes of a vector of sets.
    const std::vector<std::vector<Y1>> written{ setKeys<Set>(keys, n) };
    // Written as a vector of vectors of Y1, which has the same bytes as the vector of sets decoded
    // below.
    const Bytes b = writeObject(written, 4242);
    std::vector<Set> out;
    // Reset right before the decode, so the count covers only this set's construction.
    keyCalls = 0;
    Outcome o = decodeUntrusted(b, out, 4242);
    // Only the counting hasher increments keyCalls; std::hash in Y1Set is not counted.
    if (std::is_same_v<Set, CountingY1Set>) {
        // Linear in the input, with room to spare; the quadratic walk of 20000
        // colliding keys makes about 4 x 10^8 calls.
        EXPECT_LE(keyCalls, 256 * static_cast<int64_t>(b.size()));
    }
    if (refused) {
        EXPECT_EQ(o.code, error_code_serialization_failed);
        EXPECT_EQ(o.reason, "decode budget exceeded");
        return;
    }
    ASSERT_EQ(o.code, -1);
    ASSERT_EQ(out.size(), 1u);
    // Equal keys collapse to one element; otherwise every written key must be present once.
    EXPECT_EQ(out[0].size(), keys == Keys::Equal ? 1u : static_cast<size_t>(n));
    for (const Y1& y : written[0])
        EXPECT_TRUE(out[0].count(y) == 1) << y.a;
}

// Each row runs twice: with the counting hash, which bounds the work, and with Y1Set, checking the
// same outcome with the ordinary hash.
TEST(FlatBufferAdversarial, CollidingSetKeysAreRefusedInLinearWork) {
    struct Row {
        const char* name;
        Keys keys;
        int n;
        bool refused;
    };
    const Row rows[] = {
        { "many colliding", Keys::Colliding, 20000, true },
        // A few hundred colliding keys are cheap enough to take.
        { "few colliding", Keys::Colliding, 300, false },
        { "spread", Keys::Spread, 20000, false },
        { "equal", Keys::Equal, 20000, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            SCOPED_TRACE("counting hasher");
            checkSetDecodeWork<CountingY1Set>(row.keys, row.n, row.refused);
        }
        {
            SCOPED_TRACE("Y1Set");
            checkSetDecodeWork<Y1Set>(row.keys, row.n, row.refused);
        }
    }
}

// Overwrites the union tag of an Optional, an ErrorOr and a variant with every byte value 0 to
// 255. Each decode must give a value or the type's default and never crash.
TEST(FlatBufferAdversarial, EveryTagByteGivesAValueOrTheDefault) {
    Bytes optional = writeObject(Optional<Int>(Int{ 7 }), 4242);
    Bytes errorOr = writeObject(ErrorOr<Int>(Int{ 7 }), 4242);
    Bytes variant = writeObject(TestVariant(int32_t(5)), 4242);
    // Each root table: soffset, value offset, tag.
    const size_t optionalTag = get32(optional, 0) + 8;
    const size_t errorOrTag = get32(errorOr, 0) + 8;
    const size_t variantTag = get32(variant, 0) + 8;
    for (int tag = 0; tag < 256; ++tag) {
        SCOPED_TRACE(tag);
        Bytes o = optional, e = errorOr, v = variant;
        o[optionalTag] = e[errorOrTag] = v[variantTag] = static_cast<uint8_t>(tag);
        // Preloaded with 99, so a tag that leaves the Optional empty must clear an existing value.
        Optional<Int> ov(Int{ 99 });
        ASSERT_EQ(decodeUntrusted(o, ov, 4242).code, -1);
        EXPECT_EQ(ov.present(), tag == 1);
        // Default-constructed; only tag 2 gives the value, and every tag other than 1 and 2 gives
        // error_code_default_error_or.
        ErrorOr<Int> ev;
        int code = decodeUntrusted(e, ev, 4242).code;
        // Tag 1 reads the Int table as an Error table: its first member, 7.
        EXPECT_EQ(code, -1);
        if (tag == 2) {
            EXPECT_EQ(ev.get().value, 7);
        } else if (tag == 1) {
            EXPECT_EQ(ev.getError().code(), 7);
        } else {
            EXPECT_EQ(ev.getError().code(), error_code_default_error_or);
        }
        // Preloaded with 1.5, so tag 0 and tags above 3 must reset it to the int 0.
        TestVariant vv(1.5);
        code = decodeUntrusted(v, vv, 4242).code;
        if (tag == 1) {
            EXPECT_EQ(vv, TestVariant(int32_t(5)));
        } else if (tag == 0 || tag > 3) {
            EXPECT_EQ(vv, TestVariant(int32_t(0)));
        }
        // Tags 2 and 3 read the int's bytes as another alternative: a value or 1044.
        EXPECT_TRUE(code == -1 || code == error_code_serialization_failed);
    }
}

// An error code read from a buffer names a failure elsewhere: codes in the
// range that traces "SystemError" on construction must come back as they are,
// with nothing traced, and so must codes without a row.
TEST(FlatBufferAdversarial, StoredErrorCodesReadBackUntraced) {
    // Stored codes placed in an ErrorOr's error slot; each must read back unchanged through both
    // readers, with no SystemError traced.
    const int codes[] = { 0, 1202, 2999, 3000, 4100, 5999, 6000, 30001, 65534 };
    for (int stored : codes) {
        SCOPED_TRACE(stored);
        Bytes b = writeObject(ErrorOr<Int>(Int{ 7 }), 4242);
        // Tag 1 and the Int's 32-bit value read as the error table's code.
        b[get32(b, 0) + 8] = 1;
        // `valueSlot` holds the offset of the value table, relative to the slot. The word 4 bytes
        // into that table is the one read as the error code once the tag is 1.
        const size_t valueSlot = get32(b, 0) + 4;
        const size_t intTable = valueSlot + get32(b, valueSlot);
        put32(b, intTable + 4, static_cast<uint32_t>(stored));
        takeCapturedTraceEvents();
        ErrorOr<Int> viaArena, viaObject;
        Arena arena;
        // Read through both readers: the arena reader with the assumed version, and ObjectReader
        // on the same bytes.
        ArenaObjectReader(arena, b.data(), static_cast<int>(b.size()), AssumeVersion(current))
            .deserialize(4242, viaArena);
        ObjectReader(b.data(), static_cast<int>(b.size())).deserialize(4242, viaObject);
        for (const ErrorOr<Int>* out : { &viaArena, &viaObject }) {
            ASSERT_TRUE(out->isError());
            EXPECT_EQ(out->getError().code(), stored);
            EXPECT_FALSE(out->getError().isInjectedFault());
        }
        for (auto& c : takeCapturedTraceEvents())
            EXPECT_NE(field(c.fields, "Type"), "SystemError");
    }
}

// A recursive table: each level is a vector of child trees.
struct Tree {
    std::vector<Tree> kids;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(kids);
    }
};

// A chain of `depth` levels, each with one child; depth 1 gives a tree with no children. `at`
// moves to the new child only after each emplace, so it never points into a vector that grows
// later.
Tree chain(int depth) {
    Tree t;
    Tree* at = &t;
    for (int i = 1; i < depth; ++i) {
        at->kids.emplace_back();
        at = &at->kids[0];
    }
    return t;
}

TEST(FlatBufferAdversarial, NestingIsBounded) {
    // Depth 60 decodes and depth 100 is refused by the untrusted reader. ObjectReader must decode
    // both without throwing.
    for (auto [depth, code] : { std::pair{ 60, -1 }, std::pair{ 100, int(error_code_serialization_failed) } }) {
        SCOPED_TRACE(depth);
        Bytes b = writeObject(chain(depth), 4242);
        Tree out;
        EXPECT_EQ(decodeUntrusted(b, out, 4242).code, code);
        // The program's own buffers are not bounded.
        Tree trusted;
        ObjectReader reader(b.data(), static_cast<int>(b.size()));
        reader.deserialize(4242, trusted);
    }
}

// The first pass sums in 64 bits and the total is checked before anything is
// allocated, on both output paths. The values are never read: sizing only
// looks at their lengths. A negative length or count (a corrupt view) ran the
// positions backwards: into a negative total, or writes past the buffer's end.
TEST(FlatBufferWriter, OversizedAndNegativeSizesAreRefusedBeforeAllocation) {
    // Static, so the captureless lambda can count through it and still convert to the allocator
    // function type.
    static int allocations = 0;
    auto allocator = [](size_t n, void*) -> uint8_t* {
        ++allocations;
        return new uint8_t[n];
    };
    uint8_t one = 0;
    int64_t eight = 0;
    int32_t four = 0;
    // Two sizes whose totals do not fit and four negative lengths or counts; each view points at a
    // small local, so any read or copy of the claimed lengths would go out of bounds.
    const std::vector<std::function<void(ObjectWriter&)>> values = {
        [&](ObjectWriter& w) { w.serialize(1, StringRef(&one, std::numeric_limits<int>::max())); },
        [&](ObjectWriter& w) { w.serialize(1, VectorRef<int64_t>(&eight, 1 << 28)); },
        [&](ObjectWriter& w) { w.serialize(1, StringRef(&one, -100)); },
        [&](ObjectWriter& w) { w.serialize(1, std::vector<StringRef>{ StringRef("abc"), StringRef(&one, -3) }); },
        [&](ObjectWriter& w) { w.serialize(1, VectorRef<int64_t>(&eight, -3)); },
        [&](ObjectWriter& w) { w.serialize(1, VectorRef<int32_t, VecSerStrategy::Blob>(&four, -2)); },
    };
    for (const auto& value : values) {
        // Each value is tried on a default writer, whose data must stay null, and on a writer with
        // an allocator that must never be called.
        ObjectWriter inArena;
        EXPECT_EQ(thrownErrorCode([&] { value(inArena); }), error_code_internal_error);
        EXPECT_EQ(inArena.getData(), nullptr);
        ObjectWriter withAllocator(allocator, nullptr, nullptr, IncludeVersion(current));
        EXPECT_EQ(thrownErrorCode([&] { value(withAllocator); }), error_code_internal_error);
        EXPECT_EQ(allocations, 0);
    }
}

struct Bomb {
    int32_t x = 0;
    Bomb() = default;
    explicit Bomb(int) { throw std::runtime_error("bomb"); }
    // A throwing move makes a failed emplace leave the variant valueless.
    Bomb(const Bomb& other) : x(other.x) {}
    // Explicitly not noexcept, so the variant cannot move in place and the failed emplace leaves
    // it valueless.
    Bomb(Bomb&& other) noexcept(false) : x(other.x) {}
    Bomb& operator=(const Bomb&) = default;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(x);
    }
};

// Writing a valueless variant throws runtime_error with the serializer's message, and later writes
// of other values must still produce the same bytes as before.
TEST(FlatBufferWriter, ValuelessVariantThrowsAndLaterSavesAreIntact) {
    Bytes before = writeObject(sampleUntrusted(), 4242);
    std::variant<int32_t, Bomb> v;
    EXPECT_THROW(v.emplace<1>(0), std::runtime_error);
    ASSERT_TRUE(v.valueless_by_exception());
    try {
        writeObject(v, 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "type_tag out of range. This should never happen.");
    }
    EXPECT_EQ(writeObject(sampleUntrusted(), 4242), before);
}

TEST(FlatBufferWriter, WriterRulesAndToString) {
    ObjectWriter writer;
    writer.serialize(0x1234, StringRef("abc"));
    // A second serialize on the same writer throws internal_error.
    EXPECT_EQ(thrownErrorCode([&] { writer.serialize(0x1234, StringRef("abc")); }), error_code_internal_error);
    Standalone<StringRef> kept;
    {
        ObjectWriter scoped;
        scoped.serialize(0x1234, StringRef("abc"));
        // toString's result must outlive the writer that made it: 32 bytes.
        kept = scoped.toString();
    }
    EXPECT_EQ(kept.size(), 32);
    ObjectWriter withAllocator([](size_t n, void*) -> uint8_t* { return new uint8_t[n]; },
                               nullptr,
                               nullptr,
                               IncludeVersion(current));
    withAllocator.serialize(0x1234, StringRef("abc"));
    // With the allocator and IncludeVersion the same value takes 40 bytes. toString is refused,
    // and the caller owns the allocated data and frees it.
    EXPECT_EQ(withAllocator.getLength(), 40);
    EXPECT_EQ(thrownErrorCode([&] { withAllocator.toString(); }), error_code_internal_error);
    delete[] withAllocator.getData();
}

template <class T>
bool sameValue(const T& a, const T& b) {
    return a == b;
}
// Errors are compared by code alone, not as whole Error objects.
bool sameValue(const ErrorOr<Int>& a, const ErrorOr<Int>& b) {
    if (a.isError() != b.isError())
        return false;
    return a.isError() ? a.getError().code() == b.getError().code() : a.get() == b.get();
}

// Random values of every test type, written and read back by both readers.
TEST(FlatBufferRoundTrip, RandomValuesReadBackEqual) {
    // A fresh seed each run, printed and traced so a failing run can be replayed with the same
    // values.
    const uint32_t seed = std::random_device()();
    std::printf("round-trip seed %u\n", seed);
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto text = [&] {
        std::string s(rng() % 20, 'a');
        for (auto& c : s)
            c = static_cast<char>('a' + rng() % 26);
        return s;
    };
    // Each value is written, then read back by ObjectReader and by decodeUntrusted, and both
    // results must equal the input.
    auto check = [&](const auto& in, FileIdentifier id) {
        using T = std::remove_cvref_t<decltype(in)>;
        Bytes b = writeObject(in, id);
        T viaObject{};
        ObjectReader objectReader(b.data(), static_cast<int>(b.size()));
        objectReader.deserialize(id, viaObject);
        EXPECT_TRUE(sameValue(viaObject, in));
        T viaArena{};
        EXPECT_EQ(decodeUntrusted(b, viaArena, id).code, -1);
        EXPECT_TRUE(sameValue(viaArena, in));
    };
    for (int round = 0; round < 200; ++round) {
        Untrusted u;
        u.s = text();
        for (unsigned i = rng() % 5; i > 0; --i)
            u.v.push_back(static_cast<int64_t>(rng()) << (rng() % 32));
        if (rng() % 2)
            u.o = static_cast<int32_t>(rng());
        for (unsigned i = rng() % 5; i > 0; --i)
            u.vo.push_back(rng() % 2 ? Optional<int32_t>(static_cast<int32_t>(rng())) : Optional<int32_t>());
        for (unsigned i = rng() % 9; i > 0; --i)
            u.b.push_back(rng() % 2);
        for (unsigned i = rng() % 4; i > 0; --i)
            u.strs.push_back(text());
        check(u, 4242);
        check(Nested2{ static_cast<uint8_t>(rng()), { text(), text() }, static_cast<int32_t>(rng()) }, 1);
        check(X<Y2>{ static_cast<int32_t>(rng()), { static_cast<int32_t>(rng()), static_cast<int32_t>(rng()) },
                     static_cast<int32_t>(rng()) },
              1);
        check(X<Y1>{ static_cast<int32_t>(rng()), { static_cast<int32_t>(rng()) }, static_cast<int32_t>(rng()) }, 1);
        switch (rng() % 3) {
        case 0:
            check(TestVariant(static_cast<int32_t>(rng())), 1);
            break;
        case 1:
            check(TestVariant(static_cast<double>(rng()) / 7), 1);
            break;
        default:
            check(TestVariant(Nested2{ 1, { text() }, 2 }), 1);
        }
        // Errors are built from stored codes below 3000, the path that reads codes back from a
        // buffer.
        check(rng() % 2 ? ErrorOr<Int>(Int{ static_cast<int32_t>(rng()) })
                        : ErrorOr<Int>(Error::fromStoredCode(static_cast<uint16_t>(rng() % 3000))),
              1);
        check(rng() % 2 ? Optional<Int>(Int{ static_cast<int32_t>(rng()) }) : Optional<Int>(), 1);
        std::vector<Record> records;
        for (unsigned i = rng() % 4; i > 0; --i)
            records.emplace_back(static_cast<int16_t>(rng()), rng() % 2, static_cast<int64_t>(rng()) << 20);
        check(records, 1);
        // Set elements come from 0 to 9, so inserts often repeat and sets hold fewer elements than
        // were inserted.
        std::vector<Y1Set> sets(rng() % 3);
        for (auto& s : sets)
            for (unsigned i = rng() % 4; i > 0; --i)
                s.insert(Y1{ static_cast<int32_t>(rng() % 10) });
        check(sets, 1);
        std::vector<std::vector<Void>> voids(rng() % 3);
        for (auto& v : voids)
            v.resize(rng() % 3);
        check(voids, 1);
    }
}

} // namespace
