/*
 * Table types and save helpers shared by the flat-buffer tests. saveRoot writes through `save`
 * with a TestContext that owns every buffer it hands out, while writeObject goes through
 * ObjectWriter; both return owned byte copies. The types cover a single int, nested strings, an
 * empty table, a one-alternative variant, a set with its own hash and equality, and X, which puts
 * a nested type between two ints. WireBytes and FixedBytes share one file identifier, so bytes
 * written as one can be decoded as the other, and Untrusted gathers each member kind used by the
 * hostile-input tests.
 */
#pragma once

// Table types shared by the flat-buffer tests.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_set>
#include <variant>
#include <vector>

#include "flow/ObjectSerializer.h"
#include "flow/serialize.h"

namespace fbtest {

// Holds every buffer it hands out until it is destroyed.
struct TestContext {
    // Parallel vectors: `sizes[i]` is the length of `buffers[i]`, so `sizes.back()` is the length
    // of the newest allocation.
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    std::vector<int64_t> sizes;
    uint8_t* allocate(int64_t n) {
        buffers.emplace_back(new uint8_t[static_cast<size_t>(n)]);
        sizes.push_back(n);
        return buffers.back().get();
    }
};

template <class Root>
std::vector<uint8_t> saveRoot(const Root& root, FileIdentifier id) {
    TestContext context;
    uint8_t* out = save(context, root, id);
    // Takes the length from the newest allocation, the one `save` returned, and copies it out
    // before the context frees every buffer.
    return std::vector<uint8_t>(out, out + context.sizes.back());
}

template <class T>
std::vector<uint8_t> writeObject(const T& value, FileIdentifier id) {
    ObjectWriter writer;
    writer.serialize(id, value);
    Standalone<StringRef> s = writer.toString();
    // Copied into a vector so the bytes outlive both the writer and its Standalone.
    return std::vector<uint8_t>(s.begin(), s.end());
}

struct Int {
    static constexpr FileIdentifier file_identifier = 12345;
    int32_t value = 0;
    bool operator==(const Int&) const = default;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(value);
    }
};

struct Nested2 {
    uint8_t a = 0;
    std::vector<std::string> b;
    int32_t c = 0;
    bool operator==(const Nested2&) const = default;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(a, b, c);
    }
};

struct Empty {
    template <class Ar>
    void serialize(Ar&) {}
};

struct Y1 {
    static constexpr FileIdentifier file_identifier = 338229;
    int32_t a = 0;
    bool operator==(const Y1&) const = default;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(a);
    }
};
// Hashing and equality both look only at `a`, so two Y1 with the same `a` count as one set
// element.
struct Y1Hasher {
    size_t operator()(const Y1& y) const { return std::hash<int32_t>()(y.a); }
};
struct Y1Equal {
    bool operator()(const Y1& l, const Y1& r) const { return l.a == r.a; }
};
using Y1Set = std::unordered_set<Y1, Y1Hasher, Y1Equal>;

struct Y2 {
    int32_t a = 0;
    // A one-alternative variant, so the tests see a union member inside a table.
    std::variant<int32_t> b;
    bool operator==(const Y2&) const = default;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(a, b);
    }
};

// `b` sits between two ints, so the written bytes show a nested table or union in the middle of
// its parent.
template <class Y>
struct X {
    int32_t a = 0;
    Y b;
    int32_t c = 0;
    bool operator==(const X&) const = default;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(a, b, c);
    }
};

struct WireBytes {
    // Shares its identifier with FixedBytes, so a buffer written from this vector can be decoded
    // into the fixed array.
    static constexpr FileIdentifier file_identifier = 0x10F7;
    std::vector<uint8_t> bytes;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(bytes);
    }
};

struct FixedBytes {
    static constexpr FileIdentifier file_identifier = 0x10F7;
    // Zero-initialised, so any bytes a decode did not write stay visible as zeros.
    std::array<uint8_t, 16> bytes{};
    // Not serialised: a load that writes past the array shows here.
    std::array<uint8_t, 8192> guard{};
    template <class Ar>
    void serialize(Ar& ar) {
        ar(bytes);
    }
};

// A table of every member kind an outside buffer may carry.
struct Untrusted {
    static constexpr FileIdentifier file_identifier = 4242;
    std::string s;
    std::vector<int64_t> v;
    Optional<int32_t> o;
    std::vector<Optional<int32_t>> vo;
    std::vector<bool> b;
    std::vector<std::string> strs;
    bool operator==(const Untrusted&) const = default;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(s, v, o, vo, b, strs);
    }
};

using TestVariant = std::variant<int32_t, double, Nested2>;
using Record = std::tuple<int16_t, bool, int64_t>;

} // namespace fbtest
