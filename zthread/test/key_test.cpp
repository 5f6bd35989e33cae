#include "zthread/key.h"

#include <errno.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef TOVRA_SANITIZER_ADDRESS
#include <sanitizer/lsan_interface.h>
#endif

#include "base/logging.h"
#include "zthread/zthread.h"

namespace {

void* run_in_zthread_and_join(void* (*fn)(void*), void* arg, zthread_keytable_pool_t* pool) {
    zthread_attr_t attr = ZTHREAD_ATTR_NORMAL;
    attr.keytable_pool = pool;
    zthread_t tid;
    EXPECT_EQ(0, zthread_start_background(&tid, &attr, fn, arg));
    EXPECT_EQ(0, zthread_join(tid, nullptr));
    return nullptr;
}

TEST(KeyTest, KeysRunOutAt992AndDeletedIndexIsReusedWithNextVersion) {
    // Logging keeps a key of its own; make it before the keys run out.
    LOG(INFO) << "keys in use before the test: " << zthread::key_count();
    const int in_use = zthread::key_count();
    std::vector<zthread_key_t> keys(992 - in_use);
    for (zthread_key_t& key : keys) {
        ASSERT_EQ(0, zthread_key_create(&key, nullptr));
    }
    EXPECT_EQ(992, zthread::key_count());
    zthread_key_t extra;
    EXPECT_EQ(EAGAIN, zthread_key_create(&extra, nullptr));

    int value = 1;
    ASSERT_EQ(0, zthread_setspecific(keys[100], &value));
    ASSERT_EQ(0, zthread_key_delete(keys[100]));
    ASSERT_EQ(0, zthread_key_create(&extra, nullptr));
    EXPECT_EQ(keys[100].index, extra.index);
    EXPECT_EQ(keys[100].version + 1, extra.version);
    // The value stored under the old key does not count for the new one.
    EXPECT_EQ(nullptr, zthread_getspecific(extra));
    // Invalid keys are refused.
    EXPECT_EQ(EINVAL, zthread_key_delete(keys[100]));
    EXPECT_EQ(EINVAL, zthread_setspecific(keys[100], &value));
    EXPECT_EQ(nullptr, zthread_getspecific(zthread_key_t{5000, 1}));
}

std::atomic<int> g_destroyed(0);
zthread_key_t g_key;

void count_destroy(void*) { g_destroyed.fetch_add(1); }

void* set_and_get(void* arg) {
    EXPECT_EQ(nullptr, zthread_getspecific(g_key));
    EXPECT_EQ(0, zthread_setspecific(g_key, arg));
    zthread_usleep(1000);  // may move to another worker
    EXPECT_EQ(arg, zthread_getspecific(g_key));
    return nullptr;
}

TEST(KeyTest, ValuesFollowZthreadsAndAreDestroyedAtTheirEnd) {
    g_destroyed = 0;
    ASSERT_EQ(0, zthread_key_create(&g_key, count_destroy));
    int values[8];
    std::vector<zthread_t> tids(8);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(0, zthread_start_background(&tids[i], nullptr, set_and_get, &values[i]));
    }
    for (zthread_t tid : tids) {
        ASSERT_EQ(0, zthread_join(tid, nullptr));
    }
    EXPECT_EQ(8, g_destroyed.load());
    // A pthread's value is destroyed when the pthread exits.
    std::thread([] { EXPECT_EQ(0, zthread_setspecific(g_key, &g_destroyed)); }).join();
    EXPECT_EQ(9, g_destroyed.load());
}

int g_resets = 0;
void set_again(void* value) {
    ++g_resets;
    zthread_setspecific(g_key, value);
}

TEST(KeyTest, DestructorThatKeepsSettingGivesUpAfterFourPasses) {
    g_resets = 0;
    ASSERT_EQ(0, zthread_key_create(&g_key, set_again));
    int value = 0;
    std::thread([&] {
#ifdef TOVRA_SANITIZER_ADDRESS
        // The table that gives up keeps its sub-tables, and with them everything they hold.
        __lsan_disable();
#endif
        EXPECT_EQ(0, zthread_setspecific(g_key, &value));
    }).join();
    EXPECT_EQ(4, g_resets);
}

void* make_value(const void* arg) { return const_cast<void*>(arg); }

void* expect_value(void* arg) {
    EXPECT_EQ(arg, zthread_getspecific(g_key));
    return nullptr;
}

void* expect_none(void* arg) {
    EXPECT_EQ(nullptr, zthread_getspecific(g_key));
    return nullptr;
}

TEST(KeyTest, PoolHandsReservedTablesToItsZthreads) {
    g_destroyed = 0;
    ASSERT_EQ(0, zthread_key_create(&g_key, count_destroy));
    zthread_keytable_pool_t pool;
    ASSERT_EQ(0, zthread_keytable_pool_init(&pool));
    int prepared = 0;
    zthread_keytable_pool_reserve(&pool, 2, g_key, make_value, &prepared);
    zthread_keytable_pool_stat_t stat;
    ASSERT_EQ(0, zthread_keytable_pool_getstat(&pool, &stat));
    EXPECT_EQ(2u, stat.nfree);

    run_in_zthread_and_join(expect_value, &prepared, &pool);
    // The table went back to the pool with its value.
    ASSERT_EQ(0, zthread_keytable_pool_getstat(&pool, &stat));
    EXPECT_EQ(2u, stat.nfree);
    EXPECT_EQ(0, g_destroyed.load());
    // Without a pool nothing is borrowed.
    run_in_zthread_and_join(expect_none, nullptr, nullptr);

    EXPECT_EQ(0, zthread_keytable_pool_destroy(&pool));
    EXPECT_EQ(2, g_destroyed.load());
    // After the destroy, a table an ending zthread returns is destroyed.
    run_in_zthread_and_join(set_and_get, &prepared, &pool);
    EXPECT_EQ(3, g_destroyed.load());
    EXPECT_EQ(EINVAL, zthread_keytable_pool_init(nullptr));
    EXPECT_EQ(EINVAL, zthread_keytable_pool_getstat(&pool, nullptr));
}

TEST(KeyTest, AssignedDataBelongsToEachZthread) {
    int mine = 0;
    zthread_assign_data(&mine);
    void* seen = &mine;
    run_in_zthread_and_join(
        [](void* arg) -> void* {
            *static_cast<void**>(arg) = zthread_get_assigned_data();
            return nullptr;
        },
        &seen, nullptr);
    EXPECT_EQ(nullptr, seen);
    EXPECT_EQ(&mine, zthread_get_assigned_data());
}

}  // namespace
