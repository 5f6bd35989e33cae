#include "zthread/zthread.h"

#include <errno.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "zthread/stack.h"
#include "zthread/task_control.h"
#include "zthread/task_group.h"
#include "zthread/task_meta.h"
#include "zvar/variable.h"

namespace {

// Stress sizes are small by default; TOVRA_STRESS asks for the large ones.
bool large_stress() {
    return getenv("TOVRA_STRESS") != nullptr;
}

void* add_one(void* arg) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

TEST(ZthreadTest, StartedZthreadRunsAndIsJoined) {
    std::atomic<int> counter(0);
    zthread_t tid = 0;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, add_one, &counter));
    EXPECT_NE(0u, tid);
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(1, counter.load());
    EXPECT_FALSE(zthread::TaskGroup::exists(tid));
    // Joining an ended zthread again gives 0 at once.
    EXPECT_EQ(0, zthread_join(tid, nullptr));
}

TEST(ZthreadTest, StartRefusesBadArguments) {
    zthread_t tid = 0;
    EXPECT_EQ(EINVAL, zthread_start_background(&tid, nullptr, nullptr, nullptr));
    zthread_attr_ex_t attr = ZTHREAD_ATTR_EX_NORMAL;
    EXPECT_EQ(EINVAL, zthread_start_background_ex(&tid, &attr, sizeof(attr) + 1, add_one, nullptr));
    EXPECT_EQ(EINVAL, zthread_join(0, nullptr));
}

void* join_self(void* arg) {
    *static_cast<int*>(arg) = zthread_join(zthread_self(), nullptr);
    return nullptr;
}

TEST(ZthreadTest, JoiningOneselfIsRefused) {
    int result = -1;
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, join_self, &result));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(EINVAL, result);
}

TEST(ZthreadTest, UnknownIdsAreNotFound) {
    const zthread_t never_allocated_group = (uint64_t(1) << 32) | 0xFF000000u;
    const zthread_t ids[] = {0, never_allocated_group};
    for (zthread_t id : ids) {
        EXPECT_FALSE(zthread::TaskGroup::exists(id)) << id;
        zthread_attr_ex_t attr;
        EXPECT_EQ(-1, zthread::TaskGroup::get_attr_ex(id, &attr, sizeof(attr)));
        EXPECT_EQ(EINVAL, errno);
        EXPECT_TRUE(zthread::TaskGroup::is_stopped(id));
        std::ostringstream os;
        zthread::print_task(os, id);
        EXPECT_NE(std::string::npos, os.str().find(" : never existed")) << os.str();
    }
}

TEST(ZthreadTest, EndedIdIsStale) {
    std::atomic<int> counter(0);
    zthread_t first;
    ASSERT_EQ(0, zthread_start_background(&first, nullptr, add_one, &counter));
    ASSERT_EQ(0, zthread_join(first, nullptr));
    std::ostringstream os;
    zthread::print_task(os, first);
    EXPECT_EQ("zthread=" + std::to_string(first) + " : not exist now", os.str());
    EXPECT_TRUE(zthread::TaskGroup::is_stopped(first));
    EXPECT_EQ(EINVAL, zthread_interrupt(first));
}

// Starts zthreads urgently, one after another, from a zthread: each ends on the starter's worker,
// whose cache hands the same slot to the next start.
void* start_until_a_slot_is_reused(void* arg) {
    bool* reused = static_cast<bool*>(arg);
    std::atomic<int> counter(0);
    zthread_t previous = 0;
    for (int i = 0; i < 1000 && !*reused; ++i) {
        zthread_t tid;
        if (zthread_start_urgent(&tid, nullptr, add_one, &counter) != 0 ||
            zthread_join(tid, nullptr) != 0) {
            return nullptr;
        }
        if (previous != 0 && (tid & 0xFFFFFFFFu) == (previous & 0xFFFFFFFFu)) {
            // The same slot, one version later: the old id can never reach the new task.
            *reused = (tid >> 32) == (previous >> 32) + 1 && !zthread::TaskGroup::exists(previous) &&
                      tid != previous;
        }
        previous = tid;
    }
    return nullptr;
}

TEST(ZthreadTest, AReusedSlotGetsTheNextVersion) {
    bool reused = false;
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, start_until_a_slot_is_reused, &reused));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_TRUE(reused);
}

TEST(ZthreadTest, AttributesAreCopiedBySize) {
    EXPECT_EQ(-1, zthread::TaskGroup::init_attr_ex(nullptr, sizeof(zthread_attr_ex_t) + 1));
    EXPECT_EQ(EINVAL, errno);
    zthread_attr_ex_t attr;
    memset(&attr, 0x5a, sizeof(attr));
    ASSERT_EQ(0, zthread::TaskGroup::init_attr_ex(&attr, sizeof(attr)));
    EXPECT_EQ(ZTHREAD_STACKTYPE_NORMAL, attr.stack_type);
    EXPECT_EQ(nullptr, attr.schedule_event_handler);
}

struct AttrProbe {
    zthread_attr_ex_t seen;
    int rc = -1;
    bool on_zthread = false;
};

void* read_own_attr(void* arg) {
    AttrProbe* p = static_cast<AttrProbe*>(arg);
    memset(&p->seen, 0x5a, sizeof(p->seen));
    p->rc = zthread::TaskGroup::get_attr_ex(zthread_self(), &p->seen, sizeof(zthread_attr_t));
    p->on_zthread = zthread::is_zthread();
    return nullptr;
}

TEST(ZthreadTest, TaskOnThePthreadStackRunsOnTheWorkersOwnStack) {
    const zthread_stacktype_t types[] = {ZTHREAD_STACKTYPE_PTHREAD, 9};
    for (zthread_stacktype_t type : types) {
        AttrProbe probe;
        zthread_attr_t attr = {type, 0, nullptr};
        zthread_t tid;
        ASSERT_EQ(0, zthread_start_background(&tid, &attr, read_own_attr, &probe));
        ASSERT_EQ(0, zthread_join(tid, nullptr));
        ASSERT_EQ(0, probe.rc);
        EXPECT_EQ(ZTHREAD_STACKTYPE_PTHREAD, probe.seen.stack_type) << type;
        EXPECT_FALSE(probe.on_zthread);
        // Only the plain attribute's bytes were copied.
        EXPECT_EQ(0x5a5a5a5a5a5a5a5aull,
                  reinterpret_cast<uint64_t>(probe.seen.schedule_event_handler));
    }
}

struct EventLog {
    std::atomic<int> count{0};
    int events[16];
};

void record_event(void* arg, zthread_schedule_event_t event) {
    EventLog* log = static_cast<EventLog*>(arg);
    const int i = log->count.fetch_add(1);
    if (i < 16) {
        log->events[i] = event;
    }
}

TEST(ZthreadTest, ScheduleEventsComeInOrder) {
    EventLog log;
    zthread_attr_ex_t attr = ZTHREAD_ATTR_EX_NORMAL;
    attr.schedule_event_handler = record_event;
    attr.schedule_event_handler_arg = &log;
    std::atomic<int> counter(0);
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background_ex(&tid, &attr, sizeof(attr), add_one, &counter));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    ASSERT_EQ(4, log.count.load());
    EXPECT_EQ(ZTHREAD_SCHEDULE_EVENT_START, log.events[0]);
    EXPECT_EQ(ZTHREAD_SCHEDULE_EVENT_SWAP_IN, log.events[1]);
    EXPECT_EQ(ZTHREAD_SCHEDULE_EVENT_SWAP_OUT, log.events[2]);
    EXPECT_EQ(ZTHREAD_SCHEDULE_EVENT_END, log.events[3]);
}

// Long against the cost of starting and joining one zthread even in a slow sanitizer build on a
// loaded machine, so that the bound below tells overlapping sleeps from serial ones and nothing
// else; the test still takes about the time of the starts.
const int kSleeperSleepMs = 10;

void* sleep_then_count(void* arg) {
    if (zthread_usleep(kSleeperSleepMs * 1000) != 0) {
        return nullptr;
    }
    static_cast<std::atomic<int>*>(arg)->fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

// Sleeps overlap: the total is far below the time of running the sleeps one after another.
TEST(ZthreadTest, ManySleepersOverlap) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer counts every stack as a thread, up to 8128.
    const int kCount = 2000;
#else
    const int kCount = 100000;
#endif
    const int32_t saved_guard = FLAGS_guard_page_size;
    // So many stacks at once would pass the kernel's limit of memory mappings.
    FLAGS_guard_page_size = 0;
    std::atomic<int> counter(0);
    std::vector<zthread_t> tids(kCount);
    const int64_t start_ms = base::monotonic_time_ms();
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(0, zthread_start_background(&tids[i], &ZTHREAD_ATTR_SMALL, sleep_then_count,
                                              &counter));
    }
    for (zthread_t tid : tids) {
        ASSERT_EQ(0, zthread_join(tid, nullptr));
    }
    const int64_t elapsed_ms = base::monotonic_time_ms() - start_ms;
    FLAGS_guard_page_size = saved_guard;
    EXPECT_EQ(kCount, counter.load());
#if !defined(__SANITIZE_THREAD__)
    // One by one they would take kCount * kSleeperSleepMs.
    EXPECT_LT(elapsed_ms, kCount * kSleeperSleepMs / 4);
#else
    (void)elapsed_ms;
#endif
}

void* start_and_join_many(void* arg) {
    const int count = *static_cast<int*>(arg);
    std::atomic<int> counter(0);
    std::vector<zthread_t> tids(1024);
    for (int done = 0; done < count;) {
        const int batch = std::min<int>(1024, count - done);
        for (int i = 0; i < batch; ++i) {
            if (zthread_start_background(&tids[i], nullptr, add_one, &counter) != 0) {
                return nullptr;
            }
        }
        for (int i = 0; i < batch; ++i) {
            zthread_join(tids[i], nullptr);
        }
        done += batch;
    }
    return counter.load() == count ? arg : nullptr;
}

TEST(ZthreadTest, ZthreadsStartedFromManyPthreadsAreAllJoined) {
    const int kPthreads = 8;
    int per_thread = (large_stress() ? 1000000 : 100000) / kPthreads;
    std::vector<std::thread> threads;
    std::atomic<int> ok(0);
    for (int i = 0; i < kPthreads; ++i) {
        threads.emplace_back([&] {
            if (start_and_join_many(&per_thread) != nullptr) {
                ok.fetch_add(1);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(kPthreads, ok.load());
}

void* start_urgent_chain(void* arg) {
    std::atomic<int>* counter = static_cast<std::atomic<int>*>(arg);
    if (counter->fetch_add(1) < 1000) {
        zthread_t tid;
        if (zthread_start_urgent(&tid, nullptr, start_urgent_chain, arg) == 0) {
            zthread_join(tid, nullptr);
        }
    }
    return nullptr;
}

TEST(ZthreadTest, UrgentStartsRunTheNewZthreadFirst) {
    std::atomic<int> counter(0);
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_urgent(&tid, nullptr, start_urgent_chain, &counter));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(1001, counter.load());
}

struct SleepResult {
    int rc = 0;
    int error = 0;
    std::atomic<bool> started{false};
};

void* long_sleep(void* arg) {
    SleepResult* r = static_cast<SleepResult*>(arg);
    r->started.store(true);
    r->rc = zthread_usleep(10 * 1000 * 1000);
    r->error = errno;
    return nullptr;
}

void wait_started(const SleepResult& r) {
    while (!r.started.load()) {
        usleep(1000);
    }
    usleep(20000);
}

TEST(ZthreadTest, InterruptWakesASleeperWithEINTR) {
    SleepResult r;
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, long_sleep, &r));
    wait_started(r);
    const int64_t start_ms = base::monotonic_time_ms();
    ASSERT_EQ(0, zthread_interrupt(tid));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_LT(base::monotonic_time_ms() - start_ms, 5000);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(EINTR, r.error);
}

TEST(ZthreadTest, StopWakesASleeperWithESTOP) {
    SleepResult r;
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, long_sleep, &r));
    wait_started(r);
    EXPECT_EQ(0, zthread_stopped(tid));
    ASSERT_EQ(0, zthread_stop(tid));
    EXPECT_EQ(1, zthread_stopped(tid));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(ESTOP, r.error);
}

struct InterruptFirst {
    std::atomic<bool> interrupted{false};
    int first_rc = 0;
    int first_error = 0;
    int second_rc = -1;
};

void* spin_then_sleep(void* arg) {
    InterruptFirst* s = static_cast<InterruptFirst*>(arg);
    while (!s->interrupted.load()) {
        zthread_yield();
    }
    s->first_rc = zthread_usleep(10 * 1000 * 1000);
    s->first_error = errno;
    s->second_rc = zthread_usleep(1000);
    return nullptr;
}

TEST(ZthreadTest, InterruptOfARunningZthreadCutsItsNextSleep) {
    InterruptFirst s;
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, spin_then_sleep, &s));
    ASSERT_EQ(0, zthread_interrupt(tid));
    s.interrupted.store(true);
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(-1, s.first_rc);
    EXPECT_EQ(EINTR, s.first_error);
    EXPECT_EQ(0, s.second_rc);
}

void* sleep_zero(void* arg) {
    *static_cast<int*>(arg) = zthread_usleep(0);
    return nullptr;
}

TEST(ZthreadTest, SleepOfZeroYields) {
    int rc = -1;
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, sleep_zero, &rc));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(0, rc);
}

void* exit_early(void* arg) {
    zthread_exit(nullptr);
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    return nullptr;
}

TEST(ZthreadTest, ExitEndsTheZthread) {
    std::atomic<int> counter(0);
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, exit_early, &counter));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(0, counter.load());
}

TEST(ZthreadTest, SelfIsZeroOutsideZthreads) { EXPECT_EQ(0u, zthread_self()); }

TEST(ZthreadTest, NosignalStartsRunAfterFlush) {
    std::atomic<int> counter(0);
    zthread_attr_t attr = ZTHREAD_ATTR_NORMAL;
    attr.flags |= ZTHREAD_NOSIGNAL;
    std::vector<zthread_t> tids(3);
    for (zthread_t& tid : tids) {
        ASSERT_EQ(0, zthread_start_background(&tid, &attr, add_one, &counter));
    }
    zthread_flush();
    for (zthread_t tid : tids) {
        ASSERT_EQ(0, zthread_join(tid, nullptr));
    }
    EXPECT_EQ(3, counter.load());
}

TEST(ZthreadTest, TimerAddAndDelete) {
    std::atomic<int> counter(0);
    zthread_timer_t id;
    ASSERT_EQ(0, zthread_timer_add(&id, base::seconds_from_now(30),
                                   [](void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); },
                                   &counter));
    EXPECT_EQ(0, zthread_timer_del(id));
    EXPECT_EQ(EINVAL, zthread_timer_del(id));
    EXPECT_EQ(0, counter.load());
}

int64_t process_cpu_us() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

TEST(ZthreadTest, IdleWorkersUseNoCpu) {
    FLAGS_zthread_concurrency = 8;  // when this test starts the scheduler
    std::atomic<int> counter(0);
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, add_one, &counter));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    usleep(100000);
    const int64_t before = process_cpu_us();
    sleep(5);
    const int64_t used_us = process_cpu_us() - before;
    EXPECT_LT(used_us, 100000) << "idle workers used " << used_us << " us of CPU in 5 s";
}

// Lazy mode grows the scheduler whenever a signal wakes nobody, which is every signal once the
// parking lots are stopped: a stop racing with signals must join every worker it started and
// start none afterwards.
TEST(TaskControlTest, StopJoinsLazilyGrownWorkersAndAddsNoMore) {
    const int saved_min_concurrency = FLAGS_zthread_min_concurrency;
    FLAGS_zthread_min_concurrency = 4;
    // A scheduler of the test's own, so that stopping it leaves the process's one running.
    void* mem = nullptr;
    ASSERT_EQ(0, posix_memalign(&mem, 128, sizeof(zthread::TaskControl)));
    zthread::TaskControl* control = new (mem) zthread::TaskControl;
    ASSERT_EQ(0, control->init(4));
    pthread_mutex_lock(&zthread::g_task_control_mutex);
    EXPECT_EQ(2, control->add_workers(2));
    pthread_mutex_unlock(&zthread::g_task_control_mutex);

    std::atomic<bool> is_stopped(false);
    std::vector<std::thread> signallers;
    for (int i = 0; i < 4; ++i) {
        signallers.emplace_back([control, &is_stopped] {
            // Keeps signalling through the stop and for a while after it.
            for (int after_stop = 0; after_stop < 1000;) {
                control->signal_task(2);
                if (is_stopped.load(std::memory_order_acquire)) {
                    ++after_stop;
                }
            }
        });
    }
    usleep(1000);
    control->stop_and_join();
    const int joined = control->concurrency();
    is_stopped.store(true, std::memory_order_release);
    for (std::thread& t : signallers) {
        t.join();
    }
    EXPECT_EQ(joined, control->concurrency());
    EXPECT_EQ(0, control->worker_count());
    pthread_mutex_lock(&zthread::g_task_control_mutex);
    EXPECT_EQ(0, control->add_workers(1));
    pthread_mutex_unlock(&zthread::g_task_control_mutex);

    control->~TaskControl();
    free(mem);
    FLAGS_zthread_min_concurrency = saved_min_concurrency;
}

TEST(ZthreadTest, StartsAfterTheWorldStoppedAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<int> counter(0);
            zthread_t tid;
            if (zthread_start_background(&tid, nullptr, add_one, &counter) != 0 ||
                zthread_join(tid, nullptr) != 0) {
                _exit(1);
            }
            zthread_stop_world();
            _exit(zthread_start_background(&tid, nullptr, add_one, &counter) == ESTOP ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

TEST(ZthreadMetricsTest, SchedulerAndTimerPublishTheirMetrics) {
    std::atomic<int> counter(0);
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, add_one, &counter));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    const char* names[] = {"zthread_worker_count",  "zthread_count",
                           "zthread_worker_usage",  "zthread_switch_second",
                           "zthread_signal_second", "zthread_group_status",
                           "zthread_stack_count",   "zthread_timer_scheduled_second",
                           "zthread_timer_triggered_second", "zthread_timer_usage"};
    for (const char* name : names) {
        EXPECT_NE("", zvar::Variable::describe_exposed(name)) << name;
    }
    // The scheduler starts once its first worker runs; the others follow.
    const std::string all_workers = std::to_string(zthread::get_task_control()->concurrency());
    for (int i = 0; i < 5000 && zvar::Variable::describe_exposed("zthread_worker_count") != all_workers;
         ++i) {
        usleep(1000);
    }
    EXPECT_EQ(all_workers, zvar::Variable::describe_exposed("zthread_worker_count"));
    // A joined zthread is counted out only after its joiner is woken, so the count may lag the
    // join by a moment.
    for (int i = 0; i < 5000 && zvar::Variable::describe_exposed("zthread_count") != "0"; ++i) {
        usleep(1000);
    }
    EXPECT_EQ("0", zvar::Variable::describe_exposed("zthread_count"));
}

}  // namespace
