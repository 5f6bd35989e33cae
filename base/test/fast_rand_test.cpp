#include "base/fast_rand.h"

#include <stdint.h>
#include <string.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rand_util.h"

namespace base {
namespace {

TEST(FastRandTest, FollowsXorshift128Plus) {
    FastRandSeed seed = {{1, 2}};
    // s1 = 1, s0 = 2: s[0] = 2; s1 = 1 ^ (1 << 23); s[1] = s1 ^ 2 ^ (s1 >> 18) ^ (2 >> 5).
    const uint64_t s1 = 1 ^ (uint64_t(1) << 23);
    const uint64_t next = s1 ^ 2 ^ (s1 >> 18) ^ 0;
    EXPECT_EQ(next + 2, fast_rand(&seed));
    EXPECT_EQ(2u, seed.s[0]);
    EXPECT_EQ(next, seed.s[1]);
}

TEST(FastRandTest, SeedsFromTheClockWhenUnseeded) {
    FastRandSeed a = {{0, 0}};
    fast_rand(&a);
    EXPECT_FALSE(a.s[0] == 0 && a.s[1] == 0);

    // Seeds are SplitMix64 of the microsecond clock; within one microsecond they agree, and
    // across a few calls at most a handful of distinct seeds appear.
    std::set<std::pair<uint64_t, uint64_t>> seeds;
    for (int i = 0; i < 8; ++i) {
        FastRandSeed s;
        init_fast_rand_seed(&s);
        seeds.insert({s.s[0], s.s[1]});
    }
    EXPECT_LT(seeds.size(), 8u);
}

TEST(FastRandTest, RangesStayWithinTheirBounds) {
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(0u, fast_rand_less_than(1));
        EXPECT_EQ(0u, fast_rand_less_than(0));
        EXPECT_LT(fast_rand_less_than(7), 7u);
        const int64_t in = fast_rand_in_64(5, 3);
        EXPECT_GE(in, 3);
        EXPECT_LE(in, 5);
        const int64_t negative = fast_rand_in_64(-2, -4);
        EXPECT_GE(negative, -4);
        EXPECT_LE(negative, -2);
        const uint64_t unsigned_in = fast_rand_in_u64(UINT64_MAX - 1, UINT64_MAX);
        EXPECT_GE(unsigned_in, UINT64_MAX - 1);
        const double d = fast_rand_double();
        EXPECT_GE(d, 0.0);
        EXPECT_LT(d, 1.0);
        const int8_t small = fast_rand_in<int8_t>(-1, 1);
        EXPECT_GE(small, -1);
        EXPECT_LE(small, 1);
    }
    EXPECT_EQ(9, fast_rand_in_64(9, 9));
    EXPECT_EQ(9u, fast_rand_in_u64(9, 9));
    // The full ranges are one raw draw each: they must simply return.
    fast_rand_in_64(INT64_MIN, INT64_MAX);
    fast_rand_in_u64(0, UINT64_MAX);
}

TEST(FastRandTest, SmallRangesAreRoughlyUniform) {
    int counts[3] = {0, 0, 0};
    const int draws = 30000;
    for (int i = 0; i < draws; ++i) {
        ++counts[fast_rand_in_64(-1, 1) + 1];
    }
    for (int count : counts) {
        EXPECT_GT(count, draws / 3 - 1000);
        EXPECT_LT(count, draws / 3 + 1000);
    }
}

TEST(FastRandTest, FillsEveryByte) {
    // 8 per draw; the last draw partly used. A byte left unwritten keeps its marker.
    for (size_t n : {0, 1, 7, 8, 9, 100}) {
        std::vector<unsigned char> a(n + 1, 0xAB);
        fast_rand_bytes(a.data(), n);
        EXPECT_EQ(0xAB, a[n]);
        size_t changed = 0;
        for (size_t i = 0; i < n; ++i) {
            changed += a[i] != 0xAB;
        }
        EXPECT_GE(changed + 1, n * 9 / 10) << n;
    }
}

TEST(FastRandTest, ThreadsHaveTheirOwnState) {
    std::vector<uint64_t> first(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < first.size(); ++i) {
        threads.emplace_back([&first, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * i));
            first[i] = fast_rand();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(first.size(), std::set<uint64_t>(first.begin(), first.end()).size());
}

TEST(RandUtilTest, ReadsTheSystemSource) {
    EXPECT_GE(GetUrandomFD(), 0);
    EXPECT_EQ(GetUrandomFD(), GetUrandomFD());
    std::vector<unsigned char> bytes(4096, 0);
    RandBytes(bytes.data(), bytes.size());
    EXPECT_GT(std::set<unsigned char>(bytes.begin(), bytes.end()).size(), 200u);
    EXPECT_NE(RandUint64(), RandUint64());
}

TEST(RandUtilDeathTest, UnreadableSourceAborts) {
    EXPECT_DEATH(
        {
            close(GetUrandomFD());
            char buffer[16];
            RandBytes(buffer, sizeof(buffer));
        },
        "Check failed: success\\. fail to read 16 bytes from /dev/urandom");
}

}  // namespace
}  // namespace base
