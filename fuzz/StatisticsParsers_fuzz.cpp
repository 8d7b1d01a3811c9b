// The host statistics parsers read /proc and /sys text, which another kernel,
// a container runtime or a fixture may shape differently: any bytes must give
// a clean false or sane numbers, never a read past the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "flow/Platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fuzzer's own buffer is exactly `size` bytes with a poisoned end; a
    // std::string copy would hide a read past it behind its terminator and
    // its inline storage.
    std::string_view text(reinterpret_cast<const char*>(data), size);

    int64_t total = 0, available = 0;
    if (platform::detail::parseMemInfo(text, total, available) && (total < 0 || available < 0))
        abort();

    uint64_t idle = 0, ticks = 0;
    if (platform::detail::parseCpuLine(text, idle, ticks) && idle > ticks)
        abort();

    uint64_t sizePages = 0, residentPages = 0;
    platform::detail::parseStatm(text, sizePages, residentPages);

    uint64_t reads = 0, readMs = 0, writes = 0, writeMs = 0;
    platform::detail::parseBlockStat(text, reads, readMs, writes, writeMs);

    uint64_t counter = 0;
    platform::detail::parseCounter(text, counter);
    return 0;
}
