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

VectorRef<Void, VecSerStrategy::Blob> blobOf(Arena& arena, int n, int32_t cachedSize) {
    VectorRef<Void, VecSerStrategy::Blob> v;
    v.resize(arena, n);
    v._cached_size = cachedSize;
    return v;
}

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
