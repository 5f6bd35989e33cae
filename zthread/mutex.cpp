#include "zthread/mutex.h"

#include <errno.h>

#include <atomic>

#include "base/clock.h"
#include "base/logging.h"
#include "zthread/contention_profiler.h"
#include "zthread/zutex.h"

namespace zthread {
namespace {

const unsigned MUTEX_CONTENDED_RAW = 257;
const unsigned MUTEX_LOCKED_RAW = 1;

std::atomic<unsigned char>* locked_byte(zthread_mutex_t* m) {
    return reinterpret_cast<std::atomic<unsigned char>*>(m->zutex);
}

std::atomic<unsigned>* whole_word(zthread_mutex_t* m) {
    return reinterpret_cast<std::atomic<unsigned>*>(m->zutex);
}

int mutex_lock_contended(zthread_mutex_t* m, const timespec* abstime) {
    std::atomic<unsigned>* word = whole_word(m);
    while (word->exchange(MUTEX_CONTENDED_RAW, std::memory_order_acquire) & MUTEX_LOCKED_RAW) {
        if (zutex_wait(word, MUTEX_CONTENDED_RAW, abstime) < 0 && errno != EWOULDBLOCK &&
            errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int lock_slow(zthread_mutex_t* m, const timespec* abstime) {
    const size_t sampling_range = contention_sampling_decision();
    if (sampling_range == 0) {
        return mutex_lock_contended(m, abstime);
    }
    const int64_t start_ns = base::cpuwide_time_ns();
    const int rc = mutex_lock_contended(m, abstime);
    if (rc == 0) {
        m->csite.duration_ns = base::cpuwide_time_ns() - start_ns;
        m->csite.sampling_range = sampling_range;
    } else if (rc == ETIMEDOUT) {
        const int64_t end_ns = base::cpuwide_time_ns();
        const zthread_contention_site_t site = {end_ns - start_ns, sampling_range};
        submit_contention(site, end_ns);
    }
    return rc;
}

}  // namespace

Mutex::Mutex() {
    const int rc = zthread_mutex_init(&_mutex, nullptr);
    CHECK(0 == rc) << "zthread_mutex_init: " << rc;
}

Mutex::~Mutex() { CHECK(0 == zthread_mutex_destroy(&_mutex)); }

}  // namespace zthread

extern "C" {

int zthread_mutex_init(zthread_mutex_t* m, const zthread_mutexattr_t*) {
    zthread::make_contention_site_invalid(&m->csite);
    m->zutex = static_cast<unsigned*>(zthread::zutex_create());
    if (m->zutex == nullptr) {
        return ENOMEM;
    }
    zthread::whole_word(m)->store(0, std::memory_order_relaxed);
    return 0;
}

int zthread_mutex_destroy(zthread_mutex_t* m) {
    zthread::zutex_destroy(m->zutex);
    return 0;
}

int zthread_mutex_trylock(zthread_mutex_t* m) {
    return zthread::locked_byte(m)->exchange(1, std::memory_order_acquire) == 0 ? 0 : EBUSY;
}

int zthread_mutex_lock_contended(zthread_mutex_t* m) {
    return zthread::mutex_lock_contended(m, nullptr);
}

int zthread_mutex_lock(zthread_mutex_t* m) {
    if (zthread::locked_byte(m)->exchange(1, std::memory_order_acquire) == 0) {
        return 0;
    }
    if (!zthread::is_contention_profiler_running()) {
        return zthread::mutex_lock_contended(m, nullptr);
    }
    return zthread::lock_slow(m, nullptr);
}

int zthread_mutex_timedlock(zthread_mutex_t* m, const struct timespec* abstime) {
    if (zthread::locked_byte(m)->exchange(1, std::memory_order_acquire) == 0) {
        return 0;
    }
    if (!zthread::is_contention_profiler_running()) {
        return zthread::mutex_lock_contended(m, abstime);
    }
    return zthread::lock_slow(m, abstime);
}

int zthread_mutex_unlock(zthread_mutex_t* m) {
    zthread_contention_site_t saved_site = {0, 0};
    if (zthread::is_contention_site_valid(m->csite)) {
        saved_site = m->csite;
        zthread::make_contention_site_invalid(&m->csite);
    }
    // Read before the release: the locker that gets in may destroy the mutex at once. The wait
    // word itself is never freed (zutexes come from a pool), so waking it afterwards is safe.
    void* const zutex = m->zutex;
    const unsigned previous =
        zthread::whole_word(m)->exchange(0, std::memory_order_release);
    if (previous == zthread::MUTEX_LOCKED_RAW) {
        return 0;
    }
    if (!zthread::is_contention_site_valid(saved_site)) {
        zthread::zutex_wake(zutex);
        return 0;
    }
    const int64_t wake_start_ns = base::cpuwide_time_ns();
    zthread::zutex_wake(zutex);
    const int64_t end_ns = base::cpuwide_time_ns();
    saved_site.duration_ns += end_ns - wake_start_ns;
    zthread::submit_contention(saved_site, end_ns);
    return 0;
}

}  // extern "C"
