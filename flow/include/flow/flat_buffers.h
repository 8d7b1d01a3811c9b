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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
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

    // The byte offset of `vtable` inside `packed_tables`; it must be a member.
    int32_t getOffset(const VTable* vtable) const {
        auto it = std::lower_bound(offsets.begin(), offsets.end(), vtable, [](const auto& entry, const VTable* v) {
            return std::less<const VTable*>()(entry.first, v);
        });
        ASSERT_ALWAYS(it != offsets.end() && it->first == vtable);
        return it->second;
    }
};

// Builds a set from vtable identities (any order, duplicates allowed).
VTableSet buildVTableSet(const std::set<const VTable*>& vtables);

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
    static constexpr uint32_t inlineSize = [] {
        std::array<unsigned, slots> sizes{};
        std::array<unsigned, slots> aligns{};
        for (size_t j = 0; j < slots; ++j) {
            sizes[j] = sizesThenAlignments[j];
            aligns[j] = sizesThenAlignments[slots + j];
        }
        return layoutEntries<slots>(sizes, aligns)[1];
    }();
    // Voffsets are 16 bits: an inline part they cannot address is refused here.
    static_assert(inlineSize < 65536, "a table's inline part must stay below 65536 bytes");
};

template <class Shape, size_t... I>
const VTable* vtableOfShape(std::index_sequence<I...>) {
    return gen_vtable3<Shape::sizesThenAlignments[I]...>();
}

// The canonical vtable of a table whose members have the types `Ms`.
template <class... Ms>
const VTable* vtableFor() {
    using Shape = TableShape<std::remove_cv_t<Ms>...>;
    return vtableOfShape<Shape>(std::make_index_sequence<2 * Shape::slots>{});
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

template <class T>
void collectVTables(std::set<const VTable*>& out, std::set<const void*>& visited);

template <class... Ms>
void collectTable(std::set<const VTable*>& out, std::set<const void*>& visited) {
    out.insert(vtableFor<Ms...>());
    (collectVTables<std::remove_cv_t<Ms>>(out, visited), ...);
}

template <class Tuple, size_t... I>
void collectAlternatives(std::set<const VTable*>& out, std::set<const void*>& visited, std::index_sequence<I...>) {
    (collectVTables<std::tuple_element_t<I, Tuple>>(out, visited), ...);
}

template <class T>
void collectVTables(std::set<const VTable*>& out, std::set<const void*>& visited) {
    constexpr Kind k = kindOf<T>();
    if constexpr (k == Kind::Table || k == Kind::Void) {
        // Stop at types already seen (a type may reach itself); two types of one
        // shape are still both walked, since the key is the type.
        if (!visited.insert(&TypeKey<T>::key).second)
            return;
        T t{};
        visitTable<false>(t, [&](auto&... ms) { collectTable<std::remove_reference_t<decltype(ms)>...>(out, visited); });
    } else if constexpr (k == Kind::Vector || k == Kind::UnionVector) {
        collectVTables<typename vector_like_traits<T>::value_type>(out, visited);
    } else if constexpr (k == Kind::UnionLike) {
        using Alts = typename union_like_traits<T>::alternatives;
        collectAlternatives<Alts>(out, visited, std::make_index_sequence<std::tuple_size_v<Alts>>{});
    } else if constexpr (std::is_same_v<T, Standalone<StringRef>>) {
        out.insert(gen_vtable3<4, 4>());
    }
}

template <class Root>
VTableSet get_vtableset_impl() {
    std::set<const VTable*> vtables;
    std::set<const void*> visited;
    if constexpr (IsFakeRoot<Root>::value) {
        [&]<class... Ts>(std::type_identity<FakeRoot<Ts...>>) {
            collectTable<std::remove_cv_t<Ts>...>(vtables, visited);
        }(std::type_identity<Root>{});
    } else {
        collectVTables<Root>(vtables, visited);
    }
    return buildVTableSet(vtables);
}

// This thread's cached set for a root type and writer context type.
template <class Root, class Context>
const VTableSet& get_vtableset() {
    static thread_local const VTableSet result = get_vtableset_impl<Root>();
    return result;
}

// ---------------------------------------------------------------------------------------
// The two-pass writer.

inline int64_t ceilTo(int64_t x, int64_t m) {
    return (x + m - 1) / m * m;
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

// State of one pass. Positions are end-offsets (distances from the buffer's
// end); they are computed in 64 bits so that no size can wrap before the total
// is checked.
struct SaveState {
    const VTableSet* vtables = nullptr;
    std::vector<int32_t>* slots = nullptr;
    size_t readPosition = 0;
    int64_t cur = 0;
    int64_t emptyVector = -1;
    uint8_t* buffer = nullptr;
    int64_t length = 0;
    int64_t vtableStart = 0;

    size_t reserve() {
        slots->push_back(0);
        return slots->size() - 1;
    }
    // Beyond 2^31 the buffer is refused before any slot is read back, so a
    // truncated position is never used.
    void setSlot(size_t slot, int64_t value) { (*slots)[slot] = static_cast<int32_t>(value); }
    int64_t nextSlot() { return (*slots)[readPosition++]; }
    uint8_t* at(int64_t endOffset) const { return buffer + (length - endOffset); }
    template <class T>
    void put(int64_t endOffset, T value) const {
        memcpy(at(endOffset), &value, sizeof(T));
    }
    void zero(int64_t endOffset, int64_t count) const {
        if (count > 0)
            memset(at(endOffset), 0, static_cast<size_t>(count));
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
    if constexpr (!W) {
        size_t slot = st.reserve();
        if constexpr (!inlineElements) {
            for (const auto& e : c)
                saveOutOfLine<false>(st, e);
        }
        int64_t start = ceilTo(st.cur + n * es, al);
        st.setSlot(slot, start);
        st.cur = start + 4;
    } else {
        int64_t a = st.nextSlot();
        int64_t k = 0;
        for (const auto& e : c) {
            if constexpr (IsStdTuple<E>::value) {
                using Layout = TupleLayout<E>;
                int64_t base = a - k * es;
                st.zero(base, es);
                [&]<size_t... I>(std::index_sequence<I...>) {
                    (putScalar(st, base - static_cast<int64_t>(Layout::offsets[I]), std::get<I>(e)), ...);
                }(std::make_index_sequence<Layout::count>{});
            } else if constexpr (inlineElements) {
                putScalar(st, a - k * es, static_cast<E>(e));
            } else {
                int64_t target = saveOutOfLine<true>(st, e);
                st.put<uint32_t>(a - 4 * k, static_cast<uint32_t>((a - 4 * k) - target));
            }
            ++k;
        }
        int64_t start = ceilTo(st.cur + n * es, al);
        st.put<uint32_t>(start + 4, static_cast<uint32_t>(n));
        st.zero(start - n * es, start - n * es - st.cur);
        st.cur = start + 4;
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
        st.put<uint32_t>(d, static_cast<uint32_t>(n));
        if (n > 0)
            memcpy(st.at(d - 4), bytes, static_cast<size_t>(n));
        st.zero(d - 4 - n, d - n - 4 - st.cur);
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
    if constexpr (!W) {
        size_t typesSlot = st.reserve();
        size_t valuesSlot = st.reserve();
        for (const auto& e : v)
            if (!Traits::empty(e))
                st.cur += scalarAlternativeWidth(e);
        int64_t a = ceilTo(st.cur + n, 4);
        st.setSlot(typesSlot, a);
        st.cur = a + 4;
        int64_t b = ceilTo(st.cur + 4 * n, 4);
        st.setSlot(valuesSlot, b);
        st.cur = b + 4;
        return { a + 4, b + 4 };
    } else {
        int64_t a = st.nextSlot();
        int64_t b = st.nextSlot();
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
        st.cur = a + 4;
        st.put<uint32_t>(b + 4, static_cast<uint32_t>(n));
        st.cur = b + 4;
        return { a + 4, b + 4 };
    }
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
    if constexpr (!W) {
        size_t slot = st.reserve();
        int64_t start = ceilTo(st.cur + n, 4);
        st.setSlot(slot, start);
        st.cur = start + 4;
    } else {
        int64_t a = st.nextSlot();
        if (n > 0)
            memcpy(st.at(a), bytes, static_cast<size_t>(n));
        int64_t start = ceilTo(st.cur + n, 4);
        st.put<uint32_t>(start + 4, static_cast<uint32_t>(n));
        st.zero(start - n, start - n - st.cur);
        st.cur = start + 4;
    }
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

template <class M>
void saveMemberWriting(SaveState& st, int64_t table, const VTable& vt, size_t& slot, const M& m) {
    constexpr Kind k = kindOf<M>();
    if constexpr (k == Kind::Scalar) {
        putScalar(st, table - vt[2 + slot], m);
        ++slot;
    } else if constexpr (k == Kind::UnionLike) {
        using Traits = union_like_traits<M>;
        const int64_t tagAt = vt[2 + slot];
        const int64_t valueAt = vt[3 + slot];
        slot += 2;
        if (Traits::empty(m)) {
            st.put<uint8_t>(table - tagAt, 0);
            return;
        }
        size_t index = Traits::index(m);
        st.put<uint8_t>(table - tagAt, static_cast<uint8_t>(index + 1));
        int64_t p = saveAlternative<true>(st, m, index);
        st.put<uint32_t>(table - valueAt, static_cast<uint32_t>(table - p - valueAt));
    } else if constexpr (k == Kind::UnionVector) {
        const int64_t typesAt = vt[2 + slot];
        const int64_t valuesAt = vt[3 + slot];
        slot += 2;
        auto [types, values] = saveUnionVector<true>(st, m);
        st.put<uint32_t>(table - typesAt, static_cast<uint32_t>(table - types - typesAt));
        st.put<uint32_t>(table - valuesAt, static_cast<uint32_t>(table - values - valuesAt));
    } else {
        const int64_t at = vt[2 + slot];
        ++slot;
        int64_t target = saveOutOfLine<true>(st, m);
        st.put<uint32_t>(table - at, static_cast<uint32_t>(table - target - at));
    }
}

template <bool W, class... Ms>
int64_t saveTableMembers(SaveState& st, const Ms&... ms) {
    const VTable* vt = vtableFor<Ms...>();
    const int64_t S = (*vt)[1];
    if constexpr (!W) {
        size_t slot = st.reserve();
        (saveMemberSizing<false>(st, ms), ...);
        int64_t table = ceilTo(st.cur + S, 4);
        st.setSlot(slot, table);
        st.cur = table;
        return table;
    } else {
        int64_t table = st.nextSlot();
        st.zero(table, S);
        size_t slot = 0;
        (saveMemberWriting(st, table, *vt, slot, ms), ...);
        int64_t o = st.vtables->getOffset(vt);
        int64_t finished = ceilTo(st.cur + S, 4);
        st.put<int32_t>(finished, static_cast<int32_t>(st.vtableStart - o - finished));
        st.zero(finished - S, finished - S - st.cur);
        st.cur = finished;
        return finished;
    }
}

template <bool W, class T>
int64_t saveTable(SaveState& st, const T& t) {
    int64_t target = 0;
    visitTable<false>(const_cast<T&>(t), [&](auto&... ms) { target = saveTableMembers<W>(st, asConst(ms)...); });
    return target;
}

// Gives the borrowed slot storage back to the thread, even when a value's code
// or the allocation throws, and in the right order for nested saves.
class BorrowedSlots {
public:
    BorrowedSlots() {
        slots = swapWithThreadLocalGlobal(slots);
        slots.clear();
    }
    ~BorrowedSlots() { swapWithThreadLocalGlobal(slots); }
    BorrowedSlots(const BorrowedSlots&) = delete;
    BorrowedSlots& operator=(const BorrowedSlots&) = delete;
    std::vector<int32_t> slots;
};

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

    detail::SaveState sizing;
    sizing.vtables = &vtables;
    sizing.slots = &borrowed.slots;
    size_t vtableSlot = sizing.reserve();
    detail::saveTable<false>(sizing, root);
    sizing.cur += packed;
    sizing.setSlot(vtableSlot, sizing.cur);
    const int64_t vtableStart = sizing.cur;
    size_t headerSlot = sizing.reserve();
    sizing.cur = detail::ceilTo(sizing.cur + 8, 8);
    sizing.setSlot(headerSlot, sizing.cur);
    const int64_t size = sizing.cur;
    ASSERT_ALWAYS(size < std::numeric_limits<int>::max());

    uint8_t* buffer = context.allocate(size);

    detail::SaveState writing;
    writing.vtables = &vtables;
    writing.slots = &borrowed.slots;
    writing.buffer = buffer;
    writing.length = size;
    writing.vtableStart = vtableStart;
    int64_t v = writing.nextSlot();
    if (packed > 0)
        memcpy(writing.at(v), vtables.packed_tables.data(), static_cast<size_t>(packed));
    int64_t rootTable = detail::saveTable<true>(writing, root);
    writing.cur += packed;
    int64_t h = writing.nextSlot();
    writing.put<uint32_t>(h, static_cast<uint32_t>(h - rootTable));
    writing.put<uint32_t>(h - 4, fileIdentifier);
    int64_t d = writing.cur + 8;
    int64_t e = detail::ceilTo(d, 8);
    writing.zero(e - 8, e - d);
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

// One table being loaded: its vtable, its position and the member counter,
// which starts at 2 (the vtable entry of member 0).
struct LoadMember {
    const uint8_t* vtable;
    const uint8_t* table;
    uint32_t entries;
    uint32_t counter = 2;
};

template <class Ctx>
bool memberPresent(Ctx& ctx, const LoadMember& lm, uint32_t c, uint16_t& voffset) {
    if (c >= lm.entries)
        return false;
    voffset = ctx.reader.template read<uint16_t>(lm.vtable, 2 * static_cast<size_t>(c));
    return voffset >= 4;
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
    uint32_t n = ctx.reader.countedObject(target, 1);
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
            m = loadScalarBytes<M>(ctx.reader.checkedAt(lm.table, at, sizeof(M)));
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
        if (memberPresent(ctx, lm, c, at))
            loadOutOfLine(ctx, ctx.reader.at(lm.table, at), m);
        else
            setDefault(m);
    }
}

template <class Ctx, class... Ms>
void loadTableMembers(Ctx& ctx, const uint8_t* table, Ms&... ms) {
    const uint8_t* vtable = ctx.reader.vtableOf(table);
    uint16_t length = ctx.reader.template read<uint16_t>(vtable);
    [[maybe_unused]] LoadMember lm{ vtable, table, static_cast<uint32_t>(length / 2) };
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
    const uint8_t* v = ctx.reader.followLink(slot);
    constexpr size_t es = [] {
        if constexpr (IsStdTuple<E>::value)
            return TupleLayout<E>::size;
        else if constexpr (ek == Kind::Scalar)
            return sizeof(E);
        else
            return size_t{ 4 };
    }();
    uint32_t n = ctx.reader.countedObject(v, es);
    constexpr bool isSet = !std::is_same_v<C, std::vector<E>> && !std::is_same_v<C, VectorRef<E>>;
    ctx.charge(static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(E) + (isSet ? 32 : 0)));
    const uint8_t* elements = v + 4;
    if constexpr (std::is_same_v<C, VectorRef<E>>) {
        if (n > static_cast<uint32_t>(std::numeric_limits<int>::max()))
            std::remove_reference_t<decltype(ctx.reader)>::loadFailed("read outside of buffer");
        c.clear();
        c.resize(ctx.reader.arena(), static_cast<int>(n));
        if constexpr (ek != Kind::Void) {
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
    const uint8_t* s = ctx.reader.followLink(slot);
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
        const uint8_t* target = ctx.reader.followLink(slot);
        if constexpr (std::is_same_v<T, std::string>) {
            uint32_t n = ctx.reader.countedObject(target, 1);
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
        const uint8_t* v = ctx.reader.followLink(slot);
        uint32_t n = ctx.reader.countedObject(v, 1);
        ctx.charge(n / 8 + 1);
        t.resize(n);
        for (uint32_t i = 0; i < n; ++i)
            t[i] = v[4 + i] != 0;
    } else if constexpr (k == Kind::ByteArray) {
        const uint8_t* v = ctx.reader.followLink(slot);
        uint32_t n = ctx.reader.countedObject(v, 1);
        // Checked before anything is copied: the array is left as it was.
        if (n != t.size())
            Reader::loadFailed("array length mismatch");
        memcpy(t.data(), v + 4, t.size());
    } else if constexpr (k == Kind::Table) {
        loadTableAt(ctx, ctx.reader.followLink(slot), t);
    } else if constexpr (k == Kind::Void) {
        // A Void carries nothing; its table is not read.
    } else {
        static_assert(k != Kind::UnionLike && k != Kind::UnionVector, "union-like values are table members");
    }
}

} // namespace detail
