#include "common/namespace_config.h"

#include <errno.h>

#include <atomic>

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

NamespaceConfig make_config(uint64_t nsid, bool block_mode) {
    NamespaceConfig config;
    config.set_nsid(nsid);
    config.set_type(0);
    config.set_version(1);
    config.set_source_endpoint("127.0.0.1:80");
    config.set_namespace_endpoint("127.0.0.1:8100");
    config.set_group(7);
    config.set_inode_range(1);
    config.set_status(NAMESPACE_STATUS_CREATING);
    config.set_block_mode(block_mode);
    return config;
}

// Installs a fetcher for one test and removes it at the end, even on failure. Each test uses
// namespace ids of its own, since the cache is the process's one.
class FetcherScope {
public:
    explicit FetcherScope(NamespaceConfigFetcher fetcher) {
        set_namespace_config_fetcher(std::move(fetcher));
    }
    ~FetcherScope() { set_namespace_config_fetcher(NamespaceConfigFetcher()); }
};

TEST(NamespaceConfigCacheTest, MissFetchesOnceThenAnswersFromMemory) {
    std::atomic<int> fetches{0};
    FetcherScope scope([&](uint64_t nsid, NamespaceConfig* config) {
        ++fetches;
        *config = make_config(nsid, true);
        return base::Status();
    });
    NamespaceConfigReadPtr first;
    ASSERT_TRUE(NamespaceConfigCache::GetInstance()->query(101, &first).ok());
    EXPECT_EQ(101u, first->nsid());
    EXPECT_TRUE(first->block_mode());
    NamespaceConfigReadPtr second;
    ASSERT_TRUE(NamespaceConfigCache::GetInstance()->query(101, &second).ok());
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(1, fetches.load());
}

TEST(NamespaceConfigCacheTest, FailedFetchIsReturnedAndNotRemembered) {
    int code = ENOENT;
    FetcherScope scope([&](uint64_t nsid, NamespaceConfig* config) {
        if (code != 0) {
            return base::Status(code, "No such namespace");
        }
        *config = make_config(nsid, false);
        return base::Status();
    });
    NamespaceConfigReadPtr ptr;
    base::Status st = NamespaceConfigCache::GetInstance()->query(102, &ptr);
    EXPECT_EQ(ENOENT, st.error_code());
    EXPECT_FALSE(ptr);
    code = 0;
    EXPECT_TRUE(NamespaceConfigCache::GetInstance()->query(102, &ptr).ok());
    EXPECT_FALSE(ptr->block_mode());
}

TEST(NamespaceConfigCacheTest, DeletedNamespaceIsInvalid) {
    FetcherScope scope([](uint64_t nsid, NamespaceConfig* config) {
        *config = make_config(nsid, false);
        config->set_status(NAMESPACE_STATUS_DELETED);
        return base::Status();
    });
    NamespaceConfigReadPtr ptr;
    base::Status st = NamespaceConfigCache::GetInstance()->query(103, &ptr);
    EXPECT_EQ(EINVAL, st.error_code());
    EXPECT_EQ("namespace config invalid", st.error_str());
    ASSERT_TRUE(ptr);
    EXPECT_EQ(NAMESPACE_STATUS_DELETED, ptr->status());
}

TEST(NamespaceConfigCacheTest, WithoutFetcherAMissFails) {
    NamespaceConfigReadPtr ptr;
    base::Status st = NamespaceConfigCache::GetInstance()->query(104, &ptr);
    EXPECT_EQ(ENOTSUP, st.error_code());
    EXPECT_FALSE(ptr);
}

TEST(NamespaceConfigCacheTest, PutConfigIsAnsweredWithoutFetchAndReplacedByTheNextPut) {
    NamespaceConfigCache* cache = NamespaceConfigCache::GetInstance();
    ASSERT_TRUE(cache->put(make_config(105, false)).ok());
    NamespaceConfigReadPtr first;
    ASSERT_TRUE(cache->query(105, &first).ok());  // no fetcher installed: from memory
    EXPECT_FALSE(first->block_mode());
    ASSERT_TRUE(cache->put(make_config(105, true)).ok());
    NamespaceConfigReadPtr second;
    ASSERT_TRUE(cache->query(105, &second).ok());
    EXPECT_TRUE(second->block_mode());
    EXPECT_FALSE(first->block_mode());  // a held snapshot never changes
}

}  // namespace
}  // namespace tovrafs
