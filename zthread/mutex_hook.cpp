// The process's pthread_mutex_lock and pthread_mutex_unlock. The executable exports them (see
// zthread/CMakeLists.txt), so every call through the dynamic symbol, shared libraries included,
// lands here; they forward to the C library's functions, found with dlsym(RTLD_NEXT). Sanitizer
// builds leave the hook out (ZTHREAD_NO_MUTEX_HOOK): the sanitizers intercept these functions
// themselves.

#ifndef ZTHREAD_NO_MUTEX_HOOK

#include <dlfcn.h>
#include <pthread.h>

#include "zthread/contention_profiler.h"

namespace zthread {
namespace {

typedef int (*MutexOp)(pthread_mutex_t*);

int first_sys_pthread_mutex_lock(pthread_mutex_t* mutex);
int first_sys_pthread_mutex_unlock(pthread_mutex_t* mutex);

MutexOp sys_pthread_mutex_lock = first_sys_pthread_mutex_lock;
MutexOp sys_pthread_mutex_unlock = first_sys_pthread_mutex_unlock;
pthread_once_t init_sys_mutex_lock_once = PTHREAD_ONCE_INIT;

void init_sys_mutex_lock() {
    // RTLD_NEXT from this object finds the next definition after the executable's: the C
    // library's. Its lookup takes no mutex through these symbols.
    void* lock = dlsym(RTLD_NEXT, "pthread_mutex_lock");
    void* unlock = dlsym(RTLD_NEXT, "pthread_mutex_unlock");
    __atomic_store_n(&sys_pthread_mutex_lock, reinterpret_cast<MutexOp>(lock), __ATOMIC_RELEASE);
    __atomic_store_n(&sys_pthread_mutex_unlock, reinterpret_cast<MutexOp>(unlock),
                     __ATOMIC_RELEASE);
}

int first_sys_pthread_mutex_lock(pthread_mutex_t* mutex) {
    pthread_once(&init_sys_mutex_lock_once, init_sys_mutex_lock);
    return __atomic_load_n(&sys_pthread_mutex_lock, __ATOMIC_ACQUIRE)(mutex);
}

int first_sys_pthread_mutex_unlock(pthread_mutex_t* mutex) {
    pthread_once(&init_sys_mutex_lock_once, init_sys_mutex_lock);
    return __atomic_load_n(&sys_pthread_mutex_unlock, __ATOMIC_ACQUIRE)(mutex);
}

const int s_sys_mutex_found = (pthread_once(&init_sys_mutex_lock_once, init_sys_mutex_lock), 0);

}  // namespace
}  // namespace zthread

extern "C" {

__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex) {
    return __atomic_load_n(&zthread::sys_pthread_mutex_lock, __ATOMIC_ACQUIRE)(mutex);
}

__attribute__((visibility("default"))) int pthread_mutex_unlock(pthread_mutex_t* mutex) {
    return __atomic_load_n(&zthread::sys_pthread_mutex_unlock, __ATOMIC_ACQUIRE)(mutex);
}

}  // extern "C"

#endif  // ZTHREAD_NO_MUTEX_HOOK
