#ifndef FLOW_ARENA_H
#define FLOW_ARENA_H

// Region memory (Arena, ArenaBlock) and the arena-backed value types that the whole runtime passes
// around: StringRef, Standalone<T>, VectorRef<T>, SmallVectorRef<T, N>.
//
// This header must not include Trace.h: the trace layer includes it for StringRef.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <boost/functional/hash.hpp>

#include "flow/Error.h"
#include "flow/FastRef.h"
#include "flow/Optional.h"
#include "flow/SimpleCounter.h"

// A named boolean parameter: call sites read `IsSecureMem::True` rather than a bare `true`.
template <class Tag>
class BooleanParam {
public:
    constexpr explicit BooleanParam(bool value) : value(value) {}
    constexpr operator bool() const { return value; }
    static const Tag True;
    static const Tag False;

private:
    bool value;
};
template <class Tag>
inline const Tag BooleanParam<Tag>::True{ true };
template <class Tag>
inline const Tag BooleanParam<Tag>::False{ false };

class IsSecureMem : public BooleanParam<IsSecureMem> {
public:
    using BooleanParam::BooleanParam;
};
class FastInaccurateEstimate : public BooleanParam<FastInaccurateEstimate> {
public:
    using BooleanParam::BooleanParam;
};

// Bytes held in huge (> 8192 byte) arena blocks, process-wide. Statistics only (relaxed order).
extern std::atomic<int64_t> g_hugeArenaMemory;

// 4 KiB-aligned buffers: up to 16384 bytes from the size classes, above that from aligned_alloc
// (platform::outOfMemory() when that fails). Sizes are unsigned so that a large buffer can never
// narrow into a small size class. Any thread.
void* allocateFast4kAligned(uint32_t size);
void freeFast4kAligned(uint32_t size, void* buffer);

class ArenaBlock;
class Arena;

namespace detail {
// The layout of a reference entry inside a big block. Entries sit at arbitrary (unaligned) offsets,
// so they are only ever read and written through memcpy.
struct ArenaBlockRef {
    void* pointer; // an ArenaBlock*, or a 4 KiB-aligned buffer when bufferSize != 0
    uint32_t bufferSize;
    int32_t nextEntryOffset;
};
static_assert(sizeof(ArenaBlockRef) == 16);

// What ArenaBlock::create decides for a request; exposed so the sizing rules can be checked for
// sizes too large to allocate in a test. All arithmetic is 64-bit: sizes near INT_MAX must never
// wrap into a small block.
struct ArenaBlockSizing {
    bool tiny = false; // a 32 or 64 byte first block
    bool huge = false; // exactly sized, above 8192 bytes
    int64_t size = 0; // total block size in bytes, header included
};
ArenaBlockSizing arenaBlockSizing(int64_t dataSize, bool hasNext, int64_t nextSize);

void countStringRefBytesCopied(int64_t bytes);

// "/flow/arena/arenaBlockAllocations" and "/flow/arena/arenaBlockBytesAllocated", made at the first
// allocation.
struct ArenaAllocationCounters {
    SimpleCounter<long long>* calls;
    SimpleCounter<long long>* bytes;
};
ArenaAllocationCounters makeArenaAllocationCounters();
inline void countArenaBlockAllocation(int bytes) noexcept {
    static const ArenaAllocationCounters counters = makeArenaAllocationCounters();
    counters.calls->increment(1);
    counters.bytes->increment(bytes);
}
} // namespace detail

// One block of an arena's graph; see Arena. Header layout (32 bytes for a big block, 6 for a tiny
// one): the atomic count, one byte of tinySize (upper 7 bits) and secure (lowest bit), tinyUsed, then
// for big blocks bigSize, bigUsed, referenceListOffset and estimatedSize. Counts are atomic, so a
// block may be released on any thread; everything else belongs to the one thread growing the arena.
class ArenaBlock : public ThreadSafeReferenceCounted<ArenaBlock> {
public:
    enum {
        SMALL = 64, // largest tiny block
        LARGE = 8193, // smallest huge block
        BIG_HEADER = 32,
        TINY_HEADER = 6,
    };

    uint8_t secure : 1;
    uint8_t tinySize : 7;
    uint8_t tinyUsed;
    uint32_t bigSize;
    uint32_t bigUsed;
    int32_t referenceListOffset;
    uint64_t estimatedSize;

    bool isTiny() const { return tinySize != 127; }
    bool isSecure() const { return secure; }
    // 64-bit: a huge block for a request near INT_MAX is larger than INT_MAX itself.
    int64_t size() const { return isTiny() ? tinySize : static_cast<int64_t>(bigSize); }
    int64_t used() const { return isTiny() ? tinyUsed : static_cast<int64_t>(bigUsed); }
    int64_t unused() const { return size() - used(); }
    const void* getData() const { return this; }
    const void* getNextData() const { return reinterpret_cast<const uint8_t*>(this) + used(); }
    void addUsed(int n) {
        if (isTiny())
            tinyUsed = static_cast<uint8_t>(tinyUsed + n);
        else
            bigUsed += n;
    }
    int64_t estimatedTotalSize() const { return isTiny() ? tinySize : static_cast<int64_t>(loadEstimate()); }

    // The estimate is read and stored relaxed and atomically: copies of one arena may be sized on several
    // threads at once, and each exact walk stores its sums into the blocks it shares with the others.
    // The walks store the same sums; the estimate publishes no other data.
    uint64_t loadEstimate() const {
        return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(estimatedSize)).load(std::memory_order_relaxed);
    }
    void storeEstimate(uint64_t value) {
        std::atomic_ref<uint64_t>(estimatedSize).store(value, std::memory_order_relaxed);
    }
    // Only the thread growing the arena adds, so a load and a store suffice.
    void addToEstimate(uint64_t delta) { storeEstimate(loadEstimate() + delta); }

    // Appends a block entry for `next`, handing over one count of it.
    void makeReference(ArenaBlock* next);
    // Appends an entry owning a new 4 KiB-aligned buffer of `size` bytes and returns the buffer.
    void* make4kAlignedBuffer(uint32_t size);

    // Makes a block with room for `dataSize` bytes. Usually it becomes the new head in `next` and
    // refers to the old head; a huge block may instead hang off the current head. Returns the block
    // to allocate from.
    static ArenaBlock* create(int dataSize, Reference<ArenaBlock>& next);
    // Bump-allocates `bytes` (unaligned), creating a block when the head lacks room.
    static void* allocate(Reference<ArenaBlock>& self, int bytes, IsSecureMem secure = IsSecureMem::False);
    // Makes the head keep `other` alive. `other` must not be the head itself.
    static void dependOn(Reference<ArenaBlock>& self, ArenaBlock* other);
    static void* dependOn4kAlignedBuffer(Reference<ArenaBlock>& self, uint32_t size);

    // Releases this block (count 0) and every block that thereby loses its last count. Iterative:
    // long chains do not deepen the stack.
    void destroy();
    // Wipes a secure block and returns its memory to the allocator it came from.
    void destroyLeaf();
    void wipeUsed();

    // Exact size of this block and what it keeps alive, counting each block once; `blocks` holds the
    // blocks already counted. Refreshes the estimates of the big blocks it visits. Iterative, and it
    // ends on cyclic graphs.
    int64_t totalSize(std::unordered_set<ArenaBlock*>& blocks);
    // Inserts this block and every block reachable from it. Iterative; each block is walked once.
    void getUniqueBlocks(std::set<ArenaBlock*>& blocks);

    void addref() const { ThreadSafeReferenceCounted<ArenaBlock>::addref(); }
    void delref() {
        if (delref_no_destroy())
            destroy();
    }

private:
    ArenaBlock() = default;
    static ArenaBlock* createBig(int64_t size, bool huge);
    detail::ArenaBlockRef readEntry(int offset) const;
    void appendEntry(void* pointer, uint32_t bufferSize);
    static ArenaBlock* blockWithRoomForEntry(Reference<ArenaBlock>& self);
};
static_assert(sizeof(ArenaBlock) == 32, "ArenaBlock header layout");

// Inline: the common case is a bounds test and an add on the head block.
inline void* ArenaBlock::allocate(Reference<ArenaBlock>& self, int bytes, IsSecureMem secure) {
    ASSERT_ALWAYS(bytes >= 0);
    detail::countArenaBlockAllocation(bytes);
    ArenaBlock* block = self.getPtr();
    if (!block || block->unused() < bytes) [[unlikely]]
        block = create(bytes, self);
    void* result = reinterpret_cast<uint8_t*>(block) + block->used();
    block->addUsed(bytes);
    if (secure)
        block->secure = 1;
    return result;
}
static_assert(alignof(ArenaBlock) >= std::atomic_ref<uint64_t>::required_alignment, "estimatedSize is accessed atomically");

// A counted handle to a graph of ArenaBlocks from which structures bump-allocate without alignment
// and without individual frees; the memory goes when the last handle to the graph goes.
// Handles may be copied and released on any thread (atomic counts); an arena is grown by one thread
// at a time.
class Arena {
public:
    // Inline, and counting through a function that is given no address: an
    // arena member then does not make its owner's address escape, so that a
    // writer holding one can keep its other fields in registers.
    Arena() { countCreated(); }
    // Throws internal_error ("reservedSize < std::numeric_limits<int>::max()") for INT_MAX or more.
    explicit Arena(size_t reservedSize);
    Arena(const Arena& other) = default;
    Arena(Arena&& other) noexcept : impl(std::move(other.impl)) {}
    Arena& operator=(const Arena& other) {
        if (impl.getPtr() != other.impl.getPtr())
            impl = other.impl;
        return *this;
    }
    Arena& operator=(Arena&& other) noexcept {
        if (impl.getPtr() != other.impl.getPtr()) {
            Reference<ArenaBlock> old = std::move(impl);
            impl = std::move(other.impl);
        }
        return *this;
    }
    ~Arena() = default;

    // Keeps `other`'s memory alive as long as this arena. No-op for an empty `other` or for the same
    // graph head.
    void dependsOn(const Arena& other);
    // A 4 KiB-aligned buffer of `size` bytes owned by the arena.
    void* allocate4kAlignedBuffer(uint32_t size);
    // Bytes held by the graph: the head's running estimate, or the exact walk (which refreshes it).
    int64_t getSize(FastInaccurateEstimate fastInaccurateEstimate = FastInaccurateEstimate::False) const;
    // True when the head has `size` unused bytes that start at `address`.
    bool hasFree(size_t size, const void* address);
    // `bytes` bytes aligned to `alignment` (a power of two): for typed arrays, since plain arena
    // memory has no alignment.
    void* allocateAligned(size_t bytes, size_t alignment);

    bool sameArena(const Arena& other) const { return impl.getPtr() == other.impl.getPtr(); }
    bool empty() const { return !impl.isValid(); }

    friend void* operator new(size_t size, Arena& p);
    friend void* operator new(size_t size, Arena& p, IsSecureMem isSecure);
    friend void* operator new[](size_t size, Arena& p);
    friend void* operator new[](size_t size, Arena& p, IsSecureMem isSecure);
    friend class ArenaBlock;

private:
    static void countCreated();

    mutable Reference<ArenaBlock> impl;
};

inline void* operator new(size_t size, Arena& p) {
    ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
    return ArenaBlock::allocate(p.impl, static_cast<int>(size), IsSecureMem::False);
}
inline void operator delete(void*, Arena&) {}
inline void* operator new(size_t size, Arena& p, IsSecureMem isSecure) {
    ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
    return ArenaBlock::allocate(p.impl, static_cast<int>(size), isSecure);
}
inline void operator delete(void*, Arena&, IsSecureMem) {}
inline void* operator new[](size_t size, Arena& p) {
    ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
    return ArenaBlock::allocate(p.impl, static_cast<int>(size), IsSecureMem::False);
}
inline void operator delete[](void*, Arena&) {}
inline void* operator new[](size_t size, Arena& p, IsSecureMem isSecure) {
    ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
    return ArenaBlock::allocate(p.impl, static_cast<int>(size), isSecure);
}
inline void operator delete[](void*, Arena&, IsSecureMem) {}

namespace detail {
// Deep copy of one element into an arena when the type supports it, else a plain copy.
template <class T>
void constructDeep(T* where, Arena& arena, const T& from) {
    if constexpr (std::is_constructible_v<T, Arena&, const T&>)
        new (where) T(arena, from);
    else
        new (where) T(from);
}

template <class T>
int64_t expectedSizeOf(const T& value) {
    if constexpr (requires { value.expectedSize(); })
        return value.expectedSize();
    else
        return 0;
}
} // namespace detail

#pragma pack(push, 4)
// A non-owning byte string: a pointer and a signed 32-bit length, packed into 12 bytes, no
// terminator. The length is never negative. A plain value: not synchronised.
class StringRef {
public:
    constexpr StringRef() : data(nullptr), length(0) {}
    constexpr StringRef(const uint8_t* data, int length) : data(data), length(length) {}
    // Aborts the process for a string longer than INT_MAX bytes.
    StringRef(const std::string& s) : data(reinterpret_cast<const uint8_t*>(s.data())), length(0) {
        if (s.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
            abort();
        length = static_cast<int>(s.size());
    }
    // A view of a NUL-terminated text, without the terminator.
    StringRef(const char* s) : data(reinterpret_cast<const uint8_t*>(s)), length(0) {
        size_t n = s ? strlen(s) : 0;
        if (n > static_cast<size_t>(std::numeric_limits<int>::max()))
            abort();
        length = static_cast<int>(n);
    }
    explicit StringRef(std::string_view s) : data(reinterpret_cast<const uint8_t*>(s.data())), length(0) {
        if (s.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
            abort();
        length = static_cast<int>(s.size());
    }
    // Deep copy: exactly `other.size()` bytes from `arena` (even for 0). Throws internal_error for a
    // length that is negative or INT_MAX or more.
    StringRef(Arena& arena, const StringRef& other) : data(nullptr), length(0) {
        const size_t size = static_cast<uint32_t>(other.length);
        ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
        uint8_t* copy = new (arena) uint8_t[size];
        if (size > 0) {
            memcpy(copy, other.data, size);
            detail::countStringRefBytesCopied(static_cast<int64_t>(size));
        }
        data = copy;
        length = static_cast<int>(size);
    }

    const uint8_t* begin() const { return data; }
    const uint8_t* end() const { return data + length; }
    int size() const { return length; }
    bool empty() const { return length == 0; }
    const uint8_t& operator[](int i) const { return data[i]; }
    uint8_t back() const { return data[length - 1]; }
    int expectedSize() const { return length; }
    std::string_view toStringView() const { return std::string_view(reinterpret_cast<const char*>(data), length); }

    // A copy of the bytes; counts them in "/flow/arena/stringRefBytesCopied".
    std::string toString() const;
    // Hex dump, abbreviated to about `limit` bytes (all of them when `limit` < 0).
    std::string toHexString(int limit = -1) const;
    // "%02x" per byte, blank-separated.
    std::string toFullHexStringPlain() const;

    // The bytes from `start` on. Throws internal_error unless 0 <= start <= size(): a view past the end
    // would have a negative length.
    StringRef substr(int start) const {
        ASSERT_ALWAYS(start >= 0 && start <= length);
        return StringRef(data + start, length - start);
    }
    // `size` bytes from `start`. Throws internal_error unless the range lies within this string.
    StringRef substr(int start, int size) const {
        ASSERT_ALWAYS(start >= 0 && size >= 0 && start <= length && size <= length - start);
        return StringRef(data + start, size);
    }
    bool startsWith(const StringRef& s) const {
        return size() >= s.size() && (s.size() == 0 || memcmp(begin(), s.begin(), s.size()) == 0);
    }
    bool endsWith(const StringRef& s) const {
        return size() >= s.size() && (s.size() == 0 || memcmp(end() - s.size(), s.begin(), s.size()) == 0);
    }
    // This string without its first s.size() bytes (the bytes are not compared). Throws internal_error
    // when `s` is longer than this string.
    StringRef removePrefix(const StringRef& s) const { return substr(s.size()); }
    // This string without its last s.size() bytes, likewise.
    StringRef removeSuffix(const StringRef& s) const {
        ASSERT_ALWAYS(s.size() <= size());
        return substr(0, size() - s.size());
    }
    // This string followed by `suffix`, in `arena`. Throws internal_error when the total reaches
    // INT_MAX.
    StringRef withSuffix(const StringRef& suffix, Arena& arena) const;
    StringRef withPrefix(const StringRef& prefix, Arena& arena) const { return prefix.withSuffix(*this, arena); }

    // The index of the first occurrence of `c` at or after `start`, or size().
    int find(uint8_t c, int start = 0) const {
        for (int i = start; i < length; i++)
            if (data[i] == c)
                return i;
        return length;
    }

    // The eat family: take a leading token off this string, in place.
    // eat(sep): the text before the first `sep` (all of it when there is none); the string keeps what
    // follows the separator.
    StringRef eat(StringRef sep) {
        for (int i = 0; i + sep.size() <= size(); i++) {
            if (sep.size() == 0 || memcmp(data + i, sep.data, sep.size()) == 0) {
                StringRef token = substr(0, i);
                *this = substr(i + sep.size());
                return token;
            }
        }
        return eat();
    }
    StringRef eat(const char* sep) { return eat(StringRef(sep)); }
    // All of it; the string becomes empty.
    StringRef eat() {
        StringRef token = *this;
        *this = StringRef();
        return token;
    }
    // The first `n` bytes (all of them when fewer).
    StringRef eat(int n) {
        n = std::clamp(n, 0, size());
        StringRef token = substr(0, n);
        *this = substr(n);
        return token;
    }
    // The text before the first byte that is one of `separators`; that byte is stored in `foundSep`
    // (0 when none was found) and skipped.
    StringRef eatAny(StringRef separators, uint8_t* foundSep) {
        for (int i = 0; i < size(); i++) {
            if (separators.find(data[i]) < separators.size()) {
                if (foundSep)
                    *foundSep = data[i];
                StringRef token = substr(0, i);
                *this = substr(i + 1);
                return token;
            }
        }
        if (foundSep)
            *foundSep = 0;
        return eat();
    }

    // Three-way byte-wise order (unsigned bytes, a proper prefix first): -1, 0 or 1 from the lengths
    // when the common prefix is equal, else memcmp's sign.
    int compare(const StringRef& other) const {
        size_t minSize = std::min(length, other.length);
        if (minSize != 0) {
            int c = memcmp(data, other.data, minSize);
            if (c != 0)
                return c;
        }
        return (length > other.length) - (length < other.length);
    }

private:
    const uint8_t* data;
    int length;
};
#pragma pack(pop)
static_assert(sizeof(StringRef) == 12, "StringRef arrays must have no padding");

// Equal when both are empty (whatever the pointers) or the bytes match.
inline bool operator==(const StringRef& lhs, const StringRef& rhs) {
    ASSERT(lhs.size() >= 0);
    if (lhs.size() == 0 && rhs.size() == 0)
        return true;
    return lhs.size() == rhs.size() && memcmp(lhs.begin(), rhs.begin(), static_cast<size_t>(lhs.size())) == 0;
}
inline bool operator!=(const StringRef& lhs, const StringRef& rhs) {
    return !(lhs == rhs);
}
inline bool operator<(const StringRef& lhs, const StringRef& rhs) {
    return lhs.compare(rhs) < 0;
}
inline bool operator>(const StringRef& lhs, const StringRef& rhs) {
    return lhs.compare(rhs) > 0;
}
inline bool operator<=(const StringRef& lhs, const StringRef& rhs) {
    return lhs.compare(rhs) <= 0;
}
inline bool operator>=(const StringRef& lhs, const StringRef& rhs) {
    return lhs.compare(rhs) >= 0;
}

inline StringRef operator""_sr(const char* text, size_t length) {
    return StringRef(reinterpret_cast<const uint8_t*>(text), static_cast<int>(length));
}

// Boost's hash: boost::hash_range over the bytes.
inline std::size_t hash_value(const StringRef& s) {
    return boost::hash_range(s.begin(), s.end());
}

namespace std {
template <>
struct hash<StringRef> {
    // The same as the hash of the equal std::string_view.
    std::size_t operator()(const StringRef& s) const { return std::hash<std::string_view>()(s.toStringView()); }
};
} // namespace std

// One of the Ref types together with the arena that owns its memory. A plain value; it may be moved to
// or released on another thread like any Arena.
template <class T>
class Standalone : private Arena, public T {
public:
    Standalone() = default;
    // Reserves the value's expected size, then deep-copies it into the new arena.
    Standalone(const T& t) : Arena(static_cast<size_t>(detail::expectedSizeOf(t))), T(arena(), t) {}
    // Adopts `t`, whose memory `arena` already owns; copies nothing.
    Standalone(const T& t, const Arena& arena) : Arena(arena), T(t) {}
    Standalone(const Standalone&) = default;
    Standalone(Standalone&&) = default;
    Standalone& operator=(const Standalone&) = default;
    Standalone& operator=(Standalone&&) = default;
    ~Standalone() = default;

    // Deep-copies `t` into a fresh arena. The old arena is released only after the copy, so `t` may
    // point into this value's own bytes.
    // When the size check or the copy throws, this value and its arena are left as they were.
    Standalone& operator=(const T& t) {
        Arena fresh(static_cast<size_t>(detail::expectedSizeOf(t)));
        T copy(fresh, t);
        contents() = copy;
        arena() = std::move(fresh);
        return *this;
    }

    Arena& arena() { return *static_cast<Arena*>(this); }
    const Arena& arena() const { return *static_cast<const Arena*>(this); }
    T& contents() { return *static_cast<T*>(this); }
    const T& contents() const { return *static_cast<const T*>(this); }
};

enum class VecSerStrategy { Elements = 0, Blob = 1 };

namespace detail {
template <class T, VecSerStrategy S>
class VectorRefPreserializer {};
// The serialised size of a Blob vector, cached by the flat-buffer writer; -1 until computed.
template <class T>
class VectorRefPreserializer<T, VecSerStrategy::Blob> {
public:
    mutable int32_t _cached_size = -1;
};
} // namespace detail

// A vector whose storage lives in an Arena; the arena is passed to every growing operation and must
// outlive the vector. Abandoned storage is reclaimed only with the arena. A plain value.
template <class T, VecSerStrategy SerStrategy = VecSerStrategy::Elements>
class VectorRef : public detail::VectorRefPreserializer<T, SerStrategy> {
public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<T*>;
    using const_reverse_iterator = std::reverse_iterator<const T*>;

    VectorRef() : data(nullptr), m_size(0), m_capacity(0) {}
    VectorRef(T* data, int size) : data(data), m_size(size), m_capacity(size) {}
    VectorRef(T* data, int size, int capacity) : data(data), m_size(size), m_capacity(capacity) {}
    // Deep copy: exactly other.size() elements from `arena`, each built with T(arena, element).
    // Throws internal_error when the byte size reaches INT_MAX.
    VectorRef(Arena& arena, const VectorRef& other) : data(nullptr), m_size(0), m_capacity(0) {
        const int64_t size = static_cast<int64_t>(other.m_size) * static_cast<int64_t>(sizeof(T));
        ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
        T* storage = static_cast<T*>(arena.allocateAligned(static_cast<size_t>(size), alignof(T)));
        for (int i = 0; i < other.m_size; i++)
            detail::constructDeep(&storage[i], arena, other.data[i]);
        data = storage;
        m_size = m_capacity = other.m_size;
    }

    int size() const { return m_size; }
    int capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    T* begin() { return data; }
    T* end() { return data + m_size; }
    const T* begin() const { return data; }
    const T* end() const { return data + m_size; }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    T& operator[](int i) { return data[i]; }
    const T& operator[](int i) const { return data[i]; }
    T& front() { return data[0]; }
    const T& front() const { return data[0]; }
    T& back() { return data[m_size - 1]; }
    const T& back() const { return data[m_size - 1]; }
    T* getData() { return data; }
    const T* getData() const { return data; }

    void push_back(Arena& arena, const T& value) {
        if (m_size >= m_capacity)
            reallocate(arena, m_size + 1);
        new (&data[m_size]) T(value);
        m_size++;
    }
    void push_back_deep(Arena& arena, const T& value) {
        if (m_size >= m_capacity)
            reallocate(arena, m_size + 1);
        detail::constructDeep(&data[m_size], arena, value);
        m_size++;
    }
    template <class... Args>
    T& emplace_back(Arena& arena, Args&&... args) {
        if (m_size >= m_capacity)
            reallocate(arena, m_size + 1);
        T* where = new (&data[m_size]) T(std::forward<Args>(args)...);
        m_size++;
        return *where;
    }
    void append(Arena& arena, const T* values, int count) {
        reserveForAppend(arena, count);
        for (int i = 0; i < count; i++)
            new (&data[m_size + i]) T(values[i]);
        m_size += count;
    }
    void append_deep(Arena& arena, const T* values, int count) {
        reserveForAppend(arena, count);
        for (int i = 0; i < count; i++)
            detail::constructDeep(&data[m_size + i], arena, values[i]);
        m_size += count;
    }
    void pop_back() { m_size--; }
    void pop_front(int count) {
        data += count;
        m_size -= count;
        m_capacity -= count;
    }
    void clear() { m_size = 0; }

    // Grows the storage to max(n, 2 x capacity) when needed, then sets the size to n.
    void resize(Arena& arena, int n) {
        if (m_capacity < n)
            reallocate(arena, n);
        m_size = n;
    }
    void reserve(Arena& arena, int n) {
        if (m_capacity < n)
            reallocate(arena, n);
    }
    // New storage of max(requested, 2 x capacity) value-initialised elements; the existing ones are
    // copied to its front. Throws internal_error when the byte size reaches INT_MAX.
    void reallocate(Arena& arena, int requested) {
        const int64_t newCapacity = std::max<int64_t>(requested, 2 * static_cast<int64_t>(m_capacity));
        const int64_t size = newCapacity * static_cast<int64_t>(sizeof(T));
        ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
        T* storage = static_cast<T*>(arena.allocateAligned(static_cast<size_t>(size), alignof(T)));
        for (int64_t i = 0; i < newCapacity; i++)
            new (&storage[i]) T();
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (m_size > 0)
                memcpy(static_cast<void*>(storage), static_cast<const void*>(data), sizeof(T) * m_size);
        } else {
            for (int i = 0; i < m_size; i++)
                storage[i] = data[i];
        }
        data = storage;
        m_capacity = static_cast<int>(newCapacity);
    }

    // Bytes a deep copy takes: the elements and what each of them copies.
    int64_t expectedSize() const {
        int64_t total = static_cast<int64_t>(sizeof(T)) * m_size;
        for (int i = 0; i < m_size; i++)
            total += detail::expectedSizeOf(data[i]);
        return total;
    }

    bool operator==(const VectorRef& other) const {
        return m_size == other.m_size && std::equal(begin(), end(), other.begin());
    }
    bool operator!=(const VectorRef& other) const { return !(*this == other); }

private:
    // Room for `count` more elements; the sum is taken in 64 bits so a huge count cannot wrap into a
    // small reallocation.
    void reserveForAppend(Arena& arena, int count) {
        ASSERT(count >= 0);
        const int64_t size = static_cast<int64_t>(m_size) + std::max(count, 0);
        ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
        if (size > m_capacity)
            reallocate(arena, static_cast<int>(size));
    }

    T* data;
    int m_size;
    int m_capacity;
};

// A vector that keeps its first N elements inline and the rest in an arena VectorRef.
template <class T, int N>
class SmallVectorRef {
public:
    static_assert(N > 0);
    using value_type = T;

    template <class Vec, class Ref>
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = int;
        using pointer = std::remove_reference_t<Ref>*;
        using reference = Ref;

        Iterator() = default;
        Iterator(Vec* vec, int index) : vec(vec), index(index) {}
        template <class V2, class R2>
        Iterator(const Iterator<V2, R2>& other) : vec(other.vec), index(other.index) {}

        reference operator*() const { return (*vec)[index]; }
        pointer operator->() const { return &(*vec)[index]; }
        reference operator[](int i) const { return (*vec)[index + i]; }
        Iterator& operator++() {
            ++index;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++index;
            return old;
        }
        Iterator& operator--() {
            --index;
            return *this;
        }
        Iterator operator--(int) {
            Iterator old = *this;
            --index;
            return old;
        }
        Iterator& operator+=(int n) {
            index += n;
            return *this;
        }
        Iterator& operator-=(int n) {
            index -= n;
            return *this;
        }
        friend Iterator operator+(Iterator it, int n) { return it += n; }
        friend Iterator operator+(int n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, int n) { return it -= n; }
        friend int operator-(const Iterator& a, const Iterator& b) { return a.index - b.index; }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index == b.index && a.vec == b.vec; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index <=> b.index; }

    private:
        template <class, class>
        friend class Iterator;
        friend class SmallVectorRef;
        Vec* vec = nullptr;
        int index = 0;
    };
    using iterator = Iterator<SmallVectorRef, T&>;
    using const_iterator = Iterator<const SmallVectorRef, const T&>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    SmallVectorRef() : m_size(0), arr{} {}
    // Deep copy into `arena`.
    SmallVectorRef(Arena& arena, const SmallVectorRef& other) : m_size(0), arr{} {
        append_deep(arena, other.begin(), other.size());
    }

    int size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T& operator[](int i) { return i < N ? arr[i] : overflow[i - N]; }
    const T& operator[](int i) const { return i < N ? arr[i] : overflow[i - N]; }
    T& back() { return (*this)[m_size - 1]; }
    const T& back() const { return (*this)[m_size - 1]; }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, m_size); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_size); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    void push_back(Arena& arena, const T& value) { append(arena, &value, 1); }
    void push_back_deep(Arena& arena, const T& value) { append_deep(arena, &value, 1); }
    void pop_back() {
        if (m_size > N)
            overflow.pop_back();
        m_size--;
    }

    // Appends `count` elements read from `first` (an iterator into another vector, or a pointer).
    template <class It>
    void append(Arena& arena, It first, int count) {
        appendImpl<false>(arena, first, count);
    }
    // The same, deep-copying each element into `arena`.
    template <class It>
    void append_deep(Arena& arena, It first, int count) {
        appendImpl<true>(arena, first, count);
    }

    int64_t expectedSize() const {
        int64_t total = 0;
        if (m_size > N)
            total += static_cast<int64_t>(sizeof(T)) * (m_size - N);
        for (int i = 0; i < m_size; i++)
            total += detail::expectedSizeOf((*this)[i]);
        return total;
    }

private:
    template <bool Deep, class It>
    void appendImpl(Arena& arena, It first, int count) {
        ASSERT(count >= 0);
        if (count <= 0)
            return;
        while (count > 0 && m_size < N) {
            if constexpr (Deep && std::is_constructible_v<T, Arena&, const T&>)
                arr[m_size] = T(arena, *first);
            else
                arr[m_size] = *first;
            ++first;
            ++m_size;
            --count;
        }
        if (count == 0)
            return;
        const int64_t size = static_cast<int64_t>(overflow.size()) + count;
        ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
        if (overflow.capacity() < size)
            overflow.reallocate(arena, static_cast<int>(size));
        for (int i = 0; i < count; i++, ++first) {
            if constexpr (Deep)
                overflow.push_back_deep(arena, *first);
            else
                overflow.push_back(arena, *first);
        }
        m_size += count;
    }

    int m_size;
    std::array<T, N> arr;
    VectorRef<T> overflow;
};

#endif
