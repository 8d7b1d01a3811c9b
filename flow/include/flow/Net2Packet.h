#pragma once

// Packet buffers of stream connections. For now only the reserved byte range
// that the in-place serializer (OverWriter) writes through; the buffer chain
// itself joins it with the connections.

#include <cstdint>

// One node of a chain of outgoing bytes: `bytes_written` bytes filled from
// `data`, of which the first `bytes_sent` were sent.
// Invariant: 0 <= bytes_sent <= bytes_written <= the buffer's size.
struct SendBuffer {
    uint8_t* data = nullptr;
    SendBuffer* next = nullptr;
    int bytes_written = 0;
    int bytes_sent = 0;
};

// A reserved range of bytes, possibly split over two buffers: the first
// `first_length` bytes at `first_part`, the rest at `second_part` (null when
// the range lies in one buffer). Does not own either part, and checks no
// length against the range: callers bound their writes, as OverWriter does.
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
