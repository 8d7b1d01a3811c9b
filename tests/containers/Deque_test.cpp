#include "flow/Deque.h"

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/Error.h"

namespace {

// Counts live instances, so a test sees every element destroyed exactly once
// (growth destroys the moved-from originals, pop and destruction the rest).
struct Counted {
    static inline int live = 0;
    std::unique_ptr<int> value; // a heap member: a leak or double free shows under ASan

    explicit Counted(int v) : value(std::make_unique<int>(v)) { ++live; }
    Counted(const Counted& other) : value(std::make_unique<int>(*other.value)) { ++live; }
    Counted(Counted&& other) noexcept : value(std::move(other.value)) { ++live; }
    ~Counted() { --live; }
};

std::vector<int> contents(const Deque<int>& d) {
    std::vector<int> out;
    for (size_t i = 0; i < d.size(); i++)
        out.push_back(d[i]);
    return out;
}

std::vector<int> iota(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; i++)
        out.push_back(i);
    return out;
}

} // namespace

TEST(Deque, GrowsToEightAtFirstPushThenDoubles) {
    Deque<int> d;
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.capacity(), 0u);
    d.push_back(0);
    EXPECT_EQ(d.capacity(), 8u);
    for (int i = 1; i < 8; i++)
        d.push_back(i);
    EXPECT_EQ(d.capacity(), 8u);
    d.push_back(8);
    EXPECT_EQ(d.capacity(), 16u);
    EXPECT_EQ(contents(d), iota(0, 9));
    EXPECT_EQ(d.front(), 0);
    EXPECT_EQ(d.back(), 8);
}

// The ninth element arrives while the eight old ones wrap around the end of
// the buffer: growth must unwrap them oldest first.
TEST(Deque, GrowthKeepsOrderOfWrappedElements) {
    Deque<int> d;
    for (int i = 0; i < 8; i++)
        d.push_back(i);
    for (int i = 0; i < 5; i++)
        d.pop_front();
    for (int i = 8; i < 13; i++)
        d.push_back(i); // slots 0..4 now hold 8..12, slots 5..7 hold 5..7
    EXPECT_EQ(d.capacity(), 8u);
    d.push_back(13);
    EXPECT_EQ(d.capacity(), 16u);
    EXPECT_EQ(contents(d), iota(5, 14));
}

// pop_front at the last slot wraps `begin` to 0 and lowers `end` by the
// capacity; the deque must look the same from outside.
TEST(Deque, PopFrontAtLastSlotWrapsAndKeepsSizeAndOrder) {
    Deque<int> d;
    for (int i = 0; i < 8; i++)
        d.push_back(i);
    for (int i = 0; i < 7; i++)
        d.pop_front(); // begin is now at the last slot
    for (int i = 8; i < 12; i++)
        d.push_back(i); // these wrap to slots 0..3
    EXPECT_EQ(contents(d), iota(7, 12));
    d.pop_front(); // begin == mask
    EXPECT_EQ(d.size(), 4u);
    EXPECT_EQ(contents(d), iota(8, 12));
    for (int i = 12; i < 16; i++)
        d.push_back(i); // exactly full again, no growth
    EXPECT_EQ(d.capacity(), 8u);
    EXPECT_EQ(contents(d), iota(8, 16));
    d.push_back(16);
    EXPECT_EQ(d.capacity(), 16u);
    EXPECT_EQ(contents(d), iota(8, 17));
}

TEST(Deque, PopFrontOnEmptyRaisesInternalError) {
    Deque<int> d;
    try {
        d.pop_front();
        ADD_FAILURE() << "pop_front on an empty deque did not throw";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), error_code_internal_error);
    }
    // Also after elements came and went, and the deque is still usable.
    d.push_back(1);
    d.pop_front();
    EXPECT_THROW(d.pop_front(), Error);
    d.push_back(2);
    EXPECT_EQ(d.front(), 2);
}

TEST(Deque, DestroysEveryElementExactlyOnce) {
    Counted::live = 0;
    {
        Deque<Counted> d;
        for (int i = 0; i < 100; i++) {
            d.emplace_back(i);
            if (i % 3 == 0)
                d.pop_front();
        }
        EXPECT_EQ(Counted::live, int(d.size()));
        for (size_t i = 0; i < d.size(); i++)
            EXPECT_NE(d[i].value, nullptr);
    }
    EXPECT_EQ(Counted::live, 0);
}

// Appending one of the deque's own elements when the append must grow: the
// argument's storage moves during growth.
TEST(Deque, PushBackOfOwnElementAcrossGrowth) {
    Deque<std::string> d;
    for (int i = 0; i < 8; i++)
        d.push_back(std::string(40, char('a' + i)));
    d.push_back(d.front());
    d.push_back(d[3]);
    ASSERT_TRUE(d.size() == 10);
    EXPECT_EQ(d[8], std::string(40, 'a'));
    EXPECT_EQ(d[9], std::string(40, 'd'));
}

TEST(Deque, CopyAndMove) {
    Deque<std::string> d;
    for (int i = 0; i < 11; i++)
        d.push_back(std::to_string(i));
    d.pop_front();

    Deque<std::string> copy(d);
    EXPECT_EQ(copy.size(), 10u);
    EXPECT_EQ(copy.front(), "1");
    EXPECT_EQ(copy.back(), "10");

    Deque<std::string> moved(std::move(d));
    EXPECT_EQ(moved.size(), 10u);
    EXPECT_TRUE(d.empty()); // NOLINT(bugprone-use-after-move): a moved-from deque is left empty
    d.push_back("again");
    EXPECT_EQ(d.front(), "again");

    copy = moved;
    moved = std::move(d);
    EXPECT_EQ(moved.size(), 1u);
    EXPECT_EQ(copy.size(), 10u);
    EXPECT_EQ(copy[9], "10");
}

// A random walk of appends and removals checked against std::deque after every
// step, across many growths and wraps.
TEST(Deque, RandomPushPopMatchesStdDeque) {
    std::mt19937 rng(12345);
    Deque<int> d;
    std::deque<int> model;
    int next = 0;
    for (int step = 0; step < 20000; step++) {
        // Lean towards pushing so the deque keeps growing through several sizes.
        if (model.empty() || rng() % 100 < 55) {
            d.push_back(next);
            model.push_back(next);
            ++next;
        } else {
            d.pop_front();
            model.pop_front();
        }
        GTEST_ASSERT_EQ(d.size(), model.size());
        if (!model.empty()) {
            GTEST_ASSERT_EQ(d.front(), model.front());
            GTEST_ASSERT_EQ(d.back(), model.back());
        }
    }
    for (size_t i = 0; i < model.size(); i++)
        GTEST_ASSERT_EQ(d[i], model[i]);
}
