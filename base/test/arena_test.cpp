#include "base/arena.h"

#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// Lengths of the runs of back-to-back allocations: a new shared block starts a new run.
std::vector<size_t> RunsOfContiguousAllocations(Arena* arena, size_t request, int count) {
    std::vector<size_t> runs;
    char* previous = nullptr;
    for (int i = 0; i < count; ++i) {
        char* p = static_cast<char*>(arena->allocate(request));
        EXPECT_NE(nullptr, p);
        memset(p, 0x5a, request);
        if (previous != nullptr && p == previous + request) {
            ++runs.back();
        } else {
            runs.push_back(1);
        }
        previous = p;
    }
    return runs;
}

TEST(ArenaTest, LargeRequestGetsDedicatedBlockAndCurrentBlockStays) {
    Arena arena;
    char* first = static_cast<char*>(arena.allocate(10));
    ASSERT_NE(nullptr, first);
    char* second = static_cast<char*>(arena.allocate(50));
    EXPECT_EQ(first + 10, second);
    // 17 > 64 / 4: served aside, the 64-byte block keeps its last 4 bytes.
    char* large = static_cast<char*>(arena.allocate(17));
    ASSERT_NE(nullptr, large);
    memset(large, 1, 17);
    EXPECT_EQ(second + 50, arena.allocate(4));
    // The block is full now: the next small request opens a new block.
    char* next = static_cast<char*>(arena.allocate(1));
    EXPECT_NE(second + 54, next);
}

TEST(ArenaTest, SharedBlocksDoubleUpToTheMaximum) {
    Arena arena;
    const std::vector<size_t> runs = RunsOfContiguousAllocations(&arena, 16, 4 + 8 + 16 + 32 + 64 +
                                                                             128 + 256 + 512 + 512 + 1);
    const std::vector<size_t> expected = {4, 8, 16, 32, 64, 128, 256, 512, 512, 1};
    EXPECT_EQ(expected, runs);
}

TEST(ArenaTest, RequestBeyondMaximumBlockSizeIsServed) {
    Arena arena;
    char* p = static_cast<char*>(arena.allocate(100000));
    ASSERT_NE(nullptr, p);
    memset(p, 7, 100000);
    char* a = static_cast<char*>(arena.allocate(8));
    EXPECT_EQ(a + 8, arena.allocate(8));
}

TEST(ArenaTest, ClearFallsBackToDefaultOptions) {
    ArenaOptions options;
    options.initial_block_size = 1024;
    options.max_block_size = 1024;
    Arena arena(options);
    EXPECT_EQ(std::vector<size_t>({64, 64}), RunsOfContiguousAllocations(&arena, 16, 128));
    arena.clear();
    EXPECT_EQ(std::vector<size_t>({4, 8, 16}), RunsOfContiguousAllocations(&arena, 16, 28));
}

TEST(ArenaTest, AlignedAllocationsStartAligned) {
    Arena arena;
    arena.allocate(3);
    for (size_t n : {1, 5, 16, 9, 40}) {
        void* p = arena.allocate_aligned(n);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % Arena::kAlignment) << n;
        memset(p, 1, n);
        arena.allocate(1);
    }
}

TEST(ArenaTest, SwapExchangesBlocks) {
    Arena a;
    Arena b;
    char* p = static_cast<char*>(a.allocate(8));
    a.swap(b);
    EXPECT_EQ(p + 8, b.allocate(8));
    char* q = static_cast<char*>(a.allocate(8));
    EXPECT_NE(p + 16, q);
}

}  // namespace
}  // namespace base
