#include "base/synchronization/condition_variable.h"

#include <sys/time.h>

namespace base {

ConditionVariable::ConditionVariable(Mutex* user_lock) : user_mutex_(user_lock->native_handle()) {
    pthread_cond_init(&condition_, nullptr);
}

ConditionVariable::~ConditionVariable() { pthread_cond_destroy(&condition_); }

void ConditionVariable::Wait() { pthread_cond_wait(&condition_, user_mutex_); }

void ConditionVariable::TimedWait(const TimeDelta& max_time) {
    const int64_t usecs = max_time.InMicroseconds();
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + usecs / Time::kMicrosecondsPerSecond;
    deadline.tv_nsec = (now.tv_usec + usecs % Time::kMicrosecondsPerSecond) *
                       Time::kNanosecondsPerMicrosecond;
    if (deadline.tv_nsec >= Time::kNanosecondsPerSecond) {
        deadline.tv_sec += deadline.tv_nsec / Time::kNanosecondsPerSecond;
        deadline.tv_nsec %= Time::kNanosecondsPerSecond;
    }
    pthread_cond_timedwait(&condition_, user_mutex_, &deadline);
}

void ConditionVariable::Signal() { pthread_cond_signal(&condition_); }

void ConditionVariable::Broadcast() { pthread_cond_broadcast(&condition_); }

}  // namespace base
