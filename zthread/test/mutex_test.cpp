#include "zthread/mutex.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "zthread/zthread.h"

extern "C" {
void* mutex_user_lock_function(void);
int mutex_user_lock_unlock(pthread_mutex_t* mutex);
}

namespace {

timespec microseconds_from_now(int64_t us) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += us / 1000000;
    t.tv_nsec += (us % 1000000) * 1000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000;
    }
    return t;
}

TEST(MutexTest, TrylockAndTimedlockOnAHeldMutex) {
    zthread_mutex_t m;
    ASSERT_EQ(0, zthread_mutex_init(&m, nullptr));
    ASSERT_EQ(0, zthread_mutex_trylock(&m));
    EXPECT_EQ(EBUSY, zthread_mutex_trylock(&m));
    const timespec soon = microseconds_from_now(20000);
    EXPECT_EQ(ETIMEDOUT, zthread_mutex_timedlock(&m, &soon));
    // Still held by the first locker; another thread may unlock it.
    std::thread([&] { EXPECT_EQ(0, zthread_mutex_unlock(&m)); }).join();
    EXPECT_EQ(0, zthread_mutex_trylock(&m));
    EXPECT_EQ(0, zthread_mutex_unlock(&m));
    EXPECT_EQ(0, zthread_mutex_destroy(&m));
}

struct Shared {
    zthread::Mutex mutex;
    int64_t counter = 0;
    int rounds = 0;
    std::atomic<bool> done{false};
    std::atomic<int64_t> bystander_progress{0};
    std::atomic<int> lockers_done{0};
};

void* lock_many_times(void* arg) {
    Shared* s = static_cast<Shared*>(arg);
    for (int i = 0; i < s->rounds; ++i) {
        std::lock_guard<zthread::Mutex> guard(s->mutex);
        ++s->counter;
    }
    s->lockers_done.fetch_add(1);
    return nullptr;
}

void* bystander(void* arg) {
    Shared* s = static_cast<Shared*>(arg);
    while (!s->done.load()) {
        s->bystander_progress.fetch_add(1);
        zthread_usleep(100);
    }
    return nullptr;
}

TEST(MutexTest, ContendedZthreadsCountExactlyWhileOthersRun) {
    ASSERT_EQ(0, zthread_setconcurrency(4));
    Shared s;
    s.rounds = 100000;
    zthread_t watcher;
    ASSERT_EQ(0, zthread_start_background(&watcher, nullptr, bystander, &s));
    std::vector<zthread_t> tids(64);
    for (zthread_t& tid : tids) {
        ASSERT_EQ(0, zthread_start_background(&tid, nullptr, lock_many_times, &s));
    }
    // The bystander keeps getting a worker while the lockers contend: it advances before the
    // last of them is done.
    const int64_t progress_before = s.bystander_progress.load();
    bool advanced_while_locking = false;
    while (s.lockers_done.load() < 64) {
        if (s.bystander_progress.load() > progress_before) {
            advanced_while_locking = s.lockers_done.load() < 64;
            break;
        }
        usleep(100);
    }
    for (zthread_t tid : tids) {
        ASSERT_EQ(0, zthread_join(tid, nullptr));
    }
    s.done = true;
    ASSERT_EQ(0, zthread_join(watcher, nullptr));
    EXPECT_EQ(64 * 100000, s.counter);
    EXPECT_TRUE(advanced_while_locking);
}

// The locker that gets in may destroy the mutex at once (a task's lock guarding the task's own
// end): the unlock that let it in must not touch the mutex after releasing it. The sanitizer
// builds see it.
TEST(MutexTest, ALockerMayDestroyTheMutexRightAfterTheUnlockThatLetItIn) {
    for (int i = 0; i < 200; ++i) {
        zthread_mutex_t* mutex = new zthread_mutex_t;
        ASSERT_EQ(0, zthread_mutex_init(mutex, nullptr));
        ASSERT_EQ(0, zthread_mutex_lock(mutex));
        std::atomic<bool> is_marked_contended(false);
        std::thread destroyer([mutex, &is_marked_contended] {
            // A timed-out lock leaves the mutex marked contended and no waiter behind.
            const timespec passed = microseconds_from_now(100);
            EXPECT_EQ(ETIMEDOUT, zthread_mutex_timedlock(mutex, &passed));
            is_marked_contended = true;
            while (zthread_mutex_trylock(mutex) != 0) {
            }
            EXPECT_EQ(0, zthread_mutex_unlock(mutex));
            zthread_mutex_destroy(mutex);
            delete mutex;
        });
        while (!is_marked_contended.load()) {
            sched_yield();
        }
        EXPECT_EQ(0, zthread_mutex_unlock(mutex));
        destroyer.join();
    }
}

TEST(MutexTest, PthreadsAndZthreadsShareOneMutex) {
    Shared s;
    s.rounds = 20000;
    std::vector<zthread_t> tids(8);
    for (zthread_t& tid : tids) {
        ASSERT_EQ(0, zthread_start_background(&tid, nullptr, lock_many_times, &s));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { lock_many_times(&s); });
    }
    for (zthread_t tid : tids) {
        ASSERT_EQ(0, zthread_join(tid, nullptr));
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(12 * 20000, s.counter);
}

#ifndef ZTHREAD_NO_MUTEX_HOOK
TEST(MutexHookTest, MutexTakenInsideASharedLibraryReachesTheHook) {
    // The shared library's calls resolve to the executable's definition...
    EXPECT_EQ(reinterpret_cast<void*>(&pthread_mutex_lock), mutex_user_lock_function());
    // ... which is not the C library's.
    EXPECT_NE(dlsym(RTLD_NEXT, "pthread_mutex_lock"), mutex_user_lock_function());
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    EXPECT_EQ(0, mutex_user_lock_unlock(&mutex));
    // The hook keeps the C library's results.
    pthread_mutex_t errorcheck;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&errorcheck, &attr);
    EXPECT_EQ(EPERM, pthread_mutex_unlock(&errorcheck));
    EXPECT_EQ(0, pthread_mutex_lock(&errorcheck));
    EXPECT_EQ(EDEADLK, pthread_mutex_lock(&errorcheck));
    EXPECT_EQ(0, pthread_mutex_unlock(&errorcheck));
    pthread_mutex_destroy(&errorcheck);
}
#endif

}  // namespace
