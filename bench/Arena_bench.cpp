// A million small allocations (8 to 64 bytes) from one Arena against
// std::pmr::monotonic_buffer_resource, each side filling what it allocates (an
// arena writes a header into every block it takes, so a side that never touched
// its memory would be measured doing less work), and the resident memory that a
// million live 64-byte FastAllocator blocks cost against their 64 MiB payload.
#include "BenchRatio.h"

#include "flow/Arena.h"
#include "flow/FastAlloc.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <memory_resource>
#include <string>
#include <vector>

namespace {

constexpr int allocationCount = 1000000;

// Sizes 8..64 in a fixed, cheap pseudo-random order shared by both sides.
std::vector<uint8_t> makeSizes() {
    std::vector<uint8_t> sizes(allocationCount);
    uint32_t x = 2463534242u;
    for (auto& s : sizes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = uint8_t(8 + x % 57);
    }
    return sizes;
}
const std::vector<uint8_t>& sizes() {
    static const std::vector<uint8_t> s = makeSizes();
    return s;
}

void BM_MillionSmall_Arena(benchmark::State& state) {
    const auto& sz = sizes();
    for (auto _ : state) {
        Arena arena;
        for (uint8_t s : sz) {
            void* p = new (arena) uint8_t[s];
            std::memset(p, s, s);
            benchmark::DoNotOptimize(p);
        }
    }
    state.SetItemsProcessed(state.iterations() * allocationCount);
}
BENCHMARK(BM_MillionSmall_Arena)->Unit(benchmark::kMillisecond);

void BM_MillionSmall_Pmr(benchmark::State& state) {
    const auto& sz = sizes();
    for (auto _ : state) {
        // No alignment, as the arena gives none.
        std::pmr::monotonic_buffer_resource resource;
        for (uint8_t s : sz) {
            void* p = resource.allocate(s, 1);
            std::memset(p, s, s);
            benchmark::DoNotOptimize(p);
        }
    }
    state.SetItemsProcessed(state.iterations() * allocationCount);
}
BENCHMARK(BM_MillionSmall_Pmr)->Unit(benchmark::kMillisecond);

flowbench::Ratio arenaVsPmr("Arena vs std::pmr::monotonic_buffer_resource (goal 0.6x)", "BM_MillionSmall_Arena",
                            "BM_MillionSmall_Pmr", 0.6);

long residentPeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}
long residentNowKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Runs before any benchmark so that the peak is this test's own.
void reportMillionLiveBlocksResidentMemory() {
    const long before = residentNowKiB();
    std::vector<void*> blocks(allocationCount);
    const long afterVector = residentNowKiB();
    for (auto& b : blocks) {
        b = FastAllocator<64>::allocate();
        std::memset(b, 1, 64); // touch every byte: resident, not just mapped
    }
    const long peak = residentPeakKiB();
    const double usedMiB = double(peak - afterVector) / 1024.0;
    const double payloadMiB = 64.0 * allocationCount / (1024.0 * 1024.0);
    const double ratio = usedMiB / payloadMiB;
    std::printf("Resident memory for %d live 64-byte FastAllocator blocks: %.1f MiB for %.1f MiB of payload: "
                "%.3fx (goal at most 1.05x)%s\n",
                allocationCount, usedMiB, payloadMiB, ratio, ratio <= 1.05 ? "" : "  MISSED");
    std::printf("(resident before: %ld KiB, pointer vector: %ld KiB)\n\n", before, afterVector - before);
    for (auto b : blocks)
        FastAllocator<64>::release(b);
}

} // namespace

int main(int argc, char** argv) {
    reportMillionLiveBlocksResidentMemory();
    // Both sides take their memory from malloc (the arena's 512- to 8192-byte
    // blocks and its huge blocks, the resource's growing buffers) and return it
    // all at the end of each iteration. With glibc's default policy the freed
    // top of the heap is trimmed, so every iteration page-faults its ~36 MB
    // afresh and the kernel's fault handling, not either allocator, is what the
    // run measures. Keep freed memory mapped, for both sides alike.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    return flowbench::runBenchmarks(argc, argv);
}
