/*
 * Checks that the flat-buffer object readers decode a hand-built root table, and that they turn
 * every short, mismatched or corrupted buffer into a thrown error plus trace events rather than a
 * read past the buffer. goodBuffer lays out a valid 40-byte buffer, and each test copies or
 * corrupts it. TestRoot::loadFlatRoot walks the buffer only through the reader's checked calls
 * (followLink, vtableOf, read, countedObject). outcomeOf runs a decode and pairs the error code it
 * threw with the trace events it logged; decodeInArena is the usual path, through an
 * ArenaObjectReader with an assumed version. The arena and untrusted readers fail with
 * serialization_failed, while a plain ObjectReader raises internal_error on a wrong identifier and
 * aborts the process on a buffer shorter than its header.
 */
#include "flow/ObjectSerializer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <vector>

#include "flow/Knobs.h"
#include "flow/serialize.h"
#include "support/TestHelpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores v in host byte order at offset at; the caller keeps at + 4 within b, since nothing here
// checks it.
void put32(Bytes& b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}
void put16(Bytes& b, size_t at, uint16_t v) {
    memcpy(b.data() + at, &v, 2);
}

// A root table with one u32 member and one byte-string member, laid out by hand:
//   0  root uoffset (16)          4  file identifier
//   8  vtable {length 8, table size 12, member 0 at 4, member 1 at 8}
//  16  table: soffset 8, value, uoffset to the string
//  28  string: count 5, "hello", 3 bytes of padding
constexpr FileIdentifier rootIdentifier = 4242;
Bytes goodBuffer() {
    // 28 bytes of header, vtable and table, then a 4-byte count, 5 string bytes and 3 of padding
    // make 40; the vector starts zeroed, so the padding is zero.
    Bytes b(40, 0);
    // The root offset counts from the buffer start, so the table sits at 16.
    put32(b, 0, 16);
    put32(b, 4, rootIdentifier);
    put16(b, 8, 8);
    put16(b, 10, 12);
    put16(b, 12, 4);
    put16(b, 14, 8);
    // The table's soffset is subtracted from the table's own position: 16 - 8 puts the vtable at
    // 8, and the hostile cases below shift it to -1 or 46.
    put32(b, 16, 8);
    put32(b, 20, 77);
    // A uoffset counts from the slot holding it: 24 + 4 reaches the string's count at 28.
    put32(b, 24, 28 - 24);
    put32(b, 28, 5);
    memcpy(b.data() + 32, "hello", 5);
    return b;
}

// The test root type: loads only through the reader's checked reads.
struct TestRoot {
    // Equals the identifier written at offset 4; the tests that call deserialize with no
    // identifier rely on the two matching.
    static constexpr FileIdentifier file_identifier = rootIdentifier;
    uint32_t value = 0;
    std::string text;

    // Reads member 0 (a u32) and member 1 (a byte string) from the root table. A member counts
    // only if the vtable is long enough to hold its slot and the slot is non-zero; otherwise the
    // field keeps its default. Every access goes through the reader, so a corrupt offset or count
    // surfaces as the reader's error.
    template <class Reader>
    void loadFlatRoot(Reader& reader, const uint8_t* data) {
        const uint8_t* table = reader.followLink(data);
        const uint8_t* vtable = reader.vtableOf(table);
        // The vtable length is in bytes and covers its own two 16-bit header entries, so slot 0
        // sits at byte 4 and needs a length of at least 6, while slot 1 at byte 6 needs 8.
        auto vtableLength = reader.template read<uint16_t>(vtable);
        if (vtableLength >= 6) {
            auto at = reader.template read<uint16_t>(vtable, 4);
            // A zero slot means the member was not stored.
            value = at ? reader.template read<uint32_t>(table, at) : 0;
        }
        if (vtableLength >= 8) {
            auto at = reader.template read<uint16_t>(vtable, 6);
            if (at) {
                reader.template read<uint32_t>(table, at); // the slot itself
                // Links are relative to the slot's address, here table + 8 = 24, so 24 + 4 gives
                // the string at 28.
                const uint8_t* s = reader.followLink(table + at);
                // Reads the count and checks that count elements of size 1 follow it: the tests
                // accept a count of 8 when 8 bytes follow and reject 9.
                uint32_t n = reader.countedObject(s, 1);
                // Skips the 4-byte count; the n bytes after it were just checked by countedObject.
                text.assign(reinterpret_cast<const char*>(s + 4), n);
            }
        }
    }
};

// code stays -1 when the body throws nothing; the tests treat -1 as success.
struct Outcome {
    int code = -1;
    std::vector<TraceEventFields> events;
    // Returns the Reason of the first SerializationFailed event, or an empty string when none was
    // logged.
    std::string reason() const {
        for (const auto& e : events)
            if (field(e, "Type") == "SerializationFailed")
                return field(e, "Reason");
        return "";
    }
    // The returned pointer points into events and is valid only while this Outcome and its vector
    // are unchanged.
    const TraceEventFields* find(const std::string& type) const {
        for (const auto& e : events)
            if (field(e, "Type") == type)
                return &e;
        return nullptr;
    }
};
Outcome outcomeOf(const std::function<void()>& body) {
    Outcome o;
    // Drains events left by earlier code, so only the body's own events are collected.
    takeCapturedTraceEvents();
    o.code = thrownErrorCode(body);
    for (auto& c : takeCapturedTraceEvents())
        o.events.push_back(c.fields);
    return o;
}

const ProtocolVersion current(0x0E7C00B080000000ULL);

// Builds a fresh arena and reader for each call. expected defaults to the identifier goodBuffer
// writes; the word-replacement test passes a different one so decoding can go past the identifier
// check.
Outcome decodeInArena(const Bytes& b, TestRoot& root, FileIdentifier expected = rootIdentifier) {
    return outcomeOf([&] {
        Arena arena;
        ArenaObjectReader reader(arena, b.data(), static_cast<int>(b.size()), AssumeVersion(current));
        reader.deserialize(expected, root);
    });
}

// Each reader is reused for a second pass, which must give the same value and text as the first;
// the ObjectReader here is built without a version.
TEST(ObjectReaders, DecodeAGoodBufferTwiceThroughEachKind) {
    const Bytes b = goodBuffer();
    Arena arena;
    ArenaObjectReader inArena(arena, b.data(), static_cast<int>(b.size()), AssumeVersion(current));
    ObjectReader own(b.data(), static_cast<int>(b.size()));
    UntrustedObjectReader untrusted(b.data(), static_cast<int>(b.size()), AssumeVersion(current));
    for (int pass = 0; pass < 2; ++pass) {
        TestRoot x, y, z;
        inArena.deserialize(x);
        own.deserialize(y);
        untrusted.deserialize(z);
        for (const TestRoot* r : { &x, &y, &z }) {
            EXPECT_EQ(r->value, 77u);
            EXPECT_EQ(r->text, "hello");
        }
    }
}

// Every length from 0 to 7 is shorter than the 8-byte header of root offset and identifier.
TEST(ObjectReaders, BufferTooShortForHeader) {
    const Bytes b = goodBuffer();
    for (int length = 0; length < 8; ++length) {
        SCOPED_TRACE(length);
        TestRoot root;
        // The slice is a fresh, exact-size copy, so any read past it leaves that allocation.
        Outcome o = decodeInArena(Bytes(b.begin(), b.begin() + length), root);
        EXPECT_EQ(o.code, error_code_serialization_failed);
        EXPECT_EQ(o.reason(), "buffer too short for header");
        const TraceEventFields* e = o.find("SerializationFailed");
        GTEST_ASSERT_NE(e, nullptr);
        EXPECT_EQ(field(*e, "Severity"), "30");
        // The untrusted reader is pointed at the original buffer with the same short length, so it
        // must stop at length even though more bytes follow in memory.
        UntrustedObjectReader untrusted(b.data(), length, AssumeVersion(current));
        EXPECT_EQ(thrownErrorCode([&] { untrusted.deserialize(root); }), error_code_serialization_failed);
    }
}

// Asks each reader kind for identifier 4243 while the buffer holds 4242. Every kind logs
// MismatchedFileIdentifier at severity 30 with both values, but only the arena and untrusted
// readers report it as serialization_failed.
TEST(ObjectReaders, IdentifierMismatchPaths) {
    const Bytes b = goodBuffer();
    struct Case {
        const char* name;
        std::function<void(TestRoot&)> decode;
        int code;
    };
    const Case cases[] = {
        { "arena reader with a version",
          [&](TestRoot& r) {
              ArenaObjectReader reader(Arena(), b.data(), static_cast<int>(b.size()), AssumeVersion(current));
              reader.deserialize(4243, r);
          },
          error_code_serialization_failed },
        // No version: not tolerated, the same error rather than an internal one.
        { "arena reader without a version",
          [&](TestRoot& r) {
              ArenaObjectReader reader(Arena(), b.data(), static_cast<int>(b.size()));
              reader.deserialize(4243, r);
          },
          error_code_serialization_failed },
        { "untrusted reader",
          [&](TestRoot& r) {
              UntrustedObjectReader reader(b.data(), static_cast<int>(b.size()), AssumeVersion(current));
              reader.deserialize(4243, r);
          },
          error_code_serialization_failed },
        { "own reader",
          [&](TestRoot& r) {
              ObjectReader reader(b.data(), static_cast<int>(b.size()), AssumeVersion(current));
              reader.deserialize(4243, r);
          },
          error_code_internal_error },
        // Data of version B070 is newer than what this build tolerates from.
        { "own reader, B070 data",
          [&](TestRoot& r) {
              ObjectReader reader(b.data(), static_cast<int>(b.size()), AssumeVersion(ProtocolVersion(0x0E7C00B070000000ULL)));
              reader.deserialize(4243, r);
          },
          error_code_internal_error },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRoot root;
        Outcome o = outcomeOf([&] { c.decode(root); });
        EXPECT_EQ(o.code, c.code);
        const TraceEventFields* e = o.find("MismatchedFileIdentifier");
        GTEST_ASSERT_NE(e, nullptr);
        EXPECT_EQ(field(*e, "Severity"), "30");
        EXPECT_EQ(field(*e, "Expected"), "4243");
        EXPECT_EQ(field(*e, "Read"), "4242");
        if (c.code == error_code_serialization_failed) {
            EXPECT_EQ(o.reason(), "file identifier mismatch");
        }
        // The mismatch is found before any member is loaded, so the root keeps its default value.
        EXPECT_EQ(root.value, 0u);
    }
}

// Each case overwrites one field of a good buffer, and all must fail with the same reason. On the
// 40-byte buffer, a root offset of 40 lands at the end, and 37 leaves 3 bytes for a 4-byte
// soffset. An soffset of 17 puts the vtable at 16 - 17 = -1, and -30 puts it at 46. A string link
// of 16 from the slot at 24 lands at exactly 40, and a count of 9 needs 9 bytes where only 8
// follow it.
TEST(ObjectReaders, HostileLinksCountsAndVtablesAreRejected) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> corrupt;
    };
    const Case cases[] = {
        { "root offset 0x7FFFFFF0", [](Bytes& b) { put32(b, 0, 0x7FFFFFF0); } },
        { "root offset 0xFFFFFFFF", [](Bytes& b) { put32(b, 0, 0xFFFFFFFF); } },
        { "root offset = length", [](Bytes& b) { put32(b, 0, static_cast<uint32_t>(b.size())); } },
        { "root offset = length - 3", [](Bytes& b) { put32(b, 0, static_cast<uint32_t>(b.size() - 3)); } },
        { "vtable before the buffer", [](Bytes& b) { put32(b, 16, 17); } },
        { "vtable past the end", [](Bytes& b) { put32(b, 16, static_cast<uint32_t>(-30)); } },
        { "vtable soffset INT_MIN", [](Bytes& b) { put32(b, 16, 0x80000000); } },
        { "vtable longer than the buffer", [](Bytes& b) { put16(b, 8, 0x7FFF); } },
        { "member past the end", [](Bytes& b) { put16(b, 12, 0xFFF0); } },
        { "string link past the end", [](Bytes& b) { put32(b, 24, 0x7FFFFFF0); } },
        { "string link exactly at the end", [](Bytes& b) { put32(b, 24, static_cast<uint32_t>(b.size() - 24)); } },
        { "string count 0xFFFFFFFF", [](Bytes& b) { put32(b, 28, 0xFFFFFFFF); } },
        { "string count one too many", [](Bytes& b) { put32(b, 28, 9); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = goodBuffer();
        c.corrupt(b);
        TestRoot root;
        Outcome o = decodeInArena(b, root);
        EXPECT_EQ(o.code, error_code_serialization_failed);
        EXPECT_EQ(o.reason(), "read outside of buffer");
    }
    // Positive control for the count bound: a count whose bytes end exactly at the buffer's end
    // must still decode.
    Bytes fits = goodBuffer();
    put32(fits, 28, 8); // 8 bytes still lie after the count
    TestRoot root;
    EXPECT_EQ(decodeInArena(fits, root).code, -1);
}

// Truncates the good buffer at every length and overwrites each aligned 32-bit word with edge
// values; the only allowed results are success and serialization_failed.
TEST(ObjectReaders, EveryPrefixAndEveryWordReplacementStaysInside) {
    const Bytes good = goodBuffer();
    for (size_t length = 0; length < good.size(); ++length) {
        // An exact-size heap copy, so ASan sees any read past it.
        Bytes prefix(good.begin(), good.begin() + static_cast<long>(length));
        TestRoot root;
        int code = decodeInArena(prefix, root).code;
        EXPECT_TRUE(code == -1 || code == error_code_serialization_failed) << length;
    }
    // Word offsets 0, 4, ..., 36 cover the header, vtable, table and string.
    for (size_t at = 0; at + 4 <= good.size(); at += 4) {
        for (uint32_t v : { 0u, 1u, 0xFFFFFFFFu, 0x7FFFFFF0u, 0x80000000u, 0xFFFFFFF0u, 0x10000u }) {
            Bytes b = good;
            put32(b, at, v);
            TestRoot root;
            // When the replaced word is the identifier at offset 4, the expected identifier
            // follows it, so the decode goes on to exercise the rest of the buffer.
            int code = decodeInArena(b, root, static_cast<FileIdentifier>(at == 4 ? v : rootIdentifier)).code;
            EXPECT_TRUE(code == -1 || code == error_code_serialization_failed) << at << " " << v;
        }
    }
}

// With only the 8-byte header present, following the root link at position 0 succeeds only when
// the target still has 4 bytes before the end. Offsets 0 and 4 pass (4 + 4 = 8), while 5 leaves 3
// bytes and 8 leaves none.
TEST(ObjectReaders, EightByteBufferRootOffsetRule) {
    for (uint32_t offset : { 0u, 4u, 5u, 8u }) {
        SCOPED_TRACE(offset);
        Bytes b(8, 0);
        put32(b, 0, offset);
        put32(b, 4, rootIdentifier);
        Arena arena;
        ArenaObjectReader reader(arena, b.data(), 8, AssumeVersion(current));
        // The header check runs first, as in a full deserialize, so the link is followed from a
        // validated header.
        reader.checkHeader(rootIdentifier);
        int code = thrownErrorCode([&] { reader.followLink(reader.dataPosition()); });
        EXPECT_EQ(code, offset <= 4 ? -1 : error_code_serialization_failed);
    }
}

// Shows that the FLATBUFFERS_BOUNDS_CHECKS_ENABLED knob is sampled when a reader is built:
// changing it afterwards does not change that reader.
TEST(ObjectReaders, BoundsKnobIsReadOnceAtConstruction) {
    const bool saved = FLOW_KNOBS->FLATBUFFERS_BOUNDS_CHECKS_ENABLED;
    // Puts the saved knob value back when the test's scope ends, so later tests see it unchanged.
    struct Restore {
        bool saved;
        ~Restore() { FLOW_KNOBS->FLATBUFFERS_BOUNDS_CHECKS_ENABLED = saved; }
    } restore{ saved };
    // The test depends on checks being on by default.
    EXPECT_TRUE(saved);
    const Bytes b = goodBuffer();
    Arena arena;
    // Over the header only; the rest of the buffer still exists behind it.
    ArenaObjectReader checked(arena, b.data(), 8, AssumeVersion(current));
    FLOW_KNOBS->FLATBUFFERS_BOUNDS_CHECKS_ENABLED = false;
    ArenaObjectReader unchecked(arena, b.data(), 8, AssumeVersion(current));
    // The knob is restored straight after construction, so the unchecked reader's behaviour below
    // can come only from the value it captured.
    FLOW_KNOBS->FLATBUFFERS_BOUNDS_CHECKS_ENABLED = true;
    EXPECT_TRUE(checked.boundsChecked());
    EXPECT_FALSE(unchecked.boundsChecked());
    TestRoot a, c;
    EXPECT_EQ(thrownErrorCode([&] { checked.deserialize(a); }), error_code_serialization_failed);
    // Without checks, the reader follows links past its 8-byte length into the rest of b, which
    // still holds the full buffer, and decodes it.
    unchecked.deserialize(c);
    EXPECT_EQ(c.value, 77u);
    EXPECT_EQ(c.text, "hello");
}

// Prepends an 8-byte version word carrying the 0x1000000000000000 bit to the good buffer and reads
// it with _IncludeVersion. The reader's version becomes that word, and its data position moves 8
// bytes in.
TEST(ObjectReaders, VersionPrefixOnAnObjectReader) {
    Bytes b(goodBuffer());
    Bytes prefixed(8);
    uint64_t v = current.versionWithFlags() | 0x1000000000000000ULL;
    memcpy(prefixed.data(), &v, 8);
    prefixed.insert(prefixed.end(), b.begin(), b.end());
    Arena arena;
    ArenaObjectReader reader(arena, prefixed.data(), static_cast<int>(prefixed.size()));
    _IncludeVersion policy;
    policy.read(reader);
    EXPECT_EQ(reader.protocolVersion()->versionWithFlags(), v);
    EXPECT_EQ(reader.dataPosition(), prefixed.data() + 8);
    // Offsets are relative to the data position, so the root decodes.
    TestRoot root;
    reader.deserialize(root);
    EXPECT_EQ(root.value, 77u);
    // Every length below 8 cannot hold the version word and must fail with its own reason.
    for (int length = 0; length < 8; ++length) {
        ArenaObjectReader shortReader(arena, prefixed.data(), length);
        Outcome o = outcomeOf([&] { _IncludeVersion().read(shortReader); });
        EXPECT_EQ(o.code, error_code_serialization_failed);
        EXPECT_EQ(o.reason(), "buffer too short for protocol version");
    }
}

// The process dies before the in-memory trace sink could be read, so the
// child prints what it logged when it aborts.
void printEventsAndDie(int) {
    // Runs as the child's SIGABRT handler: it prints each captured event's Type and Reason to
    // stderr, where the death test's matcher looks.
    for (auto& e : takeCapturedTraceEvents())
        fprintf(stderr, "%s %s\n", field(e.fields, "Type").c_str(), field(e.fields, "Reason").c_str());
    // Restores the default action first, so the re-raised signal ends the process instead of
    // re-entering this handler.
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
}

// A plain ObjectReader over 7 bytes aborts instead of throwing. The handler is installed inside
// the death statement, so only the child process carries it, and the expected text is the Type and
// Reason pair that the handler prints.
TEST(ObjectReaderDeathTest, SevenBytesAreFatal) {
    const Bytes b = goodBuffer();
    EXPECT_DEATH(
        {
            signal(SIGABRT, printEventsAndDie);
            ObjectReader reader(b.data(), 7);
            TestRoot root;
            reader.deserialize(root);
        },
        "MalformedObjectBuffer buffer too short for header");
}

} // namespace
