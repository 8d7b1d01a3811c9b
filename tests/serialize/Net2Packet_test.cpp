#include "flow/Net2Packet.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A range of `firstLength` bytes in one buffer and the rest in another.
struct Split {
    std::string first = std::string(8, '.');
    std::string second = std::string(8, '.');
    SplitBuffer buffer;
    explicit Split(int firstLength) {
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
    Split s(3);
    s.buffer.writeAndShrink("ab", 2);
    EXPECT_EQ(s.buffer.first_length, 1);
    s.buffer.writeAndShrink("cde", 3);
    EXPECT_EQ(s.buffer.first_length, 0);
    s.buffer.writeAndShrink("fg", 2);
    s.buffer.writeAndShrink("", 0);
    EXPECT_EQ(s.first, ".....abc");
    EXPECT_EQ(s.second, "defg....");
    EXPECT_EQ(s.buffer.second_part, reinterpret_cast<uint8_t*>(s.second.data()) + 4);

    SplitBuffer empty; // null parts, nothing to write
    empty.writeAndShrink("", 0);
    empty.write("", 0);
    EXPECT_EQ(empty.first_length, 0);
}

} // namespace
