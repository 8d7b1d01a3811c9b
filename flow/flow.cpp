/*
 * Builds text output and reads text input for the runtime. It formats printf-style text into
 * std::string, writes and parses UIDs as hex, and keeps one deferred waiter exception per thread.
 * It also formats byte counts and durations for people and parses sizes and durations written with
 * a unit suffix. For keys it computes the strinc successor and appends a version-stamp suffix; it
 * also computes binomial coefficients and sets up the per-thread lineage pointer. format runs on
 * vsformat, both strinc overloads share strincIndex, and both suffix parsers share parseWithUnits
 * with different unit tables. The unit tests round-trip values through the flat-buffer writer and
 * reader and check every ErrorOr map and flatMap form through checkErrorOr and checkResults.
 */
#include "flow/flow.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "flow/CodeProbe.h"
#include "flow/DeterministicRandom.h"
#include "flow/ObjectSerializer.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"

// Formats into a 200-byte stack buffer first and copies the result when it fits. Otherwise it
// sizes the string from the length vsnprintf reported and formats a second time straight into the
// string. For example, a 250-character result: the first pass returns 250, which is not below 200,
// so the string becomes 251 bytes and the second pass writes 250 characters plus the terminator.
// Returns the length, or -1 when either pass reports an error.
int vsformat(std::string& outputString, const char* form, va_list args) {
    char buf[200];

    // The first pass uses a copy: a long text needs `args` again below.
    va_list firstPass;
    va_copy(firstPass, args);
    int size = vsnprintf(buf, sizeof(buf), form, firstPass);
    va_end(firstPass);

    // vsnprintf returns the full length it needed, so a value equal to the buffer size means the
    // output was cut short.
    if (size >= 0 && size < int(sizeof(buf))) {
        outputString.assign(buf, size);
        return size;
    }
    if (size < 0)
        return -1;

    CODE_PROBE(true, "large format result");
    // The extra byte holds the terminating NUL that vsnprintf always writes.
    outputString.resize(size_t(size) + 1);
    size = vsnprintf(outputString.data(), outputString.size(), form, args);
    if (size < 0 || size_t(size) >= outputString.size())
        return -1;
    // Drops the terminator slot, so size() equals the formatted length.
    outputString.resize(size);
    return size;
}

// The argument list is ended before the assertion, so a failing assertion does not leave it open.
std::string format(const char* form, ...) {
    va_list args;
    va_start(args, form);
    std::string str;
    int result = vsformat(str, form, args);
    va_end(args);
    ASSERT(result >= 0);
    return str;
}

std::string UID::toString() const {
    // Writes each word as 16 lowercase hex digits with zero padding, part[0] first, so every UID
    // gives exactly the 32 characters fromString expects.
    return fmt::format("{:016x}{:016x}", part[0], part[1]);
}

// Writes only the first word.
std::string UID::shortString() const {
    return format("%016llx", static_cast<unsigned long long>(part[0]));
}

// Invalid input is reported only through assertions; fromStringThrowsOnFailure throws instead.
UID UID::fromString(const std::string& s) {
    ASSERT_EQ(s.size(), 32);
    // Zero so that silenced assertions still leave defined words.
    unsigned long long a = 0, b = 0;
    // The width of 16 keeps each conversion inside its own half; a result below 2 means a half did
    // not convert.
    int r = sscanf(s.c_str(), "%16llx%16llx", &a, &b);
    ASSERT_EQ(r, 2);
    return UID(a, b);
}

// Accepts exactly 32 characters, and every character of each 16-character half must be used by
// strtoull. For example, a first half of "00000000000000ff" gives 255, while a half holding a
// non-hex character stops early and throws operation_failed.
UID UID::fromStringThrowsOnFailure(const std::string& s) {
    if (s.size() != 32)
        throw operation_failed();

    // Each half goes through its own string so that the conversion cannot run
    // into the other half; an embedded NUL ends the text early and fails.
    auto readHalf = [](const std::string& half) -> uint64_t {
        char* end = nullptr;
        unsigned long long value = strtoull(half.c_str(), &end, 16);
        if (end != half.c_str() + half.size())
            throw operation_failed();
        return value;
    };
    uint64_t first = readHalf(s.substr(0, 16));
    uint64_t second = readHalf(s.substr(16, 16));
    return UID(first, second);
}

// ---------------------------------------------------------------------------
// Waiter exceptions that could not propagate

namespace detail {

namespace {
// Holds the deferred exception for this thread; the flag waiterExceptionDeferred tells whether it
// is set.
thread_local std::exception_ptr deferredWaiterException;
} // namespace

// Keeps only the first exception deferred since the last take; later ones are dropped until
// takeDeferredWaiterException clears the flag.
void deferWaiterException(std::exception_ptr e) noexcept {
    if (waiterExceptionDeferred)
        return;
    deferredWaiterException = std::move(e);
    waiterExceptionDeferred = true;
}

// Clears the flag and leaves the slot null, so a second call returns a null exception_ptr.
std::exception_ptr takeDeferredWaiterException() noexcept {
    waiterExceptionDeferred = false;
    return std::exchange(deferredWaiterException, nullptr);
}

} // namespace detail

// ---------------------------------------------------------------------------
// Text and key utilities

std::string formatBytesHumanReadable(long long bytes) {
    // The units are ordered from largest to smallest, so the first threshold the value reaches
    // picks the largest unit that fits. Example: 1536 is below the first three thresholds and
    // reaches 1024; 1536 / 1024 = 1.5 gives "1.50 KB".
    static const struct {
        long long threshold;
        const char* form;
    } units[] = { { 1099511627776LL, "%.2f TB" },
                  { 1073741824LL, "%.2f GB" },
                  { 1048576LL, "%.2f MB" },
                  { 1024LL, "%.2f KB" } };
    char buf[64];
    for (const auto& unit : units) {
        if (bytes >= unit.threshold) {
            snprintf(buf, sizeof(buf), unit.form, double(bytes) / double(unit.threshold));
            return buf;
        }
    }
    // Values below 1024, including zero and negative ones, print as a plain count with no singular
    // form, such as "1 bytes".
    snprintf(buf, sizeof(buf), "%lld bytes", bytes);
    return buf;
}

// Shows hours with any whole minutes, or else minutes, or else seconds; leftover seconds are
// dropped. Example: 3720 gives 1 hour and (3720 % 3600) / 60 = 2, so "1 hours 2 minutes"; 3661
// also gives "1 hours 1 minutes". 90 gives "1 minutes".
std::string formatDurationHumanReadable(int seconds) {
    char buf[64];
    if (seconds >= 3600) {
        int hours = seconds / 3600;
        int minutes = (seconds % 3600) / 60;
        if (minutes != 0)
            snprintf(buf, sizeof(buf), "%d hours %d minutes", hours, minutes);
        else
            snprintf(buf, sizeof(buf), "%d hours", hours);
    } else if (seconds >= 60) {
        snprintf(buf, sizeof(buf), "%d minutes", seconds / 60);
    } else {
        snprintf(buf, sizeof(buf), "%d seconds", seconds);
    }
    return buf;
}

namespace {

// Pairs a suffix with the factor it applies to the number.
struct UnitMultiplier {
    const char* unit;
    uint64_t multiplier;
};

// Has decimal and binary suffixes side by side; matching is exact and case-sensitive, so "kb"
// matches neither.
const UnitMultiplier sizeUnits[] = { { "B", 1ULL },
                                     { "KB", 1000ULL },
                                     { "KiB", 1024ULL },
                                     { "MB", 1000000ULL },
                                     { "MiB", 1048576ULL },
                                     { "GB", 1000000000ULL },
                                     { "GiB", 1073741824ULL },
                                     { "TB", 1000000000000ULL },
                                     { "TiB", 1099511627776ULL } };

const UnitMultiplier durationUnits[] = { { "s", 1ULL }, { "m", 60ULL }, { "h", 3600ULL }, { "d", 86400ULL } };

// Reads a leading decimal number with strtoull. The rest of the text must equal one suffix from
// `units` exactly, so a blank before the unit or a fractional part fails. Empty remaining text
// uses defaultUnit. Examples: "4KiB" gives 4 * 1024 = 4096; "10" with default "MB" gives 10000000;
// "1.5GB" leaves ".5GB" and returns empty.
template <size_t N>
Optional<uint64_t> parseWithUnits(const std::string& text, const std::string& defaultUnit, const UnitMultiplier (&units)[N]) {
    const char* start = text.c_str();
    char* end = nullptr;
    uint64_t number = strtoull(start, &end, 10);
    // No digits were read, so there is no number to scale.
    if (end == start)
        return Optional<uint64_t>();
    // Bytes after an embedded NUL stay part of the unit, so they never match.
    std::string unit(text.data() + (end - start), text.size() - size_t(end - start));
    if (unit.empty())
        unit = defaultUnit;
    // Without a suffix and without a default, no unit applies, and the result is empty.
    if (unit.empty())
        return Optional<uint64_t>();
    for (const auto& u : units) {
        if (unit == u.unit)
            return number * u.multiplier; // wraps modulo 2^64 by design
    }
    return Optional<uint64_t>();
}

} // namespace

Optional<uint64_t> parse_with_suffix(const std::string& toparse, const std::string& defaultUnit) {
    return parseWithUnits(toparse, defaultUnit, sizeUnits);
}

Optional<uint64_t> parseDuration(const std::string& str, const std::string& defaultUnit) {
    return parseWithUnits(str, defaultUnit, durationUnits);
}

namespace {

// The length of the key without its trailing 0xFF bytes, minus one: the byte
// to increment. The check guards the write below, so it holds even when
// assertions are silenced.
int strincIndex(const StringRef& key) {
    // Walks back over trailing 0xFF bytes. Example: for "ab\xFF\xFF" it stops at index 1. An empty
    // key or a key of only 0xFF bytes ends at -1 and throws.
    int index = key.size() - 1;
    while (index >= 0 && key.begin()[index] == 0xFF)
        --index;
    ASSERT(index >= 0);
    if (index < 0)
        throw Error(error_code_internal_error);
    return index;
}

} // namespace

// Copies the key up to the last byte that is not 0xFF and increments that byte, so "a\xFF" becomes
// "b". The result has the same bytes as the key up to that index and a larger byte there, so it
// sorts after every key that starts with `key`.
StringRef strinc(const StringRef& key, Arena& arena) {
    int index = strincIndex(key);
    uint8_t* copy = new (arena) uint8_t[index + 1];
    memcpy(copy, key.begin(), size_t(index) + 1);
    // This cannot wrap, because strincIndex only stops at a byte below 0xFF.
    ++copy[index];
    return StringRef(copy, index + 1);
}

Standalone<StringRef> strinc(const StringRef& key) {
    int index = strincIndex(key);
    // Sized for exactly the index + 1 bytes of the result.
    Arena arena(size_t(index) + 1);
    StringRef result = strinc(key, arena);
    return Standalone<StringRef>(result, arena);
}

// Lays out the key, then 10 zero bytes, then the key length as 4 little-endian bytes. Example:
// "abc" gives 17 bytes: "abc", ten zeros, then 03 00 00 00.
StringRef addVersionStampAtEnd(const StringRef& key, Arena& arena) {
    const uint32_t keySize = uint32_t(key.size());
    const uint32_t size = keySize + 14;
    uint8_t* out = new (arena) uint8_t[size];
    // An empty key copies nothing, so its begin() is never read.
    if (keySize > 0)
        memcpy(out, key.begin(), keySize);
    memset(out + keySize, 0, 10);
    // Writes the bytes one shift at a time, so the order is little-endian on any host.
    for (int i = 0; i < 4; ++i)
        out[keySize + 10 + i] = uint8_t(keySize >> (8 * i));
    return StringRef(out, int(size));
}

Standalone<StringRef> addVersionStampAtEnd(const StringRef& key) {
    Arena arena;
    StringRef result = addVersionStampAtEnd(key, arena);
    return Standalone<StringRef>(result, arena);
}

// Uses the multiplicative formula. Each division is exact, because the running product equals C(n,
// i) * i at that point. Example: nChooseK(5, 3) uses symmetry to become nChooseK(5, 2); i = 1
// gives 5, and i = 2 gives 5 * 4 / 2 = 10.
int nChooseK(int n, int k) {
    ASSERT(n >= k && k >= 0);
    if (k == 0)
        return 1;
    // Symmetry keeps k at most n / 2, which gives fewer steps and the smallest intermediate
    // values.
    if (k > n / 2)
        return nChooseK(n, n - k);

    int64_t ret = 1;
    for (int i = 1; i <= k; ++i) {
        // ret is C(n, i - 1) <= INT_MAX here, so the product stays below 2^62.
        ret *= int64_t(n) - i + 1;
        ret /= i;
        // C(n, i) only grows up to i = n / 2: once past INT_MAX, the result is
        // too. Stop before the next product could overflow, also when silenced.
        if (ret > INT_MAX) {
            ASSERT_LE(ret, INT_MAX);
            throw Error(error_code_internal_error);
        }
    }
    return int(ret);
}

// Gives the same result as memcpy; the attribute keeps each call out of line.
__attribute__((noinline)) void* rte_memcpy_noinline(void* dst, const void* src, size_t n) {
    return memcpy(dst, src, n);
}

LineagePropertiesBase::~LineagePropertiesBase() = default;

ActorLineage::ActorLineage() = default;

// The lineage owns its property objects and deletes each one with itself.
ActorLineage::~ActorLineage() {
    for (auto& property : properties)
        delete property.second;
}

LineageReference::~LineageReference() = default;

LineageReference rootLineage;
// Each thread starts with its current lineage pointing at the shared root.
thread_local LineageReference* currentLineage = &rootLineage;

// ---------------------------------------------------------------------------
// Unit tests

namespace {

// A minimal serialisable value; the file_identifier lets ObjectWriter write it as a top-level
// object.
struct Int {
    static constexpr FileIdentifier file_identifier = 12345;
    int32_t value = 0;
    template <class Ar>
    void serialize(Ar& ar) {
        ar(value);
    }
};

// Writes `in` under its type's identifier and reads it back through an
// ArenaObjectReader sharing the output's Arena.
template <class T>
T flatRoundTrip(const T& in, T out) {
    ObjectWriter writer;
    writer.serialize(in);
    Standalone<StringRef> bytes = writer.toString();
    ArenaObjectReader reader(bytes.arena(), bytes.begin(), bytes.size());
    reader.deserialize(out);
    // `out` comes in by value as the starting state, so a test can check that reading overwrites
    // contents already there.
    return out;
}

} // namespace

TEST_CASE("/flow/FlatBuffers/ErrorOr") {
    {
        ErrorOr<Int> in{ Error(error_code_worker_removed) };
        ErrorOr<Int> out = flatRoundTrip(in, ErrorOr<Int>());
        ASSERT(out.isError());
        ASSERT(out.getError().code() == in.getError().code());
    }
    {
        // A random value catches a reader that returns a fixed or default value.
        ErrorOr<Int> in(Int{ static_cast<int32_t>(deterministicRandom()->randomUInt32()) });
        ErrorOr<Int> out = flatRoundTrip(in, ErrorOr<Int>());
        ASSERT(!out.isError());
        ASSERT(out.get().value == in.get().value);
    }
    return Void();
}

TEST_CASE("/flow/FlatBuffers/Optional") {
    {
        Optional<Int> in;
        // Starts from a present value, so the test fails unless an absent Optional written by the
        // writer clears it.
        Optional<Int> out = flatRoundTrip(in, Optional<Int>(Int{ 1 }));
        ASSERT(!out.present());
    }
    {
        Optional<Int> in(Int{ static_cast<int32_t>(deterministicRandom()->randomUInt32()) });
        Optional<Int> out = flatRoundTrip(in, Optional<Int>());
        ASSERT(out.present());
        ASSERT(out.get().value == in.get().value);
    }
    return Void();
}

// Writer and reader pass the same explicit identifier. The two blocks check that a Standalone
// written can be read into a plain StringRef, and the reverse.
TEST_CASE("/flow/FlatBuffers/Standalone") {
    {
        Standalone<StringRef> in(StringRef("foobar"));
        ObjectWriter writer;
        writer.serialize(13300811, in);
        Standalone<StringRef> bytes = writer.toString();
        // The reader shares the arena of `bytes`, so the StringRef it produces points into memory
        // that `bytes` keeps alive.
        ArenaObjectReader reader(bytes.arena(), bytes.begin(), bytes.size());
        StringRef out;
        reader.deserialize(13300811, out);
        ASSERT(in == out);
    }
    {
        StringRef in("foobar");
        ObjectWriter writer;
        writer.serialize(13300811, in);
        Standalone<StringRef> bytes = writer.toString();
        ArenaObjectReader reader(bytes.arena(), bytes.begin(), bytes.size());
        Standalone<StringRef> out;
        reader.deserialize(13300811, out);
        ASSERT(in == out);
    }
    return Void();
}

TEST_CASE("noSim/noopTest") {
    return Void();
}

namespace {

// Exposes one string as a field, a const field, a getter, a reference getter and a substring
// method. It exposes the matching ErrorOr in the same forms, so every map and flatMap overload can
// be checked against one expected value. errorOrValue holds the given error when there is one,
// otherwise the string.
struct TestErrorOrMapClass {
    StringRef value;
    ErrorOr<StringRef> errorOrValue;
    const StringRef constValue;
    const ErrorOr<StringRef> constErrorOrValue;

    TestErrorOrMapClass(StringRef value, Optional<Error> error)
      : value(value), errorOrValue(error.present() ? ErrorOr<StringRef>(error.get()) : ErrorOr<StringRef>(value)),
        constValue(value), constErrorOrValue(errorOrValue) {}

    ErrorOr<StringRef> getErrorOrValue() const { return errorOrValue; }
    const ErrorOr<StringRef>& getErrorOrValueRef() const { return errorOrValue; }
    ErrorOr<StringRef> errorOrSub(int x) const {
        if (errorOrValue.isError())
            return errorOrValue.getError();
        return errorOrValue.get().substr(x);
    }

    StringRef getValue() const { return value; }
    const StringRef& getValueRef() const { return value; }
    StringRef sub(int x) const { return value.substr(x); }
};

// The reference-counted form, so the tests can hold the class through Reference.
struct TestErrorOrMapClassRef : TestErrorOrMapClass, ReferenceCounted<TestErrorOrMapClassRef> {
    TestErrorOrMapClassRef(StringRef value, Optional<Error> error) : TestErrorOrMapClass(value, error) {}
};

std::string printable(StringRef s) {
    return detail::escapeTraceString(std::string_view(reinterpret_cast<const char*>(s.begin()), size_t(s.size())));
}

// By convention the last entry of each vector comes from the call with argument 5, so it expects
// value.substr(5), for example "string" from "test_string"; earlier entries expect the whole
// value. When an error is expected, every entry must carry that error code.
void checkResults(const std::vector<ErrorOr<StringRef>>& results,
                  StringRef value,
                  Optional<Error> expectedError,
                  const char* context) {
    if (results.empty())
        return;
    for (size_t i = 0; i < results.size(); ++i) {
        const ErrorOr<StringRef>& result = results[i];
        if (expectedError.present()) {
            if (!result.isError() || result.getError().code() != expectedError.get().code()) {
                fmt::print("Unexpected result at index {} in {}\n", i, context);
                ASSERT(false);
            }
            continue;
        }
        // An entry that holds an error where none was expected.
        if (!result.present()) {
            fmt::print("Missing result {} at index {} in {}\n", printable(value), i, context);
            ASSERT(false);
            continue;
        }
        StringRef expected = i + 1 < results.size() ? value : value.substr(5);
        if (result.get() != expected) {
            fmt::print("Incorrect result {} at index {} in {}: expected {}\n",
                       printable(result.get()),
                       i,
                       context,
                       printable(expected));
            ASSERT(false);
        }
    }
}

// Pointer-like T (Reference or raw pointer) goes through mapRef and flatMapRef, and any other T
// goes through map and flatMap. An error in `val` is expected in every result. For the pointer
// forms a null pointer is expected to give default_error_or everywhere. An inner errorOrValue that
// holds an error affects only the flatMap results.
template <bool IsRef, class T>
void checkErrorOr(ErrorOr<T> val) {
    StringRef value = "test_string";
    std::vector<ErrorOr<StringRef>> mapResults;
    std::vector<ErrorOr<StringRef>> flatMapResults;
    Optional<Error> expectedError;
    Optional<Error> expectedFlatMapError;

    if constexpr (IsRef) {
        mapResults.push_back(val.mapRef(&TestErrorOrMapClass::value));
        mapResults.push_back(val.mapRef(&TestErrorOrMapClass::constValue));
        mapResults.push_back(val.mapRef(&TestErrorOrMapClass::getValue));
        mapResults.push_back(val.mapRef(&TestErrorOrMapClass::getValueRef));
        mapResults.push_back(val.mapRef(&TestErrorOrMapClass::sub, 5));

        // A null pointer yields a default-constructed ErrorOr, which the checks expect to report
        // default_error_or.
        auto inner = [](const T& t) { return t ? t->errorOrValue : ErrorOr<StringRef>(); };
        flatMapResults.push_back(val.flatMap(inner));
        flatMapResults.push_back(val.flatMapRef(&TestErrorOrMapClass::errorOrValue));
        flatMapResults.push_back(val.flatMapRef(&TestErrorOrMapClass::constErrorOrValue));
        flatMapResults.push_back(val.flatMapRef(&TestErrorOrMapClass::getErrorOrValue));
        flatMapResults.push_back(val.flatMapRef(&TestErrorOrMapClass::getErrorOrValueRef));
        flatMapResults.push_back(val.flatMapRef(&TestErrorOrMapClass::errorOrSub, 5));

        if (val.isError()) {
            expectedError = val.getError();
        } else if (!val.get()) {
            expectedError = Error(error_code_default_error_or);
        } else if (val.get()->errorOrValue.isError()) {
            expectedFlatMapError = val.get()->errorOrValue.getError();
        }
    } else {
        auto member = [](const T& t) { return t.value; };
        mapResults.push_back(val.map(member));
        mapResults.push_back(val.map(&TestErrorOrMapClass::value));
        mapResults.push_back(val.map(&TestErrorOrMapClass::constValue));
        mapResults.push_back(val.map(&TestErrorOrMapClass::getValue));
        mapResults.push_back(val.map(&TestErrorOrMapClass::getValueRef));
        mapResults.push_back(val.map(&TestErrorOrMapClass::sub, 5));

        auto inner = [](const T& t) { return t.errorOrValue; };
        flatMapResults.push_back(val.flatMap(inner));
        flatMapResults.push_back(val.flatMap(&TestErrorOrMapClass::errorOrValue));
        flatMapResults.push_back(val.flatMap(&TestErrorOrMapClass::constErrorOrValue));
        flatMapResults.push_back(val.flatMap(&TestErrorOrMapClass::getErrorOrValue));
        flatMapResults.push_back(val.flatMap(&TestErrorOrMapClass::getErrorOrValueRef));
        flatMapResults.push_back(val.flatMap(&TestErrorOrMapClass::errorOrSub, 5));

        if (val.isError())
            expectedError = val.getError();
        else if (val.get().errorOrValue.isError())
            expectedFlatMapError = val.get().errorOrValue.getError();
    }

    // With no inner error, the flatMap results expect the same outcome as the map results.
    if (!expectedFlatMapError.present())
        expectedFlatMapError = expectedError;
    checkResults(mapResults, value, expectedError, IsRef ? "ref map" : "non-ref map");
    checkResults(flatMapResults, value, expectedFlatMapError, IsRef ? "ref flat map" : "non-ref flat map");
}

} // namespace

// Runs the by-value, Reference and raw-pointer forms. Each covers a default ErrorOr, an outer
// error, a plain value, and values whose inner ErrorOr holds default_error_or or
// transaction_too_old; the pointer forms add a null pointer.
TEST_CASE("/flow/ErrorOr/Map") {
    StringRef str = "test_string";
    const Error tooOld(error_code_transaction_too_old);
    const Error defaultError(error_code_default_error_or);

    checkErrorOr<false, TestErrorOrMapClass>(ErrorOr<TestErrorOrMapClass>());
    checkErrorOr<false, TestErrorOrMapClass>(ErrorOr<TestErrorOrMapClass>(tooOld));
    checkErrorOr<false, TestErrorOrMapClass>(TestErrorOrMapClass(str, Optional<Error>()));
    checkErrorOr<false, TestErrorOrMapClass>(TestErrorOrMapClass(str, defaultError));
    checkErrorOr<false, TestErrorOrMapClass>(TestErrorOrMapClass(str, tooOld));

    using Ref = Reference<TestErrorOrMapClassRef>;
    checkErrorOr<true, Ref>(ErrorOr<Ref>());
    checkErrorOr<true, Ref>(ErrorOr<Ref>(Ref()));
    checkErrorOr<true, Ref>(ErrorOr<Ref>(tooOld));
    checkErrorOr<true, Ref>(ErrorOr<Ref>(makeReference<TestErrorOrMapClassRef>(str, Optional<Error>())));
    checkErrorOr<true, Ref>(ErrorOr<Ref>(makeReference<TestErrorOrMapClassRef>(str, defaultError)));
    checkErrorOr<true, Ref>(ErrorOr<Ref>(makeReference<TestErrorOrMapClassRef>(str, tooOld)));

    checkErrorOr<true, TestErrorOrMapClass*>(ErrorOr<TestErrorOrMapClass*>());
    checkErrorOr<true, TestErrorOrMapClass*>(ErrorOr<TestErrorOrMapClass*>(nullptr));
    checkErrorOr<true, TestErrorOrMapClassRef*>(ErrorOr<TestErrorOrMapClassRef*>(tooOld));
    // These objects live until the end of the test, so the pointers passed below stay valid.
    TestErrorOrMapClass withValue(str, Optional<Error>());
    TestErrorOrMapClass withDefault(str, defaultError);
    TestErrorOrMapClass withTooOld(str, tooOld);
    checkErrorOr<true, TestErrorOrMapClass*>(ErrorOr<TestErrorOrMapClass*>(&withValue));
    checkErrorOr<true, TestErrorOrMapClass*>(ErrorOr<TestErrorOrMapClass*>(&withDefault));
    checkErrorOr<true, TestErrorOrMapClass*>(ErrorOr<TestErrorOrMapClass*>(&withTooOld));
    return Void();
}

// Each unit is tested at its threshold, at a double and at one and a half, and the byte range is
// tested from 0 up to 1023.
TEST_CASE("/flow/Util/formatBytesHumanReadable") {
    const std::pair<long long, const char*> cases[] = {
        { 1099511627776LL, "1.00 TB" }, { 2199023255552LL, "2.00 TB" }, { 1649267441664LL, "1.50 TB" },
        { 1073741824LL, "1.00 GB" },    { 2147483648LL, "2.00 GB" },    { 1610612736LL, "1.50 GB" },
        { 1048576LL, "1.00 MB" },       { 10485760LL, "10.00 MB" },     { 1572864LL, "1.50 MB" },
        { 1024LL, "1.00 KB" },          { 10240LL, "10.00 KB" },        { 1536LL, "1.50 KB" },
        { 0LL, "0 bytes" },             { 1LL, "1 bytes" },             { 512LL, "512 bytes" },
        { 1023LL, "1023 bytes" },
    };
    for (const auto& c : cases)
        ASSERT(formatBytesHumanReadable(c.first) == c.second);
    return Void();
}

// Covers whole hours, hours with minutes, minutes below one hour, and seconds below one minute.
TEST_CASE("/flow/Util/formatDurationHumanReadable") {
    const std::pair<int, const char*> cases[] = {
        { 3600, "1 hours" },          { 7200, "2 hours" },   { 3660, "1 hours 1 minutes" }, { 3720, "1 hours 2 minutes" },
        { 5400, "1 hours 30 minutes" }, { 9000, "2 hours 30 minutes" }, { 60, "1 minutes" }, { 120, "2 minutes" },
        { 300, "5 minutes" },         { 3540, "59 minutes" }, { 0, "0 seconds" },   { 1, "1 seconds" },
        { 30, "30 seconds" },         { 59, "59 seconds" },
    };
    for (const auto& c : cases)
        ASSERT(formatDurationHumanReadable(c.first) == c.second);
    return Void();
}
