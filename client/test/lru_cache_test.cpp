#include "client/lru_cache.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/attribute.h"
#include "client/path_shard.h"

namespace tovrafs {
namespace {

int64_t g_now_ms = 1000;
int64_t fake_clock() { return g_now_ms; }

// Keys that all fall in one shard, so that capacity and use order can be watched there.
std::vector<std::string> keys_in_shard(uint32_t shard, size_t count) {
    std::vector<std::string> keys;
    for (int i = 0; keys.size() < count; ++i) {
        std::string key = "/ns/f" + std::to_string(i);
        if (path_shard_index(key) == shard) {
            keys.push_back(key);
        }
    }
    return keys;
}

class LRUCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now_ms = 1000;
        _cache.set_clock(&fake_clock);
    }

    void Insert(const std::string& key, int value) { _cache.update(key, value); }
    // The value, or -1 on a miss.
    int Lookup(const std::string& key) {
        int value = 0;
        return _cache.get(key, &value) == 0 ? value : -1;
    }

    LRUCache<std::string, int, 256> _cache;
};

TEST(PathShardTest, KnownPaths) {
    EXPECT_EQ(47u, path_shard_index("/"));
    EXPECT_EQ(178u, path_shard_index("/ns/a.txt"));
    EXPECT_EQ(237u, path_shard_index("/ns/dir/file"));
    EXPECT_EQ(0u, path_shard_index(""));
    // Bytes above 127 hash alike whether char is signed or not.
    EXPECT_EQ((0xE9u) % 256, path_shard_index("\xE9"));
}

TEST_F(LRUCacheTest, ShardCapacityIsRoundedUp) {
    _cache.init(1000000, 3000);
    EXPECT_EQ(3907u, _cache.get_shard("/ns/a").capacity());
    _cache.init(256, 3000);
    EXPECT_EQ(1u, _cache.get_shard("/ns/a").capacity());
}

TEST_F(LRUCacheTest, EntryExpiresAfterItsLifetime) {
    _cache.init(1000, 50);
    Insert("/ns/a", 7);
    g_now_ms += 50;
    EXPECT_EQ(7, Lookup("/ns/a"));
    g_now_ms += 1;
    EXPECT_EQ(-1, Lookup("/ns/a"));
    EXPECT_EQ(0u, _cache.get_shard("/ns/a").size());  // the stale entry is dropped on reading
}

TEST_F(LRUCacheTest, ReadingDoesNotExtendTheLife) {
    _cache.init(1000, 10);
    Insert("/ns/a", 1);
    for (int i = 0; i < 10; ++i) {
        g_now_ms += 1;
        EXPECT_EQ(1, Lookup("/ns/a"));
    }
    g_now_ms += 1;
    EXPECT_EQ(-1, Lookup("/ns/a"));
    // An update does.
    Insert("/ns/a", 2);
    g_now_ms += 10;
    EXPECT_EQ(2, Lookup("/ns/a"));
}

TEST_F(LRUCacheTest, ZeroAndNegativeLifetimes) {
    _cache.init(1000, 0);
    Insert("/ns/a", 1);
    EXPECT_EQ(1, Lookup("/ns/a"));
    g_now_ms += 1;
    EXPECT_EQ(-1, Lookup("/ns/a"));

    _cache.init(1000, -1);
    Insert("/ns/b", 1);
    EXPECT_EQ(-1, Lookup("/ns/b"));
}

TEST_F(LRUCacheTest, FullShardDropsTheLeastRecentlyUsed) {
    _cache.init(256 * 3, 1000);  // three entries per shard
    const std::vector<std::string> keys = keys_in_shard(5, 4);
    Insert(keys[0], 0);
    Insert(keys[1], 1);
    Insert(keys[2], 2);
    EXPECT_EQ(0, Lookup(keys[0]));  // read just before the insertion: survives
    Insert(keys[3], 3);
    EXPECT_EQ(0, Lookup(keys[0]));
    EXPECT_EQ(-1, Lookup(keys[1]));
    EXPECT_EQ(2, Lookup(keys[2]));
    EXPECT_EQ(3, Lookup(keys[3]));
    // Another shard's keys compete for their own shard only.
    for (const std::string& key : keys_in_shard(6, 3)) {
        Insert(key, 9);
    }
    EXPECT_EQ(0, Lookup(keys[0]));
}

TEST_F(LRUCacheTest, ZeroCapacityKeepsNothing) {
    _cache.init(0, 1000);
    Insert("/ns/a", 1);
    EXPECT_EQ(-1, Lookup("/ns/a"));
    EXPECT_EQ(0u, _cache.get_shard("/ns/a").size());
}

TEST_F(LRUCacheTest, UpdaterRunsOnAStoredOrDefaultValue) {
    LRUCache<std::string, Attribute, 256> attrs;
    attrs.init(1000, 1000);
    attrs.update("/ns/missing", [](Attribute* a) { a->ino = 0; });
    Attribute got(true, OBJECT_TYPE_DIR);
    ASSERT_EQ(0, attrs.get("/ns/missing", &got));
    EXPECT_EQ(0, got.ino);
    EXPECT_EQ(OBJECT_TYPE_NORMAL, got.type);
    EXPECT_EQ(0100777u, got.mode);

    Attribute file(false, OBJECT_TYPE_NORMAL);
    file.ino = 12;
    attrs.update("/ns/file", file);
    attrs.update("/ns/file", [](Attribute* a) { a->ino = 0; });
    ASSERT_EQ(0, attrs.get("/ns/file", &got));
    EXPECT_EQ(0, got.ino);

    EXPECT_THROW(attrs.update("/ns/file", LRUCache<std::string, Attribute, 256>::updater()),
                 std::bad_function_call);
    EXPECT_EQ(0, attrs.get("/ns/file", nullptr));
}

TEST_F(LRUCacheTest, RangeEraseDropsOnlyPathsBelow) {
    _cache.init(100000, 1000);
    const char* kept[] = {"/ns/dir", "/ns/dir0", "/ns/dirx", "/ns/di"};
    const char* dropped[] = {"/ns/dir/a", "/ns/dir/a/b", "/ns/dir/"};
    for (const char* key : kept) {
        Insert(key, 1);
    }
    for (const char* key : dropped) {
        Insert(key, 1);
    }
    _cache.erase("/ns/dir/", "/ns/dir0");
    for (const char* key : kept) {
        EXPECT_EQ(1, Lookup(key)) << key;
    }
    for (const char* key : dropped) {
        EXPECT_EQ(-1, Lookup(key)) << key;
    }
    _cache.erase("/ns/dir");
    EXPECT_EQ(-1, Lookup("/ns/dir"));
    _cache.clear();
    EXPECT_EQ(-1, Lookup("/ns/dirx"));
}

}  // namespace
}  // namespace tovrafs
