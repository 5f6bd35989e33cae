#include "zelno-rpc/rdma/block_pool.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "zelno-rpc/test/server_test_support.h"

DECLARE_int32(rdma_memory_pool_initial_size_mb);
DECLARE_int32(rdma_memory_pool_increase_size_mb);
DECLARE_int32(rdma_memory_pool_max_regions);
DECLARE_int32(rdma_memory_pool_buckets);
DECLARE_int32(rdma_memory_pool_tls_cache_num);

namespace zelno {
namespace rpc {
namespace rdma {
namespace {

using r4test::LogCapture;

std::atomic<uint32_t> g_next_id{0};
std::atomic<bool> g_fail_registration{false};

uint32_t CountingRegister(void*, size_t) {
    if (g_fail_registration.load()) return 0;
    return ++g_next_id;
}

const size_t kMB = BYTES_IN_MB;

class BlockPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        FLAGS_rdma_memory_pool_initial_size_mb = 32;
        FLAGS_rdma_memory_pool_increase_size_mb = 32;
        FLAGS_rdma_memory_pool_max_regions = 4;
        FLAGS_rdma_memory_pool_buckets = 4;
        FLAGS_rdma_memory_pool_tls_cache_num = 128;
        g_fail_registration = false;
    }
    void TearDown() override {
        DestroyBlockPool();
        FLAGS_rdma_memory_pool_initial_size_mb = 1024;
        FLAGS_rdma_memory_pool_increase_size_mb = 1024;
        FLAGS_rdma_memory_pool_max_regions = 4;
        FLAGS_rdma_memory_pool_buckets = 4;
    }
    void* Init() { return InitBlockPool(CountingRegister); }
    size_t ThreadsInDump() {
        std::ostringstream os;
        DumpMemoryPoolInfo(os);
        std::string text = os.str();
        size_t count = 0;
        for (size_t pos = 0; (pos = text.find("\tThread ", pos)) != std::string::npos; ++pos) ++count;
        return count;
    }
    // Idle bytes of every bucket of `type`, read from the dump.
    std::vector<size_t> BucketIdleBytes(int type) {
        std::ostringstream os;
        DumpMemoryPoolInfo(os);
        std::string text = os.str();
        std::string head = "\tFor block size " + std::to_string(GetBlockSize(type)) + ":\n";
        size_t pos = text.find(head);
        std::vector<size_t> sizes;
        if (pos == std::string::npos) return sizes;
        pos += head.size();
        while (text.compare(pos, 9, "\t\tBucket ") == 0) {
            size_t colon = text.find(": ", pos);
            size_t end = text.find('\n', colon);
            sizes.push_back(std::stoull(text.substr(colon + 2, end - colon - 2)));
            pos = end + 1;
        }
        return sizes;
    }
};

TEST_F(BlockPoolTest, FirstRegionIsSplitEvenlyOverTheBuckets) {
    FLAGS_rdma_memory_pool_initial_size_mb = 64;
    void* start = Init();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(GetRegionNum(), 1u);
    EXPECT_EQ(GetGlobalLen(BLOCK_DEFAULT), 64 * kMB);
    EXPECT_EQ(BucketIdleBytes(BLOCK_DEFAULT), std::vector<size_t>(4, 16 * kMB));
    EXPECT_EQ(GetBlockType(start), BLOCK_DEFAULT);
    EXPECT_NE(GetRegionId(start), 0u);
}

TEST_F(BlockPoolTest, BlockSizeFollowsTheRequest) {
    ASSERT_NE(Init(), nullptr);
    struct Case {
        size_t request;
        int type;  // -1: refused with EINVAL
    } cases[] = {
        {0, -1},
        {1, BLOCK_DEFAULT},
        {8192, BLOCK_DEFAULT},
        {8193, BLOCK_LARGE},
        {65536, BLOCK_LARGE},
        {65537, BLOCK_HUGE},
        {2097152, BLOCK_HUGE},
        {2097153, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        errno = 0;
        void* block = AllocBlock(c.request);
        if (c.type < 0) {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(GetBlockType(block), c.type);
        size_t size = GetBlockSize(c.type);
        memset(block, 0x5a, size);  // the whole block is usable
        // Every address inside the block belongs to a registered region.
        char* last = static_cast<char*>(block) + size - 1;
        EXPECT_NE(GetRegionId(last), 0u);
        EXPECT_EQ(GetRegionId(block), GetRegionId(last));
        EXPECT_EQ(DeallocBlock(block), 0);
    }
    // A region per size class that was asked for.
    EXPECT_EQ(GetRegionNum(), 3u);
}

TEST_F(BlockPoolTest, InitialisationRefusals) {
    {
        errno = 0;
        EXPECT_EQ(InitBlockPool(nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    struct Case {
        int32_t* flag;
        int32_t value;
        const char* message;
    } cases[] = {
        {&FLAGS_rdma_memory_pool_buckets, 17, "rdma_memory_pool_buckets(17) not in [1,16]!"},
        {&FLAGS_rdma_memory_pool_buckets, 0, "rdma_memory_pool_buckets(0) not in [1,16]!"},
        {&FLAGS_rdma_memory_pool_max_regions, 17, "rdma_memory_pool_max_regions(17) not in [1,16]!"},
        {&FLAGS_rdma_memory_pool_initial_size_mb, 31,
         "rdma_memory_pool_initial_size_mb(31) not in [32,1048576]!"},
        {&FLAGS_rdma_memory_pool_increase_size_mb, 1048577,
         "rdma_memory_pool_increase_size_mb(1048577) not in [32,1048576]!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        int32_t saved = *c.flag;
        *c.flag = c.value;
        LogCapture log;
        errno = 0;
        EXPECT_EQ(Init(), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(log.Contains(c.message));
        *c.flag = saved;
    }
    ASSERT_NE(Init(), nullptr);
    LogCapture log;
    EXPECT_EQ(Init(), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.Contains("Do not initialize block pool repeatedly"));
}

TEST_F(BlockPoolTest, FailedRegistrationFailsInitAndGrowth) {
    g_fail_registration = true;
    EXPECT_EQ(Init(), nullptr);
    g_fail_registration = false;
    ASSERT_NE(Init(), nullptr);
    g_fail_registration = true;
    EXPECT_EQ(AllocBlock(65536), nullptr);
    EXPECT_EQ(GetRegionNum(), 1u);
    g_fail_registration = false;
    void* block = AllocBlock(65536);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(DeallocBlock(block), 0);
}

// At the region limit an empty bucket must not fail the allocation while other buckets of the
// type still hold blocks: every block of the region is handed out, then ENOMEM.
TEST_F(BlockPoolTest, EmptyBucketAtRegionLimitSpillsToOtherBuckets) {
    FLAGS_rdma_memory_pool_max_regions = 2;
    ASSERT_NE(Init(), nullptr);
    const size_t blocks = 32 * kMB / 65536;
    std::vector<void*> taken;
    for (size_t i = 0; i < blocks; ++i) {
        void* block = AllocBlock(65536);
        ASSERT_NE(block, nullptr) << "block " << i << " of " << blocks;
        taken.push_back(block);
    }
    EXPECT_EQ(GetRegionNum(), 2u);
    EXPECT_EQ(GetGlobalLen(BLOCK_LARGE), 0u);
    errno = 0;
    EXPECT_EQ(AllocBlock(65536), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    for (void* block : taken) EXPECT_EQ(DeallocBlock(block), 0);
    EXPECT_EQ(GetGlobalLen(BLOCK_LARGE), 32 * kMB);
}

TEST_F(BlockPoolTest, ReleaseRefusals) {
    ASSERT_NE(Init(), nullptr);
    errno = 0;
    EXPECT_EQ(DeallocBlock(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    int outside = 0;
    errno = 0;
    EXPECT_EQ(DeallocBlock(&outside), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(GetRegionId(&outside), 0u);
    EXPECT_EQ(GetBlockType(&outside), -1);
    errno = 0;
    EXPECT_EQ(GetRegionId(nullptr), 0u);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(BlockPoolTest, ThreadCacheKeepsItsLimitThenSpillsHalf) {
    ASSERT_NE(Init(), nullptr);
    const size_t threads_recorded = ThreadsInDump();
    // Runs on a thread of its own so that its cache starts empty and goes back at its exit.
    std::thread([] {
        std::vector<void*> blocks;
        for (int i = 0; i < 129; ++i) {
            blocks.push_back(AllocBlock(100));
            ASSERT_NE(blocks.back(), nullptr);
        }
        size_t idle = GetGlobalLen(BLOCK_DEFAULT);
        for (int i = 0; i < 128; ++i) ASSERT_EQ(DeallocBlock(blocks[i]), 0);
        EXPECT_EQ(GetGlobalLen(BLOCK_DEFAULT), idle);  // all 128 kept by the thread
        ASSERT_EQ(DeallocBlock(blocks[128]), 0);
        EXPECT_EQ(GetGlobalLen(BLOCK_DEFAULT), idle + 65 * 8192);
    }).join();
    // The 64 blocks the thread still cached went back when it ended.
    EXPECT_EQ(GetGlobalLen(BLOCK_DEFAULT), 32 * kMB);
    // ... and its counter left the dump.
    EXPECT_EQ(ThreadsInDump(), threads_recorded);
}

TEST_F(BlockPoolTest, ConcurrentUseLosesAndSharesNothing) {
    ASSERT_NE(Init(), nullptr);
    const int rounds = getenv("TOVRA_STRESS") != nullptr ? 20000 : 1000;
    std::vector<std::thread> threads;
    std::atomic<int> corrupt{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, rounds, &corrupt] {
            std::vector<std::pair<void*, size_t>> held;
            const size_t sizes[] = {8192, 60000, 8000, 65536};
            for (int i = 0; i < rounds; ++i) {
                size_t size = sizes[(i + t) % 4];
                void* block = AllocBlock(size);
                if (block == nullptr) continue;
                memset(block, t + 1, size);
                held.emplace_back(block, size);
                if (held.size() > 40 || i == rounds - 1) {
                    for (auto& h : held) {
                        const unsigned char* p = static_cast<const unsigned char*>(h.first);
                        for (size_t k = 0; k < h.second; k += 512) {
                            if (p[k] != t + 1) ++corrupt;
                        }
                        DeallocBlock(h.first);
                    }
                    held.clear();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_EQ(GetGlobalLen(BLOCK_DEFAULT), 32 * kMB);
    EXPECT_EQ(GetGlobalLen(BLOCK_LARGE), (GetRegionNum() - 1) * 32 * kMB);
}

}  // namespace
}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
