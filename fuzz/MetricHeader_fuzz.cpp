// Stored metric values come from a metric database, so calculateHeader reads
// outside bytes. The first input byte picks one of the six level types (its low
// bits) and whether the value keeps its own version byte (bit 7; otherwise the
// byte is set to 1, so that most inputs reach the samples); the rest is the
// stored value. Every value must give a header, serialization_failed
// (1044) or an internal_error (4100), never a read past the value. String values
// are also decoded in full, and the header must agree with what they hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "flow/TDMetric.h"

#include "QuietTraceLog.h"

namespace {

template <class T>
void check(StringRef value) {
    try {
        auto h = FieldLevel<T>::calculateHeader(value);
        if (h.version != 1)
            abort();
        if constexpr (std::is_same_v<T, Standalone<StringRef>>) {
            BinaryReader reader(value, AssumeVersion(currentProtocolVersion()));
            FieldHeader<T> decoded;
            decoded.serialize(reader);
            FieldValueBlockEncoding<T> decoder;
            while (!reader.empty())
                decoded.update(decoder.read(reader));
            if (!(decoded == h))
                abort();
        }
    } catch (const Error& e) {
        if (e.code() != error_code_serialization_failed && e.code() != error_code_internal_error)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // An exact-size copy: any read past the end lands outside the allocation.
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (!bytes.empty() && (data[0] & 0x80) == 0)
        bytes[0] = 1;
    StringRef value(bytes.data(), int(bytes.size()));
    switch ((data[0] & 0x7f) % 6) {
    case 0:
        check<long long>(value);
        break;
    case 1:
        check<double>(value);
        break;
    case 2:
        check<Standalone<StringRef>>(value);
        break;
    case 3:
        check<TimeAndValue<long long>>(value);
        break;
    case 4:
        check<TimeAndValue<double>>(value);
        break;
    default:
        check<TimeAndValue<bool>>(value);
        break;
    }
    return 0;
}

// Most values that keep their own version byte fail the version assertion, and
// with the trace log left as it is, each failure's event would stay in memory
// and cost a leak scan of the whole heap.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietTraceLog();
    const uint8_t wrongVersion[] = { 0x80, 2 };
    fuzz::expectFlatHeap("A value of version 2",
                         [&] { LLVMFuzzerTestOneInput(wrongVersion, sizeof(wrongVersion)); });
    return 0;
}
