// base::ConditionVariable: a POSIX condition variable bound to one base::Mutex.
//
// The mutex is given at construction and must outlive the variable; every wait must be made with
// it held. Waits can wake without a signal and TimedWait cannot tell a timeout from a wake-up:
// callers re-check their own predicate in a loop.

#pragma once

#include <pthread.h>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

class ConditionVariable {
public:
    explicit ConditionVariable(Mutex* user_lock);
    ~ConditionVariable();

    void Wait();
    // Waits at most max_time, measured on the wall clock; a negative time returns at once.
    void TimedWait(const TimeDelta& max_time);

    void Signal();
    void Broadcast();

private:
    pthread_cond_t condition_;
    pthread_mutex_t* user_mutex_;

    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
};

}  // namespace base
