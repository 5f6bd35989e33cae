#include "client/block_cache.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "client/file_handle.h"

namespace tovrafs {
namespace {

const int64_t kMiB = 1 << 20;

base::IOBuf text(const std::string& s) {
    base::IOBuf buf;
    buf.append(s);
    return buf;
}

// One block of a never-opened handle on a manager of its own, with helpers that speak in pieces.
class BlockCacheTest : public ::testing::Test {
protected:
    BlockCacheTest() : _handle(new FileHandle(false, false)) {}
    void SetUp() override {
        _manager.reset(new BlockCacheManager);
        _block = _manager->allocate(_handle.get(), 0);
    }
    void TearDown() override {
        _manager->free(_block);
        EXPECT_EQ(0, _manager->total_size());
        _manager.reset();
    }

    void Write(int64_t start, const std::string& data) {
        base::IOBuf buf = text(data);
        _manager->acquire_space(static_cast<int64_t>(data.size()));
        _block->write(Segment(start, start + data.size() - 1), data.size(), &buf);
    }
    void Cache(int64_t start, const std::string& data) {
        base::IOBuf buf = text(data);
        _block->cache(Segment(start, start + data.size() - 1), 0, &buf);
    }
    // "[start,end]" for every piece, in order.
    std::string Pieces() {
        std::string out;
        for (const auto& piece : _block->pieces()) {
            out += "[" + std::to_string(piece.first) + "," +
                   std::to_string(piece.first + piece.second.size() - 1) + "]";
        }
        return out;
    }
    std::string Read(int64_t start, int64_t end) {
        base::IOBuf buf;
        _block->read(Segment(start, end), &buf);
        return buf.to_string();
    }

    FileHandlePtr _handle;
    std::unique_ptr<BlockCacheManager> _manager;
    BlockCache* _block = nullptr;
};

TEST_F(BlockCacheTest, WritesJoinTouchingPiecesAndReplaceOverlaps) {
    Write(0, "aaaaaaaaaa");
    Write(20, "cccccccccc");
    EXPECT_EQ("[0,9][20,29]", Pieces());
    Write(10, "bbbbbbbbbb");
    EXPECT_EQ("[0,29]", Pieces());
    EXPECT_EQ("aaaaaaaaaabbbbbbbbbbcccccccccc", Read(0, 29));
    Write(5, "XY");  // inside a piece
    EXPECT_EQ("[0,29]", Pieces());
    EXPECT_EQ("aaaaaXYaaabbbbbbbbbbcccccccccc", Read(0, 29));
    Write(25, "0123456789");  // over the end of the piece
    EXPECT_EQ("[0,34]", Pieces());
    EXPECT_EQ("aaaaaXYaaabbbbbbbbbbccccc0123456789", Read(0, 34));
    Write(40, "zz");
    Write(30, "--------------");  // covers the gap and the piece after it
    EXPECT_EQ("[0,43]", Pieces());
    EXPECT_EQ(44u, _block->block_size());
    EXPECT_EQ(44, _manager->total_size());
    EXPECT_EQ(7u, _block->version());
}

TEST_F(BlockCacheTest, CacheFillsOnlyHolesAndKeepsTheVersion) {
    Write(4, "WW");
    Write(10, "VV");
    const uint32_t version = _block->version();
    Cache(0, "ccccccccccccccc");
    EXPECT_EQ("[0,14]", Pieces());
    EXPECT_EQ("ccccWWccccVVccc", Read(0, 14));
    EXPECT_EQ(version, _block->version());
    // Bytes stored by cache without a reservation are added to the total.
    EXPECT_EQ(15, _manager->total_size());
}

TEST_F(BlockCacheTest, ReadsAcrossHoles) {
    Write(0, "abc");
    Write(10, "xyz");
    EXPECT_EQ("", Read(0, 11));  // spans a hole: nothing
    EXPECT_EQ("bc", Read(1, 2));
    base::IOBuf buf;
    EXPECT_TRUE(_block->read_base_hole(Segment(1, 11), &buf));
    EXPECT_EQ(std::string("bc\0\0\0\0\0\0\0xy", 11), buf.to_string());
    base::IOBuf empty_region;
    EXPECT_FALSE(_block->read_base_hole(Segment(20, 29), &empty_region));
    EXPECT_EQ(std::string(10, '\0'), empty_region.to_string());
}

TEST_F(BlockCacheTest, TruncateCutsAndReleases) {
    Write(0, "0123456789");
    Write(20, "abcdefghij");
    _block->truncate(5);
    EXPECT_EQ("[0,4]", Pieces());
    EXPECT_EQ(5, _manager->total_size());
    _block->truncate(0);
    EXPECT_EQ("", Pieces());
    EXPECT_EQ(0, _manager->total_size());
}

TEST(BlockCacheManagerTest, ReservationsAgainstTheLimit) {
    google::FlagSaver saver;
    FLAGS_tovrafs_client_block_cache_max = 100 * kMiB;
    BlockCacheManager manager;
    EXPECT_EQ(80 * kMiB, BlockCacheManager::low_threshold());
    EXPECT_EQ(90 * kMiB, BlockCacheManager::high_threshold());
    manager.acquire_space(99 * kMiB);  // below the limit: no wait
    EXPECT_EQ(99 * kMiB, manager.total_size());
    EXPECT_FALSE(manager.try_acquire_space(kMiB));  // would reach the limit
    EXPECT_TRUE(manager.try_acquire_space(kMiB - 1));
    manager.release_space(0);
    manager.release_space(-5);  // a negative release adds
    EXPECT_EQ(100 * kMiB + 4, manager.total_size());
    manager.release_space(100 * kMiB + 4);
    EXPECT_EQ(0, manager.total_size());
}

// Writers that find the memory full are admitted strictly in arrival order, and the last one
// admitted may take the total over the limit.
TEST(BlockCacheManagerTest, WaitingWritersAreServedInArrivalOrder) {
    google::FlagSaver saver;
    FLAGS_tovrafs_client_block_cache_max = 64 * kMiB;
    const int64_t limit = 64 * kMiB;
    BlockCacheManager manager;
    manager.acquire_space(limit - 1);
    std::vector<std::thread> writers;
    std::atomic<int> admitted[3] = {{0}, {0}, {0}};
    std::atomic<int> order{0};
    for (int i = 0; i < 3; ++i) {
        writers.emplace_back([&manager, &admitted, &order, i]() {
            manager.acquire_space(4 * kMiB);
            admitted[i] = ++order;
        });
        for (int spin = 0; spin < 2000 && manager.waiter_count() < static_cast<size_t>(i + 1);
             ++spin) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(static_cast<size_t>(i + 1), manager.waiter_count());
    }
    EXPECT_EQ(limit - 1, manager.total_size());  // waiting writers hold nothing

    manager.release_space(6 * kMiB - 1);  // total: limit - 6 MiB
    for (int spin = 0; spin < 2000 && (admitted[0] == 0 || admitted[1] == 0); ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The first two arrivals are in (their threads may wake in either order); the last waits.
    EXPECT_NE(0, admitted[0]);
    EXPECT_NE(0, admitted[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, admitted[2]);
    EXPECT_EQ(limit + 2 * kMiB, manager.total_size());
    EXPECT_EQ(1u, manager.waiter_count());

    manager.release_space(6 * kMiB);  // total + need == limit: room for the third
    for (int spin = 0; spin < 2000 && admitted[2] == 0; ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(3, admitted[2]);
    EXPECT_EQ(limit, manager.total_size());
    for (auto& writer : writers) {
        writer.join();
    }
    manager.release_space(limit);
}

TEST(BlockCacheManagerTest, BlocksAreListedInOrderOfUseAndFreedWithTheirBytes) {
    BlockCacheManager manager;
    FileHandlePtr handle(new FileHandle(false, false));
    BlockCache* first = manager.allocate(handle.get(), 0);
    BlockCache* second = manager.allocate(handle.get(), 4 * kMiB);
    EXPECT_EQ(2u, manager.block_count());
    EXPECT_FALSE(handle->HasOneRef());  // every block holds the handle
    base::IOBuf data = text("hello");
    manager.acquire_space(5);
    second->write(Segment(4 * kMiB, 4 * kMiB + 4), 5, &data);
    std::map<int64_t, BlockCache*> map = {{0, first}, {4 * kMiB, second}};
    manager.free(map);
    EXPECT_EQ(nullptr, map[0]);
    EXPECT_EQ(0u, manager.block_count());
    EXPECT_EQ(0, manager.total_size());
    EXPECT_TRUE(handle->HasOneRef());
}

}  // namespace
}  // namespace tovrafs
