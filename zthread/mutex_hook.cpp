// The process's pthread_mutex_lock and pthread_mutex_unlock. The executable exports them (see
// zthread/CMakeLists.txt), so every call through the dynamic symbol, shared libraries included,
// lands here; they forward to the C library's functions, found with dlsym(RTLD_NEXT). Sanitizer
// builds leave the hook out (ZTHREAD_NO_MUTEX_HOOK): the sanitizers intercept these functions
// themselves.

#ifndef ZTHREAD_NO_MUTEX_HOOK

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>

#include "base/clock.h"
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

// Loads the unwinder before any lock is sampled, and finds the C library's functions early.
int init_at_start() {
    pthread_once(&init_sys_mutex_lock_once, init_sys_mutex_lock);
    void* dummy_buf[4];
    backtrace(dummy_buf, 4);
    return 0;
}
const int s_sys_mutex_found = init_at_start();

inline int sys_lock(pthread_mutex_t* mutex) {
    return __atomic_load_n(&sys_pthread_mutex_lock, __ATOMIC_ACQUIRE)(mutex);
}
inline int sys_unlock(pthread_mutex_t* mutex) {
    return __atomic_load_n(&sys_pthread_mutex_unlock, __ATOMIC_ACQUIRE)(mutex);
}

// Sampled pthread mutexes held by this thread; the common case needs nothing shared.
const int TLS_MAX_COUNT = 3;
struct MutexAndContentionSite {
    pthread_mutex_t* mutex;
    zthread_contention_site_t csite;
};
struct TLSPthreadContentionSites {
    int count;
    uint64_t cp_version;
    MutexAndContentionSite list[TLS_MAX_COUNT];
};
thread_local TLSPthreadContentionSites tls_csites = {0, 0, {}};

// Sampled mutexes that did not fit into their thread's list. The low 48 bits of an entry hold
// the mutex address, the top 16 the low bits of the profiler version; 0 is free.
const int PTR_BITS = 48;
const uint64_t PTR_MASK = (uint64_t(1) << PTR_BITS) - 1;
const size_t MUTEX_MAP_SIZE = 1024;
struct alignas(64) MutexMapEntry {
    std::atomic<uint64_t> versioned_mutex;
    zthread_contention_site_t csite;
};
MutexMapEntry g_mutex_map[MUTEX_MAP_SIZE] = {};

inline uint64_t hash_mutex_ptr(const pthread_mutex_t* mutex) {
    uint64_t k = reinterpret_cast<uint64_t>(mutex);
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

zthread_contention_site_t* add_pthread_contention_site(pthread_mutex_t* mutex) {
    MutexMapEntry& entry = g_mutex_map[hash_mutex_ptr(mutex) & (MUTEX_MAP_SIZE - 1)];
    const uint64_t version = g_cp_version.load(std::memory_order_relaxed);
    uint64_t expected = entry.versioned_mutex.load(std::memory_order_relaxed);
    if (expected == 0 || (expected >> PTR_BITS) != (version & 0xFFFF)) {
        const uint64_t desired = (version << PTR_BITS) | (reinterpret_cast<uint64_t>(mutex) & PTR_MASK);
        if (entry.versioned_mutex.compare_exchange_strong(expected, desired,
                                                          std::memory_order_acquire)) {
            return &entry.csite;
        }
    }
    add_contention_conflict_hash();
    return nullptr;
}

bool remove_pthread_contention_site(pthread_mutex_t* mutex, zthread_contention_site_t* saved) {
    MutexMapEntry& entry = g_mutex_map[hash_mutex_ptr(mutex) & (MUTEX_MAP_SIZE - 1)];
    if ((entry.versioned_mutex.load(std::memory_order_relaxed) & PTR_MASK) !=
        (reinterpret_cast<uint64_t>(mutex) & PTR_MASK)) {
        return false;
    }
    *saved = entry.csite;
    make_contention_site_invalid(&entry.csite);
    entry.versioned_mutex.store(0, std::memory_order_release);
    return is_contention_site_valid(*saved);
}

int pthread_mutex_lock_impl(pthread_mutex_t* mutex) {
    if (!is_contention_profiler_running() || is_inside_submit_contention()) {
        return sys_lock(mutex);
    }
    int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) {
        return rc;
    }
    const size_t sampling_range = contention_sampling_decision();
    TLSPthreadContentionSites& fast_alt = tls_csites;
    const uint64_t version = g_cp_version.load(std::memory_order_relaxed);
    if (fast_alt.cp_version != version) {
        fast_alt.cp_version = version;
        fast_alt.count = 0;
    }
    zthread_contention_site_t* csite = nullptr;
    if (fast_alt.count < TLS_MAX_COUNT) {
        MutexAndContentionSite& entry = fast_alt.list[fast_alt.count++];
        entry.mutex = mutex;
        make_contention_site_invalid(&entry.csite);
        csite = &entry.csite;
    }
    if (sampling_range == 0) {
        return sys_lock(mutex);
    }
    const int64_t start_ns = base::cpuwide_time_ns();
    rc = sys_lock(mutex);
    if (rc != 0) {
        return rc;
    }
    const int64_t end_ns = base::cpuwide_time_ns();
    if (csite == nullptr) {
        csite = add_pthread_contention_site(mutex);
        if (csite == nullptr) {
            return 0;
        }
    }
    csite->duration_ns = end_ns - start_ns;
    csite->sampling_range = sampling_range;
    return 0;
}

int pthread_mutex_unlock_impl(pthread_mutex_t* mutex) {
    if (!is_contention_profiler_running() || is_inside_submit_contention()) {
        return sys_unlock(mutex);
    }
    int64_t unlock_start_ns = 0;
    zthread_contention_site_t saved = {0, 0};
    TLSPthreadContentionSites& fast_alt = tls_csites;
    bool found = false;
    for (int i = fast_alt.count - 1; i >= 0; --i) {
        if (fast_alt.list[i].mutex == mutex) {
            if (is_contention_site_valid(fast_alt.list[i].csite)) {
                saved = fast_alt.list[i].csite;
                unlock_start_ns = base::cpuwide_time_ns();
            }
            fast_alt.list[i] = fast_alt.list[--fast_alt.count];
            found = true;
            break;
        }
    }
    if (!found && remove_pthread_contention_site(mutex, &saved)) {
        unlock_start_ns = base::cpuwide_time_ns();
    }
    const int rc = sys_unlock(mutex);
    if (unlock_start_ns != 0) {
        const int64_t end_ns = base::cpuwide_time_ns();
        saved.duration_ns += end_ns - unlock_start_ns;
        submit_contention(saved, end_ns);
    }
    return rc;
}

}  // namespace
}  // namespace zthread

extern "C" {

__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex) {
    return zthread::pthread_mutex_lock_impl(mutex);
}

__attribute__((visibility("default"))) int pthread_mutex_unlock(pthread_mutex_t* mutex) {
    return zthread::pthread_mutex_unlock_impl(mutex);
}

}  // extern "C"

#endif  // ZTHREAD_NO_MUTEX_HOOK
