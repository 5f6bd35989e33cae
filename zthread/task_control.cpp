#include "zthread/task_control.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <ostream>
#include <string>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "base/third_party/murmurhash3/murmurhash3.h"
#include "zthread/task_group.h"
#include "zthread/task_control_metrics.h"
#include "zthread/timer_thread.h"
#include "zthread/worker_start.h"

DEFINE_int32(task_group_delete_delay, 1, "delay deletion of TaskGroup for so many seconds");
DEFINE_int32(task_group_runqueue_capacity, 4096, "capacity of runqueue in each TaskGroup");
DEFINE_bool(task_group_use_global_balancer, false,
            "use a single global balancer thread steal and distribute tasks instead of worker "
            "steal and wake up each other");
DEFINE_uint64(task_group_global_balancer_interval_us, 1000,
              "when using global balancer, task queue load task group periodically balanced at "
              "this frequency. small interval decrease latency, but harm locality and use more "
              "cpu to distribute tasks");
DEFINE_uint64(task_group_local_task_threshold, 8,
              "when using global balancer, task over this threshold will send to other idle "
              "worker (unless nosignal is used), instead of submit in local queue, large "
              "threshold imporve locality, but also increase latency");
DEFINE_uint64(task_group_remote_runqueue_capacity, 32768,
              "when using global balancer, a global remote runqueue is used to transfer tasks "
              "between workers");
DEFINE_int32(zthread_nostealing_worker_num, 0, "The number of no_stealing workers");
DEFINE_string(zthread_nostealing_worker_bind_cpuset, "",
              "Bind no_stealing workers to specified CPU cores (set it like taskset)");

namespace zthread {

pthread_mutex_t g_task_control_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

TaskControl* g_task_control = nullptr;

const size_t kMaxCpuEntries = 1024;
// CPUs for no-stealing workers, in the order given; empty: no worker is bound.
std::vector<unsigned>* g_nostealing_worker_bind_cpuset = nullptr;

const long CORE_NUM = sysconf(_SC_NPROCESSORS_CONF);

class PthreadMutexGuard {
public:
    explicit PthreadMutexGuard(pthread_mutex_t* mutex) : _mutex(mutex) { pthread_mutex_lock(mutex); }
    ~PthreadMutexGuard() { pthread_mutex_unlock(_mutex); }

private:
    pthread_mutex_t* _mutex;
};

void* allocate_aligned(size_t size) {
    void* mem = nullptr;
    return posix_memalign(&mem, 128, size) == 0 ? mem : nullptr;
}

bool parse_cpu_number(const std::string& piece, long core_count, unsigned* cpu) {
    if (piece.empty() || piece.size() > 10) {
        return false;
    }
    uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value >= (uint64_t(1) << 32) || static_cast<int64_t>(value) >= core_count) {
        return false;
    }
    *cpu = static_cast<unsigned>(value);
    return true;
}

void split(const std::string& text, char separator, std::vector<std::string>* pieces) {
    pieces->clear();
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find(separator, begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > begin) {
            pieces->push_back(text.substr(begin, end - begin));
        }
        begin = end + 1;
    }
}

}  // namespace

bool parse_cpu_list(const char* text, long core_count, size_t max_cpus, std::vector<unsigned>* cpus) {
    std::vector<std::string> items;
    split(text, ',', &items);
    std::vector<std::string> numbers;
    for (const std::string& item : items) {
        split(item, '-', &numbers);
        if (numbers.empty() || numbers.size() > 2) {
            return false;
        }
        unsigned first;
        if (!parse_cpu_number(numbers[0], core_count, &first)) {
            return false;
        }
        unsigned last = first;
        if (numbers.size() == 2 &&
            (!parse_cpu_number(numbers[1], core_count, &last) || last < first)) {
            return false;
        }
        if (cpus->size() + (last - first + 1) > max_cpus) {
            return false;
        }
        for (uint64_t cpu = first; cpu <= last; ++cpu) {
            cpus->push_back(static_cast<unsigned>(cpu));
        }
    }
    return true;
}

namespace {
void do_nothing_on_signal(int) {}
pthread_once_t s_sigurg_once = PTHREAD_ONCE_INIT;
void install_sigurg_handler() { signal(SIGURG, do_nothing_on_signal); }
}  // namespace

int interrupt_pthread(pthread_t th) {
    pthread_once(&s_sigurg_once, install_sigurg_handler);
    return pthread_kill(th, SIGURG);
}

TaskControl* get_task_control() { return __atomic_load_n(&g_task_control, __ATOMIC_ACQUIRE); }

TaskControl* get_or_new_task_control() {
    TaskControl* c = get_task_control();
    if (c != nullptr) {
        return c;
    }
    PthreadMutexGuard guard(&g_task_control_mutex);
    c = get_task_control();
    if (c != nullptr) {
        return c;
    }
    void* mem = allocate_aligned(sizeof(TaskControl));
    if (mem == nullptr) {
        return nullptr;
    }
    c = new (mem) TaskControl;
    const int concurrency =
        FLAGS_zthread_min_concurrency > 0 ? FLAGS_zthread_min_concurrency : FLAGS_zthread_concurrency;
    if (c->init(concurrency) != 0) {
        LOG(ERROR) << "Fail to init g_task_control";
        c->~TaskControl();
        free(mem);
        return nullptr;
    }
    __atomic_store_n(&g_task_control, c, __ATOMIC_RELEASE);
    return c;
}

TaskControl::TaskControl()
    : _ngroup(0),
      _groups(static_cast<TaskGroup**>(calloc(ZTHREAD_MAX_CONCURRENCY, sizeof(TaskGroup*)))),
      _nspinning(0),
      _concurrency(0),
      _nostealing_ngroup(0),
      _nostealing_groups(
          static_cast<TaskGroup**>(calloc(ZTHREAD_MAX_CONCURRENCY, sizeof(TaskGroup*)))),
      _nostealing_concurrency(0),
      _stop(false),
      _use_global_balancer(false),
      _metrics(nullptr) {
    if (_groups == nullptr) {
        LOG(FATAL) << "Check failed: _groups. Fail to create array of groups";
    }
    _metrics = new TaskControlMetrics(this);
}

TaskControl::~TaskControl() {
    stop_and_join();
    delete _metrics;
    _metrics = nullptr;
    free(_groups);
    free(_nostealing_groups);
}

template <bool kEnableStealing>
void* TaskControl::worker_thread(void* arg) {
    WorkerStartScope worker_start;
    TaskControl* c = static_cast<TaskControl*>(arg);
    TaskGroup* g = c->create_group(kEnableStealing);
    if (g == nullptr) {
        LOG(ERROR) << "Fail to create TaskGroup in pthread=" << pthread_self();
        return nullptr;
    }
    VLOG(100) << "Created worker=" << pthread_self() << " zthread=" << g->main_tid();
    tls_task_group = g;
    c->_metrics->add_worker_count(1);
    if (!kEnableStealing && g_nostealing_worker_bind_cpuset != nullptr &&
        !g_nostealing_worker_bind_cpuset->empty()) {
        const std::vector<unsigned>& cpus = *g_nostealing_worker_bind_cpuset;
        const unsigned cpu = cpus[g->nostealing_worker_index() % cpus.size()];
        cpu_set_t set;
        CPU_ZERO(&set);
        if (cpu < 1024) {
            CPU_SET(cpu, &set);
        }
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    }
    g->run_main_task();
    const TaskStatistics idle = g->main_stat();
    VLOG(100) << "Destroying worker=" << pthread_self() << " zthread=" << g->main_tid()
              << " idle=" << idle.cputime_ns / 1000000.0
              << "ms uptime=" << g->current_uptime_ns() / 1000000.0 << "ms";
    tls_task_group = nullptr;
    g->destroy_self();
    c->_metrics->add_worker_count(-1);
    return nullptr;
}

int TaskControl::init(int concurrency) {
    if (_concurrency.load(std::memory_order_relaxed) != 0) {
        LOG(ERROR) << "Already initialized";
        return -1;
    }
    if (concurrency <= 0) {
        LOG(ERROR) << "Invalid concurrency=" << concurrency;
        return -1;
    }
    _concurrency.store(concurrency, std::memory_order_release);
    if (FLAGS_zthread_nostealing_worker_num < 0) {
        LOG(ERROR) << "Invalid zthread_nostealing_worker_num=" << FLAGS_zthread_nostealing_worker_num;
        return -1;
    }
    _nostealing_concurrency = FLAGS_zthread_nostealing_worker_num;
    if (get_or_create_global_timer_thread() == nullptr) {
        LOG(ERROR) << "Fail to get global_timer_thread";
        return -1;
    }
    // The mode is fixed here: a group can only use the queues of the mode it was built in.
    _use_global_balancer = FLAGS_task_group_use_global_balancer;
    if (_use_global_balancer &&
        _remote_task_queue.init(FLAGS_task_group_remote_runqueue_capacity) != 0) {
        LOG(ERROR) << "Fail to init _remote_task_queue";
        return -1;
    }
    if (!FLAGS_zthread_nostealing_worker_bind_cpuset.empty()) {
        std::vector<unsigned> cpus;
        if (parse_cpu_list(FLAGS_zthread_nostealing_worker_bind_cpuset.c_str(), CORE_NUM,
                           kMaxCpuEntries, &cpus) &&
            !cpus.empty()) {
            delete g_nostealing_worker_bind_cpuset;
            g_nostealing_worker_bind_cpuset = new std::vector<unsigned>(std::move(cpus));
        }
    }
    {
        // The worker lists change only under this lock, which stop_and_join also takes to copy
        // them.
        std::lock_guard<base::Mutex> guard(_modify_group_mutex);
        _workers.resize(concurrency);
        for (int i = 0; i < concurrency; ++i) {
            const int rc = pthread_create(&_workers[i], nullptr, worker_thread<true>, this);
            if (rc != 0) {
                _workers.resize(i);
                _concurrency.store(i, std::memory_order_release);
                LOG(ERROR) << "Fail to create _workers[" << i << "], " << berror(rc);
                return -1;
            }
        }
        _nostealing_workers.resize(_nostealing_concurrency);
        for (int i = 0; i < _nostealing_concurrency; ++i) {
            const int rc =
                pthread_create(&_nostealing_workers[i], nullptr, worker_thread<false>, this);
            if (rc != 0) {
                _nostealing_workers.resize(i);
                LOG(ERROR) << "Fail to create _nostealing_workers[" << i << "], " << berror(rc);
                return -1;
            }
        }
    }
    if (_use_global_balancer) {
        _balancer_thread = std::thread([this] {
            while (!__atomic_load_n(&_stop, __ATOMIC_ACQUIRE)) {
                balance_tasks();
                ::usleep(static_cast<uint32_t>(FLAGS_task_group_global_balancer_interval_us));
            }
        });
    }
    _metrics->expose();
    while (_ngroup.load(std::memory_order_acquire) == 0) {
        ::usleep(100);
    }
    return 0;
}

int TaskControl::add_workers(int num) {
    if (num <= 0) {
        return 0;
    }
    // Checking _stop and recording the new workers under the lock that stop_and_join takes to
    // set _stop and copy the list: every worker started here is joined by it.
    std::lock_guard<base::Mutex> guard(_modify_group_mutex);
    if (_stop) {
        return 0;
    }
    const int old_concurrency = _concurrency.load(std::memory_order_relaxed);
    try {
        _workers.resize(old_concurrency + num);
    } catch (...) {
        return 0;
    }
    for (int i = 0; i < num; ++i) {
        const int index = _concurrency.fetch_add(1, std::memory_order_release);
        const int rc = pthread_create(&_workers[index], nullptr, worker_thread<true>, this);
        if (rc != 0) {
            LOG(WARNING) << "Fail to create _workers[" << index << "], " << berror(rc);
            _concurrency.fetch_sub(1, std::memory_order_release);
            break;
        }
    }
    _workers.resize(_concurrency.load(std::memory_order_relaxed));
    return _concurrency.load(std::memory_order_relaxed) - old_concurrency;
}

TaskGroup* TaskControl::create_group(bool enable_stealing) {
    void* mem = allocate_aligned(sizeof(TaskGroup));
    if (mem == nullptr) {
        LOG(FATAL) << "Fail to new TaskGroup";
        return nullptr;
    }
    TaskGroup* g = new (mem) TaskGroup(this);
    if (g->init(FLAGS_task_group_runqueue_capacity, enable_stealing) != 0) {
        LOG(ERROR) << "Fail to init TaskGroup";
        g->~TaskGroup();
        free(mem);
        return nullptr;
    }
    if (_add_group(g, enable_stealing) != 0) {
        g->~TaskGroup();
        free(mem);
        return nullptr;
    }
    return g;
}

int TaskControl::_add_group(TaskGroup* g, bool enable_stealing) {
    if (g == nullptr) {
        return -1;
    }
    {
        std::lock_guard<base::Mutex> guard(_modify_group_mutex);
        if (_stop) {
            return -1;
        }
        if (enable_stealing) {
            const size_t ngroup = _ngroup.load(std::memory_order_relaxed);
            if (ngroup < ZTHREAD_MAX_CONCURRENCY) {
                __atomic_store_n(&_groups[ngroup], g, __ATOMIC_RELAXED);
                _ngroup.store(ngroup + 1, std::memory_order_release);
            }
        } else {
            const size_t ngroup = _nostealing_ngroup.load(std::memory_order_relaxed);
            g->_nostealing_worker_index = static_cast<int>(ngroup);
            if (ngroup < ZTHREAD_MAX_CONCURRENCY) {
                __atomic_store_n(&_nostealing_groups[ngroup], g, __ATOMIC_RELAXED);
                _nostealing_ngroup.store(ngroup + 1, std::memory_order_release);
            }
        }
    }
    signal_task(65536);
    return 0;
}

int TaskControl::_destroy_group(TaskGroup* g) {
    if (g == nullptr) {
        LOG(ERROR) << "Param[g] is NULL";
        return -1;
    }
    if (g->_control != this) {
        LOG(ERROR) << "TaskGroup=" << static_cast<void*>(g)
                   << " does not belong to this TaskControl=" << static_cast<void*>(this);
        return -1;
    }
    bool erased = false;
    {
        std::lock_guard<base::Mutex> guard(_modify_group_mutex);
        const size_t ngroup = _ngroup.load(std::memory_order_relaxed);
        for (size_t i = 0; i < ngroup; ++i) {
            if (_groups[i] == g) {
                __atomic_store_n(&_groups[i], _groups[ngroup - 1], __ATOMIC_RELAXED);
                _ngroup.store(ngroup - 1, std::memory_order_release);
                erased = true;
                break;
            }
        }
        // stop_and_join emptied the list at once: a stealing group is out of it as well.
        if (!erased && _stop && g->_enable_stealing) {
            erased = true;
        }
    }
    // Cleared before the deletion is scheduled: the timer thread may free the group any time
    // after.
    g->_control = nullptr;
    if (erased) {
        // Other workers may still be stealing from it without a lock.
        TimerThread* timer = get_global_timer_thread();
        const timespec abstime = base::seconds_from_now(FLAGS_task_group_delete_delay);
        if (timer == nullptr || timer->schedule(delete_task_group, g, abstime) == 0) {
            // No timer thread any more: leaking the group is safer than deleting it under a
            // thief's feet.
            LOG(WARNING) << "TaskGroup=" << static_cast<void*>(g) << " is never deleted";
        }
    }
    return 0;
}

void TaskControl::delete_task_group(void* arg) {
    TaskGroup* g = static_cast<TaskGroup*>(arg);
    g->~TaskGroup();
    free(g);
}

TaskGroup* TaskControl::choose_one_group() {
    const size_t ngroup = _ngroup.load(std::memory_order_acquire);
    if (ngroup != 0) {
        return __atomic_load_n(&_groups[base::fast_rand_less_than(ngroup)], __ATOMIC_RELAXED);
    }
    LOG(FATAL) << "Check failed: false. Impossible: ngroup is 0";
    return nullptr;
}

namespace {
// Whether the single task in g's run queue is one the thief has not seen there before: its
// owner, which queued it a moment ago, is about to run it.
bool is_fresh_single_task(const WorkStealingQueue<zthread_t>& rq, const TaskGroup* g,
                          StealPatience* patience) {
    if (patience == nullptr || g == patience->self || rq.volatile_size() != 1) {
        return false;
    }
    const size_t top = rq.volatile_top();
    if (patience->group == g && patience->top == top) {
        return false;
    }
    patience->group = g;
    patience->top = top;
    return true;
}
}  // namespace

bool TaskControl::steal_task(zthread_t* tid, uint64_t* seed, uint64_t offset,
                             StealPatience* patience, bool remote_queues_only) {
    const size_t ngroup = _ngroup.load(std::memory_order_acquire);
    if (ngroup == 0) {
        return false;
    }
    uint64_t s = *seed;
    bool stolen = false;
    for (size_t i = 0; i < ngroup; ++i, s += offset) {
        TaskGroup* g = __atomic_load_n(&_groups[s % ngroup], __ATOMIC_RELAXED);
        if (g == nullptr) {
            continue;
        }
        if ((!remote_queues_only && !is_fresh_single_task(g->_rq, g, patience) &&
             g->_rq.steal(tid)) ||
            g->_remote_rq.pop(tid)) {
            stolen = true;
            break;
        }
    }
    *seed = s;
    return stolen;
}

bool TaskControl::has_queued_task() const {
    const size_t ngroup = _ngroup.load(std::memory_order_acquire);
    for (size_t i = 0; i < ngroup; ++i) {
        const TaskGroup* g = __atomic_load_n(&_groups[i], __ATOMIC_RELAXED);
        if (g != nullptr && (g->_rq.volatile_size() > 0 || g->_remote_rq.volatile_size() > 0)) {
            return true;
        }
    }
    return false;
}

void TaskControl::signal_task(int num_task) {
    if (num_task <= 0) {
        return;
    }
    // Orders the caller's queueing before the look at the count; a spinner that leaves after
    // this look still sees the tasks (TaskGroup::spin_for_task).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    num_task -= _nspinning.load(std::memory_order_relaxed);
    if (num_task <= 0) {
        return;
    }
    if (num_task > 2) {
        num_task = 2;
    }
    int start_index = static_cast<int>(base::fmix64(static_cast<uint64_t>(pthread_self())) %
                                       PARKING_LOT_NUM);
    num_task -= _pl[start_index].signal(1);
    if (num_task > 0) {
        for (int i = 1; i < PARKING_LOT_NUM && num_task > 0; ++i) {
            if (++start_index >= PARKING_LOT_NUM) {
                start_index = 0;
            }
            num_task -= _pl[start_index].signal(1);
        }
    }
    // A stopped scheduler wakes nobody: that is no reason to grow.
    if (num_task > 0 && FLAGS_zthread_min_concurrency > 0 &&
        _concurrency.load(std::memory_order_relaxed) < FLAGS_zthread_concurrency &&
        !__atomic_load_n(&_stop, __ATOMIC_ACQUIRE)) {
        PthreadMutexGuard guard(&g_task_control_mutex);
        if (_concurrency.load(std::memory_order_relaxed) < FLAGS_zthread_concurrency) {
            add_workers(1);
        }
    }
}

void TaskControl::balance_tasks() {
    const size_t ngroup = _ngroup.load(std::memory_order_acquire);
    for (size_t i = 0; i < ngroup; ++i) {
        TaskGroup* g = __atomic_load_n(&_groups[i], __ATOMIC_RELAXED);
        if (g == nullptr) {
            continue;
        }
        zthread_t tid;
        while (g->_task_queue.try_pop(&tid)) {
            _remote_task_queue.push(tid);
        }
    }
}

TaskGroup* TaskControl::get_nostealing_group(int index) {
    if (index < 0 || index >= FLAGS_zthread_nostealing_worker_num ||
        index >= ZTHREAD_MAX_CONCURRENCY) {
        return nullptr;
    }
    if (static_cast<size_t>(index) >= _nostealing_ngroup.load(std::memory_order_acquire)) {
        return nullptr;
    }
    return __atomic_load_n(&_nostealing_groups[index], __ATOMIC_RELAXED);
}

void TaskControl::stop_and_join() {
    size_t old_ngroup;
    // Copies: add_workers may run concurrently (a signal finding no sleeper), and refuses to
    // grow the lists once _stop is set.
    std::vector<pthread_t> workers;
    std::vector<pthread_t> nostealing_workers;
    {
        std::lock_guard<base::Mutex> guard(_modify_group_mutex);
        if (_stop) {
            return;
        }
        __atomic_store_n(&_stop, true, __ATOMIC_RELEASE);
        old_ngroup = _ngroup.exchange(0, std::memory_order_relaxed);
        workers = _workers;
        nostealing_workers = _nostealing_workers;
    }
    for (int i = 0; i < PARKING_LOT_NUM; ++i) {
        _pl[i].stop();
    }
    if (_use_global_balancer) {
        for (size_t i = 0; i < old_ngroup; ++i) {
            _remote_task_queue.push(0);
        }
    }
    const size_t nostealing = _nostealing_ngroup.load(std::memory_order_acquire);
    for (size_t i = 0; i < nostealing && i < ZTHREAD_MAX_CONCURRENCY; ++i) {
        _nostealing_groups[i]->stop();
    }
    for (pthread_t th : workers) {
        interrupt_pthread(th);
    }
    for (pthread_t th : nostealing_workers) {
        interrupt_pthread(th);
    }
    for (pthread_t th : workers) {
        pthread_join(th, nullptr);
    }
    for (pthread_t th : nostealing_workers) {
        pthread_join(th, nullptr);
    }
    if (_balancer_thread.joinable()) {
        _balancer_thread.join();
    }
}

void TaskControl::print_rq_sizes(std::ostream& os) {
    std::vector<size_t> sizes;
    {
        std::lock_guard<base::Mutex> guard(_modify_group_mutex);
        const size_t ngroup = _ngroup.load(std::memory_order_relaxed);
        sizes.reserve(ngroup);
        for (size_t i = 0; i < ngroup; ++i) {
            sizes.push_back(_groups[i] != nullptr ? _groups[i]->rq_size() : 0);
        }
    }
    for (size_t size : sizes) {
        os << size << ' ';
    }
}

double TaskControl::get_cumulated_worker_time() {
    int64_t total_ns = 0;
    std::lock_guard<base::Mutex> guard(_modify_group_mutex);
    const size_t ngroup = _ngroup.load(std::memory_order_relaxed);
    for (size_t i = 0; i < ngroup; ++i) {
        if (_groups[i] != nullptr) {
            total_ns += _groups[i]->cumulated_cputime_ns();
        }
    }
    return total_ns / 1000000000.0;
}

int64_t TaskControl::get_cumulated_switch_count() {
    int64_t total = 0;
    std::lock_guard<base::Mutex> guard(_modify_group_mutex);
    const size_t ngroup = _ngroup.load(std::memory_order_relaxed);
    for (size_t i = 0; i < ngroup; ++i) {
        if (_groups[i] != nullptr) {
            total += _groups[i]->switch_count();
        }
    }
    return total;
}

int64_t TaskControl::get_cumulated_signal_count() {
    int64_t total = 0;
    std::lock_guard<base::Mutex> guard(_modify_group_mutex);
    const size_t ngroup = _ngroup.load(std::memory_order_relaxed);
    for (size_t i = 0; i < ngroup; ++i) {
        if (_groups[i] != nullptr) {
            total += _groups[i]->signal_count();
        }
    }
    return total;
}

void TaskControl::add_zthread_count(long delta) { _metrics->add_zthread_count(delta); }
long TaskControl::zthread_count() const { return _metrics->zthread_count(); }
long TaskControl::worker_count() const { return _metrics->worker_count(); }

void TaskControl::record_pending_time(int64_t microseconds) {
    _metrics->record_pending_time(microseconds);
}

}  // namespace zthread
