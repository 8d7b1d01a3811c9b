/*
 * Exercises how arenas size their blocks, how handles and dependencies keep blocks alive, secure
 * wiping, walks over long chains and cycles of blocks, and the StringRef, Standalone, VectorRef,
 * SmallVectorRef and Optional types that live in arenas. Most checks read the exact or estimated
 * size from getSize, the global counters through counterValue, and g_hugeArenaMemory, so each
 * expected number traces back to the sizing rules in sizingCases. Failures are expected as
 * internal_error, caught by expectInternalError or by thrownErrorCode. The test that changes
 * FLOW_KNOBS and the clock hook puts both back before it returns.
 */
#include "flow/Arena.h"

#include <pthread.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "flow/Error.h"
#include "flow/FastAlloc.h"
#include "flow/FastRef.h"
#include "flow/Knobs.h"
#include "flow/Optional.h"
#include "flow/SimpleCounter.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "support/TestHelpers.h"

namespace {

// Runs f and expects an Error with internal_error. A normal return is reported as a failure; an
// exception of another type is not caught here and fails the test through gtest.
template <class F>
void expectInternalError(F&& f) {
    try {
        f();
        ADD_FAILURE() << "expected internal_error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_internal_error);
    }
}

// The fast estimate sums one size per dependency entry, so a block referenced twice counts twice
// until an exact getSize() refreshes it.
int64_t estimate(const Arena& a) {
    return a.getSize(FastInaccurateEstimate::True);
}

// ---------------------------------------------------------------------------------------
// Block sizing

struct SizingCase {
    // dataSize is the requested byte count; hasNext and nextSize describe the current head block;
    // tiny, huge and size are the expected decision.
    const char* name;
    int64_t dataSize;
    bool hasNext;
    int64_t nextSize;
    bool tiny;
    bool huge;
    int64_t size;
};
// Worked overheads: a tiny block keeps 6 bytes (32-26, 64-58) and a big class block keeps 32
// (8192-8160). A huge block is exactly dataSize+32 with no head (8161 gives 8193) or dataSize+48
// with one (10000 gives 10048, INT_MAX-1 gives INT_MAX+47). Growth doubles the head (1024 to 2048)
// up to 8192 and is capped at twice the head.
const SizingCase sizingCases[] = {
    { "zero bytes, empty arena", 0, false, 0, true, false, 32 },
    { "26 bytes fit a 32-byte tiny block", 26, false, 0, true, false, 32 },
    { "58 bytes fit a 64-byte tiny block", 58, false, 0, true, false, 64 },
    { "59 bytes need a big block", 59, false, 0, false, false, 128 },
    { "8160 bytes fill an 8192 class", 8160, false, 0, false, false, 8192 },
    { "8161 bytes are huge", 8161, false, 0, false, true, 8193 },
    { "3000 after a full 8192 head", 3000, true, 8192, false, true, 12192 },
    { "10 after a full tiny head", 10, true, 64, false, false, 128 },
    { "small data after tiny head still has a big block", 1, true, 32, false, false, 128 },
    { "growth doubles", 100, true, 1024, false, false, 2048 },
    { "growth stops at 8192", 100, true, 8192, false, false, 8192 },
    { "10000 bytes with a head", 10000, true, 8192, false, true, 10048 },
    // Regressions: with 32-bit arithmetic these sizes wrapped negative and produced a small block.
    { "INT_MAX-1 without head", INT_MAX - 1, false, 0, false, true, int64_t(INT_MAX) + 31 },
    { "INT_MAX-1 with head", INT_MAX - 1, true, 8192, false, true, int64_t(INT_MAX) + 47 },
    { "huge requests are exact however large", 600000000, true, 1500000000, false, true, 600000048 },
    { "target capped by twice the head", 3000, true, 4096, false, false, 8192 },
};

// Calls the pure sizing function directly, so even the INT_MAX-sized rows allocate nothing; the
// sizes are int64_t, so rows above INT_MAX must come out without wrapping.
TEST(ArenaBlockSizing, FollowsTheSizingRulesWithoutWrapping) {
    for (const auto& c : sizingCases) {
        SCOPED_TRACE(c.name);
        auto s = detail::arenaBlockSizing(c.dataSize, c.hasNext, c.nextSize);
        EXPECT_EQ(s.tiny, c.tiny);
        EXPECT_EQ(s.huge, c.huge);
        EXPECT_EQ(s.size, c.size);
    }
}

// A reservation is sized like dataSize with no head. Huge rows add blockSize to g_hugeArenaMemory,
// and the inner scope shows that release brings the counter back to its start; with a single
// block, the estimate and the exact size agree.
TEST(Arena, ReservedSizeChoosesTheFirstBlock) {
    const struct {
        size_t reserve;
        int64_t blockSize;
        bool huge;
    } cases[] = { { 26, 32, false }, { 58, 64, false }, { 59, 128, false }, { 8160, 8192, false }, { 8161, 8193, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reserve);
        const int64_t hugeBefore = g_hugeArenaMemory.load();
        {
            Arena a(c.reserve);
            EXPECT_EQ(estimate(a), c.blockSize);
            EXPECT_EQ(a.getSize(), c.blockSize);
            EXPECT_EQ(g_hugeArenaMemory.load() - hugeBefore, c.huge ? c.blockSize : 0);
        }
        EXPECT_EQ(g_hugeArenaMemory.load(), hugeBefore);
    }
}

TEST(Arena, WorkedSizingExamples) {
    {
        SCOPED_TRACE("zero bytes from an empty arena make a 32-byte tiny block");
        Arena a;
        new (a) uint8_t[0];
        EXPECT_EQ(a.getSize(), 32);
    }
    {
        SCOPED_TRACE("3000 bytes after a full 8192 head make a 12192-byte huge head");
        Arena a(8160);
        new (a) uint8_t[8160];
        const int64_t hugeBefore = g_hugeArenaMemory.load();
        // The 8192 head is full, so the 3000 bytes come from a new 12192-byte huge head, and the
        // old block still counts toward getSize.
        uint8_t* p = new (a) uint8_t[3000];
        EXPECT_EQ(g_hugeArenaMemory.load() - hugeBefore, 12192);
        EXPECT_EQ(a.getSize(), 12192 + 8192);
        // Free space in the new head is 12192 minus 48 bytes of overhead minus the 3000 used;
        // asking for one byte more must fail, which pins the exact boundary.
        EXPECT_TRUE(a.hasFree(12192 - 48 - 3000, p + 3000));
        EXPECT_FALSE(a.hasFree(12192 - 48 - 3000 + 1, p + 3000));
    }
    {
        SCOPED_TRACE("10000 bytes hang a huge block off a head with 4144 free bytes");
        Arena a(8160);
        // Fills the 8192 block so that exactly 4144 bytes stay free after its 32 bytes of
        // overhead.
        uint8_t* filler = new (a) uint8_t[8192 - 32 - 4144];
        uint8_t* huge = new (a) uint8_t[10000];
        memset(huge, 1, 10000);
        // The 10000 bytes do not fit, so they go to a separate 10048-byte huge block while the
        // head keeps serving. The entry that links that block takes 16 bytes of the head, leaving
        // 4144-16 free just past it.
        uint8_t* next = filler + (8192 - 32 - 4144) + 16; // the head gained one 16-byte entry
        EXPECT_TRUE(a.hasFree(4144 - 16, next));
        EXPECT_EQ(estimate(a), 8192 + 10048);
        EXPECT_EQ(a.getSize(), 8192 + 10048);
    }
    {
        SCOPED_TRACE("10 bytes after a full 64-byte tiny head make a 128-byte head");
        // 58 bytes fill a 64-byte tiny head, and 10 more bytes get a 128-byte head, for 128+64.
        Arena a(58);
        new (a) uint8_t[58];
        new (a) uint8_t[10];
        EXPECT_EQ(a.getSize(), 128 + 64);
    }
}

// Requests of INT_MAX bytes or more, whether by reservation, placement new or secure placement
// new, throw before any block exists, so the arena stays at size 0.
TEST(Arena, SizesOfIntMaxOrMoreAreInternalErrors) {
    expectInternalError([] { Arena a(size_t(INT_MAX)); });
    expectInternalError([] { Arena a(size_t(1) << 40); });
    Arena a;
    expectInternalError([&] { new (a) uint8_t[size_t(INT_MAX)]; });
    expectInternalError([&] { new (a, IsSecureMem::True) uint8_t[size_t(1) << 33]; });
    EXPECT_EQ(a.getSize(), 0) << "no block may be created";
}

// A copy or a move shares b's head and creates no arena, so only a and b are counted, and only b's
// 100-byte reservation is added.
TEST(Arena, CountsArenasAndReservations) {
    const long long created = counterValue("/flow/arena/arenasCreated");
    const long long reserved = counterValue("/flow/arena/arenaBytesReserved");
    Arena a;
    Arena b(100);
    Arena c = b;
    Arena d = std::move(c);
    EXPECT_EQ(counterValue("/flow/arena/arenasCreated") - created, 2);
    EXPECT_EQ(counterValue("/flow/arena/arenaBytesReserved") - reserved, 100);
}

// Set by the clock hook to the tracing state seen during a sample; -1 means the hook never ran.
int g_tracingDisabledDuringSample = -1;
double recordTracingStateInSample() {
    g_tracingDisabledDuringSample = g_allocation_tracing_disabled;
    return 0; // the network clock has not moved: nothing is reported yet
}

// Sampling only records on the network thread, so the arenas are made on a thread that becomes one; the
// test clock hook runs inside hugeArenaSample and shows the call and the tracing state around it.
TEST(Arena, HugeBlocksMaySampleWhenTracingIsEnabled) {
    // The knob and the hook are saved here and restored only after join, so the network thread
    // never sees them changed under it.
    const double savedBytes = FLOW_KNOBS->HUGE_ARENA_LOGGING_BYTES;
    g_hugeArenaNowForTest = &recordTracingStateInSample;
    std::thread network([] {
        BaseTraceEvent::setNetworkThread();
        g_allocation_tracing_disabled = 0;
        const struct {
            const char* name;
            double loggingBytes;
            size_t reserve;
            long long samples;
        } cases[] = {
            { "every huge block is sampled", 1.0, 20000, 1 },
            { "class blocks are never sampled", 1.0, 8000, 0 },
            { "a chance of 20032 in 1e18 does not come up", 1e18, 20000, 0 },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A logging threshold of 1 samples every huge block. A 20000 reserve makes a huge
            // block and an 8000 reserve a class block, which never samples; a threshold of 1e18
            // makes a sample practically impossible.
            FLOW_KNOBS->HUGE_ARENA_LOGGING_BYTES = c.loggingBytes;
            g_tracingDisabledDuringSample = -1;
            const long long before = counterValue("/flow/fastalloc/hugeArenaSample");
            Arena a(c.reserve);
            EXPECT_EQ(counterValue("/flow/fastalloc/hugeArenaSample") - before, c.samples);
            // When a sample happens, the hook must have seen tracing raised from 0 to 1, and the
            // check below shows it is back at 0 afterwards.
            EXPECT_EQ(g_tracingDisabledDuringSample, c.samples ? 1 : -1) << "raised by one during the sample";
            EXPECT_EQ(g_allocation_tracing_disabled, 0) << "and only for its duration";
        }
        // Leaves tracing disabled on this thread before it exits.
        g_allocation_tracing_disabled = 1;
    });
    network.join();
    g_hugeArenaNowForTest = nullptr;
    FLOW_KNOBS->HUGE_ARENA_LOGGING_BYTES = savedBytes;
}

// ---------------------------------------------------------------------------------------
// Handles and dependencies

TEST(Arena, DependsOnKeepsOtherArenaAlive) {
    // The 5000-byte block belongs to other; once other's handle is gone, only keeper's dependency
    // holds it, and the read after the scope is the check.
    Arena keeper;
    uint8_t* bytes;
    {
        Arena other;
        bytes = new (other) uint8_t[5000];
        memset(bytes, 7, 5000);
        keeper.dependsOn(other);
    }
    // ASan reports a use after free here if the dependency did not hold.
    EXPECT_EQ(bytes[4999], 7);
}

// Depending on an empty arena, on itself or on a copy that shares its head adds no entry, so
// neither size changes. An empty arena that depends on an empty one still has no block.
TEST(Arena, DependsOnEmptySelfOrCopyIsANoOp) {
    Arena a(1000);
    const int64_t before = a.getSize();
    Arena copy = a;
    a.dependsOn(Arena());
    a.dependsOn(a);
    a.dependsOn(copy);
    EXPECT_EQ(estimate(a), before);
    EXPECT_EQ(a.getSize(), before);
    Arena empty;
    empty.dependsOn(Arena());
    EXPECT_EQ(empty.getSize(), 0);
}

// Worked: the 1000 reserve gives a 2048 block and the 3000 reserve a 4096 block. Two entries make
// the estimate 2048+2*4096 = 10240, while the exact walk counts unique blocks, 6144, and stores
// that as the new estimate.
TEST(Arena, DependingTwiceCountsTwiceInEstimateOnceExactly) {
    Arena a(1000);
    Arena other(3000); // a 4096-byte block
    a.dependsOn(other);
    a.dependsOn(other);
    EXPECT_EQ(estimate(a), 2048 + 2 * 4096);
    EXPECT_EQ(a.getSize(), 2048 + 4096);
    EXPECT_EQ(estimate(a), 2048 + 4096) << "the exact walk refreshes the estimate";
}

// b already shares a's head, so moving the same head into b must neither release it nor empty
// either handle; both still see free space after p+10.
TEST(Arena, MoveAssignSameHeadLeavesBothUnchanged) {
    Arena a(100);
    Arena b = a;
    uint8_t* p = new (a) uint8_t[10];
    b = std::move(a);
    EXPECT_TRUE(a.sameArena(b));
    EXPECT_TRUE(a.hasFree(1, p + 10));
    EXPECT_TRUE(b.hasFree(1, p + 10));
}

// Buffers count toward getSize at their requested size, plus a 128-byte head that holds their
// entries. Both counters grow by 100+4096+8000+16384+20000 = 48580, so releasing the arena frees
// every buffer.
TEST(Arena, AlignedBuffersAreOwnedAndCounted) {
    const long long allocated = counterValue("/flow/fastalloc/Fast4AlignedBytesAllocated");
    const long long freed = counterValue("/flow/fastalloc/Fast4AlignedBytesFreed");
    {
        Arena a;
        for (uint32_t size : { 100u, 4096u, 8000u, 16384u, 20000u }) {
            // Each buffer must start on a 4096-byte boundary and take writes over its full size.
            auto* buffer = static_cast<uint8_t*>(a.allocate4kAlignedBuffer(size));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u) << size;
            memset(buffer, 3, size);
        }
        EXPECT_EQ(a.getSize(), 128 + 100 + 4096 + 8000 + 16384 + 20000);
    }
    EXPECT_EQ(counterValue("/flow/fastalloc/Fast4AlignedBytesAllocated") - allocated, 48580);
    EXPECT_EQ(counterValue("/flow/fastalloc/Fast4AlignedBytesFreed") - freed, 48580);
}

// Regression: a zero-sized buffer's entry read back as a block reference and was "released" as a block.
TEST(Arena, ZeroSizedAlignedBufferIsReleasedAsABuffer) {
    // A 0-byte request still returns a non-null buffer that counts as 1 byte, plus the 128-byte
    // head.
    Arena a;
    void* buffer = a.allocate4kAlignedBuffer(0);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(a.getSize(), 128 + 1);
}

#if defined(__SANITIZE_ADDRESS__)
// A block reachable only through an entry at an unaligned offset must not be reported as a leak.
TEST(Arena, LeakCheckerFollowsUnalignedEntries) {
    // The 3-byte allocation moves the next entry to an unaligned offset. Once other's handle
    // leaves scope, its block is reachable only through that entry; a zero return means no leak
    // was reported.
    Arena a(1000);
    new (a) uint8_t[3];
    {
        Arena other(1000);
        a.dependsOn(other);
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}

// A small head comes from a size class (mapped memory, not heap); the heap block it keeps alive
// through an entry must not be reported as a leak either.
TEST(Arena, LeakCheckerFollowsEntriesOfSizeClassBlocks) {
    Arena a(100); // a 256-byte block from its size class
    {
        Arena other(1000); // a 2048-byte heap block
        a.dependsOn(other);
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
#endif

// ---------------------------------------------------------------------------------------
// Secure wiping

TEST(Arena, SecureBlocksAreWipedExactlyOverTheirUsedBytes) {
    // The reserves pick the kind of block that serves the allocation: 0 gives tiny, 100 big, 1000
    // a class block and 9000 huge.
    const struct {
        const char* name;
        size_t reserve;
        int bytes;
        long long wiped;
    } cases[] = {
        { "tiny block: used - 6", 0, 10, 10 },
        { "big block: used - 32", 100, 50, 50 },
        { "class block from the keepalive path", 1000, 900, 900 },
        { "huge block", 9000, 9000, 9000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps released memory readable, so the loop below can read the bytes after the arena is
        // gone and check that they are zero.
        keepalive_allocator::ActiveScope keepReleasedMemoryReadable;
        const long long before = counterValue("/flow/arena/bytesWiped");
        uint8_t* bytes;
        {
            Arena a(c.reserve);
            bytes = new (a, IsSecureMem::True) uint8_t[c.bytes];
            memset(bytes, 0xAB, c.bytes);
        }
        // In every case the counter rises by exactly the requested size, so block overhead is
        // never counted as wiped.
        EXPECT_EQ(counterValue("/flow/arena/bytesWiped") - before, c.wiped);
        for (int i = 0; i < c.bytes; i++)
            ASSERT_TRUE(bytes[i] == 0) << i;
    }
}

// The reserve of 100 gives a 128-byte head, so 200 plain bytes need a new head, and the 300 secure
// bytes need another. Only that last head is wiped, which is why the plain bytes keep 0xCD.
TEST(Arena, OnlyTheBlockThatServedASecureAllocationIsWiped) {
    keepalive_allocator::ActiveScope keepReleasedMemoryReadable;
    const long long before = counterValue("/flow/arena/bytesWiped");
    uint8_t* plain;
    {
        Arena a(100);
        plain = new (a) uint8_t[200];
        memset(plain, 0xCD, 200);
        new (a, IsSecureMem::True) uint8_t[300]; // needs a new head
    }
    // The new head holds its entry (16 bytes) and the 300 secure bytes.
    EXPECT_EQ(counterValue("/flow/arena/bytesWiped") - before, 316);
    EXPECT_EQ(plain[0], 0xCD);
}

// ---------------------------------------------------------------------------------------
// Graph walks: long chains and cycles

struct ChainResult {
    // exactSize is the chain's getSize; destroyed is how far the block-destroyed counter moved
    // while the chain was built and released.
    int64_t exactSize = 0;
    long long destroyed = 0;
};

// Each round a fresh arena depends on the chain so far and replaces it. The result is a million
// 128-byte heads ending at the 32-byte tiny block, 1000000*128+32 bytes in all.
void* buildAndReleaseChain(void* arg) {
    auto* result = static_cast<ChainResult*>(arg);
    constexpr int kBlocks = 1000000;
    const long long destroyedBefore = counterValue("/flow/arena/arenaBlocksDestroyed");
    {
        Arena chain;
        new (chain) uint8_t[1]; // a 32-byte tiny block at the far end
        for (int i = 0; i < kBlocks; i++) {
            Arena next;
            next.dependsOn(chain);
            // The move keeps a single handle to the newest head; each older head survives only
            // through the entry in the head after it.
            chain = std::move(next);
        }
        // One exact walk over the whole chain; leaving the scope then releases every block from
        // this one handle.
        result->exactSize = chain.getSize();
    }
    result->destroyed = counterValue("/flow/arena/arenaBlocksDestroyed") - destroyedBefore;
    return nullptr;
}

// Regression: the size walk and the release recursed once per block and overflowed the stack.
TEST(Arena, MillionBlockChainWalksAndFreesOnASmallStack) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The 512 KiB stack bounds how deep the walk and the release may go on this thread.
    pthread_attr_setstacksize(&attr, 512 * 1024);
    ChainResult result;
    pthread_t thread;
    // Stops the test if the thread cannot start, since result would never be filled in.
    GTEST_ASSERT_EQ(pthread_create(&thread, &attr, &buildAndReleaseChain, &result), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result.exactSize, int64_t(1000000) * 128 + 32);
    // At least one block is destroyed per link; GE because the counter is process-wide.
    EXPECT_GE(result.destroyed, 1000000);
}

// Regression: the walks never ended on a cycle. Blocks on a cycle are never released (by design), so
// these two 128-byte blocks stay allocated.
TEST(ArenaBlock, WalksEndOnCycles) {
    Reference<ArenaBlock> x, y;
    // 60 bytes exceed the 58 a tiny block holds, so each block is 128 bytes.
    ArenaBlock::allocate(x, 60);
    ArenaBlock::allocate(y, 60);
    ArenaBlock::dependOn(x, y.getPtr());
    ArenaBlock::dependOn(y, x.getPtr());
    std::set<ArenaBlock*> blocks;
    // Each block is collected once even though the two refer to each other.
    x->getUniqueBlocks(blocks);
    EXPECT_EQ(blocks.size(), 2u);
    std::unordered_set<ArenaBlock*> seen;
    // The seen set makes the walk end, counting 2*128 = 256.
    EXPECT_EQ(x->totalSize(seen), 256);
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker sees these two blocks (the size classes come from the heap in its builds); the leak
    // is the documented fate of a cycle, not a fault.
    __lsan_ignore_object(x.getPtr());
    __lsan_ignore_object(y.getPtr());
#endif
}

TEST(ArenaBlock, DependOnItselfFailsItsAssertionWithoutLeakingACount) {
    Reference<ArenaBlock> x;
    ArenaBlock::allocate(x, 100);
    // A block depending on itself throws, and its count must be back at 1 afterwards.
    expectInternalError([&] { ArenaBlock::dependOn(x, x.getPtr()); });
    EXPECT_EQ(x->debugGetReferenceCount(), 1) << "no count may leak";
}

// ---------------------------------------------------------------------------------------
// StringRef

TEST(StringRef, EqualityAndOrder) {
    const uint8_t a[] = { 'x' }, b[] = { 'y' };
    // Equality compares contents and length, not pointers; order is lexicographic on unsigned
    // bytes, with a prefix sorting first.
    EXPECT_TRUE(StringRef(a, 0) == StringRef(b, 0)) << "empty strings are equal whatever the pointers";
    std::string abc1 = "abc", abc2 = "abc";
    EXPECT_TRUE(StringRef(abc1) == StringRef(abc2));
    EXPECT_FALSE("abc"_sr == "abd"_sr);
    EXPECT_TRUE("ab"_sr < "abc"_sr);
    EXPECT_TRUE("\x01"_sr < "\xff"_sr) << "bytes compare unsigned";
    EXPECT_EQ("abc"_sr.compare("abc"_sr), 0);
    // compare returns 1 when the left side is longer and has the right side as a prefix.
    EXPECT_EQ("abc"_sr.compare("ab"_sr), 1);
    // Hashes match std::hash of a string_view over the same bytes.
    EXPECT_EQ(std::hash<StringRef>()("hello"_sr), std::hash<std::string_view>()("hello"));
}

// Worked: the deep copy copies 5 bytes and withSuffix copies 2+2, so the counter moves by 9.
TEST(StringRef, DeepCopyAndSuffixCopyIntoTheArenaAndCount) {
    Arena arena;
    std::string source = "hello";
    const long long before = counterValue("/flow/arena/stringRefBytesCopied");
    StringRef copy(arena, StringRef(source));
    // Changing the source after the copy shows that the copy owns its bytes.
    source[0] = 'j';
    EXPECT_EQ(copy.toStringView(), "hello");
    StringRef joined = "ab"_sr.withSuffix("cd"_sr, arena);
    EXPECT_EQ(joined.toStringView(), "abcd");
    EXPECT_EQ(counterValue("/flow/arena/stringRefBytesCopied") - before, 5 + 4);

    Arena empty;
    StringRef emptyCopy(empty, StringRef());
    EXPECT_TRUE(emptyCopy.empty());
    EXPECT_EQ(empty.getSize(), 32) << "a zero-length deep copy still makes a tiny block";

    // A negative length is rejected before any bytes are copied.
    expectInternalError([&] { StringRef(arena, StringRef(copy.begin(), -1)); });
}

struct HexCase {
    std::string in;
    int limit;
    std::string out;
};
// With limit -1 every byte is printed, and a non-printable 0x01 gets no character. A limit of 2
// prints two bytes then "...[10]"; a limit of 9 prints the first six and the last three and adds
// the total; a limit equal to the size prints everything.
const HexCase hexCases[] = {
    { "", -1, "" },
    { std::string("ab\x01", 3), -1, "61 (a) 62 (b) 01" },
    { "abcdefghij", 2, "61 (a) 62 (b)...[10]" },
    { "abcdefghij", 9, "61 (a) 62 (b) 63 (c) 64 (d) 65 (e) 66 (f)...68 (h) 69 (i) 6a (j) [10 bytes]" },
    { "abcdefghij", 10, "61 (a) 62 (b) 63 (c) 64 (d) 65 (e) 66 (f) 67 (g) 68 (h) 69 (i) 6a (j)" },
};

TEST(StringRef, HexDumps) {
    for (const auto& c : hexCases) {
        SCOPED_TRACE(c.in + " limit " + std::to_string(c.limit));
        const long long before = counterValue("/flow/arena/stringRefBytesCopied");
        std::string out = StringRef(c.in).toHexString(c.limit);
        EXPECT_EQ(out, c.out);
        // For every limit up to 8, including -1, the copy counter moves by exactly the output
        // length.
        if (c.limit <= 8) {
            EXPECT_EQ(counterValue("/flow/arena/stringRefBytesCopied") - before, (long long)out.size());
        }
    }
    EXPECT_EQ("ab"_sr.toFullHexStringPlain(), "61 62");
    EXPECT_EQ(StringRef().toFullHexStringPlain(), "");
}

struct RangeCase {
    const char* name;
    int start, size; // size -1: substr(start) alone
    bool valid;
};
// A start equal to the size (5) gives the empty tail; anything past the end or negative throws.
const RangeCase rangeCases[] = {
    { "all of it", 0, -1, true },        { "the empty tail", 5, -1, true },
    { "one past the end", 6, -1, false }, { "negative start", -1, -1, false },
    { "whole range", 0, 5, true },       { "empty range at the end", 5, 0, true },
    { "range past the end", 3, 3, false }, { "negative size", 1, -2, false },
    { "start past the end", 6, 0, false }, { "size near INT_MAX", 1, INT_MAX, false },
};

// Regression: a range past the end made a view with a negative length.
TEST(StringRef, RangesPastTheEndAreInternalErrors) {
    const StringRef s = "hello"_sr;
    for (const auto& c : rangeCases) {
        SCOPED_TRACE(c.name);
        const bool whole = c.size == -1;
        // thrownErrorCode gives -1 when nothing is thrown, so the content check inside runs only
        // on valid rows.
        const int code = thrownErrorCode([&] {
            StringRef part = whole ? s.substr(c.start) : s.substr(c.start, c.size);
            EXPECT_EQ(part.toStringView(), std::string_view("hello").substr(c.start, whole ? 5 : c.size));
        });
        EXPECT_EQ(code, c.valid ? -1 : error_code_internal_error);
    }
    EXPECT_EQ(s.removePrefix("he"_sr), "llo"_sr);
    EXPECT_EQ(s.removeSuffix("lo"_sr), "hel"_sr);
    EXPECT_EQ(s.removeSuffix("hello"_sr), ""_sr);
    // A prefix or suffix longer than the string throws instead of making a view with a negative
    // length.
    EXPECT_EQ(thrownErrorCode([&] { s.removePrefix("hello!"_sr); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([&] { s.removeSuffix("hello!"_sr); }), error_code_internal_error);
}

TEST(StringRef, Eat) {
    StringRef s = "a,b,,c"_sr;
    // Each eat returns the bytes before the next separator and consumes that separator too; ",,"
    // yields one empty field, and the last call returns the rest.
    EXPECT_EQ(s.eat(","_sr), "a"_sr);
    EXPECT_EQ(s.eat(","), "b"_sr);
    EXPECT_EQ(s.eat(","_sr), ""_sr);
    EXPECT_EQ(s.eat(","_sr), "c"_sr);
    EXPECT_TRUE(s.empty());
    StringRef t = "key=value;rest"_sr;
    uint8_t sep = 0;
    // eatAny stops at the first of any listed separator and reports it through sep, leaving
    // "value;rest", from which eat(5) takes five bytes.
    EXPECT_EQ(t.eatAny("=;"_sr, &sep), "key"_sr);
    EXPECT_EQ(sep, '=');
    EXPECT_EQ(t.eat(5), "value"_sr);
    // The char-pointer constructor takes the length without the terminator.
    EXPECT_EQ(StringRef("const char").size(), 10);
}

TEST(Standalone, AssignmentFromItsOwnBytesCopiesCorrectly) {
    Standalone<StringRef> s = "hello world"_sr;
    // The new value is a view into s's own arena, so it must be copied before the old arena goes.
    s = s.substr(6);
    EXPECT_EQ(s.toString(), "world");
    Standalone<StringRef> t = s;
    s = "other"_sr;
    EXPECT_EQ(t.toString(), "world");
    // "other" is 5 bytes, so the new arena is one 32-byte tiny block.
    EXPECT_EQ(s.arena().getSize(), 32);
}

// Regression: the old arena was released before the new one was made and filled, so a failed size check
// or copy left the value pointing into freed memory.
TEST(Standalone, FailedAssignmentKeepsTheOldValueAndArena) {
    Standalone<StringRef> s = "kept bytes"_sr;
    // The invalid length throws, and s keeps both its arena and its value.
    EXPECT_EQ(thrownErrorCode([&] { s = StringRef(s.begin(), -1); }), error_code_internal_error);
    EXPECT_FALSE(s.arena().empty());
    EXPECT_EQ(s.toString(), "kept bytes");

    Arena source;
    VectorRef<StringRef> good;
    good.push_back_deep(source, "old"_sr);
    Standalone<VectorRef<StringRef>> v = good;
    VectorRef<StringRef> bad; // its second element cannot be copied
    bad.push_back(source, "new"_sr);
    bad.push_back(source, StringRef(s.begin(), -1));
    // Each element is deep-copied; the second one throws, so v must keep its old single element.
    EXPECT_EQ(thrownErrorCode([&] { v = bad; }), error_code_internal_error);
    GTEST_ASSERT_EQ(v.size(), 1);
    EXPECT_EQ(v[0], "old"_sr);
}

// ---------------------------------------------------------------------------------------
// VectorRef, SmallVectorRef

TEST(VectorRef, GrowthDoublesAndReallocateTakesTheLarger) {
    Arena arena;
    VectorRef<StringRef> v;
    std::vector<int> capacities;
    for (int i = 0; i < 5; i++) {
        v.push_back(arena, "x"_sr);
        capacities.push_back(v.capacity());
    }
    // Capacity doubles only when the vector is full: 1, 2, 4, then still 4, then 8.
    EXPECT_EQ(capacities, (std::vector<int>{ 1, 2, 4, 4, 8 }));
    VectorRef<int> w;
    w.reallocate(arena, 4);
    w.reallocate(arena, 3);
    // Worked: reallocate to 3 on capacity 4 gives 8, the larger of the request and twice the
    // current capacity.
    EXPECT_EQ(w.capacity(), 8);
    for (int x : w)
        EXPECT_EQ(x, 0);
}

TEST(VectorRef, ElementsAreAlignedInUnalignedArenaMemory) {
    Arena arena;
    // The 3-byte allocation leaves the arena's next free byte unaligned; the vector's storage must
    // still be aligned for uint64_t.
    new (arena) uint8_t[3];
    VectorRef<uint64_t> v;
    for (uint64_t i = 0; i < 100; i++)
        v.push_back(arena, i);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.begin()) % alignof(uint64_t), 0u);
    EXPECT_EQ(v[99], 99u);
}

TEST(VectorRef, SizesOfIntMaxOrMoreAreInternalErrors) {
    Arena arena;
    VectorRef<StringRef> v;
    expectInternalError([&] { v.reallocate(arena, 178956971); });
    expectInternalError([&] { v.resize(arena, INT_MAX); });
    VectorRef<StringRef> huge(nullptr, 178956971);
    expectInternalError([&] { VectorRef<StringRef> copy(arena, huge); });
    // None of the three failures allocated, so the arena stays empty; the normal reallocate
    // afterwards shows v is still usable.
    EXPECT_EQ(arena.getSize(), 0);
    v.reallocate(arena, 10);
    EXPECT_EQ(v.capacity(), 10);
}

// Regression: size + count was summed in 32 bits, so a huge count wrapped into a small reallocation.
TEST(VectorRef, HugeAppendCountsCannotWrap) {
    Arena arena;
    const StringRef items[] = { "a"_sr };
    VectorRef<StringRef> v;
    v.push_back(arena, "x"_sr);
    // The count is opaque to the optimiser: with a constant INT_MAX it sees the copy loop read far past
    // `items` on the path where the check would pass, and warns.
    volatile int hugeCount = INT_MAX;
    // 1 + INT_MAX does not fit in an int, so append must throw and leave the size at 1.
    expectInternalError([&] { v.append(arena, items, hugeCount); });
    EXPECT_EQ(v.size(), 1);
    SmallVectorRef<StringRef, 1> small;
    small.push_back(arena, "x"_sr);
    small.push_back(arena, "y"_sr);
    // Two elements already overflow the one inline slot, and the huge append must also fail
    // without changing the size.
    expectInternalError([&] { small.append(arena, items, hugeCount); });
    EXPECT_EQ(small.size(), 2);
}

TEST(VectorRef, BlobVectorsCarryACachedSize) {
    Arena arena;
    VectorRef<int, VecSerStrategy::Blob> v;
    // A blob vector starts with _cached_size at -1, and resize leaves the value set here alone.
    EXPECT_EQ(v._cached_size, -1);
    v._cached_size = 7;
    v.resize(arena, 5);
    EXPECT_EQ(v.size(), 5);
    EXPECT_EQ(v._cached_size, 7);
}

TEST(SmallVectorRef, OverflowBeyondInlineElements) {
    Arena arena;
    SmallVectorRef<StringRef, 1> v;
    const StringRef items[] = { "a"_sr, "b"_sr, "c"_sr };
    // One element goes inline and the other two overflow into the arena, in order.
    v.append(arena, items, 3);
    EXPECT_EQ(v.size(), 3);
    EXPECT_EQ(v[0], "a"_sr);
    EXPECT_EQ(v[2], "c"_sr);
    SmallVectorRef<StringRef, 10> inlineOnly;
    Arena untouched;
    inlineOnly.append(untouched, items, 3);
    // With ten inline slots, three elements need no arena block at all.
    EXPECT_EQ(untouched.getSize(), 0) << "inline elements need no arena memory";
    // A negative count throws.
    expectInternalError([&] { v.append(arena, items, -1); });
}

// ---------------------------------------------------------------------------------------
// Optional

struct Node : ReferenceCounted<Node> {
    int value = 5;
};

TEST(Optional, GetOnEmptyIsAnInternalErrorAndMapsSkipEmptyAndNull) {
    Optional<int> empty;
    expectInternalError([&] { (void)empty.get(); });
    EXPECT_EQ(Optional<int>(3).map([](int x) { return x * 2; }).get(), 6);
    // mapRef yields empty for an empty Optional and also for a present but null Reference.
    Optional<Reference<Node>> nullRef = Reference<Node>();
    EXPECT_FALSE(nullRef.mapRef(&Node::value).present());
    Optional<Reference<Node>> ref = makeReference<Node>();
    EXPECT_EQ(ref.mapRef(&Node::value).get(), 5);
    // An empty Optional hashes like Optional(0).
    EXPECT_EQ(hash_value(Optional<int>()), hash_value(Optional<int>(0)));
    EXPECT_EQ(Optional<int>(4).orDefault(1), 4);
}

TEST(Optional, DeepCopyOfAStandaloneString) {
    Arena arena;
    Optional<StringRef> source = "bytes"_sr;
    Optional<StringRef> copy(arena, source);
    EXPECT_EQ(copy.get(), "bytes"_sr);
    // The deep copy lands in the arena, away from the source bytes.
    EXPECT_NE(copy.get().begin(), source.get().begin());
}

// ---------------------------------------------------------------------------------------
// The registered unit tests

TEST(ArenaRegisteredTests, AllPass) {
    const char* names[] = { "/flow/Arena/Size",          "/flow/Arena/SelfRef",          "/flow/Arena/Secure",
                            "/flow/Arena/VectorRef",     "/flow/Arena/SmallVectorRef",   "/flow/Arena/SmallVectorRef10",
                            "/flow/Arena/DefaultBoostHash", "/flow/Arena/OptionalMap",   "/flow/Arena/OptionalHash",
                            "flow/StringRef/eat",        "/flow/StringRef/ConstCharConstructor" };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const UnitTest* found = nullptr;
        // Linear search of the registered-test list; if a name were registered twice, the last
        // match would win.
        for (const UnitTest* t = g_unittests.tests; t; t = t->next)
            if (std::string(t->name) == name)
                found = t;
        // Stops this test if a name is missing, since found would be null below.
        GTEST_ASSERT_NE(found, nullptr);
        UnitTestParameters params;
        Future<Void> result;
        try {
            result = found->func(params);
        } catch (const Error& e) {
            FAIL() << "threw " << e.code();
        }
        // Every listed test must finish at once, with a ready future that holds no error.
        EXPECT_TRUE(result.isReady());
        EXPECT_FALSE(result.isError());
    }
}

} // namespace
