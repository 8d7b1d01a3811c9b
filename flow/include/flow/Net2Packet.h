#pragma once

// Packet buffers of stream connections: the chain of fixed-size buffers that
// holds outgoing bytes until a connection has sent them, the writer that fills
// it, records of written ranges that outlive their sending, and the queue of
// buffers not yet fully sent.
//
// Everything here belongs to the network thread: reference counts are plain
// ints and nothing is synchronised.

#include <boost/asio/buffer.hpp>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>

// One node of a chain of outgoing bytes. The bytes [bytes_sent, bytes_written)
// of `data` are still to be sent. Invariant:
// 0 <= bytes_sent <= bytes_written <= the buffer's size.
struct SendBuffer {
    uint8_t* data = nullptr;
    SendBuffer* next = nullptr;
    int bytes_written = 0;
    int bytes_sent = 0;
};

// True when some buffer of the chain from `chain` holds bytes not yet sent.
bool hasUnsentBytes(const SendBuffer* chain);
// Throws `internal_error` ("notEmpty") when no buffer of the chain holds
// unsent bytes, even with assertions silenced: a send path that reaches an
// error with nothing to send has lost track of its chain.
void requireUnsentBytes(const SendBuffer* chain);

// A counted SendBuffer whose storage follows its header in one allocation.
// Made only by `create`, freed by the `delref` that drops the last reference.
// Network thread only.
struct PacketBuffer : SendBuffer {
    // The smallest capacity: with the header, one 16384-byte allocation.
    static constexpr uint32_t defaultCapacity = 16336;

    int reference_count;
    uint32_t capacity;
    // A range of the storage zeroed before the buffer is freed; none when
    // `wipe_length` is 0.
    uint32_t wipe_start;
    uint32_t wipe_length;
    // g_network->now() when the buffer was made.
    double enqueue_time;

    // A new empty buffer holding one reference, of capacity `size` when that
    // is above `defaultCapacity` and `defaultCapacity` otherwise. Allocated
    // with allocateAndMaybeKeepalive; requires g_network. Throws what the
    // allocator throws, and `internal_error` for a size the header cannot
    // follow with an int-indexed storage.
    static PacketBuffer* create(size_t size = 0);

    uint32_t size() const { return capacity; }
    void addref() { ++reference_count; }
    // Drops one reference; the last one wipes the wipe range and frees the
    // buffer with freeOrMaybeKeepalive.
    void delref();

    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

private:
    PacketBuffer(uint32_t capacity, double enqueueTime);
    ~PacketBuffer() = default;
};

// One piece of a recorded packet: the range [begin, end) of `buffer`, on
// which it holds one reference. A packet longer than its first buffer
// continues in later pieces through `cont`; only the first piece is linked
// into a ReliablePacketList. Pieces live in the 64-byte size class.
struct ReliablePacket {
    PacketBuffer* buffer = nullptr;
    ReliablePacket* cont = nullptr;
    ReliablePacket* list_prev = nullptr;
    ReliablePacket* list_next = nullptr;
    int begin = 0;
    int end = 0;

    ReliablePacket() = default;
    ReliablePacket(const ReliablePacket&) = delete;
    ReliablePacket& operator=(const ReliablePacket&) = delete;

    static void* operator new(size_t size);
    static void operator delete(void* ptr);

    // Links this packet into p's list, just before p.
    void insertBefore(ReliablePacket* p);
    // Unlinks this packet, drops every piece's buffer reference and frees all
    // its pieces, this one included.
    void remove();
};

// A circular list of recorded packets through a head laid out as a
// ReliablePacket; empty when the head links to itself. The head points at
// itself, so the list never moves. Destroying it discards what it holds.
struct ReliablePacketList {
    ReliablePacket reliable;

    ReliablePacketList() { reliable.list_prev = reliable.list_next = &reliable; }
    ~ReliablePacketList() { discardAll(); }
    ReliablePacketList(const ReliablePacketList&) = delete;
    ReliablePacketList& operator=(const ReliablePacketList&) = delete;

    bool empty() const { return reliable.list_next == &reliable; }
    // Copies the bytes of the listed packets, in list order, to fresh space
    // that starts at the end of `into`, chaining new buffers after it as they
    // fill; stops at the first piece that lies in `end`. The pieces then refer
    // to the copies, so buffers only they held are freed. Returns the last
    // buffer written to.
    PacketBuffer* compact(PacketBuffer* into, PacketBuffer* end);
    // Removes every packet of the list.
    void discardAll();
};

// A reserved range of bytes, possibly split over two buffers: the first
// `first_length` bytes at `first_part`, the rest at `second_part` (null when
// the range lies in one buffer). Does not own either part, and cannot know
// the second part's length: callers bound their writes, as OverWriter does.
// A write that reaches past the first part while there is no second one
// throws `internal_error` ("second_part"), even with assertions silenced.
// A plain value on one thread.
struct SplitBuffer {
    uint8_t* first_part = nullptr;
    uint8_t* second_part = nullptr;
    int first_length = 0;

    // Copies `length` bytes to the start of the range.
    void write(const void* data, int length);
    // Copies `length` bytes into the range, starting `offset` bytes into it.
    void write(const void* data, int length, int offset);
    // Copies `length` bytes to the start of the range and drops them from it:
    // the first part advances while it has room, then the second one does.
    void writeAndShrink(const void* data, int length);
};

// Appends bytes to the end of a buffer chain, continuing in new buffers, and
// optionally records what it wrote as pieces of a ReliablePacket. Network
// thread only.
struct PacketWriter {
    // The buffer being filled, the last of its chain.
    PacketBuffer* buffer = nullptr;
    // The piece recording what is written into `buffer`, or null.
    ReliablePacket* reliable = nullptr;
    // After finish(): the bytes written since init().
    int64_t length = 0;

    // Starts writing at the end of `buf`. A non-null `reliable` takes a
    // reference on `buf` and begins at its current end.
    void init(PacketBuffer* buf, ReliablePacket* reliable);
    // Settles `length` and closes the recorded packet at the current end.
    void finish();
    // Continues in a new buffer of at least `size` bytes chained after
    // `buffer` (the chain holds its reference), and in a new recorded piece.
    void nextBuffer(size_t size);
    // Appends `bytes` bytes, continuing in new buffers as needed.
    void serializeBytesAcrossBoundary(const void* data, int bytes);
    // Reserves `bytes` bytes at the current end, to be filled later through
    // `split`; they may span the current and one new buffer.
    void writeAhead(int bytes, SplitBuffer* split);
};

// Counts of send latencies in 32 power-of-two buckets of microseconds:
// bucket k holds latencies whose highest set bit is k (0 and 1 both in bucket
// 0), bucket 31 everything from 2^31.
struct SendLatencyBuckets {
    uint32_t counts[32] = {};
};

// The buffers of a connection not yet fully sent, oldest first, chained
// through `next`; the queue holds one reference on each. Destroying the queue
// discards them. Network thread only.
struct UnsentPacketQueue {
    PacketBuffer* unsent_first = nullptr;
    PacketBuffer* unsent_last = nullptr;
    // Where released buffers count how long they waited; not owned. None is
    // counted while it is null.
    SendLatencyBuckets* sendLatency = nullptr;

    UnsentPacketQueue() = default;
    explicit UnsentPacketQueue(SendLatencyBuckets* sendLatency) : sendLatency(sendLatency) {}
    ~UnsentPacketQueue() { discardAll(); }
    UnsentPacketQueue(const UnsentPacketQueue&) = delete;
    UnsentPacketQueue& operator=(const UnsentPacketQueue&) = delete;

    // Records that `bytes` more bytes were sent from the front. Buffers sent
    // in full are released, except a last one with room left, which more may
    // be written to. Throws `internal_error` ("unsent_first") when more bytes
    // are reported than the queue holds, and when a buffer's counts exceed
    // its size; both even with assertions silenced.
    void sent(int bytes);
    // Drops every buffer of the queue.
    void discardAll();
};

// The bucket of SendLatencyBuckets for a latency in microseconds; anything
// below 1, negative or not a number included, counts in bucket 0.
int sendLatencyBucket(double microseconds);

// Walks a chain of SendBuffers as Boost.Asio buffers for a gathered write of
// at most `limit` bytes: each buffer's unsent bytes, cut to what remains of
// the limit. Equal when at the same buffer; the end iterator has none.
class SendBufferIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = boost::asio::const_buffer;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = value_type;

    // The end iterator.
    SendBufferIterator() = default;
    // Throws `internal_error` ("limit" ">" "0") when `limit` is not positive,
    // even with assertions silenced.
    SendBufferIterator(const SendBuffer* p, int limit);

    value_type operator*() const {
        int unsent = p->bytes_written - p->bytes_sent;
        return value_type(p->data + p->bytes_sent, static_cast<size_t>(limit < unsent ? limit : unsent));
    }
    SendBufferIterator& operator++() {
        limit -= p->bytes_written - p->bytes_sent;
        p = limit > 0 ? p->next : nullptr;
        return *this;
    }
    SendBufferIterator operator++(int) {
        SendBufferIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const SendBufferIterator& other) const { return p == other.p; }
    bool operator!=(const SendBufferIterator& other) const { return p != other.p; }

private:
    const SendBuffer* p = nullptr;
    int limit = INT_MAX;
};
