#include "zthread/task_meta.h"

#include <string.h>

#include <ostream>

#include "base/clock.h"
#include "base/logging.h"
#include "zthread/task_group.h"
#include "zthread/zutex.h"

namespace zthread {

TaskMeta::TaskMeta()
    : current_waiter(nullptr),
      current_sleep(0),
      stop(false),
      interrupted(false),
      about_to_quit(false),
      version_zutex(nullptr),
      tid(0),
      fn(nullptr),
      arg(nullptr),
      stack(nullptr),
      attr(ZTHREAD_ATTR_EX_NORMAL),
      cpuwide_start_ns(0),
      stat{0, 0},
      local_storage(ZTHREAD_LOCAL_STORAGE_INITIALIZER),
      start_event_triggered(false) {
    pthread_spin_init(&version_lock, PTHREAD_PROCESS_PRIVATE);
    version_zutex = static_cast<uint32_t*>(zutex_create());
    if (version_zutex == nullptr) {
        LOG(FATAL) << "Fail to create the version word of a task record";
        return;
    }
    __atomic_store_n(version_zutex, 1u, __ATOMIC_RELAXED);
}

bool TaskGroup::exists(zthread_t tid) {
    if (tid == 0) {
        return false;
    }
    TaskMeta* m = address_meta(tid);
    return m != nullptr &&
           __atomic_load_n(m->version_zutex, __ATOMIC_RELAXED) == get_version(tid);
}

int TaskGroup::get_attr_ex(zthread_t tid, zthread_attr_ex_t* attr, size_t size) {
    TaskMeta* m = address_meta(tid);
    if (m != nullptr && size <= sizeof(zthread_attr_ex_t)) {
        pthread_spin_lock(&m->version_lock);
        if (__atomic_load_n(m->version_zutex, __ATOMIC_RELAXED) == get_version(tid)) {
            memcpy(attr, &m->attr, size);
            pthread_spin_unlock(&m->version_lock);
            return 0;
        }
        pthread_spin_unlock(&m->version_lock);
    }
    errno = EINVAL;
    return -1;
}

int TaskGroup::get_attr(zthread_t tid, zthread_attr_t* attr) {
    return get_attr_ex(tid, reinterpret_cast<zthread_attr_ex_t*>(attr), sizeof(zthread_attr_t));
}

int TaskGroup::init_attr_ex(zthread_attr_ex_t* attr, size_t size) {
    if (size > sizeof(zthread_attr_ex_t)) {
        errno = EINVAL;
        return -1;
    }
    memcpy(attr, &ZTHREAD_ATTR_EX_NORMAL, size);
    return 0;
}

void TaskGroup::set_stopped(zthread_t tid) {
    TaskMeta* m = address_meta(tid);
    if (m == nullptr) {
        return;
    }
    pthread_spin_lock(&m->version_lock);
    if (__atomic_load_n(m->version_zutex, __ATOMIC_RELAXED) == get_version(tid)) {
        m->stop = true;
    }
    pthread_spin_unlock(&m->version_lock);
}

bool TaskGroup::is_stopped(zthread_t tid) {
    TaskMeta* m = address_meta(tid);
    if (m == nullptr) {
        return true;
    }
    pthread_spin_lock(&m->version_lock);
    const bool stopped =
        __atomic_load_n(m->version_zutex, __ATOMIC_RELAXED) == get_version(tid) ? m->stop : true;
    pthread_spin_unlock(&m->version_lock);
    return stopped;
}

void print_task(std::ostream& os, zthread_t tid) {
    TaskMeta* const m = address_meta(tid);
    if (m == nullptr) {
        os << "zthread=" << tid << " : never existed";
        return;
    }
    bool matched = false;
    bool stop = false;
    bool interrupted = false;
    bool about_to_quit = false;
    void* (*fn)(void*) = nullptr;
    void* arg = nullptr;
    zthread_attr_ex_t attr = ZTHREAD_ATTR_EX_NORMAL;
    bool has_tls = false;
    int64_t cpuwide_start_ns = 0;
    TaskStatistics stat = {0, 0};
    pthread_spin_lock(&m->version_lock);
    if (__atomic_load_n(m->version_zutex, __ATOMIC_RELAXED) == get_version(tid)) {
        matched = true;
        stop = m->stop;
        interrupted = m->interrupted;
        about_to_quit = m->about_to_quit;
        fn = m->fn;
        arg = m->arg;
        attr = m->attr;
        has_tls = m->local_storage.keytable != nullptr;
        cpuwide_start_ns = m->cpuwide_start_ns;
        stat = m->stat;
    }
    pthread_spin_unlock(&m->version_lock);
    if (!matched) {
        os << "zthread=" << tid << " : not exist now";
        return;
    }
    os << "zthread=" << tid << " :\nstop=" << stop << "\ninterrupted=" << interrupted
       << "\nabout_to_quit=" << about_to_quit << "\nfn=" << reinterpret_cast<void*>(fn)
       << "\narg=" << arg << "\nattr={stack_type=" << attr.stack_type << " flags=" << attr.flags
       << " keytable_pool=" << static_cast<void*>(attr.keytable_pool)
       << " schedule_event_handler=" << (attr.schedule_event_handler != nullptr)
       << " schedule_event_handler_arg=" << attr.schedule_event_handler_arg
       << "}\nhas_tls=" << has_tls << "\nuptime_ns=" << base::cpuwide_time_ns() - cpuwide_start_ns
       << "\ncputime_ns=" << stat.cputime_ns << "\nnswitch=" << stat.nswitch;
}

}  // namespace zthread
