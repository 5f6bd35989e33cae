#include "zthread/task_group.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "base/third_party/murmurhash3/murmurhash3.h"
#include "zthread/log_every_second.h"
#include "zthread/processor.h"
#include "zthread/stack.h"
#include "zthread/task_control.h"
#include "zthread/zutex.h"
#include "zvar/passive_status.h"
#include "zvar/window.h"

namespace {
bool pass_validate_bool(const char*, bool) { return true; }
}  // namespace

DEFINE_bool(show_zthread_creation_in_vars, false,
            "When this flags is on, The time from zthread creation to first run will be recorded "
            "and shown in /vars");
DEFINE_validator(show_zthread_creation_in_vars, pass_validate_bool);
DEFINE_bool(show_per_worker_usage_in_vars, false,
            "Show per-worker usage in /vars/zthread_per_worker_usage_<tid>");
DEFINE_validator(show_per_worker_usage_in_vars, pass_validate_bool);
DEFINE_bool(inherit_tag_between_zthread, false,
            "when this flag is true, start new zthread  as urgent or backgroud, parent tag will "
            "herit from old zthread");
DEFINE_validator(inherit_tag_between_zthread, pass_validate_bool);

namespace zthread {

thread_local TaskGroup* tls_task_group = nullptr;
thread_local LocalStorage tls_bls = ZTHREAD_LOCAL_STORAGE_INITIALIZER;
thread_local void* tls_unique_user_ptr = nullptr;

void (*g_return_keytable)(zthread_keytable_pool_t* pool, void* keytable) = nullptr;

// The accessors below are opaque to the compiler: a zthread may resume on another pthread in the
// middle of a function, so the address of a thread-local must not be reused across a switch.
TaskGroup* current_task_group() {
    asm volatile("" ::: "memory");
    return tls_task_group;
}

namespace {

__attribute__((noinline)) int* errno_location() {
    asm volatile("" ::: "memory");
    return &errno;
}

__attribute__((noinline)) void** unique_user_ptr_location() {
    asm volatile("" ::: "memory");
    return &tls_unique_user_ptr;
}

// The 444 consecutive primes from 36809 to 41579: steps of the stealing cursor that visit every
// group of any count below them.
const uint64_t* offset_table() {
    static uint64_t table[444];
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        size_t n = 0;
        for (uint64_t candidate = 36809; n < 444; ++candidate) {
            bool prime = candidate > 1;
            for (uint64_t d = 2; d * d <= candidate; ++d) {
                if (candidate % d == 0) {
                    prime = false;
                    break;
                }
            }
            if (prime) {
                table[n++] = candidate;
            }
        }
    });
    return table;
}

}  // namespace

TaskGroup::TaskGroup(TaskControl* control)
    : _cur_meta(nullptr),
      _control(control),
      _num_nosignal(0),
      _nsignaled(0),
      _last_run_ns(base::cpuwide_time_ns()),
      _cumulated_cputime_ns(0),
      _nswitch(0),
      _last_context_remained(nullptr),
      _last_context_remained_arg(nullptr),
      _pl(nullptr),
      _steal_seed(base::fast_rand()),
      _steal_offset(offset_table()[_steal_seed % 444]),
      _main_stack(nullptr),
      _main_tid(0),
      _remote_num_nosignal(0),
      _remote_nsignaled(0),
      _enable_stealing(true),
      _use_global_balancer(false),
      _nostealing_worker_index(-1),
      _signal(0),
      _is_counted_spinning(false) {
    if (control == nullptr) {
        LOG(FATAL) << "Check failed: c. ";
        return;
    }
    _use_global_balancer = control->use_global_balancer();
    _steal_patience.self = this;
    _pl = &control->_pl[base::fmix64(static_cast<uint64_t>(pthread_self())) %
                        TaskControl::PARKING_LOT_NUM];
}

TaskGroup::~TaskGroup() {
    if (_main_tid != 0) {
        TaskMeta* m = address_meta(_main_tid);
        if (m != nullptr) {
            if (m->stack != _main_stack) {
                LOG(FATAL) << "Check failed: _main_stack == m->stack. ";
            }
            return_stack(m->release_stack());
            base::return_resource(get_slot(_main_tid));
        }
        _main_tid = 0;
    }
}

int TaskGroup::init(size_t runqueue_capacity, bool enable_stealing) {
    if (_use_global_balancer) {
        if (_task_queue.init(runqueue_capacity) != 0) {
            LOG(FATAL) << "Fail to init _task_queue";
            return -1;
        }
    } else {
        if (_rq.init(runqueue_capacity) != 0) {
            LOG(FATAL) << "Fail to init _rq";
            return -1;
        }
        if (_remote_rq.init(runqueue_capacity / 2) != 0) {
            LOG(FATAL) << "Fail to init _remote_rq";
            return -1;
        }
    }
    ContextualStack* stack = get_stack(STACK_TYPE_MAIN, nullptr);
    if (stack == nullptr) {
        LOG(FATAL) << "Fail to get main stack container";
        return -1;
    }
    base::ResourceId<TaskMeta> slot;
    TaskMeta* m = base::get_resource(&slot);
    if (m == nullptr || slot.value > 0xFFFFFFFFul) {
        if (m != nullptr) {
            base::return_resource(slot);
        }
        return_stack(stack);
        LOG(FATAL) << "Fail to get TaskMeta";
        return -1;
    }
    m->stop = false;
    m->interrupted = false;
    m->about_to_quit = false;
    m->fn = nullptr;
    m->arg = nullptr;
    m->local_storage = ZTHREAD_LOCAL_STORAGE_INITIALIZER;
    m->cpuwide_start_ns = base::cpuwide_time_ns();
    m->stat = TaskStatistics{0, 0};
    m->attr = ZTHREAD_ATTR_EX_TASKGROUP;
    m->tid = make_tid(__atomic_load_n(m->version_zutex, __ATOMIC_RELAXED), slot);
    m->set_stack(stack);

    _cur_meta = m;
    _main_tid = m->tid;
    _main_stack = stack;
    _last_run_ns = base::cpuwide_time_ns();
    _enable_stealing = enable_stealing;
    return 0;
}

int64_t TaskGroup::current_uptime_ns() const {
    return base::cpuwide_time_ns() - _cur_meta->cpuwide_start_ns;
}

TaskStatistics TaskGroup::main_stat() const {
    TaskMeta* m = address_meta(_main_tid);
    return m != nullptr ? m->stat : TaskStatistics{0, 0};
}

// ---- Choosing and waiting for tasks

bool TaskGroup::steal_task(zthread_t* tid, StealPatience* patience, bool remote_queues_only) {
    if (_remote_rq.pop(tid)) {
        return true;
    }
    _last_pl_state = _pl->get_state();
    return _control->steal_task(tid, &_steal_seed, _steal_offset, patience, remote_queues_only);
}

namespace {
// How long an idle worker looks for work before it sleeps, and the pauses between two looks
// (each look reads every group's queues, lines their owners write).
const int64_t kSpinForTaskNs = 50000;
const int kPausesBetweenLooks = 8;
const int kLooksPerRunQueueLook = 32;
}  // namespace

void TaskGroup::count_spinning() {
    if (!_is_counted_spinning) {
        _is_counted_spinning = true;
        _control->_nspinning.fetch_add(1, std::memory_order_seq_cst);
    }
}

int TaskGroup::uncount_spinning() {
    _is_counted_spinning = false;
    return _control->_nspinning.fetch_sub(1, std::memory_order_seq_cst) - 1;
}

bool TaskGroup::spin_for_task(zthread_t* tid) {
    TaskControl* const c = _control;
    count_spinning();
    const int64_t deadline_ns = base::cpuwide_time_ns() + kSpinForTaskNs;
    bool found = false;
    for (int look = 0;; ++look) {
        // Run queues are written by their busy owners at every push and pop: looked at less
        // often than the remote queues, which only other threads fill.
        if (steal_task(tid, &_steal_patience, look % kLooksPerRunQueueLook != 0)) {
            found = true;
            break;
        }
        if (_last_pl_state.stopped() || base::cpuwide_time_ns() >= deadline_ns) {
            break;
        }
        for (int i = 0; i < kPausesBetweenLooks; ++i) {
            cpu_relax();
        }
    }
    const int still_spinning = uncount_spinning();
    // Pairs with the fence in TaskControl::signal_task: a signaller that still counted this
    // worker queued its task before, so the look below sees it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (found) {
        // Signals may have been spared for other tasks while this worker spun: the last spinner
        // to leave hands them to a worker that is woken now.
        if (still_spinning == 0 && c->has_queued_task()) {
            c->signal_task(1);
        }
        return true;
    }
    return steal_task(tid);
}

zthread_t TaskGroup::get_next_sched_tid() {
    zthread_t tid = 0;
    if (_use_global_balancer) {
        if (!_task_queue.try_pop(&tid)) {
            return _main_tid;
        }
        if (tid == 0) {
            _signal.fetch_or(1, std::memory_order_relaxed);
            return _main_tid;
        }
        return tid;
    }
    if (_rq.pop(&tid)) {
        return tid;
    }
    if (!_enable_stealing) {
        return _main_tid;
    }
    if (steal_task(&tid)) {
        return tid;
    }
    // Nothing to run: the worker goes to look for work (spin_for_task), so it counts as spinning
    // from here. What the coming switch leaves to do, such as putting a yielding task back on
    // this queue, then wakes nobody: this worker takes it.
    count_spinning();
    return _main_tid;
}

bool TaskGroup::wait_task(zthread_t* tid) {
    while (true) {
        if (_use_global_balancer) {
            if (_signal.load(std::memory_order_relaxed) & 1) {
                return false;
            }
            if (_enable_stealing) {
                if (_task_queue.try_pop(tid)) {
                    if (*tid == 0) {
                        _signal.fetch_or(1, std::memory_order_relaxed);
                        return false;
                    }
                    return true;
                }
                return _control->wait_remote_task(tid);
            }
            _task_queue.pop(tid);
            return *tid != 0;
        }
        if (_enable_stealing) {
            if (_last_pl_state.stopped()) {
                if (_is_counted_spinning) {
                    uncount_spinning();
                }
                return false;
            }
            if (spin_for_task(tid)) {
                return true;
            }
            // The state was taken in the last look: a stop since then is seen here, a signal
            // since then makes the wait return at once.
            if (_last_pl_state.stopped()) {
                return false;
            }
            _pl->wait(_last_pl_state);
        } else {
            const int signal = _signal.load(std::memory_order_acquire);
            if (signal & 1) {
                return false;
            }
            if (_remote_rq.pop(tid)) {
                return true;
            }
            futex_wait_private(&_signal, signal, nullptr);
        }
    }
}

namespace {
double cumulated_cputime_seconds(void* arg) {
    return static_cast<TaskGroup*>(arg)->cumulated_cputime_ns() / 1000000000.0;
}
}  // namespace

void TaskGroup::run_main_task() {
    zvar::PassiveStatus<double> cumulated_cputime(cumulated_cputime_seconds, this);
    std::unique_ptr<zvar::PerSecond<zvar::PassiveStatus<double>>> usage;
    TaskGroup* self = this;
    zthread_t tid;
    while (wait_task(&tid)) {
        sched_to(&self, tid);
        if (_cur_meta->tid != _main_tid) {
            // A pthread-type task was switched to without a change of stacks.
            task_runner(1);
        }
        if (FLAGS_show_per_worker_usage_in_vars && usage == nullptr) {
            usage.reset(new zvar::PerSecond<zvar::PassiveStatus<double>>(&cumulated_cputime, 1));
            char name[64];
            snprintf(name, sizeof(name), "zthread_worker_usage_%ld",
                     static_cast<long>(syscall(SYS_gettid)));
            usage->expose(name);
        }
    }
    _cur_meta->stat.cputime_ns += base::cpuwide_time_ns() - _last_run_ns;
    if (usage != nullptr) {
        usage->hide();
    }
}

// ---- Switching

namespace {
void attach_stack(TaskGroup* g, ContextualStack* main_stack, TaskMeta* meta,
                  void (*entry)(intptr_t)) {
    ContextualStack* stack = nullptr;
    const StackType type = meta->stack_type();
    if (type >= STACK_TYPE_SMALL && type <= STACK_TYPE_LARGE) {
        stack = get_stack(type, entry);
    }
    if (stack == nullptr) {
        meta->attr.stack_type = ZTHREAD_STACKTYPE_PTHREAD;
        stack = main_stack;
    }
    meta->set_stack(stack);
}
}  // namespace

void TaskGroup::sched(TaskGroup** pg) {
    sched_to(pg, (*pg)->get_next_sched_tid());
}

void TaskGroup::sched_to(TaskGroup** pg, zthread_t next_tid) {
    TaskGroup* g = *pg;
    TaskMeta* next_meta = address_meta(next_tid);
    if (next_meta->stack == nullptr) {
        attach_stack(g, g->_main_stack, next_meta, task_runner);
    }
    sched_to(pg, next_meta);
}

void TaskGroup::ending_sched(TaskGroup** pg) {
    TaskGroup* g = *pg;
    const zthread_t next_tid = g->get_next_sched_tid();
    TaskMeta* const cur_meta = g->_cur_meta;
    TaskMeta* const next_meta = address_meta(next_tid);
    if (next_meta->stack == nullptr) {
        if (next_meta->stack_type() == cur_meta->stack_type()) {
            // The next task starts in task_runner's loop on this very stack, without a jump.
            next_meta->set_stack(cur_meta->release_stack());
        } else {
            attach_stack(g, g->_main_stack, next_meta, task_runner);
        }
    }
    sched_to(pg, next_meta);
}

void TaskGroup::run_remained_callbacks(TaskGroup** pg) {
    TaskGroup* g = *pg;
    while (g->_last_context_remained != nullptr) {
        RemainedFn fn = g->_last_context_remained;
        void* arg = g->_last_context_remained_arg;
        g->_last_context_remained = nullptr;
        fn(arg);
        g = current_task_group();
    }
    *pg = g;
}

__attribute__((noinline)) void TaskGroup::sched_to(TaskGroup** pg, TaskMeta* next_meta) {
    TaskGroup* g = *pg;
    const int saved_errno = *errno_location();
    void* const saved_unique_user_ptr = *unique_user_ptr_location();

    TaskMeta* const cur_meta = g->_cur_meta;
    const int64_t now = base::cpuwide_time_ns();
    const int64_t elapsed = now - g->_last_run_ns;
    g->_last_run_ns = now;
    cur_meta->stat.cputime_ns += elapsed;
    if (cur_meta->tid != g->_main_tid) {
        g->_cumulated_cputime_ns.store(g->_cumulated_cputime_ns.load(std::memory_order_relaxed) +
                                           elapsed,
                                       std::memory_order_relaxed);
    }
    ++cur_meta->stat.nswitch;
    g->_nswitch.store(g->_nswitch.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (cur_meta->attr.schedule_event_handler != nullptr) {
        cur_meta->attr.schedule_event_handler(cur_meta->attr.schedule_event_handler_arg,
                                              ZTHREAD_SCHEDULE_EVENT_SWAP_OUT);
    }

    if (next_meta != cur_meta) {
        g->_cur_meta = next_meta;
        cur_meta->local_storage = tls_bls;
        tls_bls = next_meta->local_storage;
        if (((cur_meta->attr.flags | next_meta->attr.flags) & ZTHREAD_LOG_CONTEXT_SWITCH) &&
            LOG_IS_ON(INFO)) {
            LOG(INFO) << "Switch zthread: " << cur_meta->tid << " -> " << next_meta->tid;
        }
        if (cur_meta->stack != nullptr && next_meta->stack != cur_meta->stack) {
            jump_stack(cur_meta->stack, next_meta->stack);
            // Possibly resumed on another worker.
            g = current_task_group();
        }
    } else {
        LOG(FATAL) << "zthread=" << cur_meta->tid << " sched_to itself!";
    }

    run_remained_callbacks(&g);

    TaskMeta* const m = g->_cur_meta;
    if (m->attr.schedule_event_handler != nullptr && m->start_event_triggered) {
        m->attr.schedule_event_handler(m->attr.schedule_event_handler_arg,
                                       ZTHREAD_SCHEDULE_EVENT_SWAP_IN);
    }
    *errno_location() = saved_errno;
    *unique_user_ptr_location() = saved_unique_user_ptr;
    *pg = g;
}

namespace {
struct ReadyToRunArgs {
    zthread_t tid;
    bool nosignal;
};
}  // namespace

void TaskGroup::ready_to_run_in_worker(void* args_in) {
    const ReadyToRunArgs* args = static_cast<const ReadyToRunArgs*>(args_in);
    current_task_group()->ready_to_run(args->tid, args->nosignal);
}

void TaskGroup::ready_to_run_in_worker_ignoresignal(void* args_in) {
    const ReadyToRunArgs* args = static_cast<const ReadyToRunArgs*>(args_in);
    TaskGroup* g = current_task_group();
    if (g->_use_global_balancer) {
        g->ready_to_run(args->tid, true);
    } else {
        g->push_rq(args->tid);
    }
}

void TaskGroup::ready_to_run_remote_in_worker(void* args_in) {
    const ReadyToRunArgs* args = static_cast<const ReadyToRunArgs*>(args_in);
    current_task_group()->ready_to_run_remote(args->tid, args->nosignal);
}

void TaskGroup::yield(TaskGroup** pg) {
    TaskGroup* g = *pg;
    ReadyToRunArgs args = {g->current_tid(), false};
    g->set_remained(ready_to_run_in_worker, &args);
    sched(pg);
}

void TaskGroup::yield_remote(TaskGroup** pg) {
    TaskGroup* g = *pg;
    ReadyToRunArgs args = {g->current_tid(), false};
    g->set_remained(ready_to_run_remote_in_worker, &args);
    sched(pg);
}

void TaskGroup::exchange(TaskGroup** pg, zthread_t next_tid) {
    TaskGroup* g = *pg;
    if (g->is_current_pthread_task()) {
        g->ready_to_run(next_tid);
        return;
    }
    ReadyToRunArgs args = {g->current_tid(), false};
    g->set_remained(g->current_task()->about_to_quit ? ready_to_run_in_worker_ignoresignal
                                                      : ready_to_run_in_worker,
                    &args);
    sched_to(pg, next_tid);
}

// ---- Queueing

void TaskGroup::push_rq(zthread_t tid) {
    while (!_rq.push(tid)) {
        // Announce what is pending so that others take from this queue.
        flush_nosignal_tasks();
        ZTHREAD_LOG_EVERY_SECOND(ERROR) << "_rq is full, capacity=" << _rq.capacity();
        ::usleep(1000);
    }
}

void TaskGroup::ready_to_run(zthread_t tid, bool nosignal) {
    if (_use_global_balancer) {
        if (!_enable_stealing) {
            _task_queue.push(tid);
            return;
        }
        if ((nosignal || _task_queue.size() < FLAGS_task_group_local_task_threshold) &&
            _task_queue.try_push_single_producer_no_waiter(tid)) {
            return;
        }
        _control->add_remote_task(tid);
        return;
    }
    push_rq(tid);
    if (nosignal) {
        ++_num_nosignal;
    } else {
        const int additional_signal = _num_nosignal;
        _num_nosignal = 0;
        _nsignaled.store(_nsignaled.load(std::memory_order_relaxed) + 1 + additional_signal,
                         std::memory_order_relaxed);
        _control->signal_task(1 + additional_signal);
    }
}

void TaskGroup::flush_nosignal_tasks() {
    const int val = _num_nosignal;
    if (val != 0) {
        _num_nosignal = 0;
        _nsignaled.store(_nsignaled.load(std::memory_order_relaxed) + val,
                         std::memory_order_relaxed);
        _control->signal_task(val);
    }
}

void TaskGroup::ready_to_run_remote(zthread_t tid, bool nosignal) {
    if (_use_global_balancer) {
        if (_enable_stealing) {
            _control->add_remote_task(tid);
        } else {
            _task_queue.push(tid);
        }
        return;
    }
    pthread_mutex_lock(_remote_rq.mutex());
    while (!_remote_rq.push_locked(tid)) {
        flush_nosignal_tasks_remote_locked(_remote_rq.mutex());
        ZTHREAD_LOG_EVERY_SECOND(ERROR) << "_remote_rq is full, capacity=" << _remote_rq.capacity();
        ::usleep(1000);
        pthread_mutex_lock(_remote_rq.mutex());
    }
    if (nosignal) {
        ++_remote_num_nosignal;
        pthread_mutex_unlock(_remote_rq.mutex());
    } else {
        const int additional_signal = _remote_num_nosignal;
        _remote_num_nosignal = 0;
        _remote_nsignaled.store(
            _remote_nsignaled.load(std::memory_order_relaxed) + 1 + additional_signal,
            std::memory_order_relaxed);
        pthread_mutex_unlock(_remote_rq.mutex());
        _control->signal_task(1 + additional_signal);
    }
}

void TaskGroup::flush_nosignal_tasks_remote_locked(pthread_mutex_t* mutex) {
    const int val = _remote_num_nosignal;
    if (val == 0) {
        pthread_mutex_unlock(mutex);
        return;
    }
    _remote_num_nosignal = 0;
    _remote_nsignaled.store(_remote_nsignaled.load(std::memory_order_relaxed) + val,
                            std::memory_order_relaxed);
    pthread_mutex_unlock(mutex);
    _control->signal_task(val);
}

void TaskGroup::flush_nosignal_tasks_remote() {
    if (_remote_num_nosignal.load(std::memory_order_relaxed) == 0) {
        return;
    }
    pthread_mutex_lock(_remote_rq.mutex());
    flush_nosignal_tasks_remote_locked(_remote_rq.mutex());
}

void TaskGroup::ready_to_run_general(zthread_t tid, bool nosignal) {
    if (tls_task_group == this) {
        ready_to_run(tid, nosignal);
    } else {
        ready_to_run_remote(tid, nosignal);
    }
}

void TaskGroup::flush_nosignal_tasks_general() {
    if (tls_task_group == this) {
        flush_nosignal_tasks();
    } else {
        flush_nosignal_tasks_remote();
    }
}

// ---- End of a group

void TaskGroup::stop() {
    if (_enable_stealing) {
        return;
    }
    _signal.fetch_or(1, std::memory_order_release);
    if (_use_global_balancer) {
        _task_queue.push(0);
    } else {
        futex_wake_private(&_signal, 10000);
    }
}

void TaskGroup::destroy_self() {
    if (_control == nullptr) {
        LOG(FATAL) << "Check failed: false. ";
        return;
    }
    // _destroy_group clears _control: once it scheduled the deletion, the group is not ours.
    _control->_destroy_group(this);
}

bool is_zthread() {
    TaskGroup* g = current_task_group();
    return g != nullptr && !g->is_current_pthread_task();
}

}  // namespace zthread
