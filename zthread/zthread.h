// The plain-function interface of the user-space thread library. Every function works from inside
// a zthread and from any other pthread: outside the workers the calls create the scheduler on
// first use and hand the work to a chosen worker. Functions return 0 or an error number unless
// said otherwise.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <exception>

#include <gflags/gflags_declare.h>

#include "zthread/types.h"

DECLARE_int32(zthread_concurrency);
DECLARE_int32(zthread_min_concurrency);

typedef uint64_t zthread_timer_t;

// A list of zthread ids that one owner stops or joins together. Not thread-safe.
typedef struct {
    void* impl;  // the list object; null when not initialised
    unsigned head;
    unsigned size;
    unsigned conflict_head;
    unsigned conflict_size;
} zthread_list_t;

extern "C" {

// Starts fn(arg) in a new zthread and runs it at once on the caller's worker, which queues the
// caller (a caller on the worker's own stack only queues the new zthread). Outside the workers:
// as zthread_start_background. attr null: the defaults. 0, EINVAL, ENOMEM or ESTOP (the
// scheduler has stopped).
int zthread_start_urgent(zthread_t* tid, const zthread_attr_t* attr, void* (*fn)(void*),
                         void* arg);
int zthread_start_urgent_ex(zthread_t* tid, const zthread_attr_ex_t* attr, size_t attr_size,
                            void* (*fn)(void*), void* arg);

// Starts fn(arg) in a new zthread queued on the caller's worker, or, outside the workers, on a
// chosen worker. Same results as zthread_start_urgent.
int zthread_start_background(zthread_t* tid, const zthread_attr_t* attr, void* (*fn)(void*),
                             void* arg);
int zthread_start_background_ex(zthread_t* tid, const zthread_attr_ex_t* attr, size_t attr_size,
                                void* (*fn)(void*), void* arg);

// Announces the caller's starts made with ZTHREAD_NOSIGNAL.
void zthread_flush();

// Wakes the zthread from a zutex wait or a sleep (which gives EINTR), or marks it so that its next
// one does. 0 or EINVAL.
int zthread_interrupt(zthread_t tid);

// Marks the zthread stopped and interrupts it: its sleep gives ESTOP. 0 or EINVAL.
int zthread_stop(zthread_t tid);

// 1 when the zthread was stopped or no longer exists, else 0.
int zthread_stopped(zthread_t tid);

// The running zthread, or 0 outside zthreads (plain pthreads, a worker's main task).
zthread_t zthread_self();

// Waits until the zthread ended; *return_value (when given) gets null. 0 or EINVAL.
int zthread_join(zthread_t tid, void** return_value);

// Sleeps without holding up the worker. 0, or -1 with errno EINTR or ESTOP. Outside zthreads
// (and in a zthread on its worker's own stack): the C library's usleep.
int zthread_usleep(uint64_t microseconds);

// Lets other zthreads run. 0; outside zthreads sched_yield's result.
int zthread_yield();

// Ends the calling zthread with value (in a zthread: by throwing zthread::ExitException, which
// the library catches); outside zthreads pthread_exit. Does not return.
void zthread_exit(void* value) __attribute__((__noreturn__));

// Runs fn(arg) on the timer thread at abstime (wall clock). 0, ENOMEM (no scheduler or timer
// thread) or ESTOP (the timer thread has stopped).
int zthread_timer_add(zthread_timer_t* id, struct timespec abstime, void (*fn)(void*), void* arg);

// 0 when cancelled before running, 1 when it runs at this moment, else EINVAL.
int zthread_timer_del(zthread_timer_t id);

// Stops and joins every worker. Starts from outside the workers give ESTOP afterwards.
void zthread_stop_world();

// Queued for no-stealing worker index only, when that worker exists; else as
// zthread_start_background. ENOMEM when the scheduler cannot be created.
int zthread_start_nostealing(zthread_t* tid, const zthread_attr_t* attr, int index,
                             void* (*fn)(void*), void* arg);
int zthread_start_nostealing_ex(zthread_t* tid, const zthread_attr_ex_t* attr, size_t attr_size,
                                int index, void* (*fn)(void*), void* arg);

// 1 when equal, else 0.
int zthread_equal(zthread_t t1, zthread_t t2);

// Normal stack, no flags, no key-table pool. 0.
int zthread_attr_init(zthread_attr_t* attr);
int zthread_attr_destroy(zthread_attr_t* attr);
// The attributes the zthread was started with: 0, or -1 with errno EINVAL.
int zthread_getattr(zthread_t tid, zthread_attr_t* attr);
int zthread_attr_ex_init(zthread_attr_ex_t* attr, size_t size);
int zthread_attr_ex_destroy(zthread_attr_ex_t* attr, size_t size);
int zthread_getattr_ex(zthread_t tid, zthread_attr_ex_t* attr, size_t size);

// The number of workers asked for (in lazy mode fewer may run).
int zthread_getconcurrency();
// Sets the number of workers, 4 to 1024 (EINVAL otherwise, logged). The number only grows:
// once the scheduler runs in eager mode, a smaller number gives EPERM and workers are added
// for a larger one. Before the scheduler exists the first call sets the number, later ones only
// raise it. In lazy mode (zthread_min_concurrency > 0) only the flag changes. 0, EINVAL, EPERM.
int zthread_setconcurrency(int num);

// Marks the running zthread as ending soon (unless started with ZTHREAD_NEVER_QUIT): zthreads it
// starts urgently are then queued without waking another worker. 0; EPERM outside a worker.
int zthread_about_to_quit();

// As zthread_yield, through the worker's remote queue.
int zthread_yield_remote();

// fn runs first in every worker and timer thread started afterwards. 0; EINVAL for null.
int zthread_set_worker_startfn(void (*fn)());

// Sizes are ignored. 0, or ENOMEM (impl left null).
int zthread_list_init(zthread_list_t* list, unsigned size, unsigned conflict_size);
void zthread_list_destroy(zthread_list_t* list);
// 0, EAGAIN (more than 65536 positions would be needed), ENOMEM; EINVAL when not initialised.
int zthread_list_add(zthread_list_t* list, zthread_t tid);
// zthread_stop on every zthread of the list that still exists. 0; EINVAL when not initialised.
int zthread_list_stop(zthread_list_t* list);
// Joins every zthread of the list that still exists and empties its position. 0; EINVAL.
int zthread_list_join(zthread_list_t* list);

// The index of the calling no-stealing worker; -1 for stealing workers and outside workers.
int zthread_get_nostealing_worker_index();

// The running zthread's start time (CPU-wide clock, nanoseconds); 22 outside workers.
int64_t zthread_get_start_time_ns();

// true when called from a zthread with a stack of its own.
bool zthread_is_current_code_running_in_zthread();

// The calling pthread's errno (as __errno_location, but never assumed constant across calls).
int* zthread_errno_location();

}  // extern "C"

namespace zthread {

// Thrown by zthread_exit to end the calling zthread with a value.
class ExitException : public std::exception {
public:
    explicit ExitException(void* value) : _value(value) {}
    ~ExitException() throw() override {}
    const char* what() const throw() override { return "ExitException"; }
    void* value() const { return _value; }

private:
    void* _value;
};

}  // namespace zthread
