#include "common/objectstore/thread_pool.h"

#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "base/clock.h"
#include "base/logging.h"
#include "vexlog/vexlog.h"

namespace tovrafs {

namespace {

int64_t now_us() { return base::cpuwide_time_ns() / 1000; }

long kernel_thread_id() { return syscall(SYS_gettid); }

thread_local bool tls_is_worker = false;

// An idle worker looks at its queues again at least this often.
const auto kIdleWait = std::chrono::milliseconds(500);

}  // namespace

ThreadPool::ThreadPool(const std::string& name, int high_thread_num, int low_thread_num)
    : _name(name),
      _high_thread_num(high_thread_num),
      _low_thread_num(low_thread_num),
      _stop(true) {}

ThreadPool::~ThreadPool() {
    _queue_latency.hide();
    _proc_latency.hide();
    _total_latency.hide();
    _pending_count.hide();
    _running_count.hide();
}

int ThreadPool::start() {
    std::lock_guard<std::mutex> guard(_mutex);
    if (!_threads.empty()) {
        LOG(WARNING) << "threadpool " << _name << " has started";
        return 0;
    }
    _stop = false;
    for (int i = 0; i < _high_thread_num + _low_thread_num; ++i) {
        const bool is_high = i < _high_thread_num;
        pthread_t tid;
        // The worker's reference is taken before it can run, and given back if it never does.
        AddRef();
        const int rc =
            pthread_create(&tid, nullptr, is_high ? high_thread_func : low_thread_func, this);
        if (rc != 0) {
            Release();
            LOG(ERROR) << "Check failed: 0 == pthread_create(&tid, __null, "
                       << (is_high ? "high_thread_func" : "low_thread_func")
                       << ", this). pthread_create failed: " << berror(rc);
            continue;
        }
        pthread_detach(tid);
        _threads.push_back(tid);
        ++(is_high ? _high_workers : _low_workers);
    }
    LOG(NOTICE) << "threadpool " << _name << " started";
    _queue_latency.expose(_name, "queue");
    _proc_latency.expose(_name, "proc");
    _total_latency.expose(_name, "total");
    _pending_count.expose(_name + "_pending_count");
    _running_count.expose(_name + "_running_count");
    return 0;
}

int ThreadPool::submit(const TaskCallFunc& task, Priority pri, const TaskCancelFunc& cancel) {
    _pending_count << 1;
    Job job;
    job.task = task;
    job.cancel = cancel;
    job.timestamp = now_us();

    std::unique_lock<std::mutex> lock(_mutex);
    if (_stop) {
        return -EINVAL;
    }
    if (pri == LOW_PRIORITY) {
        if (_low_workers == 0) {
            LOG(ERROR) << "threadpool " << _name << " has no low worker, job refused";
            return -EINVAL;
        }
        _low_queue.push_back(std::move(job));
        lock.unlock();
        _low_priority_cond.notify_one();
        return 0;
    }
    if (pri == MEDIUM_PRIORITY || pri == HIGH_PRIORITY || pri == URGENT_PRIORITY) {
        if (_high_workers == 0) {
            LOG(ERROR) << "threadpool " << _name << " has no high worker, job refused";
            return -EINVAL;
        }
        _high_queue[pri].push_back(std::move(job));
        lock.unlock();
        _high_priority_cond.notify_one();
        return 0;
    }
    LOG(ERROR) << "Check failed: false. unrecognize job pri "
               << (pri == MAX_PRIORITY ? "max_priority" : "unknown priority");
    return -EINVAL;
}

void* ThreadPool::high_thread_func(void* arg) {
    return run_worker(static_cast<ThreadPool*>(arg), 2);
}

void* ThreadPool::low_thread_func(void* arg) {
    return run_worker(static_cast<ThreadPool*>(arg), 0);
}

bool ThreadPool::is_worker_thread() { return tls_is_worker; }

void* ThreadPool::run_worker(ThreadPool* pool, int priority) {
    tls_is_worker = true;
    const bool has_log_handle = vex_logstatus() != 0 && vex_openlog_r() == 0;
    pool->thread_loop(priority);
    if (has_log_handle) {
        vex_closelog_r();
    }
    pool->Release();
    return nullptr;
}

bool ThreadPool::has_job(bool is_high) const {
    if (!is_high) {
        return !_low_queue.empty();
    }
    return !_high_queue[URGENT_PRIORITY].empty() || !_high_queue[HIGH_PRIORITY].empty() ||
           !_high_queue[MEDIUM_PRIORITY].empty();
}

void ThreadPool::thread_loop(int priority) {
    const bool is_high = priority != 0;
    LOG(NOTICE) << "thread " << kernel_thread_id() << " priority:" << priority << " in thread_pool("
                << _name << ") start";
    std::condition_variable& cond = is_high ? _high_priority_cond : _low_priority_cond;
    while (true) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            while (!_stop && !has_job(is_high)) {
                cond.wait_for(lock, kIdleWait);
            }
            if (!has_job(is_high)) {
                break;  // stopping and nothing left of this tier
            }
            std::deque<Job>* queue = &_low_queue;
            if (is_high) {
                queue = !_high_queue[URGENT_PRIORITY].empty() ? &_high_queue[URGENT_PRIORITY]
                        : !_high_queue[HIGH_PRIORITY].empty() ? &_high_queue[HIGH_PRIORITY]
                                                              : &_high_queue[MEDIUM_PRIORITY];
            }
            job = std::move(queue->front());
            queue->pop_front();
        }
        const int64_t start_us = now_us();
        _running_count << 1;
        job.task();
        _running_count << -1;
        const int64_t end_us = now_us();
        _pending_count << -1;
        _queue_latency << start_us - job.timestamp;
        _proc_latency << end_us - start_us;
        _total_latency << end_us - job.timestamp;
    }

    std::deque<Job> discarded[MAX_PRIORITY + 1];
    {
        std::lock_guard<std::mutex> guard(_mutex);
        for (int i = 0; i < MAX_PRIORITY; ++i) {
            discarded[i].swap(_high_queue[i]);
        }
        discarded[MAX_PRIORITY].swap(_low_queue);
    }
    for (std::deque<Job>& queue : discarded) {
        for (Job& job : queue) {
            job.cancel();
        }
    }
    LOG(NOTICE) << "thread " << kernel_thread_id() << " in thread_pool(" << _name << ") stop";
}

}  // namespace tovrafs
