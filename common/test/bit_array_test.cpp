#include "common/bit_array.h"

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

TEST(BitArrayTest, StartsClearAndSetsSingleBits) {
    BitArray bits(130);
    EXPECT_EQ(130u, bits.size());
    EXPECT_EQ(0u, bits.find_first0(0));
    bits.set(0);
    bits.set(64);
    bits.set(129);
    EXPECT_TRUE(bits.get(0));
    EXPECT_TRUE(bits.get(64));
    EXPECT_TRUE(bits.get(129));
    EXPECT_FALSE(bits.get(1));
    bits.unset(64);
    EXPECT_FALSE(bits.get(64));
}

TEST(BitArrayTest, RangeSetCoversWordEdges) {
    const struct {
        size_t begin, end;
    } cases[] = {{0, 0}, {0, 1}, {3, 64}, {63, 65}, {0, 200}, {70, 140}, {199, 200}};
    for (const auto& c : cases) {
        BitArray bits(200);
        bits.set(c.begin, c.end);
        for (size_t i = 0; i < 200; ++i) {
            EXPECT_EQ(i >= c.begin && i < c.end, bits.get(i))
                << "bit " << i << " of [" << c.begin << ", " << c.end << ")";
        }
    }
}

TEST(BitArrayTest, FindFirstClearFromAPosition) {
    BitArray bits(200);
    bits.set(0, 150);
    EXPECT_EQ(150u, bits.find_first0(0));
    EXPECT_EQ(150u, bits.find_first0(150));
    EXPECT_EQ(160u, bits.find_first0(160));
    bits.unset(5);
    EXPECT_EQ(5u, bits.find_first0(0));
    EXPECT_EQ(150u, bits.find_first0(6));
    bits.set(150, 200);
    EXPECT_EQ(bits.npos(), bits.find_first0(6));
    EXPECT_EQ(bits.npos(), bits.find_first0(200));
    EXPECT_EQ(bits.npos(), bits.find_first0(1000));
}

// The last word is only partly inside the array: its outer bits never count as clear.
TEST(BitArrayTest, FullArrayWithPartialLastWordHasNoClearBit) {
    BitArray bits(70);
    bits.set(0, 70);
    EXPECT_EQ(bits.npos(), bits.find_first0(0));
    EXPECT_EQ(70u, bits.npos());
}

TEST(BitArrayTest, OutOfRangeIndexChangesNothing) {
    BitArray bits(10);
    bits.set(10);
    bits.set(5, 11);
    EXPECT_FALSE(bits.get(10));
    EXPECT_EQ(0u, bits.find_first0(0));
    EXPECT_FALSE(bits.get(5));
}

}  // namespace
}  // namespace tovrafs
