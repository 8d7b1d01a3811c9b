#pragma once

// The binary format: values appended one after another with no tags, scalars
// little-endian at unaligned positions, a vector or string as a 32-bit count
// and its elements. BinaryWriter and OverWriter write it; BinaryReader (bytes
// from anywhere: running short is an error) and ArenaReader (bytes an Arena
// owns: running short is a broken invariant) read it. An optional 8-byte
// protocol-version prefix travels in front; a prefix flagged for the object
// serializer makes the readers embed a flat-buffer object reader.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "flow/Arena.h"
#include "flow/Error.h"
#include "flow/Net2Packet.h"
#include "flow/ObjectSerializer.h"
#include "flow/ProtocolVersion.h"

static_assert(std::endian::native == std::endian::little, "the binary format copies scalars in host order");

// ---------------------------------------------------------------------------------------
// Version policies.

// The version is given by the caller and travels nowhere. Construction checks
// it: a version at or below the minimum valid one logs "SerializationFailed"
// with "ProtocolVersionNotValid" and a "Backtrace" and throws
// `serialization_failed` (on a simulated network the assertion
// "!g_network->isSimulated()" fails instead). No upper bound is checked.
class _AssumeVersion {
public:
    explicit _AssumeVersion(ProtocolVersion version);
    ProtocolVersion version() const { return v; }

private:
    ProtocolVersion v;
};

// The version travels as an 8-byte prefix (flags included). Writers write the
// given version; readers read, validate and keep the one they find.
class _IncludeVersion {
public:
    // Asserts "defaultVersion.isValid()" (`internal_error`).
    explicit _IncludeVersion(ProtocolVersion defaultVersion = currentProtocolVersion());
    ProtocolVersion version() const { return v; }

    // Reads the 8-byte prefix from `reader` and validates it: at or below the
    // minimum valid version logs SevWarnAlways "InvalidSerializationVersion",
    // at or above 0x0E7C00B082000000 SevError "FutureProtocolVersion" (both
    // with "Version" as %llx, flags included), and throws
    // `incompatible_protocol_version` (2100). Otherwise the reader's version
    // becomes the prefix. Too few bytes fail as the reader's reads fail (for an
    // object reader: "buffer too short for protocol version").
    template <class Reader>
        requires requires(Reader& r) { r.readBytes(8); }
    void read(Reader& reader);
    template <class ReaderImpl>
    void read(_ObjectReader<ReaderImpl>& reader);

private:
    ProtocolVersion v;
};

// No version at all: a writer of keys, whose bytes only go through writeBytes,
// serializeBytes, tuple and compressed integers (the stream operators assert a
// valid version).
struct _Unversioned {};

inline _AssumeVersion AssumeVersion(ProtocolVersion version) {
    return _AssumeVersion(version);
}
inline _IncludeVersion IncludeVersion(ProtocolVersion version = currentProtocolVersion()) {
    return _IncludeVersion(version);
}
inline _Unversioned Unversioned() {
    return {};
}

namespace detail {
// Validates a version read from a prefix (see _IncludeVersion::read).
void checkReadProtocolVersion(ProtocolVersion version);
[[noreturn]] void failReadTooShort(uint64_t missingBytes);
// The same failure as ASSERT_ALWAYS(e <= end) here, without forming e first.
[[noreturn]] inline void failArenaRead() {
    throw internal_error_impl("e <= end", __FILE__, __LINE__);
}
} // namespace detail

// ---------------------------------------------------------------------------------------
// Items.

// Types written as their raw bytes: integers, floating point and bool. A bool
// is read as one byte, any non-zero value true.
template <class T>
struct is_binary_serializable : std::bool_constant<std::is_arithmetic_v<T>> {};

// A signed integer (int32_t or int64_t) in the order-preserving variable-length
// form: 1-5 bytes for 32-bit, 1-10 for 64-bit; encodings compare as unsigned
// bytes like the numbers. Decoding rejects a run longer than the width allows or
// a value too wide for T with `serialization_failed`.
template <class T>
struct CompressedInt {
    static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>);
    T value = 0;
    CompressedInt() = default;
    explicit CompressedInt(T value) : value(value) {}

    template <class Ar>
    void serialize(Ar& ar);
};

namespace detail {
// Encodes `value` into `out` (at least 10 bytes); returns the length.
template <class T>
int encodeCompressedInt(T value, uint8_t* out);
// The tuple form of `value` into `out` (at least 9 bytes); returns the length.
int encodeTuple(int64_t value, uint8_t* out);
template <class T, class Reader>
T decodeCompressedInt(Reader& reader);

// Items whose stream operators skip the version check.
template <class T>
struct IsUnversionedItem : std::false_type {};
template <class T>
struct IsUnversionedItem<CompressedInt<T>> : std::true_type {};

template <class T>
struct IsStdVector : std::false_type {};
template <class T, class A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsVectorRef : std::false_type {};
template <class T, VecSerStrategy S>
struct IsVectorRef<VectorRef<T, S>> : std::true_type {};

// The fewest bytes an item takes in the binary form, to refuse a count that the
// bytes left cannot hold before anything is reserved. A string or a vector
// takes at least its 4-byte count.
template <class T>
constexpr int64_t minBinarySize() {
    if constexpr (is_binary_serializable<T>::value)
        return sizeof(T);
    else if constexpr (std::is_same_v<T, StringRef> || std::is_same_v<T, Standalone<StringRef>> ||
                       std::is_same_v<T, std::string> || IsStdVector<T>::value || IsVectorRef<T>::value)
        return 4;
    else
        return 1;
}
} // namespace detail

// ---------------------------------------------------------------------------------------
// Writers.

// Appends the binary form to a growing buffer in an Arena. The buffer grows to
// 480 bytes, then 4064, then to the larger of twice its capacity and what is
// needed, each time into a fresh Arena (an earlier owning result keeps its own).
// One thread.
class BinaryWriter {
public:
    static constexpr bool isDeserializing = false;

    // Records `policy`'s version and writes it as the first 8 bytes.
    explicit BinaryWriter(_IncludeVersion policy);
    // Records the version and writes nothing.
    explicit BinaryWriter(_AssumeVersion policy) : version(policy.version()) {}
    // No version: for keys built of raw bytes, tuple and compressed integers.
    explicit BinaryWriter(_Unversioned) {}
    // The source is left with no data and size 0.
    BinaryWriter(BinaryWriter&& other) noexcept;
    BinaryWriter& operator=(BinaryWriter&& other) noexcept;
    BinaryWriter(const BinaryWriter&) = delete;
    BinaryWriter& operator=(const BinaryWriter&) = delete;

    // `n` fresh bytes at the end, for the caller to fill; valid until the next
    // growth. Growth to a capacity of 2^31 - 1 bytes or more fails the
    // assertion "size < std::numeric_limits<int>::max()" (`internal_error`) and
    // keeps the old buffer and size. A negative `n` is an `internal_error`.
    uint8_t* writeBytes(int n) {
        // Compared as lengths, so size + n is never formed when it would pass INT_MAX.
        if (n >= 0 && n <= allocated - size) {
            uint8_t* p = data + size;
            size += n;
            return p;
        }
        return writeBytesGrowing(n);
    }
    // Appends the bytes of `s`, with no length; an empty `s` touches nothing.
    // A negative length is an `internal_error`.
    void serializeBytes(StringRef s) { serializeBytes(s.begin(), s.size()); }
    void serializeBytes(const void* bytes, int length);
    // Appends a scalar's raw bytes.
    template <class T>
    void serializeBinaryItem(const T& t) {
        static_assert(is_binary_serializable<T>::value);
        memcpy(writeBytes(static_cast<int>(sizeof(T))), &t, sizeof(T));
    }
    // Appends the order-preserving tuple form of `value` (1 to 9 bytes).
    void serializeAsTuple(int64_t value);

    // Writes one item; then asserts "ar.protocolVersion().isValid()" (not for
    // compressed integers).
    template <class T>
    BinaryWriter& operator<<(const T& t);
    // Writes a field list; then asserts "ar.protocolVersion().isValid()".
    template <class... Items>
    void operator()(const Items&... items);

    const uint8_t* getData() const { return data; }
    int getLength() const { return size; }
    int getCapacity() const { return allocated; }
    // A view of the bytes: valid while the writer lives and does not grow.
    StringRef toStringRef() const { return StringRef(data, size); }
    // The bytes as an owning string sharing the writer's Arena; it outlives the
    // writer and any later growth.
    Standalone<StringRef> toValue() const { return Standalone<StringRef>(toStringRef(), arena); }
    ProtocolVersion protocolVersion() const { return version; }
    void setProtocolVersion(ProtocolVersion v) { version = v; }

private:
    uint8_t* writeBytesGrowing(int n);

    Arena arena;
    uint8_t* data = nullptr;
    int size = 0;
    int allocated = 0;
    ProtocolVersion version;
};

// Rewrites a fixed region in place, front to back. One thread; the region must
// outlive the writer.
class OverWriter {
public:
    static constexpr bool isDeserializing = false;

    // Over `length` bytes at `region`.
    OverWriter(uint8_t* region, int length, _AssumeVersion policy);

    // Writes a scalar's raw bytes. More bytes than remain fail the assertion
    // "wlen <= len" (`internal_error`, whatever DISABLE_ASSERTS says) and write
    // nothing.
    template <class T>
    void serializeBinaryItem(const T& t) {
        static_assert(is_binary_serializable<T>::value);
        writeRaw(&t, static_cast<int>(sizeof(T)));
    }
    // Writes the bytes of `s` as serializeBinaryItem does; a negative length is
    // an `internal_error` (whatever DISABLE_ASSERTS says) and writes nothing.
    void serializeBytes(StringRef s) { writeRaw(s.begin(), s.size()); }

    template <class T>
    OverWriter& operator<<(const T& t);
    template <class... Items>
    void operator()(const Items&... items);

    int remaining() const { return len; }
    ProtocolVersion protocolVersion() const { return version; }

private:
    void writeRaw(const void* bytes, int wlen);

    int len;
    SplitBuffer buffer;
    ProtocolVersion version;
};

// ---------------------------------------------------------------------------------------
// Readers.

// What both binary readers share: the read position, the end and an Arena.
// One thread; the bytes must outlive the reader.
template <class Impl>
class _Reader {
public:
    static constexpr bool isDeserializing = true;

    // True when no byte remains.
    bool empty() const { return begin == end; }
    int64_t remaining() const { return end - begin; }
    const uint8_t* position() const { return begin; }
    Arena& arena() { return readerArena; }
    ProtocolVersion protocolVersion() const { return version; }
    void setProtocolVersion(ProtocolVersion v) { version = v; }

    // Reads one item; then asserts "ar.protocolVersion().isValid()" (not for
    // compressed integers). With an engaged object reader, a type that has a
    // file identifier is read as a flat-buffer root under that identifier.
    template <class T>
    Impl& operator>>(T& t);
    // Reads a field list; then asserts "ar.protocolVersion().isValid()".
    template <class... Items>
    void operator()(Items&... items);

    template <class T>
    void serializeBinaryItem(T& t) {
        static_assert(is_binary_serializable<T>::value);
        const uint8_t* p = self().readBytes(static_cast<int>(sizeof(T)));
        if constexpr (std::is_same_v<T, bool>) {
            t = *p != 0;
        } else {
            memcpy(&t, p, sizeof(T));
        }
    }

    // Reads a count of items of at least `minItemBytes` bytes each; a count the
    // bytes left cannot hold fails as a short read does, before the caller
    // reserves anything.
    int readCount(int64_t minItemBytes);

protected:
    _Reader(const uint8_t* data, int length, Arena arena)
      : begin(data), end(data + (length > 0 ? length : 0)), readerArena(std::move(arena)) {}
    Impl& self() { return static_cast<Impl&>(*this); }

    const uint8_t* begin;
    const uint8_t* end;
    Arena readerArena;
    ProtocolVersion version;
};

// Reads bytes from anywhere. Running short logs SevInfo "SerializationFailed"
// with "ReadBytesTooShort" (the missing byte count) and a "Backtrace" and throws
// `serialization_failed`; the position does not move. Strings it decodes are
// copies in its own Arena.
class BinaryReader : public _Reader<BinaryReader> {
public:
    // Over `data`, reading the version as `policy` says; throws what the
    // policy's read throws.
    BinaryReader(StringRef data, _AssumeVersion policy) : BinaryReader(data.begin(), data.size(), policy) {}
    BinaryReader(StringRef data, _IncludeVersion policy) : BinaryReader(data.begin(), data.size(), policy) {}
    BinaryReader(const void* data, int length, _AssumeVersion policy);
    BinaryReader(const void* data, int length, _IncludeVersion policy);

    // The next `n` bytes; refuses a negative `n` and more than remain.
    const uint8_t* readBytes(int n) {
        // Compare lengths: begin + n must not even be formed past end.
        if (n < 0 || n > end - begin)
            failRead(n);
        const uint8_t* p = begin;
        begin += n;
        return p;
    }
    // The next `n` bytes copied into the reader's Arena.
    const uint8_t* arenaRead(int n);

    // Applies `policy`; when the version carries the object-serializer flag,
    // engages an object reader over the bytes from here to the end.
    void readVersion(_AssumeVersion policy);
    void readVersion(_IncludeVersion policy);

    std::optional<UntrustedObjectReader>& objectReader() { return objReader; }

private:
    [[noreturn]] void failRead(int n) const;
    void engageObjectReaderIfFlagged();
    std::optional<UntrustedObjectReader> objReader;
};

// Reads bytes that `arena` owns and that this program vouches for: running short
// is a broken invariant, the assertion "e <= end" (`internal_error`, whatever
// DISABLE_ASSERTS says). Strings it decodes point into the bytes.
class ArenaReader : public _Reader<ArenaReader> {
public:
    // Reads and validates the version prefix; a flagged one engages an
    // ArenaObjectReader over the bytes after it, sharing `arena`.
    ArenaReader(const Arena& arena, StringRef data, _IncludeVersion policy);

    const uint8_t* readBytes(int n) {
        if (n < 0 || n > end - begin)
            detail::failArenaRead();
        const uint8_t* p = begin;
        begin += n;
        return p;
    }
    const uint8_t* arenaRead(int n) { return readBytes(n); }

    std::optional<ArenaObjectReader>& objectReader() { return objReader; }

private:
    std::optional<ArenaObjectReader> objReader;
};

// ---------------------------------------------------------------------------------------
// Template bodies.

namespace detail {

template <class Ar, class T>
void serializeItem(Ar& ar, T& t);

template <class Ar>
void writeCount(Ar& ar, size_t count) {
    ASSERT_ALWAYS(count <= static_cast<size_t>(std::numeric_limits<int32_t>::max()));
    uint32_t n = static_cast<uint32_t>(count);
    ar.serializeBinaryItem(n);
}

template <class Ar>
void serializeString(Ar& ar, StringRef& s) {
    if constexpr (Ar::isDeserializing) {
        int length = ar.readCount(1);
        s = StringRef(ar.arenaRead(length), length);
    } else {
        writeCount(ar, static_cast<size_t>(s.size()));
        ar.serializeBytes(s);
    }
}

template <class Ar, class T>
void serializeItem(Ar& ar, T& t) {
    if constexpr (is_binary_serializable<T>::value) {
        ar.serializeBinaryItem(t);
    } else if constexpr (std::is_same_v<T, StringRef>) {
        serializeString(ar, t);
    } else if constexpr (std::is_same_v<T, Standalone<StringRef>>) {
        StringRef s = t;
        serializeString(ar, s);
        if constexpr (Ar::isDeserializing)
            t = Standalone<StringRef>(s, ar.arena());
    } else if constexpr (std::is_same_v<T, std::string>) {
        if constexpr (Ar::isDeserializing) {
            int length = ar.readCount(1);
            t.assign(reinterpret_cast<const char*>(ar.readBytes(length)), static_cast<size_t>(length));
        } else {
            StringRef s(t);
            serializeString(ar, s);
        }
    } else if constexpr (IsStdVector<T>::value) {
        using E = typename T::value_type;
        if constexpr (Ar::isDeserializing) {
            int count = ar.readCount(minBinarySize<E>());
            t.clear();
            t.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                E e{};
                serializeItem(ar, e);
                t.push_back(std::move(e));
            }
        } else {
            writeCount(ar, t.size());
            for (auto& e : t)
                serializeItem(ar, const_cast<E&>(static_cast<const E&>(e)));
        }
    } else if constexpr (IsVectorRef<T>::value) {
        using E = std::remove_cv_t<std::remove_reference_t<decltype(*t.begin())>>;
        if constexpr (Ar::isDeserializing) {
            int count = ar.readCount(minBinarySize<E>());
            t.resize(ar.arena(), count);
            for (int i = 0; i < count; ++i)
                serializeItem(ar, t[i]);
        } else {
            writeCount(ar, static_cast<size_t>(t.size()));
            for (auto& e : t)
                serializeItem(ar, e);
        }
    } else {
        t.serialize(ar);
    }
}

// Copies 1 to 16 bytes with fixed-size (inlined) copies: two overlapping
// ones cover every length within a power-of-two band.
inline void copyShort(uint8_t* to, const uint8_t* from, int n) {
    if (n >= 8) {
        memcpy(to, from, 8);
        memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else if (n >= 2) {
        memcpy(to, from, 2);
        memcpy(to + n - 2, from + n - 2, 2);
    } else if (n == 1) {
        *to = *from;
    }
}

// Encoded length by the bit width of u: floor(width / 7) + 1.
inline constexpr auto compressedLengthByWidth = [] {
    std::array<uint8_t, 65> lengths{};
    for (int w = 0; w <= 64; ++w)
        lengths[w] = static_cast<uint8_t>(w / 7 + 1);
    return lengths;
}();

template <class T>
int encodeCompressedInt(T value, uint8_t* out) {
    using U = std::make_unsigned_t<T>;
    // All ones for a negative value: the sign decides by masks, not branches,
    // since signs of deltas are unpredictable.
    const uint64_t sign = static_cast<uint64_t>(static_cast<int64_t>(value) >> 63);
    // u = v XOR (v >> (W - 1)): the magnitude, one less for negative values.
    const uint64_t u = static_cast<U>(static_cast<U>(value) ^ static_cast<U>(sign));
    const int len = compressedLengthByWidth[std::bit_width(u)];
    if (len <= 8) {
        const int bits = 8 * len;
        // The run of `len` ones on top of the len-byte field; anything above
        // the field is shifted out below.
        const uint64_t word = (u | (~0ULL << (bits - len))) ^ sign;
        // Big-endian, the low `len` bytes; all 8 stored, `out` has room for 10.
        const uint64_t be = __builtin_bswap64(word) >> (64 - bits);
        memcpy(out, &be, 8);
        return len;
    }
    // 9 or 10 bytes: the run fills the first byte and the top one or two bits of
    // the next; u (below 2^63) fills the rest.
    const auto flip = static_cast<uint8_t>(sign);
    out[0] = static_cast<uint8_t>(0xFF ^ flip);
    uint64_t tail = u;
    if (len == 9) {
        tail |= 0x8000000000000000ULL;
    } else {
        out[1] = static_cast<uint8_t>(0xC0 ^ flip);
        ++out;
    }
    const uint64_t be = __builtin_bswap64(tail ^ sign);
    memcpy(out + 1, &be, 8);
    return len;
}

template <class T, class Reader>
T decodeCompressedInt(Reader& reader) {
    constexpr int maxLength = sizeof(T) == 8 ? 10 : 5;
    uint8_t first = *reader.readBytes(1);
    const uint8_t flip = (first & 0x80) ? 0x00 : 0xFF;
    first ^= flip;
    int len;
    uint64_t u;
    int consumed;
    if (first != 0xFF) {
        len = std::countl_one(first);
        u = first & (0xFFu >> (len + 1));
        consumed = 1;
    } else {
        // The run is at least 8 long: too long for 32 bits before any more is read.
        if (maxLength < 8)
            throw serialization_failed();
        uint8_t second = *reader.readBytes(1) ^ flip;
        len = 8 + std::countl_one(second);
        if (len > maxLength)
            throw serialization_failed();
        u = second & (0xFFu >> (len - 8 + 1));
        consumed = 2;
    }
    if (len > maxLength)
        throw serialization_failed();
    const uint8_t* rest = reader.readBytes(len - consumed);
    for (int i = 0; i < len - consumed; ++i) {
        if (u >> 56)
            throw serialization_failed(); // would not fit 64 bits
        u = (u << 8) | static_cast<uint8_t>(rest[i] ^ flip);
    }
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        throw serialization_failed();
    T magnitude = static_cast<T>(u);
    return flip ? static_cast<T>(~magnitude) : magnitude;
}

} // namespace detail

template <class T>
template <class Ar>
void CompressedInt<T>::serialize(Ar& ar) {
    if constexpr (Ar::isDeserializing) {
        value = detail::decodeCompressedInt<T>(ar);
    } else {
        uint8_t buffer[16];
        int len = detail::encodeCompressedInt(value, buffer);
        detail::copyShort(ar.writeBytes(len), buffer, len);
    }
}

template <class T>
BinaryWriter& BinaryWriter::operator<<(const T& t) {
    auto& ar = *this;
    detail::serializeItem(ar, const_cast<T&>(t));
    if constexpr (!detail::IsUnversionedItem<T>::value)
        ASSERT(ar.protocolVersion().isValid());
    return *this;
}

template <class... Items>
void BinaryWriter::operator()(const Items&... items) {
    auto& ar = *this;
    (detail::serializeItem(ar, const_cast<Items&>(items)), ...);
    ASSERT(ar.protocolVersion().isValid());
}

template <class T>
OverWriter& OverWriter::operator<<(const T& t) {
    static_assert(!detail::IsUnversionedItem<T>::value, "an OverWriter rewrites fixed-size fields only");
    auto& ar = *this;
    detail::serializeItem(ar, const_cast<T&>(t));
    ASSERT(ar.protocolVersion().isValid());
    return *this;
}

template <class... Items>
void OverWriter::operator()(const Items&... items) {
    auto& ar = *this;
    (detail::serializeItem(ar, const_cast<Items&>(items)), ...);
    ASSERT(ar.protocolVersion().isValid());
}

template <class Impl>
template <class T>
Impl& _Reader<Impl>::operator>>(T& t) {
    auto& ar = self();
    // Data flagged as a flat buffer holds each identified value as a root.
    if constexpr (HasFileIdentifier<T>::value) {
        if (auto& objectReader = ar.objectReader()) {
            objectReader->deserialize(t);
            ASSERT(ar.protocolVersion().isValid());
            return ar;
        }
    }
    detail::serializeItem(ar, t);
    if constexpr (!detail::IsUnversionedItem<T>::value)
        ASSERT(ar.protocolVersion().isValid());
    return ar;
}

template <class Impl>
template <class... Items>
void _Reader<Impl>::operator()(Items&... items) {
    auto& ar = self();
    (detail::serializeItem(ar, items), ...);
    ASSERT(ar.protocolVersion().isValid());
}

template <class Impl>
int _Reader<Impl>::readCount(int64_t minItemBytes) {
    uint32_t count;
    serializeBinaryItem(count);
    int64_t need = static_cast<int64_t>(count) * minItemBytes;
    if (need > end - begin) {
        if constexpr (std::is_same_v<Impl, ArenaReader>)
            detail::failArenaRead();
        else
            detail::failReadTooShort(static_cast<uint64_t>(need - (end - begin)));
    }
    return static_cast<int>(count);
}

template <class Reader>
    requires requires(Reader& r) { r.readBytes(8); }
void _IncludeVersion::read(Reader& reader) {
    uint64_t raw;
    memcpy(&raw, reader.readBytes(8), sizeof(raw));
    v = ProtocolVersion(raw);
    detail::checkReadProtocolVersion(v);
    reader.setProtocolVersion(v);
}

template <class ReaderImpl>
void _IncludeVersion::read(_ObjectReader<ReaderImpl>& reader) {
    const uint8_t* at = reader.dataPosition();
    if (!reader.skipVersionPrefix())
        ReaderImpl::loadFailed("buffer too short for protocol version");
    uint64_t raw;
    memcpy(&raw, at, sizeof(raw));
    v = ProtocolVersion(raw);
    detail::checkReadProtocolVersion(v);
    reader.setProtocolVersion(v);
}
