/*
 * Exercises the binary serialization layer: BinaryWriter's growth schedule and byte layouts, the
 * refusal of negative or oversized lengths by it and by OverWriter, the CompressedInt and tuple
 * integer encodings, the bounds and error reports of BinaryReader and ArenaReader, validation of
 * the 8-byte version prefix, and random round trips. Inputs are built as byte vectors with le64
 * and concat and handed to readers through refOf views. failureOf pairs a thrown error code with
 * the trace events logged meanwhile. A recurring contrast is that BinaryReader reports a short
 * read as serialization_failed with a SerializationFailed event, while ArenaReader raises
 * internal_error through an assertion. Several tests hold an AssertsSilenced object so that
 * refusals are checked with ASSERT turned off.
 */
#include "flow/serialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "flow/Knobs.h"
#include "support/TestHelpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so the result outlives the writer or reader that owned them.
Bytes bytesOf(StringRef s) {
    return Bytes(s.begin(), s.end());
}
Bytes bytesOf(const BinaryWriter& w) {
    return bytesOf(w.toStringRef());
}
// A non-owning view: b must stay alive and unchanged while the view is read.
StringRef refOf(const Bytes& b) {
    return StringRef(b.data(), static_cast<int>(b.size()));
}
// Produces the 8-byte version prefix in host byte order, the same order that the expected bytes in
// these tests use for every integer.
Bytes le64(uint64_t v) {
    Bytes b(8);
    memcpy(b.data(), &v, 8);
    return b;
}
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a failing call threw and which trace events it logged.
struct Failure {
    int code = -1;
    std::vector<TraceEventFields> events;
    // The returned pointer points into events and stays valid only while this Failure is
    // unchanged.
    const TraceEventFields* find(const std::string& type) const {
        for (const auto& e : events)
            if (field(e, "Type") == type)
                return &e;
        return nullptr;
    }
};
Failure failureOf(const std::function<void()>& body) {
    Failure f;
    // Drains earlier events, so only those logged by body are kept.
    takeCapturedTraceEvents();
    f.code = thrownErrorCode(body);
    for (auto& captured : takeCapturedTraceEvents())
        f.events.push_back(captured.fields);
    return f;
}

// Silences ASSERT for the test's duration: guards of memory must hold anyway.
class AssertsSilenced {
public:
    // Saves DISABLE_ASSERTS and sets it to -1 for this object's lifetime; the destructor restores
    // the saved value, so the setting does not carry into later tests.
    AssertsSilenced() : saved(FLOW_KNOBS->DISABLE_ASSERTS) { FLOW_KNOBS->DISABLE_ASSERTS = -1; }
    ~AssertsSilenced() { FLOW_KNOBS->DISABLE_ASSERTS = saved; }

private:
    int saved;
};

// Used throughout as the assumed or included protocol version.
constexpr uint64_t current = 0x0E7C00B080000000ULL;
// The bit whose presence in an included version makes a reader expose objectReader(), as the
// version-prefix tests check.
constexpr uint64_t objectFlag = 0x1000000000000000ULL;

// ---------------------------------------------------------------------------------------
// BinaryWriter

// Every way of appending a single byte grows alike, and keeps every byte and
// nothing more; the bytes are 40 to BF, which one-byte compressed integers
// (-64 to 63) write.
TEST(BinaryWriter, ByteAtATimeGrowsThrough480And4064ThenDoubles) {
    // Each way appends one byte per call through a different path, and all must follow the same
    // capacity steps.
    struct Way {
        const char* name;
        void (*append)(BinaryWriter&, uint8_t);
    };
    const Way ways[] = {
        { "writeBytes(1)", [](BinaryWriter& w, uint8_t b) { *w.writeBytes(1) = b; } },
        { "appendWord<1>(uint8_t)", [](BinaryWriter& w, uint8_t b) { w.appendWord<1>(b); } },
        // Stored whole only where the whole word fits, byte by byte otherwise.
        { "appendWord<1>(uint64_t)",
          [](BinaryWriter& w, uint8_t b) { w.appendWord<1>(uint64_t{ 0xEEEEEEEEEEEEEE00 } | b); } },
        { "CompressedInt<int64_t>", [](BinaryWriter& w, uint8_t b) { w << CompressedInt<int64_t>(b - 128); } },
        { "CompressedInt<int32_t>", [](BinaryWriter& w, uint8_t b) { w << CompressedInt<int32_t>(b - 128); } },
    };
    // Cycles through 0x40 to 0xBF. For CompressedInt, b - 128 runs from -64 to 63, and those
    // one-byte encodings are b itself (0x40 for -64, 0x80 for 0, 0xBF for 63), so every way writes
    // the same bytes.
    auto byteAt = [](int i) { return static_cast<uint8_t>(0x40 + i % 0x80); };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        BinaryWriter w(Unversioned());
        std::vector<int> capacities;
        // 16257 is one past 16256, so the last append forces the growth to 32512.
        for (int i = 0; i < 16257; ++i) {
            way.append(w, byteAt(i));
            // Records the capacity only when it changes, giving the growth steps in order.
            if (capacities.empty() || capacities.back() != w.getCapacity())
                capacities.push_back(w.getCapacity());
        }
        // 480 for the first write, 4064 once that is passed, then doubling: 8128, 16256, 32512.
        EXPECT_EQ(capacities, (std::vector<int>{ 480, 4064, 8128, 16256, 32512 }));
        GTEST_ASSERT_EQ(w.getLength(), 16257);
        for (int i = 0; i < w.getLength(); ++i)
            GTEST_ASSERT_EQ(w.getData()[i], byteAt(i)) << "byte " << i;
    }
}

// Pins the capacity after a first write and an optional second. Up to 480 bytes gets 480, up to
// 4064 gets 4064, and a larger first write gets exactly its size (5000). A write past a full 4064
// doubles to 8128 unless doubling is still too small: 4064 + 15936 gets exactly 20000.
TEST(BinaryWriter, CapacityForAFirstWriteAndAJump) {
    struct Case {
        int first, second, capacity;
    };
    const Case cases[] = { { 1, 0, 480 },       { 480, 0, 480 },       { 481, 0, 4064 },
                           { 4064, 0, 4064 },   { 5000, 0, 5000 },     { 4064, 1, 8128 },
                           { 4064, 15936, 20000 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.second));
        BinaryWriter w(Unversioned());
        w.writeBytes(c.first);
        if (c.second)
            w.writeBytes(c.second);
        EXPECT_EQ(w.getCapacity(), c.capacity);
        EXPECT_EQ(w.getLength(), c.first + c.second);
    }
}

// Byte layouts: integers are little-endian, and a vector is a 4-byte count followed by its
// elements. An included version is 8 bytes ahead of the data with no alignment padding, so the
// double sits at offset 9. std::string and StringRef alike are a 4-byte length followed by the
// bytes.
TEST(BinaryWriter, WritesTheExampleBytes) {
    {
        BinaryWriter w(AssumeVersion(ProtocolVersion(current)));
        w << int64_t(1);
        EXPECT_EQ(bytesOf(w), (Bytes{ 1, 0, 0, 0, 0, 0, 0, 0 }));
    }
    {
        BinaryWriter w(AssumeVersion(ProtocolVersion(current)));
        w << std::vector<int32_t>{ 1, 2, 3 };
        EXPECT_EQ(bytesOf(w), (Bytes{ 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0 }));
    }
    {
        BinaryWriter w(IncludeVersion(ProtocolVersion(current | objectFlag)));
        w << uint8_t(7) << 1.5;
        Bytes expected = concat(le64(current | objectFlag), Bytes{ 7 });
        double d = 1.5;
        expected.resize(expected.size() + 8);
        memcpy(expected.data() + 9, &d, 8);
        EXPECT_EQ(bytesOf(w), expected);
    }
    {
        BinaryWriter w(AssumeVersion(ProtocolVersion(current)));
        // Appending zero bytes to a fresh writer allocates nothing, so getData stays null.
        w.serializeBytes(StringRef());
        EXPECT_EQ(w.getData(), nullptr);
        w << std::string("ab") << StringRef("c");
        EXPECT_EQ(bytesOf(w), (Bytes{ 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 'c' }));
    }
}

// A refused growth throws internal_error and leaves length 10, capacity 480, the buffer pointer
// and the contents as they were; a negative length is refused the same way.
TEST(BinaryWriter, RefusedGrowthKeepsBufferAndSize) {
    BinaryWriter w(Unversioned());
    w.serializeBytes(StringRef("0123456789"));
    const uint8_t* before = w.getData();
    // INT_MAX - 10 needs a capacity of INT_MAX; INT_MAX more would pass 2^31 in
    // 32-bit arithmetic.
    for (int n : { INT_MAX - 10, INT_MAX }) {
        SCOPED_TRACE(n);
        EXPECT_EQ(thrownErrorCode([&] { w.writeBytes(n); }), error_code_internal_error);
        EXPECT_EQ(w.getLength(), 10);
        EXPECT_EQ(w.getCapacity(), 480);
        EXPECT_EQ(w.getData(), before);
        EXPECT_EQ(w.toStringRef(), StringRef("0123456789"));
    }
    EXPECT_EQ(thrownErrorCode([&] { w.writeBytes(-1); }), error_code_internal_error);
    EXPECT_EQ(w.getLength(), 10);
}

// A negative length is a corrupt view, not an empty string: it is refused
// even with assertions silenced, and nothing is written. An OverWriter took
// one as a move of its region's start back over the bytes it had written.
TEST(Writers, NegativeLengthsAreRefusedAndWriteNothing) {
    AssertsSilenced silenced;
    const uint8_t source[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    for (int length : { -1, -8, INT_MIN }) {
        SCOPED_TRACE(length);
        {
            uint8_t region[16];
            memset(region, 0xEE, sizeof(region));
            OverWriter w(region, 16, AssumeVersion(ProtocolVersion(current)));
            w << int64_t(0x0102030405060708);
            EXPECT_EQ(thrownErrorCode([&] { w.serializeBytes(StringRef(source, length)); }),
                      error_code_internal_error);
            // The refused call leaves 8 bytes of room, so the next int64 must land at bytes 8 to
            // 15, right after the first, as the expected region shows.
            EXPECT_EQ(w.remaining(), 8);
            w << int64_t(0x1112131415161718);
            EXPECT_EQ(Bytes(region, region + 16),
                      (Bytes{ 8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11 }));
            EXPECT_EQ(thrownErrorCode([&] { w.serializeBytes(StringRef(source, length)); }),
                      error_code_internal_error);
            // With the region full, the negative length is still refused, and remaining stays 0.
            EXPECT_EQ(w.remaining(), 0);
        }
        {
            BinaryWriter w(AssumeVersion(ProtocolVersion(current)));
            w << int32_t(7);
            EXPECT_EQ(thrownErrorCode([&] { w.serializeBytes(StringRef(source, length)); }),
                      error_code_internal_error);
            // Both the explicit call and the stream operator refuse, and the writer still holds
            // only the four bytes of the int32.
            EXPECT_EQ(thrownErrorCode([&] { w << StringRef(source, length); }), error_code_internal_error);
            EXPECT_EQ(bytesOf(w), (Bytes{ 7, 0, 0, 0 }));
        }
    }
}

// Moving out of a writer, by construction or by assignment, leaves it with no buffer and length 0;
// 12 is the 8-byte version prefix plus the int32.
TEST(BinaryWriter, MovedFromWriterHasNoDataAndSizeZero) {
    BinaryWriter a(IncludeVersion());
    a << int32_t(5);
    BinaryWriter b(std::move(a));
    EXPECT_EQ(a.getData(), nullptr);
    EXPECT_EQ(a.getLength(), 0);
    EXPECT_EQ(b.getLength(), 12);
    BinaryWriter c(Unversioned());
    c = std::move(b);
    EXPECT_EQ(b.getLength(), 0);
    EXPECT_EQ(b.getData(), nullptr);
    EXPECT_EQ(c.getLength(), 12);
}

// Results taken with toValue keep their own bytes: one taken while empty stays empty, and abc
// keeps its contents after later writes move the writer into another arena.
TEST(BinaryWriter, OwningResultsKeepTheirBytesAcrossLaterWrites) {
    BinaryWriter w(Unversioned());
    Standalone<StringRef> empty = w.toValue();
    w.serializeBytes(StringRef("abc"));
    Standalone<StringRef> abc = w.toValue();
    w.writeBytes(5000); // grows into a fresh Arena
    memset(w.writeBytes(3), 'x', 3);
    EXPECT_EQ(empty.size(), 0);
    EXPECT_FALSE(abc.arena().sameArena(w.toValue().arena()));
    EXPECT_EQ(StringRef(abc), StringRef("abc"));
}

// An Unversioned writer takes key parts (a tuple integer as 0x15 0x07, a CompressedInt -1 as 0x7F,
// raw bytes) but refuses the versioned stream operator and the call operator with internal_error.
TEST(BinaryWriter, StreamOperatorsNeedAValidVersionButKeyPartsDoNot) {
    BinaryWriter key(Unversioned());
    key.serializeAsTuple(7);
    key << CompressedInt<int64_t>(-1);
    key.serializeBytes(StringRef("x"));
    EXPECT_EQ(bytesOf(key), (Bytes{ 0x15, 7, 0x7F, 'x' }));
    EXPECT_EQ(thrownErrorCode([&] { key << int32_t(1); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([&] { key(int32_t(1)); }), error_code_internal_error);
}

// ---------------------------------------------------------------------------------------
// OverWriter

TEST(OverWriter, FillsEightAndSeventeenByteRegionsThenRefuses) {
    AssertsSilenced silenced; // the bound must hold anyway
    // The region is 18 bytes filled with 0xEE, so any byte written past the writer's limit would
    // show as a changed sentinel.
    uint8_t region[18];
    memset(region, 0xEE, sizeof(region));
    {
        OverWriter w(region, 8, AssumeVersion(ProtocolVersion(current)));
        w << int64_t(0x0102030405060708);
        EXPECT_EQ(thrownErrorCode([&] { w << uint8_t(9); }), error_code_internal_error);
        // Byte 8 keeps 0xEE: the refused byte was not written.
        EXPECT_EQ(Bytes(region, region + 9), (Bytes{ 8, 7, 6, 5, 4, 3, 2, 1, 0xEE }));
    }
    {
        memset(region, 0xEE, sizeof(region));
        OverWriter w(region, 17, AssumeVersion(ProtocolVersion(current)));
        // 1 + 8 + 8 = 17 bytes, exactly the region, so remaining reaches 0.
        w << uint8_t(1) << int64_t(-2) << 0.5;
        EXPECT_EQ(w.remaining(), 0);
        EXPECT_EQ(thrownErrorCode([&] { w << uint8_t(9); }), error_code_internal_error);
        EXPECT_EQ(region[0], 1);
        // 0xFE is the low byte of -2 in two's complement, written little-endian right after the
        // first byte.
        EXPECT_EQ(region[1], 0xFE);
        double d;
        memcpy(&d, region + 9, 8);
        EXPECT_EQ(d, 0.5);
        EXPECT_EQ(region[17], 0xEE);
    }
}

// ---------------------------------------------------------------------------------------
// Compressed and tuple integers

struct IntCase {
    // An integer and the bytes its encoding must be, used by the compressed and tuple tables.
    int64_t value;
    Bytes bytes;
};
// The first bit is 1 for a non-negative value, followed by one further 1 per extra byte and then a
// 0; the rest holds the value big-endian. A negative v is the bitwise complement of the encoding
// of -v - 1. For 64, the bits 1 1 0 followed by 64 in 13 bits give 0xC0 0x40; for -1, the encoding
// of 0 (0x80) complemented gives 0x7F.
const IntCase compressedCases[] = {
    { 0, { 0x80 } },
    { 1, { 0x81 } },
    { 5, { 0x85 } },
    { 63, { 0xBF } },
    { 64, { 0xC0, 0x40 } },
    { 8191, { 0xDF, 0xFF } },
    { 8192, { 0xE0, 0x20, 0x00 } },
    { -1, { 0x7F } },
    { -2, { 0x7E } },
    { -64, { 0x40 } },
    { -65, { 0x3F, 0xBF } },
    { -8192, { 0x20, 0x00 } },
    { -8193, { 0x1F, 0xDF, 0xFF } },
    { INT32_MAX, { 0xF8, 0x7F, 0xFF, 0xFF, 0xFF } },
    { INT32_MIN, { 0x07, 0x80, 0x00, 0x00, 0x00 } },
    { INT64_MAX, { 0xFF, 0xC0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } },
    { INT64_MIN, { 0x00, 0x3F, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00 } },
};

// Encodes through an Unversioned writer, which accepts CompressedInt, as the key-part test shows.
template <class T>
Bytes compressed(T v) {
    BinaryWriter w(Unversioned());
    w << CompressedInt<T>(v);
    return bytesOf(w);
}
template <class T>
T decodeBinary(const Bytes& b) {
    // The reader must consume every byte of the encoding, so a decoder that reads too few or too
    // many bytes fails the empty check.
    BinaryReader r(refOf(b), AssumeVersion(ProtocolVersion(current)));
    CompressedInt<T> c;
    r >> c;
    EXPECT_TRUE(r.empty());
    return c.value;
}
template <class T>
T decodeArena(const Bytes& b) {
    // ArenaReader with IncludeVersion reads an 8-byte version first, so one is prepended.
    Bytes prefixed = concat(le64(current), b);
    Arena arena;
    ArenaReader r(arena, refOf(prefixed), IncludeVersion());
    CompressedInt<T> c;
    r >> c;
    EXPECT_TRUE(r.empty());
    return c.value;
}

TEST(CompressedInt, EncodesAndDecodesEveryRow) {
    for (const auto& c : compressedCases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(compressed<int64_t>(c.value), c.bytes);
        EXPECT_EQ(decodeBinary<int64_t>(c.bytes), c.value);
        EXPECT_EQ(decodeArena<int64_t>(c.bytes), c.value);
        // Values that fit in 32 bits must encode to the same bytes through CompressedInt<int32_t>
        // and decode back through it.
        if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
            auto v32 = static_cast<int32_t>(c.value);
            EXPECT_EQ(compressed<int32_t>(v32), c.bytes);
            EXPECT_EQ(decodeBinary<int32_t>(c.bytes), v32);
            EXPECT_EQ(decodeArena<int32_t>(c.bytes), v32);
        }
    }
}

// Each encoding is out of range for its width. Runs of 11 or 16 leading ones exceed the 10-byte
// maximum, 0xFF 0xC0 0x80 sets bit 63 of a ten-byte value, and 0xFF 0xD0 sets bit 68. For 32 bits,
// 0xFC claims 6 bytes where 5 is the most, 0xF8 0x80 ... is 2^31, and its complement is -2^31 - 1.
TEST(CompressedInt, RejectsOverlongRunsAndTooWideValues) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool as32;
    };
    const Case cases[] = {
        { "run of 11", { 0xFF, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, false },
        { "run of 16", { 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0 }, false },
        { "negative run of 11", { 0x00, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }, false },
        { "u of 2^63", { 0xFF, 0xC0, 0x80, 0, 0, 0, 0, 0, 0, 0 }, false },
        { "u of 2^68", { 0xFF, 0xD0, 0, 0, 0, 0, 0, 0, 0, 0 }, false },
        { "32-bit run of 6", { 0xFC, 0, 0, 0, 0, 0 }, true },
        { "32-bit u of 2^31", { 0xF8, 0x80, 0, 0, 0 }, true },
        { "32-bit negative u of 2^31", { 0x07, 0x7F, 0xFF, 0xFF, 0xFF }, true },
    };
    for (const auto& c : cases) {
        for (int following : { 0, 8 }) {
            // With more bytes after it, an encoding is read another way.
            SCOPED_TRACE(std::string(c.name) + " and " + std::to_string(following) + " bytes");
            // The trailing bytes are 0x80, the one-byte encoding of 0, so everything after the bad
            // encoding is itself well formed.
            const Bytes bytes = concat(c.bytes, Bytes(static_cast<size_t>(following), 0x80));
            int code = c.as32 ? thrownErrorCode([&] { decodeBinary<int32_t>(bytes); })
                              : thrownErrorCode([&] { decodeBinary<int64_t>(bytes); });
            EXPECT_EQ(code, error_code_serialization_failed);
        }
    }
}

// Unlike a truncation, which ArenaReader reports as internal_error, these overlong first bytes are
// reported by both readers as serialization_failed.
TEST(CompressedInt, OverlongRunIsRefusedBeforeReadingPastIt) {
    // A first byte of all ones (after the sign) starts a run of at least 8,
    // already too long for 32 bits: refused as such even where no byte follows.
    for (const Bytes& b : { Bytes{ 0xFF }, Bytes{ 0x00 } }) {
        SCOPED_TRACE(static_cast<int>(b[0]));
        EXPECT_EQ(thrownErrorCode([&] { decodeBinary<int32_t>(b); }), error_code_serialization_failed);
        EXPECT_EQ(thrownErrorCode([&] { decodeArena<int32_t>(b); }), error_code_serialization_failed);
    }
}

// Each input promises more bytes than it has: 0xC0 claims 2, 0xFF at least 8, and 0xFF 0xC0 0x7F
// claims 10, while the empty input has no first byte at all. BinaryReader fails with
// serialization_failed and logs an event; ArenaReader raises internal_error.
TEST(CompressedInt, TruncationFailsAsAShortRead) {
    for (const Bytes& b : { Bytes{ 0xC0 }, Bytes{ 0xFF }, Bytes{ 0xFF, 0xC0, 0x7F }, Bytes{} }) {
        SCOPED_TRACE(b.size());
        Failure f = failureOf([&] { decodeBinary<int64_t>(b); });
        EXPECT_EQ(f.code, error_code_serialization_failed);
        EXPECT_NE(f.find("SerializationFailed"), nullptr);
        EXPECT_EQ(thrownErrorCode([&] { decodeArena<int64_t>(b); }), error_code_internal_error);
    }
}

// The encoding by its rule, bit by bit: a run of `len` ones, a zero, then u in
// the remaining 7 len - 1 bits, big-endian, all complemented for a negative
// value; len is the least length whose field holds u.
Bytes referenceCompressed(int64_t v) {
    // u is v for a non-negative v and ~v, which equals -v - 1, for a negative v, so u is never
    // negative and the sign is handled by complementing at the end.
    const bool negative = v < 0;
    const uint64_t u = negative ? ~static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    int len = 1;
    // Grows len until u fits in 7 * len - 1 bits, stopping at 10 bytes and before a shift of 64 or
    // more, which would be undefined. For 8192, 8192 >> 13 is 1, so the 13 bits of len 2 are too
    // few and len becomes 3. For INT64_MAX, the loop ends at len 10.
    while (len < 10 && 7 * len - 1 < 64 && (u >> (7 * len - 1)) != 0)
        ++len;
    // len ones and a zero, followed by 7 * len - 1 value bits, make exactly 8 * len bits.
    std::vector<bool> bits(static_cast<size_t>(len), true);
    bits.push_back(false);
    for (int i = 8 * len - len - 2; i >= 0; --i)
        bits.push_back(i < 64 && ((u >> i) & 1));
    Bytes out(static_cast<size_t>(len), 0);
    // Packs the bits most significant first: bit i goes to byte i / 8 under mask 0x80 >> (i % 8).
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    if (negative)
        for (auto& b : out)
            b = static_cast<uint8_t>(~b);
    return out;
}

// Both sides of every boundary between two lengths, positive and negative,
// and the extremes of both widths.
std::vector<int64_t> lengthBoundaries() {
    // The extremes of both widths, plus the neighbours of the 64-bit extremes.
    std::vector<int64_t> out{ 0, -1, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1 };
    // Runs len from 1 to 9; beyond that, the ten-byte field already spans 69 bits and no longer
    // length exists.
    for (int len = 1; 7 * len - 1 < 63; ++len) {
        const int64_t first = int64_t{ 1 } << (7 * len - 1); // the least u of length len + 1
        // Each u is paired with -u - 1, the negative value with the same u, so both signs cross
        // each boundary: len 1 gives 63, 64, 65 and -64, -65, -66.
        for (int64_t u : { first - 1, first, first + 1 }) {
            out.push_back(u);
            out.push_back(-u - 1);
        }
    }
    return out;
}

// Checks the writer against the reference encoder at every boundary, and both readers against the
// reference bytes.
TEST(CompressedInt, EncodesEveryLengthBoundaryByTheRule) {
    for (int64_t v : lengthBoundaries()) {
        SCOPED_TRACE(v);
        const Bytes expected = referenceCompressed(v);
        EXPECT_EQ(compressed<int64_t>(v), expected);
        EXPECT_EQ(decodeBinary<int64_t>(expected), v);
        EXPECT_EQ(decodeArena<int64_t>(expected), v);
        if (v >= INT32_MIN && v <= INT32_MAX) {
            auto v32 = static_cast<int32_t>(v);
            EXPECT_EQ(compressed<int32_t>(v32), expected);
            EXPECT_EQ(decodeBinary<int32_t>(expected), v32);
            EXPECT_EQ(decodeArena<int32_t>(expected), v32);
        }
    }
}

// A run of encodings read front to back: all but the last few are decoded
// with eight or more bytes after them, the rest near the end.
TEST(CompressedInt, RunsOfEncodingsReadBackThroughBothReaders) {
    // A fixed seed, so the values and their bytes are the same on every run.
    std::mt19937_64 rng(7);
    std::vector<int64_t> values = lengthBoundaries();
    for (int i = 0; i < 2000; ++i) {
        // Mostly short values, as deltas are; every length occurs.
        const int bits = static_cast<int>(rng() % 4 == 0 ? rng() % 64 : rng() % 16);
        // Shifting by 63 - bits and then by 1 keeps at most bits bits and gives 0 when bits is 0,
        // where a single shift by 64 would be undefined.
        auto v = static_cast<int64_t>(rng() >> (63 - bits) >> 1);
        // -v - 1 maps 0 to -1 and the largest v to INT64_MIN, so the negative side stays in range.
        values.push_back(rng() & 1 ? v : -v - 1);
    }
    for (bool as32 : { false, true }) {
        SCOPED_TRACE(as32 ? "32-bit" : "64-bit");
        std::vector<int64_t> expected;
        BinaryWriter w(Unversioned());
        Bytes encoded;
        for (int64_t v : values) {
            // The 32-bit pass skips values that do not fit, and expected keeps only the values
            // actually written.
            if (as32 && (v < INT32_MIN || v > INT32_MAX))
                continue;
            expected.push_back(v);
            if (as32)
                w << CompressedInt<int32_t>(static_cast<int32_t>(v));
            else
                w << CompressedInt<int64_t>(v);
            encoded = concat(encoded, referenceCompressed(v));
        }
        // The writer's whole output must equal the concatenated reference encodings, so no
        // encoding leaves gaps or extra bytes.
        GTEST_ASSERT_EQ(bytesOf(w), encoded);
        Bytes prefixed = concat(le64(current), encoded);
        BinaryReader binary(refOf(encoded), AssumeVersion(ProtocolVersion(current)));
        ArenaReader arena(Arena(), refOf(prefixed), IncludeVersion());
        for (int64_t v : expected) {
            if (as32) {
                CompressedInt<int32_t> b, a;
                binary >> b;
                arena >> a;
                GTEST_ASSERT_EQ(b.value, v);
                GTEST_ASSERT_EQ(a.value, v);
            } else {
                CompressedInt<int64_t> b, a;
                binary >> b;
                arena >> a;
                GTEST_ASSERT_EQ(b.value, v);
                GTEST_ASSERT_EQ(a.value, v);
            }
        }
        // Both readers end exactly at the end of the run.
        EXPECT_TRUE(binary.empty());
        EXPECT_TRUE(arena.empty());
    }
}

// Encoding in place must not write past the writer's capacity, and a writer
// whose room runs out grows as a writeBytes of the encoding's length would.
TEST(CompressedInt, GrowsExactlyAsWriteBytesOfItsLengthWould) {
    // Fills 464 to 480 bytes, straddling the first capacity of 480, then appends encodings of 1 to
    // 10 bytes. Writer a encodes in place, and writer b copies the reference bytes through
    // writeBytes; both must reach the same capacity and bytes.
    for (int fill = 464; fill <= 480; ++fill) {
        for (int64_t v : { int64_t{ 0 }, int64_t{ -64 }, int64_t{ 8191 }, int64_t{ -8193 }, int64_t{ 1 } << 40, INT64_MIN }) {
            SCOPED_TRACE(std::to_string(fill) + " then " + std::to_string(v));
            const Bytes encoding = referenceCompressed(v);
            BinaryWriter a(Unversioned()), b(Unversioned());
            memset(a.writeBytes(fill), 0x11, static_cast<size_t>(fill));
            memset(b.writeBytes(fill), 0x11, static_cast<size_t>(fill));
            a << CompressedInt<int64_t>(v);
            memcpy(b.writeBytes(static_cast<int>(encoding.size())), encoding.data(), encoding.size());
            EXPECT_EQ(a.getCapacity(), b.getCapacity());
            EXPECT_EQ(bytesOf(a), bytesOf(b));
        }
    }
}

// The rows show the tuple rule. The first byte is 0x14 plus the number of big-endian magnitude
// bytes for a positive value, and 0x14 minus that number for a negative one, whose bytes are
// complemented. So 256 is 0x01 0x00 after 0x16, and -256 is ~0x0100 = 0xFE 0xFF after 0x12.
TEST(Tuple, EncodesEveryRow) {
    const IntCase cases[] = {
        { 0, { 0x14 } },
        { 1, { 0x15, 0x01 } },
        { 255, { 0x15, 0xFF } },
        { 256, { 0x16, 0x01, 0x00 } },
        { 65536, { 0x17, 0x01, 0x00, 0x00 } },
        { -1, { 0x13, 0xFE } },
        { -255, { 0x13, 0x00 } },
        { -256, { 0x12, 0xFE, 0xFF } },
        { INT64_MAX, { 0x1C, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } },
        { INT64_MIN, { 0x0C, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        BinaryWriter w(Unversioned());
        w.serializeAsTuple(c.value);
        EXPECT_EQ(bytesOf(w), c.bytes);
    }
}

// Values around every length boundary, the extremes and random pairs.
std::vector<int64_t> orderingValues(std::mt19937_64& rng, bool fit32) {
    // Gathers values that cross encoding lengths: values around powers of 2^7 for the compressed
    // form and around powers of 2^8 for the tuple form, the extremes of the width, and random
    // values of random width and sign.
    std::vector<int64_t> values{ 0, -1, 1 };
    const int64_t lo = fit32 ? INT32_MIN : INT64_MIN;
    const int64_t hi = fit32 ? INT32_MAX : INT64_MAX;
    values.push_back(lo);
    values.push_back(hi);
    for (int k = 1; 7 * k < 63; ++k) {
        for (int64_t d : { -1, 0, 1 }) {
            int64_t p = (int64_t(1) << (7 * k)) + d;
            // Only values inside [lo, hi] are kept, so the 32-bit list holds only int32 values.
            for (int64_t v : { p, -p })
                if (v >= lo && v <= hi)
                    values.push_back(v);
        }
    }
    for (int shift = 8; shift < 64; shift += 8)
        for (int64_t d : { -1, 0 })
            if ((int64_t(1) << shift) + d <= hi)
                values.push_back((int64_t(1) << shift) + d), values.push_back(-(int64_t(1) << shift) + d);
    for (int i = 0; i < 2000; ++i) {
        uint64_t r = rng();
        int bits = static_cast<int>(rng() % 64) + 1;
        auto v = static_cast<int64_t>(bits == 64 ? r : r >> (64 - bits)) * ((rng() & 1) ? 1 : -1);
        // Truncating to int32 keeps the low 32 bits, so the 32-bit list stays in range.
        if (fit32)
            v = static_cast<int32_t>(v);
        values.push_back(v);
    }
    return values;
}

// Checks that comparing encodings byte by byte orders them as the numbers are ordered, for the
// 64-bit and 32-bit compressed forms and the tuple form. The seed is random, and it is printed and
// traced so that a failure can be replayed.
TEST(IntegerOrder, EncodingsSortAsTheNumbers) {
    const uint64_t seed = std::random_device{}();
    printf("IntegerOrder seed %llu\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto sortsLikeNumbers = [](std::vector<int64_t> values, const std::function<Bytes(int64_t)>& encode) {
        // Sorting and then dropping duplicates leaves strictly increasing numbers, so each
        // encoding must compare strictly less than the next; std::vector<uint8_t> compares
        // lexicographically.
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        for (size_t i = 1; i < values.size(); ++i)
            if (!(encode(values[i - 1]) < encode(values[i])))
                return "order broken at " + std::to_string(values[i - 1]) + " < " + std::to_string(values[i]);
        return std::string();
    };
    auto tuple = [](int64_t v) {
        BinaryWriter w(Unversioned());
        w.serializeAsTuple(v);
        return bytesOf(w);
    };
    EXPECT_EQ(sortsLikeNumbers(orderingValues(rng, false), compressed<int64_t>), "");
    EXPECT_EQ(sortsLikeNumbers(orderingValues(rng, false), tuple), "");
    EXPECT_EQ(sortsLikeNumbers(orderingValues(rng, true), [](int64_t v) { return compressed<int32_t>(static_cast<int32_t>(v)); }),
              "");
    for (int64_t v : orderingValues(rng, false)) {
        Bytes b = compressed<int64_t>(v);
        GTEST_ASSERT_EQ(decodeBinary<int64_t>(b), v);
        // The first byte's top bit is the sign: set for 0 and above, clear for negatives.
        GTEST_ASSERT_EQ((b[0] & 0x80) != 0, v >= 0) << v;
    }
}

// ---------------------------------------------------------------------------------------
// Readers

TEST(BinaryReader, ShortReadTracesFailsAndLeavesThePosition) {
    // Three bytes cannot supply four. The reader throws serialization_failed and logs the
    // shortfall of 4 - 3 = 1 with severity 10 and a backtrace. It keeps its position, so all three
    // bytes can still be read.
    const Bytes three{ 1, 2, 3 };
    BinaryReader r(refOf(three), AssumeVersion(ProtocolVersion(current)));
    Failure f = failureOf([&] { r.readBytes(4); });
    EXPECT_EQ(f.code, error_code_serialization_failed);
    const TraceEventFields* e = f.find("SerializationFailed");
    GTEST_ASSERT_NE(e, nullptr);
    EXPECT_EQ(field(*e, "ReadBytesTooShort"), "1");
    EXPECT_EQ(field(*e, "Severity"), "10");
    std::string unused;
    EXPECT_TRUE(e->tryGetValue("Backtrace", unused));
    const uint8_t* p = r.readBytes(3);
    EXPECT_EQ(Bytes(p, p + 3), three);
}

// Reading exactly to the end succeeds and leaves both readers empty; a zero-byte read at the end
// returns the current position without failing.
TEST(Readers, ReadToExactlyTheEndThenZeroBytes) {
    const Bytes prefixed = concat(le64(current), Bytes{ 9, 8, 7 });
    BinaryReader b(refOf(prefixed), IncludeVersion());
    Arena arena;
    ArenaReader a(arena, refOf(prefixed), IncludeVersion());
    EXPECT_EQ(b.protocolVersion().versionWithFlags(), current);
    EXPECT_EQ(a.protocolVersion().versionWithFlags(), current);
    EXPECT_EQ(b.readBytes(3)[2], 7);
    EXPECT_EQ(a.readBytes(3)[2], 7);
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.readBytes(0), b.position());
    EXPECT_EQ(a.readBytes(0), a.position());
}

// Four bytes remain. The shortfall is logged as n - 4 in unsigned 64 bits: 5 gives 1, and -1 gives
// 2^64 - 5. Neither reader moves in any case, and ArenaReader reports internal_error.
TEST(Readers, RefuseNegativeAndTooLongReadsWithoutMoving) {
    AssertsSilenced silenced; // "e <= end" guards memory: it must hold anyway
    const Bytes prefixed = concat(le64(current), Bytes{ 1, 2, 3, 4 });
    BinaryReader b(refOf(prefixed), IncludeVersion());
    Arena arena;
    ArenaReader a(arena, refOf(prefixed), IncludeVersion());
    for (int n : { -1, INT_MIN, 5, INT_MAX }) {
        SCOPED_TRACE(n);
        Failure f = failureOf([&] { b.readBytes(n); });
        EXPECT_EQ(f.code, error_code_serialization_failed);
        GTEST_ASSERT_NE(f.find("SerializationFailed"), nullptr);
        // e - end in unsigned 64 bits: a negative read wraps.
        EXPECT_EQ(field(*f.find("SerializationFailed"), "ReadBytesTooShort"),
                  std::to_string(static_cast<uint64_t>(static_cast<int64_t>(n) - 4)));
        EXPECT_EQ(thrownErrorCode([&] { a.readBytes(n); }), error_code_internal_error);
        EXPECT_EQ(b.remaining(), 4);
        EXPECT_EQ(a.remaining(), 4);
    }
}

// The cases are a count of 0xFFFFFFFF with 8 bytes after it, 0x7FFFFFFF with none, and 3 int64s
// needing 24 bytes with only 23. Each must fail before room for the elements is reserved.
TEST(Readers, RefuseACountTheBytesCannotHoldBeforeReserving) {
    AssertsSilenced silenced;
    struct Case {
        uint32_t count;
        int payload;
    };
    // A count of 2^32 - 1 int64s or strings would reserve tens of gigabytes.
    const Case cases[] = { { 0xFFFFFFFF, 8 }, { 0x7FFFFFFF, 0 }, { 3, 23 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        Bytes input = concat(le64(current), Bytes(4));
        memcpy(input.data() + 8, &c.count, 4);
        input.resize(input.size() + c.payload);
        BinaryReader b(refOf(input), IncludeVersion());
        std::vector<int64_t> v64;
        EXPECT_EQ(thrownErrorCode([&] { b >> v64; }), error_code_serialization_failed);
        BinaryReader bs(refOf(input), IncludeVersion());
        std::vector<std::string> strings;
        // With 23 zero bytes, three empty strings of 4 bytes each fit, so the strings read is only
        // expected to fail where the count exceeds the payload.
        if (c.count > static_cast<uint32_t>(c.payload)) {
            EXPECT_EQ(thrownErrorCode([&] { bs >> strings; }), error_code_serialization_failed);
        }
        Arena arena;
        ArenaReader a(arena, refOf(input), IncludeVersion());
        VectorRef<int64_t> ref;
        EXPECT_EQ(thrownErrorCode([&] { a >> ref; }), error_code_internal_error);
    }
}

// What a failed read of a V left reserved: the capacity of a std::vector, the
// size of a VectorRef (resized before its elements are read).
template <class V>
size_t reservedAfterFailedRead(BinaryReader& r) {
    // The failure is caught here, so the function returns whatever the partial read left behind.
    V v;
    thrownErrorCode([&] { r >> v; });
    if constexpr (detail::IsVectorRef<V>::value)
        return static_cast<size_t>(v.size());
    else
        return v.capacity();
}

TEST(Readers, CountsOfCountedItemsAreRefusedAtFourBytesAnItem) {
    // Every string or vector element takes at least its own 4-byte count, so
    // 100 of them cannot fit in 100 bytes: nothing may be reserved for them.
    Bytes input = concat(le64(current), Bytes{ 100, 0, 0, 0 });
    input.resize(input.size() + 100);
    struct Case {
        const char* name;
        size_t (*readAndReserved)(BinaryReader&);
    };
    const Case cases[] = {
        { "strings", reservedAfterFailedRead<std::vector<std::string>> },
        { "vectors", reservedAfterFailedRead<std::vector<std::vector<int32_t>>> },
        { "owning strings", reservedAfterFailedRead<std::vector<Standalone<StringRef>>> },
        { "string refs", reservedAfterFailedRead<VectorRef<StringRef>> },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryReader r(refOf(input), IncludeVersion());
        // Starts non-zero, so the check below fails unless the function actually returned its
        // result.
        size_t reserved = 1;
        Failure f = failureOf([&] { reserved = c.readAndReserved(r); });
        EXPECT_EQ(reserved, 0u);
        const TraceEventFields* e = f.find("SerializationFailed");
        GTEST_ASSERT_NE(e, nullptr);
        // 100 items need at least 400 bytes, and only 100 are present, so the shortfall is 300.
        EXPECT_EQ(field(*e, "ReadBytesTooShort"), "300");
    }
    AssertsSilenced silenced;
    Arena arena;
    ArenaReader a(arena, refOf(input), IncludeVersion());
    VectorRef<StringRef> refs;
    // The ArenaReader refuses the same input with internal_error and leaves the VectorRef empty.
    EXPECT_EQ(thrownErrorCode([&] { a >> refs; }), error_code_internal_error);
    EXPECT_EQ(refs.size(), 0);
}

// ArenaReader's short read is an assertion failure: the InternalError event names the failed
// condition and a File inside the serialize header, and the reader keeps its one remaining byte.
TEST(ArenaReader, ShortReadNamesTheHeaderAsItsSource) {
    AssertsSilenced silenced;
    const Bytes prefixed = concat(le64(current), Bytes{ 1 });
    Arena arena;
    ArenaReader a(arena, refOf(prefixed), IncludeVersion());
    Failure f = failureOf([&] { a.readBytes(2); });
    EXPECT_EQ(f.code, error_code_internal_error);
    const TraceEventFields* e = f.find("InternalError");
    GTEST_ASSERT_NE(e, nullptr);
    EXPECT_EQ(field(*e, "FailedAssertion"), "e <= end");
    const std::string file = field(*e, "File");
    EXPECT_NE(file.find("flow/include/flow/serialize"), std::string::npos) << file;
    EXPECT_EQ(a.remaining(), 1);
}

// The constructor itself reads the prefix, so building the reader over 7 bytes throws.
TEST(ArenaReader, SevenBytesCannotHoldTheVersionPrefix) {
    AssertsSilenced silenced;
    const Bytes seven(7, 0x11);
    Arena arena;
    EXPECT_EQ(thrownErrorCode([&] { ArenaReader(arena, refOf(seven), IncludeVersion()); }),
              error_code_internal_error);
}

// A vector written with an included default version reads back through both readers; that version
// lacks the object flag, so neither reader offers an object reader.
TEST(Readers, ReadBackAVectorWrittenWithAVersion) {
    BinaryWriter w(IncludeVersion());
    w << std::vector<int32_t>{ 1, 2, 3 };
    Standalone<StringRef> bytes = w.toValue();
    BinaryReader b(bytes, IncludeVersion());
    ArenaReader a(bytes.arena(), bytes, IncludeVersion());
    std::vector<int32_t> fromBinary;
    VectorRef<int32_t> fromArena;
    b >> fromBinary;
    a >> fromArena;
    EXPECT_EQ(fromBinary, (std::vector<int32_t>{ 1, 2, 3 }));
    EXPECT_EQ(std::vector<int32_t>(fromArena.begin(), fromArena.end()), fromBinary);
    EXPECT_FALSE(b.objectReader().has_value());
    EXPECT_FALSE(a.objectReader().has_value());
}

// ---------------------------------------------------------------------------------------
// Version prefix

TEST(VersionPrefix, ValidInvalidAndFutureVersions) {
    // Each version is written as the 8-byte prefix of an input and read by both readers. The first
    // five are accepted, including one with all four top bits set. The rest fail with
    // incompatible_protocol_version and an event whose severity, hex Version and ErrorCode are
    // checked. Setting the top bits on a rejected version does not make it acceptable.
    struct Case {
        uint64_t version;
        const char* event; // nullptr: accepted
        const char* severity;
    };
    const Case cases[] = {
        { current, nullptr, "" },
        { current | objectFlag, nullptr, "" },
        { current | 0xF000000000000000ULL, nullptr, "" },
        { 0x0E7C00A200060001ULL, nullptr, "" },
        { 0x0E7C00B081FFFFFFULL, nullptr, "" },
        { 0x0E7C00A200060000ULL, "InvalidSerializationVersion", "30" },
        { 0xF000000000000000ULL | 0x0E7C00A200060000ULL, "InvalidSerializationVersion", "30" },
        { 0, "InvalidSerializationVersion", "30" },
        { 0x0E7C00B082000000ULL, "FutureProtocolVersion", "40" },
        { 0xFFFFFFFFFFFFFFFFULL, "FutureProtocolVersion", "40" },
    };
    for (const auto& c : cases) {
        char hex[32];
        // %llx prints lowercase hex without 0x, the form the Version field must match.
        snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(c.version));
        SCOPED_TRACE(hex);
        // A flat buffer that passes the header check follows a flagged prefix.
        Bytes input = concat(le64(c.version), Bytes{ 8, 0, 0, 0, 0, 0, 0, 0 });
        // The checks inside run only if construction succeeds; failureOf records whether it threw.
        Failure binary = failureOf([&] {
            BinaryReader r(refOf(input), IncludeVersion());
            EXPECT_EQ(r.protocolVersion().versionWithFlags(), c.version);
            EXPECT_EQ(r.objectReader().has_value(), (c.version & objectFlag) != 0);
        });
        Arena arena;
        Failure inArena = failureOf([&] {
            ArenaReader r(arena, refOf(input), IncludeVersion());
            EXPECT_EQ(r.protocolVersion().versionWithFlags(), c.version);
            EXPECT_EQ(r.objectReader().has_value(), (c.version & objectFlag) != 0);
        });
        // Accepted versions must throw nothing; rejected ones must log the named event.
        for (const Failure* f : { &binary, &inArena }) {
            if (!c.event) {
                EXPECT_EQ(f->code, -1);
                continue;
            }
            EXPECT_EQ(f->code, error_code_incompatible_protocol_version);
            const TraceEventFields* e = f->find(c.event);
            GTEST_ASSERT_NE(e, nullptr);
            EXPECT_EQ(field(*e, "Severity"), c.severity);
            EXPECT_EQ(field(*e, "Version"), hex);
            EXPECT_EQ(field(*e, "ErrorCode"), "2100");
        }
    }
}

// A flagged prefix followed by 0 to 7 bytes still yields an object reader, whose data starts after
// the prefix and ends at the input's end. Its header check then fails with serialization_failed
// rather than aborting.
TEST(VersionPrefix, ZeroToSevenBytesAfterAFlaggedPrefixAreAnErrorNotAnAbort) {
    for (int extra = 0; extra < 8; ++extra) {
        SCOPED_TRACE(extra);
        Bytes input = concat(le64(current | objectFlag), Bytes(extra, 0x42));
        BinaryReader b(refOf(input), IncludeVersion());
        ASSERT_TRUE(b.objectReader().has_value());
        EXPECT_EQ(b.objectReader()->dataPosition(), input.data() + 8);
        Failure fb = failureOf([&] { b.objectReader()->checkHeader(1); });
        EXPECT_EQ(fb.code, error_code_serialization_failed);
        GTEST_ASSERT_NE(fb.find("SerializationFailed"), nullptr);
        EXPECT_EQ(field(*fb.find("SerializationFailed"), "Reason"), "buffer too short for header");

        Arena arena;
        ArenaReader a(arena, refOf(input), IncludeVersion());
        ASSERT_TRUE(a.objectReader().has_value());
        EXPECT_EQ(a.objectReader()->lowerBound(), input.data() + 8);
        EXPECT_EQ(a.objectReader()->upperBound(), input.data() + input.size());
        EXPECT_EQ(a.objectReader()->protocolVersion()->versionWithFlags(), current | objectFlag);
        EXPECT_EQ(thrownErrorCode([&] { a.objectReader()->checkHeader(1); }), error_code_serialization_failed);
    }
}

// AssumeVersion validates its version. A rejected one throws serialization_failed, with a
// backtrace and a ProtocolVersionNotValid field that shows the version without its top four bits.
// IncludeVersion with version 1 throws internal_error, and a BinaryReader assuming version 5 fails
// even with nothing to read.
TEST(VersionPrefix, AssumedVersionIsValidatedAndIncludedOneAsserted) {
    Failure f = failureOf([] { AssumeVersion(ProtocolVersion(0xF000000000000000ULL | 0x0E7C00A200060000ULL)); });
    EXPECT_EQ(f.code, error_code_serialization_failed);
    const TraceEventFields* e = f.find("SerializationFailed");
    GTEST_ASSERT_NE(e, nullptr);
    EXPECT_EQ(field(*e, "ProtocolVersionNotValid"), "0x0E7C00A200060000");
    std::string unused;
    EXPECT_TRUE(e->tryGetValue("Backtrace", unused));
    EXPECT_EQ(thrownErrorCode([] { IncludeVersion(ProtocolVersion(1)); }), error_code_internal_error);
    const Bytes empty;
    EXPECT_EQ(thrownErrorCode([&] { BinaryReader(refOf(empty), AssumeVersion(ProtocolVersion(5))); }),
              error_code_serialization_failed);
}

// ---------------------------------------------------------------------------------------
// Properties

struct Mixed {
    // One field of each serialized kind; serialize passes them to the archive in one fixed order,
    // which writing and reading both use.
    int8_t a = 0;
    uint16_t b = 0;
    int32_t c = 0;
    uint64_t d = 0;
    double e = 0;
    bool f = false;
    std::string s;
    std::vector<int64_t> v;
    CompressedInt<int64_t> c64;
    CompressedInt<int32_t> c32;
    Standalone<StringRef> owned;

    template <class Ar>
    void serialize(Ar& ar) {
        ar(a, b, c, d, e, f, s, v, c64, c32, owned);
    }
    // e != e holds only for NaN, so two NaN doubles count as equal; random bit patterns can
    // produce NaN, which never equals itself.
    bool operator==(const Mixed& o) const {
        return a == o.a && b == o.b && c == o.c && d == o.d && (e == o.e || (e != e && o.e != o.e)) && f == o.f &&
               s == o.s && v == o.v && c64.value == o.c64.value && c32.value == o.c32.value &&
               StringRef(owned) == StringRef(o.owned);
    }
};

Mixed randomMixed(std::mt19937_64& rng) {
    Mixed m;
    m.a = static_cast<int8_t>(rng());
    m.b = static_cast<uint16_t>(rng());
    m.c = static_cast<int32_t>(rng());
    m.d = rng();
    // The double gets random bits, so it can be NaN, infinite or subnormal.
    uint64_t bits = rng();
    memcpy(&m.e, &bits, 8);
    m.f = rng() & 1;
    m.s.resize(rng() % 40);
    for (auto& ch : m.s)
        ch = static_cast<char>(rng());
    m.v.resize(rng() % 20);
    for (auto& x : m.v)
        x = static_cast<int64_t>(rng());
    m.c64.value = static_cast<int64_t>(rng() >> (rng() % 64));
    // Shifting by 0 to 63 and then keeping the low 32 bits gives values of every width and of both
    // signs.
    m.c32.value = static_cast<int32_t>(rng() >> (rng() % 64));
    // Only c64 is mirrored to its negative, -v - 1, which stays in range for any v.
    if (rng() & 1)
        m.c64.value = -m.c64.value - 1;
    std::string text(rng() % 30, 'q');
    m.owned = Standalone<StringRef>(StringRef(text));
    return m;
}

// Each round writes a vector of random Mixed values and then each value again. It reads everything
// back through BinaryReader and ArenaReader and requires equal values with no bytes left over. The
// seed is random and printed for replay.
TEST(SerializeProperty, RandomValuesRoundTripThroughBothReaders) {
    const uint64_t seed = std::random_device{}();
    printf("RoundTrip seed %llu\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 200; ++round) {
        std::vector<Mixed> values(rng() % 8);
        for (auto& m : values)
            m = randomMixed(rng);
        BinaryWriter w(IncludeVersion());
        w << values;
        for (auto& m : values)
            w << m;
        Standalone<StringRef> bytes = w.toValue();

        BinaryReader b(bytes, IncludeVersion());
        Arena arena = bytes.arena();
        ArenaReader a(arena, bytes, IncludeVersion());
        std::vector<Mixed> fromBinary, fromArena;
        b >> fromBinary;
        a >> fromArena;
        ASSERT_TRUE(fromBinary == values);
        ASSERT_TRUE(fromArena == values);
        for (auto& m : values) {
            Mixed x, y;
            b >> x;
            a >> y;
            ASSERT_TRUE(x == m);
            ASSERT_TRUE(y == m);
        }
        EXPECT_TRUE(b.empty());
        EXPECT_TRUE(a.empty());
    }
}

// Writes random chunks of 0 to 699 bytes until 40000 are written, checking the whole buffer after
// each chunk. It keeps about a third of the intermediate toValue results, each with the bytes
// expected at that moment, and each must still match after the writer's scope has ended.
TEST(SerializeProperty, BytesAndOwningResultsSurviveGrowthAndTheWriter) {
    const uint64_t seed = std::random_device{}();
    printf("Survive seed %llu\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<std::pair<Standalone<StringRef>, Bytes>> snapshots;
    Bytes expected;
    {
        BinaryWriter w(Unversioned());
        while (expected.size() < 40000) {
            int n = static_cast<int>(rng() % 700);
            uint8_t* p = w.writeBytes(n);
            for (int i = 0; i < n; ++i)
                expected.push_back(p[i] = static_cast<uint8_t>(rng()));
            GTEST_ASSERT_EQ(bytesOf(w), expected);
            if (rng() % 3 == 0)
                snapshots.emplace_back(w.toValue(), expected);
        }
    }
    for (auto& [owned, bytes] : snapshots)
        GTEST_ASSERT_EQ(bytesOf(owned), bytes);
}

} // namespace
