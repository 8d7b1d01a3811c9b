// flow-test-label: cross-thread
#include "flow/FastRef.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Counts constructions and destructions so tests can see exactly one delete.
struct Tally {
    int constructed = 0;
    int destroyed = 0;
};

// Plain records its construction and destruction in the shared Tally; next lets one object own
// another, as the copy-assign test needs.
struct Plain : ThreadUnsafeReferenceCounted<Plain> {
    explicit Plain(Tally& t) : tally(t) { ++tally.constructed; }
    ~Plain() { ++tally.destroyed; }
    Tally& tally;
    Reference<Plain> next; // lets one object keep another alive
};

struct Throws : ThreadUnsafeReferenceCounted<Throws> {
    // The construction is counted before the throw, so a test can tell the constructor ran; no
    // destructor runs for an object whose constructor throws.
    explicit Throws(Tally& t) {
        ++t.constructed;
        throw std::runtime_error("constructor failed");
    }
};

// An interface shared through Reference, implemented on a count base, deleted
// through a virtual destructor of the implementation.
struct IShape {
    // IShape declares its own addref and delref so Reference<IShape> can count through virtual
    // calls; its protected destructor stops deletion through an IShape pointer.
    virtual int sides() const = 0;
    virtual void addref() = 0;
    virtual void delref() = 0;

protected:
    ~IShape() = default;
};

struct Square final : IShape, ThreadUnsafeReferenceCounted<Square> {
    explicit Square(Tally& t) : tally(t) { ++tally.constructed; }
    ~Square() { ++tally.destroyed; }
    int sides() const override { return 4; }
    // Square forwards both calls to its count base, so the final delref there destroys the Square,
    // which tally.destroyed confirms.
    void addref() override { ThreadUnsafeReferenceCounted<Square>::addref(); }
    void delref() override { ThreadUnsafeReferenceCounted<Square>::delref(); }
    Tally& tally;
};

// The count goes 1, then 2 with the copy, back to 1 when the copy ends, and the object is
// destroyed once when the last reference goes.
TEST(Reference, MakeReferenceCountsOneCopyTwoAndReleasesOnce) {
    Tally tally;
    {
        Reference<Plain> a = makeReference<Plain>(tally);
        EXPECT_EQ(a->debugGetReferenceCount(), 1);
        {
            Reference<Plain> b = a;
            EXPECT_EQ(a->debugGetReferenceCount(), 2);
            EXPECT_EQ(a, b);
        }
        EXPECT_EQ(a->debugGetReferenceCount(), 1);
        EXPECT_EQ(tally.destroyed, 0);
    }
    EXPECT_EQ(tally.constructed, 1);
    EXPECT_EQ(tally.destroyed, 1);
}

TEST(Reference, AssigningTheSamePointerLeavesTheCountUnchanged) {
    Tally tally;
    Reference<Plain> a = makeReference<Plain>(tally);
    Reference<Plain> b = a;
    Reference<Plain>& self = a; // avoids -Wself-assign-overloaded on the literal form
    // Assigning a reference to itself, or to another holding the same pointer, must leave the
    // count at 2; releasing before counting would drop it.
    a = self;
    EXPECT_EQ(a->debugGetReferenceCount(), 2);
    a = b;
    EXPECT_EQ(a->debugGetReferenceCount(), 2);
    a = std::move(b); // same pointer: nothing happens, the source keeps it
    EXPECT_EQ(a->debugGetReferenceCount(), 2);
    EXPECT_TRUE(b.isValid());
    EXPECT_EQ(tally.destroyed, 0);
}

// The old object may be the only thing keeping the new one alive.
TEST(Reference, CopyAssignCountsTheNewObjectBeforeReleasingTheOld) {
    // holder->next is the only owner of B. Assigning from it must count B before A is released:
    // releasing A first would destroy A's member and with it B, leaving holder pointing at freed
    // memory. Afterwards only A is destroyed and B's count is 1.
    Tally tally;
    Reference<Plain> holder = makeReference<Plain>(tally); // A
    holder->next = makeReference<Plain>(tally);            // B, owned only by A
    Plain* b = holder->next.getPtr();
    holder = holder->next; // drops A, whose member was the source
    EXPECT_EQ(holder.getPtr(), b);
    EXPECT_EQ(tally.destroyed, 1);
    EXPECT_EQ(holder->debugGetReferenceCount(), 1);
    holder.clear();
    EXPECT_EQ(tally.destroyed, 2);
}

TEST(Reference, MoveTransfersWithoutCountingAndReleasesTheOldObject) {
    Tally tally;
    Reference<Plain> a = makeReference<Plain>(tally);
    Reference<Plain> b = makeReference<Plain>(tally);
    Plain* second = b.getPtr();
    // The move hands the pointer over without changing its count and releases the first object, so
    // one destruction is tallied and b is empty. Move-construction at the end likewise leaves a
    // empty and c at count 1.
    a = std::move(b);
    EXPECT_FALSE(b.isValid());
    EXPECT_EQ(a.getPtr(), second);
    EXPECT_EQ(a->debugGetReferenceCount(), 1);
    EXPECT_EQ(tally.destroyed, 1);

    Reference<Plain> c(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(c->debugGetReferenceCount(), 1);
}

TEST(Reference, EmptyReferencesCopyAssignAndDestroyWithoutCounting) {
    // Copying, assigning, moving and clearing empty references must touch no count; assigning an
    // empty reference over a full one releases the object.
    Reference<Plain> empty;
    Reference<Plain> copy = empty;
    Reference<Plain> assigned;
    assigned = copy;
    assigned = std::move(copy);
    assigned.clear();
    EXPECT_EQ(empty.getPtr(), nullptr);
    EXPECT_TRUE(empty == nullptr);
    EXPECT_FALSE(assigned.isValid());

    Tally tally;
    Reference<Plain> full = makeReference<Plain>(tally);
    full = empty; // releases the object
    EXPECT_EQ(tally.destroyed, 1);
}

TEST(Reference, RawPointerIsAdoptedAndExtractPtrHandsTheCountBack) {
    Tally tally;
    Plain* raw = new Plain(tally);
    // A raw pointer is adopted at its initial count of 1 without an extra addref; extractPtr
    // empties r and hands that count back, so the caller's delref destroys the object.
    Reference<Plain> r(raw);
    EXPECT_EQ(raw->debugGetReferenceCount(), 1);
    Plain* back = r.extractPtr();
    EXPECT_FALSE(r.isValid());
    EXPECT_EQ(back->debugGetReferenceCount(), 1);
    back->delref();
    EXPECT_EQ(tally.destroyed, 1);
}

TEST(Reference, ThrowingConstructorCountsNothingAndLeaksNothing) {
    Tally tally;
    // makeReference lets the exception propagate; constructed is 1 and nothing is left to destroy.
    EXPECT_THROW(makeReference<Throws>(tally), std::runtime_error);
    EXPECT_EQ(tally.constructed, 1); // the leak check of the sanitizer build covers the memory
}

TEST(Reference, InterfaceReferenceReleasesThroughTheVirtualDelref) {
    Tally tally;
    {
        // Two interface references make the Square's count 2; the count is read through the
        // concrete type, since IShape has no such method.
        Reference<IShape> shape = makeReference<Square>(tally);
        Reference<IShape> other = shape;
        EXPECT_EQ(other->sides(), 4);
        EXPECT_EQ(static_cast<Square*>(shape.getPtr())->debugGetReferenceCount(), 2);
    }
    EXPECT_EQ(tally.destroyed, 1);
}

TEST(Reference, ReferencedObjectDestroysItsValueWithTheHolder) {
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> watch = value;
    {
        // The shared_ptr is moved into the holder, leaving it the only owner; the weak_ptr
        // expiring after the block shows the value is destroyed with the last reference to the
        // holder.
        auto held = ReferencedObject<std::shared_ptr<int>>::from(std::move(value));
        Reference<ReferencedObject<std::shared_ptr<int>>> copy = held;
        EXPECT_EQ(*copy->get(), 7);
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

TEST(Reference, DelrefNoDestroyReportsTheLastReleaseWithoutDeleting) {
    struct Block : ThreadSafeReferenceCounted<Block> {};
    Block* block = new Block;
    // Count 2 after the addref: the first call goes to 1 and reports false, the second reaches 0
    // and reports true without deleting.
    block->addref();
    EXPECT_FALSE(block->delref_no_destroy());
    EXPECT_TRUE(block->delref_no_destroy());
    delete block; // the caller does its own release at 0
}

// Many threads copy and drop references to one object; each writes its own
// slot first. Exactly one thread must delete, after every write (TSan checks
// the ordering).
struct Shared : ThreadSafeReferenceCounted<Shared> {
    explicit Shared(std::atomic<int>& d) : deletes(d) {}
    // The destructor sums the slots into the static lastSum, which outlives the object; 8 means
    // every thread's write was visible to whichever thread deleted.
    ~Shared() {
        int sum = 0;
        for (int v : slots)
            sum += v;
        lastSum = sum;
        deletes.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<int>& deletes;
    int slots[8] = {};
    static inline int lastSum = 0;
};

TEST(ReferenceCrossThread, AtomicCountDeletesExactlyOnceAfterEveryRelease) {
    constexpr int threadCount = 8;
    constexpr int rounds = 50;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> deletes{ 0 };
        std::vector<std::thread> threads;
        {
            // Each thread gets its own copy by capture; the main reference ends with this block,
            // before the joins, so the last thread to clear its copy performs the delete. The
            // inner loop's copy and move only add and drop counts. Each round expects one delete
            // and a sum of 8.
            Reference<Shared> shared = makeReference<Shared>(deletes);
            for (int t = 0; t < threadCount; ++t) {
                threads.emplace_back([copy = shared, t]() mutable {
                    for (int i = 0; i < 10; ++i) {
                        Reference<Shared> extra = copy;
                        Reference<Shared> moved = std::move(extra);
                    }
                    copy->slots[t] = 1;
                    copy.clear();
                });
            }
        }
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(deletes.load(), 1);
        EXPECT_EQ(Shared::lastSum, threadCount);
    }
}

} // namespace
