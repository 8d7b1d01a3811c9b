/*
 * Samples heap allocations into per-site and global counters, and scales them by the sampling
 * inverse into estimates that dump as trace events. memTrackerSampleAlloc records a sample under
 * one spin lock, and memTrackerSampleFree removes the live record of a freed block. memTrackerDump
 * copies the state under that lock and writes its events after releasing it. The knobs are read on
 * each call and set the sample weight, live tracking and forced sizes. memTrackerInit sets the
 * calling thread's locals and the global flag that gates dumps.
 */
#include "flow/MemoryTracker.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "flow/Knobs.h"
#include "flow/Platform.h"
#include "flow/Trace.h"

// Raised when there are no knobs or the sample inverse is not positive; memTrackerInit sets it
// from the knobs.
constinit thread_local bool gMemTrackerOff = false;
constinit thread_local bool gInMemTracker = false;
// This thread's sampling countdown: 1 when every allocation is sampled, otherwise drawn in 1..2k-1
// whenever it is not positive.
constinit thread_local int gMemTrackerCounter = 1;
constinit thread_local int64_t gForceSampleBytes = -1;
// Xorshift state per thread; nextSeed replaces a zero state, which would otherwise stay zero.
constinit thread_local uint32_t gMemTrackerSeed = 0x9E3779B9u;
constinit thread_local bool gInMemTrackerAlloc = false;
constinit thread_local bool gMemTrackerFailNextInternalAllocForTest = false;

// Written only by memTrackerInit; memTrackerDump returns at once while it is false. Relaxed order:
// readers use it alone, not to see other writes.
std::atomic<bool> g_memTrackerEnabled{ false };

namespace {

constexpr uint32_t initialSeed = 0x9E3779B9u;
// Cap on the sampling inverse k, so 2*k-1 is at most 2^29-1, inside both uint32_t and int for the
// countdown draw.
constexpr int64_t maxSampleInverse = int64_t(1) << 28;

// One sampled block still live: its site, its requested size and the weight it was counted with,
// so a free subtracts exactly what its sample added.
struct LiveBlock {
    uint64_t fingerprint;
    uint64_t size;
    uint64_t weight;
};

// The spin lock: a byte alone on its cache line. Acquire on taking it and
// release on giving it back, so the records changed under it are published to
// the next holder.
struct alignas(64) TrackerSpinLock {
    std::atomic<uint8_t> flag{ 0 };
};
TrackerSpinLock g_mtLock;

// Everything below is guarded by g_mtLock.
std::unordered_map<uint64_t, MemoryTrackerCallSite>* g_aggMap = nullptr;
std::unordered_map<void*, LiveBlock>* g_liveMap = nullptr;

// Global counters. The est fields add the weight per sample (bytes*weight for bytes); the others
// add one per sample.
struct Totals {
    int64_t g_liveBytesTotal = 0;
    int64_t g_liveBlocksTotal = 0;
    int64_t g_cumulativeBytesTotal = 0;
    int64_t g_cumulativeAllocsTotal = 0;
    int64_t g_samplesEmitted = 0;
    int64_t g_estLiveBytesTotal = 0;
    int64_t g_estLiveBlocksTotal = 0;
    int64_t g_estCumulativeBytesTotal = 0;
    int64_t g_estCumulativeAllocsTotal = 0;
};
Totals g_totals;

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Holds g_mtLock with gInMemTrackerAlloc raised; both are restored when the
// scope ends, also by an exception.
class TrackerLock {
public:
    TrackerLock() : savedInAlloc(gInMemTrackerAlloc) {
        // The exchange returns 1 while any holder has the lock, this thread included, so a thread
        // must never take it again while holding it.
        while (g_mtLock.flag.exchange(1, std::memory_order_acquire))
            cpuPause();
        gInMemTrackerAlloc = true;
    }
    ~TrackerLock() {
        gInMemTrackerAlloc = savedInAlloc;
        g_mtLock.flag.store(0, std::memory_order_release);
    }
    TrackerLock(const TrackerLock&) = delete;
    TrackerLock& operator=(const TrackerLock&) = delete;

private:
    bool savedInAlloc;
};

// Raises a thread-local flag for a scope and restores its old value.
class FlagScope {
public:
    explicit FlagScope(bool& flag) : flag(flag), saved(flag) { flag = true; }
    ~FlagScope() { flag = saved; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag;
    bool saved;
};

// Takes a live block off its site and the totals. Caller holds g_mtLock.
void subtractLive(const LiveBlock& block) {
    // Example: size 100 with weight 4 takes 100 and 1 off the exact live counters and 400 and 4
    // off the estimated ones. A site missing from the map leaves only the totals changed.
    const int64_t size = int64_t(block.size);
    const int64_t weight = int64_t(block.weight);
    if (g_aggMap) {
        auto site = g_aggMap->find(block.fingerprint);
        if (site != g_aggMap->end()) {
            site->second.liveBytes -= size;
            site->second.liveCount -= 1;
            site->second.estLiveBytes -= size * weight;
            site->second.estLiveCount -= weight;
        }
    }
    g_totals.g_liveBytesTotal -= size;
    g_totals.g_liveBlocksTotal -= 1;
    g_totals.g_estLiveBytesTotal -= size * weight;
    g_totals.g_estLiveBlocksTotal -= weight;
}

// Xorshift32 step with shifts 13, 17 and 5; a zero state is replaced first because zero maps to
// zero.
uint32_t nextSeed() {
    uint32_t x = gMemTrackerSeed ? gMemTrackerSeed : initialSeed;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    gMemTrackerSeed = x;
    return x;
}

// Zero-padded 16 lowercase hex digits: 255 gives 00000000000000ff.
std::string hex016(uint64_t value) {
    char text[32];
    snprintf(text, sizeof(text), "%016llx", (unsigned long long)value);
    return text;
}

} // namespace

void memTrackerSampleAlloc(void* ptr, size_t size) {
    // Without knobs this thread stops sampling and records nothing.
    if (!FLOW_KNOBS) {
        gMemTrackerOff = true;
        return;
    }
    const int inverse = FLOW_KNOBS->MEMORY_TRACKING_SAMPLE_INVERSE;
    const bool live = FLOW_KNOBS->MEMORY_TRACKING_LIVE_TRACKING;
    const int64_t force = FLOW_KNOBS->MEMORY_TRACKING_FORCE_SAMPLE_BYTES;
    gForceSampleBytes = force;
    if (inverse <= 0) {
        gMemTrackerOff = true;
        return;
    }
    const int64_t k = std::min<int64_t>(inverse, maxSampleInverse);

    if (inverse == 1) {
        gMemTrackerCounter = 1;
    } else if (gMemTrackerCounter > 0) {
        // Forced by its size in mid-countdown: the countdown goes on.
    } else {
        // Draw in 1..2k-1, mean k: with k = 4, nextSeed() % 7 + 1 gives 1 to 7.
        gMemTrackerCounter = int(nextSeed() % uint32_t(2 * k - 1)) + 1;
    }

    // The knob goes through uint64_t, so -1 becomes the largest value and forces no block, while 0
    // forces every block. A forced block counts with weight 1; any other stands for k allocations.
    const bool forced = uint64_t(size) >= uint64_t(force);
    const int64_t weight = forced ? 1 : k;
    const uint64_t fingerprint = 0; // no call stacks are captured
    const int64_t bytes = int64_t(size);

    TrackerLock lock;
    try {
        // Simulates one failed internal allocation, to exercise the catch below on this thread.
        if (gMemTrackerFailNextInternalAllocForTest) {
            gMemTrackerFailNextInternalAllocForTest = false;
            throw std::bad_alloc();
        }
        if (!g_aggMap)
            g_aggMap = new std::unordered_map<uint64_t, MemoryTrackerCallSite>();
        if (!g_liveMap)
            g_liveMap = new std::unordered_map<void*, LiveBlock>();

        MemoryTrackerCallSite& site = (*g_aggMap)[fingerprint];
        // Fills in a site with no allocation yet. Every sample here has fingerprint 0 and no
        // frames, so all samples land in one site.
        if (site.cumulativeAllocs == 0 && site.fingerprint == 0) {
            site.fingerprint = fingerprint;
            site.numFrames = 0;
        }

        if (live) {
            LiveBlock block{ fingerprint, uint64_t(size), uint64_t(weight) };
            // try_emplace leaves an existing record in place and returns it, so an address sampled
            // twice without a free is detected.
            auto [entry, inserted] = g_liveMap->try_emplace(ptr, block);
            if (!inserted) {
                // A block whose release the tracker never saw: its old record goes.
                LiveBlock old = entry->second;
                entry->second = block;
                // The new record is already stored, and subtractLive touches only the site and
                // totals; the counts drop by the old block and rise by the new one below.
                subtractLive(old);
            }
        }

        site.cumulativeAllocs += 1;
        site.cumulativeBytes += bytes;
        site.estCumulativeBytes += bytes * weight;
        site.estCumulativeAllocs += weight;
        if (forced)
            site.forceSampledCount += 1;

        if (live) {
            site.liveBytes += bytes;
            site.liveCount += 1;
            // Peaks are the largest live value seen at any sample; frees never lower them.
            site.peakBytes = std::max(site.peakBytes, site.liveBytes);
            site.estLiveBytes += bytes * weight;
            site.estLiveCount += weight;
            site.estPeakBytes = std::max(site.estPeakBytes, site.estLiveBytes);
            g_totals.g_liveBytesTotal += bytes;
            g_totals.g_liveBlocksTotal += 1;
            g_totals.g_estLiveBytesTotal += bytes * weight;
            g_totals.g_estLiveBlocksTotal += weight;
        }

        g_totals.g_cumulativeBytesTotal += bytes;
        g_totals.g_cumulativeAllocsTotal += 1;
        g_totals.g_estCumulativeBytesTotal += bytes * weight;
        g_totals.g_estCumulativeAllocsTotal += weight;
        g_totals.g_samplesEmitted += 1;
    } catch (...) {
        // The sample is lost; the allocating caller must never see an error.
    }
}

void memTrackerSampleFree(void* ptr) {
    // With live tracking off there are no records to remove; with no knobs the live map is still
    // searched.
    if (FLOW_KNOBS && !FLOW_KNOBS->MEMORY_TRACKING_LIVE_TRACKING)
        return;
    TrackerLock lock;
    if (!g_liveMap)
        return;
    auto entry = g_liveMap->find(ptr);
    // An address never sampled, or already freed, has no record and changes nothing.
    if (entry == g_liveMap->end())
        return;
    LiveBlock block = entry->second;
    g_liveMap->erase(entry);
    subtractLive(block);
}

// Resets only the calling thread's locals; other threads keep their countdown and force mirror
// until they next sample or init. The seed is left as it is.
void memTrackerInit() {
    if (FLOW_KNOBS) {
        const bool enabled = FLOW_KNOBS->MEMORY_TRACKING_SAMPLE_INVERSE > 0;
        g_memTrackerEnabled.store(enabled, std::memory_order_relaxed);
        gMemTrackerOff = !enabled;
        gMemTrackerCounter = 1;
        gForceSampleBytes = FLOW_KNOBS->MEMORY_TRACKING_FORCE_SAMPLE_BYTES;
    } else {
        g_memTrackerEnabled.store(false, std::memory_order_relaxed);
        gMemTrackerOff = true;
        gMemTrackerCounter = 1;
        gForceSampleBytes = -1;
    }
}

// Copies the sites under the lock and calls fn only after releasing it, so fn may allocate or
// reenter the tracker without spinning.
void memTrackerForEachSite(std::function<void(const MemoryTrackerCallSite&)> fn) {
    FlagScope inTracker(gInMemTracker);
    std::vector<MemoryTrackerCallSite> sites;
    {
        TrackerLock lock;
        if (g_aggMap) {
            sites.reserve(g_aggMap->size());
            for (const auto& [fingerprint, site] : *g_aggMap)
                sites.push_back(site);
        }
    }
    for (const auto& site : sites)
        fn(site);
}

void memTrackerDump(int64_t threshold) {
    if (!g_memTrackerEnabled.load(std::memory_order_relaxed))
        return;
    FlagScope inTracker(gInMemTracker);
    FlagScope inTrackerAlloc(gInMemTrackerAlloc);
    try {
        std::vector<MemoryTrackerCallSite> sites;
        int sitesTracked = 0;
        int liveBlocks = 0;
        Totals totals;
        {
            TrackerLock lock;
            if (g_aggMap) {
                sites.reserve(g_aggMap->size());
                for (const auto& [fingerprint, site] : *g_aggMap)
                    sites.push_back(site);
                sitesTracked = int(g_aggMap->size());
            }
            if (g_liveMap)
                liveBlocks = int(g_liveMap->size());
            totals = g_totals;
        }

        // Without knobs, or with live tracking on, sites rank by estimated live bytes; otherwise
        // by estimated cumulative bytes, since live counts are not updated then.
        const bool byLive = !FLOW_KNOBS || FLOW_KNOBS->MEMORY_TRACKING_LIVE_TRACKING;
        auto measure = [byLive](const MemoryTrackerCallSite& site) {
            return byLive ? site.estLiveBytes : site.estCumulativeBytes;
        };
        std::sort(sites.begin(), sites.end(), [&](const MemoryTrackerCallSite& a, const MemoryTrackerCallSite& b) {
            return measure(a) > measure(b);
        });
        int selected = 0;
        // Sorted in descending order, so the sites at or above the threshold form a prefix:
        // measures 900, 500 and 100 with threshold 400 select 2.
        while (selected < int(sites.size()) && measure(sites[selected]) >= threshold)
            ++selected;

        if (selected > 0) {
            platform::ImageInfo image = platform::getImageInfo();
            const std::string baseCommand =
                std::string("/usr/local/bin/llvm-addr2line") + " -e " + image.symbolFileName + " -p -C -f -i";
            for (int i = 0; i < selected; ++i) {
                const MemoryTrackerCallSite& site = sites[i];
                std::string command = baseCommand;
                // Up to ten frames, each as an offset from the image base. Sites from this sampler
                // have no frames, so the command names only the binary.
                for (int f = 0; f < site.numFrames && f < 10; ++f) {
                    char offset[32];
                    snprintf(offset,
                             sizeof(offset),
                             " 0x%lx",
                             (unsigned long)(uintptr_t(site.frames[f]) - uintptr_t(image.offset)));
                    command += offset;
                }
                TraceEvent("MemoryTrackerSite")
                    .detail("Fingerprint", hex016(site.fingerprint))
                    .detail("EstLiveBytes", (long long)site.estLiveBytes)
                    .detail("EstLiveCount", (long long)site.estLiveCount)
                    .detail("EstPeakBytes", (long long)site.estPeakBytes)
                    .detail("EstCumulativeBytes", (long long)site.estCumulativeBytes)
                    .detail("EstCumulativeAllocs", (long long)site.estCumulativeAllocs)
                    .detail("LiveBytes", (long long)site.liveBytes)
                    .detail("LiveCount", (long long)site.liveCount)
                    .detail("PeakBytes", (long long)site.peakBytes)
                    .detail("CumulativeBytes", (long long)site.cumulativeBytes)
                    .detail("CumulativeAllocs", (long long)site.cumulativeAllocs)
                    .detail("ForceSampledCount", (long long)site.forceSampledCount)
                    .detail("AddrCmd", command);
            }
        }

        TraceEvent("MemoryTrackerSummary")
            .detail("SitesTracked", sitesTracked)
            .detail("SitesReported", selected)
            .detail("EstLiveBytesTotal", (long long)totals.g_estLiveBytesTotal)
            .detail("EstLiveBlocksTotal", (long long)totals.g_estLiveBlocksTotal)
            .detail("EstCumulativeBytes", (long long)totals.g_estCumulativeBytesTotal)
            .detail("EstCumulativeAllocs", (long long)totals.g_estCumulativeAllocsTotal)
            .detail("LiveBlocks", liveBlocks)
            .detail("LiveBytesTotal", (long long)totals.g_liveBytesTotal)
            .detail("LiveBlocksTotal", (long long)totals.g_liveBlocksTotal)
            .detail("CumulativeAllocs", (long long)totals.g_cumulativeAllocsTotal)
            .detail("CumulativeBytes", (long long)totals.g_cumulativeBytesTotal)
            .detail("SamplesEmitted", (long long)totals.g_samplesEmitted)
            .detail("SampleInverse", FLOW_KNOBS ? FLOW_KNOBS->MEMORY_TRACKING_SAMPLE_INVERSE : 0)
            .detail("ForceSampleBytes",
                    (long long)(FLOW_KNOBS ? FLOW_KNOBS->MEMORY_TRACKING_FORCE_SAMPLE_BYTES : int64_t(-1)))
            .detail("ReportBytesThreshold", (long long)threshold)
            .detail("EstimateBasis", "Est*=sampled*SampleInverse; force-sampled weight 1; statistical estimate");
    } catch (...) {
        // A dump is best effort: it ends early and the caller sees nothing.
    }
}

void memTrackerResetForTest() {
    FlagScope inTracker(gInMemTracker);
    {
        TrackerLock lock;
        if (g_aggMap)
            g_aggMap->clear();
        if (g_liveMap)
            g_liveMap->clear();
        g_totals = Totals();
    }
    gMemTrackerFailNextInternalAllocForTest = false;
    // Re-reads the knobs for the calling thread, after the test flag has been cleared.
    memTrackerInit();
}

void memTrackerFailNextInternalAllocForTest() {
    gMemTrackerFailNextInternalAllocForTest = true;
}
