#include "base/third_party/murmurhash3/murmurhash3.h"

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

typedef void (*OneShot)(const void* key, int len, uint32_t seed, void* out);

// The published self-check: hash the keys {}, {0}, {0,1}, ... {0..254} with seeds 256 down to 1,
// hash the concatenated results with seed 0 and read the first four bytes little-endian.
uint32_t Verification(OneShot hash, int hash_bytes) {
    uint8_t key[256];
    std::vector<uint8_t> hashes(hash_bytes * 256);
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<uint8_t>(i);
        hash(key, i, 256 - i, &hashes[i * hash_bytes]);
    }
    uint8_t final_hash[16];
    hash(hashes.data(), hash_bytes * 256, 0, final_hash);
    return uint32_t(final_hash[0]) | uint32_t(final_hash[1]) << 8 |
           uint32_t(final_hash[2]) << 16 | uint32_t(final_hash[3]) << 24;
}

TEST(MurmurHash3Test, MatchesPublishedVerificationValues) {
    EXPECT_EQ(0xB0F57EE3u, Verification(MurmurHash3_x86_32, 4));
    EXPECT_EQ(0xB3ECE62Au, Verification(MurmurHash3_x86_128, 16));
    EXPECT_EQ(0x6384BA69u, Verification(MurmurHash3_x64_128, 16));
}

TEST(MurmurHash3Test, KnownTexts) {
    struct Case {
        const char* text;
        uint32_t seed;
        uint32_t expected;
    } cases[] = {
        {"", 0, 0},
        {"", 1, 0x514E28B7},
        {"", 0xffffffff, 0x81F16F39},
        {"Hello, world!", 1234, 0xfaf6cdb3},
        {"The quick brown fox jumps over the lazy dog", 0, 0x2e4ff723},
    };
    for (const Case& c : cases) {
        uint32_t h = 0;
        MurmurHash3_x86_32(c.text, static_cast<int>(strlen(c.text)), c.seed, &h);
        EXPECT_EQ(c.expected, h) << '"' << c.text << "\" seed " << c.seed;
    }
    const char* fox = "The quick brown fox jumps over the lazy dog";
    uint64_t h128[2];
    MurmurHash3_x64_128(fox, static_cast<int>(strlen(fox)), 0, h128);
    EXPECT_EQ(0xe34bbc7bbc071b6cULL, h128[0]);
    EXPECT_EQ(0x7a433ca9c49a9347ULL, h128[1]);
}

// Feeds data in the given pieces and compares Final with the one-shot hash at every step, so a
// Final in the middle of a stream must not disturb it.
class MurmurStreamTest : public ::testing::Test {
protected:
    void ExpectSplitMatches(const std::string& data, const std::vector<int>& pieces, uint32_t seed) {
        MurmurHash3_x86_32_Context c32;
        MurmurHash3_x86_128_Context c86;
        MurmurHash3_x64_128_Context c64;
        MurmurHash3_x86_32_Init(&c32, seed);
        MurmurHash3_x86_128_Init(&c86, seed);
        MurmurHash3_x64_128_Init(&c64, seed);
        int fed = 0;
        for (int piece : pieces) {
            MurmurHash3_x86_32_Update(&c32, data.data() + fed, piece);
            MurmurHash3_x86_128_Update(&c86, data.data() + fed, piece);
            MurmurHash3_x64_128_Update(&c64, data.data() + fed, piece);
            fed += piece;
            uint8_t streamed[16];
            uint8_t whole[16];
            MurmurHash3_x86_32_Final(streamed, &c32);
            MurmurHash3_x86_32(data.data(), fed, seed, whole);
            ASSERT_EQ(0, memcmp(streamed, whole, 4)) << "x86_32 after " << fed << " bytes";
            MurmurHash3_x86_128_Final(streamed, &c86);
            MurmurHash3_x86_128(data.data(), fed, seed, whole);
            ASSERT_EQ(0, memcmp(streamed, whole, 16)) << "x86_128 after " << fed << " bytes";
            MurmurHash3_x64_128_Final(streamed, &c64);
            MurmurHash3_x64_128(data.data(), fed, seed, whole);
            ASSERT_EQ(0, memcmp(streamed, whole, 16)) << "x64_128 after " << fed << " bytes";
        }
    }
};

TEST_F(MurmurStreamTest, AnySplitEqualsOneShot) {
    std::mt19937 rng(20240611);
    std::string data(300, '\0');
    for (char& c : data) {
        c = static_cast<char>(rng());
    }
    // Hand-picked splits: empty pieces, pieces shorter than a block, pieces that end a tail
    // exactly and pieces that span several blocks and a tail.
    ExpectSplitMatches(data, {0, 1, 2, 1, 0, 12, 16, 17, 3, 0, 5}, 7);
    ExpectSplitMatches(data, {15, 1, 31, 33}, 0);
    for (int round = 0; round < 200; ++round) {
        std::vector<int> pieces;
        int left = static_cast<int>(rng() % data.size());
        while (left > 0) {
            int piece = static_cast<int>(rng() % 40);
            if (piece > left) {
                piece = left;
            }
            pieces.push_back(piece);
            left -= piece;
        }
        ExpectSplitMatches(data, pieces, static_cast<uint32_t>(rng()));
        if (HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace base
