#pragma once

// The flat-buffer object format: vtables and vtable sets, the two-pass writer
// and the member loaders. A flat buffer is written backwards from its end: a
// sizing pass computes every position (as distances from the end) and the total
// length, the buffer is allocated once, and a writing pass fills it. Readers
// reach everything through forward links and soffsets, and every read goes
// through the reader's checked reads (see ObjectSerializer.h).
//
// A table type lists its members in one call, `ar(m1, m2, ...)`, from a
// `template <class Ar> void serialize(Ar& ar)` method; a type whose method makes
// no call is an empty table (`Void`). Members may be scalars, strings
// (`StringRef`, `Standalone<StringRef>`, std::string), tables, vectors
// (std::vector, `VectorRef`, std::unordered_set) of any of these, vectors of
// bool, vectors of tuples of scalars, `VectorRef<T, VecSerStrategy::Blob>`
// blobs, 16-byte and other byte arrays, and union-like values (std::variant,
// `Optional`, `ErrorOr`).

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "flow/Arena.h"
#include "flow/Error.h"
#include "flow/Optional.h"
#include "flow/flow.h"

// The 32-bit identifier of a root type, stored at bytes 4-7 of a flat buffer.
using FileIdentifier = uint32_t;

static_assert(std::endian::native == std::endian::little, "flat buffers copy scalars in host order");

// A vtable: its byte length, the table's inline size, then one voffset per
// member slot (0 for a member without inline storage).
using VTable = std::vector<uint16_t>;

// The vtable of `n` member slots whose sizes and then alignments are `v` (2n
// values): members are placed largest first (equal sizes in declaration order),
// each aligned relative to the position 4 bytes into the table.
VTable generate_vtable(size_t n, const std::vector<unsigned>& v);

// The vtables one message type needs, packed back to back in ascending order of
// their identities (the addresses of this thread's canonical vtables).
struct VTableSet {
    std::vector<std::pair<const VTable*, int32_t>> offsets;
    std::vector<uint8_t> packed_tables;
    // The same offsets by shape index (-1 for shapes not in the set).
    std::vector<int32_t> offsetsByShape;

    // The byte offset of `vtable` inside `packed_tables`; it must be a member.
    int32_t getOffset(const VTable* vtable) const {
        auto it = std::lower_bound(offsets.begin(), offsets.end(), vtable, [](const auto& entry, const VTable* v) {
            return std::less<const VTable*>()(entry.first, v);
        });
        ASSERT_ALWAYS(it != offsets.end() && it->first == vtable);
        return it->second;
    }
    // The offset of the vtable of shape `index`, which must be a member.
    int32_t getOffsetOfShape(int index) const {
        ASSERT_ALWAYS(index >= 0 && static_cast<size_t>(index) < offsetsByShape.size() && offsetsByShape[index] >= 0);
        return offsetsByShape[static_cast<size_t>(index)];
    }
};

// Builds a set from vtable identities (any order, duplicates allowed).
VTableSet buildVTableSet(const std::set<const VTable*>& vtables);

namespace detail {
// A process-wide number for each vtable shape, handed out on first use, by
// which a set finds a vtable's offset without a search.
int newVTableShapeIndex();
template <unsigned... SizesThenAlignments>
int vtableShapeIndex() {
    static const int index = newVTableShapeIndex();
    return index;
}
} // namespace detail

// This thread's canonical vtable of one member shape (sizes, then alignments):
// built on first use, shared by every table type of that shape, destroyed when
// the thread ends. Its address is the vtable's identity.
template <unsigned... SizesThenAlignments>
const VTable* gen_vtable3() {
    static_assert(sizeof...(SizesThenAlignments) % 2 == 0);
    static thread_local const VTable table =
        generate_vtable(sizeof...(SizesThenAlignments) / 2, std::vector<unsigned>{ SizesThenAlignments... });
    return &table;
}

// The writer's borrowed per-thread storage of slot positions (see `save`).
std::vector<int32_t> swapWithThreadLocalGlobal(std::vector<int32_t>& other);

// The values of one message's root table, in order: written and read exactly as
// a table type with these members.
template <class... Ts>
struct FakeRoot {
    std::tuple<Ts&...> members;
    explicit FakeRoot(Ts&... ts) : members(ts...) {}
};

// ---------------------------------------------------------------------------------------
// Type traits of the format.

// A value that holds one of an ordered list of alternatives, or nothing. Its
// tag byte is 0 when empty, else the alternative's index plus 1.
template <class T>
struct union_like_traits : std::false_type {};

template <class... Ts>
struct union_like_traits<std::variant<Ts...>> : std::true_type {
    using Member = std::variant<Ts...>;
    using alternatives = std::tuple<Ts...>;
    static bool empty(const Member&) { return false; }
    // A valueless variant reads as an index no alternative has.
    static size_t index(const Member& m) { return m.index(); }
    template <size_t I>
    static const auto& get(const Member& m) {
        return std::get<I>(m);
    }
    template <size_t I, class A>
    static void assign(Member& m, A&& a) {
        m.template emplace<I>(std::forward<A>(a));
    }
    static void setDefault(Member& m) { m = Member(); }
};

template <class T>
struct union_like_traits<Optional<T>> : std::true_type {
    using Member = Optional<T>;
    using alternatives = std::tuple<T>;
    static bool empty(const Member& m) { return !m.present(); }
    static size_t index(const Member&) { return 0; }
    template <size_t I>
    static const T& get(const Member& m) {
        return m.get();
    }
    template <size_t I, class A>
    static void assign(Member& m, A&& a) {
        m = Member(std::forward<A>(a));
    }
    static void setDefault(Member& m) { m = Member(); }
};

template <class T>
struct union_like_traits<ErrorOr<T>> : std::true_type {
    using Member = ErrorOr<T>;
    using alternatives = std::tuple<Error, T>;
    static bool empty(const Member&) { return false; }
    static size_t index(const Member& m) { return m.present() ? 1 : 0; }
    template <size_t I>
    static const auto& get(const Member& m) {
        if constexpr (I == 0)
            return m.getError();
        else
            return m.get();
    }
    template <size_t I, class A>
    static void assign(Member& m, A&& a) {
        if constexpr (I == 0)
            m = Member(Error(a));
        else
            m = Member(std::forward<A>(a));
    }
    static void setDefault(Member& m) { m = Member(); }
};

// A container written as a vector: its entry count, its order when written and
// how entries go in when read.
template <class T>
struct vector_like_traits : std::false_type {};
template <class T, class A>
struct vector_like_traits<std::vector<T, A>> : std::true_type {
    using value_type = T;
};
template <class A>
struct vector_like_traits<std::vector<bool, A>> : std::false_type {};
template <class T>
struct vector_like_traits<VectorRef<T, VecSerStrategy::Elements>> : std::true_type {
    using value_type = T;
};
template <class T, class H, class E, class A>
struct vector_like_traits<std::unordered_set<T, H, E, A>> : std::true_type {
    using value_type = T;
};

namespace detail {

template <class T>
struct IsStdTuple : std::false_type {};
template <class... Ts>
struct IsStdTuple<std::tuple<Ts...>> : std::bool_constant<((std::is_arithmetic_v<Ts> && ...) && (sizeof...(Ts) > 0))> {};

template <class T>
struct IsBoolVector : std::false_type {};
template <class A>
struct IsBoolVector<std::vector<bool, A>> : std::true_type {};

template <class T>
struct IsByteArray : std::false_type {};
template <size_t N>
struct IsByteArray<std::array<uint8_t, N>> : std::true_type {};

template <class T>
struct IsBlob : std::false_type {};
template <class T>
struct IsBlob<VectorRef<T, VecSerStrategy::Blob>> : std::true_type {
    using element = T;
};

template <class T>
struct IsFakeRoot : std::false_type {};
template <class... Ts>
struct IsFakeRoot<FakeRoot<Ts...>> : std::true_type {};

template <class T>
constexpr bool isString = std::is_same_v<T, StringRef> || std::is_same_v<T, Standalone<StringRef>> ||
                          std::is_same_v<T, std::string>;

enum class Kind { Scalar, String, Blob, Vector, BoolVector, TupleVector, UnionLike, UnionVector, ByteArray, Void, Table };

template <class T>
constexpr Kind kindOf() {
    if constexpr (std::is_arithmetic_v<T>)
        return Kind::Scalar;
    else if constexpr (isString<T>)
        return Kind::String;
    else if constexpr (IsBlob<T>::value)
        return Kind::Blob;
    else if constexpr (IsBoolVector<T>::value)
        return Kind::BoolVector;
    else if constexpr (IsByteArray<T>::value)
        return Kind::ByteArray;
    else if constexpr (union_like_traits<T>::value)
        return Kind::UnionLike;
    else if constexpr (vector_like_traits<T>::value) {
        using E = typename vector_like_traits<T>::value_type;
        if constexpr (union_like_traits<E>::value)
            return Kind::UnionVector;
        else if constexpr (IsStdTuple<E>::value)
            return Kind::TupleVector;
        else
            return Kind::Vector;
    } else if constexpr (std::is_same_v<T, Void>)
        return Kind::Void;
    else
        return Kind::Table;
}

// Member slots a member takes in its table: two for union-like values and
// vectors of them, one for everything else.
template <class T>
constexpr unsigned slotCount() {
    constexpr Kind k = kindOf<T>();
    return (k == Kind::UnionLike || k == Kind::UnionVector) ? 2 : 1;
}

template <class T>
constexpr void fillShape(unsigned* sizes, unsigned* aligns, size_t& i) {
    constexpr Kind k = kindOf<T>();
    if constexpr (k == Kind::Scalar) {
        sizes[i] = sizeof(T);
        aligns[i] = sizeof(T);
        ++i;
    } else if constexpr (k == Kind::UnionLike) {
        sizes[i] = 1;
        aligns[i] = 1;
        ++i;
        sizes[i] = 4;
        aligns[i] = 4;
        ++i;
    } else if constexpr (k == Kind::UnionVector) {
        for (int j = 0; j < 2; ++j) {
            sizes[i] = 4;
            aligns[i] = 4;
            ++i;
        }
    } else {
        sizes[i] = 4;
        aligns[i] = 4;
        ++i;
    }
}

// The layout rule of generate_vtable in 32 bits, usable at compile time.
template <size_t N>
constexpr std::array<uint32_t, N + 2> layoutEntries(const std::array<unsigned, N>& sizes,
                                                    const std::array<unsigned, N>& aligns) {
    std::array<uint32_t, N + 2> entries{};
    if constexpr (N == 0) {
        entries[0] = 4;
        entries[1] = 4;
        return entries;
    } else {
        entries[0] = static_cast<uint32_t>(2 * N + 4);
        std::array<size_t, N> order{};
        size_t count = 0;
        for (size_t i = 0; i < N; ++i)
            if (sizes[i] != 0)
                order[count++] = i;
        // Stable insertion sort, largest first.
        for (size_t a = 1; a < count; ++a) {
            size_t moving = order[a];
            size_t b = a;
            while (b > 0 && sizes[order[b - 1]] < sizes[moving]) {
                order[b] = order[b - 1];
                --b;
            }
            order[b] = moving;
        }
        if (count == 0) {
            entries[1] = 4;
            return entries;
        }
        uint64_t offset = 0;
        for (size_t j = 0; j < count; ++j) {
            size_t i = order[j];
            uint64_t a = aligns[i] ? aligns[i] : 1;
            uint64_t d = offset % a == 0 ? offset : (offset / a + 1) * a;
            entries[2 + i] = static_cast<uint32_t>(d + 4);
            offset = d + sizes[i];
        }
        entries[1] = static_cast<uint32_t>(offset + 4);
        return entries;
    }
}

template <class... Ms>
struct TableShape {
    static constexpr size_t slots = (slotCount<Ms>() + ... + 0);
    static constexpr std::array<unsigned, 2 * slots> sizesThenAlignments = [] {
        std::array<unsigned, slots> sizes{};
        std::array<unsigned, slots> aligns{};
        [[maybe_unused]] size_t i = 0;
        (fillShape<Ms>(sizes.data(), aligns.data(), i), ...);
        std::array<unsigned, 2 * slots> out{};
        for (size_t j = 0; j < slots; ++j) {
            out[j] = sizes[j];
            out[slots + j] = aligns[j];
        }
        return out;
    }();
    // The vtable's entries, as generate_vtable computes them for this shape:
    // the writer places members by these constants.
    static constexpr std::array<uint32_t, slots + 2> entries = [] {
        std::array<unsigned, slots> sizes{};
        std::array<unsigned, slots> aligns{};
        for (size_t j = 0; j < slots; ++j) {
            sizes[j] = sizesThenAlignments[j];
            aligns[j] = sizesThenAlignments[slots + j];
        }
        return layoutEntries<slots>(sizes, aligns);
    }();
    static constexpr uint32_t inlineSize = entries[1];
    // Voffsets are 16 bits: an inline part they cannot address is refused here.
    static_assert(inlineSize < 65536, "a table's inline part must stay below 65536 bytes");
};

template <class Shape, size_t... I>
const VTable* vtableOfShape(std::index_sequence<I...>) {
    return gen_vtable3<Shape::sizesThenAlignments[I]...>();
}
template <class Shape, size_t... I>
int shapeIndexOfShape(std::index_sequence<I...>) {
    return vtableShapeIndex<Shape::sizesThenAlignments[I]...>();
}

// The canonical vtable of a table whose members have the types `Ms`.
template <class... Ms>
const VTable* vtableFor() {
    using Shape = TableShape<std::remove_cv_t<Ms>...>;
    return vtableOfShape<Shape>(std::make_index_sequence<2 * Shape::slots>{});
}
template <class... Ms>
int vtableShapeIndexFor() {
    using Shape = TableShape<std::remove_cv_t<Ms>...>;
    return shapeIndexOfShape<Shape>(std::make_index_sequence<2 * Shape::slots>{});
}

// Calls `f(members&...)` once with the members of the table value `t`.
template <class Ar>
struct MemberCollector {
    static constexpr bool isDeserializing = Ar::isDeserializing;
    Ar* forward;
    bool called = false;
    template <class... Ms>
    void operator()(Ms&... ms) {
        // One call lists the whole table; a second would describe another layout.
        ASSERT_ALWAYS(!called);
        called = true;
        (*forward)(ms...);
    }
};

template <class F, bool Deserializing>
struct MemberForward {
    static constexpr bool isDeserializing = Deserializing;
    F* f;
    template <class... Ms>
    void operator()(Ms&... ms) {
        (*f)(ms...);
    }
};

template <bool Deserializing, class T, class F>
void visitTable(T& t, F&& f) {
    if constexpr (IsFakeRoot<T>::value) {
        std::apply([&](auto&... ms) { f(ms...); }, t.members);
    } else if constexpr (std::is_same_v<T, Error>) {
        // An error is stored as a table of its 16-bit code alone.
        uint16_t code = static_cast<uint16_t>(t.code());
        f(code);
        if constexpr (Deserializing)
            t = Error::fromStoredCode(code);
    } else {
        using Fn = std::remove_reference_t<F>;
        MemberForward<Fn, Deserializing> forward{ &f };
        MemberCollector<MemberForward<Fn, Deserializing>> collector{ &forward };
        t.serialize(collector);
        if (!collector.called)
            f();
    }
}

// Identity of a type for the vtable walk.
template <class T>
struct TypeKey {
    static constexpr char key = 0;
};

// The vtables a root type needs, with the shape index of each, and the table
// types already walked.
struct VTableCollection {
    std::set<const VTable*> vtables;
    std::vector<std::pair<int, const VTable*>> shapes;
    std::set<const void*> visited;

    template <class... Ms>
    void add() {
        const VTable* vt = vtableFor<Ms...>();
        if (vtables.insert(vt).second)
            shapes.emplace_back(vtableShapeIndexFor<Ms...>(), vt);
    }
};

template <class T>
void collectVTables(VTableCollection& out);

template <class... Ms>
void collectTable(VTableCollection& out) {
    out.add<Ms...>();
    (collectVTables<std::remove_cv_t<Ms>>(out), ...);
}

template <class Tuple, size_t... I>
void collectAlternatives(VTableCollection& out, std::index_sequence<I...>) {
    (collectVTables<std::tuple_element_t<I, Tuple>>(out), ...);
}

template <class T>
void collectVTables(VTableCollection& out) {
    constexpr Kind k = kindOf<T>();
    if constexpr (k == Kind::Table || k == Kind::Void) {
        // Stop at types already seen (a type may reach itself); two types of one
        // shape are still both walked, since the key is the type.
        if (!out.visited.insert(&TypeKey<T>::key).second)
            return;
        T t{};
        visitTable<false>(t, [&](auto&... ms) { collectTable<std::remove_reference_t<decltype(ms)>...>(out); });
    } else if constexpr (k == Kind::Vector || k == Kind::UnionVector) {
        collectVTables<typename vector_like_traits<T>::value_type>(out);
    } else if constexpr (k == Kind::UnionLike) {
        using Alts = typename union_like_traits<T>::alternatives;
        collectAlternatives<Alts>(out, std::make_index_sequence<std::tuple_size_v<Alts>>{});
    } else if constexpr (std::is_same_v<T, Standalone<StringRef>>) {
        // The vtable of the one-member shape (4; 4), though the value is a string.
        out.add<StringRef>();
    }
}

template <class Root>
VTableSet get_vtableset_impl() {
    VTableCollection collection;
    if constexpr (IsFakeRoot<Root>::value) {
        [&]<class... Ts>(std::type_identity<FakeRoot<Ts...>>) {
            collectTable<std::remove_cv_t<Ts>...>(collection);
        }(std::type_identity<Root>{});
    } else {
        collectVTables<Root>(collection);
    }
    VTableSet set = buildVTableSet(collection.vtables);
    for (const auto& [index, vt] : collection.shapes) {
        if (static_cast<size_t>(index) >= set.offsetsByShape.size())
            set.offsetsByShape.resize(static_cast<size_t>(index) + 1, -1);
        set.offsetsByShape[static_cast<size_t>(index)] = set.getOffset(vt);
    }
    return set;
}

// This thread's cached set for a root type and writer context type.
template <class Root, class Context>
const VTableSet& get_vtableset() {
    static thread_local const VTableSet result = get_vtableset_impl<Root>();
    return result;
}

// ---------------------------------------------------------------------------------------
// The two-pass writer.

// The smallest multiple of `m` (4 or 8) not below `x` (a position, never negative).
inline int64_t ceilTo(int64_t x, int64_t m) {
    return (x + m - 1) & ~(m - 1);
}

// Tuples of scalars as inline records: members in order, each aligned to its
// size, the record rounded up to its largest alignment; gaps are zero.
template <class Tuple>
struct TupleLayout;
template <class... Ts>
struct TupleLayout<std::tuple<Ts...>> {
    static constexpr size_t count = sizeof...(Ts);
    static constexpr std::array<size_t, count> sizes{ sizeof(Ts)... };
    static constexpr size_t align = std::max({ sizeof(Ts)... });
    static constexpr std::array<size_t, count> offsets = [] {
        std::array<size_t, count> out{};
        size_t at = 0;
        for (size_t i = 0; i < count; ++i) {
            at = (at + sizes[i] - 1) / sizes[i] * sizes[i];
            out[i] = at;
            at += sizes[i];
        }
        return out;
    }();
    static constexpr size_t size = (offsets[count - 1] + sizes[count - 1] + align - 1) / align * align;
};

// The borrowed per-thread storage (see `save`), taken on first use and given
// back to the thread even when a value's code or the allocation throws, in the
// right order for nested saves. The writing pass keeps in it the targets of a
// vector's out-of-line elements until the vector itself is written.
class BorrowedSlots {
public:
    BorrowedSlots() = default;
    ~BorrowedSlots() {
        if (borrowed)
            swapWithThreadLocalGlobal(slots);
    }
    BorrowedSlots(const BorrowedSlots&) = delete;
    BorrowedSlots& operator=(const BorrowedSlots&) = delete;
    std::vector<int32_t>& get() {
        if (!borrowed) {
            slots = swapWithThreadLocalGlobal(slots);
            slots.clear();
            borrowed = true;
        }
        return slots;
    }

private:
    std::vector<int32_t> slots;
    bool borrowed = false;
};

// State of one pass. Positions are end-offsets (distances from the buffer's
// end); they are computed in 64 bits so that no size can wrap before the total
// is checked. Both passes visit every object in the same order and compute the
// same positions: the sizing pass only the positions, the writing pass also
// the bytes. The writing pass places an object's children before the object
// itself, so it knows every link's target when it writes the link.
struct SaveState {
    const VTableSet* vtables = nullptr;
    BorrowedSlots* slots = nullptr;
    int64_t cur = 0;
    int64_t emptyVector = -1;
    uint8_t* buffer = nullptr;
    int64_t length = 0;
    int64_t vtableStart = 0;

    uint8_t* at(int64_t endOffset) const { return buffer + (length - endOffset); }
    template <class T>
    void put(int64_t endOffset, T value) const {
        memcpy(at(endOffset), &value, sizeof(T));
    }
    void zero(int64_t endOffset, int64_t count) const {
        if (count > 0)
            memset(at(endOffset), 0, static_cast<size_t>(count));
    }
    // Zeroes the padding (at most 7 bytes) between an object about to be
    // written from end-offset `end` down to `cur` and the object before it,
    // by zeroing the last 8 (or, for a shorter object, 4) bytes of the object's
    // room before anything else of it is written: its own bytes overwrite the
    // rest. The room must be at least 4 bytes; below 8 its padding is below 4.
    void zeroTail(int64_t end) const {
        if (end - cur >= 8)
            put<uint64_t>(cur + 8, 0);
        else
            put<uint32_t>(cur + 4, 0);
    }
};

template <bool W, class T>
int64_t saveOutOfLine(SaveState& st, const T& t);
template <bool W, class T>
int64_t saveTable(SaveState& st, const T& t);
template <bool W>
int64_t saveByteRange(SaveState& st, const uint8_t* bytes, int64_t n);

template <class T>
const T& asConst(T& t) {
    return t;
}

template <class T>
void putScalar(const SaveState& st, int64_t endOffset, const T& value) {
    if constexpr (std::is_same_v<T, bool>)
        st.put<uint8_t>(endOffset, value ? 1 : 0);
    else
        st.put<T>(endOffset, value);
}

template <class T>
T loadScalarBytes(const uint8_t* p) {
    if constexpr (std::is_same_v<T, bool>) {
        return *p != 0;
    } else {
        T value;
        memcpy(&value, p, sizeof(T));
        return value;
    }
}

[[noreturn]] inline void typeTagOutOfRange() {
    throw std::runtime_error("type_tag out of range. This should never happen.");
}

template <class A>
constexpr void checkAlternative() {
    constexpr Kind k = kindOf<A>();
    static_assert(k == Kind::Scalar || k == Kind::Table || k == Kind::Void,
                  "union alternatives are scalars or tables; strings and vectors have no encoding");
    if constexpr (k == Kind::Scalar)
        static_assert(sizeof(A) == 4 || sizeof(A) == 8, "scalar union alternatives are 4 or 8 bytes");
}

// Saves the active alternative `index` of `u`; returns its end-offset.
template <bool W, class U, size_t I = 0>
int64_t saveAlternative(SaveState& st, const U& u, size_t index) {
    using Traits = union_like_traits<U>;
    using Alts = typename Traits::alternatives;
    if constexpr (I >= std::tuple_size_v<Alts>) {
        typeTagOutOfRange();
    } else {
        using A = std::tuple_element_t<I, Alts>;
        checkAlternative<A>();
        if (index != I)
            return saveAlternative<W, U, I + 1>(st, u, index);
        const A& a = Traits::template get<I>(u);
        if constexpr (kindOf<A>() == Kind::Scalar) {
            st.cur += sizeof(A);
            if constexpr (W)
                st.put<A>(st.cur, a);
            return st.cur;
        } else {
            return saveTable<W>(st, a);
        }
    }
}

template <class U, size_t I = 0>
int64_t scalarAlternativeWidth(const U& u) {
    using Alts = typename union_like_traits<U>::alternatives;
    if constexpr (I >= std::tuple_size_v<Alts>) {
        typeTagOutOfRange();
    } else {
        using A = std::tuple_element_t<I, Alts>;
        static_assert(kindOf<A>() == Kind::Scalar && (sizeof(A) == 4 || sizeof(A) == 8),
                      "vectors of union-like values hold 4- or 8-byte scalar alternatives");
        if (union_like_traits<U>::index(u) != I)
            return scalarAlternativeWidth<U, I + 1>(u);
        return sizeof(A);
    }
}

template <class U, size_t I = 0>
void putScalarAlternative(const SaveState& st, int64_t endOffset, const U& u) {
    using Alts = typename union_like_traits<U>::alternatives;
    if constexpr (I < std::tuple_size_v<Alts>) {
        if (union_like_traits<U>::index(u) != I)
            return putScalarAlternative<U, I + 1>(st, endOffset, u);
        st.put(endOffset, union_like_traits<U>::template get<I>(u));
    }
}

template <class C>
int64_t entryCount(const C& c) {
    return static_cast<int64_t>(c.size());
}

template <bool W, class C>
int64_t saveVector(SaveState& st, const C& c) {
    using E = std::remove_cv_t<typename vector_like_traits<C>::value_type>;
    constexpr Kind ek = kindOf<E>();
    static_assert(ek != Kind::UnionLike, "a vector of union-like values is a table member of its own");
    constexpr bool inlineElements = ek == Kind::Scalar || IsStdTuple<E>::value;
    constexpr int64_t es = [] {
        if constexpr (IsStdTuple<E>::value)
            return static_cast<int64_t>(TupleLayout<E>::size);
        else if constexpr (ek == Kind::Scalar)
            return static_cast<int64_t>(sizeof(E));
        else
            return int64_t{ 4 };
    }();
    constexpr int64_t elementAlign = [] {
        if constexpr (IsStdTuple<E>::value)
            return static_cast<int64_t>(TupleLayout<E>::align);
        else if constexpr (ek == Kind::Scalar)
            return static_cast<int64_t>(sizeof(E));
        else
            return int64_t{ 4 };
    }();
    const int64_t n = entryCount(c);
    // A negative count (a corrupt VectorRef) would move positions backwards,
    // over bytes already written and past the buffer's end.
    ASSERT_ALWAYS(n >= 0);
    if (n == 0 && st.emptyVector != -1)
        return st.emptyVector;
    const int64_t al = (n > 0 && elementAlign == 8) ? 8 : 4;
    if constexpr (!inlineElements) {
        if constexpr (!W) {
            for (const auto& e : c)
                saveOutOfLine<false>(st, e);
            st.cur = ceilTo(st.cur + n * es, al) + 4;
        } else {
            // The elements first, in index order; their targets wait on the
            // borrowed stack (nested vectors push above them and pop back).
            std::vector<int32_t>* targets = nullptr;
            size_t base = 0;
            if (n > 0) {
                targets = &st.slots->get();
                base = targets->size();
                // Below 2^31: the total was checked before the writing pass.
                for (const auto& e : c)
                    targets->push_back(static_cast<int32_t>(saveOutOfLine<true>(st, e)));
            }
            const int64_t a = ceilTo(st.cur + n * es, al);
            st.zeroTail(a + 4);
            for (int64_t k = 0; k < n; ++k)
                st.put<uint32_t>(a - 4 * k, static_cast<uint32_t>((a - 4 * k) - (*targets)[base + static_cast<size_t>(k)]));
            if (targets)
                targets->resize(base);
            st.put<uint32_t>(a + 4, static_cast<uint32_t>(n));
            st.cur = a + 4;
        }
    } else {
        const int64_t a = ceilTo(st.cur + n * es, al);
        if constexpr (W) {
            st.zeroTail(a + 4);
            if constexpr (ek == Kind::Scalar && !std::is_same_v<E, bool> &&
                          std::contiguous_iterator<decltype(c.begin())>) {
                // Raw and little-endian, as in memory: one copy.
                if (n > 0)
                    memcpy(st.at(a), std::to_address(c.begin()), static_cast<size_t>(n * es));
            } else {
                int64_t k = 0;
                for (const auto& e : c) {
                    if constexpr (IsStdTuple<E>::value) {
                        using Layout = TupleLayout<E>;
                        int64_t record = a - k * es;
                        st.zero(record, es);
                        [&]<size_t... I>(std::index_sequence<I...>) {
                            (putScalar(st, record - static_cast<int64_t>(Layout::offsets[I]), std::get<I>(e)), ...);
                        }(std::make_index_sequence<Layout::count>{});
                    } else {
                        putScalar(st, a - k * es, static_cast<E>(e));
                    }
                    ++k;
                }
            }
            st.put<uint32_t>(a + 4, static_cast<uint32_t>(n));
        }
        st.cur = a + 4;
    }
    if (n == 0)
        st.emptyVector = st.cur;
    return st.cur;
}

template <bool W>
int64_t saveString(SaveState& st, const uint8_t* bytes, int64_t n) {
    // A negative length (a corrupt StringRef) would move positions backwards,
    // over bytes already written and past the buffer's end.
    ASSERT_ALWAYS(n >= 0);
    if (n == 0 && st.emptyVector != -1)
        return st.emptyVector;
    int64_t d = ceilTo(st.cur + n, 4) + 4;
    if constexpr (W) {
        st.zeroTail(d);
        st.put<uint32_t>(d, static_cast<uint32_t>(n));
        if (n > 0)
            memcpy(st.at(d - 4), bytes, static_cast<size_t>(n));
    }
    st.cur = d;
    if (n == 0)
        st.emptyVector = st.cur;
    return st.cur;
}

template <bool W, class V>
int64_t saveBoolVector(SaveState& st, const V& v) {
    const int64_t n = static_cast<int64_t>(v.size());
    int64_t q = ceilTo(st.cur + n + 4, 4);
    if constexpr (W) {
        st.put<uint32_t>(q, static_cast<uint32_t>(n));
        for (int64_t k = 0; k < n; ++k)
            st.put<uint8_t>(q - 4 - k, v[static_cast<size_t>(k)] ? 1 : 0);
        st.zero(q - n - 4, q - n - 4 - st.cur);
    }
    st.cur = q;
    return q;
}

template <class T>
int64_t blobElementBytes(const VectorRef<T, VecSerStrategy::Blob>& v) {
    if constexpr (std::is_same_v<T, Void>)
        return 0;
    else
        return static_cast<int64_t>(v.size()) * static_cast<int64_t>(sizeof(T));
}

template <bool W, class T>
int64_t saveBlob(SaveState& st, const VectorRef<T, VecSerStrategy::Blob>& v) {
    static_assert(std::is_same_v<T, Void> || std::is_arithmetic_v<T>, "blobs hold Void or scalar elements");
    // A negative count would make a negative element size that passes the
    // cached-size check and moves positions backwards.
    ASSERT_ALWAYS(v.size() >= 0);
    if (v._cached_size < 0) {
        int64_t bytes = blobElementBytes(v);
        ASSERT_ALWAYS(bytes < std::numeric_limits<int>::max() - 8);
        v._cached_size = static_cast<int32_t>(bytes);
    }
    const int64_t S = 4 + static_cast<int64_t>(v._cached_size);
    int64_t f = ceilTo(st.cur + S + 4, 4);
    if constexpr (W) {
        // Compared before any element byte is written, so a stale cached size
        // cannot write past the room the first pass made.
        int64_t written = 4 + blobElementBytes(v);
        if (!(written == static_cast<int64_t>(v._cached_size) + static_cast<int64_t>(sizeof(uint32_t))))
            throw internal_error_impl("out - p == t._cached_size + sizeof(uint32_t)", __FILE__, __LINE__);
        st.put<uint32_t>(f, static_cast<uint32_t>(S));
        st.put<uint32_t>(f - 4, static_cast<uint32_t>(v.size()));
        if constexpr (!std::is_same_v<T, Void>) {
            if (v.size() > 0)
                memcpy(st.at(f - 8), v.begin(), static_cast<size_t>(written - 4));
        }
        st.zero(f - S - 4, f - S - 4 - st.cur);
    }
    st.cur = f;
    return f;
}

template <bool W, class U>
std::pair<int64_t, int64_t> saveUnionVector(SaveState& st, const std::vector<U>& v) {
    using Traits = union_like_traits<U>;
    const int64_t n = static_cast<int64_t>(v.size());
    // The scalar alternatives come first (in element order), then the tags'
    // byte vector, then the vector of links to the scalars.
    int64_t scalars = 0;
    for (const auto& e : v)
        if (!Traits::empty(e))
            scalars += scalarAlternativeWidth(e);
    const int64_t a = ceilTo(st.cur + scalars + n, 4);
    const int64_t b = ceilTo(a + 4 + 4 * n, 4);
    if constexpr (W) {
        int64_t k = 0;
        for (const auto& e : v) {
            if (Traits::empty(e)) {
                st.put<uint8_t>(a - k, 0);
                st.put<uint32_t>(b - 4 * k, 0);
            } else {
                st.put<uint8_t>(a - k, static_cast<uint8_t>(Traits::index(e) + 1));
                st.cur += scalarAlternativeWidth(e);
                putScalarAlternative(st, st.cur, e);
                st.put<uint32_t>(b - 4 * k, static_cast<uint32_t>((b - 4 * k) - st.cur));
            }
            ++k;
        }
        st.put<uint32_t>(a + 4, static_cast<uint32_t>(n));
        st.zero(a - n, a - n - st.cur);
        st.put<uint32_t>(b + 4, static_cast<uint32_t>(n));
    }
    st.cur = b + 4;
    return { a + 4, b + 4 };
}

template <bool W, class T>
int64_t saveOutOfLine(SaveState& st, const T& t) {
    constexpr Kind k = kindOf<T>();
    if constexpr (k == Kind::String) {
        if constexpr (std::is_same_v<T, std::string>)
            return saveString<W>(st, reinterpret_cast<const uint8_t*>(t.data()), static_cast<int64_t>(t.size()));
        else
            return saveString<W>(st, t.begin(), t.size());
    } else if constexpr (k == Kind::Blob) {
        return saveBlob<W>(st, t);
    } else if constexpr (k == Kind::Vector || k == Kind::TupleVector) {
        return saveVector<W>(st, t);
    } else if constexpr (k == Kind::BoolVector) {
        return saveBoolVector<W>(st, t);
    } else if constexpr (k == Kind::ByteArray) {
        // The byte-vector form: count, then the bytes.
        return saveByteRange<W>(st, t.data(), static_cast<int64_t>(t.size()));
    } else if constexpr (k == Kind::Table || k == Kind::Void) {
        return saveTable<W>(st, t);
    } else {
        static_assert(k != Kind::UnionLike && k != Kind::UnionVector,
                      "union-like values are table members, not vector elements");
        return 0;
    }
}

template <bool W>
int64_t saveByteRange(SaveState& st, const uint8_t* bytes, int64_t n) {
    if (n == 0 && st.emptyVector != -1)
        return st.emptyVector;
    const int64_t a = ceilTo(st.cur + n, 4);
    if constexpr (W) {
        st.zeroTail(a + 4);
        if (n > 0)
            memcpy(st.at(a), bytes, static_cast<size_t>(n));
        st.put<uint32_t>(a + 4, static_cast<uint32_t>(n));
    }
    st.cur = a + 4;
    if (n == 0)
        st.emptyVector = st.cur;
    return st.cur;
}

template <bool W, class M>
void saveMemberSizing(SaveState& st, const M& m) {
    constexpr Kind k = kindOf<M>();
    if constexpr (k == Kind::Scalar) {
    } else if constexpr (k == Kind::UnionLike) {
        if (!union_like_traits<M>::empty(m))
            saveAlternative<false>(st, m, union_like_traits<M>::index(m));
    } else if constexpr (k == Kind::UnionVector) {
        saveUnionVector<false>(st, m);
    } else {
        saveOutOfLine<false>(st, m);
    }
}

// The writing pass's first step for one member: what it links to, placed
// before the table; the targets go to the member's slots.
template <class M, size_t N>
void saveMemberChildren(SaveState& st, std::array<int64_t, N>& targets, size_t& slot, const M& m) {
    constexpr Kind k = kindOf<M>();
    if constexpr (k == Kind::Scalar) {
        ++slot;
    } else if constexpr (k == Kind::UnionLike) {
        using Traits = union_like_traits<M>;
        if (!Traits::empty(m))
            targets[slot + 1] = saveAlternative<true>(st, m, Traits::index(m));
        slot += 2;
    } else if constexpr (k == Kind::UnionVector) {
        auto [types, values] = saveUnionVector<true>(st, m);
        targets[slot] = types;
        targets[slot + 1] = values;
        slot += 2;
    } else {
        targets[slot] = saveOutOfLine<true>(st, m);
        ++slot;
    }
}

// The second step: the member's bytes in the table at end-offset `table`.
template <class M, size_t N, size_t E>
void saveMemberInline(SaveState& st,
                      int64_t table,
                      const std::array<uint32_t, E>& vt,
                      const std::array<int64_t, N>& targets,
                      size_t& slot,
                      const M& m) {
    constexpr Kind k = kindOf<M>();
    if constexpr (k == Kind::Scalar) {
        putScalar(st, table - vt[2 + slot], m);
        ++slot;
    } else if constexpr (k == Kind::UnionLike) {
        using Traits = union_like_traits<M>;
        const int64_t tagAt = vt[2 + slot];
        const int64_t valueAt = vt[3 + slot];
        if (Traits::empty(m)) {
            st.put<uint8_t>(table - tagAt, 0);
        } else {
            st.put<uint8_t>(table - tagAt, static_cast<uint8_t>(Traits::index(m) + 1));
            st.put<uint32_t>(table - valueAt, static_cast<uint32_t>(table - targets[slot + 1] - valueAt));
        }
        slot += 2;
    } else if constexpr (k == Kind::UnionVector) {
        const int64_t typesAt = vt[2 + slot];
        const int64_t valuesAt = vt[3 + slot];
        st.put<uint32_t>(table - typesAt, static_cast<uint32_t>(table - targets[slot] - typesAt));
        st.put<uint32_t>(table - valuesAt, static_cast<uint32_t>(table - targets[slot + 1] - valuesAt));
        slot += 2;
    } else {
        const int64_t at = vt[2 + slot];
        st.put<uint32_t>(table - at, static_cast<uint32_t>(table - targets[slot] - at));
        ++slot;
    }
}

template <bool W, class... Ms>
int64_t saveTableMembers(SaveState& st, const Ms&... ms) {
    using Shape = TableShape<std::remove_cv_t<Ms>...>;
    constexpr int64_t S = Shape::inlineSize;
    if constexpr (!W) {
        (saveMemberSizing<false>(st, ms), ...);
        st.cur = ceilTo(st.cur + S, 4);
        return st.cur;
    } else {
        std::array<int64_t, Shape::slots + 1> targets{};
        [[maybe_unused]] size_t slot = 0;
        (saveMemberChildren(st, targets, slot, ms), ...);
        const int64_t table = ceilTo(st.cur + S, 4);
        // The inline part and the padding after it are zero where no member
        // lies; the room is at least the 4-byte soffset.
        st.zeroTail(table);
        st.zero(table, S);
        slot = 0;
        (saveMemberInline(st, table, Shape::entries, targets, slot, ms), ...);
        const int64_t o = st.vtables->getOffsetOfShape(vtableShapeIndexFor<Ms...>());
        st.put<int32_t>(table, static_cast<int32_t>(st.vtableStart - o - table));
        st.cur = table;
        return table;
    }
}

template <bool W, class T>
int64_t saveTable(SaveState& st, const T& t) {
    int64_t target = 0;
    visitTable<false>(const_cast<T&>(t), [&](auto&... ms) { target = saveTableMembers<W>(st, asConst(ms)...); });
    return target;
}

} // namespace detail

// Writes `root` (a table type or a FakeRoot) as one complete flat buffer under
// `fileIdentifier`, in exactly one `context.allocate(length)` of exactly the
// buffer's length; returns the buffer. A buffer of 2^31 - 1 bytes or more fails
// the assertion "size < std::numeric_limits<int>::max()" before anything is
// allocated. A valueless variant throws std::runtime_error. The buffer belongs
// to the context. Uses only this thread's caches.
template <class Root, class Context>
uint8_t* save(Context& context, const Root& root, FileIdentifier fileIdentifier) {
    const VTableSet& vtables = detail::get_vtableset<Root, Context>();
    const int64_t packed = static_cast<int64_t>(vtables.packed_tables.size());
    detail::BorrowedSlots borrowed;

    // The sizing pass: the objects, then the vtable block, then the header
    // padded to a multiple of 8.
    detail::SaveState sizing;
    detail::saveTable<false>(sizing, root);
    const int64_t vtableStart = sizing.cur + packed;
    const int64_t size = detail::ceilTo(vtableStart + 8, 8);
    ASSERT_ALWAYS(size < std::numeric_limits<int>::max());

    uint8_t* buffer = context.allocate(size);

    detail::SaveState writing;
    writing.vtables = &vtables;
    writing.slots = &borrowed;
    writing.buffer = buffer;
    writing.length = size;
    writing.vtableStart = vtableStart;
    if (packed > 0)
        memcpy(writing.at(vtableStart), vtables.packed_tables.data(), static_cast<size_t>(packed));
    const int64_t rootTable = detail::saveTable<true>(writing, root);
    writing.cur = vtableStart;
    writing.zeroTail(size);
    writing.put<uint32_t>(size, static_cast<uint32_t>(size - rootTable));
    writing.put<uint32_t>(size - 4, fileIdentifier);
    return buffer;
}

// The file identifier stored in bytes 4-7 of the flat buffer at `buffer`
// (which must hold at least 8 bytes).
inline FileIdentifier read_file_identifier(const uint8_t* buffer) {
    FileIdentifier id;
    memcpy(&id, buffer + 4, sizeof(id));
    return id;
}

// ---------------------------------------------------------------------------------------
// File identifiers.

namespace detail {

template <class T, class = void>
struct HasOwnIdentifier : std::false_type {};
template <class T>
struct HasOwnIdentifier<T, std::void_t<decltype(T::file_identifier)>> : std::true_type {};

// Composes a wrapper's identifier: the kind goes in the low nibble of the top
// byte over a plain identifier, in its high nibble over a once-wrapped one.
template <FileIdentifier Inner, unsigned Kind>
constexpr FileIdentifier composeIdentifier() {
    static_assert((Inner >> 28) == 0, "file identifiers compose at most two wrappers deep");
    if constexpr ((Inner >> 24) == 0)
        return Inner | (FileIdentifier{ Kind } << 24);
    else
        return Inner | (FileIdentifier{ Kind } << 28);
}

} // namespace detail

// The file identifier of a type; `value` exists only for types that have one.
template <class T, class = void>
struct file_identifier_for {};
template <class T>
struct file_identifier_for<T, std::enable_if_t<detail::HasOwnIdentifier<T>::value>> {
    static constexpr FileIdentifier value = T::file_identifier;
};
template <>
struct file_identifier_for<StringRef> {
    static constexpr FileIdentifier value = 0x00CAF44B;
};
template <>
struct file_identifier_for<Void> {
    static constexpr FileIdentifier value = 0x001EAD4A;
};
template <class T>
struct file_identifier_for<Standalone<T>, std::void_t<decltype(file_identifier_for<T>::value)>> {
    static constexpr FileIdentifier value = file_identifier_for<T>::value;
};
template <class T>
struct file_identifier_for<ErrorOr<T>, std::void_t<decltype(file_identifier_for<T>::value)>> {
    static constexpr FileIdentifier value = detail::composeIdentifier<file_identifier_for<T>::value, 2>();
};
template <class T, VecSerStrategy S>
struct file_identifier_for<VectorRef<T, S>, std::void_t<decltype(file_identifier_for<T>::value)>> {
    static constexpr FileIdentifier value = detail::composeIdentifier<file_identifier_for<T>::value, 3>();
};
template <class T>
struct file_identifier_for<Optional<T>, std::void_t<decltype(file_identifier_for<T>::value)>> {
    static constexpr FileIdentifier value = detail::composeIdentifier<file_identifier_for<T>::value, 4>();
};
template <class T, class A>
struct file_identifier_for<std::vector<T, A>, std::void_t<decltype(file_identifier_for<T>::value)>> {
    static constexpr FileIdentifier value = detail::composeIdentifier<file_identifier_for<T>::value, 5>();
};
template <class T, class H, class E, class A>
struct file_identifier_for<std::unordered_set<T, H, E, A>, std::void_t<decltype(file_identifier_for<T>::value)>> {
    static constexpr FileIdentifier value = detail::composeIdentifier<file_identifier_for<T>::value, 6>();
};

template <class T, class = void>
struct HasFileIdentifier : std::false_type {};
template <class T>
struct HasFileIdentifier<T, std::void_t<decltype(file_identifier_for<T>::value)>> : std::true_type {};

// ---------------------------------------------------------------------------------------
// Member loading.

namespace detail {

// The state of one decode through a reader of kind `Reader`. Readers that fail
// recoverably (outside bytes) and check bounds also bound what a decode may
// build: at most 64 x the input length + 16 MiB of values, 64 nested tables,
// and 16 x the input length + 64 Ki elements compared while looking for
// duplicates in hashed sets.
template <class Reader>
struct LoadContext {
    static constexpr int maxDepth = 64;

    explicit LoadContext(Reader& reader)
      : reader(reader), budgeted(reader.boundsChecked() && Reader::recoverableFailures),
        budgetLeft(64 * inputLength(reader) + (int64_t{ 16 } << 20)),
        probesLeft(16 * inputLength(reader) + (int64_t{ 64 } << 10)) {}

    static int64_t inputLength(const Reader& reader) {
        return static_cast<int64_t>(reader.upperBound() - reader.lowerBound());
    }

    // Accounts for `bytes` of decoded values before they are built.
    void charge(int64_t bytes) {
        if (!budgeted)
            return;
        if (bytes < 0 || bytes > budgetLeft)
            Reader::loadFailed("decode budget exceeded");
        budgetLeft -= bytes;
    }
    void enterTable(int64_t bytes) {
        if (!budgeted)
            return;
        if (++depth > maxDepth)
            Reader::loadFailed("decode budget exceeded");
        charge(bytes);
    }
    void leaveTable() {
        if (budgeted)
            --depth;
    }
    // Accounts for `probes` elements an insertion compares with. The memory
    // budget does not bound this work: keys the input chooses can all share one
    // bucket, and then every insertion walks all the elements before it.
    void chargeProbes(int64_t probes) {
        if (!budgeted)
            return;
        if (probes > probesLeft)
            Reader::loadFailed("decode budget exceeded");
        probesLeft -= probes;
    }

    Reader& reader;
    bool budgeted;
    int64_t budgetLeft;
    int64_t probesLeft;
    int depth = 0;
};

template <class Reader>
[[noreturn]] void readOutside() {
    Reader::loadFailed("read outside of buffer");
}

// One table being loaded: its vtable, its position, the bytes from it to the
// buffer's end that its member reads are compared with (`roomFrom`), and the
// member counter, which starts at 2 (the vtable entry of member 0).
struct LoadMember {
    const uint8_t* vtable;
    const uint8_t* table;
    size_t room;
    uint32_t entries;
    uint32_t counter = 2;
};

// The vtable's entries below `entries` need no check of their own: the vtable
// was checked to lie in the buffer over its whole length (`vtableOf`).
template <class Ctx>
bool memberPresent(Ctx&, const LoadMember& lm, uint32_t c, uint16_t& voffset) {
    if (c >= lm.entries)
        return false;
    memcpy(&voffset, lm.vtable + 2 * static_cast<size_t>(c), sizeof(voffset));
    return voffset >= 4;
}

// The position `at` bytes into the table, with `width` bytes readable there:
// the same comparison as the reader's checked reads, made against the room
// found once for the table.
template <class Reader>
const uint8_t* memberAt(const LoadMember& lm, size_t at, size_t width) {
    if (at + width > lm.room)
        readOutside<Reader>();
    return lm.table + at;
}

template <class Ctx, class T>
void loadOutOfLine(Ctx& ctx, const uint8_t* slot, T& t);
template <class Ctx, class T>
void loadTableAt(Ctx& ctx, const uint8_t* table, T& t);
template <class Ctx, class E>
void loadElement(Ctx& ctx, const uint8_t* elements, uint32_t k, size_t es, E& e);

template <class T>
void setDefault(T& t) {
    if constexpr (union_like_traits<T>::value)
        union_like_traits<T>::setDefault(t);
    else if constexpr (std::is_same_v<T, std::string>)
        t.clear();
    else
        t = T{};
}

template <class Ctx>
StringRef loadStringBytes(Ctx& ctx, const uint8_t* target, bool copy) {
    using Reader = std::remove_reference_t<decltype(ctx.reader)>;
    uint32_t n = ctx.reader.countOfReadable(target, 1);
    if (!copy)
        return StringRef(target + 4, static_cast<int>(std::min<uint32_t>(n, std::numeric_limits<int>::max())));
    if (n == 0)
        return StringRef();
    ctx.charge(n);
    if (!(n < static_cast<uint32_t>(std::numeric_limits<int>::max())))
        throw internal_error_impl("size < std::numeric_limits<int>::max()", __FILE__, __LINE__);
    (void)sizeof(Reader);
    auto* copied = new (ctx.reader.arena()) uint8_t[n];
    memcpy(copied, target + 4, n);
    return StringRef(copied, static_cast<int>(n));
}

template <class Ctx, class U, size_t I = 0>
void loadAlternative(Ctx& ctx, const uint8_t* valueSlot, U& u, size_t index) {
    using Traits = union_like_traits<U>;
    using Alts = typename Traits::alternatives;
    if constexpr (I >= std::tuple_size_v<Alts>) {
        Traits::setDefault(u);
    } else {
        if (index != I)
            return loadAlternative<Ctx, U, I + 1>(ctx, valueSlot, u, index);
        using A = std::tuple_element_t<I, Alts>;
        const uint8_t* target = ctx.reader.followLink(valueSlot);
        if constexpr (kindOf<A>() == Kind::Scalar) {
            Traits::template assign<I>(u, ctx.reader.template read<A>(target));
        } else {
            A a{};
            loadTableAt(ctx, target, a);
            Traits::template assign<I>(u, std::move(a));
        }
    }
}

template <class Ctx, class U>
void loadUnionVector(Ctx& ctx, const LoadMember& lm, uint32_t c, std::vector<U>& v) {
    using Traits = union_like_traits<U>;
    using Reader = std::remove_reference_t<decltype(ctx.reader)>;
    uint16_t typesAt = 0, valuesAt = 0;
    if (!memberPresent(ctx, lm, c, typesAt)) {
        v.clear();
        return;
    }
    if (!memberPresent(ctx, lm, c + 1, valuesAt))
        Reader::loadFailed("union vector has no offsets slot");
    const uint8_t* types = ctx.reader.followLink(ctx.reader.at(lm.table, typesAt));
    const uint8_t* values = ctx.reader.followLink(ctx.reader.at(lm.table, valuesAt));
    uint32_t n = ctx.reader.countedObject(values, 4);
    ctx.reader.checkRead(types + 4, n);
    ctx.charge(static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(U)));
    v.clear();
    if (v.capacity() < n)
        v.reserve(n);
    constexpr size_t alternatives = std::tuple_size_v<typename Traits::alternatives>;
    for (uint32_t k = 0; k < n; ++k) {
        uint8_t tag = types[4 + k];
        U element{};
        if (tag >= 1 && static_cast<size_t>(tag - 1) < alternatives)
            loadAlternative(ctx, values + 4 + 4 * static_cast<size_t>(k), element, tag - 1);
        else
            Traits::setDefault(element);
        v.push_back(std::move(element));
    }
}

template <class Ctx, class M>
void loadMember(Ctx& ctx, LoadMember& lm, M& m) {
    constexpr Kind k = kindOf<M>();
    const uint32_t c = lm.counter;
    uint16_t at = 0;
    if constexpr (k == Kind::Scalar) {
        lm.counter += 1;
        if (memberPresent(ctx, lm, c, at))
            m = loadScalarBytes<M>(memberAt<std::remove_reference_t<decltype(ctx.reader)>>(lm, at, sizeof(M)));
        else
            m = M{};
    } else if constexpr (k == Kind::UnionLike) {
        lm.counter += 2;
        using Traits = union_like_traits<M>;
        if (!memberPresent(ctx, lm, c, at)) {
            Traits::setDefault(m);
            return;
        }
        uint8_t tag = ctx.reader.template read<uint8_t>(lm.table, at);
        uint16_t valueAt = 0;
        constexpr size_t alternatives = std::tuple_size_v<typename Traits::alternatives>;
        if (tag != 0 && static_cast<size_t>(tag - 1) < alternatives && memberPresent(ctx, lm, c + 1, valueAt))
            loadAlternative(ctx, ctx.reader.at(lm.table, valueAt), m, tag - 1);
        else
            Traits::setDefault(m);
    } else if constexpr (k == Kind::UnionVector) {
        lm.counter += 2;
        loadUnionVector(ctx, lm, c, m);
    } else if constexpr (k == Kind::Void) {
        lm.counter += 1;
    } else {
        lm.counter += 1;
        // Every out-of-line load starts by following the link in this slot.
        if (memberPresent(ctx, lm, c, at))
            loadOutOfLine(ctx, memberAt<std::remove_reference_t<decltype(ctx.reader)>>(lm, at, 4), m);
        else
            setDefault(m);
    }
}

template <class Ctx, class... Ms>
void loadTableMembers(Ctx& ctx, const uint8_t* table, Ms&... ms) {
    // Every table is a checked link's target, so its soffset is readable;
    // vtableOfReadable leaves the vtable's length readable.
    const uint8_t* vtable = ctx.reader.vtableOfReadable(table);
    uint16_t length;
    memcpy(&length, vtable, sizeof(length));
    [[maybe_unused]] LoadMember lm{ vtable, table, ctx.reader.roomFrom(table), static_cast<uint32_t>(length / 2) };
    (loadMember(ctx, lm, ms), ...);
}

template <class Ctx, class T>
void loadTableAt(Ctx& ctx, const uint8_t* table, T& t) {
    ctx.enterTable(static_cast<int64_t>(sizeof(T)));
    visitTable<true>(t, [&](auto&... ms) { loadTableMembers(ctx, table, ms...); });
    ctx.leaveTable();
}

template <class Ctx, class C>
void loadVector(Ctx& ctx, const uint8_t* slot, C& c) {
    using E = std::remove_cv_t<typename vector_like_traits<C>::value_type>;
    constexpr Kind ek = kindOf<E>();
    const uint8_t* v = ctx.reader.followReadableLink(slot);
    constexpr size_t es = [] {
        if constexpr (IsStdTuple<E>::value)
            return TupleLayout<E>::size;
        else if constexpr (ek == Kind::Scalar)
            return sizeof(E);
        else
            return size_t{ 4 };
    }();
    uint32_t n = ctx.reader.countOfReadable(v, es);
    constexpr bool isSet = !std::is_same_v<C, std::vector<E>> && !std::is_same_v<C, VectorRef<E>>;
    ctx.charge(static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(E) + (isSet ? 32 : 0)));
    const uint8_t* elements = v + 4;
    if constexpr (std::is_same_v<C, VectorRef<E>>) {
        if (n > static_cast<uint32_t>(std::numeric_limits<int>::max()))
            std::remove_reference_t<decltype(ctx.reader)>::loadFailed("read outside of buffer");
        c.clear();
        c.resize(ctx.reader.arena(), static_cast<int>(n));
        if constexpr (ek == Kind::Scalar && !std::is_same_v<E, bool>) {
            // Stored raw and little-endian, as in memory.
            if (n > 0)
                memcpy(c.begin(), elements, static_cast<size_t>(n) * sizeof(E));
        } else if constexpr (ek != Kind::Void) {
            for (uint32_t k = 0; k < n; ++k)
                loadElement(ctx, elements, k, es, c[static_cast<int>(k)]);
        }
    } else {
        c.clear();
        if constexpr (requires { c.capacity(); }) {
            if (c.capacity() < n)
                c.reserve(n);
        } else {
            c.reserve(n);
        }
        for (uint32_t k = 0; k < n; ++k) {
            E e{};
            if constexpr (ek != Kind::Void)
                loadElement(ctx, elements, k, es, e);
            if constexpr (isSet) {
                // The elements already in e's bucket are the ones its insertion
                // walks. Counted before inserting: an insertion that would pass
                // the bound is refused instead of made.
                if (ctx.budgeted)
                    ctx.chargeProbes(static_cast<int64_t>(c.bucket_size(c.bucket(e))));
                c.insert(std::move(e));
            } else {
                c.push_back(std::move(e));
            }
        }
    }
}

template <class Ctx, class E>
void loadElement(Ctx& ctx, const uint8_t* elements, uint32_t k, size_t es, E& e) {
    const uint8_t* at = elements + static_cast<size_t>(k) * es;
    if constexpr (IsStdTuple<E>::value) {
        using Layout = TupleLayout<E>;
        [&]<size_t... I>(std::index_sequence<I...>) {
            ((std::get<I>(e) = loadScalarBytes<std::tuple_element_t<I, E>>(at + Layout::offsets[I])), ...);
        }(std::make_index_sequence<Layout::count>{});
    } else if constexpr (kindOf<E>() == Kind::Scalar) {
        e = loadScalarBytes<E>(at);
    } else {
        loadOutOfLine(ctx, at, e);
    }
}

template <class Ctx, class T>
void loadBlob(Ctx& ctx, const uint8_t* slot, VectorRef<T, VecSerStrategy::Blob>& v) {
    using Reader = std::remove_reference_t<decltype(ctx.reader)>;
    const uint8_t* s = ctx.reader.followReadableLink(slot);
    uint32_t size = ctx.reader.template read<uint32_t>(s);
    // The size must be exactly the count and the element bytes; for Void, 4.
    if (size < 4 || (std::is_same_v<T, Void> && size != 4))
        Reader::loadFailed("blob size mismatch");
    ctx.reader.checkRead(s + 4, size);
    uint32_t count = ctx.reader.template read<uint32_t>(s + 4);
    if (count >= (uint32_t{ 1 } << 31))
        Reader::loadFailed("blob count out of range");
    if constexpr (!std::is_same_v<T, Void>) {
        if (static_cast<uint64_t>(size) != 4 + static_cast<uint64_t>(count) * sizeof(T))
            Reader::loadFailed("blob size mismatch");
    }
    ctx.charge(static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(T)));
    v.clear();
    v.resize(ctx.reader.arena(), static_cast<int>(count));
    if constexpr (!std::is_same_v<T, Void>) {
        if (count > 0)
            memcpy(v.begin(), s + 8, static_cast<size_t>(count) * sizeof(T));
    }
    v._cached_size = static_cast<int32_t>(size - 4);
}

template <class Ctx, class T>
void loadOutOfLine(Ctx& ctx, const uint8_t* slot, T& t) {
    using Reader = std::remove_reference_t<decltype(ctx.reader)>;
    constexpr Kind k = kindOf<T>();
    if constexpr (k == Kind::String) {
        const uint8_t* target = ctx.reader.followReadableLink(slot);
        if constexpr (std::is_same_v<T, std::string>) {
            uint32_t n = ctx.reader.countOfReadable(target, 1);
            ctx.charge(n);
            t.assign(reinterpret_cast<const char*>(target + 4), n);
        } else if constexpr (std::is_same_v<T, StringRef>) {
            t = loadStringBytes(ctx, target, Reader::copiesStrings);
        } else {
            StringRef s = loadStringBytes(ctx, target, Reader::copiesStrings);
            t = Standalone<StringRef>(s, ctx.reader.arena());
        }
    } else if constexpr (k == Kind::Blob) {
        loadBlob(ctx, slot, t);
    } else if constexpr (k == Kind::Vector || k == Kind::TupleVector) {
        loadVector(ctx, slot, t);
    } else if constexpr (k == Kind::BoolVector) {
        const uint8_t* v = ctx.reader.followReadableLink(slot);
        uint32_t n = ctx.reader.countOfReadable(v, 1);
        ctx.charge(n / 8 + 1);
        t.resize(n);
        for (uint32_t i = 0; i < n; ++i)
            t[i] = v[4 + i] != 0;
    } else if constexpr (k == Kind::ByteArray) {
        const uint8_t* v = ctx.reader.followReadableLink(slot);
        uint32_t n = ctx.reader.countOfReadable(v, 1);
        // Checked before anything is copied: the array is left as it was.
        if (n != t.size())
            Reader::loadFailed("array length mismatch");
        memcpy(t.data(), v + 4, t.size());
    } else if constexpr (k == Kind::Table) {
        loadTableAt(ctx, ctx.reader.followReadableLink(slot), t);
    } else if constexpr (k == Kind::Void) {
        // A Void carries nothing; its table is not read.
    } else {
        static_assert(k != Kind::UnionLike && k != Kind::UnionVector, "union-like values are table members");
    }
}

} // namespace detail
