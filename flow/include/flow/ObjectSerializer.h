#pragma once

// The front end of flat-buffer decoding: reader classes that check a buffer's
// header and root identifier, route load failures, and offer the checked reads
// through which every member load must go. The member loaders themselves come
// with the flat-buffer types.

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "flow/Arena.h"
#include "flow/ProtocolVersion.h"
#include "flow/flat_buffers.h"

class _AssumeVersion;
class _IncludeVersion;

// Load failures (reasons are short fixed texts such as "read outside of buffer").
// Fatal: logs SevError "MalformedObjectBuffer" with "Reason", flushes the trace
// and aborts the process. For buffers this program made itself.
[[noreturn]] void flat_buffer_load_fatal(const char* reason);
// Recoverable: outside simulation logs SevWarnAlways "SerializationFailed" with
// "Reason" (suppressed for 1 s) and throws `serialization_failed` (1044); in
// simulation it fails an assertion (`internal_error`). For outside bytes.
[[noreturn]] void flat_buffer_load_failed(const char* reason);

namespace detail {
// Judges a root identifier that differs from the expected one: logs
// "MismatchedFileIdentifier" ("Expected", "Read"; SevInfo when tolerated,
// SevWarnAlways otherwise; at most once a second) and returns whether decoding
// may go on. Only data of a newer version read by an older build is tolerated;
// data without a version never is.
bool fileIdentifierMismatchTolerated(const std::optional<ProtocolVersion>& dataVersion,
                                     FileIdentifier expected,
                                     FileIdentifier read);
bool flatBuffersBoundsChecksEnabled();
} // namespace detail

// Common front end of the object readers, parameterised by the reader kind
// (CRTP): `ReaderImpl::loadFailed(reason)` decides what a malformed buffer does.
// Reads only [begin, end); the bytes must outlive the reader. One thread.
//
// With `checkBounds` (the knob FLATBUFFERS_BOUNDS_CHECKS_ENABLED, read once at
// construction) every read goes through the checked reads below, which compare
// lengths left and never form a pointer outside the buffer. Without it nothing
// is compared: only buffers this program wrote may be read that way.
template <class ReaderImpl>
class _ObjectReader {
public:
    // The version of the data, when known; decides whether an identifier
    // mismatch is tolerated.
    const std::optional<ProtocolVersion>& protocolVersion() const { return dataVersion; }
    void setProtocolVersion(ProtocolVersion version) { dataVersion = version; }
    bool boundsChecked() const { return checkBounds; }
    const uint8_t* dataPosition() const { return data; }
    const uint8_t* lowerBound() const { return begin; }
    const uint8_t* upperBound() const { return end; }
    Arena& arena() { return readerArena; }

    // Checks the header and the root identifier, then decodes the root table
    // into `values` (value k is member k). A root with its own
    // `loadFlatRoot(reader, data)` is handed the root position instead. Throws
    // what `loadFailed` throws for a malformed buffer, "buffer too short for
    // header" and "file identifier mismatch" (an `ObjectReader` instead fails
    // the assertion "false").
    template <class... Values>
    void deserialize(FileIdentifier expected, Values&... values) {
        checkHeader(expected);
        if constexpr (sizeof...(Values) == 1 && (HasLoadFlatRoot<Values>::value && ...)) {
            (values.loadFlatRoot(static_cast<ReaderImpl&>(*this), data), ...);
        } else {
            detail::LoadContext<ReaderImpl> ctx(static_cast<ReaderImpl&>(*this));
            const uint8_t* table = followLink(data);
            ctx.enterTable(0);
            detail::loadTableMembers(ctx, table, values...);
        }
    }
    // A `VectorRef` root whose storage (and, for an `ArenaObjectReader`, the
    // buffer its strings point into) must outlive the reader: `arena` is given
    // a share of the reader's Arena, whatever the outcome.
    template <class T, VecSerStrategy S>
    void deserialize(FileIdentifier expected, VectorRef<T, S>& value, Arena& arena) {
        arena = readerArena;
        deserialize(expected, value);
    }
    // The same with the identifier of the root's type (composed for wrappers).
    template <class Root>
    void deserialize(Root& root) {
        deserialize(file_identifier_for<Root>::value, root);
    }

    // The header checks alone; made whatever `checkBounds` says.
    void checkHeader(FileIdentifier expected) const;

    // Moves the data position past an 8-byte version prefix; false when fewer
    // than 8 bytes lie between it and `end` (nothing moves then).
    bool skipVersionPrefix() {
        if (end - data < 8)
            return false;
        data += 8;
        return true;
    }
    // Lets loads start no lower than the data position (after a version prefix).
    void setLowerBoundToData() { begin = data; }

    // -- Checked reads. Each fails with loadFailed("read outside of buffer").
    // `width` bytes at `p`: begin <= p, p <= end, end - p >= width.
    void checkRead(const uint8_t* p, size_t width) const;
    // A scalar at an unaligned position `p`.
    template <class T>
    T read(const uint8_t* p) const {
        checkRead(p, sizeof(T));
        T value;
        memcpy(&value, p, sizeof(T));
        return value;
    }
    // `offset` bytes past `base`, with `width` bytes readable there; the offset
    // is compared with the bytes left before it is added.
    const uint8_t* checkedAt(const uint8_t* base, size_t offset, size_t width) const {
        if (checkBounds && (!inBuffer(base) || static_cast<size_t>(end - base) < offset))
            outside();
        checkRead(base + offset, width);
        return base + offset;
    }
    // The position `offset` bytes past `base` (a member's slot); it must not
    // pass `end`. What is read there is checked by that read.
    const uint8_t* at(const uint8_t* base, size_t offset) const {
        if (checkBounds && (!inBuffer(base) || static_cast<size_t>(end - base) < offset))
            outside();
        return base + offset;
    }
    // A scalar `offset` bytes past `base` (a member of a table, an entry of a
    // vtable): the offset is compared with the bytes left before it is added.
    template <class T>
    T read(const uint8_t* base, size_t offset) const {
        if (checkBounds && (!inBuffer(base) || static_cast<size_t>(end - base) < offset))
            outside();
        return read<T>(base + offset);
    }
    // The target of the u32 forward link at `slot`; it must leave 4 bytes
    // before `end`.
    const uint8_t* followLink(const uint8_t* slot) const;
    // The vtable of the table at `table` (table minus its i32 soffset): it must
    // lie in the buffer with 4 bytes left, and a non-zero vtable length must
    // not pass `end`.
    const uint8_t* vtableOf(const uint8_t* table) const;
    // The count of the string or vector at `object`; its `count` elements of
    // `elementSize` (at least 1) bytes must fit between the count and `end`.
    uint32_t countedObject(const uint8_t* object, size_t elementSize) const;

    // -- The same reads where the first check has been made already: the 4
    // bytes at `slot`, `table` or `object` are known to lie in the buffer (a
    // checked link's target, a member slot checked against the table's room, an
    // element of a checked vector). They fail exactly where the reads above do.
    const uint8_t* followReadableLink(const uint8_t* slot) const {
        uint32_t offset;
        memcpy(&offset, slot, sizeof(offset));
        if (checkBounds) {
            size_t left = static_cast<size_t>(end - slot);
            if (offset > left || left - offset < 4)
                outside();
        }
        return slot + offset;
    }
    const uint8_t* vtableOfReadable(const uint8_t* table) const;
    uint32_t countOfReadable(const uint8_t* object, size_t elementSize) const {
        uint32_t count;
        memcpy(&count, object, sizeof(count));
        if (checkBounds && count > 0) {
            uint64_t left = static_cast<uint64_t>(end - (object + 4));
            if (left / elementSize < count)
                outside();
        }
        return count;
    }
    // The bytes from a table at `table` (known to lie in the buffer) to `end`,
    // against which its member reads are compared; without checks, a room no
    // member offset can exceed.
    size_t roomFrom(const uint8_t* table) const {
        return checkBounds ? static_cast<size_t>(end - table) : std::numeric_limits<size_t>::max();
    }

protected:
    template <class T, class = void>
    struct HasLoadFlatRoot : std::false_type {};
    template <class T>
    struct HasLoadFlatRoot<T, std::void_t<decltype(&T::template loadFlatRoot<ReaderImpl>)>> : std::true_type {};

    _ObjectReader(const uint8_t* bytes, int length, std::optional<ProtocolVersion> version, Arena arena)
      : dataVersion(version), data(bytes), begin(bytes), end(bytes + (length > 0 ? length : 0)),
        checkBounds(detail::flatBuffersBoundsChecksEnabled()), readerArena(std::move(arena)) {}

    [[noreturn]] static void outside() { ReaderImpl::loadFailed("read outside of buffer"); }
    // Bytes from p to end, when p lies in [begin, end].
    bool inBuffer(const uint8_t* p) const {
        auto at = reinterpret_cast<uintptr_t>(p);
        return at >= reinterpret_cast<uintptr_t>(begin) && at <= reinterpret_cast<uintptr_t>(end);
    }

    std::optional<ProtocolVersion> dataVersion;
    const uint8_t* data;
    const uint8_t* begin;
    const uint8_t* end;
    bool checkBounds;
    Arena readerArena;
};

// Reads the program's own buffers: decoded strings are copies in the reader's
// own Arena, and a malformed buffer ends the process (flat_buffer_load_fatal).
class ObjectReader : public _ObjectReader<ObjectReader> {
public:
    static constexpr bool copiesStrings = true;
    static constexpr bool recoverableFailures = false;
    // A reader over `length` bytes at `bytes`, with no version.
    ObjectReader(const uint8_t* bytes, int length) : _ObjectReader(bytes, length, std::nullopt, Arena()) {}
    // A reader over `length` bytes whose version `version` has been validated.
    ObjectReader(const uint8_t* bytes, int length, const _AssumeVersion& version);
    [[noreturn]] static void loadFailed(const char* reason) { flat_buffer_load_fatal(reason); }
    // An identifier this reader cannot accept: the assertion "false" (which
    // DISABLE_ASSERTS may silence; decoding then goes on).
    static void identifierRejected();
};

// Reads bytes from outside that an Arena owns: decoded strings point into the
// buffer (so `arena` must keep it alive), and a malformed buffer is an error
// (flat_buffer_load_failed: 1044).
class ArenaObjectReader : public _ObjectReader<ArenaObjectReader> {
public:
    static constexpr bool copiesStrings = false;
    static constexpr bool recoverableFailures = true;
    ArenaObjectReader(const Arena& arena, const uint8_t* bytes, int length)
      : _ObjectReader(bytes, length, std::nullopt, arena) {}
    ArenaObjectReader(const Arena& arena, const uint8_t* bytes, int length, const _AssumeVersion& version);
    [[noreturn]] static void loadFailed(const char* reason) { flat_buffer_load_failed(reason); }
    static void identifierRejected() { loadFailed("file identifier mismatch"); }
};

// Reads bytes from outside that nothing owns: it copies like ObjectReader and
// fails like ArenaObjectReader (1044), so a hostile buffer cannot end the
// process. BinaryReader embeds one when the data is flagged as a flat buffer.
class UntrustedObjectReader : public _ObjectReader<UntrustedObjectReader> {
public:
    static constexpr bool copiesStrings = true;
    static constexpr bool recoverableFailures = true;
    UntrustedObjectReader(const uint8_t* bytes, int length, const _AssumeVersion& version);
    [[noreturn]] static void loadFailed(const char* reason) { flat_buffer_load_failed(reason); }
    static void identifierRejected() { loadFailed("file identifier mismatch"); }
};

// ---------------------------------------------------------------------------------------
// The object writer.

// Writes one value as one flat buffer, in one allocation: from the caller's
// allocate function or in the writer's own Arena, behind an 8-byte protocol
// version when one is included. One value per writer; one thread.
class ObjectWriter {
public:
    // (byte count, customData) -> writable bytes.
    using AllocatorFunc = uint8_t* (*)(size_t, void*);
    // (pointer, byte count, customData); kept for the caller, never called here.
    using DeallocatorFunc = void (*)(uint8_t*, size_t, void*);

    // No version: the output goes to the writer's Arena.
    ObjectWriter() = default;
    // The output starts with `policy`'s version (asserted valid:
    // "mProtocolVersion.isValid()"); it goes to `allocatorFunc` when given,
    // else to the writer's Arena.
    explicit ObjectWriter(const _IncludeVersion& policy);
    ObjectWriter(AllocatorFunc allocatorFunc,
                 DeallocatorFunc deallocatorFunc,
                 void* customData,
                 const _IncludeVersion& policy);
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // The allocation counter of one serialize; its allocate is the writer
    // context of `save`.
    class MemoryHelper {
    public:
        explicit MemoryHelper(ObjectWriter* writer) : writer(writer) {}
        // Room for a flat buffer of `n` bytes (after the version prefix, when
        // there is one). A total of 2^31 - 1 bytes or more fails the assertion
        // "size < std::numeric_limits<int>::max()" before anything is allocated.
        uint8_t* allocate(int64_t n);
        int getNumAllocations() const { return allocations; }

    private:
        ObjectWriter* writer;
        int allocations = 0;
    };

    // Writes `value` as the root of a flat buffer under `fileIdentifier`.
    // Asserts "data == nullptr" (one value per writer) and
    // "memoryHelper.getNumAllocations() == 1". Errors of the allocate function
    // or of the value's own code pass through.
    template <class T>
    void serialize(FileIdentifier fileIdentifier, const T& value) {
        ASSERT(data == nullptr);
        MemoryHelper memoryHelper(this);
        FakeRoot<const T> root(value);
        ::save(memoryHelper, root, fileIdentifier);
        ASSERT(memoryHelper.getNumAllocations() == 1);
    }
    // The same under the identifier of `T` (composed for wrapper types).
    template <class T>
    void serialize(const T& value) {
        serialize(file_identifier_for<T>::value, value);
    }

    // The output as an owning string that shares the writer's Arena.
    // Asserts "!allocatorFunc".
    Standalone<StringRef> toString() const;
    // The output block, version prefix included; null before serialize.
    uint8_t* getData() const { return data; }
    int getLength() const { return size; }

private:
    std::optional<ProtocolVersion> mProtocolVersion;
    Arena arena;
    AllocatorFunc allocatorFunc = nullptr;
    DeallocatorFunc deallocatorFunc = nullptr;
    void* customData = nullptr;
    uint8_t* data = nullptr;
    int size = 0;
};

// ---------------------------------------------------------------------------------------
// Template bodies.

template <class ReaderImpl>
void _ObjectReader<ReaderImpl>::checkHeader(FileIdentifier expected) const {
    if (end - data < 8)
        ReaderImpl::loadFailed("buffer too short for header");
    FileIdentifier read;
    memcpy(&read, data + 4, sizeof(read));
    if (read != expected && !detail::fileIdentifierMismatchTolerated(dataVersion, expected, read))
        ReaderImpl::identifierRejected();
}

template <class ReaderImpl>
void _ObjectReader<ReaderImpl>::checkRead(const uint8_t* p, size_t width) const {
    if (checkBounds && (!inBuffer(p) || static_cast<size_t>(end - p) < width))
        outside();
}

template <class ReaderImpl>
const uint8_t* _ObjectReader<ReaderImpl>::followLink(const uint8_t* slot) const {
    checkRead(slot, 4);
    // Compares lengths first: slot + offset is not even formed past end.
    return followReadableLink(slot);
}

template <class ReaderImpl>
const uint8_t* _ObjectReader<ReaderImpl>::vtableOf(const uint8_t* table) const {
    checkRead(table, 4);
    return vtableOfReadable(table);
}

template <class ReaderImpl>
const uint8_t* _ObjectReader<ReaderImpl>::vtableOfReadable(const uint8_t* table) const {
    int32_t soffset;
    memcpy(&soffset, table, sizeof(soffset));
    if (!checkBounds)
        return table - soffset;
    int64_t position = static_cast<int64_t>(table - begin) - soffset;
    int64_t size = end - begin;
    if (position < 0 || position > size || size - position < 4)
        outside();
    const uint8_t* vtable = begin + position;
    uint16_t vtableLength;
    memcpy(&vtableLength, vtable, sizeof(vtableLength));
    if (vtableLength != 0 && vtableLength > end - vtable)
        outside();
    return vtable;
}

template <class ReaderImpl>
uint32_t _ObjectReader<ReaderImpl>::countedObject(const uint8_t* object, size_t elementSize) const {
    checkRead(object, 4);
    return countOfReadable(object, elementSize);
}
