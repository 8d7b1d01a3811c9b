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
// Encodes `value` into `out`, which must have room for 10 bytes for 64 bits
// and 8 for 32 (whole words are stored); returns the length.
template <class T>
int encodeCompressedInt(T value, uint8_t* out);
// Stores `value`'s bytes at `to`, which need not be aligned.
template <class Word>
void storeUnaligned(uint8_t* to, Word value);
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
    // Appends the first `length` bytes of `word` as it lies in memory, with
    // the same growth as writeBytes(length). With room for the whole word it
    // is stored whole and the position steps by the constant length, so a run
    // of short items costs a compare and a store each.
    template <int length, class Word>
    void appendWord(Word word) {
        static_assert(std::is_integral_v<Word> && length >= 1 && length <= static_cast<int>(sizeof(Word)));
        const int at = size;
        if (at <= allocated - static_cast<int>(sizeof(Word))) [[likely]] {
            detail::storeUnaligned(data + static_cast<uint32_t>(at), word);
            size = at + length;
            return;
        }
        if (length > allocated - at)
            growFor(at, length);
        // Byte by byte, as the word lies in memory (little-endian): taking
        // the word's address would keep it in memory on the fast path too.
        for (int i = 0; i < length; ++i)
            data[at + i] = static_cast<uint8_t>(word >> (8 * i));
        size = at + length;
    }
    // Appends what `encode(out)` writes and returns the length of (at most
    // `room` bytes, though it may scribble on all `room`), with the same
    // growth as writeBytes(length). With `room` bytes of capacity left it
    // encodes in place, without a copy.
    template <int room, class Encode>
    void appendEncoded(Encode&& encode) {
        const int at = size;
        // The bound is taken from the capacity alone, which stays in a
        // register between growths; the size, never negative, indexes the
        // buffer without a sign extension.
        if (at <= allocated - room) [[likely]] {
            size = at + encode(data + static_cast<uint32_t>(at));
            return;
        }
        uint8_t buffer[room];
        const int length = encode(buffer);
        if (length > allocated - at)
            growFor(at, length);
        memcpy(data + at, buffer, static_cast<size_t>(length));
        size = at + length;
    }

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
    // A buffer of the next capacity for `size` bytes plus `n` more (n >= 0),
    // holding a copy of the `size` bytes at `data`, in a fresh Arena. Throws
    // the capacity assertion before anything is allocated.
    struct GrownBuffer {
        Arena arena;
        uint8_t* data;
        int capacity;
    };
    static GrownBuffer grownBuffer(const uint8_t* data, int size, int allocated, int n);
    // Moves the `at` bytes written so far into a buffer with room for `n`
    // more. Grown by value, not through this writer: a writer whose address
    // is never passed on keeps its fields in registers across a run of
    // appends.
    void growFor(int at, int n) {
        GrownBuffer grown = grownBuffer(data, at, allocated, n);
        arena = std::move(grown.arena);
        data = grown.data;
        allocated = grown.capacity;
    }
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

// An unaligned store typed as such: unlike a byte copy, the compiler need not
// assume it changes a writer's own fields, which can then stay in registers
// across a run of appends.
template <class Word>
struct [[gnu::packed]] Unaligned {
    Word value;
};
template <class Word>
inline void storeUnaligned(uint8_t* to, Word value) {
    reinterpret_cast<Unaligned<Word>*>(to)->value = value;
}

// Whether v has a len-byte form: -2^(7 len - 1) <= v < 2^(7 len - 1), that is
// u = v XOR (v >> 63) below 2^(7 len - 1). One add and one compare, with no
// u formed first.
template <int len>
bool fitsCompressed(int64_t v) {
    static_assert(len >= 1 && len <= 8);
    constexpr uint64_t half = uint64_t{ 1 } << (7 * len - 1);
    return static_cast<uint64_t>(v) + half < 2 * half;
}

// The len-byte form (len 1 to 8) of a v that fits it. Within the low 8 len
// bits, a non-negative v is u under the run of len ones and its terminating
// zero, i.e. v XOR the run; a negative one is the complement of that, which is
// again v XOR the run, since v is then ~u. So neither the sign nor u is needed:
// v XOR a constant, big-endian. Stores whole words (8 bytes for len 5 to 8).
// A constant length per call, so that the writer's position never waits on a
// computed one.
template <int len>
auto compressedWord(int64_t v) {
    static_assert(len >= 1 && len <= 8);
    const uint64_t word = static_cast<uint64_t>(v) ^ (~uint64_t{ 0 } << (7 * len));
    if constexpr (len == 1)
        return static_cast<uint8_t>(word);
    else if constexpr (len == 2)
        return __builtin_bswap16(static_cast<uint16_t>(word));
    else if constexpr (len <= 4)
        return __builtin_bswap32(static_cast<uint32_t>(word) << (32 - 8 * len));
    else
        return __builtin_bswap64(word << (64 - 8 * len));
}
template <int len>
int storeCompressed(uint8_t* out, int64_t v) {
    storeUnaligned(out, compressedWord<len>(v));
    return len;
}

// Always inlined: in a run of appends each length's branch then steps the
// writer's position, held in a register, by a constant, with no call between.
template <class T>
[[gnu::always_inline]] inline int encodeCompressedInt(T value, uint8_t* out) {
    const auto v = static_cast<int64_t>(value);
    // One byte for -64 to 63, most of what delta coding meets: v + 128 (the
    // run "1" then 0 over the 6-bit field; complemented for negative values).
    // Taken apart from the rest, so that its length is predicted rather than
    // computed.
    if (fitsCompressed<1>(v)) [[likely]]
        return storeCompressed<1>(out, v);
    // A branch for each length as well, up to 8 bytes (5 for 32 bits).
    if (fitsCompressed<2>(v))
        return storeCompressed<2>(out, v);
    if (fitsCompressed<3>(v))
        return storeCompressed<3>(out, v);
    if (fitsCompressed<4>(v))
        return storeCompressed<4>(out, v);
    if constexpr (sizeof(T) < 8) {
        return storeCompressed<5>(out, v);
    } else {
        if (fitsCompressed<5>(v))
            return storeCompressed<5>(out, v);
        if (fitsCompressed<6>(v))
            return storeCompressed<6>(out, v);
        if (fitsCompressed<7>(v))
            return storeCompressed<7>(out, v);
        if (fitsCompressed<8>(v))
            return storeCompressed<8>(out, v);
        // 9 or 10 bytes: the run fills the first byte and the top one or two
        // bits of the next; u (below 2^63) fills the rest.
        const uint64_t sign = static_cast<uint64_t>(v >> 63);
        const uint64_t u = static_cast<uint64_t>(v) ^ sign;
        const auto flip = static_cast<uint8_t>(sign);
        out[0] = static_cast<uint8_t>(0xFF ^ flip);
        uint64_t tail = u;
        int len = 9;
        if (u < (uint64_t{ 1 } << 62)) {
            tail |= 0x8000000000000000ULL;
        } else {
            out[1] = static_cast<uint8_t>(0xC0 ^ flip);
            ++out;
            len = 10;
        }
        const uint64_t be = __builtin_bswap64(tail ^ sign);
        memcpy(out + 1, &be, 8);
        return len;
    }
}

// Encodings of 2 to 8 bytes (for 32 bits, up to 5) when 8 bytes can be read:
// one load, no branch on the length. Anything else, a value too wide for T
// included, is left to the byte-wise decoder, which refuses it.
template <class T>
bool decodeShortCompressedInt(const uint8_t* p, T& value, int& length) {
    uint64_t raw;
    memcpy(&raw, p, sizeof(raw));
    // Big-endian: the first byte on top. Complemented when its top bit is clear
    // (a negative value), so that the run always counts ones.
    const uint64_t flip = static_cast<uint64_t>(static_cast<int64_t>(~__builtin_bswap64(raw)) >> 63);
    const uint64_t word = __builtin_bswap64(raw) ^ flip;
    const int len = std::countl_one(word);
    if (len > (sizeof(T) == 8 ? 8 : 5))
        return false;
    const int bits = 8 * len;
    // u is the 7 * len - 1 bits after the run and its terminating zero.
    const uint64_t u = (word >> (64 - bits)) & ((uint64_t{ 1 } << (bits - len - 1)) - 1);
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return false;
    value = static_cast<T>(u ^ flip);
    length = len;
    return true;
}

template <class T, class Reader>
T decodeCompressedInt(Reader& reader) {
    if constexpr (requires { reader.position(); reader.remaining(); }) {
        const int64_t left = reader.remaining();
        if (left > 0) [[likely]] {
            // One byte (40 to BF) is v + 128. A branch, not arithmetic: the
            // next read's position is then predicted, not waited for.
            const uint8_t first = *reader.position();
            if (static_cast<uint8_t>(first - 0x40) < 0x80) {
                reader.readBytes(1);
                return static_cast<T>(static_cast<int>(first) - 128);
            }
            T value;
            int length;
            if (left >= 8 && decodeShortCompressedInt(reader.position(), value, length)) {
                reader.readBytes(length);
                return value;
            }
        }
    }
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
        // The short forms, most of what delta coding meets, are appended each
        // by itself: it needs room for its own word only, and steps the
        // position by its own constant.
        if (detail::fitsCompressed<1>(value)) [[likely]] {
            ar.template appendWord<1>(detail::compressedWord<1>(value));
            return;
        }
        if (detail::fitsCompressed<2>(value)) {
            ar.template appendWord<2>(detail::compressedWord<2>(value));
            return;
        }
        if (detail::fitsCompressed<3>(value)) {
            ar.template appendWord<3>(detail::compressedWord<3>(value));
            return;
        }
        // The encoder stores whole words: up to 10 bytes for 64 bits, 8 for 32.
        ar.template appendEncoded<sizeof(T) == 8 ? 16 : 8>(
            [v = value](uint8_t* out) { return detail::encodeCompressedInt(v, out); });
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
