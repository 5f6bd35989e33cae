#include "zelno-rpc/details/usercode_backup_pool.h"

#include <pthread.h>
#include <stdlib.h>

#include <deque>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "zthread/worker_start.h"
#include "zthread/zthread.h"
#include "zvar/passive_status.h"
#include "zvar/reducer.h"
#include "zvar/window.h"

namespace zelno {
namespace rpc {

DEFINE_int32(usercode_backup_threads, 5,
             "# of backup threads to run user code when too many pthread worker of zthreads are "
             "used");
DEFINE_int32(max_pending_in_each_backup_thread, 10,
             "Max number of un-run user code in each backup thread, requests still coming in "
             "will be failed");

namespace {

struct UserCode {
    void (*fn)(void*);
    void* arg;
};

std::atomic<int> g_usercode_inplace(0);
std::atomic<bool> g_too_many_usercode(false);
pthread_mutex_t s_usercode_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_usercode_cond = PTHREAD_COND_INITIALIZER;
pthread_once_t s_usercode_init = PTHREAD_ONCE_INIT;

class UserCodeBackupPool;
UserCodeBackupPool* s_usercode_pool = nullptr;

int GetUserCodeInPlace(void*) { return g_usercode_inplace.load(std::memory_order_relaxed); }
size_t GetUserCodeQueueSize(void*);
double GetInPoolElapseInSecond(void* arg) {
    return static_cast<zvar::Adder<int64_t>*>(arg)->get_value() / 1000000.0;
}

class UserCodeBackupPool {
public:
    UserCodeBackupPool()
        : inplace_var("rpc_usercode_inplace", GetUserCodeInPlace, nullptr),
          queue_size_var("rpc_usercode_queue_size", GetUserCodeQueueSize, nullptr),
          inpool_count("rpc_usercode_backup_count"),
          inpool_per_second("rpc_usercode_backup_second", &inpool_count),
          inpool_elapse_s(GetInPoolElapseInSecond, &inpool_elapse_us),
          pool_usage("rpc_usercode_backup_usage", &inpool_elapse_s, 1) {}

    int Init() {
        const int nthreads = FLAGS_usercode_backup_threads;
        for (int i = 0; i < nthreads; ++i) {
            pthread_t th;
            if (pthread_create(&th, nullptr, UserCodeRunner, this) != 0) {
                LOG(ERROR) << "Fail to create UserCodeRunner";
                return -1;
            }
            pthread_detach(th);
        }
        return 0;
    }

    void UserCodeRunningLoop() {
        zthread::run_worker_startfn();
        int64_t last = base::cpuwide_time_us();
        while (true) {
            bool blocked = false;
            UserCode usercode = {nullptr, nullptr};
            pthread_mutex_lock(&s_usercode_mutex);
            while (queue.empty()) {
                pthread_cond_wait(&s_usercode_cond, &s_usercode_mutex);
                blocked = true;
            }
            usercode = queue.front();
            queue.pop_front();
            if (g_too_many_usercode.load(std::memory_order_relaxed) &&
                static_cast<int>(queue.size()) <= FLAGS_usercode_backup_threads) {
                g_too_many_usercode.store(false, std::memory_order_relaxed);
            }
            pthread_mutex_unlock(&s_usercode_mutex);
            const int64_t begin = blocked ? base::cpuwide_time_us() : last;
            usercode.fn(usercode.arg);
            const int64_t end = base::cpuwide_time_us();
            inpool_count << 1;
            inpool_elapse_us << (end - begin);
            last = end;
        }
    }

    static void* UserCodeRunner(void* arg) {
        static_cast<UserCodeBackupPool*>(arg)->UserCodeRunningLoop();
        return nullptr;
    }

    std::deque<UserCode> queue;
    zvar::PassiveStatus<int> inplace_var;
    zvar::PassiveStatus<size_t> queue_size_var;
    zvar::Adder<size_t> inpool_count;
    zvar::PerSecond<zvar::Adder<size_t>> inpool_per_second;
    zvar::Adder<int64_t> inpool_elapse_us;
    zvar::PassiveStatus<double> inpool_elapse_s;
    zvar::PerSecond<zvar::PassiveStatus<double>> pool_usage;
};

size_t GetUserCodeQueueSize(void*) {
    pthread_mutex_lock(&s_usercode_mutex);
    const size_t n = s_usercode_pool != nullptr ? s_usercode_pool->queue.size() : 0;
    pthread_mutex_unlock(&s_usercode_mutex);
    return n;
}

void InitUserCodeBackupPool() {
    UserCodeBackupPool* pool = new UserCodeBackupPool;
    pthread_mutex_lock(&s_usercode_mutex);
    s_usercode_pool = pool;
    pthread_mutex_unlock(&s_usercode_mutex);
    if (pool->Init() != 0) {
        LOG(ERROR) << "Fail to init UserCodeBackupPool";
        exit(1);
    }
}

}  // namespace

bool TooManyUserCode() { return g_too_many_usercode.load(std::memory_order_relaxed); }

int UserCodeInPlaceCount() { return g_usercode_inplace.load(std::memory_order_relaxed); }

bool BeginRunningUserCode() {
    const int before = g_usercode_inplace.fetch_add(1, std::memory_order_relaxed);
    return before + FLAGS_usercode_backup_threads < zthread_getconcurrency();
}

void EndRunningUserCodeInPlace() { g_usercode_inplace.fetch_sub(1, std::memory_order_relaxed); }

void EndRunningUserCodeInPool(void (*fn)(void*), void* arg) {
    InitUserCodeBackupPoolOnceOrDie();
    g_usercode_inplace.fetch_sub(1, std::memory_order_relaxed);
    UserCode usercode = {fn, arg};
    pthread_mutex_lock(&s_usercode_mutex);
    s_usercode_pool->queue.push_back(usercode);
    if (static_cast<int64_t>(s_usercode_pool->queue.size()) >=
        static_cast<int64_t>(FLAGS_usercode_backup_threads) *
            FLAGS_max_pending_in_each_backup_thread) {
        g_too_many_usercode.store(true, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&s_usercode_mutex);
    pthread_cond_signal(&s_usercode_cond);
}

void InitUserCodeBackupPoolOnceOrDie() { pthread_once(&s_usercode_init, InitUserCodeBackupPool); }

}  // namespace rpc
}  // namespace zelno
