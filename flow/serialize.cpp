/*
 * Implements protocol version checks, a growable writer and a fixed-region writer, and binary and
 * arena readers for the serialization layer. A BinaryWriter given an included version writes it
 * first; readers either assume a version or read one from the bytes, and when it carries the
 * object-serializer flag they also emplace an object reader over the same bytes. Invalid versions,
 * short reads and malformed object buffers end in a trace event and serialization_failed or
 * incompatible_protocol_version, except flat_buffer_load_fatal, which aborts. The tests write
 * older and newer shapes of one structure and check that both binary readers read the older shape.
 */
#include "flow/serialize.h"

#include <cstdlib>

#include "flow/Knobs.h"
#include "flow/Trace.h"
#include "flow/network.h"

namespace {

// Versions this build can read lie above the minimum valid one and below this.
constexpr uint64_t futureProtocolVersionBound = 0x0E7C00B082000000ULL;

bool networkIsSimulated() {
    return g_network && g_network->isSimulated();
}

} // namespace

// ---------------------------------------------------------------------------------------
// Version policies.

_AssumeVersion::_AssumeVersion(ProtocolVersion version) : v(version) {
    // A valid version is kept and nothing else happens.
    if (v.isValid())
        return;
    // Under simulation the inner assertion always fails, so an invalid version stops there;
    // elsewhere it is traced with a backtrace and thrown.
    if (networkIsSimulated())
        ASSERT(!g_network->isSimulated());
    TraceEvent("SerializationFailed").detail("ProtocolVersionNotValid", v).backtrace();
    throw serialization_failed();
}

_IncludeVersion::_IncludeVersion(ProtocolVersion defaultVersion) : v(defaultVersion) {
    // The default is what gets written, so it must itself be valid.
    ASSERT(defaultVersion.isValid());
}

// Rejects a version that is invalid, or that is at or above the bound this build reads; both throw
// incompatible_protocol_version, the second traced at SevError.
void detail::checkReadProtocolVersion(ProtocolVersion version) {
    const Error incompatible(error_code_incompatible_protocol_version);
    const auto raw = static_cast<unsigned long long>(version.versionWithFlags());
    if (!version.isValid()) {
        TraceEvent(SevWarnAlways, "InvalidSerializationVersion").error(incompatible).detailf("Version", "%llx", raw);
        throw incompatible;
    }
    if (version.version() >= futureProtocolVersionBound) {
        TraceEvent(SevError, "FutureProtocolVersion").error(incompatible).detailf("Version", "%llx", raw);
        throw incompatible;
    }
}

// ---------------------------------------------------------------------------------------
// Read failures.

void detail::failReadTooShort(uint64_t missingBytes) {
    // Same pattern as _AssumeVersion: an assertion under simulation, a traced throw elsewhere.
    if (networkIsSimulated())
        ASSERT(!g_network->isSimulated());
    TraceEvent("SerializationFailed").detail("ReadBytesTooShort", missingBytes).backtrace();
    throw serialization_failed();
}

// ---------------------------------------------------------------------------------------
// BinaryWriter.

BinaryWriter::BinaryWriter(_IncludeVersion policy) : version(policy.version()) {
    // The output always begins with the version and its flags.
    serializeBinaryItem(version.versionWithFlags());
}

BinaryWriter::BinaryWriter(BinaryWriter&& other) noexcept
  : arena(std::move(other.arena)), data(other.data), size(other.size), allocated(other.allocated),
    version(other.version) {
    // The moved-from writer is left with no buffer, so a later write allocates afresh instead of
    // writing into memory it no longer owns.
    other.data = nullptr;
    other.size = 0;
    other.allocated = 0;
}

BinaryWriter& BinaryWriter::operator=(BinaryWriter&& other) noexcept {
    if (this != &other) {
        arena = std::move(other.arena);
        data = other.data;
        size = other.size;
        allocated = other.allocated;
        version = other.version;
        other.data = nullptr;
        other.size = 0;
        other.allocated = 0;
    }
    return *this;
}

// Grows in steps of 480, then 4064 bytes, then to the larger of double and needed. Example: 4000
// bytes written plus 100 needs 4100, giving max(8128, 4100) = 8128. needed is 64-bit so old + n
// cannot overflow.
uint8_t* BinaryWriter::writeBytesGrowing(int n) {
    ASSERT_ALWAYS(n >= 0);
    const int64_t old = size;
    const int64_t needed = old + n;
    if (needed > allocated) {
        int64_t capacity;
        if (needed <= 480)
            capacity = 480;
        else if (needed <= 4064)
            capacity = 4064;
        else
            capacity = std::max<int64_t>(2 * static_cast<int64_t>(allocated), needed);
        // A refused growth (the arena's size assertion) leaves buffer and size
        // as they were: nothing is committed before the allocation succeeds.
        uint8_t* grown;
        if (arena.empty()) {
            // Nothing shares an empty Arena, so it serves as the fresh one.
            grown = new (arena) uint8_t[static_cast<size_t>(capacity)];
        } else {
            // The bytes are copied into a fresh Arena before it replaces the old one, so data is
            // never left pointing at freed memory.
            Arena fresh;
            grown = new (fresh) uint8_t[static_cast<size_t>(capacity)];
            if (old > 0)
                memcpy(grown, data, static_cast<size_t>(old));
            arena = std::move(fresh);
        }
        data = grown;
        allocated = static_cast<int>(capacity);
    }
    // Set only after any growth has succeeded; the returned pointer is where the caller's n bytes
    // go.
    size = static_cast<int>(needed);
    return data + old;
}

void BinaryWriter::serializeBytes(const void* bytes, int length) {
    // A negative length is refused by writeBytes, not taken for an empty string.
    if (length == 0)
        return;
    memcpy(writeBytes(length), bytes, static_cast<size_t>(length));
}

// Writes a header byte 0x14 plus or minus n, then n big-endian bytes; 0 is the header alone.
// Example: 300 needs 9 bits, so n = 2, header 0x16, bytes 01 2C; -300 stores -301, whose low two
// bytes are FE D3, after header 0x12. out needs room for 9 bytes.
int detail::encodeTuple(int64_t value, uint8_t* out) {
    if (value == 0) {
        out[0] = 0x14;
        return 1;
    }
    // The magnitude on unsigned negation, so that -2^63 needs 8 bytes.
    const uint64_t magnitude = value > 0 ? static_cast<uint64_t>(value) : 0 - static_cast<uint64_t>(value);
    const int n = (std::bit_width(magnitude) + 7) / 8;
    // Negative values store v - 1 (the ones' complement of the magnitude).
    const uint64_t stored = value > 0 ? magnitude : static_cast<uint64_t>(value) - 1;
    out[0] = static_cast<uint8_t>(value > 0 ? 0x14 + n : 0x14 - n);
    const uint64_t be = __builtin_bswap64(stored);
    // On a little-endian host the swap puts the n significant bytes, most significant first, at
    // the end of be.
    memcpy(out + 1, reinterpret_cast<const uint8_t*>(&be) + (8 - n), static_cast<size_t>(n));
    return n + 1;
}

void BinaryWriter::serializeAsTuple(int64_t value) {
    // One header byte plus at most eight value bytes.
    uint8_t buffer[9];
    int len = detail::encodeTuple(value, buffer);
    memcpy(writeBytes(len), buffer, static_cast<size_t>(len));
}

// ---------------------------------------------------------------------------------------
// OverWriter.

OverWriter::OverWriter(uint8_t* region, int length, _AssumeVersion policy)
  : len(length), version(policy.version()) {
    // The region's length is checked so that len can bound every later write.
    ASSERT_ALWAYS(length >= 0);
    buffer.first_part = region;
    buffer.first_length = length;
}

void OverWriter::writeRaw(const void* bytes, int wlen) {
    // Guards memory: holds even when assertions are silenced. A negative length
    // would pass the bound and move the region's start back, so the next write
    // would land before it.
    ASSERT_ALWAYS(wlen >= 0);
    ASSERT_ALWAYS(wlen <= len);
    buffer.writeAndShrink(bytes, wlen);
    // len tracks the room left, which the next writeRaw checks against.
    len -= wlen;
}

// ---------------------------------------------------------------------------------------
// Readers.

BinaryReader::BinaryReader(const void* data, int length, _AssumeVersion policy)
  : _Reader(static_cast<const uint8_t*>(data), length, Arena()) {
    readVersion(policy);
}

BinaryReader::BinaryReader(const void* data, int length, _IncludeVersion policy)
  : _Reader(static_cast<const uint8_t*>(data), length, Arena()) {
    readVersion(policy);
}

void BinaryReader::failRead(int n) const {
    // The missing bytes as e - end in unsigned 64 bits, e being where the read
    // would end; for a negative n that is the wrapped difference.
    detail::failReadTooShort(static_cast<uint64_t>(static_cast<int64_t>(n) - (end - begin)));
}

// Copies into readerArena, so the result lives as long as the reader's arena, not the source; zero
// bytes return the source pointer without allocating.
const uint8_t* BinaryReader::arenaRead(int n) {
    const uint8_t* source = readBytes(n);
    if (n == 0)
        return source;
    auto* copy = new (readerArena) uint8_t[static_cast<size_t>(n)];
    memcpy(copy, source, static_cast<size_t>(n));
    return copy;
}

void BinaryReader::readVersion(_AssumeVersion policy) {
    version = policy.version();
    // Runs after the version is known, since the object reader depends on its flag.
    engageObjectReaderIfFlagged();
}

void BinaryReader::readVersion(_IncludeVersion policy) {
    policy.read(*this);
    engageObjectReaderIfFlagged();
}

void BinaryReader::engageObjectReaderIfFlagged() {
    if (!version.hasObjectSerializerFlag())
        return;
    // Spans the reader's current begin to end range with the same version.
    objReader.emplace(begin, static_cast<int>(end - begin), _AssumeVersion(version));
}

// The version is read once through the binary path; if flagged, an ArenaObjectReader over the
// whole data reads it again, so it too starts past the version before it is kept.
ArenaReader::ArenaReader(const Arena& arena, StringRef data, _IncludeVersion policy)
  : _Reader(data.begin(), data.size(), arena) {
    policy.read(*this);
    if (!version.hasObjectSerializerFlag())
        return;
    ArenaObjectReader reader(arena, data.begin(), data.size());
    policy.read(reader);
    reader.setLowerBoundToData();
    objReader.emplace(std::move(reader));
}

// ---------------------------------------------------------------------------------------
// Object readers.

bool detail::flatBuffersBoundsChecksEnabled() {
    // Bounds checks stay on when no knobs are loaded.
    return FLOW_KNOBS ? FLOW_KNOBS->FLATBUFFERS_BOUNDS_CHECKS_ENABLED : true;
}

bool detail::fileIdentifierMismatchTolerated(const std::optional<ProtocolVersion>& dataVersion,
                                             FileIdentifier expected,
                                             FileIdentifier read) {
    // Only data of a newer release read by an older build, ignoring the flags
    // and the low 28 bits.
    constexpr uint64_t mask = 0x0FFFFFFFF0000000ULL;
    constexpr uint64_t toleratedFrom = 0x0E7C00B070000000ULL & mask;
    const bool tolerated = dataVersion.has_value() &&
                           (dataVersion->versionWithFlags() & mask) >= toleratedFrom &&
                           (currentProtocolVersion().versionWithFlags() & mask) < toleratedFrom;
    // Traced on every mismatch, at info level when tolerated and as a warning otherwise, at most
    // once a second.
    TraceEvent(tolerated ? SevInfo : SevWarnAlways, "MismatchedFileIdentifier")
        .suppressFor(1.0, true)
        .detail("Expected", expected)
        .detail("Read", read);
    return tolerated;
}

void flat_buffer_load_fatal(const char* reason) {
    TraceEvent(SevError, "MalformedObjectBuffer").detail("Reason", reason);
    // Flushed before abort so the event reaches the trace file.
    flushTraceFileVoid();
    std::abort();
}

void flat_buffer_load_failed(const char* reason) {
    // Under simulation a malformed buffer is an internal error carrying the reason; elsewhere it
    // is traced and thrown as serialization_failed.
    if (networkIsSimulated())
        throw internal_error_impl(reason, __FILE__, __LINE__);
    TraceEvent(SevWarnAlways, "SerializationFailed").suppressFor(1.0, true).detail("Reason", reason);
    throw serialization_failed();
}

ObjectReader::ObjectReader(const uint8_t* bytes, int length, const _AssumeVersion& version)
  : _ObjectReader(bytes, length, version.version(), Arena()) {}

void ObjectReader::identifierRejected() {
    // Under this reader a rejected identifier is an assertion failure.
    ASSERT(false);
}

ArenaObjectReader::ArenaObjectReader(const Arena& arena,
                                     const uint8_t* bytes,
                                     int length,
                                     const _AssumeVersion& version)
  : _ObjectReader(bytes, length, version.version(), arena) {}

UntrustedObjectReader::UntrustedObjectReader(const uint8_t* bytes, int length, const _AssumeVersion& version)
  : _ObjectReader(bytes, length, version.version(), Arena()) {}

// ---------------------------------------------------------------------------------------
// Unit tests

#include "flow/DeterministicRandom.h"
#include "flow/UnitTest.h"

namespace {

// Shares its file_identifier with NewStruct, so bytes written as one are accepted as the other.
struct OldStruct {
    static constexpr FileIdentifier file_identifier = 2340487;
    int32_t field = 0;
    bool isSet() const { return field == 1; }
    template <class Ar>
    void serialize(Ar& ar) {
        ar(field);
    }
};

// Adds a field after the one OldStruct has.
struct NewStruct {
    static constexpr FileIdentifier file_identifier = 2340487;
    int32_t oldField = 0;
    int32_t newField = 0;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(oldField, newField);
    }
};

// Both binary readers must read the older structure, whichever form the
// bytes are in.
void verifyData(StringRef data, int numObjects) {
    {
        BinaryReader reader(data, IncludeVersion(currentProtocolVersion()));
        std::vector<OldStruct> objects;
        reader >> objects;
        ASSERT_EQ(objects.size(), static_cast<size_t>(numObjects));
        for (const auto& object : objects)
            ASSERT(object.isSet());
    }
    {
        ArenaReader reader(Arena(), data, IncludeVersion(currentProtocolVersion()));
        std::vector<OldStruct> objects;
        reader >> objects;
        ASSERT_EQ(objects.size(), static_cast<size_t>(numObjects));
        for (const auto& oldObject : objects)
            ASSERT(oldObject.isSet());
    }
}

} // namespace

TEST_CASE("flow/serialize/Downgrade/WriteOld") {
    // No object-serializer flag, so the binary form is written.
    BinaryWriter writer(IncludeVersion(g_network->protocolVersion()));
    int numObjects = deterministicRandom()->randomInt(1, 101);
    std::vector<OldStruct> data(static_cast<size_t>(numObjects));
    for (auto& object : data)
        object.field = 1;
    writer << data;
    verifyData(writer.toStringRef(), numObjects);
    return Void();
}

TEST_CASE("flow/serialize/Downgrade/WriteNew") {
    ProtocolVersion version = g_network->protocolVersion();
    // The flag makes readers of these bytes switch to the object form.
    version.addObjectSerializerFlag();
    ObjectWriter writer(IncludeVersion(version));
    int numObjects = deterministicRandom()->randomInt(1, 101);
    std::vector<NewStruct> data(static_cast<size_t>(numObjects));
    for (auto& object : data) {
        object.oldField = 1;
        object.newField = 2;
    }
    ASSERT(file_identifier_for<std::vector<NewStruct>>::value == 0x0523B687);
    writer.serialize(data);
    // Both readers must skip newField and still find oldField set to 1 in every element.
    verifyData(writer.toString(), numObjects);
    return Void();
}
