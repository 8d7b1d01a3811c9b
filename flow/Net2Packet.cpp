/*
 * Manages outgoing packet bytes in reference-counted PacketBuffers, whose storage sits right after
 * the header in one allocation and which chain through next. PacketWriter appends serialized bytes
 * and opens a new buffer whenever the current one fills. When it tracks a reliable packet, it
 * records each buffer's byte range as a chain of ReliablePacket pieces linked by cont.
 * ReliablePacketList keeps those packets in a circular list around a sentinel, and can drop them
 * or copy them compactly into fresh buffers. UnsentPacketQueue retires buffers as sent bytes are
 * reported and tallies their latency, while SplitBuffer lets space reserved ahead be filled later
 * even when it straddles two buffers.
 */
#include "flow/Net2Packet.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "flow/Error.h"
#include "flow/FastAlloc.h"
#include "flow/network.h"

namespace {

// An empty part may have a null pointer, which memcpy must never see.
void copyBytes(uint8_t* to, const uint8_t* from, int length) {
    // A zero or negative length copies nothing, so ranges that come out empty pass through without
    // touching either pointer.
    if (length > 0)
        memcpy(to, from, static_cast<size_t>(length));
}

// These checks keep writes and sends inside their buffers, so unlike ASSERT
// they hold even when DISABLE_ASSERTS silences assertions.
void requireLessOrEqual(const char* lhsText, int lhs, const char* rhsText, uint32_t rhs, int line) {
    // A negative lhs fails as well; for example lhs 5000 against rhs 4096 throws with both values
    // in the message.
    if (lhs < 0 || static_cast<uint32_t>(lhs) > rhs)
        throw internal_error_impl(lhsText, std::to_string(lhs), "<=", rhsText, std::to_string(rhs), __FILE__, line);
}

// Bytes bound for the second part of a SplitBuffer that has none would land
// wherever a null pointer plus an offset points.
void requireSecondPart(const SplitBuffer& split, int line) {
    if (split.second_part == nullptr)
        throw internal_error_impl("second_part", __FILE__, line);
}

} // namespace

// -- SendBuffer chains -------------------------------------------------------

bool hasUnsentBytes(const SendBuffer* chain) {
    // A buffer counts as unsent only when written past its sent mark, so a null chain or one whose
    // buffers are all fully sent gives false.
    for (const SendBuffer* p = chain; p; p = p->next)
        if (p->bytes_written > p->bytes_sent)
            return true;
    return false;
}

void requireUnsentBytes(const SendBuffer* chain) {
    if (!hasUnsentBytes(chain))
        throw internal_error_impl("notEmpty", __FILE__, __LINE__);
}

SendBufferIterator::SendBufferIterator(const SendBuffer* p, int limit) : p(p), limit(limit) {
    // A zero or negative limit is rejected at construction, before any iteration can use it.
    if (limit <= 0)
        throw internal_error_impl("limit", std::to_string(limit), ">", "0", "0", __FILE__, __LINE__);
}

// -- PacketBuffer ------------------------------------------------------------

static_assert(sizeof(PacketBuffer) + PacketBuffer::defaultCapacity == 16384,
              "a default buffer and its header fill one 16 KiB allocation");

// The storage is the memory just past the header, so the object must be placed in at least
// sizeof(PacketBuffer) + capacity bytes, as create does; a zero wipe_length means nothing is
// wiped, and the count starts at 1 for the creator.
PacketBuffer::PacketBuffer(uint32_t capacity, double enqueueTime)
  : reference_count(1), capacity(capacity), wipe_start(0xFFFFFFFF), wipe_length(0), enqueue_time(enqueueTime) {
    data = reinterpret_cast<uint8_t*>(this + 1);
}

PacketBuffer* PacketBuffer::create(size_t size) {
    // bytes_written and bytes_sent are ints: a larger buffer could not be
    // filled or sent without overflowing them.
    if (size > static_cast<size_t>(INT_MAX) - sizeof(PacketBuffer))
        throw internal_error_impl("size <= INT_MAX - sizeof(PacketBuffer)", __FILE__, __LINE__);
    // Small requests round up to defaultCapacity: create(100) gives defaultCapacity, while
    // create(20000) gives exactly 20000.
    uint32_t capacity = size > defaultCapacity ? static_cast<uint32_t>(size) : defaultCapacity;
    // The creation time is what UnsentPacketQueue::sent later subtracts to measure send latency.
    double enqueueTime = g_network->now();
    void* memory = allocateAndMaybeKeepalive(sizeof(PacketBuffer) + capacity);
    return new (memory) PacketBuffer(capacity, enqueueTime);
}

void PacketBuffer::delref() {
    if (--reference_count != 0)
        return;
    if (wipe_length != 0) {
        // A wipe range set from outside must not reach beyond the storage.
        uint64_t wipeEnd = uint64_t(wipe_start) + wipe_length;
        // The sum is taken in 64 bits so a large start cannot wrap; for example start 100 and
        // length 50 clears bytes 100 to 149, and a range ending past capacity clears nothing.
        if (wipeEnd <= capacity)
            memset(data + wipe_start, 0, wipe_length);
    }
    // The object was placement-constructed in raw memory, so it is destroyed explicitly and handed
    // back to the matching allocator.
    this->~PacketBuffer();
    freeOrMaybeKeepalive(this);
}

// -- ReliablePacket ----------------------------------------------------------

static_assert(sizeof(ReliablePacket) <= 64, "a piece fits the 64-byte size class");

void* ReliablePacket::operator new(size_t size) {
    // Any request larger than the 64-byte class, as a larger derived type would make, stops here.
    ASSERT_ALWAYS(size <= 64);
    return FastAllocator<64>::allocate();
}

void ReliablePacket::operator delete(void* ptr) {
    if (ptr)
        FastAllocator<64>::release(ptr);
}

// Links this just before p, so inserting before the sentinel appends at the tail; p must already
// be linked.
void ReliablePacket::insertBefore(ReliablePacket* p) {
    list_next = p;
    list_prev = p->list_prev;
    p->list_prev = this;
    list_prev->list_next = this;
}

// Only the head piece is unlinked from the list; it and each cont piece after it are then freed,
// releasing one buffer reference per piece.
void ReliablePacket::remove() {
    list_prev->list_next = list_next;
    list_next->list_prev = list_prev;
    ReliablePacket* piece = this;
    while (piece) {
        ReliablePacket* following = piece->cont;
        if (piece->buffer)
            piece->buffer->delref();
        delete piece;
        piece = following;
    }
}

void ReliablePacketList::discardAll() {
    // The loop ends when the sentinel points to itself, meaning the list is empty.
    while (reliable.list_next != &reliable)
        reliable.list_next->remove();
}

// Copies every piece's bytes into into and onward, stopping at the first piece that lies in end.
// Pieces are repointed at their copies so the old buffers can be released, and the last buffer
// written to is returned.
PacketBuffer* ReliablePacketList::compact(PacketBuffer* into, PacketBuffer* end) {
    PacketBuffer* result = into;
    for (ReliablePacket* packet = reliable.list_next; packet != &reliable; packet = packet->list_next) {
        for (ReliablePacket* piece = packet; piece; piece = piece->cont) {
            if (piece->buffer == end)
                return result;
            // A full result gets a fresh buffer of the same size chained after it.
            if (static_cast<uint32_t>(result->bytes_written) == result->size()) {
                PacketBuffer* fresh = PacketBuffer::create(result->size());
                result->next = fresh;
                result = fresh;
            }
            int len = piece->end - piece->begin;
            int free = static_cast<int>(result->size()) - result->bytes_written;
            // A piece too long for the free space is split: with len 300 and free 100, 100 bytes
            // go now and a new cont piece covering the other 200 is visited next by the inner
            // loop.
            if (len > free) {
                auto* rest = new ReliablePacket;
                rest->buffer = piece->buffer;
                rest->buffer->addref();
                rest->cont = piece->cont;
                rest->begin = piece->begin + free;
                rest->end = piece->end;
                piece->cont = rest;
                len = free;
            }
            copyBytes(result->data + result->bytes_written, piece->buffer->data + piece->begin, len);
            // Take the new reference first: the piece may already lie in result.
            result->addref();
            piece->buffer->delref();
            piece->buffer = result;
            piece->begin = result->bytes_written;
            piece->end = result->bytes_written + len;
            result->bytes_written += len;
        }
    }
    return result;
}

// -- SplitBuffer -------------------------------------------------------------

void SplitBuffer::write(const void* data, int length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Bytes fill first_part and spill into second_part: with first_length 3 and length 5, 3 bytes
    // land in the first part and 2 at the start of the second.
    if (length <= first_length) {
        copyBytes(first_part, bytes, length);
    } else if (first_length > 0) {
        requireSecondPart(*this, __LINE__);
        copyBytes(first_part, bytes, first_length);
        copyBytes(second_part, bytes + first_length, length - first_length);
    } else {
        requireSecondPart(*this, __LINE__);
        copyBytes(second_part, bytes, length);
    }
}

void SplitBuffer::write(const void* data, int length, int offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The offset counts across both parts: with first_length 4, offset 2 and length 5, 2 bytes go
    // at first_part+2 and 3 at second_part; offset 6 writes at second_part+2.
    if (offset + length <= first_length) {
        copyBytes(first_part + offset, bytes, length);
    } else if (offset < first_length) {
        requireSecondPart(*this, __LINE__);
        int inFirst = first_length - offset;
        copyBytes(first_part + offset, bytes, inFirst);
        copyBytes(second_part, bytes + inFirst, length - inFirst);
    } else if (length > 0) {
        requireSecondPart(*this, __LINE__);
        copyBytes(second_part + (offset - first_length), bytes, length);
    }
}

void SplitBuffer::writeAndShrink(const void* data, int length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Written space is consumed, so the next call continues where this one stopped; after a spill
    // first_length is 0 and second_part has advanced.
    if (length <= first_length) {
        copyBytes(first_part, bytes, length);
        first_part += length;
        first_length -= length;
    } else {
        requireSecondPart(*this, __LINE__);
        copyBytes(first_part, bytes, first_length);
        copyBytes(second_part, bytes + first_length, length - first_length);
        second_part += length - first_length;
        first_length = 0;
    }
}

// -- PacketWriter ------------------------------------------------------------

void PacketWriter::init(PacketBuffer* buf, ReliablePacket* reliable) {
    buffer = buf;
    this->reliable = reliable;
    // Starting negative makes finish yield the bytes this writer added: 100 already written at
    // init and 350 at finish gives 250.
    length = -static_cast<int64_t>(buf->bytes_written);
    if (reliable) {
        buf->addref();
        reliable->buffer = buf;
        reliable->begin = buf->bytes_written;
    }
}

void PacketWriter::finish() {
    length += buffer->bytes_written;
    if (reliable) {
        reliable->cont = nullptr;
        reliable->end = buffer->bytes_written;
    }
}

void PacketWriter::nextBuffer(size_t size) {
    // The old buffer's end count is added here and the new buffer starts at 0, so length sums
    // across every buffer the writer filled.
    length += buffer->bytes_written;
    PacketBuffer* fresh = PacketBuffer::create(size);
    PacketBuffer* old = buffer;
    old->next = fresh;
    buffer = fresh;
    if (reliable) {
        // The current piece ends at the old buffer's end, and the new piece's end is set by the
        // next nextBuffer or by finish.
        reliable->end = old->bytes_written;
        auto* piece = new ReliablePacket;
        piece->buffer = fresh;
        fresh->addref();
        piece->begin = 0;
        reliable->cont = piece;
        reliable = piece;
    }
}

void PacketWriter::serializeBytesAcrossBoundary(const void* data, int bytes) {
    const auto* from = static_cast<const uint8_t*>(data);
    while (true) {
        // With 100 free and 300 to write, 100 go here and the rest goes into a buffer created for
        // at least 200, so the second pass always fits.
        int free = static_cast<int>(buffer->size()) - buffer->bytes_written;
        int n = bytes < free ? bytes : free;
        copyBytes(buffer->data + buffer->bytes_written, from, n);
        buffer->bytes_written += n;
        if (n == bytes)
            return;
        bytes -= n;
        from += n;
        nextBuffer(static_cast<size_t>(bytes));
    }
}

void PacketWriter::writeAhead(int bytes, SplitBuffer* split) {
    // Space is reserved without being written: with 10 free and 30 requested, first_length is 10,
    // second_part is the fresh buffer's start, and that buffer already counts 20 bytes.
    split->first_part = buffer->data + buffer->bytes_written;
    int free = static_cast<int>(buffer->size()) - buffer->bytes_written;
    if (free >= bytes) {
        split->first_length = bytes;
        buffer->bytes_written += bytes;
        split->second_part = nullptr;
    } else {
        split->first_length = free;
        buffer->bytes_written = static_cast<int>(buffer->size());
        nextBuffer(static_cast<size_t>(bytes - free));
        split->second_part = buffer->data;
        buffer->bytes_written = bytes - free;
    }
}

// -- UnsentPacketQueue -------------------------------------------------------

int sendLatencyBucket(double microseconds) {
    // Converting a negative, NaN or huge double to an integer is undefined, so
    // the ends are settled while it is still a double.
    if (!(microseconds >= 1.0))
        return 0;
    if (microseconds >= 4294967296.0)
        return 31;
    auto latency = static_cast<uint64_t>(microseconds);
    // latency is at least 1 here, which clzll needs; the result is floor(log2), so 1500
    // microseconds lands in bucket 10.
    int bit = 63 - __builtin_clzll(latency);
    return bit < 31 ? bit : 31;
}

// Sent bytes are applied from unsent_first onward. With 100 written, 40 already sent and 80
// reported, the buffer is retired and 20 carry over to the next one.
void UnsentPacketQueue::sent(int bytes) {
    if (bytes == 0)
        return;
    while (true) {
        PacketBuffer* b = unsent_first;
        if (b == nullptr)
            throw internal_error_impl("unsent_first", __FILE__, __LINE__);
        int total = bytes + b->bytes_sent;
        bool full = static_cast<uint32_t>(b->bytes_written) == b->size();
        // A buffer that has been sent up to its end stays queued only if it is the last one and
        // not full, so later writes can still go into it.
        if (total > b->bytes_written || (total == b->bytes_written && (b->next != nullptr || full))) {
            requireLessOrEqual("b->bytes_written", b->bytes_written, "b->size()", b->size(), __LINE__);
            bytes = total - b->bytes_written;
            b->bytes_sent = b->bytes_written;
            if (sendLatency)
                ++sendLatency->counts[sendLatencyBucket((g_network->now() - b->enqueue_time) * 1000000.0)];
            unsent_first = static_cast<PacketBuffer*>(b->next);
            if (unsent_first == nullptr)
                unsent_last = nullptr;
            // The queue's reference is released only after the buffer is unlinked from it.
            b->delref();
            if (bytes == 0)
                return;
        } else {
            requireLessOrEqual("b->bytes_sent", total, "b->size()", b->size(), __LINE__);
            b->bytes_sent = total;
            return;
        }
    }
}

void UnsentPacketQueue::discardAll() {
    // Releases the queue's reference on every buffer, leaving both ends null.
    while (unsent_first) {
        PacketBuffer* b = unsent_first;
        unsent_first = static_cast<PacketBuffer*>(b->next);
        b->delref();
    }
    unsent_last = nullptr;
}
