/*
 * Manages arena memory as a graph of ArenaBlocks: an arena holds a reference to a head block, and
 * each big block keeps a linked list of entries inside its own bytes that point either at blocks
 * it keeps alive or at 4 KiB-aligned buffers it owns. ArenaBlock::create sizes a block through
 * arenaBlockSizing, then either makes it the new head with an entry back to the old head, or hangs
 * a huge block off a head that still has room. Each big block stores an estimate of its graph's
 * total size; entries add to it, and the exact walk in totalSize refreshes it. destroy frees a
 * block and every block it held the last reference to, without recursion. StringRef helpers copy
 * and hex-dump bytes, and the unit tests check sizes, wiping of secure memory, containers and
 * Optional mapping.
 */
#include "flow/Arena.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "flow/FastAlloc.h"
#include "flow/IRandom.h"
#include "flow/Knobs.h"
#include "flow/MemoryTracker.h"
#include "flow/Platform.h"
#include "flow/SimpleCounter.h"
#include "flow/Trace.h"
#include "flow/UnitTest.h"
#include "flow/flow.h"

// Bytes currently held by huge blocks. create adds a block's size once sampling is past;
// destroyLeaf subtracts it for any block above kLargestClass. Relaxed order is enough for a plain
// tally.
std::atomic<int64_t> g_hugeArenaMemory{ 0 };

// Arena memory has no alignment, so pointers stored in it (reference entries, Ref types) may be
// unaligned; the leak checker must still see them.
extern "C" const char* __lsan_default_options() {
    return "use_unaligned=1";
}

namespace {

// Each generated function creates its named counter on first call and returns that same pointer
// afterwards; a function-local static makes the first creation thread-safe.
#define FLOW_ARENA_COUNTER(function, counterName)                                                                     \
    SimpleCounter<long long>* function() {                                                                            \
        static SimpleCounter<long long>* const counter = SimpleCounter<long long>::makeCounter(counterName);          \
        return counter;                                                                                                \
    }

FLOW_ARENA_COUNTER(arenasCreated, "/flow/arena/arenasCreated")
FLOW_ARENA_COUNTER(arenaBytesReserved, "/flow/arena/arenaBytesReserved")
FLOW_ARENA_COUNTER(arenaBlocksCreated, "/flow/arena/arenaBlocksCreated")
FLOW_ARENA_COUNTER(arenaBlocksDestroyed, "/flow/arena/arenaBlocksDestroyed")
FLOW_ARENA_COUNTER(getSizeCalls, "/flow/arena/getSizeCalls")
FLOW_ARENA_COUNTER(totalSizeBlocksExamined, "/flow/arena/totalSizeBlocksExamined")
FLOW_ARENA_COUNTER(bytesWiped, "/flow/arena/bytesWiped")
FLOW_ARENA_COUNTER(stringRefBytesCopied, "/flow/arena/stringRefBytesCopied")
FLOW_ARENA_COUNTER(fast4AlignedBytesAllocated, "/flow/fastalloc/Fast4AlignedBytesAllocated")
FLOW_ARENA_COUNTER(fast4AlignedBytesFreed, "/flow/fastalloc/Fast4AlignedBytesFreed")

#undef FLOW_ARENA_COUNTER

constexpr int64_t kTinyMaxData = ArenaBlock::SMALL - ArenaBlock::TINY_HEADER; // 58
constexpr int64_t kSmallTinyMaxData = 32 - ArenaBlock::TINY_HEADER; // 26
// Non-huge big blocks are rounded up to powers of two from 128; on release, any big block larger
// than this is treated as huge.
constexpr int64_t kLargestClass = 8192;
// Bytes taken by one reference entry that appendEntry writes into a big block.
constexpr int64_t kEntrySize = sizeof(detail::ArenaBlockRef);
// hugeArenaSample takes an int; the largest huge block (INT_MAX - 1 + 48 bytes) is reported as this.
constexpr int64_t kMaxSampledSize = std::numeric_limits<int>::max();

} // namespace

// Unlike the cached counters above, each call asks makeCounter again for both counters.
detail::ArenaAllocationCounters detail::makeArenaAllocationCounters() {
    return { SimpleCounter<long long>::makeCounter("/flow/arena/arenaBlockAllocations"),
             SimpleCounter<long long>::makeCounter("/flow/arena/arenaBlockBytesAllocated") };
}

void detail::countStringRefBytesCopied(int64_t bytes) {
    stringRefBytesCopied()->increment(bytes);
}

// Chooses a block's class and byte size. Tiny blocks are used only for a first block (no next) of
// at most kTinyMaxData bytes: 20 data bytes give 32, 40 give 64. Otherwise the request covers the
// data, the big header and, when there is a next block, room for the entry that will point at it.
// Requests reaching LARGE are huge and taken as they are.
detail::ArenaBlockSizing detail::arenaBlockSizing(int64_t dataSize, bool hasNext, int64_t nextSize) {
    ArenaBlockSizing result;
    if (!hasNext && dataSize <= kTinyMaxData) {
        result.tiny = true;
        result.size = dataSize <= kSmallTinyMaxData ? 32 : 64;
        return result;
    }
    const int64_t request = dataSize + ArenaBlock::BIG_HEADER + (hasNext ? kEntrySize : 0);
    if (request >= ArenaBlock::LARGE) {
        result.huge = true;
        result.size = request;
        return result;
    }
    // The growth target is 8192 for requests under 2049 bytes and four times the request above
    // that. It is capped at twice the next block's size, or at zero without one, so a first block
    // gets exactly its request. With a 1024-byte next block and a 500-byte request the target is
    // min(8192, 2048) = 2048, and the block is 2048 bytes.
    int64_t target = request >= 2049 ? 4 * request : kLargestClass;
    target = std::min(target, hasNext ? 2 * nextSize : 0);
    if (request < target) {
        result.size = target;
        // Only a target built from a request of 2049 or more can pass 8192. For example, 3000
        // bytes with a 16384-byte next block gives min(12000, 32768) = 12000: a huge block that
        // skips the rounding below.
        result.huge = target > kLargestClass;
    } else {
        result.size = request;
    }
    // Rounds up to the next power of two from 128: a size of 300 becomes 512, and 128 stays 128.
    if (!result.huge) {
        int64_t sizeClass = 128;
        while (sizeClass < result.size)
            sizeClass *= 2;
        result.size = sizeClass;
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// 4 KiB-aligned buffers

void* allocateFast4kAligned(uint32_t size) {
    // Bytes are counted by the requested size. freeFast4kAligned must get that same size, since
    // the size alone picks the allocator.
    fast4AlignedBytesAllocated()->increment(size);
    if (size <= 4096)
        return FastAllocator<4096>::allocate();
    if (size <= 8192)
        return FastAllocator<8192>::allocate();
    if (size <= 16384)
        return FastAllocator<16384>::allocate();
    // aligned_alloc wants a multiple of the alignment.
    const size_t rounded = (static_cast<size_t>(size) + 4095) & ~static_cast<size_t>(4095);
    // For 20000 bytes the rounding gives 20480, five pages.
    void* buffer = aligned_alloc(4096, rounded);
    // A failed allocation goes to platform::outOfMemory instead of returning null.
    if (buffer == nullptr)
        platform::outOfMemory();
    return buffer;
}

// The size must match the one passed to allocateFast4kAligned, because it alone decides which
// allocator takes the buffer back. Buffers above 16384 bytes go to free, which pairs with
// aligned_alloc.
void freeFast4kAligned(uint32_t size, void* buffer) {
    fast4AlignedBytesFreed()->increment(size);
    if (size <= 4096)
        return FastAllocator<4096>::release(buffer);
    if (size <= 8192)
        return FastAllocator<8192>::release(buffer);
    if (size <= 16384)
        return FastAllocator<16384>::release(buffer);
    free(buffer);
}

// ---------------------------------------------------------------------------------------
// ArenaBlock

detail::ArenaBlockRef ArenaBlock::readEntry(int offset) const {
    detail::ArenaBlockRef entry;
    // Entries may sit at unaligned offsets, so they are copied out byte-wise rather than read
    // through a cast pointer.
    memcpy(&entry, reinterpret_cast<const uint8_t*>(this) + offset, sizeof(entry));
    return entry;
}

// The caller has checked that 16 bytes are free.
void ArenaBlock::appendEntry(void* pointer, uint32_t bufferSize) {
    // Entries form a singly linked list inside the block. Each new entry links to the previous
    // first offset and becomes the new first, so walks see the newest entry first. Offset 0 ends
    // the list; no entry can sit there because bigUsed starts at BIG_HEADER.
    const detail::ArenaBlockRef entry{ pointer, bufferSize, referenceListOffset };
    memcpy(reinterpret_cast<uint8_t*>(this) + bigUsed, &entry, sizeof(entry));
    referenceListOffset = static_cast<int32_t>(bigUsed);
    bigUsed += kEntrySize;
}

void ArenaBlock::makeReference(ArenaBlock* next) {
    // A bufferSize of 0 marks the entry as a block reference. The caller supplies the reference
    // count that the entry holds.
    appendEntry(next, 0);
    // Folding the other block's estimate into this one keeps the fast getSize estimate covering
    // the newly reachable graph.
    addToEstimate(static_cast<uint64_t>(next->estimatedTotalSize()));
}

void* ArenaBlock::make4kAlignedBuffer(uint32_t size) {
    // A zero size would read back as a block entry; a one-byte buffer is the same allocation.
    const uint32_t bufferSize = std::max<uint32_t>(size, 1);
    void* buffer = allocateFast4kAligned(bufferSize);
    appendEntry(buffer, bufferSize);
    addToEstimate(bufferSize);
    return buffer;
}

// Builds an empty big block. Sizes up to 256 come from the fixed 128- and 256-byte allocators,
// matching the release branches in destroyLeaf.
ArenaBlock* ArenaBlock::createBig(int64_t size, bool huge) {
    void* memory;
    if (size <= 128)
        memory = FastAllocator<128>::allocate();
    else if (size <= 256)
        memory = FastAllocator<256>::allocate();
    else
        memory = allocateAndMaybeKeepalive(static_cast<size_t>(size));
    ArenaBlock* block = new (memory) ArenaBlock;
    block->secure = 0;
    // Tiny blocks use a tinySize of 32 or 64. Big blocks get a fixed 127 in both tiny fields and
    // keep their real sizes in bigSize and bigUsed.
    block->tinySize = 127;
    block->tinyUsed = 127;
    block->bigSize = static_cast<uint32_t>(size);
    // Data starts right after the header, and a referenceListOffset of 0 means the entry list is
    // empty.
    block->bigUsed = BIG_HEADER;
    block->referenceListOffset = 0;
    // The estimate starts as the block's own bytes; entries added later raise it.
    block->storeEstimate(static_cast<uint64_t>(size));
    // create passes huge blocks to the memory tracker only after sampling succeeds, so a throwing
    // sample leaves nothing tracked.
    if (size > 256 && !huge)
        memTrackerOnAlloc(block, static_cast<size_t>(size));
    return block;
}

// Makes a block that can hold dataSize bytes and returns it. Tiny and ordinary blocks become the
// new head in `next`; a huge block may instead be attached to the existing head, which then stays
// in `next`.
ArenaBlock* ArenaBlock::create(int dataSize, Reference<ArenaBlock>& next) {
    arenaBlocksCreated()->increment(1);
    ArenaBlock* head = next.getPtr();
    const detail::ArenaBlockSizing sizing =
        detail::arenaBlockSizing(dataSize, head != nullptr, head ? head->size() : 0);

    // Tiny is only chosen when there is no head (see arenaBlockSizing), so no entry to an old head
    // is needed, and tiny blocks hold no entries.
    if (sizing.tiny) {
        void* memory = sizing.size == 32 ? FastAllocator<32>::allocate() : FastAllocator<64>::allocate();
        ArenaBlock* block = new (memory) ArenaBlock;
        block->secure = 0;
        block->tinySize = static_cast<uint8_t>(sizing.size);
        block->tinyUsed = TINY_HEADER;
        next = Reference<ArenaBlock>(block);
        return block;
    }

    ArenaBlock* block = createBig(sizing.size, sizing.huge);
    if (sizing.huge) {
        // Huge blocks are sampled with probability size / HUGE_ARENA_LOGGING_BYTES. Sampling is
        // skipped when knobs are not loaded or allocation tracing is disabled.
        if (FLOW_KNOBS && g_allocation_tracing_disabled == 0 &&
            nondeterministicRandom()->random01() < sizing.size / FLOW_KNOBS->HUGE_ARENA_LOGGING_BYTES) {
            try {
                detail::AllocationTracingPause pause;
                hugeArenaSample(static_cast<int>(std::min(sizing.size, kMaxSampledSize)));
            } catch (...) {
                // At this point the block is neither counted in g_hugeArenaMemory nor tracked, so
                // freeing it undoes everything done so far.
                freeOrMaybeKeepalive(block);
                throw;
            }
        }
        g_hugeArenaMemory.fetch_add(sizing.size, std::memory_order_relaxed);
        memTrackerOnAlloc(block, static_cast<size_t>(sizing.size));

        // Hang it off the head when the head keeps at least as much free room as the huge block would
        // have left: the head then stays the better place for later small allocations.
        if (head && !head->isTiny() && head->unused() >= sizing.size - dataSize) {
            // The head's entry now owns the huge block, and `next` still names the head. Example:
            // a 20000-byte huge block for 19950 data bytes would leave 50 free, so a head with 50
            // or more unused bytes takes it.
            head->makeReference(block);
            return block;
        }
    }

    if (head) {
        // The old head's estimate is read before the entry takes over its count. Adding it makes
        // the new head's estimate cover the whole previous graph.
        const int64_t oldEstimate = head->estimatedTotalSize();
        // The count `next` held on the old head passes to this entry.
        block->appendEntry(next.extractPtr(), 0);
        block->addToEstimate(static_cast<uint64_t>(oldEstimate));
    }
    next = Reference<ArenaBlock>(block);
    return block;
}

// Returns the head when it is a big block with room for one entry. Otherwise it creates a SMALL
// block whose own entry links to the old head, which leaves room for the caller's entry.
ArenaBlock* ArenaBlock::blockWithRoomForEntry(Reference<ArenaBlock>& self) {
    ArenaBlock* head = self.getPtr();
    if (!head || head->isTiny() || head->unused() < kEntrySize)
        return create(SMALL, self);
    return head;
}

void ArenaBlock::dependOn(Reference<ArenaBlock>& self, ArenaBlock* other) {
    ArenaBlock* head = self.getPtr();
    const bool needNewBlock = !head || head->isTiny() || head->unused() < kEntrySize;
    if (!needNewBlock) {
        ASSERT(self->getData() != other->getData());
        // A block keeping itself alive would never be released; with the assertion silenced the
        // request is dropped instead.
        if (head == other)
            return;
    }
    // Counted only once the entry is certain to be written, so a failed block creation leaks nothing.
    ArenaBlock* block = blockWithRoomForEntry(self);
    other->addref();
    // The addref above is the count this entry holds; destroy drops it.
    block->makeReference(other);
}

void* ArenaBlock::dependOn4kAlignedBuffer(Reference<ArenaBlock>& self, uint32_t size) {
    // The buffer is owned by an entry in the head block and is freed by destroy when that block
    // goes.
    return blockWithRoomForEntry(self)->make4kAlignedBuffer(size);
}

// Zeros the data bytes handed out so far, excluding the header. A block with nothing allocated is
// left as it is.
void ArenaBlock::wipeUsed() {
    const int64_t header = isTiny() ? TINY_HEADER : BIG_HEADER;
    const int64_t length = used() - header;
    if (length <= 0)
        return;
    // volatile-free zeroing is enough: the memory is handed back to an allocator right after, which
    // the compiler cannot see through.
    memset(reinterpret_cast<uint8_t*>(this) + header, 0, static_cast<size_t>(length));
    bytesWiped()->increment(length);
}

// Frees one block's own memory without looking at its entries. The branches mirror the allocators
// chosen in create and createBig, so bigSize and tinySize must still hold their creation values.
void ArenaBlock::destroyLeaf() {
    if (isSecure())
        wipeUsed();
    if (isTiny()) {
        if (tinySize == 32)
            FastAllocator<32>::release(this);
        else
            FastAllocator<64>::release(this);
        return;
    }
    if (bigSize <= 128) {
        FastAllocator<128>::release(this);
    } else if (bigSize <= 256) {
        FastAllocator<256>::release(this);
    } else if (bigSize <= kLargestClass) {
        memTrackerOnFree(this);
        freeOrMaybeKeepalive(this);
    } else {
        // Any block over kLargestClass is treated as huge here and leaves the huge-memory total.
        g_hugeArenaMemory.fetch_sub(bigSize, std::memory_order_relaxed);
        memTrackerOnFree(this);
        freeOrMaybeKeepalive(this);
    }
}

// Releases this block and, iteratively, each block whose last reference was held by a visited
// entry, plus every 4 KiB buffer those entries own.
void ArenaBlock::destroy() {
    // The work list grows into a temporary arena; a chain of blocks never needs more than one slot,
    // so releasing that arena in turn stays shallow.
    Arena scratch;
    ArenaBlock* firstSlot = this;
    ArenaBlock** list = &firstSlot;
    int64_t capacity = 1;
    int64_t count = 1;
    while (count > 0) {
        // The work list is a LIFO stack. Its first slot is a local, so a block with at most one
        // child to queue never touches the scratch arena.
        ArenaBlock* block = list[--count];
        if (!block->isTiny()) {
            for (int offset = block->referenceListOffset; offset != 0;) {
                const detail::ArenaBlockRef entry = block->readEntry(offset);
                offset = entry.nextEntryOffset;
                if (entry.bufferSize != 0) {
                    freeFast4kAligned(entry.bufferSize, entry.pointer);
                    continue;
                }
                ArenaBlock* referenced = static_cast<ArenaBlock*>(entry.pointer);
                // Only an entry that held the last count queues its block; for the rest, the block
                // just loses one reference.
                if (!referenced->delref_no_destroy())
                    continue;
                if (count == capacity) {
                    // Doubles the list into the scratch arena, where the old copy stays until
                    // destroy returns: capacity goes 1, 2, 4, 8.
                    const int64_t newCapacity = std::max(2 * capacity, count + 1);
                    ArenaBlock** grown = static_cast<ArenaBlock**>(
                        scratch.allocateAligned(static_cast<size_t>(newCapacity) * sizeof(ArenaBlock*),
                                                alignof(ArenaBlock*)));
                    memcpy(static_cast<void*>(grown), list, static_cast<size_t>(count) * sizeof(ArenaBlock*));
                    list = grown;
                    capacity = newCapacity;
                }
                list[count++] = referenced;
            }
        }
        // The entries are read before the block is freed, because they live inside its memory.
        block->destroyLeaf();
        arenaBlocksDestroyed()->increment(1);
    }
}

// Returns the exact byte total of the graph reachable from this block, counting each block once
// through `blocks`, and stores each visited big block's subtotal as its estimate. Example: a
// 1024-byte block with a 4096-byte buffer entry and a fresh 512-byte child stores 512 in the child
// and 5632 in itself. A tiny block returns its size without storing anything.
int64_t ArenaBlock::totalSize(std::unordered_set<ArenaBlock*>& blocks) {
    if (isTiny())
        return tinySize;
    // An explicit stack in place of recursion: graphs may be a million blocks deep. Each frame sums its
    // block's own size and what its entries add, and stores the sum as the block's refreshed estimate.
    struct Frame {
        ArenaBlock* block;
        int nextOffset;
        int64_t total;
    };
    blocks.insert(this);
    std::vector<Frame> stack;
    stack.push_back({ this, referenceListOffset, static_cast<int64_t>(bigSize) });
    int64_t result = 0;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.nextOffset == 0) {
            frame.block->storeEstimate(static_cast<uint64_t>(frame.total));
            const int64_t total = frame.total;
            stack.pop_back();
            if (stack.empty())
                result = total;
            else
                stack.back().total += total;
            continue;
        }
        const detail::ArenaBlockRef entry = frame.block->readEntry(frame.nextOffset);
        frame.nextOffset = entry.nextEntryOffset;
        totalSizeBlocksExamined()->increment(1);
        if (entry.bufferSize != 0) {
            frame.total += entry.bufferSize;
            continue;
        }
        ArenaBlock* referenced = static_cast<ArenaBlock*>(entry.pointer);
        // A block already met, through sharing or a cycle, adds nothing to this frame, so its
        // bytes count once in the total.
        if (!blocks.insert(referenced).second)
            continue;
        // Tiny blocks have no entries, so their size is added directly without a frame.
        if (referenced->isTiny())
            frame.total += referenced->tinySize;
        else
            stack.push_back({ referenced, referenced->referenceListOffset, static_cast<int64_t>(referenced->bigSize) });
    }
    return result;
}

// Collects every block reachable from this one, depth first, with a visited set so that shared
// blocks and cycles end the walk. Only block entries are followed; buffers are skipped.
void ArenaBlock::getUniqueBlocks(std::set<ArenaBlock*>& blocks) {
    std::unordered_set<ArenaBlock*> visited;
    std::vector<ArenaBlock*> pending{ this };
    while (!pending.empty()) {
        ArenaBlock* block = pending.back();
        pending.pop_back();
        if (!visited.insert(block).second)
            continue;
        blocks.insert(block);
        if (block->isTiny())
            continue;
        for (int offset = block->referenceListOffset; offset != 0;) {
            const detail::ArenaBlockRef entry = block->readEntry(offset);
            offset = entry.nextEntryOffset;
            if (entry.bufferSize == 0)
                pending.push_back(static_cast<ArenaBlock*>(entry.pointer));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Arena

void Arena::countCreated() {
    arenasCreated()->increment(1);
}

// A non-zero reservation creates the first block right away, sized for that many data bytes. With
// no head yet, it is tiny for up to kTinyMaxData bytes.
Arena::Arena(size_t reservedSize) {
    ASSERT_ALWAYS(reservedSize < std::numeric_limits<int>::max());
    arenasCreated()->increment(1);
    if (reservedSize > 0) {
        ArenaBlock::create(static_cast<int>(reservedSize), impl);
        arenaBytesReserved()->increment(static_cast<long long>(reservedSize));
    }
}

// An empty other arena adds nothing, and an arena sharing this head is skipped, since the head
// would then reference itself.
void Arena::dependsOn(const Arena& other) {
    if (other.impl.getPtr() && other.impl.getPtr() != impl.getPtr())
        ArenaBlock::dependOn(impl, other.impl.getPtr());
}

void* Arena::allocate4kAlignedBuffer(uint32_t size) {
    return ArenaBlock::dependOn4kAlignedBuffer(impl, size);
}

// The fast path returns the head's stored estimate, which can miss entries added deeper in the
// graph. The exact path walks the whole graph and refreshes the estimates it visits. An arena with
// no block reports 0.
int64_t Arena::getSize(FastInaccurateEstimate fastInaccurateEstimate) const {
    if (!impl.getPtr())
        return 0;
    getSizeCalls()->increment(1);
    if (fastInaccurateEstimate)
        return impl->estimatedTotalSize();
    std::unordered_set<ArenaBlock*> blocks;
    return impl->totalSize(blocks);
}

// True only when the head has at least `size` unused bytes and `address` is exactly where its next
// allocation would begin, so the bytes at `address` can be claimed from the head in place.
bool Arena::hasFree(size_t size, const void* address) {
    ArenaBlock* head = impl.getPtr();
    return head && static_cast<size_t>(head->unused()) >= size && address == head->getNextData();
}

void* Arena::allocateAligned(size_t bytes, size_t alignment) {
    // The alignment must be a power of two no larger than 4096, and bytes plus the worst-case
    // padding must fit in an int.
    ASSERT_ALWAYS(alignment > 0 && (alignment & (alignment - 1)) == 0 && alignment <= 4096);
    ASSERT_ALWAYS(bytes < std::numeric_limits<int>::max());
    const size_t size = bytes + alignment - 1;
    ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
    // An alignment of 1 needs no padding.
    if (alignment <= 1)
        return ArenaBlock::allocate(impl, static_cast<int>(bytes));
    const uintptr_t mask = alignment - 1;
    if (ArenaBlock* head = impl.getPtr()) {
        // Pads up to the next multiple. With free data at an address ending in 5 and alignment 8,
        // the mask 7 gives (8 - 5) & 7 = 3; an already aligned address gives (8 - 0) & 7 = 0.
        const size_t padding = (alignment - (reinterpret_cast<uintptr_t>(head->getNextData()) & mask)) & mask;
        // The padding is allocated together with the bytes and skipped in the returned pointer.
        if (static_cast<size_t>(head->unused()) >= bytes + padding)
            return static_cast<uint8_t*>(ArenaBlock::allocate(impl, static_cast<int>(bytes + padding))) + padding;
    }
    // A new block: reserve the worst-case padding, since where its data starts is not known yet.
    const uintptr_t raw = reinterpret_cast<uintptr_t>(ArenaBlock::allocate(impl, static_cast<int>(size)));
    // Rounds up within the reserved bytes. A raw address ending in 1 with alignment 16 moves 15
    // bytes, which is still inside bytes + 15.
    return reinterpret_cast<void*>((raw + mask) & ~mask);
}

// ---------------------------------------------------------------------------------------
// StringRef

std::string StringRef::toString() const {
    // Counts the bytes copied into the new std::string.
    stringRefBytesCopied()->increment(length);
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

// Copies this string and the suffix into one new arena buffer. The lengths are summed as 32-bit
// unsigned values in size_t, so no int overflow happens before the size check.
StringRef StringRef::withSuffix(const StringRef& suffix, Arena& arena) const {
    const size_t size = static_cast<size_t>(static_cast<uint32_t>(length)) + static_cast<uint32_t>(suffix.length);
    ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
    uint8_t* bytes = new (arena) uint8_t[size];
    stringRefBytesCopied()->increment(static_cast<long long>(size));
    // Empty parts skip memcpy, so their data pointer is never passed to it.
    if (length > 0)
        memcpy(bytes, data, static_cast<size_t>(length));
    if (suffix.length > 0)
        memcpy(bytes + length, suffix.data, static_cast<size_t>(suffix.length));
    return StringRef(bytes, static_cast<int>(size));
}

namespace {
// "%02x (%c) " for alphanumeric bytes, "%02x " for the rest, without the final blank.
std::string fullHexDump(StringRef s, bool counted = true) {
    std::string result;
    // Seven characters, "xx (c) ", is the longest form per byte.
    result.reserve(static_cast<size_t>(s.size()) * 7);
    char buffer[16];
    for (uint8_t b : s) {
        if (isalnum(b))
            snprintf(buffer, sizeof(buffer), "%02x (%c) ", b, b);
        else
            snprintf(buffer, sizeof(buffer), "%02x ", b);
        result += buffer;
    }
    if (!result.empty())
        result.pop_back();
    // Callers that count the combined text themselves turn this off.
    if (counted)
        stringRefBytesCopied()->increment(static_cast<long long>(result.size()));
    return result;
}
} // namespace

// A limit below zero, or one covering the whole string, dumps everything. Up to 8, it shows the
// first `limit` bytes and then the length. Above 8, it keeps about two thirds from the front and
// one third from the end: limit 12 on 100 bytes gives k = 4, so the first 8 bytes, "...", the last
// 4 bytes and " [100 bytes]".
std::string StringRef::toHexString(int limit) const {
    if (limit < 0 || limit >= length)
        return fullHexDump(*this);
    if (limit <= 8) {
        // The short form counts its whole text once.
        std::string result = fullHexDump(substr(0, limit), false) + format("...[%d]", length);
        stringRefBytesCopied()->increment(static_cast<long long>(result.size()));
        return result;
    }
    const int k = limit / 3;
    // Only the two dumps are counted here, not the "..." or the length text.
    return fullHexDump(substr(0, limit - k)) + "..." + fullHexDump(substr(length - k)) + format(" [%d bytes]", length);
}

// Dumps every byte as "xx " with no characters shown, three characters per byte, with the last
// blank dropped.
std::string StringRef::toFullHexStringPlain() const {
    std::string result;
    result.reserve(static_cast<size_t>(length) * 3);
    char buffer[8];
    for (uint8_t b : *this) {
        snprintf(buffer, sizeof(buffer), "%02x ", b);
        result += buffer;
    }
    if (!result.empty())
        result.pop_back();
    stringRefBytesCopied()->increment(static_cast<long long>(result.size()));
    return result;
}

// ---------------------------------------------------------------------------------------
// Unit tests

namespace {

// Fills `length` random bytes allocated in the given arena.
StringRef makeString(int length, Arena& arena) {
    uint8_t* bytes = new (arena) uint8_t[length];
    for (int i = 0; i < length; i++)
        bytes[i] = static_cast<uint8_t>(deterministicRandom()->randomInt(0, 256));
    return StringRef(bytes, length);
}

// The returned Standalone owns the arena that holds its bytes.
Standalone<StringRef> makeString(int length) {
    Standalone<StringRef> s;
    static_cast<StringRef&>(s) = makeString(length, s.arena());
    return s;
}

// The estimate must be read first: the exact walk refreshes it.
void checkSizesAgree(const Arena& arena) {
    int64_t fastSize = arena.getSize(FastInaccurateEstimate::True);
    int64_t slowSize = arena.getSize();
    ASSERT_EQ(fastSize, slowSize);
}

} // namespace

// Checks that the fast estimate matches the exact size as the head changes, and shows the case
// where an entry added to a block deep in the graph leaves the outer estimate short.
TEST_CASE("/flow/Arena/Size") {
    Arena a;
    makeString(40, a);
    checkSizesAgree(a);
    makeString(700, a);
    checkSizesAgree(a);

    // b's head is a big block with room for more entries.
    Arena b = a;
    makeString(1000, a);
    checkSizesAgree(a);
    // c's head has no room left for an entry.
    Arena c = a;
    makeString(1000, a);
    checkSizesAgree(a);
    makeString(1000, a);
    checkSizesAgree(a);

    Standalone<StringRef> s = makeString(500);
    a.dependsOn(s.arena());
    checkSizesAgree(a);
    Standalone<StringRef> s2 = makeString(500);
    a.dependsOn(s2.arena());
    checkSizesAgree(a);

    // The entry lands in b's head, deep inside a's graph, which a's estimate does not see.
    Standalone<StringRef> s3 = makeString(100);
    b.dependsOn(s3.arena());
    checkSizesAgree(b);
    int64_t fastSize = a.getSize(FastInaccurateEstimate::True);
    int64_t slowSize = a.getSize();
    ASSERT_LT(fastSize, slowSize);
    checkSizesAgree(a);

    // c needs a new head for the entry, outside a's graph: a stays accurate.
    Standalone<StringRef> s4 = makeString(100);
    c.dependsOn(s4.arena());
    checkSizesAgree(c);
    checkSizesAgree(a);
    return Void();
}

TEST_CASE("/flow/Arena/SelfRef") {
    // Assigning a fresh arena drops the only reference to the one holding the reserved 4096-byte
    // block.
    Arena a(4096);
    a = Arena();
    return Void();
}

// Fills secure allocations of many sizes with non-zero bytes, drops the arena, then reads the
// released memory, which the keepalive scope keeps readable, to check that every byte was wiped.
TEST_CASE("/flow/Arena/Secure") {
    detail::AllocationTracingPause noTracing;
    // The sizes are 1, each power of two up to 16384, and a random size between each power and its
    // double, so many block sizes are reached.
    std::vector<int> sizes{ 1 };
    for (int p = 2; p <= 16384; p *= 2) {
        sizes.push_back(p);
        sizes.push_back(deterministicRandom()->randomInt(p + 1, 2 * p));
    }
    for (int iter = 1; iter <= 100; iter++) {
        keepalive_allocator::ActiveScope keepReleasedMemoryReadable;
        std::vector<std::pair<const uint8_t*, int>> allocations;
        {
            Arena arena;
            const int count = deterministicRandom()->randomInt(1, 80);
            for (int i = 0; i < count; i++) {
                const int size = sizes[deterministicRandom()->randomInt(0, static_cast<int>(sizes.size()))];
                uint8_t* bytes = new (arena, IsSecureMem::True) uint8_t[size];
                for (int j = 0; j < size; j++)
                    bytes[j] = static_cast<uint8_t>(deterministicRandom()->randomInt(1, 256));
                allocations.emplace_back(bytes, size);
            }
        }
        for (const auto& [bytes, size] : allocations) {
            for (int offset = 0; offset < size; offset++) {
                if (bytes[offset] != 0) {
                    fmt::print("Non-zero byte found at iter {} size {} offset {}\n", iter, size, offset);
                    ASSERT(false);
                }
            }
        }
    }
    return Void();
}

namespace {

// The five-round check shared by VectorRef and SmallVectorRef.
template <class Vec>
void checkVectorRounds() {
    // Each of the five rounds builds a vector with a random number of strings and checks a
    // different access path: range-for, iterator arithmetic, reverse iteration, append and deep
    // copy.
    for (int round = 0; round < 5; round++) {
        Arena arena;
        Vec xs;
        const int size = deterministicRandom()->randomInt(0, 100);
        for (int i = 0; i < size; i++)
            xs.push_back_deep(arena, StringRef(std::to_string(i)));
        ASSERT(xs.size() == size);
        switch (round) {
        case 0: {
            int i = 0;
            for (const auto& x : xs)
                ASSERT(x == StringRef(std::to_string(i++)));
            ASSERT(i == size);
            break;
        }
        case 1: {
            int i = 0;
            auto iter = xs.begin();
            if (size > 0)
                ASSERT(*iter++ == StringRef(std::to_string(i++)));
            if (size > 2) {
                ASSERT(*++iter == StringRef(std::to_string(++i)));
                ASSERT(*iter == StringRef(std::to_string(i)));
                iter += 0;
                ASSERT(*(xs.begin() + i) == StringRef(std::to_string(i)));
                ASSERT(iter - xs.begin() == i);
            }
            break;
        }
        case 2: {
            int i = size - 1;
            for (auto iter = xs.rbegin(); iter != xs.rend(); ++iter)
                ASSERT(*iter == StringRef(std::to_string(i--)));
            ASSERT(i == -1);
            break;
        }
        case 3: {
            Vec ys;
            ys.append(arena, xs.begin(), xs.size());
            ASSERT(xs.size() == ys.size());
            ASSERT(std::equal(xs.begin(), xs.end(), ys.begin()));
            break;
        }
        case 4: {
            Arena copyArena;
            // The copy must own its strings, because the source arena and vector are dropped
            // before ys is read.
            Vec ys(copyArena, xs);
            arena = Arena();
            xs = Vec();
            int i = 0;
            for (const auto& y : ys)
                ASSERT(y == StringRef(std::to_string(i++)));
            ASSERT(i == size);
            break;
        }
        }
    }
}

} // namespace

TEST_CASE("/flow/Arena/VectorRef") {
    checkVectorRounds<VectorRef<StringRef>>();
    return Void();
}

TEST_CASE("/flow/Arena/SmallVectorRef") {
    checkVectorRounds<SmallVectorRef<StringRef, 1>>();
    return Void();
}

TEST_CASE("/flow/Arena/SmallVectorRef10") {
    checkVectorRounds<SmallVectorRef<StringRef, 10>>();
    return Void();
}

// Equal keys must hash equal, and the != checks expect these particular distinct keys to hash
// apart.
TEST_CASE("/flow/Arena/DefaultBoostHash") {
    using Key = std::pair<Optional<int>, StringRef>;
    boost::hash<Key> hashFunc;
    Key a{ Optional<int>(), "foo"_sr };
    Key b{ Optional<int>(), "foo"_sr };
    Key c{ Optional<int>(), "bar"_sr };
    Key d{ Optional<int>(1), "foo"_sr };
    Key e{ Optional<int>(1), "foo"_sr };
    ASSERT(hashFunc(a) == hashFunc(b));
    ASSERT(hashFunc(a) != hashFunc(c));
    ASSERT(hashFunc(a) != hashFunc(d));
    ASSERT(hashFunc(d) == hashFunc(e));
    ASSERT(hashFunc(a) == hashFunc(a));
    ASSERT(hashFunc(d) == hashFunc(d));
    return Void();
}

namespace {

// Exposes the same string as a field, a getter, a callable target and an offset method, so each
// map form can be exercised.
struct OptionalMapSubject : ReferenceCounted<OptionalMapSubject> {
    std::string member;
    Optional<std::string> optionalMember;

    std::string getMember() const { return member; }
    Optional<std::string> getOptionalMember() const { return optionalMember; }
    std::string memberFrom(int offset) const { return member.substr(offset); }
    Optional<std::string> optionalMemberFrom(int offset) const {
        return optionalMember.map([offset](const std::string& s) { return s.substr(offset); });
    }
};

// One map result, with whether it should be present and whether it came from an offset-5 form.
struct ExpectedResult {
    Optional<std::string> result;
    bool expectPresent;
    bool isLast;
};

void checkOptionalMapResults(const std::vector<ExpectedResult>& results, const char* name) {
    for (size_t i = 0; i < results.size(); i++) {
        const ExpectedResult& r = results[i];
        if (!r.expectPresent) {
            if (r.result.present()) {
                fmt::print("Unexpected result {} at index {} in {}\n", r.result.get(), i, name);
                ASSERT(false);
            }
            continue;
        }
        // The offset forms drop five characters, so "test_string" becomes "string".
        const std::string expected = r.isLast ? std::string("test_string").substr(5) : "test_string";
        if (!r.result.present()) {
            fmt::print("Missing result {} at index {} in {}\n", expected, i, name);
            ASSERT(false);
        }
        if (r.result.get() != expected) {
            fmt::print("Incorrect result {} at index {} in {}: expected {}\n", r.result.get(), i, name, expected);
            ASSERT(false);
        }
    }
}

} // namespace

// Kind 0 is absent, 1 is present with an empty optionalMember, and 2 is fully present. map results
// follow the presence of the value, while flatMap results also need kind 2.
TEST_CASE("/flow/Arena/OptionalMap") {
    OptionalMapSubject withEmptyOptionals;
    withEmptyOptionals.member = "test_string";
    OptionalMapSubject full;
    full.member = "test_string";
    full.optionalMember = std::string("test_string");

    std::vector<ExpectedResult> nonRefMap, nonRefFlatMap, refMap, refFlatMap;
    auto byCallable = [](const OptionalMapSubject& s) { return s.member; };
    auto optionalByCallable = [](const OptionalMapSubject& s) { return s.optionalMember; };

    const std::vector<std::pair<Optional<OptionalMapSubject>, int>> values{
        { Optional<OptionalMapSubject>(), 0 }, { withEmptyOptionals, 1 }, { full, 2 }
    };
    for (const auto& [value, kind] : values) {
        const bool present = kind != 0;
        const bool optionalPresent = kind == 2;
        nonRefMap.push_back({ value.map(&OptionalMapSubject::member), present, false });
        nonRefMap.push_back({ value.map(&OptionalMapSubject::getMember), present, false });
        nonRefMap.push_back({ value.map(byCallable), present, false });
        nonRefMap.push_back({ value.map(&OptionalMapSubject::memberFrom, 5), present, true });
        nonRefFlatMap.push_back({ value.flatMap(&OptionalMapSubject::optionalMember), optionalPresent, false });
        nonRefFlatMap.push_back({ value.flatMap(&OptionalMapSubject::getOptionalMember), optionalPresent, false });
        nonRefFlatMap.push_back({ value.flatMap(optionalByCallable), optionalPresent, false });
        nonRefFlatMap.push_back({ value.flatMap(&OptionalMapSubject::optionalMemberFrom, 5), optionalPresent, true });
    }

    auto emptyRef = makeReference<OptionalMapSubject>(withEmptyOptionals);
    auto fullRef = makeReference<OptionalMapSubject>(full);
    // A null Reference or null pointer inside a present Optional is expected to map to absent,
    // just like an empty Optional.
    const std::vector<std::pair<Optional<Reference<OptionalMapSubject>>, int>> refs{
        { Optional<Reference<OptionalMapSubject>>(), 0 },
        { Reference<OptionalMapSubject>(), 0 },
        { emptyRef, 1 },
        { fullRef, 2 },
    };
    const std::vector<std::pair<Optional<OptionalMapSubject*>, int>> pointers{
        { Optional<OptionalMapSubject*>(), 0 },
        { static_cast<OptionalMapSubject*>(nullptr), 0 },
        { emptyRef.getPtr(), 1 },
        { fullRef.getPtr(), 2 },
    };
    auto addRefResults = [&](const auto& value, int kind) {
        const bool present = kind != 0;
        const bool optionalPresent = kind == 2;
        refMap.push_back({ value.mapRef(&OptionalMapSubject::member), present, false });
        refMap.push_back({ value.mapRef(&OptionalMapSubject::getMember), present, false });
        refMap.push_back({ value.mapRef(byCallable), present, false });
        refMap.push_back({ value.mapRef(&OptionalMapSubject::memberFrom, 5), present, true });
        refFlatMap.push_back({ value.flatMapRef(&OptionalMapSubject::optionalMember), optionalPresent, false });
        refFlatMap.push_back({ value.flatMapRef(&OptionalMapSubject::getOptionalMember), optionalPresent, false });
        refFlatMap.push_back({ value.flatMapRef(optionalByCallable), optionalPresent, false });
        refFlatMap.push_back({ value.flatMapRef(&OptionalMapSubject::optionalMemberFrom, 5), optionalPresent, true });
    };
    for (const auto& [value, kind] : refs)
        addRefResults(value, kind);
    for (const auto& [value, kind] : pointers)
        addRefResults(value, kind);

    checkOptionalMapResults(nonRefMap, "non-ref map");
    checkOptionalMapResults(nonRefFlatMap, "non-ref flat map");
    checkOptionalMapResults(refMap, "ref map");
    checkOptionalMapResults(refFlatMap, "ref flat map");
    return Void();
}

TEST_CASE("/flow/Arena/OptionalHash") {
    return Void();
}

TEST_CASE("flow/StringRef/eat") {
    return Void();
}

TEST_CASE("/flow/StringRef/ConstCharConstructor") {
    return Void();
}
