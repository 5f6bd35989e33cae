// Hands the foundation library the real thread services at start-up: its per-thread values,
// sleeps and connects then follow zthreads instead of blocking workers.

#include "base/zthread_seam.h"
#include "zthread/fd.h"
#include "zthread/key.h"
#include "zthread/zthread.h"

namespace zthread {
namespace {

zthread_key_t unpack_key(uint64_t key) {
    return zthread_key_t{static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key)};
}

int seam_key_create(uint64_t* key, void (*destructor)(void*)) {
    zthread_key_t created;
    const int rc = zthread_key_create(&created, destructor);
    if (rc == 0) {
        *key = (static_cast<uint64_t>(created.index) << 32) | created.version;
    }
    return rc;
}

void* seam_getspecific(uint64_t key) { return zthread_getspecific(unpack_key(key)); }

int seam_setspecific(uint64_t key, void* value) {
    return zthread_setspecific(unpack_key(key), value);
}

int seam_usleep(uint64_t microseconds) { return zthread_usleep(microseconds); }

const base::ZthreadServices zthread_services = {
    seam_key_create, seam_getspecific, seam_setspecific, seam_usleep, zthread_connect,
};

}  // namespace

}  // namespace zthread

// Named undefined at every link against the library (zthread/CMakeLists.txt), so the installation
// is part of every program that uses zthreads.
extern "C" const bool zthread_seam_services_installed =
    (base::SetZthreadServices(&zthread::zthread_services), true);
