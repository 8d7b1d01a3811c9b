#include "flow/Net2Packet.h"

#include <cstring>

namespace {
// An empty part may have a null pointer, which memcpy must never see.
void copyBytes(uint8_t* to, const uint8_t* from, int length) {
    if (length > 0)
        memcpy(to, from, static_cast<size_t>(length));
}
} // namespace

void SplitBuffer::write(const void* data, int length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (length <= first_length) {
        copyBytes(first_part, bytes, length);
    } else if (first_length > 0) {
        copyBytes(first_part, bytes, first_length);
        copyBytes(second_part, bytes + first_length, length - first_length);
    } else {
        copyBytes(second_part, bytes, length);
    }
}

void SplitBuffer::write(const void* data, int length, int offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (offset + length <= first_length) {
        copyBytes(first_part + offset, bytes, length);
    } else if (offset < first_length) {
        int inFirst = first_length - offset;
        copyBytes(first_part + offset, bytes, inFirst);
        copyBytes(second_part, bytes + inFirst, length - inFirst);
    } else {
        copyBytes(second_part + (offset - first_length), bytes, length);
    }
}

void SplitBuffer::writeAndShrink(const void* data, int length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (length <= first_length) {
        copyBytes(first_part, bytes, length);
        first_part += length;
        first_length -= length;
    } else {
        copyBytes(first_part, bytes, first_length);
        copyBytes(second_part, bytes + first_length, length - first_length);
        second_part += length - first_length;
        first_length = 0;
    }
}
