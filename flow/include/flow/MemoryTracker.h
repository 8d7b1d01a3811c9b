#pragma once

// The sampling memory tracker: estimates live and cumulative memory per call
// site from a sample of allocations, weighting each sample so the sums stand
// for the whole population. The allocators report every block through the two
// inline hooks below; everything else is out of line and rare.
//
// Threads: any thread. The decision to sample is thread-local; the shared
// records are guarded by one process-wide spin lock that is never held across
// a trace event or a user callback.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

// Statistics of one call site. All fields start at zero.
struct MemoryTrackerCallSite {
    uint64_t fingerprint = 0;
    int64_t estLiveBytes = 0;
    int64_t estLiveCount = 0;
    int64_t estPeakBytes = 0;
    int64_t estCumulativeBytes = 0;
    int64_t estCumulativeAllocs = 0;
    int64_t liveBytes = 0;
    int64_t liveCount = 0;
    int64_t peakBytes = 0;
    int64_t cumulativeAllocs = 0;
    int64_t cumulativeBytes = 0;
    int64_t forceSampledCount = 0;
    void* frames[10] = {};
    uint8_t numFrames = 0;
};

// Per-thread state (see memTrackerInit for how it is set). All constant-initialised,
// so the inline hooks read them without a thread-local initialisation call.
extern thread_local constinit bool gMemTrackerOff; // the allocation hook returns at once
extern thread_local constinit bool gInMemTracker; // inside the tracker: both hooks do nothing
extern thread_local constinit int gMemTrackerCounter; // allocations left until the next sample
extern thread_local constinit int64_t gForceSampleBytes; // sizes >= this (unsigned) are always sampled
extern thread_local constinit uint32_t gMemTrackerSeed; // xorshift32 state of the countdown
extern thread_local constinit bool gInMemTrackerAlloc; // raised while the maps change or are copied
extern thread_local constinit bool gMemTrackerFailNextInternalAllocForTest;

// Set from the knob by memTrackerInit and memTrackerResetForTest. Relaxed: it
// only switches the release hook and the dump on or off, it publishes nothing.
extern std::atomic<bool> g_memTrackerEnabled;

// Records one sampled allocation; never throws (a failed internal allocation
// loses the sample).
void memTrackerSampleAlloc(void* ptr, size_t size);
// Forgets a live sampled block; an unknown pointer changes nothing.
void memTrackerSampleFree(void* ptr);

// Hook after every tracked allocation: decides whether to sample.
inline void memTrackerOnAlloc(void* ptr, size_t size) {
    if (gMemTrackerOff)
        return;
    if (!ptr || gInMemTracker)
        return;
    int c = gMemTrackerCounter;
    gMemTrackerCounter = c - 1;
    if (c >= 2 && uint64_t(gForceSampleBytes) > uint64_t(size))
        return;
    struct Restore {
        bool saved = gInMemTracker;
        ~Restore() { gInMemTracker = saved; }
    } restore;
    gInMemTracker = true;
    memTrackerSampleAlloc(ptr, size);
}

// Hook after every tracked release.
inline void memTrackerOnFree(void* ptr) {
    // The process-wide switch first: while the tracker is off that is the only test.
    if (!g_memTrackerEnabled.load(std::memory_order_relaxed) || !ptr || gInMemTracker)
        return;
    struct Restore {
        bool saved = gInMemTracker;
        ~Restore() { gInMemTracker = saved; }
    } restore;
    gInMemTracker = true;
    memTrackerSampleFree(ptr);
}

// Enables or disables the tracker from MEMORY_TRACKING_SAMPLE_INVERSE, for the
// process and the calling thread; other threads keep their own state.
void memTrackerInit();
// Calls `fn` for a snapshot of every site, outside the lock. Exceptions from
// copying or from `fn` (std::bad_function_call for an empty one) pass through.
void memTrackerForEachSite(std::function<void(const MemoryTrackerCallSite&)> fn);
// Writes a "MemoryTrackerSite" event for each site whose measure is at least
// `threshold`, largest first, then one "MemoryTrackerSummary". Does nothing
// while the tracker is disabled; never throws.
void memTrackerDump(int64_t threshold);
// Clears all records and re-initialises as memTrackerInit does.
void memTrackerResetForTest();
// Makes the calling thread's next internal map insertion fail as an
// allocation failure would, so a test can watch the sample being lost.
void memTrackerFailNextInternalAllocForTest();
