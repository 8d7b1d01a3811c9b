/*
 * Tests the buffers used to serialize and send network data: split write ranges, reference-counted
 * buffers with wipe ranges, a writer that continues across buffer boundaries and can reserve bytes
 * ahead, a queue that releases sent buffers and records send latency, an iterator over unsent
 * bytes, and a list of recorded packets that can be compacted. Fixture tests check that allocation
 * and free counters balance after each case. Guard tests set DISABLE_ASSERTS to -1 and restore it
 * afterwards. A randomized test runs writes, partial sends, removals and compactions, and compares
 * every step with a string model.
 */
#include "flow/Net2Packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "flow/Knobs.h"
#include "support/TestHelpers.h"
#include "support/TestNetwork.h"

namespace {

// A range of `firstLength` bytes in one buffer and the rest in another.
struct Split {
    // Both strings start as eight dots, so any byte not written still reads '.'.
    std::string first = std::string(8, '.');
    std::string second = std::string(8, '.');
    SplitBuffer buffer;
    explicit Split(int firstLength) {
        // Starting at offset 8 - firstLength makes the first part end exactly at the end of
        // `first`. For example, Split(4) covers first[4..7], and Split(0) is an empty part at the
        // end of the string.
        buffer.first_part = reinterpret_cast<uint8_t*>(first.data()) + (8 - firstLength);
        buffer.second_part = reinterpret_cast<uint8_t*>(second.data());
        buffer.first_length = firstLength;
    }
};

TEST(SplitBuffer, WritesAcrossTheTwoParts) {
    struct Case {
        int firstLength;
        const char* data;
        int offset; // -1: write without an offset
        const char* first;
        const char* second;
    };
    // Traces: {4,"abcdef"} fills first[4..7] and puts "ef" at the start of second. {4,"abcd",2}
    // writes "ab" to first[6..7] and "cd" to second[0..1]. {4,"ab",5} starts past the 4-byte first
    // part, so it lands at second[1].
    const Case cases[] = {
        { 4, "ab", -1, "....ab..", "........" },   { 4, "abcdef", -1, "....abcd", "ef......" },
        { 0, "abc", -1, "........", "abc....." },  { 4, "ab", 1, ".....ab.", "........" },
        { 4, "abcd", 2, "......ab", "cd......" },  { 4, "ab", 5, "........", ".ab....." },
        { 4, "abcd", 0, "....abcd", "........" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.data) + " at " + std::to_string(c.offset));
        Split s(c.firstLength);
        int length = static_cast<int>(strlen(c.data));
        if (c.offset < 0)
            s.buffer.write(c.data, length);
        else
            s.buffer.write(c.data, length, c.offset);
        EXPECT_EQ(s.first, c.first);
        EXPECT_EQ(s.second, c.second);
        EXPECT_EQ(s.buffer.first_length, c.firstLength); // write never shrinks
    }
}

TEST(SplitBuffer, WriteAndShrinkAdvancesThroughBothParts) {
    // Trace: "ab" goes to first[5..6] and leaves first_length 1. In "cde", 'c' takes first[7] and
    // "de" goes to second[0..1]. Then "fg" follows at second[2..3]. The second part's pointer
    // advances with each write.
    Split s(3);
    s.buffer.writeAndShrink("ab", 2);
    EXPECT_EQ(s.buffer.first_length, 1);
    s.buffer.writeAndShrink("cde", 3);
    EXPECT_EQ(s.buffer.first_length, 0);
    s.buffer.writeAndShrink("fg", 2);
    // A zero-length write must change neither part.
    s.buffer.writeAndShrink("", 0);
    EXPECT_EQ(s.first, ".....abc");
    EXPECT_EQ(s.second, "defg....");
    EXPECT_EQ(s.buffer.second_part, reinterpret_cast<uint8_t*>(s.second.data()) + 4);

    SplitBuffer empty; // null parts, nothing to write
    // Zero-length writes on a default SplitBuffer must not touch its null parts.
    empty.writeAndShrink("", 0);
    empty.write("", 0);
    EXPECT_EQ(empty.first_length, 0);
}

// The bytes of a recorded packet, gathered from its pieces.
std::string packetBytes(const ReliablePacket* packet) {
    // Follows the cont links; each piece adds bytes [begin, end) of its own buffer's data.
    std::string bytes;
    for (const ReliablePacket* piece = packet; piece; piece = piece->cont)
        bytes.append(reinterpret_cast<const char*>(piece->buffer->data) + piece->begin, piece->end - piece->begin);
    return bytes;
}

std::string chainText(const PacketBuffer* b) {
    // Uses bytes_written only, so bytes already marked sent are still included.
    return std::string(reinterpret_cast<const char*>(b->data), b->bytes_written);
}

std::string pattern(int length, char seed) {
    // Byte i is seed + i % 23, so pattern(3, 'a') is "abc". Content is deterministic and varies
    // along the buffer.
    std::string s(length, '\0');
    for (int i = 0; i < length; ++i)
        s[i] = static_cast<char>(seed + i % 23);
    return s;
}

// Buffers take their enqueue time from g_network; every case checks that the
// heap blocks and pieces it made are all returned.
class PacketBuffers : public ::testing::Test {
protected:
    // Constructed before the counter baselines are read, so buffers made in the test have a clock
    // for their enqueue time.
    TestNetwork network;
    // Baselines are taken when the fixture is constructed, so buffersAlive counts only what this
    // test allocates and frees.
    long long allocatedBefore = counterValue("/flow/fastalloc/AllocateAndMaybeKeepaliveCalls");
    long long freedBefore = counterValue("/flow/fastalloc/FreeOrMaybeKeepaliveCalls");
    int64_t liveBefore = liveAllocations();

    // Net allocations since the baseline. A create followed by its last delref returns 0.
    long long buffersAlive() const {
        return (counterValue("/flow/fastalloc/AllocateAndMaybeKeepaliveCalls") - allocatedBefore) -
               (counterValue("/flow/fastalloc/FreeOrMaybeKeepaliveCalls") - freedBefore);
    }
    void TearDown() override {
        // Any buffer or piece left referenced at the end of a test fails here.
        EXPECT_EQ(buffersAlive(), 0);
        EXPECT_EQ(liveAllocations(), liveBefore);
    }
    // Moves the network clock forward by `seconds`.
    void advance(double seconds) {
        // Advancing works by scheduling a delay and running the network until it fires.
        // ASSERT_TRUE stops the test if it never does.
        Future<Void> f = network.delay(seconds, TaskPriority::TimerWakeup);
        ASSERT_TRUE(network.runUntilReady(f));
    }
};

TEST_F(PacketBuffers, CreateChoosesCapacityAndCountsItsAllocation) {
    struct Case {
        size_t requested;
        uint32_t capacity;
    };
    // Requests up to 16336 get that default capacity. Larger requests get exactly what they ask
    // for, so 16337 gives 16337.
    const Case cases[] = { { 0, 16336 }, { 1, 16336 }, { 16336, 16336 }, { 16337, 16337 }, { 100000, 100000 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        long long bytesBefore = counterValue("/flow/fastalloc/AllocateAndMaybeKeepaliveBytes");
        PacketBuffer* b = PacketBuffer::create(c.requested);
        EXPECT_EQ(b->size(), c.capacity);
        // The allocation counter grows by capacity plus 48 bytes, and data starts 48 bytes after
        // the object, so header and storage come from one allocation.
        EXPECT_EQ(counterValue("/flow/fastalloc/AllocateAndMaybeKeepaliveBytes") - bytesBefore, c.capacity + 48);
        EXPECT_EQ(b->data, reinterpret_cast<uint8_t*>(b) + 48);
        EXPECT_EQ(b->next, nullptr);
        EXPECT_EQ(b->bytes_written, 0);
        EXPECT_EQ(b->bytes_sent, 0);
        EXPECT_EQ(b->reference_count, 1);
        EXPECT_EQ(b->wipe_start, 0xFFFFFFFFu);
        EXPECT_EQ(b->wipe_length, 0u);
        b->data[c.capacity - 1] = 1; // the whole storage is usable
        // An addref/delref pair leaves the count at 1, so the buffer must still count as alive.
        b->addref();
        b->delref();
        EXPECT_EQ(buffersAlive(), 1);
        // The last reference goes here, and the net count returns to zero.
        b->delref();
    }
    // A size whose byte counts would overflow an int is refused.
    EXPECT_EQ(thrownErrorCode([] { PacketBuffer::create(size_t(1) << 31); }), error_code_internal_error);
}

TEST_F(PacketBuffers, TheLastReferenceWipesTheWipeRange) {
    keepalive_allocator::ActiveScope scope; // keeps the freed storage readable
    PacketBuffer* b = PacketBuffer::create(0);
    memset(b->data, 0xAB, 16);
    // Only bytes [4, 12) are zeroed when the last reference drops; the four bytes on each side
    // keep 0xAB.
    b->wipe_start = 4;
    b->wipe_length = 8;
    // The data pointer is saved because `b` must not be used after its last delref.
    uint8_t* data = b->data;
    b->delref();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 16),
              std::string(4, '\xAB') + std::string(8, '\0') + std::string(4, '\xAB'));
}

TEST_F(PacketBuffers, SerializeAcrossBoundaryContinuesInOneBufferSizedForTheRest) {
    PacketBuffer* first = PacketBuffer::create(0);
    auto* packet = new ReliablePacket;
    PacketWriter w;
    w.init(first, packet);
    // 40000 bytes fill the first buffer's 16336, and the remaining 23664 go into a single new
    // buffer sized for them.
    std::string bytes = pattern(40000, 'a');
    w.serializeBytesAcrossBoundary(bytes.data(), 40000);
    w.finish();

    EXPECT_EQ(w.length, 40000);
    EXPECT_EQ(first->bytes_written, 16336);
    GTEST_ASSERT_NE(first->next, nullptr);
    auto* second = static_cast<PacketBuffer*>(first->next);
    // The writer ends on the newest buffer, so later writes continue there.
    EXPECT_EQ(w.buffer, second);
    // 23664 = 40000 - 16336.
    EXPECT_EQ(second->size(), 23664u);
    EXPECT_EQ(second->bytes_written, 23664);
    EXPECT_EQ(chainText(first) + chainText(second), bytes);
    // The record: two pieces, each holding its buffer.
    EXPECT_EQ(packet->begin, 0);
    EXPECT_EQ(packet->end, 16336);
    GTEST_ASSERT_NE(packet->cont, nullptr);
    EXPECT_EQ(packet->cont->buffer, second);
    EXPECT_EQ(packet->cont->cont, nullptr);
    EXPECT_EQ(packetBytes(packet), bytes);
    // Each buffer is held by the test's chain and by a packet piece.
    EXPECT_EQ(first->reference_count, 2);
    EXPECT_EQ(second->reference_count, 2);

    ReliablePacketList list;
    // Linking the packet into the list lets discardAll free its pieces and drop their buffer
    // references.
    packet->insertBefore(&list.reliable);
    list.discardAll();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(first->reference_count, 1);
    EXPECT_EQ(second->reference_count, 1);
    // These are the references the chain still holds; releasing them frees both buffers.
    second->delref();
    first->delref();
}

TEST_F(PacketBuffers, WriterLengthCountsFromItsStartInAUsedBuffer) {
    PacketBuffer* b = PacketBuffer::create(0);
    b->bytes_written = 100;
    PacketWriter w;
    // Passing no packet means nothing is recorded, so the reference count stays 1.
    w.init(b, nullptr);
    w.serializeBytesAcrossBoundary("abc", 3);
    // A zero-length write with a null source adds nothing.
    w.serializeBytesAcrossBoundary(nullptr, 0);
    w.finish();
    // The length counts only this writer's 3 bytes, not the 100 already in the buffer.
    EXPECT_EQ(w.length, 3);
    EXPECT_EQ(b->bytes_written, 103);
    EXPECT_EQ(b->reference_count, 1);
    b->delref();
}

TEST_F(PacketBuffers, WriteAheadSplitsOverANewBuffer) {
    PacketBuffer* first = PacketBuffer::create(0);
    first->bytes_written = 16336 - 5;
    PacketWriter w;
    w.init(first, nullptr);
    SplitBuffer split;
    // Only 5 bytes are free, so 5 are reserved at the end of `first` and 3 at the start of a new
    // buffer. Both bytes_written counts advance now, before the range is filled.
    w.writeAhead(8, &split);
    EXPECT_EQ(split.first_length, 5);
    EXPECT_EQ(split.first_part, first->data + 16331);
    EXPECT_EQ(first->bytes_written, 16336);
    auto* second = static_cast<PacketBuffer*>(first->next);
    GTEST_ASSERT_NE(second, nullptr);
    EXPECT_EQ(split.second_part, second->data);
    EXPECT_EQ(second->bytes_written, 3);
    // Filling the reserved range later puts "ABCDE" in `first` and "FGH" in `second`.
    split.write("ABCDEFGH", 8);
    EXPECT_EQ(chainText(first).substr(16331), "ABCDE");
    EXPECT_EQ(chainText(second), "FGH");

    // With room enough the range stays in one buffer.
    SplitBuffer whole;
    // 4 bytes fit after the 3 already in `second`, taking it to 7. A null second part marks a
    // single range.
    w.writeAhead(4, &whole);
    EXPECT_EQ(whole.first_length, 4);
    EXPECT_EQ(whole.second_part, nullptr);
    EXPECT_EQ(second->bytes_written, 7);
    w.finish();
    // 12 = the 8 and 4 bytes reserved ahead; reserved bytes count in the length.
    EXPECT_EQ(w.length, 12);
    second->delref();
    first->delref();
}

TEST(SplitBufferGuards, WritesPastTheFirstPartWithoutASecondThrowEvenWithAssertsSilenced) {
    int saved = FLOW_KNOBS->DISABLE_ASSERTS;
    FLOW_KNOBS->DISABLE_ASSERTS = -1;
    uint8_t bytes[8] = {};
    // The first part is 4 bytes and the second part is null, so a byte past the fourth has nowhere
    // to go.
    auto oneBuffer = [&] {
        SplitBuffer s;
        s.first_part = bytes;
        s.first_length = 4;
        return s;
    };
    struct Case {
        const char* name;
        std::function<void(SplitBuffer&)> write;
        int code;
    };
    // -1 means nothing is thrown. "offset across" covers bytes 2..4, one past the end. "offset
    // beyond" starts exactly at the end.
    const Case cases[] = {
        { "write within", [](SplitBuffer& s) { s.write("abcd", 4); }, -1 },
        { "write past", [](SplitBuffer& s) { s.write("abcde", 5); }, error_code_internal_error },
        { "offset within", [](SplitBuffer& s) { s.write("ab", 2, 2); }, -1 },
        { "offset across", [](SplitBuffer& s) { s.write("abc", 3, 2); }, error_code_internal_error },
        { "offset beyond", [](SplitBuffer& s) { s.write("a", 1, 4); }, error_code_internal_error },
        { "shrink within", [](SplitBuffer& s) { s.writeAndShrink("abcd", 4); }, -1 },
        { "shrink past", [](SplitBuffer& s) { s.writeAndShrink("abcde", 5); }, error_code_internal_error },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SplitBuffer s = oneBuffer();
        EXPECT_EQ(thrownErrorCode([&] { c.write(s); }), c.code);
    }
    SplitBuffer emptied = oneBuffer();
    // Four bytes shrink first_length to 0, so one more byte must throw.
    emptied.writeAndShrink("abcd", 4);
    EXPECT_EQ(thrownErrorCode([&] { emptied.writeAndShrink("e", 1); }), error_code_internal_error);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "abcd");
    FLOW_KNOBS->DISABLE_ASSERTS = saved;
}

// A queue over buffers made by hand: `written[i]` bytes in buffer i, which is
// full when `full[i]`.
struct QueueFixture {
    // The queue keeps a pointer to `latency`, so sent() records its samples in this fixture.
    UnsentPacketQueue queue;
    SendLatencyBuckets latency;
    std::vector<PacketBuffer*> buffers;
    QueueFixture(std::initializer_list<std::pair<int, bool>> shape) : queue(&latency) {
        for (auto [written, full] : shape) {
            // A full buffer is created with capacity `written`, and for sizes above 16336 that is
            // exact: 20000 gives a buffer with no room left. Other buffers get the default
            // capacity.
            PacketBuffer* b = PacketBuffer::create(full ? size_t(written) : 0);
            b->bytes_written = written;
            // Appends by hand, keeping unsent_first and unsent_last consistent.
            if (queue.unsent_last)
                queue.unsent_last->next = b;
            else
                queue.unsent_first = b;
            queue.unsent_last = b;
            buffers.push_back(b);
        }
    }
    int samples() const {
        // The sum over all buckets is the number of buffers released with a latency sample.
        int n = 0;
        for (uint32_t c : latency.counts)
            n += c;
        return n;
    }
};

TEST_F(PacketBuffers, SentReleasesBuffersOnlyOnceTheyCannotGrow) {
    {
        QueueFixture empty({});
        // Zero bytes sent on an empty queue is allowed, unlike sending one byte in the guard test.
        empty.queue.sent(0); // nothing happens, even on an empty queue
        EXPECT_EQ(empty.samples(), 0);
    }
    {
        QueueFixture q({ { 100, false } });
        // A fully sent buffer that is last and not full stays queued, because later writes may
        // append to it.
        q.queue.sent(100);
        EXPECT_EQ(q.queue.unsent_first, q.buffers[0]); // may still grow
        EXPECT_EQ(q.buffers[0]->bytes_sent, 100);
        q.buffers[0]->bytes_written += 50;
        q.queue.sent(50);
        EXPECT_EQ(q.queue.unsent_first, q.buffers[0]);
        EXPECT_EQ(q.buffers[0]->bytes_sent, 150);
        EXPECT_EQ(q.samples(), 0);
    }
    {
        QueueFixture q({ { 20000, true } });
        // With capacity equal to bytes_written, the buffer is released as soon as its last byte is
        // sent.
        q.queue.sent(19999);
        EXPECT_EQ(q.queue.unsent_first, q.buffers[0]);
        q.queue.sent(1);
        EXPECT_EQ(q.queue.unsent_first, nullptr);
        EXPECT_EQ(q.queue.unsent_last, nullptr);
        EXPECT_EQ(q.samples(), 1);
    }
    {
        QueueFixture q({ { 100, false }, { 100, false } });
        // 130 = the first buffer's 100 bytes, which releases it because it has a successor, plus
        // 30 sent from the second.
        q.queue.sent(130);
        EXPECT_EQ(q.queue.unsent_first, q.buffers[1]);
        EXPECT_EQ(q.queue.unsent_last, q.buffers[1]);
        EXPECT_EQ(q.buffers[1]->bytes_sent, 30);
        EXPECT_EQ(q.samples(), 1);
        // A buffer fully sent while it was last is released once it has a successor.
        q.queue.sent(70);
        PacketBuffer* third = PacketBuffer::create(0);
        third->bytes_written = 10;
        q.buffers[1]->next = third;
        q.queue.unsent_last = third;
        // The second buffer, now fully sent and no longer last, is released before the 10 bytes
        // are charged to `third`.
        q.queue.sent(10);
        EXPECT_EQ(q.queue.unsent_first, third);
        EXPECT_EQ(third->bytes_sent, 10);
        EXPECT_EQ(q.samples(), 2);
    }
}

TEST_F(PacketBuffers, SentCountsEachReleasedBufferInItsLatencyBucket) {
    QueueFixture q({ { 10, false }, { 10, false }, { 10, false } });
    advance(0.001);
    // Buffers are stamped when created. 0.001 s is 1000 us, which lands in bucket 9.
    q.queue.sent(10);
    EXPECT_EQ(q.latency.counts[9], 1u); // 1000 us
    advance(1.0);
    // The second buffer was created at the same time, so it waited 1.001 s, or 1001000 us, which
    // is bucket 19.
    q.queue.sent(10);
    EXPECT_EQ(q.latency.counts[19], 1u); // 1001000 us
    EXPECT_EQ(q.samples(), 2);

    struct Case {
        double microseconds;
        int bucket;
    };
    // The cases agree with the floor of log2 of the wait in microseconds, clamped to 0..31: 3
    // gives 1, 1024 gives 10, and anything from 2^32 up gives 31.
    const Case cases[] = {
        { 0, 0 },        { 0.5, 0 },       { 1, 0 },          { 2, 1 },
        { 3, 1 },        { 1000, 9 },      { 1024, 10 },      { 4294967295.0, 31 },
        { 4294967296.0, 31 }, { std::ldexp(1.0, 33), 31 }, { 1e300, 31 },
        // A clock that steps back, or no time at all, must not reach an
        // undefined conversion: both count as no wait.
        { -5, 0 },       { std::nan(""), 0 }, { -std::numeric_limits<double>::infinity(), 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.microseconds);
        EXPECT_EQ(sendLatencyBucket(c.microseconds), c.bucket);
    }
    // A buffer stamped later than now (a clock step back) counts in bucket 0.
    q.buffers[2]->enqueue_time = network.now() + 10;
    // Making the buffer full lets sent() release it even though it is last.
    q.buffers[2]->bytes_written = 16336;
    q.queue.sent(16336);
    EXPECT_EQ(q.latency.counts[0], 1u);
}

TEST_F(PacketBuffers, DiscardAllReleasesEveryBuffer) {
    QueueFixture q({ { 10, false }, { 5, false } });
    q.buffers[0]->addref(); // someone else still holds the first
    // discardAll drops only the queue's reference, so the extra one keeps the first buffer alive
    // until the test releases it.
    q.queue.discardAll();
    EXPECT_EQ(q.queue.unsent_first, nullptr);
    EXPECT_EQ(q.queue.unsent_last, nullptr);
    EXPECT_EQ(buffersAlive(), 1);
    q.buffers[0]->delref();
}

TEST_F(PacketBuffers, GuardsThrowEvenWithAssertsSilenced) {
    int saved = FLOW_KNOBS->DISABLE_ASSERTS;
    FLOW_KNOBS->DISABLE_ASSERTS = -1;
    {
        QueueFixture empty({});
        // Sending any byte on an empty queue throws.
        EXPECT_EQ(thrownErrorCode([&] { empty.queue.sent(1); }), error_code_internal_error);
    }
    {
        QueueFixture q({ { 10, false } });
        EXPECT_EQ(thrownErrorCode([&] { q.queue.sent(11); }), error_code_internal_error); // more than queued
        // After the failed send the queue is left empty; TearDown confirms the buffer was freed.
        EXPECT_EQ(q.queue.unsent_first, nullptr);
    }
    {
        // Counts beyond the buffer's size: the written one, and a send that
        // would run past the storage.
        QueueFixture q({ { 10, false } });
        // 20000 exceeds the default 16336 capacity.
        q.buffers[0]->bytes_written = 20000;
        EXPECT_EQ(thrownErrorCode([&] { q.queue.sent(20000); }), error_code_internal_error);
        EXPECT_EQ(thrownErrorCode([&] { q.queue.sent(17000); }), error_code_internal_error);
        // Neither failed send advanced bytes_sent.
        EXPECT_EQ(q.buffers[0]->bytes_sent, 0);
        q.buffers[0]->bytes_written = 10;
    }
    // A null start or a limit that is not positive is refused.
    EXPECT_EQ(thrownErrorCode([] { SendBufferIterator(nullptr, 0); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([] { SendBufferIterator(nullptr, -1); }), error_code_internal_error);

    SendBuffer drained;
    uint8_t storage[4] = {};
    drained.data = storage;
    drained.bytes_written = drained.bytes_sent = 4;
    // requireUnsentBytes throws on null and on a chain with no unsent bytes. It follows next, so
    // one unsent byte in a later buffer is enough.
    EXPECT_EQ(thrownErrorCode([] { requireUnsentBytes(nullptr); }), error_code_internal_error);
    EXPECT_EQ(thrownErrorCode([&] { requireUnsentBytes(&drained); }), error_code_internal_error);
    SendBuffer pending;
    pending.data = storage;
    pending.bytes_written = 1;
    drained.next = &pending;
    EXPECT_EQ(thrownErrorCode([&] { requireUnsentBytes(&drained); }), -1);
    FLOW_KNOBS->DISABLE_ASSERTS = saved;
}

TEST(SendBufferIterator, GathersUnsentBytesUpToTheLimit) {
    std::string a = "0123456789", b = "abcdefghij", c = "ABCDEFGHIJ";
    SendBuffer sb[3];
    std::string* text[3] = { &a, &b, &c };
    for (int i = 0; i < 3; ++i) {
        sb[i].data = reinterpret_cast<uint8_t*>(text[i]->data());
        sb[i].bytes_written = 10;
        if (i < 2)
            sb[i].next = &sb[i + 1];
    }
    // The first buffer has 4 unsent bytes ("6789"), and the third has only 4 written ("ABCD").
    sb[0].bytes_sent = 6;
    sb[2].bytes_written = 4;
    struct Case {
        int limit;
        std::vector<std::string> pieces;
    };
    // Each buffer yields one span starting at its bytes_sent, and the span that reaches the limit
    // is cut short. For example, 5 gives "6789" then "a". A limit beyond the 18 unsent bytes stops
    // at the end of the chain.
    const Case cases[] = {
        { 1, { "6" } },
        { 4, { "6789" } },
        { 5, { "6789", "a" } },
        { 14, { "6789", "abcdefghij" } },
        { 15, { "6789", "abcdefghij", "A" } },
        { std::numeric_limits<int>::max(), { "6789", "abcdefghij", "ABCD" } },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.limit);
        std::vector<std::string> got;
        // A default-constructed iterator is the end marker.
        for (SendBufferIterator it(&sb[0], k.limit), end; it != end; ++it)
            got.emplace_back(static_cast<const char*>((*it).data()), (*it).size());
        EXPECT_EQ(got, k.pieces);
    }
}

TEST_F(PacketBuffers, CompactPacksRetainedPacketsAndFreesTheirOldBuffers) {
    // Three packets over a chain of two buffers; the middle one is removed,
    // the others are compacted into one fresh buffer.
    PacketBuffer* chain = PacketBuffer::create(0);
    ReliablePacketList list;
    std::vector<std::pair<ReliablePacket*, std::string>> packets;
    PacketWriter w;
    w.init(chain, nullptr);
    for (int i = 0; i < 3; ++i) {
        auto* p = new ReliablePacket;
        PacketWriter pw;
        // Each packet gets its own writer starting at the current tail buffer. `w.buffer` then
        // follows `pw.buffer`, so the next packet continues where this one ended.
        pw.init(w.buffer, p);
        // 300 + 16000 leaves 36 bytes in the first buffer, so packet 2's 300 bytes cross into a
        // second one.
        std::string bytes = pattern(i == 1 ? 16000 : 300, char('a' + i));
        pw.serializeBytesAcrossBoundary(bytes.data(), int(bytes.size()));
        pw.finish();
        w.buffer = pw.buffer;
        p->insertBefore(&list.reliable);
        packets.emplace_back(p, bytes);
    }
    PacketBuffer* second = w.buffer;
    GTEST_ASSERT_NE(second, chain);
    // Packet 1 leaves the list, so it is not compacted.
    packets[1].first->remove();
    // The chain lets go of its buffers, as a queue does once they are sent.
    chain->delref();
    second->delref();
    // Only the pieces of packets 0 and 2 still hold the two old buffers.
    EXPECT_EQ(buffersAlive(), 2);

    PacketBuffer* into = PacketBuffer::create(0);
    // With no end buffer, every retained packet is copied, and the last buffer written is
    // returned.
    EXPECT_EQ(list.compact(into, nullptr), into);
    // The pieces now point into `into`, so the old buffers lose their last references.
    EXPECT_EQ(buffersAlive(), 1); // the old buffers went with their last pieces
    // 600 = the two retained 300-byte packets.
    EXPECT_EQ(into->bytes_written, 600);
    EXPECT_EQ(packetBytes(packets[0].first), packets[0].second);
    EXPECT_EQ(packetBytes(packets[2].first), packets[2].second);
    EXPECT_EQ(chainText(into), packets[0].second + packets[2].second);
    into->delref();
    list.discardAll();
}

TEST_F(PacketBuffers, CompactSplitsPiecesOverNewBuffersAndStopsAtTheEndBuffer) {
    PacketBuffer* old = PacketBuffer::create(0);
    PacketBuffer* unsent = PacketBuffer::create(0);
    ReliablePacketList list;
    auto record = [&](PacketBuffer* b, const std::string& bytes) {
        auto* p = new ReliablePacket;
        PacketWriter pw;
        pw.init(b, p);
        pw.serializeBytesAcrossBoundary(bytes.data(), int(bytes.size()));
        pw.finish();
        p->insertBefore(&list.reliable);
        return p;
    };
    std::string sentBytes = pattern(1000, 'x');
    std::string unsentBytes = pattern(10, 'q');
    ReliablePacket* sentPacket = record(old, sentBytes);
    ReliablePacket* unsentPacket = record(unsent, unsentBytes);

    // `into` has 400 bytes free: the sent packet's piece is split over it and
    // a new buffer of the same size.
    PacketBuffer* into = PacketBuffer::create(0);
    // Only 400 bytes are left free in `into`.
    into->bytes_written = 16336 - 400;
    // The 1000-byte piece is split: 400 bytes go into `into` and 600 into a new default-size
    // buffer. The packet already in `unsent` marks where compaction stops.
    PacketBuffer* last = list.compact(into, unsent);
    GTEST_ASSERT_NE(last, into);
    EXPECT_EQ(into->next, last);
    EXPECT_EQ(last->size(), 16336u);
    EXPECT_EQ(into->bytes_written, 16336);
    EXPECT_EQ(last->bytes_written, 600);
    EXPECT_EQ(sentPacket->buffer, into);
    GTEST_ASSERT_NE(sentPacket->cont, nullptr);
    EXPECT_EQ(sentPacket->cont->buffer, last);
    EXPECT_EQ(packetBytes(sentPacket), sentBytes);
    EXPECT_EQ(unsentPacket->buffer, unsent); // not moved
    EXPECT_EQ(old->reference_count, 1);      // only its creator holds it now

    list.discardAll();
    // Each buffer has one reference for the test to release, including `last`, returned by
    // compact.
    for (PacketBuffer* b : { old, unsent, into, last })
        b->delref();
}

// Random writes (plain, recorded and written ahead), partial sends through the
// iterator, removals and compactions, checked step by step against strings.
TEST_F(PacketBuffers, RandomStepsMatchAStringModel) {
    // A fixed seed makes each failing step reproducible through SCOPED_TRACE.
    std::mt19937 rng(20261214);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto randomLength = [&] {
        // One time in ten a length crosses buffers (16000..40000) and one in ten it is zero;
        // otherwise it is 1..3000.
        switch (uniform(0, 9)) {
        case 0: return uniform(16000, 40000);
        case 1: return 0;
        default: return uniform(1, 3000);
        }
    };

    UnsentPacketQueue queue;
    ReliablePacketList list;
    std::vector<std::pair<ReliablePacket*, std::string>> packets;
    std::string unsent; // every byte written and not yet sent, in order
    char next = 0;
    // Bytes are successive char values across the whole run, so neighbouring writes never have the
    // same content.
    auto bytesOf = [&](int n) {
        std::string s(n, '\0');
        for (auto& ch : s)
            ch = next++;
        return s;
    };

    for (int step = 0; step < 10000; ++step) {
        SCOPED_TRACE(step);
        // 0..3 is a plain write, 4 a write with a reserved head, 5..7 a partial send, 8 a removal
        // and 9 a compaction.
        int op = uniform(0, 9);
        if (op <= 4) {
            // Once every buffer has been sent and released, writing starts a fresh buffer.
            if (!queue.unsent_last)
                queue.unsent_first = queue.unsent_last = PacketBuffer::create(0);
            // Half of the writes are recorded as packets.
            ReliablePacket* packet = uniform(0, 1) ? new ReliablePacket : nullptr;
            PacketWriter w;
            w.init(queue.unsent_last, packet);
            std::string bytes;
            if (op == 4) {
                // A length field reserved ahead and filled after the body.
                int ahead = uniform(1, 64);
                SplitBuffer split;
                // The head is reserved before the body is written, so it precedes the body in the
                // buffer although its bytes are made later.
                w.writeAhead(ahead, &split);
                std::string body = bytesOf(randomLength());
                w.serializeBytesAcrossBoundary(body.data(), int(body.size()));
                std::string head = bytesOf(ahead);
                if (uniform(0, 1)) {
                    split.write(head.data(), ahead);
                } else {
                    // `cut` may be 0 or `ahead`, so empty shrinking writes at either end are
                    // covered.
                    int cut = uniform(0, ahead);
                    split.writeAndShrink(head.data(), cut);
                    split.writeAndShrink(head.data() + cut, ahead - cut);
                }
                bytes = head + body;
            } else {
                bytes = bytesOf(randomLength());
                w.serializeBytesAcrossBoundary(bytes.data(), int(bytes.size()));
            }
            w.finish();
            GTEST_ASSERT_EQ(w.length, int64_t(bytes.size()));
            // The queue's tail follows the writer into any new buffers it created.
            queue.unsent_last = w.buffer;
            unsent += bytes;
            if (packet) {
                packet->insertBefore(&list.reliable);
                packets.emplace_back(packet, bytes);
            }
            // Peers acknowledge old packets eventually; keep the retained set,
            // and so each compaction, small.
            if (packets.size() > 24) {
                packets.front().first->remove();
                packets.erase(packets.begin());
            }
        } else if (op <= 7) {
            if (unsent.empty())
                continue;
            // The limit is at least 1, because the iterator refuses 0, and at most 50000.
            int limit = uniform(1, int(std::min<size_t>(unsent.size(), 50000)));
            std::string gathered;
            int buffers = 0;
            // Stopping after 64 buffers can gather less than the limit, hence the LE check below.
            for (SendBufferIterator it(queue.unsent_first, limit), end; it != end && buffers < 64; ++it, ++buffers)
                gathered.append(static_cast<const char*>((*it).data()), (*it).size());
            GTEST_ASSERT_LE(gathered.size(), size_t(limit));
            GTEST_ASSERT_EQ(gathered, unsent.substr(0, gathered.size()));
            // Accepting fewer bytes than gathered models a partial write; the rest must stay
            // queued.
            int accepted = uniform(0, int(gathered.size())); // a partial write
            queue.sent(accepted);
            unsent.erase(0, accepted);
        } else if (op == 8) {
            if (packets.empty())
                continue;
            size_t i = size_t(uniform(0, int(packets.size()) - 1));
            packets[i].first->remove();
            packets.erase(packets.begin() + i);
        } else {
            PacketBuffer* into = PacketBuffer::create(0);
            // Compaction stops at the first unsent buffer, and the returned buffer must end the
            // new chain.
            PacketBuffer* last = list.compact(into, queue.unsent_first);
            GTEST_ASSERT_EQ(last->next, nullptr);
            for (PacketBuffer* b = into; b;) {
                auto* following = static_cast<PacketBuffer*>(b->next);
                // Each new buffer is released by the test; pieces that point into it keep it
                // alive.
                b->delref(); // the pieces keep what they use
                b = following;
            }
        }
        // The queue holds exactly the unsent bytes.
        std::string queued;
        for (SendBuffer* b = queue.unsent_first; b; b = b->next)
            queued.append(reinterpret_cast<const char*>(b->data) + b->bytes_sent, b->bytes_written - b->bytes_sent);
        GTEST_ASSERT_EQ(queued, unsent);
        // The full packet check is costly, so it runs every 97 steps and after removals and
        // compactions, which move or drop pieces.
        if (step % 97 == 0 || op >= 8) {
            for (auto& [packet, bytes] : packets)
                GTEST_ASSERT_EQ(packetBytes(packet), bytes);
        }
    }
    // Both must be emptied so TearDown's allocation counts balance.
    list.discardAll();
    queue.discardAll();
}

} // namespace
