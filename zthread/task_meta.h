// zthread::TaskMeta: the record of one zthread, taken from a process-wide resource pool and
// addressed by the low half of its zthread_t. Records are never destroyed: a freed slot keeps its
// record and its version word, and the next task in the slot starts from the version the last
// one left, so a stale id never reaches the slot's next occupant.

#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <iosfwd>

#include "base/resource_pool.h"
#include "zthread/stack.h"
#include "zthread/types.h"

namespace zthread {

struct ZutexWaiter;

struct TaskStatistics {
    int64_t cputime_ns;  // time as the running task of a worker (for a main task: idle time)
    int64_t nswitch;     // switches away from it (for a main task: idle rounds)
};

// Task-local pointers; while a task runs they live in its worker's tls_bls.
struct LocalStorage {
    void* keytable;
    void* assigned_data;
    void* rpcz_parent_span;
    void* parent_tag;  // set by the RPC server side for a request; only carried here
};

#define ZTHREAD_LOCAL_STORAGE_INITIALIZER {nullptr, nullptr, nullptr, nullptr}

struct TaskMeta {
    // The waiter through which the task is blocked in a zutex wait; null otherwise.
    std::atomic<ZutexWaiter*> current_waiter;
    // Timer id of a pending sleep; 0 when none. Under version_lock.
    uint64_t current_sleep;
    bool stop;         // under version_lock
    bool interrupted;  // under version_lock; consumed by sleeps and zutex waits
    // Tasks this one wakes or starts urgently are queued without signalling another worker.
    bool about_to_quit;
    // Makes comparing the version with an id and then reading or writing a field one step.
    pthread_spinlock_t version_lock;
    // The version word (a zutex, so that joiners can wait on it).
    uint32_t* version_zutex;
    zthread_t tid;
    void* (*fn)(void*);
    void* arg;
    // Null until first scheduled; a worker's main task holds the main-stack container.
    ContextualStack* stack;
    zthread_attr_ex_t attr;
    int64_t cpuwide_start_ns;
    TaskStatistics stat;
    LocalStorage local_storage;
    // The schedule-event handler has received ZTHREAD_SCHEDULE_EVENT_START.
    bool start_event_triggered;

    // A fresh record: version 1, no waiter, no sleep, no stack.
    TaskMeta();

    void set_stack(ContextualStack* s) { stack = s; }
    ContextualStack* release_stack() {
        ContextualStack* s = stack;
        stack = nullptr;
        return s;
    }
    StackType stack_type() const { return static_cast<StackType>(attr.stack_type); }
};

inline uint32_t get_version(zthread_t tid) { return static_cast<uint32_t>(tid >> 32); }
inline base::ResourceId<TaskMeta> get_slot(zthread_t tid) {
    return base::ResourceId<TaskMeta>{tid & 0xFFFFFFFFul};
}
inline zthread_t make_tid(uint32_t version, base::ResourceId<TaskMeta> slot) {
    return (static_cast<uint64_t>(version) << 32) | (slot.value & 0xFFFFFFFFul);
}

// The record of the slot named by tid, or null when the slot was never handed out or tid is 0
// (which no task ever has). Versions are not compared.
inline TaskMeta* address_meta(zthread_t tid) {
    return tid != 0 ? base::address_resource(get_slot(tid)) : nullptr;
}

// Writes the state of the task (or " : never existed" / " : not exist now") for diagnostics.
void print_task(std::ostream& os, zthread_t tid);

}  // namespace zthread
