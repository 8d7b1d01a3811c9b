#pragma once

// The protocol version written in front of serialised data, and the latch
// that fixes which one this process uses.

#include <cstdint>

// A 64-bit protocol version. The top four bits (60 to 63) are flags; the low
// 60 bits are the version proper, and every comparison looks at those only.
// A plain value: any thread.
class ProtocolVersion {
public:
    // Clears the four flag bits.
    static constexpr uint64_t versionFlagMask = 0x0FFFFFFFFFFFFFFFULL;
    // Marks data in the object serializer's format.
    static constexpr uint64_t objectSerializerFlag = 0x1000000000000000ULL;
    // A version is valid when its flagless value is above this one.
    static constexpr uint64_t minValidProtocolVersion = 0x0E7C00A200060000ULL;

    constexpr ProtocolVersion() = default;
    constexpr explicit ProtocolVersion(uint64_t version) : value(version) {}

    // The version without its flags.
    constexpr uint64_t version() const { return value & versionFlagMask; }
    // The whole 64 bits, flags included.
    constexpr uint64_t versionWithFlags() const { return value; }
    constexpr bool isValid() const { return version() > minValidProtocolVersion; }

    constexpr bool hasObjectSerializerFlag() const { return (value & objectSerializerFlag) != 0; }
    constexpr void addObjectSerializerFlag() { value |= objectSerializerFlag; }
    constexpr void removeObjectSerializerFlag() { value &= ~objectSerializerFlag; }

    constexpr bool operator==(const ProtocolVersion& r) const { return version() == r.version(); }
    constexpr bool operator!=(const ProtocolVersion& r) const { return version() != r.version(); }
    constexpr bool operator<(const ProtocolVersion& r) const { return version() < r.version(); }
    constexpr bool operator<=(const ProtocolVersion& r) const { return version() <= r.version(); }
    constexpr bool operator>(const ProtocolVersion& r) const { return version() > r.version(); }
    constexpr bool operator>=(const ProtocolVersion& r) const { return version() >= r.version(); }

    template <class Ar>
    void serialize(Ar& ar) {
        ar(value);
    }

private:
    uint64_t value = 0;
};

// The protocol version of this build.
inline constexpr ProtocolVersion buildProtocolVersion{ 0x0E7C00B080000000ULL };
// The next version, which a process may switch to before anything asks.
inline constexpr ProtocolVersion futureProtocolVersion{ 0x0E7C00B081000000ULL };

// The protocol version of this process. The first call latches its answer;
// every call asserts "firstReturnedProtocolVersion == g_currentProtocolVersion"
// (`internal_error`) so that a late `useFutureProtocolVersion()` is caught.
// Any thread.
ProtocolVersion currentProtocolVersion();

// Switches this process to `futureProtocolVersion`. Checks nothing: it must run
// before the first `currentProtocolVersion()` and before any other thread can
// ask for the version.
void useFutureProtocolVersion();
