// zthread_mutex_t and zthread::Mutex: a mutex on a zutex word that zthreads and pthreads can both
// hold. A contended zthread gives its worker back while it waits; a pthread sleeps on a futex.
// Unlike a pthread mutex it may be unlocked by another thread than the one that locked it.
//
// The library also defines the process's pthread_mutex_lock and pthread_mutex_unlock (see
// zthread/mutex_hook.cpp): they forward to the C library's and sample contended locks while the
// contention profiler runs.

#pragma once

#include <stdint.h>
#include <time.h>

// The sampled wait of a mutex's present holder; sampling_range 0 marks it invalid.
typedef struct {
    int64_t duration_ns;
    uint64_t sampling_range;
} zthread_contention_site_t;

typedef struct {
    unsigned* zutex;  // 0 free, 1 held, 257 held with possible sleepers
    zthread_contention_site_t csite;
} zthread_mutex_t;

typedef struct {
} zthread_mutexattr_t;

extern "C" {

// 0, or ENOMEM when no zutex can be had (the mutex is then unusable). attr is ignored.
int zthread_mutex_init(zthread_mutex_t* mutex, const zthread_mutexattr_t* attr);
// Nobody may hold or wait on the mutex. 0.
int zthread_mutex_destroy(zthread_mutex_t* mutex);
// 0 when taken, EBUSY when held.
int zthread_mutex_trylock(zthread_mutex_t* mutex);
// Returns 0 holding the mutex.
int zthread_mutex_lock(zthread_mutex_t* mutex);
// As zthread_mutex_lock, giving up at the absolute time of day abstime with ETIMEDOUT.
int zthread_mutex_timedlock(zthread_mutex_t* mutex, const struct timespec* abstime);
// Wakes one waiter when any may sleep. 0.
int zthread_mutex_unlock(zthread_mutex_t* mutex);
// The contended wait alone, never sampled.
int zthread_mutex_lock_contended(zthread_mutex_t* mutex);

}  // extern "C"

namespace zthread {

class Mutex {
public:
    typedef zthread_mutex_t* native_handler_type;

    Mutex();
    ~Mutex();

    void lock() { zthread_mutex_lock(&_mutex); }
    void unlock() { zthread_mutex_unlock(&_mutex); }
    bool try_lock() { return zthread_mutex_trylock(&_mutex) == 0; }
    native_handler_type native_handler() { return &_mutex; }

private:
    Mutex(const Mutex&) = delete;
    void operator=(const Mutex&) = delete;

    zthread_mutex_t _mutex;
};

// Whether a sampled wait is recorded in site.
inline bool is_contention_site_valid(const zthread_contention_site_t& site) {
    return site.sampling_range != 0;
}
inline void make_contention_site_invalid(zthread_contention_site_t* site) {
    site->sampling_range = 0;
}

}  // namespace zthread
