#include "zthread/id.h"

#include <errno.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zthread/zthread.h"

// The test binary is linked with --wrap for zthread::zutex_create: every call made from outside
// zutex.cpp comes here, and gives null (memory has run out) while the flag is set.
std::atomic<bool> g_refuse_zutex_create(false);
extern "C" void* __real__ZN7zthread12zutex_createEv();
extern "C" void* __wrap__ZN7zthread12zutex_createEv() {
    return g_refuse_zutex_create.load() ? nullptr : __real__ZN7zthread12zutex_createEv();
}

namespace {

struct ErrorLog {
    std::vector<int> codes;
    std::vector<std::string> texts;
    bool destroy_on_error = false;
};

int record_error(zthread_id_t id, void* data, int code, const std::string& text) {
    ErrorLog* log = static_cast<ErrorLog*>(data);
    log->codes.push_back(code);
    log->texts.push_back(text);
    return log->destroy_on_error ? zthread_id_unlock_and_destroy(id) : zthread_id_unlock(id);
}

zthread_id_t with_version(zthread_id_t id, uint32_t delta) {
    return zthread_id_t{id.value + delta};
}

TEST(IdTest, RangedIdAcceptsItsVersionsOnly) {
    zthread_id_t id;
    ASSERT_EQ(0, zthread_id_create_ranged(&id, nullptr, nullptr, 3));
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(0, zthread_id_lock(with_version(id, i), nullptr)) << i;
        ASSERT_EQ(0, zthread_id_unlock(with_version(id, i))) << i;
    }
    EXPECT_EQ(EINVAL, zthread_id_lock(with_version(id, 3), nullptr));
    EXPECT_EQ(0, zthread_id_join(with_version(id, 3)));  // not a version of this life
    EXPECT_EQ(EINVAL, zthread_id_create_ranged(&id, nullptr, nullptr, 0));
    EXPECT_EQ(EINVAL, zthread_id_create_ranged(&id, nullptr, nullptr, 1025));
    EXPECT_EQ(EINVAL, zthread_id_lock(zthread_id_t{uint64_t(0xFFFFFFF0) << 32 | 1}, nullptr));
}

TEST(IdTest, DestroyEndsEveryVersionAndNextLifeStartsAfterIt) {
    int data = 0;
    zthread_id_t id;
    ASSERT_EQ(0, zthread_id_create_ranged(&id, &data, nullptr, 2));
    void* got = nullptr;
    ASSERT_EQ(0, zthread_id_lock(id, &got));
    EXPECT_EQ(&data, got);
    ASSERT_EQ(0, zthread_id_unlock_and_destroy(id));
    EXPECT_EQ(EINVAL, zthread_id_lock(id, nullptr));
    EXPECT_EQ(EINVAL, zthread_id_lock(with_version(id, 1), nullptr));
    EXPECT_EQ(0, zthread_id_join(id));
    // The slot is reused by this thread next, starting at the old locked_ver + 3.
    zthread_id_t next;
    ASSERT_EQ(0, zthread_id_create(&next, nullptr, nullptr));
    EXPECT_EQ(id.value >> 32, next.value >> 32);
    EXPECT_EQ(uint32_t(id.value) + 2 + 3, uint32_t(next.value));
    EXPECT_EQ(EPERM, (zthread_id_lock(next, nullptr), zthread_id_cancel(next)));
    ASSERT_EQ(0, zthread_id_unlock(next));
    EXPECT_EQ(0, zthread_id_cancel(next));
    EXPECT_EQ(EINVAL, zthread_id_trylock(next, nullptr));
}

TEST(IdTest, ErrorsRunAtOnceWhenUnlockedAndInOrderWhenLocked) {
    ErrorLog log;
    zthread_id_t id;
    ASSERT_EQ(0, zthread_id_create2(&id, &log, record_error));
    ASSERT_EQ(0, zthread_id_error2(id, 1, "now"));
    ASSERT_EQ(1u, log.codes.size());

    ASSERT_EQ(0, zthread_id_lock(id, nullptr));
    for (int code = 2; code <= 4; ++code) {  // the third goes through the overflow queue
        ASSERT_EQ(0, zthread_id_error2(id, code, "queued" + std::to_string(code)));
    }
    EXPECT_EQ(1u, log.codes.size());
    std::ostringstream status;
    zthread::id_status(id, status);
    EXPECT_NE(std::string::npos, status.str().find("/E2/queued2)")) << status.str();
    EXPECT_NE(std::string::npos, status.str().find("(UNCONTENDED)")) << status.str();
    // Each unlock hands the lock to the next queued error's callback, which unlocks in turn.
    ASSERT_EQ(0, zthread_id_unlock(id));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), log.codes);
    EXPECT_EQ("queued4", log.texts.back());
    std::ostringstream unlocked;
    zthread::id_status(id, unlocked);
    EXPECT_NE(std::string::npos, unlocked.str().find("Status: UNLOCKED\nPendingQ: EMPTY"))
        << unlocked.str();

    // Queued errors are dropped by a destroy.
    ASSERT_EQ(0, zthread_id_lock(id, nullptr));
    ASSERT_EQ(0, zthread_id_error2(id, 5, "dropped"));
    ASSERT_EQ(0, zthread_id_unlock_and_destroy(id));
    EXPECT_EQ(4u, log.codes.size());
    EXPECT_EQ(EINVAL, zthread_id_error(id, 6));
}

TEST(IdTest, UnlockingWhatIsNotLockedIsRefused) {
    zthread_id_t id;
    ASSERT_EQ(0, zthread_id_create(&id, nullptr, nullptr));
    EXPECT_EQ(EPERM, zthread_id_unlock(id));
    EXPECT_EQ(EPERM, zthread_id_unlock_and_destroy(id));
    EXPECT_EQ(EPERM, zthread_id_about_to_destroy(id));
    ASSERT_EQ(0, zthread_id_trylock(id, nullptr));
    EXPECT_EQ(EBUSY, zthread_id_trylock(id, nullptr));
    std::ostringstream status;
    zthread::id_status(id, status);
    // trylock leaves the location as the slot's last locker left it.
    EXPECT_NE(std::string::npos, status.str().find("Status: LOCKED at ")) << status.str();
    EXPECT_NE(std::string::npos, status.str().find(" (UNCONTENDED)")) << status.str();
    EXPECT_NE(std::string::npos, status.str().find("OnError: unlock_and_destroy"));
    // The default callback destroys the record.
    ASSERT_EQ(0, zthread_id_unlock(id));
    ASSERT_EQ(0, zthread_id_error(id, 1));
    EXPECT_EQ(EINVAL, zthread_id_lock(id, nullptr));
}

TEST(IdTest, LockingWidensTheRangeButIgnoresBadRanges) {
    zthread_id_t id;
    ASSERT_EQ(0, zthread_id_create_ranged(&id, nullptr, nullptr, 2));
    ASSERT_EQ(0, zthread_id_lock_and_reset_range(id, nullptr, 2000));
    ASSERT_EQ(0, zthread_id_unlock(id));
    ASSERT_EQ(0, zthread_id_lock_and_reset_range(id, nullptr, -1));
    ASSERT_EQ(0, zthread_id_unlock(id));
    EXPECT_EQ(EINVAL, zthread_id_trylock(with_version(id, 2), nullptr));
    ASSERT_EQ(0, zthread_id_lock_and_reset_range(id, nullptr, 5));
    ASSERT_EQ(0, zthread_id_unlock(id));
    EXPECT_EQ(0, zthread_id_trylock(with_version(id, 4), nullptr));
    EXPECT_EQ(0, zthread_id_unlock_and_destroy(id));
}

struct Locker {
    zthread_id_t id;
    int result = -1;
};

void* lock_and_report(void* arg) {
    Locker* l = static_cast<Locker*>(arg);
    l->result = zthread_id_lock(l->id, nullptr);
    if (l->result == 0) {
        zthread_id_unlock(l->id);
    }
    return nullptr;
}

void* join_id(void* arg) {
    Locker* l = static_cast<Locker*>(arg);
    l->result = zthread_id_join(l->id);
    return nullptr;
}

TEST(IdTest, AboutToDestroyRefusesWaitersAndDestroyWakesJoiners) {
    zthread_id_t id;
    ASSERT_EQ(0, zthread_id_create(&id, nullptr, nullptr));
    ASSERT_EQ(0, zthread_id_lock(id, nullptr));
    Locker waiting{id};
    Locker joiner{id};
    zthread_t waiting_tid, joiner_tid;
    ASSERT_EQ(0, zthread_start_background(&waiting_tid, nullptr, lock_and_report, &waiting));
    ASSERT_EQ(0, zthread_start_background(&joiner_tid, nullptr, join_id, &joiner));
    // Until the waiter has marked the record contended.
    for (int i = 0; i < 2000 && zthread::id_value(id) != uint32_t(id.value) + 2; ++i) {
        zthread_usleep(1000);
    }
    ASSERT_EQ(0, zthread_id_about_to_destroy(id));
    ASSERT_EQ(0, zthread_join(waiting_tid, nullptr));
    EXPECT_EQ(EPERM, waiting.result);
    EXPECT_EQ(EPERM, zthread_id_lock(id, nullptr));
    ASSERT_EQ(0, zthread_id_unlock_and_destroy(id));
    ASSERT_EQ(0, zthread_join(joiner_tid, nullptr));
    EXPECT_EQ(0, joiner.result);
}

TEST(IdTest, ContendedLockPassesFromHolderToWaiters) {
    zthread_id_t id;
    ASSERT_EQ(0, zthread_id_create(&id, nullptr, nullptr));
    ASSERT_EQ(0, zthread_id_lock(id, nullptr));
    std::vector<Locker> lockers(16, Locker{id});
    std::vector<zthread_t> tids(16);
    for (size_t i = 0; i < tids.size(); ++i) {
        ASSERT_EQ(0, zthread_start_background(&tids[i], nullptr, lock_and_report, &lockers[i]));
    }
    zthread_usleep(10000);
    ASSERT_EQ(0, zthread_id_unlock(id));
    for (zthread_t tid : tids) {
        ASSERT_EQ(0, zthread_join(tid, nullptr));
    }
    for (const Locker& l : lockers) {
        EXPECT_EQ(0, l.result);
    }
    EXPECT_EQ(0, zthread_id_trylock(id, nullptr));
    EXPECT_EQ(0, zthread_id_unlock_and_destroy(id));
}

TEST(IdTest, CreateGivesENOMEMWhileTheSlotsWaitWordsCannotBeMade) {
    // A thread of its own starts without cached slots, so it soon carves fresh ones, whose wait
    // words are made then.
    std::thread([] {
        std::vector<zthread_id_t> ids;
        g_refuse_zutex_create = true;
        int rc = 0;
        while (rc == 0 && ids.size() < 100000) {
            zthread_id_t id;
            rc = zthread_id_create(&id, nullptr, nullptr);
            if (rc == 0) {
                ids.push_back(id);
            }
        }
        g_refuse_zutex_create = false;
        EXPECT_EQ(ENOMEM, rc);
        // The refused slot is handed out again and gets its words now.
        zthread_id_t id;
        ASSERT_EQ(0, zthread_id_create(&id, nullptr, nullptr));
        ASSERT_EQ(0, zthread_id_lock(id, nullptr));
        EXPECT_EQ(0, zthread_id_unlock_and_destroy(id));
        EXPECT_EQ(0, zthread_id_join(id));
        for (zthread_id_t live : ids) {
            EXPECT_EQ(0, zthread_id_cancel(live));
        }
    }).join();
}

TEST(IdListTest, ZthreadSafeResetDetachesTheListUnderTheMutex) {
    zthread_id_list_t list;
    ASSERT_EQ(0, zthread_id_list_init(&list, 0, 0));
    ErrorLog log;
    log.destroy_on_error = true;
    zthread_id_t id;
    ASSERT_EQ(0, zthread_id_create2(&id, &log, record_error));
    ASSERT_EQ(0, zthread_id_list_add(&list, id));
    zthread_mutex_t mutex;
    ASSERT_EQ(0, zthread_mutex_init(&mutex, nullptr));
    EXPECT_EQ(0, zthread_id_list_reset2_zthreadsafe(&list, 9, "gone", &mutex));
    EXPECT_EQ((std::vector<int>{9}), log.codes);
    EXPECT_EQ(nullptr, list.impl);
    EXPECT_EQ(0, zthread_id_join(id));
    zthread_mutex_destroy(&mutex);

    std::ostringstream pool;
    zthread::id_pool_status(pool);
    EXPECT_EQ(0u, pool.str().find("local_pool_num: ")) << pool.str();
    EXPECT_NE(std::string::npos, pool.str().find("\ntotal_size: ")) << pool.str();
}

TEST(IdListTest, ResetFailsLiveIdsAndCrowdedListGrowsUpToItsLimit) {
    zthread_id_list_t list;
    ASSERT_EQ(0, zthread_id_list_init(&list, 0, 0));
    EXPECT_EQ(0, zthread_id_list_reset(&list, 1));  // never added: nothing to do
    pthread_mutex_t* no_mutex = nullptr;
    EXPECT_EQ(EINVAL, zthread_id_list_reset_pthreadsafe(&list, 1, no_mutex));

    ErrorLog log;
    log.destroy_on_error = true;
    std::vector<zthread_id_t> ids(10);
    for (zthread_id_t& id : ids) {
        ASSERT_EQ(0, zthread_id_create2(&id, &log, record_error));
        ASSERT_EQ(0, zthread_id_list_add(&list, id));
    }
    size_t positions = 0;
    ASSERT_EQ(1u, zthread::get_sizes(&list, &positions, 1));
    EXPECT_EQ(63u, positions);
    // One id ended before the reset: it gets no error.
    ASSERT_EQ(0, zthread_id_lock(ids[3], nullptr));
    ASSERT_EQ(0, zthread_id_unlock_and_destroy(ids[3]));
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    ASSERT_EQ(0, zthread_id_list_reset2_pthreadsafe(&list, 7, "reset", &mutex));
    EXPECT_EQ(9u, log.codes.size());
    EXPECT_EQ(nullptr, list.impl);

    // Live ids only: the list grows a block whenever four positions in a row are taken, and
    // refuses once it would pass 100000 positions (1588 blocks).
    std::vector<zthread_id_t> live;
    int rc = 0;
    while (rc == 0 && live.size() < 200000) {
        zthread_id_t id;
        ASSERT_EQ(0, zthread_id_create(&id, nullptr, nullptr));
        live.push_back(id);
        rc = zthread_id_list_add(&list, id);
    }
    EXPECT_EQ(EAGAIN, rc);
    ASSERT_EQ(1u, zthread::get_sizes(&list, &positions, 1));
    EXPECT_EQ(1588u * 63, positions);
    for (zthread_id_t id : live) {
        zthread_id_cancel(id);
    }
    zthread_id_list_destroy(&list);
}

}  // namespace
