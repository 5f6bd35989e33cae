#include <errno.h>

#include <atomic>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/errno.h"
#include "base/zthread_seam.h"
#include "zthread/key.h"
#include "zthread/task_control.h"
#include "zthread/zthread.h"

namespace {

void* noop(void*) { return nullptr; }

void start_and_join_one() {
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, noop, nullptr));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
}

TEST(PublicInterfaceTest, ConcurrencyOutsideBoundsIsRefused) {
    EXPECT_EQ(EINVAL, zthread_setconcurrency(ZTHREAD_MIN_CONCURRENCY - 1));
    EXPECT_EQ(EINVAL, zthread_setconcurrency(ZTHREAD_MAX_CONCURRENCY + 1));
    EXPECT_EQ(0, zthread_setconcurrency(ZTHREAD_MAX_CONCURRENCY));
    EXPECT_EQ(0, zthread_setconcurrency(ZTHREAD_MIN_CONCURRENCY));
    // The flag goes through the same check.
    EXPECT_EQ("", google::SetCommandLineOption("zthread_concurrency", "3"));
}

TEST(PublicInterfaceTest, FirstConcurrencyBeforeSchedulerSetsLaterOnlyRaise) {
    ASSERT_EQ(9, zthread_getconcurrency());
    EXPECT_EQ(0, zthread_setconcurrency(5));
    EXPECT_EQ(5, zthread_getconcurrency());
    EXPECT_EQ(0, zthread_setconcurrency(4));
    EXPECT_EQ(5, zthread_getconcurrency());
    start_and_join_one();
    EXPECT_EQ(5, zthread::get_task_control()->concurrency());
}

TEST(PublicInterfaceTest, RunningSchedulerOnlyGrows) {
    start_and_join_one();
    zthread::TaskControl* control = zthread::get_task_control();
    ASSERT_EQ(9, control->concurrency());
    EXPECT_EQ(EPERM, zthread_setconcurrency(8));
    EXPECT_EQ(0, zthread_setconcurrency(9));
    EXPECT_EQ(0, zthread_setconcurrency(12));
    EXPECT_EQ(12, control->concurrency());
    EXPECT_EQ(12, zthread_getconcurrency());
    // Through the flag machinery too.
    EXPECT_NE("", google::SetCommandLineOption("zthread_concurrency", "13"));
    EXPECT_EQ(13, control->concurrency());
}

void* report_self(void* arg) {
    zthread_t* out = static_cast<zthread_t*>(arg);
    out[0] = zthread_self();
    out[1] = zthread_is_current_code_running_in_zthread() ? 1 : 0;
    out[2] = zthread_get_start_time_ns() != 22 ? 1 : 0;
    return nullptr;
}

TEST(PublicInterfaceTest, IdentityInsideAndOutsideZthreads) {
    EXPECT_EQ(0u, zthread_self());
    EXPECT_FALSE(zthread_is_current_code_running_in_zthread());
    EXPECT_EQ(22, zthread_get_start_time_ns());
    EXPECT_EQ(-1, zthread_get_nostealing_worker_index());
    EXPECT_EQ(EPERM, zthread_about_to_quit());
    EXPECT_EQ(&errno, zthread_errno_location());
    EXPECT_STREQ("The structure is stopping", berror(ESTOP));

    zthread_t seen[3] = {0, 0, 0};
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, report_self, seen));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(tid, seen[0]);
    EXPECT_EQ(1u, seen[1]);
    EXPECT_EQ(1u, seen[2]);
    EXPECT_EQ(1, zthread_equal(tid, seen[0]));

    zthread_attr_t attr;
    ASSERT_EQ(0, zthread_attr_init(&attr));
    EXPECT_EQ(ZTHREAD_STACKTYPE_NORMAL, attr.stack_type);
    EXPECT_EQ(EINVAL, zthread_set_worker_startfn(nullptr));
}

TEST(PublicInterfaceTest, NostealingWithoutSuchWorkerFallsBack) {
    std::atomic<int> ran(0);
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_nostealing(
                     &tid, nullptr, 0,
                     [](void* arg) -> void* {
                         static_cast<std::atomic<int>*>(arg)->fetch_add(1);
                         return nullptr;
                     },
                     &ran));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(1, ran.load());
}

void* sleep_until_stopped(void*) {
    while (zthread_usleep(1000000) == 0) {
    }
    return nullptr;
}

TEST(PublicInterfaceTest, ListStopsAndJoinsItsZthreads) {
    zthread_list_t list;
    EXPECT_EQ(EINVAL, (list.impl = nullptr, zthread_list_add(&list, 1)));
    ASSERT_EQ(0, zthread_list_init(&list, 0, 0));
    zthread_t tids[20];
    for (zthread_t& tid : tids) {
        ASSERT_EQ(0, zthread_start_background(&tid, nullptr, sleep_until_stopped, nullptr));
        ASSERT_EQ(0, zthread_list_add(&list, tid));
    }
    EXPECT_EQ(0, zthread_list_stop(&list));
    EXPECT_EQ(0, zthread_list_join(&list));
    for (zthread_t tid : tids) {
        EXPECT_EQ(1, zthread_stopped(tid));
    }
    // All ended: a second join returns at once.
    EXPECT_EQ(0, zthread_list_join(&list));
    zthread_list_destroy(&list);
    EXPECT_EQ(nullptr, list.impl);
}

TEST(PublicInterfaceTest, FoundationLibraryGetsTheRealServices) {
    const base::ZthreadServices* services = base::GetZthreadServices();
    uint64_t key = 0;
    ASSERT_EQ(0, services->key_create(&key, nullptr));
    int value = 0;
    ASSERT_EQ(0, services->setspecific(key, &value));
    EXPECT_EQ(&value, services->getspecific(key));
    // The key is a zthread key: a zthread sees its own (empty) value.
    void* in_zthread = &value;
    std::thread([&] {
        zthread_t tid;
        struct Args {
            const base::ZthreadServices* services;
            uint64_t key;
            void** out;
        } args = {services, key, &in_zthread};
        ASSERT_EQ(0, zthread_start_background(
                         &tid, nullptr,
                         [](void* arg) -> void* {
                             Args* a = static_cast<Args*>(arg);
                             *a->out = a->services->getspecific(a->key);
                             return nullptr;
                         },
                         &args));
        zthread_join(tid, nullptr);
    }).join();
    EXPECT_EQ(nullptr, in_zthread);
    const zthread_key_t zkey = {static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key)};
    EXPECT_EQ(&value, zthread_getspecific(zkey));
}

}  // namespace
