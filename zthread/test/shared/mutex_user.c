// A shared library that takes a pthread mutex, for the test of the process-wide mutex hook.
#include <pthread.h>

// The pthread_mutex_lock this library's calls resolve to.
void* mutex_user_lock_function(void) { return (void*)&pthread_mutex_lock; }

// Locks and unlocks mutex; the results of both, added.
int mutex_user_lock_unlock(pthread_mutex_t* mutex) {
    int rc = pthread_mutex_lock(mutex);
    return rc + pthread_mutex_unlock(mutex);
}
