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
